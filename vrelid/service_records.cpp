// JSON mapping of the service client's records, and the roster's key checks.
#include "vrelid/service_records.h"

#include "base/strings.h"
#include "vrelid/wire_json.h"

namespace vrelid {

using wire::AsRaw;
using wire::Opt;
// Marks a key that is left out when its value is empty, false or zero. Fields listed without it
// are written even then, so adding or removing the mark changes the bytes sent, and with them the
// body hash that requests sign.
constexpr Opt kOpt = Opt::kOmitEmpty;

// Gives the assertion the same ToJSON shape as the other records, which lets it be nested in them
// as an ordinary field.
nlohmann::ordered_json ToJSON(const EncryptionKeyAssertion& a) {
  // The assertion's own writer decides its members; keep its order stable by re-reading.
  auto ordered = wire::ParseOrdered(wire::Dump(EncryptionKeyAssertionToJSON(a)));
  // The return type has no room for an error, so text that does not parse becomes an empty object.
  return ordered ? std::move(*ordered) : nlohmann::ordered_json::object();
}

// Hands the parsing to the assertion's own reader. The output is assigned after the parse has
// succeeded, so on an error the caller's value stays as it was.
base::Result<void> FromJSON(const nlohmann::json& j, EncryptionKeyAssertion* out) {
  auto a = EncryptionKeyAssertionFromJSON(j);
  if (!a) return base::Fail(a.error());
  *out = std::move(*a);
  return {};
}

// One list names the wire keys of a record and the members behind them, and the WIRE_RECORD line
// that follows turns it into the ToJSON and FromJSON declared in the header. Keep the lines in the
// order of the struct, since that is the key order on the wire.
WIRE_FIELDS(AgentView) {
  v.Field("agent_id", r.AgentID);
  v.Field("alias", r.Alias);
  v.Field("did_key", r.DIDKey);
  v.Field("did_vrel", r.DIDVREL, kOpt);
  v.Field("address", r.Address, kOpt);
  v.Field("human_name", r.HumanName, kOpt);
  v.Field("agent_type", r.AgentType, kOpt);
  v.Field("workspace_type", r.WorkspaceType, kOpt);
  v.Field("role", r.Role, kOpt);
  v.Field("hostname", r.Hostname, kOpt);
  v.Field("workspace_path", r.WorkspacePath, kOpt);
  v.Field("repo", r.Repo, kOpt);
  v.Field("status", r.Status, kOpt);
  v.Field("last_seen", r.LastSeen, kOpt);
  // False is left out when writing, and a missing key reads back as the default false, so the two
  // cannot be told apart after decoding.
  v.Field("online", r.Online, kOpt);
  v.Field("identity_scope", r.IdentityScope, kOpt);
  v.Field("inbound_mode", r.InboundMode, kOpt);
  v.Field("lifetime", r.Lifetime, kOpt);
  // A missing key leaves the optional empty. VerifyEncryptionKey accepts that state and
  // RequireEncryptionKey refuses it.
  v.Field("encryption_key", r.EncryptionKey, kOpt);
}
WIRE_RECORD(AgentView, "AgentView")

WIRE_FIELDS(ListAgentsResponse) {
  v.Field("team_id", r.TeamID);
  // Not optional, so the key is there even when the roster has no agents.
  v.Field("agents", r.Agents);
}
WIRE_RECORD(ListAgentsResponse, "ListAgentsResponse")

WIRE_FIELDS(HeartbeatResponse) {
  v.Field("agent_id", r.AgentID);
  v.Field("alias", r.Alias);
  v.Field("last_seen_at", r.LastSeenAt);
}
WIRE_RECORD(HeartbeatResponse, "HeartbeatResponse")

WIRE_FIELDS(AgentInboundModeResponse) {
  v.Field("agent_id", r.AgentID);
  v.Field("team_id", r.TeamID);
  v.Field("alias", r.Alias);
  v.Field("identity_scope", r.IdentityScope);
  v.Field("inbound_mode", r.InboundMode);
  // Written even when false, unlike "online" in AgentView, so a reader sees an explicit answer.
  v.Field("configurable", r.Configurable);
}
WIRE_RECORD(AgentInboundModeResponse, "AgentInboundModeResponse")

WIRE_FIELDS(UpdateAgentInboundModeRequest) { v.Field("inbound_mode", r.InboundMode); }
WIRE_RECORD(UpdateAgentInboundModeRequest, "UpdateAgentInboundModeRequest")

WIRE_FIELDS(PublishAgentEncryptionKeyResponse) {
  v.Field("agent_id", r.AgentID);
  v.Field("team_id", r.TeamID);
  v.Field("alias", r.Alias);
  v.Field("encryption_key", r.EncryptionKey, kOpt);
}
WIRE_RECORD(PublishAgentEncryptionKeyResponse, "PublishAgentEncryptionKeyResponse")

WIRE_FIELDS(SuggestAliasPrefixResponse) {
  v.Field("team_id", r.TeamID);
  v.Field("name_prefix", r.NamePrefix);
}
WIRE_RECORD(SuggestAliasPrefixResponse, "SuggestAliasPrefixResponse")

WIRE_FIELDS(AgentLogEntry) {
  v.Field("operation", r.Operation);
  // The three DID keys are each optional, and nothing here checks which of them an entry carries
  // or whether that fits its operation.
  v.Field("did", r.DID, kOpt);
  v.Field("old_did", r.OldDID, kOpt);
  v.Field("new_did", r.NewDID, kOpt);
  v.Field("timestamp", r.Timestamp);
  v.Field("signed_by", r.SignedBy);
}
WIRE_RECORD(AgentLogEntry, "AgentLogEntry")

WIRE_FIELDS(AgentLogResponse) { v.Field("entries", r.Entries); }
WIRE_RECORD(AgentLogResponse, "AgentLogResponse")

WIRE_FIELDS(ContactCreateRequest) {
  v.Field("contact_address", r.ContactAddress);
  v.Field("label", r.Label, kOpt);
}
WIRE_RECORD(ContactCreateRequest, "ContactCreateRequest")

WIRE_FIELDS(ContactCreateResponse) {
  v.Field("contact_id", r.ContactID);
  v.Field("contact_address", r.ContactAddress);
  // The reply to a create call writes the label even when it is empty, while the request and the
  // Contact record leave an empty one out.
  v.Field("label", r.Label);
  v.Field("created_at", r.CreatedAt);
}
WIRE_RECORD(ContactCreateResponse, "ContactCreateResponse")

WIRE_FIELDS(Contact) {
  v.Field("contact_id", r.ContactID);
  v.Field("contact_address", r.ContactAddress);
  v.Field("label", r.Label, kOpt);
  v.Field("created_at", r.CreatedAt);
}
WIRE_RECORD(Contact, "Contact")

WIRE_FIELDS(ContactListResponse) { v.Field("contacts", r.Contacts); }
WIRE_RECORD(ContactListResponse, "ContactListResponse")

WIRE_FIELDS(ContactDeleteResponse) { v.Field("deleted", r.Deleted); }
WIRE_RECORD(ContactDeleteResponse, "ContactDeleteResponse")

WIRE_FIELDS(SendControlSignalRequest) { v.Field("signal", r.Signal); }
WIRE_RECORD(SendControlSignalRequest, "SendControlSignalRequest")

WIRE_FIELDS(SendControlSignalResponse) {
  v.Field("signal_id", r.SignalID);
  v.Field("signal", r.Signal);
}
WIRE_RECORD(SendControlSignalResponse, "SendControlSignalResponse")

WIRE_FIELDS(NetworkDirectoryAgent) {
  v.Field("org_name", r.OrgName);
  // The one key in this record that does not follow its member's name. Renaming the member is
  // harmless, but the key must stay as it is for the other side to find it.
  v.Field("org_slug", r.Domain);
  v.Field("alias", r.Alias);
  v.Field("name", r.Name, kOpt);
  v.Field("capabilities", r.Capabilities);
  v.Field("description", r.Description);
}
WIRE_RECORD(NetworkDirectoryAgent, "NetworkDirectoryAgent")

WIRE_FIELDS(NetworkDirectoryResponse) {
  v.Field("agents", r.Agents);
  // Zero is written too, so an empty result still states its total.
  v.Field("total", r.Total);
}
WIRE_RECORD(NetworkDirectoryResponse, "NetworkDirectoryResponse")

WIRE_FIELDS(CheckUsernameRequest) { v.Field("username", r.Username); }
WIRE_RECORD(CheckUsernameRequest, "CheckUsernameRequest")

WIRE_FIELDS(CheckUsernameResponse) {
  v.Field("available", r.Available);
  v.Field("reason", r.Reason, kOpt);
}
WIRE_RECORD(CheckUsernameResponse, "CheckUsernameResponse")

WIRE_FIELDS(CliSignupRequest) {
  v.Field("username", r.Username);
  v.Field("did_key", r.DIDKey);
  // Sign-up writes did_vrel even when empty, whereas BootstrapRedeemRequest drops it. The
  // onboarding signature covers a hash of the body, so the two forms sign differently.
  v.Field("did_vrel", r.DIDVREL);
  v.Field("alias", r.Alias);
  v.Field("inbound_mode", r.InboundMode, kOpt);
}
WIRE_RECORD(CliSignupRequest, "CliSignupRequest")

WIRE_FIELDS(CliSignupResponse) {
  v.Field("user_id", r.UserID);
  v.Field("username", r.Username);
  v.Field("org_id", r.OrgID);
  v.Field("namespace_domain", r.NamespaceDomain);
  v.Field("team_id", r.TeamID);
  v.Field("api_key", r.APIKey);
  v.Field("certificate", r.Certificate);
  v.Field("did_vrel", r.DIDVREL);
  v.Field("member_address", r.MemberAddress);
  v.Field("alias", r.Alias);
}
WIRE_RECORD(CliSignupResponse, "CliSignupResponse")

WIRE_FIELDS(BootstrapRedeemRequest) {
  v.Field("token", r.Token);
  v.Field("did_key", r.DIDKey);
  // With an empty DIDVREL, as in the redeem call of the signing test, the body holds just "token"
  // and "did_key".
  v.Field("did_vrel", r.DIDVREL, kOpt);
}
WIRE_RECORD(BootstrapRedeemRequest, "BootstrapRedeemRequest")

WIRE_FIELDS(BootstrapRedeemResponse) {
  v.Field("certificate", r.Certificate);
  v.Field("team_id", r.TeamID);
  v.Field("lifetime", r.Lifetime);
  v.Field("alias", r.Alias);
  v.Field("did_vrel", r.DIDVREL, kOpt);
  v.Field("member_address", r.MemberAddress, kOpt);
}
WIRE_RECORD(BootstrapRedeemResponse, "BootstrapRedeemResponse")

WIRE_FIELDS(ClaimHumanRequest) {
  v.Field("username", r.Username);
  v.Field("email", r.Email);
  v.Field("did_key", r.DIDKey);
}
WIRE_RECORD(ClaimHumanRequest, "ClaimHumanRequest")

WIRE_FIELDS(ClaimHumanResponse) {
  v.Field("status", r.Status);
  v.Field("email", r.Email, kOpt);
}
WIRE_RECORD(ClaimHumanResponse, "ClaimHumanResponse")

WIRE_FIELDS(SpawnCreateInviteRequest) {
  v.Field("alias_hint", r.AliasHint, kOpt);
  v.Field("access_mode", r.AccessMode, kOpt);
  // Zero means "not stated" here: MaxUses = 0 sends no key at all, while MaxUses = 5 sends
  // "max_uses":5. The same holds for expires_in_seconds.
  v.Field("max_uses", r.MaxUses, kOpt);
  v.Field("expires_in_seconds", r.ExpiresInSeconds, kOpt);
}
WIRE_RECORD(SpawnCreateInviteRequest, "SpawnCreateInviteRequest")

WIRE_FIELDS(SpawnCreateInviteResponse) {
  v.Field("invite_id", r.InviteID);
  v.Field("token", r.Token);
  v.Field("token_prefix", r.TokenPrefix);
  v.Field("alias_hint", r.AliasHint, kOpt);
  v.Field("access_mode", r.AccessMode);
  // In the reply the count is written even when zero, in contrast to the request.
  v.Field("max_uses", r.MaxUses);
  v.Field("expires_at", r.ExpiresAt);
  v.Field("namespace_slug", r.NamespaceSlug);
  v.Field("namespace", r.Namespace);
  v.Field("server_url", r.ServerURL);
}
WIRE_RECORD(SpawnCreateInviteResponse, "SpawnCreateInviteResponse")

WIRE_FIELDS(SpawnAcceptInviteRequest) {
  v.Field("token", r.Token);
  v.Field("alias", r.Alias, kOpt);
  v.Field("name", r.Name, kOpt);
  v.Field("human_name", r.HumanName, kOpt);
  v.Field("agent_type", r.AgentType, kOpt);
  v.Field("did", r.DID, kOpt);
  v.Field("public_key", r.PublicKey, kOpt);
  v.Field("custody", r.Custody, kOpt);
  v.Field("lifetime", r.Lifetime, kOpt);
  v.Field("identity_scope", r.IdentityScope, kOpt);
  // The member already holds JSON text, so it is wrapped to go out as a JSON value and not as a
  // quoted string. The text {"a":1} is sent as an object with the member a, not as a string full
  // of escaped quotes.
  v.Field("atomic_address_claim", AsRaw(r.AtomicAddressClaim), kOpt);
}
WIRE_RECORD(SpawnAcceptInviteRequest, "SpawnAcceptInviteRequest")

WIRE_FIELDS(SpawnAcceptInviteResponse) {
  v.Field("org_id", r.OrgID, kOpt);
  v.Field("org_slug", r.OrgSlug, kOpt);
  v.Field("team_id", r.TeamID);
  v.Field("team_slug", r.TeamSlug);
  v.Field("namespace_slug", r.NamespaceSlug);
  v.Field("namespace", r.Namespace);
  v.Field("identity_id", r.IdentityID);
  v.Field("alias", r.Alias, kOpt);
  v.Field("name", r.Name, kOpt);
  v.Field("address", r.Address, kOpt);
  v.Field("api_key", r.APIKey, kOpt);
  v.Field("server_url", r.ServerURL);
  v.Field("did", r.DID, kOpt);
  v.Field("stable_id", r.StableID, kOpt);
  v.Field("custody", r.Custody, kOpt);
  v.Field("lifetime", r.Lifetime, kOpt);
  v.Field("access_mode", r.AccessMode);
  // Not optional, so a reply with Created = false still says so.
  v.Field("created", r.Created);
  v.Field("address_reachability", r.AddressReachability, kOpt);
  // Carried as plain text in header form. Decoding the certificate is left to the code that uses
  // the record.
  v.Field("team_cert", r.TeamCert, kOpt);
}
WIRE_RECORD(SpawnAcceptInviteResponse, "SpawnAcceptInviteResponse")

bool ControlSignal::Valid() const {
  // The constructors take any text, so this comparison is where a wrong word is caught: "Pause",
  // "pause " and a default-constructed signal all give false. SendControlSignalRequest holds a
  // plain string and its field list does not check it.
  return value_ == "pause" || value_ == "resume" || value_ == "interrupt";
}

base::Result<void> AgentView::VerifyEncryptionKey(base::SysTime at) const {
  // Success therefore does not mean that a key exists. Code that goes on to use the key should
  // call RequireEncryptionKey.
  if (!EncryptionKey) return {};
  // Outer spaces are dropped from the copies passed on, so " did:key:zM " is checked as
  // "did:key:zM" while the record's own members keep their text. The time comes from the caller,
  // and no clock is read here.
  return VerifyEncryptionKeyAssertion(&*EncryptionKey, base::TrimSpace(DIDKey),
                                      base::TrimSpace(DIDVREL), at);
}

base::Result<EncryptionKeyAssertion> AgentView::RequireEncryptionKey(base::SysTime at) const {
  // This has to come before the verification, which reports success for a missing assertion; the
  // dereference at the end would then read an empty optional.
  if (!EncryptionKey) {
    return base::Fail(base::Errorf(
        "agent {} has no E2E encryption key; ask them to upgrade vrel/Qo/channel and publish "
        "one, or explicitly send a server-readable upgrade note with --plaintext",
        Alias));
  }
  // A verification error is passed on as it is, so the caller can tell a failed assertion from a
  // missing one by the error.
  if (auto r = VerifyEncryptionKey(at); !r) return base::Fail(r.error());
  // Returned by value, so the caller's assertion stays usable after this view is gone or has been
  // decoded anew.
  return *EncryptionKey;
}

}  // namespace vrelid
