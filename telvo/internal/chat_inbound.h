// The chat side of the inbound pipeline, shared by the history read and the chat workflow's
// stream events. Include from telvo/*.cpp and chat/*.cpp only.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "telvo/chat.h"
#include "vrelid/e2ee/e2ee.h"
#include "vrelid/service/service_client.h"

namespace telvo {
class Client;
}

namespace telvo::internal {

// The client's own identity as decryption needs it.
vrelid::E2EELocalIdentity chatLocalIdentity(const vrelid::Client& client);

// Whether a verified signed payload covers what is shown: its body equals the body, and its
// "from" and "to", where it names them, equal the addresses shown (case-insensitive).
bool VerifiedCoversShown(std::string_view payload, std::string_view body,
                         std::string_view from_address, std::string_view to_address);

// Decrypts (an undecryptable message becomes "failed" with an empty body), fills the routing
// fields from the signed payload, checks the signature and applies sender trust.
void NormalizeChatMessage(const base::Context& ctx, const Client& client, ChatMessage* m);

// Sender trust over a verification status: may change the status and clear the contact flag.
void ApplyChatSenderTrust(const base::Context& ctx, const Client& client, std::string_view sender,
                          std::string_view from_did, std::string_view from_stable_id,
                          const std::optional<vrelid::RotationAnnouncement>& rotation,
                          const std::optional<vrelid::ReplacementAnnouncement>& replacement,
                          vrelid::VerificationStatus* status, std::optional<bool>* is_contact);

// A verified message addressed to another identity than the client's becomes
// "identity_mismatch".
void ApplyChatRecipientBinding(const vrelid::Client& client, std::string_view to_did,
                               std::string_view to_stable_id, vrelid::VerificationStatus* status);

}  // namespace telvo::internal
