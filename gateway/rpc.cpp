// The A2A JSON-RPC endpoint of each route: SendMessage, GetTask, ListTasks and CancelTask.
//
// Error codes follow A2A 1.0 where it defines one (task not found is -32001); the gateway's own
// refusals that A2A has no code for (disabled route, expired configuration, too many active
// or stored tasks, listing without an isolated caller) are server errors (-32000) told apart by
// data.code, so that no client reads them as one of the protocol's other errors.
#include "gateway/rpc.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "a2a/a2a.h"
#include "base/json.h"
#include "base/strings.h"
#include "gateway/audit.h"
#include "gateway/task_json.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"

namespace gateway {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr Duration kDefaultResponseTimeout = std::chrono::seconds(30);
constexpr Duration kDefaultTaskTTL = std::chrono::hours(1);
// How often one caller may send messages on a route that sets no rate: each one mails the agent.
constexpr std::string_view kDefaultSendRate = "10/s";
constexpr size_t kMaxRequestIDBytes = 128;
constexpr size_t kMaxMessageIDBytes = kMaxRequestIDBytes;

constexpr int64_t kCodeTaskNotFound = -32001;
constexpr int64_t kCodeGatewayRefusal = -32000;

struct RPCError {
  int64_t code = 0;
  std::string message;
  std::map<std::string, json> data;  // byte order of the names
};

RPCError rpcErr(int64_t code, std::string message, std::string data_code = "") {
  RPCError e{code, std::move(message), {}};
  if (!data_code.empty()) e.data["code"] = std::move(data_code);
  return e;
}

RPCError rpcDetail(int64_t code, std::string message, std::string detail) {
  RPCError e{code, std::move(message), {}};
  e.data["detail"] = std::move(detail);
  return e;
}

using RPCResult = std::expected<ojson, RPCError>;

std::string normalizedAuthMode(std::string_view mode) {
  return base::ToLowerASCII(base::TrimSpace(mode));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The caller's request id, when it has a safe form: 1 to 128 letters, digits and ._:/+=@~-
// (a UUID, a trace id). It is echoed in a header and written into task mails and audit lines,
// so anything else is replaced by a new UUID.
bool safeRequestID(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIDBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._:/+=@~-").find(c) != std::string_view::npos;
  });
}

std::string requestIDFromHeader(const Request& req) {
  std::string raw = base::Trimmed(req.headers.Get("X-Request-ID"));
  if (safeRequestID(raw)) return raw;
  return NewUUIDv4().value_or("");
}

bool isJSONContentType(std::string_view value) {
  std::string_view v = value.substr(0, value.find(';'));
  return base::ToLowerASCII(base::TrimSpace(v)) == "application/json";
}

struct Caller {
  std::string scope;
  std::string token;
  std::string remote_address;
};

// Who a new task is counted against in the store: a caller with the route's credentials by
// them, any other by the client's address, on this route.
std::string storeCaller(const Route& route, const Caller& c) {
  if (c.scope.starts_with("auth:") || c.remote_address.empty()) {
    return route.route_id + " " + c.scope;
  }
  return route.route_id + " address:" + ClientNetwork(c.remote_address);
}

// The network a caller is counted in toward the agent, across routes: an anonymous caller's
// address's network (IPv4 /24, IPv6 /48); a caller with the route's credentials, or of no
// known address, is one of its own.
std::string callerNetwork(const Route& route, const Caller& c) {
  if (c.scope.starts_with("auth:") || c.remote_address.empty()) return storeCaller(route, c);
  return "network:" + CallerNetwork(c.remote_address);
}

Caller callerScopeFromRequest(const Request& req, const Route& route) {
  Caller c;
  c.token = base::Trimmed(req.headers.Get("X-A2A-Task-Token"));
  c.remote_address = req.remote_address;
  std::string mode = normalizedAuthMode(route.auth.mode);
  if (mode.empty() || mode == "none") {
    c.scope = std::string(kAnonymousScope);
  } else if (mode == "bearer") {
    std::string h = base::Trimmed(req.headers.Get("Authorization"));
    if (h.starts_with("Bearer ")) {
      std::string token = base::Trimmed(std::string_view(h).substr(7));
      if (!token.empty() && !route.auth.bearer_token.empty() &&
          constantTimeEqual(token, route.auth.bearer_token)) {
        c.scope = "auth:" + AuditHash("bearer:" + token);
      }
    }
  } else if (mode == "static_api_key") {
    std::string key = base::Trimmed(req.headers.Get("X-A2A-API-Key"));
    if (!key.empty() && !route.auth.static_api_key.empty() &&
        constantTimeEqual(key, route.auth.static_api_key)) {
      c.scope = "auth:" + AuditHash("static_api_key:" + key);
    }
  }
  return c;
}

bool authRequired(std::string_view scope, const Route& route) {
  std::string mode = normalizedAuthMode(route.auth.mode);
  if (mode.empty() || mode == "none") return false;
  return scope.empty() || scope.starts_with("anonymous:");
}

