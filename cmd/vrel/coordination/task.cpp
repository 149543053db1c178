// `vrel task create|list|show|update|close|reopen|delete|stats`: the team's shared tasks on the
// coordination service. Dependencies and comments are in task_links.cpp.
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

// Flag values of every task subcommand; only one runs per process. An empty value counts as
// not given, so no command can set a field to the empty text.
struct taskFlags {
  std::string title;
  std::string description;
  std::string notes;
  std::string type;
  std::string priority;
  std::string labels;
  std::string assignee;
  std::string parent;
  std::string status;
  // Used by `task close` only, which sends it as the task's notes.
  std::string reason;
  int comments = 20;  // task show: the latest comments shown
};

// "task X is held by another agent: <detail>" for a refusal because another agent holds the
// task; nullopt for any other failure.
std::optional<base::Error> heldError(const base::Error& err, std::string_view ref) {
  // The lookup goes by error type and not by message text, so rewording the service's message does
  // not break it. Callers try this first and fall back to their own wording on nullopt.
  const auto* held = err.As<telvo::TaskHeldError>();
  if (held == nullptr) return std::nullopt;
  return base::Error::New(fmt::format("task {} is held by another agent: {}", ref, held->detail));
}

// Creates one task from the flags. The title is checked before a client is resolved, so that
// mistake is reported without contacting the service.
base::Result<void> runTaskCreate(App& app, const taskFlags& f) {
  if (f.title.empty()) return base::Fail("--title is required");
  ClientSelection cs = TRY(ResolveClientSelection(app));
  telvo::TaskCreateRequest req;
  req.title = f.title;
  // The default when --priority is absent. It is set first, and the parsed flag then overwrites
  // it.
  req.priority = 2;
  req.description = f.description;
  req.notes = f.notes;
  req.task_type = f.type;
  // The test is on the flag's text and not on a number, because 0 is a valid priority: "0" has to
  // replace the default of 2.
  if (!f.priority.empty()) req.priority = TRY(ParsePriority(f.priority));
  if (!f.labels.empty()) req.labels = SplitAndTrimLabels(f.labels);
  req.assignee_alias = f.assignee;
  req.parent_task_id = f.parent;
  auto task = cs.client.TaskCreate(app.Ctx().WithTimeout(kTaskTimeout), req);
  if (!task) return base::Fail(base::Errorf("creating task: {}", task.error()));
  PrintOutput(app, telvo::ToJSON(*task), [&] {
    return fmt::format("\u2713 Created {}: {}\n", SafeTerminalLine(task->task_ref),
                       SafeTerminalLine(task->title));
  });
  return {};
}

// Lists tasks from one of two endpoints, chosen by --status, and brings both answers into the same
// response type so that printing and the cut warning are shared.
base::Result<void> runTaskList(App& app, const taskFlags& f) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  base::Context ctx = app.Ctx().WithTimeout(kTaskTimeout);
  // "blocked" is never stored: the service derives it and lists it at its own endpoint.
  const bool blocked = f.status == "blocked";
  // An optional is needed because priority 0 is a real filter; nullopt means that priority is not
  // filtered at all.
  std::optional<int64_t> priority;
  // Parsed before the endpoint is chosen, so an invalid --priority fails whatever the status.
  if (!f.priority.empty()) priority = TRY(ParsePriority(f.priority));
  std::vector<std::string> labels;
  if (!f.labels.empty()) labels = SplitAndTrimLabels(f.labels);
  telvo::TaskListResponse list;
  if (blocked) {
    auto r = cs.client.TaskListBlocked(ctx);
    if (!r) return base::Fail(base::Errorf("listing blocked tasks: {}", r.error()));
    list = std::move(*r);
    // Sets the derived state on each task, so the output shows the status that was asked for and
    // not the one stored.
    for (auto& t : list.tasks) t.status = "blocked";
  } else {
    auto r = cs.client.TaskList(ctx, f.status, f.assignee, f.type, priority, labels);
    if (!r) return base::Fail(base::Errorf("listing tasks: {}", r.error()));
    list = std::move(*r);
  }
  PrintOutput(app, telvo::ToJSON(list), [&] { return FormatTaskList(list); });
  // Goes to the error stream, which keeps the JSON on standard output a single parseable document.
  app.Err().Write(TaskListCutWarning(list));
  return {};
}

