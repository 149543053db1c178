// The registry's teams, their visibility, and the certificates they issue and revoke.
#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "stack/field_bounds.h"
#include "stack/registry_fields.h"
#include "stack/registry_state.h"
#include "stack/signed_layouts.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/url.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/registry_claim.h"
#include "vrelid/registry/registry_request.h"
#include "vrelid/registry/registry_types.h"

namespace stack {

using namespace registry_internal;

Registry::Team* RegistryHandlers::team(const std::string& domain, const std::string& name) {
  r.touchTeam(domain, base::ToLowerASCII(name));
  auto it = r.teams_.find({domain, base::ToLowerASCII(name)});
  return it == r.teams_.end() ? nullptr : &it->second;
}

void RegistryHandlers::createTeam() {
  const std::string domain = fields::Domain(c.params[0]);
  Registry::Namespace* n = ns(domain);
  if (n == nullptr) return Refuse(c.res, 404, "namespace not registered");
  std::string name = vrelid::wire::TextOr(body, "name");
  if (base::Trimmed(name).empty() || name.find_first_of("/:") != std::string::npos) {
    return Refuse(c.res, 400, "team name must be non-empty and hold no '/' or ':'");
  }
  if (auto refusal = fields::TeamNameRefusal(name)) return Refuse(c.res, 400, *refusal);
  if (!checkMutation({{"domain", domain}, {"operation", "create_team"}, {"name", name}},
                     n->controller_did, "namespace controller"))
    return;
  std::string team_key = vrelid::wire::TextOr(body, "team_did_key");
  if (!ValidDIDKey(team_key)) return Refuse(c.res, 400, "team_did_key is not a valid did:key");
  std::string visibility = vrelid::wire::TextOr(body, "visibility");
  if (visibility.empty()) visibility = "private";
  if (visibility != "private" && visibility != "public") {
    return Refuse(c.res, 400, "visibility must be 'public' or 'private'");
  }
  if (team(domain, name) != nullptr) {
    return Refuse(c.res, 409,
                  fmt::format("team {} already exists", vrelid::BuildTeamID(domain, name)));
  }
  const size_t teams = static_cast<size_t>(
      std::distance(r.teams_.lower_bound({domain, ""}), r.teams_.lower_bound({domain + '\0', ""})));
  if (teams >= r.bound(kMaxTeamsPerNamespace)) {
    return Refuse(c.res, 429,
                  fmt::format("namespace {} has {} teams, the most one namespace may have at once; "
                              "deleting one frees its room",
                              domain, teams));
  }
  Registry::Team t{vrelid::BuildTeamID(domain, name),
                   domain,
                   name,
                   vrelid::wire::TextOr(body, "display_name"),
                   team_key,
                   visibility,
                   nowText(),
                   {}};
  r.teams_[{domain, base::ToLowerASCII(name)}] = t;
  return Reply(c.res, 201, teamJSON(t));
}

void RegistryHandlers::getTeam() {
  const std::string domain = fields::Domain(c.params[0]);
  const std::string name = c.params[1];
  Registry::Team* t = team(domain, name);
  if (t == nullptr) return Refuse(c.res, 404, "team not found");
  return Reply(c.res, 200, teamJSON(*t));
}

void RegistryHandlers::setVisibility() {
  const std::string domain = fields::Domain(c.params[0]);
  const std::string name = c.params[1];
  Registry::Team* t = team(domain, name);
  if (t == nullptr) return Refuse(c.res, 404, "team not found");
  std::string visibility = vrelid::wire::TextOr(body, "visibility");
  if (visibility != "private" && visibility != "public") {
    return Refuse(c.res, 400, "visibility must be 'public' or 'private'");
  }
  if (!checkMutation({{"domain", domain},
                      {"operation", "set_team_visibility"},
                      {"team_name", name},
                      {"visibility", visibility}},
                     t->team_did_key, "team key"))
    return;
  t->visibility = visibility;
  return Reply(c.res, 200, teamJSON(*t));
}

void RegistryHandlers::deleteTeam() {
  const std::string domain = fields::Domain(c.params[0]);
  const std::string name = c.params[1];
  Registry::Namespace* n = ns(domain);
  Registry::Team* t = team(domain, name);
  if (n == nullptr || t == nullptr) return Refuse(c.res, 404, "team not found");
  if (!checkMutation({{"domain", domain}, {"operation", "delete_team"}, {"team_name", name}},
                     n->controller_did, "namespace controller"))
    return;
  // A team is deleted only once every certificate it issued is revoked.
  for (const auto& [id, cert] : t->certificates) {
    if (cert.revoked_at.empty()) {
      return Refuse(c.res, 409, "team has active certificates; revoke them first");
    }
  }
  r.touchTeamAndCertificates(domain, base::ToLowerASCII(name));
  r.teams_.erase({domain, base::ToLowerASCII(name)});
  return Reply(c.res, 200, json{{"deleted", true}});
}

void RegistryHandlers::registerCertificate() {
  const std::string domain = fields::Domain(c.params[0]);
  const std::string name = c.params[1];
  Registry::Team* t = team(domain, name);
  if (t == nullptr) return Refuse(c.res, 404, "team not found");
  std::string id = vrelid::wire::TextOr(body, "certificate_id");
  if (base::Trimmed(id).empty()) return Refuse(c.res, 400, "certificate_id is required");
  if (!checkMutation({{"domain", domain},
                      {"operation", "register_certificate"},
                      {"team_name", name},
                      {"certificate_id", id}},
                     t->team_did_key, "team key"))
    return;
  std::string header = vrelid::wire::TextOr(body, "certificate");
  if (base::Trimmed(header).empty()) return Refuse(c.res, 400, "certificate is required");
  auto cert = layouts::VerifyCertificateHeader(base::Trimmed(header));
  if (!cert) return Refuse(c.res, 400, cert.error().Message());
  if (cert->team_did_key != t->team_did_key) {
    return Refuse(c.res, 400, "certificate is not issued by this team's key");
  }
  if (auto refusal = fields::AliasRefusal(cert->alias)) return Refuse(c.res, 400, *refusal);
  auto cert_team = vrelid::ParseTeamID(cert->team_id);
  if (!cert_team || vrelid::BuildTeamID(cert_team->domain, cert_team->name) != t->team_id) {
    return Refuse(
        c.res, 400,
        fmt::format("certificate team_id {} is not {}", base::Quote(cert->team_id), t->team_id));
  }
  if (cert->certificate_id != id ||
      cert->member_did_key != vrelid::wire::TextOr(body, "member_did_key") ||
      cert->alias != vrelid::wire::TextOr(body, "alias") ||
      cert->member_did_vrel != vrelid::wire::TextOr(body, "member_did_vrel") ||
      cert->member_address != vrelid::wire::TextOr(body, "member_address") ||
      cert->identity_scope != fields::IdentityScope(vrelid::wire::TextOr(body, "identity_scope"))) {
    return Refuse(c.res, 400, "request fields do not match the certificate");
  }
  if (t->certificates.contains(id)) {
    return RefuseCode(c.res, 409, "certificate_already_registered",
                      "Certificate already registered");
  }
  // A renewal replaces the member's valid certificate with this one in one step. Who the member
  // is comes from its key, not from the request: the key of the certificate being replaced
  // signed its consent to this certificate and key. That is what tells a member renewing after a
  // key rotation from another identity wanting its alias, also where no did:vrel names it. The
  // consent comes in one of two texts: one naming this certificate (the member holds the team
  // key and signs both), or one naming the alias and the new key only, which a member prints for
  // the holder of the team key elsewhere, before that holder has issued anything.
  Registry::Certificate* renewed = nullptr;
  if (auto it = body.find("renewal"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) return Refuse(c.res, 400, "renewal must be an object");
    std::string previous = vrelid::wire::TextOr(*it, "previous_certificate_id");
    std::string signature = vrelid::wire::TextOr(*it, "signature");
    auto prev = t->certificates.find(previous);
    if (base::IsBlank(previous) || prev == t->certificates.end()) {
      return Refuse(c.res, 404, "renewed certificate not found");
    }
    if (!prev->second.revoked_at.empty()) {
      return Refuse(c.res, 409,
                    "renewed certificate was revoked; the team must add the member again");
    }
    if (!base::EqualFoldASCII(prev->second.alias, cert->alias) ||
        base::Trimmed(prev->second.member_did_vrel) != base::Trimmed(cert->member_did_vrel) ||
        prev->second.identity_scope != cert->identity_scope) {
      return Refuse(c.res, 400,
                    "a renewal keeps the alias, did:vrel and scope of the renewed certificate");
    }
    auto text =
        layouts::Write(layouts::kCertificateRenewal, json{{"certificate_id", id},
                                                          {"member_did_key", cert->member_did_key},
                                                          {"operation", "renew_certificate"},
                                                          {"previous_certificate_id", previous},
                                                          {"team_id", cert->team_id}});
    auto consent = layouts::Write(layouts::kKeyRenewalConsent,
                                  json{{"alias", prev->second.alias},
                                       {"new_member_did_key", cert->member_did_key},
                                       {"operation", "consent_key_renewal"},
                                       {"previous_certificate_id", previous},
                                       {"previous_member_did_key", prev->second.member_did_key},
                                       {"team_id", prev->second.team_id}});
    bool consented =
        (text && layouts::SignedBy(prev->second.member_did_key, *text, signature)) ||
        (consent && layouts::SignedBy(prev->second.member_did_key, *consent, signature));
    if (!consented) {
      return Refuse(c.res, 403, "renewal is not signed by the renewed certificate's member key");
    }
    if (prev->second.member_did_key == cert->member_did_key) {
      return Refuse(c.res, 400, "a renewal names a new key");
    }
    renewed = &prev->second;
  }
  // One alias names one member: a valid certificate of another identity keeps it. A renewal
  // retires the renewed key: every valid certificate naming it in this team goes with it, also
  // one under another alias, so that the archived key opens nothing.
  const std::string alias_key = base::ToLowerASCII(cert->alias);
  const std::string retired_key = renewed != nullptr ? renewed->member_did_key : "";
  std::vector<Registry::Certificate*> replaced;
  for (auto& [other_id, other] : t->certificates) {
    if (!other.revoked_at.empty()) continue;
    if (!retired_key.empty() && other.member_did_key == retired_key) {
      replaced.push_back(&other);
      continue;
    }
    if (base::ToLowerASCII(other.alias) != alias_key) continue;
    bool same_key = other.member_did_key == cert->member_did_key;
    bool same_identity =
        !other.member_did_vrel.empty() && other.member_did_vrel == cert->member_did_vrel;
    if (!same_key && !same_identity) {
      // The caller signed with the team key: who holds the alias, and since when, is the team's
      // own record, and what tells a key left behind in a deleted directory from a member
      // still at work.
      return Reply(c.res, 409,
                   json{{"detail",
                         {{"code", "alias_in_use"},
                          {"message", fmt::format("alias {} is already in use by this team",
                                                  base::Quote(cert->alias))},
                          {"alias", other.alias},
                          {"holder_did_key", other.member_did_key},
                          {"holder_did_vrel", other.member_did_vrel},
                          {"holder_address", other.member_address},
                          {"certificate_id", other.certificate_id},
                          {"issued_at", other.issued_at}}}});
    }
    if (!same_key) {
      // The same identity under another key: the new certificate replaces the old one only when
      // it names the identity's current key here. One for a key the identity rotated away from
      // would leave the member with a certificate of a retired key.
      auto identity = r.identities_.find(cert->member_did_vrel);
      if (identity != r.identities_.end() &&
          identity->second.current_did_key != cert->member_did_key &&
          identity->second.current_did_key == other.member_did_key) {
        return RefuseCode(c.res, 409, "member_key_not_current",
                          fmt::format("{} is not the current key of {}; its current key is {}",
                                      cert->member_did_key, cert->member_did_vrel,
                                      identity->second.current_did_key));
      }
    }
    // The same member joining again (after leaving, or re-added): the alias keeps one valid
    // certificate, the new one.
    replaced.push_back(&other);
  }
  // Valid certificates are charged to the team; revoked ones too, apart, as the registry keeps
  // them to refuse them. A renewal or a rejoin replaces a valid one: it adds none.
  const auto [valid, revoked_held] = CertificateCounts(*t);
  if (replaced.empty() && valid >= r.bound(kMaxValidCertificatesPerTeam)) {
    return Refuse(c.res, 429,
                  fmt::format("team {} has {} valid certificates, the most one team may have at "
                              "once; revoking one frees its room",
                              t->team_id, valid));
  }
  if (revoked_held >= r.bound(kMaxRevokedCertificatesPerTeam)) {
    return Refuse(c.res, 429,
                  fmt::format("team {} keeps {} revoked certificates so that they are refused, the "
                              "most one team may keep; deleting the team frees them",
                              t->team_id, revoked_held));
  }
  Registry::Certificate cert_row{id,
                                 t->team_id,
                                 cert->member_did_key,
                                 cert->member_did_vrel,
                                 cert->member_address,
                                 cert->alias,
                                 cert->identity_scope,
                                 cert->issued_at,
                                 "",
                                 base::Trimmed(header),
                                 r.next_order_++};
  if (renewed != nullptr) cert_row.renews = renewed->certificate_id;
  const std::string name_key = base::ToLowerASCII(name);
  r.touchCertificate(domain, name_key, id);
  for (Registry::Certificate* old : replaced)
    r.touchCertificate(domain, name_key, old->certificate_id);
  t->certificates[id] = cert_row;
  for (Registry::Certificate* old : replaced) {
    old->revoked_at = nowText();
    revoked.emplace_back(t->team_id, old->certificate_id);
  }
  return Reply(c.res, 201, certificateRowJSON(cert_row));
}

void RegistryHandlers::fetchCertificate() {
  const std::string domain = fields::Domain(c.params[0]);
  const std::string name = c.params[1];
  const std::string id = c.params[2];
  Registry::Team* t = team(domain, name);
  if (t == nullptr) return Refuse(c.res, 404, "team not found");
  auto it = t->certificates.find(id);
  if (it == t->certificates.end()) return Refuse(c.res, 404, "certificate not found");
  if (!checkSignedGet(it->second.member_did_key, "certificate's member")) return;
  json out = certificateRowJSON(it->second);
  out["certificate"] = it->second.header;
  return Reply(c.res, 200, out);
}

void RegistryHandlers::listCertificates() {
  const std::string domain = fields::Domain(c.params[0]);
  const std::string name = c.params[1];
  Registry::Team* t = team(domain, name);
  if (t == nullptr) return Refuse(c.res, 404, "team not found");
  bool active_only = false;
  if (c.HasQuery("active_only")) {
    active_only = base::ToLowerASCII(c.Query("active_only")) == "true";
  }
  std::vector<const Registry::Certificate*> rows;
  for (const auto& [id, cert] : t->certificates) {
    if (!active_only || cert.revoked_at.empty()) rows.push_back(&cert);
  }
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->order < b->order; });
  json list = json::array();
  // Each row carries its signed certificate, so that a reader can check the binding of key and
  // alias against the team key instead of taking the row's word for it.
  for (const auto* row : rows) {
    json item = certificateRowJSON(*row);
    if (!row->header.empty()) item["certificate"] = row->header;
    list.push_back(std::move(item));
  }
  return Reply(c.res, 200, json{{"certificates", list}});
}

