// The audit records' JSON form and the hashes in them.
#include "gateway/audit.h"

#include "base/strings.h"
#include "gateway/task_json.h"
#include "vrelid/crypto/crypto.h"

namespace gateway {

using ojson = nlohmann::ordered_json;

// Turns an audit event into compact JSON and derives values for its fields: short hashes, a coarse
// caller class and elapsed time. The ordered JSON type keeps keys as inserted, so moving a call
// here changes the output.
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
  // LatencyMS gives 0 both for an unset start and for under a millisecond, so both omit the key.
  if (e.latency_ms != 0) j["latency_ms"] = e.latency_ms;
  opt("verification_tier", e.verification_tier);
  return CompactJSON(j);
}

std::string AuditHash(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return "";
  // Eight bytes make 16 hex digits, 23 characters with the prefix.
  return "sha256:" + base::HexEncode(vrelid::Sha256(t).substr(0, 8));
}

// Prefixes must match exactly: " auth:x" is "other".
std::string CallerScopeClass(std::string_view scope) {
  if (scope.starts_with("auth:")) return "auth";
  if (scope.starts_with("caller:")) return "caller";
  if (scope.starts_with("anonymous:")) return "anonymous";
  if (!base::IsBlank(scope)) return "other";
  return "unknown";
}

int64_t LatencyMS(std::chrono::steady_clock::time_point start) {
  // A default time point means no start was recorded.
  if (start == std::chrono::steady_clock::time_point{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace gateway