// Decodes raw params into an object; "params object is required" for absent or null params.
base::Result<json> parseRawObject(const json* params) {
  if (params == nullptr || params->is_null()) return base::Fail("params object is required");
  if (!params->is_object()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into params object",
                                  vrelid::wire::TypeName(*params)));
  }
  return *params;
}

template <class T>
base::Result<void> member(const json& obj, const char* key, T* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) {
      return base::Fail(fmt::format("json: cannot unmarshal {} into field {} of type string",
                                    vrelid::wire::TypeName(*it), key));
    }
    *out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) {
      return base::Fail(fmt::format("json: cannot unmarshal {} into field {} of type bool",
                                    vrelid::wire::TypeName(*it), key));
    }
    *out = it->get<bool>();
  } else {
    if (!it->is_number_integer()) {
      return base::Fail(fmt::format("json: cannot unmarshal {} into field {} of type int",
                                    vrelid::wire::TypeName(*it), key));
    }
    *out = it->get<int64_t>();
  }
  return {};
}

base::Result<void> validateInboundMessage(const a2a::Message& m) {
  if (base::IsBlank(m.message_id)) return base::Fail("message.messageId is required");
  // Kept with its task and echoed in every answer about it: bounded as a request id is. Its
  // characters are the caller's (the answers are JSON, and no mail carries it).
  if (m.message_id.size() > kMaxMessageIDBytes) {
    return base::Fail(
        fmt::format("message.messageId must be at most {} bytes", kMaxMessageIDBytes));
  }
  if (!m.role.empty() && m.role != "ROLE_USER") return base::Fail("message.role must be ROLE_USER");
  if (m.parts.empty()) return base::Fail("message.parts must be non-empty");
  for (const auto& p : m.parts) {
    std::string_view mt = base::TrimSpace(p.media_type);
    if (!mt.empty() && mt != "text/plain") {
      return base::Fail(fmt::format("unsupported part mediaType {}", base::Quote(p.media_type)));
    }
    if (p.text.empty()) return base::Fail("text part must not be empty");
  }
  return {};
}

std::string textFromMessage(const a2a::Message& m) {
  std::string out;
  for (size_t i = 0; i < m.parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += m.parts[i].text;
  }
  return out;
}

// The answer of one JSON-RPC call: written and audited once, inline or later from a worker, a
// waiter or a timer. The first call answers and drops the callback (and whatever it holds of
// the connection); any later one does nothing.
struct RPCAnswer {
  std::shared_ptr<AuditSink> audit;
  AuditEvent base_event;
  std::chrono::steady_clock::time_point start;
  std::string request_id;
  ojson id = nullptr;
  std::function<void(Response)> done;
  // The server's charge for what the answer takes as written (Request::hold); may be unset.
  std::function<bool(size_t)> charge;
  std::atomic<bool> answered{false};

  RPCAnswer() = default;
  RPCAnswer(const RPCAnswer&) = delete;

  // What this call keeps while it waits: itself, its ids and its audit record.
  size_t Bytes() const {
    const AuditEvent& e = base_event;
    size_t n = sizeof(RPCAnswer) + request_id.capacity() + sizeof(AuditEvent);
    for (const std::string* s :
         {&e.stage, &e.request_id, &e.route_id, &e.task_id, &e.caller_scope_class,
          &e.gateway_identity_hash, &e.target_address_hash, &e.custody_mode, &e.outcome, &e.code,
          &e.verification_tier}) {
      n += s->capacity();
    }
    // A JSON-RPC id may be a string of any length within the body.
    n += id.is_string() ? id.get_ref<const std::string&>().capacity() + 64 : 64;
    return n;
  }
  RPCAnswer& operator=(const RPCAnswer&) = delete;

  void Respond(const std::string& code, std::optional<ojson> result,
               std::optional<RPCError> error) {
    if (answered.exchange(true)) return;
    std::function<void(Response)> deliver = std::move(done);
    done = nullptr;
    if (audit) {
      AuditEvent e = base_event;
      e.stage = "gateway_response";
      e.outcome = error ? "error" : "ok";
      e.code = code;
      e.latency_ms = LatencyMS(start);
      audit->RecordA2A(e);
    }
    ojson out;
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    if (result) out["result"] = std::move(*result);
    if (error) {
      ojson err;
      err["code"] = error->code;
      err["message"] = error->message;
      error->data["request_id"] = request_id;
      ojson data = ojson::object();
      for (const auto& [k, v] : error->data) data[k] = v;
      err["data"] = std::move(data);
      out["error"] = std::move(err);
    }
    std::optional<Response> written = writtenWithin(out);
    Response r = written ? std::move(*written) : JSONResponse(503, "{\"error\":\"server_busy\"}");
    // A busy refusal ends the connection: what the client pipelined behind it is not served.
    if (!written) r.headers.Set("Connection", "close");
    r.headers.Set("X-Request-ID", request_id);
    if (deliver) deliver(std::move(r));
  }

