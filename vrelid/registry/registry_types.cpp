#include "vrelid/registry/registry_types.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace vrelid {
namespace {

using nlohmann::json;

// Missing and null members decode as the empty text, as a lenient JSON reader does; a member
// of another type is a decoding error.
void getString(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<std::string>();
}

void putOmitEmpty(json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

base::SysTime getTime(const json& j, const char* key) {
  std::string text;
  getString(j, key, text);
  auto t = base::ParseRFC3339(text);
  if (!t) {
    throw json::other_error::create(
        501, fmt::format("parse {} {}: {}", key, base::Quote(text), t.error().Message()), &j);
  }
  return *t;
}

}  // namespace

void to_json(json& j, const DIDMapping& v) {
  j = json{{"did_vrel", v.did_vrel},
           {"current_did_key", v.current_did_key},
           {"created_at", base::FormatRFC3339Nano(v.created_at)},
           {"updated_at", base::FormatRFC3339Nano(v.updated_at)}};
}

void from_json(const json& j, DIDMapping& v) {
  if (!j.is_object()) throw json::type_error::create(302, "DID mapping must be an object", &j);
  getString(j, "did_vrel", v.did_vrel);
  getString(j, "current_did_key", v.current_did_key);
  v.created_at = getTime(j, "created_at");
  v.updated_at = getTime(j, "updated_at");
}

void to_json(json& j, const DiscoveryResponse& v) {
  j = json{{"onboarding_url", v.onboarding_url},
           {"telvo_url", v.telvo_url},
           {"registry_url", v.registry_url}};
  putOmitEmpty(j, "team_registration_url", v.team_registration_url);
  putOmitEmpty(j, "version", v.version);
  if (!v.features.empty()) j["features"] = v.features;
}

void from_json(const json& j, DiscoveryResponse& v) {
  getString(j, "onboarding_url", v.onboarding_url);
  getString(j, "telvo_url", v.telvo_url);
  getString(j, "registry_url", v.registry_url);
  getString(j, "team_registration_url", v.team_registration_url);
  getString(j, "version", v.version);
  if (auto it = j.find("features"); it != j.end() && !it->is_null()) {
    v.features = it->get<std::vector<std::string>>();
  }
}

void to_json(json& j, const RegistryNamespace& v) {
  j = json{{"namespace_id", v.namespace_id},
           {"domain", v.domain},
           {"verification_status", v.verification_status},
           {"created_at", v.created_at}};
  putOmitEmpty(j, "controller_did", v.controller_did);
  putOmitEmpty(j, "default_delivery_origin", v.default_delivery_origin);
  putOmitEmpty(j, "last_verified_at", v.last_verified_at);
}

void from_json(const json& j, RegistryNamespace& v) {
  getString(j, "namespace_id", v.namespace_id);
  getString(j, "domain", v.domain);
  getString(j, "controller_did", v.controller_did);
  getString(j, "verification_status", v.verification_status);
  getString(j, "default_delivery_origin", v.default_delivery_origin);
  getString(j, "last_verified_at", v.last_verified_at);
  getString(j, "created_at", v.created_at);
}

void to_json(json& j, const NamespaceReverifyResult& v) {
  j = json{{"namespace_id", v.namespace_id},
           {"domain", v.domain},
           {"verification_status", v.verification_status},
           {"created_at", v.created_at}};
  putOmitEmpty(j, "controller_did", v.controller_did);
  putOmitEmpty(j, "last_verified_at", v.last_verified_at);
  putOmitEmpty(j, "old_controller_did", v.old_controller_did);
  putOmitEmpty(j, "new_controller_did", v.new_controller_did);
}

void from_json(const json& j, NamespaceReverifyResult& v) {
  getString(j, "namespace_id", v.namespace_id);
  getString(j, "domain", v.domain);
  getString(j, "controller_did", v.controller_did);
  getString(j, "verification_status", v.verification_status);
  getString(j, "last_verified_at", v.last_verified_at);
  getString(j, "created_at", v.created_at);
  getString(j, "old_controller_did", v.old_controller_did);
  getString(j, "new_controller_did", v.new_controller_did);
}

void to_json(json& j, const RegistryDelivery& v) {
  j = json::object();
  putOmitEmpty(j, "origin", v.origin);
  putOmitEmpty(j, "source", v.source);
}

void from_json(const json& j, RegistryDelivery& v) {
  getString(j, "origin", v.origin);
  getString(j, "source", v.source);
}

void to_json(json& j, const RegistryAddress& v) {
  j = json{{"address_id", v.address_id},
           {"domain", v.domain},
           {"name", v.name},
           {"did_vrel", v.did_vrel},
           {"current_did_key", v.current_did_key},
           {"reachability", v.reachability},
           {"created_at", v.created_at}};
  j["visible_to_team_id"] = v.visible_to_team_id ? json(*v.visible_to_team_id) : json(nullptr);
  if (v.delivery) j["delivery"] = *v.delivery;
}

void from_json(const json& j, RegistryAddress& v) {
  getString(j, "address_id", v.address_id);
  getString(j, "domain", v.domain);
  getString(j, "name", v.name);
  getString(j, "did_vrel", v.did_vrel);
  getString(j, "current_did_key", v.current_did_key);
  getString(j, "reachability", v.reachability);
  getString(j, "created_at", v.created_at);
  v.visible_to_team_id.reset();
  if (auto it = j.find("visible_to_team_id"); it != j.end() && !it->is_null()) {
    v.visible_to_team_id = it->get<std::string>();
  }
  v.delivery.reset();
  if (auto it = j.find("delivery"); it != j.end() && !it->is_null()) {
    v.delivery = it->get<RegistryDelivery>();
  }
}

void to_json(json& j, const RegistryTeam& v) {
  j = json{{"team_id", v.team_id},
           {"domain", v.domain},
           {"name", v.name},
           {"display_name", v.display_name},
           {"team_did_key", v.team_did_key},
           {"visibility", v.visibility},
           {"created_at", v.created_at}};
}

void from_json(const json& j, RegistryTeam& v) {
  getString(j, "team_id", v.team_id);
  getString(j, "domain", v.domain);
  getString(j, "name", v.name);
  getString(j, "display_name", v.display_name);
  getString(j, "team_did_key", v.team_did_key);
  getString(j, "visibility", v.visibility);
  getString(j, "created_at", v.created_at);
}

void to_json(json& j, const RegistryCertificate& v) {
  j = json{{"certificate_id", v.certificate_id}, {"team_id", v.team_id},
           {"member_did_key", v.member_did_key}, {"alias", v.alias},
           {"identity_scope", v.identity_scope}, {"issued_at", v.issued_at}};
  putOmitEmpty(j, "member_did_vrel", v.member_did_vrel);
  putOmitEmpty(j, "member_address", v.member_address);
  putOmitEmpty(j, "revoked_at", v.revoked_at);
}

void from_json(const json& j, RegistryCertificate& v) {
  getString(j, "certificate_id", v.certificate_id);
  getString(j, "team_id", v.team_id);
  getString(j, "member_did_key", v.member_did_key);
  getString(j, "member_did_vrel", v.member_did_vrel);
  getString(j, "member_address", v.member_address);
  getString(j, "alias", v.alias);
  getString(j, "identity_scope", v.identity_scope);
  getString(j, "issued_at", v.issued_at);
  getString(j, "revoked_at", v.revoked_at);
}

void to_json(json& j, const TeamMemberReference& v) {
  j = json{{"team_id", v.team_id},
           {"certificate_id", v.certificate_id},
           {"member_did_key", v.member_did_key},
           {"alias", v.alias},
           {"identity_scope", v.identity_scope},
           {"issued_at", v.issued_at}};
  putOmitEmpty(j, "member_did_vrel", v.member_did_vrel);
  putOmitEmpty(j, "member_address", v.member_address);
}

void from_json(const json& j, TeamMemberReference& v) {
  getString(j, "team_id", v.team_id);
  getString(j, "certificate_id", v.certificate_id);
  getString(j, "member_did_key", v.member_did_key);
  getString(j, "member_did_vrel", v.member_did_vrel);
  getString(j, "member_address", v.member_address);
  getString(j, "alias", v.alias);
  getString(j, "identity_scope", v.identity_scope);
  getString(j, "issued_at", v.issued_at);
}

void to_json(json& j, const AtomicAddressClaimResult& v) {
  j = json{{"status", v.status},
           {"dry_run", v.dry_run},
           {"domain", v.domain},
           {"name", v.name},
           {"did_vrel", v.did_vrel},
           {"current_did_key", v.current_did_key},
           {"identity_custody", v.identity_custody},
           {"namespace_custody", v.namespace_custody},
           {"did_status", v.did_status},
           {"address_status", v.address_status}};
  if (v.address) j["address"] = *v.address;
}

void from_json(const json& j, AtomicAddressClaimResult& v) {
  getString(j, "status", v.status);
  v.dry_run = false;
  if (auto it = j.find("dry_run"); it != j.end() && !it->is_null()) v.dry_run = it->get<bool>();
  getString(j, "domain", v.domain);
  getString(j, "name", v.name);
  getString(j, "did_vrel", v.did_vrel);
  getString(j, "current_did_key", v.current_did_key);
  getString(j, "identity_custody", v.identity_custody);
  getString(j, "namespace_custody", v.namespace_custody);
  getString(j, "did_status", v.did_status);
  getString(j, "address_status", v.address_status);
  v.address.reset();
  if (auto it = j.find("address"); it != j.end() && !it->is_null()) {
    v.address = it->get<RegistryAddress>();
  }
}

std::string AlreadyRegisteredError::Message() const {
  return fmt::format("did:vrel {} is already registered to {}", did_vrel, existing_did_key);
}

std::string CertificateAlreadyRegisteredError::Message() const {
  std::string text(base::TrimSpace(error_message));
  if (text.empty()) text = "Certificate already registered";
  std::string_view id = base::TrimSpace(certificate_id);
  if (!id.empty()) return fmt::format("{}: {}", text, id);
  return text;
}

std::string AtomicAddressClaimConflictError::Message() const {
  std::string_view msg = base::TrimSpace(error_message);
  if (msg.empty()) return fmt::format("atomic address claim failed: {}", code);
  return fmt::format("atomic address claim failed: {}: {}", code, msg);
}

}  // namespace vrelid
