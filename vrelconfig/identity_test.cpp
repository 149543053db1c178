/*
 * Runs the identity and context functions against real files in a temporary directory. The first
 * test writes YAML by hand and resolves it, which covers trimming and address splitting. The
 * second saves a record, checks the exact bytes and mode, and loads it back. The third does the
 * same for the context marker, from absent to empty to filled.
 */
#include "vrelconfig/identity.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "vrelconfig/fs_util.h"

namespace vrelconfig {
namespace {

using testsupport::TempDir;

TEST(IdentityTest, ResolveIdentitySplitsTheAddress) {
  struct Case {
    const char* address;
    const char* domain;
    const char* handle;
  };
  // An address that does not cut into two non-empty parts gives an empty domain and keeps its
  // whole trimmed text as the handle, so "example.test/" stays intact with its slash.
  const Case cases[] = {
      {"example.test/alice", "example.test", "alice"},
      {" example.test / alice ", "example.test", "alice"},
      {"alice", "", "alice"},
      {"example.test/", "", "example.test/"},
      {"example.test/team/alice", "example.test", "team/alice"},
      {"", "", ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // The same file is rewritten on each pass. The quotes matter: YAML drops spaces around a plain
    // value, so only quoted ones reach ResolveIdentity and show that it trims.
    dir.Write(".vrel/identity.yaml", std::string("did: ' did:key:z6Mkabc '\ncustody: hosted\n"
                                                 "address: '") +
                                         c.address + "'\n");
    auto r = ResolveIdentity(dir.path() + "/");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->domain, c.domain) << c.address;
    EXPECT_EQ(r->handle, c.handle) << c.address;
    EXPECT_EQ(r->did, "did:key:z6Mkabc");
    EXPECT_EQ(r->working_dir, dir.path());
    EXPECT_EQ(r->identity_path, dir.Join(".vrel/identity.yaml"));
    // The key path is set whatever the custody and whether or not the key exists.
    EXPECT_EQ(r->signing_key_path, dir.Join(".vrel/signing.key"));
  }
  TempDir empty;
  auto missing = ResolveIdentity(empty.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(IdentityTest, SaveKeepsValuesAsGivenAndOmitsOptionalKeys) {
  TempDir dir;
  const std::string path = dir.Join(".vrel/identity.yaml");
  WorktreeIdentity id;
  id.did = "did:key:z6Mkabc";
  id.custody = "self";
  // Saving must not trim: the spaces come back in the quoted YAML value and in the reloaded
  // record.
  id.lifetime = " ephemeral ";
  id.created_at = "2025-01-02T03:04:05Z";
  ASSERT_TRUE(SaveWorktreeIdentityTo(path, id).has_value());
  EXPECT_EQ(dir.Read(".vrel/identity.yaml"),
            "did: did:key:z6Mkabc\n"
            "stable_id: \"\"\n"
            "custody: self\n"
            "lifetime: \" ephemeral \"\n"
            "created_at: \"2025-01-02T03:04:05Z\"\n");
  EXPECT_EQ(dir.Mode(".vrel/identity.yaml"), 0600u);
  auto back = LoadWorktreeIdentityFrom(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, id);
  EXPECT_EQ(WorktreeRootFromIdentityPath(path), dir.path());
}

TEST(IdentityTest, ContextFile) {
  TempDir dir;
  EXPECT_TRUE(IsNotExist(FindWorktreeContextPath(dir.path()).error()));
  const std::string path = dir.Join(".vrel/context");
  ASSERT_TRUE(SaveWorktreeContextTo(path, WorktreeContext{}).has_value());
  EXPECT_EQ(dir.Read(".vrel/context"), "{}\n");
  EXPECT_EQ(*FindWorktreeContextPath(dir.path()), path);
  // The second save replaces the "{}" record rather than adding to it.
  ASSERT_TRUE(SaveWorktreeContextTo(path, WorktreeContext{"alice@example.test"}).has_value());
  EXPECT_EQ(dir.Read(".vrel/context"), "human_account: alice@example.test\n");
}

}  // namespace
}  // namespace vrelconfig
