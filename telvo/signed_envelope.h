// The members every signed message carries, mail and chat alike, sent or received: how its
// content is sent (plain or end-to-end encrypted), who signed it for whom, the signature and
// the signed payload, the key announcements that come with it, and what the reader concluded.
// Mail, chat and stream-event records embed it (as a base, so that its members read as their
// own), and the inbound check works on it (telvo/inbound.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vrelid/e2ee/e2ee_envelope.h"
#include "vrelid/identity/message_signature.h"

namespace telvo {

struct SignedEnvelope {
  // Routing as the service shows it; the inbound check fills blank ones from the signed payload.
  std::string from_address{};
  std::string to_address{};
  std::string from_did{};
  std::string to_did{};
  std::string from_stable_id{};
  std::string to_stable_id{};

  // An end-to-end encrypted message: "encrypted_v2" and/or version 2 with its envelope.
  std::string content_mode{};
  int64_t message_version = 0;
  std::optional<vrelid::E2EEMessageEnvelope> encrypted{};  // "encrypted_envelope"

  std::string signature{};
  std::string signing_key_id{};  // received messages only
  std::string signed_payload{};
  std::optional<vrelid::RotationAnnouncement> rotation_announcement{};
  std::optional<vrelid::ReplacementAnnouncement> replacement_announcement{};

  // Set by the inbound check; what a service put here is never believed.
  vrelid::VerificationStatus verification_status{};
  std::optional<bool> is_contact{};
  // Set by the inbound check for a sender without a stable identity, whom only its team names:
  // the alias a certificate signed by the team key binds the signing key to, or "" when none
  // does (the sender is then known by its did:key alone). Unset for every other sender and
  // when the check did not get that far.
  std::optional<std::string> team_alias{};
};

}  // namespace telvo
