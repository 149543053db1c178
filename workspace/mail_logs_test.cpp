// The communication log and the workspace interaction log: file names, file and directory
// modes, the exact line layouts, reading with skips and limits, and the duplicate check.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <unordered_set>

#include "tests/support/temp_dir.h"
#include "vrelconfig/selection.h"
#include "workspace/mail_comm_log.h"
#include "workspace/mail_interaction_log.h"
#include "workspace/report.h"

// Records are written with designated initializers naming only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace workspace {
namespace {

TEST(CommLogName, KeyComponentIsFileNameSafe) {
  const std::pair<std::string, std::string> cases[] = {
      {"Alice.Smith@Example", "alice.smith-example"},
      {"a--b", "a--b"},
      {"a@@b", "a-b"},
      {" -x_y- ", "x_y"},
      {"", "x"},
      {"@@", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeKeyComponent(in), want) << in;
}

TEST(CommLogName, FirstIdentityValueMadeFileNameSafe) {
  struct Case {
    vrelconfig::Selection sel;
    std::string want;
  };
  auto sel = [](std::string stable, std::string did, std::string address, std::string alias,
                std::string ws) {
    vrelconfig::Selection s;
    s.stable_id = std::move(stable);
    s.did = std::move(did);
    s.address = std::move(address);
    s.alias = std::move(alias);
    s.workspace_id = std::move(ws);
    return s;
  };
  const Case cases[] = {
      {sel("did:vrel:Abc12", "did:key:z6Mk", "x/y", "a", "w"), "did-vrel-abc12"},
      {sel(" ", "did:key:Z6MkQ", "x/y", "a", "w"), "did-key-z6mkq"},
      {sel("", "", "Acme.org//Bob!", "a", "w"), "acme.org-bob"},
      {sel("", "", "", "  Alice ", "w"), "alice"},
      {sel("", "", "", "", "ws-1"), "ws-1"},
      {sel("", "", "", "", ""), "workspace"},
      {sel("", "", "", "///", ""), "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CommLogNameForSelection(&c.sel), c.want) << c.want;
  EXPECT_EQ(CommLogNameForSelection(nullptr), "workspace");
}

TEST(CommLog, AppendWritesEscapedLinesWithPrivateModes) {
  testsupport::TempDir tmp;
  std::string dir = tmp.Join("state/logs");
  CommLogEntry e{.ts = "2026-01-05T09:30:00Z",
                 .dir = "send",
                 .ch = "mail",
                 .msg_id = "m1",
                 .to = "alice",
                 .subject = "<b>",
                 .body = "a & b"};
  AppendCommLog(nullptr, dir, "me", e);
  AppendCommLog(nullptr, dir, "me", CommLogEntry{.ts = "t", .dir = "recv", .ch = "chat"});
  EXPECT_EQ(tmp.Read("state/logs/me.jsonl"),
            "{\"ts\":\"2026-01-05T09:30:00Z\",\"dir\":\"send\",\"ch\":\"mail\",\"msg_id\":\"m1\","
            "\"to\":\"alice\",\"subject\":\"\\u003cb\\u003e\",\"body\":\"a \\u0026 b\"}\n"
            "{\"ts\":\"t\",\"dir\":\"recv\",\"ch\":\"chat\"}\n");
  EXPECT_EQ(tmp.Mode("state/logs"), 0700u);
  EXPECT_EQ(tmp.Mode("state/logs/me.jsonl"), 0600u);

  auto back = ReadCommLog(tmp.Join("state/logs/me.jsonl"), 0);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].subject, "<b>");
  EXPECT_EQ((*back)[0].body, "a & b");
}

TEST(CommLog, UnwritableDirectoryIsSilent) {
  testsupport::TempDir tmp;
  tmp.Write("file", "x");
  // A path below a regular file cannot be created; the append just does nothing.
  AppendCommLog(nullptr, tmp.Join("file/logs"), "me", CommLogEntry{.ts = "t"});
  AppendCommLog(nullptr, "", "me", CommLogEntry{.ts = "t"});
  EXPECT_FALSE(tmp.Exists("file/logs"));
}

TEST(CommLog, ReadSkipsBadLinesKeepsLastN) {
  testsupport::TempDir tmp;
  tmp.Write("l.jsonl",
            "{\"ts\":\"1\",\"dir\":\"send\",\"ch\":\"mail\"}\n"
            "   \n"
            "not json\n"
            "{\"ts\":\"2\",\"dir\":\"recv\",\"ch\":\"chat\",\"from\":\"alice\"}\n"
            "{\"ts\":3}\n"
            "[1]\n"
            "{\"ts\":\"4\",\"dir\":\"recv\",\"ch\":\"chat\",\"from\":\"team/alice\"}");
  auto all = ReadCommLog(tmp.Join("l.jsonl"), 0);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].ts, "4");
  auto last = ReadCommLog(tmp.Join("l.jsonl"), 2);
  ASSERT_EQ(last->size(), 2u);
  EXPECT_EQ((*last)[0].ts, "2");
  EXPECT_EQ(ReadCommLog(tmp.Join("l.jsonl"), -1)->size(), 3u);

