// The local stack's identity registry: in-memory state and the request handler behind the
// registry listener. It checks what a real registry checks (audit-log entries, signatures by
// the current key, the namespace controller and the team key, claim proofs) so that a client
// bug shows up as a refusal. A namespace belongs to whoever registers it first: there is no
// DNS here.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "vrelid/identity/did_log.h"

namespace stack {

// One request as the handler sees it, independent of the HTTP server.
struct RegistryHTTPRequest {
  std::string method;
  std::string raw_path;  // exactly as sent, percent escapes kept, without the query
  std::map<std::string, std::string> query;
  std::string authorization;  // Authorization header
  std::string timestamp;      // X-TELVO-Timestamp header
  std::string host;           // Host header, for the registry's own origin
  std::string body;
};

struct RegistryHTTPReply {
  int status = 200;
  std::string body;  // JSON
};

// Replies that the registry's route files share.
RegistryHTTPReply RegistryJSONReply(int status, const nlohmann::json& body);
// {"detail": "text"}
RegistryHTTPReply RegistryFail(int status, std::string_view detail);
// {"detail": {"code": "...", "message": "..."}}: the codes clients turn into typed errors.
RegistryHTTPReply RegistryFailCode(int status, std::string_view code, std::string_view message);

class Registry {
 public:
  // How far a signed timestamp may be from the registry's clock.
  static constexpr std::chrono::seconds kMaxClockSkew{300};

  explicit Registry(base::NowFunc now = base::SystemNow) : now_(std::move(now)) {}

  RegistryHTTPReply Handle(const RegistryHTTPRequest& req);

  // The did:key registered for a team ("name:domain"), when the team exists.
  std::optional<std::string> TeamKey(const std::string& team_id) const;
  // When the team's certificate `certificate_id` is registered and revoked, the time of its
  // revocation.
  std::optional<std::string> CertificateRevokedAt(const std::string& team_id,
                                                  const std::string& certificate_id) const;

  // The identity behind an address "domain/name" or a did:vrel, when registered: its did:vrel,
  // current did:key and (for an address) the address.
  struct IdentityRef {
    std::string did_vrel;
    std::string did_key;
    std::string address;
  };
  std::optional<IdentityRef> LookupAddress(const std::string& address) const;
  std::optional<IdentityRef> LookupStableID(const std::string& did_vrel) const;

  struct Identity {
    std::string did_vrel;
    std::string current_did_key;
    base::SysTime created_at;
    base::SysTime updated_at;
    std::vector<vrelid::DidKeyEvidence> log;
    std::optional<std::string> encryption_key;  // the published assertion, as JSON text
  };
  struct Namespace {
    std::string id;
    std::string domain;
    std::string controller_did;
    std::string default_delivery_origin;
    std::string created_at;
    std::string last_verified_at;
  };
  struct Address {
    std::string id;
    std::string domain;
    std::string name;
    std::string did_vrel;
    std::string did_key;  // key at registration; replies show the identity's current key
    std::string created_at;
  };
  struct Certificate {
    std::string certificate_id;
    std::string team_id;
    std::string member_did_key;
    std::string member_did_vrel;
    std::string member_address;
    std::string alias;
    std::string identity_scope;
    std::string issued_at;
    std::string revoked_at;
    std::string header;  // the certificate in header form
    uint64_t order = 0;  // registration order
  };
  struct Team {
    std::string team_id;
    std::string domain;
    std::string name;
    std::string display_name;
    std::string team_did_key;
    std::string visibility;
    std::string created_at;
    std::map<std::string, Certificate> certificates;  // by certificate id
  };

 private:
  friend struct RegistryHandlers;

  base::NowFunc now_;
  mutable std::mutex mu_;
  std::map<std::string, Identity> identities_;                        // by did:vrel
  std::map<std::string, Namespace> namespaces_;                       // by canonical domain
  std::map<std::pair<std::string, std::string>, Address> addresses_;  // (domain, lower name)
  std::map<std::pair<std::string, std::string>, Team> teams_;         // (domain, lower name)
  uint64_t next_order_ = 1;
};

}  // namespace stack
