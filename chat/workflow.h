// The conversational chat operations: send a message and wait for the answer (Send), and wait
// for the next message of a conversation (Listen). A wait follows the session's event stream
// through a reader task, decrypts and verifies each event, applies sender trust, reports read
// receipts and requests for more time, and ends on a reply, its timer, the end of the stream or
// cancellation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "chat/event.h"
#include "telvo/chat.h"
#include "vrelid/http/sse.h"

namespace telvo {
class Client;
}

namespace chat {

// Called with a kind ("read_receipt", "extend_wait" or "wait_extended") and a message. May be
// empty.
using StatusCallback = std::function<void(std::string_view kind, std::string_view message)>;

inline constexpr std::chrono::seconds kStreamLifetime{900};
inline constexpr int kNewConversationWaitSeconds = 300;
inline constexpr size_t kStreamQueueCapacity = 10;

struct SendOptions {
  bool wait_chosen = false;       // the caller set the wait itself
  bool leaving = false;           // the sender leaves the conversation with this message
  bool new_conversation = false;  // never reuse an existing session
  bool e2ee = false;              // end-to-end encrypt the message
};

// Sends `message` to the targets and, unless leaving or `wait_seconds` is 0, waits for a reply.
// Errors: the ambiguous-target refusal, "sending message: %w", and the errors of the wait.
base::Result<SendResult> Send(const base::Context& ctx, telvo::Client& client,
                              std::string_view own_alias, const std::vector<std::string>& targets,
                              std::string_view message, int wait_seconds, SendOptions options,
                              const StatusCallback& on_status);

// Waits for the next message from anyone in the target's conversation (waiting senders first).
base::Result<SendResult> Listen(const base::Context& ctx, telvo::Client& client,
                                std::string_view target, int wait_seconds,
                                const StatusCallback& on_status);

// Marks the session read up to the message; one retry after 100 ms. True on success.
bool markReadBestEffort(const base::Context& ctx, telvo::Client* client,
                        std::string_view session_id, std::string_view message_id);
// Marks the session read up to the last collected message event that has an id.
void markLastRead(const base::Context& ctx, telvo::Client* client, std::string_view session_id,
                  const std::vector<Event>& events);

// ---- internals, exposed for tests ----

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
