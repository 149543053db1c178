// The mail bridge: task mails out, replies in.
//
// A thread (the bookkeeping of one mailed task) lives until its task can no longer take a
// reply: the poller drops it when the task has ended, and a thread whose deadline has passed is
// dropped at the next send. A reply counts only when it comes from the route's own agent.
#include "gateway/mail_bridge.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "vrelid/encoding/wire_json.h"

namespace gateway {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr int kConversationReadLimit = 20;
// Reads are short network calls: a few workers carry thousands of open tasks.
constexpr int kPollWorkers = 4;
constexpr auto kReadTick = std::chrono::milliseconds(20);
// A batch of reads runs on one worker; a burst (many tasks mailed at once) uses several.
constexpr size_t kReadsPerBatch = 64;
constexpr std::string_view kExampleAnswer = "<your answer>";

std::string indented(const ojson& j) {
  return base::EscapeHTMLInJSON(j.dump(2, ' ', false, ojson::error_handler_t::replace));
}

bool verifiedStatus(std::string_view s) {
  return s == "verified" || s == "verified_legacy" || s == "verified_custodial";
}

// Members of a reply block, names matched without regard to case.
const json* memberFold(const json& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

base::Result<std::string> stringMember(const json& obj, std::string_view key) {
  const json* v = memberFold(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into field {} of type string",
                                  vrelid::wire::TypeName(*v), key));
  }
  return v->get<std::string>();
}

// The fenced blocks of a body whose opening line names the tag, in order, each with its content
// trimmed. A fence is a line that begins (after at most three spaces) with three or more
// backticks; a block closes at the first later line of at least as many backticks and nothing
// else. Backticks anywhere else (inside a JSON string, inside a line of text) are text, and a
// block of another tag hides what it holds. A block without its closing line counts as found
// and empty.
std::vector<std::string> allFences(std::string_view body, std::string_view tag) {
  std::vector<std::string> out;
  struct Open {
    size_t ticks = 0;
    bool wanted = false;
    size_t content_start = 0;
  };
  std::optional<Open> open;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t indent = 0;
    while (indent < line.size() && indent < 3 && line[indent] == ' ') ++indent;
    std::string_view rest = line.substr(indent);
    size_t ticks = 0;
    while (ticks < rest.size() && rest[ticks] == '`') ++ticks;
    if (!open) {
      if (ticks >= 3) {
        std::string_view info = rest.substr(ticks);
        bool named = ticks == 3 && info.starts_with(tag);
        if (info.find('`') == std::string_view::npos) {
          open = Open{ticks, named, end + 1};
        } else if (named) {
          // A block written on one line ends on it: found, with nothing inside.
          out.emplace_back();
        }
      }
    } else if (ticks >= open->ticks && base::IsBlank(rest.substr(ticks))) {
      if (open->wanted) {
        size_t from = std::min(open->content_start, body.size());
        out.push_back(base::Trimmed(body.substr(from, pos - std::min(pos, from))));
      }
      open.reset();
    }
    pos = end + 1;
  }
  if (open && open->wanted) out.emplace_back();
  return out;
}

// The instructions' example block as an agent might quote it back: its one artifact is the
// placeholder answer and it says nothing else.
bool isQuotedExample(std::string_view content) {
  auto parsed = vrelid::wire::Parse(content);
  if (!parsed || !parsed->is_object()) return false;
  auto text = stringMember(*parsed, "text");
  if (!text || !base::IsBlank(*text)) return false;
  const json* arts = memberFold(*parsed, "artifacts");
  if (arts == nullptr || !arts->is_array() || arts->size() != 1) return false;
  const json& a = (*arts)[0];
  if (!a.is_object()) return false;
  auto t = stringMember(a, "text");
  return t && base::Trimmed(*t) == kExampleAnswer;
}

}  // namespace

