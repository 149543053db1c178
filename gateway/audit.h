// The audit records of the gateway: one event per stage of a request or a bridge step, written
// by whatever sink the program chose, and the hashes that keep addresses and callers out of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace gateway {

struct AuditEvent {
  std::string stage;
  std::string request_id;
  std::string route_id;
  std::string task_id;
  std::string caller_scope_class;
  std::string gateway_identity_hash;
  std::string target_address_hash;
  std::string custody_mode;
  std::string outcome;
  std::string code;
  int64_t latency_ms = 0;
  std::string verification_tier;
};
// One line of JSON (no newline), keys in record order, empty ones left out except stage.
std::string AuditEventJSON(const AuditEvent& event);

class AuditSink {
 public:
  virtual ~AuditSink() = default;
  // Never fails its caller; called from many threads at once.
  virtual void RecordA2A(const AuditEvent& event) = 0;
  // Why the last record could not be kept; empty while records are kept.
  virtual std::string Failure() const { return {}; }
};

// "sha256:" + the first 8 bytes of SHA-256 of the trimmed text in hex; "" for a blank text.
std::string AuditHash(std::string_view text);
std::string CallerScopeClass(std::string_view scope);
int64_t LatencyMS(std::chrono::steady_clock::time_point start);

}  // namespace gateway
