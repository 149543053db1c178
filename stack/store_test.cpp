// The store over SQLite: records by table and key, prefixes and paging, batches applied all or
// none, and what it refuses to open.
#include "stack/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "tests/support/temp_dir.h"

namespace stack {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

Rows scanAll(Store& s, std::string_view table, std::string_view prefix, std::string_view after = {},
             size_t limit = 1000) {
  Rows rows;
  auto ok = s.Scan(table, prefix, after, [&](std::string_view k, std::string_view v) {
    rows.emplace_back(std::string(k), std::string(v));
    return rows.size() < limit;
  });
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
  return rows;
}

std::unique_ptr<Store> openOrDie(const StoreOptions& o) {
  auto s = Store::Open(o);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

// Runs one SQL text on the database file beside the store, as an outside tool would.
void sqlOn(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string text = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// Writes `bytes` over the file at `offset`, as a failing disk or another program would.
void overwrite(const std::string& path, long offset, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

class StoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    opts_.ephemeral = GetParam();
    opts_.data_dir = dir_.Join("data");
    store_ = openOrDie(opts_);
    ASSERT_NE(store_, nullptr);
  }
  testsupport::TempDir dir_{"vrel-store"};
  StoreOptions opts_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, PutGetEraseAndPrefixes) {
  Batch b;
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  b.Put("bodies", "m1", big);
  b.Put("tasks", StoreKey({"t1", "c1"}), "one");
  b.Put("tasks", StoreKey({"t1", "c2"}), "two");
  b.Put("tasks", StoreKey({"t10", "c1"}), "ten");
  b.Put("tasks", StoreKey({"t2", "c1"}), "x");
  b.Put("tasks", StoreKey({"t2", "c1"}), "later wins");
  b.Put("other", StoreKey({"t1", "c1"}), "other table");
  b.Put("edge", "", "empty key");
  b.Put("edge", "a\xff", "ff");
  b.Put("edge", "a\xff\xff", "ffff");
  b.Put("edge", "b", "b");
  ASSERT_TRUE(store_->Commit(b).has_value());

  auto body = store_->Get("bodies", "m1");
  ASSERT_TRUE(body.has_value());
  ASSERT_TRUE(body->has_value());
  EXPECT_EQ(**body, big);  // binary, NULs and all
  EXPECT_FALSE(store_->Get("bodies", "m2")->has_value());
  EXPECT_FALSE(store_->Get("other", StoreKey({"t1", "c2"}))->has_value());

  // "t1\x1f" selects t1's records and not t10's.
  std::string t1 = StoreKey({"t1", ""});
  EXPECT_EQ(scanAll(*store_, "tasks", t1),
            (Rows{{StoreKey({"t1", "c1"}), "one"}, {StoreKey({"t1", "c2"}), "two"}}));
  EXPECT_EQ(*store_->Count("tasks", t1), 2u);
  EXPECT_EQ(*store_->Count("tasks", ""), 4u);
  EXPECT_EQ(*store_->Count("nothing", ""), 0u);
  EXPECT_EQ(scanAll(*store_, "tasks", "", StoreKey({"t1", "c2"})),
            (Rows{{StoreKey({"t10", "c1"}), "ten"}, {StoreKey({"t2", "c1"}), "later wins"}}));
  EXPECT_EQ(scanAll(*store_, "tasks", t1, StoreKey({"t1", "c1"})),
            (Rows{{StoreKey({"t1", "c2"}), "two"}}));
  // `after` before the prefix starts from the prefix.
  EXPECT_EQ(scanAll(*store_, "tasks", "t2", "a").size(), 1u);
  EXPECT_EQ(scanAll(*store_, "tasks", "", "", 1).size(), 1u);  // visit stops the scan
  // Keys at the edges of the byte range.
  EXPECT_EQ(scanAll(*store_, "edge", "").front().second, "empty key");
  EXPECT_EQ(scanAll(*store_, "edge", "a\xff"), (Rows{{"a\xff", "ff"}, {"a\xff\xff", "ffff"}}));
  EXPECT_EQ(*store_->Count("edge", "a\xff\xff"), 1u);

  Batch e;
  e.ErasePrefix("tasks", t1);
  e.Erase("bodies", "m1");
  e.ErasePrefix("edge", "a\xff");
  ASSERT_TRUE(store_->Commit(e).has_value());
  EXPECT_EQ(scanAll(*store_, "tasks", ""),
            (Rows{{StoreKey({"t10", "c1"}), "ten"}, {StoreKey({"t2", "c1"}), "later wins"}}));
  EXPECT_FALSE(store_->Get("bodies", "m1")->has_value());
  EXPECT_EQ(scanAll(*store_, "edge", ""), (Rows{{"", "empty key"}, {"b", "b"}}));
  EXPECT_EQ(*store_->Count("other", ""), 1u);

  Batch all;
  all.ErasePrefix("tasks", "");
  all.Put("tasks", "n", "after the erase");  // later operations win
  ASSERT_TRUE(store_->Commit(all).has_value());
  EXPECT_EQ(scanAll(*store_, "tasks", ""), (Rows{{"n", "after the erase"}}));
}

// Scanning back gives the records of a prefix newest key first, below a bound.
TEST_P(StoreTest, ScanBackWalksAPrefixDownward) {
  const std::string b1 = StoreKey({"b", "1"}), b2 = StoreKey({"b", "2"}), b3 = StoreKey({"b", "3"}),
                    under_b = StoreKey({"b", ""});
  Batch b;
  for (const std::string& k :
       {std::string("a"), std::string("b"), b1, b2, b3, std::string("b\xff"), std::string("c")}) {
    b.Put("t", k, k);
  }
  b.Put("u", StoreKey({"b", "9"}), "other table");
  ASSERT_TRUE(store_->Commit(b).has_value());
  auto back = [&](std::string_view prefix, std::string_view before, size_t limit) {
    std::vector<std::string> keys;
    auto ok = store_->ScanBack("t", prefix, before, [&](std::string_view k, std::string_view v) {
      EXPECT_EQ(k, v);
      keys.emplace_back(k);
      return keys.size() < limit;
    });
    EXPECT_TRUE(ok.has_value()) << ok.error().Message();
    return keys;
  };
  using Keys = std::vector<std::string>;
  struct Case {
    std::string prefix, before;
    size_t limit;
    Keys want;
  } cases[] = {
      {"", "", 100, {"c", "b\xff", b3, b2, b1, "b", "a"}},
      {under_b, "", 100, {b3, b2, b1}},                 // the prefix alone
      {under_b, b3, 100, {b2, b1}},                     // `before` is left out
      {under_b, StoreKey({"b", "25"}), 100, {b2, b1}},  // between two keys
      {under_b, "c", 100, {b3, b2, b1}},                // past the prefix: its end bounds it
      {under_b, "a", 100, {}},                          // before the prefix: nothing
      {under_b, "", 2, {b3, b2}},                       // visit stops the scan
      {"b\xff", "", 100, {"b\xff"}},                    // a prefix ending in 0xff
      {"", "b", 100, {"a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(back(c.prefix, c.before, c.limit), c.want)
        << base::Quote(c.prefix) << " before " << base::Quote(c.before);
  }
}

TEST_P(StoreTest, ManyThreadsCommitAndRead) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        Batch b;
        b.Put("t", StoreKey({std::to_string(t), std::to_string(i)}), "v");
        ASSERT_TRUE(store_->Commit(b).has_value());
        ASSERT_TRUE(store_->Count("t", "").has_value());
      }
    });
  }
  threads.clear();
  EXPECT_EQ(*store_->Count("t", ""), 200u);
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, StoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ephemeral" : "File"; });

