// Team invites and their redemption. A local invite is a record in the user's state directory
// plus a token carrying its secret, redeemable on this machine with the team key; a hosted
// invite is a single-use token of the service, redeemed by a fresh identity the service admits.
#include "workspace/invite_redeem.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/base64.h"
#include "base/cli_error.h"
#include "base/file_lock.h"
#include "base/kill_point.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/time.h"
#include "clientsetup/client.h"
#include "clientsetup/selection.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/invites.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifier_types.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/registry_claim.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/service/onboarding.h"
#include "vrelid/service/service_client.h"
#include "workspace/apikey_bootstrap.h"
#include "workspace/git_runtime_state.h"
#include "workspace/membership.h"
#include "workspace/onboarding_state.h"
#include "workspace/onboarding_urls.h"
#include "workspace/team_alias.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;

constexpr auto kRedeemLimit = std::chrono::seconds(30);

std::string publicKeyOf(std::string_view private_key) {
  return std::string(private_key.substr(32, 32));
}

std::string didOfPrivate(std::string_view private_key) {
  return vrelid::ComputeDIDKey(publicKeyOf(private_key));
}

bool exists(const std::string& path, base::Error* err) {
  std::error_code ec;
  bool found = fs::exists(fs::symlink_status(path, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) {
    *err = base::Error::New(fmt::format("stat {}: {}", path, ec.message()));
  }
  return found;
}

// A redemption an earlier run of this directory finished: a certificate of the team naming the
// directory's key, under `alias` when one is given. A rerun with a spent invite finds it and is
// done; nullopt for any other directory. A blank `team_id` (a hosted token names no team) asks
// for a directory holding that one certificate only, as an acceptance leaves it.
std::optional<AcceptedTeamInvite> finishedRedemption(std::string_view dir, std::string_view team_id,
                                                     std::string_view alias) {
  auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(dir));
  auto certs = vrelconfig::ListTeamCertificates(dir);
  if (!key || !certs) return std::nullopt;
  if (base::IsBlank(team_id) && certs->size() != 1) return std::nullopt;
  std::string did = didOfPrivate(*key);
  std::string wanted_team = base::ToLowerASCII(base::TrimSpace(team_id));
  std::string wanted_alias = base::ToLowerASCII(base::TrimSpace(alias));
  for (const auto& stored : *certs) {
    const vrelid::TeamCertificate& cert = stored.certificate;
    if (base::Trimmed(cert.member_did_key) != did) continue;
    if (!wanted_team.empty() && base::ToLowerASCII(stored.team_id) != wanted_team) continue;
    if (!wanted_alias.empty() && base::ToLowerASCII(base::TrimSpace(cert.alias)) != wanted_alias) {
      continue;
    }
    auto parts = vrelid::ParseTeamID(stored.team_id);
    if (!parts) continue;
    AcceptedTeamInvite out;
    out.output = {"already accepted", stored.team_id, base::Trimmed(cert.alias), stored.cert_path};
    out.certificate = cert;
    out.domain = parts->domain;
    out.team_name = parts->name;
    return out;
  }
  return std::nullopt;
}

void reportFinishedRedemption(Report& report, const AcceptedTeamInvite& done) {
  report.Info(fmt::format(
      "This directory already joined team {} as {} (its certificate is {}); the invite was not "
      "redeemed again. Nothing to do. (An invite to another team needs a directory of its own.)",
      done.output.team_id, done.output.alias,
      vrelconfig::WorktreeDisplayPath(done.output.cert_path)));
}

// ---- local redemption ----

// The member's did:key: the directory's identity or signing key, else (for a local invite) a
// new key, returned in `new_key` and written only once the local checks passed.
base::Result<std::string> resolveOrGenerateMemberDIDKey(std::string_view dir, bool ephemeral,
                                                        std::string* new_key) {
  if (auto id = vrelconfig::LoadWorktreeIdentityFromDir(dir);
      id && !base::IsBlank(id->identity.did)) {
    return base::Trimmed(id->identity.did);
  }
  std::string key_path = vrelconfig::WorktreeSigningKeyPath(dir);
  base::Error stat_err = base::Error::New("");
  bool have_key = exists(key_path, &stat_err);
  if (!stat_err.Message().empty()) return base::Fail(stat_err);
  if (have_key) {
    std::string key = TRY(vrelid::LoadSigningKey(key_path));
    return didOfPrivate(key);
  }
  if (ephemeral) {
    vrelid::Keypair kp = TRY(vrelid::GenerateKeypair());
    *new_key = kp.private_key;
    return vrelid::ComputeDIDKey(kp.public_key);
  }
  return base::Fail(
      base::NewCLIError(2, "no identity found; run `vrel id create` first, or use --local invite"));
}

base::Result<void> saveNewMemberKey(std::string_view dir, const std::string& key) {
  TRY(EnsureTelvoRuntimeGitIgnored(dir));
  std::string key_path = vrelconfig::WorktreeSigningKeyPath(dir);
  std::error_code ec;
  fs::create_directories(fs::path(key_path).parent_path(), ec);
  fs::permissions(fs::path(key_path).parent_path(), fs::perms::owner_all, ec);
  return vrelid::writePrivateKey(key_path, key);
}

