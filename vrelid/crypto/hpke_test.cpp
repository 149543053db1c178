/*
 * Checks the HPKE steps against published AES-128-GCM vectors, then exercises the AES-256-GCM
 * wrappers and the AES-GCM functions beneath them with round trips and refusals. The vector tests
 * fix the ephemeral private key, which makes sealing deterministic and lets intermediate values be
 * compared one by one. The refusal tests mostly compare exact error text, so rewording a message
 * or reordering the checks in the code under test makes them fail. Each test builds its own data
 * and shares no state with the others.
 */
#include "vrelid/crypto/hpke.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "tests/support/fixtures.h"
#include "vrelid/crypto/internal/aes_gcm.h"
#include "vrelid/crypto/internal/hpke.h"
#include "vrelid/crypto/x25519.h"

namespace vrelid {
namespace {

// RFC 9180 appendix A.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM, base mode.
struct A1 {
  // In the key names, E marks the sender's ephemeral pair and R the recipient's pair.
  std::string info = testsupport::HexBytes("4f6465206f6e2061204772656369616e2055726e");
  std::string pkEm =
      testsupport::HexBytes("37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
  std::string skEm =
      testsupport::HexBytes("52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736");
  std::string pkRm =
      testsupport::HexBytes("3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");
  std::string skRm =
      testsupport::HexBytes("4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8");
  std::string shared_secret =
      testsupport::HexBytes("fe0e18c9f024ce43799ae393c7e8fe8fce9d218875e8227b0187c04e7d2ea1fc");
  // The mode byte 00 followed by psk_id_hash and info_hash, 1 + 32 + 32 = 65 bytes.
  std::string key_schedule_context = testsupport::HexBytes(
      "00725611c9d98c07c03f60095cd32d400d8347d45ed67097bbad50fc56da742d07cb6cffde367bb0565ba28bb0"
      "2c90744a20f5ef37f30523526106f637abb05449");
  std::string secret =
      testsupport::HexBytes("12fff91991e93b48de37e7daddb52981084bd8aa64289c3788471d9a9712f397");
  std::string key = testsupport::HexBytes("4531685d41d65f03dc48f6b8302c05b0");
  std::string base_nonce = testsupport::HexBytes("56d890e5accaaf011cff4b7d");
  std::string exporter_secret =
      testsupport::HexBytes("45ff1c2e220db587171952c0592d5f5ebe103f1561a2614e38f2ffd47e99e3f8");
  std::string pt =
      testsupport::HexBytes("4265617574792069732074727574682c20747275746820626561757479");
  std::string aad = testsupport::HexBytes("436f756e742d30");
  // 45 bytes: the 29 of pt and the 16-byte tag.
  std::string ct = testsupport::HexBytes(
      "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a");
};

TEST(HpkeTest, Rfc9180A1KemMatchesVector) {
  A1 v;
  // Confirms first that each private key matches its public key, so a later mismatch points at the
  // KEM steps and not at X25519 key loading.
  EXPECT_EQ(X25519PublicKeyOf(v.skEm).value(), v.pkEm);
  EXPECT_EQ(X25519PublicKeyOf(v.skRm).value(), v.pkRm);

  auto encap = hpkeEncapWithEphemeral(v.pkRm, v.skEm);
  ASSERT_TRUE(encap) << encap.error().Message();
  EXPECT_EQ(encap->encapsulated_key, v.pkEm);
  EXPECT_EQ(encap->shared_secret, v.shared_secret);

  // The recipient's side must reach the same secret from the opposite halves of the two pairs,
  // both through hpkeDecap and through the raw step.
  EXPECT_EQ(hpkeDecap(v.pkEm, v.skRm).value(), v.shared_secret);
  EXPECT_EQ(hpkeDHKEMExtractAndExpand(v.skRm, v.pkEm, v.pkEm, v.pkRm).value(), v.shared_secret);
}

TEST(HpkeTest, Rfc9180A1LabeledStepsMatchVector) {
  A1 v;
  const std::string suite = hpkeSuiteID(kHpkeAES128GCM);
  // The explicit length matters because the literal contains zero bytes; without it the string
  // would stop after "HPKE". Four letters and three two-byte ids make 10.
  EXPECT_EQ(suite, std::string("HPKE\x00\x20\x00\x01\x00\x01", 10));
  EXPECT_EQ(hpkeKEMSuiteID(), std::string("KEM\x00\x20", 5));

  std::string psk_id_hash = hpkeLabeledExtract(suite, "", "psk_id_hash", "").value();
  std::string info_hash = hpkeLabeledExtract(suite, "", "info_hash", v.info).value();
  // Rebuilds the context by hand in the order hpkeKeySchedule uses, so a wrong hash shows up here
  // before it spoils the keys below.
  EXPECT_EQ(std::string(1, '\0') + psk_id_hash + info_hash, v.key_schedule_context);

  std::string secret = hpkeLabeledExtract(suite, v.shared_secret, "secret", "").value();
  EXPECT_EQ(secret, v.secret);
  EXPECT_EQ(hpkeLabeledExpand(suite, secret, "key", v.key_schedule_context, 16).value(), v.key);
  EXPECT_EQ(hpkeLabeledExpand(suite, secret, "base_nonce", v.key_schedule_context, 12).value(),
            v.base_nonce);
}

TEST(HpkeTest, Rfc9180A1KeyScheduleAndFirstCiphertext) {
  A1 v;
  auto ctx = hpkeKeySchedule(v.shared_secret, v.info, kHpkeAES128GCM);
  ASSERT_TRUE(ctx) << ctx.error().Message();
  EXPECT_EQ(ctx->key, v.key);
  EXPECT_EQ(ctx->base_nonce, v.base_nonce);
  EXPECT_EQ(ctx->exporter_secret, v.exporter_secret);

  auto sealed = hpkeBaseSeal(kHpkeAES128GCM, v.pkRm, v.skEm, v.info, v.aad, v.pt);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(sealed->encapsulated_key, v.pkEm);
  // Comparing the whole string covers the tag too, and with it the aad.
  EXPECT_EQ(sealed->ciphertext, v.ct);
  EXPECT_EQ(hpkeBaseOpen(kHpkeAES128GCM, v.skRm, v.pkEm, v.info, v.aad, v.ct).value(), v.pt);

  // The same shared secret under the AES-256-GCM suite id derives a different, longer key.
  auto ctx256 = hpkeKeySchedule(v.shared_secret, v.info, kHpkeAES256GCM).value();
  EXPECT_EQ(ctx256.key.size(), 32u);
  // The base nonce is 12 bytes in both suites, so a different value shows that the suite id itself
  // enters the derivation, not just the key length.
  EXPECT_NE(ctx256.base_nonce, v.base_nonce);
}

TEST(HpkeTest, AES256GCMRoundTripAndRefusals) {
  auto recipient = X25519GenerateKeypair().value();
  auto other = X25519GenerateKeypair().value();
  std::string info = "telvo-e2ee-v2 key-wrap\n{}";
  std::string cek(32, '\x5a');

  // No random source is passed, so the default empty function selects the secure one.
  auto sealed = hpkeBaseSealX25519AES256GCM(recipient.public_key, info, "", cek);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(sealed->encapsulated_key.size(), 32u);
  // The 32-byte key plus the 16-byte tag.
  EXPECT_EQ(sealed->ciphertext.size(), 48u);
  EXPECT_EQ(hpkeBaseOpenX25519AES256GCM(recipient.private_key, sealed->encapsulated_key, info, "",
                                        sealed->ciphertext)
                .value(),
            cek);

  // Fresh ephemeral keys: sealing twice gives different results.
  auto again = hpkeBaseSealX25519AES256GCM(recipient.public_key, info, "", cek).value();
  EXPECT_NE(again.encapsulated_key, sealed->encapsulated_key);

  // Each row changes one input of the call that worked above. A wrong private key or info still
  // yields a well-formed AES key, so only the tag check notices it. The 31-byte encapsulated key
  // fails the length check, while the all-zero one has the right length and fails later, in the DH
  // step, hence the different prefixes.
  struct Case {
    const char* name;
    std::string priv, enc, info, ct, want;
  } cases[] = {
      {"wrong private key", other.private_key, sealed->encapsulated_key, info, sealed->ciphertext,
       "aes-gcm: message authentication failed"},
      {"other info", recipient.private_key, sealed->encapsulated_key, info + "x",
       sealed->ciphertext, "aes-gcm: message authentication failed"},
      {"absent private key", "", sealed->encapsulated_key, info, sealed->ciphertext,
       "recipient private key is required"},
      {"short encapsulated key", recipient.private_key, sealed->encapsulated_key.substr(1), info,
       sealed->ciphertext, "parse encapsulated key: x25519: public key must be 32 bytes, got 31"},
      {"low-order encapsulated key", recipient.private_key, std::string(32, '\0'), info,
       sealed->ciphertext, "hpke dh: x25519: bad input point: low order point"},
  };
  for (const auto& c : cases) {
    auto opened = hpkeBaseOpenX25519AES256GCM(c.priv, c.enc, c.info, "", c.ct);
    // ASSERT, not EXPECT, because error() below is meaningful only on a failed result; c.name
    // tells which row broke.
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().Message(), c.want) << c.name;
  }
}

TEST(HpkeTest, SealRefusals) {
  // Fails whatever size is asked for, standing in for a random source that cannot deliver.
  auto failing = [](size_t) -> base::Result<std::string> { return base::Fail("no entropy"); };
  // The rows stop at successive stages of sealing: the public key check, drawing the ephemeral
  // key, and the DH step. The middle row needs a 32-byte public key, or the first check would
  // refuse it before the source is called.
  struct Case {
    const char* name;
    std::string pub;
    RandomSource random;
    std::string want;
  } cases[] = {
      {"short public key",
       std::string(31, 'a'),
       {},
       "parse recipient x25519 public key: x25519: public key must be 32 bytes, got 31"},
      {"random source fails", std::string(32, 'a'), failing,
       "generate hpke ephemeral key: no entropy"},
      {"low-order public key",
       std::string(32, '\0'),
       {},
       "hpke dh: x25519: bad input point: low order point"},
  };
  for (const auto& c : cases) {
    auto sealed = hpkeBaseSealX25519AES256GCM(c.pub, "info", "", "pt", c.random);
    ASSERT_FALSE(sealed) << c.name;
    EXPECT_EQ(sealed.error().Message(), c.want) << c.name;
  }
}

TEST(AESGCMTest, ZeroNonceAcceptedAndBadInputsRefused) {
  std::string key(32, 'k');
  std::string zero_nonce(12, '\0');
  std::string ct = aesGCMSeal(key, zero_nonce, "hello", "aad").value();
  // Five bytes of "hello" and the 16-byte tag; GCM adds no padding.
  EXPECT_EQ(ct.size(), 5u + 16u);
  EXPECT_EQ(aesGCMOpen(key, zero_nonce, ct, "aad").value(), "hello");
  // The aad is not part of the output but is covered by the tag, so opening with another value
  // must fail.
  EXPECT_FALSE(aesGCMOpen(key, zero_nonce, ct, "aaX"));
  std::string flipped = ct;
  // One flipped bit in a copy; ct stays intact for the checks that follow.
  flipped[0] ^= 1;
  EXPECT_FALSE(aesGCMOpen(key, zero_nonce, flipped, "aad"));
  // 15 bytes cannot even hold a tag, and this is reported as an ordinary authentication failure,
  // not as a separate length error.
  EXPECT_EQ(aesGCMOpen(key, zero_nonce, ct.substr(0, 15), "aad").error().Message(),
            "aes-gcm: message authentication failed");
  EXPECT_EQ(aesGCMSeal(key, std::string(11, '\0'), "x", "").error().Message(),
            "nonce must be 12 bytes");
  // The aad differs from the sealed one as well, so getting the nonce message shows that the
  // length check comes before authentication.
  EXPECT_EQ(aesGCMOpen(key, std::string(13, '\0'), ct, "").error().Message(),
            "nonce must be 12 bytes");
  EXPECT_EQ(aesGCMSeal(std::string(31, 'k'), zero_nonce, "x", "").error().Message(),
            "aes: invalid key size 31");
  // An empty plaintext still carries a tag.
  EXPECT_EQ(aesGCMSeal(key, zero_nonce, "", "").value().size(), 16u);
  // Opening a bare tag succeeds with an empty string, so callers must test the result itself and
  // not whether the plaintext is empty.
  EXPECT_EQ(aesGCMOpen(key, zero_nonce, aesGCMSeal(key, zero_nonce, "", "").value(), "").value(),
            "");
}

}  // namespace
}  // namespace vrelid
