// The stack's own signed layouts against texts written out by hand from the formats the clients
// sign. These are the texts the stack refuses a request over, so each must be exact.
#include "stack/signed_layouts.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/identity/encryption_key.h"

namespace stack::layouts {
namespace {

using json = nlohmann::json;

// nlohmann::json keeps object members sorted by name, so the order in which a case lists its
// values plays no part. The order in the wanted text has to come from the layout itself, which is
// why a layout with swapped members would show up here as a different text.
TEST(SignedLayoutsTest, EveryLayoutWritesItsMembersInOrder) {
  struct Case {
    // A pointer, because RegistryMutation hands back a pointer that is null for an operation word
    // it does not know. The other cases take the address of a layout with static storage, so both
    // kinds fit one table.
    const Layout* layout;
    // Members may be missing on purpose: what Write does with an absent value depends on the
    // member's Kind and When, and several cases are there for that.
    json values;
    // Compared byte for byte. A signature covers the exact text, so one added blank or one null in
    // place of a left-out member would make a good signature fail.
    std::string want;
  };
  // Besides order, the cases pin the rules for absent and blank values. The first log entry gives
  // no prev_entry_hash or previous_did_key and both appear as null, while register without
  // default_delivery_origin drops that member altogether. The blank custody and tenant texts are
  // dropped too, and an absent default_for_host is written as false. The list in
  // allowed_operations keeps the order it was given in: send_task stays ahead of cancel_task and
  // is not sorted.
  std::vector<Case> cases = {
      {&kTeamRequest,
       {{"timestamp", "T"}, {"team_id", "core:a.example"}, {"body_sha256", "ab"}},
       R"({"body_sha256":"ab","team_id":"core:a.example","timestamp":"T"})"},
      {&kIdentityRequest,
       {{"timestamp", "T"}, {"did_vrel", ""}, {"body_sha256", "ab"}},
       R"({"body_sha256":"ab","did_vrel":"","timestamp":"T"})"},
      {&kOnboardingRequest,
       {{"timestamp", "T"}, {"path", "/api/v1/x"}, {"method", "POST"}, {"body_sha256", "ab"}},
       R"({"body_sha256":"ab","method":"POST","path":"/api/v1/x","timestamp":"T"})"},
      {RegistryMutation("register"),
       {{"domain", "a.example"}, {"operation", "register"}, {"timestamp", "T"}},
       R"({"domain":"a.example","operation":"register","timestamp":"T"})"},
      {RegistryMutation("register"),
       {{"domain", "a.example"},
        {"operation", "register"},
        {"timestamp", "T"},
        {"default_delivery_origin", "https://d.example"}},
       R"({"default_delivery_origin":"https://d.example","domain":"a.example",)"
       R"("operation":"register","timestamp":"T"})"},
      {RegistryMutation("set_team_visibility"),
       {{"domain", "a.example"},
        {"operation", "set_team_visibility"},
        {"team_name", "core"},
        {"visibility", "public"},
        {"timestamp", "T"}},
       R"({"domain":"a.example","operation":"set_team_visibility","team_name":"core",)"
       R"("timestamp":"T","visibility":"public"})"},
      {RegistryMutation("revoke_certificate"),
       {{"domain", "a.example"},
        {"operation", "revoke_certificate"},
        {"team_name", "core"},
        {"certificate_id", "c1"},
        {"timestamp", "T"}},
       R"({"certificate_id":"c1","domain":"a.example","operation":"revoke_certificate",)"
       R"("team_name":"core","timestamp":"T"})"},
      {RegistryMutation("register_address"),
       {{"domain", "a.example"},
        {"name", "bob"},
        {"operation", "register_address"},
        {"timestamp", "T"}},
       R"({"domain":"a.example","name":"bob","operation":"register_address","timestamp":"T"})"},
      {&kDidLogEntry,
       {{"authorized_by", "did:key:zA"},
        {"did_vrel", "did:vrel:V"},
        {"new_did_key", "did:key:zA"},
        {"operation", "register_did"},
        {"seq", 1},
        {"state_hash", "ab"},
        {"timestamp", "2025-01-01T00:00:00Z"}},
       R"({"authorized_by":"did:key:zA","did_vrel":"did:vrel:V","new_did_key":"did:key:zA",)"
       R"("operation":"register_did","prev_entry_hash":null,"previous_did_key":null,"seq":1,)"
       R"("state_hash":"ab","timestamp":"2025-01-01T00:00:00Z"})"},
      {&kDidLogEntry,
       {{"authorized_by", "did:key:zA"},
        {"did_vrel", "did:vrel:V"},
        {"new_did_key", "did:key:zB"},
        {"operation", "rotate_key"},
        {"prev_entry_hash", "ff"},
        {"previous_did_key", ""},
        {"seq", 12},
        {"state_hash", "cd"},
        {"timestamp", "T"}},
       R"({"authorized_by":"did:key:zA","did_vrel":"did:vrel:V","new_did_key":"did:key:zB",)"
       R"("operation":"rotate_key","prev_entry_hash":"ff","previous_did_key":"","seq":12,)"
       R"("state_hash":"cd","timestamp":"T"})"},
      {&kClaimIdentity,
       {{"operation", "claim_identity_address"},
        {"domain", "example.com"},
        {"address_name", "alice"},
        {"did_vrel", "did:vrel:V"},
        {"current_did_key", "did:key:zK"},
        {"registry_url", "https://r.example"},
        {"timestamp", "T"},
        {"dry_run", false},
        {"identity_custody", "self"}},
       R"({"address_name":"alice","current_did_key":"did:key:zK","did_vrel":"did:vrel:V",)"
       R"("domain":"example.com","dry_run":false,"identity_custody":"self",)"
       R"("operation":"claim_identity_address","registry_url":"https://r.example","timestamp":"T"})"},
      {&kClaimNamespace,
       {{"operation", "claim_identity_address"},
        {"domain", "example.com"},
        {"address_name", "alice"},
        {"did_vrel", "did:vrel:V"},
        {"current_did_key", "did:key:zK"},
        {"registry_url", "https://r.example"},
        {"timestamp", "T"},
        {"dry_run", true},
        {"identity_proof_hash", "sha256:H"},
        {"namespace_custody", "hosted_custodial"}},
       R"({"address_name":"alice","current_did_key":"did:key:zK","did_vrel":"did:vrel:V",)"
       R"("domain":"example.com","dry_run":true,"identity_proof_hash":"sha256:H",)"
       R"("namespace_custody":"hosted_custodial","operation":"claim_identity_address",)"
       R"("registry_url":"https://r.example","timestamp":"T"})"},
      {&kCertificate,
       {{"alias", "amy"},
        {"certificate_id", "c"},
        {"identity_scope", "global"},
        {"issued_at", "2024"},
        {"member_address", "d/amy"},
        {"member_did_key", "did:key:zM"},
        {"member_did_vrel", "did:vrel:v"},
        {"team_did_key", "did:key:zT"},
        {"team_id", "t:d"},
        {"version", 1}},
       R"({"alias":"amy","certificate_id":"c","identity_scope":"global","issued_at":"2024",)"
       R"("member_address":"d/amy","member_did_key":"did:key:zM","member_did_vrel":"did:vrel:v",)"
       R"("team_did_key":"did:key:zT","team_id":"t:d","version":1})"},
      {&kLegacyCertificate,
       {{"alias", "a"},
        {"certificate_id", "c"},
        {"lifetime", "ephemeral"},
        {"issued_at", "2024"},
        {"member_address", ""},
        {"member_did_key", "did:key:zM"},
        {"member_did_vrel", ""},
        {"team_did_key", "did:key:zT"},
        {"team_id", "t:d"},
        {"version", 1}},
       R"({"alias":"a","certificate_id":"c","issued_at":"2024","lifetime":"ephemeral",)"
       R"("member_did_key":"did:key:zM","team_did_key":"did:key:zT","team_id":"t:d","version":1})"},
      {&kEncryptionKeyAssertion,
       {{"operation", "publish_encryption_key"},
        {"version", "telvo-e2ee-key-v1"},
        {"identity_did", "did:key:zA"},
        {"identity_stable_id", ""},
        {"custody", " "},
        {"encryption_key_id", "sha256:K"},
        {"encryption_public_key", "P"},
        {"algorithm", "x25519"},
        {"created_at", "t0"},
        {"not_before", "t0"},
        {"expires_at", "t1"},
        {"previous_encryption_key_id", "sha256:Old"}},
       R"({"algorithm":"x25519","created_at":"t0","encryption_key_id":"sha256:K",)"
       R"("encryption_public_key":"P","expires_at":"t1","identity_did":"did:key:zA",)"
       R"("identity_stable_id":"","not_before":"t0","operation":"publish_encryption_key",)"
       R"("previous_encryption_key_id":"sha256:Old","version":"telvo-e2ee-key-v1"})"},
      {&kA2ADelegation,
       {{"operation", "delegate_a2a_bridge"},
        {"delegation_id", "del:1"},
        {"allowed_operations", {"send_task", "receive_reply", "cancel_task", "serve_card"}},
        {"revoked_at", ""},
        {"status", "active"}},
       R"({"allowed_operations":["send_task","receive_reply","cancel_task","serve_card"],)"
       R"("delegation_id":"del:1","operation":"delegate_a2a_bridge","status":"active"})"},
      {&kA2APublication,
       {{"operation", "publish_a2a_route"}, {"tenant", "  "}, {"route_id", "alice"}},
       R"({"default_for_host":false,"operation":"publish_a2a_route","route_id":"alice"})"},
      {&kDidLogRestore,
       {{"timestamp", "2025-01-01T00:00:00Z"},
        {"did_vrel", "did:vrel:V"},
        {"operation", "restore_did_log"},
        {"head_entry_hash", "ab"}},
       R"({"did_vrel":"did:vrel:V","head_entry_hash":"ab","operation":"restore_did_log",)"
       R"("timestamp":"2025-01-01T00:00:00Z"})"},
      {&kKeyRenewalConsent,
       {{"team_id", "default:local"},
        {"alias", "gail"},
        {"previous_certificate_id", "c1"},
        {"previous_member_did_key", "did:key:zOld"},
        {"new_member_did_key", "did:key:zNew"},
        {"operation", "consent_key_renewal"}},
       R"({"alias":"gail","new_member_did_key":"did:key:zNew","operation":"consent_key_renewal",)"
       R"("previous_certificate_id":"c1","previous_member_did_key":"did:key:zOld",)"
       R"("team_id":"default:local"})"},
  };
  // The ASSERT checks end the whole test at the first failure, so the cases after it do not run. A
  // text that merely differs is an EXPECT, and the loop goes on to the next case.
  for (const auto& c : cases) {
    // Must come before the dereference below: a word missing from RegistryMutation would otherwise
    // crash the test. The wanted text is printed because a null layout has no name to show.
    ASSERT_NE(c.layout, nullptr) << c.want;
    auto got = Write(*c.layout, c.values);
    // Reading the text out of a failed result is undefined, so the test has to stop here on an
    // error.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.layout->name;
  }
  // A word without a layout gives null and not some default layout, so a caller has to test the
  // pointer before handing it to Write.
  EXPECT_EQ(RegistryMutation("rename_team"), nullptr);
  // The %2F must come through untouched. Decoding it to a slash would give a path other than the
  // one the client signed, and the signature would no longer match.
  EXPECT_EQ(SignedGet("T", "GET", "/v1/did/did:vrel:a%2Fb/full"),
            "T\nGET\n/v1/did/did:vrel:a%2Fb/full");
}

TEST(SignedLayoutsTest, TheTwoEscapingsDifferOnlyWhereTheFormatsDo) {
  // After the short escapes, the two control characters and U+2028/U+2029 come three kinds of
  // broken UTF-8: a lone FF, a three-byte sequence cut off after E2 80, and C0 AF, an overlong
  // form of the slash. That makes 1 + 2 + 2 = 5 replacements, and the x after the cut-off sequence
  // must survive between the third and the fourth.
  const std::string odd =
      "q\"b\\\b\f\n\r\t\x01\x1f<>&\xe2\x80\xa8\xe2\x80\xa9\xff\xe2\x80x\xc0\xaf";
  // The line separators stay raw here and each bad byte becomes the three bytes EF BF BD. did_vrel
  // is not given and is still written, as an empty text.
  EXPECT_EQ(
      Write(kDidState, json{{"current_did_key", odd}}).value(),
      "{\"current_did_key\":\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f<>&"
      "\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd\","
      "\"did_vrel\":\"\"}")
      << "fixed-field escaping";
  json general{{"body_sha256", odd}, {"team_id", "t"}, {"timestamp", "T"}};
  // Up to the separators the wanted text equals the one above. From there on, the general escaping
  // writes six-character escapes in plain ASCII where the fixed one writes raw bytes.
  EXPECT_EQ(Write(kTeamRequest, general).value(),
            "{\"body_sha256\":\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f<>&"
            "\\u2028\\u2029\\ufffd\\ufffd\\ufffdx\\ufffd\\ufffd\",\"team_id\":\"t\","
            "\"timestamp\":\"T\"}");
  // Four-byte characters pass; a surrogate and a code point above U+10FFFF do not.
  EXPECT_EQ(
      Write(kTeamRequest, json{{"team_id", "\xf0\x9f\x98\x80\xed\xa0\x80\xf4\x90\x80\x80"}})
          .value(),
      "{\"body_sha256\":\"\",\"team_id\":\"\xf0\x9f\x98\x80\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"
      "\\ufffd\\ufffd\",\"timestamp\":\"\"}");
}

TEST(SignedLayoutsTest, WrongTypesAndUnknownMembersAreReported) {
  // A number sent as text is refused, not converted: "1" and 1 would otherwise sign as the same
  // bytes.
  EXPECT_FALSE(Write(kDidLogEntry, json{{"seq", "1"}}).has_value());
  // The other two members are absent, but that is not what fails: the escaping test writes this
  // same layout from team_id alone. Only the number in place of a text is left as the cause.
  EXPECT_FALSE(Write(kTeamRequest, json{{"team_id", 7}}).has_value());
  EXPECT_FALSE(Write(kClaimIdentity, json{{"dry_run", "true"}}).has_value());
  // The value is an array as the layout asks, so this refusal shows that the elements are checked
  // as well.
  EXPECT_FALSE(Write(kA2ADelegation, json{{"allowed_operations", {1}}}).has_value());
  EXPECT_EQ(UnknownMember(kA2APublication, json{{"route_id", "a"}, {"extra", 1}}), "extra");
  // Only members the layout does not know are reported. This object lacks operation and others
  // that the layout does name, and that is no finding here.
  EXPECT_EQ(UnknownMember(kA2APublication, json{{"route_id", "a"}}), std::nullopt);
}

TEST(SignedLayoutsTest, StateHashIsTheHashOfTheStateText) {
  // SHA-256 of {"current_did_key":"did:key:zK","did_vrel":"did:vrel:V"}.
  EXPECT_EQ(DidStateHash("did:vrel:V", "did:key:zK"),
            Sha256Hex(R"({"current_did_key":"did:key:zK","did_vrel":"did:vrel:V"})"));
  // Both sides of the check above go through Sha256Hex and would agree even if it computed
  // something else. A digest written out in full ties it to real SHA-256 in lower-case hex.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SignedLayoutsTest, StableIDIsTheBase58OfTheKeyHashPrefix) {
  // The public key of the first Ed25519 test vector of RFC 8032; the expected text was worked
  // out apart from this code (SHA-256, first 20 bytes, base58btc).
  std::string key;
  // StableIDOf takes the 32 raw bytes, so the 64 hex digits are decoded first; hashing the digits
  // themselves would give another identifier. The test stops if decoding fails, since the
  // comparison below would then be about the wrong bytes.
  ASSERT_TRUE(
      base::HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", &key));
  EXPECT_EQ(StableIDOf(key), "did:vrel:UU7vp1MiYgmGysytAnPhkNsFuu4");
}

TEST(SignedLayoutsTest, IssuedCertificatesVerifyAndTamperingIsRefused) {
  // A fixed seed gives the same team key on each run, so a failure can be repeated.
  std::string team = vrelid::Ed25519PrivateKeyFromSeed(std::string(32, '\x05')).value();
  // Two arguments are deliberately not in their final form: the did:vrel has blanks around it and
  // the scope is the word "persistent". Both must be brought into form by the time the certificate
  // is read back.
  auto header = IssueCertificateHeader(team, "core:a.example", "did:key:zM", " did:vrel:V ", "",
                                       "amy", "persistent");
  ASSERT_TRUE(header.has_value()) << header.error().Message();
  auto cert = VerifyCertificateHeader(*header);
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  EXPECT_EQ(cert->identity_scope, "global");
  EXPECT_EQ(cert->member_did_vrel, "did:vrel:V");
  // The caller never passes the team's did:key. It has to be derived from the private key, or the
  // certificate would name a key other than its signer's.
  EXPECT_EQ(cert->team_did_key, vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(team)));

  json j = json::parse(base::Base64Decode(*header).value());
  // The signature stays as issued while a signed member changes, so the payload rebuilt from the
  // fields is no longer the one that was signed.
  j["alias"] = "bob";
  EXPECT_FALSE(VerifyCertificateHeader(base::Base64Encode(j.dump())).has_value());
  // The alias goes back to its signed value so that the scope is the only thing wrong in the next
  // check. Without this, the old alias change alone would explain the refusal.
  j["alias"] = "amy";
  // "team" is neither "global" nor "local", and it is not the scope that was signed either.
  j["identity_scope"] = "team";
  EXPECT_FALSE(VerifyCertificateHeader(base::Base64Encode(j.dump())).has_value());
}

// An assertion signed by its identity but publishing a key no agreement can use (a point of
// small order, a non-canonical encoding) is refused whatever else holds.
TEST(SignedLayoutsTest, EncryptionKeyAssertionsWithUnusableKeysAreRefused) {
  std::string signer = vrelid::Ed25519PrivateKeyFromSeed(std::string(32, '\x07')).value();
  // Derived from the key that signs, so identity and signature agree in each case and only the
  // published key can be the reason for a refusal.
  std::string did = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(signer));
  // EXPECT and not ASSERT, because a googletest ASSERT returns without a value and cannot be used
  // in a function that returns a string. A mistyped constant still fails the test.
  auto hex = [](const char* h) {
    std::string out;
    EXPECT_TRUE(base::HexDecode(h, &out)) << h;
    return out;
  };
  struct Case {
    const char* name;
    // The raw key bytes, held in a std::string because they may contain zero bytes, at which a C
    // string would end.
    std::string key;
    const char* want;  // part of the refusal; empty when accepted
  } cases[] = {
      {"usable", vrelid::X25519GenerateKeypair().value().public_key, ""},
      {"all zero", std::string(32, '\0'), "low order point"},
      {"order 8", hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
       "low order point"},
      {"the field prime", hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
       "not below the field prime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The builder is expected to sign an unusable key without complaint, which the ASSERT below
    // relies on. The refusal therefore has to come from CheckEncryptionKeyAssertion.
    auto assertion = vrelid::BuildEncryptionKeyAssertion(signer, did, "", c.key, "", {});
    ASSERT_TRUE(assertion.has_value()) << assertion.error().Message();
    // The time is read after the assertion was built. The usable case passes with the same steps,
    // which rules out the validity period as the reason the others are refused.
    std::string refusal = CheckEncryptionKeyAssertion(
        vrelid::EncryptionKeyAssertionToJSON(*assertion), did, "", base::SystemNow());
    // The text is compared by content; comparing the char pointers would not tell whether it is
    // empty.
    if (std::string(c.want).empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find("encryption_public_key cannot be used"), std::string::npos) << refusal;
      // The cause matters, not just the refusal. The prime case is the little-endian form of 2^255
      // - 19: its lowest byte is ed, which is 256 - 19 = 237, and its top byte is 7f. In the field
      // that value equals zero, yet the wanted cause is the encoding, so the range complaint must
      // be the one reported for it.
      EXPECT_NE(refusal.find(c.want), std::string::npos) << refusal;
    }
  }
}

}  // namespace
}  // namespace stack::layouts
