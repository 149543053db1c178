/*
 * Tests key ids, key files and assertions, mostly against exact error texts and written-out
 * payloads. The assertion tests share a fixture with a signing key from a fixed seed, a new X25519
 * pair and a fixed issue time; its build() makes a valid record, which a test then changes and,
 * where a field check is meant, signs again. Signing again matters because it leaves the changed
 * field as the only reason for a refusal. Wire strings are written as literals, so a changed
 * constant in the header fails here.
 */
#include "vrelid/identity/encryption_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/pem.h"

namespace vrelid {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The seed is 32 equal bytes, so each letter stands for one fixed identity: 'a' is the fixture's
// own, 'b' a stranger whose key and did:key are well formed but do not match.
std::string signingKey(char fill) {
  return Ed25519PrivateKeyFromSeed(std::string(32, fill)).value();
}

// The literal id pins label, hash and unpadded encoding at once. A build followed by a verify
// would not notice a change in them, since both sides compute the id with the same function.
TEST(EncryptionKeyIDTest, ZeroKeyGoldenAndWrongSizes) {
  EXPECT_EQ(ComputeEncryptionKeyID(std::string(32, '\0')).value(),
            "sha256:oz5F3o8jd8VVJrnfURsedwyaaJmPhyjXAFJbYZ00N0I");
  EXPECT_EQ(ComputeEncryptionKeyID(std::string(31, '\0')).error().Message(),
            "encryption public key must be 32 bytes, got 31");
  EXPECT_EQ(ComputeEncryptionKeyID("").error().Message(),
            "encryption public key must be 32 bytes, got 0");
}

// gtest makes a new fixture object for each test, and tmp_ is a member, so it lives until the test
// that uses its path has ended.
class X25519KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  std::string path(const std::string& name) { return dir_ + "/" + name; }
  void writeText(const std::string& p, const std::string& text) {
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // a loader opens the file. Binary mode keeps the newlines as given.
    std::ofstream(p, std::ios::binary) << text;
  }
  testsupport::TempDir tmp_{"vrelid-x25519"};
  std::string dir_;
};

TEST_F(X25519KeyFileTest, SaveLoadRoundTripWithMode0600) {
  auto pair = GenerateX25519Keypair().value();
  ASSERT_EQ(pair.private_key.size(), 32u);
  // The two halves must belong together: deriving from the private one gives the public one.
  EXPECT_EQ(X25519PublicKeyOf(pair.private_key).value(), pair.public_key);

  // Nothing in this test makes the keys directory, so the save has to cope with a parent that was
  // not set up first.
  std::string p = path("keys/enc.key");
  ASSERT_TRUE(SaveX25519PrivateKey(p, pair.private_key));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto block = PemDecodeFirst(base::ReadFile(p).value());
  ASSERT_TRUE(block);
  // Read with the PEM decoder instead of the loader, so a label changed for both save and load
  // still shows.
  EXPECT_EQ(block->type, "X25519 PRIVATE KEY");
  EXPECT_EQ(LoadX25519PrivateKey(p).value(), pair.private_key);

  // Only the first block counts.
  writeText(path("two.pem"), PemEncode("X25519 PRIVATE KEY", pair.private_key) +
                                 PemEncode("X25519 PRIVATE KEY", std::string(32, 'x')));
  // The second block has the right type and size too, so a loader that took the last one would
  // return 32 'x' bytes and fail this comparison.
  EXPECT_EQ(LoadX25519PrivateKey(path("two.pem")).value(), pair.private_key);
}

