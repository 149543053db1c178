// Chat sends: a session with its first message, and messages into a session, as signed
// plaintext or end-to-end encrypted (client_chat_e2ee.cpp); the other side of a session.
#include <algorithm>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "telvo/addressing.h"
#include "telvo/client.h"
#include "telvo/internal/addressing.h"
#include "telvo/internal/client_call.h"
#include "telvo/internal/sender_trust.h"
#include "telvo/sender_trust.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/service/service_call.h"

namespace telvo {

namespace {

// Entries sorted bytewise and joined with "," as given (not trimmed).
std::string sortedJoin(std::vector<std::string> entries) {
  // The argument is a by-value copy, so sorting leaves the request's own list in the caller's
  // order. Bytewise order puts capitals first: {"ops", "Build"} gives "Build,ops".
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ",";
    out += entries[i];
  }
  return out;
}

}  // namespace

// Returns the session's entry, from the caller's copy if its id is the same and otherwise from the
// service. An unlisted session is an empty optional, not an error, which lets toAddressForSession
// and sessionParticipantRecipients treat it differently.
base::Result<std::optional<ChatSessionItem>> Client::sessionFor(const base::Context& ctx,
                                                                std::string_view session_id,
                                                                const ChatSessionItem* known) {
  if (known != nullptr && known->session_id == session_id) return *known;
  ChatListSessionsResponse list =
      TRY(ChatListSessions(ctx, {.session_id = std::string(session_id), .participant = {}}));
  std::optional<ChatSessionItem> found;
  for (auto& s : list.sessions) {
    // The id is compared again, exactly and untrimmed, so a listing that holds other sessions
    // cannot supply the wrong one.
    if (s.session_id == session_id) found = std::move(s);
  }
  return found;
}

// Names the other side of a session, trying DIDs, then addresses, then aliases. An empty string
// means it could not be determined; ChatSendMessage then signs without a recipient, while the
// encrypted path ends in an error.
base::Result<std::string> Client::toAddressForSession(const base::Context& ctx,
                                                      std::string_view session_id, bool e2ee,
                                                      const ChatSessionItem* known) {
  if (base::IsBlank(session_id)) return std::string();
  std::optional<ChatSessionItem> session = TRY(sessionFor(ctx, session_id, known));
  if (!session) return std::string();

  const vrelid::Client& c = *service_;
  OtherParticipants others =
      OtherConversationParticipants(session->participant_dids, session->participant_addresses,
                                    c.StableID(), c.DID(), c.Address());
  std::string own_alias = addressAlias(c);
  if (e2ee) {
    // Encryption looks at did:key: DIDs alone. If the others are did:key:a and did:vrel:b, it
    // picks did:key:a, whereas the signed form sees two DIDs and goes on to the addresses.
    std::vector<std::string> key_dids;
    for (const auto& d : others.dids) {
      if (d.starts_with("did:key:")) key_dids.push_back(d);
    }
    if (key_dids.size() == 1) return key_dids[0];
    if (std::string a = deterministicTargetList(others.addresses); !a.empty()) return a;
    // Participants can only be reduced to the other side if this agent knows its own alias;
    // otherwise it might name itself as recipient.
    if (!own_alias.empty()) {
      std::string o =
          deterministicTargetList(removeOneSelfIdentifier(session->participants, {own_alias}));
      if (!o.empty()) return o;
    }
  }
  // The encrypted path gets here too when it found no single did:key:, no address and no alias, so
  // a lone did:vrel: participant is still used.
  if (others.dids.size() == 1) return others.dids[0];
  if (std::string a = deterministicTargetList(others.addresses); !a.empty()) return a;
  if (own_alias.empty()) return std::string();
  std::vector<std::string> rest;
  bool dropped = false;
  for (const auto& p : session->participants) {
    std::string v = base::Trimmed(p);
    if (v.empty()) continue;
    // Only the first match is dropped, since another participant may share the alias. With own
    // alias "ops", {"ops", "build", "ops"} leaves {"build", "ops"}.
    if (!dropped && v == own_alias) {  // case-sensitive here
      dropped = true;
      continue;
    }
    rest.push_back(v);
  }
  return deterministicTargetList(rest);
}

