// Identifiers, timestamps, the JSON forms of tasks, audit events, diagnostics and health, and
// the audit helpers.
#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "gateway/gateway.h"
#include "vrelid/crypto/crypto.h"

namespace gateway {

using ojson = nlohmann::ordered_json;

// Builds the compact JSON text of tasks, audit events, diagnostics and health, and supplies the
// ids, state names, timestamps and hashes that go with them. The serialisers fill an ordered_json,
// so keys come out in the order they are assigned, and the ones that return text finish in dump,
// which also escapes <, > and &. TaskToJSON returns the tree instead, so its caller still has to
// do that escaping. No state is kept between calls.
bool IsTerminalState(std::string_view s) {
  return s == kStateCompleted || s == kStateFailed || s == kStateRejected || s == kStateCanceled;
}

// `n` counts random bytes, not characters: 16 gives 32 hex digits. It must not be negative, since
// the cast to size_t would turn it into a huge length.
base::Result<std::string> RandomHex(int n) {
  auto bytes = TRY(vrelid::RandomBytes(static_cast<size_t>(n)));
  return base::HexEncode(bytes);
}

base::Result<std::string> NewUUIDv4() {
  std::string b = TRY(vrelid::RandomBytes(16));
  // The top four bits of byte 6 become version 4 (0xAB turns into 0x4B), and the top two of byte 8
  // become the variant bits 10 (0xFF turns into 0xBF). In the hex text these are digits 12 and 16,
  // which open the third and fourth groups. The other 122 bits stay random.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string h = base::HexEncode(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20));
}

std::string FormatTime(SysTime t) { return base::FormatRFC3339(t); }

// Takes the short name or the full constant, trimmed but case-sensitive. Input-required is
// accepted although IsTerminalState does not count it as final, while canceled is refused. The
// error quotes the text as it came, before trimming.
base::Result<std::string> NormalizeReplyState(std::string_view state) {
  std::string_view s = base::TrimSpace(state);
  if (s == "completed" || s == kStateCompleted) return std::string(kStateCompleted);
  if (s == "failed" || s == kStateFailed) return std::string(kStateFailed);
  if (s == "rejected" || s == kStateRejected) return std::string(kStateRejected);
  if (s == "input_required" || s == kStateInputRequired) return std::string(kStateInputRequired);
  return base::Fail(fmt::format("unsupported a2a reply state {}", base::Quote(state)));
}

a2a::Message StatusMessage(std::string_view task_id, std::string_view context_id,
                           std::string_view state, std::string_view text) {
  a2a::Message m;
  // When no random bytes can be had, the message goes out with an empty id instead of failing the
  // status update; messageJSON then still writes the key.
  m.message_id = NewUUIDv4().value_or("");
  m.context_id = std::string(context_id);
  m.task_id = std::string(task_id);
  m.role = "ROLE_AGENT";
  // An empty text is replaced by the state's name, so the one part says something.
  m.parts.push_back({std::string(text.empty() ? state : text), "text/plain"});
  return m;
}

// ---- JSON ----

std::string EscapeHTMLInJSON(std::string_view json) {
  // In JSON these three characters can only stand inside strings, so replacing them across the
  // serialised text leaves its structure and decoded values unchanged. A second pass changes
  // nothing, as the output contains none of them.
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

std::string dump(const ojson& j) {
  // Indent -1 gives one compact line and `false` leaves UTF-8 unescaped. With the replace handler,
  // invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return EscapeHTMLInJSON(j.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

ojson partsJSON(const std::vector<a2a::Part>& parts) {
  // Starting from array() makes an empty list come out as [] and not null.
  ojson out = ojson::array();
  for (const auto& p : parts) out.push_back(ojson{{"text", p.text}, {"mediaType", p.media_type}});
  return out;
}

ojson messageJSON(const a2a::Message& m) {
  ojson j;
  j["messageId"] = m.message_id;
  if (!m.context_id.empty()) j["contextId"] = m.context_id;
  if (!m.task_id.empty()) j["taskId"] = m.task_id;
  j["role"] = m.role;
  j["parts"] = partsJSON(m.parts);
  return j;
}

}  // namespace

ojson TaskToJSON(const Task& t) {
  ojson j;
  j["id"] = t.id;
  if (!t.context_id.empty()) j["contextId"] = t.context_id;
  ojson st;
  st["state"] = t.status.state;
  st["timestamp"] = t.status.timestamp;
  if (t.status.message) st["message"] = messageJSON(*t.status.message);
  j["status"] = std::move(st);
  // History, artifacts and metadata are left out when empty, so a reader must take a missing key
  // as none.
  if (!t.history.empty()) {
    ojson h = ojson::array();
    for (const auto& m : t.history) h.push_back(messageJSON(m));
    j["history"] = std::move(h);
  }
  if (!t.artifacts.empty()) {
    ojson a = ojson::array();
    for (const auto& art : t.artifacts) {
      ojson x;
      if (!art.artifact_id.empty()) x["artifactId"] = art.artifact_id;
      if (!art.name.empty()) x["name"] = art.name;
      x["parts"] = partsJSON(art.parts);
      a.push_back(std::move(x));
    }
    j["artifacts"] = std::move(a);
  }
  if (!t.metadata.empty()) {
    ojson md = ojson::object();
    for (const auto& [k, v] : t.metadata) md[k] = v;
    j["metadata"] = std::move(md);
  }
  return j;
}

std::string TaskJSON(const Task& task) { return dump(TaskToJSON(task)); }

std::string AuditEventJSON(const AuditEvent& e) {
  ojson j;
  j["stage"] = e.stage;
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("request_id", e.request_id);
  opt("route_id", e.route_id);
  opt("task_id", e.task_id);
  opt("caller_scope_class", e.caller_scope_class);
  opt("gateway_identity_hash", e.gateway_identity_hash);
  opt("target_address_hash", e.target_address_hash);
  opt("custody_mode", e.custody_mode);
  opt("outcome", e.outcome);
  opt("code", e.code);
  // Zero is left out too. LatencyMS returns 0 both for an unset start and for less than a
  // millisecond, so a missing key cannot tell those apart.
  if (e.latency_ms != 0) j["latency_ms"] = e.latency_ms;
  opt("verification_tier", e.verification_tier);
  return dump(j);
}

std::string AuditHash(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // Trimming first gives " a " and "a" the same hash. Blank text gives an empty string, which
  // AuditEventJSON then omits.
  if (t.empty()) return "";
  return "sha256:" + base::HexEncode(vrelid::Sha256(t).substr(0, 8));
}

std::string CallerScopeClass(std::string_view scope) {
  // Only the class is returned, never the rest of the scope: "auth:abc" gives "auth". The prefix
  // must stand at the very start, so a leading space makes it "other".
  if (scope.starts_with("auth:")) return "auth";
  if (scope.starts_with("caller:")) return "caller";
  if (scope.starts_with("anonymous:")) return "anonymous";
  if (!base::IsBlank(scope)) return "other";
  return "unknown";
}

int64_t LatencyMS(std::chrono::steady_clock::time_point start) {
  // A default time_point means the start was never set; without this check the result would be the
  // time since the clock's epoch.
  if (start == std::chrono::steady_clock::time_point{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

Response JSONResponse(int status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(json_text);
  r.body += '\n';
  return r;
}

std::string DiagnosticsJSON(const Diagnostics& d) {
  ojson j;
  j["host"] = d.host;
  j["root_card_mode"] = d.root_card_mode;
  if (!d.default_route_id.empty()) j["default_route_id"] = d.default_route_id;
  j["task_execution"] = d.task_execution;
  ojson routes = ojson::array();
  for (const auto& r : d.routes) {
    ojson x;
    x["route_id"] = r.route_id;
    x["address"] = r.address;
    if (!r.mode.empty()) x["mode"] = r.mode;
    x["card_path"] = r.card_path;
    x["rpc_path"] = r.rpc_path;
    if (!r.auth_mode.empty()) x["auth_mode"] = r.auth_mode;
    // Written only when true, so a missing key means the route is enabled.
    if (r.disabled) x["disabled"] = true;
    if (!r.rate_limit.empty()) x["rate_limit"] = r.rate_limit;
    x["vrelid_required"] = r.vrelid_required;
    x["verification_tier"] = "unsigned";
    routes.push_back(std::move(x));
  }
  j["routes"] = std::move(routes);
  return dump(j);
}

std::string HealthJSON(const Health& h) {
  ojson j;
  j["status"] = h.status;
  j["host"] = h.host;
  j["root_card_mode"] = h.root_card_mode;
  j["routes"] = h.routes;
  j["task_execution"] = h.task_execution;
  return dump(j);
}

}  // namespace gateway
