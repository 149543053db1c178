// Tasks with dependencies and comments. A task that is in progress with an assignee is that
// agent's claim: until the holder lets it go, nobody else changes it (409).
#include <algorithm>
#include <deque>
#include <span>
#include <unordered_set>

#include "base/strings.h"
#include "stack/decimal.h"
#include "stack/field_bounds.h"
#include "stack/page.h"
#include "stack/service.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/identifiers.h"

namespace stack {

namespace {

bool validStatus(const std::string& s) {
  return s == "open" || s == "in_progress" || s == "blocked" || s == "closed";
}

json nullable(const std::string& v) { return v.empty() ? json() : json(v); }

bool hasAllLabels(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  return std::ranges::all_of(
      want, [&](const std::string& l) { return std::ranges::find(have, l) != have.end(); });
}

// The claim another member holds on `t`: in progress with an assignee that is not `me`. Who
// holds it is the member's agent record: a new identity given a freed alias holds nothing of
// the old one's.
bool heldByOther(const TaskRecord& t, const Agent& me) {
  return t.status == "in_progress" && !t.assignee_alias.empty() && t.assignee_agent_id != me.id;
}

}  // namespace

TaskRecord* Service::findTask(Team& team, const std::string& ref) {
  auto n = team.task_numbers.find(ref);
  if (n == team.task_numbers.end()) return nullptr;
  auto t = team.tasks.find(n->second);
  return t == team.tasks.end() ? nullptr : &t->second;
}

void Service::holdTask(Team& team, const TaskRecord& t, bool hold) {
  auto move = [hold](size_t& n) {
    if (hold) {
      ++n;
    } else if (n > 0) {
      --n;
    }
  };
  move(team.task_holdings.tasks);
  if (!t.charged_agent_id.empty()) move(team.task_holdings_by_member[t.charged_agent_id].tasks);
  for (const TaskComment& cm : t.comments) {
    move(team.task_holdings.comments);
    if (!cm.author_agent_id.empty()) {
      move(team.task_holdings_by_member[cm.author_agent_id].comments);
    }
  }
}

bool Service::taskWithinHoldings(Call& c, const Team& team, const Agent& me,
                                 const TaskRecord* reopened) {
  size_t mine = 0;
  if (auto it = team.task_holdings_by_member.find(me.id);
      it != team.task_holdings_by_member.end()) {
    mine = it->second.tasks;
  }
  if (mine >= bound(kMaxOpenTasksPerMember)) {
    Refuse(c.res, 429,
           fmt::format("you have {} tasks not closed, the most one member may have at once; "
                       "close or delete one before opening another",
                       mine));
    return false;
  }
  // Identities cost the team's key holder nothing: the team as a whole has a bound too.
  if (team.task_holdings.tasks >= bound(kMaxOpenTasksPerTeam)) {
    Refuse(c.res, 429,
           fmt::format("your team has {} tasks not closed, the most one team may have at once; "
                       "close or delete some before opening another",
                       team.task_holdings.tasks));
    return false;
  }
  // Each author's comments on the task are charged to it again, as a new comment would be.
  if (reopened != nullptr) {
    std::map<std::string, std::pair<size_t, std::string>> by_author;  // count, alias
    for (const TaskComment& cm : reopened->comments) {
      if (cm.author_agent_id.empty()) continue;
      auto& [n, alias] = by_author[cm.author_agent_id];
      ++n;
      alias = cm.author_alias;
    }
    for (const auto& [author, held] : by_author) {
      size_t has = 0;
      if (auto it = team.task_holdings_by_member.find(author);
          it != team.task_holdings_by_member.end()) {
        has = it->second.comments;
      }
      if (has + held.first <= bound(kMaxOpenCommentsPerMember)) continue;
      Refuse(c.res, 429,
             author == me.id
                 ? fmt::format("you wrote {} comments on tasks not closed and {} more on this "
                               "task, past the most one member may have at once ({}); close or "
                               "delete some of your tasks before reopening it",
                               has, held.first, bound(kMaxOpenCommentsPerMember))
                 : fmt::format("the comments {} wrote on this task would pass the most comments "
                               "on tasks not closed one member may have at once; reopen it once "
                               "some of {}'s tasks are closed or deleted",
                               held.second, held.second));
      return false;
    }
  }
  const size_t comments = reopened == nullptr ? 0 : reopened->comments.size();
  if (comments > 0 && team.task_holdings.comments + comments > bound(kMaxOpenCommentsPerTeam)) {
    Refuse(c.res, 429,
           fmt::format("your team has {} comments on tasks not closed and this task {} more, past "
                       "the most one team may have at once ({}); close or delete some tasks "
                       "before reopening it",
                       team.task_holdings.comments, comments, bound(kMaxOpenCommentsPerTeam)));
    return false;
  }
  return true;
}

void Service::rebuildTaskAndInviteHoldings() {
  for (auto& [id, team] : teams_) {
    team.task_holdings = {};
    team.task_holdings_by_member.clear();
    for (const auto& [number, t] : team.tasks) {
      if (t.status != "closed") holdTask(team, t, true);
    }
  }
  signups_by_network_.clear();
  for (const auto& [name, user] : users_) {
    if (!user.signup_network.empty()) ++signups_by_network_[user.signup_network];
  }
  invites_by_inviter_.clear();
  invites_by_team_.clear();
  const auto t = now();
  for (const auto& [token, invite] : invites_) {
    if (invite.uses >= invite.max_uses || t >= invite.expires_at) continue;
    if (!invite.inviter_agent_id.empty())
      invites_by_inviter_[invite.inviter_agent_id].insert(token);
    invites_by_team_[invite.team_id].insert(token);
  }
}

json Service::taskSummary(const TaskRecord& t) const {
  json j{{"task_id", t.id},
         {"task_ref", t.ref},
         {"task_number", t.number},
         {"title", t.title},
         {"status", t.status},
         {"priority", t.priority},
         {"task_type", t.task_type},
         {"assignee_alias", nullable(t.assignee_alias)},
         {"created_by_alias", nullable(t.created_by_alias)},
         {"created_at", t.created_at},
         {"updated_at", t.updated_at}};
  if (!t.labels.empty()) j["labels"] = t.labels;
  return j;
}

base::Result<json> Service::commentJSON(const TaskRecord& t, const TaskComment& c) const {
  const std::string* body = TRY(commentBody(t, c));
  return json{{"comment_id", c.id},
              {"task_id", t.id},
              {"author_agent_id", nullable(c.author_agent_id)},
              {"author_alias", c.author_alias},
              {"body", *body},
              {"parent_id", nullable(c.parent_id)},
              {"created_at", c.created_at}};
}

base::Result<json> Service::taskJSON(const Team& team, const TaskRecord& t, bool full) const {
  json j = taskSummary(t);
  if (!t.description.empty()) j["description"] = t.description;
  if (!t.notes.empty()) j["notes"] = t.notes;
  j["parent_task_id"] = nullable(t.parent_id);
  j["closed_by_alias"] = nullable(t.closed_by_alias);
  j["closed_at"] = nullable(t.closed_at);
  if (!full) return j;
  // Linked tasks in task order, each found through the index.
  auto linked = [&](const std::vector<std::string>& ids) {
    std::vector<const TaskRecord*> found;
    for (const auto& id : ids) {
      auto n = team.task_numbers.find(id);
      if (n == team.task_numbers.end()) continue;
      if (auto it = team.tasks.find(n->second); it != team.tasks.end())
        found.push_back(&it->second);
    }
    std::ranges::sort(found, {}, &TaskRecord::number);
    json list = json::array();
    for (const TaskRecord* d : found) {
      list.push_back(json{
          {"task_id", d->id}, {"task_ref", d->ref}, {"title", d->title}, {"status", d->status}});
    }
    return list;
  };
  json blocked_by = linked(t.depends_on), blocks = linked(t.dependents);
  if (!blocked_by.empty()) j["blocked_by"] = std::move(blocked_by);
  if (!blocks.empty()) j["blocks"] = std::move(blocks);
  json comments = json::array();
  // The latest comments only: a task's answer stays bounded however long its discussion.
  size_t skip = t.comments.size() > kMaxShownComments ? t.comments.size() - kMaxShownComments : 0;
  for (const auto& c : std::span(t.comments).subspan(skip)) {
    comments.push_back(TRY(commentJSON(t, c)));
  }
  if (!comments.empty()) j["comments"] = std::move(comments);
  return j;
}

namespace {

// Ready: open or in progress with every dependency closed (claimed work stays ready: each
// client hides the claims of other workspaces itself). Blocked: not closed with one still open.
// A task's dependencies are found through the index, so a listing costs the team's tasks and
// their links once, whatever the shape of the graph.
bool hasOpenDep(const Team& team, const TaskRecord& t) {
  for (const auto& id : t.depends_on) {
    auto n = team.task_numbers.find(id);
    if (n == team.task_numbers.end()) continue;
    auto d = team.tasks.find(n->second);
    if (d != team.tasks.end() && d->second.status != "closed") return true;
  }
  return false;
}

}  // namespace

void Service::taskCreate(Call& c) {
  json body;
  std::string title, description, notes, task_type, parent, assignee;
  std::optional<long long> priority;
  std::optional<std::vector<std::string>> labels;
  if (!ParseBody(c, &body) || !BodyString(c, body, "title", &title, true) ||
      !BodyString(c, body, "description", &description) || !BodyString(c, body, "notes", &notes) ||
      !BodyInt(c, body, "priority", &priority) || !BodyString(c, body, "task_type", &task_type) ||
      !BodyStringList(c, body, "labels", &labels) ||
      !BodyString(c, body, "parent_task_id", &parent) ||
      !BodyString(c, body, "assignee_alias", &assignee)) {
    return;
  }
  if (!priority) return Refuse(c.res, 422, "priority is required");
  if (*priority < 0 || *priority > 4) return Refuse(c.res, 422, "priority must be 0 to 4");
  if (!FieldWithin(c, "title", title, kMaxTitleBytes) ||
      !FieldWithin(c, "description", description, kMaxTaskTextBytes) ||
      !FieldWithin(c, "notes", notes, kMaxTaskTextBytes) ||
      !FieldWithin(c, "task_type", task_type, kMaxShortFieldBytes) ||
      (labels && !LabelsWithin(c, *labels))) {
    return;
  }
  WriteScope lock(*this, &c);
  Agent& me = agentOf(c.caller);
  Team& team = teamOf(c.caller);
  if (!taskWithinHoldings(c, team, me)) return;
  TaskRecord t;
  if (!parent.empty()) {
    TaskRecord* p = findTask(team, parent);
    if (p == nullptr) return Refuse(c.res, 422, "parent task not found: " + parent);
    t.parent_id = p->id;
  }
  std::string assignee_id;
  if (!assignee.empty()) {
    auto it = team.agents.find(assignee);
    if (it == team.agents.end()) return Refuse(c.res, 422, "unknown assignee_alias: " + assignee);
    assignee = it->second.alias;  // as the member writes it
    assignee_id = it->second.id;
    // A removed member's holdings were let go with it; nothing may be handed to it again.
    if (refuseRemovedAssignee(c, team.id, assignee)) return;
  }
  auto parts = vrelid::ParseTeamID(team.id);
  t.team_id = team.id;
  t.id = newID();
  t.number = team.next_task_number++;
  t.ref = (parts ? base::ToLowerASCII(parts->name) : std::string("task")) + "-" +
          std::to_string(t.number);
  t.title = title;
  t.description = description;
  t.notes = notes;
  t.priority = *priority;
  if (!task_type.empty()) t.task_type = task_type;
  if (labels) t.labels = *labels;
  t.assignee_alias = assignee;
  t.assignee_agent_id = assignee_id;
  t.created_by_alias = me.alias;
  t.charged_agent_id = me.id;
  t.created_at = t.updated_at = nowText();
  team.task_numbers[t.ref] = t.number;
  team.task_numbers[t.id] = t.number;
  const TaskRecord& stored = team.tasks.emplace(t.number, t).first->second;
  holdTask(team, stored, true);
  MarkTask(team.id, t.number);
  MarkDirty("svc_teams", team.id);  // its next task number
  // A new task has no comments to read back: its answer is always there.
  json out = *taskJSON(team, stored, true);
  // Unassigned new work is announced to the rest of the team.
  std::vector<std::string> others;
  if (assignee.empty()) {
    for (const auto& [alias, a] : team.agents) {
      if (a.id != me.id) others.push_back(a.id);
    }
  }
  std::string event = json{{"task_id", t.id}, {"title", t.title}}.dump();
  if (!lock.unlock()) return;
  // Queued once the lock is let go: the fan-out costs every stream of the team, which no other
  // request should wait for.
  publish(others, "work_available", event);
  Reply(c.res, 200, out);
}

// The task listings page in task order: a page starts after the cursor's task number, and a
// filter passes over at most kMaxScannedRows tasks a page.
void Service::taskList(Call& c) {
  std::optional<long long> priority;
  if (c.HasQuery("priority")) {
    const std::string p = c.Query("priority");
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos || p.size() > 3) {
      return Refuse(c.res, 422, "priority must be an integer");
    }
    priority = static_cast<long long>(ParseDecimal(p).value_or(0));
  }
  const std::string status = c.Query("status"), assignee = c.Query("assignee_alias"),
                    type = c.Query("task_type");
  std::vector<std::string> labels;
  if (c.HasQuery("labels")) labels = base::Split(c.Query("labels"), ",");
  pageTasks(c, [&](const Team&, const TaskRecord& t) -> std::optional<json> {
    if ((!status.empty() && t.status != status) ||
        (!assignee.empty() && !SameAlias(t.assignee_alias, assignee)) ||
        (!type.empty() && t.task_type != type) || (priority && t.priority != *priority) ||
        !hasAllLabels(t.labels, labels)) {
      return std::nullopt;
    }
    return taskSummary(t);
  });
}

