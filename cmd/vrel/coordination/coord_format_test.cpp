// Text layouts and rules of the coordination commands: work lists, task lines and details,
// dates, priorities, labels, counts and claim staleness.
#include "cmd/vrel/coordination/coord_format.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace vrelcli {
namespace {

// Pins the coordination formatters by building records in memory and comparing whole output
// strings, so spacing, blank lines and section order are all part of the contract. One helper
// makes the active rows with their status fixed at in_progress and claimed_at left empty. The
// claim and priority rules run through tables of cases that name the offending input on failure.
// No test needs a service or the real clock, since the staleness test supplies its own current
// time.
WorkListItem activeItem(std::string ref, int64_t priority, std::string type, std::string title,
                        std::string owner, std::string origin, std::string branch) {
  WorkListItem i;
  i.task_ref = std::move(ref);
  i.priority = priority;
  i.task_type = std::move(type);
  i.title = std::move(title);
  i.status = "in_progress";
  i.owner_alias = std::move(owner);
  i.canonical_origin = std::move(origin);
  i.branch = std::move(branch);
  return i;
}

TEST(WorkListTest, ActiveWorkGroupedByOriginWithUnknownLast) {
  WorkListOutput out{"active", {}};
  // The rows go in as the exact reverse of the expected order. c-3 has the most urgent priority,
  // 0, yet must come last, because a blank origin is decided before priority is looked at.
  out.items.push_back(activeItem("c-3", 0, "", "Three", " bob ", "", "master"));
  out.items.push_back(activeItem("b-2", 1, "bug", "Two", "amy", "github.com/z/y", "feature/x"));
  out.items.push_back(activeItem("a-1", 2, "task", "One", "", "github.com/a/b", "main"));
  // The blanks around this origin must not open a second group beside a-1. Origin and priority
  // then tie, so the task ref decides and a-0 precedes a-1.
  out.items.push_back(activeItem("a-0", 2, " task ", "Zero", "", " github.com/a/b ", " dev "));
  SortActiveWorkItems(&out.items);
  // A blank owner prints as "-", while a blank type drops its brackets. The branches "main" and
  // "master" vanish together with their separator, so a-1 ends right after the dash.
  EXPECT_EQ(FormatWorkList(out),
            "Active work (4):\n\n"
            "## github.com/a/b\n"
            "  a-0  P2  [task] Zero  -  dev\n"
            "  a-1  P2  [task] One  -\n"
            "\n"
            "## github.com/z/y\n"
            "  b-2  P1  [bug] Two  amy  feature/x\n"
            "\n"
            "## (unknown repo)\n"
            "  c-3  P0  Three  bob\n");
}

TEST(WorkListTest, NumberedListsAndEmptyTexts) {
  WorkListOutput ready{"ready", {}};
  // These values are matched to the fields by position, so a string field added to WorkListItem or
  // moved within it would shift them without a compile error.
  ready.items.push_back({"t-1", "Fix", "bug", 2, "open", "", "", "", ""});
  ready.items.push_back({"t-2", "Later", "task", 3, "open", "", "", "", ""});
  EXPECT_EQ(FormatWorkList(ready),
            "Ready work (2):\n\n1. [\u25cf P2] [bug] t-1: Fix\n2. [\u25cb P3] [task] t-2: Later\n");
  // An unknown kind falls back to the plain "Work" heading and the numbered layout. Searching
  // backwards from position 0 makes rfind a prefix test.
  WorkListOutput other{"later", ready.items};
  EXPECT_EQ(FormatWorkList(other).rfind("Work (2):\n\n1. ", 0), 0u);
  EXPECT_EQ(FormatWorkList({"later", {}}), "No work items.\n");
  EXPECT_EQ(FormatWorkList({"blocked", {}}), "No blocked work.\n");
}

TEST(WorkListTest, ClaimStaleness) {
  auto now = base::ParseRFC3339("2026-03-02T12:00:00Z").value();
  struct Case {
    std::string claimed_at;
    bool stale;
  };
  // With now at 12:00Z on 2 March the limit is 12:00Z on 1 March. A claim at 11:00Z is 25 hours
  // old and stale, one at 13:00Z is 23 hours old and fresh. 08:00-05:00 is that same 13:00Z, so
  // the offset must be applied before comparing. Unreadable and future times are never stale.
  for (const Case& c : std::vector<Case>{{"", false},
                                         {"yesterday", false},
                                         {"2026-03-01T11:00:00Z", true},
                                         {"2026-03-01T11:00:00.250Z", true},
                                         {"2026-03-01T13:00:00Z", false},
                                         {"2026-03-01T08:00:00-05:00", false},
                                         {"2026-03-03T12:00:00Z", false}}) {
    EXPECT_EQ(IsClaimStale(c.claimed_at, now), c.stale) << c.claimed_at;
  }
}

TEST(TaskFormatTest, PriorityParsing) {
  struct Case {
    std::string text;
    int64_t want;  // -1: refused
  };
  // "Pp2" loses its P and then its p, leaving 2. "PP2" and "pP2" are both left with "P2", which is
  // no number. Blanks are not trimmed, a plus sign is accepted, and the 20-digit value overflows
  // int64_t and is refused.
  for (const Case& c : std::vector<Case>{{"2", 2},
                                         {"P2", 2},
                                         {"p2", 2},
                                         {"Pp2", 2},
                                         {"P0", 0},
                                         {"4", 4},
                                         {"+3", 3},
                                         {"P5", -1},
                                         {"PP2", -1},
                                         {"pP2", -1},
                                         {"-1", -1},
                                         {" 2", -1},
                                         {"2 ", -1},
                                         {"high", -1},
                                         {"", -1},
                                         {"P", -1},
                                         {"99999999999999999999", -1}}) {
    SCOPED_TRACE(c.text);
    auto p = ParsePriority(c.text);
    if (c.want < 0) {
      // This has to be an ASSERT, because the error may be read only when there is no value. A
      // failure here ends the test and leaves the later cases unrun.
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Message(), "invalid priority \"" + c.text +
                                         "\" \u2014 use a number 0-4 (e.g., --priority 2 or "
                                         "--priority P2)");
    } else {
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      EXPECT_EQ(*p, c.want);
    }
  }
}

