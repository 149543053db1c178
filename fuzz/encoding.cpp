// Base64 in its four forms, base58 and PEM: decoding any text fails cleanly or gives bytes that
// encode and decode back to themselves; canonical forms (base58, PEM blocks) encode back to the
// text they were read from.
#include "base/base64.h"
#include "fuzz/fuzz_target.h"
#include "vrelid/crypto/pem.h"
#include "vrelid/encoding/base58.h"

VREL_FUZZ_TARGET(encoding) {
  for (base::Base64 form :
       {base::Base64::kStd, base::Base64::kStdRaw, base::Base64::kURL, base::Base64::kURLRaw}) {
    if (auto bytes = base::Base64Decode(input, form)) {
      auto again = base::Base64Decode(base::Base64Encode(*bytes, form), form);
      FUZZ_CHECK(again && *again == *bytes, "base64 bytes do not survive encode and decode");
    }
    auto back = base::Base64Decode(base::Base64Encode(input, form), form);
    FUZZ_CHECK(back && *back == input, "base64 of the input does not decode to it");
  }

  if (auto bytes = vrelid::Base58Decode(input)) {
    FUZZ_CHECK(vrelid::Base58Encode(*bytes) == input, "base58 text does not encode back");
  }
  if (!input.empty()) {  // an empty text is not base58
    auto back = vrelid::Base58Decode(vrelid::Base58Encode(input));
    FUZZ_CHECK(back && *back == input, "base58 of the input does not decode to it");
  }

  if (auto block = vrelid::PemDecodeFirst(input)) {
    auto again = vrelid::PemDecodeFirst(vrelid::PemEncode(block->type, block->bytes));
    FUZZ_CHECK(again && again->type == block->type && again->bytes == block->bytes,
               "a PEM block does not survive encode and decode");
  }
  auto pem = vrelid::PemDecodeFirst(vrelid::PemEncode("ED25519 PRIVATE KEY", input));
  FUZZ_CHECK(pem && pem->bytes == input, "PEM of the input does not decode to it");
}