  // The answer as it is written (HTML characters escaped, which may make it several times the
  // size of what it says), held by the server before it is made: nullopt when the server cannot
  // hold it, and nothing large is made. A large answer keeps its text unescaped and is escaped
  // a piece at a time as the connection drains, so what it holds is that text alone.
  std::optional<Response> writtenWithin(const ojson& out) {
    std::string compact = out.dump(-1, ' ', false, ojson::error_handler_t::replace);
    size_t written = EscapedJSONSize(compact) + 1;
    size_t held = written < kStreamedAnswerBytes ? written : compact.size() + 1;
    if (charge && !charge(held)) return std::nullopt;
    return EscapedJSONResponse(200, std::move(compact));
  }

  // The call failed before it could answer (it could not allocate what it needed): it is
  // answered busy and its connection ends. Nothing here may fail the caller's failure path.
  void Busy() noexcept {
    if (answered.exchange(true)) return;
    std::function<void(Response)> deliver = std::move(done);
    done = nullptr;
    try {
      if (audit) {
        AuditEvent e = base_event;
        e.stage = "gateway_response";
        e.outcome = "error";
        e.code = "server_busy";
        e.latency_ms = LatencyMS(start);
        audit->RecordA2A(e);
      }
    } catch (...) {
    }
    try {
      Response r = JSONResponse(503, "{\"error\":\"server_busy\"}");
      r.headers.Set("Connection", "close");
      r.headers.Set("X-Request-ID", request_id);
      if (deliver) deliver(std::move(r));
    } catch (...) {
      // The callback goes unanswered: a server that keeps count of its callbacks answers a
      // dropped one busy itself.
    }
  }

  void Finish(RPCResult result) {
    if (!result) {
      std::string code = result.error().message;
      if (auto it = result.error().data.find("code"); it != result.error().data.end() &&
                                                      it->second.is_string() &&
                                                      !it->second.get<std::string>().empty()) {
        code = it->second.get<std::string>();
      }
      return Respond(code, std::nullopt, result.error());
    }
    Respond("", std::move(*result), std::nullopt);
  }
};

RPCResult sendResult(const Task& t) {
  ojson out;
  out["task"] = TaskToJSON(t);
  return out;
}
RPCResult unavailable() { return std::unexpected(rpcErr(kCodeGatewayRefusal, "task unavailable")); }
RPCResult shuttingDown() {
  return std::unexpected(
      rpcErr(kCodeGatewayRefusal, "A2A gateway is shutting down", "gateway_shutting_down"));
}

constexpr std::string_view kSendFailedText =
    "A2A gateway failed to send the durable bridge message.";

// Whether the service refused a task mail at the share of the caller it was sent for (or of that
// caller's network) rather than at the gateway's whole allowance: its refusal then carries this
// code ({"detail": {"code": ...}}).
bool refusedAtCallerShare(const vrelid::APIError& api) {
  json body = json::parse(api.body, nullptr, false);
  if (!body.is_object()) return false;
  auto detail = body.find("detail");
  if (detail == body.end() || !detail->is_object()) return false;
  auto code = detail->find("code");
  return code != detail->end() && code->is_string() && *code == "sent_for_share_full";
}
constexpr std::string_view kTimedOutText =
    "A2A route timed out before the agent produced a terminal or interrupted reply.";

// Which task a call made, by ids: what a timer that outlives the call keeps.
struct TaskRef {
  std::shared_ptr<const RPCServices> s;
  std::string route_id, scope, token, task_id;

  std::optional<TaskRecord> Get() const {
    return s->tasks->GetVisible(route_id, scope, token, task_id);
  }
};

// A mailed task whose SendMessage waits for the agent: a waiter on the task and a timer, one of
// which answers. The answer is let go once given, so that a waiter or timer left behind holds
// only the task's ids.
struct SendWait {
  TaskRef task;
  // The call: held here only when the server keeps nothing for the request; else the server
  // holds it (Request::hold) and it is gone once the connection is.
  std::shared_ptr<RPCAnswer> answer;
  std::weak_ptr<RPCAnswer> answer_weak;
  std::atomic<bool> answered{false};
  std::atomic<bool> mailed{false};  // the task's mail went out
  std::atomic<Executor::TimerID> timer{0};
  uint64_t waiter = 0;

  // Answers unless answered already (or nobody is left to answer).
  void Finish(RPCResult result) {
    if (answered.exchange(true)) return;
    std::shared_ptr<RPCAnswer> a = answer ? std::move(answer) : answer_weak.lock();
    if (a) a->Finish(std::move(result));
  }
  // Answers busy unless answered already: the work for the call failed on its way.
  void Fail() noexcept {
    if (answered.exchange(true)) return;
    std::shared_ptr<RPCAnswer> a = answer ? std::move(answer) : answer_weak.lock();
    if (a) a->Busy();
  }
  // Runs a step of the call on whichever thread it comes to; a step that fails by throwing (an
  // allocation) fails this call alone, answered busy, and the thread serves on.
  template <class Step>
  static void Guarded(const std::shared_ptr<SendWait>& w, Step&& step) {
    try {
      step();
    } catch (const std::exception&) {
      w->Fail();
    }
  }
};

