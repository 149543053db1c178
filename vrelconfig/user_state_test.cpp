/*
 * Exercises the user state functions against a temporary home directory, planting files by hand in
 * the current and older places and comparing returned values, exact messages and file bytes. The
 * cases cover path building, fallback to older keys, damaged key files and refused names. Where
 * fallback matters, the older file is planted first and the current one added later, so the same
 * load call is seen to change its source.
 */
#include "vrelconfig/user_state.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "vrelconfig/fs_util.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/crypto/pem.h"

namespace vrelconfig {
namespace {

using testsupport::TempHome;

// Builds the key file without going through the save functions, so that it can stand in for an
// older file and serve as an independent check of its bytes. The first 32 bytes of the private key
// are the seed.
std::string seedPEM(const std::string& private_key) {
  return vrelid::PemEncode(vrelid::kPrivateKeyPEMType, private_key.substr(0, 32));
}

TEST(UserStateTest, FoldersAndNormalizedDomains) {
  TempHome home;
  const std::string h = home.dir().path();
  EXPECT_EQ(*DefaultUserStateDir(), h + "/.config/vrel");
  EXPECT_EQ(*DefaultVRELIDStateDir(), h + "/.vrelid");
  EXPECT_EQ(*PathInUserState(), h + "/.config/vrel");
  EXPECT_EQ(*PathInUserState({"team-invites", "x.json"}), h + "/.config/vrel/team-invites/x.json");
  EXPECT_EQ(NormalizeDomain("  Example.TEST. "), "example.test");
  // One trailing dot is removed, not a run of them, so two dots leave one.
  EXPECT_EQ(NormalizeDomain("example.test.."), "example.test.");
  EXPECT_EQ(*ControllerKeyPath(" Example.Test. "), h + "/.vrelid/controllers/example.test.key");
  EXPECT_EQ(*TeamKeyPath("example.test", " Backend "),
            h + "/.vrelid/team-keys/example.test/backend.key");
}

TEST(UserStateTest, NoHome) {
  // The first check pins the message; the second shows that the failure travels up through the
  // path helpers to a load.
  testsupport::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(DefaultUserStateDir().error().Message(), "$HOME is not defined");
  EXPECT_FALSE(LoadTeamKey("example.test", "backend").has_value());
}

// A key in neither place is reported missing where it belongs now, not at the older place.
TEST(UserStateTest, MissingKeysNameTheirPlaceUnderVRELIDState) {
  TempHome home;
  const std::string h = home.dir().path();
  EXPECT_EQ(LoadTeamKey("example.test", "backend").error().Message(),
            "open " + h + "/.vrelid/team-keys/example.test/backend.key: no such file or directory");
  // A domain with a single label and no dot is a valid name, so this fails on the missing file and
  // not on parsing.
  EXPECT_EQ(LoadControllerKey("local").error().Message(),
            "open " + h + "/.vrelid/controllers/local.key: no such file or directory");
}

TEST(UserStateTest, ControllerKeyFallsBackToTheOlderPlace) {
  TempHome home;
  auto older = *vrelid::GenerateKeypair();
  // Only the older place is filled at first, so the checks up to the save can succeed only through
  // the fallback.
  home.dir().Write(".config/vrel/controllers/example.test.key", seedPEM(older.private_key));
  home.dir().Write(".config/vrel/controllers/example.test.yaml",
                   "domain: example.test\ncontroller_did: did:key:old\n");

  // The planted file has a lower-case name, so this also shows that the domain is normalised
  // before the lookup.
  EXPECT_TRUE(*ControllerKeyExists("Example.Test"));
  EXPECT_FALSE(*ControllerKeyExists("other.test"));
  EXPECT_EQ(*LoadControllerKey("example.test"), older.private_key);
  EXPECT_EQ(LoadControllerMeta("example.test")->controller_did, "did:key:old");

  // A second, different pair makes it visible which file a load used: once the current file
  // exists, its key must come back.
  auto fresh = *vrelid::GenerateKeypair();
  ASSERT_TRUE(SaveControllerKey("example.test", fresh.private_key).has_value());
  EXPECT_EQ(*LoadControllerKey("example.test"), fresh.private_key);
  EXPECT_EQ(home.dir().Mode(".vrelid/controllers/example.test.key"), 0600u);
  // Nothing is written to, or removed from, the older place.
  EXPECT_EQ(home.dir().Read(".config/vrel/controllers/example.test.key"),
            seedPEM(older.private_key));

  // The empty registry_url is deliberate: the expected text below shows that it is still written,
  // as a quoted empty string.
  ControllerMeta meta{.domain = "example.test",
                      .controller_did = "did:key:new",
                      .registry_url = "",
                      .created_at = "2025-01-02T03:04:05Z"};
  ASSERT_TRUE(SaveControllerMeta("example.test", meta).has_value());
  EXPECT_EQ(home.dir().Read(".vrelid/controllers/example.test.yaml"),
            "domain: example.test\ncontroller_did: did:key:new\nregistry_url: \"\"\n"
            "created_at: \"2025-01-02T03:04:05Z\"\n");
  // The comparison covers the whole struct, so a field dropped on either the write or the read
  // would show up here.
  EXPECT_EQ(*LoadControllerMeta("example.test"), meta);

  auto missing = LoadControllerMeta("other.test");
  ASSERT_FALSE(missing.has_value());
  // The kind of error must survive the fallback, since callers use it to tell absent metadata from
  // unreadable metadata.
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(UserStateTest, TeamKeyFallsBackAndDamagedNewFileWins) {
  TempHome home;
  auto older = *vrelid::GenerateKeypair();
  home.dir().Write(".config/vrel/team-keys/example.test/backend.key", seedPEM(older.private_key));
  EXPECT_TRUE(*TeamKeyExists("example.test", "Backend"));
  EXPECT_EQ(*LoadTeamKey("example.test", " BACKEND "), older.private_key);

  // A damaged file in the new place is refused; the older one is not consulted.
  home.dir().Write(".vrelid/team-keys/example.test/backend.key",
                   vrelid::PemEncode("ED25519 PUBLIC KEY", std::string(32, 'x')));
  // The older key planted above is still valid, so a load that fell back on a decoding error would
  // succeed and fail this check.
  EXPECT_EQ(LoadTeamKey("example.test", "backend").error().Message(),
            "unexpected team key PEM type");
}

TEST(UserStateTest, KeyFileRefusals) {
  TempHome home;
  struct Case {
    std::string content;
    const char* controller_msg;
    const char* team_msg;
  };
  // One row for each check in decodeKeyFile, in its order: no block, wrong type, then the right
  // type with 64 bytes where a 32-byte seed belongs.
  const Case cases[] = {
      {"not pem", "no PEM block in controller key", "no PEM block in team key"},
      {vrelid::PemEncode("EC PRIVATE KEY", std::string(32, 'x')),
       "unexpected controller key PEM type", "unexpected team key PEM type"},
      {vrelid::PemEncode(vrelid::kPrivateKeyPEMType, std::string(64, 'x')),
       "invalid controller key seed size", "invalid team key seed size"},
  };
  for (const Case& c : cases) {
    // The same content goes to both stores, because the two loaders share one decoder and should
    // differ only in the word in the message.
    home.dir().Write(".vrelid/controllers/example.test.key", c.content);
    home.dir().Write(".vrelid/team-keys/example.test/backend.key", c.content);
    EXPECT_EQ(LoadControllerKey("example.test").error().Message(), c.controller_msg);
    EXPECT_EQ(LoadTeamKey("example.test", "backend").error().Message(), c.team_msg);
  }
  EXPECT_EQ(SaveControllerKey("example.test", "").error().Message(), "nil controller key");
  EXPECT_EQ(SaveTeamKey("example.test", "backend", "").error().Message(), "nil team key");
  // A bare seed is refused on saving although it is what the file ends up holding: callers must
  // pass the full private key.
  EXPECT_EQ(SaveTeamKey("example.test", "backend", std::string(32, 'x')).error().Message(),
            "invalid team key size 32");
}

TEST(UserStateTest, NamesThatAreNotSingleFileNamesAreRefused) {
  TempHome home;
  auto key = *vrelid::GenerateKeypair();
  // The last entry needs its explicit length. Without it the string would stop at the NUL and
  // become "a", and the NUL would go untested.
  const std::string bad_domains[] = {"",    "  ",   ".",    "..",
                                     "a/b", "../x", "a\\b", std::string("a\0b", 3)};
  for (const std::string& d : bad_domains) {
    // The key is valid, so a refusal can only come from the name.
    auto r = SaveControllerKey(d, key.private_key);
    ASSERT_FALSE(r.has_value()) << d;
    EXPECT_TRUE(r.error().Message().starts_with("invalid domain ")) << r.error().Message();
    EXPECT_FALSE(SaveTeamKey(d, "backend", key.private_key).has_value());
    EXPECT_FALSE(LoadControllerKey(d).has_value());
    EXPECT_FALSE(ControllerKeyExists(d).has_value());
  }
  for (const char* n : {"", "..", "x/y", "..\\x"}) {
    auto r = SaveTeamKey("example.test", n, key.private_key);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_TRUE(r.error().Message().starts_with("invalid team name ")) << r.error().Message();
    EXPECT_FALSE(TeamKeyExists("example.test", n).has_value());
  }
  // The message quotes the whole name as passed in, not just the part that breaks the rule.
  EXPECT_EQ(SaveTeamKey("example.test", "../../x", key.private_key).error().Message(),
            "invalid team name \"../../x\": must not contain a path separator");
  // The folder itself must be absent, which shows that the refused saves stopped before creating
  // anything.
  EXPECT_FALSE(home.dir().Exists(".vrelid"));
}

}  // namespace
}  // namespace vrelconfig
