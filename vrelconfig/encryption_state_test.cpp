/*
 * Checks how key ids become file names, how a loaded key list is cleaned up and searched, and how
 * records are replaced and written out. The load and save tests work on real files in a temporary
 * directory. The save test compares the exact YAML text, so a change in field order, quoting or
 * the leaving out of empty fields shows up here.
 */
#include "vrelconfig/encryption_state.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vrelconfig {
namespace {

using testsupport::TempDir;

// Both paths are built from the same base, so each id is checked against both suffixes. The pairs
// cover runs of replaced characters, an id without the prefix, and ids with nothing left once the
// ends are stripped.
TEST(EncryptionStateTest, KeyFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"sha256:ab+/+cd/e", "sha256-ab_cd_e"},
      {" sha256:ABC-def_1.2 ", "sha256-ABC-def_1.2"},
      {"sha256:", "unknown"},
      {"", "unknown"},
      {"  ", "unknown"},
      {"sha256:+/+", "unknown"},
      {"plainid", "sha256-plainid"},
      {"sha256:..x..", "sha256-x"},
      {"sha256:../../etc", "sha256-etc"},
  };
  for (const auto& [id, base] : cases) {
    EXPECT_EQ(WorktreeEncryptionPrivateKeyRelativePath(id),
              std::string(".vrel/encryption-keys/") + base + ".x25519.key")
        << id;
    EXPECT_EQ(WorktreeEncryptionAssertionRelativePath(id),
              std::string(".vrel/encryption-keys/") + base + ".assertion.json")
        << id;
  }
}

// Four records go in and two come out: the second sha256:AAA loses to the first and the blank id
// is dropped, while sha256:aaa stays because letter case counts. The unknown "other" key does not
// fail the load.
TEST(EncryptionStateTest, LoadNormalisesAndLookupsAreExact) {
  TempDir dir;
  dir.Write(".vrel/encryption.yaml",
            "active_key_id: ' sha256:AAA '\n"
            "keys:\n"
            "    - key_id: sha256:AAA\n"
            "      public_key: first\n"
            "    - key_id: sha256:AAA\n"
            "      public_key: second\n"
            "    - key_id: ' '\n"
            "      public_key: blank\n"
            "    - key_id: sha256:aaa\n"
            "      public_key: lower\n"
            "other: ignored\n");
  auto s = LoadEncryptionKeyStateFrom(WorktreeEncryptionStatePath(dir.path()));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_EQ(s->keys.size(), 2u);
  EXPECT_EQ(s->active_key_id, "sha256:AAA");
  ASSERT_NE(s->ActiveRecord(), nullptr);
  EXPECT_EQ(s->ActiveRecord()->public_key, "first");
  EXPECT_EQ(s->RecordForKeyID("sha256:aaa")->public_key, "lower");
  // Assigned directly, without normalising, so the lookup itself has to tell upper from lower
  // case.
  s->active_key_id = "SHA256:AAA";
  EXPECT_EQ(s->ActiveRecord(), nullptr);
  s->active_key_id = "sha256:none";
  EXPECT_EQ(s->ActiveRecord(), nullptr);
}

TEST(EncryptionStateTest, UpsertAndSave) {
  TempDir dir;
  EncryptionKeyState s;
  EncryptionKeyRecord r{.key_id = "sha256:k1",
                        .public_key = "pub1",
                        .private_key_path = WorktreeEncryptionPrivateKeyRelativePath("sha256:k1"),
                        .assertion_path = "",
                        .created_at = "2025-01-02T03:04:05Z",
                        .not_before = "2025-01-02T03:04:05Z",
                        .expires_at = "2025-04-02T03:04:05Z",
                        .published_at = "2025-01-02T03:05:00Z"};
  s.UpsertRecord(r);
  s.UpsertRecord(EncryptionKeyRecord{.key_id = "sha256:k2",
                                     .public_key = "",
                                     .private_key_path = "",
                                     .assertion_path = "",
                                     .created_at = "",
                                     .not_before = "",
                                     .expires_at = "",
                                     .published_at = ""});
  // The state holds its own copy of r, so this edit reaches it only through the next UpsertRecord.
  r.published_at = "";
  r.public_key = " pub1b ";
  s.UpsertRecord(r);                      // replaces in place, clearing published_at
  s.UpsertRecord(EncryptionKeyRecord{});  // blank key id: dropped again
  ASSERT_EQ(s.keys.size(), 2u);
  EXPECT_EQ(s.keys[0].public_key, "pub1b");
  EXPECT_EQ(s.keys[0].published_at, "");
  EXPECT_EQ(s.active_key_id, "");

  s.active_key_id = "sha256:k1";
  const std::string path = WorktreeEncryptionStatePath(dir.path());
  ASSERT_TRUE(SaveEncryptionKeyStateTo(path, &s).has_value());
  // The empty assertion_path and published_at are absent from both records, while the other empty
  // fields of sha256:k2 are written as "".
  EXPECT_EQ(dir.Read(".vrel/encryption.yaml"),
            "active_key_id: sha256:k1\n"
            "keys:\n"
            "    - key_id: sha256:k1\n"
            "      public_key: pub1b\n"
            "      private_key_path: .vrel/encryption-keys/sha256-k1.x25519.key\n"
            "      created_at: \"2025-01-02T03:04:05Z\"\n"
            "      not_before: \"2025-01-02T03:04:05Z\"\n"
            "      expires_at: \"2025-04-02T03:04:05Z\"\n"
            "    - key_id: sha256:k2\n"
            "      public_key: \"\"\n"
            "      private_key_path: \"\"\n"
            "      created_at: \"\"\n"
            "      not_before: \"\"\n"
            "      expires_at: \"\"\n");
  EXPECT_EQ(dir.Mode(".vrel/encryption.yaml"), 0600u);
  auto back = LoadEncryptionKeyStateFrom(path);
  ASSERT_TRUE(back.has_value());
  // Holds because saving normalises s in place, so memory and file have the same trimmed values.
  EXPECT_EQ(*back, s);

  // With no active id and no keys the document is an empty map, which replaces the earlier
  // content.
  EncryptionKeyState empty;
  ASSERT_TRUE(SaveEncryptionKeyStateTo(path, &empty).has_value());
  EXPECT_EQ(dir.Read(".vrel/encryption.yaml"), "{}\n");
  EXPECT_EQ(SaveEncryptionKeyStateTo(path, nullptr).error().Message(), "nil encryption key state");
}

}  // namespace
}  // namespace vrelconfig
