/*
 * Decides which identity registry to talk to and whether an identity may write there. Clients
 * start from the configured one, with an identity's recorded URL installed when there is one. The
 * URL for a request is then chosen separately: one function serves work on the identity itself and
 * fails when the choice would be a guess, the other serves lookups and falls back to the client's
 * default. Both let a non-blank VRELID_REGISTRY_URL win over what the identity records.
 */
#include "workspace/identity_registry.h"

#include <cstdlib>

#include "base/cli_error.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/client.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/registry/txt_resolver.h"

namespace workspace {

std::string NowSeconds() { return base::FormatRFC3339(base::SystemNow()); }

bool IsRegistryStatus(const base::Error& err, int status) {
  const auto* r = err.As<vrelid::RegistryError>();
  return r != nullptr && r->status_code == status;
}

namespace {

// A variable that is set but blank counts as unset, so it does not override the identity's
// registry.
bool registryEnvSet() {
  const char* env = std::getenv("VRELID_REGISTRY_URL");
  return env != nullptr && !base::IsBlank(env);
}

}  // namespace

// ---- registry choice ----------------------------------------------------------------------------

base::Result<vrelid::RegistryClient> NewRegistryClientWithPreferredBaseURL(
    std::string_view preferred) {
  vrelid::RegistryClient client = TRY(clientsetup::NewConfiguredRegistryClient());
  // With a blank preference the client is returned just as configured. A rejected URL is an error
  // and does not fall back to the configured registry.
  if (!base::IsBlank(preferred)) {
    if (auto set = client.SetFallbackRegistryURL(base::Trimmed(preferred)); !set) {
      return base::Fail(base::Errorf("invalid identity registry URL: {}", set.error()));
    }
  }
  return client;
}

base::Result<vrelid::RegistryClient> ResolveIdentityRegistryClient(
    const vrelconfig::ResolvedIdentity* identity) {
  // A null identity is allowed here and simply means no preference.
  return NewRegistryClientWithPreferredBaseURL(identity != nullptr ? identity->registry_url : "");
}

const base::Error& ErrMissingIdentityRegistryContext() {
  // Built on first use and kept until the program ends, so the returned reference stays valid.
  static const base::Error err = base::Error::New("missing identity registry context");
  return err;
}

// Tries the environment, the recorded URL, then discovery through the address domain, and stops at
// the first that applies. An identity with domain example.com and no recorded URL therefore needs
// a discovery call, which may fail, while one with a recorded URL needs none.
base::Result<std::string> CurrentIdentityRegistryURL(const base::Context& ctx,
                                                     const vrelconfig::ResolvedIdentity* identity,
                                                     vrelid::RegistryClient* client) {
  if (identity == nullptr) return base::Fail("missing identity context");
  if (client == nullptr) return base::Fail("missing registry client");
  if (registryEnvSet()) return client->default_registry_url;
  if (!base::IsBlank(identity->registry_url)) return base::Trimmed(identity->registry_url);
  if (!base::IsBlank(identity->domain)) {
    return client->DiscoverRegistry(ctx, base::Trimmed(identity->domain));
  }
  // An identity with a stable identifier is held by some particular registry, so using the default
  // here could address the wrong one. Only an identity without such an identifier reaches the
  // default below.
  if (!base::IsBlank(identity->stable_id)) {
    return base::Fail(base::Errorf(
        "{}: global identity {} has no registry_url or address domain; cannot safely choose an "
        "VRELID registry",
        ErrMissingIdentityRegistryContext(), base::Trimmed(identity->stable_id)));
  }
  return client->defaultRegistryURL();
}

base::Result<std::string> RegistryLookupURL(const base::Context& ctx,
                                            vrelid::RegistryClient* client,
                                            const vrelconfig::ResolvedIdentity* identity,
                                            std::string_view did) {
  if (client == nullptr) return base::Fail("missing registry client");
  if (registryEnvSet()) return client->defaultRegistryURL();
  // The identity's registry says nothing about other identifiers, so it is used only when the did
  // asked about is its own. Unlike CurrentIdentityRegistryURL, an own identifier with neither URL
  // nor domain still falls through to the default.
  if (identity != nullptr && !base::IsBlank(identity->stable_id) &&
      base::Trimmed(identity->stable_id) == base::Trimmed(did)) {
    if (!base::IsBlank(identity->registry_url)) return base::Trimmed(identity->registry_url);
    if (!base::IsBlank(identity->domain)) {
      return client->DiscoverRegistry(ctx, base::Trimmed(identity->domain));
    }
  }
  return client->defaultRegistryURL();
}

base::Result<std::optional<vrelconfig::ResolvedIdentity>>
ResolveOptionalPersistentIdentityForLookup(std::string_view dir) {
  auto id = vrelconfig::ResolveIdentity(dir);
  if (!id) {
    // Having no identity file is normal for a lookup and gives an empty optional. Other read
    // failures are passed on, so a damaged file is not mistaken for a missing one.
    if (vrelconfig::IsNotExist(id.error())) return std::optional<vrelconfig::ResolvedIdentity>();
    return base::Fail(id.error());
  }
  if (base::IsBlank(id->did)) {
    return base::Fail(
        base::UsageErrorf("current identity is invalid: {} is missing did",
                          vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName)));
  }
  return std::optional<vrelconfig::ResolvedIdentity>(*id);
}

base::Result<LookupClient> ResolveRegistryClientForLookup(std::string_view dir) {
  LookupClient out;
  out.identity = TRY(ResolveOptionalPersistentIdentityForLookup(dir));
  // The identity's registry is deliberately not installed in this client, because the did being
  // looked up may belong elsewhere. RegistryLookupURL makes that choice for each did.
  out.client = TRY(NewRegistryClientWithPreferredBaseURL(""));
  return out;
}

// ---- identity checks ----------------------------------------------------------------------------

base::Result<std::string> ResolveIdentitySigningKey(const vrelconfig::ResolvedIdentity* identity) {
  if (identity == nullptr) return base::Fail("missing identity context");
  // An identity without a key path is reported as a usage error, apart from a key that exists in
  // the record but cannot be loaded.
  if (base::IsBlank(identity->signing_key_path)) {
    return base::Fail(base::UsageErrorf("current identity has no local signing key"));
  }
  auto key = vrelid::LoadSigningKey(base::Trimmed(identity->signing_key_path));
  if (!key) return base::Fail(base::Errorf("failed to load signing key: {}", key.error()));
  return *key;
}

// Callers load the key first and pass it in; here it only has to be non-empty. A wrong lifetime or
// custody is a usage error, since the command does not fit this identity, while a missing
// identifier is a plain error about the identity's data.
base::Result<void> RequirePersistentSelfCustodialIdentity(
    const vrelconfig::ResolvedIdentity* identity, std::string_view key) {
  if (identity == nullptr) return base::Fail("missing identity context");
  if (base::Trimmed(identity->lifetime) != "persistent") {
    return base::Fail(base::UsageErrorf("this command requires a global identity"));
  }
  if (base::Trimmed(identity->custody) != "self") {
    return base::Fail(base::UsageErrorf("this command requires a self-custodial identity"));
  }
  if (base::IsBlank(identity->stable_id)) {
    return base::Fail("current identity is missing a did:vrel stable identifier");
  }
  if (base::IsBlank(identity->did)) return base::Fail("current identity is missing a did:key");
  if (key.empty()) {
    return base::Fail(base::UsageErrorf("current identity has no local signing key"));
  }
  return {};
}

}  // namespace workspace
