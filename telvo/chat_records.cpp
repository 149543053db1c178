// JSON mapping of the chat records.
#include <fmt/format.h>

#include "telvo/chat.h"
#include "telvo/internal/listing_page.h"
#include "telvo/internal/signed_envelope_fields.h"
#include "vrelid/encoding/wire_json.h"

namespace telvo {

using vrelid::wire::Opt;
using json = nlohmann::json;

vrelid::RotationAnnouncement RotationAnnouncementFromJSONLenient(const json& j) {
  vrelid::RotationAnnouncement a;
  if (!j.is_object()) return a;
  a.old_did = vrelid::wire::TextOr(j, "old_did");
  a.new_did = vrelid::wire::TextOr(j, "new_did");
  a.timestamp = vrelid::wire::TextOr(j, "timestamp");
  a.old_key_signature = vrelid::wire::TextOr(j, "old_key_signature");
  return a;
}

vrelid::ReplacementAnnouncement ReplacementAnnouncementFromJSONLenient(const json& j) {
  vrelid::ReplacementAnnouncement a;
  if (!j.is_object()) return a;
  a.address = vrelid::wire::TextOr(j, "address");
  a.old_did = vrelid::wire::TextOr(j, "old_did");
  a.new_did = vrelid::wire::TextOr(j, "new_did");
  a.controller_did = vrelid::wire::TextOr(j, "controller_did");
  a.timestamp = vrelid::wire::TextOr(j, "timestamp");
  a.controller_signature = vrelid::wire::TextOr(j, "controller_signature");
  return a;
}

// ---- session creation ----

WIRE_FIELDS(ChatCreateSessionRequest) {
  v.Field("session_id", r.session_id, Opt::kOmitEmpty);
  v.Field("to_aliases", r.to_aliases, Opt::kOmitEmpty);
  v.Field("to_dids", r.to_dids, Opt::kOmitEmpty);
  v.Field("to_addresses", r.to_addresses, Opt::kOmitEmpty);
  v.Field("message", r.message);
  signed_envelope_fields::Content(v, r);
  v.Field("leaving", r.leaving, Opt::kOmitEmpty);
  v.Field("wait_seconds", r.wait_seconds, Opt::kOmitEmpty);
  v.Field("reply_to", r.reply_to, Opt::kOmitEmpty);
  v.Field("from_did", r.from_did, Opt::kOmitEmpty);
  v.Field("signature", r.signature, Opt::kOmitEmpty);
  v.Field("timestamp", r.timestamp, Opt::kOmitEmpty);
  v.Field("message_id", r.message_id, Opt::kOmitEmpty);
  v.Field("signed_payload", r.signed_payload, Opt::kOmitEmpty);
}
WIRE_RECORD(ChatCreateSessionRequest, "ChatCreateSessionRequest")

WIRE_FIELDS(ChatParticipant) {
  v.Field("agent_id", r.agent_id);
  v.Field("alias", r.alias);
  v.Field("did", r.did, Opt::kOmitEmpty);
  v.Field("address", r.address, Opt::kOmitEmpty);
}
WIRE_RECORD(ChatParticipant, "ChatParticipant")

WIRE_FIELDS(ChatCreateSessionResponse) {
  v.Field("session_id", r.session_id);
  v.Field("message_id", r.message_id);
  v.Field("participants", r.participants);
  v.Field("sse_url", r.sse_url);
  v.Field("targets_connected", r.targets_connected);
  v.Field("targets_left", r.targets_left);
}
WIRE_RECORD(ChatCreateSessionResponse, "ChatCreateSessionResponse")

// ---- messages into a session ----

WIRE_FIELDS(ChatSendMessageRequest) {
  v.Field("body", r.body);
  signed_envelope_fields::Content(v, r);
  v.Field("leaving", r.leaving, Opt::kOmitEmpty);
  v.Field("hang_on", r.extend_wait, Opt::kOmitEmpty);
  v.Field("reply_to", r.reply_to, Opt::kOmitEmpty);
  v.Field("from_did", r.from_did, Opt::kOmitEmpty);
  v.Field("signature", r.signature, Opt::kOmitEmpty);
  v.Field("timestamp", r.timestamp, Opt::kOmitEmpty);
  v.Field("message_id", r.message_id, Opt::kOmitEmpty);
  v.Field("signed_payload", r.signed_payload, Opt::kOmitEmpty);
}
WIRE_RECORD(ChatSendMessageRequest, "ChatSendMessageRequest")

WIRE_FIELDS(ChatSendMessageResponse) {
  v.Field("message_id", r.message_id);
  v.Field("delivered", r.delivered);
  v.Field("extends_wait_seconds", r.extends_wait_seconds);
}
WIRE_RECORD(ChatSendMessageResponse, "ChatSendMessageResponse")

// ---- history ----

WIRE_FIELDS(ChatMessage) {
  v.Field("message_id", r.message_id);
  v.Field("conversation_id", r.conversation_id, Opt::kOmitEmpty);
  v.Field("from_agent", r.from_agent);
  v.Field("from_address", r.from_address, Opt::kOmitEmpty);
  v.Field("to_address", r.to_address, Opt::kOmitEmpty);
  v.Field("body", r.body);
  signed_envelope_fields::Content(v, r);
  v.Field("timestamp", r.timestamp);
  v.Field("sender_leaving", r.sender_leaving);
  v.Field("reply_to_message_id", r.reply_to_message_id, Opt::kOmitEmpty);
  signed_envelope_fields::Received(v, r);
  v.Field("is_contact", r.is_contact, Opt::kOmitEmpty);
}
WIRE_RECORD(ChatMessage, "ChatMessage")

WIRE_FIELDS(ChatHistoryResponse) {
  v.Field("messages", r.messages);
  v.Field("has_more", r.has_more, Opt::kOmitEmpty);
  v.Field("next_cursor", r.next_cursor, Opt::kOmitEmpty);
}

namespace {

// A member's text, or "" when the item is not an object or the member is not a string.
std::string textOf(const json& item, const char* key) { return vrelid::wire::TextOr(item, key); }

// A message of a history page that cannot be decoded: what of its id, sender and time could be
// read, failed with the reason, so that it is shown and passed instead of failing its page.
ChatMessage undecodableChatMessage(const json& item, const base::Error& why) {
  ChatMessage m;
  m.message_id = textOf(item, "message_id");
  m.conversation_id = textOf(item, "conversation_id");
  m.from_agent = textOf(item, "from_agent");
  m.from_address = textOf(item, "from_address");
  m.to_address = textOf(item, "to_address");
  m.from_did = textOf(item, "from_did");
  m.from_stable_id = textOf(item, "from_stable_id");
  m.timestamp = textOf(item, "timestamp");
  m.content_mode = textOf(item, "content_mode");
  m.undecodable = true;
  m.verification_status = vrelid::kStatusFailed;
  m.verification_error = "cannot decode the message: " + why.Message();
  return m;
}

// The list under `key` of a page, each item decoded on its own with `each`, which never fails;
// the page itself must be an object whose list, when there, is a list.
template <class T, class F>
base::Result<void> decodeEach(const json& j, const char* key, std::vector<T>* out, F each) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into field {} of type array",
                                  vrelid::wire::TypeName(*it), key));
  }
  out->reserve(it->size());
  for (const auto& item : *it) out->push_back(each(item));
  return {};
}

