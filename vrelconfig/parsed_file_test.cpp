/*
 * Checks when the parsed-file cache may reuse a record and when it must read again. The fixture
 * writes a small file and loads it through a decoder that counts its calls, so the counter tells a
 * cache hit from a fresh read. The last test goes through the workspace save and load functions
 * instead of the fixture's cache.
 */
#include "vrelconfig/parsed_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"
#include "vrelconfig/workspace.h"

namespace vrelconfig {
namespace {

class ParsedFileTest : public ::testing::Test {
 protected:
  // With the normal two-second window a file written by the test would count as recent and never
  // be cached, so no hit could be seen. The window is shared by the process, hence the reset in
  // TearDown.
  void SetUp() override { SetRecentChangeWindowForTest(std::chrono::nanoseconds(0)); }
  void TearDown() override { SetRecentChangeWindowForTest(std::chrono::seconds(2)); }

  void write(const std::string& text) {
    std::ofstream out(path_, std::ios::trunc);
    out << text;
  }
  base::Result<std::string> load() {
    return cache_.Load(path_, [this](std::string_view text) -> base::Result<std::string> {
      // Counted before the text is judged, so failed decodes show up too.
      ++decoded_;
      if (text.starts_with("bad")) return base::Fail("bad text");
      return std::string(text);
    });
  }

  testsupport::TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::string path_ = dir_.path() + "/state.yaml";
  ParsedFileCache<std::string> cache_;
  int decoded_ = 0;
};

TEST_F(ParsedFileTest, DecodesOncePerVersionOfTheFile) {
  write("one");
  EXPECT_EQ(load().value(), "one");
  EXPECT_EQ(load().value(), "one");
  EXPECT_EQ(decoded_, 1);

  // Rewritten in place (same inode), and forgotten: read again each time. (A rewrite to the
  // same size within one tick of the file clock is what the recent-change window is for.)
  write("second");
  // The size goes from 3 to 6 bytes, so the version differs even if both writes carry the same
  // file time.
  EXPECT_EQ(load().value(), "second");
  EXPECT_EQ(decoded_, 2);
  cache_.Forget(path_);
  EXPECT_EQ(load().value(), "second");
  EXPECT_EQ(decoded_, 3);

  // Errors are never kept; a missing file reads as missing.
  write("bad");
  EXPECT_FALSE(load().has_value());
  EXPECT_FALSE(load().has_value());
  // Three decodes so far plus one for each failed load makes five.
  EXPECT_EQ(decoded_, 5);
  std::filesystem::remove(path_);
  auto gone = load();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotExist(gone.error()));
}

TEST_F(ParsedFileTest, AFileChangedJustNowIsReadEveryTime) {
  SetRecentChangeWindowForTest(std::chrono::hours(1));
  write("fresh");
  EXPECT_EQ(load().value(), "fresh");
  EXPECT_EQ(load().value(), "fresh");
  EXPECT_EQ(decoded_, 2);
}

TEST_F(ParsedFileTest, SavedWorkspaceIsWhatTheNextLoadSees) {
  std::string path = dir_.path() + "/workspace.yaml";
  WorktreeWorkspace w;
  w.telvo_url = "http://127.0.0.1:1";
  WorktreeMembership m;
  m.team_id = "core:example.com";
  m.cert_path = "team-certs/core.pem";
  w.memberships.push_back(m);
  ASSERT_TRUE(SaveWorktreeWorkspaceTo(path, &w).has_value());
  EXPECT_EQ(LoadWorktreeWorkspaceFrom(path).value().telvo_url, "http://127.0.0.1:1");
  w.telvo_url = "http://127.0.0.1:2";
  // Both URLs have the same length, so the file size need not reveal the second save.
  ASSERT_TRUE(SaveWorktreeWorkspaceTo(path, &w).has_value());
  EXPECT_EQ(LoadWorktreeWorkspaceFrom(path).value().telvo_url, "http://127.0.0.1:2");
}

}  // namespace
}  // namespace vrelconfig
