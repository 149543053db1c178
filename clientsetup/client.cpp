/*
 * Prepares service clients for a worktree: who they act as, what they remember about other agents
 * and where they look identities up. ResolveCertificateClient builds a client from the certificate
 * and signing key on disk, and CheckCertificateKey first makes sure the two belong together; after
 * a key rotation the error carries the renewal commands. ConfigureClient fits out a client that
 * already exists with addresses, pin store and resolver chain, and installs the base URL fallback
 * last. Registry lookups in that chain pass through a short-lived memory of "not found" answers.
 */
#include "clientsetup/client.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/shell_quote.h"
#include "base/strings.h"
#include "clientsetup/base_url.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/user_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/identity_resolver.h"
#include "vrelid/identity/pin_store.h"
#include "vrelid/identity/settings.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_resolver.h"
#include "vrelid/service/service_client.h"

namespace clientsetup {

namespace {

// The registry resolver of one client, remembering which identifiers the registry answered
// with "not found". A command that reads a hundred messages from a sender with no registry
// entry (a local identity) would otherwise ask the registry a hundred times for the same
// answer; the resolver's own caches keep only successes. A miss is kept for a minute at most,
// so that a long-running command still sees an identity registered meanwhile.
class RegistryMissMemo : public vrelid::StableIdentityResolver,
                         public vrelid::TeamCertificateSource {
 public:
  // `next` must not be null, because the forwarding methods call it without a test.
  explicit RegistryMissMemo(std::shared_ptr<vrelid::StableIdentityResolver> next)
      : next_(std::move(next)) {}

  // Looks for a remembered miss, asks the wrapped resolver otherwise, and stores the error if it
  // was a miss. The key is the identifier exactly as given, so two spellings of one identity are
  // remembered separately.
  base::Result<vrelid::ResolvedIdentity> Resolve(const base::Context& ctx,
                                                 std::string_view identifier) override {
    std::string key(identifier);
    // Taken before the lookup and also stored with the miss, so the minute runs from when the
    // question was asked, not from when a slow answer came in.
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      auto it = misses_.find(key);
      if (it != misses_.end()) {
        if (now - it->second.at < kKeepMiss) return base::Fail(it->second.error);
        // An expired miss is removed and the question is asked again below.
        misses_.erase(it);
      }
    }
    // Asked without the lock, so a slow registry does not hold up other lookups. Two threads may
    // then ask for the same identifier, and insert_or_assign lets the later answer replace the
    // earlier.
    auto resolved = next_->Resolve(ctx, identifier);
    if (!resolved && isMiss(resolved.error())) {
      std::lock_guard lock(mu_);
      // Bounds the memory by dropping all entries once there are 1024. That costs no more than
      // asking again, so no order of age needs to be kept.
      if (misses_.size() >= kMaxMisses) misses_.clear();
      misses_.insert_or_assign(std::move(key), Miss{resolved.error(), now});
    }
    return resolved;
  }

  // Verification is passed straight on, so a remembered miss has no influence on it.
  vrelid::StableIdentityVerification VerifyStableIdentity(const base::Context& ctx,
                                                          std::string_view address,
                                                          std::string_view stable_id) override {
    return next_->VerifyStableIdentity(ctx, address, stable_id);
  }

  vrelid::StableIdentityVerification VerifyKeyHeldAt(const base::Context& ctx,
                                                     std::string_view address,
                                                     std::string_view stable_id,
                                                     std::string_view did_key,
                                                     base::SysTime at) override {
    return next_->VerifyKeyHeldAt(ctx, address, stable_id, did_key, at);
  }