TEST_F(X25519KeyFileTest, LoadAndSaveRefusals) {
  // Each file has a single fault: the wrongly typed block has the right 32 bytes, and the 31-byte
  // block has the right type. The file "missing" is never written.
  writeText(path("none"), "not pem\n");
  writeText(path("type"), PemEncode("ED25519 PRIVATE KEY", std::string(32, 'a')));
  writeText(path("size"), PemEncode("X25519 PRIVATE KEY", std::string(31, 'a')));
  struct Case {
    std::string file, want;
  } cases[] = {
      {"missing",
       "read " + path("missing") + ": open " + path("missing") + ": no such file or directory"},
      {"none", "no PEM block in " + path("none")},
      {"type", "unexpected PEM type \"ED25519 PRIVATE KEY\" in " + path("type")},
      {"size", "invalid x25519 private key size 31 in " + path("size")},
  };
  for (const auto& c : cases) {
    auto got = LoadX25519PrivateKey(path(c.file));
    // Has to stop the test on a success, because the next line reads error().
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error().Message(), c.want) << c.file;
  }
  EXPECT_EQ(SaveX25519PrivateKey(path("k"), "").error().Message(), "missing x25519 private key");
  // The empty key is refused before anything is written, so no file may be left behind.
  EXPECT_FALSE(fs::exists(path("k")));
}

// The did:key and the stable id are derived from key_, as the builder refuses a did:key that does
// not fit its signing key. The encryption pair is new in each test, so expected values are
// computed from enc_ and not written as literals.
class AssertionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = signingKey('a');
    did_ = ComputeDIDKey(Ed25519PublicKeyOf(key_));
    stable_ = ComputeStableID(Ed25519PublicKeyOf(key_));
    enc_ = GenerateX25519Keypair().value();
  }
  // With the default arguments the record is that of a local identity, to be verified with a blank
  // stable id.
  EncryptionKeyAssertion build(std::string_view stable = "", std::string_view previous = "") {
    auto a = BuildEncryptionKeyAssertion(key_, did_, stable, enc_.public_key, previous, issued_);
    // ASSERT_TRUE cannot be used in a function that returns a value. The message is evaluated only
    // when the check fails, so error() is not read on a success.
    EXPECT_TRUE(a) << a.error().Message();
    return *a;
  }

  std::string key_, did_, stable_;
  X25519Keypair enc_;
  // The fraction makes each record from build() pass through the cut to whole seconds.
  base::SysTime issued_ = testsupport::At("2025-03-04T05:06:07.654321Z");
};

TEST_F(AssertionTest, BuildCutsToSecondsAndLasts90Days) {
  EncryptionKeyAssertion a = build(stable_, " sha256:old ");
  EXPECT_EQ(a.operation, "publish_encryption_key");
  EXPECT_EQ(a.version, "telvo-e2ee-key-v1");
  EXPECT_EQ(a.algorithm, "x25519");
  EXPECT_EQ(a.custody, "self");
  EXPECT_EQ(a.identity_did, did_);
  EXPECT_EQ(a.identity_stable_id, stable_);
  // Passed in with blanks around it and stored trimmed, so the stored text equals the signed one.
  EXPECT_EQ(a.previous_encryption_key_id, "sha256:old");
  EXPECT_EQ(a.created_at, "2025-03-04T05:06:07Z");
  EXPECT_EQ(a.not_before, "2025-03-04T05:06:07Z");
  // Ninety days from 4 March: 27 to the end of March, 30 in April and 31 in May make 88, and two
  // more give 2 June.
  EXPECT_EQ(a.expires_at, "2025-06-02T05:06:07Z");
  EXPECT_EQ(a.encryption_key_id, ComputeEncryptionKeyID(enc_.public_key).value());
  EXPECT_EQ(base::Base64Decode(a.encryption_public_key, base::Base64::kStdRaw).value(),
            enc_.public_key);
  EXPECT_TRUE(
      VerifyEncryptionKeyAssertion(&a, did_, stable_, testsupport::At("2025-03-05T00:00:00Z")));

  // Blank stable and previous ids are left out, not stored empty.
  EncryptionKeyAssertion local = build("  ", " ");
  EXPECT_FALSE(local.identity_stable_id);
  EXPECT_FALSE(local.previous_encryption_key_id);
  // The did:key is padded to show that the caller's side is trimmed. The check time issued_ is
  // 0.654321 s after created_at, so a record verifies at its own moment of issue.
  EXPECT_TRUE(VerifyEncryptionKeyAssertion(&local, " " + did_ + " ", "", issued_));

  // The zero time means now.
  auto now_built =
      BuildEncryptionKeyAssertion(key_, did_, "", enc_.public_key, "", base::SysTime{}).value();
  // The clock is read again after the build, and created_at was rounded down, so unless the clock
  // is set back the record does not lie in the future.
  EXPECT_TRUE(VerifyEncryptionKeyAssertion(&now_built, did_, "", base::SystemNow()));
}