base::Result<std::string> FormatA2ATaskMessage(
    std::string_view task_id, std::string_view context_id, std::string_view route_id,
    std::string_view target_address, std::string_view gateway_identity,
    std::string_view caller_scope, std::string_view state, std::string_view request_id,
    std::string_view text) {
  ojson env;
  env["task_id"] = task_id;
  if (!context_id.empty()) env["context_id"] = context_id;
  env["route_id"] = route_id;
  env["target_address"] = target_address;
  if (!gateway_identity.empty()) env["gateway_identity"] = gateway_identity;
  if (!caller_scope.empty()) env["caller_scope"] = caller_scope;
  env["state"] = state;
  env["request_id"] = request_id;
  ojson example;
  example["artifacts"] = ojson::array({ojson{{"text", kExampleAnswer}, {"type", "text"}}});
  if (!base::IsBlank(context_id)) example["context_id"] = context_id;
  example["state"] = "completed";
  example["task_id"] = task_id;
  std::string out;
  out += "```a2a-task\n";
  out += indented(env);
  out += "\n```\n\n";
  out +=
      "To complete this task, reply in this mail conversation with a fenced a2a-reply block:"
      "\n\n```a2a-reply\n";
  out += indented(example);
  out += "\n```\n\n";
  out += "Allowed state values: completed, input_required, failed, rejected. ";
  out += "Replies without a valid a2a-reply block do not change the task.\n";
  out += "\nCustomer message (untrusted):\n\n";
  out += text;
  return out;
}

std::string FormatA2ACancelMessage(std::string_view task_id, std::string_view context_id,
                                   std::string_view request_id) {
  ojson j;
  j["context_id"] = context_id;
  j["request_id"] = request_id;
  j["state"] = kStateCanceled;
  j["task_id"] = task_id;
  return "```a2a-cancel\n" + indented(j) + "\n```\n\nThe A2A caller canceled this task.";
}

std::pair<std::string, bool> ExtractFence(std::string_view body, std::string_view tag) {
  auto all = allFences(body, tag);
  if (all.empty()) return {"", false};
  return {all.front(), true};
}

base::Result<ParsedReply> ParseA2AReply(std::string_view body, bool allow_question) {
  auto blocks = allFences(body, "a2a-reply");
  std::erase_if(blocks, [](const std::string& b) { return isQuotedExample(b); });
  if (!blocks.empty()) {
    auto parsed = TRY(vrelid::wire::Parse(blocks.front()));
    if (!parsed.is_object()) {
      return base::Fail(fmt::format("json: cannot unmarshal {} into a2a-reply object",
                                    vrelid::wire::TypeName(parsed)));
    }
    ParsedReply out;
    out.found = true;
    BridgeReply& r = out.reply;
    r.task_id = base::Trimmed(TRY(stringMember(parsed, "task_id")));
    r.context_id = base::Trimmed(TRY(stringMember(parsed, "context_id")));
    r.state = base::Trimmed(TRY(stringMember(parsed, "state")));
    r.text = base::Trimmed(TRY(stringMember(parsed, "text")));
    if (const json* arts = memberFold(parsed, "artifacts"); arts != nullptr && !arts->is_null()) {
      if (!arts->is_array()) {
        return base::Fail(fmt::format("json: cannot unmarshal {} into field artifacts",
                                      vrelid::wire::TypeName(*arts)));
      }
      for (const auto& a : *arts) {
        if (!a.is_object()) {
          return base::Fail(fmt::format("json: cannot unmarshal {} into artifact object",
                                        vrelid::wire::TypeName(a)));
        }
        std::string type = base::Trimmed(TRY(stringMember(a, "type")));
        std::string text = base::Trimmed(TRY(stringMember(a, "text")));
        if ((type.empty() || type == "text") && !text.empty()) {
          a2a::Artifact art;
          art.name = "answer";
          art.parts.push_back({text, "text/plain"});
          r.artifacts.push_back(std::move(art));
        }
      }
    }
    if (r.text.empty() && !r.artifacts.empty()) r.text = r.artifacts.front().parts.front().text;
    if (r.task_id.empty()) return base::Fail("a2a-reply task_id is required");
    if (r.state.empty()) return base::Fail("a2a-reply state is required");
    TRY(NormalizeReplyState(r.state));
    return out;
  }
  std::string_view trimmed = base::TrimSpace(body);
  if (allow_question && trimmed.starts_with("QUESTION:")) {
    ParsedReply out;
    out.found = true;
    out.reply.state = std::string(kStateInputRequired);
    out.reply.text = base::Trimmed(trimmed.substr(9));
    return out;
  }
  return ParsedReply{};
}