// The largest --comments: one page of the service's listing.
constexpr int kMaxShownComments = 500;

base::Result<void> runTaskShow(App& app, const taskFlags& f, const std::string& ref) {
  // Checked before any request is made. Both ends are allowed: 1 and 500 pass, 0 and 501 are
  // refused.
  if (f.comments < 1 || f.comments > kMaxShownComments) {
    return base::Fail(fmt::format("--comments must be between 1 and {}", kMaxShownComments));
  }
  ClientSelection cs = TRY(ResolveClientSelection(app));
  // Both requests below use this one context, so they share a single time limit and a slow first
  // answer leaves less time for the second.
  base::Context ctx = app.Ctx().WithTimeout(kTaskTimeout);
  auto task = cs.client.TaskGet(ctx, ref);
  if (!task) return base::Fail(base::Errorf("getting task {}: {}", ref, task.error()));
  // Only the latest ones: a task's comments are as many as teammates wrote.
  auto comments = cs.client.TaskCommentLatest(ctx, ref, f.comments);
  // Failing to get the comments fails the whole command, even though the task itself was already
  // fetched. No partial result is printed.
  if (!comments) {
    return base::Fail(base::Errorf("getting comments for task {}: {}", ref, comments.error()));
  }
  // Moving the comments into the task lets the JSON and the text be made from one object. Only the
  // list is moved out; comments->total is still read below.
  task->comments = std::move(comments->comments);
  const int64_t shown = static_cast<int64_t>(task->comments.size());
  // With a total of 35 and 20 comments shown, 15 earlier ones remain. The comparison keeps the
  // number from going negative should the total be smaller than the list received.
  const int64_t earlier = comments->total > shown ? comments->total - shown : 0;
  PrintOutput(app, telvo::ToJSON(*task),
              [&] { return FormatTaskDetail(*task) + TaskCommentsNotShown(earlier, ref, false); });
  // In text mode the note is already part of the output above. In JSON mode it must not be mixed
  // into the document, so it goes to the error stream instead.
  if (app.json) app.Err().Write(TaskCommentsNotShown(earlier, ref, true));
  return {};
}

// Sends only the fields that were given. The request's optionals stay unset for the others, which
// keeps "not mentioned" distinct from a new value.
base::Result<void> runTaskUpdate(App& app, const taskFlags& f, const std::string& ref) {
  // Refused here because the state is computed from dependencies and cannot be stored; the message
  // points to the commands that list such tasks.
  if (f.status == "blocked") {
    return base::Fail(
        "invalid status: blocked is derived from task dependencies; use `vrel work blocked` or "
        "`vrel task list --status blocked`");
  }
  telvo::TaskUpdateRequest req;
  // Records whether at least one flag was given. It is tracked separately because a labels value
  // can count as given and still leave the request without any field.
  bool any = false;
  // Copies a text flag into its optional and marks the update as non-empty. Priority and labels
  // need parsing first, so they are handled on their own and must set the marker themselves.
  auto set = [&](const std::string& value, std::optional<std::string>* field) {
    if (value.empty()) return;
    *field = value;
    any = true;
  };
  set(f.status, &req.status);
  set(f.title, &req.title);
  set(f.description, &req.description);
  set(f.notes, &req.notes);
  set(f.type, &req.task_type);
  if (!f.priority.empty()) {
    req.priority = TRY(ParsePriority(f.priority));
    // Set regardless of the parsed number, so changing only the priority to 0 is still a valid
    // update.
    any = true;
  }
  if (!f.labels.empty()) {
    // A value with no label in it still counts as given; the request then carries none.
    std::vector<std::string> labels = SplitAndTrimLabels(f.labels);
    if (!labels.empty()) req.labels = std::move(labels);
    any = true;
  }
  set(f.assignee, &req.assignee_alias);
  // Comes after every field has been looked at and before a client is resolved, so an update
  // without flags ends with a usage hint and no request.
  if (!any) {
    return base::Fail(
        "no fields to update \u2014 use --status, --title, --description, --notes, --type, "
        "--priority, --labels, or --assignee");
  }
  ClientSelection cs = TRY(ResolveClientSelection(app));
  auto r = cs.client.TaskUpdate(app.Ctx().WithTimeout(kTaskTimeout), ref, req);
  if (!r) {
    // The specific message has to be tried first, since the general one below would accept any
    // error, including this one.
    if (auto held = heldError(r.error(), ref)) return base::Fail(*held);
    return base::Fail(base::Errorf("updating task {}: {}", ref, r.error()));
  }
  PrintOutput(app, telvo::ToJSON(*r), [&] { return FormatTaskUpdate(*r); });
  return {};
}

