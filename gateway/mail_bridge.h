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

#include "gateway/audit.h"
#include "gateway/bridge.h"
#include "gateway/executor.h"
#include "gateway/string_map.h"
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
  // Whether every message this transport reads names its sender (`from_address`). A transport
  // whose service vouches for the conversation instead (the hosted bridge promises ids, bodies
  // and verification status, not the sender) says no: its replies are then matched without a
  // sender, though a sender it does name must still be the route's agent.
  virtual bool ReportsSender() const { return true; }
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
  // After the first minute a task's conversation is read at most this often.
  Duration slow_poll_floor = std::chrono::seconds(5);
  // Runs the conversation reads; without one the bridge starts its own few workers.
  std::shared_ptr<Executor> executor;
  // Tests drive the polls themselves with RunDuePolls (on the calling thread, by the clock
  // above) instead of the executor's timer.
  bool manual_polls = false;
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

// Every task mailed is polled by one scheduler: tasks are indexed by their next read, due reads
// run on the executor's workers, a read asks only for the messages after the newest one read,
// and a message is handled (parsed, verified, audited) once.
class MailBridge : public Bridge, public std::enable_shared_from_this<MailBridge> {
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

  // Threads kept, and tasks still polled (for tests and the benchmark).
  size_t Threads();
  size_t Pollers();
  // Runs every read that is due by the clock, on this thread (manual_polls).
  void RunDuePolls();
  // No task is read any more; reads under way finish. Own workers are joined.
  void Stop();
  void BeginShutdown() override { Stop(); }

 private:
  struct Thread {
    std::string task_id, context_id, request_id, route_id, target_address, caller_scope;
    std::string conversation_id;  // may stay empty: then the conversation is read by message id
    std::string message_id;
    std::set<std::string, std::less<>> seen;  // every message handled (the task mail included)
    std::string newest;                       // the newest message read
    SysTime created_at{};
    SysTime reply_deadline{};
    SysTime next_read{};
    bool polling = false;  // still read: scheduled or being read
    bool reading = false;
  };
  // The part of a thread one conversation read uses.
  struct ReadView {
    std::string route_id, target_address, conversation_id, message_id, newest;
    SysTime reply_deadline{};
    bool polling = false;
  };
  explicit MailBridge(MailBridgeConfig config);
  void pollOnce(const base::Context& ctx, const std::string& task_id);
  void scheduleLocked(Thread& th, SysTime at);
  void armLocked();
  // Starts the reads that are due. `timer_ctx`: called from the timer's job, which then does
  // one batch itself rather than waking another worker for it.
  void runDue(bool inline_reads, const base::Context* timer_ctx = nullptr);
  void abandon(const std::string& task_id);
  void retryRead(const std::string& task_id);
  std::optional<Thread> threadCopy(std::string_view task_id);
  // The thread a reply belongs to: by its task id, or (a reply without one) by the conversation,
  // which then gives the reply its task and context ids.
  std::optional<Thread> replyThread(BridgeReply* reply, std::string_view conversation_id);
  // Applies an accepted reply to its task and audits the transition.
  ApplyResult applyReply(const Thread& th, const std::string& message_id, const BridgeReply& reply,
                         const AuditEvent& d);
  struct ReplyRules {
    bool allow_question = false;
    bool require_verified = true;
    bool allow_unverified_local = false;
  };
  void reapLocked(SysTime now);
  void record(AuditEvent e);
  base::Result<telvo::SendMessageResponse> send(const base::Context& ctx,
                                                const telvo::SendMessageRequest& req);

  MailBridgeConfig cfg_;
  std::mutex mu_;
  std::string gateway_identity_;
  StringMap<Thread> threads_;
  // Weak: the gateway holds the bridge, so a strong reference back would keep both forever.
  std::weak_ptr<ReplyApplier> applier_;
  std::shared_ptr<Executor> executor_;
  bool own_executor_ = false;
  // The next read of each polled task, earliest first; entries whose time is no longer the
  // thread's next_read are stale and skipped.
  std::multimap<SysTime, std::string> due_;
  // Each thread's reply deadline, earliest first (entries of dropped threads are skipped).
  std::multimap<SysTime, std::string> deadlines_;
  Executor::TimerID timer_ = 0;
  SysTime timer_at_{};
  bool stopping_ = false;
};

}  // namespace gateway
