#include "cmd/vrel/identity/identity_common.h"

#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "base/time.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/selection.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifier_types.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/txt_resolver.h"

namespace vrelcli {

Command& IDCommand(Command& root) {
  Command& id =
      root.GetOrAddCommand("id", "Identity lifecycle, registry, settings, and key management");
  if (id.group_id.empty()) id.group_id = "identity";
  return id;
}

std::string LabelLine(std::string_view label, std::string_view value) {
  std::string line(label);
  if (line.size() < 13) {
    line.append(13 - line.size(), ' ');
  } else {
    line += ' ';
  }
  line.append(value);
  line += '\n';
  return line;
}

std::string IndentedLabelLine(std::string_view label, std::string_view value, size_t width) {
  std::string line = "  " + std::string(label);
  if (label.size() < width) {
    line.append(width - label.size(), ' ');
  } else {
    line += ' ';
  }
  line.append(value);
  line += '\n';
  return line;
}

std::shared_ptr<vrelid::TXTResolver>& IdentityTXTResolver() {
  static std::shared_ptr<vrelid::TXTResolver> resolver;
  return resolver;
}

std::string NowSeconds() { return base::FormatRFC3339(base::SystemNow()); }

base::Context DeadlineContext(App& app, std::chrono::seconds limit) {
  return app.Ctx().WithTimeout(limit);
}

bool IsRegistryStatus(const base::Error& err, int status) {
  const auto* r = err.As<vrelid::RegistryError>();
  return r != nullptr && r->status_code == status;
}

namespace {

bool registryEnvSet() {
  const char* env = std::getenv("VRELID_REGISTRY_URL");
  return env != nullptr && !base::IsBlank(env);
}

}  // namespace

// ---- registry choice ----------------------------------------------------------------------------

base::Result<vrelid::RegistryClient> NewRegistryClientWithPreferredBaseURL(
    std::string_view preferred) {
  vrelid::RegistryClient client = TRY(NewConfiguredRegistryClient());
  if (!base::IsBlank(preferred)) {
    if (auto set = client.SetFallbackRegistryURL(base::Trimmed(preferred)); !set) {
      return base::Fail(base::Errorf("invalid identity registry URL: {}", set.error()));
    }
  }
  return client;
}

base::Result<vrelid::RegistryClient> ResolveIdentityRegistryClient(
    const vrelconfig::ResolvedIdentity* identity) {
  return NewRegistryClientWithPreferredBaseURL(identity != nullptr ? identity->registry_url : "");
}

const base::Error& ErrMissingIdentityRegistryContext() {
  static const base::Error err = base::Error::New("missing identity registry context");
  return err;
}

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
    if (vrelconfig::IsNotExist(id.error())) return std::optional<vrelconfig::ResolvedIdentity>();
    return base::Fail(id.error());
  }
  if (base::IsBlank(id->did)) {
    return base::Fail(
        UsageErrorf("current identity is invalid: .vrel/identity.yaml is missing did"));
  }
  return std::optional<vrelconfig::ResolvedIdentity>(*id);
}

base::Result<LookupClient> ResolveRegistryClientForLookup(std::string_view dir) {
  LookupClient out;
  out.identity = TRY(ResolveOptionalPersistentIdentityForLookup(dir));
  out.client = TRY(NewRegistryClientWithPreferredBaseURL(""));
  return out;
}

// ---- identity checks ----------------------------------------------------------------------------

base::Result<std::string> ResolveIdentitySigningKey(const vrelconfig::ResolvedIdentity* identity) {
  if (identity == nullptr) return base::Fail("missing identity context");
  if (base::IsBlank(identity->signing_key_path)) {
    return base::Fail(UsageErrorf("current identity has no local signing key"));
  }
  auto key = vrelid::LoadSigningKey(base::Trimmed(identity->signing_key_path));
  if (!key) return base::Fail(base::Errorf("failed to load signing key: {}", key.error()));
  return *key;
}

base::Result<void> RequirePersistentSelfCustodialIdentity(
    const vrelconfig::ResolvedIdentity* identity, std::string_view key) {
  if (identity == nullptr) return base::Fail("missing identity context");
  if (base::Trimmed(identity->lifetime) != "persistent") {
    return base::Fail(UsageErrorf("this command requires a global identity"));
  }
  if (base::Trimmed(identity->custody) != "self") {
    return base::Fail(UsageErrorf("this command requires a self-custodial identity"));
  }
  if (base::IsBlank(identity->stable_id)) {
    return base::Fail("current identity is missing a did:vrel stable identifier");
  }
  if (base::IsBlank(identity->did)) return base::Fail("current identity is missing a did:key");
  if (key.empty()) return base::Fail(UsageErrorf("current identity has no local signing key"));
  return {};
}