TEST(TaskFormatTest, LabelsAndDates) {
  EXPECT_EQ(SplitAndTrimLabels("a, ,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitAndTrimLabels(",").empty());
  EXPECT_EQ(SplitAndTrimLabels(" ui , core"), (std::vector<std::string>{"ui", "core"}));
  // The date as written, in the timestamp's own offset.
  EXPECT_EQ(FormatDate("2024-05-01T23:30:00-02:00"), "2024-05-01");
  // In UTC this moment is 15:30 on 30 April, so a version that converted the time before cutting
  // the date would fail here.
  EXPECT_EQ(FormatDate("2024-05-01T00:30:00.5+09:00"), "2024-05-01");
  EXPECT_EQ(FormatDate("last tuesday"), "last tuesday");
  EXPECT_EQ(FormatDate(""), "");
}

TEST(TaskFormatTest, DetailWithEverySection) {
  telvo::Task t;
  t.task_ref = "core-7";
  t.title = "Ship it";
  t.priority = 3;
  t.status = "in_progress";
  t.task_type = "feature";
  t.created_at = "2024-05-01T23:30:00-02:00";
  t.updated_at = "2024-05-03T10:00:00Z";
  t.description = "Line one\nLine two";
  t.notes = "Careful";
  t.blocked_by.push_back({"id1", "core-1", "Base", "open"});
  t.blocks.push_back({"id9", "core-9", "Follow-up", "closed"});
  // The three comments walk through the author fallback: the fourth field trimmed when the third
  // is absent, the third when the fourth is empty, and "(unknown)" when neither holds text. The
  // unreadable date is printed as it stands.
  t.comments.push_back({"c1", "id7", std::nullopt, " amy ", "First", std::nullopt, "bad-date"});
  t.comments.push_back(
      {"c2", "id7", "agent-2", "", "Second", std::nullopt, "2024-05-02T01:00:00Z"});
  t.comments.push_back({"c3", "id7", " ", "", "Third", std::nullopt, "2024-05-02T01:00:00Z"});
  // The status is upper-cased in the header but not in the dependency rows. Those rows expect the
  // hollow dot whether the other task is open or closed.
  EXPECT_EQ(FormatTaskDetail(t),
            "\u25cb core-7 \u00b7 Ship it   [\u25cb P3 \u00b7 IN_PROGRESS]\n"
            "Type: feature\n"
            "Created: 2024-05-01 \u00b7 Updated: 2024-05-03\n"
            "\nDESCRIPTION\nLine one\nLine two\n"
            "\nNOTES\nCareful\n"
            "\nBLOCKED BY\n  \u2192 \u25cb core-1: Base [open]\n"
            "\nBLOCKS\n  \u2190 \u25cb core-9: Follow-up [closed]\n"
            "\nCOMMENTS\n"
            "[bad-date] amy:\n  First\n"
            "[2024-05-02] agent-2:\n  Second\n"
            "[2024-05-02] (unknown):\n  Third\n");

  telvo::Task bare;
  bare.task_ref = "core-8";
  bare.title = "Small";
  bare.status = "open";
  bare.task_type = "task";
  // Empty sections disappear along with their headings, except COMMENTS, which stays and says so.
  // The unset priority is 0 and therefore takes the filled dot.
  EXPECT_EQ(FormatTaskDetail(bare),
            "\u25cf core-8 \u00b7 Small   [\u25cf P0 \u00b7 OPEN]\nType: task\n"
            "Created:  \u00b7 Updated: \n\nCOMMENTS\nNo comments.\n");
}

TEST(TaskFormatTest, StatsCountBlockedOnce) {
  telvo::TaskListResponse all, blocked;
  auto row = [](std::string ref, std::string status) {
    telvo::TaskSummary s;
    s.task_ref = std::move(ref);
    s.status = std::move(status);
    return s;
  };
  // Status names are matched exactly, so t5 with "Open" adds to the total and to no other count.
  // That is why the parts below add up to 5 while the total is 6.
  all.tasks = {row("t1", "open"), row("t2", "in_progress"), row("t3", "closed"), row("t4", "open"),
               row("t5", "Open")};
  // t4 is stored as open but blocked; t6 is blocked and missing from the full list.
  blocked.tasks = {row("t4", "open"), row("t6", "open")};
  TaskStatsOutput s = CountTaskStats(all, blocked);
  EXPECT_EQ(FormatTaskStats(s),
            "Total: 6\n  Open: 1\n  In progress: 1\n  Blocked: 2\n  Closed: 1\n");
  EXPECT_EQ(ToJSON(s).dump(), R"({"total":6,"open":1,"in_progress":1,"blocked":2,"closed":1})");
}

TEST(TaskFormatTest, UpdateCloseAndDependencyTexts) {
  telvo::TaskUpdateResponse r;
  r.task_ref = "t-3";
  r.title = "Child";
  telvo::TaskSummary parent;
  parent.task_ref = "t-1";
  parent.title = "Parent";
  // The same response feeds both layouts below: the update text lists descendants under a counted
  // heading, the close text indents them directly beneath the task.
  r.auto_closed.push_back(parent);
  EXPECT_EQ(FormatTaskUpdate(r),
            "\u2713 Updated t-3: Child\n\nAuto-closed 1 descendant(s):\n  \u2713 t-1: Parent\n");
  TaskCloseOutput out;
  out.closed.push_back(r);
  out.failures.push_back({"t-9", "boom"});
  EXPECT_EQ(FormatTaskClose(out),
            "\u2713 Closed t-3: Child\n  \u2713 Auto-closed t-1: Parent\n"
            "\u2717 Failed to close t-9: boom\n");
  // An empty result still writes "closed" as an array, so a reader of the JSON can rely on the
  // key, while "failures" is left out.
  EXPECT_EQ(ToJSON(TaskCloseOutput{}).dump(), R"({"closed":[]})");

  std::vector<telvo::TaskDepView> blocks{{"i", "t-4", "Next", "open"}};
  EXPECT_EQ(FormatTaskDeps({}, blocks), "Blocks:\n  \u2190 t-4: Next [open]\n");
  // One list is passed for both directions, so only the heading and the arrow tell them apart. A
  // side without entries loses its heading too, as the check above shows.
  EXPECT_EQ(FormatTaskDeps(blocks, blocks),
            "Blocked by:\n  \u2192 t-4: Next [open]\nBlocks:\n  \u2190 t-4: Next [open]\n");
  EXPECT_EQ(FormatTaskDeps({}, {}), "No dependencies.\n");
  EXPECT_EQ(FormatTaskList({}), "No tasks found.\n");
}

}  // namespace
}  // namespace vrelcli
