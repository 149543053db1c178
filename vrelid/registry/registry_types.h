// Wire records of the identity registry's HTTP API and the typed errors its client returns.
// Their JSON mapping (ToJSON / FromJSON) is defined by field lists in registry_types.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "vrelid/encoding/wire_record.h"

namespace vrelid {

// GET /v1/did/{did}/full.
struct DIDMapping {
  std::string did_vrel{};
  std::string current_did_key{};
  base::SysTime created_at;
  base::SysTime updated_at;
};

// GET <base>/api/v1/discovery.
struct DiscoveryResponse {
  std::string onboarding_url{};
  std::string telvo_url{};
  std::string registry_url{};
  std::string team_registration_url{};  // omitted when empty
  std::string version{};                // omitted when empty
  std::vector<std::string> features{};  // omitted when empty
};

struct RegistryNamespace {
  std::string namespace_id{};
  std::string domain{};
  std::string controller_did{};  // omitted when empty
  std::string verification_status{};
  std::string default_delivery_origin{};  // omitted when empty
  std::string last_verified_at{};         // omitted when empty
  std::string created_at{};
};

struct NamespaceReverifyResult {
  std::string namespace_id{};
  std::string domain{};
  std::string controller_did{};  // omitted when empty
  std::string verification_status{};
  std::string last_verified_at{};  // omitted when empty
  std::string created_at{};
  std::string old_controller_did{};  // omitted when empty
  std::string new_controller_did{};  // omitted when empty
};

struct RegistryDelivery {
  std::string origin{};  // omitted when empty
  std::string source{};  // omitted when empty
};

struct RegistryAddress {
  std::string address_id{};
  std::string domain{};
  std::string name{};
  std::string did_vrel{};
  std::string current_did_key{};
  std::string reachability{};
  // Absent or null when the address is not restricted to a team.
  std::optional<std::string> visible_to_team_id{};
  std::optional<RegistryDelivery> delivery{};
  std::string created_at{};
};

struct RegistryTeam {
  std::string team_id{};
  std::string domain{};
  std::string name{};
  std::string display_name{};
  std::string team_did_key{};
  std::string visibility{};
  std::string created_at{};
};

// One row of a team's certificate list.
struct RegistryCertificate {
  std::string certificate_id{};
  std::string team_id{};
  std::string member_did_key{};
  std::string member_did_vrel{};  // omitted when empty
  std::string member_address{};   // omitted when empty
  std::string alias{};
  std::string identity_scope{};
  std::string issued_at{};
  std::string revoked_at{};  // omitted when empty; set once revoked
  // The certificate itself in its header form, when the registry hands it out (omitted when
  // empty): its team signature is what makes the row's binding of key and alias believable.
  std::string certificate{};
};

// The current certificate of one alias in a team.
struct TeamMemberReference {
  std::string team_id{};
  std::string certificate_id{};
  std::string member_did_key{};
  std::string member_did_vrel{};  // omitted when empty
  std::string member_address{};   // omitted when empty
  std::string alias{};
  std::string identity_scope{};
  std::string issued_at{};
};

// Reply of an atomic identity-and-address claim.
struct AtomicAddressClaimResult {
  std::string status{};
  bool dry_run = false;
  std::string domain{};
  std::string name{};
  std::string did_vrel{};
  std::string current_did_key{};
  std::string identity_custody{};
  std::string namespace_custody{};
  std::string did_status{};
  std::string address_status{};
  std::optional<RegistryAddress> address{};  // omitted when absent
};

WIRE_DECLARE(DIDMapping);
WIRE_DECLARE(DiscoveryResponse);
WIRE_DECLARE(RegistryNamespace);
WIRE_DECLARE(NamespaceReverifyResult);
WIRE_DECLARE(RegistryDelivery);
WIRE_DECLARE(RegistryAddress);
WIRE_DECLARE(RegistryTeam);
WIRE_DECLARE(RegistryCertificate);
WIRE_DECLARE(TeamMemberReference);
WIRE_DECLARE(AtomicAddressClaimResult);

// RegisterIdentity found the did:vrel already registered (to existing_did_key).
struct AlreadyRegisteredError {
  std::string did_vrel{};
  std::string existing_did_key{};
  std::string Message() const;
};

// RegisterCertificate: the registry already holds this certificate.
struct CertificateAlreadyRegisteredError {
  std::string certificate_id{};
  int status_code = 0;
  std::string error_message{};  // the registry's message
  std::string Message() const;
};

// A coded refusal of an atomic identity-and-address claim.
struct AtomicAddressClaimConflictError {
  int status_code = 0;
  std::string code{};
  std::string error_message{};  // the registry's message
  std::string Message() const;
};

}  // namespace vrelid