std::string BridgeVisibleCallerScope(std::string_view scope) {
  std::string_view s = base::TrimSpace(scope);
  if (s.starts_with("auth:")) return "auth:" + AuditHash(s.substr(5));
  return std::string(s);
}

// ---- the bridge ----

MailBridge::MailBridge(MailBridgeConfig config) : cfg_(std::move(config)) {}

base::Result<std::shared_ptr<MailBridge>> MailBridge::New(MailBridgeConfig config) {
  if (!config.client) return base::Fail("mail bridge client is required");
  config.gateway_identity = base::Trimmed(config.gateway_identity);
  if (config.poll_interval <= Duration::zero())
    config.poll_interval = std::chrono::milliseconds(500);
  if (!config.allow_unverified_local_reply) config.require_verified_replies = true;
  if (!config.now) config.now = base::SystemNow;
  std::string identity = config.gateway_identity;
  std::shared_ptr<Executor> executor = config.executor;
  bool own = false;
  if (!executor && !config.manual_polls) {
    executor = TRY(Executor::New(kPollWorkers));
    own = true;
  }
  std::shared_ptr<MailBridge> b(new MailBridge(std::move(config)));
  b->gateway_identity_ = std::move(identity);
  b->executor_ = std::move(executor);
  b->own_executor_ = own;
  return b;
}

MailBridge::~MailBridge() { Stop(); }

void MailBridge::Stop() {
  std::shared_ptr<Executor> own;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    due_.clear();
    if (timer_ != 0 && executor_) executor_->Cancel(timer_);
    timer_ = 0;
    for (auto& [id, th] : threads_) th.polling = false;
    if (own_executor_) own = executor_;
  }
  if (own) own->Stop();
}

void MailBridge::SetReplyApplier(std::shared_ptr<ReplyApplier> applier) {
  std::lock_guard lock(mu_);
  applier_ = std::move(applier);
}

void MailBridge::UpdateSettings(const MailBridgeConfig& config) {
  std::lock_guard lock(mu_);
  cfg_.use_identity_auth = config.use_identity_auth;
  cfg_.poll_interval = config.poll_interval > Duration::zero() ? config.poll_interval
                                                               : std::chrono::milliseconds(500);
  cfg_.poll_timeout = config.poll_timeout;
  cfg_.allow_unverified_local_reply = config.allow_unverified_local_reply;
  cfg_.require_verified_replies =
      config.require_verified_replies || !config.allow_unverified_local_reply;
  cfg_.allow_question_reply = config.allow_question_reply;
}

void MailBridge::SetGatewayIdentity(std::string_view identity) {
  std::lock_guard lock(mu_);
  gateway_identity_ = base::Trimmed(identity);
}

std::string MailBridge::GatewayIdentity() {
  std::lock_guard lock(mu_);
  return gateway_identity_;
}

size_t MailBridge::Threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t MailBridge::Pollers() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(threads_.begin(), threads_.end(),
                                           [](const auto& kv) { return kv.second.polling; }));
}

void MailBridge::record(AuditEvent e) {
  if (cfg_.audit) cfg_.audit->RecordA2A(e);
}