void Service::pageTasks(
    Call& c, const std::function<std::optional<json>(const Team&, const TaskRecord&)>& row) {
  size_t limit;
  if (!PageLimit(c, &limit)) return;
  auto after = NumberCursor(c);
  if (!after) return;
  WriteScope lock(*this, &c);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  PageWriter page("tasks", limit);
  for (auto it = team.tasks.upper_bound(*after); it != team.tasks.end(); ++it) {
    std::optional<json> item = row(team, it->second);
    if (!item) {
      if (!page.Skip(std::to_string(it->first))) break;
      continue;
    }
    if (!page.Add(*item, std::to_string(it->first))) break;
  }
  ReplyText(c.res, 200, std::move(page).Finish());
}

void Service::taskReady(Call& c) {
  pageTasks(c, [&](const Team& team, const TaskRecord& t) -> std::optional<json> {
    if ((t.status == "open" || t.status == "in_progress") && !hasOpenDep(team, t)) {
      return taskSummary(t);
    }
    return std::nullopt;
  });
}

void Service::taskBlocked(Call& c) {
  pageTasks(c, [&](const Team& team, const TaskRecord& t) -> std::optional<json> {
    if (t.status != "closed" && (t.status == "blocked" || hasOpenDep(team, t))) {
      return taskSummary(t);
    }
    return std::nullopt;
  });
}