  auto missing = ReadCommLog(tmp.Join("none.jsonl"), 0);
  ASSERT_FALSE(missing.has_value());

  tmp.Write("big.jsonl", "{\"ts\":\"1\"}\n{\"body\":\"" + std::string((1 << 20) + 10, 'x') +
                             "\"}\n{\"ts\":\"2\"}\n");
  // One huge line (split across reads, or last without a line end) is skipped and counted;
  // the lines around it are kept.
  int too_long = 0;
  auto big = ReadCommLog(tmp.Join("big.jsonl"), 0, &too_long);
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  ASSERT_EQ(big->size(), 2u);
  EXPECT_EQ((*big)[0].ts, "1");
  EXPECT_EQ((*big)[1].ts, "2");
  EXPECT_EQ(too_long, 1);
  tmp.Write("tail.jsonl", "{\"ts\":\"1\"}\n" + std::string(3 << 20, 'x') + "\n\n" +
                              std::string((1 << 20) + 1, 'y'));
  too_long = 0;
  auto tail = ReadCommLog(tmp.Join("tail.jsonl"), 0, &too_long);
  ASSERT_TRUE(tail.has_value()) << tail.error().Message();
  EXPECT_EQ(tail->size(), 1u);
  EXPECT_EQ(too_long, 2);
}

// Reading from the end gives the lines reading from the start gives, in reverse, with the same
// skips: across the reader's block boundaries, around huge lines, with or without a last line
// end. Stopping early reads no further back.
TEST(CommLog, BackwardReadMirrorsForwardRead) {
  testsupport::TempDir tmp;
  const std::string huge((1 << 20) + 5, 'h');
  const std::string near_block(65530, 'n');
  const std::string files[] = {
      "a\nb\nc\n",
      "a\n\n  b  \nc",
      near_block + "\nx\n" + near_block + "y\nz",
      "first\n" + huge + "\nlast\n",
      huge + "\nafter",
      "before\n" + huge,
      std::string(3 << 20, 'q') + "\n\n" + huge + "\nend",
      "",
      "\n\n",
  };
  for (size_t i = 0; i < std::size(files); ++i) {
    tmp.Write("f.jsonl", files[i]);
    std::vector<std::string> forward, backward;
    int long_fwd = 0, long_bwd = 0;
    ASSERT_TRUE(ReadJSONLines(
        tmp.Join("f.jsonl"), [&](std::string_view l) { forward.emplace_back(l); }, &long_fwd));
    ASSERT_TRUE(ReadJSONLinesBackward(
        tmp.Join("f.jsonl"),
        [&](std::string_view l) {
          backward.emplace_back(l);
          return true;
        },
        &long_bwd));
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, forward) << "file " << i;
    EXPECT_EQ(long_bwd, long_fwd) << "file " << i;
  }
  tmp.Write("f.jsonl", "1\n2\n3\n4\n");
  std::vector<std::string> seen;
  ASSERT_TRUE(ReadJSONLinesBackward(tmp.Join("f.jsonl"), [&](std::string_view l) {
    seen.emplace_back(l);
    return seen.size() < 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"4", "3"}));
}

