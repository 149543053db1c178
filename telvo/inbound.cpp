#include "telvo/inbound.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "telvo/chat.h"
#include "telvo/client.h"
#include "telvo/internal/addressing.h"
#include "telvo/internal/sender_trust.h"
#include "telvo/mail.h"
#include "telvo/sender_trust.h"
#include "telvo/team_certificates.h"
#include "vrelid/identity/identity_resolver.h"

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
  m.envelope->verification_status = vrelid::kStatusFailed;
}

void setReason(const InboundView& m, std::string reason) {
  if (m.failure_reason != nullptr) *m.failure_reason = std::move(reason);
}

bool hasReason(const InboundView& m) {
  return m.failure_reason != nullptr && !m.failure_reason->empty();
}

// How far the time a sender signed may lie from the time the service recorded before the
// reader is told: clocks drift and deliveries queue, but not by this much.
constexpr auto kSignedTimeTolerance = std::chrono::minutes(10);

// Why an opened envelope does not belong to the record that carries it: its signed message or
// conversation id differs from the record's. Empty when they agree (or the record names none).
std::string envelopeIdsDiffer(const vrelid::E2EEMessageEnvelope& env, const InboundView& m) {
  auto differs = [](std::string_view signed_id, std::string_view shown) {
    std::string_view s = base::TrimSpace(signed_id), r = base::TrimSpace(shown);
    return !r.empty() && s != r;
  };
  if (differs(env.message_id, m.message_id)) {
    return fmt::format("the encrypted message's own id {} differs from the record's {}",
                       base::Quote(base::TrimSpace(env.message_id)),
                       base::Quote(base::TrimSpace(m.message_id)));
  }
  std::string_view conversation =
      base::IsBlank(m.conversation_id) ? m.session_id : m.conversation_id;
  if (!base::IsBlank(env.conversation_id) && differs(env.conversation_id, conversation)) {
    return fmt::format("the encrypted message belongs to conversation {}, not to the record's {}",
                       base::Quote(base::TrimSpace(env.conversation_id)),
                       base::Quote(base::TrimSpace(conversation)));
  }
  return "";
}

bool verifiedStatus(std::string_view status) {
  return status == vrelid::kStatusVerified || status == vrelid::kStatusVerifiedCustodial ||
         status == vrelid::kStatusVerifiedLegacy;
}

