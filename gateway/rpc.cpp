// The A2A JSON-RPC endpoint of each route: SendMessage, GetTask, ListTasks and CancelTask.
//
// Error codes follow A2A 1.0 where it defines one (task not found is -32001); the gateway's own
// refusals that A2A has no code for (disabled route, expired configuration, too many active
// tasks, listing without an isolated caller) are server errors (-32000) told apart by
// data.code, so that no client reads them as one of the protocol's other errors.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "a2a/a2a.h"
#include "base/json.h"
#include "base/strings.h"
#include "gateway/gateway.h"
#include "vrelid/encoding/wire_json.h"

namespace gateway {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

ojson TaskToJSON(const Task& t);  // records.cpp

namespace {

constexpr Duration kDefaultResponseTimeout = std::chrono::seconds(30);
constexpr Duration kDefaultTaskTTL = std::chrono::hours(1);
constexpr size_t kMaxRequestIDBytes = 128;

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

std::string dumpJSON(const ojson& j) {
  return EscapeHTMLInJSON(j.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

std::string normalizedAuthMode(std::string_view mode) {
  return base::ToLowerASCII(base::TrimSpace(mode));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The caller's request id as it is echoed: printable ASCII only, at most 128 bytes, trimmed.
std::string requestIDFromHeader(const Request& req) {
  std::string raw = req.headers.Get("X-Request-ID");
  std::string kept;
  for (char c : raw) {
    if (c >= 0x20 && c < 0x7f) kept += c;
    if (kept.size() >= kMaxRequestIDBytes) break;
  }
  kept = base::Trimmed(kept);
  if (!kept.empty()) return kept;
  return NewUUIDv4().value_or("");
}

bool isJSONContentType(std::string_view value) {
  std::string_view v = value.substr(0, value.find(';'));
  return base::ToLowerASCII(base::TrimSpace(v)) == "application/json";
}

struct Caller {
  std::string scope;
  std::string token;
};

Caller callerScopeFromRequest(const Request& req, const Route& route) {
  Caller c;
  c.token = base::Trimmed(req.headers.Get("X-A2A-Task-Token"));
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

}  // namespace

std::optional<std::string> ReadBodyWithin(const Request& req, size_t limit) {
  if (!req.read_body) return std::string();
  auto read = req.read_body(limit);
  if (!read || read->size() > limit) return std::nullopt;
  return std::move(*read);
}

// One JSON-RPC call on a route; a class so that the method handlers share the call's values.
class RPCCall {
 public:
  RPCCall(const Gateway& g, const Request& req, const Route& route, std::string request_id,
          Caller caller)
      : g_(g),
        req_(req),
        route_(route),
        request_id_(std::move(request_id)),
        caller_(std::move(caller)) {}

  RPCResult Handle(const std::string& method, const json* params) {
    if (method == "SendMessage") return sendMessage(params);
    if (method == "GetTask") return getTask(params);
    if (method == "ListTasks") return listTasks(params);
    if (method == "CancelTask") return cancelTask(params);
    RPCError e = rpcErr(-32601, "method not found");
    e.data["method"] = method;
    return std::unexpected(e);
  }

 private:
  RPCResult sendMessage(const json* params) {
    if (!g_.task_execution_) {
      return std::unexpected(
          rpcErr(kCodeGatewayRefusal, "telvo bridge not configured", "bridge_not_configured"));
    }
    int64_t until = g_.accept_until_.load();
    if (until != 0 &&
        std::chrono::duration_cast<std::chrono::nanoseconds>(base::SystemNow().time_since_epoch())
                .count() > until) {
      return std::unexpected(
          rpcErr(kCodeGatewayRefusal, "A2A gateway config is expired", "tc_config_expired"));
    }
    auto obj = parseRawObject(params);
    if (!obj) return std::unexpected(rpcDetail(-32602, "invalid params", obj.error().Message()));
    a2a::Message message;
    bool return_immediately = false;
    {
      auto it = obj->find("message");
      if (it != obj->end() && !it->is_null()) {
        if (auto d = a2a::FromJSON(*it, &message); !d) {
          return std::unexpected(rpcDetail(-32602, "invalid params", d.error().Message()));
        }
      }
      auto cfg = obj->find("configuration");
      if (cfg != obj->end() && !cfg->is_null()) {
        if (!cfg->is_object()) {
          return std::unexpected(rpcDetail(-32602, "invalid params",
                                           "json: cannot unmarshal " +
                                               std::string(vrelid::wire::TypeName(*cfg)) +
                                               " into field configuration"));
        }
        if (auto d = member(*cfg, "returnImmediately", &return_immediately); !d) {
          return std::unexpected(rpcDetail(-32602, "invalid params", d.error().Message()));
        }
      }
    }
    if (auto v = validateInboundMessage(message); !v) {
      return std::unexpected(rpcDetail(-32602, "invalid message", v.error().Message()));
    }
    bool auth_required = authRequired(caller_.scope, route_);
    int64_t cap = auth_required ? 0 : route_.limits.max_concurrent_tasks;
    Duration ttl = route_.limits.task_ttl < Duration(1) ? kDefaultTaskTTL : route_.limits.task_ttl;
    auto created =
        g_.tasks_->Create(route_.route_id, caller_.scope, request_id_, ttl, message, cap);
    if (!created) return std::unexpected(rpcErr(kCodeGatewayRefusal, "task id generation failed"));
    if (created->at_capacity) {
      return std::unexpected(
          rpcErr(kCodeGatewayRefusal, "too many active tasks", "max_concurrent_tasks"));
    }
    const TaskRecord& rec = *created->record;
    if (auth_required) {
      auto t =
          g_.tasks_->UpdateState(rec.task.id, kStateAuthRequired,
                                 StatusMessage(rec.task.id, rec.task.context_id, kStateAuthRequired,
                                               "This route requires caller authentication."),
                                 nullptr);
      if (!t) return unavailable();
      return sendResult(t->task);
    }
    BridgeTask bt{request_id_,   route_.route_id,          route_.address,
                  rec.task.id,   rec.task.context_id,      message.message_id,
                  caller_.scope, textFromMessage(message), ttl};
    if (auto sent = g_.bridge_->SendTask(req_.ctx, bt); !sent) {
      if (sent.error().Is(ErrBridgeNotConfigured())) {
        return std::unexpected(
            rpcErr(kCodeGatewayRefusal, "telvo bridge not configured", "bridge_not_configured"));
      }
      (void)g_.tasks_->FailTask(rec.task.id,
                                "A2A gateway failed to send the durable bridge message.");
      return std::unexpected(
          rpcDetail(kCodeGatewayRefusal, "bridge send failed", sent.error().Message()));
    }
    // A reply may already have been applied while the mail was going out; it stays.
    auto working = g_.tasks_->MarkWorking(rec.task.id);
    if (!working) return unavailable();
    if (return_immediately) return sendResult(working->task);
    Duration timeout =
        route_.response_timeout < Duration(1) ? kDefaultResponseTimeout : route_.response_timeout;
    auto waited = g_.tasks_->Wait(rec.task.id, timeout);
    if (!waited) return unavailable();
    const std::string& s = waited->task.status.state;
    if (!waited->terminal && s != kStateInputRequired && s != kStateAuthRequired) {
      auto failed = g_.tasks_->FailTask(
          rec.task.id,
          "A2A route timed out before the agent produced a terminal or interrupted reply.");
      if (failed) return sendResult(failed->task);
      // A reply landed between the wait and the failing: answer with it.
      auto now =
          g_.tasks_->GetVisible(route_.route_id, rec.caller_scope, rec.task_token, rec.task.id);
      if (!now) return unavailable();
      return sendResult(now->task);
    }
    return sendResult(waited->task);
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
    auto rec = g_.tasks_->GetVisible(route_.route_id, caller_.scope, caller_.token, id);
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
    auto tasks = g_.tasks_->ListVisible(route_.route_id, caller_.scope, status, context_id,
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
        g_.tasks_->CancelTask(route_.route_id, caller_.scope, caller_.token, base::Trimmed(id));
    if (!rec) return std::unexpected(rpcErr(kCodeTaskNotFound, "task not found", "task_not_found"));
    BridgeCancel bc{request_id_, route_.route_id, route_.address, rec->task.id,
                    rec->task.context_id};
    (void)g_.bridge_->CancelTask(req_.ctx, bc);
    return TaskToJSON(rec->task);
  }

  RPCResult sendResult(const Task& t) {
    ojson out;
    out["task"] = TaskToJSON(t);
    return out;
  }
  RPCResult unavailable() {
    return std::unexpected(rpcErr(kCodeGatewayRefusal, "task unavailable"));
  }

  const Gateway& g_;
  const Request& req_;
  const Route& route_;
  std::string request_id_;
  Caller caller_;
};

Response Gateway::serveRPC(const Request& req, std::string_view route_id) const {
  auto start = std::chrono::steady_clock::now();
  std::string request_id = requestIDFromHeader(req);
  auto httpError = [&](int status, std::string_view word) {
    ojson j;
    j["error"] = word;
    j["request_id"] = request_id;
    Response r = JSONResponse(status, dumpJSON(j));
    r.headers.Set("X-Request-ID", request_id);
    return r;
  };
  // The body is read first: a body over the limit is refused whatever else is wrong, since the
  // server closes the connection after it.
  std::optional<std::string> body = ReadBodyWithin(req, BodyLimit(req.method, req.path));
  // The router endpoint has no route of its own; it checks the envelope like any other.
  static const Route kRouterRoute = [] {
    Route r;
    r.route_id = "";
    return r;
  }();
  const Route* route = &kRouterRoute;
  if (!route_id.empty()) {
    if (auto it = routes_.find(route_id); it != routes_.end()) route = &it->second;
  }
  if (body) {
    if (req.method != "POST") return httpError(405, "method_not_allowed");
    if (!isJSONContentType(req.headers.Get("Content-Type"))) {
      return httpError(415, "unsupported_media_type");
    }
    if (!route_id.empty() && route == &kRouterRoute) return httpError(404, "route_not_found");
  }
  Caller caller = callerScopeFromRequest(req, *route);

  AuditEvent base_event;
  base_event.request_id = request_id;
  base_event.route_id = route->route_id;
  base_event.caller_scope_class = CallerScopeClass(caller.scope);
  base_event.target_address_hash = AuditHash(route->address);
  base_event.verification_tier = "unsigned";
  {
    AuditEvent e = base_event;
    e.stage = "gateway_ingress";
    e.outcome = "accepted";
    audit(e);
  }
  if (!body) {
    AuditEvent e = base_event;
    e.stage = "gateway_response";
    e.outcome = "error";
    e.code = "request_too_large";
    e.latency_ms = LatencyMS(start);
    audit(e);
    Response r = httpError(413, "request_too_large");
    return r;
  }
  auto respond = [&](const std::string& code, const ojson& id, std::optional<ojson> result,
                     std::optional<RPCError> error) {
    AuditEvent e = base_event;
    e.stage = "gateway_response";
    e.outcome = error ? "error" : "ok";
    e.code = code;
    e.latency_ms = LatencyMS(start);
    audit(e);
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
    Response r = JSONResponse(200, dumpJSON(out));
    r.headers.Set("X-Request-ID", request_id);
    return r;
  };

  auto parsed = vrelid::wire::Parse(*body);
  bool envelope_ok = parsed && parsed->is_object();
  std::string jsonrpc, method;
  if (envelope_ok) {
    envelope_ok = member(*parsed, "jsonrpc", &jsonrpc).has_value() &&
                  member(*parsed, "method", &method).has_value();
  }
  if (!envelope_ok) {
    return respond("parse_error", nullptr, std::nullopt, rpcErr(-32700, "parse error"));
  }
  ojson id = nullptr;
  if (auto it = parsed->find("id"); it != parsed->end() && !it->is_null()) {
    id = ojson::parse(it->dump());
  }
  if (jsonrpc != "2.0" || method.empty()) {
    return respond("invalid_request", id, std::nullopt, rpcErr(-32600, "invalid request"));
  }
  if (route->disabled) {
    return respond("route_disabled", id, std::nullopt,
                   rpcErr(kCodeGatewayRefusal, "route disabled", "route_disabled"));
  }
  if (route_id.empty()) {
    RPCError e = rpcErr(-32602, "route required", "route_required");
    std::vector<std::string> endpoints;
    for (const auto& [rid, r] : routes_) endpoints.push_back("/a2a/agents/" + rid + "/rpc");
    e.data["routes"] = endpoints;
    return respond("route_required", id, std::nullopt, e);
  }
  if (!base::IsBlank(route->limits.rate_limit) && limiter_) {
    std::string key =
        route->route_id + "|" + (caller.scope.empty() ? "unauthenticated" : caller.scope);
    auto allowed = limiter_->Allow(key, route->limits.rate_limit);
    if (!allowed || !*allowed) {
      return respond("rate_limited", id, std::nullopt,
                     rpcErr(-32029, "rate limited", "rate_limited"));
    }
  }
  const json* params = nullptr;
  if (auto it = parsed->find("params"); it != parsed->end()) params = &*it;
  RPCCall call(*this, req, *route, request_id, caller);
  auto result = call.Handle(method, params);
  if (!result) {
    std::string code = result.error().message;
    if (auto it = result.error().data.find("code"); it != result.error().data.end() &&
                                                    it->second.is_string() &&
                                                    !it->second.get<std::string>().empty()) {
      code = it->second.get<std::string>();
    }
    return respond(code, id, std::nullopt, result.error());
  }
  return respond("", id, std::move(*result), std::nullopt);
}

}  // namespace gateway
