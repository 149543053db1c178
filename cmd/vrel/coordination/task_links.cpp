// `vrel task dep add|remove|list` and `vrel task comment add|list`: the links between tasks and
// the discussion on a task.
#include <chrono>

#include "base/json.h"
#include "cmd/vrel/coordination/commands.h"
#include "cmd/vrel/coordination/coord_format.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"

namespace vrelcli {

namespace {

// The task's own list as the service sent it: null when it has no such link.
nlohmann::ordered_json depListJSON(const std::vector<telvo::TaskDepView>& deps) {
  // An empty list has to leave here as null, because the array built below would print as []
  // instead.
  if (deps.empty()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : deps) out.push_back(telvo::ToJSON(d));
  return out;
}

// The order of the arguments sets the direction: `ref` is the task that waits and `depends_on` the
// one it waits for. `vrel task dep add A B` calls TaskAddDep with A and {B} and reports that A now
// depends on B; swapping them would record the reverse link.
base::Result<void> runTaskDepAdd(App& app, const std::string& ref, const std::string& depends_on) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  // The call takes a list of dependencies, so the single one is wrapped in braces. The time limit
  // starts here, after the selection is resolved, so resolving does not use it up.
  auto r = cs.client.TaskAddDep(app.Ctx().WithTimeout(kTaskTimeout), ref, {depends_on});
  // Wrapped by hand instead of passed up with TRY, so that the message names the step that failed
  // as well as the cause.
  if (!r) return base::Fail(base::Errorf("adding dependency: {}", r.error()));
  // The JSON carries both refs exactly as typed, while the text form puts them through
  // SafeTerminalLine. An ordered_json prints its keys in the order written here.
  nlohmann::ordered_json out{{"depends_on", depends_on}, {"ref", ref}};
  PrintOutput(app, out, [&] {
    return fmt::format("\u2713 {} now depends on {}\n", SafeTerminalLine(ref),
                       SafeTerminalLine(depends_on));
  });
  return {};
}

// Takes its arguments in the same order as runTaskDepAdd: the waiting task first, then the task it
// should stop waiting for. The second is a task ref, not the id of a link, and comes back under
// "removed" in the JSON.
base::Result<void> runTaskDepRemove(App& app, const std::string& ref, const std::string& dep) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  auto r = cs.client.TaskRemoveDep(app.Ctx().WithTimeout(kTaskTimeout), ref, dep);
  if (!r) return base::Fail(base::Errorf("removing dependency: {}", r.error()));
  nlohmann::ordered_json out{{"ref", ref}, {"removed", dep}};
  PrintOutput(app, out, [&] {
    return fmt::format("\u2713 Removed dependency: {} no longer depends on {}\n",
                       SafeTerminalLine(ref), SafeTerminalLine(dep));
  });
  return {};
}

// Both directions come from one TaskGet, since the task carries its own blocked_by and blocks
// lists; no second request is made for the other side.
base::Result<void> runTaskDepList(App& app, const std::string& ref) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  auto task = cs.client.TaskGet(app.Ctx().WithTimeout(kTaskTimeout), ref);
  if (!task) return base::Fail(base::Errorf("getting task {}: {}", ref, task.error()));
  // A reader of this JSON must accept null as well as an array on either side: a task with one
  // blocker that blocks nothing gives an array of one under "blocked_by" and null under "blocks".
  nlohmann::ordered_json out{{"blocked_by", depListJSON(task->blocked_by)},
                             {"blocks", depListJSON(task->blocks)}};
  PrintOutput(app, out, [&] { return FormatTaskDeps(task->blocked_by, task->blocks); });
  return {};
}

// The body is sent as given, without trimming. The JSON form prints the comment the service
// returned, while the text form only confirms the ref.
base::Result<void> runTaskCommentAdd(App& app, const std::string& ref, const std::string& body) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  telvo::TaskCommentCreateRequest req;
  req.body = body;
  auto c = cs.client.TaskCommentCreate(app.Ctx().WithTimeout(kTaskTimeout), ref, req);
  if (!c) return base::Fail(base::Errorf("adding comment to {}: {}", ref, c.error()));
  PrintOutput(app, telvo::ToJSON(*c),
              [&] { return fmt::format("\u2713 Added comment to {}\n", SafeTerminalLine(ref)); });
  return {};
}

base::Result<void> runTaskCommentList(App& app, const std::string& ref) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  auto list = cs.client.TaskCommentList(app.Ctx().WithTimeout(kTaskTimeout), ref);
  if (!list) return base::Fail(base::Errorf("listing comments for {}: {}", ref, list.error()));
  // The JSON form converts the whole response, the text form only its comments, so a new field
  // beside `comments` would need its own place in the text.
  PrintOutput(app, telvo::ToJSON(*list), [&] { return FormatTaskComments(list->comments); });
  return {};
}

}  // namespace

void AddTaskLinkCommands(Command& root, App& app) {
  // The `task` parent is shared with AddTaskCommands, which has its own row in the family table,
  // so it is fetched if it is already there and created only otherwise.
  auto& task = root.GetOrAddCommand("task", "Manage tasks");
  task.group_id = "coordination";

  auto& dep = task.AddCommand("dep", "Manage task dependencies");
  auto& dep_add = dep.AddCommand("add <ref> <depends-on>", "Add a dependency");
  // The argument count guards the indexing in the run hook below, which reads args[0] and args[1]
  // without a test; change the two together.
  dep_add.args = ExactArgs(2);
  // The hook holds the app by reference, as do the others here, so the app must outlive the
  // command tree.
  dep_add.run = [&app](Invocation& inv) { return runTaskDepAdd(app, inv.args[0], inv.args[1]); };
  auto& dep_remove = dep.AddCommand("remove <ref> <dep-ref>", "Remove a dependency");
  dep_remove.args = ExactArgs(2);
  dep_remove.run = [&app](Invocation& inv) {
    return runTaskDepRemove(app, inv.args[0], inv.args[1]);
  };
  auto& dep_list = dep.AddCommand("list <ref>", "List dependencies for a task");
  dep_list.args = ExactArgs(1);
  dep_list.run = [&app](Invocation& inv) { return runTaskDepList(app, inv.args[0]); };

  auto& comment = task.AddCommand("comment", "Manage task comments");
  auto& comment_add = comment.AddCommand("add <ref> <body>", "Add a comment to a task");
  // The body is a single argument, so a comment of several words has to be quoted: `add T1 "fixed
  // it"` has two arguments, `add T1 fixed it` has three and is refused.
  comment_add.args = ExactArgs(2);
  comment_add.run = [&app](Invocation& inv) {
    return runTaskCommentAdd(app, inv.args[0], inv.args[1]);
  };
  auto& comment_list = comment.AddCommand("list <ref>", "List comments on a task");
  comment_list.args = ExactArgs(1);
  comment_list.run = [&app](Invocation& inv) { return runTaskCommentList(app, inv.args[0]); };
}

}  // namespace vrelcli
