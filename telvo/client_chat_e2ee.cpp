// End-to-end encrypted chat: the recipients of a new session or of a message into a session,
// from the roster, the registry and keys learned from the session's own envelopes; and the
// rewrite of a request into its encrypted form. There is no plaintext fallback.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/strings.h"
#include "telvo/client.h"
#include "telvo/e2ee_recipients.h"
#include "telvo/internal/client.h"
#include "telvo/internal/sender_trust.h"
#include "telvo/sender_trust.h"
#include "vrelid/e2ee/e2ee.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/identity_resolver.h"

namespace telvo {

namespace {

// Returned by e2eeChatRecipients when an address resolves without an encryption key, or when a DID
// has neither a resolved nor a learned key. The error ends the whole request, so one recipient
// without a key stops the message for the others too.
constexpr char kNoPublishedKey[] =
    "recipient has no published E2E encryption key; ask them to upgrade vrel/Qo/channel and run "
    "`vrel id encryption-key setup`, or explicitly send a server-readable upgrade note with "
    "--plaintext";

// Both sides are trimmed and compared without regard to ASCII case. A blank value is rejected
// first; otherwise it would match any blank entry in the list.
bool containsFold(const std::vector<std::string>& list, std::string_view value) {
  std::string v = base::Trimmed(value);
  if (v.empty()) return false;
  for (const auto& entry : list) {
    if (base::EqualFoldASCII(base::TrimSpace(entry), v)) return true;
  }
  return false;
}

// Copies a resolved identity into the form the encryption code takes. The target stands in for the
// address when the identity has none; DID lookups pass "" as target, so their address can stay
// empty. The key is copied unchecked, so callers test encryption_key first.
vrelid::E2EERecipientKey fromResolved(std::string_view target, const vrelid::ResolvedIdentity& id) {
  vrelid::E2EERecipientKey r;
  r.address = base::Trimmed(id.address.empty() ? target : std::string_view(id.address));
  r.did = base::Trimmed(id.did);
  r.stable_id = base::Trimmed(id.stable_id);
  r.delivery_origin = base::Trimmed(id.delivery_origin);
  r.encryption_key = id.encryption_key;
  return r;
}

}  // namespace

// Splits a comma-separated target string by shape, keeping the order within each group. For
// example "did:key:z1, team/ops, build" gives one DID, one address and one alias. Blank pieces are
// dropped, so "" or "," yields three empty lists, which callers have to handle.
ClassifiedChatTargets classifyE2EEChatTargets(std::string_view targets) {
  ClassifiedChatTargets out;
  for (const auto& piece : base::Split(targets, ",")) {
    std::string v = base::Trimmed(piece);
    if (v.empty()) continue;
    // Tested before the slash rule, so a DID that contains a slash is still a DID. The prefix
    // match is case-sensitive: "DID:key:z1" would be filed as an alias.
    if (v.starts_with("did:")) {
      out.dids.push_back(std::move(v));
    } else if (v.find('/') == std::string::npos) {
      out.aliases.push_back(std::move(v));
    } else {
      out.addresses.push_back(std::move(v));
    }
  }
  return out;
}

// Collects one key per DID from the encrypted messages that ChatHistory returns for the session.
// Plaintext messages and envelopes that teach nothing are skipped, while an error from reading an
// envelope ends the whole search. The bool tells whether anything was learned.
base::Result<std::pair<std::vector<vrelid::E2EERecipientKey>, bool>>
Client::learnedE2EEChatRecipients(const base::Context& ctx, std::string_view session_id) {
  auto history = TRY(ChatHistory(ctx, session_id, "", false, 50));
  std::vector<vrelid::E2EERecipientKey> out;
  for (const auto& m : history.messages) {
    if (!m.encrypted) continue;
    auto learned = TRY(learnedE2EERecipientFromEnvelope(*service_, &*m.encrypted));
    if (!learned.learned) continue;
    bool seen = false;
    for (const auto& r : out) {
      // The first key learned for a DID is kept; a later envelope from the same DID does not
      // replace it. With envelopes for A, B, A the result is the first A and then B.
      if (base::Trimmed(r.did) == base::Trimmed(learned.recipient.did)) seen = true;
    }
    if (!seen) out.push_back(std::move(learned.recipient));
  }
  // Taken before the move: once out has been moved into the pair, its emptiness says nothing about
  // what was learned.
  bool any = !out.empty();
  return std::make_pair(std::move(out), any);
}

// Looks for a key for one DID across all listed sessions, stopping at the first match. An empty
// optional means nothing was found, which is distinct from an error in listing sessions or reading
// history.
base::Result<std::optional<vrelid::E2EERecipientKey>> Client::learnedE2EEChatRecipientForDID(
    const base::Context& ctx, std::string_view did) {
  std::string d = base::Trimmed(did);
  // Other DID methods give up here without a request, so for them e2eeChatRecipients depends on
  // the resolved identity alone.
  if (!d.starts_with("did:key:")) return std::optional<vrelid::E2EERecipientKey>();
  auto sessions = TRY(ChatListSessions(ctx));
  for (const auto& s : sessions.sessions) {
    // Reading history costs a request per session, so sessions that do not list the DID are passed
    // over.
    if (!containsFold(s.participant_dids, d)) continue;
    auto learned = TRY(learnedE2EEChatRecipients(ctx, s.session_id));
    for (auto& r : learned.first) {
      if (base::EqualFoldASCII(base::Trimmed(r.did), d)) {
        return std::optional<vrelid::E2EERecipientKey>(std::move(r));
      }
    }
  }
  return std::optional<vrelid::E2EERecipientKey>();
}

// Turns names into keys, in the order aliases, addresses, DIDs, whatever order the caller used
// among the three. It is all or nothing: the first name without a usable key fails the call. Names
// are not deduplicated, so the same alias given twice yields two entries.
base::Result<std::vector<vrelid::E2EERecipientKey>> Client::e2eeChatRecipients(
    const base::Context& ctx, const std::vector<std::string>& aliases,
    const std::vector<std::string>& dids, const std::vector<std::string>& addresses) {
  std::vector<vrelid::E2EERecipientKey> out;
  if (!aliases.empty()) {
    auto roster = TRY(service_->ListAgents(ctx));
    // The map points into roster.agents, so roster has to stay alive and unmodified while it is
    // used. If two members' aliases differ only in case, the later one in the roster takes the
    // slot.
    std::map<std::string, const vrelid::AgentView*> by_alias;
    // An alias names its member in any letter case.
    for (const auto& a : roster.agents) by_alias[base::ToLowerASCII(base::Trimmed(a.alias))] = &a;
    for (const auto& alias : aliases) {
      auto it = by_alias.find(base::ToLowerASCII(base::Trimmed(alias)));
      if (it == by_alias.end()) {
        return base::Fail(base::Errorf("recipient agent not found: {}", alias));
      }
      NamedRecipient named;
      named.alias = base::Trimmed(alias);
      out.push_back(TRY(e2eeRecipientFromAgent(ctx, *this, *it->second, named)));
    }
  }
  for (const auto& address : addresses) {
    auto id = TRY(ResolveIdentity(ctx, service_.get(), address));
    // Addresses have no fallback to learned keys, unlike the DIDs below.
    if (!id.encryption_key) return base::Fail(kNoPublishedKey);
    out.push_back(fromResolved(address, id));
  }
  for (const auto& did : dids) {
    // The result is kept rather than passed through TRY, because a failed lookup is not final for
    // a did:key: DID.
    auto id = ResolveIdentity(ctx, service_.get(), did);
    if (id && id->encryption_key) {
      out.push_back(fromResolved("", *id));
      continue;
    }
    // A failed lookup is reported as it is for other DID methods. A did:key: DID goes on to the
    // learned keys instead, and so does a DID that resolved but carries no key; if those have
    // nothing either, the answer is kNoPublishedKey.
    if (!id && !base::Trimmed(did).starts_with("did:key:")) return base::Fail(id.error());
    auto learned = TRY(learnedE2EEChatRecipientForDID(ctx, did));
    if (!learned) return base::Fail(kNoPublishedKey);
    out.push_back(std::move(*learned));
  }
  // Reached with three empty lists, for instance when a session's other side could not be
  // determined and its target string was "".
  if (out.empty()) return base::Fail("E2E chat requires at least one recipient");
  return out;
}

// Finds keys for the named targets or, with none named, for the other side as toAddressForSession
// sees it. Roster matches are taken first, then whatever remains goes through the session's
// learned keys or e2eeChatRecipients. Teammates therefore come first in the result, regardless of
// the order in which targets were named.
base::Result<std::vector<vrelid::E2EERecipientKey>> Client::e2eeChatRecipientsForSession(
    const base::Context& ctx, std::string_view session_id, const ChatSessionItem* known,
    const std::vector<std::string>& named_targets) {
  // Named targets are joined only to be split again by classifyE2EEChatTargets, so an entry such
  // as "build,ops" counts as two targets.
  std::string target = named_targets.empty()
                           ? TRY(toAddressForSession(ctx, session_id, true, known))
                           : base::Join(named_targets, ",");
  ClassifiedChatTargets t = classifyE2EEChatTargets(target);
  std::vector<vrelid::E2EERecipientKey> out;
  // A teammate named by DID or address is encrypted to as its roster entry says, the way the
  // message that opened the session was (a local agent publishes its key nowhere else, and
  // whether it ever sent an encrypted message must not matter), but only with a key bound to
  // that DID or address: the entry points at the key, it does not vouch for it.
  if (!t.dids.empty() || !t.addresses.empty()) {
    // A roster that cannot be read is not an error here: every target stays in t and goes through
    // the lookups further down.
    if (auto roster = service_->ListAgents(ctx)) {
      // The returned pointer refers to an entry of roster, so it is valid only inside this block.
      // Members with a blank alias are passed over even if an identifier matches.
      auto teammate = [&](std::string_view value) -> const vrelid::AgentView* {
        for (const auto& a : roster->agents) {
          for (const auto& id : {a.did_key, a.did_vrel, a.address}) {
            if (base::EqualFoldASCII(base::TrimSpace(id), value) && !base::IsBlank(a.alias)) {
              return &a;
            }
          }
        }
        return nullptr;
      };
      // Moves the targets found in the roster into out and leaves the others in *values for the
      // later steps. An error for a matched teammate ends the call instead of sending that target
      // on to another lookup.
      auto take_teammates = [&](std::vector<std::string>* values) -> base::Result<void> {
        std::vector<std::string> rest;
        for (auto& v : *values) {
          const vrelid::AgentView* agent = teammate(v);
          if (agent == nullptr) {
            rest.push_back(std::move(v));
            continue;
          }
          // Records which identifier the caller used, since that is the one the key has to be
          // bound to.
          NamedRecipient named;
          if (v.starts_with("did:key:")) {
            named.did = v;
          } else if (v.starts_with("did:vrel:")) {
            named.stable_id = v;
          } else {
            named.address = v;
            // A member without a global identity goes by its alias in its team's namespace.
            if (base::IsBlank(agent->did_vrel)) named.alias = vrelid::HandleFromAddress(v);
          }
          out.push_back(TRY(e2eeRecipientFromAgent(ctx, *this, *agent, named)));
        }
        *values = std::move(rest);
        return {};
      };
      TRY(take_teammates(&t.dids));
      TRY(take_teammates(&t.addresses));
    }
  }
  // Needed because e2eeChatRecipients treats three empty lists as an error, which would reject a
  // message whose targets were all teammates.
  if (t.aliases.empty() && t.dids.empty() && t.addresses.empty() && !out.empty()) return out;
  if (out.empty() && t.addresses.empty() && t.aliases.empty() && !t.dids.empty()) {
    bool global = false;
    // A single did:vrel: target is enough to skip the session's learned keys and go to identity
    // lookup.
    for (const auto& d : t.dids) global = global || d.starts_with("did:vrel:");
    if (!global) {
      auto learned = TRY(learnedE2EEChatRecipients(ctx, session_id));
      if (learned.second) return std::move(learned.first);
    }
  }
  auto rest = TRY(e2eeChatRecipients(ctx, t.aliases, t.dids, t.addresses));
  for (auto& r : rest) out.push_back(std::move(r));
  return out;
}

// Resolves every participant other than this agent and checks each key against the DID the session
// lists for it. Any failure refuses the whole message, because a partial set would leave a
// participant unable to read it. On failure, sealed may already hold earlier participants, so use
// it only after success.
base::Result<std::vector<vrelid::E2EERecipientKey>> Client::sessionParticipantRecipients(
    const base::Context& ctx, std::string_view session_id, const ChatSessionItem* known,
    std::vector<SealedRecipient>* sealed) {
  std::optional<ChatSessionItem> session = TRY(sessionFor(ctx, session_id, known));
  // Unlike toAddressForSession, which returns an empty string here, an unknown session is an
  // error: there is no participant list to encrypt to.
  if (!session) {
    return base::Fail(base::Errorf("chat session {} is not among this agent's sessions",
                                   base::Quote(base::TrimSpace(session_id))));
  }
  const vrelid::Client& c = *service_;
  // The three participant lists are read in parallel by index and can differ in length; a position
  // past the end reads as empty.
  auto at = [](const std::vector<std::string>& v, size_t i) {
    return i < v.size() ? base::Trimmed(v[i]) : std::string();
  };
  // An empty identifier matches nothing. Without this, a participant listed without an address
  // would pass for this agent whenever the agent has no address of its own.
  auto same = [](std::string_view a, std::string_view b) {
    return !a.empty() && base::EqualFoldASCII(a, base::TrimSpace(b));
  };
  std::string own_alias =
      base::IsBlank(c.CertAlias()) ? addressAlias(c) : base::Trimmed(c.CertAlias());
  size_t n = std::max({session->participants.size(), session->participant_dids.size(),
                       session->participant_addresses.size()});
  std::vector<vrelid::E2EERecipientKey> out;
  for (size_t i = 0; i < n; ++i) {
    std::string name = at(session->participants, i);
    std::string did = at(session->participant_dids, i);
    std::string address = at(session->participant_addresses, i);
    // The alias counts only when the entry has neither DID nor address. Someone from elsewhere who
    // shares this agent's alias but is listed with an address is thus kept as a recipient.
    bool self = same(did, c.DID()) || same(did, c.StableID()) || same(address, c.Address()) ||
                (did.empty() && address.empty() && same(name, own_alias));
    if (self) continue;
    // The name decides whose key is used; the key listed beside it is only compared.
    std::string target = !address.empty() ? address : !name.empty() ? name : did;
    if (target.empty()) continue;
    auto got = e2eeChatRecipientsForSession(ctx, session_id, &*session, {target});
    if (!got) {
      return base::Fail(base::Errorf("participant {} of chat session {}: {}", base::Quote(target),
                                     base::Quote(base::TrimSpace(session_id)), got.error()));
    }
    for (auto& r : *got) {
      // With no listed DID there is nothing to compare. A did:vrel: value is held against the
      // stable id in any letter case, other DIDs against the key's DID exactly, case included.
      bool agrees = did.empty() || (did.starts_with("did:vrel:")
                                        ? base::EqualFoldASCII(did, base::TrimSpace(r.stable_id))
                                        : did == base::TrimSpace(r.did));
      if (!agrees) {
        return base::Fail(fmt::format(
            "chat session {} lists participant {} with {}, but {} is bound to {}; nothing was "
            "sent",
            base::Quote(base::TrimSpace(session_id)), base::Quote(target), did, base::Quote(target),
            did.starts_with("did:vrel:") && !base::IsBlank(r.stable_id) ? r.stable_id : r.did));
      }
      // Has to precede the move of r on the next line, which may leave its DID empty.
      if (sealed != nullptr) sealed->push_back({target, base::Trimmed(r.did)});
      out.push_back(std::move(r));
    }
  }
  if (out.empty()) return base::Fail("E2E chat requires at least one recipient");
  return out;
}

// Builds and encrypts the envelope from this client's identity and keys. Callers run
// checkE2EEPreconditions first, so the signing and encryption keys are present by the time they
// are read here.
base::Result<vrelid::E2EEMessageEnvelope> Client::encryptChat(
    const base::Context& ctx, std::vector<vrelid::E2EERecipientKey> recipients,
    std::string_view body, std::string_view message_id, std::string_view session_id,
    std::string_view reply_to) {
  (void)ctx;
  const vrelid::Client& c = *service_;
  vrelid::E2EEMessageInput in;
  in.kind = "chat";
  in.sender_address = e2eeAddress(c);
  in.sender_did = c.DID();
  in.sender_stable_id = c.StableID();
  in.sender_team_id = c.TeamID();
  in.sender_encryption_key = c.E2EEEncryptionKey();
  in.sender_signing_key = c.SigningKey();
  in.recipients = std::move(recipients);
  in.body = std::string(body);
  in.message_id = std::string(message_id);
  in.conversation_id = base::Trimmed(session_id);
  in.reply_to_message_id = std::string(reply_to);
  // Cut to whole seconds, so 12:00:05.900 becomes 12:00:05. The callers copy the envelope's
  // created_at into the request's timestamp, which keeps the two equal.
  in.created_at = std::chrono::floor<std::chrono::seconds>(base::SystemNow());
  return vrelid::EncryptE2EEChat(in);
}

// Run first by both prepare methods, so a client lacking keys fails before any roster, registry or
// session request. Both halves of the encryption pair are required, the public key and a non-empty
// private key.
base::Result<void> Client::checkE2EEPreconditions() const {
  if (!service_->HasSigningKey()) {
    return base::Fail("E2E messaging requires a local self-custodial signing key");
  }
  if (!service_->E2EEEncryptionKey() || service_->E2EEPrivateKey().empty()) {
    return base::Fail(
        "E2E messaging requires a local encryption key; upgrade vrel and run `vrel id "
        "encryption-key setup`, or pass --plaintext only for explicit server-readable messaging");
  }
  return {};
}

// Rewrites a create request in place. The plaintext fields are changed only after encryption has
// succeeded, so an error leaves the message text as it was.
base::Result<void> Client::prepareE2EEChatCreate(const base::Context& ctx,
                                                 ChatCreateSessionRequest* req) {
  TRY(checkE2EEPreconditions());
  auto recipients = TRY(e2eeChatRecipients(ctx, req->to_aliases, req->to_dids, req->to_addresses));
  std::string uuid = TRY(vrelid::GenerateUUID4());
  std::string message_id = base::IsBlank(req->message_id) ? uuid : base::Trimmed(req->message_id);
  // The id goes into the envelope as conversation_id, so it has to be settled before encryptChat.
  // ChatCreateSession has already filled in a blank one when a signing key exists; this also
  // covers a direct call.
  if (base::IsBlank(req->session_id)) {
    req->session_id = TRY(vrelid::GenerateUUID4());
  } else {
    req->session_id = base::Trimmed(req->session_id);
  }
  auto env = TRY(encryptChat(ctx, std::move(recipients), req->message, message_id, req->session_id,
                             req->reply_to));
  // Taken back from the envelope so that the outer fields repeat what was encrypted. The id and
  // time are read before env is moved into the request.
  req->message_id = env.message_id;
  req->timestamp = env.created_at;
  req->from_did = service_->DID();
  req->content_mode = kContentModeEncrypted;
  req->message_version = vrelid::kE2EEMessageVersion;
  req->encrypted = std::move(env);
  // The text now travels only inside the envelope. The plaintext signature fields are emptied as
  // well, since they would describe a body that is no longer there.
  req->message.clear();
  req->signature.clear();
  req->signed_payload.clear();
  return {};
}

// The counterpart of prepareE2EEChatCreate for an existing session. It also fills sealed_for,
// which ChatSendMessage hands back in its response.
base::Result<void> Client::prepareE2EEChatSend(const base::Context& ctx,
                                               std::string_view session_id,
                                               ChatSendMessageRequest* req) {
  TRY(checkE2EEPreconditions());
  const ChatSessionItem* known = req->session ? &*req->session : nullptr;
  std::vector<vrelid::E2EERecipientKey> recipients;
  // Without targets the message goes to all other participants, with the check against the
  // session's listed DIDs. With targets only those named are encrypted to, and that check is not
  // made.
  if (req->targets.empty()) {
    recipients = TRY(sessionParticipantRecipients(ctx, session_id, known, &req->sealed_for));
  } else {
    recipients = TRY(e2eeChatRecipientsForSession(ctx, session_id, known, req->targets));
    // Recorded before recipients is moved into encryptChat. The address can be empty here, for
    // example for a recipient resolved from a DID without one.
    for (const auto& r : recipients) req->sealed_for.push_back({base::Trimmed(r.address), r.did});
  }
  std::string uuid = TRY(vrelid::GenerateUUID4());
  std::string message_id = base::IsBlank(req->message_id) ? uuid : base::Trimmed(req->message_id);
  auto env = TRY(
      encryptChat(ctx, std::move(recipients), req->body, message_id, session_id, req->reply_to));
  req->message_id = env.message_id;
  req->timestamp = env.created_at;
  req->from_did = service_->DID();
  req->content_mode = kContentModeEncrypted;
  req->message_version = vrelid::kE2EEMessageVersion;
  req->encrypted = std::move(env);
  req->body.clear();
  req->signature.clear();
  req->signed_payload.clear();
  return {};
}

}  // namespace telvo