void Service::taskActive(Call& c) {
  pageTasks(c, [&](const Team& team, const TaskRecord& t) -> std::optional<json> {
    if (t.status != "in_progress") return std::nullopt;
    json j = taskSummary(t);
    j["parent_task_id"] = nullable(t.parent_id);
    if (auto it = team.agents.find(t.assignee_alias); it != team.agents.end()) {
      if (!it->second.workspace_id.empty()) j["workspace_id"] = it->second.workspace_id;
      j["owner_alias"] = it->second.alias;
    }
    if (!t.claimed_at.empty()) j["claimed_at"] = t.claimed_at;
    return j;
  });
}

void Service::taskShow(Call& c) {
  WriteScope lock(*this, &c);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  TaskRecord* t = findTask(team, c.params[0]);
  if (t == nullptr) return Refuse(c.res, 404, "task not found: " + c.params[0]);
  auto out = taskJSON(team, *t, true);
  if (!out) return Refuse(c.res, 500, out.error().Message());
  Reply(c.res, 200, *out);
}

void Service::taskUpdate(Call& c) {
  json body;
  std::optional<std::string> title, description, notes, status, type, assignee;
  std::optional<long long> priority;
  std::optional<std::vector<std::string>> labels;
  if (!ParseBody(c, &body) || !BodyOptString(c, body, "title", &title) ||
      !BodyOptString(c, body, "description", &description) ||
      !BodyOptString(c, body, "notes", &notes) || !BodyOptString(c, body, "status", &status) ||
      !BodyOptString(c, body, "task_type", &type) || !BodyInt(c, body, "priority", &priority) ||
      !BodyStringList(c, body, "labels", &labels) ||
      !BodyOptString(c, body, "assignee_alias", &assignee)) {
    return;
  }
  if (title && base::IsBlank(*title)) return Refuse(c.res, 422, "title must not be empty");
  if (status && !validStatus(*status)) {
    return Refuse(c.res, 422, "status must be open, in_progress, blocked or closed");
  }
  if (priority && (*priority < 0 || *priority > 4)) {
    return Refuse(c.res, 422, "priority must be 0 to 4");
  }
  if ((title && !FieldWithin(c, "title", *title, kMaxTitleBytes)) ||
      (description && !FieldWithin(c, "description", *description, kMaxTaskTextBytes)) ||
      (notes && !FieldWithin(c, "notes", *notes, kMaxTaskTextBytes)) ||
      (type && !FieldWithin(c, "task_type", *type, kMaxShortFieldBytes)) ||
      (labels && !LabelsWithin(c, *labels))) {
    return;
  }
  WriteScope lock(*this, &c);
  Agent& me = agentOf(c.caller);
  Team& team = teamOf(c.caller);
  TaskRecord* t = findTask(team, c.params[0]);
  if (t == nullptr) return Refuse(c.res, 404, "task not found: " + c.params[0]);
  std::string assignee_id;
  if (assignee && !assignee->empty()) {
    auto it = team.agents.find(*assignee);
    if (it == team.agents.end()) return Refuse(c.res, 422, "unknown assignee_alias: " + *assignee);
    *assignee = it->second.alias;  // as the member writes it
    assignee_id = it->second.id;
    if (refuseRemovedAssignee(c, team.id, *assignee)) return;
  }
  // A claim is its holder's: any change by someone else waits until the holder lets it go.
  if (heldByOther(*t, me)) return refuseHeldTask(c, *t);
  // Reopening a closed task charges it to the member reopening it, and its comments to their
  // authors and the team again: closing and reopening must not multiply what a member holds.
  const bool reopening = t->status == "closed" && status && *status != "closed";
  if (reopening && !taskWithinHoldings(c, team, me, t)) return;

  std::string now_text = nowText();
  std::string old_assignee = t->assignee_alias, old_assignee_id = t->assignee_agent_id;
  if (title) t->title = *title;
  if (description) t->description = *description;
  if (notes) t->notes = *notes;
  if (type) t->task_type = *type;
  if (priority) t->priority = *priority;
  if (labels) t->labels = *labels;
  if (assignee) {
    t->assignee_alias = *assignee;
    t->assignee_agent_id = assignee_id;
  }
  if (status && *status != t->status) {
    if (*status == "in_progress") {
      if (t->assignee_alias.empty()) {
        t->assignee_alias = me.alias;
        t->assignee_agent_id = me.id;
      }
      t->claimed_at = now_text;
    }
    if (*status == "closed") {
      t->closed_at = now_text;
      t->closed_by_alias = me.alias;
      holdTask(team, *t, false);
    } else {
      t->closed_at.clear();
      t->closed_by_alias.clear();
    }
    t->status = *status;
    if (reopening) {
      t->charged_agent_id = me.id;
      holdTask(team, *t, true);
    }
  }
  t->updated_at = now_text;
  MarkTask(team.id, t->number);
  if (t->status == "in_progress" && !t->assignee_alias.empty()) {
    team.claimed_tasks.insert(t->number);
    team.claimed_by[t->assignee_alias].insert(t->number);
  }

  // Closing the last open child closes its parent, unless another member holds the parent.
  json auto_closed = json::array();
  if (t->status == "closed" && !t->parent_id.empty()) {
    TaskRecord* parent = findTask(team, t->parent_id);
    bool all_closed = parent != nullptr && parent->status != "closed" &&
                      !heldByOther(*parent, me) &&
                      std::ranges::all_of(team.tasks, [&](const auto& kv) {
                        const TaskRecord& o = kv.second;
                        return o.parent_id != parent->id || o.status == "closed";
                      });
    if (all_closed) {
      holdTask(team, *parent, false);
      parent->status = "closed";
      parent->closed_at = now_text;
      parent->closed_by_alias = me.alias;
      parent->updated_at = now_text;
      MarkTask(team.id, parent->number);
      auto_closed.push_back(taskSummary(*parent));
    }
  }

  // The change is made whatever the answer: a comment the store cannot give back fails the
  // answer, naming the store, not the update.
  auto out = taskJSON(team, *t, true);
  if (out && !auto_closed.empty()) (*out)["auto_closed"] = std::move(auto_closed);
  // Tell the assignees whose claim changed.
  std::string task_id = t->id, title_now = t->title, status_now = t->status;
  std::string new_assignee = t->assignee_alias, new_assignee_id = t->assignee_agent_id;
  if (!old_assignee.empty() && old_assignee_id != new_assignee_id) {
    publish(old_assignee_id, "claim_removed", json{{"task_id", task_id}}.dump());
  }
  if (!new_assignee.empty() && new_assignee_id != me.id) {
    publish(new_assignee_id, "claim_update",
            json{{"task_id", task_id}, {"title", title_now}, {"status", status_now}}.dump());
  }
  if (!out) return Refuse(c.res, 500, out.error().Message());
  Reply(c.res, 200, *out);
}

