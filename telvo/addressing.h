// Completing and signing an outgoing mail or chat envelope, and working out who the other side
// of a conversation is from the participant lists the service returns. Shared by mail and chat.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/identity/message_signature.h"

namespace vrelid {
class Client;
}

namespace telvo {

// The recipient of a signed message could not be bound to a current did:key. Found with
// err.As<RecipientResolutionError>(); the resolver's error, when there was one, is the cause.
// Callers pass it on unchanged so that a registry 404 behind it is not taken for an unknown
// agent.
struct RecipientResolutionError {
  std::string target;        // the identifier that was looked up
  std::string message_type;  // the envelope type, "mail" or "chat"
};
// "resolve recipient %q for signed %s[: cause]" ("message" for a blank type), carrying the
// detail and, when given, the cause.
base::Error NewRecipientResolutionError(std::string_view target, std::string_view message_type,
                                        const base::Error* cause);

// What SignEnvelope hands back; every field is empty when the client has no signing key.
struct SignedEnvelopeResult {
  std::string from_did;
  std::string to_did;
  std::string to_stable_id;
  std::string from_stable_id;
  std::string signature;
  std::string signing_key_id;
  std::string timestamp;
  std::string message_id;
  std::string signed_payload;  // the canonical text that was signed, byte for byte
};

// Completes the sender side of `envelope` (from, from_did, from_stable_id, a fresh timestamp
// and message id), binds the recipient to its current did:key where it is named by a did:vrel
// or an address (strictly when the envelope asks for binding, or for a did:vrel that starts a
// conversation), and signs it. Without a signing key nothing changes and the result is empty.
base::Result<SignedEnvelopeResult> SignEnvelope(const base::Context& ctx,
                                                const vrelid::Client& client,
                                                vrelid::MessageEnvelope* envelope);

struct OtherParticipants {
  std::vector<std::string> dids;
  std::vector<std::string> addresses;
};
// The participants other than the caller, from the parallel DID and address lists: the first
// position that names the caller (by address, else by did:vrel or did:key; case-insensitive)
// is dropped whole, blank entries are skipped.
OtherParticipants OtherConversationParticipants(const std::vector<std::string>& dids,
                                                const std::vector<std::string>& addresses,
                                                std::string_view self_stable_id,
                                                std::string_view self_did,
                                                std::string_view self_address);

}  // namespace telvo
