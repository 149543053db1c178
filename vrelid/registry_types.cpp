/*
 * Converts the registry's JSON objects to and from their structs and words the messages of three
 * registry errors. The to_json and from_json overloads are the hooks nlohmann::json finds by
 * argument type, so a nested struct, such as the address in a claim result, converts through its
 * own pair. Readers accept missing and null text members, and some writers leave out optional
 * members that are empty. Decoding failures are thrown as json exceptions. DIDMapping alone parses
 * its times; the other types keep them as text.
 */
#include "vrelid/registry_types.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace vrelid {
namespace {

using nlohmann::json;

// Missing and null members decode as the empty text, as a lenient JSON reader does; a member
// of another type is a decoding error.
void getString(const json& j, const char* key, std::string& out) {
  // For a missing or null member out is left untouched, so the empty text comes from a freshly
  // made struct, and decoding into a used one keeps its old text. find also reports no match when
  // j is not an object, so an array reads as if all its members were missing.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<std::string>();
}

// For members that getString reads, an absent one and an empty one decode alike, so leaving it out
// loses nothing.
void putOmitEmpty(json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// Stricter than getString: a missing or null time becomes the empty text, which does not parse, so
// both DIDMapping times are required.
base::SysTime getTime(const json& j, const char* key) {
  std::string text;
  getString(j, key, text);
  auto t = base::ParseRFC3339(text);
  if (!t) {
    // Thrown as a json exception, the family that getString's type errors belong to, so one
    // handler covers both. The message names the member and quotes the text that failed.
    throw json::other_error::create(
        501, fmt::format("parse {} {}: {}", key, base::Quote(text), t.error().Message()), &j);
  }
  return *t;
}

}  // namespace

void to_json(json& j, const DIDMapping& v) {
  j = json{{"did_vrel", v.DIDVREL},
           {"current_did_key", v.CurrentDIDKey},
           {"created_at", base::FormatRFC3339Nano(v.CreatedAt)},
           {"updated_at", base::FormatRFC3339Nano(v.UpdatedAt)}};
}

void from_json(const json& j, DIDMapping& v) {
  // Without this check a list or a number would read as an object with no members, and the error
  // would blame a missing created_at.
  if (!j.is_object()) throw json::type_error::create(302, "DID mapping must be an object", &j);
  getString(j, "did_vrel", v.DIDVREL);
  getString(j, "current_did_key", v.CurrentDIDKey);
  v.CreatedAt = getTime(j, "created_at");
  v.UpdatedAt = getTime(j, "updated_at");
}

void to_json(json& j, const DiscoveryResponse& v) {
  // The first three URLs are written even when empty; the remaining members appear when they have
  // a value.
  j = json{{"onboarding_url", v.OnboardingURL},
           {"telvo_url", v.TelvoURL},
           {"registry_url", v.RegistryURL}};
  putOmitEmpty(j, "team_registration_url", v.TeamRegistrationURL);
  putOmitEmpty(j, "version", v.Version);
  // An empty list is left out, and reading it back into a new struct gives an empty list again.
  if (!v.Features.empty()) j["features"] = v.Features;
}

void from_json(const json& j, DiscoveryResponse& v) {
  getString(j, "onboarding_url", v.OnboardingURL);
  getString(j, "telvo_url", v.TelvoURL);
  getString(j, "registry_url", v.RegistryURL);
  getString(j, "team_registration_url", v.TeamRegistrationURL);
  getString(j, "version", v.Version);
  // null is skipped because converting it to a vector would throw; a list with an element that is
  // not text does throw.
  if (auto it = j.find("features"); it != j.end() && !it->is_null()) {
    v.Features = it->get<std::vector<std::string>>();
  }
}

void to_json(json& j, const RegistryNamespace& v) {
  j = json{{"namespace_id", v.NamespaceID},
           {"domain", v.Domain},
           {"verification_status", v.VerificationStatus},
           {"created_at", v.CreatedAt}};
  // The controller, delivery origin and last check time are optional, so an empty one is left out
  // rather than sent as "".
  putOmitEmpty(j, "controller_did", v.ControllerDID);
  putOmitEmpty(j, "default_delivery_origin", v.DefaultDeliveryOrigin);
  putOmitEmpty(j, "last_verified_at", v.LastVerifiedAt);
}

void from_json(const json& j, RegistryNamespace& v) {
  getString(j, "namespace_id", v.NamespaceID);
  getString(j, "domain", v.Domain);
  getString(j, "controller_did", v.ControllerDID);
  getString(j, "verification_status", v.VerificationStatus);
  getString(j, "default_delivery_origin", v.DefaultDeliveryOrigin);
  getString(j, "last_verified_at", v.LastVerifiedAt);
  getString(j, "created_at", v.CreatedAt);
}

void to_json(json& j, const NamespaceReverifyResult& v) {
  j = json{{"namespace_id", v.NamespaceID},
           {"domain", v.Domain},
           {"verification_status", v.VerificationStatus},
           {"created_at", v.CreatedAt}};
  putOmitEmpty(j, "controller_did", v.ControllerDID);
  putOmitEmpty(j, "last_verified_at", v.LastVerifiedAt);
  // The old and new controller are left out separately, so one may appear without the other.
  putOmitEmpty(j, "old_controller_did", v.OldControllerDID);
  putOmitEmpty(j, "new_controller_did", v.NewControllerDID);
}

void from_json(const json& j, NamespaceReverifyResult& v) {
  getString(j, "namespace_id", v.NamespaceID);
  getString(j, "domain", v.Domain);
  getString(j, "controller_did", v.ControllerDID);
  getString(j, "verification_status", v.VerificationStatus);
  getString(j, "last_verified_at", v.LastVerifiedAt);
  getString(j, "created_at", v.CreatedAt);
  getString(j, "old_controller_did", v.OldControllerDID);
  getString(j, "new_controller_did", v.NewControllerDID);
}

void to_json(json& j, const RegistryDelivery& v) {
  // Starts as an object because putOmitEmpty may add nothing; with both members empty j would
  // otherwise not be {}. The RegistryAddress reader takes {} as a delivery that is present but
  // null as none.
  j = json::object();
  putOmitEmpty(j, "origin", v.Origin);
  putOmitEmpty(j, "source", v.Source);
}

void from_json(const json& j, RegistryDelivery& v) {
  getString(j, "origin", v.Origin);
  getString(j, "source", v.Source);
}

void to_json(json& j, const RegistryAddress& v) {
  j = json{{"address_id", v.AddressID},
           {"domain", v.Domain},
           {"name", v.Name},
           {"did_vrel", v.DIDVREL},
           {"current_did_key", v.CurrentDIDKey},
           {"reachability", v.Reachability},
           {"created_at", v.CreatedAt}};
  // Written as null when unset, while delivery below is left out altogether; the reader takes
  // missing and null alike for both. The two branches are wrapped in json because the conditional
  // operator needs one common type.
  j["visible_to_team_id"] = v.VisibleToTeamID ? json(*v.VisibleToTeamID) : json(nullptr);
  if (v.Delivery) j["delivery"] = *v.Delivery;
}

void from_json(const json& j, RegistryAddress& v) {
  getString(j, "address_id", v.AddressID);
  getString(j, "domain", v.Domain);
  getString(j, "name", v.Name);
  getString(j, "did_vrel", v.DIDVREL);
  getString(j, "current_did_key", v.CurrentDIDKey);
  getString(j, "reachability", v.Reachability);
  getString(j, "created_at", v.CreatedAt);
  // Cleared first, so decoding into a used struct does not keep an earlier team. The text members
  // above have no such reset.
  v.VisibleToTeamID.reset();
  // An empty string here gives a set but empty value, which is different from null or missing.
  if (auto it = j.find("visible_to_team_id"); it != j.end() && !it->is_null()) {
    v.VisibleToTeamID = it->get<std::string>();
  }
  v.Delivery.reset();
  if (auto it = j.find("delivery"); it != j.end() && !it->is_null()) {
    v.Delivery = it->get<RegistryDelivery>();
  }
}

// No member is optional here, so an empty display name is written as "".
void to_json(json& j, const RegistryTeam& v) {
  j = json{
      {"team_id", v.TeamID},           {"domain", v.Domain},           {"name", v.Name},
      {"display_name", v.DisplayName}, {"team_did_key", v.TeamDIDKey}, {"visibility", v.Visibility},
      {"created_at", v.CreatedAt}};
}

void from_json(const json& j, RegistryTeam& v) {
  getString(j, "team_id", v.TeamID);
  getString(j, "domain", v.Domain);
  getString(j, "name", v.Name);
  getString(j, "display_name", v.DisplayName);
  getString(j, "team_did_key", v.TeamDIDKey);
  getString(j, "visibility", v.Visibility);
  getString(j, "created_at", v.CreatedAt);
}

void to_json(json& j, const RegistryCertificate& v) {
  j = json{{"certificate_id", v.CertificateID}, {"team_id", v.TeamID},
           {"member_did_key", v.MemberDIDKey},  {"alias", v.Alias},
           {"identity_scope", v.IdentityScope}, {"issued_at", v.IssuedAt}};
  putOmitEmpty(j, "member_did_vrel", v.MemberDIDVREL);
  putOmitEmpty(j, "member_address", v.MemberAddress);
  // Written once it has a value; when the member is absent, a freshly decoded certificate has an
  // empty RevokedAt.
  putOmitEmpty(j, "revoked_at", v.RevokedAt);
}

void from_json(const json& j, RegistryCertificate& v) {
  getString(j, "certificate_id", v.CertificateID);
  getString(j, "team_id", v.TeamID);
  getString(j, "member_did_key", v.MemberDIDKey);
  getString(j, "member_did_vrel", v.MemberDIDVREL);
  getString(j, "member_address", v.MemberAddress);
  getString(j, "alias", v.Alias);
  getString(j, "identity_scope", v.IdentityScope);
  getString(j, "issued_at", v.IssuedAt);
  getString(j, "revoked_at", v.RevokedAt);
}

// Holds the same members as RegistryCertificate except revoked_at. The member's did:vrel and
// address are left out when empty.
void to_json(json& j, const TeamMemberReference& v) {
  j = json{{"team_id", v.TeamID},
           {"certificate_id", v.CertificateID},
           {"member_did_key", v.MemberDIDKey},
           {"alias", v.Alias},
           {"identity_scope", v.IdentityScope},
           {"issued_at", v.IssuedAt}};
  putOmitEmpty(j, "member_did_vrel", v.MemberDIDVREL);
  putOmitEmpty(j, "member_address", v.MemberAddress);
}

void from_json(const json& j, TeamMemberReference& v) {
  getString(j, "team_id", v.TeamID);
  getString(j, "certificate_id", v.CertificateID);
  getString(j, "member_did_key", v.MemberDIDKey);
  getString(j, "member_did_vrel", v.MemberDIDVREL);
  getString(j, "member_address", v.MemberAddress);
  getString(j, "alias", v.Alias);
  getString(j, "identity_scope", v.IdentityScope);
  getString(j, "issued_at", v.IssuedAt);
}

void to_json(json& j, const AtomicAddressClaimResult& v) {
  j = json{{"status", v.Status},
           {"dry_run", v.DryRun},
           {"domain", v.Domain},
           {"name", v.Name},
           {"did_vrel", v.DIDVREL},
           {"current_did_key", v.CurrentDIDKey},
           {"identity_custody", v.IdentityCustody},
           {"namespace_custody", v.NamespaceCustody},
           {"did_status", v.DIDStatus},
           {"address_status", v.AddressStatus}};
  // The address converts through its own to_json and is left out when the result has none.
  if (v.Address) j["address"] = *v.Address;
}

void from_json(const json& j, AtomicAddressClaimResult& v) {
  getString(j, "status", v.Status);
  // Set to false first so that a used struct does not keep an earlier true. A null dry_run counts
  // as false here, and a value that is not a boolean throws.
  v.DryRun = false;
  if (auto it = j.find("dry_run"); it != j.end() && !it->is_null()) v.DryRun = it->get<bool>();
  getString(j, "domain", v.Domain);
  getString(j, "name", v.Name);
  getString(j, "did_vrel", v.DIDVREL);
  getString(j, "current_did_key", v.CurrentDIDKey);
  getString(j, "identity_custody", v.IdentityCustody);
  getString(j, "namespace_custody", v.NamespaceCustody);
  getString(j, "did_status", v.DIDStatus);
  getString(j, "address_status", v.AddressStatus);
  // Cleared before reading, so a reply with no address can't leave one from an earlier decode.
  v.Address.reset();
  if (auto it = j.find("address"); it != j.end() && !it->is_null()) {
    v.Address = it->get<RegistryAddress>();
  }
}

std::string AlreadyRegisteredError::Message() const {
  return fmt::format("did:vrel {} is already registered to {}", DIDVREL, ExistingDIDKey);
}

// A blank message is replaced by a default and a blank ID drops the suffix. With no message and
// the ID " c1 " the text is "Certificate already registered: c1".
std::string CertificateAlreadyRegisteredError::Message() const {
  std::string text(base::TrimSpace(ErrorMessage));
  if (text.empty()) text = "Certificate already registered";
  std::string_view id = base::TrimSpace(CertificateID);
  if (!id.empty()) return fmt::format("{}: {}", text, id);
  return text;
}

// The message part is trimmed, and a blank one is dropped along with its colon. Code is used as
// stored; the claim code trims it before building this error. For timestamp_stale and "too old"
// the text is "atomic address claim failed: timestamp_stale: too old".
std::string AtomicAddressClaimConflictError::Message() const {
  std::string_view msg = base::TrimSpace(ErrorMessage);
  if (msg.empty()) return fmt::format("atomic address claim failed: {}", Code);
  return fmt::format("atomic address claim failed: {}: {}", Code, msg);
}

}  // namespace vrelid