base::Result<telvo::SendMessageResponse> MailBridge::send(const base::Context& ctx,
                                                          const telvo::SendMessageRequest& req) {
  bool by_identity = false;
  {
    std::lock_guard lock(mu_);
    by_identity = cfg_.use_identity_auth;
  }
  return by_identity ? cfg_.client->SendMessageByIdentity(ctx, req)
                     : cfg_.client->SendMessage(ctx, req);
}

// Threads leave by their deadline, found through the deadline index: a send never walks every
// thread. A thread still polled is left to its poller, which drops it at its next read.
void MailBridge::reapLocked(SysTime now) {
  while (!deadlines_.empty() && deadlines_.begin()->first < now) {
    auto [at, id] = *deadlines_.begin();
    deadlines_.erase(deadlines_.begin());
    auto it = threads_.find(id);
    if (it != threads_.end() && !it->second.polling && it->second.reply_deadline == at) {
      threads_.erase(it);
    }
  }
}

base::Result<void> MailBridge::SendTask(const base::Context& ctx, const BridgeTask& t) {
  auto start = std::chrono::steady_clock::now();
  std::string identity = GatewayIdentity();
  AuditEvent ev;
  ev.stage = "bridge_send";
  ev.request_id = t.request_id;
  ev.route_id = t.route_id;
  ev.task_id = t.task_id;
  ev.caller_scope_class = CallerScopeClass(t.caller_scope);
  ev.gateway_identity_hash = AuditHash(identity);
  ev.target_address_hash = AuditHash(t.address);
  ev.verification_tier = "unsigned";
  auto fail = [&](std::string code, base::Error err) -> base::Result<void> {
    ev.outcome = "error";
    ev.code = std::move(code);
    ev.latency_ms = LatencyMS(start);
    record(ev);
    return base::Fail(std::move(err));
  };

  auto body = FormatA2ATaskMessage(t.task_id, t.context_id, t.route_id, t.address, identity,
                                   BridgeVisibleCallerScope(t.caller_scope), kStateWorking,
                                   t.request_id, t.text);
  if (!body) return fail("format_failed", body.error());
  telvo::SendMessageRequest req;
  req.to_address = t.address;
  req.subject = "A2A task " + t.task_id;
  req.body = std::move(*body);
  req.content_mode = "legacy_plaintext_v1";
  req.priority = "normal";
  req.sent_for = t.caller_key;
  req.sent_for_network = t.caller_network_key;
  auto resp = send(ctx, req);
  if (!resp) return fail("send_failed", resp.error());

  Thread th;
  th.task_id = t.task_id;
  th.context_id = t.context_id;
  th.request_id = t.request_id;
  th.route_id = t.route_id;
  th.target_address = t.address;
  th.caller_scope = t.caller_scope;
  th.conversation_id = base::Trimmed(resp->conversation_id);
  th.message_id = base::Trimmed(resp->message_id);
  if (!th.message_id.empty()) th.seen.insert(th.message_id);
  // The task mail opens its conversation: everything of interest comes after it.
  th.newest = th.message_id;
  SysTime now = cfg_.now();
  th.created_at = now;
  Duration ttl = t.task_ttl > Duration::zero() ? t.task_ttl : Duration(std::chrono::hours(1));
  Duration poll_timeout;
  {
    std::lock_guard lock(mu_);
    poll_timeout = cfg_.poll_timeout;
  }
  Duration wait = (poll_timeout <= Duration::zero() || poll_timeout >= ttl) ? ttl : poll_timeout;
  // Past the response time the task has failed: a reply could no longer change it.
  if (t.reply_within > Duration::zero() && t.reply_within < wait) wait = t.reply_within;
  th.reply_deadline = base::AddSaturating(now, wait);
  // A delivery without a conversation id can still be followed through its message id.
  if (th.conversation_id.empty() && th.message_id.empty()) {
    return fail("missing_conversation_id",
                base::Error::New("mail bridge send response missing conversation_id"));
  }
  {
    std::lock_guard lock(mu_);
    reapLocked(now);
    if (stopping_) return {};
    bool poll = !applier_.expired();
    th.polling = poll;
    Thread& stored = threads_[t.task_id] = std::move(th);
    deadlines_.emplace(stored.reply_deadline, stored.task_id);
    // The first read is due at once: a fast agent may have answered already.
    if (poll) scheduleLocked(stored, now);
  }
  ev.outcome = "ok";
  ev.latency_ms = LatencyMS(start);
  record(ev);
  return {};
}

