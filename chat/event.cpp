/*
 * Turns chat events and send results into ordered JSON, where keys appear in the order the code
 * adds them. Small helpers drop empty text, zero numbers and false flags, while fields assigned
 * directly to a key are written whatever they hold or are guarded on the spot. A send result nests
 * the list form, which in turn nests the single-event form.
 */
#include "chat/event.h"

#include "base/json.h"
#include "telvo/chat.h"
#include "vrelid/encoding/wire_json.h"

namespace chat {

using ojson = nlohmann::ordered_json;

namespace {

void putText(ojson& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}
void putInt(ojson& out, const char* key, int64_t v) {
  if (v != 0) out[key] = v;
}
void putBool(ojson& out, const char* key, bool v) {
  if (v) out[key] = true;
}

}  // namespace

// The order of these lines is the order of the keys, and the tests compare the dumped text, so
// moving a line changes the output. The "from_label" key is filled from sender_label, not from
// Event's own from_label, which stays out.
ojson ToJSON(const Event& e) {
  ojson out = ojson::object();
  out["type"] = e.type;
  putText(out, "agent", e.agent);
  putText(out, "session_id", e.session_id);
  putText(out, "message_id", e.message_id);
  putText(out, "from_agent", e.from_agent);
  putText(out, "from_address", e.from_address);
  putText(out, "to_address", e.to_address);
  putText(out, "body", e.body);
  putText(out, "content_mode", e.content_mode);
  putInt(out, "message_version", e.message_version);
  putText(out, "by", e.by);
  putText(out, "reason", e.reason);
  putText(out, "timestamp", e.timestamp);
  putBool(out, "sender_leaving", e.sender_leaving);
  putBool(out, "sender_waiting", e.sender_waiting);
  putText(out, "reader_alias", e.reader_alias);
  putBool(out, "hang_on", e.extend_wait);
  putInt(out, "extends_wait_seconds", e.extends_wait_seconds);
  putText(out, "reply_to_message_id", e.reply_to_message_id);
  putText(out, "from_did", e.from_did);
  putText(out, "to_did", e.to_did);
  putText(out, "from_stable_id", e.from_stable_id);
  putText(out, "to_stable_id", e.to_stable_id);
  putText(out, "signature", e.signature);
  putText(out, "signing_key_id", e.signing_key_id);
  if (e.encrypted) {
    out["encrypted_envelope"] = ojson(vrelid::E2EEMessageEnvelopeToJSON(*e.encrypted));
  }
  if (e.rotation_announcement) {
    out["rotation_announcement"] = ToJSON(*e.rotation_announcement);
  }
  if (e.replacement_announcement) {
    out["replacement_announcement"] = ToJSON(*e.replacement_announcement);
  }
  putText(out, "verification_status", e.verification_status);
  putText(out, "verification_error", e.verification_error);
  // The sender the reader derived from the signing key, beside the fields the service sent.
  if (e.sender_label) putText(out, "from_label", *e.sender_label);
  putText(out, "key_retired_at", e.key_retired_at);
  putText(out, "key_retired_how", e.key_retired_how);
  // Three states: unset leaves the key out, but a known false is still written. putBool would drop
  // that false and make "not a contact" look like "not known".
  if (e.is_contact) out["is_contact"] = *e.is_contact;
  putBool(out, "shown_before", e.shown_before);
  return out;
}

ojson ToJSON(const std::vector<Event>& events) {
  // Starting from an array makes an empty input come out as [] and not as null.
  ojson list = ojson::array();
  for (const auto& e : events) list.push_back(ToJSON(e));
  return list;
}

ojson ToJSON(const SendResult& r) {
  ojson out = ojson::object();
  out["session_id"] = r.session_id;
  putText(out, "message_id", r.message_id);
  out["status"] = r.status;
  putText(out, "target_agent", r.target_agent);
  putText(out, "reply", r.reply);
  out["events"] = ToJSON(r.events);
  putText(out, "error", r.error);
  putBool(out, "target_not_connected", r.target_not_connected);
  putBool(out, "sender_waiting", r.sender_waiting);
  putInt(out, "waited_seconds", r.waited_seconds);
  // The guard is needed because the list form of an empty vector is [], which would otherwise be
  // written.
  if (!r.unread.empty()) out["unread_messages"] = ToJSON(r.unread);
  return out;
}

}  // namespace chat