TEST(CommLog, FilterByChannelAndSenderSubstring) {
  std::vector<CommLogEntry> es = {
      {.ts = "1", .ch = "chat", .from = "alice"},
      {.ts = "2", .ch = "mail", .from = "team/alice"},
      {.ts = "3", .ch = "chat", .from = "Alice"},
      {.ts = "4", .ch = "Chat", .from = "bob"},
  };
  auto ts = [](const std::vector<CommLogEntry>& v) {
    std::string out;
    for (const auto& e : v) out += e.ts;
    return out;
  };
  EXPECT_EQ(ts(FilterCommLog(es, "", "")), "1234");
  EXPECT_EQ(ts(FilterCommLog(es, "chat", "")), "13");
  EXPECT_EQ(ts(FilterCommLog(es, "", "ali")), "12");
  EXPECT_EQ(ts(FilterCommLog(es, "mail", "ali")), "2");
  EXPECT_EQ(ts(FilterCommLog(es, "dm", "")), "");
}

// Appends of one process remember the last records; a record another process appended in
// between still counts as a duplicate, and so does one in another worktree's log.
TEST(InteractionLog, DuplicateCheckSeesOtherWriters) {
  testsupport::TempDir tmp;
  auto add = [&](std::string dir, std::string id, std::string text) {
    InteractionEntry e{
        .ts = "t", .kind = "mail_in", .message_id = std::move(id), .text = std::move(text)};
    AppendInteractionLogForDir(nullptr, tmp.Join(dir), &e);
  };
  add("a", "m1", "one");
  std::string other = "{\"ts\":\"t\",\"kind\":\"mail_in\",\"message_id\":\"m2\",\"text\":\"x\"}\n";
  tmp.Write("a/.vrel/interaction-log.jsonl", tmp.Read("a/.vrel/interaction-log.jsonl") + other);
  add("a", "m2", "two");   // written by the other process already
  add("b", "m1", "in b");  // another log: not a duplicate there
  add("a", "m1", "again");
  add("a", "m3", "three");
  EXPECT_EQ(ReadInteractionLog(InteractionLogPath(tmp.Join("a")), 0)->size(), 3u);
  EXPECT_EQ(ReadInteractionLog(InteractionLogPath(tmp.Join("b")), 0)->size(), 1u);
}

// The check decodes the lines that may hold an id before it decides: an id quoted in another
// record's text, or in a line that is no record, is no duplicate; an id written with escapes or
// spaces around it is still found.
TEST(InteractionLog, DuplicateCheckDecodesTheLinesThatMayHoldTheID) {
  testsupport::TempDir tmp;
  tmp.Write(
      "a/.vrel/interaction-log.jsonl",
      "{\"ts\":\"t\",\"kind\":\"mail_in\",\"message_id\":\"m9\",\"text\":\"see m1 and m<2>\"}\n"
      "not a record m1\n"
      "{\"ts\": \"t\", \"kind\": \"mail_in\", \"message_id\": \"m8\"}\n"
      "{\"ts\":\"t\",\"kind\":\"mail_in\",\"message_id\":\"m\\u003c3\\u003e\",\"text\":\"x\"}\n");
  auto add = [&](std::string id, std::string text) {
    InteractionEntry e{
        .ts = "t", .kind = "mail_in", .message_id = std::move(id), .text = std::move(text)};
    AppendInteractionLogForDir(nullptr, tmp.Join("a"), &e);
  };
  add("m1", "one");
  add("m<2>", "two");
  add("m<3>", "three");  // already there, escaped
  add("m9", "again");    // already there
  add("m8", "again");    // already there, spaced
  auto all = ReadInteractionLog(InteractionLogPath(tmp.Join("a")), 0);
  ASSERT_TRUE(all.has_value());
  std::string ids;
  for (const auto& e : *all) ids += e.message_id + " ";
  EXPECT_EQ(ids, "m9 m8 m<3> m1 m<2> ");
}

