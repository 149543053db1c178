// Tasks with dependencies and comments. A task that is in progress with an assignee is that
// agent's claim: another agent cannot take it over (409).
#include <algorithm>
#include <functional>

#include "base/strings.h"
#include "stack/service.h"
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

}  // namespace

TaskRecord* Service::findTask(Team& team, const std::string& ref) {
  for (auto& t : team.tasks) {
    if (!t.deleted && (t.ref == ref || t.id == ref)) return &t;
  }
  return nullptr;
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

json Service::taskJSON(const Team& team, const TaskRecord& t, bool full) const {
  json j = taskSummary(t);
  if (!t.description.empty()) j["description"] = t.description;
  if (!t.notes.empty()) j["notes"] = t.notes;
  j["parent_task_id"] = nullable(t.parent_id);
  j["closed_by_alias"] = nullable(t.closed_by_alias);
  j["closed_at"] = nullable(t.closed_at);
  if (!full) return j;
  auto dep = [](const TaskRecord& d) {
    return json{{"task_id", d.id}, {"task_ref", d.ref}, {"title", d.title}, {"status", d.status}};
  };
  json blocked_by = json::array(), blocks = json::array();
  for (const auto& other : team.tasks) {
    if (other.deleted) continue;
    if (std::ranges::find(t.depends_on, other.id) != t.depends_on.end()) {
      blocked_by.push_back(dep(other));
    }
    if (std::ranges::find(other.depends_on, t.id) != other.depends_on.end()) {
      blocks.push_back(dep(other));
    }
  }
  if (!blocked_by.empty()) j["blocked_by"] = std::move(blocked_by);
  if (!blocks.empty()) j["blocks"] = std::move(blocks);
  json comments = json::array();
  for (const auto& c : t.comments) {
    comments.push_back(json{{"comment_id", c.id},
                            {"task_id", t.id},
                            {"author_agent_id", nullable(c.author_agent_id)},
                            {"author_alias", c.author_alias},
                            {"body", c.body},
                            {"parent_id", nullable(c.parent_id)},
                            {"created_at", c.created_at}});
  }
  if (!comments.empty()) j["comments"] = std::move(comments);
  return j;
}

namespace {

// Ready: open or in progress with every dependency closed (claimed work stays ready: each
// client hides the claims of other workspaces itself). Blocked: not closed with one still open.
int openDeps(Team& team, const TaskRecord& t) {
  int n = 0;
  for (const auto& other : team.tasks) {
    if (!other.deleted && other.status != "closed" &&
        std::ranges::find(t.depends_on, other.id) != t.depends_on.end()) {
      ++n;
    }
  }
  return n;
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
  std::unique_lock lock(mu_);
  Agent& me = agentOf(c.caller);
  Team& team = teamOf(c.caller);
  TaskRecord t;
  if (!parent.empty()) {
    TaskRecord* p = findTask(team, parent);
    if (p == nullptr) return Refuse(c.res, 422, "parent task not found: " + parent);
    t.parent_id = p->id;
  }
  if (!assignee.empty()) {
    auto it = team.agents.find(assignee);
    if (it == team.agents.end()) return Refuse(c.res, 422, "unknown assignee_alias: " + assignee);
    assignee = it->second.alias;  // as the member writes it
  }
  auto parts = vrelid::ParseTeamID(team.id);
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
  t.created_by_alias = me.alias;
  t.created_at = t.updated_at = nowText();
  team.tasks.push_back(t);
  json out = taskJSON(team, team.tasks.back(), true);
  // Unassigned new work is announced to the rest of the team.
  std::vector<std::string> others;
  if (assignee.empty()) {
    for (const auto& [alias, a] : team.agents) {
      if (a.id != me.id) others.push_back(a.id);
    }
  }
  std::string event = json{{"task_id", t.id}, {"title", t.title}}.dump();
  lock.unlock();
  // Queued once the lock is let go: the fan-out costs every stream of the team, which no other
  // request should wait for.
  hub_.Publish(others, "work_available", event);
  Reply(c.res, 200, out);
}

void Service::taskList(Call& c) {
  std::optional<long long> priority;
  if (c.HasQuery("priority")) {
    const std::string p = c.Query("priority");
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos || p.size() > 3) {
      return Refuse(c.res, 422, "priority must be an integer");
    }
    priority = std::stoll(p);
  }
  const std::string status = c.Query("status"), assignee = c.Query("assignee_alias"),
                    type = c.Query("task_type");
  std::vector<std::string> labels;
  if (c.HasQuery("labels")) labels = base::Split(c.Query("labels"), ",");
  std::lock_guard lock(mu_);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  json tasks = json::array();
  for (const auto& t : team.tasks) {
    if (t.deleted || (!status.empty() && t.status != status) ||
        (!assignee.empty() && !SameAlias(t.assignee_alias, assignee)) ||
        (!type.empty() && t.task_type != type) || (priority && t.priority != *priority) ||
        !hasAllLabels(t.labels, labels)) {
      continue;
    }
    tasks.push_back(taskSummary(t));
  }
  Reply(c.res, 200, json{{"tasks", std::move(tasks)}});
}

void Service::taskReady(Call& c) {
  std::lock_guard lock(mu_);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  json tasks = json::array();
  for (const auto& t : team.tasks) {
    if (!t.deleted && (t.status == "open" || t.status == "in_progress") && openDeps(team, t) == 0) {
      tasks.push_back(taskSummary(t));
    }
  }
  Reply(c.res, 200, json{{"tasks", std::move(tasks)}});
}

void Service::taskBlocked(Call& c) {
  std::lock_guard lock(mu_);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  json tasks = json::array();
  for (const auto& t : team.tasks) {
    if (!t.deleted && t.status != "closed" && (t.status == "blocked" || openDeps(team, t) > 0)) {
      tasks.push_back(taskSummary(t));
    }
  }
  Reply(c.res, 200, json{{"tasks", std::move(tasks)}});
}

void Service::taskActive(Call& c) {
  std::lock_guard lock(mu_);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  json tasks = json::array();
  for (const auto& t : team.tasks) {
    if (t.deleted || t.status != "in_progress") continue;
    json j = taskSummary(t);
    j["parent_task_id"] = nullable(t.parent_id);
    if (auto it = team.agents.find(t.assignee_alias); it != team.agents.end()) {
      if (!it->second.workspace_id.empty()) j["workspace_id"] = it->second.workspace_id;
      j["owner_alias"] = it->second.alias;
    }
    if (!t.claimed_at.empty()) j["claimed_at"] = t.claimed_at;
    tasks.push_back(std::move(j));
  }
  Reply(c.res, 200, json{{"tasks", std::move(tasks)}});
}

void Service::taskShow(Call& c) {
  std::lock_guard lock(mu_);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  TaskRecord* t = findTask(team, c.params[0]);
  if (t == nullptr) return Refuse(c.res, 404, "task not found: " + c.params[0]);
  Reply(c.res, 200, taskJSON(team, *t, true));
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
  std::lock_guard lock(mu_);
  Agent& me = agentOf(c.caller);
  Team& team = teamOf(c.caller);
  TaskRecord* t = findTask(team, c.params[0]);
  if (t == nullptr) return Refuse(c.res, 404, "task not found: " + c.params[0]);
  if (assignee && !assignee->empty()) {
    auto it = team.agents.find(*assignee);
    if (it == team.agents.end()) return Refuse(c.res, 422, "unknown assignee_alias: " + *assignee);
    *assignee = it->second.alias;  // as the member writes it
  }
  bool held_by_other = t->status == "in_progress" && !t->assignee_alias.empty() &&
                       !SameAlias(t->assignee_alias, me.alias);
  bool takes_over = (status && *status == "in_progress") ||
                    (assignee && !SameAlias(*assignee, t->assignee_alias));
  if (held_by_other && takes_over) {
    auto holder = team.agents.find(t->assignee_alias);
    return Reply(c.res, 409,
                 json{{"detail", "task " + t->ref + " is held by " + t->assignee_alias},
                      {"holder_agent_id", holder == team.agents.end() ? "" : holder->second.id},
                      {"assignee_alias", t->assignee_alias}});
  }

  std::string now_text = nowText();
  std::string old_assignee = t->assignee_alias;
  if (title) t->title = *title;
  if (description) t->description = *description;
  if (notes) t->notes = *notes;
  if (type) t->task_type = *type;
  if (priority) t->priority = *priority;
  if (labels) t->labels = *labels;
  if (assignee) t->assignee_alias = *assignee;
  if (status && *status != t->status) {
    if (*status == "in_progress") {
      if (t->assignee_alias.empty()) t->assignee_alias = me.alias;
      t->claimed_at = now_text;
    }
    if (*status == "closed") {
      t->closed_at = now_text;
      t->closed_by_alias = me.alias;
    } else {
      t->closed_at.clear();
      t->closed_by_alias.clear();
    }
    t->status = *status;
  }
  t->updated_at = now_text;

  // Closing the last open child closes its parent.
  json auto_closed = json::array();
  if (t->status == "closed" && !t->parent_id.empty()) {
    TaskRecord* parent = findTask(team, t->parent_id);
    bool all_closed = parent != nullptr && parent->status != "closed" &&
                      std::ranges::all_of(team.tasks, [&](const TaskRecord& o) {
                        return o.deleted || o.parent_id != parent->id || o.status == "closed";
                      });
    if (all_closed) {
      parent->status = "closed";
      parent->closed_at = now_text;
      parent->closed_by_alias = me.alias;
      parent->updated_at = now_text;
      auto_closed.push_back(taskSummary(*parent));
    }
  }

  json out = taskJSON(team, *t, true);
  if (!auto_closed.empty()) out["auto_closed"] = std::move(auto_closed);
  // Tell the assignees whose claim changed.
  auto idOf = [&](const std::string& alias) {
    auto it = team.agents.find(alias);
    return it == team.agents.end() ? std::string() : it->second.id;
  };
  std::string task_id = t->id, title_now = t->title, status_now = t->status;
  std::string new_assignee = t->assignee_alias;
  if (!old_assignee.empty() && !SameAlias(old_assignee, new_assignee)) {
    hub_.Publish(idOf(old_assignee), "claim_removed", json{{"task_id", task_id}}.dump());
  }
  if (!new_assignee.empty() && !SameAlias(new_assignee, me.alias)) {
    hub_.Publish(idOf(new_assignee), "claim_update",
                 json{{"task_id", task_id}, {"title", title_now}, {"status", status_now}}.dump());
  }
  Reply(c.res, 200, out);
}

void Service::taskDelete(Call& c) {
  std::lock_guard lock(mu_);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  TaskRecord* t = findTask(team, c.params[0]);
  if (t == nullptr) return Refuse(c.res, 404, "task not found: " + c.params[0]);
  t->deleted = true;
  for (auto& other : team.tasks) std::erase(other.depends_on, t->id);
  Reply(c.res, 200, json{{"deleted", true}, {"task_id", t->id}});
}

void Service::taskDependencyAdd(Call& c) {
  json body;
  std::string dep_ref;
  if (!ParseBody(c, &body) || !BodyString(c, body, "depends_on", &dep_ref, true)) return;
  std::lock_guard lock(mu_);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  TaskRecord* t = findTask(team, c.params[0]);
  if (t == nullptr) return Refuse(c.res, 404, "task not found: " + c.params[0]);
  TaskRecord* dep = findTask(team, dep_ref);
  if (dep == nullptr) return Refuse(c.res, 422, "dependency not found: " + dep_ref);
  if (dep->id == t->id) return Refuse(c.res, 422, "a task cannot depend on itself");
  // Refuse a cycle: the dependency must not (transitively) depend on the task.
  std::function<bool(const TaskRecord&)> reaches = [&](const TaskRecord& from) {
    for (const auto& id : from.depends_on) {
      if (id == t->id) return true;
      TaskRecord* next = findTask(team, id);
      if (next != nullptr && reaches(*next)) return true;
    }
    return false;
  };
  if (reaches(*dep)) return Refuse(c.res, 409, "dependency would create a cycle");
  if (std::ranges::find(t->depends_on, dep->id) == t->depends_on.end()) {
    t->depends_on.push_back(dep->id);
    t->updated_at = nowText();
  }
  Reply(c.res, 200, json{{"task_id", t->id}, {"depends_on", dep->id}});
}

void Service::taskDependencyRemove(Call& c) {
  std::lock_guard lock(mu_);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  TaskRecord* t = findTask(team, c.params[0]);
  TaskRecord* dep = findTask(team, c.params[1]);
  if (t == nullptr) return Refuse(c.res, 404, "task not found: " + c.params[0]);
  if (dep == nullptr || std::erase(t->depends_on, dep->id) == 0) {
    return Refuse(c.res, 404, "dependency not found: " + c.params[1]);
  }
  t->updated_at = nowText();
  Reply(c.res, 200, json{{"task_id", t->id}, {"removed", dep->id}});
}

void Service::taskCommentAdd(Call& c) {
  json body;
  std::string text, parent;
  if (!ParseBody(c, &body) || !BodyString(c, body, "body", &text, true) ||
      !BodyString(c, body, "parent_id", &parent)) {
    return;
  }
  std::lock_guard lock(mu_);
  Agent& me = agentOf(c.caller);
  Team& team = teamOf(c.caller);
  TaskRecord* t = findTask(team, c.params[0]);
  if (t == nullptr) return Refuse(c.res, 404, "task not found: " + c.params[0]);
  if (!parent.empty() &&
      std::ranges::none_of(t->comments, [&](const TaskComment& cm) { return cm.id == parent; })) {
    return Refuse(c.res, 422, "parent comment not found: " + parent);
  }
  TaskComment cm{newID(), me.id, me.alias, text, parent, nowText()};
  t->comments.push_back(cm);
  Reply(c.res, 200,
        json{{"comment_id", cm.id},
             {"task_id", t->id},
             {"author_agent_id", cm.author_agent_id},
             {"author_alias", cm.author_alias},
             {"body", cm.body},
             {"parent_id", nullable(cm.parent_id)},
             {"created_at", cm.created_at}});
}

void Service::taskCommentList(Call& c) {
  std::lock_guard lock(mu_);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  TaskRecord* t = findTask(team, c.params[0]);
  if (t == nullptr) return Refuse(c.res, 404, "task not found: " + c.params[0]);
  json full = taskJSON(team, *t, true);
  Reply(c.res, 200, json{{"comments", full.value("comments", json::array())}});
}

}  // namespace stack