TEST(StoreFileTest, CommitIsAllOrNoneAndSurvivesReopen) {
  testsupport::TempDir dir("vrel-store");
  StoreOptions o{.data_dir = dir.Join("data")};
  {
    auto s = openOrDie(o);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dir.Mode("data"), 0700u);
    EXPECT_EQ(dir.Mode("data/stack.db"), 0600u);
    Batch b;
    b.Put("a", "kept", "1");
    b.Put("a", "erased later", "2");
    ASSERT_TRUE(s->Commit(b).has_value());
    // An outside trigger makes the third operation fail inside the transaction.
    sqlOn(s->Path(),
          "CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.key = 'boom' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    Batch bad;
    bad.Put("a", "new", "3");
    bad.Erase("a", "erased later");
    bad.Put("a", "boom", "4");
    auto r = s->Commit(bad);
    ASSERT_FALSE(r.has_value());
    // Named by its file's name, as a member may be answered; not by its path on the disk.
    EXPECT_NE(r.error().Message().find("the store stack.db"), std::string::npos)
        << r.error().Message();
    EXPECT_EQ(r.error().Message().find(o.data_dir), std::string::npos) << r.error().Message();
    EXPECT_EQ(scanAll(*s, "a", ""), (Rows{{"erased later", "2"}, {"kept", "1"}}));
    sqlOn(s->Path(), "DROP TRIGGER refuse");
    // The store goes on after a failed commit.
    Batch good;
    good.Put("a", "after", "5");
    ASSERT_TRUE(s->Commit(good).has_value());
  }
  auto s = openOrDie(o);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(*s->Count("a", ""), 3u);
}

