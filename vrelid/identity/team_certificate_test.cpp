/*
 * Covers issuing, verifying and serialising team certificates with real Ed25519 keys made from
 * fixed seeds. The fixture supplies a team key pair, a member DID and two sources of certificates:
 * issue() for the current form, and legacyCertificateJSON() for the older one, which
 * SignTeamCertificateAt does not produce. The tests take these through files, headers and raw
 * JSON, then verify again to show that each trip keeps the signed bytes. Payloads and file text
 * are also compared literally, because a round trip alone would not notice a change made to writer
 * and reader together.
 */
#include "vrelid/identity/team_certificate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/base64.h"
#include "base/json.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"

namespace vrelid {
namespace {

namespace fs = std::filesystem;

// The keys are the same on each run, but certificate ids are generated, so expected texts splice
// in the id and signature from the certificate under test.
class TeamCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    team_priv_ = Ed25519PrivateKeyFromSeed(std::string(32, 't')).value();
    team_pub_ = Ed25519PublicKeyOf(team_priv_);
    // Nothing here signs with the member's key, so 32 arbitrary bytes serve as its public key.
    member_did_ = ComputeDIDKey(std::string(32, 'm'));
  }

  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Creates no directories, so callers write directly below dir_.
  void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // Uses a fixed issue time. The default did_vrel and address are non-empty, so both optional
  // members are in the payload unless a test clears them.
  TeamCertificate issue(std::string_view scope, std::string_view lifetime,
                        std::string_view did_vrel = "did:vrel:member",
                        std::string_view address = "acme.com/bob") {
    auto cert =
        SignTeamCertificateAt(team_priv_, "eng:acme.com", member_did_, did_vrel, address, "bob",
                              scope, lifetime, testsupport::At("2024-05-01T10:00:00Z"));
    EXPECT_TRUE(cert.has_value()) << cert.error().Message();
    return *cert;
  }

  // A certificate as an older issuer made it: legacy `lifetime` member and payload.
  std::string legacyCertificateJSON(std::string_view lifetime) {
    std::string team_did = ComputeDIDKey(team_pub_);
    // The two empty arguments keep member_did_vrel and member_address out of the payload, and the
    // JSON below has to omit them too for the signature to match.
    std::string payload =
        canonicalCertificatePayload("cid-1", "eng:acme.com", team_did, member_did_, "", "", "bob",
                                    lifetime, "2023-01-01T00:00:00Z", /*legacy=*/true);
    std::string sig =
        base::Base64Encode(Ed25519Sign(team_priv_, payload).value(), base::Base64::kStdRaw);
    // The JSON library orders these members its own way. That does not matter to the signature,
    // since verifying rebuilds the payload from the parsed fields.
    return nlohmann::json{{"version", 1},
                          {"certificate_id", "cid-1"},
                          {"team_id", "eng:acme.com"},
                          {"team_did_key", team_did},
                          {"member_did_key", member_did_},
                          {"alias", "bob"},
                          {"lifetime", lifetime},
                          {"issued_at", "2023-01-01T00:00:00Z"},
                          {"signature", sig}}
        .dump();
  }

  testsupport::TempDir tmp_{"vrelid-cert"};
  std::string dir_, team_priv_, team_pub_, member_did_;
};