TEST(InteractionLog, AppendFillsTimeSkipsBlankAndDuplicates) {
  testsupport::TempDir tmp;
  std::string dir = tmp.Join("wt/");
  InteractionEntry blank{.kind = "mail_in", .subject = " ", .text = " \n"};
  AppendInteractionLogForDir(nullptr, dir, &blank);
  EXPECT_FALSE(blank.ts.empty());
  EXPECT_FALSE(tmp.Exists("wt/.vrel/interaction-log.jsonl"));

  auto add = [&](std::string kind, std::string id, std::string text) {
    InteractionEntry e{
        .ts = "t", .kind = std::move(kind), .message_id = std::move(id), .text = std::move(text)};
    AppendInteractionLogForDir(nullptr, dir, &e);
  };
  add("mail_in", "m1", "first");
  add("mail_in", " m1 ", "again");  // same kind and id: dropped
  add("mail_out", "m1", "sent");    // other kind: kept
  add("user", "", "typed");
  add("user", "", "typed");  // no id: never a duplicate
  EXPECT_EQ(tmp.Mode("wt/.vrel"), 0700u);
  EXPECT_EQ(tmp.Mode("wt/.vrel/interaction-log.jsonl"), 0600u);
  EXPECT_EQ(tmp.Read("wt/.vrel/interaction-log.jsonl"),
            "{\"ts\":\"t\",\"kind\":\"mail_in\",\"message_id\":\"m1\",\"text\":\"first\"}\n"
            "{\"ts\":\"t\",\"kind\":\"mail_out\",\"message_id\":\"m1\",\"text\":\"sent\"}\n"
            "{\"ts\":\"t\",\"kind\":\"user\",\"text\":\"typed\"}\n"
            "{\"ts\":\"t\",\"kind\":\"user\",\"text\":\"typed\"}\n");

  // A first copy however far back still counts.
  for (int i = 0; i < 250; ++i) add("agent", "", "filler");
  add("mail_in", "m1", "much later");
  auto all = ReadInteractionLog(InteractionLogPath(dir), 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->back().text, "filler");
  EXPECT_EQ(ReadInteractionLog(InteractionLogPath(dir), 3)->size(), 3u);
}

