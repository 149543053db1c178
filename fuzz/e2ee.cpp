// Encrypted message envelopes as mail and chat deliver them, taken through every step a reader
// takes: decoding, the signature check, choosing and opening the key wrap, decrypting and
// checking the inner payload, and learning the sender's key from the embedded assertion. The
// seeds are envelopes from the fixed sender to the fixed recipient, as whom this target
// decrypts, so mutations reach the code behind each check.
#include "vrelid/e2ee/e2ee.h"

#include "base/json.h"
#include "fuzz/fuzz_parties.h"
#include "fuzz/fuzz_target.h"
#include "vrelid/e2ee/e2ee_envelope.h"
#include "vrelid/encoding/wire_json.h"

VREL_FUZZ_TARGET(e2ee) {
  auto j = vrelid::wire::Parse(input);
  if (!j) return;
  (void)vrelid::E2EEInnerPayloadFromJSON(*j);
  auto envelope = vrelid::E2EEMessageEnvelopeFromJSON(*j);
  if (!envelope) return;
  auto again = vrelid::E2EEMessageEnvelopeFromJSON(vrelid::E2EEMessageEnvelopeToJSON(*envelope));
  FUZZ_CHECK(again && *again == *envelope, vrelid::wire::Dump(*j));

  (void)vrelid::VerifyE2EEMessageEnvelopeSignature(&*envelope);
  const fuzz::Party& me = fuzz::Recipient();
  auto payload = vrelid::DecryptE2EEMessage(&*envelope, me.address, me.did, me.stable_id,
                                            me.assertion.encryption_key_id, me.enc.private_key);
  if (payload) {
    FUZZ_CHECK(vrelid::verifyE2EEInnerHeader(&*envelope, &*payload).has_value(),
               "a decrypted payload that does not repeat the envelope's header");
  }
  vrelid::E2EELocalIdentity local{me.address,         me.did, me.stable_id, me.assertion,
                                  me.enc.private_key, {}};
  (void)vrelid::DecryptE2EEEnvelope(&local, &*envelope);
  (void)vrelid::E2EERecipientFromEnvelopeSender(&*envelope,
                                                fuzz::IssueTime() + std::chrono::hours(24));
}
