// Sender trust for received mail and chat: recipient binding, the registry's check of a
// sender's stable identity and current key, and trust on first use over the pin store, with
// key changes accepted only when the registry confirms them or a fresh signed rotation or
// replacement announcement vouches for them. Also the client's entry to identity resolution.
// The steps themselves and the small address rules used when signing and encrypting are in
// telvo/internal/sender_trust.h.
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
#include "base/file_lock.h"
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
  base::FileLock lock_;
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
  std::string reason{};  // why the registry's check refused the sender, when it says
};

// Refines a received message's status (see the header comment). A blank sender address leaves
// status and flag alone. `sent_at` (RFC 3339) is when the message was sent: a sender key that is
// no longer current verifies when the sender's signed log held it then. The is-contact flag is
// dropped for a sender without stable id and for an ephemeral one.
TrustResult NormalizeSenderTrust(const base::Context& ctx, const vrelid::Client& client,
                                 SenderMetaCache& cache, std::string_view status,
                                 std::string_view sender_address, std::string_view sender_did,
                                 std::string_view sender_stable_id,
                                 const vrelid::RotationAnnouncement* rotation,
                                 const vrelid::ReplacementAnnouncement* replacement,
                                 std::optional<bool> is_contact, std::string_view sent_at = {});

// The client's resolver's answer; "telvo: no identity resolver configured" without one.
base::Result<vrelid::ResolvedIdentity> ResolveIdentity(const base::Context& ctx,
                                                       const vrelid::Client* client,
                                                       std::string_view identifier);

}  // namespace telvo
