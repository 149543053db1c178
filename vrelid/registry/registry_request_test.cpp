/*
 * Tests the signing half of the registry request code by checking real signatures. A test signs
 * with a fixed key, reads the timestamp back from the returned headers, rebuilds the text that
 * should have been signed and verifies the signature over it. The canonical JSON text and the
 * parsing of the authorization header are also tested on their own.
 */
#include "vrelid/registry/registry_request.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "tests/support/fixtures.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/registry/internal/registry_request.h"

namespace vrelid {
namespace {

// Names are matched exactly, case included. A missing header gives "", which
// parseDIDKeyAuthorization then refuses, so verifiedSigner reports it.
std::string header(const RegistryHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

// Checks the Authorization header's signature over `payload` and returns the signer.
std::string verifiedSigner(const RegistryHeaders& headers, std::string_view payload) {
  std::string did, sig;
  EXPECT_TRUE(parseDIDKeyAuthorization(header(headers, "Authorization"), &did, &sig));
  // The public key comes from the header itself, so a pass shows that the named signer signed the
  // payload, not who that signer is. A test that cares compares the returned did:key with its own
  // key.
  auto pub = ExtractPublicKey(did);
  EXPECT_TRUE(pub.has_value());
  auto raw = base::Base64Decode(sig, base::Base64::kStdRaw);
  EXPECT_TRUE(raw.has_value()) << "signature must be unpadded standard base64: " << sig;
  EXPECT_TRUE(Ed25519Verify(*pub, payload, *raw));
  return did;
}

TEST(RegistrySigningTest, CanonicalRegistryJSONSortsKeysAndEscapesValuesOnly) {
  // The fields are listed out of order to show that the output is sorted.
  EXPECT_EQ(
      canonicalRegistryJSON({{"timestamp", "T"}, {"domain", "a.example"}, {"name", "x\"y\n"}}),
      R"({"domain":"a.example","name":"x\"y\n","timestamp":"T"})");
  EXPECT_EQ(canonicalRegistryJSON({}), "{}");
  // "<" stays raw and a control character gets the lower-case \u form.
  EXPECT_EQ(canonicalRegistryJSON({{"k", "<\x01>"}}), "{\"k\":\"<\\u0001>\"}");
}

TEST(RegistrySigningTest, NamespaceHeadersSignCanonicalDomainTrimmedExtrasAndTheirTimestamp) {
  std::string key = testsupport::TestKey(7);
  auto headers =
      signedNamespaceHeaders("  Example.COM. ", " create_team ", key, {{"name", "  Core Team "}});
  ASSERT_TRUE(headers.has_value()) << headers.error().Message();
  std::string ts = header(*headers, "X-TELVO-Timestamp");
  ASSERT_EQ(ts.size(), 20u) << ts;  // whole seconds, Z
  // The payload is rebuilt with the timestamp from the header, since the test cannot know which
  // second was signed. It passes only if header and signed text carry the same time.
  std::string payload = canonicalRegistryJSON({{"domain", "example.com"},
                                               {"name", "Core Team"},
                                               {"operation", "create_team"},
                                               {"timestamp", ts}});
  EXPECT_EQ(verifiedSigner(*headers, payload), didKeyOfPrivateKey(key));
}

TEST(RegistrySigningTest, AddressHeadersSignDomainNameOperationTimestamp) {
  std::string key = testsupport::TestKey(3);
  auto headers = signedAddressHeaders("Example.com", " Alice ", "register_address", key);
  ASSERT_TRUE(headers.has_value());
  std::string ts = header(*headers, "X-TELVO-Timestamp");
  // "Alice" keeps its capital while the domain is expected in lower case; lowering the name would
  // break the signature.
  verifiedSigner(*headers, canonicalRegistryJSON({{"domain", "example.com"},
                                                  {"name", "Alice"},
                                                  {"operation", "register_address"},
                                                  {"timestamp", ts}}));
}

TEST(RegistrySigningTest, SignedGetCoversTimestampMethodAndPathOnly) {
  std::string key = testsupport::TestKey(9);
  auto headers = signedPathHeaders("GET", "/v1/did/did:vrel:abc/full", key);
  ASSERT_TRUE(headers.has_value());
  std::string ts = header(*headers, "X-TELVO-Timestamp");
  // The text is spelled out instead of calling signedPathPayload, so a change to that function's
  // layout fails here.
  verifiedSigner(*headers, ts + "\nGET\n/v1/did/did:vrel:abc/full");
}

TEST(RegistrySigningTest, SigningWithoutAKeyFails) {
  EXPECT_FALSE(signedPathHeaders("GET", "/v1/x", "").has_value());
  EXPECT_FALSE(signedNamespaceHeaders("a.example", "register", "").has_value());
}

TEST(RegistrySigningTest, ParseDIDKeyAuthorizationNeedsThreeParts) {
  std::string did, sig;
  EXPECT_TRUE(parseDIDKeyAuthorization("DIDKey did:key:z6Mk abc", &did, &sig));
  EXPECT_EQ(did, "did:key:z6Mk");
  EXPECT_EQ(sig, "abc");
  // The cases are an empty header, a missing signature, another scheme and one part too many.
  for (const char* bad : {"", "DIDKey did:key:z6Mk", "Bearer did:key:z6Mk abc", "DIDKey a b c"}) {
    EXPECT_FALSE(parseDIDKeyAuthorization(bad, &did, &sig)) << bad;
  }
}

}  // namespace
}  // namespace vrelid
