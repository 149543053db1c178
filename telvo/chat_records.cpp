// JSON mapping of the chat records. Records that carry an encrypted envelope or an
// announcement are written out by hand, since those types belong to the identity library.
#include "telvo/chat.h"
#include "vrelid/encoding/wire_json.h"

namespace telvo {

using vrelid::wire::Opt;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

base::Result<void> decodeEnvelope(const json& j, vrelid::E2EEMessageEnvelope* out) {
  return vrelid::wire::Assign(vrelid::E2EEMessageEnvelopeFromJSON(j), out);
}

ojson envelopeJSON(const vrelid::E2EEMessageEnvelope& e) {
  // The envelope is written with its keys in sorted order, as everywhere else.
  return ojson(vrelid::E2EEMessageEnvelopeToJSON(e));
}

base::Result<void> decodeRotation(const json& j, vrelid::RotationAnnouncement* out) {
  TRY(vrelid::wire::ExpectObject(j, "RotationAnnouncement"));
  vrelid::wire::Fields f(j, "RotationAnnouncement");
  f.Str("old_did", &out->old_did);
  f.Str("new_did", &out->new_did);
  f.Str("timestamp", &out->timestamp);
  f.Str("old_key_signature", &out->old_key_signature);
  return f.Done();
}

base::Result<void> decodeReplacement(const json& j, vrelid::ReplacementAnnouncement* out) {
  TRY(vrelid::wire::ExpectObject(j, "ReplacementAnnouncement"));
  vrelid::wire::Fields f(j, "ReplacementAnnouncement");
  f.Str("address", &out->address);
  f.Str("old_did", &out->old_did);
  f.Str("new_did", &out->new_did);
  f.Str("controller_did", &out->controller_did);
  f.Str("timestamp", &out->timestamp);
  f.Str("controller_signature", &out->controller_signature);
  return f.Done();
}

void putOpt(ojson& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}

}  // namespace

ojson RotationAnnouncementJSON(const vrelid::RotationAnnouncement& a) {
  return ojson{{"old_did", a.old_did},
               {"new_did", a.new_did},
               {"timestamp", a.timestamp},
               {"old_key_signature", a.old_key_signature}};
}

ojson ReplacementAnnouncementJSON(const vrelid::ReplacementAnnouncement& a) {
  return ojson{{"address", a.address},     {"old_did", a.old_did},
               {"new_did", a.new_did},     {"controller_did", a.controller_did},
               {"timestamp", a.timestamp}, {"controller_signature", a.controller_signature}};
}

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

ojson ToJSON(const ChatCreateSessionRequest& r) {
  ojson out = ojson::object();
  putOpt(out, "session_id", r.session_id);
  if (!r.to_aliases.empty()) out["to_aliases"] = r.to_aliases;
  if (!r.to_dids.empty()) out["to_dids"] = r.to_dids;
  if (!r.to_addresses.empty()) out["to_addresses"] = r.to_addresses;
  out["message"] = r.message;
  putOpt(out, "content_mode", r.content_mode);
  if (r.message_version != 0) out["message_version"] = r.message_version;
  if (r.encrypted) out["encrypted_envelope"] = envelopeJSON(*r.encrypted);
  if (r.leaving) out["leaving"] = true;
  if (r.wait_seconds) out["wait_seconds"] = *r.wait_seconds;
  putOpt(out, "reply_to", r.reply_to);
  putOpt(out, "from_did", r.from_did);
  putOpt(out, "signature", r.signature);
  putOpt(out, "timestamp", r.timestamp);
  putOpt(out, "message_id", r.message_id);
  putOpt(out, "signed_payload", r.signed_payload);
  return out;
}

base::Result<void> FromJSON(const json& j, ChatCreateSessionRequest* r) {
  TRY(vrelid::wire::ExpectObject(j, "ChatCreateSessionRequest"));
  vrelid::wire::Fields f(j, "ChatCreateSessionRequest");
  f.Str("session_id", &r->session_id);
  f.StrList("to_aliases", &r->to_aliases);
  f.StrList("to_dids", &r->to_dids);
  f.StrList("to_addresses", &r->to_addresses);
  f.Str("message", &r->message);
  f.Str("content_mode", &r->content_mode);
  f.Int("message_version", &r->message_version);
  f.OptObj("encrypted_envelope", &r->encrypted, decodeEnvelope);
  f.Bool("leaving", &r->leaving);
  if (f.Has("wait_seconds")) {
    int64_t wait = 0;
    f.Int("wait_seconds", &wait);
    r->wait_seconds = wait;
  }
  f.Str("reply_to", &r->reply_to);
  f.Str("from_did", &r->from_did);
  f.Str("signature", &r->signature);
  f.Str("timestamp", &r->timestamp);
  f.Str("message_id", &r->message_id);
  f.Str("signed_payload", &r->signed_payload);
  return f.Done();
}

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

