// Records and text layouts of the coordination commands (`work`, `task`): work lists, task
// lines and details, comments, dates, priorities and labels, and the claim staleness rule that
// the workspace status shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "telvo/coordination.h"

namespace vrelcli {

// The warning for a task listing the service cut short ("" when it holds every task): what is
// shown or counted then covers the first page only.
std::string TaskListCutWarning(const telvo::TaskListResponse& r);

// How long one task request may take.
inline constexpr auto kTaskTimeout = std::chrono::seconds(15);

// ---- work lists ----

struct WorkListItem {
  std::string task_ref;
  std::string title;
  std::string task_type;
  int64_t priority = 0;
  std::string status;            // left out when empty (blocked items carry none)
  std::string owner_alias;       // active only
  std::string claimed_at;        // active only
  std::string canonical_origin;  // active only
  std::string branch;            // active only
};

struct WorkListOutput {
  std::string kind;  // "ready", "active" or "blocked"
  std::vector<WorkListItem> items;
};

nlohmann::ordered_json ToJSON(const WorkListItem& record);
base::Result<void> FromJSON(const nlohmann::json& j, WorkListItem* record);
nlohmann::ordered_json ToJSON(const WorkListOutput& record);
base::Result<void> FromJSON(const nlohmann::json& j, WorkListOutput* record);

// Active work in listing order: items with a (trimmed) origin first, origins ascending, then
// priority ascending, then task ref ascending.
void SortActiveWorkItems(std::vector<WorkListItem>* items);
std::string FormatWorkList(const WorkListOutput& out);
// "[type] title", or the title alone for a blank type.
std::string FormatWorkTaskTitle(std::string_view task_type, std::string_view title);
// The trimmed branch; empty for a blank branch and for "main" and "master".
std::string FormatOptionalBranch(std::string_view branch);

// A claim whose time parses and lies more than 24 hours before `now`.
bool IsClaimStale(std::string_view claimed_at, base::SysTime now);

// ---- tasks ----

// "P" then "p" may each lead once; the rest is a decimal integer 0..4.
base::Result<int64_t> ParsePriority(std::string_view text);
// The comma-separated pieces, trimmed, blanks dropped.
std::vector<std::string> SplitAndTrimLabels(std::string_view text);

// The filled dot for priority 2 or less, else the hollow one.
std::string_view PriorityDot(int64_t priority);
std::string FormatTaskLine(const telvo::TaskSummary& t);
std::string FormatTaskDetail(const telvo::Task& t);
std::string FormatTaskComments(const std::vector<telvo::TaskComment>& comments);
// How many earlier comments `task show` left out ("" for none), as a line of its text or, under
// --json, a warning on standard error.
std::string TaskCommentsNotShown(int64_t earlier, std::string_view ref, bool warning);
// yyyy-mm-dd as written in an RFC 3339 timestamp (its own offset); other text unchanged.
std::string FormatDate(std::string_view text);

struct TaskCloseFailure {
  std::string ref;
  std::string error;
};

struct TaskCloseOutput {
  std::vector<telvo::TaskUpdateResponse> closed;  // always written
  std::vector<TaskCloseFailure> failures;         // left out when empty
};

struct TaskStatsOutput {
  int64_t total = 0;
  int64_t open = 0;
  int64_t in_progress = 0;
  int64_t blocked = 0;
  int64_t closed = 0;
};

nlohmann::ordered_json ToJSON(const TaskCloseFailure& record);
base::Result<void> FromJSON(const nlohmann::json& j, TaskCloseFailure* record);
nlohmann::ordered_json ToJSON(const TaskCloseOutput& record);
base::Result<void> FromJSON(const nlohmann::json& j, TaskCloseOutput* record);
nlohmann::ordered_json ToJSON(const TaskStatsOutput& record);
base::Result<void> FromJSON(const nlohmann::json& j, TaskStatsOutput* record);

std::string FormatTaskUpdate(const telvo::TaskUpdateResponse& r);
std::string FormatTaskClose(const TaskCloseOutput& out);
std::string FormatTaskStats(const TaskStatsOutput& s);
// The `task list` text: "No tasks found." or one line per row.
std::string FormatTaskList(const telvo::TaskListResponse& r);
// The `task dep list` text.
std::string FormatTaskDeps(const std::vector<telvo::TaskDepView>& blocked_by,
                           const std::vector<telvo::TaskDepView>& blocks);
// The counts of `task stats`: a task in the blocked list counts once, only as blocked.
TaskStatsOutput CountTaskStats(const telvo::TaskListResponse& all,
                               const telvo::TaskListResponse& blocked);

}  // namespace vrelcli