void Service::refuseHeldTask(Call& c, const TaskRecord& t) {
  Reply(c.res, 409,
        json{{"detail", "task " + t.ref + " is held by " + t.assignee_alias},
             {"holder_agent_id", t.assignee_agent_id},
             {"assignee_alias", t.assignee_alias}});
}

void Service::taskDelete(Call& c) {
  WriteScope lock(*this, &c);
  Agent& me = agentOf(c.caller);
  Team& team = teamOf(c.caller);
  TaskRecord* t = findTask(team, c.params[0]);
  if (t == nullptr) return Refuse(c.res, 404, "task not found: " + c.params[0]);
  if (heldByOther(*t, me)) return refuseHeldTask(c, *t);
  // Deleting the task takes it out of the dependencies of the tasks that depend on it: that
  // changes a claimed one, which only its holder may do, as any other change to it.
  for (const auto& id : t->dependents) {
    const TaskRecord* d = findTask(team, id);
    if (d != nullptr && heldByOther(*d, me)) return refuseHeldTask(c, *d);
  }
  // The task leaves the index and every link, so nothing keeps costing for it.
  for (const auto& id : t->depends_on) {
    if (TaskRecord* d = findTask(team, id)) {
      std::erase(d->dependents, t->id);
      MarkTask(team.id, d->number);
    }
  }
  for (const auto& id : t->dependents) {
    if (TaskRecord* d = findTask(team, id)) {
      std::erase(d->depends_on, t->id);
      MarkTask(team.id, d->number);
    }
  }
  if (t->status != "closed") holdTask(team, *t, false);
  const std::string id = t->id;
  const int64_t number = t->number;
  team.task_numbers.erase(t->ref);
  team.task_numbers.erase(id);
  team.tasks.erase(number);
  MarkTask(team.id, number);  // erased, with its comments, at commit
  Reply(c.res, 200, json{{"deleted", true}, {"task_id", id}});
}