// One JSON-RPC call on a route; a class so that the method handlers share the call's values.
class RPCCall {
 public:
  // `answer_held`: the server keeps the answer for as long as its connection lasts.
  RPCCall(std::shared_ptr<const RPCServices> s, const Route& route, int64_t accept_until_ns,
          std::string request_id, Caller caller, std::shared_ptr<RPCAnswer> answer,
          bool answer_held)
      : s_(std::move(s)),
        route_(route),
        accept_until_ns_(accept_until_ns),
        request_id_(std::move(request_id)),
        caller_(std::move(caller)),
        answer_(std::move(answer)),
        answer_held_(answer_held) {}

  // Answers through the call's answer, now or (SendMessage) later.
  void Handle(const std::string& method, const json* params) {
    if (method == "SendMessage") return sendMessage(params);
    if (method == "GetTask") return answer_->Finish(getTask(params));
    if (method == "ListTasks") return answer_->Finish(listTasks(params));
    if (method == "CancelTask") return answer_->Finish(cancelTask(params));
    RPCError e = rpcErr(-32601, "method not found");
    e.data["method"] = method;
    answer_->Finish(std::unexpected(e));
  }

 private:
  void sendMessage(const json* params) {
    auto fail = [&](RPCError e) { answer_->Finish(std::unexpected(std::move(e))); };
    if (!s_->task_execution) {
      return fail(
          rpcErr(kCodeGatewayRefusal, "telvo bridge not configured", "bridge_not_configured"));
    }
    if (s_->stopping->load()) return answer_->Finish(shuttingDown());
    int64_t until = accept_until_ns_;
    if (until != 0 &&
        std::chrono::duration_cast<std::chrono::nanoseconds>(base::SystemNow().time_since_epoch())
                .count() > until) {
      return fail(
          rpcErr(kCodeGatewayRefusal, "A2A gateway config is expired", "tc_config_expired"));
    }
    auto obj = parseRawObject(params);
    if (!obj) return fail(rpcDetail(-32602, "invalid params", obj.error().Message()));
    a2a::Message message;
    bool return_immediately = false;
    {
      auto it = obj->find("message");
      if (it != obj->end() && !it->is_null()) {
        if (auto d = a2a::FromJSON(*it, &message); !d) {
          return fail(rpcDetail(-32602, "invalid params", d.error().Message()));
        }
      }
      auto cfg = obj->find("configuration");
      if (cfg != obj->end() && !cfg->is_null()) {
        if (!cfg->is_object()) {
          return fail(rpcDetail(-32602, "invalid params",
                                "json: cannot unmarshal " +
                                    std::string(vrelid::wire::TypeName(*cfg)) +
                                    " into field configuration"));
        }
        if (auto d = member(*cfg, "returnImmediately", &return_immediately); !d) {
          return fail(rpcDetail(-32602, "invalid params", d.error().Message()));
        }
      }
    }
    if (auto v = validateInboundMessage(message); !v) {
      return fail(rpcDetail(-32602, "invalid message", v.error().Message()));
    }
    if (authRequired(caller_.scope, route_)) {
      // A caller without valid credentials gets the auth-required task, but nothing is kept of
      // it: storing every refused call would let anyone fill the gateway's memory.
      auto id = NewUUIDv4();
      if (!id) return fail(rpcErr(kCodeGatewayRefusal, "task id generation failed"));
      Task t;
      t.id = *id;
      t.context_id = message.context_id;
      t.status = {std::string(kStateAuthRequired), FormatTime(base::SystemNow()),
                  StatusMessage(t.id, t.context_id, kStateAuthRequired,
                                "This route requires caller authentication.")};
      t.metadata["request_id"] = request_id_;
      return answer_->Finish(sendResult(t));
    }
    // A route without a rate of its own still limits how often one caller has its agent
    // mailed: each task is a mail.
    if (base::IsBlank(route_.limits.rate_limit) && s_->limiter) {
      auto allowed = s_->limiter->Allow(storeCaller(route_, caller_) + " send", kDefaultSendRate);
      if (!allowed || !*allowed) {
        RPCError e = rpcErr(-32029, "rate limited", "rate_limited");
        e.data["detail"] = fmt::format(
            "this caller may send {} messages on this route (the gateway's default; the "
            "route's limits.rate_limit sets another)",
            kDefaultSendRate);
        return fail(std::move(e));
      }
    }
    Duration ttl = route_.limits.task_ttl < Duration(1) ? kDefaultTaskTTL : route_.limits.task_ttl;
    StoreLimits quota = CallerStoreLimits(route_);
    auto created = s_->tasks->Create(
        route_.route_id, caller_.scope, request_id_, ttl, message,
        route_.limits.max_concurrent_tasks,
        {storeCaller(route_, caller_), quota, !caller_.scope.starts_with("auth:")});
    if (!created) return fail(rpcErr(kCodeGatewayRefusal, "task id generation failed"));
    switch (created->refusal) {
      case TaskStore::Refusal::kNone:
        break;
      case TaskStore::Refusal::kActive: {
        RPCError e = rpcErr(kCodeGatewayRefusal, "too many active tasks", "max_concurrent_tasks");
        e.data["detail"] = fmt::format(
            "this route keeps at most {} active tasks per caller scope; one must finish first",
            route_.limits.max_concurrent_tasks);
        return fail(std::move(e));
      }
      case TaskStore::Refusal::kCallerFull: {
        RPCError e = rpcErr(kCodeGatewayRefusal, "too many stored tasks for this caller",
                            "caller_task_limit");
        e.data["detail"] = fmt::format(
            "a caller keeps at most {} tasks and {} bytes on this route; finished tasks make room "
            "oldest first, active ones only once they finish or expire",
            quota.max_tasks, quota.max_bytes);
        return fail(std::move(e));
      }
      case TaskStore::Refusal::kStoreFull: {
        RPCError e = rpcErr(kCodeGatewayRefusal, "task store is full", "task_store_full");
        e.data["detail"] = fmt::format(
            "the gateway's task store is full and this caller holds its fair share: it holds {} "
            "tasks ({} bytes), its share is {} tasks ({} bytes; 0: no bound); its own tasks make "
            "room as they finish or expire",
            created->held_tasks, created->held_bytes, created->share.max_tasks,
            created->share.max_bytes);
        return fail(std::move(e));
      }
    }
    const TaskRecord& rec = *created->record;
    Duration timeout =
        route_.response_timeout < Duration(1) ? kDefaultResponseTimeout : route_.response_timeout;
    BridgeTask bt{request_id_,
                  route_.route_id,
                  route_.address,
                  rec.task.id,
                  rec.task.context_id,
                  message.message_id,
                  caller_.scope,
                  textFromMessage(message),
                  ttl,
                  timeout,
                  AuditHash(storeCaller(route_, caller_)),
                  AuditHash(callerNetwork(route_, caller_))};
    auto w = std::make_shared<SendWait>();
    w->task = TaskRef{s_, route_.route_id, rec.caller_scope, rec.task_token, rec.task.id};
    if (answer_held_) {
      w->answer_weak = answer_;
    } else {
      w->answer = answer_;
    }
    // The mail goes out here when the executor has a caller slot free (the answer is then
    // written without any hand-off), else on a worker while this thread returns at once. A
    // caller's mails wait behind other callers' only for their turn: each caller is one lane.
    bool posted = s_->executor->RunHereOrPost(
        [w, bt = std::move(bt), return_immediately, timeout](const base::Context& ctx) {
          SendWait::Guarded(w, [&] { sendAndWait(w, bt, return_immediately, timeout, ctx); });
          // A task whose mail never went out is failed, so that it holds no place among the
          // caller's active tasks.
          if (!w->mailed.load() && w->answered.load()) {
            auto rec = w->task.Get();
            if (rec && !rec->terminal) {
              (void)w->task.s->tasks->FailTask(bt.task_id, kSendFailedText);
            }
          }
        },
        storeCaller(route_, caller_));
    if (!posted) {
      (void)s_->tasks->FailTask(rec.task.id, "A2A gateway is shutting down.");
      w->Finish(shuttingDown());
    }
  }

