// Bounds of what one member may store for the whole team to read. Every listing of tasks,
// locks, roles and instructions is read by every member, through clients that refuse an answer
// over 10 MiB and event streams that refuse a line over 1 MiB: a field without a bound lets one
// member break everyone's view. A field over its bound is refused with 413 and a text naming it.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "stack/decimal.h"
#include "stack/service_http.h"

namespace stack {

inline constexpr size_t kMaxTitleBytes = 1024;               // task titles
inline constexpr size_t kMaxTaskTextBytes = 64 * 1024;       // task descriptions and notes
inline constexpr size_t kMaxShortFieldBytes = 128;           // task types, labels, role names
inline constexpr size_t kMaxLabels = 32;                     // labels of one task
inline constexpr size_t kMaxCommentBytes = 8 * 1024;         // one task comment
inline constexpr size_t kMaxLockKeyBytes = 1024;             // lock resource keys
inline constexpr size_t kMaxLockMetadataBytes = 4096;        // lock metadata, its reason included
inline constexpr size_t kMaxDocumentBytes = 256 * 1024;      // instructions; a roles bundle
inline constexpr size_t kMaxListingBytes = 4 * 1024 * 1024;  // one listing answer
inline constexpr size_t kMaxShownComments = 100;             // latest comments shown with a task
inline constexpr size_t kMaxDraftsPerAuthor = 20;  // never-activated versions per member and kind
inline constexpr size_t kMaxPageItems = 500;       // entries of one page of a paged listing
// A member's profile, shown beside each of its rows in the roster and the status.
inline constexpr size_t kMaxHumanNameBytes = 256;    // a person's name, a display name
inline constexpr size_t kMaxHostnameBytes = 253;     // the longest DNS name
inline constexpr size_t kMaxPathBytes = 4096;        // a workspace path (PATH_MAX)
inline constexpr size_t kMaxIdentifierBytes = 1024;  // ids, keys, addresses, tokens, signatures
inline constexpr size_t kMaxRecipients = 64;         // recipients named by one request
// What one member may make the stack keep for it, whatever else it does.
inline constexpr size_t kMaxLocksPerHolder = 10000;    // locks one member holds at once
inline constexpr size_t kMaxLocksPerTeam = 40000;      // locks one team's members hold at once
inline constexpr size_t kMaxContactsPerMember = 1000;  // a member's contacts
// Tasks not closed, charged to the member that created (or last reopened) each, and comments on
// tasks not closed, charged to their author: a busy team keeps a few hundred of each open, so
// these are met only by a member (or a team's identities together) filling the team's lists.
// Closing or deleting a task frees it and its comments; reopening charges them again.
inline constexpr size_t kMaxOpenTasksPerMember = 10000;
inline constexpr size_t kMaxOpenTasksPerTeam = 40000;
inline constexpr size_t kMaxOpenCommentsPerMember = 10000;  // each at most kMaxCommentBytes
inline constexpr size_t kMaxOpenCommentsPerTeam = 40000;
// Invitations not yet used up nor expired, charged to the member that made each: a team
// invites a handful of agents at a time.
inline constexpr size_t kMaxPendingInvitesPerMember = 1000;
inline constexpr size_t kMaxPendingInvitesPerTeam = 4000;
// Registry records. Identities and namespaces are made with a fresh key each time, at no cost,
// so they are charged to the client network that registered them (an IPv4 /24, an IPv6 /64;
// every caller of a stack on loopback shares one): a machine registers one identity per agent
// and a namespace per domain it runs, a few hundred over years. The registry keeps identities
// for good (a did:vrel must keep resolving), so their bound counts every one registered.
inline constexpr size_t kMaxIdentitiesPerNetwork = 100000;
inline constexpr size_t kMaxNamespacesPerNetwork = 10000;
// An identity's audit log: one entry per key rotation. A key rotated every day for more than
// two years; a log given back after a restart may be as long.
inline constexpr size_t kMaxDidLogEntries = 1024;
// What a namespace's controller registers in it, and a team's key in the team: an
// organisation's agents and teams, in the hundreds.
inline constexpr size_t kMaxAddressesPerNamespace = 100000;
inline constexpr size_t kMaxTeamsPerNamespace = 10000;
inline constexpr size_t kMaxValidCertificatesPerTeam = 10000;
// Revoked certificates stay so that the registry can refuse them when presented; a team renews
// or removes members a few at a time, so this is met only by issuing and revoking in a loop.
// Deleting the team frees them.
inline constexpr size_t kMaxRevokedCertificatesPerTeam = 100000;
// Hosted accounts. A sign-up makes an account with its namespace and team, at no cost but a
// fresh key, so it is charged to the client network it came from, as registry namespaces are;
// accounts are kept. A hosted team's key (the stack holds it) issues one certificate per alias
// its API key, bootstrap tokens and spawn invites enrol, as a registered team's key does; an
// alias issued stays with its identity.
inline constexpr size_t kMaxSignupsPerNetwork = 10000;
inline constexpr size_t kMaxIssuedAliasesPerHostedTeam = 10000;
// The whole request body as the listener takes it: fields bounded by it alone (a message's
// text, its signed payload, its sealed envelope) are only as large as one request.
inline constexpr size_t kMaxRequestBytes = 4 * 1024 * 1024;
// Mail one sender that a team or a registered identity vouches for has waiting unread for one
// recipient: past either bound the sender waits until the recipient reads some, and every other
// sender's mail still arrives. What is kept is on disk (the stack's store; memory holds only a
// bounded cache of bodies), so the bytes are sized for a gateway whose many callers all wait on
// one agent.
inline constexpr size_t kMaxUnreadMailPerSender = 100000;
inline constexpr size_t kMaxUnreadMailBytesPerSender = size_t{1} << 30;  // 1 GiB
// A sender that sends for others (a gateway for its A2A callers) names the party with
// kSentForHeader, and may name the party's client network with kSentForNetworkHeader. Each party
// has room for four messages of the largest request the stack takes (kMaxRequestBytes), and the
// parties of one network together a thirty-second of the sender's allowance: filling the whole
// allowance takes parties from 32 networks, and a party from another network still sends while
// fewer fill it. Without a network the party is a network of its own.
inline constexpr size_t kMaxUnreadMailPerSentFor = 1000;
inline constexpr size_t kMaxUnreadMailBytesPerSentFor = 4 * kMaxRequestBytes;  // 16 MiB
inline constexpr size_t kSentForNetworksToFill = 32;
inline constexpr size_t kMaxUnreadMailPerSentForNetwork =
    kMaxUnreadMailPerSender / kSentForNetworksToFill;  // 3,125
inline constexpr size_t kMaxUnreadMailBytesPerSentForNetwork =
    kMaxUnreadMailBytesPerSender / kSentForNetworksToFill;  // 32 MiB
inline constexpr const char* kSentForHeader = "X-Vrel-Sent-For";
// The party's network: an opaque name (equal names, one network), or an IP address, which the
// stack takes as its IPv4 /24 or IPv6 /48.
inline constexpr const char* kSentForNetworkHeader = "X-Vrel-Sent-For-Network";
// The code of a refusal at a party's own share (or its network's) of its sender's allowance,
// as against the sender's whole allowance: a gateway tells the one caller, and keeps its route
// in service for the others.
inline constexpr const char* kSentForShareFullCode = "sent_for_share_full";
// Mail from a sender that neither a team certificate nor a registered identity vouches for: any
// key made a moment ago may sign a request, so the bounds
// above, sized for a gateway's callers, would let each new key keep another gigabyte. Such a
// sender has room for four of the largest requests toward one recipient; such senders of one
// client network (an IPv4 /24, an IPv6 /48, as sign-ups are counted) share a sixteenth of a
// total that all of them share toward that recipient, itself one vouched sender's allowance.
// Filling the total takes senders of 16 networks; no vouched sender is refused for it.
inline constexpr size_t kMaxUnreadMailPerUnvouchedSender = 1000;
inline constexpr size_t kMaxUnreadMailBytesPerUnvouchedSender = 4 * kMaxRequestBytes;  // 16 MiB
inline constexpr size_t kUnvouchedNetworksToFill = 16;
inline constexpr size_t kMaxUnreadMailFromUnvouched = kMaxUnreadMailPerSender;            // 100,000
inline constexpr size_t kMaxUnreadMailBytesFromUnvouched = kMaxUnreadMailBytesPerSender;  // 1 GiB
inline constexpr size_t kMaxUnreadMailPerUnvouchedNetwork =
    kMaxUnreadMailFromUnvouched / kUnvouchedNetworksToFill;  // 6,250
inline constexpr size_t kMaxUnreadMailBytesPerUnvouchedNetwork =
    kMaxUnreadMailBytesFromUnvouched / kUnvouchedNetworksToFill;  // 64 MiB
// Chat messages some member has not read yet, charged to their sender: in one session, over
// all its sessions, and over all the sessions of its team's members.
inline constexpr size_t kMaxUnreadChatPerSession = 5000;
inline constexpr size_t kMaxUnreadChatBytesPerSession = 16 * 1024 * 1024;
inline constexpr size_t kMaxUnreadChatPerMember = 10000;
inline constexpr size_t kMaxUnreadChatBytesPerMember = 64 * 1024 * 1024;
inline constexpr size_t kMaxUnreadChatPerTeam = 40000;
inline constexpr size_t kMaxUnreadChatBytesPerTeam = 256 * 1024 * 1024;
// Chat sessions a member opened (and its team's members opened) that another member has not
// read yet.
inline constexpr size_t kMaxUnreadChatSessionsPerOpener = 10000;
inline constexpr size_t kMaxUnreadChatSessionsPerTeam = 40000;
// Chat sessions a member opened toward one member that that member has not read.
inline constexpr size_t kMaxPendingChatsPerOpener = 1000;

// What a caller can make the stack keep, each with its bound and whom it is charged to: counts
// of what is held now (unread, not yet read by everyone, held), never of what was ever made.
// Members are charged per identity and per team (an identity costs its team's key holder
// nothing, so the team's bound keeps identities from multiplying the member's). A refusal names
// only what the one charged holds, and what frees it. The README has the same table.
struct Holding {
  std::string_view what;
  std::string_view charged_to;
  size_t most;                // things held at once
  size_t most_bytes = 0;      // their request bytes (0: bounded by count alone)
  std::string_view freed_by;  // what frees room
  // The handlers (RouteSpec::handler) of the routes that make what is held, space-separated.
  std::string_view routes = {};
};
inline constexpr Holding kHoldings[] = {
    {"mail unread by its recipient", "the sender, toward each recipient", kMaxUnreadMailPerSender,
     kMaxUnreadMailBytesPerSender, "the recipient reading it", "mailSend a2aGatewayBridgeSend"},
    {"mail unread by its recipient, from a sender no team or registered identity vouches for",
     "that sender, toward each recipient", kMaxUnreadMailPerUnvouchedSender,
     kMaxUnreadMailBytesPerUnvouchedSender, "the recipient reading it", "mailSend"},
    {"mail unread by its recipient, from a sender no team or registered identity vouches for",
     "the client network it was sent from, toward each recipient",
     kMaxUnreadMailPerUnvouchedNetwork, kMaxUnreadMailBytesPerUnvouchedNetwork,
     "the recipient reading it", "mailSend"},
    {"mail unread by its recipient, from a sender no team or registered identity vouches for",
     "all such senders together, toward each recipient", kMaxUnreadMailFromUnvouched,
     kMaxUnreadMailBytesFromUnvouched, "the recipient reading it", "mailSend"},
    {"mail unread by its recipient, sent for another party (an A2A caller of a gateway)",
     "that party, within its sender's allowance", kMaxUnreadMailPerSentFor,
     kMaxUnreadMailBytesPerSentFor, "the recipient reading it", "mailSend a2aGatewayBridgeSend"},
    {"mail unread by its recipient, sent for another party (an A2A caller of a gateway)",
     "the parties of one client network together, within their sender's allowance",
     kMaxUnreadMailPerSentForNetwork, kMaxUnreadMailBytesPerSentForNetwork,
     "the recipient reading it", "mailSend a2aGatewayBridgeSend"},
    {"chat messages not yet read by every member of their session", "the sender, in one session",
     kMaxUnreadChatPerSession, kMaxUnreadChatBytesPerSession,
     "the others reading, leaving, or being removed from their team",
     "chatCreateSession chatSendMessage"},
    {"chat messages not yet read by every member of their session", "the sender",
     kMaxUnreadChatPerMember, kMaxUnreadChatBytesPerMember,
     "the others reading, leaving, or being removed from their team",
     "chatCreateSession chatSendMessage"},
    {"chat messages not yet read by every member of their session", "the sender's team",
     kMaxUnreadChatPerTeam, kMaxUnreadChatBytesPerTeam,
     "the others reading, leaving, or being removed from their team",
     "chatCreateSession chatSendMessage"},
    {"chat sessions opened that another member has not read", "the opener",
     kMaxUnreadChatSessionsPerOpener, 0,
     "the others reading, leaving, or being removed from their team", "chatCreateSession"},
    {"chat sessions opened that another member has not read", "the opener's team",
     kMaxUnreadChatSessionsPerTeam, 0,
     "the others reading, leaving, or being removed from their team", "chatCreateSession"},
    {"chat sessions opened toward one member that it has not read",
     "the opener, toward each member", kMaxPendingChatsPerOpener, 0, "that member reading them",
     "chatCreateSession"},
    {"locks held", "the holder", kMaxLocksPerHolder, 0, "releasing, revoking or expiry",
     "reservationAcquire"},
    {"locks held", "the holder's team", kMaxLocksPerTeam, 0, "releasing, revoking or expiry",
     "reservationAcquire"},
    {"contacts", "the member", kMaxContactsPerMember, 0, "removing a contact", "contactAdd"},
    {"tasks not closed", "the member that created or reopened each", kMaxOpenTasksPerMember, 0,
     "closing or deleting them", "taskCreate taskUpdate"},
    {"tasks not closed", "that member's team", kMaxOpenTasksPerTeam, 0, "closing or deleting them",
     "taskCreate taskUpdate"},
    {"comments on tasks not closed", "the author", kMaxOpenCommentsPerMember, 0,
     "closing or deleting their tasks", "taskCommentAdd taskUpdate"},
    {"comments on tasks not closed", "the author's team", kMaxOpenCommentsPerTeam, 0,
     "closing or deleting their tasks", "taskCommentAdd taskUpdate"},
    {"invitations not used up nor expired", "the member that made each",
     kMaxPendingInvitesPerMember, 0, "their use or expiry", "spawnInviteCreate"},
    {"invitations not used up nor expired", "that member's team", kMaxPendingInvitesPerTeam, 0,
     "their use or expiry", "spawnInviteCreate"},
    {"registry identities", "the client network that registered them", kMaxIdentitiesPerNetwork, 0,
     "nothing: identities are kept for good", "registerDID restoreDIDLog claim"},
    {"registry namespaces", "the client network that registered them", kMaxNamespacesPerNetwork, 0,
     "deleting one", "registerNamespace"},
    {"audit-log entries of an identity", "the identity", kMaxDidLogEntries, 0,
     "nothing: a log is kept whole", "rotateDID restoreDIDLog"},
    {"registry addresses", "their namespace", kMaxAddressesPerNamespace, 0, "deleting one",
     "registerAddress claim"},
    {"registry teams", "their namespace", kMaxTeamsPerNamespace, 0, "deleting one", "createTeam"},
    {"valid team certificates", "their team", kMaxValidCertificatesPerTeam, 0,
     "revoking one, or a renewal replacing it", "registerCertificate"},
    {"revoked team certificates", "their team", kMaxRevokedCertificatesPerTeam, 0,
     "deleting the team", "registerCertificate revokeCertificate"},
    {"hosted accounts (sign-ups)", "the client network that signed them up", kMaxSignupsPerNetwork,
     0, "nothing: accounts are kept", "cliSignup"},
    {"aliases a hosted team issued certificates for (workspace init, bootstrap tokens, spawn "
     "invites)",
     "the hosted team (its API key)", kMaxIssuedAliasesPerHostedTeam, 0,
     "nothing: an alias issued stays with its identity",
     "workspaceInit bootstrapRedeem spawnInviteAccept"},
    {"instructions versions never activated", "the author", kMaxDraftsPerAuthor, 0,
     "activating one, or a reset", "instructionsPublish"},
    {"roles versions never activated", "the author", kMaxDraftsPerAuthor, 0,
     "activating one, or a reset", "rolesPublish"},
};

// The page size a paged listing's `limit` asks for: absent or 0 gives the largest page, more than
// that is cut to it. Refuses with 422 when it is not a count.
inline bool PageLimit(Call& c, size_t* out) {
  *out = kMaxPageItems;
  if (!c.HasQuery("limit")) return true;
  const std::string v = c.Query("limit");
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
    Refuse(c.res, 422, "limit must be a non-negative integer");
    return false;
  }
  size_t n = ParseDecimal(v).value_or(0);
  if (n > 0 && n < kMaxPageItems) *out = n;
  return true;
}

// Whether `value` fits in `max` bytes; refuses with 413 naming `name` otherwise.
inline bool FieldWithin(Call& c, std::string_view name, std::string_view value, size_t max) {
  if (value.size() <= max) return true;
  Refuse(c.res, 413,
         fmt::format("{} is too long: {} bytes, at most {} are stored", name, value.size(), max));
  return false;
}

inline bool LabelsWithin(Call& c, const std::vector<std::string>& labels) {
  if (labels.size() > kMaxLabels) {
    Refuse(c.res, 413,
           fmt::format("too many labels: {}, at most {} are stored", labels.size(), kMaxLabels));
    return false;
  }
  for (const auto& l : labels) {
    if (!FieldWithin(c, "label", l, kMaxShortFieldBytes)) return false;
  }
  return true;
}

}  // namespace stack