// What the store refuses to open, each with a message naming the file; none of them is replaced
// by an empty store.
TEST(StoreFileTest, RefusesWhatItCannotTrust) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& db)> damage;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"garbage",
       [](const std::string&, const std::string& db) {
         std::string junk(8192, 'x');
         ASSERT_TRUE(std::filesystem::remove(db));
         FILE* f = std::fopen(db.c_str(), "wb");
         std::fwrite(junk.data(), 1, junk.size(), f);
         std::fclose(f);
       },
       "cannot be used"},
      {"cut short",
       [](const std::string&, const std::string& db) {
         ASSERT_EQ(::truncate(db.c_str(), std::filesystem::file_size(db) / 2), 0);
       },
       "cannot be used"},
      {"cut to nothing",
       [](const std::string&, const std::string& db) { ASSERT_EQ(::truncate(db.c_str(), 0), 0); },
       "cannot be used"},
      {"newer schema",
       [](const std::string&, const std::string& db) { sqlOn(db, "PRAGMA user_version = 7"); },
       "newer vrel-stack"},
      {"records table dropped",
       [](const std::string&, const std::string& db) { sqlOn(db, "DROP TABLE records"); },
       "records table is missing"},
      {"first page of the records overwritten",
       [](const std::string&, const std::string& db) {
         // The second page is the records table's root, the third its key index's.
         overwrite(db, 4096, std::string(2 * 4096, 'x'));
       },
       "cannot be used"},
      {"another owner",
       [](const std::string&, const std::string& db) {
         ASSERT_EQ(::chown(db.c_str(), ::geteuid() == 65534 ? 65533 : 65534, -1), 0);
       },
       "belongs to uid"},
      {"data dir of another owner",
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(::chown(dir.c_str(), ::geteuid() == 65534 ? 65533 : 65534, -1), 0);
       },
       "belongs to uid"},
      {"data dir others can write",
       [](const std::string& dir, const std::string&) { ASSERT_EQ(::chmod(dir.c_str(), 0777), 0); },
       "chmod go-w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (::geteuid() != 0 && std::string(c.says) == "belongs to uid") continue;  // needs chown
    testsupport::TempDir dir("vrel-store");
    StoreOptions o{.data_dir = dir.Join("data")};
    std::string db;
    {
      auto s = openOrDie(o);
      ASSERT_NE(s, nullptr);
      db = s->Path();
      Batch b;
      for (int i = 0; i < 200; ++i) b.Put("t", std::to_string(i), std::string(1000, 'v'));
      ASSERT_TRUE(s->Commit(b).has_value());
    }
    c.damage(o.data_dir, db);
    std::string before = dir.Read("data/stack.db");
    auto s = Store::Open(o);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().Message().find(c.says), std::string::npos) << s.error().Message();
    EXPECT_NE(s.error().Message().find(o.data_dir), std::string::npos) << s.error().Message();
    EXPECT_EQ(dir.Read("data/stack.db"), before);  // left as it was
  }
}

// What a kill leaves: the database with its log beside it, the newest pages only in the log
// (past the file's end). It opens with everything committed, not taken for a store cut short.
TEST(StoreFileTest, AStoreLeftWithItsLogOpensWhole) {
  testsupport::TempDir dir("vrel-store");
  StoreOptions o{.data_dir = dir.Join("data")};
  auto s = openOrDie(o);
  ASSERT_NE(s, nullptr);
  for (int round = 0; round < 3; ++round) {
    Batch b;
    for (int i = 0; i < 100; ++i)
      b.Put("t", fmt::format("{}-{:03}", round, i), std::string(900, 'v'));
    ASSERT_TRUE(s->Commit(b).has_value());
  }
  const std::string db = s->Path();
  ASSERT_GT(std::filesystem::file_size(db + "-wal"), 0u);
  // Copied while the store is open, as a kill would leave them.
  StoreOptions copy{.data_dir = dir.Join("copy")};
  ASSERT_EQ(::mkdir(copy.data_dir.c_str(), 0700), 0);
  for (const char* suffix : {"", "-wal"}) {
    std::filesystem::copy_file(db + suffix, copy.data_dir + "/stack.db" + suffix);
  }
  const auto file_size = std::filesystem::file_size(copy.data_dir + "/stack.db");
  auto reopened = openOrDie(copy);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(*reopened->Count("t", ""), 300u);
  EXPECT_EQ(reopened->Get("t", "2-099").value(), std::optional<std::string>(std::string(900, 'v')));
  EXPECT_LT(file_size, 300u * 900u);  // most of it was only in the log
}

