#include "telvo/inbound.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "telvo/chat.h"
#include "telvo/client.h"
#include "telvo/internal/sender_trust.h"
#include "telvo/mail.h"
#include "telvo/sender_trust.h"

namespace telvo {

namespace {

// A sender field shown beside an encrypted envelope must be the envelope's own; a blank one
// takes the envelope's value.
bool senderFieldAgrees(std::string* shown, std::string_view signed_value) {
  std::string_view s = base::TrimSpace(signed_value);
  if (base::IsBlank(*shown)) {
    *shown = std::string(s);
    return true;
  }
  return s.empty() || base::EqualFoldASCII(base::TrimSpace(*shown), s);
}

void markFailed(const InboundView& m) {
  if (m.subject != nullptr) m.subject->clear();
  m.body->clear();
  *m.status = vrelid::kStatusFailed;
}

void fillFromSignedPayload(const InboundView& m) {
  auto meta = vrelid::parseSignedEnvelopeMetadata(m.signed_payload);
  if (!meta) return;
  if (!meta->from_did.empty()) *m.from_did = meta->from_did;
  if (!meta->to_did.empty()) *m.to_did = meta->to_did;
  if (m.from_stable_id->empty()) *m.from_stable_id = meta->from_stable_id;
  if (m.to_stable_id->empty()) *m.to_stable_id = meta->to_stable_id;
  if (m.from_address->empty() && !meta->from.empty()) *m.from_address = meta->from;
  if (m.to_address->empty() && !meta->to.empty()) *m.to_address = meta->to;
}

// The status of a plaintext message: its signed payload over what is shown, or else the
// envelope rebuilt from the shown fields (a signature made before conversations existed
// verifies as legacy).
vrelid::VerificationStatus plaintextStatus(const InboundView& m) {
  if (!m.signed_payload.empty()) {
    ShownMessage shown;
    if (m.subject != nullptr) shown.subject = *m.subject;
    shown.body = *m.body;
    shown.from_address = *m.from_address;
    shown.to_address = *m.to_address;
    return InboundSignatureStatus(m.signed_payload, m.signature, *m.from_did, m.signing_key_id,
                                  m.conversation_id, shown);
  }
  vrelid::MessageEnvelope env;
  env.from = m.from_address->empty() ? std::string(m.from_name) : *m.from_address;
  env.from_did = *m.from_did;
  env.to = m.to_address->empty() ? std::string(m.to_name) : *m.to_address;
  env.to_did = *m.to_did;
  env.type = std::string(m.type);
  env.priority = m.priority == "normal" ? "" : std::string(m.priority);
  if (m.subject != nullptr) env.subject = *m.subject;
  env.body = *m.body;
  env.timestamp = std::string(m.timestamp);
  env.from_stable_id = *m.from_stable_id;
  env.to_stable_id = *m.to_stable_id;
  env.message_id = std::string(m.message_id);
  env.conversation_id = std::string(m.conversation_id);
  env.signature = std::string(m.signature);
  env.signing_key_id = std::string(m.signing_key_id);
  vrelid::VerificationStatus status = vrelid::VerifyMessage(env).status;
  if (status == vrelid::kStatusFailed && !env.conversation_id.empty()) {
    env.conversation_id.clear();
    if (vrelid::VerifyMessage(env).status == vrelid::kStatusVerified) {
      status = vrelid::kStatusVerifiedLegacy;
    }
  }
  return status;
}

}  // namespace

bool IsEncryptedInbound(std::string_view content_mode, int64_t message_version, bool has_envelope) {
  return content_mode == kContentModeEncrypted || message_version == vrelid::kE2EEMessageVersion ||
         has_envelope;
}

base::Result<void> CheckInbound(const base::Context& ctx, const Client* client,
                                const InboundView& m, const InboundPolicy& policy) {
  // What the service may have put in the record's status is never believed.
  *m.status = vrelid::VerificationStatus();
  bool encrypted = IsEncryptedInbound(m.content_mode, m.message_version, m.encrypted != nullptr);
  if (encrypted && policy.open_encrypted) {
    if (m.encrypted == nullptr) {
      markFailed(m);
      return base::Fail(fmt::format("encrypted {} event is missing encrypted envelope", m.type));
    }
    auto inner = vrelid::DecryptE2EEEnvelope(policy.local, m.encrypted);
    if (!inner) {
      markFailed(m);
      return base::Fail(inner.error());
    }
    // The envelope's signature vouches for its sender, not the service's fields beside it: a
    // sender named there that differs from the envelope's is not believed.
    const vrelid::E2EEIdentityRef& from = m.encrypted->from;
    if (!senderFieldAgrees(m.from_did, from.did) ||
        !senderFieldAgrees(m.from_stable_id, from.stable_id) ||
        !senderFieldAgrees(m.from_address, from.address)) {
      markFailed(m);
      return {};
    }
    if (m.subject != nullptr) *m.subject = inner->subject;
    *m.body = inner->body;
    *m.status = vrelid::kStatusVerified;
  }

  fillFromSignedPayload(m);

  if (m.content_mode != kContentModeEncrypted) {
    *m.status = plaintextStatus(m);
  }
  if (client == nullptr) return {};

  // The binding flags a message meant for another identity; one's own messages, read back in a
  // conversation, are addressed to the others by design. "Own" needs a signature that verified
  // against this client's key: a sender named in the service's fields alone does not count.
  const vrelid::Client& self = client->Service();
  bool own = *m.status == vrelid::kStatusVerified && !self.DID().empty() &&
             base::Trimmed(*m.from_did) == self.DID();
  if (policy.recipient_binding && !own) {
    *m.status = checkRecipientBinding(self, *m.status, *m.to_did, *m.to_stable_id);
  }
  std::string sender = policy.trust_sender;
  if (sender.empty()) sender = m.from_address->empty() ? std::string(m.from_name) : *m.from_address;
  TrustResult trust =
      client->NormalizeSenderTrust(ctx, *m.status, sender, *m.from_did, *m.from_stable_id,
                                   m.rotation, m.replacement, *m.is_contact);
  *m.status = trust.status;
  *m.is_contact = trust.is_contact;
  return {};
}

}  // namespace telvo
