// What the `vrel id` commands share: the `id` and `id namespace` groups (other areas attach
// their subcommands through IDCommand), the choice of identity registry, the checks that an
// identity may write to a registry, the DNS seam, and the labelled-line text layout.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cmd/vrel/setup/onboarding_state.h"  // NormalizeIDCreateName, IsRegistryUnavailableError
#include "vrelconfig/identity.h"
#include "vrelid/registry/registry_client.h"

namespace vrelid {
class TXTResolver;
}

namespace vrelcli {

class App;
class Command;

// The `vrel id` group, created on first use. Another area attaches its subcommands from its
// own add-function with `IDCommand(root).AddCommand(...)` (the team and certificate trees do);
// whichever runs first creates the group with its help text and help group.
Command& IDCommand(Command& root);
// The `vrel id namespace [domain]` group (its own action reads a namespace), created on first
// use under IDCommand.
Command& IDNamespaceCommand(Command& root, App& app);

// "Label:" padded with blanks to 13 characters (a longer label gets one blank), the value and
// a newline.
std::string LabelLine(std::string_view label, std::string_view value);
// The same with a chosen width and indent (the namespace administration texts).
std::string IndentedLabelLine(std::string_view label, std::string_view value, size_t width);

// The TXT resolver every identity command uses for DNS; null means the system's. Tests point
// it at a responder of their own.
std::shared_ptr<vrelid::TXTResolver>& IdentityTXTResolver();

// The current time, UTC RFC 3339 with whole seconds.
std::string NowSeconds();

// Time limits start when a command starts.
base::Context DeadlineContext(App& app, std::chrono::seconds limit);

// ---- registry choice ----

// The configured client (VRELID_REGISTRY_URL when set), then `preferred` installed as its
// fixed registry when not blank ("invalid identity registry URL: %w").
base::Result<vrelid::RegistryClient> NewRegistryClientWithPreferredBaseURL(
    std::string_view preferred);
// The client for the identity's own registry (its recorded URL wins).
base::Result<vrelid::RegistryClient> ResolveIdentityRegistryClient(
    const vrelconfig::ResolvedIdentity* identity);
// The sentinel wrapped by CurrentIdentityRegistryURL when nothing names a registry.
const base::Error& ErrMissingIdentityRegistryContext();
// The registry that holds the identity.
base::Result<std::string> CurrentIdentityRegistryURL(const base::Context& ctx,
                                                     const vrelconfig::ResolvedIdentity* identity,
                                                     vrelid::RegistryClient* client);
// The registry to ask about any did:vrel.
base::Result<std::string> RegistryLookupURL(const base::Context& ctx,
                                            vrelid::RegistryClient* client,
                                            const vrelconfig::ResolvedIdentity* identity,
                                            std::string_view did);
// The identity of the identity file (none without one), checked for lookups.
base::Result<std::optional<vrelconfig::ResolvedIdentity>>
ResolveOptionalPersistentIdentityForLookup(std::string_view dir);
struct LookupClient {
  vrelid::RegistryClient client;
  std::optional<vrelconfig::ResolvedIdentity> identity;
};
base::Result<LookupClient> ResolveRegistryClientForLookup(std::string_view dir);

// ---- identity checks ----

base::Result<std::string> ResolveIdentitySigningKey(const vrelconfig::ResolvedIdentity* identity);
base::Result<void> RequirePersistentSelfCustodialIdentity(
    const vrelconfig::ResolvedIdentity* identity, std::string_view key);

// ---- namespaces and the create plan's parts ----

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

// The same check for commands that go on writing to the namespace: also hands back the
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

// Makes sure the namespace exists at the registry with this controller (registering it when
// the registry answers 404).
base::Result<void> EnsureStandaloneNamespace(const base::Context& ctx,
                                             vrelid::RegistryClient& client,
                                             std::string_view domain, std::string_view registry,
                                             std::string_view controller_did,
                                             std::string_view controller_key);
// A RegistryError with this status anywhere in the chain.
bool IsRegistryStatus(const base::Error& err, int status);

}  // namespace vrelcli