// Opening does not read every page: damage in the middle of the file is found by the read that
// meets it, which fails naming the file and never answers another record's bytes or a part of
// one.
TEST(StoreFileTest, DamageFoundOnAReadFailsThatRead) {
  testsupport::TempDir dir("vrel-store");
  StoreOptions o{.data_dir = dir.Join("data")};
  std::string db;
  const int kRecords = 400;
  auto value = [](int i) { return std::to_string(i) + std::string(1000, 'v'); };
  {
    auto s = openOrDie(o);
    ASSERT_NE(s, nullptr);
    db = s->Path();
    Batch b;
    for (int i = 0; i < kRecords; ++i) b.Put("t", StoreKey({"k", std::to_string(i)}), value(i));
    ASSERT_TRUE(s->Commit(b).has_value());
  }
  const auto size = static_cast<long>(std::filesystem::file_size(db));
  for (long at = size / 3; at < 2 * size / 3; at += 4096) overwrite(db, at, std::string(4096, 'x'));

  auto s = openOrDie(o);
  ASSERT_NE(s, nullptr);
  int failed = 0;
  for (int i = 0; i < kRecords; ++i) {
    auto got = s->Get("t", StoreKey({"k", std::to_string(i)}));
    if (got) {
      EXPECT_EQ(*got, std::optional<std::string>(value(i))) << i;
      continue;
    }
    ++failed;
    EXPECT_NE(got.error().Message().find("the store stack.db"), std::string::npos)
        << got.error().Message();
    EXPECT_EQ(got.error().Message().find(o.data_dir), std::string::npos) << got.error().Message();
  }
  EXPECT_GT(failed, 0);
  auto scanned = s->Scan("t", "", "", [](std::string_view, std::string_view) { return true; });
  ASSERT_FALSE(scanned.has_value());
  EXPECT_NE(scanned.error().Message().find("the store stack.db"), std::string::npos)
      << scanned.error().Message();
}

TEST(StoreFileTest, OneStackPerDataDirectory) {
  testsupport::TempDir dir("vrel-store");
  StoreOptions o{.data_dir = dir.Join("data")};
  auto first = openOrDie(o);
  ASSERT_NE(first, nullptr);
  auto second = Store::Open(o);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Message().find("pid " + std::to_string(::getpid())), std::string::npos)
      << second.error().Message();
  // With the directory's lock file removed, the database's own lock still refuses a second
  // store (it takes a new lock file, which nobody holds).
  ASSERT_TRUE(std::filesystem::remove(dir.Join("data/lock")));
  auto third = Store::Open(o);
  ASSERT_FALSE(third.has_value());
  EXPECT_NE(third.error().Message().find("the data directory " + o.data_dir + " is in use"),
            std::string::npos)
      << third.error().Message();
  // The first one still reads and writes.
  Batch b;
  b.Put("t", "k", "v");
  EXPECT_TRUE(first->Commit(b).has_value());
  EXPECT_EQ(first->Get("t", "k").value(), std::optional<std::string>("v"));
  // Another directory is fine, and the first one opens again once its holder closed it.
  StoreOptions other{.data_dir = dir.Join("other")};
  EXPECT_NE(openOrDie(other), nullptr);
  first.reset();
  EXPECT_NE(openOrDie(o), nullptr);
}