// Closes the tasks one after another and does not stop at a failure, so one bad ref does not keep
// the others open. Refs are used as given: one listed twice is sent twice and counted twice.
base::Result<void> runTaskClose(App& app, const taskFlags& f,
                                const std::vector<std::string>& refs) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  TaskCloseOutput out;
  for (const auto& ref : refs) {
    telvo::TaskUpdateRequest req;
    req.status = "closed";
    // Without a reason, notes stays unset in the request; with one, its text is sent as the new
    // notes.
    if (!f.reason.empty()) req.notes = f.reason;
    // Each task gets its own time limit, so one slow answer does not starve the rest.
    auto r = cs.client.TaskUpdate(app.Ctx().WithTimeout(kTaskTimeout), ref, req);
    if (r) {
      out.closed.push_back(std::move(*r));
    } else {
      // Keeps the ref as typed beside the message, because a failed call returns no task to take a
      // ref from.
      out.failures.push_back({ref, r.error().Message()});
    }
  }
  PrintOutput(app, ToJSON(out), [&] { return FormatTaskClose(out); });
  // The result is printed before this error is returned, so the tasks that did close are still
  // reported. With three refs and one failure the message is "failed to close 1 of 3 tasks", and
  // the command fails as a whole.
  if (!out.failures.empty()) {
    return base::Fail(
        fmt::format("failed to close {} of {} tasks", out.failures.size(), refs.size()));
  }
  return {};
}

// Reopening is an ordinary update that sets the status to "open". The current status is not looked
// up first.
base::Result<void> runTaskReopen(App& app, const std::string& ref) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  telvo::TaskUpdateRequest req;
  req.status = "open";
  auto r = cs.client.TaskUpdate(app.Ctx().WithTimeout(kTaskTimeout), ref, req);
  if (!r) {
    if (auto held = heldError(r.error(), ref)) return base::Fail(*held);
    return base::Fail(base::Errorf("reopening task {}: {}", ref, r.error()));
  }
  PrintOutput(app, telvo::ToJSON(*r), [&] {
    return fmt::format("\u2713 Reopened {}: {}\n", SafeTerminalLine(r->task_ref),
                       SafeTerminalLine(r->title));
  });
  return {};
}

base::Result<void> runTaskDelete(App& app, const std::string& ref) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  auto r = cs.client.TaskDelete(app.Ctx().WithTimeout(kTaskTimeout), ref);
  if (!r) return base::Fail(base::Errorf("deleting task: {}", r.error()));
  // The output repeats the ref as it was typed, since nothing from the service's answer is used
  // here.
  nlohmann::ordered_json out{{"deleted", ref}};
  PrintOutput(app, out, [&] { return fmt::format("\u2713 Deleted {}\n", SafeTerminalLine(ref)); });
  return {};
}

// Computes the figures on the client from two listings, the full one and the blocked one. If
// either fails, no statistics are printed.
base::Result<void> runTaskStats(App& app) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  base::Context ctx = app.Ctx().WithTimeout(kTaskTimeout);
  // Empty texts, nullopt and an empty label list leave every filter out.
  auto all = cs.client.TaskList(ctx, "", "", "", std::nullopt, {});
  if (!all) return base::Fail(base::Errorf("listing tasks: {}", all.error()));
  auto blocked = cs.client.TaskListBlocked(ctx);
  if (!blocked) return base::Fail(base::Errorf("listing blocked tasks: {}", blocked.error()));
  TaskStatsOutput stats = CountTaskStats(*all, *blocked);
  PrintOutput(app, ToJSON(stats), [&] { return FormatTaskStats(stats); });
  app.Err().Write(TaskListCutWarning(*all));
  // Asked for only when the first list was complete, so that two lists cut short do not produce
  // the same kind of warning twice.
  if (!all->has_more) app.Err().Write(TaskListCutWarning(*blocked));
  return {};
}

}  // namespace