struct identityFields {
  std::string stable_id;
  std::string address;
};

identityFields resolveIdentityFieldsForCert(std::string_view dir) {
  auto id = vrelconfig::LoadWorktreeIdentityFromDir(dir);
  if (!id) return {};
  return {base::Trimmed(id->identity.stable_id), base::Trimmed(id->identity.address)};
}

std::string resolveAliasFromIdentity(std::string_view dir) {
  auto id = vrelconfig::LoadWorktreeIdentityFromDir(dir);
  if (!id || base::IsBlank(id->identity.address)) return "";
  const std::string& a = id->identity.address;
  size_t slash = a.find('/');
  return slash == std::string::npos ? "" : a.substr(slash + 1);
}

// The record of a local invite is claimed by renaming it aside before the certificate is
// registered: only one redemption can win the rename. Before the rename the record names the
// certificate about to be registered, so that whatever becomes of this run, the next redemption
// knows what to revoke first. A redemption that ends with nothing registered, or whose
// certificate could not be kept on disk, puts the record back, so the invite can be used again.
struct claimedInvite {
  std::string record;   // the invite's own path
  std::string claimed;  // where the claimed record lies while it is redeemed
};

base::Result<claimedInvite> claimInviteRecord(const std::string& record) {
  claimedInvite c{record, record + ".redeeming"};
  base::KillPoint("claim invite " + record);
  std::error_code ec;
  fs::rename(c.record, c.claimed, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    return base::Fail(base::Errorf("invite not found (token may be invalid or expired): {}",
                                   base::Error::New("the invite was redeemed meanwhile")));
  }
  if (ec) return base::Fail(fmt::format("claim invite {}: {}", record, ec.message()));
  return c;
}

// Puts the record back, naming `pending` as the certificate a later redemption revokes first
// (none when empty); on failure says where it lies.
std::string releaseInviteRecord(const claimedInvite& c, vrelconfig::TeamInvite invite,
                                const std::string& pending) {
  std::error_code ec;
  fs::rename(c.claimed, c.record, ec);
  if (ec) {
    return fmt::format(
        "; the invite record could not be put back ({}): rename {} to {} to use the "
        "invite again",
        ec.message(), c.claimed, c.record);
  }
  if (invite.pending_certificate_id != pending) {
    // Should this fail, the record still names the certificate: the next redemption asks the
    // registry about it again, which does no harm.
    invite.pending_certificate_id = pending;
    (void)vrelconfig::SaveTeamInvite(invite);
  }
  if (!pending.empty()) {
    return "; the invite was kept: redeeming it again revokes that certificate first";
  }
  return "; the invite was not used and can be redeemed again";
}

// How long the undo of a failed redemption may take. It has a deadline of its own: the
// redemption's may have run out (that is often why it failed), or the user interrupted it.
constexpr auto kUndoLimit = std::chrono::seconds(15);

// Revokes a certificate of a redemption that did not keep it. Not found: the registry never
// took it, which is just as good.
base::Result<void> revokeUnkeptCertificate(const base::Context& ctx,
                                           vrelid::RegistryClient& registry,
                                           const std::string& registry_url,
                                           const std::string& domain, const std::string& team_name,
                                           const std::string& certificate_id,
                                           const std::string& team_key) {
  auto r =
      registry.RevokeCertificate(ctx, registry_url, domain, team_name, certificate_id, team_key);
  if (!r) {
    const auto* re = r.error().As<vrelid::RegistryError>();
    if (re == nullptr || re->status_code != 404) return base::Fail(r.error());
  }
  return {};
}

// The lock of one invite's redemptions. Its file goes when the redemption ends, so that locks of
// spent invites do not pile up in the invites folder.
class inviteLock {
 public:
  static base::Result<inviteLock> Take(const std::string& path) {
    inviteLock l;
    l.lock_ = TRY(base::LockExclusiveRemovable(path));
    return l;
  }
  inviteLock() = default;
  inviteLock(inviteLock&&) = default;
  inviteLock& operator=(inviteLock&&) = default;
  ~inviteLock() { (void)lock_.RemoveFile(); }

 private:
  base::FileLock lock_;
};

// A refusal after which the registry surely holds no certificate of this request.
bool registrySurelyRefused(const base::Error& err) {
  const auto* r = err.As<vrelid::RegistryError>();
  return r != nullptr && vrelid::IsDefiniteRefusalStatus(r->status_code);
}

// The folder of the directory's certificates, made now: a certificate the registry took must
// find a place on disk.
base::Result<void> ensureTeamCertificatesDir(std::string_view dir) {
  std::string certs = vrelconfig::TeamCertificatesDir(dir);
  std::error_code ec;
  fs::create_directories(certs, ec);
  if (ec || !fs::is_directory(certs, ec)) {
    return base::Fail(fmt::format("cannot store team certificates in {}: {}", certs,
                                  ec ? ec.message() : "not a directory"));
  }
  fs::permissions(certs, fs::perms::owner_all, fs::perm_options::replace, ec);
  return {};
}