// The schema version the file carries in its header.
int userVersion(const std::string& db) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  int version = -1;
  if (sqlite3_prepare_v2(h, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    version = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return version;
}

// The store carries the version of its layout, which a stack refuses when it is newer than its
// own: every store this stack writes is marked 2, which a stack that knows only 1 refuses. A
// store left at 1 by a stack that already kept mail with its indexes may have been written by
// an older one since: opening it drops the indexes' mark (the service builds them again from the
// mail records) and keeps every record.
TEST(StoreFileTest, TheStoreIsMarkedWithTheVersionOfItsLayout) {
  testsupport::TempDir dir("vrel-store");
  StoreOptions o{.data_dir = dir.Join("data")};
  std::string db;
  {
    auto s = openOrDie(o);
    ASSERT_NE(s, nullptr);
    db = s->Path();
    Batch b;
    b.Put("svc_mail", "00000000000000000000", "{}");
    b.Put("svc_mail_meta", "layout", "1");
    b.Put("svc_mail_meta", "next", "1");
    ASSERT_TRUE(s->Commit(b).has_value());
  }
  EXPECT_EQ(userVersion(db), 2);
  {
    // Still 2 when opened again: the mark stays.
    auto s = openOrDie(o);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Get("svc_mail_meta", "layout").value(), std::optional<std::string>("1"));
  }
  sqlOn(db, "PRAGMA user_version = 1");
  {
    auto s = openOrDie(o);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Get("svc_mail_meta", "layout").value(), std::nullopt);
    EXPECT_EQ(s->Get("svc_mail_meta", "next").value(), std::nullopt);
    EXPECT_EQ(s->Get("svc_mail", "00000000000000000000").value(), std::optional<std::string>("{}"));
  }
  EXPECT_EQ(userVersion(db), 2);

  sqlOn(db, "PRAGMA user_version = 3");
  const std::string before = dir.Read("data/stack.db");
  auto s = Store::Open(o);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find(
                "written by a newer vrel-stack (schema version 3; this one knows up to 2)"),
            std::string::npos)
      << s.error().Message();
  EXPECT_EQ(dir.Read("data/stack.db"), before);
}

// A store kept elsewhere behind a link by the store's name opens, and the lock is taken on the
// file the link names: a second data directory linking to the same file is refused while the
// first holds it. A link to nothing is refused naming it, with no empty store made in its place.
TEST(StoreFileTest, AStoreBehindASymbolicLinkOpensLockedWhereItIs) {
  testsupport::TempDir dir("vrel-store");
  const std::string kept = dir.Join("kept");
  {
    auto s = openOrDie(StoreOptions{.data_dir = kept});
    ASSERT_NE(s, nullptr);
    Batch b;
    b.Put("t", "before", "1");
    ASSERT_TRUE(s->Commit(b).has_value());
  }
  auto linked = [&](const char* name, const std::string& target) {
    const std::string d = dir.Join(name);
    EXPECT_EQ(::mkdir(d.c_str(), 0700), 0);
    EXPECT_EQ(::symlink(target.c_str(), (d + "/stack.db").c_str()), 0);
    return StoreOptions{.data_dir = d};
  };
  const StoreOptions data = linked("data", kept + "/stack.db");
  auto s = openOrDie(data);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Get("t", "before").value(), std::optional<std::string>("1"));
  EXPECT_EQ(s->Path(), std::filesystem::canonical(kept + "/stack.db").string());
  Batch b;
  b.Put("t", "after", "2");
  ASSERT_TRUE(s->Commit(b).has_value());

  const StoreOptions other = linked("other", "../kept/stack.db");
  auto second = Store::Open(other);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Message().find("is in use by another vrel-stack"), std::string::npos)
      << second.error().Message();

  s.reset();
  auto direct = openOrDie(StoreOptions{.data_dir = kept});
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->Get("t", "after").value(), std::optional<std::string>("2"));
  direct.reset();

  const StoreOptions dangling = linked("dangling", dir.Join("nothing/stack.db"));
  auto refused = Store::Open(dangling);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("is a symbolic link to a file that cannot be opened"),
            std::string::npos)
      << refused.error().Message();
  EXPECT_TRUE(std::filesystem::is_symlink(dangling.data_dir + "/stack.db"));
  EXPECT_FALSE(dir.Exists("nothing"));
}

// A log whose database was moved away is not replayed into a new, empty one.
TEST(StoreFileTest, RefusesALogWithoutItsDatabase) {
  testsupport::TempDir dir("vrel-store");
  StoreOptions o{.data_dir = dir.Join("data")};
  ASSERT_NE(openOrDie(o), nullptr);
  dir.Write("data/stack.db-wal", std::string(4096, 'w'));
  ASSERT_TRUE(std::filesystem::remove(dir.Join("data/stack.db")));
  auto s = Store::Open(o);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("without the store"), std::string::npos)
      << s.error().Message();
  EXPECT_FALSE(dir.Exists("data/stack.db"));
}

// A user-made directory with ordinary permissions (0755) is the user's choice, not refused.
TEST(StoreFileTest, AcceptsAnOrdinaryExistingDirectory) {
  testsupport::TempDir dir("vrel-store");
  std::string d = dir.Join("mine");
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  EXPECT_NE(openOrDie(StoreOptions{.data_dir = d}), nullptr);
  EXPECT_EQ(dir.Mode("mine"), 0755u);
}

}  // namespace
}  // namespace stack