TEST_F(AssertionTest, BuildRefusals) {
  EXPECT_EQ(
      BuildEncryptionKeyAssertion("", did_, "", enc_.public_key, "", issued_).error().Message(),
      "signing key is required");
  EXPECT_EQ(
      BuildEncryptionKeyAssertion(key_, " ", "", enc_.public_key, "", issued_).error().Message(),
      "identity did:key is required");
  // A well-formed did:key of another identity, so only the comparison with the derived one can
  // refuse it. The message names the given did:key first and the derived one second.
  std::string other = ComputeDIDKey(Ed25519PublicKeyOf(signingKey('b')));
  EXPECT_EQ(
      BuildEncryptionKeyAssertion(key_, other, "", enc_.public_key, "", issued_).error().Message(),
      "identity did:key " + other + " does not match signing key " + did_);
  // The signing key and did:key are right here, so the call gets as far as the key id, whose size
  // check refuses the 5 bytes.
  EXPECT_EQ(BuildEncryptionKeyAssertion(key_, did_, "", "short", "", issued_).error().Message(),
            "encryption public key must be 32 bytes, got 5");
}

// The record is filled by hand with values such as "P" that no verifier would accept, because the
// payload function checks no content; it only selects, trims and orders members.
TEST_F(AssertionTest, SignedPayloadGoldenAndMemberRules) {
  EncryptionKeyAssertion a;
  a.operation = "publish_encryption_key";
  a.version = "telvo-e2ee-key-v1";
  a.identity_did = "did:key:zA";
  // The stable id and the custody carry blanks on both sides, and the expected text has them
  // without.
  a.identity_stable_id = " did:vrel:X ";
  a.custody = " self ";
  a.encryption_key_id = "sha256:K";
  a.encryption_public_key = "P";
  a.algorithm = "x25519";
  a.created_at = "2025-01-01T00:00:00Z";
  a.not_before = "2025-01-01T00:00:00Z";
  a.expires_at = "2025-04-01T00:00:00Z";
  // Set so that a payload which took in the signature would differ from the expected text.
  a.signature = "S";
  const std::string golden =
      R"({"algorithm":"x25519","created_at":"2025-01-01T00:00:00Z","custody":"self",)"
      R"("encryption_key_id":"sha256:K","encryption_public_key":"P",)"
      R"("expires_at":"2025-04-01T00:00:00Z","identity_did":"did:key:zA",)"
      R"("identity_stable_id":"did:vrel:X","not_before":"2025-01-01T00:00:00Z",)"
      R"("operation":"publish_encryption_key","version":"telvo-e2ee-key-v1"})";
  EXPECT_EQ(encryptionAssertionSignedPayload(&a).value(), golden);

  // An empty previous id signs like an absent one; a present one enters trimmed.
  a.previous_encryption_key_id = "";
  EXPECT_EQ(encryptionAssertionSignedPayload(&a).value(), golden);
  a.previous_encryption_key_id = " sha256:P ";
  EXPECT_NE(encryptionAssertionSignedPayload(&a).value().find(
                R"("previous_encryption_key_id":"sha256:P")"),
            std::string::npos);

  // A present empty stable id is signed; an absent one is not; blank custody is left out.
  a.previous_encryption_key_id.reset();
  a.identity_stable_id = "";
  a.custody = "  ";
  std::string payload = encryptionAssertionSignedPayload(&a).value();
  EXPECT_NE(payload.find(R"("identity_stable_id":"")"), std::string::npos);
  // Searching for the bare word is enough, as no other member name or value in this record
  // contains it.
  EXPECT_EQ(payload.find("custody"), std::string::npos);
  a.identity_stable_id.reset();
  EXPECT_EQ(encryptionAssertionSignedPayload(&a).value().find("identity_stable_id"),
            std::string::npos);

  EXPECT_EQ(encryptionAssertionSignedPayload(nullptr).error().Message(),
            "missing encryption key assertion");
}