base::Result<AcceptedTeamInvite> redeemClaimed(
    const base::Context& ctx, Report& report, std::string_view dir, vrelconfig::TeamInvite invite_v,
    const std::string& record, const std::string& domain, const std::string& team_name,
    const std::string& team_id, const std::string& team_key_v, vrelid::RegistryClient& registry,
    const std::string& registry_url, vrelid::TeamCertificate cert, bool registered,
    const std::string& alias, const vrelconfig::TeamInviteToken& decoded, bool* key_maybe_held);

base::Result<AcceptedTeamInvite> acceptLocalTeamInvite(const base::Context& parent, Report& report,
                                                       std::string_view dir, std::string_view token,
                                                       std::string_view alias_in,
                                                       std::string_view address_in) {
  vrelconfig::TeamInviteToken decoded = TRY(vrelconfig::DecodeInviteToken(token));
  std::string record = TRY(vrelconfig::TeamInvitePath(decoded.invite_id));
  // One redemption of an invite at a time, from the first read of its record to its removal.
  inviteLock lock = TRY(
      inviteLock::Take((fs::path(record).parent_path() / (decoded.invite_id + ".lock")).string()));
  auto invite = vrelconfig::LoadTeamInvite(decoded.invite_id);
  if (!invite) {
    // Under the lock a claimed record belongs to no running redemption: one was interrupted.
    // The record names the certificate it may have registered, which is revoked below before
    // the invite is used again.
    std::error_code ec;
    if (fs::exists(record + ".redeeming", ec)) {
      fs::rename(record + ".redeeming", record, ec);
      if (ec) {
        return base::Fail(fmt::format(
            "an earlier redemption of invite {} was interrupted; its record could not be put "
            "back ({}): rename {} to {} to use the invite again",
            decoded.invite_id, ec.message(), record + ".redeeming", record));
      }
      invite = vrelconfig::LoadTeamInvite(decoded.invite_id);
    }
  }
  if (!invite) {
    // Spent: by an earlier run here that finished, or by someone else.
    if (auto done = finishedRedemption(dir, vrelid::BuildTeamID(decoded.domain, decoded.team_name),
                                       alias_in)) {
      done->registry_url = base::Trimmed(decoded.registry_url);
      done->telvo_url = base::Trimmed(decoded.telvo_url);
      reportFinishedRedemption(report, *done);
      return *done;
    }
    return base::Fail(
        base::Errorf("invite not found (token may be invalid or expired): {}", invite.error()));
  }
  if (!vrelconfig::InviteSecretMatches(invite->secret, decoded.secret)) {
    return base::Fail("invalid invite token: secret mismatch");
  }
  std::string domain = vrelconfig::NormalizeDomain(invite->domain);
  std::string team_name = base::ToLowerASCII(base::TrimSpace(invite->team_name));
  std::string team_id = vrelid::BuildTeamID(domain, team_name);
  TRY(CheckTeamIDForPath(team_id));
  auto team_key = vrelconfig::LoadTeamKey(domain, team_name);
  if (!team_key) {
    return base::Fail(base::Errorf(
        "local team controller key for {} not found: {} (cross-machine joins should use `vrel id "
        "team request`, controller-side `vrel id team add-member`, then invitee-side `vrel id "
        "team fetch-cert`)",
        team_id, team_key.error()));
  }
  std::string new_key;  // made by this run, written once the local checks passed
  std::string member_did = TRY(resolveOrGenerateMemberDIDKey(dir, invite->ephemeral, &new_key));
  std::string alias = base::Trimmed(alias_in);
  if (alias.empty()) alias = resolveAliasFromIdentity(dir);
  if (alias.empty()) {
    return base::Fail(
        base::NewCLIError(2, "--alias is required (no identity found to derive alias from)"));
  }
  std::string lifetime;
  identityFields fields;
  if (invite->ephemeral) {
    lifetime = std::string(vrelid::kLifetimeEphemeral);
    if (!base::IsBlank(address_in)) {
      return base::Fail(base::NewCLIError(2, "--address is only valid for global invites"));
    }
  } else {
    lifetime = std::string(vrelid::kLifetimePersistent);
    fields = resolveIdentityFieldsForCert(dir);
    if (!base::IsBlank(address_in)) fields.address = base::Trimmed(address_in);
  }
  vrelid::RegistryClient registry = TRY(clientsetup::NewConfiguredRegistryClient());
  std::string registry_url = base::Trimmed(decoded.registry_url);
  if (registry_url.empty()) registry_url = base::Trimmed(registry.defaultRegistryURL());
  TRY(clientsetup::LoadOptionalWorktreeSigningKey(dir));
  base::Context ctx = parent.WithTimeout(kRedeemLimit);
  vrelid::TeamCertificate cert = TRY(vrelid::SignTeamCertificate(
      *team_key, team_id, member_did, fields.stable_id, fields.address, alias, "", lifetime));
  // One alias, one identity, one valid certificate: checked before the invite is claimed. A
  // member joining again with its key (after `team leave`, which is local) takes up the
  // certificate it still holds rather than giving its alias a second one.
  std::optional<vrelid::TeamCertificate> held = TRY(HeldCertificateForMember(
      ctx, registry, registry_url, domain, team_name, cert, vrelid::Ed25519PublicKeyOf(*team_key)));
  TRY(ValidateMemberAddressForCertificate(ctx, &registry, registry_url, fields.address,
                                          fields.stable_id, member_did));
  if (held) cert = *held;
  // The key is on disk before the registry may certify it. Until the registry could hold it,
  // a failure takes a key this run made away again, so that nothing stays behind.
  if (!new_key.empty()) TRY(saveNewMemberKey(dir, new_key));
  bool key_maybe_held = false;
  auto dropNewKey = [&] {
    if (new_key.empty() || key_maybe_held) return;
    std::error_code ec;
    fs::remove(vrelconfig::WorktreeSigningKeyPath(dir), ec);
    // The folders made for it go too when nothing else is in them.
    fs::remove(vrelconfig::TeamCertificatesDir(dir), ec);
    fs::remove(vrelconfig::WorktreeStateDir(dir), ec);
  };
  auto result = redeemClaimed(ctx, report, dir, *invite, record, domain, team_name, team_id,
                              *team_key, registry, registry_url, cert, held.has_value(), alias,
                              decoded, &key_maybe_held);
  if (!result) dropNewKey();
  return result;
}