void Service::taskDependencyAdd(Call& c) {
  json body;
  std::string dep_ref;
  if (!ParseBody(c, &body) || !BodyString(c, body, "depends_on", &dep_ref, true)) return;
  WriteScope lock(*this, &c);
  Agent& me = agentOf(c.caller);
  Team& team = teamOf(c.caller);
  TaskRecord* t = findTask(team, c.params[0]);
  if (t == nullptr) return Refuse(c.res, 404, "task not found: " + c.params[0]);
  TaskRecord* dep = findTask(team, dep_ref);
  if (dep == nullptr) return Refuse(c.res, 422, "dependency not found: " + dep_ref);
  if (dep->id == t->id) return Refuse(c.res, 422, "a task cannot depend on itself");
  if (heldByOther(*t, me)) return refuseHeldTask(c, *t);
  // Refuse a cycle: the dependency must not (transitively) depend on the task. Each task is
  // visited once, so the walk costs the tasks and links reachable from the dependency.
  std::unordered_set<std::string> seen{dep->id};
  std::deque<const TaskRecord*> queue{dep};
  bool cycle = false;
  while (!queue.empty() && !cycle) {
    const TaskRecord* from = queue.front();
    queue.pop_front();
    for (const auto& id : from->depends_on) {
      if (id == t->id) {
        cycle = true;
        break;
      }
      if (!seen.insert(id).second) continue;
      if (const TaskRecord* next = findTask(team, id)) queue.push_back(next);
    }
  }
  if (cycle) return Refuse(c.res, 409, "dependency would create a cycle");
  if (std::ranges::find(t->depends_on, dep->id) == t->depends_on.end()) {
    t->depends_on.push_back(dep->id);
    dep->dependents.push_back(t->id);
    MarkTask(team.id, t->number);
    MarkTask(team.id, dep->number);
    t->updated_at = nowText();
  }
  Reply(c.res, 200, json{{"task_id", t->id}, {"depends_on", dep->id}});
}