TEST_F(TeamCertificateTest, CanonicalPayloadOrder) {
  // The arguments are not in output order: the expected text has its members sorted by name, with
  // version last. The quote inside the alias comes out escaped.
  EXPECT_EQ(canonicalCertificatePayload("c", "t:d", "did:key:zT", "did:key:zM", "did:vrel:v", "d/n",
                                        "al\"ias", "global", "2024", false),
            R"({"alias":"al\"ias","certificate_id":"c","identity_scope":"global",)"
            R"("issued_at":"2024","member_address":"d/n","member_did_key":"did:key:zM",)"
            R"("member_did_vrel":"did:vrel:v","team_did_key":"did:key:zT","team_id":"t:d",)"
            R"("version":1})");
  // With legacy set, lifetime takes the place of identity_scope and sorts after issued_at, while
  // the empty member_did_vrel and member_address disappear.
  EXPECT_EQ(canonicalCertificatePayload("c", "t:d", "did:key:zT", "did:key:zM", "", "", "a",
                                        "ephemeral", "2024", true),
            R"({"alias":"a","certificate_id":"c","issued_at":"2024","lifetime":"ephemeral",)"
            R"("member_did_key":"did:key:zM","team_did_key":"did:key:zT","team_id":"t:d",)"
            R"("version":1})");
}

