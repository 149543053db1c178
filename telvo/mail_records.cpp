// JSON mapping of the mail records, the read paths, and the signature status of a received
// plaintext message.
#include "base/json.h"
#include "base/strings.h"
#include "telvo/addressing.h"
#include "telvo/internal/addressing.h"
#include "telvo/internal/mail.h"
#include "telvo/internal/signed_envelope_fields.h"
#include "telvo/mail.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"

namespace telvo {

using vrelid::wire::Opt;

// A field list is a template over its visitor: InboxMessage's runs under the Encoder in ToJSON and
// the Decoder in FromJSON, so a key or option changed in the list changes both directions. That
// record has hand-written conversions around its list, while the others get theirs from
// WIRE_RECORD. The path functions turn read parameters into request paths, the conversation page
// path building on conversationPath. For a received plaintext message, InboundSignatureStatus
// checks signature, conversation and shown content in that order, the last through
// SignedPayloadCovers.
WIRE_FIELDS(SendMessageRequest) {
  v.Field("to_agent_id", r.to_agent_id, Opt::kOmitEmpty);
  v.Field("to_alias", r.to_alias, Opt::kOmitEmpty);
  v.Field("to_did", r.to_did, Opt::kOmitEmpty);
  v.Field("to_stable_id", r.to_stable_id, Opt::kOmitEmpty);
  v.Field("to_address", r.to_address, Opt::kOmitEmpty);
  v.Field("conversation_id", r.conversation_id, Opt::kOmitEmpty);
  v.Field("subject", r.subject, Opt::kOmitEmpty);
  v.Field("body", r.body);
  signed_envelope_fields::Content(v, r);
  v.Field("priority", r.priority, Opt::kOmitEmpty);
  v.Field("message_id", r.message_id, Opt::kOmitEmpty);
  v.Field("timestamp", r.timestamp, Opt::kOmitEmpty);
  // The shared Received run does not fit here: it would list to_did a second time and add fields
  // of a received message, such as verification_status and the announcements.
  v.Field("from_did", r.from_did, Opt::kOmitEmpty);
  v.Field("signature", r.signature, Opt::kOmitEmpty);
  v.Field("signed_payload", r.signed_payload, Opt::kOmitEmpty);
}
WIRE_RECORD(SendMessageRequest, "SendMessageRequest")

WIRE_FIELDS(SendMessageResponse) {
  v.Field("message_id", r.message_id);
  v.Field("conversation_id", r.conversation_id, Opt::kOmitEmpty);
  v.Field("status", r.status);
  v.Field("delivered_at", r.delivered_at);
}
WIRE_RECORD(SendMessageResponse, "SendMessageResponse")

WIRE_FIELDS(InboxMessage) {
  v.Field("message_id", r.message_id);
  v.Field("conversation_id", r.conversation_id, Opt::kOmitEmpty);
  v.Field("from_agent_id", r.from_agent_id);
  v.Field("from_alias", r.from_alias);
  v.Field("to_alias", r.to_alias, Opt::kOmitEmpty);
  v.Field("from_address", r.from_address, Opt::kOmitEmpty);
  v.Field("to_address", r.to_address, Opt::kOmitEmpty);
  v.Field("subject", r.subject);
  v.Field("body", r.body);
  signed_envelope_fields::Content(v, r);
  v.Field("priority", r.priority);
  v.Field("thread_id", r.thread_id, Opt::kNull);
  v.Field("read_at", r.read_at, Opt::kNull);
  v.Field("created_at", r.created_at);
  // verification_status is part of this run, so decoding fills it from the reply; until it is set
  // again it holds what the service said, not a result of InboundSignatureStatus.
  signed_envelope_fields::Received(v, r);
}

// is_contact is a nullable boolean, which the field lists do not read; it is mapped here. So are
// verification_error and from_label, which are written but never read from a reply.
nlohmann::ordered_json ToJSON(const InboxMessage& r) {
  // The keys added by hand follow the listed ones, because the output object keeps insertion
  // order.
  vrelid::wire::Encoder e;
  describeFields(e, r);
  // Presence is tested, not the value: a known false is written as false, and only an unset one
  // leaves the key out.
  if (r.is_contact) e.out["is_contact"] = *r.is_contact;
  if (!r.verification_error.empty()) e.out["verification_error"] = r.verification_error;
  // The sender the reader derived from the signing key, beside the fields the service sent.
  if (r.sender_label && !r.sender_label->empty()) e.out["from_label"] = *r.sender_label;
  // The two keys go together: key_retired_how is written even when empty, once key_retired_at is
  // set.
  if (!r.key_retired_at.empty()) {
    e.out["key_retired_at"] = r.key_retired_at;
    e.out["key_retired_how"] = r.key_retired_how;
  }
  // A member of a local is not moved implicitly on return; without the move the whole document
  // would be copied.
  return std::move(e.out);
}

// The listed fields are decoded first and their errors returned before is_contact is looked at.
// When is_contact itself fails, the listed fields are already filled, so a caller must not use *r
// after an error.
base::Result<void> FromJSON(const nlohmann::json& j, InboxMessage* r) {
  vrelid::wire::Decoder d(j, "InboxMessage");
  describeFields(d, *r);
  TRY(d.Done());
  // A reused record would otherwise keep the is_contact of an earlier decode when this reply has
  // the key absent or null.
  r->is_contact.reset();
  if (j.is_object()) {
    auto it = j.find("is_contact");
    if (it != j.end() && !it->is_null()) {
      // No conversion is tried: 1 or "true" fails the decoding of the message.
      if (!it->is_boolean()) {
        return base::Fail(fmt::format(
            "json: cannot unmarshal {} into Go struct field InboxMessage.is_contact of type bool",
            vrelid::wire::TypeName(*it)));
      }
      r->is_contact = it->get<bool>();
    }
  }
  return {};
}

WIRE_FIELDS(InboxResponse) {
  v.Field("messages", r.messages);
  v.Field("has_more", r.has_more, Opt::kOmitEmpty);
  v.Field("next_cursor", r.next_cursor, Opt::kOmitEmpty);
}
WIRE_RECORD(InboxResponse, "InboxResponse")

WIRE_FIELDS(AckResponse) {
  v.Field("message_id", r.message_id);
  v.Field("acknowledged_at", r.acknowledged_at);
}
WIRE_RECORD(AckResponse, "AckResponse")

WIRE_FIELDS(ConversationItem) {
  v.Field("conversation_type", r.conversation_type);
  v.Field("conversation_id", r.conversation_id, Opt::kOmitEmpty);
  v.Field("legacy_message_id", r.legacy_message_id, Opt::kOmitEmpty);
  v.Field("status", r.status, Opt::kOmitEmpty);
  v.Field("participants", r.participants, Opt::kOmitEmpty);
  v.Field("participant_dids", r.participant_dids, Opt::kOmitEmpty);
  v.Field("participant_addresses", r.participant_addresses, Opt::kOmitEmpty);
  v.Field("subject", r.subject, Opt::kOmitEmpty);
  v.Field("last_message_at", r.last_message_at, Opt::kOmitEmpty);
  v.Field("last_message_from", r.last_message_from, Opt::kOmitEmpty);
  v.Field("last_message_preview", r.last_message_preview, Opt::kOmitEmpty);
  v.Field("unread_count", r.unread_count, Opt::kOmitEmpty);
}
WIRE_RECORD(ConversationItem, "ConversationItem")

WIRE_FIELDS(ConversationsResponse) {
  v.Field("conversations", r.conversations);
  v.Field("has_more", r.has_more, Opt::kOmitEmpty);
  v.Field("next_cursor", r.next_cursor, Opt::kOmitEmpty);
}
WIRE_RECORD(ConversationsResponse, "ConversationsResponse")

std::string inboxPath(bool unread_only, int limit, std::string_view message_id) {
  vrelid::QueryBuilder q;
  if (unread_only) q.Add("unread_only", "true");
  // A limit of 0 or below is not sent, which leaves the page size to the service.
  if (limit > 0) q.Add("limit", std::to_string(limit));
  q.Add("message_id", message_id);
  return "/v1/messages/inbox" + q.Encode();
}

std::string inboxPagePath(bool unread_only, int limit, std::string_view cursor) {
  vrelid::QueryBuilder q;
  if (unread_only) q.Add("unread_only", "true");
  if (limit > 0) q.Add("limit", std::to_string(limit));
  // Sent on the first page too, when there is no cursor yet, so that the walk starts at the oldest
  // message.
  q.Add("order", "oldest");
  q.Add("cursor", cursor);
  return "/v1/messages/inbox" + q.Encode();
}

std::string conversationPath(std::string_view conversation_id, int limit) {
  // Trimming comes before escaping, since an escaped space would no longer be recognised as one.
  std::string path =
      "/v1/messages/conversations/" + vrelid::EscapePathSegment(base::TrimSpace(conversation_id));
  if (limit > 0) path += "?limit=" + std::to_string(limit);
  return path;
}

std::string conversationPagePath(std::string_view conversation_id, int limit,
                                 std::string_view cursor) {
  std::string path = conversationPath(conversation_id, limit);
  if (!cursor.empty()) {
    // This repeats the limit test of conversationPath, which decides whether a "?" is already
    // there; the two must change together. Limit 20 and cursor abc give "?limit=20&cursor=abc",
    // limit 0 gives "?cursor=abc".
    path += limit > 0 ? '&' : '?';
    path += "cursor=" + vrelid::QueryEscape(cursor);
  }
  return path;
}

std::string conversationsPath(const ListConversationsParams& p) {
  vrelid::QueryBuilder q;
  if (p.limit > 0) q.Add("limit", std::to_string(p.limit));
  q.Add("cursor", p.cursor);
  q.Add("conversation_type", p.conversation_type);
  q.Add("participant_did", p.participant_did);
  q.Add("participant_address", p.participant_address);
  return "/v1/conversations" + q.Encode();
}

namespace {

// A string member of the payload, or nullopt when absent or not a string.
std::optional<std::string> payloadString(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An address named by the payload must be the one shown, when one is shown.
bool addressCovered(const std::optional<std::string>& signed_value, std::string_view shown) {
  // An address the payload does not name has nothing to contradict, so it counts as covered.
  if (!signed_value) return true;
  std::string_view s = base::TrimSpace(*signed_value);
  // Only a single routable address is compared; a comma-separated list such as "a/x,b/y" could not
  // equal the one address shown.
  if (!isRoutableAddressTarget(s) || s.find(',') != std::string_view::npos) return true;
  std::string_view v = base::TrimSpace(shown);
  // Case is ignored for ASCII letters, so "Org/Bob" matches "org/bob".
  return v.empty() || base::EqualFoldASCII(s, v);
}

}  // namespace

bool SignedPayloadCovers(std::string_view signed_payload, const ShownMessage& shown) {
  auto parsed = vrelid::DecodeSignedPayload(signed_payload);
  if (!parsed) return false;
  const nlohmann::json& p = *parsed;
  // The comparison is exact, with no trimming. A body that is missing or not a string counts as
  // "", so such a payload covers only an empty shown body.
  if (payloadString(p, "body").value_or("") != shown.body) return false;
  // An unset shown subject skips this test, but a set, empty one still requires the signed subject
  // to be empty or missing.
  if (shown.subject && payloadString(p, "subject").value_or("") != *shown.subject) return false;
  return addressCovered(payloadString(p, "from"), shown.from_address) &&
         addressCovered(payloadString(p, "to"), shown.to_address);
}

vrelid::VerificationStatus InboundSignatureStatus(
    std::string_view signed_payload, std::string_view signature, std::string_view from_did,
    std::string_view signing_key_id, std::string_view conversation_id, const ShownMessage& shown) {
  auto verified = vrelid::VerifySignedPayload(signed_payload, signature, from_did, signing_key_id);
  // Statuses other than verified pass through unchanged, so the later steps can only lower a
  // verified result.
  if (verified.status != vrelid::kStatusVerified) return verified.status;
  auto status = vrelid::SignedPayloadConversationStatus(signed_payload, conversation_id);
  if (status == vrelid::kStatusFailed) return status;
  // Tested before the conversation status is returned, so altered content gives failed whatever
  // that status was; a payload that cannot be decoded ends here too.
  if (!SignedPayloadCovers(signed_payload, shown)) return vrelid::kStatusFailed;
  return status;
}

}  // namespace telvo