// The redemption once the key is on disk: the earlier unfinished redemption undone, the record
// claimed, the certificate registered (unless `registered`: the member's valid one, taken up)
// and stored. `key_maybe_held` turns true once the registry may hold a certificate of the key.
base::Result<AcceptedTeamInvite> redeemClaimed(
    const base::Context& ctx, Report& report, std::string_view dir, vrelconfig::TeamInvite invite_v,
    const std::string& record, const std::string& domain, const std::string& team_name,
    const std::string& team_id, const std::string& team_key_v, vrelid::RegistryClient& registry,
    const std::string& registry_url, vrelid::TeamCertificate cert, bool registered,
    const std::string& alias, const vrelconfig::TeamInviteToken& decoded, bool* key_maybe_held) {
  vrelconfig::TeamInvite* invite = &invite_v;
  const std::string* team_key = &team_key_v;
  TRY(ensureTeamCertificatesDir(dir));

  // A certificate an earlier redemption may have registered and did not keep goes first, unless
  // it is the one this run takes up: then it is kept now.
  if (!base::IsBlank(invite->pending_certificate_id)) {
    std::string earlier = base::Trimmed(invite->pending_certificate_id);
    if (auto r = registered && earlier == base::Trimmed(cert.certificate_id)
                     ? base::Result<void>{}
                     : revokeUnkeptCertificate(ctx, registry, registry_url, domain, team_name,
                                               earlier, *team_key);
        !r) {
      return base::Fail(base::Errorf(
          "revoke certificate {} of an earlier unfinished redemption of this invite: {} (the "
          "invite was kept: redeem it again once the registry answers)",
          earlier, r.error()));
    }
    invite->pending_certificate_id.clear();
    TRY(vrelconfig::SaveTeamInvite(*invite));
  }
  // The record names the certificate before the registry may take it. One taken up is the
  // member's already: nothing of this redemption's to revoke.
  vrelconfig::TeamInvite naming = *invite;
  if (!registered) naming.pending_certificate_id = cert.certificate_id;
  TRY(vrelconfig::SaveTeamInvite(naming));
  claimedInvite claim = TRY(claimInviteRecord(record));
  // Undoes a registration whose outcome is unknown or whose certificate found no place on disk.
  // It runs on its own deadline, without the redemption's cancellation: an interrupted or
  // timed-out redemption is exactly the one to undo.
  auto undone = [&](const base::Error& cause) {
    if (registered) {
      return base::Error::Wrap(cause.Message() + releaseInviteRecord(claim, naming, ""), cause);
    }
    base::Context undo_ctx = base::Context::Background().WithTimeout(kUndoLimit);
    auto revoked = revokeUnkeptCertificate(undo_ctx, registry, registry_url, domain, team_name,
                                           cert.certificate_id, *team_key);
    if (revoked) {
      return base::Error::Wrap(cause.Message() + releaseInviteRecord(claim, naming, ""), cause);
    }
    return base::Error::Wrap(
        fmt::format("{}; certificate {} may be registered and revoking it failed ({}){}",
                    cause.Message(), cert.certificate_id, revoked.error().Message(),
                    releaseInviteRecord(claim, naming, cert.certificate_id)),
        cause);
  };
  if (auto r = registered ? base::Result<void>{}
                          : registry.RegisterCertificate(ctx, registry_url, domain, team_name,
                                                         &cert, *team_key);
      !r) {
    base::Error err = base::Errorf("register certificate at registry: {}", r.error());
    if (IsAliasInUseRefusal(r.error())) err = AliasInUseError(alias);
    if (registrySurelyRefused(r.error())) {
      return base::Fail(
          base::Error::Wrap(err.Message() + releaseInviteRecord(claim, naming, ""), err));
    }
    *key_maybe_held = true;
    return base::Fail(undone(err));
  }
  *key_maybe_held = true;
  auto cert_path = vrelconfig::SaveTeamCertificateForTeam(dir, team_id, cert);
  if (!cert_path) {
    return base::Fail(undone(base::Errorf("save team certificate: {}", cert_path.error())));
  }
  std::error_code ec;
  fs::remove(claim.claimed, ec);
  if (ec) {
    report.Warn(fmt::format("warning: failed to delete consumed invite {}: {}", invite->invite_id,
                            ec.message()));
  }
  AcceptedTeamInvite out;
  out.output = {"accepted", team_id, alias, *cert_path};
  out.certificate = std::move(cert);
  out.registry_url = registry_url;
  out.telvo_url = base::Trimmed(decoded.telvo_url);
  out.domain = domain;
  out.team_name = team_name;
  return out;
}

