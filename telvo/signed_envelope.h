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
  // Set by the inbound check of a reader once the signing key is known to have signed: the
  // sender derived from that key (a global identity's address or did:vrel, a team member's
  // alias from a certificate signed by the team key, else the did:key itself). Unset when no
  // reader checked or the key signed nothing that was shown.
  std::optional<std::string> sender_label{};
  // Set by the inbound check: the registry that gave no answer when the sender had to be checked
  // there. The message is "unverified" for now, not judged: a reader shows it as not yet
  // checkable and leaves it unread, and a read once the registry answers checks it.
  std::string sender_unchecked_at{};
  // What that registry did instead of answering, for a person ("registry <url> does not know
  // team <id>", ...); "" reads as "registry <url> did not answer".
  std::string sender_unchecked_why{};
  // Set by the inbound check of a message whose signing key its holder no longer holds: when
  // the key was retired, and how ("revoked", "rotated out"); the status is then "key_retired".
  std::string key_retired_at{};
  std::string key_retired_how{};
};

}  // namespace telvo