  static void sendAndWait(const std::shared_ptr<SendWait>& w, const BridgeTask& bt,
                          bool return_immediately, Duration timeout, const base::Context& ctx) {
    const RPCServices& s = *w->task.s;
    // Queued while the gateway began to stop: the mail is not sent, and the caller is told why.
    if (s.stopping->load()) {
      (void)s.tasks->FailTask(bt.task_id, "A2A gateway is shutting down.");
      return w->Finish(shuttingDown());
    }
    if (auto sent = s.bridge->SendTask(ctx, bt); !sent) {
      if (sent.error().Is(ErrBridgeNotConfigured())) {
        (void)s.tasks->FailTask(bt.task_id, "A2A gateway has no bridge configured.");
        return w->Finish(std::unexpected(
            rpcErr(kCodeGatewayRefusal, "telvo bridge not configured", "bridge_not_configured")));
      }
      (void)s.tasks->FailTask(bt.task_id, kSendFailedText);
      // The service's own text speaks of the agent's mailbox as a whole (counts, sizes, names):
      // the caller, who may be anyone, is told only what it can act on, and /health, which
      // anyone may read, only the kind of failure. The text itself goes to the gateway's log,
      // once each time a route starts failing for another kind of reason.
      const auto* api = sent.error().As<vrelid::APIError>();
      bool unread = api != nullptr && api->status_code == 429;
      // Refused at this caller's own share (or its network's): that caller's answer, while the
      // route still delivers for everyone else. Only the gateway's whole allowance being full,
      // or any other failure, is the route failing.
      if (unread && refusedAtCallerShare(*api)) {
        return w->Finish(std::unexpected(rpcDetail(
            kCodeGatewayRefusal, "bridge send failed",
            "the agent has not yet read enough of the tasks sent to it; send more once it has")));
      }
      if (s.deliveries) {
        std::string reason =
            unread ? "the agent has not read enough of the tasks sent to it yet"
            : api != nullptr
                ? fmt::format("the service refused the task mail (HTTP {})", api->status_code)
                : std::string("the service could not be reached");
        if (s.deliveries->Failed(bt.route_id, "bridge send failed: " + reason, base::SystemNow())) {
          LogDeliveryFailure(bt.route_id, sent.error().Message());
        }
      }
      return w->Finish(std::unexpected(rpcDetail(
          kCodeGatewayRefusal, "bridge send failed",
          unread
              ? "the agent has not yet read enough of the tasks sent to it; send more once it has"
              : "the task could not be handed to the agent; try again later")));
    }
    w->mailed = true;
    if (s.deliveries) s.deliveries->Delivered(bt.route_id);
    // A reply may already have been applied while the mail was going out; it stays.
    auto working = s.tasks->MarkWorking(bt.task_id);
    if (!working) return w->Finish(unavailable());
    if (return_immediately) {
      w->Finish(sendResult(working->task));
      // Nobody waits, but an answer is still looked for only within the response time: past
      // it the task fails as a waited one would, and its conversation is no longer read. The
      // timer keeps the task's ids, not the call.
      if (!s.stopping->load()) {
        s.executor->At(std::chrono::steady_clock::now() + timeout,
                       [t = w->task](const base::Context&) { expired(t); });
      }
      return;
    }
    if (s.stopping->load()) return w->Finish(shuttingDown());
    w->waiter = s.tasks->AddWaiter(bt.task_id, [w] { SendWait::Guarded(w, [&] { woken(w); }); });
    if (w->answered.load()) return;
    auto id = s.executor->At(std::chrono::steady_clock::now() + timeout, [w](const base::Context&) {
      SendWait::Guarded(w, [&] { timedOut(w); });
    });
    if (id == 0) return woken(w);  // the executor stopped
    w->timer.store(id);
    // A waiter that fired in between found no timer to cancel; the timer finds the call answered.
  }