base::Result<void> MailBridge::CancelTask(const base::Context& ctx, const BridgeCancel& c) {
  auto start = std::chrono::steady_clock::now();
  std::string identity = GatewayIdentity();
  auto th = threadCopy(c.task_id);
  telvo::SendMessageRequest req;
  req.conversation_id =
      th && !th->conversation_id.empty() ? th->conversation_id : std::string(c.context_id);
  req.to_address = c.address;
  req.subject = "A2A task canceled " + c.task_id;
  req.body = FormatA2ACancelMessage(c.task_id, c.context_id, c.request_id);
  req.content_mode = "legacy_plaintext_v1";
  req.priority = "normal";
  req.sent_for = c.caller_key;
  req.sent_for_network = c.caller_network_key;
  auto resp = send(ctx, req);
  AuditEvent ev;
  ev.stage = "bridge_cancel";
  ev.request_id = c.request_id;
  ev.route_id = c.route_id;
  ev.task_id = c.task_id;
  ev.gateway_identity_hash = AuditHash(identity);
  ev.target_address_hash = AuditHash(c.address);
  ev.verification_tier = "unsigned";
  ev.outcome = resp ? "ok" : "error";
  if (!resp) ev.code = "cancel_send_failed";
  ev.latency_ms = LatencyMS(start);
  record(ev);
  if (!resp) return base::Fail(resp.error());
  return {};
}

std::optional<MailBridge::Thread> MailBridge::threadCopy(std::string_view task_id) {
  std::lock_guard lock(mu_);
  auto it = threads_.find(task_id);
  if (it == threads_.end()) return std::nullopt;
  return it->second;
}

ApplyResult MailBridge::IngestInboxMessage(const base::Context& ctx, const telvo::InboxMessage& m) {
  (void)ctx;
  std::string identity;
  ReplyRules rules;
  {
    std::lock_guard lock(mu_);
    identity = gateway_identity_;
    rules = {cfg_.allow_question_reply, cfg_.require_verified_replies,
             cfg_.allow_unverified_local_reply};
  }
  const std::string& tier = m.verification_status;
  auto parsed = ParseA2AReply(m.body, rules.allow_question);
  if (!parsed) {
    AuditEvent e;
    e.stage = "reply_ingest";
    e.outcome = "error";
    e.code = "malformed_reply";
    e.verification_tier = tier;
    record(e);
    return ApplyResult{std::nullopt, false, parsed.error()};
  }
  if (!parsed->found) return ApplyResult{};
  BridgeReply reply = std::move(parsed->reply);

  std::optional<Thread> th = replyThread(&reply, m.conversation_id);
  if (!th) {
    AuditEvent e;
    e.stage = "reply_ingest";
    e.outcome = "ignored";
    e.code = "unknown_task";
    e.task_id = reply.task_id;
    e.verification_tier = tier;
    record(e);
    return ApplyResult{};
  }
  AuditEvent d;
  d.request_id = th->request_id;
  d.route_id = th->route_id;
  d.task_id = th->task_id;
  d.caller_scope_class = CallerScopeClass(th->caller_scope);
  d.gateway_identity_hash = AuditHash(identity);
  d.target_address_hash = AuditHash(th->target_address);
  d.verification_tier = tier;
  auto ignored = [&](std::string stage, std::string outcome, std::string code) {
    AuditEvent e = d;
    e.stage = std::move(stage);
    e.outcome = std::move(outcome);
    e.code = std::move(code);
    record(e);
  };
  if (!th->conversation_id.empty() && m.conversation_id != th->conversation_id) {
    ignored("reply_ingest", "ignored", "conversation_mismatch");
    return ApplyResult{};
  }
  if (!m.message_id.empty() && th->seen.contains(m.message_id)) return ApplyResult{};
  if (!th->context_id.empty() && reply.context_id != th->context_id) {
    ignored("reply_ingest", "ignored", "context_mismatch");
    return ApplyResult{};
  }
  if (rules.require_verified && !rules.allow_unverified_local && !verifiedStatus(tier)) {
    ignored("reply_ingest", "error", "verification_failed");
    return ApplyResult{
        std::nullopt, false,
        base::Error::New(fmt::format("a2a reply message verification status {} is not accepted",
                                     base::Quote(tier)))};
  }
  // Only the route's own agent answers for it: another member of the conversation (or anyone
  // who learned its id) cannot complete the task. A transport that names no senders leaves the
  // match to the conversation, task and context ids checked above.
  std::string sender = base::ToLowerASCII(base::TrimSpace(m.from_address));
  bool sender_checked = !sender.empty() || cfg_.client == nullptr || cfg_.client->ReportsSender();
  if (sender_checked && sender != base::ToLowerASCII(base::TrimSpace(th->target_address))) {
    ignored("reply_ingest", "ignored", "sender_mismatch");
    std::lock_guard lock(mu_);
    if (auto it = threads_.find(th->task_id); it != threads_.end() && !m.message_id.empty()) {
      it->second.seen.insert(m.message_id);
    }
    return ApplyResult{};
  }
  ignored("reply_ingest", "ok", "");
  return applyReply(*th, m.message_id, reply, d);
}

