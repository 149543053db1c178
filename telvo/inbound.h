// The one check every received message goes through, mail and chat alike: opening an encrypted
// message (whose sender fields must then agree with the envelope's signed sender), filling the
// routing fields from the signed payload, the signature over what is shown, the recipient
// binding and sender trust. Every kind's record embeds a SignedEnvelope; what differs is only
// where it keeps its subject, body, time and names, which the caller points an InboundView at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "telvo/signed_envelope.h"
#include "vrelid/e2ee/e2ee.h"
#include "vrelid/e2ee/e2ee_envelope.h"
#include "vrelid/identity/message_signature.h"

namespace vrelid {
class Client;
}

namespace telvo {

class Client;

// A received message: its signed envelope, updated in place (routing fields filled, status and
// contact flag set), and the fields its kind lays out in its own way.
struct InboundView {
  std::string_view type;  // "mail" or "chat": the type a legacy envelope signature covers
  SignedEnvelope* envelope = nullptr;

  // The sender's and recipient's names for when no address is shown (alias, agent).
  std::string_view from_name;
  std::string_view to_name;

  std::string* subject = nullptr;  // mail only; chat has none; cleared when the check fails
  std::string* body = nullptr;     // replaced by an encrypted message's text; cleared on failure
  std::string_view priority;       // mail: "normal" is signed as ""
  std::string_view timestamp;
  std::string_view message_id;
  std::string_view conversation_id;
  // Chat: the session the record was delivered in, when the record names no conversation. An
  // encrypted envelope's conversation must be it; the signature check does not look at it.
  std::string_view session_id;

  // When not null, receives why the check failed where it can say more than the status word
  // (an encrypted envelope carried under another record's ids, a renamed sender); left as it is
  // otherwise.
  std::string* failure_reason = nullptr;
};

// Whether the name a service gives a message's sender (its team alias) agrees with the signed
// sender address: the address itself or its last path segment, in any letter case. A blank name,
// a blank address and an address that is a DID (which names no alias) do not disagree.
bool SenderNameAgrees(std::string_view name, std::string_view signed_address);

// Whether `name` (a name the service gives a checked message's sender somewhere else: a
// listing's last sender, say) names the sender the inbound check derived for `e`: its label,
// its signing key, and for a verified message the address and did:vrel that agree with it. A
// blank name agrees; a message the check derived no sender for is named by nothing else.
bool NamesCheckedSender(const SignedEnvelope& e, std::string_view name);

// Why the sender of `e` cannot be checked yet, for a person, naming the registry ("registry
// <url> did not answer", "registry <url> does not know team <id>", ...); "" when it was checked.
std::string UncheckedReason(const SignedEnvelope& e);
std::string UncheckedReason(std::string_view unchecked_at, std::string_view why);

// The one warning a read gives for the messages it leaves unread because their senders could
// not be checked (UncheckedReason, one entry per message read; blank ones are the others): how
// many, and what each registry did instead of answering. "" when there are none.
std::string UncheckedSendersWarning(const std::vector<std::string>& reasons);

// How the reader's side applies the check.
struct InboundPolicy {
  // Whether an encrypted message is opened here (false: it is left as it is, for a later check
  // that opens it), and as whom.
  bool open_encrypted = true;
  const vrelid::E2EELocalIdentity* local = nullptr;
  // Whether a message addressed to another identity than the client's is flagged. A chat
  // session's history holds messages addressed to other members, so it does not bind.
  bool recipient_binding = true;
  // The sender address that trust is decided for; blank: the shown from-address, else the
  // sender's name.
  std::string trust_sender;
};

// The client's own identity as opening an encrypted message needs it.
vrelid::E2EELocalIdentity InboundLocalIdentity(const vrelid::Client& client);
// The ids of the encryption keys whose private keys this identity holds now (current first).
std::vector<std::string> HeldE2EEKeyIDs(const vrelid::E2EELocalIdentity& local);

// Whether the message's kind is end-to-end encrypted.
bool IsEncryptedInbound(std::string_view content_mode, int64_t message_version, bool has_envelope);

// Decides the message's verification status. `client` null: no recipient binding and no sender
// trust (the signature alone). An encrypted message that cannot be opened, whose shown sender
// differs from the envelope's, or whose envelope names another message or conversation than the
// record that carries it (a stored envelope posted again elsewhere), is "failed" with its subject
// and body cleared; when it could not be opened the reason is also returned as the error. A
// signed message that the service names by another alias than its signed sender address is
// "failed" too, its text kept: the name shown would not be the one that signed.
base::Result<void> CheckInbound(const base::Context& ctx, const Client* client,
                                const InboundView& m, const InboundPolicy& policy);

}  // namespace telvo