  // The task settled (or left the store, or the gateway is stopping): answer with it as it is,
  // or, when stopping, say so: the task lives in this process's memory and goes with it.
  static void woken(const std::shared_ptr<SendWait>& w) {
    if (w->answered.load()) return;
    const RPCServices& s = *w->task.s;
    if (auto t = w->timer.load(); t != 0) s.executor->Cancel(t);
    auto rec = w->task.Get();
    if (rec && (rec->terminal || rec->task.status.state == kStateInputRequired ||
                rec->task.status.state == kStateAuthRequired)) {
      return w->Finish(sendResult(rec->task));
    }
    if (s.stopping->load()) return w->Finish(shuttingDown());
    if (!rec) return w->Finish(unavailable());
    w->Finish(sendResult(rec->task));
  }

  // The response time of a task nobody waits for has passed.
  static void expired(const TaskRef& t) {
    auto rec = t.Get();
    if (!rec || rec->terminal) return;
    const std::string& state = rec->task.status.state;
    if (state == kStateInputRequired || state == kStateAuthRequired) return;
    (void)t.s->tasks->FailTask(t.task_id, kTimedOutText);
  }

  static void timedOut(const std::shared_ptr<SendWait>& w) {
    if (w->answered.load()) return;
    const RPCServices& s = *w->task.s;
    s.tasks->RemoveWaiter(w->task.task_id, w->waiter);
    auto rec = w->task.Get();
    if (!rec) return w->Finish(unavailable());
    const std::string& state = rec->task.status.state;
    if (rec->terminal || state == kStateInputRequired || state == kStateAuthRequired) {
      return w->Finish(sendResult(rec->task));
    }
    if (auto failed = s.tasks->FailTask(w->task.task_id, kTimedOutText)) {
      return w->Finish(sendResult(failed->task));
    }
    // A reply landed between the look and the failing: answer with it.
    auto now = w->task.Get();
    if (!now) return w->Finish(unavailable());
    w->Finish(sendResult(now->task));
  }

  RPCResult getTask(const json* params) {
    auto obj = parseRawObject(params);
    if (!obj) return std::unexpected(rpcDetail(-32602, "invalid params", obj.error().Message()));
    std::string id;
    std::optional<int64_t> history_length;
    if (auto d = member(*obj, "id", &id); !d) {
      return std::unexpected(rpcDetail(-32602, "invalid params", d.error().Message()));
    }
    if (obj->contains("historyLength") && !(*obj)["historyLength"].is_null()) {
      int64_t n = 0;
      if (auto d = member(*obj, "historyLength", &n); !d) {
        return std::unexpected(rpcDetail(-32602, "invalid params", d.error().Message()));
      }
      history_length = n;
    }
    id = base::Trimmed(id);
    if (id.empty()) return std::unexpected(rpcErr(-32602, "task id is required"));
    auto rec = s_->tasks->GetVisible(route_.route_id, caller_.scope, caller_.token, id);
    if (!rec) return std::unexpected(rpcErr(kCodeTaskNotFound, "task not found", "task_not_found"));
    Task t = std::move(rec->task);
    if (history_length) {
      int64_t n = *history_length;
      if (n == 0) {
        t.history.clear();
      } else if (n > 0 && n < static_cast<int64_t>(t.history.size())) {
        t.history.erase(t.history.begin(), t.history.end() - n);
      }
    }
    return TaskToJSON(t);
  }

