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
#include "vrelid/encoding/wire_record.h"
#include "vrelid/identity/encryption_key.h"

namespace vrelid {

// ---- agents ----

struct AgentView {
  std::string agent_id;
  std::string alias;
  std::string did_key;
  std::string did_vrel;                                  // opt
  std::string address;                                   // opt
  std::string human_name;                                // opt
  std::string agent_type;                                // opt
  std::string workspace_type;                            // opt
  std::string role;                                      // opt
  std::string hostname;                                  // opt
  std::string workspace_path;                            // opt
  std::string repo;                                      // opt
  std::string status;                                    // opt
  std::string last_seen;                                 // opt
  bool online = false;                                   // opt
  std::string identity_scope;                            // opt
  std::string inbound_mode;                              // opt
  std::string lifetime;                                  // opt
  std::optional<EncryptionKeyAssertion> encryption_key;  // opt
  // Not on the wire: why the roster's assertion for this agent was set aside (ListAgents), so
  // that only a send to this agent fails, and says why.
  std::string encryption_key_error;

  // No assertion: success. Otherwise the assertion must verify for the trimmed did:key and
  // did:vrel at `at`.
  base::Result<void> VerifyEncryptionKey(base::SysTime at) const;
  // Like VerifyEncryptionKey, but an agent without an assertion (or whose assertion was set
  // aside) is an error naming the agent; the assertion on success.
  base::Result<EncryptionKeyAssertion> RequireEncryptionKey(base::SysTime at) const;
};

struct ListAgentsResponse {
  std::string team_id;
  std::vector<AgentView> agents;
  bool has_more = false;    // opt; more agents follow at next_cursor
  std::string next_cursor;  // opt
};

struct HeartbeatResponse {
  std::string agent_id;
  std::string alias;
  std::string last_seen_at;
};

struct AgentInboundModeResponse {
  std::string agent_id;
  std::string team_id;
  std::string alias;
  std::string identity_scope;
  std::string inbound_mode;
  bool configurable = false;
};

struct UpdateAgentInboundModeRequest {
  std::string inbound_mode;
};

struct PublishAgentEncryptionKeyResponse {
  std::string agent_id;
  std::string team_id;
  std::string alias;
  std::optional<EncryptionKeyAssertion> encryption_key;  // opt
};

struct SuggestAliasPrefixResponse {
  std::string team_id;
  std::string name_prefix;
};

struct AgentLogEntry {
  std::string operation;
  std::string did;      // opt
  std::string old_did;  // opt
  std::string new_did;  // opt
  std::string timestamp;
  std::string signed_by;
};

struct AgentLogResponse {
  std::vector<AgentLogEntry> entries;
};

// ---- contacts ----

struct ContactCreateRequest {
  std::string contact_address;
  std::string label;  // opt
};

struct ContactCreateResponse {
  std::string contact_id;
  std::string contact_address;
  std::string label;
  std::string created_at;
};

struct Contact {
  std::string contact_id;
  std::string contact_address;
  std::string label;  // opt
  std::string created_at;
};

struct ContactListResponse {
  std::vector<Contact> contacts;
};

struct ContactDeleteResponse {
  bool deleted = false;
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
  std::string signal;
};

struct SendControlSignalResponse {
  std::string signal_id;
  std::string signal;
};

// ---- network directory ----

struct NetworkDirectoryAgent {
  std::string org_name;
  std::string org_slug;  // the organisation slug
  std::string alias;
  std::string name;  // opt
  std::vector<std::string> capabilities;
  std::string description;
};

struct NetworkDirectoryResponse {
  std::vector<NetworkDirectoryAgent> agents;
  int64_t total = 0;
};

// ---- onboarding and spawn invites ----
// Team certificates in replies ("certificate", "team_cert") are in header form: standard
// base64 (padded) of the certificate's JSON, as DecodeTeamCertificateHeader reads it.

struct CheckUsernameRequest {
  std::string username;
};

struct CheckUsernameResponse {
  bool available = false;
  std::string reason;  // opt
};

struct CliSignupRequest {
  std::string username;
  std::string did_key;
  std::string did_vrel;
  std::string alias;
  std::string inbound_mode;  // opt
};

struct CliSignupResponse {
  std::string user_id;
  std::string username;
  std::string org_id;
  std::string namespace_domain;
  std::string team_id;
  std::string api_key;
  std::string certificate;
  std::string did_vrel;
  std::string member_address;
  std::string alias;
};

struct BootstrapRedeemRequest {
  std::string token;
  std::string did_key;
  std::string did_vrel;  // opt
};

struct BootstrapRedeemResponse {
  std::string certificate;
  std::string team_id;
  std::string lifetime;
  std::string alias;
  std::string did_vrel;        // opt
  std::string member_address;  // opt
};

struct ClaimHumanRequest {
  std::string username;
  std::string email;
  std::string did_key;
};

struct ClaimHumanResponse {
  std::string status;
  std::string email;  // opt
};

struct SpawnCreateInviteRequest {
  std::string alias_hint;          // opt
  std::string access_mode;         // opt
  int64_t max_uses = 0;            // opt
  int64_t expires_in_seconds = 0;  // opt
};

struct SpawnCreateInviteResponse {
  std::string invite_id;
  std::string token;
  std::string token_prefix;
  std::string alias_hint;  // opt
  std::string access_mode;
  int64_t max_uses = 0;
  std::string expires_at;
  std::string namespace_slug;
  std::string namespace_domain;  // "namespace" on the wire
  std::string server_url;
};

struct SpawnAcceptInviteRequest {
  std::string token;
  std::string alias;           // opt
  std::string name;            // opt
  std::string human_name;      // opt
  std::string agent_type;      // opt
  std::string did;             // opt
  std::string public_key;      // opt
  std::string custody;         // opt
  std::string lifetime;        // opt
  std::string identity_scope;  // opt
  // opt: the identity proof of an atomic identity-and-address claim, as JSON text.
  std::string atomic_address_claim;
};

struct SpawnAcceptInviteResponse {
  std::string org_id;    // opt
  std::string org_slug;  // opt
  std::string team_id;
  std::string team_slug;
  std::string namespace_slug;
  std::string namespace_domain;  // "namespace" on the wire
  std::string identity_id;
  std::string alias;    // opt
  std::string name;     // opt
  std::string address;  // opt
  std::string api_key;  // opt
  std::string server_url;
  std::string did;        // opt
  std::string stable_id;  // opt
  std::string custody;    // opt
  std::string lifetime;   // opt
  std::string access_mode;
  bool created = false;
  std::string address_reachability;  // opt
  std::string team_cert;             // opt
};

WIRE_DECLARE(AgentView);
WIRE_DECLARE(ListAgentsResponse);
WIRE_DECLARE(HeartbeatResponse);
WIRE_DECLARE(AgentInboundModeResponse);
WIRE_DECLARE(UpdateAgentInboundModeRequest);
WIRE_DECLARE(PublishAgentEncryptionKeyResponse);
WIRE_DECLARE(SuggestAliasPrefixResponse);
WIRE_DECLARE(AgentLogEntry);
WIRE_DECLARE(AgentLogResponse);
WIRE_DECLARE(ContactCreateRequest);
WIRE_DECLARE(ContactCreateResponse);
WIRE_DECLARE(Contact);
WIRE_DECLARE(ContactListResponse);
WIRE_DECLARE(ContactDeleteResponse);
WIRE_DECLARE(SendControlSignalRequest);
WIRE_DECLARE(SendControlSignalResponse);
WIRE_DECLARE(NetworkDirectoryAgent);
WIRE_DECLARE(NetworkDirectoryResponse);
WIRE_DECLARE(CheckUsernameRequest);
WIRE_DECLARE(CheckUsernameResponse);
WIRE_DECLARE(CliSignupRequest);
WIRE_DECLARE(CliSignupResponse);
WIRE_DECLARE(BootstrapRedeemRequest);
WIRE_DECLARE(BootstrapRedeemResponse);
WIRE_DECLARE(ClaimHumanRequest);
WIRE_DECLARE(ClaimHumanResponse);
WIRE_DECLARE(SpawnCreateInviteRequest);
WIRE_DECLARE(SpawnCreateInviteResponse);
WIRE_DECLARE(SpawnAcceptInviteRequest);
WIRE_DECLARE(SpawnAcceptInviteResponse);

}  // namespace vrelid