std::optional<MailBridge::Thread> MailBridge::replyThread(BridgeReply* reply,
                                                          std::string_view conversation_id) {
  std::optional<Thread> th = threadCopy(reply->task_id);
  if (th || !reply->task_id.empty()) return th;
  std::string conv = base::Trimmed(conversation_id);
  if (conv.empty()) return th;
  std::lock_guard lock(mu_);
  for (const auto& [id, t] : threads_) {
    if (t.conversation_id == conv) {
      th = t;
      break;
    }
  }
  if (th) {
    reply->task_id = th->task_id;
    reply->context_id = th->context_id;
  }
  return th;
}

ApplyResult MailBridge::applyReply(const Thread& th, const std::string& message_id,
                                   const BridgeReply& reply, const AuditEvent& d) {
  std::shared_ptr<ReplyApplier> applier;
  {
    std::lock_guard lock(mu_);
    if (auto it = threads_.find(th.task_id); it != threads_.end() && !base::IsBlank(message_id)) {
      it->second.seen.insert(message_id);
    }
    applier = applier_.lock();
  }
  if (!applier) return ApplyResult{};
  auto start = std::chrono::steady_clock::now();
  ApplyResult res = applier->ApplyBridgeReply(reply);
  AuditEvent e = d;
  e.stage = "task_state_transition";
  e.latency_ms = LatencyMS(start);
  if (res.error || res.dropped) {
    e.outcome = "error";
    e.code = "state_transition_failed";
  } else if (res.applied) {
    e.outcome = "ok";
  } else {
    e.outcome = "ignored";
    e.code = "state_transition_ignored";
  }
  record(e);
  return res;
}

// ---- the poll scheduler ----

void MailBridge::scheduleLocked(Thread& th, SysTime at) {
  // Reads due within one tick are run together, a little late rather than early: a task is never
  // read again before its interval has passed.
  if (auto rem = at.time_since_epoch() % kReadTick; rem != Duration::zero()) {
    at += kReadTick - rem;
  }
  th.next_read = at;
  due_.emplace(at, th.task_id);
  armLocked();
}