  RPCResult listTasks(const json* params) {
    if (caller_.scope.empty() || caller_.scope == kAnonymousScope) {
      return std::unexpected(rpcErr(kCodeGatewayRefusal,
                                    "ListTasks requires an isolated caller scope",
                                    "list_tasks_scope_required"));
    }
    std::string context_id, status;
    int64_t page_size = 0;
    bool include_artifacts = false;
    if (params != nullptr && !params->is_null()) {
      auto obj = parseRawObject(params);
      if (!obj) return std::unexpected(rpcDetail(-32602, "invalid params", obj.error().Message()));
      int64_t history_length = 0;
      for (auto r :
           {member(*obj, "contextId", &context_id), member(*obj, "status", &status),
            member(*obj, "pageSize", &page_size), member(*obj, "historyLength", &history_length),
            member(*obj, "includeArtifacts", &include_artifacts)}) {
        if (!r) return std::unexpected(rpcDetail(-32602, "invalid params", r.error().Message()));
      }
    }
    auto tasks = s_->tasks->ListVisible(route_.route_id, caller_.scope, status, context_id,
                                        page_size, include_artifacts);
    ojson list = ojson::array();
    for (const auto& t : tasks) list.push_back(TaskToJSON(t));
    ojson out;
    out["nextPageToken"] = "";
    out["pageSize"] = (page_size >= 1 && page_size <= 100) ? page_size : 50;
    out["tasks"] = std::move(list);
    out["totalSize"] = tasks.size();
    return out;
  }

  RPCResult cancelTask(const json* params) {
    auto obj = parseRawObject(params);
    if (!obj) return std::unexpected(rpcDetail(-32602, "invalid params", obj.error().Message()));
    std::string id;
    if (auto d = member(*obj, "id", &id); !d) {
      return std::unexpected(rpcDetail(-32602, "invalid params", d.error().Message()));
    }
    auto rec =
        s_->tasks->CancelTask(route_.route_id, caller_.scope, caller_.token, base::Trimmed(id));
    if (!rec) return std::unexpected(rpcErr(kCodeTaskNotFound, "task not found", "task_not_found"));
    // The cancel mail is the bridge's business and its failure changes nothing for the caller:
    // it goes out on a worker while the caller has its answer.
    BridgeCancel bc{request_id_,
                    route_.route_id,
                    route_.address,
                    rec->task.id,
                    rec->task.context_id,
                    AuditHash(storeCaller(route_, caller_)),
                    AuditHash(callerNetwork(route_, caller_))};
    (void)s_->executor->Post(
        [bridge = s_->bridge, bc](const base::Context& ctx) { (void)bridge->CancelTask(ctx, bc); },
        storeCaller(route_, caller_));
    return TaskToJSON(rec->task);
  }

  std::shared_ptr<const RPCServices> s_;
  const Route& route_;
  int64_t accept_until_ns_ = 0;
  std::string request_id_;
  Caller caller_;
  std::shared_ptr<RPCAnswer> answer_;
  bool answer_held_ = false;
};

// The HTTP refusals of a JSON-RPC endpoint, before any JSON-RPC answer.
void httpError(const std::function<void(Response)>& done, const std::string& request_id, int status,
               std::string_view word) {
  ojson j;
  j["error"] = word;
  j["request_id"] = request_id;
  Response r = JSONResponse(status, CompactJSON(j));
  r.headers.Set("X-Request-ID", request_id);
  if (status == 405) r.headers.Set("Allow", "POST");
  if (status == 503) r.headers.Set("Connection", "close");
  done(std::move(r));
}

// A route's message limit on a POST, the small limit on anything else.
size_t rpcBodyLimit(const Request& req, const Route* route) {
  if (req.method != "POST") return kSmallBodyLimit;
  return route != nullptr ? MessageLimit(*route) : kDefaultMaxMessageBytes;
}