TEST_F(TeamCertificateTest, IssueVerifyAndFileRoundTrip) {
  // With no scope given, the lifetime decides, and "persistent" becomes "global".
  TeamCertificate cert = issue("", "persistent");
  EXPECT_EQ(cert.version, 1);
  EXPECT_EQ(cert.identity_scope, "global");
  EXPECT_EQ(cert.lifetime, "persistent");
  EXPECT_EQ(cert.team_did_key, ComputeDIDKey(team_pub_));
  EXPECT_EQ(cert.issued_at, "2024-05-01T10:00:00Z");
  // A UUID in text form is 32 hex digits and 4 hyphens.
  EXPECT_EQ(cert.certificate_id.size(), 36u);
  // Signed over the current form, with identity_scope.
  std::string payload = canonicalCertificatePayload(
      cert.certificate_id, cert.team_id, cert.team_did_key, cert.member_did_key,
      cert.member_did_vrel, cert.member_address, cert.alias, "global", cert.issued_at, false);
  // Checked against the current-form payload directly, because VerifyTeamCertificate would also
  // accept a legacy signature and could not tell which one was made.
  EXPECT_TRUE(Ed25519Verify(team_pub_, payload,
                            base::Base64Decode(cert.signature, base::Base64::kStdRaw).value()));
  EXPECT_TRUE(VerifyTeamCertificate(&cert, team_pub_).has_value());

  // The team-certs directory does not exist yet, so saving has to create it.
  std::string path = dir_ + "/team-certs/eng.json";
  ASSERT_TRUE(SaveTeamCertificate(path, cert).has_value());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Comparing the whole file fixes the member order, the two-space indent and the final newline.
  // There is no lifetime member: the current form writes the scope only.
  EXPECT_EQ(read(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"certificate_id\": \"" +
                cert.certificate_id +
                "\",\n"
                "  \"team_id\": \"eng:acme.com\",\n"
                "  \"team_did_key\": \"" +
                cert.team_did_key +
                "\",\n"
                "  \"member_did_key\": \"" +
                member_did_ +
                "\",\n"
                "  \"member_did_vrel\": \"did:vrel:member\",\n"
                "  \"member_address\": \"acme.com/bob\",\n"
                "  \"alias\": \"bob\",\n"
                "  \"identity_scope\": \"global\",\n"
                "  \"issued_at\": \"2024-05-01T10:00:00Z\",\n"
                "  \"signature\": \"" +
                cert.signature +
                "\"\n"
                "}\n");

  auto loaded = LoadTeamCertificate(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  // An issued certificate has this field empty while the parser fills it in; with that evened out,
  // the remaining fields must match exactly.
  cert.scope_wire_key = "identity_scope";
  EXPECT_EQ(*loaded, cert);
  EXPECT_TRUE(VerifyTeamCertificate(&*loaded, team_pub_).has_value());
}

TEST_F(TeamCertificateTest, IssueFailures) {
  // The key column only says whether a key is given; the loop puts the real team key in place of
  // "k".
  struct Case {
    std::string key, team, member, alias, scope, lifetime, want;
  } cases[] = {
      {"", "t:d", "m", "a", "global", "", "team signing key is required"},
      {"k", " ", "m", "a", "global", "", "team_id is required"},
      {"k", "t:d", "", "a", "global", "", "member_did_key is required"},
      {"k", "t:d", "m", "\t", "global", "", "alias is required"},
      {"k", "t:d", "m", "a", " ", "", "identity_scope is required"},
      {"k", "t:d", "m", "a", "team", "persistent",
       "identity_scope must be \"global\" or \"local\""},
  };
  // Each row breaks one requirement. The space and tab rows show that blank counts as missing, and
  // the last one that an invalid identity_scope is not passed over in favour of a valid lifetime.
  for (const auto& c : cases) {
    std::string key = c.key.empty() ? "" : team_priv_;
    auto r = SignTeamCertificate(key, c.team, c.member, "", "", c.alias, c.scope, c.lifetime);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(TeamCertificateTest, TamperedMembersFailVerification) {
  // Each change hits a signed field and leaves the scope valid, so the failure has to come from
  // the signature and not from an earlier check. Clearing member_address removes that member from
  // the payload. Setting the scope to "local" also fails in the legacy form, as the lifetime is
  // derived again as "ephemeral".
  std::function<void(TeamCertificate&)> changes[] = {
      [](auto& c) { c.alias = "mallory"; },
      [](auto& c) { c.team_id = "ops:acme.com"; },
      [](auto& c) { c.member_did_key = ComputeDIDKey(std::string(32, 'x')); },
      [](auto& c) { c.member_address = ""; },
      [](auto& c) { c.member_did_vrel = "did:vrel:other"; },
      [](auto& c) { c.identity_scope = "local"; },
      [](auto& c) { c.issued_at = "2024-05-01T10:00:01Z"; },
      [](auto& c) { c.certificate_id = "other"; },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    // Issued anew for each change, because the changes and the verification both modify the
    // certificate.
    TeamCertificate cert = issue("global", "");
    changes[i](cert);
    auto r = VerifyTeamCertificate(&cert, team_pub_);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error().Message(), "certificate signature verification failed") << i;
  }

  TeamCertificate cert = issue("global", "");
  cert.version = 2;  // not signed: every payload says 1
  EXPECT_TRUE(VerifyTeamCertificate(&cert, team_pub_).has_value());
  // A well-formed key of another team: the certificate names its own team key, yet only the key
  // passed in decides.
  std::string other_team =
      Ed25519PublicKeyOf(Ed25519PrivateKeyFromSeed(std::string(32, 'o')).value());
  EXPECT_FALSE(VerifyTeamCertificate(&cert, other_team).has_value());
}

TEST_F(TeamCertificateTest, VerifyInputErrors) {
  EXPECT_EQ(VerifyTeamCertificate(nullptr, team_pub_).error().Message(), "nil certificate");
  TeamCertificate cert = issue("local", "");
  // The key is tested before the signature is decoded, so the message is about the key.
  EXPECT_EQ(VerifyTeamCertificate(&cert, "").error().Message(), "nil team public key");

  TeamCertificate padded = cert;
  // The signature is stored unpadded, so even correct padding is refused, and as a decoding error
  // instead of a failed verification.
  padded.signature += "==";
  EXPECT_TRUE(VerifyTeamCertificate(&padded, team_pub_)
                  .error()
                  .Message()
                  .starts_with("decode certificate signature: "));

  TeamCertificate bad_scope = cert;
  // The lifetime still reads "ephemeral", but it is consulted only when identity_scope is blank.
  bad_scope.identity_scope = "team";
  EXPECT_EQ(VerifyTeamCertificate(&bad_scope, team_pub_).error().Message(),
            "certificate identity_scope is invalid");

  // A valid but unnormalised scope is normalised in place.
  TeamCertificate loud = cert;
  // The signature was made over "local". The payload is built after normalising, so this spelling
  // verifies, and the cleared lifetime is filled in again from the scope.
  loud.identity_scope = " LOCAL ";
  loud.lifetime = "";
  ASSERT_TRUE(VerifyTeamCertificate(&loud, team_pub_).has_value());
  EXPECT_EQ(loud.identity_scope, "local");
  EXPECT_EQ(loud.lifetime, "ephemeral");
}

TEST_F(TeamCertificateTest, LegacyCertificatesStayLegacy) {
  std::string path = dir_ + "/legacy.json";
  write(path, legacyCertificateJSON("ephemeral"));
  auto cert = LoadTeamCertificate(path);
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  EXPECT_EQ(cert->identity_scope, "local");
  EXPECT_EQ(cert->lifetime, "ephemeral");
  // Recorded on loading, since identity_scope and lifetime are both filled in by then and no
  // longer show which one was in the file.
  EXPECT_EQ(cert->scope_wire_key, "lifetime");
  // The current-form payload does not match this signature; the second attempt, over the legacy
  // form, does.
  ASSERT_TRUE(VerifyTeamCertificate(&*cert, team_pub_).has_value());

  // Written back by file and by header in the legacy form, and still verifiable.
  std::string saved = dir_ + "/saved.json";
  ASSERT_TRUE(SaveTeamCertificate(saved, *cert).has_value());
  std::string text = read(saved);
  // The saved member is derived from the normalised scope, "local", and has to come back as the
  // word that was signed.
  EXPECT_NE(text.find("\"lifetime\": \"ephemeral\""), std::string::npos) << text;
  EXPECT_EQ(text.find("identity_scope"), std::string::npos) << text;
  EXPECT_EQ(text.find("member_address"), std::string::npos) << text;  // empty: left out

  auto header = EncodeTeamCertificateHeader(*cert);
  ASSERT_TRUE(header.has_value());
  auto decoded = DecodeTeamCertificateHeader(*header);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  // The comparison includes scope_wire_key, so the decoded copy would again be written in the
  // legacy form.
  EXPECT_EQ(*decoded, *cert);
  std::string json = base::Base64Decode(*header).value();
  EXPECT_NE(json.find(R"("lifetime":"ephemeral")"), std::string::npos) << json;
  EXPECT_TRUE(VerifyTeamCertificate(&*decoded, team_pub_).has_value());

  // A second read of the rewritten file shows that saving changed nothing the signature depends
  // on.
  auto reloaded = LoadTeamCertificate(saved);
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_TRUE(VerifyTeamCertificate(&*reloaded, team_pub_).has_value());
}

TEST_F(TeamCertificateTest, CertificateWithoutScopeReadsAsLocal) {
  // Neither member: the scope normalises to "local", which the legacy payload spells
  // "ephemeral"; so a certificate signed over either verifies, one signed "global" does not.
  for (std::string signed_lifetime : {"ephemeral", "persistent"}) {
    auto j = nlohmann::json::parse(legacyCertificateJSON(signed_lifetime));
    // Removes the member but leaves the signature, which still covers the lifetime it was made
    // with.
    j.erase("lifetime");
    auto cert = ParseTeamCertificateJSON(j.dump());
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(cert->identity_scope, "local");
    // With no lifetime to mark it as legacy, the certificate counts as current form.
    EXPECT_EQ(cert->scope_wire_key, "identity_scope");
    // The derived lifetime is "ephemeral", so the rebuilt legacy payload equals the signed one in
    // the first round and differs in the second, where "persistent" was signed.
    EXPECT_EQ(VerifyTeamCertificate(&*cert, team_pub_).has_value(), signed_lifetime == "ephemeral")
        << signed_lifetime;
  }
}

TEST_F(TeamCertificateTest, HeaderFormEscapesHTMLAndRoundTrips) {
  // The team id and alias hold the characters that the JSON writer escapes specially: "&", "<",
  // ">" and U+2028.
  auto cert = SignTeamCertificateAt(team_priv_, "r&d:acme.com", member_did_, "", "", "<b>&co\u2028",
                                    "local", "", testsupport::At("2024-05-01T10:00:00Z"));
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  auto header = EncodeTeamCertificateHeader(*cert);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->size() % 4, 0u);  // padded standard base64
  std::string json = base::Base64Decode(*header, base::Base64::kStd).value();
  EXPECT_NE(json.find(R"("team_id":"r\u0026d:acme.com")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("alias":"\u003cb\u003e\u0026co\u2028")"), std::string::npos) << json;
  // None of the values contains a space, so finding one would mean the compact form had gained
  // separators.
  EXPECT_EQ(json.find(' '), std::string::npos) << json;
  EXPECT_TRUE(json.starts_with(R"({"version":1,"certificate_id":")")) << json;

  auto decoded = DecodeTeamCertificateHeader(*header);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_EQ(decoded->alias, "<b>&co\u2028");
  // Escaping belongs to the transport only: parsing restores the characters, and the payload is
  // rebuilt from the restored text.
  EXPECT_TRUE(VerifyTeamCertificate(&*decoded, team_pub_).has_value());

  EXPECT_TRUE(DecodeTeamCertificateHeader("not base64!")
                  .error()
                  .Message()
                  .starts_with("decode certificate header: "));
  // Valid base64 around valid JSON, but with a number as the alias, so the error comes from the
  // parsing stage.
  EXPECT_TRUE(DecodeTeamCertificateHeader(base::Base64Encode("{\"alias\": 5}"))
                  .error()
                  .Message()
                  .starts_with("parse certificate header: "));
}

TEST_F(TeamCertificateTest, LoadFailures) {
  std::string missing = dir_ + "/none.json";
  auto r = LoadTeamCertificate(missing);
  ASSERT_FALSE(r.has_value());
  // The read error is passed on unchanged, without the "parse certificate" prefix that the broken
  // files below receive.
  EXPECT_EQ(r.error().Message(), "open " + missing + ": no such file or directory");

  std::string broken = dir_ + "/broken.json";
  // In order: unfinished JSON, an array instead of an object, text where a number belongs, and a
  // fraction where an integer belongs.
  for (std::string text : {"{", "[]", R"({"version": "1"})", R"({"version": 1.5})"}) {
    write(broken, text);
    auto b = LoadTeamCertificate(broken);
    ASSERT_FALSE(b.has_value()) << text;
    EXPECT_TRUE(b.error().Message().starts_with("parse certificate " + broken + ": "))
        << b.error().Message();
  }
}

// Issuing signs the current-form payload, written out here member by member.
TEST_F(TeamCertificateTest, IssuingSignsTheCurrentFormPayload) {
  // The spaces around the DID and the address must be trimmed before signing, and the 0.9 seconds
  // dropped, not rounded up: the payload below says 10:00:00.
  auto cert = SignTeamCertificateAt(team_priv_, "eng:acme.com", member_did_, " did:vrel:V ",
                                    " acme.com/bob ", "bob", "", "persistent",
                                    testsupport::At("2024-05-01T10:00:00.9Z"));
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  std::string team_did = ComputeDIDKey(team_pub_);
  // Spelled out by hand instead of calling canonicalCertificatePayload. Signing and verifying
  // share that function, so a change to it would go unnoticed by a test that used it on both
  // sides.
  std::string payload = R"({"alias":"bob","certificate_id":")" + cert->certificate_id +
                        R"(","identity_scope":"global","issued_at":"2024-05-01T10:00:00Z",)"
                        R"("member_address":"acme.com/bob","member_did_key":")" +
                        member_did_ + R"(","member_did_vrel":"did:vrel:V","team_did_key":")" +
                        team_did + R"(","team_id":"eng:acme.com","version":1})";
  auto sig = base::Base64Decode(cert->signature, base::Base64::kStdRaw);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(Ed25519Verify(team_pub_, payload, *sig)) << payload;
}

}  // namespace
}  // namespace vrelid