// Each case spoils one thing in a valid record, in the order in which the verifier makes its
// checks. An error text that belongs to another case means that the checks were reordered or that
// one of them no longer refuses.
TEST_F(AssertionTest, EachVerificationCheckFailsAlone) {
  // Almost six days after the issue and well inside the window. The two cases that move created_at
  // or not_before to 00:00:01Z put them one second after this time.
  const base::SysTime check = testsupport::At("2025-03-10T00:00:00Z");
  EncryptionKeyAssertion good = build(stable_);
  // Without this, a record that was bad from the start could make the cases below fail for the
  // wrong reason.
  ASSERT_TRUE(VerifyEncryptionKeyAssertion(&good, did_, stable_, check));
  std::string other_key = signingKey('b');
  std::string other_did = ComputeDIDKey(Ed25519PublicKeyOf(other_key));

  using Mutate = std::function<void(EncryptionKeyAssertion&)>;
  // Wraps a change so that the record is signed again with key_ afterwards. The signature then
  // fits the changed record, and only the check named by the case can refuse it. The change is
  // captured by value, since the returned function is called after this one has ended.
  auto resign = [&](Mutate m) {
    return [this, m](EncryptionKeyAssertion& a) {
      m(a);
      ASSERT_TRUE(SignEncryptionKeyAssertion(&a, key_));
    };
  };
  struct Case {
    const char* name;
    // Null where the record stays as built and the fault lies in the did:key, stable id or time
    // that the caller passes. The cases about the signature change the record without resign,
    // since there the signature itself has to be wrong.
    Mutate mutate;
    std::string did, stable;
    // The expired case uses the exact instant of expires_at, which already lies outside the
    // window.
    base::SysTime when;
    // A text that ends in ": " is only the beginning of the message. One such case adds "=" to the
    // 43-character public key: that is the usual padded form of 32 bytes, and it is still refused.
    std::string want;
  } cases[] = {
      {"operation", resign([](auto& a) { a.operation = "publish"; }), did_, stable_, check,
       "encryption key assertion operation=\"publish\""},
      {"version with trailing blank", resign([](auto& a) { a.version += " "; }), did_, stable_,
       check, "unsupported encryption key assertion version \"telvo-e2ee-key-v1 \""},
      {"algorithm", resign([](auto& a) { a.algorithm = "X25519"; }), did_, stable_, check,
       "unsupported encryption key algorithm \"X25519\""},
      {"custody", resign([](auto& a) { a.custody = " hosted "; }), did_, stable_, check,
       "unsupported encryption key custody \" hosted \""},
      {"identity did", nullptr, other_did, stable_, check,
       "encryption key assertion identity_did does not match current did:key"},
      {"stable id differs", nullptr, did_, "did:vrel:other", check,
       "encryption key assertion identity_stable_id does not match did:vrel"},
      {"stable id absent but expected", resign([](auto& a) { a.identity_stable_id.reset(); }), did_,
       stable_, check, "encryption key assertion identity_stable_id does not match did:vrel"},
      {"local identity with stable id", nullptr, did_, " ", check,
       "local encryption key assertions must omit identity_stable_id"},
      {"local identity with empty stable id", resign([](auto& a) { a.identity_stable_id = ""; }),
       did_, "", check, "local encryption key assertions must omit identity_stable_id"},
      {"public key not base64", resign([](auto& a) { a.encryption_public_key += "="; }), did_,
       stable_, check, "decode encryption_public_key: "},
      {"public key short", resign([](auto& a) {
         // Valid base64 of 31 bytes, so decoding succeeds and the size check has to refuse it. The
         // key id no longer fits either, but it is compared only after the size.
         a.encryption_public_key = base::Base64Encode(std::string(31, 'k'), base::Base64::kStdRaw);
       }),
       did_, stable_, check, "encryption public key must be 32 bytes, got 31"},
      {"key id", resign([](auto& a) { a.encryption_key_id = "sha256:other"; }), did_, stable_,
       check, "encryption_key_id does not match encryption_public_key"},
      {"not_before", resign([](auto& a) { a.not_before = "soon"; }), did_, stable_, check,
       "invalid not_before: "},
      {"expires_at", resign([](auto& a) { a.expires_at = ""; }), did_, stable_, check,
       "invalid expires_at: empty timestamp"},
      {"created_at", resign([](auto& a) { a.created_at = "2025-13-01T00:00:00Z"; }), did_, stable_,
       check, "invalid created_at: "},
      {"window", resign([](auto& a) { a.expires_at = a.not_before; }), did_, stable_, check,
       "expires_at must be after not_before"},
      {"created in the future", resign([](auto& a) { a.created_at = "2025-03-10T00:00:01Z"; }),
       did_, stable_, check, "created_at must not be in the future"},
      {"not active", resign([](auto& a) { a.not_before = "2025-03-10T00:00:01Z"; }), did_, stable_,
       check, "encryption key assertion is not active yet"},
      {"expired", nullptr, did_, stable_, testsupport::At("2025-06-02T05:06:07Z"),
       "encryption key assertion is expired"},
      {"signature not base64", [](auto& a) { a.signature += "="; }, did_, stable_, check,
       "decode encryption key assertion signature: "},
      {"tampered after signing", [](auto& a) { a.created_at = "2025-03-04T05:06:08Z"; }, did_,
       stable_, check, "invalid encryption key assertion signature"},
      {"signed by another key",
       [&](auto& a) { ASSERT_TRUE(SignEncryptionKeyAssertion(&a, other_key)); }, did_, stable_,
       check, "invalid encryption key assertion signature"},
  };
  for (const auto& c : cases) {
    // A new copy for each case, so that no change carries over to the next.
    EncryptionKeyAssertion a = good;
    // Calling an empty std::function would throw std::bad_function_call.
    if (c.mutate) c.mutate(a);
    auto got = VerifyEncryptionKeyAssertion(&a, c.did, c.stable, c.when);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Message().starts_with(c.want))
        << c.name << ": " << got.error().Message();
    // The rest of such a message comes from the decoder or time parser. Its wording is not fixed
    // here, but there must be some.
    if (c.want.ends_with(": ")) {
      EXPECT_GT(got.error().Message().size(), c.want.size()) << c.name;
    }
  }
  EXPECT_EQ(VerifyEncryptionKeyAssertion(nullptr, did_, stable_, check).error().Message(),
            "missing encryption key assertion");
  // A did:key that cannot be decoded (but matches what the assertion names).
  EncryptionKeyAssertion bad_did = good;
  // The caller passes the same text, so the comparison of the two passes and the failure comes
  // only when the public key is extracted from it.
  bad_did.identity_did = "did:key:zzz";
  ASSERT_TRUE(SignEncryptionKeyAssertion(&bad_did, key_));
  EXPECT_TRUE(VerifyEncryptionKeyAssertion(&bad_did, "did:key:zzz", stable_, check)
                  .error()
                  .Message()
                  .starts_with("extract current did:key: "));
}