// ---- hosted redemption ----

// The key of a hosted accept is written before the service is asked, so that a reply lost
// after the single-use invite was consumed does not lose the identity the service admitted; a
// retry in the same directory reuses it.
struct pendingKey {
  vrelid::Keypair kp;
  bool created = false;  // written by this run
};

base::Result<pendingKey> hostedAcceptSigningKey(std::string_view dir) {
  TRY(EnsureTelvoRuntimeGitIgnored(dir));
  std::string key_path = vrelconfig::WorktreeSigningKeyPath(dir);
  base::Error stat_err = base::Error::New("");
  bool have_key = exists(key_path, &stat_err);
  if (!stat_err.Message().empty()) return base::Fail(stat_err);
  if (!have_key) {
    TRY(EnsureConnectTargetClean(dir));
    vrelid::Keypair kp = TRY(vrelid::GenerateKeypair());
    std::error_code ec;
    fs::create_directories(fs::path(key_path).parent_path(), ec);
    fs::permissions(fs::path(key_path).parent_path(), fs::perms::owner_all, ec);
    if (auto r = vrelid::writePrivateKey(key_path, kp.private_key); !r) {
      return base::Fail(base::Errorf("save pending hosted invite signing key: {}", r.error()));
    }
    return pendingKey{kp, true};
  }
  for (const vrelconfig::LayoutEntry& e :
       vrelconfig::WorktreeEntriesWith(vrelconfig::kRoleJoinGuard)) {
    std::string p = vrelconfig::WorktreeStatePath(dir, e.name);
    bool found = exists(p, &stat_err);
    if (!stat_err.Message().empty()) return base::Fail(stat_err);
    if (found)
      return base::Fail(base::NewCLIError(2, fmt::format("refusing to overwrite existing {}", p)));
  }
  auto key = vrelid::LoadSigningKey(key_path);
  if (!key) {
    return base::Fail(base::Errorf("load pending hosted invite signing key: {}", key.error()));
  }
  return pendingKey{vrelid::Keypair{publicKeyOf(*key), *key}, false};
}

base::Result<vrelid::TeamCertificate> validateHostedTeamInviteAcceptResponse(
    const vrelid::SpawnAcceptInviteResponse& reply, const std::string& did_key,
    const std::string& alias, const std::string& stable_id, const std::string& address,
    std::string* server_url) {
  auto server = NormalizeBootstrapServerURL(reply.server_url);
  if (!server) {
    return base::Fail(base::Errorf("invalid hosted team invite server_url: {}", server.error()));
  }
  if (base::IsBlank(reply.team_cert)) {
    return base::Fail("hosted team invite response is missing team_cert");
  }
  auto cert = vrelid::DecodeTeamCertificateHeader(base::Trimmed(reply.team_cert));
  if (!cert) {
    return base::Fail(base::Errorf("decode hosted team invite certificate: {}", cert.error()));
  }
  auto team_pub = vrelid::ExtractPublicKey(base::Trimmed(cert->team_did_key));
  if (!team_pub) {
    return base::Fail(base::Errorf("hosted team invite certificate has invalid team_did_key {}: {}",
                                   base::Quote(cert->team_did_key), team_pub.error()));
  }
  if (auto ok = vrelid::VerifyTeamCertificate(&*cert, *team_pub); !ok) {
    return base::Fail(base::Errorf(
        "hosted team invite certificate signature verification failed: {}", ok.error()));
  }
  if (base::Trimmed(cert->member_did_key) != did_key) {
    return base::Fail(fmt::format(
        "hosted team invite certificate member_did_key {} does not match generated did:key {}",
        base::Quote(base::Trimmed(cert->member_did_key)), base::Quote(did_key)));
  }
  if (base::Trimmed(cert->alias) != alias) {
    return base::Fail(
        fmt::format("hosted team invite certificate alias {} does not match requested alias {}",
                    base::Quote(base::Trimmed(cert->alias)), base::Quote(alias)));
  }
  bool global = !address.empty();
  std::string want_scope = global ? "global" : "local";
  std::string scope = CertificateIdentityScope(*cert);
  if (scope != want_scope) {
    return base::Fail(
        fmt::format("hosted team invite certificate identity_scope {} does not match {}",
                    base::Quote(scope), base::Quote(want_scope)));
  }
  if (!global) {
    if (!base::IsBlank(cert->member_did_vrel) || !base::IsBlank(cert->member_address)) {
      return base::Fail(
          "hosted local team invite certificate unexpectedly contains global identity fields");
    }
  } else {
    auto check = [&](std::string_view what, std::string_view found, std::string_view want,
                     std::string_view want_label) -> base::Result<void> {
      if (base::Trimmed(found) != want) {
        return base::Fail(fmt::format("{} {} does not match {} {}", what,
                                      base::Quote(base::Trimmed(found)), want_label,
                                      base::Quote(want)));
      }
      return {};
    };
    TRY(check("hosted team invite response stable_id", reply.stable_id, stable_id,
              "generated did:vrel"));
    TRY(check("hosted team invite response address", reply.address, address, "requested address"));
    TRY(check("hosted team invite certificate member_did_vrel", cert->member_did_vrel, stable_id,
              "generated did:vrel"));
    TRY(check("hosted team invite certificate member_address", cert->member_address, address,
              "requested address"));
  }
  // The team id names the certificate file: a hostile reply must not steer it elsewhere.
  TRY(CheckTeamIDForPath(cert->team_id));
  *server_url = *server;
  return *cert;
}