void Service::taskDependencyRemove(Call& c) {
  WriteScope lock(*this, &c);
  Agent& me = agentOf(c.caller);
  Team& team = teamOf(c.caller);
  TaskRecord* t = findTask(team, c.params[0]);
  TaskRecord* dep = findTask(team, c.params[1]);
  if (t == nullptr) return Refuse(c.res, 404, "task not found: " + c.params[0]);
  if (dep != nullptr && heldByOther(*t, me)) return refuseHeldTask(c, *t);
  if (dep == nullptr || std::erase(t->depends_on, dep->id) == 0) {
    return Refuse(c.res, 404, "dependency not found: " + c.params[1]);
  }
  std::erase(dep->dependents, t->id);
  MarkTask(team.id, t->number);
  MarkTask(team.id, dep->number);
  t->updated_at = nowText();
  Reply(c.res, 200, json{{"task_id", t->id}, {"removed", dep->id}});
}

void Service::taskCommentAdd(Call& c) {
  json body;
  std::string text, parent;
  if (!ParseBody(c, &body) || !BodyString(c, body, "body", &text, true) ||
      !BodyString(c, body, "parent_id", &parent) ||
      !FieldWithin(c, "comment body", text, kMaxCommentBytes)) {
    return;
  }
  WriteScope lock(*this, &c);
  Agent& me = agentOf(c.caller);
  Team& team = teamOf(c.caller);
  TaskRecord* t = findTask(team, c.params[0]);
  if (t == nullptr) return Refuse(c.res, 404, "task not found: " + c.params[0]);
  if (!parent.empty() &&
      std::ranges::none_of(t->comments, [&](const TaskComment& cm) { return cm.id == parent; })) {
    return Refuse(c.res, 422, "parent comment not found: " + parent);
  }
  // A comment on a task not closed is charged to its author and its team until the task is
  // closed or deleted.
  const bool held = t->status != "closed";
  if (held) {
    Team::TaskHoldings& mine = team.task_holdings_by_member[me.id];
    if (mine.comments >= bound(kMaxOpenCommentsPerMember)) {
      return Refuse(c.res, 429,
                    fmt::format("you wrote {} comments on tasks not closed, the most one member "
                                "may have at once; they are freed when their tasks are closed "
                                "or deleted",
                                mine.comments));
    }
    if (team.task_holdings.comments >= bound(kMaxOpenCommentsPerTeam)) {
      return Refuse(c.res, 429,
                    fmt::format("your team has {} comments on tasks not closed, the most one "
                                "team may have at once; they are freed when their tasks are "
                                "closed or deleted",
                                team.task_holdings.comments));
    }
    ++mine.comments;
    ++team.task_holdings.comments;
  }
  TaskComment cm{newID(), me.id, me.alias, text, parent, nowText(), {}};
  t->comments.push_back(cm);
  MarkTaskComment(team.id, t->number, t->comments.size() - 1);
  noteComment(*t, t->comments.back());
  Reply(c.res, 200,
        json{{"comment_id", cm.id},
             {"task_id", t->id},
             {"author_agent_id", cm.author_agent_id},
             {"author_alias", cm.author_alias},
             {"body", cm.body},
             {"parent_id", nullable(cm.parent_id)},
             {"created_at", cm.created_at}});
}

