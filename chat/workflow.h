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
#include <set>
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

// Reads the session's unread messages for a wait, under the worktree's reader lock: the
// stream's events only wake the wait, and what it shows is what this read finds unread. Called
// with the wait so far (`result`), the ids of the messages the stream showed to be replies
// (null: any message is one) and whether the wait has ended (`last`: the read shows whatever is
// unread, reply or not). Returns true when it has shown, logged and acknowledged what it read
// (setting the result's status, reply, events and unread); false when no reply was among the
// unread messages (another reader took it, or it was the reader's own), and the wait goes on.
using UnreadReader = std::function<base::Result<bool>(
    SendResult* result, const std::set<std::string>* replies, bool last)>;

struct SendOptions {
  bool wait_chosen = false;       // the caller set the wait itself
  bool leaving = false;           // the sender leaves the conversation with this message
  bool new_conversation = false;  // never reuse an existing session
  bool e2ee = false;              // end-to-end encrypt the message
  // Called with the session and the message id once the message is sent, before any wait (the
  // caller logs it then, so that it comes before the answer and survives a wait cut short).
  std::function<void(const std::string& session_id, const std::string& message_id)> on_sent =
      nullptr;
};

// Sends `message` to the targets and, unless leaving or `wait_seconds` is 0, waits for a reply.
// The reply is marked read only by Acknowledge (chat/reading.h) of the result's `ack`, once the
// caller has shown it; Listen likewise.
// Errors: the ambiguous-target refusal, "sending message: %w", and the errors of the wait.
base::Result<SendResult> Send(const base::Context& ctx, telvo::Client& client,
                              std::string_view own_alias, const std::vector<std::string>& targets,
                              std::string_view message, int wait_seconds, SendOptions options,
                              const StatusCallback& on_status,
                              const UnreadReader& read_unread = nullptr);

// Waits for the next message from anyone in the target's conversation (waiting senders first).
// With `read_unread`, a message already unread when the listen starts is the answer, and a
// message event wakes a read of the unread messages (the reader's own never answer).
base::Result<SendResult> Listen(const base::Context& ctx, telvo::Client& client,
                                std::string_view target, int wait_seconds,
                                const StatusCallback& on_status,
                                const UnreadReader& read_unread = nullptr);

}  // namespace chat