void AddTaskCommands(Command& root, App& app) {
  // Get-or-add, because the task group also has subcommands defined elsewhere; whichever
  // registration runs first creates it, and the others extend it.
  auto& task = root.GetOrAddCommand("task", "Manage tasks");
  task.group_id = "coordination";
  // One object for all the subcommands below. The callbacks copy the pointer and run later, so it
  // is made through root and not as a local variable.
  taskFlags* f = root.Make<taskFlags>();

  auto& create = task.AddCommand("create", "Create a new task");
  create.Flags().String("title", &f->title, "Task title (required)");
  create.Flags().String("description", &f->description, "Task description");
  create.Flags().String("notes", &f->notes, "Task notes");
  create.Flags().String("type", &f->type, "Task type (task, bug, feature, epic)");
  create.Flags().String("priority", &f->priority, "Priority 0-4 (accepts P0-P4)");
  create.Flags().String("labels", &f->labels, "Comma-separated labels");
  create.Flags().String("assignee", &f->assignee, "Assignee agent alias");
  create.Flags().String("parent", &f->parent, "Parent task ref");
  create.run = [&app, f](Invocation&) { return runTaskCreate(app, *f); };

  auto& list = task.AddCommand("list", "List tasks");
  // "blocked" is accepted as a filter here, while `update` leaves it out of its help text and
  // refuses it.
  list.Flags().String("status", &f->status,
                      "Filter by status (open, in_progress, closed, blocked)");
  list.Flags().String("type", &f->type, "Filter by type (task, bug, feature, epic)");
  list.Flags().String("priority", &f->priority, "Filter by priority 0-4 (accepts P0-P4)");
  list.Flags().String("labels", &f->labels, "Filter by labels (comma-separated)");
  list.Flags().String("assignee", &f->assignee, "Filter by assignee agent alias");
  list.run = [&app, f](Invocation&) { return runTaskList(app, *f); };

  auto& show = task.AddCommand("show <ref>", "Show task details");
  show.args = ExactArgs(1);
  // The flag accepts any integer; runTaskShow enforces the range given in the help text.
  show.Flags().Int("comments", &f->comments, "Latest comments to show (1-500)");
  show.run = [&app, f](Invocation& inv) { return runTaskShow(app, *f, inv.args[0]); };

  auto& update = task.AddCommand("update <ref>", "Update a task");
  update.args = ExactArgs(1);
  update.Flags().String("status", &f->status, "Status (open, in_progress, closed)");
  update.Flags().String("title", &f->title, "Title");
  update.Flags().String("description", &f->description, "Description");
  update.Flags().String("notes", &f->notes, "Notes");
  update.Flags().String("type", &f->type, "Type (task, bug, feature, epic)");
  update.Flags().String("priority", &f->priority, "Priority 0-4 (accepts P0-P4)");
  update.Flags().String("labels", &f->labels, "Comma-separated labels");
  update.Flags().String("assignee", &f->assignee, "Assignee agent alias");
  update.run = [&app, f](Invocation& inv) { return runTaskUpdate(app, *f, inv.args[0]); };

  auto& close = task.AddCommand("close <ref> [<ref2> ...]", "Close one or more tasks");
  // Guarantees that runTaskClose gets at least one ref, so its loop always does some work.
  close.args = MinimumNArgs(1);
  close.Flags().String("reason", &f->reason, "Reason for closing (replaces notes)");
  close.run = [&app, f](Invocation& inv) { return runTaskClose(app, *f, inv.args); };

  auto& reopen = task.AddCommand("reopen <ref>", "Reopen a closed task");
  reopen.args = ExactArgs(1);
  reopen.run = [&app](Invocation& inv) { return runTaskReopen(app, inv.args[0]); };

  auto& del = task.AddCommand("delete <ref>", "Delete a task");
  del.args = ExactArgs(1);
  del.run = [&app](Invocation& inv) { return runTaskDelete(app, inv.args[0]); };

  auto& stats = task.AddCommand("stats", "Show task statistics");
  stats.run = [&app](Invocation&) { return runTaskStats(app); };
}

}  // namespace vrelcli