ojson ToJSON(const ChatSendMessageRequest& r) {
  ojson out = ojson::object();
  out["body"] = r.body;
  putOpt(out, "content_mode", r.content_mode);
  if (r.message_version != 0) out["message_version"] = r.message_version;
  if (r.encrypted) out["encrypted_envelope"] = envelopeJSON(*r.encrypted);
  if (r.leaving) out["leaving"] = true;
  if (r.extend_wait) out["hang_on"] = true;
  putOpt(out, "reply_to", r.reply_to);
  putOpt(out, "from_did", r.from_did);
  putOpt(out, "signature", r.signature);
  putOpt(out, "timestamp", r.timestamp);
  putOpt(out, "message_id", r.message_id);
  putOpt(out, "signed_payload", r.signed_payload);
  return out;
}

base::Result<void> FromJSON(const json& j, ChatSendMessageRequest* r) {
  TRY(vrelid::wire::ExpectObject(j, "ChatSendMessageRequest"));
  vrelid::wire::Fields f(j, "ChatSendMessageRequest");
  f.Str("body", &r->body);
  f.Str("content_mode", &r->content_mode);
  f.Int("message_version", &r->message_version);
  f.OptObj("encrypted_envelope", &r->encrypted, decodeEnvelope);
  f.Bool("leaving", &r->leaving);
  f.Bool("hang_on", &r->extend_wait);
  f.Str("reply_to", &r->reply_to);
  f.Str("from_did", &r->from_did);
  f.Str("signature", &r->signature);
  f.Str("timestamp", &r->timestamp);
  f.Str("message_id", &r->message_id);
  f.Str("signed_payload", &r->signed_payload);
  return f.Done();
}

WIRE_FIELDS(ChatSendMessageResponse) {
  v.Field("message_id", r.message_id);
  v.Field("delivered", r.delivered);
  v.Field("extends_wait_seconds", r.extends_wait_seconds);
}
WIRE_RECORD(ChatSendMessageResponse, "ChatSendMessageResponse")

// ---- history ----

ojson ToJSON(const ChatMessage& r) {
  ojson out = ojson::object();
  out["message_id"] = r.message_id;
  putOpt(out, "conversation_id", r.conversation_id);
  out["from_agent"] = r.from_agent;
  putOpt(out, "from_address", r.from_address);
  putOpt(out, "to_address", r.to_address);
  out["body"] = r.body;
  putOpt(out, "content_mode", r.content_mode);
  if (r.message_version != 0) out["message_version"] = r.message_version;
  if (r.encrypted) out["encrypted_envelope"] = envelopeJSON(*r.encrypted);
  out["timestamp"] = r.timestamp;
  out["sender_leaving"] = r.sender_leaving;
  putOpt(out, "reply_to_message_id", r.reply_to_message_id);
  putOpt(out, "from_did", r.from_did);
  putOpt(out, "to_did", r.to_did);
  putOpt(out, "from_stable_id", r.from_stable_id);
  putOpt(out, "to_stable_id", r.to_stable_id);
  putOpt(out, "signature", r.signature);
  putOpt(out, "signing_key_id", r.signing_key_id);
  putOpt(out, "signed_payload", r.signed_payload);
  if (r.rotation_announcement) {
    out["rotation_announcement"] = RotationAnnouncementJSON(*r.rotation_announcement);
  }
  if (r.replacement_announcement) {
    out["replacement_announcement"] = ReplacementAnnouncementJSON(*r.replacement_announcement);
  }
  putOpt(out, "verification_status", r.verification_status);
  if (r.is_contact) out["is_contact"] = *r.is_contact;
  return out;
}

base::Result<void> FromJSON(const json& j, ChatMessage* r) {
  TRY(vrelid::wire::ExpectObject(j, "ChatMessage"));
  vrelid::wire::Fields f(j, "ChatMessage");
  f.Str("message_id", &r->message_id);
  f.Str("conversation_id", &r->conversation_id);
  f.Str("from_agent", &r->from_agent);
  f.Str("from_address", &r->from_address);
  f.Str("to_address", &r->to_address);
  f.Str("body", &r->body);
  f.Str("content_mode", &r->content_mode);
  f.Int("message_version", &r->message_version);
  f.OptObj("encrypted_envelope", &r->encrypted, decodeEnvelope);
  f.Str("timestamp", &r->timestamp);
  f.Bool("sender_leaving", &r->sender_leaving);
  f.Str("reply_to_message_id", &r->reply_to_message_id);
  f.Str("from_did", &r->from_did);
  f.Str("to_did", &r->to_did);
  f.Str("from_stable_id", &r->from_stable_id);
  f.Str("to_stable_id", &r->to_stable_id);
  f.Str("signature", &r->signature);
  f.Str("signing_key_id", &r->signing_key_id);
  f.Str("signed_payload", &r->signed_payload);
  f.OptObj("rotation_announcement", &r->rotation_announcement, decodeRotation);
  f.OptObj("replacement_announcement", &r->replacement_announcement, decodeReplacement);
  f.Str("verification_status", &r->verification_status);
  if (f.Has("is_contact")) {
    bool contact = false;
    f.Bool("is_contact", &contact);
    r->is_contact = contact;
  }
  return f.Done();
}