  base::Result<std::vector<vrelid::RegistryCertificate>> TeamCertificates(
      const base::Context& ctx, std::string_view team_id) override {
    // The constructor takes any identity resolver, and such a resolver need not offer
    // certificates, hence the run-time check. This class carries the interface itself so that
    // wrapping a registry resolver does not hide it from callers.
    auto* source = dynamic_cast<vrelid::TeamCertificateSource*>(next_.get());
    if (source == nullptr) return base::Fail("no registry to read team certificates from");
    return source->TeamCertificates(ctx, team_id);
  }
  base::Result<std::string> TeamKey(const base::Context& ctx, std::string_view team_id) override {
    auto* source = dynamic_cast<vrelid::TeamCertificateSource*>(next_.get());
    if (source == nullptr) return base::Fail("no registry to read the team key from");
    return source->TeamKey(ctx, team_id);
  }

 private:
  // Measured on the steady clock, so a change of the system time neither stretches nor cuts the
  // minute.
  static constexpr auto kKeepMiss = std::chrono::seconds(60);
  static constexpr size_t kMaxMisses = 1024;

  // The registry's definite "no such identity": a 404 answer. Time-outs, refused connections
  // and other statuses are asked again.
  static bool isMiss(const base::Error& err) {
    // An error that holds no APIError did not come from an HTTP answer, so it says nothing
    // definite about the identity and is not kept.
    const vrelid::APIError* api = err.As<vrelid::APIError>();
    return api != nullptr && api->status_code == 404;
  }

  struct Miss {
    base::Error error;
    std::chrono::steady_clock::time_point at;
  };
  std::shared_ptr<vrelid::StableIdentityResolver> next_;
  std::mutex mu_;
  std::map<std::string, Miss> misses_;
};

}  // namespace

std::shared_ptr<vrelid::StableIdentityResolver> RememberRegistryMisses(
    std::shared_ptr<vrelid::StableIdentityResolver> registry) {
  return std::make_shared<RegistryMissMemo>(std::move(registry));
}

// Takes the first that is not blank: the full address, then domain and alias, then the alias
// alone. Domain "x.com" with alias "a" gives "x.com/a"; a null selection gives an empty string.
std::string SelectionAddress(const vrelconfig::Selection* s) {
  if (s == nullptr) return "";
  if (!base::IsBlank(s->address)) return base::Trimmed(s->address);
  if (!base::IsBlank(s->domain)) return base::Trimmed(s->domain) + "/" + base::Trimmed(s->alias);
  return base::Trimmed(s->alias);
}

base::Result<std::optional<telvo::Client>> ResolveCertificateClient(std::string_view dir,
                                                                    std::string_view base_url,
                                                                    std::string_view team_id) {
  auto loaded = vrelconfig::LoadWorktreeWorkspaceFromDir(dir);
  // A binding that cannot be loaded gives success with an empty optional, so callers have to test
  // both the result and the optional. From here on, failures are errors.
  if (!loaded) return std::optional<telvo::Client>();
  const vrelconfig::WorktreeMembership* m = loaded->workspace.Membership(team_id);
  if (m == nullptr) {
    // The two messages separate a team that was asked for by name but is not in the binding from a
    // call without a name, where the active team has no membership.
    if (!base::IsBlank(team_id)) {
      return base::Fail(
          fmt::format("team {} is not present in workspace memberships; available: {}",
                      base::Quote(base::Trimmed(team_id)),
                      base::Join(loaded->workspace.AvailableTeamIDs(), ", ")));
    }
    return base::Fail("workspace is missing active_team membership");
  }
  auto cert_file = vrelconfig::TeamCertificateFile(dir, m->cert_path);
  if (!cert_file) {
    return base::Fail(
        base::Errorf("load team certificate for {}: {}", m->team_id, cert_file.error()));
  }
  auto cert = vrelid::LoadTeamCertificate(*cert_file);
  if (!cert) {
    return base::Fail(base::Errorf("load team certificate for {}: {}", m->team_id, cert.error()));
  }
  auto key = vrelid::LoadSigningKey(vrelconfig::SigningKeyFile(dir));
  if (!key) {
    return base::Fail(
        base::Errorf("team certificate found but signing key missing: {}", key.error()));
  }
  // Runs before the client is built, so that a certificate and key that do not match are reported
  // with the renewal steps where those apply.
  TRY(CheckCertificateKey(dir, *cert, *key));
  telvo::Client client = TRY(telvo::Client::NewWithCertificate(base_url, *key, &*cert));
  return std::optional<telvo::Client>(std::move(client));
}

