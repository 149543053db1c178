// The registry reads for support (`vrel id resolve`, `vrel id addresses`, `vrel id namespace
// <domain>`, `vrel id namespace addresses`, `vrel id namespace resolve`): each makes a versioned
// report, and a registry failure is recorded in the report rather than returned. Each read has
// 10 s.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "vrelid/registry/registry_types.h"

namespace workspace {

struct RegistryReadTarget {
  std::string type, identifier, label;
};

struct RegistryReadError {
  std::string code, message;
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
};

struct RegistryReadReport {
  std::string authority_mode = "anonymous";
  std::string authority_subject;
  bool authoritative = true;
  std::string generated_at, request_id;
  RegistryReadTarget target;
  std::vector<std::string> redactions;
  // payload
  std::string status = "ok";
  std::string registry_url, operation;
  RegistryReadTarget payload_target;
  bool ownership_proof = false;
  std::optional<nlohmann::ordered_json> did_key;
  std::vector<vrelid::RegistryAddress> addresses;
  std::optional<vrelid::RegistryAddress> address;
  std::optional<vrelid::RegistryNamespace> ns;
  std::optional<RegistryReadError> error;
};

// The report as `--json` prints it ("support-contract-v1").
nlohmann::ordered_json RegistryReadJSON(const RegistryReadReport& r);

// The key a did:vrel holds now, with the head of its log.
base::Result<RegistryReadReport> ReadDIDKey(const base::Context& ctx, std::string_view did_vrel);
// The addresses bound to a did:vrel.
base::Result<RegistryReadReport> ReadDIDAddresses(const base::Context& ctx,
                                                  std::string_view did_vrel);
// The namespace's state; with `with_addresses`, its addresses as well (a failure to list them
// makes the report one of the listing).
base::Result<RegistryReadReport> ReadNamespace(const base::Context& ctx, std::string_view domain,
                                               bool with_addresses);

struct RegistryAuthorityReadOptions {
  std::string dir;        // the worktree whose signing key a "did" authority uses
  std::string target;     // the domain, or the <domain>/<name> address
  std::string authority;  // "anonymous", "did" ("did-key") or "namespace-controller"
};
// The addresses of a namespace.
base::Result<RegistryReadReport> ReadNamespaceAddresses(const base::Context& ctx,
                                                        const RegistryAuthorityReadOptions& o);
// One address of a namespace.
base::Result<RegistryReadReport> ReadNamespaceAddress(const base::Context& ctx,
                                                      const RegistryAuthorityReadOptions& o);

}  // namespace workspace
