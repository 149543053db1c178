// JSON mapping of the service client's records, and the roster's key checks.
#include "vrelid/service/service_records.h"

#include "base/strings.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/identifier_fields.h"

namespace vrelid {

using wire::AsRaw;
using wire::Opt;
// Marks keys whose default value is not written. A reader cannot tell such a missing key from an
// empty, false or zero one.
constexpr Opt kOpt = Opt::kOmitEmpty;

// The order of the Field calls is the order of the keys in the JSON. encryption_key_error is not
// listed, so it is not sent and a reply cannot set it; it is filled in on the client side, when an
// assertion is set aside.
WIRE_FIELDS(AgentView) {
  v.Field("agent_id", r.agent_id);
  v.Field("alias", r.alias);
  v.Field("did_key", r.did_key);
  v.Field("did_vrel", r.did_vrel, kOpt);
  v.Field("address", r.address, kOpt);
  v.Field("human_name", r.human_name, kOpt);
  v.Field("agent_type", r.agent_type, kOpt);
  v.Field("workspace_type", r.workspace_type, kOpt);
  v.Field("role", r.role, kOpt);
  v.Field("hostname", r.hostname, kOpt);
  v.Field("workspace_path", r.workspace_path, kOpt);
  v.Field("repo", r.repo, kOpt);
  v.Field("status", r.status, kOpt);
  v.Field("last_seen", r.last_seen, kOpt);
  // An agent that is offline is written without this key, so false and unknown look the same.
  v.Field("online", r.online, kOpt);
  v.Field("identity_scope", r.identity_scope, kOpt);
  v.Field("inbound_mode", r.inbound_mode, kOpt);
  v.Field("lifetime", r.lifetime, kOpt);
  v.Field("encryption_key", r.encryption_key, kOpt);
}
// The alias and address are checked for their form when a reply is decoded. An entry without an
// address still passes, as the roster test shows. did_key is not in the list: it may arrive
// padded, and is trimmed where it is used.
WIRE_RECORD_CHECKED(AgentView, "AgentView", {"alias", r->alias, vrelid::IdentifierKind::kName},
                    {"address", r->address, vrelid::IdentifierKind::kAddress})

WIRE_FIELDS(ListAgentsResponse) {
  v.Field("team_id", r.team_id);
  v.Field("agents", r.agents);
  v.Field("has_more", r.has_more, Opt::kOmitEmpty);
  v.Field("next_cursor", r.next_cursor, Opt::kOmitEmpty);
}
// Checks the form of the team id, such as "core:example.com"; the agents bring their own checks
// with AgentView.
WIRE_RECORD_CHECKED(ListAgentsResponse, "ListAgentsResponse",
                    {"team_id", r->team_id, vrelid::IdentifierKind::kTeamID})

WIRE_FIELDS(HeartbeatResponse) {
  v.Field("agent_id", r.agent_id);
  v.Field("alias", r.alias);
  // The key is last_seen_at here but last_seen in AgentView; the two are not interchangeable.
  v.Field("last_seen_at", r.last_seen_at);
}
WIRE_RECORD_CHECKED(HeartbeatResponse, "HeartbeatResponse",
                    {"alias", r->alias, vrelid::IdentifierKind::kName})

WIRE_FIELDS(AgentInboundModeResponse) {
  v.Field("agent_id", r.agent_id);
  v.Field("team_id", r.team_id);
  v.Field("alias", r.alias);
  v.Field("identity_scope", r.identity_scope);
  v.Field("inbound_mode", r.inbound_mode);
  // Written even when false, unlike the optional flags.
  v.Field("configurable", r.configurable);
}
WIRE_RECORD_CHECKED(AgentInboundModeResponse, "AgentInboundModeResponse",
                    {"team_id", r->team_id, vrelid::IdentifierKind::kTeamID},
                    {"alias", r->alias, vrelid::IdentifierKind::kName})

WIRE_FIELDS(UpdateAgentInboundModeRequest) { v.Field("inbound_mode", r.inbound_mode); }
// A request takes no identifier check. The mode has no omit option either, so an empty one would
// go out as an empty string.
WIRE_RECORD(UpdateAgentInboundModeRequest, "UpdateAgentInboundModeRequest")

WIRE_FIELDS(PublishAgentEncryptionKeyResponse) {
  v.Field("agent_id", r.agent_id);
  v.Field("team_id", r.team_id);
  v.Field("alias", r.alias);
  // The mapping carries the assertion; checking it against an identity is a separate step, as in
  // AgentView::VerifyEncryptionKey.
  v.Field("encryption_key", r.encryption_key, kOpt);
}
WIRE_RECORD_CHECKED(PublishAgentEncryptionKeyResponse, "PublishAgentEncryptionKeyResponse",
                    {"team_id", r->team_id, vrelid::IdentifierKind::kTeamID},
                    {"alias", r->alias, vrelid::IdentifierKind::kName})

WIRE_FIELDS(SuggestAliasPrefixResponse) {
  v.Field("team_id", r.team_id);
  v.Field("name_prefix", r.name_prefix);
}
WIRE_RECORD_CHECKED(SuggestAliasPrefixResponse, "SuggestAliasPrefixResponse",
                    {"team_id", r->team_id, vrelid::IdentifierKind::kTeamID})

WIRE_FIELDS(AgentLogEntry) {
  v.Field("operation", r.operation);
  // The three did keys appear when they have a value, so an entry may carry one of them, a pair or
  // none. The other keys are written even when empty.
  v.Field("did", r.did, kOpt);
  v.Field("old_did", r.old_did, kOpt);
  v.Field("new_did", r.new_did, kOpt);
  v.Field("timestamp", r.timestamp);
  v.Field("signed_by", r.signed_by);
}
WIRE_RECORD(AgentLogEntry, "AgentLogEntry")

WIRE_FIELDS(AgentLogResponse) { v.Field("entries", r.entries); }
WIRE_RECORD(AgentLogResponse, "AgentLogResponse")

WIRE_FIELDS(ContactCreateRequest) {
  v.Field("contact_address", r.contact_address);
  // An empty label is left out here and in Contact, but ContactCreateResponse writes it as an
  // empty string. Both forms decode to an empty label.
  v.Field("label", r.label, kOpt);
}
WIRE_RECORD(ContactCreateRequest, "ContactCreateRequest")

WIRE_FIELDS(ContactCreateResponse) {
  v.Field("contact_id", r.contact_id);
  v.Field("contact_address", r.contact_address);
  v.Field("label", r.label);
  v.Field("created_at", r.created_at);
}
WIRE_RECORD(ContactCreateResponse, "ContactCreateResponse")

WIRE_FIELDS(Contact) {
  v.Field("contact_id", r.contact_id);
  v.Field("contact_address", r.contact_address);
  v.Field("label", r.label, kOpt);
  v.Field("created_at", r.created_at);
}
// contact_address is taken as it comes, without the address check that AgentView applies.
WIRE_RECORD(Contact, "Contact")

WIRE_FIELDS(ContactListResponse) { v.Field("contacts", r.contacts); }
WIRE_RECORD(ContactListResponse, "ContactListResponse")

WIRE_FIELDS(ContactDeleteResponse) { v.Field("deleted", r.deleted); }
// A reply without the key leaves the default false, so it reads as not deleted.
WIRE_RECORD(ContactDeleteResponse, "ContactDeleteResponse")

WIRE_FIELDS(SendControlSignalRequest) { v.Field("signal", r.signal); }
// Carries plain text. The test of the three allowed words is ControlSignal::Valid, and it has to
// happen before this record is filled.
WIRE_RECORD(SendControlSignalRequest, "SendControlSignalRequest")

WIRE_FIELDS(SendControlSignalResponse) {
  v.Field("signal_id", r.signal_id);
  v.Field("signal", r.signal);
}
WIRE_RECORD(SendControlSignalResponse, "SendControlSignalResponse")

WIRE_FIELDS(NetworkDirectoryAgent) {
  v.Field("org_name", r.org_name);
  v.Field("org_slug", r.org_slug);
  v.Field("alias", r.alias);
  v.Field("name", r.name, kOpt);
  v.Field("capabilities", r.capabilities);
  v.Field("description", r.description);
}
// The alias and slug get no form check here, so code using a directory entry cannot rely on the
// alias having the shape that AgentView enforces.
WIRE_RECORD(NetworkDirectoryAgent, "NetworkDirectoryAgent")

WIRE_FIELDS(NetworkDirectoryResponse) {
  v.Field("agents", r.agents);
  // Taken from the reply as it stands; nothing here ties it to the number of agents listed.
  v.Field("total", r.total);
}
WIRE_RECORD(NetworkDirectoryResponse, "NetworkDirectoryResponse")

WIRE_FIELDS(CheckUsernameRequest) { v.Field("username", r.username); }
WIRE_RECORD(CheckUsernameRequest, "CheckUsernameRequest")

WIRE_FIELDS(CheckUsernameResponse) {
  // Defaults to false, so a reply that lacks the key reads as a name that is taken.
  v.Field("available", r.available);
  v.Field("reason", r.reason, kOpt);
}
WIRE_RECORD(CheckUsernameResponse, "CheckUsernameResponse")

WIRE_FIELDS(CliSignupRequest) {
  v.Field("username", r.username);
  v.Field("did_key", r.did_key);
  v.Field("did_vrel", r.did_vrel);
  v.Field("alias", r.alias);
  // The one key left out when empty; an empty did_vrel or alias is still sent as an empty string.
  v.Field("inbound_mode", r.inbound_mode, kOpt);
}
WIRE_RECORD(CliSignupRequest, "CliSignupRequest")

WIRE_FIELDS(CliSignupResponse) {
  v.Field("user_id", r.user_id);
  v.Field("username", r.username);
  v.Field("org_id", r.org_id);
  v.Field("namespace_domain", r.namespace_domain);
  v.Field("team_id", r.team_id);
  v.Field("api_key", r.api_key);
  v.Field("certificate", r.certificate);
  v.Field("did_vrel", r.did_vrel);
  v.Field("member_address", r.member_address);
  v.Field("alias", r.alias);
}
// Four identifiers are checked for their form. Those missing from the reply do not fail it: the
// signup test decodes one holding just a team id and a certificate.
WIRE_RECORD_CHECKED(CliSignupResponse, "CliSignupResponse",
                    {"namespace_domain", r->namespace_domain, vrelid::IdentifierKind::kDomain},
                    {"team_id", r->team_id, vrelid::IdentifierKind::kTeamID},
                    {"member_address", r->member_address, vrelid::IdentifierKind::kAddress},
                    {"alias", r->alias, vrelid::IdentifierKind::kName})

WIRE_FIELDS(BootstrapRedeemRequest) {
  v.Field("token", r.token);
  v.Field("did_key", r.did_key);
  v.Field("did_vrel", r.did_vrel, kOpt);
}
WIRE_RECORD(BootstrapRedeemRequest, "BootstrapRedeemRequest")

WIRE_FIELDS(BootstrapRedeemResponse) {
  // Kept as text. Decoding does not open the certificate, so a malformed one shows up where it is
  // first read.
  v.Field("certificate", r.certificate);
  v.Field("team_id", r.team_id);
  v.Field("lifetime", r.lifetime);
  v.Field("alias", r.alias);
  v.Field("did_vrel", r.did_vrel, kOpt);
  v.Field("member_address", r.member_address, kOpt);
}
// An absent member_address passes, as in the redeem test, whose reply has none.
WIRE_RECORD_CHECKED(BootstrapRedeemResponse, "BootstrapRedeemResponse",
                    {"team_id", r->team_id, vrelid::IdentifierKind::kTeamID},
                    {"alias", r->alias, vrelid::IdentifierKind::kName},
                    {"member_address", r->member_address, vrelid::IdentifierKind::kAddress})

WIRE_FIELDS(ClaimHumanRequest) {
  v.Field("username", r.username);
  v.Field("email", r.email);
  v.Field("did_key", r.did_key);
}
WIRE_RECORD(ClaimHumanRequest, "ClaimHumanRequest")

WIRE_FIELDS(ClaimHumanResponse) {
  v.Field("status", r.status);
  v.Field("email", r.email, kOpt);
}
WIRE_RECORD(ClaimHumanResponse, "ClaimHumanResponse")

WIRE_FIELDS(SpawnCreateInviteRequest) {
  // With each key optional, a default request encodes as {}, and one with just max_uses 5 as
  // {"max_uses":5}. Zero cannot be sent: for both numbers it means not set.
  v.Field("alias_hint", r.alias_hint, kOpt);
  v.Field("access_mode", r.access_mode, kOpt);
  v.Field("max_uses", r.max_uses, kOpt);
  v.Field("expires_in_seconds", r.expires_in_seconds, kOpt);
}
WIRE_RECORD(SpawnCreateInviteRequest, "SpawnCreateInviteRequest")

WIRE_FIELDS(SpawnCreateInviteResponse) {
  v.Field("invite_id", r.invite_id);
  v.Field("token", r.token);
  v.Field("token_prefix", r.token_prefix);
  v.Field("alias_hint", r.alias_hint, kOpt);
  v.Field("access_mode", r.access_mode);
  v.Field("max_uses", r.max_uses);
  v.Field("expires_at", r.expires_at);
  v.Field("namespace_slug", r.namespace_slug);
  // The member has a different name from its key because namespace is a reserved word in C++. The
  // check below uses the wire name too.
  v.Field("namespace", r.namespace_domain);
  v.Field("server_url", r.server_url);
}
// The invite id and token are checked here, so a reply with a malformed token is refused before
// the caller can pass the invite on.
WIRE_RECORD_CHECKED(SpawnCreateInviteResponse, "SpawnCreateInviteResponse",
                    {"invite_id", r->invite_id, vrelid::IdentifierKind::kInviteID},
                    {"token", r->token, vrelid::IdentifierKind::kInviteToken},
                    {"namespace", r->namespace_domain, vrelid::IdentifierKind::kDomain})

WIRE_FIELDS(SpawnAcceptInviteRequest) {
  v.Field("token", r.token);
  v.Field("alias", r.alias, kOpt);
  v.Field("name", r.name, kOpt);
  v.Field("human_name", r.human_name, kOpt);
  v.Field("agent_type", r.agent_type, kOpt);
  v.Field("did", r.did, kOpt);
  v.Field("public_key", r.public_key, kOpt);
  v.Field("custody", r.custody, kOpt);
  v.Field("lifetime", r.lifetime, kOpt);
  v.Field("identity_scope", r.identity_scope, kOpt);
  // The member holds JSON text, and AsRaw places the value it describes into the body:
  // {"did_vrel":"did:vrel:x"} becomes a nested object, not a quoted string. Text that does not
  // parse makes the call fail before anything is sent, and empty text leaves the key out.
  v.Field("atomic_address_claim", AsRaw(r.atomic_address_claim), kOpt);
}
WIRE_RECORD(SpawnAcceptInviteRequest, "SpawnAcceptInviteRequest")

WIRE_FIELDS(SpawnAcceptInviteResponse) {
  v.Field("org_id", r.org_id, kOpt);
  v.Field("org_slug", r.org_slug, kOpt);
  v.Field("team_id", r.team_id);
  v.Field("team_slug", r.team_slug);
  v.Field("namespace_slug", r.namespace_slug);
  v.Field("namespace", r.namespace_domain);
  v.Field("identity_id", r.identity_id);
  v.Field("alias", r.alias, kOpt);
  v.Field("name", r.name, kOpt);
  v.Field("address", r.address, kOpt);
  v.Field("api_key", r.api_key, kOpt);
  v.Field("server_url", r.server_url);
  v.Field("did", r.did, kOpt);
  v.Field("stable_id", r.stable_id, kOpt);
  v.Field("custody", r.custody, kOpt);
  v.Field("lifetime", r.lifetime, kOpt);
  v.Field("access_mode", r.access_mode);
  v.Field("created", r.created);
  v.Field("address_reachability", r.address_reachability, kOpt);
  v.Field("team_cert", r.team_cert, kOpt);
}
// Not refused at decode: the service has already redeemed the invite when this reply comes, and
// the join checks the team id itself, where a refusal also removes the key it had written.
WIRE_RECORD(SpawnAcceptInviteResponse, "SpawnAcceptInviteResponse")

bool ControlSignal::Valid() const {
  // Compares the whole text, so "Pause", " pause" and a default-constructed signal are all
  // invalid.
  return value_ == "pause" || value_ == "resume" || value_ == "interrupt";
}

// Success does not prove that there is a key, since a missing assertion passes too. Callers that
// need one use RequireEncryptionKey.
base::Result<void> AgentView::VerifyEncryptionKey(base::SysTime at) const {
  if (!encryption_key) return {};
  // Both ids are trimmed because the wire may pad them: " did:key:z... " must match the
  // assertion's unpadded form.
  return VerifyEncryptionKeyAssertion(&*encryption_key, base::TrimSpace(did_key),
                                      base::TrimSpace(did_vrel), at);
}

namespace {

// Shared by the two ways a published key can fail: set aside when the roster was read, or refused
// when it is needed. The reason goes in parentheses after the agent's alias.
base::Error unusableKeyError(const std::string& alias, const std::string& why) {
  return base::Errorf(
      "agent {} has no usable E2E encryption key ({}); ask them to run `vrel id encryption-key "
      "setup` to publish a fresh one, or explicitly send a server-readable upgrade note with "
      "--plaintext",
      alias, why);
}

}  // namespace

base::Result<EncryptionKeyAssertion> AgentView::RequireEncryptionKey(base::SysTime at) const {
  // Comes before the plain missing-key case: an assertion that was set aside also leaves
  // encryption_key empty, and would otherwise be reported as if the agent had published nothing.
  if (!encryption_key && !encryption_key_error.empty()) {
    return base::Fail(unusableKeyError(alias, encryption_key_error));
  }
  if (!encryption_key) {
    return base::Fail(base::Errorf(
        "agent {} has no E2E encryption key; ask them to upgrade vrel/Qo/channel and publish "
        "one, or explicitly send a server-readable upgrade note with --plaintext",
        alias));
  }
  // Checks again at the caller's time, since the record may be older than the moment of use. The
  // presence test above must come first, because VerifyEncryptionKey accepts a missing assertion
  // and the dereference below would then read an empty optional.
  if (auto r = VerifyEncryptionKey(at); !r) {
    return base::Fail(unusableKeyError(alias, r.error().Message()));
  }
  // Returns a copy, so the result does not depend on the lifetime of this record.
  return *encryption_key;
}

}  // namespace vrelid
