/*
 * Maps the registry's records to and from JSON and words the messages of its typed errors.
 * DIDMapping is converted by hand because it holds its times as base::SysTime; the other records
 * keep times as plain strings and are described by field lists. In such a list, v receives the
 * JSON key and r is the record. The record line after it gives the name and, in its checked form,
 * the members that must be valid identifiers. RegistryClient decodes its replies through these
 * mappings, so a key changed here changes what the client accepts.
 */
#include "vrelid/registry/registry_types.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/identifier_fields.h"

namespace vrelid {
namespace {

// The key serves only the error message, which shows the field and the quoted text so that a bad
// reply can be traced to one of its two times.
base::Result<base::SysTime> parseTime(std::string_view key, const std::string& text) {
  auto t = base::ParseRFC3339(text);
  if (!t)
    return base::Fail(fmt::format("parse {} {}: {}", key, base::Quote(text), t.error().Message()));
  return *t;
}

}  // namespace

using wire::Opt;
// Marks the fields that the header describes as omitted when empty.
constexpr Opt kOmit = Opt::kOmitEmpty;

nlohmann::ordered_json ToJSON(const DIDMapping& v) {
  return {{"did_vrel", v.did_vrel},
          {"current_did_key", v.current_did_key},
          {"created_at", base::FormatRFC3339Nano(v.created_at)},
          {"updated_at", base::FormatRFC3339Nano(v.updated_at)}};
}

// Fills v step by step, so after a failure it may be partly written: with a bad updated_at, v
// already holds the new strings and created_at. Use v only on success.
base::Result<void> FromJSON(const nlohmann::json& j, DIDMapping* v) {
  if (!j.is_object()) return base::Fail("DID mapping must be an object");
  wire::Fields f(j, "DIDMapping");
  // The times are read as text first, because the record stores them as SysTime and they still
  // have to be parsed.
  std::string created_at, updated_at;
  f.Str("did_vrel", &v->did_vrel);
  f.Str("current_did_key", &v->current_did_key);
  f.Str("created_at", &created_at);
  f.Str("updated_at", &updated_at);
  // Field errors are returned before the times are parsed, so a malformed member is not reported
  // as a bad time.
  TRY(f.Done());
  v->created_at = TRY(parseTime("created_at", created_at));
  v->updated_at = TRY(parseTime("updated_at", updated_at));
  return {};
}

WIRE_FIELDS(DiscoveryResponse) {
  // The first three URLs have no omit option, so they stay in the output even when empty.
  v.Field("onboarding_url", r.onboarding_url);
  v.Field("telvo_url", r.telvo_url);
  v.Field("registry_url", r.registry_url);
  v.Field("team_registration_url", r.team_registration_url, kOmit);
  v.Field("version", r.version, kOmit);
  v.Field("features", r.features, kOmit);
}
WIRE_RECORD(DiscoveryResponse, "DiscoveryResponse")

WIRE_FIELDS(RegistryNamespace) {
  v.Field("namespace_id", r.namespace_id);
  v.Field("domain", r.domain);
  v.Field("controller_did", r.controller_did, kOmit);
  v.Field("verification_status", r.verification_status);
  v.Field("default_delivery_origin", r.default_delivery_origin, kOmit);
  v.Field("last_verified_at", r.last_verified_at, kOmit);
  v.Field("created_at", r.created_at);
}
WIRE_RECORD_CHECKED(RegistryNamespace, "RegistryNamespace",
                    {"domain", r->domain, vrelid::IdentifierKind::kDomain})

WIRE_FIELDS(NamespaceReverifyResult) {
  v.Field("namespace_id", r.namespace_id);
  v.Field("domain", r.domain);
  v.Field("controller_did", r.controller_did, kOmit);
  v.Field("verification_status", r.verification_status);
  v.Field("last_verified_at", r.last_verified_at, kOmit);
  v.Field("created_at", r.created_at);
  // The old and new controllers are optional, so a result can be written without either.
  v.Field("old_controller_did", r.old_controller_did, kOmit);
  v.Field("new_controller_did", r.new_controller_did, kOmit);
}
WIRE_RECORD_CHECKED(NamespaceReverifyResult, "NamespaceReverifyResult",
                    {"domain", r->domain, vrelid::IdentifierKind::kDomain})

WIRE_FIELDS(RegistryDelivery) {
  v.Field("origin", r.origin, kOmit);
  v.Field("source", r.source, kOmit);
}
WIRE_RECORD(RegistryDelivery, "RegistryDelivery")

WIRE_FIELDS(RegistryAddress) {
  v.Field("address_id", r.address_id);
  v.Field("domain", r.domain);
  v.Field("name", r.name);
  v.Field("did_vrel", r.did_vrel);
  v.Field("current_did_key", r.current_did_key);
  v.Field("reachability", r.reachability);
  // Uses kNull where the other optional fields use kOmit, so an address without a team restriction
  // says so with an explicit null.
  v.Field("visible_to_team_id", r.visible_to_team_id, Opt::kNull);
  // A nested record, written through the RegistryDelivery field list above, and left out when the
  // address has none.
  v.Field("delivery", r.delivery, kOmit);
  v.Field("created_at", r.created_at);
}
WIRE_RECORD_CHECKED(RegistryAddress, "RegistryAddress",
                    {"domain", r->domain, vrelid::IdentifierKind::kDomain},
                    {"name", r->name, vrelid::IdentifierKind::kName})

WIRE_FIELDS(RegistryTeam) {
  v.Field("team_id", r.team_id);
  v.Field("domain", r.domain);
  v.Field("name", r.name);
  v.Field("display_name", r.display_name);
  v.Field("team_did_key", r.team_did_key);
  v.Field("visibility", r.visibility);
  v.Field("created_at", r.created_at);
}
// CreateTeam, SetTeamVisibility and GetTeam all decode their replies through this record, so its
// identifier checks apply to each of them.
WIRE_RECORD_CHECKED(RegistryTeam, "RegistryTeam",
                    {"team_id", r->team_id, vrelid::IdentifierKind::kTeamID},
                    {"domain", r->domain, vrelid::IdentifierKind::kDomain})

WIRE_FIELDS(RegistryCertificate) {
  v.Field("certificate_id", r.certificate_id);
  v.Field("team_id", r.team_id);
  v.Field("member_did_key", r.member_did_key);
  v.Field("member_did_vrel", r.member_did_vrel, kOmit);
  v.Field("member_address", r.member_address, kOmit);
  v.Field("alias", r.alias);
  v.Field("identity_scope", r.identity_scope);
  v.Field("issued_at", r.issued_at);
  // FetchTeamCertificate refuses a certificate when this field is not blank.
  v.Field("revoked_at", r.revoked_at, kOmit);
  v.Field("certificate", r.certificate, kOmit);
}
WIRE_RECORD_CHECKED(RegistryCertificate, "RegistryCertificate",
                    {"team_id", r->team_id, vrelid::IdentifierKind::kTeamID},
                    {"member_address", r->member_address, vrelid::IdentifierKind::kAddress},
                    {"alias", r->alias, vrelid::IdentifierKind::kName})

WIRE_FIELDS(TeamMemberReference) {
  // Has the fields of RegistryCertificate except revoked_at and certificate, so a resolved member
  // carries neither a revocation time nor the signed certificate.
  v.Field("team_id", r.team_id);
  v.Field("certificate_id", r.certificate_id);
  v.Field("member_did_key", r.member_did_key);
  v.Field("member_did_vrel", r.member_did_vrel, kOmit);
  v.Field("member_address", r.member_address, kOmit);
  v.Field("alias", r.alias);
  v.Field("identity_scope", r.identity_scope);
  v.Field("issued_at", r.issued_at);
}
WIRE_RECORD_CHECKED(TeamMemberReference, "TeamMemberReference",
                    {"team_id", r->team_id, vrelid::IdentifierKind::kTeamID},
                    {"member_address", r->member_address, vrelid::IdentifierKind::kAddress},
                    {"alias", r->alias, vrelid::IdentifierKind::kName})

WIRE_FIELDS(AtomicAddressClaimResult) {
  v.Field("status", r.status);
  v.Field("dry_run", r.dry_run);
  v.Field("domain", r.domain);
  v.Field("name", r.name);
  v.Field("did_vrel", r.did_vrel);
  v.Field("current_did_key", r.current_did_key);
  v.Field("identity_custody", r.identity_custody);
  v.Field("namespace_custody", r.namespace_custody);
  v.Field("did_status", r.did_status);
  v.Field("address_status", r.address_status);
  // Optional, so a result without an address has no such member; when present it is a full
  // RegistryAddress.
  v.Field("address", r.address, kOmit);
}
WIRE_RECORD_CHECKED(AtomicAddressClaimResult, "AtomicAddressClaimResult",
                    {"domain", r->domain, vrelid::IdentifierKind::kDomain},
                    {"name", r->name, vrelid::IdentifierKind::kName})

std::string AlreadyRegisteredError::Message() const {
  return fmt::format("did:vrel {} is already registered to {}", did_vrel, existing_did_key);
}

std::string CertificateAlreadyRegisteredError::Message() const {
  // Blank parts are replaced or dropped: a blank message with id c1 gives "Certificate already
  // registered: c1", and with a blank id too the text ends before the colon. The status code is
  // not shown.
  std::string text(base::TrimSpace(error_message));
  if (text.empty()) text = "Certificate already registered";
  std::string_view id = base::TrimSpace(certificate_id);
  if (!id.empty()) return fmt::format("{}: {}", text, id);
  return text;
}

std::string AtomicAddressClaimConflictError::Message() const {
  std::string_view msg = base::TrimSpace(error_message);
  // The code is kept in both forms, so a refusal can be told apart even without a message: code
  // taken gives "atomic address claim failed: taken", and the message "in use" adds ": in use".
  if (msg.empty()) return fmt::format("atomic address claim failed: {}", code);
  return fmt::format("atomic address claim failed: {}: {}", code, msg);
}

}  // namespace vrelid
