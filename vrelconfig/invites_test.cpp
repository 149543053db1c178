/*
 * Covers invite files under a temporary home and invite tokens in memory. The file tests pin the
 * exact JSON, the mode, repeated deletion and the refusal of unsuitable ids. The token tests pin
 * the payload keys and the separate errors for bad base64, bad payload and missing values. The
 * last test checks the form of generated secrets and how they are compared.
 */
#include "vrelconfig/invites.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/strings.h"
#include "tests/support/scoped_env.h"
#include "vrelconfig/fs_util.h"

namespace vrelconfig {
namespace {

using testsupport::TempHome;

// The registry URL and the pending certificate are empty, so the round trip also shows which keys
// are left out. Tests change single members of their own copy.
TeamInvite sampleInvite() {
  return TeamInvite{.invite_id = "x",
                    .domain = "example.test",
                    .team_name = "backend",
                    .ephemeral = true,
                    .secret = "s3cret",
                    .registry_url = "",
                    .telvo_url = "https://svc.example.test",
                    .created_at = "2025-01-02T03:04:05Z",
                    .pending_certificate_id = ""};
}

TEST(InvitesTest, InviteFileRoundTrip) {
  TempHome home;
  TeamInvite inv = sampleInvite();
  ASSERT_TRUE(SaveTeamInvite(inv).has_value());
  EXPECT_EQ(home.dir().Read(".config/vrel/team-invites/x.json"),
            "{\n"
            "  \"invite_id\": \"x\",\n"
            "  \"domain\": \"example.test\",\n"
            "  \"team_name\": \"backend\",\n"
            "  \"ephemeral\": true,\n"
            "  \"secret\": \"s3cret\",\n"
            "  \"telvo_url\": \"https://svc.example.test\",\n"
            "  \"created_at\": \"2025-01-02T03:04:05Z\"\n"
            "}\n");
  EXPECT_EQ(home.dir().Mode(".config/vrel/team-invites/x.json"), 0600u);
  // The blanks around the id are trimmed before the file name is built, so this reads x.json.
  EXPECT_EQ(*LoadTeamInvite(" x "), inv);

  // The certificate an unfinished redemption left for the next one to revoke.
  inv.pending_certificate_id = "c-1";
  ASSERT_TRUE(SaveTeamInvite(inv).has_value());
  // The searched text runs to the closing brace, so it also proves that the new key comes last.
  EXPECT_NE(home.dir()
                .Read(".config/vrel/team-invites/x.json")
                .find("  \"created_at\": \"2025-01-02T03:04:05Z\",\n"
                      "  \"pending_certificate_id\": \"c-1\"\n}\n"),
            std::string::npos);
  EXPECT_EQ(*LoadTeamInvite("x"), inv);

  ASSERT_TRUE(DeleteTeamInvite("x").has_value());
  EXPECT_FALSE(home.dir().Exists(".config/vrel/team-invites/x.json"));
  // The file is already gone here, and deleting it again still succeeds.
  EXPECT_TRUE(DeleteTeamInvite("x").has_value());
  EXPECT_TRUE(IsNotExist(LoadTeamInvite("x").error()));

  // The id is acceptable and the file exists, so the failure comes from decoding: a number stands
  // where the secret must be a string.
  home.dir().Write(".config/vrel/team-invites/bad.json", "{\"secret\": 5}");
  auto bad = LoadTeamInvite("bad");
  ASSERT_FALSE(bad.has_value());
  const std::string prefix =
      "parse invite " + home.dir().Join(".config/vrel/team-invites/bad.json") + ": ";
  EXPECT_TRUE(bad.error().Message().starts_with(prefix)) << bad.error().Message();
}

TEST(InvitesTest, InviteIDsMustBeBareNames) {
  TempHome home;
  // Separators, parent references, blanks, an embedded NUL, a non-ASCII character and a terminal
  // escape sequence. The NUL case needs its length of 3, or the string would end after "a". The
  // "b" after \xae is added separately because a hex escape takes in every hex digit that follows,
  // and "b" is one.
  const std::string ids[] = {"a/b",
                             "../x",
                             "a\\b",
                             "",
                             "  ",
                             std::string("a\0b", 3),
                             std::string("a\xe2\x80\xae") + "b",
                             "a\x1b[2Jb",
                             ".."};
  for (const std::string& id : ids) {
    auto r = TeamInvitePath(id);
    ASSERT_FALSE(r.has_value()) << id;
    // The message quotes the id untrimmed, so the two-blank case shows both blanks.
    EXPECT_EQ(r.error().Message(), "invalid invite ID: " + base::Quote(id));
    TeamInvite inv = sampleInvite();
    inv.invite_id = id;
    EXPECT_FALSE(SaveTeamInvite(inv).has_value());
    EXPECT_FALSE(LoadTeamInvite(id).has_value());
    EXPECT_FALSE(DeleteTeamInvite(id).has_value());
  }
  // No refused save got as far as creating the state directory.
  EXPECT_FALSE(home.dir().Exists(".config"));
}

TEST(InvitesTest, TokenRoundTrip) {
  TeamInvite inv = sampleInvite();
  inv.registry_url = "https://registry.example.test";
  std::string token = *EncodeInviteToken(inv);
  // Blanks and a newline around a pasted token are tolerated.
  auto t = DecodeInviteToken("  " + token + "\n");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(*t, (TeamInviteToken{"x", "example.test", "backend", "s3cret",
                                 "https://registry.example.test", "https://svc.example.test"}));
  EXPECT_TRUE(InviteSecretMatches(inv.secret, t->secret));

  // Without URLs the payload carries only the four required keys, in order.
  inv.registry_url.clear();
  inv.telvo_url.clear();
  std::string bare = *EncodeInviteToken(inv);
  EXPECT_EQ(token.find('='), std::string::npos);
  EXPECT_EQ(*base::Base64Decode(bare, base::Base64::kURLRaw),
            R"({"i":"x","d":"example.test","t":"backend","s":"s3cret"})");
}

TEST(InvitesTest, TokenRefusals) {
  auto enc = [](const std::string& json) {
    return base::Base64Encode(json, base::Base64::kURLRaw);
  };
  // A missing "s" and, in the next check, an empty one end in the same error, because decoding
  // leaves both as an empty secret.
  EXPECT_EQ(
      DecodeInviteToken(enc(R"({"i":"x","d":"example.test","t":"backend"})")).error().Message(),
      "incomplete invite token");
  EXPECT_EQ(DecodeInviteToken(enc(R"({"i":"x","d":"e","t":"b","s":""})")).error().Message(),
            "incomplete invite token");
  // "{}" encodes to "e30"; the added "=" is padding, which the unpadded form refuses before any
  // JSON is parsed.
  EXPECT_TRUE(
      DecodeInviteToken(enc("{}") + "=").error().Message().starts_with("invalid invite token: "));
  EXPECT_TRUE(DecodeInviteToken(enc("not json"))
                  .error()
                  .Message()
                  .starts_with("invalid invite token payload: "));
  // Valid base64 and valid JSON, but "i" is a number, so it fails at field decoding with the
  // payload prefix.
  EXPECT_TRUE(DecodeInviteToken(enc(R"({"i":1,"d":"e","t":"b","s":"c"})"))
                  .error()
                  .Message()
                  .starts_with("invalid invite token payload: "));
}

TEST(InvitesTest, SecretsAreRandomURLSafeText) {
  std::string a = *GenerateInviteSecret();
  std::string b = *GenerateInviteSecret();
  EXPECT_NE(a, b);
  for (const std::string& s : {a, b}) {
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(
        s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
  }
  EXPECT_FALSE(InviteSecretMatches(a, b));
  // Two empty secrets are equal as text and still must not match.
  EXPECT_FALSE(InviteSecretMatches("", ""));
  // The first 31 of 32 characters are not enough: a prefix does not match.
  EXPECT_FALSE(InviteSecretMatches(a, a.substr(0, 31)));
}

}  // namespace
}  // namespace vrelconfig