base::Result<AcceptedTeamInvite> acceptHostedTeamInvite(
    const base::Context& parent, Report& report, std::string_view dir, std::string_view token,
    std::string_view alias_in, std::string_view address_in, std::string_view service_in) {
  std::string alias = base::Trimmed(alias_in);
  std::string address = base::Trimmed(address_in);
  std::string name;
  if (!address.empty()) {
    size_t slash = address.find('/');
    if (slash == std::string::npos || base::IsBlank(address.substr(0, slash)) ||
        base::IsBlank(address.substr(slash + 1))) {
      return base::Fail(base::NewCLIError(
          2, fmt::format("invalid --address {}; expected <domain>/<name>", base::Quote(address))));
    }
    name = base::Trimmed(address.substr(slash + 1));
    if (!alias.empty() && alias != name) {
      return base::Fail(base::NewCLIError(
          2, fmt::format("--alias {} does not match global address name {}; omit --alias or use "
                         "--alias {}",
                         base::Quote(alias), base::Quote(name), name)));
    }
    alias = name;
  }
  if (alias.empty()) {
    return base::Fail(base::NewCLIError(2, "--alias is required for hosted team invites"));
  }
  bool global = !address.empty();
  std::string service = base::Trimmed(service_in);
  if (const char* env = std::getenv("TELVO_URL"); service.empty() && env != nullptr) {
    service = base::Trimmed(env);
  }
  if (service.empty()) service = std::string(vrelid::kDefaultHostedURL);
  service = TRY(NormalizeTelvoBaseURL(service));
  // The single-use token names no team here: a certificate under this alias naming the
  // directory's key is what an earlier run that finished left.
  if (auto done = finishedRedemption(dir, "", alias)) {
    done->telvo_url = service;
    reportFinishedRedemption(report, *done);
    return *done;
  }
  pendingKey pending = TRY(hostedAcceptSigningKey(dir));
  const vrelid::Keypair& kp = pending.kp;
  std::string did_key = vrelid::ComputeDIDKey(kp.public_key);
  auto client = TRY(vrelid::Client::NewWithIdentity(service, kp.private_key, did_key));

  vrelid::SpawnAcceptInviteRequest req;
  req.token = base::Trimmed(token);
  req.did = did_key;
  req.public_key = base::Base64Encode(kp.public_key, base::Base64::kStd);
  req.custody = "self";
  std::string stable_id;
  std::string registry_url;
  if (global) {
    stable_id = vrelid::ComputeStableID(kp.public_key);
    vrelid::RegistryClient registry = TRY(clientsetup::NewConfiguredRegistryClient());
    registry_url = base::Trimmed(registry.defaultRegistryURL());
    vrelid::AtomicAddressClaimFields fields;
    fields.operation = "claim_identity_address";
    fields.domain = address.substr(0, address.find('/'));
    fields.address_name = name;
    fields.did_vrel = stable_id;
    fields.current_did_key = did_key;
    fields.registry_url = registry_url;
    fields.identity_custody = "self";
    fields.namespace_custody = "hosted_custodial";
    auto proof = vrelid::BuildAtomicAddressClaimIdentityProof(kp.private_key, fields);
    if (!proof) {
      return base::Fail(
          base::Errorf("build hosted invite atomic address claim proof: {}", proof.error()));
    }
    req.name = name;
    req.lifetime = "persistent";
    req.identity_scope = "global";
    req.atomic_address_claim = vrelid::wire::Dump(vrelid::ToJSON(*proof));
  } else {
    req.alias = alias;
    req.lifetime = "ephemeral";
    req.identity_scope = "local";
  }
  base::Context ctx = parent.WithTimeout(kRedeemLimit);
  auto reply = client->AcceptSpawnInvite(ctx, &req);
  if (!reply) {
    // A refusal certified nothing: a key this run made goes, so that nothing stays behind. A
    // lost or failed reply keeps it: the service may have certified it, and the rerun asks
    // again with it.
    auto status = vrelid::HTTPStatusCode(reply.error());
    bool refused = status && *status >= 400 && *status < 500;
    if (refused && pending.created && !global) {
      std::error_code ec;
      fs::remove(vrelconfig::WorktreeSigningKeyPath(dir), ec);
      fs::remove(vrelconfig::WorktreeStateDir(dir), ec);
    }
    if (IsAliasInUseRefusal(reply.error())) return base::Fail(AliasInUseError(alias));
    if (!refused) {
      return base::Fail(base::Errorf(
          "accept hosted team invite: {} (the signing key stays in {}: the service may have "
          "admitted it; run the same accept-invite again to finish)",
          reply.error(), vrelconfig::WorktreeSigningKeyPath(dir)));
    }
    return base::Fail(base::Errorf("accept hosted team invite: {}", reply.error()));
  }
  std::string server_url;
  auto checked = validateHostedTeamInviteAcceptResponse(*reply, did_key, alias, stable_id, address,
                                                        &server_url);
  if (!checked) {
    // The service answered, so the invite is spent and a retry cannot reuse this key; a local
    // identity made by this run is removed so that a refused reply leaves nothing behind.
    if (pending.created && !global) {
      std::error_code ec;
      fs::remove(vrelconfig::WorktreeSigningKeyPath(dir), ec);
    }
    return base::Fail(checked.error());
  }
  vrelid::TeamCertificate cert = std::move(*checked);
  TRY(PersistLocalSigningKeyAndCertificate(dir, kp.private_key, &cert));
  if (global) {
    vrelconfig::WorktreeIdentity id;
    id.did = did_key;
    id.stable_id = stable_id;
    id.address = address;
    id.custody = "self";
    id.lifetime = "persistent";
    id.registry_url = registry_url;
    id.registry_status = "registered";
    id.created_at = base::FormatRFC3339(base::SystemNow());
    TRY(vrelconfig::SaveWorktreeIdentityTo(vrelconfig::IdentityFile(dir), id));
  }
  AcceptedTeamInvite out;
  std::string team_id = base::Trimmed(cert.team_id);
  out.output = {"accepted", team_id, base::Trimmed(cert.alias),
                vrelconfig::TeamCertificateRelativePath(team_id)};
  out.certificate = std::move(cert);
  out.telvo_url = server_url;
  out.domain = base::Trimmed(reply->namespace_domain);
  out.team_name = base::Trimmed(reply->team_slug);
  return out;
}

}  // namespace

