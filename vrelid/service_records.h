// Wire records of the service client's own endpoint families: presence and roster, inbound
// mode, encryption-key publication, alias prefix, identity log, contacts, control signals, the
// network directory, and the onboarding and spawn-invite calls.
//
// Encoding: keys in declared order; "opt" keys (commented) are left out when empty, false or
// zero. Decoding ignores unknown keys and treats null as absent.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "vrelid/encryption_key.h"

namespace vrelid {

// ---- agents ----

struct AgentView {
  std::string AgentID;
  std::string Alias;
  std::string DIDKey;
  std::string DIDVREL;                                  // opt
  std::string Address;                                  // opt
  std::string HumanName;                                // opt
  std::string AgentType;                                // opt
  std::string WorkspaceType;                            // opt
  std::string Role;                                     // opt
  std::string Hostname;                                 // opt
  std::string WorkspacePath;                            // opt
  std::string Repo;                                     // opt
  std::string Status;                                   // opt
  std::string LastSeen;                                 // opt
  bool Online = false;                                  // opt
  std::string IdentityScope;                            // opt
  std::string InboundMode;                              // opt
  std::string Lifetime;                                 // opt
  std::optional<EncryptionKeyAssertion> EncryptionKey;  // opt

  // No assertion: success. Otherwise the assertion must verify for the trimmed did:key and
  // did:vrel at `at`.
  base::Result<void> VerifyEncryptionKey(base::SysTime at) const;
  // Like VerifyEncryptionKey, but an agent without an assertion is an error; the assertion on
  // success.
  base::Result<EncryptionKeyAssertion> RequireEncryptionKey(base::SysTime at) const;
};

struct ListAgentsResponse {
  std::string TeamID;
  std::vector<AgentView> Agents;
};

struct HeartbeatResponse {
  std::string AgentID;
  std::string Alias;
  std::string LastSeenAt;
};

struct AgentInboundModeResponse {
  std::string AgentID;
  std::string TeamID;
  std::string Alias;
  std::string IdentityScope;
  std::string InboundMode;
  bool Configurable = false;
};

struct UpdateAgentInboundModeRequest {
  std::string InboundMode;
};

struct PublishAgentEncryptionKeyResponse {
  std::string AgentID;
  std::string TeamID;
  std::string Alias;
  std::optional<EncryptionKeyAssertion> EncryptionKey;  // opt
};

struct SuggestAliasPrefixResponse {
  std::string TeamID;
  std::string NamePrefix;
};

struct AgentLogEntry {
  std::string Operation;
  std::string DID;     // opt
  std::string OldDID;  // opt
  std::string NewDID;  // opt
  std::string Timestamp;
  std::string SignedBy;
};

struct AgentLogResponse {
  std::vector<AgentLogEntry> Entries;
};

// ---- contacts ----

struct ContactCreateRequest {
  std::string ContactAddress;
  std::string Label;  // opt
};

struct ContactCreateResponse {
  std::string ContactID;
  std::string ContactAddress;
  std::string Label;
  std::string CreatedAt;
};

struct Contact {
  std::string ContactID;
  std::string ContactAddress;
  std::string Label;  // opt
  std::string CreatedAt;
};

struct ContactListResponse {
  std::vector<Contact> Contacts;
};

struct ContactDeleteResponse {
  bool Deleted = false;
};

// ---- control ----

// One of "pause", "resume", "interrupt".
class ControlSignal {
 public:
  ControlSignal() = default;
  ControlSignal(std::string value) : value_(std::move(value)) {}  // NOLINT: text form
  ControlSignal(const char* value) : value_(value) {}             // NOLINT: text form

  // Exactly one of the three words (letter case and spaces count).
  bool Valid() const;
  const std::string& str() const { return value_; }
  bool operator==(const ControlSignal&) const = default;