namespace {

// The member's consent to renewing `cert` for `new_did`, signed by the key the certificate names:
// the directory's signing key before a rotation, or the one a rotation archived under
// `.vrel/rotated/` after it. "" when neither is here.
std::string renewalConsent(std::string_view dir, const vrelid::TeamCertificate& cert,
                           std::string_view new_did) {
  std::string member = base::Trimmed(cert.member_did_key);
  // The value becomes part of a file name below, so one with a path separator is refused; it could
  // otherwise lead out of the "rotated" directory.
  if (member.empty() || member.find_first_of("/\\") != std::string::npos) return "";
  std::string archived = member;
  // Archived keys are named after the DID with ":" replaced, so "did:key:z6Mk" is looked for as
  // "did-key-z6Mk.key". RotatedCertificateError builds the same name, and the two must stay alike.
  for (char& c : archived) {
    if (c == ':') c = '-';
  }
  std::string state = vrelconfig::WorktreeStateDir(dir);
  for (const std::string& path :
       {vrelconfig::SigningKeyFile(dir),
        (std::filesystem::path(state) / "rotated" / (archived + ".key")).string()}) {
    auto key = vrelid::LoadSigningKey(path);
    // The key is recognised by computing its DID from the bytes after the first 32, the public
    // half, and not by its file name. A file that is missing or holds another key just leads on to
    // the next path.
    if (!key || vrelid::ComputeDIDKey(std::string_view(*key).substr(32)) != member) continue;
    auto consent = vrelid::EncodeKeyRenewalConsent(cert.team_id, cert.alias, cert.certificate_id,
                                                   *key, new_did);
    // Ends the search even when the consent could not be encoded; the renewal command then goes
    // without it.
    return consent ? *consent : "";
  }
  return "";
}

}  // namespace

// Builds text for a person and changes nothing itself. The command is put together as separate
// arguments and quoted at the end, so values with special characters survive pasting into a shell.
std::string TeamCertificateRenewalSteps(std::string_view dir, const vrelid::TeamCertificate& cert,
                                        std::string_view new_did) {
  auto parts = vrelid::ParseTeamID(cert.team_id);
  // When the team id does not parse, the placeholders keep the command readable for someone who
  // can fill them in.
  std::string domain = parts ? parts->domain : "<namespace>";
  std::string team = parts ? parts->name : "<team>";
  std::vector<std::string> add{"vrel",   "id", "team",        "add-member",
                               "--team", team, "--namespace", domain};
  std::string address = base::Trimmed(cert.member_address);
  // A member with an address is named by it alone. Without one the command has to spell out the
  // new DID and the alias, plus --global where the scope calls for it.
  if (!address.empty()) {
    add.insert(add.end(), {"--member", address});
  } else {
    add.insert(add.end(), {"--did", std::string(base::TrimSpace(new_did)), "--alias",
                           base::Trimmed(cert.alias)});
    // The lifetime stands in for the scope in certificates that carry no identity_scope.
    if (vrelid::NormalizeIdentityScope(
            cert.identity_scope.empty() ? cert.lifetime : cert.identity_scope) == "global") {
      add.push_back("--global");
    }
  }
  // The consent lets the holder of the team key replace the certificate in place: the member
  // keeps its alias and everything the team holds for it.
  if (std::string consent = renewalConsent(dir, cert, base::TrimSpace(new_did)); !consent.empty()) {
    add.insert(add.end(), {"--renewal-consent", consent});
  }
  return fmt::format(
      "the holder of the team key of {} runs `{}`, then this worktree runs the `vrel id team "
      "fetch-cert` command it prints, with --force",
      base::Trimmed(cert.team_id), base::FormatShellCommand(add));
}

