/*
 * Turns a signing key into an account on the hosted service and stores the result in a directory.
 * Provisioning derives the identifiers from the key, registers the did:vrel when the identity is
 * global, sends the sign-up, and puts the reply through the validator before copying fields into
 * the returned HostedIdentity. Persisting is a separate call that takes that struct; it does not
 * save the api_key, which stays with the caller.
 */
#include "workspace/setup_hosted_signup.h"

#include <fmt/format.h>

#include <chrono>

#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/client.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_types.h"

namespace workspace {

// The reply and its certificate are checked before anything is stored: the member key and ids
// must be ours and the certificate must carry a valid signature of the team key it names.
base::Result<vrelid::TeamCertificate> ValidateHostedSignupResponse(
    const vrelid::CliSignupResponse& r, const std::string& did_key, const std::string& did_vrel,
    const std::string& alias) {
  // Both sides are blank for a local identity, so a reply that names a did:vrel for one fails
  // here.
  if (base::Trimmed(r.did_vrel) != base::Trimmed(did_vrel)) {
    return base::Fail(fmt::format("hosted signup returned did_vrel {}, expected {}",
                                  base::Quote(base::Trimmed(r.did_vrel)),
                                  base::Quote(base::Trimmed(did_vrel))));
  }
  // A reply may leave its alias blank; the certificate's alias is compared further down without
  // that allowance.
  if (!base::IsBlank(r.alias) && base::Trimmed(r.alias) != base::Trimmed(alias)) {
    return base::Fail(fmt::format("hosted signup returned alias {}, expected {}",
                                  base::Quote(base::Trimmed(r.alias)),
                                  base::Quote(base::Trimmed(alias))));
  }
  auto cert = vrelid::DecodeTeamCertificateHeader(base::Trimmed(r.certificate));
  if (!cert) return base::Fail(base::Errorf("decode hosted signup certificate: {}", cert.error()));
  // Key, did:vrel and alias in the certificate are compared exactly, while the fields of the reply
  // are trimmed first.
  if (cert->member_did_key != did_key) {
    return base::Fail(fmt::format("hosted signup certificate member_did_key {} does not match {}",
                                  base::Quote(cert->member_did_key), base::Quote(did_key)));
  }
  if (cert->member_did_vrel != did_vrel) {
    return base::Fail(fmt::format("hosted signup certificate member_did_vrel {} does not match {}",
                                  base::Quote(cert->member_did_vrel), base::Quote(did_vrel)));
  }
  // Two blank addresses pass this comparison, so the next two checks decide whether blank is
  // right: refused for a global identity, required for a local one.
  if (base::Trimmed(r.member_address) != base::Trimmed(cert->member_address)) {
    return base::Fail(fmt::format(
        "hosted signup certificate member_address {} does not match response member_address {}",
        base::Quote(base::Trimmed(cert->member_address)),
        base::Quote(base::Trimmed(r.member_address))));
  }
  // The kind of identity is read from did_vrel alone, so a caller must pass it empty for a local
  // identity and filled for a global one.
  bool global = !did_vrel.empty();
  if (global && base::IsBlank(cert->member_address)) {
    return base::Fail("hosted signup response missing member_address for global identity");
  }
  if (!global && !base::IsBlank(cert->member_address)) {
    return base::Fail(
        fmt::format("hosted signup response returned member_address {} for local identity",
                    base::Quote(base::Trimmed(cert->member_address))));
  }
  if (cert->alias != alias) {
    return base::Fail(fmt::format("hosted signup certificate alias {} does not match {}",
                                  base::Quote(cert->alias), base::Quote(alias)));
  }
  if (base::Trimmed(r.team_id) != base::Trimmed(cert->team_id)) {
    return base::Fail(
        fmt::format("hosted signup certificate team {} does not match response team_id {}",
                    base::Quote(cert->team_id), base::Quote(r.team_id)));
  }
  // Decoding the team key first gives a malformed team_did_key its own message, before the
  // signature is tried with it.
  auto team_pub = vrelid::ExtractPublicKey(base::Trimmed(cert->team_did_key));
  if (!team_pub) {
    return base::Fail(base::Errorf("hosted signup certificate has invalid team_did_key {}: {}",
                                   base::Quote(cert->team_did_key), team_pub.error()));
  }
  if (auto ok = vrelid::VerifyTeamCertificate(&*cert, *team_pub); !ok) {
    return base::Fail(
        base::Errorf("hosted signup certificate signature verification failed: {}", ok.error()));
  }
  return *cert;
}

// One key per wizard run: a username taken during sign-up is retried with the same key, so an
// identity is registered once however many names are tried.
base::Result<HostedIdentity> ProvisionHostedIdentity(const base::Context& base_ctx,
                                                     const HostedSignupRequest& r,
                                                     NewSigningKeyFile* key_file) {
  const vrelid::Keypair& key = r.key;
  const std::string& registry_url = r.registry_url;
  const std::string& alias = r.alias;
  const bool global = r.global;
  vrelid::RegistryClient registry = TRY(clientsetup::NewConfiguredRegistryClient());
  // Set before defaultRegistryURL() is read, since that value is both where the identity is
  // registered and the registry_url kept in the result. A blank URL leaves the client as
  // configured.
  if (!base::IsBlank(registry_url)) TRY(registry.SetFallbackRegistryURL(registry_url));
  HostedIdentity h;
  h.private_key = key.private_key;
  h.did_key = vrelid::ComputeDIDKey(key.public_key);
  if (global) h.did_vrel = vrelid::ComputeStableID(key.public_key);
  // Registration and sign-up share this one 30-second limit, so a slow registration leaves less
  // time for the sign-up.
  base::Context ctx = base_ctx.WithTimeout(std::chrono::seconds(30));
  // The did:vrel is derived from the key itself: registering it claims no name, so only the
  // sign-up below binds the key.
  if (global) {
    auto reg = registry.RegisterIdentity(ctx, registry.defaultRegistryURL(), h.did_key, h.did_vrel,
                                         key.private_key);
    if (!reg) {
      // An existing registration is accepted when it holds this same did:key, which is what a
      // second attempt with another username meets. A different key, or any other error, ends the
      // call before the sign-up is sent.
      const auto* already = reg.error().As<vrelid::AlreadyRegisteredError>();
      if (already == nullptr || base::Trimmed(already->existing_did_key) != h.did_key) {
        return base::Fail(reg.error());
      }
    }
  }
  vrelid::CliSignupRequest req{r.username, h.did_key, h.did_vrel, alias,
                               base::Trimmed(r.inbound_mode)};
  // Sending() comes just before the request and Bound() only after the reply has passed
  // validation. A lost reply, a taken username or a certificate that fails a check therefore
  // returns with Sending() called and Bound() not.
  if (key_file != nullptr) key_file->Sending();
  vrelid::CliSignupResponse reply =
      TRY(vrelid::CliSignup(ctx, r.onboarding, &req, key.private_key));
  h.cert = TRY(ValidateHostedSignupResponse(reply, h.did_key, h.did_vrel, alias));
  if (key_file != nullptr) key_file->Bound();
  // Checked after Bound() because the valid certificate already ties the key to the account; a
  // missing api_key fails the call without changing that.
  if (base::IsBlank(reply.api_key)) return base::Fail("hosted signup response missing api_key");
  h.address = base::Trimmed(h.cert.member_address);
  h.registry_url = base::Trimmed(registry.defaultRegistryURL());
  h.api_key = base::Trimmed(reply.api_key);
  return h;
}

base::Result<void> PersistHostedIdentity(const std::string& dir, const HostedIdentity& h,
                                         bool global) {
  // The key and certificate go first, and a local identity is complete with them. If the identity
  // file then fails to save, they stay in the directory.
  TRY(PersistLocalSigningKeyAndCertificate(dir, h.private_key, &h.cert));
  if (!global) return {};
  vrelconfig::WorktreeIdentity id;
  id.did = h.did_key;
  id.stable_id = h.did_vrel;
  id.address = h.address;
  id.custody = "self";
  id.lifetime = "persistent";
  id.registry_url = h.registry_url;
  id.registry_status = "registered";
  // This is the time of saving, not of registration.
  id.created_at = base::FormatRFC3339(base::SystemNow());
  return vrelconfig::SaveWorktreeIdentityTo(vrelconfig::IdentityFile(dir), id);
}

}  // namespace workspace
