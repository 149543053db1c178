// Wire records of the identity registry's HTTP API and the typed errors its client returns.
// The JSON mapping (to_json / from_json) lives in registry_types.cpp; decoding throws
// nlohmann exceptions like every other from_json, so callers catch at the call site.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace vrelid {

// GET /v1/did/{did}/full.
struct DIDMapping {
  std::string DIDVREL{};        // did_vrel
  std::string CurrentDIDKey{};  // current_did_key
  base::SysTime CreatedAt;      // created_at
  base::SysTime UpdatedAt;      // updated_at
};

// GET <base>/api/v1/discovery.
struct DiscoveryResponse {
  std::string OnboardingURL{};          // onboarding_url
  std::string TelvoURL{};               // telvo_url
  std::string RegistryURL{};            // registry_url
  std::string TeamRegistrationURL{};    // team_registration_url, omitted when empty
  std::string Version{};                // version, omitted when empty
  std::vector<std::string> Features{};  // features, omitted when empty
};

struct RegistryNamespace {
  std::string NamespaceID{};            // namespace_id
  std::string Domain{};                 // domain
  std::string ControllerDID{};          // controller_did, omitted when empty
  std::string VerificationStatus{};     // verification_status
  std::string DefaultDeliveryOrigin{};  // default_delivery_origin, omitted when empty
  std::string LastVerifiedAt{};         // last_verified_at, omitted when empty
  std::string CreatedAt{};              // created_at
};

struct NamespaceReverifyResult {
  std::string NamespaceID{};
  std::string Domain{};
  std::string ControllerDID{};  // omitted when empty
  std::string VerificationStatus{};
  std::string LastVerifiedAt{};  // omitted when empty
  std::string CreatedAt{};
  std::string OldControllerDID{};  // old_controller_did, omitted when empty
  std::string NewControllerDID{};  // new_controller_did, omitted when empty
};

struct RegistryDelivery {
  std::string Origin{};  // origin, omitted when empty
  std::string Source{};  // source, omitted when empty
};

struct RegistryAddress {
  std::string AddressID{};      // address_id
  std::string Domain{};         // domain
  std::string Name{};           // name
  std::string DIDVREL{};        // did_vrel
  std::string CurrentDIDKey{};  // current_did_key
  std::string Reachability{};   // reachability
  // visible_to_team_id: absent or null when the address is not restricted to a team.
  std::optional<std::string> VisibleToTeamID{};
  std::optional<RegistryDelivery> Delivery{};  // delivery
  std::string CreatedAt{};                     // created_at
};

struct RegistryTeam {
  std::string TeamID{};       // team_id
  std::string Domain{};       // domain
  std::string Name{};         // name
  std::string DisplayName{};  // display_name
  std::string TeamDIDKey{};   // team_did_key
  std::string Visibility{};   // visibility
  std::string CreatedAt{};    // created_at
};

// One row of a team's certificate list.
struct RegistryCertificate {
  std::string CertificateID{};  // certificate_id
  std::string TeamID{};         // team_id
  std::string MemberDIDKey{};   // member_did_key
  std::string MemberDIDVREL{};  // member_did_vrel, omitted when empty
  std::string MemberAddress{};  // member_address, omitted when empty
  std::string Alias{};          // alias
  std::string IdentityScope{};  // identity_scope
  std::string IssuedAt{};       // issued_at
  std::string RevokedAt{};      // revoked_at, omitted when empty; set once revoked
};

// The current certificate of one alias in a team.
struct TeamMemberReference {
  std::string TeamID{};
  std::string CertificateID{};
  std::string MemberDIDKey{};
  std::string MemberDIDVREL{};  // omitted when empty
  std::string MemberAddress{};  // omitted when empty
  std::string Alias{};
  std::string IdentityScope{};
  std::string IssuedAt{};
};

// Reply of an atomic identity-and-address claim.
struct AtomicAddressClaimResult {
  std::string Status{};  // status
  bool DryRun = false;   // dry_run
  std::string Domain{};
  std::string Name{};
  std::string DIDVREL{};
  std::string CurrentDIDKey{};
  std::string IdentityCustody{};
  std::string NamespaceCustody{};
  std::string DIDStatus{};                   // did_status
  std::string AddressStatus{};               // address_status
  std::optional<RegistryAddress> Address{};  // address, omitted when absent
};

void to_json(nlohmann::json& j, const DIDMapping& v);
void from_json(const nlohmann::json& j, DIDMapping& v);
void to_json(nlohmann::json& j, const DiscoveryResponse& v);
void from_json(const nlohmann::json& j, DiscoveryResponse& v);
void to_json(nlohmann::json& j, const RegistryNamespace& v);
void from_json(const nlohmann::json& j, RegistryNamespace& v);
void to_json(nlohmann::json& j, const NamespaceReverifyResult& v);
void from_json(const nlohmann::json& j, NamespaceReverifyResult& v);
void to_json(nlohmann::json& j, const RegistryDelivery& v);
void from_json(const nlohmann::json& j, RegistryDelivery& v);
void to_json(nlohmann::json& j, const RegistryAddress& v);
void from_json(const nlohmann::json& j, RegistryAddress& v);
void to_json(nlohmann::json& j, const RegistryTeam& v);
void from_json(const nlohmann::json& j, RegistryTeam& v);
void to_json(nlohmann::json& j, const RegistryCertificate& v);
void from_json(const nlohmann::json& j, RegistryCertificate& v);
void to_json(nlohmann::json& j, const TeamMemberReference& v);
void from_json(const nlohmann::json& j, TeamMemberReference& v);
void to_json(nlohmann::json& j, const AtomicAddressClaimResult& v);
void from_json(const nlohmann::json& j, AtomicAddressClaimResult& v);

// RegisterIdentity found the did:vrel already registered (to ExistingDIDKey).
struct AlreadyRegisteredError {
  std::string DIDVREL{};
  std::string ExistingDIDKey{};
  std::string Message() const;
};

// RegisterCertificate: the registry already holds this certificate.
struct CertificateAlreadyRegisteredError {
  std::string CertificateID{};
  int StatusCode = 0;
  std::string ErrorMessage{};  // the registry's message
  std::string Message() const;
};

// A coded refusal of an atomic identity-and-address claim.
struct AtomicAddressClaimConflictError {
  int StatusCode = 0;
  std::string Code{};
  std::string ErrorMessage{};  // the registry's message
  std::string Message() const;
};

}  // namespace vrelid