base::Result<void> ValidateMemberAddressForCertificate(
    const base::Context& ctx, vrelid::RegistryClient* client, std::string_view registry_url_in,
    std::string_view address_in, std::string_view did_vrel_in, std::string_view did_key_in) {
  std::string address = base::Trimmed(address_in);
  if (address.empty()) return {};
  std::string did_vrel = base::Trimmed(did_vrel_in);
  std::string did_key = base::Trimmed(did_key_in);
  if (did_vrel.empty()) {
    return base::Fail(base::NewCLIError(
        2, fmt::format("member address {} requires member_did_vrel", base::Quote(address))));
  }
  if (did_key.empty()) {
    return base::Fail(base::NewCLIError(
        2, fmt::format("member address {} requires member_did_key", base::Quote(address))));
  }
  if (client == nullptr) return base::Fail("registry client is required");
  std::string registry_url = base::Trimmed(registry_url_in);
  if (registry_url.empty()) registry_url = base::Trimmed(client->defaultRegistryURL());
  ParsedAddress parsed = TRY(ParseMemberAddress(address));
  auto record = client->GetNamespaceAddressAt(ctx, registry_url, parsed.domain, parsed.name);
  if (!record) {
    return base::Fail(base::Errorf("validate member address {}: {}", address, record.error()));
  }
  std::string found = base::Trimmed(record->did_vrel);
  if (found != did_vrel) {
    return base::Fail(
        fmt::format("member address {} belongs to {}, not {}", address, found, did_vrel));
  }
  std::string current = base::Trimmed(record->current_did_key);
  if (current.empty()) {
    return base::Fail(
        fmt::format("member address {} registry record is missing current_did_key", address));
  }
  if (current != did_key) {
    return base::Fail(
        fmt::format("member address {} resolves to did:key {}, not {}", address, current, did_key));
  }
  return {};
}

base::Result<CreatedInvite> CreateTeamInviteToken(std::string_view domain_in,
                                                  std::string_view team_in,
                                                  std::string_view registry_url,
                                                  std::string_view service_url, bool ephemeral) {
  std::string domain = vrelconfig::NormalizeDomain(domain_in);
  std::string team = base::ToLowerASCII(base::TrimSpace(team_in));
  if (domain.empty()) return base::Fail("domain is required");
  if (team.empty()) return base::Fail("team is required");
  TRY(CheckTeamIDForPath(vrelid::BuildTeamID(domain, team)));
  if (!TRY(vrelconfig::TeamKeyExists(domain, team))) {
    return base::Fail(base::NewCLIError(
        2, fmt::format("no team key for {}/{}; run `vrel id team create` first", domain, team)));
  }
  vrelconfig::TeamInvite invite;
  invite.invite_id = TRY(vrelid::GenerateUUID4());
  invite.domain = domain;
  invite.team_name = team;
  invite.ephemeral = ephemeral;
  invite.secret = TRY(vrelconfig::GenerateInviteSecret());
  invite.registry_url = base::Trimmed(registry_url);
  invite.telvo_url = base::Trimmed(service_url);
  invite.created_at = base::FormatRFC3339(base::SystemNow());
  TRY(vrelconfig::SaveTeamInvite(invite));
  return CreatedInvite{invite.invite_id, TRY(vrelconfig::EncodeInviteToken(invite))};
}

