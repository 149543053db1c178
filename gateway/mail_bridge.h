// The mail bridge: each A2A task goes to its agent as a mail whose body holds a fenced
// a2a-task block, and a poller per task reads the mail conversation until the agent's fenced
// a2a-reply (or, when allowed, a "QUESTION:" message) arrives and is applied to the task.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "gateway/gateway.h"
#include "telvo/mail.h"

namespace gateway {

// One read of a task's conversation by the bridge.
struct ConversationRead {
  std::string route_id, target_address, conversation_id;
  // The newest message of the conversation the bridge has read ("" before the first read): a
  // transport that can asks only for what came after it.
  std::string after_message_id;
  int limit = 0;
  // Messages the bridge has handled already. A transport leaves them out before it decrypts or
  // verifies anything.
  std::function<bool(std::string_view message_id)> seen;
};

// The mail operations the bridge needs.
class MailTransport {
 public:
  virtual ~MailTransport() = default;
  virtual base::Result<telvo::InboxResponse> MailConversation(const base::Context& ctx,
                                                              std::string_view conversation_id,
                                                              int limit) = 0;
  virtual base::Result<telvo::SendMessageResponse> SendMessage(
      const base::Context& ctx, const telvo::SendMessageRequest& req) = 0;
  virtual base::Result<telvo::SendMessageResponse> SendMessageByIdentity(
      const base::Context& ctx, const telvo::SendMessageRequest& req) = 0;
  // Transports that read conversations per route say so by overriding this; the default reads
  // with MailConversation.
  virtual base::Result<telvo::InboxResponse> MailConversationForRoute(
      const base::Context& ctx, std::string_view route_id, std::string_view target_address,
      std::string_view conversation_id, int limit) {
    (void)route_id;
    (void)target_address;
    return MailConversation(ctx, conversation_id, limit);
  }
  // The messages of a conversation the bridge has not handled yet. The default reads the
  // conversation's window with MailConversationForRoute and leaves out the seen ones.
  virtual base::Result<telvo::InboxResponse> ReadConversation(const base::Context& ctx,
                                                              const ConversationRead& read) {
    auto resp = MailConversationForRoute(ctx, read.route_id, read.target_address,
                                         read.conversation_id, read.limit);
    if (resp && read.seen) {
      std::erase_if(resp->messages,
                    [&](const telvo::InboxMessage& m) { return read.seen(m.message_id); });
    }
    return resp;
  }
};

struct MailBridgeConfig {
  std::shared_ptr<MailTransport> client;
  std::string gateway_identity;
  bool use_identity_auth = true;
  Duration poll_interval{0};  // not positive: 500 ms
  Duration poll_timeout{0};   // not positive: the task's time to live
  bool require_verified_replies = true;
  bool allow_unverified_local_reply = false;
  bool allow_question_reply = false;
  std::shared_ptr<AuditSink> audit;
  base::NowFunc now;  // the system clock when unset
  // After the first minute a poller waits at least this long between reads.
  Duration slow_poll_floor = std::chrono::seconds(5);
};

// Mail formats.
base::Result<std::string> FormatA2ATaskMessage(
    std::string_view task_id, std::string_view context_id, std::string_view route_id,
    std::string_view target_address, std::string_view gateway_identity,
    std::string_view caller_scope, std::string_view state, std::string_view request_id,
    std::string_view text);
std::string FormatA2ACancelMessage(std::string_view task_id, std::string_view context_id,
                                   std::string_view request_id);
// The content of the first fenced block with the tag; found is false when there is none.
std::pair<std::string, bool> ExtractFence(std::string_view body, std::string_view tag);
struct ParsedReply {
  BridgeReply reply;
  bool found = false;
};
base::Result<ParsedReply> ParseA2AReply(std::string_view body, bool allow_question);
// "auth:" scopes are shown as "auth:" and a hash of the rest; others trimmed.
std::string BridgeVisibleCallerScope(std::string_view scope);

class MailBridge : public Bridge {
 public:
  static base::Result<std::shared_ptr<MailBridge>> New(MailBridgeConfig config);
  ~MailBridge() override;

  void SetReplyApplier(std::shared_ptr<ReplyApplier> applier);
  // Takes over the polling, verification and sending settings of a later configuration
  // (transport, audit sink and clock stay).
  void UpdateSettings(const MailBridgeConfig& config);
  void SetGatewayIdentity(std::string_view identity);
  std::string GatewayIdentity();

  base::Result<void> SendTask(const base::Context& ctx, const BridgeTask& t) override;
  base::Result<void> CancelTask(const base::Context& ctx, const BridgeCancel& c) override;
  ApplyResult IngestInboxMessage(const base::Context& ctx, const telvo::InboxMessage& m);

  // Threads kept, and pollers running (for tests and the benchmark).
  size_t Threads();
  size_t Pollers();
  // Stops every poller and waits for them.
  void Stop();

 private:
  struct Thread {
    std::string task_id, context_id, request_id, route_id, target_address, caller_scope;
    std::string conversation_id;  // may stay empty: then the conversation is read by message id
    std::string message_id;
    std::set<std::string> seen;
    SysTime created_at{};
    SysTime reply_deadline{};
    bool polling = false;
  };
  explicit MailBridge(MailBridgeConfig config);
  void poll(std::stop_token stop, std::string task_id);
  std::optional<Thread> threadCopy(std::string_view task_id);
  void dropThread(const std::string& task_id);
  void reapLocked(SysTime now);
  void record(AuditEvent e);
  MailBridgeConfig settings();
  base::Result<telvo::SendMessageResponse> send(const base::Context& ctx,
                                                const telvo::SendMessageRequest& req);

  MailBridgeConfig cfg_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string gateway_identity_;
  std::map<std::string, Thread, std::less<>> threads_;
  // Weak: the gateway holds the bridge, so a strong reference back would keep both forever.
  std::weak_ptr<ReplyApplier> applier_;
  std::map<std::string, std::jthread, std::less<>> pollers_;
  std::vector<std::jthread> finished_;
  bool stopping_ = false;
};

}  // namespace gateway
