// Encryption-key assertions as the registry and envelopes carry them: any document is refused
// cleanly or read into an assertion that survives writing and reading, and is then verified
// for the identity it names. The seeds are assertions signed by the fixed parties.
#include "vrelid/identity/encryption_key.h"

#include "base/base64.h"
#include "base/json.h"
#include "fuzz/fuzz_parties.h"
#include "fuzz/fuzz_target.h"
#include "vrelid/encoding/wire_json.h"

VREL_FUZZ_TARGET(encryption_key) {
  auto j = vrelid::wire::Parse(input);
  if (!j) return;
  auto assertion = vrelid::EncryptionKeyAssertionFromJSON(*j);
  if (!assertion) return;
  auto again = vrelid::EncryptionKeyAssertionFromJSON(
      vrelid::wire::Parse(vrelid::wire::Dump(vrelid::EncryptionKeyAssertionToJSON(*assertion)))
          .value_or(nullptr));
  FUZZ_CHECK(again && *again == *assertion, vrelid::wire::Dump(*j));

  (void)vrelid::encryptionAssertionSignedPayload(&*assertion);
  if (auto key = base::Base64Decode(assertion->encryption_public_key, base::Base64::kStdRaw)) {
    (void)vrelid::ComputeEncryptionKeyID(*key);
  }
  std::string stable_id = assertion->identity_stable_id.value_or("");
  base::SysTime at = fuzz::IssueTime() + std::chrono::hours(24);
  for (base::SysTime when : {at, base::SysTime{}}) {
    (void)vrelid::VerifyEncryptionKeyAssertion(&*assertion, assertion->identity_did, stable_id,
                                               when);
  }
  (void)vrelid::VerifyEncryptionKeyAssertion(&*assertion, fuzz::Sender().did,
                                             fuzz::Sender().stable_id, at);
}
