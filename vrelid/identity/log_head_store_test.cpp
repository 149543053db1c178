#include "vrelid/identity/log_head_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vrelid {
namespace {

VerifiedLogHead headAt(int64_t seq, std::string hash) {
  VerifiedLogHead h;
  h.seq = seq;
  h.entry_hash = std::move(hash);
  h.state_hash = "state-" + std::to_string(seq);
  h.current_did_key = "did:key:z6Mk" + std::to_string(seq);
  return h;
}

class LogHeadStoreTest : public ::testing::Test {
 protected:
  std::string path() const { return tmp_.path() + "/state/known_log_heads.json"; }
  testsupport::TempDir tmp_{"vrelid-heads"};
};

// A head only moves forward: a later record at a lower or equal seq leaves the newer one, so a
// command that met a rolled-back registry cannot make the next one forget the rotation.
TEST_F(LogHeadStoreTest, HeadsOnlyMoveForwardPerKey) {
  EXPECT_FALSE(LoadSeenLogHead(path(), "r did:vrel:a").has_value());
  struct Step {
    std::string key;
    int64_t seq;
    std::string hash;
    int64_t want_seq;
    std::string want_hash;
  };
  const Step steps[] = {
      {"r did:vrel:a", 2, "h2", 2, "h2"},    {"r did:vrel:a", 1, "h1", 2, "h2"},
      {"r did:vrel:a", 2, "other", 2, "h2"}, {"r did:vrel:b", 1, "b1", 1, "b1"},
      {"r did:vrel:a", 3, "h3", 3, "h3"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key + " " + std::to_string(s.seq));
    ASSERT_TRUE(RecordSeenLogHead(path(), s.key, headAt(s.seq, s.hash)).has_value());
    auto got = LoadSeenLogHead(path(), s.key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->seq, s.want_seq);
    EXPECT_EQ(got->entry_hash, s.want_hash);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Commands recording heads at once never lose the newest.
TEST_F(LogHeadStoreTest, ConcurrentRecordsKeepTheNewest) {
  std::vector<std::jthread> writers;
  for (int seq = 1; seq <= 8; ++seq) {
    writers.emplace_back([this, seq] {
      // Formatted, not `"h" + std::to_string(...)`: GCC 12 at -O3 warns falsely (-Wrestrict).
      (void)RecordSeenLogHead(path(), "r did:vrel:a", headAt(seq, fmt::format("h{}", seq)));
    });
  }
  writers.clear();
  auto got = LoadSeenLogHead(path(), "r did:vrel:a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->seq, 8);
}

// A damaged file is a miss for reading, and is not silently replaced by a record.
TEST_F(LogHeadStoreTest, DamagedFileIsNotOverwritten) {
  ASSERT_TRUE(RecordSeenLogHead(path(), "r did:vrel:a", headAt(1, "h1")).has_value());
  { std::ofstream(path(), std::ios::trunc) << "{not json"; }
  EXPECT_FALSE(LoadSeenLogHead(path(), "r did:vrel:a").has_value());
  EXPECT_FALSE(RecordSeenLogHead(path(), "r did:vrel:a", headAt(2, "h2")).has_value());
}

}  // namespace
}  // namespace vrelid