// The index beside a log knows every message it holds, whatever happened to the index: a
// repeat is left out however far back its first record is, with the index as written, gone,
// cut short, stale after the log was replaced, or behind records another writer appended.
TEST(CommLog, IndexFindsEveryEarlierRecord) {
  struct Case {
    const char* name;
    std::function<void(testsupport::TempDir&)> meddle;  // after m0 and 250 other records
    size_t want;                                        // records of m0 afterwards
  };
  const std::vector<Case> cases = {
      {"as written", [](testsupport::TempDir&) {}, 1},
      {"index removed",
       [](testsupport::TempDir& t) { std::filesystem::remove(t.Join("logs/me.jsonl.ids")); }, 1},
      {"index cut short",
       [](testsupport::TempDir& t) {
         std::string idx = t.Read("logs/me.jsonl.ids");
         t.Write("logs/me.jsonl.ids", idx.substr(0, idx.size() - 3));
       },
       1},
      {"index holds garbage",
       [](testsupport::TempDir& t) { t.Write("logs/me.jsonl.ids", "@x\n\n@99999999999\n"); }, 1},
      {"record appended by another writer",
       [](testsupport::TempDir& t) {
         t.Write("logs/me.jsonl", t.Read("logs/me.jsonl") +
                                      "{\"ts\":\"t\",\"dir\":\"recv\",\"ch\":\"mail\",\"msg_id\":"
                                      "\"m0\",\"body\":\"x\"}\n");
       },
       2},
      {"log replaced by a shorter one",
       [](testsupport::TempDir& t) {
         t.Write("logs/me.jsonl", "{\"ts\":\"t\",\"dir\":\"recv\",\"ch\":\"mail\"}\n");
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    auto add = [&](const std::string& id) {
      AppendCommLog(
          nullptr, tmp.Join("logs"), "me",
          CommLogEntry{.ts = "t", .dir = "recv", .ch = "mail", .msg_id = id, .body = "b"});
    };
    add("m0");
    // Formatted, not `"f" + std::to_string(...)`: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
    for (int i = 1; i <= 250; ++i) add(fmt::format("f{}", i));
    c.meddle(tmp);
    add("m0");
    add("m0");
    auto all = ReadCommLog(tmp.Join("logs/me.jsonl"), 0);
    ASSERT_TRUE(all.has_value());
    size_t m0 = 0;
    for (const auto& e : *all) m0 += e.msg_id == "m0";
    EXPECT_EQ(m0, c.want);
    // The other records are still known: none is logged twice either.
    add("f7");
    all = ReadCommLog(tmp.Join("logs/me.jsonl"), 0);
    size_t f7 = 0;
    for (const auto& e : *all) f7 += e.msg_id == "f7";
    EXPECT_EQ(f7, 1u);
    EXPECT_EQ(tmp.Mode("logs/me.jsonl.ids"), 0600u);
  }
}

// An index whose last key a crash cut short is closed off before the next key goes in: fused
// with it, the next key would name no message, and that message would be logged again by the
// next reader (one that did not write it, and so reads the index anew).
TEST(CommLog, IndexCutInsideAKeyKeepsTheNextKey) {
  testsupport::TempDir tmp;
  auto add = [&](const std::string& id) {
    AppendCommLog(nullptr, tmp.Join("logs"), "me",
                  CommLogEntry{.ts = "t", .dir = "recv", .ch = "mail", .msg_id = id, .body = "b"});
  };
  add("m0");
  tmp.Write("logs/me.jsonl.ids", tmp.Read("logs/me.jsonl.ids") + "mail m");
  add("m1");
  // Another reader's view: the index changed since this process last read it.
  tmp.Write("logs/me.jsonl.ids", tmp.Read("logs/me.jsonl.ids") + "\n");
  add("m1");
  add("m0");
  auto all = ReadCommLog(tmp.Join("logs/me.jsonl"), 0);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> ids;
  for (const auto& e : *all) ids.push_back(e.msg_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m0", "m1"}));
}

// A long log's index is compacted: the keys move to a sorted file searched in place, and the
// file appended to starts again, so that a read of the index stays short however long the log.
// Every key is still found (keys that are prefixes of others, the first, the last), none that is
// absent is, and so with every state a kill or a hand can leave the two files in.
TEST(CommLog, CompactedIndexFindsEveryKeyWhateverStateItIsIn) {
  // Long ids, so that a few hundred keys are more than the appended file holds before compacting.
  constexpr int kRecords = 400;
  const std::string m = std::string(200, 'x') + "m";
  const std::string n = std::string(200, 'x') + "n";
  auto entries = [](const std::string& prefix, int from, int to) {
    std::vector<CommLogEntry> out;
    for (int i = from; i < to; ++i) {
      out.push_back({.ts = "t", .dir = "recv", .ch = "mail", .msg_id = prefix + std::to_string(i)});
    }
    return out;
  };
  struct Case {
    const char* name;
    std::function<void(testsupport::TempDir&)> meddle;
    bool log_replaced = false;
  };
  const std::vector<Case> cases = {
      {"as compacted", [](testsupport::TempDir&) {}},
      {"appended index removed",
       [](testsupport::TempDir& t) { std::filesystem::remove(t.Join("logs/me.jsonl.ids")); }},
      {"compacted index removed",
       [](testsupport::TempDir& t) {
         std::filesystem::remove(t.Join("logs/me.jsonl.ids.sorted"));
       }},
      {"both removed",
       [](testsupport::TempDir& t) {
         std::filesystem::remove(t.Join("logs/me.jsonl.ids"));
         std::filesystem::remove(t.Join("logs/me.jsonl.ids.sorted"));
       }},
      {"killed before the appended index started again",
       [](testsupport::TempDir& t) {
         std::string sorted = t.Read("logs/me.jsonl.ids.sorted");
         size_t header = sorted.find('\n') + 1;
         std::string body = sorted.substr(header, sorted.size() - 2 * header);
         t.Write("logs/me.jsonl.ids",
                 body + "@" + std::to_string(t.Read("logs/me.jsonl").size()) + "\n");
       }},
      {"compacted index cut short",
       [](testsupport::TempDir& t) {
         std::string sorted = t.Read("logs/me.jsonl.ids.sorted");
         t.Write("logs/me.jsonl.ids.sorted", sorted.substr(0, sorted.size() / 2 + 3));
       }},
      {"compacted index holds garbage",
       [](testsupport::TempDir& t) { t.Write("logs/me.jsonl.ids.sorted", "@x\nmail m1\n"); }},
      {"compacted index older than the appended one names",
       [](testsupport::TempDir& t) { t.Write("logs/me.jsonl.ids.sorted", "@1\nmail m1\n=1\n"); }},
      {"temporary file of a killed compaction left",
       [](testsupport::TempDir& t) {
         t.Write("logs/me.jsonl.ids.sorted.tmp.999999.x", "@1\nmail x\n");
       }},
      {"log replaced by a shorter one",
       [](testsupport::TempDir& t) {
         t.Write("logs/me.jsonl", "{\"ts\":\"t\",\"dir\":\"recv\",\"ch\":\"mail\"}\n");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    const std::string dir = tmp.Join("logs");
    const std::string log = tmp.Join("logs/me.jsonl");
    ASSERT_TRUE(WriteCommLogEntries(dir, "me", entries(m, 0, kRecords)).has_value());
    ASSERT_TRUE(tmp.Exists("logs/me.jsonl.ids.sorted"));
    EXPECT_EQ(tmp.Mode("logs/me.jsonl.ids.sorted"), 0600u);
    EXPECT_LT(tmp.Read("logs/me.jsonl.ids").size(), 100u);
    c.meddle(tmp);

    std::vector<std::pair<std::string, std::string>> asked;
    std::unordered_set<std::string> want;
    for (int i = 0; i < kRecords; ++i) {
      asked.emplace_back("mail", m + std::to_string(i));
      if (!c.log_replaced) want.insert("mail " + m + std::to_string(i));
    }
    for (const std::string& absent :
         {m, m + "00", m + "400", std::string("a"), std::string("zz"), m + "1 ", n + "1"}) {
      asked.emplace_back("mail", absent);
    }
    asked.emplace_back("chat", m + "1");
    auto logged = LoggedReceivedKeys(dir, "me", asked);
    ASSERT_TRUE(logged.has_value());
    EXPECT_EQ(*logged, want);

    // Showing every message again logs none of them twice; one new message is logged once.
    size_t before = ReadCommLog(log, 0)->size();
    auto again = entries(m, 0, kRecords + 1);
    ASSERT_TRUE(WriteCommLogEntries(dir, "me", again).has_value());
    ASSERT_TRUE(WriteCommLogEntries(dir, "me", again).has_value());
    EXPECT_EQ(ReadCommLog(log, 0)->size(), before + (c.log_replaced ? kRecords + 1 : 1));

    // A second compaction merges the new keys with the compacted ones.
    ASSERT_TRUE(WriteCommLogEntries(dir, "me", entries(n, 0, kRecords)).has_value());
    EXPECT_LT(tmp.Read("logs/me.jsonl.ids").size(), 100u);
    asked.clear();
    for (int i = 0; i <= kRecords; ++i) asked.emplace_back("mail", m + std::to_string(i));
    for (int i = 0; i < kRecords; ++i) asked.emplace_back("mail", n + std::to_string(i));
    logged = LoggedReceivedKeys(dir, "me", asked);
    ASSERT_TRUE(logged.has_value());
    EXPECT_EQ(logged->size(), asked.size());
  }
}

// Several entries appended at once (an inbox read) leave the file as appending them one by one
// does: blanks and duplicates, within the batch or already in the file, are left out.
TEST(InteractionLog, BatchAppendMatchesOneByOne) {
  testsupport::TempDir tmp;
  auto entries = [] {
    std::vector<InteractionEntry> out;
    out.push_back({.ts = "t", .kind = "mail_in", .message_id = "m0", .text = "earlier"});
    out.push_back({.ts = "t", .kind = "mail_in", .subject = " ", .text = ""});
    out.push_back({.ts = "t", .kind = "mail_in", .message_id = "m1", .text = "one"});
    out.push_back({.ts = "t", .kind = "mail_in", .message_id = " m1 ", .text = "again"});
    out.push_back({.ts = "t", .kind = "mail_out", .message_id = "m1", .text = "sent"});
    out.push_back({.ts = "t", .kind = "mail_in", .message_id = "m2", .text = "two"});
    return out;
  };
  for (const char* dir : {"single", "batch"}) {
    auto first = entries();
    AppendInteractionLogForDir(nullptr, tmp.Join(dir), &first[0]);
  }
  auto one_by_one = entries();
  for (auto& e : one_by_one) AppendInteractionLogForDir(nullptr, tmp.Join("single"), &e);
  auto batch = entries();
  std::vector<InteractionEntry*> pointers;
  for (auto& e : batch) pointers.push_back(&e);
  AppendInteractionLogEntriesForDir(nullptr, tmp.Join("batch"), pointers);

  EXPECT_EQ(tmp.Read("batch/.vrel/interaction-log.jsonl"),
            tmp.Read("single/.vrel/interaction-log.jsonl"));
  auto all = ReadInteractionLog(InteractionLogPath(tmp.Join("batch")), 0);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> texts;
  for (const auto& e : *all) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"earlier", "one", "sent", "two"}));
}

// The two logs, each behind one append call of a record with message id `id`, so that the fault
// tests below run against both.
struct LogKind {
  const char* name;
  std::string rel;  // the file, relative to the test directory
  std::function<void(Report*, const std::string& root, const std::string& id)> append;
};

std::vector<LogKind> logKinds() {
  return {
      {"communication", "logs/me.jsonl",
       [](Report* r, const std::string& root, const std::string& id) {
         AppendCommLog(
             r, root + "/logs", "me",
             CommLogEntry{
                 .ts = "t", .dir = "recv", .ch = "mail", .msg_id = id, .body = "body of " + id});
       }},
      {"interaction", "wt/.vrel/interaction-log.jsonl",
       [](Report* r, const std::string& root, const std::string& id) {
         InteractionEntry e{
             .ts = "t", .kind = "mail_in", .message_id = id, .text = "text of " + id};
         AppendInteractionLogForDir(r, root + "/wt", &e);
       }},
  };
}

// The message ids of the records a log's reader finds.
std::vector<std::string> idsIn(const LogKind& kind, const std::string& path) {
  std::vector<std::string> out;
  if (std::string(kind.name) == "communication") {
    auto all = ReadCommLog(path, 0);
    if (all) {
      for (const auto& e : *all) out.push_back(e.msg_id);
    }
  } else {
    auto all = ReadInteractionLog(path, 0);
    if (all) {
      for (const auto& e : *all) out.push_back(e.message_id);
    }
  }
  return out;
}

// A record cut short (a full disk, a killed writer) stays one damaged line: the next record
// starts a line of its own, and the readers skip the damaged one and keep both neighbours.
TEST(MessageLogs, TornLineNeverSwallowsTheNextRecord) {
  for (const LogKind& kind : logKinds()) {
    SCOPED_TRACE(kind.name);
    testsupport::TempDir tmp;
    kind.append(nullptr, tmp.path(), "m1");
    std::string whole = tmp.Read(kind.rel);
    tmp.Write(kind.rel, whole + whole.substr(0, whole.size() / 2));  // m1 again, torn
    kind.append(nullptr, tmp.path(), "m2");
    EXPECT_EQ(idsIn(kind, tmp.Join(kind.rel)), (std::vector<std::string>{"m1", "m2"}));
    std::string text = tmp.Read(kind.rel);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  }
}

// Runs `fn` in a child process whose files may not grow past `limit` bytes (a full disk, as a
// write sees it); returns the child's exit code.
int withFileSizeLimit(rlim_t limit, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {
      limit, limit
    };
    ::setrlimit(RLIMIT_FSIZE, &rl);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// An append the disk cannot take is undone to the byte and reported as a warning; once there is
// room again the next record lands whole.
TEST(MessageLogs, FailedAppendLeavesTheFileAsItWasAndWarns) {
  for (const LogKind& kind : logKinds()) {
    SCOPED_TRACE(kind.name);
    testsupport::TempDir tmp;
    kind.append(nullptr, tmp.path(), "m1");
    const std::string before = tmp.Read(kind.rel);
    int code = withFileSizeLimit(before.size() + 10, [&] {
      CollectedReport report;
      kind.append(&report, tmp.path(), "m2");
      if (report.warnings.size() != 1) return 10;
      return report.warnings[0].starts_with("Warning: ") &&
                     report.warnings[0].find(tmp.Join(kind.rel)) != std::string::npos
                 ? 0
                 : 11;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(tmp.Read(kind.rel), before);
    kind.append(nullptr, tmp.path(), "m3");
    EXPECT_EQ(idsIn(kind, tmp.Join(kind.rel)), (std::vector<std::string>{"m1", "m3"}));
  }
}

// A log name that is a symbolic link (to a file elsewhere, or to nothing), a FIFO or a
// directory is never written through, never waited on, and reported; the reader refuses it too.
TEST(MessageLogs, OnlyRegularFilesAreWrittenOrRead) {
  struct Fault {
    const char* name;
    std::function<void(const testsupport::TempDir&, const std::string& path)> make;
  };
  const Fault faults[] = {
      {"symlink",
       [](const testsupport::TempDir& t, const std::string& p) {
         std::filesystem::create_symlink(t.Join("outside"), p);
       }},
      {"dangling symlink",
       [](const testsupport::TempDir& t, const std::string& p) {
         std::filesystem::create_symlink(t.Join("nothing"), p);
       }},
      {"fifo", [](const testsupport::TempDir&,
                  const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const testsupport::TempDir&,
                       const std::string& p) { std::filesystem::create_directory(p); }},
  };
  for (const LogKind& kind : logKinds()) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(kind.name) + " log as " + fault.name);
      testsupport::TempDir tmp;
      tmp.Write("outside", "keep\n");
      std::string path = tmp.Join(kind.rel);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      fault.make(tmp, path);
      CollectedReport report;
      kind.append(&report, tmp.path(), "m1");
      ASSERT_EQ(report.warnings.size(), 1u);
      EXPECT_NE(report.warnings[0].find(path), std::string::npos) << report.warnings[0];
      EXPECT_EQ(tmp.Read("outside"), "keep\n");
      EXPECT_FALSE(tmp.Exists("nothing"));
      EXPECT_TRUE(idsIn(kind, path).empty());
      EXPECT_FALSE(ReadCommLog(path, 0).has_value());
    }
  }
}

// Writers racing for the same received messages (parallel inbox listings), as real processes:
// each message ends up in each log once.
TEST(MessageLogs, RacingWritersLogEachMessageOnce) {
  testsupport::TempDir tmp;
  constexpr int kWriters = 12, kMessages = 40;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<CommLogEntry> comm;
      std::vector<InteractionEntry> interactions;
      for (int i = 0; i < kMessages; ++i) {
        std::string id = fmt::format("m{}", i);  // not "m" + ...: a false GCC 12 -Wrestrict
        comm.push_back({.ts = "t", .dir = "recv", .ch = "mail", .msg_id = id, .body = "b"});
        interactions.push_back({.ts = "t", .kind = "mail_in", .message_id = id, .text = "b"});
      }
      // Half the writers one record at a time, half in one batch.
      std::vector<InteractionEntry*> pointers;
      for (auto& e : interactions) pointers.push_back(&e);
      if (w % 2 == 0) {
        for (const auto& e : comm) AppendCommLog(nullptr, tmp.Join("logs"), "me", e);
        for (auto* e : pointers) AppendInteractionLogForDir(nullptr, tmp.Join("wt"), e);
      } else {
        AppendCommLogEntries(nullptr, tmp.Join("logs"), "me", comm);
        AppendInteractionLogEntriesForDir(nullptr, tmp.Join("wt"), pointers);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const LogKind& kind : logKinds()) {
    SCOPED_TRACE(kind.name);
    auto ids = idsIn(kind, tmp.Join(kind.rel));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kMessages));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  }
  // A message sent is logged as often as it is sent; only received ones are checked.
  for (int i = 0; i < 2; ++i) {
    AppendCommLog(nullptr, tmp.Join("logs"), "me",
                  CommLogEntry{.ts = "t", .dir = "send", .ch = "mail", .msg_id = "m0"});
  }
  EXPECT_EQ(ReadCommLog(tmp.Join("logs/me.jsonl"), 0)->size(), static_cast<size_t>(kMessages + 2));
}

}  // namespace
}  // namespace workspace
