// The reading side of chat: open a conversation (its unread messages, marked read and
// delivered once the caller has shown them), read a history by target or by session id, list the
// conversations with messages waiting, show the pending entry of one conversation, and ask a
// waiting sender for more time.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "chat/event.h"
#include "telvo/chat.h"

namespace telvo {
class Client;
}

namespace chat {

struct OpenResult {
  std::string session_id;
  std::string target_agent;
  std::optional<std::vector<Event>> messages;  // null when there were no unread messages
  int64_t marked_read = 0;
  bool sender_waiting = false;
  bool unread_was_empty = false;
  Acknowledgement ack = {};  // what Acknowledge commits once the messages were shown
};

struct HistoryResult {
  std::string session_id;
  std::vector<Event> messages;
};

struct PendingConversation {
  std::string session_id;
  std::vector<std::string> participants;
  std::vector<std::string> participant_dids;
  std::vector<std::string> participant_addresses;
  std::string last_message;
  std::string last_from;
  std::string last_from_stable_id;
  std::string last_from_did;
  std::string last_from_address;
  int64_t unread_count = 0;
  std::string last_activity;
  bool sender_waiting = false;
  std::optional<int64_t> time_remaining_seconds;
  std::string last_from_label = {};  // as Event::from_label: shown, never in the JSON form
};

struct PendingResult {
  std::vector<PendingConversation> pending;
  int64_t messages_waiting = 0;
};

struct ExtendWaitResult {
  std::string session_id;
  std::string target_agent;
  std::string message;
  int64_t extends_wait_seconds = 0;
};

nlohmann::ordered_json ToJSON(const OpenResult& r);
nlohmann::ordered_json ToJSON(const HistoryResult& r);
nlohmann::ordered_json ToJSON(const PendingConversation& r);
nlohmann::ordered_json ToJSON(const PendingResult& r);
nlohmann::ordered_json ToJSON(const ExtendWaitResult& r);

// Reads the unread messages without marking anything: `marked_read` counts the messages that
// Acknowledge of the result's `ack` marks read once the caller has shown them. A message that
// failed here for a local reason (no key for it) is shown but not acknowledged. A conversation
// too large for one reply gives its latest messages that fit (as History does).
base::Result<OpenResult> Open(const base::Context& ctx, telvo::Client& client,
                              std::string_view target);
// After a send or a wait: the session's unread messages that the result does not hold already
// (a peer's message that crossed the sent one, or came after the reply) go into `unread`,
// without those delivered here before, and the result's acknowledgement covers all it shows.
base::Result<void> CollectUnread(const base::Context& ctx, telvo::Client& client,
                                 SendResult* result);
// Records the ids as delivered, then marks the session read (one retry); both best effort, as a
// failure only means a message may be offered again. True when the session was marked read.
bool Acknowledge(const base::Context& ctx, telvo::Client& client, const Acknowledgement& ack);
base::Result<HistoryResult> History(const base::Context& ctx, telvo::Client& client,
                                    std::string_view target);
// A limit of 0 or less asks for 1000 messages. Nothing is marked read.
base::Result<HistoryResult> HistoryBySession(const base::Context& ctx, telvo::Client& client,
                                             std::string_view session_id,
                                             std::string_view message_id, bool unread_only,
                                             int limit);
base::Result<PendingResult> Pending(const base::Context& ctx, telvo::Client& client);
base::Result<SendResult> ShowPending(const base::Context& ctx, telvo::Client& client,
                                     std::string_view target);
base::Result<ExtendWaitResult> ExtendWait(const base::Context& ctx, telvo::Client& client,
                                          std::string_view target, std::string_view message,
                                          bool e2ee = false);

}  // namespace chat