// Tells a rotated key from an ordinary mismatch. The result is nullopt when the certificate names
// no key, when it names the current one, or when no archived key is found, and the caller then
// gives its general message.
std::optional<base::Error> RotatedCertificateError(std::string_view dir,
                                                   const vrelid::TeamCertificate& cert,
                                                   std::string_view current_did) {
  std::string member = base::Trimmed(cert.member_did_key);
  std::string did = base::Trimmed(current_did);
  if (member.empty() || member == did) return std::nullopt;
  // The certificate's key archived here means this worktree rotated it away.
  std::string archived = member;
  for (char& c : archived) {
    if (c == ':') c = '-';
  }
  if (archived.find_first_of("/\\") != std::string::npos) return std::nullopt;
  std::error_code ec;
  // The overload with an error code does not throw. A directory that cannot be examined therefore
  // reads as "no archived key".
  if (!std::filesystem::exists(std::filesystem::path(vrelconfig::WorktreeStateDir(dir)) /
                                   "rotated" / (archived + ".key"),
                               ec)) {
    return std::nullopt;
  }
  return base::Errorf(
      "the certificate of team {} was issued for {}, which `vrel id rotate-key` replaced with {}; "
      "renew it: {}",
      base::Trimmed(cert.team_id), member, did, TeamCertificateRenewalSteps(dir, cert, did));
}

base::Result<void> CheckCertificateKey(std::string_view dir, const vrelid::TeamCertificate& cert,
                                       std::string_view signing_key) {
  if (signing_key.size() != 64) return {};  // the client refuses it with its own error
  // Of the 64 bytes the last 32 are the public key, and the DID is derived from those. The size
  // test above makes this slice valid.
  std::string did = vrelid::ComputeDIDKey(signing_key.substr(32, 32));
  std::string member = base::Trimmed(cert.member_did_key);
  if (did == member) return {};
  // Tried before the general message because it tells the user how to put things right.
  if (auto rotated = RotatedCertificateError(dir, cert, did)) return base::Fail(*rotated);
  return base::Fail(fmt::format(
      "signing key did:key {} does not match certificate member_did_key {}", did, member));
}

static base::Error pinStoreUnreadableError(std::string_view path, const base::Error& cause) {
  // Adds the path just when the cause does not mention it already, so the message does not name
  // the file twice.
  std::string what = cause.Message().find(path) == std::string::npos
                         ? fmt::format("read {}: {}", path, cause.Message())
                         : cause.Message();
  return base::Errorf(
      "{} (the pin store of known agents; nothing was changed: repair the file, or move it aside "
      "to start again without its pins)",
      what);
}

// Fits out the client in an order that matters in two places: the pins are loaded before the
// resolver that reads them, and the fallback goes in last. A null client is accepted and nothing
// is done. An error can leave the client partly configured, since the addresses are set before the
// first step that can fail.
base::Result<void> ConfigureClient(vrelid::Client* client, const vrelconfig::Selection& selection,
                                   std::string_view base_url, const DebugLog& debug) {
  if (client == nullptr) return {};
  const vrelconfig::Selection* sel = &selection;
  vrelid::Client& svc = *client;
  svc.SetAddress(SelectionAddress(sel));
  bool persistent = vrelid::NormalizeLifetime(sel->lifetime) == "persistent";
  // The address is given just for persistent identities; others get an empty one, which also
  // replaces a value set earlier.
  svc.SetE2EESenderAddress(persistent ? base::Trimmed(sel->address) : "");
  if (!sel->stable_id.empty()) svc.SetStableID(sel->stable_id);
  // Either a persistent lifetime or a stable id is enough to turn the requirement on.
  svc.SetRequireRecipientBindingForDirectAddresses(base::Trimmed(sel->lifetime) == "persistent" ||
                                                   !base::IsBlank(sel->stable_id));
  std::string pin_path = TRY(vrelconfig::PathInUserState({"known_agents.yaml"}));
  // Trust on first use is only as good as its memory: a pin store that cannot be read is not
  // taken for an empty one (whose first save would drop every pin); the user repairs it.
  auto loaded = vrelid::LoadPinStore(pin_path);
  if (!loaded) return base::Fail(pinStoreUnreadableError(pin_path, loaded.error()));
  std::shared_ptr<vrelid::PinStore> pins = *loaded;
  svc.SetPinStore(pins, pin_path);
  // Takes the HTTP client before ConfigureBaseURLFallback replaces it. A 404 is a normal answer
  // from a registry, and through the fallback transport it would start a search for another
  // service base.
  auto registry =
      TRY(NewSelectionRegistryResolver(svc.HTTPClientForAPI(), base_url, sel->registry_url));
  registry->head_store_path = TRY(vrelconfig::PathInUserState({"known_log_heads.json"}));
  auto chain = std::make_shared<vrelid::ChainResolver>();
  chain->registry = RememberRegistryMisses(registry);
  // Shares the very store given to the client above, so both work on the same pins and not on two
  // copies that drift apart.
  chain->pin = std::make_shared<vrelid::PinResolver>(pins);
  svc.SetResolver(chain);
  ConfigureBaseURLFallback(debug, &svc, *sel, base_url);
  return {};
}