// The items of a page read item by item (its list left empty in the page's own decode): each
// parsed one decoded with `each`, one that could not be parsed failed with `unreadable`.
template <class T, class F, class U>
base::Result<void> decodeItems(const internal::ListingPage& page, std::vector<T>* out, F each,
                               U unreadable) {
  if (!page.items) return {};
  out->reserve(out->size() + page.items->size());
  for (const auto& item : *page.items) {
    out->push_back(item.error ? unreadable(item.value, *item.error) : each(item.value));
  }
  return {};
}

ChatMessage decodeChatMessage(const json& item) {
  ChatMessage m;
  if (auto ok = FromJSON(item, &m); !ok) return undecodableChatMessage(item, ok.error());
  return m;
}

}  // namespace

nlohmann::ordered_json ToJSON(const ChatHistoryResponse& r) {
  vrelid::wire::Encoder e;
  describeFields(e, r);
  return std::move(e.out);
}

// One message that cannot be decoded is that message's fault: it is kept as failed, and the
// page's other messages are read.
base::Result<void> FromJSON(const json& j, ChatHistoryResponse* r) {
  TRY(vrelid::wire::ExpectObject(j, "ChatHistoryResponse"));
  if (j.is_null()) return {};
  vrelid::wire::Fields f(j, "ChatHistoryResponse");
  f.Bool("has_more", &r->has_more);
  f.Str("next_cursor", &r->next_cursor);
  TRY(f.Done());
  return decodeEach(j, "messages", &r->messages, decodeChatMessage);
}

base::Result<void> FromListingPage(const internal::ListingPage& page, ChatHistoryResponse* r) {
  TRY(FromJSON(page.doc, r));
  return decodeItems(page, &r->messages, decodeChatMessage, undecodableChatMessage);
}

// ---- sessions and pending ----

WIRE_FIELDS(ChatSessionItem) {
  v.Field("session_id", r.session_id);
  v.Field("team_id", r.team_id, Opt::kOmitEmpty);
  v.Field("participants", r.participants);
  v.Field("participant_dids", r.participant_dids, Opt::kOmitEmpty);
  v.Field("participant_addresses", r.participant_addresses, Opt::kOmitEmpty);
  v.Field("created_at", r.created_at);
  v.Field("last_activity", r.last_activity, Opt::kOmitEmpty);
  v.Field("sender_waiting", r.sender_waiting, Opt::kOmitEmpty);
}
WIRE_RECORD(ChatSessionItem, "ChatSessionItem")

WIRE_FIELDS(ChatListSessionsResponse) {
  v.Field("sessions", r.sessions);
  v.Field("has_more", r.has_more, Opt::kOmitEmpty);
  v.Field("next_cursor", r.next_cursor, Opt::kOmitEmpty);
}
WIRE_RECORD(ChatListSessionsResponse, "ChatListSessionsResponse")

