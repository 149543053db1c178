#include "workspace/setup_connect.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/cli_error.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/client.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_types.h"
#include "vrelid/service/service_client.h"
#include "workspace/git_runtime_state.h"
#include "workspace/onboarding_state.h"

namespace workspace {

namespace {

base::Error mapBootstrapRedeemError(const base::Error& err) {
  auto status = vrelid::HTTPStatusCode(err);
  if (!status) return err;
  std::string msg = base::ToLowerASCII(vrelid::HTTPErrorMessage(err));
  const char* address_text =
      "The address does not match what was minted. Copy the exact command from the dashboard.";
  auto has = [&](const char* w) { return msg.find(w) != std::string::npos; };
  if (*status == 400) {
    if (has("did_vrel") || has("address") || has("persistent"))
      return base::Error::New(address_text);
    return err;
  }
  if (*status == 409) {
    if (has("did:vrel") || has("mismatch") || has("address")) return base::Error::New(address_text);
    return base::Error::New("Token expired or already used. Mint a fresh one from the dashboard.");
  }
  if (*status == 500) {
    return base::Error::New(
        "The token was consumed but something failed downstream. Mint a fresh token and try "
        "again.");
  }
  return err;
}

// Checked before anything is stored: the certificate must be for our key, carry the ids we
// generated and be signed by the team key it names, and its team must be the reply's.
base::Result<vrelid::TeamCertificate> validateBootstrapRedeemResponse(
    const vrelid::BootstrapRedeemResponse& r, const std::string& did_key,
    const std::string& did_vrel, const std::string& address) {
  auto cert = vrelid::DecodeTeamCertificateHeader(base::Trimmed(r.certificate));
  if (!cert) return base::Fail(base::Errorf("decode bootstrap certificate: {}", cert.error()));
  if (cert->member_did_key != did_key) {
    return base::Fail(
        fmt::format("bootstrap certificate member_did_key {} does not match generated did:key {}",
                    base::Quote(cert->member_did_key), base::Quote(did_key)));
  }
  std::string lifetime = base::Trimmed(r.lifetime);
  if (lifetime == "ephemeral") {
    if (!address.empty()) {
      return base::Fail(
          "dashboard minted a local bootstrap token; re-run the exact command without --address");
    }
    if (!base::IsBlank(r.did_vrel) || !base::IsBlank(r.member_address)) {
      return base::Fail("local bootstrap redeem unexpectedly returned global identity fields");
    }
    if (!base::IsBlank(cert->member_did_vrel) || !base::IsBlank(cert->member_address)) {
      return base::Fail("local bootstrap certificate unexpectedly contains global identity fields");
    }
  } else if (lifetime == "persistent") {
    if (did_vrel.empty() || address.empty()) {
      return base::Fail("global bootstrap redeem requires a did:vrel and address");
    }
    if (base::Trimmed(r.did_vrel) != did_vrel) {
      return base::Fail(fmt::format("bootstrap redeem returned did_vrel {}, expected {}",
                                    base::Quote(base::Trimmed(r.did_vrel)), base::Quote(did_vrel)));
    }
    if (base::Trimmed(r.member_address) != address) {
      return base::Fail(fmt::format("bootstrap redeem returned member_address {}, expected {}",
                                    base::Quote(base::Trimmed(r.member_address)),
                                    base::Quote(address)));
    }
    if (cert->member_did_vrel != did_vrel) {
      return base::Fail(fmt::format("bootstrap certificate member_did_vrel {} does not match {}",
                                    base::Quote(cert->member_did_vrel), base::Quote(did_vrel)));
    }
    if (cert->member_address != address) {
      return base::Fail(fmt::format("bootstrap certificate member_address {} does not match {}",
                                    base::Quote(cert->member_address), base::Quote(address)));
    }
  } else {
    return base::Fail(fmt::format("unsupported bootstrap lifetime {}", base::Quote(r.lifetime)));
  }
  if (!base::IsBlank(r.team_id) && base::Trimmed(r.team_id) != base::Trimmed(cert->team_id)) {
    return base::Fail(fmt::format("bootstrap certificate team {} does not match redeem team_id {}",
                                  base::Quote(cert->team_id),
                                  base::Quote(base::Trimmed(r.team_id))));
  }
  auto team_pub = vrelid::ExtractPublicKey(base::Trimmed(cert->team_did_key));
  if (!team_pub) {
    return base::Fail(base::Errorf("bootstrap certificate has invalid team_did_key {}: {}",
                                   base::Quote(cert->team_did_key), team_pub.error()));
  }
  if (auto ok = vrelid::VerifyTeamCertificate(&*cert, *team_pub); !ok) {
    return base::Fail(
        base::Errorf("bootstrap certificate signature verification failed: {}", ok.error()));
  }
  return *cert;
}

base::Result<ConnectOutput> connectStored(const base::Context& ctx, const std::string& dir,
                                          const std::string& service, Report& report);

// The decisions about the signing key of a connect: a new key goes through NewSigningKeyFile;
// a key an earlier run left is never removed (something may hold it), and a failure says that
// the rerun goes on with it.
struct keptOrNew {
  NewSigningKeyFile* file;
  std::string dir;
  void Sending() {
    if (file != nullptr) file->Sending();
  }
  void Bound() {
    if (file != nullptr) file->Bound();
  }
  void Refused() {
    if (file != nullptr) file->Refused();
  }
  base::Error Failed(const base::Error& err) { return Failed(err, err); }
  base::Error Failed(const base::Error& cause, const base::Error& shown) {
    if (file != nullptr) return file->Failed(cause, shown);
    return base::Errorf("{} (the signing key of the earlier run stays in {})", shown,
                        vrelconfig::WorktreeSigningKeyPath(dir));
  }
};

base::Result<ConnectOutput> bootstrapConnect(const base::Context& base_ctx,
                                             const BootstrapConnectOptions& o,
                                             const ServiceURLs& urls,
                                             const std::optional<std::string>& kept,
                                             Report& report) {
  base::Context ctx = base_ctx.WithTimeout(std::chrono::seconds(30));
  const std::string& dir = o.dir;
  const std::string token = base::Trimmed(o.token);
  const std::string address = base::Trimmed(o.address);
  // The key an interrupted run left is used again: the service may have certified it already,
  // and answers the same token for the same key with the same certificate.
  vrelid::Keypair key =
      kept ? vrelid::Keypair{std::string(kept->substr(32)), *kept} : TRY(vrelid::GenerateKeypair());
  std::string did_key = vrelid::ComputeDIDKey(key.public_key);
  vrelid::BootstrapRedeemRequest req{token, did_key, ""};
  // Everything that can refuse locally (the address, the registry URL, the identity) is
  // checked before the key is written: a usage error must leave nothing that blocks the rerun.
  std::optional<vrelid::RegistryClient> registry;
  std::string registry_url;
  if (!address.empty()) {
    auto slash = address.find('/');
    if (slash == std::string::npos || base::IsBlank(address.substr(0, slash)) ||
        base::IsBlank(address.substr(slash + 1))) {
      return base::Fail(base::UsageErrorf("invalid --address {}; expected <domain>/<alias>",
                                          base::Quote(address)));
    }
    req.did_vrel = vrelid::ComputeStableID(key.public_key);
    registry = TRY(clientsetup::NewConfiguredRegistryClient());
    if (const char* env = std::getenv("VRELID_REGISTRY_URL");
        env == nullptr || base::IsBlank(env)) {
      TRY(registry->SetFallbackRegistryURL(urls.onboarding));
    }
    if (!base::IsBlank(urls.registry)) TRY(registry->SetFallbackRegistryURL(urls.registry));
    registry_url = base::Trimmed(registry->defaultRegistryURL());
  }
  auto client = vrelid::Client::NewWithIdentity(urls.onboarding, key.private_key, did_key);
  if (!client) return base::Fail(base::Errorf("invalid bootstrap identity: {}", client.error()));
  // Redeeming the one-time token binds this key for good. (Registering the did:vrel, derived
  // from the key itself, claims no name.)
  std::optional<NewSigningKeyFile> saved;
  if (!kept) saved = TRY(NewSigningKeyFile::Save(dir, key.private_key));
  keptOrNew key_file{saved ? &*saved : nullptr, dir};
  if (registry) {
    std::optional<base::Error> last;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r =
          registry->RegisterIdentity(ctx, registry_url, did_key, req.did_vrel, key.private_key);
      if (r) {
        last.reset();
        break;
      }
      const auto* already = r.error().As<vrelid::AlreadyRegisteredError>();
      if (already != nullptr && base::Trimmed(already->existing_did_key) == did_key) {
        last.reset();
        break;
      }
      last = r.error();
    }
    if (last) {
      return base::Fail(key_file.Failed(
          *last,
          base::Errorf("failed to register did:vrel before redeeming the bootstrap token: {}",
                       *last)));
    }
  }
  key_file.Sending();
  auto reply = (*client)->BootstrapRedeem(ctx, &req);
  if (!reply) {
    return base::Fail(key_file.Failed(reply.error(), mapBootstrapRedeemError(reply.error())));
  }
  auto checked = validateBootstrapRedeemResponse(*reply, did_key, req.did_vrel, address);
  if (!checked) {
    // A certificate this program will not use binds nothing it could use the key for.
    key_file.Refused();
    return base::Fail(key_file.Failed(checked.error()));
  }
  key_file.Bound();
  vrelid::TeamCertificate cert = std::move(*checked);
  TRY(PersistLocalSigningKeyAndCertificate(dir, key.private_key, &cert));
  if (base::Trimmed(reply->lifetime) == "persistent") {
    vrelconfig::WorktreeIdentity id;
    id.did = did_key;
    id.stable_id = req.did_vrel;
    id.address = address;
    id.custody = "self";
    id.lifetime = "persistent";
    id.registry_url = registry_url;
    id.registry_status = "registered";
    id.created_at = base::FormatRFC3339(base::SystemNow());
    TRY(vrelconfig::SaveWorktreeIdentityTo(vrelconfig::IdentityFile(dir), id));
  }
  return connectStored(base_ctx, dir, urls.service, report);
}

// The connect of a directory holding its key and certificate. A failure keeps both: the token
// is spent and the certificate names the key, so the rerun only connects.
base::Result<ConnectOutput> connectStored(const base::Context& ctx, const std::string& dir,
                                          const std::string& service, Report& report) {
  CertificateConnectOptions connect{dir, service, "", "", "", ""};
  auto out = InitCertificateConnectWithOptions(ctx, connect, report);
  if (!out) {
    return base::Fail(base::Errorf(
        "the bootstrap token was redeemed, but the coordination service refused or did not "
        "answer the connect: {} (the signing key and certificate stay in {}; run the same "
        "`vrel connect` again to connect with them)",
        out.error(), vrelconfig::WorktreeStateDir(dir)));
  }
  return out;
}

// A directory where an earlier connect stored its key and certificate and stopped before the
// binding was written.
bool redeemedNotConnected(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(vrelconfig::WorktreeSigningKeyPath(dir), ec)) return false;
  if (std::filesystem::exists(vrelconfig::WorkspaceFile(dir), ec)) return false;
  auto certs = vrelconfig::ListTeamCertificates(dir);
  return certs && certs->size() == 1;
}