// Comments page oldest first; the cursor is a comment's position in its task (comments are
// only ever added). With `newest=true` the page is the task's last `limit` comments (still oldest
// first), so a reader that shows the latest ones costs one page whatever the task holds; every
// page says how many comments the task has in `total`.
void Service::taskCommentList(Call& c) {
  size_t limit;
  if (!PageLimit(c, &limit)) return;
  auto after = NumberCursor(c);
  if (!after) return;
  const std::string newest = c.Query("newest");
  if (!newest.empty() && newest != "true" && newest != "false") {
    return Refuse(c.res, 422, "newest must be true or false");
  }
  WriteScope lock(*this, &c);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  TaskRecord* t = findTask(team, c.params[0]);
  if (t == nullptr) return Refuse(c.res, 404, "task not found: " + c.params[0]);
  const size_t total = t->comments.size();
  size_t start = static_cast<size_t>(*after + 1);
  if (newest == "true" && total > limit) start = std::max(start, total - limit);
  PageWriter page("comments", limit);
  for (size_t i = start; i < total; ++i) {
    auto comment = commentJSON(*t, t->comments[i]);
    if (!comment) return Refuse(c.res, 500, comment.error().Message());
    if (!page.Add(std::move(*comment), std::to_string(i))) break;
  }
  ReplyText(c.res, 200, std::move(page).Finish(fmt::format(",\"total\":{}", total)));
}

}  // namespace stack
