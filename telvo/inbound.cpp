#include "telvo/inbound.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "telvo/chat.h"
#include "telvo/client.h"
#include "telvo/internal/addressing.h"
#include "telvo/internal/sender_trust.h"
#include "telvo/mail.h"
#include "telvo/sender_derivation.h"
#include "telvo/sender_trust.h"
#include "telvo/team_certificates.h"
#include "vrelid/identity/identity_resolver.h"
#include "vrelid/identity/message_signature.h"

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
vrelid::VerificationStatus plaintextStatus(const InboundView& m, bool* key_signed) {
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
    *key_signed = true;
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
  *key_signed = verifiedStatus(status);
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

bool NamesCheckedSender(const SignedEnvelope& e, std::string_view name) {
  std::string_view n = base::TrimSpace(name);
  if (n.empty()) return true;
  if (!e.sender_label || base::IsBlank(*e.sender_label)) return false;
  if (base::EqualFoldASCII(n, base::TrimSpace(*e.sender_label)) ||
      n == base::TrimSpace(e.from_did)) {
    return true;
  }
  if (!verifiedStatus(e.verification_status)) return false;
  for (std::string_view known :
       {std::string_view(e.from_address), std::string_view(e.from_stable_id)}) {
    if (!base::IsBlank(known) && base::EqualFoldASCII(n, base::TrimSpace(known))) return true;
  }
  std::string handle = vrelid::HandleFromAddress(e.from_address);
  return !handle.empty() && base::EqualFoldASCII(n, handle);
}

std::string UncheckedReason(std::string_view unchecked_at, std::string_view why) {
  if (base::IsBlank(unchecked_at)) return "";
  if (!base::IsBlank(why)) return base::Trimmed(why);
  return fmt::format("registry {} did not answer", base::TrimSpace(unchecked_at));
}

std::string UncheckedReason(const SignedEnvelope& e) {
  return UncheckedReason(e.sender_unchecked_at, e.sender_unchecked_why);
}

std::string UncheckedSendersWarning(const std::vector<std::string>& reasons) {
  std::vector<std::string> distinct;
  size_t count = 0;
  for (const auto& r : reasons) {
    if (r.empty()) continue;
    ++count;
    if (std::find(distinct.begin(), distinct.end(), r) == distinct.end()) distinct.push_back(r);
  }
  if (count == 0) return "";
  return fmt::format(
      "Warning: the sender of {} cannot be checked yet: {}; {} unread and will be checked again "
      "on the next read",
      count == 1 ? std::string("1 message") : fmt::format("{} messages", count),
      fmt::join(distinct, "; "), count == 1 ? "it stays" : "they stay");
}

bool IsEncryptedInbound(std::string_view content_mode, int64_t message_version, bool has_envelope) {
  return content_mode == kContentModeEncrypted || message_version == vrelid::kE2EEMessageVersion ||
         has_envelope;
}

base::Result<void> CheckInbound(const base::Context& ctx, const Client* client,
                                const InboundView& m, const InboundPolicy& policy) {
  SignedEnvelope& e = *m.envelope;
  // The checks below read the signed payload several times: a large one is parsed once.
  vrelid::SignedPayloadKeep keep(e.signed_payload);
  // What the service may have put in the record's status is never believed.
  e.verification_status = vrelid::VerificationStatus();
  e.sender_label.reset();
  e.sender_unchecked_at.clear();
  e.sender_unchecked_why.clear();
  e.key_retired_at.clear();
  e.key_retired_how.clear();
  // Whether the key named as the sender's signed what the record carries (its envelope or its
  // signed payload), so that the sender can be derived from it even where the record fails.
  bool key_signed = false;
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
    key_signed = true;
    // The envelope's signature vouches for its sender, not the service's fields beside it: a
    // sender named there that differs from the envelope's is not believed.
    const vrelid::E2EEIdentityRef& from = e.encrypted->from;
    std::string shown_did = e.from_did;
    bool agrees = senderFieldAgrees(&shown_did, from.did) &&
                  senderFieldAgrees(&e.from_stable_id, from.stable_id) &&
                  senderFieldAgrees(&e.from_address, from.address);
    e.from_did = base::Trimmed(from.did);
    if (!agrees) {
      markFailed(m);
      setReason(m, "the sender shown differs from the encrypted message's signed sender");
    } else if (std::string why = envelopeIdsDiffer(*e.encrypted, m); !why.empty()) {
      markFailed(m);
      setReason(m, std::move(why));
    } else {
      if (m.subject != nullptr) *m.subject = inner->subject;
      *m.body = inner->body;
      e.verification_status = vrelid::kStatusVerified;
    }
  }

  if (e.verification_status != vrelid::kStatusFailed) fillFromSignedPayload(e);

  if (e.content_mode != kContentModeEncrypted && !key_signed) {
    e.verification_status = plaintextStatus(m, &key_signed);
    if (e.verification_status == vrelid::kStatusFailed && !hasReason(m)) {
      setReason(m, e.signed_payload.empty() && e.signature.empty()
                       ? "the message carries no signature"
                       : "the signature does not match the message shown");
    }
  }
  // Whoever the key turns out to be, the alias beside a sender without a stable identity must
  // at least be the name it signed.
  if (verifiedStatus(e.verification_status) && base::IsBlank(e.from_stable_id) &&
      !SenderNameAgrees(m.from_name, e.from_address)) {
    e.verification_status = vrelid::kStatusFailed;
    setReason(m, fmt::format("the service names the sender {} but {} signed the message",
                             base::Quote(base::TrimSpace(m.from_name)),
                             base::Quote(base::TrimSpace(e.from_address))));
  }
  if (client == nullptr || !key_signed) return {};

  // Who signed, from the key alone; the record's fields only say where to look.
  const vrelid::Client& self = client->Service();
  std::string at = sentAt(m);
  SenderCandidates candidates;
  candidates.stable_ids.push_back(e.from_stable_id);
  candidates.addresses.push_back(e.from_address);
  candidates.addresses.push_back(std::string(m.from_name));
  if (auto meta = vrelid::parseSignedEnvelopeMetadata(e.signed_payload)) {
    candidates.stable_ids.push_back(meta->from_stable_id);
    candidates.addresses.push_back(meta->from);
  }
  if (e.encrypted) {
    candidates.stable_ids.push_back(e.encrypted->from.stable_id);
    candidates.addresses.push_back(e.encrypted->from.address);
  }
  DerivedSender sender = DeriveSender(ctx, *client, e.from_did, at, candidates);
  e.sender_label = sender.Label();
  if (!verifiedStatus(e.verification_status)) return {};
  // A check that fails, or a sender left unknown, while a registry it needed gave no answer is
  // undecided rather than judged: unverified for now, and marked so that it is read again.
  std::string no_answer = sender.no_answer_from;
  auto undecided = [&](std::string_view registry) {
    e.verification_status = vrelid::kStatusUnverified;
    e.is_contact.reset();
    e.sender_unchecked_at = std::string(registry);
    // (a registry other than the sender's, asked about the recipient, is named without a reason)
    e.sender_unchecked_why = registry == sender.no_answer_from ? sender.no_answer_why : "";
    setReason(m, "the sender cannot be checked yet: " + UncheckedReason(e));
  };

  // A reader with no team to check against (neither a certificate of its own nor one its
  // directory holds) and no registry to ask (a bare client) can derive nobody and check no
  // identity: the signature alone stands, and nothing is pinned from it.
  // A client made without any resolver has opted out of the registry's checks altogether.
  bool teamless = base::IsBlank(client->TeamCertificates().TeamIDFor(self));
  bool bare = !sender.Known() && ((teamless && dynamic_cast<vrelid::StableIdentityVerifier*>(
                                                   self.Resolver().get()) == nullptr) ||
                                  !self.Resolver());
  // Only now the record's own words: each must name the derived sender; a blank one is filled.
  std::string shown_stable = base::Trimmed(e.from_stable_id);
  if (!no_answer.empty() && !sender.Known()) {
    undecided(no_answer);
    return {};
  }
  if (!bare && !shown_stable.empty() && !base::EqualFoldASCII(shown_stable, sender.stable_id)) {
    if (!no_answer.empty()) {
      undecided(no_answer);
      return {};
    }
    e.verification_status = vrelid::kStatusIdentityMismatch;
    std::string why = sender.refused_stable_id == shown_stable && !sender.refusal.empty()
                          ? sender.refusal
                          : "its audit log does not hold that key";
    setReason(m, fmt::format("the registry does not vouch for {} as {}: {}", sender.did_key,
                             shown_stable, why));
    return {};
  }
  if (sender.Known()) {
    std::string_view fields[] = {m.from_name, e.from_address};
    for (std::string_view shown : fields) {
      if (sender.Names(shown)) continue;
      if (!no_answer.empty()) {
        undecided(no_answer);
        return {};
      }
      e.verification_status = vrelid::kStatusFailed;
      setReason(m, fmt::format("the sender goes by {} but {} of its key {} names {}",
                               base::Quote(base::TrimSpace(shown)),
                               sender.stable_id.empty() ? "the team certificate"
                                                        : "the registry's audit log",
                               sender.did_key, base::Quote(sender.Label())));
      return {};
    }
    if (base::IsBlank(e.from_address)) {
      e.from_address = sender.stable_id.empty() ? sender.team_address : sender.address;
    }
    if (base::IsBlank(e.from_stable_id)) e.from_stable_id = sender.stable_id;
  }

  // The binding flags a message meant for another identity; one's own messages, read back in a
  // conversation, are addressed to the others by design.
  bool own = sender.did_key == self.DID() ||
             (!sender.stable_id.empty() &&
              base::EqualFoldASCII(sender.stable_id, base::TrimSpace(self.StableID()))) ||
             (!sender.alias.empty() && sender.stable_id.empty() &&
              base::EqualFoldASCII(sender.alias, base::TrimSpace(self.CertAlias())));
  if (policy.recipient_binding && !own) {
    std::string why = RecipientMismatch(ctx, *client, e.to_did, e.to_stable_id, at, &no_answer);
    if (!why.empty()) {
      if (!no_answer.empty()) {
        undecided(no_answer);
        return {};
      }
      e.verification_status = vrelid::kStatusIdentityMismatch;
      setReason(m, std::move(why));
      return {};
    }
  }

  if (!sender.Known() && (teamless || bare)) {
    // A reader with no team at all (a global identity alone) has no team whose certificates
    // could name the key: the signature alone stands, as the record's fields label it, and
    // nothing is pinned from it.
    e.sender_label.reset();
    noteSignedTime(m);
    return {};
  }
  if (!sender.Known()) {
    e.verification_status = vrelid::kStatusUnverified;
    e.is_contact.reset();
    setReason(m, fmt::format("{}; the sender is shown by its key", sender.reason));
    return {};
  }
  // A key retired since (its certificate revoked, rotated out of the audit log) signed it: only
  // the service's unsigned date puts it before the retirement, which the holder of a leaked or
  // removed key would set too. Shown, but never as verified, and nothing is pinned from it.
  if (!sender.retired_at.empty()) {
    e.verification_status = vrelid::kStatusKeyRetired;
    e.key_retired_at = sender.retired_at;
    e.key_retired_how = sender.retired_how;
    e.is_contact.reset();
    setReason(m, fmt::format("the key {} that signed it was {} at {}", sender.did_key,
                             sender.retired_how, sender.retired_at));
    return {};
  }
  DerivedTrust trust =
      recordDerivedSender(ctx, self, client->MetaCache(), e.verification_status,
                          sender.stable_id.empty() ? sender.team_address : sender.address,
                          sender.stable_id, sender.did_key, sender.current);
  e.verification_status = trust.status;
  if (sender.stable_id.empty() || trust.ephemeral) e.is_contact.reset();
  noteSignedTime(m);
  return {};
}

}  // namespace telvo
