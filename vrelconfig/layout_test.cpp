/*
 * Pins the exact strings the path builders return and the properties other code relies on in the
 * layout table. Path cases call a builder with a root, home or name and compare the whole result;
 * the user-state cases first point HOME and XDG_CONFIG_HOME at made-up folders, since those
 * builders read the environment. The table cases walk LayoutEntries or the role filter and check
 * order, uniqueness, descriptions and secret marking. No files are created: only text and table
 * data are compared.
 */
#include "vrelconfig/layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace vrelconfig {
namespace {

// The roots vary on purpose: "/w/" loses its trailing slash, "/w/a/../b" is cleaned to "/w/b", and
// both "" and "." give a path that starts at ".vrel" with no "./" before it.
TEST(LayoutTest, WorktreePaths) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {WorktreeStateDir("/w"), "/w/.vrel"},
      {ContextFile("/w"), "/w/.vrel/context"},
      {WorkspaceFile("/w/"), "/w/.vrel/workspace.yaml"},
      {IdentityFile("/w/a/../b"), "/w/b/.vrel/identity.yaml"},
      {SigningKeyFile(""), ".vrel/signing.key"},
      {TeamsFile("."), ".vrel/teams.yaml"},
      {TeamCertsDir("/w"), "/w/.vrel/team-certs"},
      {LegacyTeamCertFile("/w"), "/w/.vrel/team-cert.pem"},
      {EncryptionStateFile("/w"), "/w/.vrel/encryption.yaml"},
      {EncryptionKeysDir("/w"), "/w/.vrel/encryption-keys"},
      {ChatDeliveredIDsFile("/w"), "/w/.vrel/chat-delivered-ids.json"},
      {InteractionLogFile("/w"), "/w/.vrel/interaction-log.jsonl"},
      {A2ACredentialsFile("/w"), "/w/.vrel/a2a-credentials.yaml"},
      {RunLockFile("/w"), "/w/.vrel/run.lock"},
      {WorktreeRunConfigFile("/w"), "/w/.vrel/run.json"},
      {CreatePendingDir("/w"), "/w/.vrel/create-pending"},
      {CreatePendingKeyFile("/w"), "/w/.vrel/create-pending/identity.key"},
      {CreatePendingStateFile("/w"), "/w/.vrel/create-pending/identity.json"},
      {RotationDir("/w"), "/w/.vrel/rotation"},
      {RotationPendingDir("/w"), "/w/.vrel/rotation/pending"},
      {PartialInitFile("/w"), "/w/.vrel/partial-init.yaml"},
      {AgentsAddGlobalPendingFile("/h"), "/h/.vrel/agents-add-global-pending.yaml"},
      {WorktreeStatePath("/w", "team-certs/x.pem"), "/w/.vrel/team-certs/x.pem"},
      {TeamCertRelativePath("b__example.test.pem"), "team-certs/b__example.test.pem"},
      {EncryptionKeyRelativePath("k.x25519.key"), ".vrel/encryption-keys/k.x25519.key"},
      {WorktreeDisplayPath("signing.key"), ".vrel/signing.key"},
      {UserStateDirIn("/h"), "/h/.config/vrel"},
      {VRELIDStateDirIn("/h/"), "/h/.vrelid"},
  };
  // Both strings are compared in full, so a failure prints the wrong path beside the wanted one,
  // which identifies the row.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The environment is process-wide, so the steps depend on their order: HOME alone, then
// XDG_CONFIG_HOME taking precedence, then neither usable.
TEST(LayoutTest, UserStatePaths) {
  const char* old_home = std::getenv("HOME");
  // Copied before setenv runs, because the pointer from getenv may not survive a change to the
  // variable.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/h", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*UserRunConfigFile(), "/h/.config/vrel/run.json");
  EXPECT_EQ(*KnownAgentsFile(), "/h/.config/vrel/known_agents.yaml");
  EXPECT_EQ(*TeamInviteFile("inv1"), "/h/.config/vrel/team-invites/inv1.json");
  EXPECT_EQ(*CommLogsDir(), "/h/.config/vrel/logs");
  EXPECT_EQ(*NotifyStampDir(), "/h/.config/vrel/notify");
  EXPECT_EQ(*UserLockFile("a.lock"), "/h/.config/vrel/locks/a.lock");
  EXPECT_EQ(*VRELIDLockFile("b.lock"), "/h/.vrelid/locks/b.lock");
  EXPECT_EQ(*DeregisterBackupsDir(), "/h/.vrelid/deregister-backups");
  EXPECT_EQ(*AgentsRemoveBackupsDir(), "/h/.vrelid/agents-remove-backups");
  EXPECT_EQ(UpdateCheckCacheFile(), "/h/.config/vrel/update-check.json");
  ::setenv("XDG_CONFIG_HOME", " /x ", 1);
  // The value was set as " /x " with spaces around it, so this result shows that trimming happens
  // before the path is joined.
  EXPECT_EQ(UpdateCheckCacheFile(), "/x/vrel/update-check.json");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "", 1);
  // HOME is set but empty here, which must count as undefined; otherwise the path would come out
  // without a home in front.
  EXPECT_FALSE(UserRunConfigFile().has_value());
  EXPECT_EQ(UpdateCheckCacheFile(), std::nullopt);
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
}

// Guards report the first entry they find in table order, so moving a row changes which file a
// user is told about.
TEST(LayoutTest, GuardListsKeepTheirOrder) {
  auto names = [](unsigned roles) {
    std::string out;
    // Each name is followed by a space, the last one too, which is why the expected strings end in
    // a space.
    for (const LayoutEntry& e : WorktreeEntriesWith(roles)) out += std::string(e.name) + " ";
    return out;
  };
  EXPECT_EQ(names(kRoleConnectGuard), "signing.key identity.yaml team-certs workspace.yaml ");
  EXPECT_EQ(names(kRoleJoinGuard), "identity.yaml team-certs workspace.yaml ");
  EXPECT_EQ(names(kRoleBinding), "context workspace.yaml ");
}

TEST(LayoutTest, EntriesAreUniqueAndSecretsMarked) {
  // The key pairs area with name, because one name may occur in two areas: run.json is a file name
  // in both the worktree and the user folder.
  std::set<std::pair<int, std::string_view>> seen;
  for (const LayoutEntry& e : LayoutEntries()) {
    EXPECT_TRUE(seen.insert({static_cast<int>(e.area), e.name}).second) << e.name;
    EXPECT_FALSE(e.what.empty()) << e.name;
  }
  auto kindOf = [](LayoutArea area, std::string_view name) {
    for (const LayoutEntry& e : LayoutEntries()) {
      if (e.area == area && e.name == name) return e.kind;
    }
    // A name missing from the table comes back as kState, so the kSecret checks below also fail
    // when an entry is dropped or renamed.
    return LayoutClass::kState;
  };
  EXPECT_EQ(kindOf(LayoutArea::kWorktree, "signing.key"), LayoutClass::kSecret);
  EXPECT_EQ(kindOf(LayoutArea::kWorktree, "encryption-keys"), LayoutClass::kSecret);
  EXPECT_EQ(kindOf(LayoutArea::kVRELIDState, "controllers"), LayoutClass::kSecret);
  EXPECT_EQ(kindOf(LayoutArea::kVRELIDState, "team-keys"), LayoutClass::kSecret);
}

}  // namespace
}  // namespace vrelconfig