// A directory an earlier connect finished: bound to the service, with a certificate naming its
// key. Its binding as a connect prints it; nullopt for any other directory.
std::optional<ConnectOutput> finishedConnect(const std::string& dir) {
  auto ws = vrelconfig::LoadWorktreeWorkspaceFromDir(dir);
  if (!ws || !ws->workspace.HasBinding()) return std::nullopt;
  auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(dir));
  auto certs = vrelconfig::ListTeamCertificates(dir);
  if (!key || !certs) return std::nullopt;
  std::string did = vrelid::ComputeDIDKey(std::string_view(*key).substr(32));
  for (const auto& stored : *certs) {
    const vrelid::TeamCertificate& cert = stored.certificate;
    const vrelconfig::WorktreeMembership* m = ws->workspace.Membership(stored.team_id);
    if (m == nullptr || base::Trimmed(cert.member_did_key) != did) continue;
    ConnectOutput out;
    out.status = "already connected";
    out.team_id = base::Trimmed(m->team_id);
    out.alias = base::Trimmed(m->alias);
    out.telvo_url = base::Trimmed(ws->workspace.telvo_url);
    out.workspace_id = base::Trimmed(m->workspace_id);
    out.stable_id = base::Trimmed(cert.member_did_vrel);
    out.address = base::Trimmed(cert.member_address);
    out.identity_scope = vrelid::NormalizeIdentityScope(
        cert.identity_scope.empty() ? cert.lifetime : cert.identity_scope);
    return out;
  }
  return std::nullopt;
}

}  // namespace