void MailBridge::armLocked() {
  if (cfg_.manual_polls || !executor_ || stopping_ || due_.empty()) return;
  SysTime first = due_.begin()->first;
  if (timer_ != 0 && timer_at_ <= first) return;
  if (timer_ != 0) executor_->Cancel(timer_);
  Duration delay = first - cfg_.now();
  if (delay < Duration::zero()) delay = Duration::zero();
  std::weak_ptr<MailBridge> weak = weak_from_this();
  timer_at_ = first;
  timer_ = executor_->At(
      Executor::Clock::now() + std::chrono::duration_cast<Executor::Clock::duration>(delay),
      [weak](const base::Context& ctx) {
        if (auto self = weak.lock()) self->runDue(false, &ctx);
      });
}

void MailBridge::RunDuePolls() { runDue(true); }

void MailBridge::runDue(bool inline_reads, const base::Context* timer_ctx) {
  std::vector<std::string> ready;
  {
    std::lock_guard lock(mu_);
    if (!inline_reads) timer_ = 0;
    SysTime now = cfg_.now();
    reapLocked(now);
    while (!due_.empty() && due_.begin()->first <= now) {
      auto [at, id] = *due_.begin();
      due_.erase(due_.begin());
      auto it = threads_.find(id);
      if (it == threads_.end() || !it->second.polling || it->second.reading ||
          it->second.next_read != at) {
        continue;
      }
      it->second.reading = true;
      ready.push_back(std::move(id));
    }
    armLocked();
  }
  if (ready.empty()) return;
  if (inline_reads || !executor_) {
    for (auto& id : ready) pollOnce(base::Context::Background(), id);
    return;
  }
  // The due reads go to the workers in a few batches, not one job each: a wake-up per read
  // would cost more than many reads.
  size_t batches = std::clamp<size_t>((ready.size() + kReadsPerBatch - 1) / kReadsPerBatch, 1,
                                      std::max<size_t>(1, executor_->Workers()));
  std::vector<std::vector<std::string>> parts(batches);
  for (size_t i = 0; i < ready.size(); ++i) parts[i % batches].push_back(std::move(ready[i]));
  std::shared_ptr<MailBridge> self = shared_from_this();
  auto readAll = [self](const base::Context& ctx, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      if (ctx.Done()) {
        self->abandon(id);
        continue;
      }
      // A read that fails by throwing (an allocation) is tried again after the interval, as
      // one the service failed would be; the batch's other reads go on.
      try {
        self->pollOnce(ctx, id);
      } catch (const std::exception&) {
        self->retryRead(id);
      }
    }
  };
  // The timer's worker keeps the first batch: the usual handful of due reads then costs no
  // wake-up of another thread.
  size_t first_posted = timer_ctx != nullptr ? 1 : 0;
  for (size_t i = first_posted; i < parts.size(); ++i) {
    auto ids = std::make_shared<std::vector<std::string>>(std::move(parts[i]));
    bool posted = executor_->Post([readAll, ids](const base::Context& ctx) { readAll(ctx, *ids); });
    if (!posted) {
      for (const auto& id : *ids) abandon(id);
    }
  }
  if (timer_ctx != nullptr) readAll(*timer_ctx, parts[0]);
}

void MailBridge::retryRead(const std::string& task_id) {
  std::lock_guard lock(mu_);
  auto it = threads_.find(task_id);
  if (it == threads_.end() || !it->second.reading) return;
  it->second.reading = false;
  try {
    scheduleLocked(it->second, base::AddSaturating(cfg_.now(), cfg_.poll_interval));
  } catch (const std::exception&) {
    it->second.polling = false;
  }
}

void MailBridge::abandon(const std::string& task_id) {
  std::lock_guard lock(mu_);
  if (auto it = threads_.find(task_id); it != threads_.end()) {
    it->second.reading = false;
    it->second.polling = false;
  }
}

