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

// The most unread messages one command reads and shows: the service's largest page.
inline constexpr int kUnreadPage = 1000;

struct OpenResult {
  std::string session_id;
  std::string target_agent;
  std::optional<std::vector<Event>> messages;  // null when there were no unread messages
  int64_t marked_read = 0;
  // Unread messages of the conversation left for a later read (they did not fit this one).
  int64_t remaining_unread = 0;
  bool sender_waiting = false;
  bool unread_was_empty = false;
  Acknowledgement ack = {};  // what Acknowledge commits once the messages were shown
};

struct HistoryResult {
  std::string session_id;
  std::vector<Event> messages;
  // Not every message was read: older ones (with unread_only, later unread ones) were left out,
  // by the limit or by the size of a reply.
  bool more_left = false;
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
  // The sender and status of the conversation's newest message as the inbound check derived
  // them; the listing's own names for the sender are only compared with them.
  std::string last_from_checked = {};
  std::string verification_status = {};
  std::string verification_error = {};
  // The registry that gave no answer when that sender had to be checked (never in the JSON
  // form): the status is undecided until it answers.
  std::string unchecked_at = {};
  std::string unchecked_why = {};  // what it did instead (SignedEnvelope::sender_unchecked_why)
};

struct PendingResult {
  std::vector<PendingConversation> pending;
  int64_t messages_waiting = 0;
  bool has_more = false;  // more pending conversations than kMaxShownPending were left out
};

// The pending conversations one `chat pending` shows: each is checked against its newest
// message, so a listing of thousands would cost thousands of reads; the rest are named by count
// of messages only, and are opened by name.
inline constexpr size_t kMaxShownPending = 100;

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

// One read of a session's unread messages: the oldest of them, as many as one page holds (fewer
// when large messages do not fit one reply), in session order. Nothing is marked read: `ack`
// marks read exactly these once the caller has shown and logged them, and the next read then
// gets the next page: what was handed is what the read mark passed. A message that cannot be
// opened for good (malformed, not signed by its sender, sealed for keys this identity never had)
// is read as what it is, failed with its reason; one sealed for a key this worktree lacks now is
// set aside (Event::set_aside: recorded, not shown as text) and the mark passes it too; those set
// aside before that open now come first (Event::released). Only a message whose sender could not
// be checked yet stays unread, with everything after it: it is the page's last.
struct UnreadPage {
  std::vector<Event> messages;  // without those a read whose mark failed showed lately
  Acknowledgement ack;
  int64_t marked = 0;     // how many messages `ack` marks read
  int64_t remaining = 0;  // unread messages beyond this page
};
base::Result<UnreadPage> ReadUnreadPage(const base::Context& ctx, telvo::Client& client,
                                        std::string_view session_id, int limit = kUnreadPage);

// Reads a page of the target's unread messages (ReadUnreadPage) without marking anything:
// `marked_read` counts the messages that Acknowledge of the result's `ack` marks read once the
// caller has shown them.
base::Result<OpenResult> Open(const base::Context& ctx, telvo::Client& client,
                              std::string_view target);
// Records the ids as delivered, then marks the session read (one retry). True when the session
// was marked read as `ack` asks (or there was nothing to mark).
bool Acknowledge(const base::Context& ctx, telvo::Client& client, const Acknowledgement& ack);
// The newest `limit` messages of the conversation with `target` (1000 for 0 or less).
base::Result<HistoryResult> History(const base::Context& ctx, telvo::Client& client,
                                    std::string_view target, int limit = 0);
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