WIRE_FIELDS(ChatPendingItem) {
  v.Field("session_id", r.session_id);
  v.Field("team_id", r.team_id, Opt::kOmitEmpty);
  v.Field("participants", r.participants);
  v.Field("participant_dids", r.participant_dids, Opt::kOmitEmpty);
  v.Field("participant_addresses", r.participant_addresses, Opt::kOmitEmpty);
  v.Field("last_message", r.last_message);
  v.Field("last_message_content_mode", r.last_message_content_mode, Opt::kOmitEmpty);
  v.Field("last_message_version", r.last_message_version, Opt::kOmitEmpty);
  v.Field("last_encrypted_envelope", r.last_encrypted_envelope, Opt::kOmitEmpty);
  v.Field("last_from", r.last_from, Opt::kOmitEmpty);
  v.Field("last_from_stable_id", r.last_from_stable_id, Opt::kOmitEmpty);
  v.Field("last_from_did", r.last_from_did, Opt::kOmitEmpty);
  v.Field("last_from_address", r.last_from_address, Opt::kOmitEmpty);
  v.Field("unread_count", r.unread_count);
  v.Field("last_activity", r.last_activity);
  v.Field("sender_waiting", r.sender_waiting);
  v.Field("time_remaining_seconds", r.time_remaining_seconds, Opt::kNull);
}
WIRE_RECORD(ChatPendingItem, "ChatPendingItem")

WIRE_FIELDS(ChatPendingResponse) {
  v.Field("pending", r.pending);
  v.Field("messages_waiting", r.messages_waiting);
  v.Field("has_more", r.has_more, Opt::kOmitEmpty);
  v.Field("next_cursor", r.next_cursor, Opt::kOmitEmpty);
}

namespace {

// An entry of the pending listing that cannot be decoded. Its last message is what fails most
// often (its envelope is the sender's): the entry is then decoded without it, the message marked
// failed; an entry that fails even so keeps what of it could be read. Either way the session is
// listed, and a read of it shows that message as what it is.
ChatPendingItem undecodablePendingItem(const json& item, const base::Error& why) {
  ChatPendingItem p;
  const std::string reason = "cannot decode the message: " + why.Message();
  if (item.is_object() && item.contains("last_encrypted_envelope")) {
    json without = item;
    without.erase("last_encrypted_envelope");
    if (FromJSON(without, &p)) {
      p.last_message.clear();
      p.last_message_status = vrelid::kStatusFailed;
      p.undecodable_reason = reason;
      return p;
    }
    p = ChatPendingItem{};
  }
  p.session_id = textOf(item, "session_id");
  p.team_id = textOf(item, "team_id");
  p.last_from = textOf(item, "last_from");
  p.last_from_did = textOf(item, "last_from_did");
  p.last_from_stable_id = textOf(item, "last_from_stable_id");
  p.last_from_address = textOf(item, "last_from_address");
  p.last_activity = textOf(item, "last_activity");
  if (item.is_object()) {
    if (auto n = item.find("unread_count"); n != item.end() && n->is_number_integer()) {
      p.unread_count = n->get<int64_t>();
    }
  }
  p.last_message_status = vrelid::kStatusFailed;
  p.undecodable_reason = reason;
  return p;
}

ChatPendingItem decodePendingItem(const json& item) {
  ChatPendingItem p;
  if (auto ok = FromJSON(item, &p); !ok) return undecodablePendingItem(item, ok.error());
  return p;
}

}  // namespace

nlohmann::ordered_json ToJSON(const ChatPendingResponse& r) {
  vrelid::wire::Encoder e;
  describeFields(e, r);
  return std::move(e.out);
}

// As a history page: one entry that cannot be decoded does not hide the others.
base::Result<void> FromJSON(const json& j, ChatPendingResponse* r) {
  TRY(vrelid::wire::ExpectObject(j, "ChatPendingResponse"));
  if (j.is_null()) return {};
  vrelid::wire::Fields f(j, "ChatPendingResponse");
  f.Int("messages_waiting", &r->messages_waiting);
  f.Bool("has_more", &r->has_more);
  f.Str("next_cursor", &r->next_cursor);
  TRY(f.Done());
  return decodeEach(j, "pending", &r->pending, decodePendingItem);
}

base::Result<void> FromListingPage(const internal::ListingPage& page, ChatPendingResponse* r) {
  TRY(FromJSON(page.doc, r));
  return decodeItems(page, &r->pending, decodePendingItem, undecodablePendingItem);
}

WIRE_FIELDS(ChatMarkReadRequest) { v.Field("up_to_message_id", r.up_to_message_id); }
WIRE_RECORD(ChatMarkReadRequest, "ChatMarkReadRequest")

WIRE_FIELDS(ChatMarkReadResponse) {
  v.Field("success", r.success);
  v.Field("messages_marked", r.messages_marked);
}
WIRE_RECORD(ChatMarkReadResponse, "ChatMarkReadResponse")

}  // namespace telvo
