// Encrypting a mail or chat message into a signed envelope, opening a received envelope for the
// local identity with every integrity check, and learning the key of a sender without an
// address from the assertion its envelope carries. Nothing here keeps state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "vrelid/crypto/hpke.h"
#include "vrelid/e2ee/e2ee_envelope.h"
#include "vrelid/identity/encryption_key.h"

namespace vrelid {

struct E2EEMessageInput {
  std::string kind;  // "mail" or "chat"; blank means "mail"
  std::string sender_address;
  std::string sender_did;
  std::string sender_stable_id;
  std::string sender_team_id;
  std::optional<EncryptionKeyAssertion> sender_encryption_key;
  std::string sender_signing_key;  // 64-byte Ed25519 private key
  std::vector<E2EERecipientKey> recipients;
  std::string subject;  // cleared for chat
  std::string body;
  std::string message_id;       // required
  std::string conversation_id;  // required: mail conversation or chat session
  std::string reply_to_message_id;
  base::SysTime created_at{};  // the zero time means now
  std::string delivery_origin;
  std::string sender_observed_inbound_mode;
  // Content key, nonce and ephemeral keys; empty means the secure random source.
  RandomSource random;
};

base::Result<E2EEMessageEnvelope> EncryptE2EEMessage(const E2EEMessageInput& input);
// Mail goes to exactly one delivery recipient.
base::Result<E2EEMessageEnvelope> EncryptE2EEMail(const E2EEMessageInput& input);
// Chat goes to one or more delivery recipients and has no subject.
base::Result<E2EEMessageEnvelope> EncryptE2EEChat(const E2EEMessageInput& input);

// Opens an envelope for the local identity. The envelope's expiry, suite, policy and embedded
// sender assertion play no part: history is opened long after sending.
base::Result<E2EEInnerPayload> DecryptE2EEMessage(const E2EEMessageEnvelope* envelope,
                                                  std::string_view local_address,
                                                  std::string_view local_did,
                                                  std::string_view local_stable_id,
                                                  std::string_view local_key_id,
                                                  std::string_view local_private_key);

// What the service client knows about its own identity for decryption.
struct E2EELocalIdentity {
  std::string address;
  std::string did;
  std::string stable_id;
  std::optional<EncryptionKeyAssertion> encryption_key;  // the client's own assertion
  std::string private_key;                               // X25519; empty when absent
  std::vector<ArchivedEncryptionKey> previous_keys;      // earlier keys, for reading only
  // Every encryption key id this identity's directory records as its own, current or earlier,
  // held here or not: only a message sealed for one of these may open here once its key is back.
  std::vector<std::string> own_key_ids = {};
};

// Decrypts with a client's identity: the key id and, when it names one, the stable id come from
// the client's own assertion. An envelope wrapped only to one of the previous keys is opened
// with that key. One wrapped to this identity under a key it does not hold fails with a text
// naming the key id it needs. A null client fails with "missing client".
base::Result<E2EEInnerPayload> DecryptE2EEEnvelope(const E2EELocalIdentity* client,
                                                   const E2EEMessageEnvelope* envelope);

// The sender of an envelope as a recipient to answer, with the key from its embedded assertion
// verified at `at`. The envelope's signature is not checked here: that is the caller's business.
base::Result<E2EERecipientKey> E2EERecipientFromEnvelopeSender(const E2EEMessageEnvelope* envelope,
                                                               base::SysTime at);

// The decrypted header must repeat the outer envelope's.
base::Result<void> verifyE2EEInnerHeader(const E2EEMessageEnvelope* envelope,
                                         const E2EEInnerPayload* payload);
// Address, did, stable id and team id equal after trimming; key ids are not compared.
bool e2eeIdentityRefsEqual(const E2EEIdentityRef& a, const E2EEIdentityRef& b);

}  // namespace vrelid
