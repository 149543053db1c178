// The communication log and the workspace interaction log: file names, file and directory
// modes, the exact line layouts, reading with skips and limits, and the duplicate check.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/temp_dir.h"
#include "vrelconfig/selection.h"
#include "workspace/mail_comm_log.h"
#include "workspace/mail_interaction_log.h"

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

  // A first copy more than 200 records back no longer counts.
  for (int i = 0; i < 200; ++i) add("agent", "", "filler");
  add("mail_in", "m1", "much later");
  auto all = ReadInteractionLog(InteractionLogPath(dir), 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->back().text, "much later");
  EXPECT_EQ(ReadInteractionLog(InteractionLogPath(dir), 3)->size(), 3u);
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

}  // namespace
}  // namespace workspace
