// Mail: sending (signed plaintext or end-to-end encrypted, with reply-target inference), the
// inbox and conversation reads with their inbound pipeline, the conversation list and
// acknowledgement.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "telvo/addressing.h"
#include "telvo/bounded_read.h"
#include "telvo/client.h"
#include "telvo/e2ee_recipients.h"
#include "telvo/inbound.h"
#include "telvo/internal/addressing.h"
#include "telvo/internal/chat_inbound.h"
#include "telvo/internal/listing_page.h"
#include "telvo/internal/mail.h"
#include "telvo/internal/pages.h"
#include "telvo/internal/sender_trust.h"
#include "telvo/sender_trust.h"
#include "vrelid/e2ee/e2ee.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/message_signature.h"
#include "vrelid/service/service_call.h"

namespace telvo {

namespace {

using vrelid::EscapePathSegment;

// Whitespace-only fields count as absent. A preset e2ee_recipient is not looked at here, so a
// request that carries only a recipient key still has no target by this test.
bool hasTarget(const SendMessageRequest& r) {
  return !base::IsBlank(r.to_alias) || !base::IsBlank(r.to_agent_id) || !base::IsBlank(r.to_did) ||
         !base::IsBlank(r.to_stable_id) || !base::IsBlank(r.to_address);
}

// Two blank values never match, so a message field left empty is not mistaken for one of our own
// identifiers that happens to be unset. Case is ignored for ASCII letters only.
bool equalFoldTrimmedNonBlank(std::string_view a, std::string_view b) {
  a = base::TrimSpace(a);
  b = base::TrimSpace(b);
  return !a.empty() && !b.empty() && base::EqualFoldASCII(a, b);
}

constexpr char kEncryptedMode[] = "encrypted_v2";

}  // namespace

// The result of reply-target inference. For "learned_e2ee" the value stays empty and recipient
// carries the key instead, so a result is empty only when both are missing. An empty result means
// that no peer was found and is not an error.
struct Client::ReplyTarget {
  std::string kind;  // "did", "alias", "address", "learned_e2ee" or "" (none)
  std::string value;
  std::optional<vrelid::E2EERecipientKey> recipient;
};

TrustResult Client::NormalizeSenderTrust(const base::Context& ctx, std::string_view status,
                                         std::string_view sender_address,
                                         std::string_view sender_did,
                                         std::string_view sender_stable_id,
                                         const vrelid::RotationAnnouncement* rotation,
                                         const vrelid::ReplacementAnnouncement* replacement,
                                         std::optional<bool> is_contact,
                                         std::string_view sent_at) const {
  // The telvo:: qualifier is needed: inside the class the unqualified name would find this member
  // and not the free function that does the work.
  return telvo::NormalizeSenderTrust(ctx, *service_, *meta_cache_, status, sender_address,
                                     sender_did, sender_stable_id, rotation, replacement,
                                     is_contact, sent_at);
}

// ---- sending ----

base::Result<SendMessageResponse> Client::SendMessage(const base::Context& ctx,
                                                      const SendMessageRequest* req) {
  return sendMessage(ctx, req, false);
}

// Differs from SendMessage only in the flag handed to signedPayloadFrom, which picks the sender
// name of a signed plaintext mail. Encrypted mail takes the same path either way.
base::Result<SendMessageResponse> Client::SendMessageByIdentity(const base::Context& ctx,
                                                                const SendMessageRequest* req) {
  return sendMessage(ctx, req, true);
}

// Works in a fixed order: infer a missing target from the conversation, settle the conversation
// id, encrypt or sign, then post. Signing and encryption cover the ids and the routing, so these
// must not change after that step.
base::Result<SendMessageResponse> Client::sendMessage(const base::Context& ctx,
                                                      const SendMessageRequest* in,
                                                      bool by_identity) {
  if (in == nullptr) return base::Fail("telvo: request is required");
  // Everything below edits this copy, so the caller's request keeps its plaintext and its own ids.
  SendMessageRequest req = *in;
  vrelid::Client& svc = *service_;

  bool target = hasTarget(req);
  // Inference runs only when no recipient was named, so an explicit one always wins over the
  // conversation's peer. A failed lookup aborts the send, while an empty result leaves the request
  // without a target.
  if (!target && !base::IsBlank(req.conversation_id)) {
    ReplyTarget found = TRY(targetForMailConversation(ctx, req.conversation_id, req.encrypt_e2ee));
    if (found.kind == "did") {
      // Stable identities and key identities travel in separate request fields, and the prefix
      // decides: "did:vrel:x" goes to to_stable_id, "did:key:x" to to_did.
      if (found.value.starts_with("did:vrel:")) {
        req.to_stable_id = found.value;
      } else {
        req.to_did = found.value;
      }
    } else if (found.kind == "alias") {
      req.to_alias = found.value;
    } else if (found.kind == "address") {
      req.to_address = found.value;
    } else if (found.kind == "learned_e2ee") {
      req.e2ee_recipient = found.recipient;
    }
    // Stays false after a learned key, which fills no to_ field. That is enough for encryption,
    // because this branch runs only with a conversation id, and no new one has to be made.
    target = hasTarget(req);
  }

  std::string given_conversation = base::Trimmed(req.conversation_id);
  bool conversation_given = !given_conversation.empty();
  std::string conversation = given_conversation;
  // The id has to exist before signing because the envelope includes it. Without a signing key
  // none is generated, and the request goes out with the conversation_id the caller gave.
  if (svc.HasSigningKey() && conversation.empty() && target) {
    conversation = TRY(vrelid::GenerateUUID4());
  }

  std::string to;
  // One name goes into the envelope, by precedence: address, stable id, DID, alias, agent id. With
  // both to_address and to_alias set, the address is used. Only the plaintext branch reads this
  // value.
  if (!base::IsBlank(req.to_address)) {
    to = base::Trimmed(req.to_address);
  } else if (!base::IsBlank(req.to_stable_id)) {
    to = base::Trimmed(req.to_stable_id);
  } else if (!base::IsBlank(req.to_did)) {
    to = base::Trimmed(req.to_did);
  } else if (!req.to_alias.empty()) {
    to = req.to_alias;
  } else {
    to = req.to_agent_id;
  }

  if (req.encrypt_e2ee) {
    // Hands over the caller's trimmed id and not one generated above. prepareE2EEMail makes its
    // own when a target was named and no id was given.
    req.conversation_id = given_conversation;
    TRY(prepareE2EEMail(ctx, &req, conversation_given, target));
  } else {
    std::string from = svc.Address();
    if (svc.HasSigningKey()) {
      // An alias containing a slash, such as "team/bob", is not a plain one. signedPayloadFrom
      // takes this into account when it chooses the sender name.
      bool plain_alias = !req.to_alias.empty() && req.to_alias.find('/') == std::string::npos;
      from = signedPayloadFrom(svc, by_identity, plain_alias);
    }
    vrelid::MessageEnvelope env;
    env.from = from;
    env.to = to;
    env.to_did = base::Trimmed(req.to_did);
    env.to_stable_id = base::Trimmed(req.to_stable_id);
    env.type = "mail";
    // Empty and "normal" are signed as the same empty priority, so spelling out the default does
    // not change the envelope.
    env.priority = (req.priority.empty() || req.priority == "normal") ? "" : req.priority;
    env.subject = req.subject;
    env.body = req.body;
    env.conversation_id = conversation;
    // Binding is demanded only for mail sent to an address, and only if the client is configured
    // to require it.
    env.require_recipient_binding = !base::IsBlank(req.to_address) && svc.RequireRecipientBinding();
    // Tells a reply in a conversation the caller named from a first mail whose id was generated a
    // few lines above.
    env.existing_conversation = conversation_given;
    SignedEnvelopeResult signed_env = TRY(SignEnvelope(ctx, svc, &env));
    // The request must repeat exactly what was signed, so the signed values replace the caller's,
    // including DIDs that SignEnvelope returned. Without a key, these request fields stay as they
    // were.
    if (svc.HasSigningKey()) {
      req.conversation_id = conversation;
      req.from_did = signed_env.from_did;
      req.to_did = signed_env.to_did;
      req.to_stable_id = signed_env.to_stable_id;
      req.signature = signed_env.signature;
      req.message_id = signed_env.message_id;
      req.timestamp = signed_env.timestamp;
      req.signed_payload = signed_env.signed_payload;
    }
  }

  auto body = ToJSON(req);
  // The plain call sends no extra headers. A sent_for_network without sent_for is therefore not
  // sent as a header.
  if (base::IsBlank(req.sent_for)) {
    return vrelid::CallJSON<SendMessageResponse>(svc, ctx, "POST", "/v1/messages", &body);
  }
  vrelid::HTTPHeaders extra;
  extra.Set("X-Vrel-Sent-For", base::Trimmed(req.sent_for));
  if (!base::IsBlank(req.sent_for_network)) {
    extra.Set("X-Vrel-Sent-For-Network", base::Trimmed(req.sent_for_network));
  }
  // DoWithHeaders yields raw JSON, so the response is decoded here, where CallJSON does it on the
  // other path.
  vrelid::wire::json out;
  TRY(svc.DoWithHeaders(ctx, "POST", "/v1/messages", &body, &out, extra));
  SendMessageResponse resp{};
  TRY(FromJSON(out, &resp));
  return resp;
}

// Finds the key to encrypt to, stopping at the first source that applies: a key already in the
// request, the roster for an alias or agent id, the roster again for a teammate named by address
// or identity, and last the registry.
base::Result<vrelid::E2EERecipientKey> Client::e2eeMailRecipient(const base::Context& ctx,
                                                                 const SendMessageRequest& req) {
  // This is how a key learned from an earlier message is used. It skips every lookup, so it also
  // takes precedence over any to_ field in the request.
  if (req.e2ee_recipient) return *req.e2ee_recipient;
  if (!base::IsBlank(req.to_alias) || !base::IsBlank(req.to_agent_id)) {
    // Here a roster failure ends the send, because an alias or agent id is looked up nowhere else.
    // teammateForRecipient can tolerate the same failure, since the registry is still to come.
    auto roster = TRY(service_->ListAgents(ctx));
    std::string want_id = base::Trimmed(req.to_agent_id);
    std::string want_alias = base::Trimmed(req.to_alias);
    for (const auto& agent : roster.agents) {
      // Either identifier is enough. Agent ids must be equal to the letter, aliases may differ in
      // ASCII case. Blank wishes are excluded so that they cannot match an agent whose field is
      // empty.
      bool match =
          (!want_id.empty() && base::Trimmed(agent.agent_id) == want_id) ||
          (!want_alias.empty() && base::EqualFoldASCII(base::Trimmed(agent.alias), want_alias));
      if (match) {
        NamedRecipient named;
        // Keeps the alias as the caller wrote it. The roster's spelling is used only when the
        // agent was named by id alone.
        named.alias = want_alias.empty() ? base::Trimmed(agent.alias) : want_alias;
        return e2eeRecipientFromAgent(ctx, *this, agent, named);
      }
    }
    return base::Fail("recipient agent not found");
  }
  // The registry is asked about one name only, in the order address, stable id, DID. The order
  // agrees with the one teammateForRecipient uses to compare agents.
  std::string lookup = base::Trimmed(req.to_address);
  if (lookup.empty()) lookup = base::Trimmed(req.to_stable_id);
  if (lookup.empty()) lookup = base::Trimmed(req.to_did);
  if (lookup.empty()) {
    return base::Fail("E2E mail requires an explicit recipient to resolve an encryption key");
  }
  // A teammate named by address or identity is encrypted to as by its alias: with the roster's
  // key, which a member without a global identity has nowhere else.
  if (auto agent = TRY(teammateForRecipient(ctx, req))) {
    NamedRecipient named;
    named.address = base::Trimmed(req.to_address);
    named.stable_id = base::Trimmed(req.to_stable_id);
    std::string did = base::Trimmed(req.to_did);
    // to_did may hold either form. A "did:vrel:" value fills the stable id only if to_stable_id
    // did not already give one, and a "did:key:" value is kept as the key identity.
    if (did.starts_with("did:vrel:") && named.stable_id.empty()) named.stable_id = did;
    if (did.starts_with("did:key:")) named.did = did;
    // A member without a global identity is addressed as "<team domain>/<alias>": its alias is
    // what a certificate must bind its key to.
    if (base::IsBlank(agent->did_vrel)) named.alias = base::Trimmed(agent->alias);
    return e2eeRecipientFromAgent(ctx, *this, *agent, named);
  }
  // Reached only for recipients not found in the team roster. A missing key is an error and never
  // a silent switch to plaintext, which the caller must ask for.
  auto identity = TRY(ResolveIdentity(ctx, service_.get(), lookup));
  if (!identity.encryption_key) {
    return base::Fail(
        "recipient has no published E2E encryption key; ask them to upgrade vrel/Qo/channel "
        "and run `vrel id encryption-key setup`, or explicitly send a server-readable upgrade "
        "note with --plaintext");
  }
  vrelid::E2EERecipientKey out;
  out.address = base::Trimmed(identity.address);
  out.did = base::Trimmed(identity.did);
  out.stable_id = base::Trimmed(identity.stable_id);
  out.delivery_origin = base::Trimmed(identity.delivery_origin);
  out.encryption_key = identity.encryption_key;
  return out;
}

base::Result<std::optional<vrelid::AgentView>> Client::teammateForRecipient(
    const base::Context& ctx, const SendMessageRequest& req) {
  // An empty optional means "not a known teammate" and sends the caller on to the registry. This
  // method itself produces no error, not even when the roster cannot be read.
  const vrelid::Client& svc = *service_;
  // Without a team there is no roster to compare with, so the request is saved.
  if (base::IsBlank(svc.TeamID())) return std::optional<vrelid::AgentView>();
  std::string address = base::Trimmed(req.to_address);
  std::string stable = base::Trimmed(req.to_stable_id);
  std::string did = base::Trimmed(req.to_did);
  // "<team domain>/<alias>" is how a member without a global identity is addressed in its team.
  std::string local_alias;
  // With the team domain "acme.example", the address "ACME.example/bob" gives the alias "bob". For
  // an address of another domain the alias stays empty and cannot match below.
  if (auto team = vrelid::ParseTeamID(svc.TeamID()); team && !address.empty()) {
    size_t slash = address.find('/');
    if (slash != std::string::npos &&
        base::EqualFoldASCII(std::string_view(address).substr(0, slash), team->domain)) {
      local_alias = address.substr(slash + 1);
    }
  }
  // Without the roster (an identity outside its team's service, say) the registry decides.
  auto roster = service_->ListAgents(ctx);
  if (!roster) return std::optional<vrelid::AgentView>();
  for (const auto& agent : roster->agents) {
    std::string agent_address = base::Trimmed(agent.address);
    bool match = false;
    // Only the strongest identifier given is compared. If an address is present and does not
    // match, the stable id and DID are not tried for that agent.
    if (!address.empty()) {
      // An agent that has an address is matched by it alone. The local alias applies only to an
      // agent with neither an address nor a stable identity, so a global member is not picked by
      // its alias here.
      match = agent_address.empty()
                  ? !local_alias.empty() && base::IsBlank(agent.did_vrel) &&
                        base::EqualFoldASCII(base::Trimmed(agent.alias), local_alias)
                  : base::EqualFoldASCII(agent_address, address);
    } else if (!stable.empty()) {
      match = base::Trimmed(agent.did_vrel) == stable;
    } else if (!did.empty()) {
      // to_did may carry the key identity or the stable one, so a "did:vrel:" value is also
      // compared with the agent's stable identity.
      match = base::Trimmed(agent.did_key) == did ||
              (did.starts_with("did:vrel:") && base::Trimmed(agent.did_vrel) == did);
    }
    if (match) return std::optional<vrelid::AgentView>(agent);
  }
  return std::optional<vrelid::AgentView>();
}

// Turns the request into encrypted form in place. The sender's keys are checked first, so that a
// client unable to encrypt fails before any lookup. The plaintext is removed only once encryption
// has succeeded, and an error stops the send.
base::Result<void> Client::prepareE2EEMail(const base::Context& ctx, SendMessageRequest* req,
                                           bool conversation_given, bool has_target) {
  vrelid::Client& svc = *service_;
  if (!svc.HasSigningKey() || base::IsBlank(svc.DID())) {
    return base::Fail("E2E messaging requires a local self-custodial signing key");
  }
  if (!svc.E2EEEncryptionKey()) {
    return base::Fail(
        "E2E messaging requires a local encryption key; upgrade vrel and run `vrel id "
        "encryption-key setup`, or pass --plaintext only for explicit server-readable "
        "messaging");
  }
  vrelid::E2EERecipientKey recipient = TRY(e2eeMailRecipient(ctx, *req));

  // Cut to whole seconds: 12:00:05.9 becomes 12:00:05. The envelope's created_at later becomes the
  // request's timestamp, so the two agree.
  base::SysTime created = std::chrono::floor<std::chrono::seconds>(base::SystemNow());
  std::string message_id = base::Trimmed(req->message_id);
  // A message id chosen by the caller is kept, and a new one is made only for a blank one.
  if (message_id.empty()) message_id = TRY(vrelid::GenerateUUID4());
  std::string conversation = base::Trimmed(req->conversation_id);
  // A new conversation starts only when a recipient was named. A request with just an
  // e2ee_recipient and no conversation id has has_target false, so it gets no id and is refused
  // below.
  if (conversation.empty() && !conversation_given && has_target) {
    conversation = TRY(vrelid::GenerateUUID4());
    req->conversation_id = conversation;
  }
  if (conversation.empty()) {
    return base::Fail("E2E mail requires a conversation_id or explicit recipient");
  }

  vrelid::E2EEMessageInput input;
  input.kind = "mail";
  input.sender_address = e2eeAddress(svc);
  input.sender_did = svc.DID();
  input.sender_stable_id = svc.StableID();
  input.sender_team_id = svc.TeamID();
  input.sender_encryption_key = svc.E2EEEncryptionKey();
  input.sender_signing_key = svc.SigningKey();
  // Mail is encrypted to exactly one recipient, the one resolved above.
  input.recipients = {recipient};
  input.subject = req->subject;
  input.body = req->body;
  input.message_id = message_id;
  input.conversation_id = conversation;
  input.created_at = created;
  input.delivery_origin = recipient.delivery_origin;
  input.sender_observed_inbound_mode = recipient.inbound_mode;
  vrelid::E2EEMessageEnvelope envelope = TRY(vrelid::EncryptE2EEMail(input));

  // Outer ids, time and routing are copied back from the finished envelope and not from the
  // inputs, so the posted request cannot disagree with what was encrypted.
  req->message_id = envelope.message_id;
  req->timestamp = envelope.created_at;
  req->from_did = svc.DID();
  req->to_did = envelope.routing.to_did;
  req->to_stable_id = envelope.routing.to_stable_id;
  req->conversation_id = envelope.conversation_id;
  req->content_mode = kEncryptedMode;
  req->message_version = 2;
  req->encrypted = std::move(envelope);
  // Without this the readable subject and body would be posted next to the ciphertext. Signature
  // and signed payload belong to the plaintext form and are emptied so that values set by the
  // caller do not go along.
  req->subject.clear();
  req->body.clear();
  req->signature.clear();
  req->signed_payload.clear();
  return {};
}

// ---- reply-target inference ----

base::Result<Client::ReplyTarget> Client::targetForMailConversation(
    const base::Context& ctx, std::string_view conversation_id, bool e2ee) {
  // Asks the conversation list first, since its participants usually settle the question without
  // reading mail. Only if that gives no usable peer are messages read, newest first. Finding
  // nobody returns an empty target, not an error.
  const vrelid::Client& svc = *service_;
  std::string id = base::Trimmed(conversation_id);
  if (id.empty()) return ReplyTarget{};
  std::string own_alias = addressAlias(svc);
  std::string own_addr = base::Trimmed(svc.Address());
  std::string own_did = base::Trimmed(svc.DID());
  std::string own_stable = base::Trimmed(svc.StableID());

  ListConversationsParams params;
  // This is the size of one page. ListAllConversations follows the cursors, so a conversation
  // beyond the first hundred can still be found.
  params.limit = 100;
  params.conversation_type = "mail";
  auto listed = ListAllConversations(ctx, params);
  if (!listed) {
    int status = vrelid::HTTPStatusCode(listed.error()).value_or(0);
    // 404 and 422 are taken to mean that the list cannot answer, and the messages are tried
    // instead. Any other failure is returned, including one without an HTTP status, which shows up
    // here as 0.
    if (status != 404 && status != 422) return base::Fail(listed.error());
  } else {
    for (const auto& item : listed->conversations) {
      if (base::Trimmed(item.conversation_id) != id) continue;
      auto others = OtherConversationParticipants(item.participant_dids, item.participant_addresses,
                                                  own_stable, own_did, own_addr);
      std::string aliases;
      // Without our own alias we could not take ourselves out of the participants, and the reply
      // might be addressed to us, so the alias list stays empty.
      if (!own_alias.empty()) {
        aliases = deterministicTargetList(removeOneSelfIdentifier(item.participants, {own_alias}));
      }
      // The participants may include DIDs, and a result that starts with one must not be sent as
      // an alias.
      bool alias_ok = !aliases.empty() && !aliases.starts_with("did:");
      ReplyTarget t;
      if (e2ee) {
        // Exactly one other participant is required for a DID or address, so with two others
        // neither qualifies. For encrypted mail the address and alias come before a stable DID,
        // and a lone key DID is picked first only to be set aside below.
        if (others.dids.size() == 1 && others.dids[0].starts_with("did:key:")) {
          t = {"did", others.dids[0], std::nullopt};
        } else if (others.addresses.size() == 1) {
          t = {"address", others.addresses[0], std::nullopt};
        } else if (alias_ok) {
          t = {"alias", aliases, std::nullopt};
        } else if (others.dids.size() == 1) {
          t = {"did", others.dids[0], std::nullopt};
        }
      } else {
        // Plaintext prefers the DID of any form, then the address, then the alias.
        if (others.dids.size() == 1) {
          t = {"did", others.dids[0], std::nullopt};
        } else if (others.addresses.size() == 1) {
          t = {"address", others.addresses[0], std::nullopt};
        } else if (alias_ok) {
          t = {"alias", aliases, std::nullopt};
        }
      }
      bool empty = t.value.empty() && !t.recipient;
      // For encrypted mail a lone "did:key:" peer is not settled here: the messages may give an
      // address, a learned key or an alias, which are better for finding the encryption key. The
      // same peer is returned at once for plaintext.
      bool local_key_peer = e2ee && t.kind == "did" && t.value.starts_with("did:key:");
      if (!empty && !local_key_peer) return t;
      break;
    }
  }

  auto isSelf = [&](std::string_view v) {
    return equalFoldTrimmedNonBlank(v, own_addr) || equalFoldTrimmedNonBlank(v, own_did) ||
           equalFoldTrimmedNonBlank(v, own_stable);
  };
  // The newest message almost always names the peer: older ones are read only when it does
  // not, and then as many as fit the reply bound, so that a conversation of large mails costs
  // one small read.
  for (int limit : {1, 50}) {
    auto conv = MailConversationWithinBound(ctx, id, {.limit = limit, .largest = false});
    if (!conv) {
      int status = vrelid::HTTPStatusCode(conv.error()).value_or(0);
      // A conversation that does not exist or may not be read gives no target, which leaves the
      // decision to the sender.
      if (status == 404 || status == 403) return ReplyTarget{};
      return base::Fail(conv.error());
    }
    for (const auto& m : conv->messages) {
      if (e2ee) {
        std::vector<std::string> candidates;
        if (m.encrypted) {
          // The sender is tried before the recipients, so an incoming mail is answered to its
          // author. In one we sent, our own address is skipped and the first other recipient is
          // taken.
          candidates.push_back(m.encrypted->from.address);
          for (const auto& r : m.encrypted->recipients) candidates.push_back(r.address);
        } else {
          candidates = {m.from_address, m.to_address};
        }
        // Only what is an address: a plaintext message's routing fields may hold a team alias
        // (from its signed payload), which is resolved through the team below instead.
        for (const auto& c : candidates) {
          if (isRoutableAddressTarget(c) && !isSelf(c)) {
            return ReplyTarget{"address", base::Trimmed(c), {}};
          }
        }
        if (m.encrypted) {
          // With no routable address, the envelope itself may give the peer's key, and the reply
          // can then be encrypted without a lookup. An error here ends the inference.
          auto learned = TRY(learnedE2EERecipientFromEnvelope(svc, &*m.encrypted));
          if (learned.learned) return ReplyTarget{"learned_e2ee", "", learned.recipient};
        }
        if (!own_alias.empty()) {
          // Our side may appear under alias, DID or stable id, so all three are offered for
          // removal, and what remains is the peer.
          std::string list = deterministicTargetList(removeOneSelfIdentifier(
              {m.from_alias, m.to_alias}, {own_alias, own_did, own_stable}));
          if (!list.empty() && !list.starts_with("did:")) return ReplyTarget{"alias", list, {}};
        }
      }
      // Stable ids come before key DIDs. In a received mail from_stable_id is the peer and is
      // returned at once. In one we sent it is ours, so it is skipped and to_stable_id is
      // returned.
      for (const std::string* v : {&m.from_stable_id, &m.to_stable_id, &m.from_did, &m.to_did}) {
        std::string_view t = base::TrimSpace(*v);
        if (!t.empty() && !equalFoldTrimmedNonBlank(t, own_stable) &&
            !equalFoldTrimmedNonBlank(t, own_did)) {
          return ReplyTarget{"did", std::string(t), {}};
        }
      }
      // Reached for a message only when it names no DID other than our own.
      for (const std::string* v : {&m.from_address, &m.to_address}) {
        std::string_view t = base::TrimSpace(*v);
        if (!t.empty() && !equalFoldTrimmedNonBlank(t, own_addr)) {
          return ReplyTarget{"address", std::string(t), {}};
        }
      }
    }
    // Fewer messages than asked for means there is nothing more to read. An empty result for limit
    // 1 stops here, while one message that names no peer leads to the read of up to 50.
    if (conv->messages.size() < static_cast<size_t>(limit)) break;
  }
  return ReplyTarget{};
}

// ---- reads ----

namespace {

// Checks the signatures of a long list of plaintext messages on a few threads at once, ahead of
// the pipeline, which then finds each one already checked (vrelid::Ed25519Verify keeps the good
// ones) and goes through the list in order as before. Nothing here decides a status.
void checkSignaturesAhead(const std::vector<InboxMessage>& messages) {
  constexpr size_t kMinPerThread = 8;
  constexpr size_t kMaxThreads = 4;
  // Forty messages on eight cores give min(4, 5, 8) = 4 threads. Fifteen give 15 / 8 = 1, which is
  // below two and not worth starting. hardware_concurrency may return 0, hence the lower bound of
  // 1.
  size_t threads = std::min<size_t>({kMaxThreads, messages.size() / kMinPerThread,
                                     std::max(1u, std::thread::hardware_concurrency())});
  if (threads < 2) return;
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The shared counter hands each index to one thread, so slow and fast checks balance out. The
    // messages are only read, so no lock is needed here.
    for (size_t i; (i = next.fetch_add(1)) < messages.size();) {
      const InboxMessage& m = messages[i];
      // Encrypted and unsigned messages have no plaintext signature to check ahead.
      if (m.encrypted || m.signed_payload.empty() || m.signature.empty()) continue;
      (void)vrelid::VerifySignedPayload(m.signed_payload, m.signature, m.from_did,
                                        m.signing_key_id);
    }
  };
  // Leaving the function joins the threads. The pool is declared after the counter and the lambda,
  // so it is destroyed first and the references the threads hold stay valid until they end.
  std::vector<std::jthread> pool;
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(work);
}

// A message of a listing that this client cannot decode: "failed", with the reason and what of
// its id, routing and read time could be read, so that it is shown (and can be acknowledged)
// instead of hiding every other message of the listing.
InboxMessage undecodableMessage(const nlohmann::json& item, const base::Error& why) {
  // A missing key, a value that is no string or an item that is no object all give an empty
  // string, so this cannot fail on the data that already failed to decode.
  auto str = [&](const char* key) -> std::string {
    if (!item.is_object()) return "";
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  InboxMessage m;
  m.message_id = str("message_id");
  m.conversation_id = str("conversation_id");
  m.from_agent_id = str("from_agent_id");
  m.from_alias = str("from_alias");
  m.to_alias = str("to_alias");
  m.from_address = str("from_address");
  m.to_address = str("to_address");
  m.from_did = str("from_did");
  m.from_stable_id = str("from_stable_id");
  m.priority = str("priority");
  m.created_at = str("created_at");
  // Set only when a time was read, so that an unread message does not look read with an empty
  // time.
  if (std::string read = str("read_at"); !read.empty()) m.read_at = read;
  m.verification_status = vrelid::kStatusFailed;
  // This text is never empty, and readListing relies on that to keep such a message out of the
  // inbound pipeline.
  m.verification_error = "cannot decode the message: " + why.Message();
  return m;
}

// A listing's messages decoded one by one (the listing itself must still be an object whose
// "messages" is a list).
base::Result<InboxResponse> decodeListing(const internal::ListingPage& page) {
  const nlohmann::json& doc = page.doc;
  InboxResponse out;
  auto it = doc.is_object() ? doc.find("messages") : doc.end();
  // A missing or null "messages" passes and later gives an empty list. Only a document that is no
  // object, or a "messages" of another type, fails the whole listing.
  if (!doc.is_object() || (it != doc.end() && !it->is_null() && !it->is_array())) {
    TRY(FromJSON(doc, &out));  // the listing's own decode error
    return out;
  }
  // A page's continuation, when the service gives one (a malformed one ends the listing).
  if (auto more = doc.find("has_more"); more != doc.end() && more->is_boolean()) {
    out.has_more = more->get<bool>();
  }
  if (auto next = doc.find("next_cursor"); next != doc.end() && next->is_string()) {
    out.next_cursor = next->get<std::string>();
  }
  // Appends one message for each item whatever happens, so the count and order of the listing are
  // kept and a broken item becomes a "failed" entry in its place.
  auto decode = [&](const nlohmann::json& item, const base::Error* unreadable) {
    InboxMessage m;
    if (unreadable) {
      m = undecodableMessage(item, *unreadable);
    } else if (auto ok = FromJSON(item, &m); !ok) {
      m = undecodableMessage(item, ok.error());
    }
    out.messages.push_back(std::move(m));
  };
  // Items that were parsed separately bring their own errors and take precedence over the list
  // inside the document.
  if (page.items) {
    out.messages.reserve(page.items->size());
    for (const auto& item : *page.items) decode(item.value, item.error ? &*item.error : nullptr);
    return out;
  }
  if (it == doc.end() || it->is_null()) return out;
  out.messages.reserve(it->size());
  for (const auto& item : *it) decode(item, nullptr);
  return out;
}

}  // namespace

// The common path of inbox and conversation reads: fetch, decode each item, check plaintext
// signatures ahead, then normalize in list order. Fetch or listing errors are returned, while the
// trouble of a single message stays within that message.
base::Result<InboxResponse> Client::readListing(const base::Context& parent, std::string_view path,
                                                std::chrono::nanoseconds each) {
  // A positive duration starts a new timeout at each call, and zero leaves the parent's context as
  // it is.
  auto within = [&] { return each > each.zero() ? parent.WithTimeout(each) : parent; };
  // Each message parsed on its own: one too deep or unreadable is that message's failure.
  auto page = TRY(internal::GetListingPage(*service_, within(), path, "messages"));
  InboxResponse resp = TRY(decodeListing(page));
  // Called a second time on purpose: the checks get a full period of their own, and a slow
  // download does not use it up.
  const base::Context ctx = within();
  PinBatch pins(*service_);  // one locked read and one save of the pin file for the whole list
  checkSignaturesAhead(resp.messages);
  for (auto& m : resp.messages) {
    // A message that failed to decode already has its reason. NormalizeInboxMessage overwrites
    // verification_error and would lose it.
    if (m.verification_error.empty()) NormalizeInboxMessage(ctx, &m);
  }
  return resp;
}

base::Result<InboxResponse> Client::Inbox(const base::Context& ctx, bool unread_only, int limit,
                                          std::string_view message_id) {
  // A single read with no retry: a response over the size limit comes back as an error, where
  // InboxPage would try a smaller page.
  return readListing(ctx, inboxPath(unread_only, limit, message_id));
}

base::Result<InboxResponse> Client::InboxPage(const base::Context& ctx, const InboxPageRead& read) {
  // Zero or a negative limit becomes 50.
  int page = std::max(1, read.limit > 0 ? read.limit : 50);
  for (;;) {
    auto listed =
        readListing(ctx, inboxPagePath(read.unread_only, page, read.cursor), read.each_timeout);
    // Only an oversized response is retried, with half the page: 50, 25, 12, 6, 3, 1. The cursor
    // stays the same, so no message is skipped. If even one message is too large, that error is
    // returned.
    if (listed || !listed.error().Is(vrelid::ErrResponseTooLarge()) || page == 1) {
      // A page that says more follow without saying where cannot be followed: it is the last.
      if (listed && listed->next_cursor.empty()) listed->has_more = false;
      return listed;
    }
    page /= 2;
  }
}

base::Result<InboxResponse> Client::MailConversation(const base::Context& ctx,
                                                     std::string_view conversation_id, int limit) {
  if (base::IsBlank(conversation_id)) return base::Fail("telvo: conversation_id is required");
  return readConversation(ctx, conversation_id, limit);
}

// Pages are read newest first, each before the one read last, until `limit` messages are
// listed; a page that says more follow without a new cursor is the last.
base::Result<InboxResponse> Client::readConversation(const base::Context& ctx,
                                                     std::string_view conversation_id, int limit,
                                                     std::chrono::nanoseconds each) {
  // Matches the default used for a missing limit, so the loop knows when to stop even though the
  // first request passes the limit on unchanged.
  const size_t want = static_cast<size_t>(limit > 0 ? limit : 50);
  InboxResponse all = TRY(readListing(ctx, conversationPath(conversation_id, limit), each));
  std::set<std::string> seen;
  // A cursor seen before ends the loop, as does the page cap, so a service that repeats itself
  // cannot keep it running. With 50 wanted and 30 listed, the next request asks for the remaining
  // 20.
  while (all.has_more && all.messages.size() < want && !all.next_cursor.empty() &&
         seen.insert(all.next_cursor).second && seen.size() < internal::kMaxPages) {
    const int rest = static_cast<int>(want - all.messages.size());
    InboxResponse older =
        TRY(readListing(ctx, conversationPagePath(conversation_id, rest, all.next_cursor), each));
    // The older page goes in front: [m3, m4] followed by an older [m1, m2] becomes [m1, m2, m3,
    // m4]. The continuation is then taken from the older page, as reading goes on from there.
    older.messages.insert(older.messages.end(), std::make_move_iterator(all.messages.begin()),
                          std::make_move_iterator(all.messages.end()));
    all.messages = std::move(older.messages);
    all.has_more = older.has_more;
    all.next_cursor = std::move(older.next_cursor);
  }
  // Without a cursor a caller could not continue, so no more is promised.
  if (all.next_cursor.empty()) all.has_more = false;
  return all;
}

namespace {

// The service's default page when no limit is given.
constexpr int kDefaultListingLimit = 50;

// The bounded page search of the listings: `fetch` reads the newest `page` messages.
base::Result<InboxResponse> readWithinBound(
    const Client::BoundedRead& read, std::string_view what,
    const std::function<base::Result<InboxResponse>(int page)>& fetch) {
  // The default is filled in here because the page search needs a real starting size.
  return ReadNewestWithinBound<InboxResponse>(read.limit > 0 ? read.limit : kDefaultListingLimit,
                                              read.largest, read.cut, what, fetch);
}

}  // namespace

base::Result<InboxResponse> Client::InboxWithinBound(const base::Context& ctx, bool unread_only,
                                                     const BoundedRead& read) {
  // Each try reads again from the newest message with the page size the search chose, and each
  // gets its own timeout. There is no cursor, unlike in InboxPage.
  return readWithinBound(read, "inbox", [&](int page) {
    return readListing(ctx, inboxPath(unread_only, page, ""), read.each_timeout);
  });
}

base::Result<InboxResponse> Client::MailConversationWithinBound(const base::Context& ctx,
                                                                std::string_view conversation_id,
                                                                const BoundedRead& read) {
  // Checked before the search so that a blank id does not cost a request.
  if (base::IsBlank(conversation_id)) return base::Fail("telvo: conversation_id is required");
  return readWithinBound(read, "conversation", [&](int page) {
    return readConversation(ctx, conversation_id, page, read.each_timeout);
  });
}

base::Result<AckResponse> Client::AckMessage(const base::Context& ctx,
                                             std::string_view message_id) {
  // The id becomes one path segment, so it is escaped: a slash in it would otherwise split the
  // path.
  return vrelid::CallJSON<AckResponse>(
      *service_, ctx, "POST", "/v1/messages/" + EscapePathSegment(message_id) + "/ack", nullptr);
}

base::Result<ConversationsResponse> Client::ListConversationsWithParams(
    const base::Context& ctx, const ListConversationsParams& params) {
  auto page = TRY(vrelid::CallJSON<ConversationsResponse>(*service_, ctx, "GET",
                                                          conversationsPath(params), nullptr));
  // A service may say that more follow by the cursor alone.
  if (!page.next_cursor.empty()) page.has_more = true;
  return page;
}

base::Result<ConversationsResponse> Client::ListAllConversations(const base::Context& ctx,
                                                                 ListConversationsParams params) {
  return internal::AllPages<ConversationsResponse>(
      [&](const std::string& cursor) {
        // params was taken by value and serves as the working copy for all pages. Its cursor is
        // overwritten on every call, so one set by the caller has no effect.
        params.cursor = cursor;
        return ListConversationsWithParams(ctx, params);
      },
      [](ConversationsResponse& all, ConversationsResponse& page) {
        // Appends in page order and moves the entries out, so a page must not be used for its
        // conversations afterwards.
        all.conversations.insert(all.conversations.end(),
                                 std::make_move_iterator(page.conversations.begin()),
                                 std::make_move_iterator(page.conversations.end()));
      });
}

// ---- inbound pipeline ----

void Client::NormalizeInboxMessage(const base::Context& ctx, InboxMessage* m) const {
  // Runs one message through CheckInbound and records the outcome in the message itself. Nothing
  // is returned, so one bad message cannot stop the loop in readListing.
  const vrelid::Client& svc = *service_;
  // The values are matched by position, so their order must follow the field order of
  // E2EELocalIdentity.
  vrelid::E2EELocalIdentity local{svc.Address(),        svc.DID(),
                                  svc.StableID(),       svc.E2EEEncryptionKey(),
                                  svc.E2EEPrivateKey(), svc.PreviousE2EEKeys()};
  local.own_key_ids = svc.OwnE2EEKeyIDs();
  InboundView view;
  view.type = "mail";
  view.envelope = m;
  view.from_name = m->from_alias;
  view.to_name = m->to_alias;
  // Subject and body are passed as pointers into the message, so what the check writes there lands
  // directly in m.
  view.subject = &m->subject;
  view.body = &m->body;
  view.priority = m->priority;
  view.timestamp = m->created_at;
  view.message_id = m->message_id;
  view.conversation_id = m->conversation_id;
  // The check writes its reason through the pointer in the view, so this string must live until
  // the call returns.
  std::string reason;
  view.failure_reason = &reason;
  InboundPolicy policy;
  policy.local = &local;
  // One message that cannot be opened must not hide the others: it comes back "failed" with
  // nothing of its text, and with the reason.
  auto checked = CheckInbound(ctx, this, view, policy);
  // Why the message failed, or what else the check found worth saying of it.
  m->verification_error = std::move(reason);
  // An error from the check takes the place of the reason set above. key_missing_here can become
  // true only for an encrypted message, when it was sealed for a key this client does not hold.
  if (!checked) {
    m->verification_error = "cannot decrypt the message: " + checked.error().Message();
    m->key_missing_here = m->encrypted && internal::SealedForKeyNotHeld(local, *m->encrypted);
  }
}

}  // namespace telvo
