#include "chat/delivered.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/context.h"
#include "base/run_command.h"
#include "chat/internal/delivered.h"
#include "tests/support/fixtures.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace chat {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

telvo::ChatMessage msg(std::string id) {
  telvo::ChatMessage m;
  m.message_id = std::move(id);
  return m;
}

class DeliveredTest : public ::testing::Test {
 protected:
  ScopedEnv no_override_{kDeliveredIDsEnv, nullptr};
  TempDir dir_{"chat-delivered"};
};

TEST_F(DeliveredTest, RootRules) {
  // A checkout two levels up, nothing in the directory itself. (A .vrel/ in a checkout is used
  // only where git can say that nothing in it is tracked: a real repository.)
  auto made =
      base::RunCommand(base::Context::Background(), {"git", "init", "-q", dir_.Join("repo")});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  std::filesystem::create_directories(dir_.Join("repo/a/b"));
  EXPECT_EQ(deliveredIDsPath(dir_.Join("repo/a/b")),
            dir_.Join("repo/.vrel/chat-delivered-ids.json"));

  // A worktree marker wins over the git root above.
  dir_.Write("repo/a/.vrel/context", "{}\n");
  EXPECT_EQ(deliveredIDsRoot(dir_.Join("repo/a")), dir_.Join("repo/a"));
  dir_.Write("repo/a/b/.vrel/workspace.yaml", "x: 1\n");
  EXPECT_EQ(deliveredIDsRoot(dir_.Join("repo/a/b/")), dir_.Join("repo/a/b"));

  // Neither: the directory itself.
  std::filesystem::create_directories(dir_.Join("plain"));
  EXPECT_EQ(deliveredIDsRoot(dir_.Join("plain")), dir_.Join("plain"));
}

TEST_F(DeliveredTest, EnvironmentOverride) {
  {
    ScopedEnv blank(kDeliveredIDsEnv, "   ");
    EXPECT_EQ(deliveredIDsPath(dir_.path()), dir_.Join(".vrel/chat-delivered-ids.json"));
  }
  ScopedEnv set(kDeliveredIDsEnv, " " + dir_.Join("x//store.json") + " ");
  EXPECT_EQ(deliveredIDsPath("/nowhere"), dir_.Join("x/store.json"));
  ASSERT_TRUE(SaveDeliveredIDsForDir("/nowhere", {"m1"}).has_value());
  EXPECT_TRUE(dir_.Exists("x/store.json"));
  EXPECT_EQ(dir_.Mode("x"), 0700u);
}

TEST_F(DeliveredTest, RetentionAndFileForm) {
  const std::string path = dir_.Join(".vrel/chat-delivered-ids.json");
  dir_.Write(".vrel/chat-delivered-ids.json", R"({
  "fresh": "2026-01-01T11:50:01Z",
  "edge": "2026-01-01T11:50:00+00:00",
  "old": "2026-01-01T11:49:59Z",
  "future": "2026-01-01T12:30:00.5Z",
  "bad": "yesterday",
  "  ": "2026-01-01T12:00:00Z",
  " padded ": " 2026-01-01T11:59:00Z "
})");
  base::SysTime now = testsupport::At("2026-01-01T12:00:00Z");
  auto loaded = loadDeliveredIDTimes(path, now);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *loaded) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"edge", "fresh", "future", "padded"}));

  // Saving refreshes an existing id, adds new ones and drops what loading dropped; a quarter
  // second later "edge" has passed the window too.
  ASSERT_TRUE(saveDeliveredIDsAt(dir_.path(), {"fresh", " new ", ""},
                                 testsupport::At("2026-01-01T12:00:00.250Z"))
                  .has_value());
  EXPECT_EQ(dir_.Read(".vrel/chat-delivered-ids.json"), R"({
  "fresh": "2026-01-01T12:00:00.25Z",
  "future": "2026-01-01T12:30:00.5Z",
  "new": "2026-01-01T12:00:00.25Z",
  "padded": "2026-01-01T11:59:00Z"
}
)");
  EXPECT_EQ(dir_.Mode(".vrel/chat-delivered-ids.json"), 0600u);
  // No temporary file stays behind: only the store and the lock file its writers share.
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Join(".vrel"))) {
    files.insert(e.path().filename().string());
  }
  EXPECT_EQ(files,
            (std::set<std::string>{"chat-delivered-ids.json", "chat-delivered-ids.json.lock"}));
}

TEST_F(DeliveredTest, CorruptFileFailsLoadsAndSavesButEmptySaveIsQuiet) {
  dir_.Write(".vrel/chat-delivered-ids.json", R"({"a": 5})");
  EXPECT_FALSE(LoadDeliveredIDsForDir(dir_.path()).has_value());
  EXPECT_FALSE(SaveDeliveredIDsForDir(dir_.path(), {"b"}).has_value());
  EXPECT_TRUE(SaveDeliveredIDsForDir(dir_.path(), {}).has_value());
  EXPECT_EQ(dir_.Read(".vrel/chat-delivered-ids.json"), R"({"a": 5})");
}

TEST_F(DeliveredTest, MessageIDsAndFiltering) {
  EXPECT_EQ(DeliveredMessageIDs({msg("a"), msg(" a "), msg(""), msg("b")}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(DeliveredMessageIDs({}).empty());

  // FilterDeliveredMessages reads the store of the working directory: point it at ours.
  ScopedEnv store(kDeliveredIDsEnv, dir_.Join("ids.json"));
  std::vector<telvo::ChatMessage> input{msg("a"), msg(""), msg("b"), msg(" c ")};
  EXPECT_EQ(FilterDeliveredMessages(input).size(), 4u);  // no store yet: unchanged
  ASSERT_TRUE(SaveDeliveredIDs({"a", "c"}).has_value());
  auto kept = FilterDeliveredMessages(input);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].message_id, "");
  EXPECT_EQ(kept[1].message_id, "b");
  EXPECT_TRUE(FilterDeliveredMessages({}).empty());
}

}  // namespace
}  // namespace chat