TEST_F(AssertionTest, WindowEdgesAndZeroTime) {
  EncryptionKeyAssertion a = build();
  // The blank stable id fits build() without arguments, which makes a local record.
  auto verify = [&](base::SysTime t) { return VerifyEncryptionKeyAssertion(&a, did_, "", t); };
  EXPECT_TRUE(verify(testsupport::At("2025-03-04T05:06:07Z")));  // at not_before and created_at
  EXPECT_TRUE(verify(testsupport::At("2025-06-02T05:06:06Z")));  // one second before expiry
  EXPECT_FALSE(verify(testsupport::At("2025-06-02T05:06:07Z")));
  // One second before created_at and not_before, which are equal in a built record; the test of
  // created_at comes first and refuses it.
  EXPECT_FALSE(verify(testsupport::At("2025-03-04T05:06:06Z")));
  // Long expired: only the zero time skips the window.
  EXPECT_EQ(verify(testsupport::At("2035-01-01T00:00:00Z")).error().Message(),
            "encryption key assertion is expired");
  // The other checks still run at the zero time, the signature among them, so this also shows that
  // the record is sound apart from its age.
  EXPECT_TRUE(verify(base::SysTime{}));
}

TEST_F(AssertionTest, CustodyIsTrimmedAndHostedAccepted) {
  for (std::string custody : {" self ", "hosted_custodial", ""}) {
    EncryptionKeyAssertion a = build();
    a.custody = custody;
    // Needed because build() signed "self": hosted custody changes the payload, and empty custody
    // takes the member out of it.
    ASSERT_TRUE(SignEncryptionKeyAssertion(&a, key_));
    EXPECT_TRUE(VerifyEncryptionKeyAssertion(&a, did_, "", issued_)) << custody;
  }
  // " self " is signed as "self": the signature made over "self" still holds.
  EncryptionKeyAssertion a = build();
  a.custody = " self ";
  EXPECT_TRUE(VerifyEncryptionKeyAssertion(&a, did_, "", issued_));
  // Adding an empty previous id keeps the signature valid.
  a.previous_encryption_key_id = "";
  EXPECT_TRUE(VerifyEncryptionKeyAssertion(&a, did_, "", issued_));
}