base::Result<ConnectOutput> RunBootstrapConnect(const base::Context& ctx,
                                                const BootstrapConnectOptions& o, Report& report) {
  ServiceURLs urls = TRY(ResolveOnboardingServiceURLs(o.selection, base::Trimmed(o.mock_url)));
  base::FileLock lock = TRY(LockDirectorySetup(o.dir));
  if (auto done = finishedConnect(o.dir)) {
    // A rerun after the connect finished: nothing is redeemed again (the token is spent).
    report.Info(fmt::format(
        "This directory is already connected to team {} as {}; the bootstrap token was not used "
        "again. Nothing to do.",
        done->team_id, done->alias));
    return *done;
  }
  if (redeemedNotConnected(o.dir)) {
    TRY(EnsureRuntimeDirOwnedForInit(o.dir));
    // Stopped after the certificate was stored: a global identity's file may be missing.
    if (!base::IsBlank(o.address)) {
      // The registry the redemption registered the identity at (bootstrapConnect).
      vrelid::RegistryClient registry = TRY(clientsetup::NewConfiguredRegistryClient());
      if (const char* env = std::getenv("VRELID_REGISTRY_URL");
          env == nullptr || base::IsBlank(env)) {
        TRY(registry.SetFallbackRegistryURL(urls.onboarding));
      }
      if (!base::IsBlank(urls.registry)) TRY(registry.SetFallbackRegistryURL(urls.registry));
      TRY(RestoreGlobalIdentityFile(o.dir, base::Trimmed(registry.defaultRegistryURL())));
    }
    report.Info(fmt::format("Connecting with the key and certificate already in {}",
                            vrelconfig::WorktreeStateDir(o.dir)));
    return connectStored(ctx, o.dir, urls.service, report);
  }
  std::optional<std::string> kept = TRY(ResumableSigningKey(o.dir));
  return bootstrapConnect(ctx, o, urls, kept, report);
}

}  // namespace workspace
