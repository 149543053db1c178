// Sender trust for received mail and chat: recipient binding, the registry's check of a
// sender's stable identity and current key, and trust on first use over the pin store, with
// key changes accepted only when the registry confirms them or a fresh signed rotation or
// replacement announcement vouches for them. Also the small address rules used when signing
// and encrypting, and the client's entry to identity resolution.
//
// Entry points for a received message (mail and chat alike):
//   1. its status from decryption or the signature check (see telvo/mail.h,
//   InboundSignatureStatus);
//   2. checkRecipientBinding(client, status, to_did, to_stable_id);
//   3. NormalizeSenderTrust(ctx, client, cache, status, sender address, from_did,
//      from_stable_id, announcements, is_contact), with the sender address being the
//      message's from-address or, when it has none, the sender's alias / agent name.
// None of them fails: a problem with the sender shows in the returned status.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vrelconfig/lock.h"
#include "vrelid/identity/identity_resolver.h"
#include "vrelid/identity/message_signature.h"

namespace vrelid {
class Client;
}

namespace telvo {

// The trust decisions of one read (an inbox or a conversation of many messages) made against
// the pin file once: the file's lock is taken and the file read when the batch starts, and the
// store is saved once when it finishes, instead of a locked read and a synced write per
// message. Other processes wait for the lock meanwhile, so none of their pins is lost. Finish
// before acting on the decisions (acknowledging the messages): a process that dies before the
// save has acknowledged nothing, and its messages are decided again, the same way, on the next
// read. Batches nest (only the outermost one locks and saves); without a pin file there is
// nothing to do.
class PinBatch {
 public:
  explicit PinBatch(const vrelid::Client& client);
  ~PinBatch();
  PinBatch(const PinBatch&) = delete;
  PinBatch& operator=(const PinBatch&) = delete;

  // Saves the decisions and releases the file. Idempotent; a failed save keeps the decisions
  // in memory for the next one.
  void Finish();

 private:
  const vrelid::Client& client_;
  bool active_ = false;
  vrelconfig::FileLock lock_;
};

// What the trust rules know of a sender.
struct AgentMeta {
  std::string lifetime;   // "persistent" or "ephemeral"
  std::string custody;    // "self" or "custodial"
  bool resolved = false;  // false: nothing is known and nothing is pinned
  // From a registry resolution of the address: the identity that holds it now.
  std::string registry_did;
  std::string registry_stable_id;
};

// Canonical address → meta, filled only by successful resolutions and kept for the client's
// life. Safe to share between threads.
class SenderMetaCache {
 public:
  std::optional<AgentMeta> Get(const std::string& address) const;
  void Put(const std::string& address, AgentMeta meta);

 private:
  mutable std::mutex mu_;
  std::map<std::string, AgentMeta> entries_;
};

struct TrustResult {
  vrelid::VerificationStatus status;
  std::optional<bool> is_contact;
};

// Refines a received message's status (see the header comment). A blank sender address leaves
// status and flag alone. The is-contact flag is dropped for a sender without stable id and for
// an ephemeral one.
TrustResult NormalizeSenderTrust(const base::Context& ctx, const vrelid::Client& client,
                                 SenderMetaCache& cache, std::string_view status,
                                 std::string_view sender_address, std::string_view sender_did,
                                 std::string_view sender_stable_id,
                                 const vrelid::RotationAnnouncement* rotation,
                                 const vrelid::ReplacementAnnouncement* replacement,
                                 std::optional<bool> is_contact);

// "verified" becomes "identity_mismatch" when the message was addressed to another identity
// than this client's; every other status passes unchanged.
vrelid::VerificationStatus checkRecipientBinding(const vrelid::Client& client,
                                                 std::string_view status, std::string_view to_did,
                                                 std::string_view to_stable_id);

// The registry's view of a "verified" sender with a did:vrel: (status, registry-confirmed).
std::pair<vrelid::VerificationStatus, bool> checkStableIdentityRegistry(
    const base::Context& ctx, const vrelid::Client& client, std::string_view status,
    std::string_view canonical_address, std::string_view sender_did,
    std::string_view sender_stable_id);

// Trust on first use against the client's pin store; holds the store's mutex, and the file's
// lock (so that processes sharing the file lose no pin), from the decision through the save.
vrelid::VerificationStatus checkTOFUPinWithMeta(
    const base::Context& ctx, const vrelid::Client& client, std::string_view status,
    std::string_view sender_address, std::string_view canonical_address,
    std::string_view sender_did, std::string_view sender_stable_id,
    const vrelid::RotationAnnouncement* rotation,
    const vrelid::ReplacementAnnouncement* replacement, const std::optional<AgentMeta>& meta,
    bool registry_confirmed);

bool verifyRotationAnnouncement(const vrelid::RotationAnnouncement* announcement,
                                std::string_view new_did, std::string_view old_value);
bool verifyReplacementAnnouncement(const base::Context& ctx, const vrelid::Client& client,
                                   std::string_view canonical_address,
                                   const vrelid::ReplacementAnnouncement* announcement,
                                   std::string_view new_did, std::string_view old_value);

AgentMeta resolveAgentMeta(const base::Context& ctx, const vrelid::Client& client,
                           SenderMetaCache& cache, std::string_view address);

// Trimmed; a bare alias (no "/" nor "~") gets the client's namespace in front when it has one.
std::string canonicalTrustAddress(const vrelid::Client& client, std::string_view address);

// The client's resolver's answer; "telvo: no identity resolver configured" without one.
base::Result<vrelid::ResolvedIdentity> ResolveIdentity(const base::Context& ctx,
                                                       const vrelid::Client* client,
                                                       std::string_view identifier);

// The sender address of end-to-end messages.
std::string e2eeAddress(const vrelid::Client& client);
// The part of the own address after its first "/", or "".
std::string addressAlias(const vrelid::Client& client);
// The "from" of a signed plaintext message: see SendMessage / SendMessageByIdentity.
std::string signedPayloadFrom(const vrelid::Client& client, bool by_identity,
                              bool local_alias_target);

}  // namespace telvo