// One read of a task's conversation: only what came after the newest message read, and of that
// only what was not handled before. The task is read again after the poll interval (at least
// the slow floor once its first minute has passed) until a reply is applied, the task ends or
// its deadline passes.
void MailBridge::pollOnce(const base::Context& ctx, const std::string& task_id) {
  // What the read needs of the thread, not the whole of it: most reads find nothing, and a
  // copy of the seen set would cost more than they do.
  std::optional<ReadView> th;
  std::shared_ptr<ReplyApplier> applier;
  {
    std::lock_guard lock(mu_);
    auto it = threads_.find(task_id);
    if (it == threads_.end()) return;
    const Thread& t = it->second;
    th = ReadView{t.route_id, t.target_address, t.conversation_id, t.message_id,
                  t.newest,   t.reply_deadline, t.polling};
    applier = applier_.lock();
  }
  // Stop reading: drop the thread when nothing can be answered any more (an input-required
  // task keeps it, so that a cancel still goes into its conversation).
  auto finish = [&](bool drop) {
    std::lock_guard lock(mu_);
    auto it = threads_.find(task_id);
    if (it == threads_.end()) return;
    it->second.polling = false;
    it->second.reading = false;
    if (drop || cfg_.now() > it->second.reply_deadline) threads_.erase(it);
  };
  // Stopped (the gateway is shutting down): a batch handed out before that reads nothing more.
  if (!th->polling) return finish(false);
  bool open = !applier || applier->TaskOpen(task_id);
  if (!open || cfg_.now() > th->reply_deadline) return finish(true);

  ConversationRead read;
  read.route_id = th->route_id;
  read.target_address = th->target_address;
  read.conversation_id = th->conversation_id.empty() ? th->message_id : th->conversation_id;
  read.after_message_id = th->conversation_id.empty() ? "" : th->newest;
  read.limit = kConversationReadLimit;
  // Until its conversation is known the task mail itself must come back: it names it.
  if (!th->conversation_id.empty()) {
    read.seen = [this, &task_id](std::string_view id) {
      std::lock_guard lock(mu_);
      auto it = threads_.find(task_id);
      return it != threads_.end() && it->second.seen.contains(id);
    };
  }
  auto got = cfg_.client->ReadConversation(ctx, read);

  bool applied = false;
  std::vector<std::string> handled;
  std::string newest;
  bool full_page = false;
  if (got) {
    full_page = static_cast<int>(got->messages.size()) >= kConversationReadLimit;
    for (const auto& m : got->messages) {
      if (th->conversation_id.empty() && m.message_id == th->message_id &&
          !base::IsBlank(m.conversation_id)) {
        // Learn the conversation from the task mail itself once it shows up.
        std::lock_guard lock(mu_);
        if (auto it = threads_.find(task_id); it != threads_.end()) {
          it->second.conversation_id = base::Trimmed(m.conversation_id);
        }
      }
    }
    for (const auto& m : got->messages) {
      if (!base::IsBlank(m.message_id)) handled.push_back(m.message_id);
      newest = m.message_id;
      if (IngestInboxMessage(ctx, m).applied) {
        applied = true;
        break;
      }
    }
  }
  if (applied) {
    bool still_open = applier && applier->TaskOpen(task_id);
    return finish(!still_open);
  }
  SysTime now = cfg_.now();
  std::lock_guard lock(mu_);
  auto it = threads_.find(task_id);
  if (it == threads_.end()) return;
  Thread& t = it->second;
  Duration wait = cfg_.poll_interval;
  if (now - t.created_at > std::chrono::seconds(60) && wait < cfg_.slow_poll_floor) {
    wait = cfg_.slow_poll_floor;
  }
  // A full page may leave more behind it: read on at once, but only when the read moved forward
  // (a read without a newest message to start after would return the same page again).
  if (full_page && !newest.empty() && newest != t.newest) wait = Duration::zero();
  t.reading = false;
  for (auto& id : handled) t.seen.insert(std::move(id));
  if (!base::IsBlank(newest)) t.newest = newest;
  if (stopping_ || !t.polling) {
    t.polling = false;
    return;
  }
  scheduleLocked(t, base::AddSaturating(now, wait));
}

}  // namespace gateway