// A text member of a signed payload: nullopt when the payload is no JSON object or the member is
// absent or not text.
std::optional<std::string> signedText(std::string_view payload, std::string_view key) {
  auto doc = vrelid::DecodeSignedPayload(payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find(std::string(key));
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return base::Trimmed(it->get_ref<const std::string&>());
}

void fillFromSignedPayload(SignedEnvelope& e) {
  auto meta = vrelid::parseSignedEnvelopeMetadata(e.signed_payload);
  if (!meta) return;
  if (!meta->from_did.empty()) e.from_did = meta->from_did;
  if (!meta->to_did.empty()) e.to_did = meta->to_did;
  if (e.from_stable_id.empty()) e.from_stable_id = meta->from_stable_id;
  if (e.to_stable_id.empty()) e.to_stable_id = meta->to_stable_id;
  if (e.from_address.empty() && !meta->from.empty()) e.from_address = meta->from;
  if (e.to_address.empty() && !meta->to.empty()) e.to_address = meta->to;
}

// The status of a plaintext message: its signed payload over what is shown, or else the
// envelope rebuilt from the shown fields (a signature made before conversations existed
// verifies as legacy).
vrelid::VerificationStatus plaintextStatus(const InboundView& m) {
  const SignedEnvelope& e = *m.envelope;
  if (!e.signed_payload.empty()) {
    ShownMessage shown;
    if (m.subject != nullptr) shown.subject = *m.subject;
    shown.body = *m.body;
    shown.from_address = e.from_address;
    shown.to_address = e.to_address;
    std::string_view conversation =
        base::IsBlank(m.conversation_id) ? m.session_id : m.conversation_id;
    vrelid::VerificationStatus status = InboundSignatureStatus(
        e.signed_payload, e.signature, e.from_did, e.signing_key_id, conversation, shown);
    if (!verifiedStatus(status)) {
      auto signed_conversation = signedText(e.signed_payload, "conversation_id");
      if (signed_conversation && !signed_conversation->empty() && !base::IsBlank(conversation) &&
          *signed_conversation != base::TrimSpace(conversation)) {
        setReason(m, fmt::format("the message was signed for conversation {}, not for the "
                                 "record's {}",
                                 base::Quote(*signed_conversation),
                                 base::Quote(base::TrimSpace(conversation))));
      }
      return status;
    }
    // A signed message posted again under another id is a copy, not the message its sender
    // sent: the id it signed must be the record's.
    auto signed_id = signedText(e.signed_payload, "message_id");
    if (signed_id && !signed_id->empty() && !base::IsBlank(m.message_id) &&
        *signed_id != base::TrimSpace(m.message_id)) {
      setReason(m,
                fmt::format("the message was signed with id {}, not the record's {}",
                            base::Quote(*signed_id), base::Quote(base::TrimSpace(m.message_id))));
      return vrelid::kStatusFailed;
    }
    return status;
  }
  vrelid::MessageEnvelope env;
  env.from = e.from_address.empty() ? std::string(m.from_name) : e.from_address;
  env.from_did = e.from_did;
  env.to = e.to_address.empty() ? std::string(m.to_name) : e.to_address;
  env.to_did = e.to_did;
  env.type = std::string(m.type);
  env.priority = m.priority == "normal" ? "" : std::string(m.priority);
  if (m.subject != nullptr) env.subject = *m.subject;
  env.body = *m.body;
  env.timestamp = std::string(m.timestamp);
  env.from_stable_id = e.from_stable_id;
  env.to_stable_id = e.to_stable_id;
  env.message_id = std::string(m.message_id);
  env.conversation_id = std::string(m.conversation_id);
  env.signature = e.signature;
  env.signing_key_id = e.signing_key_id;
  vrelid::VerificationStatus status = vrelid::VerifyMessage(env).status;
  if (status == vrelid::kStatusFailed && !env.conversation_id.empty()) {
    env.conversation_id.clear();
    if (vrelid::VerifyMessage(env).status == vrelid::kStatusVerified) {
      status = vrelid::kStatusVerifiedLegacy;
    }
  }
  return status;
}

// When the message was sent: the time the service recorded, which the sender cannot choose (a
// retired key's holder could otherwise date a message back to when the key was current); the
// time its encrypted envelope carries only where the service gave none.
std::string sentAt(const InboundView& m) {
  if (!base::IsBlank(m.timestamp)) return base::Trimmed(m.timestamp);
  const SignedEnvelope& e = *m.envelope;
  if (e.encrypted) return base::Trimmed(e.encrypted->created_at);
  return "";
}

// A sender without a stable identity whose address is blank, a did:key, a bare alias or one in
// the reader's own namespace: for a reader that belongs to a team, only the team's certificates
// can say who it is.
bool namedByItsTeam(const vrelid::Client& self, std::string_view from_address) {
  std::string_view a = base::TrimSpace(from_address);
  if (a.empty() || a.starts_with("did:")) return true;
  size_t slash = a.find('/');
  if (slash == std::string_view::npos) return a.find('~') == std::string_view::npos;
  std::string own = namespaceSlug(self);
  return !own.empty() && base::EqualFoldASCII(a.substr(0, slash), own);
}

// Holds a team-local sender to its team's certificates: the names the message goes by (the
// service's, the signed address's) must be the alias a certificate signed by the team key
// binds the signing key to, valid when the message was recorded. Without such a certificate
// the message is unverified and its sender known by its key alone.
void checkTeamAlias(const base::Context& ctx, const Client& client, const InboundView& m) {
  SignedEnvelope& e = *m.envelope;
  TeamBinding bound =
      client.TeamCertificates().Lookup(ctx, client.Service(), e.from_did, sentAt(m));
  if (bound.alias.empty()) {
    e.team_alias = "";
    e.verification_status = vrelid::kStatusUnverified;
    setReason(m, fmt::format("{}; the sender is shown by its key", bound.reason));
    return;
  }
  e.team_alias = bound.alias;
  std::string signed_name = vrelid::HandleFromAddress(e.from_address);
  for (std::string_view claimed : {base::TrimSpace(m.from_name), std::string_view(signed_name)}) {
    if (claimed.empty() || base::EqualFoldASCII(claimed, bound.alias)) continue;
    e.verification_status = vrelid::kStatusFailed;
    setReason(
        m, fmt::format("the sender goes by {} but the team certificate of its key {} names {}",
                       base::Quote(claimed), base::Trimmed(e.from_did), base::Quote(bound.alias)));
    return;
  }
}

// The time the sender signed: the encrypted envelope's, else the signed payload's.
std::string signedTime(const SignedEnvelope& e) {
  if (e.encrypted) return base::Trimmed(e.encrypted->created_at);
  return signedText(e.signed_payload, "timestamp").value_or("");
}

// A message the sender dated far from when the service recorded it is reported: its time says
// nothing the reader can rely on.
void noteSignedTime(const InboundView& m) {
  if (hasReason(m) || m.envelope->verification_status == vrelid::kStatusFailed) return;
  std::string signed_at = signedTime(*m.envelope);
  auto sent = base::ParseRFC3339(signed_at);
  auto recorded = base::ParseRFC3339(base::TrimSpace(m.timestamp));
  if (!sent || !recorded) return;
  auto apart = *sent > *recorded ? *sent - *recorded : *recorded - *sent;
  if (apart <= kSignedTimeTolerance) return;
  setReason(m, fmt::format("the sender dated the message {} but the service recorded it at {}",
                           signed_at, base::Trimmed(m.timestamp)));
}

}  // namespace

bool SenderNameAgrees(std::string_view name, std::string_view signed_address) {
  std::string_view n = base::TrimSpace(name), a = base::TrimSpace(signed_address);
  if (n.empty() || a.empty() || a.starts_with("did:")) return true;
  if (base::EqualFoldASCII(n, a)) return true;
  size_t slash = a.rfind('/');
  return slash != std::string_view::npos && base::EqualFoldASCII(n, a.substr(slash + 1));
}