base::Result<CreatedInvite> CreateHostedTeamInviteToken(
    const base::Context& parent, const clientsetup::SelectionOptions& selection,
    std::string_view dir, std::string_view team_id, bool local) {
  if (!local)
    return base::Fail(base::NewCLIError(2, "--global is not supported for hosted team invites"));
  auto sel =
      clientsetup::ResolveClientSelectionForDirWithTeamOverride(parent, selection, dir, team_id);
  if (!sel) {
    return base::Fail(base::Errorf(
        "no local team controller key for {} and cloud-hosted invite authority is unavailable: {}",
        team_id, sel.error()));
  }
  vrelid::SpawnCreateInviteRequest req;
  req.access_mode = "open";
  req.max_uses = 1;
  base::Context ctx = parent.WithTimeout(kRedeemLimit);
  auto reply = sel->client->CreateSpawnInvite(ctx, &req);
  if (!reply) return base::Fail(base::Errorf("create hosted team invite: {}", reply.error()));
  if (base::IsBlank(reply->token))
    return base::Fail("hosted team invite response is missing token");
  // Both are printed, the token inside a command line to paste: only their own forms pass.
  auto token = vrelid::InviteToken::Parse(reply->token);
  if (!token) return base::Fail(base::Errorf("hosted team invite response: {}", token.error()));
  std::string invite_id = base::Trimmed(reply->invite_id);
  if (!invite_id.empty()) {
    auto id = vrelid::InviteID::Parse(invite_id);
    if (!id) return base::Fail(base::Errorf("hosted team invite response: {}", id.error()));
  }
  return CreatedInvite{invite_id, token->String()};
}

base::Result<AcceptedTeamInvite> AcceptTeamInviteWithDetails(const base::Context& ctx,
                                                             const InviteRedeemOptions& o,
                                                             Report& report) {
  const std::string& alias = o.alias;
  const std::string& token = o.token;
  TRY(base::RefuseControlCharacters("alias", alias));
  if (!base::IsBlank(alias)) {
    if (auto checked = vrelid::Alias::Parse(alias); !checked) {
      return base::Fail(
          base::NewCLIError(2, fmt::format("--alias: {}", checked.error().Message())));
    }
  }
  if (auto checked = vrelid::InviteToken::Parse(token); !checked) {
    return base::Fail(base::NewCLIError(2, checked.error().Message()));
  }
  if (vrelid::IsHostedSpawnInviteToken(token)) {
    return acceptHostedTeamInvite(ctx, report, o.dir, token, alias, o.address,
                                  o.hosted_service_url);
  }
  return acceptLocalTeamInvite(ctx, report, o.dir, token, alias, o.address);
}

base::Result<void> RevokeAcceptedTeamCertificate(const base::Context& parent,
                                                 const AcceptedTeamInvite* accepted) {
  if (accepted == nullptr || base::IsBlank(accepted->certificate.certificate_id)) return {};
  vrelid::RegistryClient registry = TRY(clientsetup::NewConfiguredRegistryClient());
  std::string registry_url = base::Trimmed(accepted->registry_url);
  if (!registry_url.empty()) {
    if (auto r = registry.SetFallbackRegistryURL(registry_url); !r) {
      return base::Fail(
          base::Errorf("invalid registry url {}: {}", base::Quote(registry_url), r.error()));
    }
  } else {
    registry_url = base::Trimmed(registry.defaultRegistryURL());
  }
  auto team_key = vrelconfig::LoadTeamKey(accepted->domain, accepted->team_name);
  if (!team_key) {
    return base::Fail(base::Errorf("load team key for {}/{}: {}", accepted->domain,
                                   accepted->team_name, team_key.error()));
  }
  // An undo: its own deadline, not the cancelled or expired one of what it undoes.
  (void)parent;
  base::Context ctx = base::Context::Background().WithTimeout(kUndoLimit);
  if (auto r = registry.RevokeCertificate(ctx, registry_url, accepted->domain, accepted->team_name,
                                          accepted->certificate.certificate_id, *team_key);
      !r) {
    return base::Fail(
        base::Errorf("revoke certificate {}: {}", accepted->certificate.certificate_id, r.error()));
  }
  return {};
}

base::Error RollbackAddedTeamCertificate(const base::Context& ctx, std::string_view dir,
                                         const AcceptedTeamInvite& accepted, base::Error cause) {
  auto revoked = RevokeAcceptedTeamCertificate(ctx, &accepted);
  if (!base::IsBlank(accepted.output.cert_path)) {
    std::error_code ec;
    fs::remove(vrelconfig::WorktreeStatePath(dir, base::Trimmed(accepted.output.cert_path)), ec);
  }
  if (revoked) return cause;
  return base::Error::Wrap(
      fmt::format("{} (rollback revoke failed: {})", cause.Message(), revoked.error().Message()),
      cause);
}

}  // namespace workspace
