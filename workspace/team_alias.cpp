/*
 * Keeps an alias with one identity in a team, from two sides: before a registration, by reading
 * the team's certificates at the registry, and after one was refused, by reading the refusal. Both
 * list checks pass over revoked rows, compare aliases trimmed and without regard to letter case,
 * and leave the question of who is who to SameTeamIdentity. The remaining functions recognise a
 * 409 refusal with the code alias_in_use and word the error for the user. No state is kept between
 * calls, so a check speaks only for the list as it was when fetched.
 */
#include "workspace/team_alias.h"

#include <fmt/format.h>

#include "base/cli_error.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"

namespace workspace {

base::Error AliasInUseError(std::string_view alias) {
  return base::UsageErrorf("alias {} is already in use by this team",
                           base::Quote(base::Trimmed(alias)));
}

namespace {

// The machine code of a structured refusal body ({"detail":{"code":...}}); "" otherwise. The
// body is a peer's: parsed with the wire reader's bounds.
std::string refusalCode(std::string_view body) {
  auto parsed = vrelid::wire::Parse(body);
  if (!parsed) return "";
  const auto& doc = *parsed;
  // Each level's type is tested before it is indexed, so a body such as {"detail":"conflict"}
  // gives "", which matches no code.
  if (!doc.is_object() || !doc.contains("detail") || !doc["detail"].is_object()) return "";
  const auto& detail = doc["detail"];
  if (!detail.contains("code") || !detail["code"].is_string()) return "";
  return detail["code"].get<std::string>();
}

}  // namespace

base::Error AliasHeldByAnotherKeyError(std::string_view alias, const base::Error& refusal,
                                       std::string_view free_command, std::string_view rerun) {
  // The holder as the registry's refusal names it: {"detail":{"code":"alias_in_use",
  // "holder_did_key":..., "holder_address":..., "issued_at":...}}. A registry that names none
  // leaves the sentence without it.
  std::string holder, address, since;
  // An error of another kind, or a body that does not parse, leaves all three texts empty; the
  // advice on freeing the alias is given all the same.
  if (const auto* re = refusal.As<vrelid::RegistryError>(); re != nullptr) {
    auto doc = vrelid::wire::Parse(re->detail);
    if (doc && doc->is_object() && doc->contains("detail") && (*doc)["detail"].is_object()) {
      const auto& d = (*doc)["detail"];
      holder = vrelid::wire::TextOr(d, "holder_did_key");
      address = vrelid::wire::TextOr(d, "holder_address");
      since = vrelid::wire::TextOr(d, "issued_at");
    }
  }
  std::string held;
  // Address and time are shown only beside a holder. With did:key:zB and example.com/alice this
  // gives ": did:key:zB (example.com/alice) holds it".
  if (!base::IsBlank(holder)) {
    held = fmt::format(": {}{} holds it", base::Trimmed(holder),
                       base::IsBlank(address) ? "" : " (" + base::Trimmed(address) + ")");
    if (!base::IsBlank(since)) held += " since " + base::Trimmed(since);
  }
  return base::UsageErrorf(
      "alias {} is already in use by this team{}. If that key is gone (its directory was "
      "deleted), free the alias with `{}`: that key is refused from then on; then run `{}` "
      "again. If it is still at work in another directory, choose another alias",
      base::Quote(base::Trimmed(alias)), held, free_command, rerun);
}

bool IsAliasInUseRefusal(const base::Error& err) {
  constexpr std::string_view kCode = "alias_in_use";
  if (const auto* re = err.As<vrelid::RegistryError>(); re != nullptr) {
    // Not every path that makes a RegistryError parses its code (the hosted invite's does not):
    // the detail text is read too.
    return re->status_code == 409 && (re->HasCode(kCode) || refusalCode(re->detail) == kCode);
  }
  // Only the body is consulted for this error type. The status must be 409 here too: the same code
  // under another status is not taken as an alias conflict.
  const auto* api = err.As<vrelid::APIError>();
  return api != nullptr && api->status_code == 409 && refusalCode(api->body) == kCode;
}

bool SameTeamIdentity(std::string_view did_key_a, std::string_view did_vrel_a,
                      std::string_view did_key_b, std::string_view did_vrel_b) {
  std::string vrel_a = base::Trimmed(did_vrel_a), vrel_b = base::Trimmed(did_vrel_b);
  // When both sides have a did:vrel it decides alone: equal ones match across different keys, and
  // different ones do not match even if the key is the same.
  if (!vrel_a.empty() && !vrel_b.empty()) return vrel_a == vrel_b;
  std::string key_a = base::Trimmed(did_key_a);
  // Two blank keys do not match, so a certificate that names nobody is never taken for the
  // caller's own.
  return !key_a.empty() && key_a == base::Trimmed(did_key_b);
}

base::Result<void> RefuseAliasHeldByAnotherIdentity(
    const base::Context& ctx, vrelid::RegistryClient& registry, std::string_view registry_url,
    std::string_view domain, std::string_view team_name, std::string_view alias,
    std::string_view did_key, std::string_view did_vrel) {
  std::string wanted = base::ToLowerASCII(base::Trimmed(alias));
  // A blank alias claims nothing, so it passes without a request to the registry.
  if (wanted.empty()) return {};
  auto certs = registry.ListCertificates(ctx, registry_url, domain, team_name, true);
  if (!certs) {
    const auto* re = certs.error().As<vrelid::RegistryError>();
    if (re != nullptr && re->status_code == 404) return {};
    // Any failure but 404 is an error: an unread list must not pass for a free alias.
    return base::Fail(base::Errorf("check alias {} in the team: {}",
                                   base::Quote(base::Trimmed(alias)), certs.error()));
  }
  for (const auto& c : *certs) {
    if (!base::IsBlank(c.revoked_at)) continue;
    if (base::ToLowerASCII(base::Trimmed(c.alias)) != wanted) continue;
    // A row of the caller's own does not end the loop, since a later row may give the same alias
    // to someone else.
    if (!SameTeamIdentity(c.member_did_key, c.member_did_vrel, did_key, did_vrel)) {
      return base::Fail(AliasInUseError(alias));
    }
  }
  return {};
}

// Ends in one of three ways: an error when another identity holds the alias or the list cannot be
// read, an empty optional when there is nothing to take up, or the member's own certificate,
// decoded and verified.
base::Result<std::optional<vrelid::TeamCertificate>> HeldCertificateForMember(
    const base::Context& ctx, vrelid::RegistryClient& registry, std::string_view registry_url,
    std::string_view domain, std::string_view team_name, const vrelid::TeamCertificate& wanted,
    std::string_view team_public_key) {
  std::optional<vrelid::TeamCertificate> out;
  std::string alias = base::Trimmed(wanted.alias);
  if (alias.empty()) return out;
  auto certs = registry.ListCertificates(ctx, registry_url, domain, team_name, true);
  if (!certs) {
    const auto* re = certs.error().As<vrelid::RegistryError>();
    if (re != nullptr && re->status_code == 404) return out;
    return base::Fail(
        base::Errorf("check alias {} in the team: {}", base::Quote(alias), certs.error()));
  }
  // A blank scope falls back to the lifetime before both are normalised. The listed row is given
  // no lifetime to fall back on, the wanted certificate is given its own.
  auto scope = [](std::string_view s, std::string_view lifetime) {
    return vrelid::NormalizeIdentityScope(base::IsBlank(s) ? lifetime : s);
  };
  for (const auto& c : *certs) {
    if (!base::IsBlank(c.revoked_at) || !base::EqualFoldASCII(base::Trimmed(c.alias), alias)) {
      continue;
    }
    // This stands before the test of `out`, so a certificate already found does not hide a later
    // row that gives the alias to another identity.
    if (!SameTeamIdentity(c.member_did_key, c.member_did_vrel, wanted.member_did_key,
                          wanted.member_did_vrel)) {
      return base::Fail(AliasInUseError(alias));
    }
    // Being the same identity is not enough for reuse. A member with a rotated key passes the
    // check above through its did:vrel but differs in did:key here, so the old certificate is
    // neither refused nor returned. Once `out` is set, later rows are only checked for conflicts.
    if (out || base::Trimmed(c.member_did_key) != base::Trimmed(wanted.member_did_key) ||
        base::Trimmed(c.member_did_vrel) != base::Trimmed(wanted.member_did_vrel) ||
        base::Trimmed(c.member_address) != base::Trimmed(wanted.member_address) ||
        scope(c.identity_scope, "") != scope(wanted.identity_scope, wanted.lifetime)) {
      continue;
    }
    // The row's word is not taken: its certificate must be the team key's.
    auto held = vrelid::DecodeTeamCertificateHeader(base::Trimmed(c.certificate));
    // The decoded certificate must carry the row's id and the wanted key and alias, and verify
    // under the team's public key. A row that fails is skipped and not reported, so the caller
    // sees the same empty result as for a member without a certificate.
    if (!held || base::Trimmed(held->certificate_id) != base::Trimmed(c.certificate_id) ||
        base::Trimmed(held->member_did_key) != base::Trimmed(wanted.member_did_key) ||
        !base::EqualFoldASCII(base::Trimmed(held->alias), alias) ||
        !vrelid::VerifyTeamCertificate(&*held, team_public_key)) {
      continue;
    }
    out = *held;
  }
  return out;
}

}  // namespace workspace
