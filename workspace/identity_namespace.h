// The namespace pieces of the identity workflows: domain rules, the _vrelid TXT value, the
// domain's controller key (made, loaded, or checked against the registry) and the standalone
// namespace registration `vrel id create` needs.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/registry/registry_client.h"

namespace workspace {

// NormalizeDomain, then the fully-qualified check ("local" only when allowed); exit 2.
base::Result<std::string> NormalizeIDCreateDomain(std::string_view domain, bool allow_local);
// The _vrelid TXT value naming the controller (and the registry unless it is the default).
std::string IDCreateDNSRecordValue(std::string_view controller_did, std::string_view registry);

struct ControllerKeyResult {
  std::string key;  // 64-byte Ed25519 private key
  std::string did;
  bool created = false;
};
// Loads the domain's controller key (writing missing metadata) or creates key and metadata.
base::Result<ControllerKeyResult> ResolveOrCreateControllerKey(std::string_view domain,
                                                               std::string_view registry,
                                                               std::string_view created_at);

// The local controller key of a namespace, checked against the controller the registry holds.
struct VerifiedControllerKey {
  std::string key;
  std::string did;
};
base::Result<VerifiedControllerKey> LoadVerifiedNamespaceControllerKey(const base::Context& ctx,
                                                                       std::string_view domain,
                                                                       std::string_view override);

// The same check for workflows that go on writing to the namespace: also hands back the
// registry client, the registry's URL and the namespace record it fetched. `before` ends the
// missing-key text ("...; import the controller seed before <before>"); blank leaves it off.
struct ControlledNamespace {
  std::string key;  // 64-byte Ed25519 private key
  std::string did;
  vrelid::RegistryClient client;
  std::string registry_url;
  vrelid::RegistryNamespace ns;
};
base::Result<ControlledNamespace> LoadControlledNamespace(const base::Context& ctx,
                                                          std::string_view domain,
                                                          std::string_view override,
                                                          std::string_view before);

// Wrapped by EnsureStandaloneNamespace when another controller holds the namespace.
const base::Error& ErrNamespaceControlledElsewhere();
// Makes sure the namespace exists at the registry with this controller (registering it when
// the registry answers 404).
base::Result<void> EnsureStandaloneNamespace(const base::Context& ctx,
                                             vrelid::RegistryClient& client,
                                             std::string_view domain, std::string_view registry,
                                             std::string_view controller_did,
                                             std::string_view controller_key);

}  // namespace workspace