ojson ToJSON(const ChatHistoryResponse& r) {
  ojson list = ojson::array();
  for (const auto& m : r.messages) list.push_back(ToJSON(m));
  return ojson{{"messages", std::move(list)}};
}

base::Result<void> FromJSON(const json& j, ChatHistoryResponse* r) {
  TRY(vrelid::wire::ExpectObject(j, "ChatHistoryResponse"));
  vrelid::wire::Fields f(j, "ChatHistoryResponse");
  f.List("messages", &r->messages,
         [](const json& item, ChatMessage* out) { return FromJSON(item, out); });
  return f.Done();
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

WIRE_FIELDS(ChatListSessionsResponse) { v.Field("sessions", r.sessions); }
WIRE_RECORD(ChatListSessionsResponse, "ChatListSessionsResponse")

ojson ToJSON(const ChatPendingItem& r) {
  ojson out = ojson::object();
  out["session_id"] = r.session_id;
  putOpt(out, "team_id", r.team_id);
  out["participants"] = r.participants;
  if (!r.participant_dids.empty()) out["participant_dids"] = r.participant_dids;
  if (!r.participant_addresses.empty()) out["participant_addresses"] = r.participant_addresses;
  out["last_message"] = r.last_message;
  putOpt(out, "last_message_content_mode", r.last_message_content_mode);
  if (r.last_message_version != 0) out["last_message_version"] = r.last_message_version;
  if (r.last_encrypted_envelope) {
    out["last_encrypted_envelope"] = envelopeJSON(*r.last_encrypted_envelope);
  }
  putOpt(out, "last_from", r.last_from);
  putOpt(out, "last_from_stable_id", r.last_from_stable_id);
  putOpt(out, "last_from_did", r.last_from_did);
  putOpt(out, "last_from_address", r.last_from_address);
  out["unread_count"] = r.unread_count;
  out["last_activity"] = r.last_activity;
  out["sender_waiting"] = r.sender_waiting;
  out["time_remaining_seconds"] =
      r.time_remaining_seconds ? ojson(*r.time_remaining_seconds) : ojson(nullptr);
  return out;
}

base::Result<void> FromJSON(const json& j, ChatPendingItem* r) {
  TRY(vrelid::wire::ExpectObject(j, "ChatPendingItem"));
  vrelid::wire::Fields f(j, "ChatPendingItem");
  f.Str("session_id", &r->session_id);
  f.Str("team_id", &r->team_id);
  f.StrList("participants", &r->participants);
  f.StrList("participant_dids", &r->participant_dids);
  f.StrList("participant_addresses", &r->participant_addresses);
  f.Str("last_message", &r->last_message);
  f.Str("last_message_content_mode", &r->last_message_content_mode);
  f.Int("last_message_version", &r->last_message_version);
  f.OptObj("last_encrypted_envelope", &r->last_encrypted_envelope, decodeEnvelope);
  f.Str("last_from", &r->last_from);
  f.Str("last_from_stable_id", &r->last_from_stable_id);
  f.Str("last_from_did", &r->last_from_did);
  f.Str("last_from_address", &r->last_from_address);
  f.Int("unread_count", &r->unread_count);
  f.Str("last_activity", &r->last_activity);
  f.Bool("sender_waiting", &r->sender_waiting);
  if (f.Has("time_remaining_seconds")) {
    int64_t remaining = 0;
    f.Int("time_remaining_seconds", &remaining);
    r->time_remaining_seconds = remaining;
  }
  return f.Done();
}

ojson ToJSON(const ChatPendingResponse& r) {
  ojson list = ojson::array();
  for (const auto& p : r.pending) list.push_back(ToJSON(p));
  return ojson{{"pending", std::move(list)}, {"messages_waiting", r.messages_waiting}};
}

base::Result<void> FromJSON(const json& j, ChatPendingResponse* r) {
  TRY(vrelid::wire::ExpectObject(j, "ChatPendingResponse"));
  vrelid::wire::Fields f(j, "ChatPendingResponse");
  f.List("pending", &r->pending,
         [](const json& item, ChatPendingItem* out) { return FromJSON(item, out); });
  f.Int("messages_waiting", &r->messages_waiting);
  return f.Done();
}

WIRE_FIELDS(ChatMarkReadRequest) { v.Field("up_to_message_id", r.up_to_message_id); }
WIRE_RECORD(ChatMarkReadRequest, "ChatMarkReadRequest")

WIRE_FIELDS(ChatMarkReadResponse) {
  v.Field("success", r.success);
  v.Field("messages_marked", r.messages_marked);
}
WIRE_RECORD(ChatMarkReadResponse, "ChatMarkReadResponse")

}  // namespace telvo