// ---- names, domains and controller keys ---------------------------------------------------------

base::Result<std::string> NormalizeIDCreateDomain(std::string_view domain, bool allow_local) {
  std::string d = vrelconfig::NormalizeDomain(domain);
  if (d.empty()) return base::Fail(UsageErrorf("--domain is required"));
  if (d.find('/') != std::string::npos) {
    return base::Fail(UsageErrorf("--domain must not contain '/'"));
  }
  if (d == "local" && allow_local) return d;
  if (d.find('.') == std::string::npos) {
    return base::Fail(UsageErrorf("--domain must be a fully qualified domain name"));
  }
  if (auto checked = vrelid::Domain::Parse(domain); !checked) {
    return base::Fail(UsageErrorf("--domain: {}", checked.error().Message()));
  }
  return d;
}

std::string IDCreateDNSRecordValue(std::string_view controller_did, std::string_view registry) {
  std::string reg = base::Trimmed(registry);
  if (reg.empty() || reg == vrelid::kDefaultRegistryURL) {
    return fmt::format("vrelid=v1; controller={};", controller_did);
  }
  return fmt::format("vrelid=v1; controller={}; registry={};", controller_did, reg);
}

base::Result<ControllerKeyResult> ResolveOrCreateControllerKey(std::string_view domain,
                                                               std::string_view registry,
                                                               std::string_view created_at) {
  ControllerKeyResult out;
  bool exists = TRY(vrelconfig::ControllerKeyExists(domain));
  if (exists) {
    out.key = TRY(vrelconfig::LoadControllerKey(domain));
    out.did = vrelid::ComputeDIDKey(std::string_view(out.key).substr(32));
    auto meta = vrelconfig::LoadControllerMeta(domain);
    if (!meta) {
      if (!vrelconfig::IsNotExist(meta.error())) return base::Fail(meta.error());
      vrelconfig::ControllerMeta m{std::string(domain), out.did, std::string(registry),
                                   std::string(created_at)};
      TRY(vrelconfig::SaveControllerMeta(domain, m));
    }
    return out;
  }
  vrelid::Keypair kp = TRY(vrelid::GenerateKeypair());
  TRY(vrelconfig::SaveControllerKey(domain, kp.private_key));
  out.key = kp.private_key;
  out.did = vrelid::ComputeDIDKey(kp.public_key);
  vrelconfig::ControllerMeta m{std::string(domain), out.did, std::string(registry),
                               std::string(created_at)};
  if (auto saved = vrelconfig::SaveControllerMeta(domain, m); !saved) {
    if (auto path = vrelconfig::ControllerKeyPath(domain)) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
    return base::Fail(saved.error());
  }
  out.created = true;
  return out;
}

base::Result<ControlledNamespace> LoadControlledNamespace(const base::Context& ctx,
                                                          std::string_view domain,
                                                          std::string_view override,
                                                          std::string_view before) {
  bool exists = TRY(vrelconfig::ControllerKeyExists(domain));
  if (!exists) {
    std::string path = TRY(vrelconfig::ControllerKeyPath(domain));
    std::string text =
        fmt::format("no controller key for domain {} (expected at {})", base::Quote(domain), path);
    if (!before.empty()) text += fmt::format("; import the controller seed before {}", before);
    return base::Fail(std::move(text));
  }
  auto key = vrelconfig::LoadControllerKey(domain);
  if (!key) return base::Fail(base::Errorf("load controller key for {}: {}", domain, key.error()));
  std::string did = vrelid::ComputeDIDKey(std::string_view(*key).substr(32));
  vrelid::RegistryClient client = TRY(NewRegistryClientWithPreferredBaseURL(override));
  auto registry = client.DiscoverRegistry(ctx, domain);
  if (!registry) {
    return base::Fail(base::Errorf("discover registry for {}: {}", domain, registry.error()));
  }
  auto ns = client.GetNamespaceAt(ctx, *registry, domain);
  if (!ns) return base::Fail(base::Errorf("fetch namespace {}: {}", domain, ns.error()));
  if (base::Trimmed(ns->controller_did) != did) {
    return base::Fail(fmt::format(
        "local controller key for {} does not match registered controller (local={}, registry={})",
        domain, did, ns->controller_did));
  }
  return ControlledNamespace{std::move(*key), std::move(did), std::move(client),
                             std::move(*registry), std::move(*ns)};
}

base::Result<VerifiedControllerKey> LoadVerifiedNamespaceControllerKey(const base::Context& ctx,
                                                                       std::string_view domain,
                                                                       std::string_view override) {
  ControlledNamespace loaded = TRY(LoadControlledNamespace(ctx, domain, override, ""));
  return VerifiedControllerKey{std::move(loaded.key), std::move(loaded.did)};
}

}  // namespace vrelcli