// Checks the JSON-RPC envelope of a body and hands the call to its method. Text that is not JSON
// is a parse error; JSON that is not one request object (a batch, a scalar, members of the wrong
// type) is an invalid request.
void dispatch(const std::shared_ptr<const RPCServices>& services, const RPCTarget& target,
              const Route& route, const Caller& caller, const std::shared_ptr<RPCAnswer>& answer,
              bool answer_held, std::string_view body) {
  auto respond = [&](const std::string& code, RPCError error) {
    answer->Respond(code, std::nullopt, std::move(error));
  };
  auto parsed = vrelid::wire::Parse(body);
  if (!parsed) return respond("parse_error", rpcErr(-32700, "parse error"));
  // A body parsed near the process's memory limit may be a tree of thousands of members, which
  // the library's destructor could not take apart without allocating: it is emptied first.
  struct EmptiedOnExit {
    json& tree;
    ~EmptiedOnExit() { vrelid::wire::EmptyWithoutAllocating(tree); }
  } emptied{*parsed};
  if (!parsed->is_object()) return respond("invalid_request", rpcErr(-32600, "invalid request"));
  if (auto it = parsed->find("id"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string() && !it->is_number()) {
      return respond("invalid_request", rpcErr(-32600, "invalid request"));
    }
    // Taken over from the parsed body, not written out and parsed again: a long string id
    // would otherwise be held three times over.
    if (it->is_string()) {
      answer->id = std::move(it->get_ref<std::string&>());
    } else if (it->is_number_unsigned()) {
      answer->id = it->get<uint64_t>();
    } else if (it->is_number_integer()) {
      answer->id = it->get<int64_t>();
    } else {
      answer->id = it->get<double>();
    }
  }
  std::string jsonrpc, method;
  bool envelope_ok = member(*parsed, "jsonrpc", &jsonrpc).has_value() &&
                     member(*parsed, "method", &method).has_value();
  if (!envelope_ok || jsonrpc != "2.0" || method.empty()) {
    return respond("invalid_request", rpcErr(-32600, "invalid request"));
  }
  if (route.disabled) {
    return respond("route_disabled",
                   rpcErr(kCodeGatewayRefusal, "route disabled", "route_disabled"));
  }
  if (target.route == nullptr) {
    RPCError e = rpcErr(-32602, "route required", "route_required");
    e.data["routes"] = services->route_endpoints;
    return respond("route_required", e);
  }
  if (!base::IsBlank(route.limits.rate_limit) && services->limiter) {
    // Each caller (its credentials, else its client network) has its own window: one client
    // spending a route's rate would otherwise shut out every other.
    auto allowed = services->limiter->Allow(storeCaller(route, caller), route.limits.rate_limit);
    if (!allowed || !*allowed) {
      RPCError e = rpcErr(-32029, "rate limited", "rate_limited");
      e.data["detail"] = fmt::format("this caller may make {} calls on this route",
                                     base::Trimmed(route.limits.rate_limit));
      return respond("rate_limited", std::move(e));
    }
  }
  const json* params = nullptr;
  if (auto it = parsed->find("params"); it != parsed->end()) params = &*it;
  RPCCall call(services, route, target.accept_until_ns, answer->request_id, caller, answer,
               answer_held);
  call.Handle(method, params);
}

}  // namespace

void ServeRPC(const std::shared_ptr<const RPCServices>& services, const RPCTarget& target,
              const Request& req, std::function<void(Response)> done) {
  auto start = std::chrono::steady_clock::now();
  std::string request_id = requestIDFromHeader(req);
  // The body is read first: a body over the limit is refused whatever else is wrong, since the
  // server closes the connection after it.
  std::optional<std::string> body = ReadBodyWithin(req, rpcBodyLimit(req, target.route));
  // The router endpoint has no route of its own; it checks the envelope like any other.
  static const Route kRouterRoute;
  const Route& route = target.route != nullptr ? *target.route : kRouterRoute;
  if (body) {
    if (req.method != "POST") return httpError(done, request_id, 405, "method_not_allowed");
    if (!isJSONContentType(req.headers.Get("Content-Type"))) {
      return httpError(done, request_id, 415, "unsupported_media_type");
    }
  }
  Caller caller = callerScopeFromRequest(req, route);

  auto answer = std::make_shared<RPCAnswer>();
  answer->audit = services->audit;
  answer->start = start;
  answer->request_id = request_id;
  AuditEvent& base_event = answer->base_event;
  base_event.request_id = request_id;
  base_event.route_id = route.route_id;
  base_event.caller_scope_class = CallerScopeClass(caller.scope);
  base_event.target_address_hash = AuditHash(route.address);
  base_event.verification_tier = "unsigned";
  if (services->audit) {
    AuditEvent e = base_event;
    e.stage = "gateway_ingress";
    e.outcome = "accepted";
    services->audit->RecordA2A(e);
  }
  // A refusal before the call is dispatched: audited as the call's response, then answered.
  auto refuse = [&](int status, const char* code) {
    if (services->audit) {
      AuditEvent e = base_event;
      e.stage = "gateway_response";
      e.outcome = "error";
      e.code = code;
      e.latency_ms = LatencyMS(start);
      services->audit->RecordA2A(e);
    }
    return httpError(done, request_id, status, code);
  };
  if (!body) return refuse(413, "request_too_large");
  // The parsed body can take many times its bytes (a text of small values): what it will take
  // is held first, or the call is refused before anything is built.
  if (req.hold && req.hold->charge && !req.hold->charge(vrelid::wire::TreeBytes(*body))) {
    return refuse(503, "server_busy");
  }
  answer->done = std::move(done);
  if (req.hold) {
    req.hold->state = answer;
    answer->charge = req.hold->charge;
  }
  dispatch(services, target, route, caller, answer, req.hold != nullptr, *body);
  if (req.hold) req.hold->bytes = answer->Bytes();
}

}  // namespace gateway
