// `vrel work ready|active|blocked`: the team's task lists as work to pick up, work under way
// and work waiting on dependencies.
#include <chrono>
#include <set>

#include "base/json.h"
#include "cmd/vrel/coordination/commands.h"
#include "cmd/vrel/coordination/coord_format.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"

namespace vrelcli {

namespace {

constexpr auto kWorkTimeout = std::chrono::seconds(15);

// Both forms are made from the same list, so any filtering or sorting must be done before this
// call.
void printWork(App& app, const WorkListOutput& out) {
  PrintOutput(app, ToJSON(out), [&] { return FormatWorkList(out); });
}

// Lists the ready tasks minus those claimed elsewhere. The claims are needed for the filter, so if
// they cannot be read the command fails instead of showing an unfiltered list.
base::Result<void> runWorkReady(App& app) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  // One deadline covers both requests below: if the claims take 10 of the 15 seconds, the ready
  // list has 5 left.
  base::Context ctx = app.Ctx().WithTimeout(kWorkTimeout);
  // Every claim, over every page: a task another workspace is on is hidden wherever it sorts.
  telvo::ClaimsResponse claims = TRY(cs.client.ClaimsList(ctx, "", 0));
  // Tasks another workspace claimed are theirs; this workspace's own claims stay listed.
  std::set<std::string> hidden;
  // With T1 claimed by another workspace and T2 by this one, only T1 is hidden, and ready tasks
  // T1, T2, T3 are listed as T2, T3. A task claimed by both is hidden too, as one foreign claim is
  // enough.
  for (const auto& c : claims.claims) {
    if (c.workspace_id != cs.selection.workspace_id) hidden.insert(c.bead_id);
  }
  telvo::TaskListResponse ready = TRY(cs.client.TaskListReady(ctx));
  WorkListOutput out{"ready", {}};
  for (const auto& t : ready.tasks) {
    // The claim's bead_id is compared with the task's task_ref as plain text, so the filter works
    // only while both hold the same form of id.
    if (hidden.contains(t.task_ref)) continue;
    // The fields are filled by position. The last four are the owner, claim time, origin and
    // branch that runWorkActive fills; they stay empty here.
    out.items.push_back({t.task_ref, t.title, t.task_type, t.priority, t.status, "", "", "", ""});
  }
  printWork(app, out);
  // The warning goes to the error stream, so standard output holds only the list and its JSON
  // stays parseable.
  app.Err().Write(TaskListCutWarning(ready));
  return {};
}

// Unlike runWorkReady, this applies no claim filter, so this workspace's own work appears beside
// everyone else's, with owner, claim time, origin and branch filled in.
base::Result<void> runWorkActive(App& app) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  base::Context ctx = app.Ctx().WithTimeout(kWorkTimeout);
  telvo::ActiveTaskListResponse active = TRY(cs.client.TaskListActive(ctx));
  WorkListOutput out{"active", {}};
  for (const auto& t : active.tasks) {
    out.items.push_back({t.task_ref, t.title, t.task_type, t.priority, t.status, t.owner_alias,
                         t.claimed_at, t.canonical_origin, t.branch});
  }
  // Sorted before printing, so the JSON and the text are both made from the sorted list.
  SortActiveWorkItems(&out.items);
  printWork(app, out);
  return {};
}

base::Result<void> runWorkBlocked(App& app) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  base::Context ctx = app.Ctx().WithTimeout(kWorkTimeout);
  telvo::TaskListResponse blocked = TRY(cs.client.TaskListBlocked(ctx));
  WorkListOutput out{"blocked", {}};
  for (const auto& t : blocked.tasks) {
    // The status is left empty here as well, unlike in the ready list, so five empty fields follow
    // the priority.
    out.items.push_back({t.task_ref, t.title, t.task_type, t.priority, "", "", "", "", ""});
  }
  printWork(app, out);
  app.Err().Write(TaskListCutWarning(blocked));
  return {};
}

}  // namespace

void AddWorkCommands(Command& root, App& app) {
  auto& work = root.AddCommand("work", "Discover coordination-aware work");
  work.group_id = "coordination";

  auto& ready =
      work.AddCommand("ready", "List ready tasks that are not already claimed by other workspaces");
  // The three run hooks ignore their invocation: what is listed depends on the app's selection
  // alone.
  ready.run = [&app](Invocation&) { return runWorkReady(app); };

  auto& active = work.AddCommand("active", "List active in-progress work across the team");
  active.run = [&app](Invocation&) { return runWorkActive(app); };

  auto& blocked = work.AddCommand("blocked", "List blocked tasks");
  blocked.run = [&app](Invocation&) { return runWorkBlocked(app); };
}

}  // namespace vrelcli
