// The chat wait's own steps: marking read, telling replies from other messages, following the
// session stream, and turning stream events into verified events. Include from chat/*.cpp only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "chat/event.h"
#include "chat/workflow.h"
#include "telvo/chat.h"
#include "vrelid/http/sse.h"

namespace telvo {
class Client;
}

namespace chat {

// Marks the session read up to the message; one retry after 100 ms. True on success.
bool markReadBestEffort(const base::Context& ctx, telvo::Client* client,
                        std::string_view session_id, std::string_view message_id);
// What marks the session read up to the last collected message event that has an id, once
// the events were shown.
Acknowledgement lastReadAck(std::string_view session_id, const std::vector<Event>& events);

// How the wait treats one message event.
struct ReplyDecision {
  bool reply = false;
  bool skip = false;
};
using ReplyClassifier = std::function<ReplyDecision(const Event&)>;

// Send's classifier: messages up to and including the own message are skipped (the stream
// replays from shortly before the send); after it, a message is a reply when one of its
// sender's names is in a target's name list. With no sent id, nothing is skipped.
ReplyClassifier sendReplyClassifier(std::string sent_message_id,
                                    std::vector<std::vector<std::string>> target_names,
                                    std::vector<telvo::ChatParticipant> participants);

// Opens the session stream with a deadline and an optional replay time.
using StreamOpener = std::function<base::Result<std::unique_ptr<vrelid::SSEStream>>(
    base::SysTime deadline, std::optional<base::SysTime> after)>;

struct WaitParams {
  std::string session_id;
  std::vector<telvo::ChatParticipant> participants;
  std::string own_alias;
  int wait_seconds = 0;
  std::optional<base::SysTime> replay_after;
  StatusCallback on_status;
  ReplyClassifier classify;
  StreamOpener open_stream;
  // When set, events only wake this read (see UnreadReader), which decides what is shown.
  UnreadReader read_unread;
  bool read_at_start = false;      // read once before waiting (a listen)
  bool any_message_reply = false;  // every message the read finds answers (a listen)
  SendResult start = {};           // what the wait's result holds from the start
};

// The wait; `client` (may be null in tests) decrypts, resolves labels and applies trust.
base::Result<SendResult> waitForMessage(const base::Context& ctx, telvo::Client* client,
                                        const WaitParams& params);

// One stream event as an Event, verified (signature, and that the signature covers the body
// and the addresses shown). Data that is not a JSON object gives an event with only its type.
Event parseSSEEvent(const vrelid::SSEEvent& sse);

// "wait extended by %ds (%s)" under a minute, else "wait extended by %d min (%s)".
std::string waitExtendedMessage(int64_t seconds, std::string_view reason);

}  // namespace chat