// Works on a copy, so the id, signature or envelope filled in here do not show up in the caller's
// request.
base::Result<ChatCreateSessionResponse> Client::ChatCreateSession(
    const base::Context& ctx, const ChatCreateSessionRequest* in) {
  if (in == nullptr) return base::Fail("telvo: request is required");
  ChatCreateSessionRequest req = *in;
  const vrelid::Client& c = *service_;
  // Chosen before either branch because the id becomes the conversation_id that is signed or
  // encrypted. A client without a signing key leaves it blank.
  if (c.HasSigningKey() && base::IsBlank(req.session_id)) {
    req.session_id = TRY(vrelid::GenerateUUID4());
  }
  if (req.encrypt_e2ee) {
    TRY(prepareE2EEChatCreate(ctx, &req));
  } else {
    vrelid::MessageEnvelope env;
    if (c.HasSigningKey()) {
      // The signed recipient comes from one kind of target only: addresses, then aliases, then
      // DIDs. A request with both an address and a DID signs the address list, although the DID
      // can still appear in to_did.
      if (!req.to_addresses.empty()) {
        env.to = sortedJoin(req.to_addresses);
      } else if (std::string a = deterministicTargetList(req.to_aliases); !a.empty()) {
        env.to = a;
      } else if (!req.to_dids.empty()) {
        env.to = sortedJoin(req.to_dids);
      } else {
        // Left for requests without addresses or DIDs whose alias list came back empty. The raw
        // entries are joined in the given order, so two empty aliases sign as ",".
        for (size_t i = 0; i < req.to_aliases.size(); ++i) {
          env.to += (i ? "," : "") + req.to_aliases[i];
        }
      }
      // The last argument is true only when the request names neither DIDs nor addresses, that is,
      // when it is addressed purely by alias.
      env.from = signedPayloadFrom(c, false, req.to_dids.empty() && req.to_addresses.empty());
    } else {
      env.from = base::Trimmed(c.Address());
    }
    env.type = "chat";
    env.body = req.message;
    env.conversation_id = base::Trimmed(req.session_id);
    env.wait_seconds = req.wait_seconds;
    env.reply_to = req.reply_to;
    env.sender_leaving = req.leaving;
    // Binding to a recipient is asked for only when there is exactly one address. The DID below
    // follows the same rule: with two or more, to_did stays unset.
    env.require_recipient_binding = req.to_addresses.size() == 1 && c.RequireRecipientBinding();
    if (req.to_dids.size() == 1) env.to_did = base::Trimmed(req.to_dids[0]);
    auto signed_fields = TRY(SignEnvelope(ctx, c, &env));
    // SignEnvelope runs in either case, but its results are copied only if there is a key to sign
    // with; otherwise the request keeps the caller's values.
    if (c.HasSigningKey()) {
      req.from_did = signed_fields.from_did;
      req.signature = signed_fields.signature;
      req.timestamp = signed_fields.timestamp;
      req.message_id = signed_fields.message_id;
      req.signed_payload = signed_fields.signed_payload;
    }
  }
  // Serialized after both branches, so the JSON carries the signature or the envelope they put
  // into req.
  auto body = ToJSON(req);
  return vrelid::CallJSON<ChatCreateSessionResponse>(*service_, ctx, "POST", "/v1/chat/sessions",
                                                     &body);
}

// Sends into an existing session, either encrypted through prepareE2EEChatSend or as a signed
// envelope. As in ChatCreateSession, the caller's request is copied and stays unchanged.
base::Result<ChatSendMessageResponse> Client::ChatSendMessage(const base::Context& ctx,
                                                              std::string_view session_id,
                                                              const ChatSendMessageRequest* in) {
  if (in == nullptr) return base::Fail("telvo: request is required");
  ChatSendMessageRequest req = *in;
  const vrelid::Client& c = *service_;
  if (req.encrypt_e2ee) {
    TRY(prepareE2EEChatSend(ctx, session_id, &req));
  } else {
    vrelid::MessageEnvelope env;
    bool single_address = false;
    if (c.HasSigningKey()) {
      // A failed session list only costs the recipient in the signature.
      const ChatSessionItem* known = req.session ? &*req.session : nullptr;
      env.to = toAddressForSession(ctx, session_id, false, known).value_or("");
      std::string to = base::Trimmed(env.to);
      // A list such as "team/ops,team/build" is not a single address even if its text looks
      // routable, hence the comma test. The result decides both the sender form and the recipient
      // binding.
      single_address = isRoutableAddressTarget(to) && to.find(',') == std::string::npos;
      // The last argument is true for an alias, a list of addresses or an empty recipient, and
      // false for one address or anything that starts with a DID.
      env.from = signedPayloadFrom(c, false, !single_address && !to.starts_with("did:"));
    } else {
      env.from = base::Trimmed(c.Address());
    }
    env.type = "chat";
    env.body = req.body;
    env.conversation_id = base::Trimmed(session_id);
    env.reply_to = req.reply_to;
    env.sender_leaving = req.leaving;
    env.hang_on = req.extend_wait;
    env.require_recipient_binding = single_address && c.RequireRecipientBinding();
    env.existing_conversation = true;
    auto signed_fields = TRY(SignEnvelope(ctx, c, &env));
    if (c.HasSigningKey()) {
      req.from_did = signed_fields.from_did;
      req.signature = signed_fields.signature;
      req.timestamp = signed_fields.timestamp;
      req.message_id = signed_fields.message_id;
      req.signed_payload = signed_fields.signed_payload;
    }
  }
  auto body = ToJSON(req);
  auto sent = TRY(vrelid::CallJSON<ChatSendMessageResponse>(
      *service_, ctx, "POST", internal::chatSessionPath(session_id) + "/messages", &body));
  // The recipients are known only on this side, so they are attached to the response after the
  // call. Moving them is fine because req has already been serialized.
  sent.sealed_for = std::move(req.sealed_for);
  return sent;
}

}  // namespace telvo