bool IsEncryptedInbound(std::string_view content_mode, int64_t message_version, bool has_envelope) {
  return content_mode == kContentModeEncrypted || message_version == vrelid::kE2EEMessageVersion ||
         has_envelope;
}

base::Result<void> CheckInbound(const base::Context& ctx, const Client* client,
                                const InboundView& m, const InboundPolicy& policy) {
  SignedEnvelope& e = *m.envelope;
  // What the service may have put in the record's status is never believed.
  e.verification_status = vrelid::VerificationStatus();
  bool encrypted = IsEncryptedInbound(e.content_mode, e.message_version, e.encrypted.has_value());
  if (encrypted && policy.open_encrypted) {
    if (!e.encrypted) {
      markFailed(m);
      return base::Fail(fmt::format("encrypted {} event is missing encrypted envelope", m.type));
    }
    auto inner = vrelid::DecryptE2EEEnvelope(policy.local, &*e.encrypted);
    if (!inner) {
      markFailed(m);
      return base::Fail(inner.error());
    }
    // The envelope's signature vouches for its sender, not the service's fields beside it: a
    // sender named there that differs from the envelope's is not believed.
    const vrelid::E2EEIdentityRef& from = e.encrypted->from;
    if (!senderFieldAgrees(&e.from_did, from.did) ||
        !senderFieldAgrees(&e.from_stable_id, from.stable_id) ||
        !senderFieldAgrees(&e.from_address, from.address)) {
      markFailed(m);
      setReason(m, "the sender shown differs from the encrypted message's signed sender");
      return {};
    }
    if (std::string why = envelopeIdsDiffer(*e.encrypted, m); !why.empty()) {
      markFailed(m);
      setReason(m, std::move(why));
      return {};
    }
    if (m.subject != nullptr) *m.subject = inner->subject;
    *m.body = inner->body;
    e.verification_status = vrelid::kStatusVerified;
  }

  fillFromSignedPayload(e);

  if (e.content_mode != kContentModeEncrypted) {
    e.verification_status = plaintextStatus(m);
    if (e.verification_status == vrelid::kStatusFailed && !hasReason(m)) {
      setReason(m, e.signed_payload.empty() && e.signature.empty()
                       ? "the message carries no signature"
                       : "the signature does not match the message shown");
    }
  }
  // The alias is the service's word alone; the sender address beside it is what the signature
  // (or the envelope) covers. A team member without a global identity is shown by its alias, so
  // a relay that renamed it must not have that name shown as verified, nor pinned. (A global
  // identity is shown by its address, and its team alias need not be its handle.)
  if (verifiedStatus(e.verification_status) && base::IsBlank(e.from_stable_id) &&
      !SenderNameAgrees(m.from_name, e.from_address)) {
    e.verification_status = vrelid::kStatusFailed;
    setReason(m, fmt::format("the service names the sender {} but {} signed the message",
                             base::Quote(base::TrimSpace(m.from_name)),
                             base::Quote(base::TrimSpace(e.from_address))));
  }
  if (client == nullptr) return {};

  // The binding flags a message meant for another identity; one's own messages, read back in a
  // conversation, are addressed to the others by design. "Own" needs a signature that verified
  // against this client's key: a sender named in the service's fields alone does not count.
  const vrelid::Client& self = client->Service();
  // After a rotation of this identity's key its earlier messages name an earlier did:key under
  // the same did:vrel; the sender trust below still holds that key to the identity's log.
  bool own = e.verification_status == vrelid::kStatusVerified && !self.DID().empty() &&
             (base::Trimmed(e.from_did) == self.DID() ||
              (!base::IsBlank(self.StableID()) &&
               base::Trimmed(e.from_stable_id) == base::Trimmed(self.StableID())));
  if (policy.recipient_binding && !own) {
    e.verification_status =
        checkRecipientBinding(self, e.verification_status, e.to_did, e.to_stable_id);
  }
  if (self.HasTeamCertificate() && HasTeamCertificateSource(self) &&
      verifiedStatus(e.verification_status) && base::IsBlank(e.from_stable_id) &&
      namedByItsTeam(self, e.from_address)) {
    checkTeamAlias(ctx, *client, m);
  }
  std::string sender = policy.trust_sender;
  if (sender.empty()) sender = e.from_address.empty() ? std::string(m.from_name) : e.from_address;
  TrustResult trust = client->NormalizeSenderTrust(
      ctx, e.verification_status, sender, e.from_did, e.from_stable_id,
      e.rotation_announcement ? &*e.rotation_announcement : nullptr,
      e.replacement_announcement ? &*e.replacement_announcement : nullptr, e.is_contact, sentAt(m));
  e.verification_status = trust.status;
  e.is_contact = trust.is_contact;
  if (!trust.reason.empty() && !hasReason(m)) setReason(m, trust.reason);
  noteSignedTime(m);
  return {};
}

}  // namespace telvo