void RegistryHandlers::member() {
  const std::string domain = fields::Domain(c.params[0]);
  const std::string name = c.params[1];
  const std::string alias = c.params[2];
  Registry::Team* t = team(domain, name);
  if (t == nullptr) return Refuse(c.res, 404, "team not found");
  const Registry::Certificate* current = nullptr;
  for (const auto& [id, cert] : t->certificates) {
    if (base::ToLowerASCII(cert.alias) == base::ToLowerASCII(alias) && cert.revoked_at.empty() &&
        (current == nullptr || cert.order > current->order)) {
      current = &cert;
    }
  }
  if (current == nullptr) return Refuse(c.res, 404, "team member not found");
  json out = vrelid::ToJSON(vrelid::TeamMemberReference{
      current->team_id, current->certificate_id, current->member_did_key, current->member_did_vrel,
      current->member_address, current->alias, current->identity_scope, current->issued_at});
  out["lifetime"] = vrelid::NormalizeLifetime(current->identity_scope);
  return Reply(c.res, 200, out);
}

void RegistryHandlers::revokeCertificate() {
  const std::string domain = fields::Domain(c.params[0]);
  const std::string name = c.params[1];
  Registry::Team* t = team(domain, name);
  if (t == nullptr) return Refuse(c.res, 404, "team not found");
  std::string id = vrelid::wire::TextOr(body, "certificate_id");
  if (!checkMutation({{"domain", domain},
                      {"operation", "revoke_certificate"},
                      {"team_name", name},
                      {"certificate_id", id}},
                     t->team_did_key, "team key"))
    return;
  auto it = t->certificates.find(id);
  if (it == t->certificates.end()) return Refuse(c.res, 404, "certificate not found");
  r.touchCertificate(domain, base::ToLowerASCII(name), id);
  if (it->second.revoked_at.empty()) it->second.revoked_at = nowText();
  // What the certificate opened at the coordination side ends now, not at its next request; a
  // revocation asked for again ends it again (releasing is idempotent), so nothing handed to the
  // member meanwhile outlives it.
  revoked.emplace_back(t->team_id, id);
  return Reply(c.res, 200, certificateRowJSON(it->second));
}

}  // namespace stack