base::Result<std::shared_ptr<vrelid::RegistryResolver>> NewSelectionRegistryResolver(
    const vrelid::HTTPClient& http, std::string_view, std::string_view registry_url) {
  auto resolver = vrelid::RegistryResolver::NewRegistryResolver(http);
  std::string url = base::Trimmed(registry_url);
  // A registry named by the selection wins, and VRELID_REGISTRY_URL is then not consulted.
  if (!url.empty()) {
    if (base::EqualFoldASCII(url, "local")) {
      return base::Fail("registry URL 'local' is not supported; use an explicit registry URL");
    }
    if (auto r = resolver->SetFallbackRegistryURL(url); !r) {
      return base::Fail(base::Errorf("invalid registry URL: {}", r.error()));
    }
    return resolver;
  }
  // The default is empty, so without the variable the setter is not called and the resolver keeps
  // the registry it was created with.
  TRY(ConfigureEmbeddedRegistryBaseURLWithDefault(
      "", [&](std::string_view u) { return resolver->SetFallbackRegistryURL(u); }));
  return resolver;
}

// The variable comes first, then the default, and a blank value counts as missing in both. Setting
// goes through a callback so that the resolver and the registry client, which have separate
// setters, share the same rules and messages.
base::Result<void> ConfigureEmbeddedRegistryBaseURLWithDefault(
    std::string_view default_url, const std::function<base::Result<void>(std::string_view)>& set) {
  std::string url;
  if (const char* v = std::getenv("VRELID_REGISTRY_URL"); v != nullptr) url = base::Trimmed(v);
  if (url.empty()) url = base::Trimmed(default_url);
  // Having nothing to set is success, not an error.
  if (url.empty()) return {};
  if (base::EqualFoldASCII(url, "local")) {
    return base::Fail("registry URL 'local' is not supported; use an explicit registry URL");
  }
  if (auto r = set(url); !r) return base::Fail(base::Errorf("invalid registry URL: {}", r.error()));
  return {};
}

base::Result<vrelid::RegistryClient> NewConfiguredRegistryClient(
    std::optional<vrelid::HTTPClient> http) {
  auto resolver = vrelid::RegistryResolver::NewRegistryResolver(http);
  vrelid::RegistryClient client;
  client.default_registry_url = std::string(vrelid::kDefaultRegistryURL);
  client.resolver = resolver;
  // Uses the HTTP client the resolver ended up with, so both send through the same one even when
  // the caller passed none.
  client.http_client = resolver->http_client;
  // Goes through the client's own setter and not the resolver's, and comes after the fields above
  // because the setter works on the client they make up.
  TRY(ConfigureEmbeddedRegistryBaseURLWithDefault(
      "", [&](std::string_view u) { return client.SetFallbackRegistryURL(u); }));
  return client;
}

}  // namespace clientsetup
