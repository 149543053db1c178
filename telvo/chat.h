// Wire records of the chat calls: sessions with their first message, messages into a session,
// history, pending conversations, read marks and the session list.
//
// Encoding rules per field as in coordination.h: "opt" keys are left out when empty, false or
// zero; "null" keys are always written and null when unset.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "telvo/signed_envelope.h"
#include "vrelid/e2ee/e2ee_envelope.h"
#include "vrelid/encoding/wire_record.h"
#include "vrelid/identity/message_signature.h"

namespace telvo {

inline constexpr char kContentModeEncrypted[] = "encrypted_v2";

// Of the envelope, the content and the sender's signature are sent (both requests).
struct ChatCreateSessionRequest : SignedEnvelope {
  std::string session_id;                 // opt
  std::vector<std::string> to_aliases;    // opt
  std::vector<std::string> to_dids;       // opt
  std::vector<std::string> to_addresses;  // opt
  std::string message;                    // always; empty when encrypted
  bool leaving = false;                   // opt
  std::optional<int64_t> wait_seconds;    // opt (absent when unset)
  std::string reply_to;                   // opt
  std::string timestamp;                  // opt
  std::string message_id;                 // opt
  bool encrypt_e2ee = false;              // not sent
};

struct ChatParticipant {
  std::string agent_id;
  std::string alias;
  std::string did;      // opt
  std::string address;  // opt
};

struct ChatCreateSessionResponse {
  std::string session_id;
  std::string message_id;
  std::vector<ChatParticipant> participants;
  std::string sse_url;
  std::vector<std::string> targets_connected;
  std::vector<std::string> targets_left;
};

struct ChatSessionItem {
  std::string session_id;
  std::string team_id;  // opt
  std::vector<std::string> participants;
  std::vector<std::string> participant_dids;       // opt
  std::vector<std::string> participant_addresses;  // opt
  std::string created_at;
  std::string last_activity;    // opt
  bool sender_waiting = false;  // opt
};

// Whom an encrypted chat message was sealed for: the participant's name (a team alias or an
// address) and the key that name is bound to. Set by the client, never read from a reply.
struct SealedRecipient {
  std::string name;
  std::string did;
};

struct ChatSendMessageRequest : SignedEnvelope {
  std::string body;  // always; empty when encrypted
  bool leaving = false;
  bool extend_wait = false;  // "hang_on": the sender asks the waiting side for more time
  std::string reply_to;
  std::string timestamp;
  std::string message_id;
  bool encrypt_e2ee = false;  // not sent
  // Not sent: the session as the caller has just listed it, whose participants give the
  // message's recipient without listing the sessions again.
  std::optional<ChatSessionItem> session;
  // Not sent: whom the user named as the session's other side (aliases, addresses, DIDs). An
  // encrypted message goes to these, resolved on their own, never to whoever the service lists
  // as the session's participants; empty: the session's participants as listed.
  std::vector<std::string> targets;
  // Not sent: set while the message is encrypted, whom it was sealed for.
  std::vector<SealedRecipient> sealed_for{};
};

struct ChatSendMessageResponse {
  std::string message_id;
  bool delivered = false;
  int64_t extends_wait_seconds = 0;
  std::vector<SealedRecipient> sealed_for{};  // an encrypted send into a session only
};

// One message of a history reply; the inbound pipeline replaces the body of an encrypted one
// and sets the verification status.
struct ChatMessage : SignedEnvelope {
  std::string message_id;
  std::string conversation_id;  // opt
  std::string from_agent;
  std::string body;
  std::string timestamp;
  bool sender_leaving = false;  // always
  std::string reply_to_message_id;
  // Set by the reader, never read from the service: why a "failed" message could not be opened
  // or verified, and whether that is a local condition that may clear (no key for it in this
  // directory) rather than a fault of the message itself.
  std::string verification_error;
  bool verification_local = false;
  // Set by the reader: the message is sealed, by its signed sender, for a key of this identity
  // that this directory does not hold now; it may open once that key is back.
  bool key_missing_here = false;
  // Set by the decoder of a page, never read from the service: the message could not be decoded
  // (a member of the wrong type, an envelope that is not one). It holds what of its id, sender
  // and time could be read, is "failed" with verification_error saying why, and is passed like
  // any message that can never open; the other messages of its page are read as usual.
  bool undecodable = false;
};

// A page of a session's messages: the newest ones (or the oldest unread), with the cursor of the
// page before them (of the unread after them) when there are more.
struct ChatHistoryResponse {
  std::vector<ChatMessage> messages;
  bool has_more = false;    // opt
  std::string next_cursor;  // opt
};

struct ChatListSessionsResponse {
  std::vector<ChatSessionItem> sessions;
  bool has_more = false;    // opt
  std::string next_cursor;  // opt
};

struct ChatPendingItem {
  std::string session_id;
  std::string team_id;  // opt
  std::vector<std::string> participants;
  std::vector<std::string> participant_dids;       // opt
  std::vector<std::string> participant_addresses;  // opt
  std::string last_message;
  std::string last_message_content_mode;  // opt
  int64_t last_message_version = 0;       // opt
  std::optional<vrelid::E2EEMessageEnvelope> last_encrypted_envelope;
  std::string last_from;            // opt
  std::string last_from_stable_id;  // opt
  std::string last_from_did;        // opt
  std::string last_from_address;    // opt
  int64_t unread_count = 0;
  std::string last_activity;
  bool sender_waiting = false;                    // always
  std::optional<int64_t> time_remaining_seconds;  // null
  // Not on the wire: "failed" when the last message is encrypted and could not be opened here
  // (its text is then empty), else empty.
  vrelid::VerificationStatus last_message_status;
  // Not on the wire: why the conversation's entry, or its last message, could not be decoded;
  // what of it could be read is kept (its session id, count and time), so that the session is
  // still listed and read, where that message is shown as what it is.
  std::string undecodable_reason = {};
};

// Narrows a session listing to what a lookup needs: the session with an id, or the sessions
// with a peer of that name. A service that knows no filter lists every session; callers match
// the rows they get exactly themselves either way.
struct ChatSessionFilter {
  std::string session_id;
  std::string participant;
};

struct ChatPendingResponse {
  std::vector<ChatPendingItem> pending;
  int64_t messages_waiting = 0;
  bool has_more = false;    // opt
  std::string next_cursor;  // opt
};

struct ChatMarkReadRequest {
  std::string up_to_message_id;
};

struct ChatMarkReadResponse {
  bool success = false;
  int64_t messages_marked = 0;
};

WIRE_DECLARE(ChatCreateSessionRequest);
WIRE_DECLARE(ChatParticipant);
WIRE_DECLARE(ChatCreateSessionResponse);
WIRE_DECLARE(ChatSendMessageRequest);
WIRE_DECLARE(ChatSendMessageResponse);
WIRE_DECLARE(ChatMessage);
WIRE_DECLARE(ChatHistoryResponse);
WIRE_DECLARE(ChatSessionItem);
WIRE_DECLARE(ChatListSessionsResponse);
WIRE_DECLARE(ChatPendingItem);
WIRE_DECLARE(ChatPendingResponse);
WIRE_DECLARE(ChatMarkReadRequest);
WIRE_DECLARE(ChatMarkReadResponse);

// Decoders of the two signed announcements that keep only members holding text, as a stream
// event is read.
vrelid::RotationAnnouncement RotationAnnouncementFromJSONLenient(const nlohmann::json& j);
vrelid::ReplacementAnnouncement ReplacementAnnouncementFromJSONLenient(const nlohmann::json& j);

}  // namespace telvo