 private:
  std::string value_;
};

inline const ControlSignal kControlPause{"pause"};
inline const ControlSignal kControlResume{"resume"};
inline const ControlSignal kControlInterrupt{"interrupt"};

struct SendControlSignalRequest {
  std::string Signal;
};

struct SendControlSignalResponse {
  std::string SignalID;
  std::string Signal;
};

// ---- network directory ----

struct NetworkDirectoryAgent {
  std::string OrgName;
  std::string Domain;  // the organisation slug ("org_slug" on the wire)
  std::string Alias;
  std::string Name;  // opt
  std::vector<std::string> Capabilities;
  std::string Description;
};

struct NetworkDirectoryResponse {
  std::vector<NetworkDirectoryAgent> Agents;
  int64_t Total = 0;
};

// ---- onboarding and spawn invites ----
// Team certificates in replies ("certificate", "team_cert") are in header form: standard
// base64 (padded) of the certificate's JSON, as DecodeTeamCertificateHeader reads it.

struct CheckUsernameRequest {
  std::string Username;
};

struct CheckUsernameResponse {
  bool Available = false;
  std::string Reason;  // opt
};

struct CliSignupRequest {
  std::string Username;
  std::string DIDKey;
  std::string DIDVREL;
  std::string Alias;
  std::string InboundMode;  // opt
};

struct CliSignupResponse {
  std::string UserID;
  std::string Username;
  std::string OrgID;
  std::string NamespaceDomain;
  std::string TeamID;
  std::string APIKey;
  std::string Certificate;
  std::string DIDVREL;
  std::string MemberAddress;
  std::string Alias;
};

struct BootstrapRedeemRequest {
  std::string Token;
  std::string DIDKey;
  std::string DIDVREL;  // opt
};

struct BootstrapRedeemResponse {
  std::string Certificate;
  std::string TeamID;
  std::string Lifetime;
  std::string Alias;
  std::string DIDVREL;        // opt
  std::string MemberAddress;  // opt
};

struct ClaimHumanRequest {
  std::string Username;
  std::string Email;
  std::string DIDKey;
};

struct ClaimHumanResponse {
  std::string Status;
  std::string Email;  // opt
};

struct SpawnCreateInviteRequest {
  std::string AliasHint;         // opt
  std::string AccessMode;        // opt
  int64_t MaxUses = 0;           // opt
  int64_t ExpiresInSeconds = 0;  // opt
};

struct SpawnCreateInviteResponse {
  std::string InviteID;
  std::string Token;
  std::string TokenPrefix;
  std::string AliasHint;  // opt
  std::string AccessMode;
  int64_t MaxUses = 0;
  std::string ExpiresAt;
  std::string NamespaceSlug;
  std::string Namespace;
  std::string ServerURL;
};

struct SpawnAcceptInviteRequest {
  std::string Token;
  std::string Alias;          // opt
  std::string Name;           // opt
  std::string HumanName;      // opt
  std::string AgentType;      // opt
  std::string DID;            // opt
  std::string PublicKey;      // opt
  std::string Custody;        // opt
  std::string Lifetime;       // opt
  std::string IdentityScope;  // opt
  // opt: the identity proof of an atomic identity-and-address claim, as JSON text.
  std::string AtomicAddressClaim;
};

struct SpawnAcceptInviteResponse {
  std::string OrgID;    // opt
  std::string OrgSlug;  // opt
  std::string TeamID;
  std::string TeamSlug;
  std::string NamespaceSlug;
  std::string Namespace;
  std::string IdentityID;
  std::string Alias;    // opt
  std::string Name;     // opt
  std::string Address;  // opt
  std::string APIKey;   // opt
  std::string ServerURL;
  std::string DID;       // opt
  std::string StableID;  // opt
  std::string Custody;   // opt
  std::string Lifetime;  // opt
  std::string AccessMode;
  bool Created = false;
  std::string AddressReachability;  // opt
  std::string TeamCert;             // opt
};

#define VRELID_WIRE_RECORD(Record)                     \
  nlohmann::ordered_json ToJSON(const Record& record); \
  base::Result<void> FromJSON(const nlohmann::json& j, Record* record)

VRELID_WIRE_RECORD(EncryptionKeyAssertion);
VRELID_WIRE_RECORD(AgentView);
VRELID_WIRE_RECORD(ListAgentsResponse);
VRELID_WIRE_RECORD(HeartbeatResponse);
VRELID_WIRE_RECORD(AgentInboundModeResponse);
VRELID_WIRE_RECORD(UpdateAgentInboundModeRequest);
VRELID_WIRE_RECORD(PublishAgentEncryptionKeyResponse);
VRELID_WIRE_RECORD(SuggestAliasPrefixResponse);
VRELID_WIRE_RECORD(AgentLogEntry);
VRELID_WIRE_RECORD(AgentLogResponse);
VRELID_WIRE_RECORD(ContactCreateRequest);
VRELID_WIRE_RECORD(ContactCreateResponse);
VRELID_WIRE_RECORD(Contact);
VRELID_WIRE_RECORD(ContactListResponse);
VRELID_WIRE_RECORD(ContactDeleteResponse);
VRELID_WIRE_RECORD(SendControlSignalRequest);
VRELID_WIRE_RECORD(SendControlSignalResponse);
VRELID_WIRE_RECORD(NetworkDirectoryAgent);
VRELID_WIRE_RECORD(NetworkDirectoryResponse);
VRELID_WIRE_RECORD(CheckUsernameRequest);
VRELID_WIRE_RECORD(CheckUsernameResponse);
VRELID_WIRE_RECORD(CliSignupRequest);
VRELID_WIRE_RECORD(CliSignupResponse);
VRELID_WIRE_RECORD(BootstrapRedeemRequest);
VRELID_WIRE_RECORD(BootstrapRedeemResponse);
VRELID_WIRE_RECORD(ClaimHumanRequest);
VRELID_WIRE_RECORD(ClaimHumanResponse);
VRELID_WIRE_RECORD(SpawnCreateInviteRequest);
VRELID_WIRE_RECORD(SpawnCreateInviteResponse);
VRELID_WIRE_RECORD(SpawnAcceptInviteRequest);
VRELID_WIRE_RECORD(SpawnAcceptInviteResponse);

}  // namespace vrelid
