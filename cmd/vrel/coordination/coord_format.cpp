// Records and text layouts of the coordination commands.
#include "cmd/vrel/coordination/coord_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/strings.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "vrelid/encoding/wire_json.h"

namespace vrelcli {

namespace {

using vrelid::wire::Opt;
// Gives the coordination records their JSON keys and lays out work lists, tasks and task results
// as text. The Format functions keep no state and return strings for the caller to print. Text
// written by teammates is escaped as it enters a layout; FormatDate and FormatOptionalBranch
// return raw text, so their callers must escape it. An active work list has to go through
// SortActiveWorkItems before FormatWorkList, which starts a new heading whenever the repository
// changes.
constexpr Opt kOpt = Opt::kOmitEmpty;

constexpr std::string_view kFilledDot = "\u25cf";
constexpr std::string_view kHollowDot = "\u25cb";

// Task titles, labels, authors and comments are written by teammates: one-line fields show their
// control characters and line breaks escaped, bodies keep their lines but indent the later ones.
std::string line(std::string_view text) { return SafeTerminalLine(text); }
// The indent applies to later lines only; the caller's format string has to indent the first one.
std::string body(std::string_view text) { return SafeTerminalBlock(text, "  "); }

// Removes spaces only, so a line break at the end would stop it. Callers add the line break after
// trimming.
std::string trimRightSpaces(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

WIRE_FIELDS(WorkListItem) {
  v.Field("task_ref", r.task_ref);
  v.Field("title", r.title);
  v.Field("task_type", r.task_type);
  v.Field("priority", r.priority);
  // Fields from here on are left out when empty. The four above are always written, which matters
  // for priority, where 0 is a valid value.
  v.Field("status", r.status, kOpt);
  v.Field("owner_alias", r.owner_alias, kOpt);
  v.Field("claimed_at", r.claimed_at, kOpt);
  v.Field("canonical_origin", r.canonical_origin, kOpt);
  v.Field("branch", r.branch, kOpt);
}
WIRE_RECORD(WorkListItem, "workListItem")

WIRE_FIELDS(WorkListOutput) {
  v.Field("kind", r.kind);
  v.Field("items", r.items);
}
WIRE_RECORD(WorkListOutput, "workListOutput")

WIRE_FIELDS(TaskCloseFailure) {
  v.Field("ref", r.ref);
  v.Field("error", r.error);
}
WIRE_RECORD(TaskCloseFailure, "taskCloseFailure")

WIRE_FIELDS(TaskCloseOutput) {
  v.Field("closed", r.closed);
  // Left out when every close succeeded, while "closed" is written even if it is empty.
  v.Field("failures", r.failures, kOpt);
}
WIRE_RECORD(TaskCloseOutput, "taskCloseOutput")

WIRE_FIELDS(TaskStatsOutput) {
  v.Field("total", r.total);
  v.Field("open", r.open);
  v.Field("in_progress", r.in_progress);
  v.Field("blocked", r.blocked);
  v.Field("closed", r.closed);
}
WIRE_RECORD(TaskStatsOutput, "taskStatsOutput")

// ---- work lists ---------------------------------------------------------------------------------

void SortActiveWorkItems(std::vector<WorkListItem>* items) {
  // The sort is not stable, so the comparison goes down to task_ref to give equal items a fixed
  // order.
  std::ranges::sort(*items, [](const WorkListItem& a, const WorkListItem& b) {
    // Trimmed the same way as in FormatWorkList, so that items shown under one heading end up next
    // to each other.
    std::string_view oa = base::TrimSpace(a.canonical_origin);
    std::string_view ob = base::TrimSpace(b.canonical_origin);
    // Items without a repository go last: origins "", "b", "a" come out as "a", "b", "".
    if (oa.empty() != ob.empty()) return !oa.empty();
    if (oa != ob) return oa < ob;
    // A lower number is more urgent, so P0 comes before P2 within a repository.
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.task_ref < b.task_ref;
  });
}

// Type "bug" and title "Fix login" give "[bug] Fix login"; a blank type leaves the title alone,
// without empty brackets. The result is already escaped.
std::string FormatWorkTaskTitle(std::string_view task_type, std::string_view title) {
  std::string_view type = base::TrimSpace(task_type);
  if (type.empty()) return line(title);
  return fmt::format("[{}] {}", line(type), line(title));
}

// The usual default branches say nothing of interest in a list, so they are returned as empty,
// just like a blank branch.
std::string FormatOptionalBranch(std::string_view branch) {
  std::string b = base::Trimmed(branch);
  if (b == "main" || b == "master") return "";
  return b;
}

std::string FormatWorkList(const WorkListOutput& out) {
  if (out.items.empty()) {
    if (out.kind == "ready") return "No ready work.\n";
    if (out.kind == "active") return "No active work.\n";
    if (out.kind == "blocked") return "No blocked work.\n";
    return "No work items.\n";
  }
  // Any other kind keeps this neutral heading instead of failing.
  std::string heading = "Work";
  if (out.kind == "ready") heading = "Ready work";
  if (out.kind == "active") heading = "Active work";
  if (out.kind == "blocked") heading = "Blocked work";
  std::string text = fmt::format("{} ({}):\n\n", heading, out.items.size());
  if (out.kind == "active") {
    bool first = true;
    std::string previous;
    for (const auto& item : out.items) {
      std::string origin = base::Trimmed(item.canonical_origin);
      if (origin.empty()) origin = "(unknown repo)";
      // Compares with the previous item only, so an unsorted list would repeat its headings. The
      // blank line separates groups and is skipped before the first.
      if (first || origin != previous) {
        if (!first) text += "\n";
        text += "## " + line(origin) + "\n";
        previous = origin;
        first = false;
      }
      std::string owner = base::Trimmed(item.owner_alias);
      if (owner.empty()) owner = "-";
      // An empty branch leaves the two column spaces at the end of the line, which the trimming
      // takes away.
      text +=
          trimRightSpaces(fmt::format("  {}  P{}  {}  {}  {}", line(item.task_ref), item.priority,
                                      FormatWorkTaskTitle(item.task_type, item.title), line(owner),
                                      line(FormatOptionalBranch(item.branch))));
      text += "\n";
    }
    return text;
  }
  int n = 0;
  for (const auto& item : out.items) {
    text += fmt::format("{}. [{} P{}] [{}] {}: {}\n", ++n, PriorityDot(item.priority),
                        item.priority, line(item.task_type), line(item.task_ref), line(item.title));
  }
  return text;
}

// A time that cannot be parsed is never stale. The limit is strict: exactly 24 hours is still
// fresh, and so is a claim time in the future. The saturating subtraction keeps extreme times from
// overflowing.
bool IsClaimStale(std::string_view claimed_at, base::SysTime now) {
  auto t = ParseTimeBestEffort(claimed_at);
  if (!t) return false;
  return base::SubSaturating(now, *t) > std::chrono::hours(24);
}

// ---- tasks --------------------------------------------------------------------------------------

base::Result<int64_t> ParsePriority(std::string_view text) {
  // Accepts the number with or without the letter: "2", "P2" and "p2" all give 2.
  std::string_view rest = text;
  if (rest.starts_with('P')) rest.remove_prefix(1);
  if (rest.starts_with('p')) rest.remove_prefix(1);
  // An integer with an optional sign and nothing else around the digits.
  std::string_view digits = rest;
  // The sign is taken off by hand because from_chars does not accept a plus. "+3" gives 3, and
  // "-1" becomes -1 and is refused by the range check.
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t value = 0;
  // Checked before from_chars, which would itself accept a second minus, as in "--1".
  bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (ok) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for int64_t sets ec and leaves value at 0, so the check below must test
    // ok as well as the range.
    ok = ec == std::errc() && end == digits.data() + digits.size();
  }
  if (negative) value = -value;
  if (!ok || value < 0 || value > 4) {
    return base::Fail(fmt::format(
        "invalid priority {} \u2014 use a number 0-4 (e.g., --priority 2 or --priority P2)",
        base::Quote(text)));
  }
  return value;
}

// Keeps the order and any duplicates but drops blank pieces: "bug, ,ui," gives "bug" and "ui".
std::vector<std::string> SplitAndTrimLabels(std::string_view text) {
  std::vector<std::string> labels;
  for (const auto& piece : base::Split(text, ",")) {
    std::string label = base::Trimmed(piece);
    if (!label.empty()) labels.push_back(std::move(label));
  }
  return labels;
}

// Priorities 0 to 2 get the filled dot, 3 and 4 the hollow one.
std::string_view PriorityDot(int64_t priority) { return priority <= 2 ? kFilledDot : kHollowDot; }

std::string FormatTaskLine(const telvo::TaskSummary& t) {
  std::string_view dot = PriorityDot(t.priority);
  return fmt::format("{} {} [{} P{}] [{}] - {}", dot, line(t.task_ref), dot, t.priority,
                     line(t.task_type), line(t.title));
}

// A valid RFC 3339 time starts with a ten-character date, which makes the cut below safe to take.
// Other text comes back whole.
std::string FormatDate(std::string_view text) {
  // The text's own calendar date: converting to another zone could move it to another day.
  if (base::ParseRFC3339(text)) return std::string(text.substr(0, 10));
  return std::string(text);
}

std::string FormatTaskComments(const std::vector<telvo::TaskComment>& comments) {
  if (comments.empty()) return "No comments.\n";
  std::string text;
  for (const auto& c : comments) {
    std::string author = base::Trimmed(c.author_alias);
    // The author falls back from alias to agent id to "(unknown)". The id is optional and must be
    // tested before it is read.
    if (author.empty() && c.author_agent_id && !base::IsBlank(*c.author_agent_id)) {
      author = *c.author_agent_id;
    }
    if (author.empty()) author = "(unknown)";
    text +=
        fmt::format("[{}] {}:\n  {}\n", line(FormatDate(c.created_at)), line(author), body(c.body));
  }
  return text;
}

// Returns nothing for zero or fewer, so callers may add the result without a test. The warning
// form names the task because it can be read apart from the task's own text.
std::string TaskCommentsNotShown(int64_t earlier, std::string_view ref, bool warning) {
  if (earlier <= 0) return "";
  const std::string_view noun = earlier == 1 ? "comment" : "comments";
  if (warning) {
    return fmt::format("Warning: {} earlier {} of task {} not shown; --comments shows more\n",
                       earlier, noun, line(ref));
  }
  return fmt::format("({} earlier {} not shown; --comments shows more)\n", earlier, noun);
}

std::string FormatTaskDetail(const telvo::Task& t) {
  std::string_view dot = PriorityDot(t.priority);
  std::string text =
      fmt::format("{} {} \u00b7 {}   [{} P{} \u00b7 {}]\n", dot, line(t.task_ref), line(t.title),
                  dot, t.priority, line(base::ToUpperASCII(t.status)));
  text += fmt::format("Type: {}\n", line(t.task_type));
  text += fmt::format("Created: {} \u00b7 Updated: {}\n", line(FormatDate(t.created_at)),
                      line(FormatDate(t.updated_at)));
  // A description and notes are documents under their own heading: their lines stay where the
  // author put them.
  if (!t.description.empty()) {
    text += fmt::format("\nDESCRIPTION\n{}\n", SafeTerminalBlock(t.description, ""));
  }
  if (!t.notes.empty()) text += fmt::format("\nNOTES\n{}\n", SafeTerminalBlock(t.notes, ""));
  // The hollow dot on each dependency is fixed text and does not reflect its priority, unlike the
  // dots in the title line.
  if (!t.blocked_by.empty()) {
    text += "\nBLOCKED BY\n";
    for (const auto& d : t.blocked_by) {
      text += fmt::format("  \u2192 \u25cb {}: {} [{}]\n", line(d.task_ref), line(d.title),
                          line(d.status));
    }
  }
  if (!t.blocks.empty()) {
    text += "\nBLOCKS\n";
    for (const auto& d : t.blocks) {
      text += fmt::format("  \u2190 \u25cb {}: {} [{}]\n", line(d.task_ref), line(d.title),
                          line(d.status));
    }
  }
  // Always printed, unlike the sections above; a task without comments shows "No comments." here.
  text += "\nCOMMENTS\n";
  text += FormatTaskComments(t.comments);
  return text;
}

std::string FormatTaskUpdate(const telvo::TaskUpdateResponse& r) {
  std::string text = fmt::format("\u2713 Updated {}: {}\n", line(r.task_ref), line(r.title));
  if (!r.auto_closed.empty()) {
    text += fmt::format("\nAuto-closed {} descendant(s):\n", r.auto_closed.size());
    for (const auto& d : r.auto_closed) {
      text += fmt::format("  \u2713 {}: {}\n", line(d.task_ref), line(d.title));
    }
  }
  return text;
}

// Lists all successes before the failures, since one call can have both. Descendants closed along
// with a task are indented below it.
std::string FormatTaskClose(const TaskCloseOutput& out) {
  std::string text;
  for (const auto& r : out.closed) {
    text += fmt::format("\u2713 Closed {}: {}\n", line(r.task_ref), line(r.title));
    for (const auto& d : r.auto_closed) {
      text += fmt::format("  \u2713 Auto-closed {}: {}\n", line(d.task_ref), line(d.title));
    }
  }
  for (const auto& f : out.failures) {
    text += fmt::format("\u2717 Failed to close {}: {}\n", line(f.ref), line(f.error));
  }
  return text;
}

std::string FormatTaskStats(const TaskStatsOutput& s) {
  return fmt::format("Total: {}\n  Open: {}\n  In progress: {}\n  Blocked: {}\n  Closed: {}\n",
                     s.total, s.open, s.in_progress, s.blocked, s.closed);
}

// Kept apart from FormatTaskList, which does not mention a cut list itself. The count is the
// number of tasks received, as the full total is not known here.
std::string TaskListCutWarning(const telvo::TaskListResponse& r) {
  if (!r.has_more) return "";
  return fmt::format(
      "Warning: the service listed the first {} tasks only; more tasks are not included\n",
      r.tasks.size());
}

std::string FormatTaskList(const telvo::TaskListResponse& r) {
  if (r.tasks.empty()) return "No tasks found.\n";
  std::string text;
  for (const auto& t : r.tasks) text += FormatTaskLine(t) + "\n";
  return text;
}

std::string FormatTaskDeps(const std::vector<telvo::TaskDepView>& blocked_by,
                           const std::vector<telvo::TaskDepView>& blocks) {
  // Says so once when both directions are empty; otherwise an empty direction is simply left out.
  if (blocked_by.empty() && blocks.empty()) return "No dependencies.\n";
  std::string text;
  if (!blocked_by.empty()) {
    text += "Blocked by:\n";
    for (const auto& d : blocked_by) {
      text +=
          fmt::format("  \u2192 {}: {} [{}]\n", line(d.task_ref), line(d.title), line(d.status));
    }
  }
  if (!blocks.empty()) {
    text += "Blocks:\n";
    for (const auto& d : blocks) {
      text +=
          fmt::format("  \u2190 {}: {} [{}]\n", line(d.task_ref), line(d.title), line(d.status));
    }
  }
  return text;
}

// A blocked task counts as blocked only, whatever its status. If all holds A open, B open and C
// closed, and blocked holds B and D, the result is blocked 2, open 1, closed 1 and total 4.
TaskStatsOutput CountTaskStats(const telvo::TaskListResponse& all,
                               const telvo::TaskListResponse& blocked) {
  TaskStatsOutput s;
  std::set<std::string> blocked_refs, refs;
  for (const auto& t : blocked.tasks) blocked_refs.insert(t.task_ref);
  // Counts the set, so a task listed twice as blocked counts once.
  s.blocked = static_cast<int64_t>(blocked_refs.size());
  for (const auto& t : all.tasks) {
    refs.insert(t.task_ref);
    if (blocked_refs.contains(t.task_ref)) continue;
    // A task with any other status adds to the total alone, so the parts need not sum up to it.
    if (t.status == "open") ++s.open;
    if (t.status == "in_progress") ++s.in_progress;
    if (t.status == "closed") ++s.closed;
  }
  // Blocked tasks missing from the full list, like D above, still belong in the total; the set
  // keeps those in both lists from counting twice.
  refs.insert(blocked_refs.begin(), blocked_refs.end());
  s.total = static_cast<int64_t>(refs.size());
  return s;
}

}  // namespace vrelcli