TEST_F(AssertionTest, JSONRoundTripKeepsAbsentAndEmptyApart) {
  EncryptionKeyAssertion a = build();
  // The record is not signed again, since the JSON mapping does not look at the signature.
  a.identity_stable_id = "";
  nlohmann::json j = EncryptionKeyAssertionToJSON(a);
  EXPECT_TRUE(j.contains("identity_stable_id"));
  EXPECT_FALSE(j.contains("previous_encryption_key_id"));
  // Goes through text and back, so the comparison covers what a reader of the dumped record would
  // get. An empty stable id read as absent would make the two records unequal.
  EXPECT_EQ(EncryptionKeyAssertionFromJSON(nlohmann::json::parse(j.dump())).value(), a);

  a.custody = "";
  EXPECT_FALSE(EncryptionKeyAssertionToJSON(a).contains("custody"));
  // Members missing from the text are no error for the reader; whether a record is complete shows
  // only in VerifyEncryptionKeyAssertion.
  auto parsed = EncryptionKeyAssertionFromJSON(
      nlohmann::json::parse(R"({"identity_stable_id":null,"extra":1,"operation":"x"})"));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->identity_stable_id);
  EXPECT_EQ(parsed->operation, "x");
  // A number where text is expected is refused, not converted to "2".
  EXPECT_FALSE(EncryptionKeyAssertionFromJSON(nlohmann::json::parse(R"({"version":2})")));
  EXPECT_FALSE(EncryptionKeyAssertionFromJSON(nlohmann::json::parse("[]")));
}

