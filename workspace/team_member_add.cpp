#include "workspace/team_member_add.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/cli_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "clientsetup/client.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifier_types.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_client.h"
#include "workspace/identity_rotate_certs.h"
#include "workspace/invite_redeem.h"
#include "workspace/membership.h"
#include "workspace/team_admin.h"
#include "workspace/team_alias.h"

namespace workspace {

namespace {

struct memberIdentity {
  std::string did_key, did_vrel, address, alias;
};

// The flags that must come together, checked before anything is read.
base::Result<void> checkAddMemberFlags(const TeamAddMemberOptions& o, std::string_view team,
                                       std::string_view domain) {
  std::string member = base::Trimmed(o.member), did = base::Trimmed(o.did);
  std::string alias = base::Trimmed(o.alias), did_vrel = base::Trimmed(o.did_vrel);
  std::string address = base::Trimmed(o.address);
  TRY(base::RefuseControlCharacters("alias", alias));
  if (auto checked = vrelid::Alias::Parse(alias); !alias.empty() && !checked) {
    return base::Fail(base::UsageErrorf("--alias: {}", checked.error().Message()));
  }
  if (team.empty()) return base::Fail(base::UsageErrorf("--team is required"));
  if (domain.empty()) return base::Fail(base::UsageErrorf("--namespace is required"));
  if (member.empty() && did.empty()) {
    return base::Fail(base::UsageErrorf("one of --member or --did is required"));
  }
  if (!member.empty() && !did.empty()) {
    return base::Fail(base::UsageErrorf("--member and --did are mutually exclusive"));
  }
  if (!did.empty()) {
    if (alias.empty()) return base::Fail(base::UsageErrorf("--alias is required when using --did"));
    if (!address.empty() && o.lifetime != "persistent") {
      return base::Fail(base::UsageErrorf("--address requires --global when using --did"));
    }
    if (!address.empty() && did_vrel.empty()) {
      return base::Fail(base::UsageErrorf("--did-vrel is required when --address is set"));
    }
  }
  return {};
}

// The member's keys: a member address is resolved at the registry; a did:key given by hand has
// its claimed address checked there.
base::Result<memberIdentity> resolveMember(const base::Context& ctx, vrelid::RegistryClient& client,
                                           const std::string& registry_url,
                                           const TeamAddMemberOptions& o) {
  std::string member = base::Trimmed(o.member);
  if (!member.empty()) {
    ParsedAddress parsed = TRY(ParseMemberAddress(member));
    auto record = client.GetNamespaceAddressAt(ctx, registry_url, parsed.domain, parsed.name);
    if (!record) {
      return base::Fail(base::Errorf("resolve member address {}: {}", member, record.error()));
    }
    return memberIdentity{base::Trimmed(record->current_did_key), base::Trimmed(record->did_vrel),
                          member, parsed.name};
  }
  std::string did = base::Trimmed(o.did), did_vrel = base::Trimmed(o.did_vrel);
  std::string address = base::Trimmed(o.address);
  TRY(ValidateMemberAddressForCertificate(ctx, &client, registry_url, address, did_vrel, did));
  return memberIdentity{did, did_vrel, address, base::Trimmed(o.alias)};
}

// The team's valid certificates under `alias` (any letter case); none when the registry does
// not know the team yet.
base::Result<std::vector<vrelid::RegistryCertificate>> aliasCertificates(
    const base::Context& ctx, vrelid::RegistryClient& client, const std::string& registry_url,
    const std::string& domain, const std::string& team, const std::string& alias) {
  std::vector<vrelid::RegistryCertificate> out;
  auto certs = client.ListCertificates(ctx, registry_url, domain, team, true);
  if (!certs) {
    const auto* re = certs.error().As<vrelid::RegistryError>();
    if (re != nullptr && re->status_code == 404) return out;
    return base::Fail(base::Errorf("check alias {} in the team: {}",
                                   base::Quote(base::Trimmed(alias)), certs.error()));
  }
  for (auto& c : *certs) {
    if (base::IsBlank(c.revoked_at) &&
        base::EqualFoldASCII(base::Trimmed(c.alias), base::Trimmed(alias))) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

// The valid certificate the member's consent renews: the one it names, for the team, alias and
// key the consent names, where the new key is the one being certified.
base::Result<const vrelid::RegistryCertificate*> consentedCertificate(
    const vrelid::KeyRenewalConsent& consent, const std::string& team_id, const memberIdentity& m,
    const std::vector<vrelid::RegistryCertificate>& held) {
  auto consent_team = vrelid::ParseTeamID(consent.team_id);
  if (!consent_team || vrelid::BuildTeamID(consent_team->domain, consent_team->name) != team_id) {
    return base::Fail(base::UsageErrorf("--renewal-consent is for team {}, not {}",
                                        base::Quote(consent.team_id), team_id));
  }
  if (!base::EqualFoldASCII(base::Trimmed(consent.alias), m.alias)) {
    return base::Fail(base::UsageErrorf("--renewal-consent is for alias {}, not {}",
                                        base::Quote(consent.alias), m.alias));
  }
  if (base::Trimmed(consent.new_member_did_key) != m.did_key) {
    return base::Fail(base::UsageErrorf("--renewal-consent names the new key {}, not {}",
                                        base::Quote(consent.new_member_did_key), m.did_key));
  }
  for (const auto& c : held) {
    if (base::Trimmed(c.certificate_id) == consent.previous_certificate_id &&
        base::Trimmed(c.member_did_key) == consent.previous_member_did_key) {
      return &c;
    }
  }
  return base::Fail(base::Errorf(
      "the certificate the consent renews, {} of {}, is not a valid certificate of alias {} in "
      "team {}: the team must add the member again",
      base::Quote(consent.previous_certificate_id), base::Quote(consent.previous_member_did_key),
      m.alias, team_id));
}

}  // namespace

base::Result<TeamAddMemberResult> AddTeamMember(const base::Context& parent,
                                                const TeamAddMemberOptions& o) {
  std::string team = base::ToLowerASCII(base::TrimSpace(o.team));
  std::string domain = vrelconfig::NormalizeDomain(o.ns);
  TRY(checkAddMemberFlags(o, team, domain));
  std::string team_id = vrelid::BuildTeamID(domain, team);
  auto team_key = vrelconfig::LoadTeamKey(domain, team);
  if (!team_key) return base::Fail(TeamKeyLoadError(team_id, domain, team_key.error()));
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  vrelid::RegistryClient client = TRY(clientsetup::NewConfiguredRegistryClient());
  std::string registry_url = base::Trimmed(client.defaultRegistryURL());
  std::optional<vrelid::KeyRenewalConsent> consent;
  if (!base::IsBlank(o.renewal_consent)) {
    auto decoded = vrelid::DecodeKeyRenewalConsent(o.renewal_consent);
    if (!decoded) return base::Fail(base::UsageErrorf("--renewal-consent: {}", decoded.error()));
    consent = *decoded;
  }
  memberIdentity m = TRY(resolveMember(ctx, client, registry_url, o));
  std::string lifetime = base::IsBlank(o.member) ? o.lifetime : "persistent";
  std::vector<vrelid::RegistryCertificate> held =
      TRY(aliasCertificates(ctx, client, registry_url, domain, team, m.alias));
  std::optional<vrelid::CertificateRenewalProof> proof;
  std::string scope;
  if (consent) {
    const vrelid::RegistryCertificate* renewed =
        TRY(consentedCertificate(*consent, team_id, m, held));
    // The new certificate keeps what the renewed one says of the member: only the key changes.
    m.did_vrel = base::Trimmed(renewed->member_did_vrel);
    m.address = base::Trimmed(renewed->member_address);
    scope = base::Trimmed(renewed->identity_scope);
    lifetime.clear();
    proof = vrelid::CertificateRenewalProof{base::Trimmed(renewed->certificate_id), "",
                                            consent->signature};
  }
  vrelid::TeamCertificate cert = TRY(vrelid::SignTeamCertificate(
      *team_key, team_id, m.did_key, m.did_vrel, m.address, m.alias, scope, lifetime));
  TeamAddMemberResult out{team_id, domain, team, m.did_key, m.address, cert.certificate_id, {}, ""};
  std::optional<vrelid::TeamCertificate> kept;
  if (!consent) {
    kept = TRY(HeldCertificateForMember(ctx, client, registry_url, domain, team, cert,
                                        vrelid::Ed25519PublicKeyOf(*team_key)));
  }
  if (kept) {
    // The member holds a valid certificate saying all this already: it stays the alias's one.
    out.certificate_id = base::Trimmed(kept->certificate_id);
    out.kept = true;
  } else {
    if (auto r = client.RegisterCertificate(ctx, registry_url, domain, team, &cert, *team_key,
                                            proof ? &*proof : nullptr);
        !r) {
      if (IsAliasInUseRefusal(r.error())) return base::Fail(AliasInUseError(m.alias));
      return base::Fail(base::Errorf("register certificate: {}", r.error()));
    }
    out.renewed = proof.has_value();
    // The registry keeps one valid certificate per alias: the member's earlier ones under it
    // were replaced by this one.
    for (const auto& c : held) {
      out.revoked.push_back({base::Trimmed(c.certificate_id), base::Trimmed(c.member_did_key)});
    }
  }
  // A member that rotated its signing key gets a certificate for the new key here; the ones for
  // its earlier keys must stop opening the team. Only the registry's current key of the identity
  // replaces them, so a stale key given by hand revokes nothing; and a certificate naming the
  // current key keeps working (a renewal of a member that never rotated, or a rerun).
  if (!m.did_vrel.empty()) {
    auto current = client.ResolveKeyAt(ctx, registry_url, m.did_vrel);
    if (!current) {
      out.revoke_warning = fmt::format(
          "could not check the current key of {} to revoke its earlier certificates: {}",
          m.did_vrel, current.error().Message());
    } else if (base::Trimmed(current->current_did_key) == m.did_key) {
      auto revoked =
          RevokeOtherMemberCertificates(ctx, client, registry_url, domain, team, *team_key,
                                        m.did_vrel, m.did_key, out.certificate_id);
      if (revoked) {
        out.revoked.insert(out.revoked.end(), revoked->begin(), revoked->end());
      } else {
        out.revoke_warning = fmt::format("could not revoke the earlier certificates of {}: {}",
                                         m.did_vrel, revoked.error().Message());
      }
    }
  }
  return out;
}

}  // namespace workspace
