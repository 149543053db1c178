// Mail: the wire records of sending, reading, listing and acknowledging messages, and the
// inbound pipeline every received message goes through (decryption, signature check, recipient
// binding, sender trust) so that it reaches the caller with a verification status.
//
// The operations are methods of telvo::Client (telvo/client.h, defined in client_mail.cpp).
// Chat reuses the pieces of the pipeline: InboundSignatureStatus for a plaintext message's
// signature, then checkRecipientBinding (telvo/internal/sender_trust.h) and
// NormalizeSenderTrust (telvo/sender_trust.h).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "telvo/signed_envelope.h"
#include "vrelid/e2ee/e2ee_envelope.h"
#include "vrelid/encoding/wire_record.h"
#include "vrelid/identity/message_signature.h"

namespace telvo {

using MessagePriority = std::string;

// Every key is left out when empty, except "body". Of the envelope, the recipient (to_did,
// to_stable_id, to_address), the content and the sender's signature are sent.
struct SendMessageRequest : SignedEnvelope {
  std::string to_agent_id;
  std::string to_alias;
  std::string conversation_id;
  std::string subject;
  std::string body;  // always sent; empty for encrypted mail
  MessagePriority priority;
  std::string message_id;
  std::string timestamp;
  // Never sent:
  bool encrypt_e2ee = false;
  std::optional<vrelid::E2EERecipientKey> e2ee_recipient;  // a recipient already resolved
  // The party the mail is sent for (a gateway's A2A caller), named to the service in the
  // X-Vrel-Sent-For header: the service counts its unread mail within the sender's allowance
  // as that party's own share.
  std::string sent_for;
  // The network that party is counted in (X-Vrel-Sent-For-Network): the service keeps the
  // parties of one network together within a bounded part of the sender's allowance.
  std::string sent_for_network;
};

struct SendMessageResponse {
  std::string message_id;
  std::string conversation_id;  // opt
  std::string status;
  std::string delivered_at;
};

struct InboxMessage : SignedEnvelope {
  std::string message_id;
  std::string conversation_id;  // opt
  std::string from_agent_id;
  std::string from_alias;
  std::string to_alias;  // opt
  std::string subject;
  std::string body;
  MessagePriority priority;
  std::optional<std::string> thread_id;  // null when absent
  std::optional<std::string> read_at;    // null when absent
  std::string created_at;
  // Set by the reader, never read from the service: why a "failed" message could not be
  // decoded, opened or verified ("verification_error", left out when empty).
  std::string verification_error;
  // Set by the reader, never sent or printed: the message is sealed for a key of this identity
  // that this directory does not hold now (its key state moved away, unreadable or not yet
  // restored), so it may open here later. An inbox read leaves such a message unread.
  bool key_missing_here = false;
  // Set by the reader, never read from the service: an earlier read here showed and logged the
  // message but was stopped before it acknowledged it.
  bool shown_before = false;
};

struct InboxResponse {
  std::vector<InboxMessage> messages;
  // A page read oldest first (Client::InboxPage): more follow after `next_cursor`. A listing of
  // the newest says only `has_more` (older ones were left out).
  bool has_more = false;         // opt
  std::string next_cursor = {};  // opt
};

struct AckResponse {
  std::string message_id;
  std::string acknowledged_at;
};

struct ConversationItem {
  std::string conversation_type;  // always
  std::string conversation_id;
  std::string legacy_message_id;
  std::string status;
  std::vector<std::string> participants;  // aliases
  // Parallel to each other: position i of both is one participant; either may be shorter.
  std::vector<std::string> participant_dids;
  std::vector<std::string> participant_addresses;
  std::string subject;
  std::string last_message_at;
  std::string last_message_from;
  std::string last_message_preview;
  int64_t unread_count = 0;
};

struct ConversationsResponse {
  std::vector<ConversationItem> conversations;
  bool has_more = false;    // opt; a service may say only next_cursor
  std::string next_cursor;  // opt
};

// Filters of a conversation listing: Limit used when above 0, the texts when not blank.
struct ListConversationsParams {
  int limit = 0;
  std::string cursor;
  std::string conversation_type;
  std::string participant_did;
  std::string participant_address;
};

WIRE_DECLARE(SendMessageRequest);
WIRE_DECLARE(SendMessageResponse);
WIRE_DECLARE(InboxMessage);
WIRE_DECLARE(InboxResponse);
WIRE_DECLARE(AckResponse);
WIRE_DECLARE(ConversationItem);
WIRE_DECLARE(ConversationsResponse);

// What a received plaintext message shows, for comparison with what its sender signed. An
// absent subject (chat) is not compared.
struct ShownMessage {
  std::optional<std::string> subject;
  std::string body;
  std::string from_address;
  std::string to_address;
};

// The status of a plaintext message that carries a signed payload: the payload's signature,
// its conversation binding, and that what is shown is what was signed — a relaying service
// that changed subject, body or a named address gets "failed", never "verified".
vrelid::VerificationStatus InboundSignatureStatus(
    std::string_view signed_payload, std::string_view signature, std::string_view from_did,
    std::string_view signing_key_id, std::string_view conversation_id, const ShownMessage& shown);

// Whether the signed payload's subject and body (and from/to where it names them) equal what is
// shown.
bool SignedPayloadCovers(std::string_view signed_payload, const ShownMessage& shown);

}  // namespace telvo