// The form carried inside other records: keys in sorted order, unset optionals and an empty
// custody left out.
TEST(AssertionWireTest, CarriedFormText) {
  // The operation, the version and the one-year lifetime would not pass the verifier; the mapping
  // carries them unchanged, as it does not judge content.
  EncryptionKeyAssertion a{.operation = "publish",
                           .version = "2",
                           .identity_did = "did:key:zA",
                           .identity_stable_id = "",
                           .custody = "",
                           .encryption_key_id = "sha256:k",
                           .encryption_public_key = "cHVi",
                           .algorithm = "x25519",
                           .created_at = "2024-03-02T00:00:00Z",
                           .not_before = "2024-03-02T00:00:00Z",
                           .expires_at = "2025-03-02T00:00:00Z",
                           .previous_encryption_key_id = std::nullopt,
                           .signature = "c2ln"};
  // Unlike the signed payload, this form includes the signature. The empty stable id is kept as
  // "", while the empty custody is gone.
  EXPECT_EQ(ToJSON(a).dump(), R"({"algorithm":"x25519","created_at":"2024-03-02T00:00:00Z",)"
                              R"("encryption_key_id":"sha256:k","encryption_public_key":"cHVi",)"
                              R"("expires_at":"2025-03-02T00:00:00Z","identity_did":"did:key:zA",)"
                              R"("identity_stable_id":"","not_before":"2024-03-02T00:00:00Z",)"
                              R"("operation":"publish","signature":"c2ln","version":"2"})");
  a.custody = "self";
  a.previous_encryption_key_id = "sha256:old";
  // Compared once more with custody and the previous id set, so the two ways to JSON must also
  // agree on members that can be left out.
  EXPECT_EQ(ToJSON(a).dump(), EncryptionKeyAssertionToJSON(a).dump());
  EXPECT_NE(ToJSON(a).dump().find(R"("created_at":"2024-03-02T00:00:00Z","custody":"self",)"),
            std::string::npos);
}

TEST(ParseContractTimeTest, TrimsAndAcceptsFractions) {
  // The half second is kept: the parser does not cut to whole seconds as the builder does.
  EXPECT_EQ(parseContractTime(" 2025-01-01T00:00:00.5Z ").value(),
            testsupport::At("2025-01-01T00:00:00Z") + std::chrono::milliseconds(500));
  // 02:00 at offset +02:00 is midnight UTC, so the offset is subtracted and times compare as
  // instants, not as text.
  EXPECT_EQ(parseContractTime("2025-01-01T02:00:00+02:00").value(),
            testsupport::At("2025-01-01T00:00:00Z"));
  EXPECT_EQ(parseContractTime("  ").error().Message(), "empty timestamp");
  EXPECT_FALSE(parseContractTime("yesterday"));
}

// The builder signs the payload written out here member by member (the custody it sets, the
// stable id and previous id trimmed).
TEST_F(AssertionTest, BuilderSignsTheLiteralPayload) {
  EncryptionKeyAssertion a = build(" " + stable_ + " ", " sha256:old ");
  // Written out instead of calling encryptionAssertionSignedPayload, because a mistake in that
  // function would be shared by signer and verifier and cancel out. Only values that depend on the
  // keys are filled in.
  std::string payload =
      R"({"algorithm":"x25519","created_at":"2025-03-04T05:06:07Z","custody":"self",)"
      R"("encryption_key_id":")" +
      a.encryption_key_id + R"(","encryption_public_key":")" +
      base::Base64Encode(enc_.public_key, base::Base64::kStdRaw) +
      R"(","expires_at":"2025-06-02T05:06:07Z","identity_did":")" + did_ +
      R"(","identity_stable_id":")" + stable_ +
      R"(","not_before":"2025-03-04T05:06:07Z","operation":"publish_encryption_key",)"
      R"("previous_encryption_key_id":"sha256:old","version":"telvo-e2ee-key-v1"})";
  auto sig = base::Base64Decode(a.signature, base::Base64::kStdRaw);
  ASSERT_TRUE(sig.has_value());
  // Checks the signature straight against these bytes, so one wrong character, blank or key order
  // in the builder's payload fails; the expected payload is then printed.
  EXPECT_TRUE(Ed25519Verify(Ed25519PublicKeyOf(key_), payload, *sig)) << payload;
  // The key id: "sha256:" and the unpadded base64 of SHA-256 over a label line and the key.
  EXPECT_EQ(
      a.encryption_key_id,
      "sha256:" + base::Base64Encode(Sha256("telvo-e2ee-v2 encryption-key\n" + enc_.public_key),
                                     base::Base64::kStdRaw));
}

}  // namespace
}  // namespace vrelid
