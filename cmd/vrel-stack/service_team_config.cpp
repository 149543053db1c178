// Versioned team instructions and roles, and the team's workspaces.
#include <algorithm>

#include "base/strings.h"
#include "cmd/vrel-stack/service.h"

namespace stack {

namespace {

// "true" or "false"; refuses with 422 otherwise. Absent gives `fallback`.
bool queryBool(Call& c, const char* key, bool fallback, bool* out) {
  *out = fallback;
  // The fallback is already stored, so an absent key needs nothing more. A key sent with an empty
  // value counts as present and is refused below.
  if (!c.HasQuery(key)) return true;
  const std::string v = c.Query(key);
  if (v != "true" && v != "false") {
    Refuse(c.res, 422, std::string(key) + " must be true or false");
    return false;
  }
  *out = v == "true";
  return true;
}

// Reads `limit`, where 0 means no limit, whether it was sent as 0 or left out. After a false
// return the refusal is already written, so the handler must just return.
bool queryLimit(Call& c, long long* out) {
  *out = 0;
  if (!c.HasQuery("limit")) return true;
  const std::string v = c.Query("limit");
  // Nine digits at most keep the value at or below 999999999, so std::stoll cannot overflow or
  // throw. The digit test also turns away "-1", "+5" and " 5". Leading zeros count towards the
  // length, so "0000000001" is refused.
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
    Refuse(c.res, 422, "limit must be a non-negative integer");
    return false;
  }
  *out = std::stoll(v);
  return true;
}

// The result points into doc.versions, so use it only while mu_ is held and before another version
// is appended. An unknown id gives nullptr.
const Version* findVersion(const VersionedDoc& doc, const std::string& id) {
  for (const auto& v : doc.versions) {
    if (v.id == id) return &v;
  }
  return nullptr;
}

// Versions are appended as they are made, so walking backwards lists the newest first: versions 1,
// 2, 3 with limit 2 give 3, then 2. The active version need not be the newest, so a limit can
// leave it out of the list.
json history(const VersionedDoc& doc, const char* id_key, long long limit) {
  json items = json::array();
  for (auto it = doc.versions.rbegin(); it != doc.versions.rend(); ++it) {
    if (limit > 0 && static_cast<long long>(items.size()) == limit) break;
    items.push_back(json{
        {id_key, it->id},
        {"version", it->version},
        {"created_at", it->created_at},
        {"created_by_alias", it->created_by_alias.empty() ? json() : json(it->created_by_alias)},
        {"is_active", it->id == doc.active_id}});
  }
  return items;
}

// A roles bundle must be {"roles": {name: {"title": text, "playbook_md": text}}, "adapters"?}.
bool validBundle(Call& c, const json& bundle) {
  // This test must come first, because value() below throws on anything but an object. A request
  // without a bundle arrives here as null and is refused too.
  if (!bundle.is_object()) {
    Refuse(c.res, 422, "bundle must be an object");
    return false;
  }
  // Missing roles read as an empty object and an explicit null stays null; both are accepted, and
  // the POST handler turns both into an empty object before storing.
  const json roles = bundle.value("roles", json::object());
  if (!roles.is_object() && !roles.is_null()) {
    Refuse(c.res, 422, "bundle.roles must be an object keyed by role name");
    return false;
  }
  if (roles.is_object()) {
    for (auto it = roles.begin(); it != roles.end(); ++it) {
      const json& def = it.value();
      // The order matters: def must be known to be an object, and each member known to exist,
      // before a const operator[] may read it. Both members may be absent, but one of another type
      // is refused, since the active-roles reply reads them as strings and value() would throw.
      if (base::IsBlank(it.key()) || !def.is_object() ||
          (def.contains("title") && !def["title"].is_string()) ||
          (def.contains("playbook_md") && !def["playbook_md"].is_string())) {
        Refuse(c.res, 422, "bundle.roles." + it.key() + " must have a title and playbook_md");
        return false;
      }
    }
  }
  // Adapters may be absent, null or an object; what the object holds is not checked.
  if (bundle.contains("adapters") && !bundle["adapters"].is_object() &&
      !bundle["adapters"].is_null()) {
    Refuse(c.res, 422, "bundle.adapters must be an object");
    return false;
  }
  return true;
}

}  // namespace

// Builds the JSON entry for one agent's workspace. It reads the team's tasks and the agent's
// state, so the caller must hold mu_, as both listings below do.
json Service::workspaceInfo(const Team& team, const Agent& a, bool include_claims,
                            bool presence) const {
  // `seen` guards last_seen, which means nothing until the agent has been seen. The bound is
  // inclusive: exactly five minutes ago is still active, a moment more is offline.
  bool online = a.seen && now() - a.last_seen <= std::chrono::minutes(5);
  json j{{"workspace_id", a.workspace_id},
         {"alias", a.alias},
         {"agent_lifetime", a.identity_scope == "global" ? "persistent" : "ephemeral"},
         {"agent_identity_scope", a.identity_scope.empty() ? "local" : a.identity_scope},
         {"status", online ? "active" : "offline"}};
  // Empty text members are left out of the reply instead of being sent as "" or null.
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("human_name", a.human_name);
  opt("program", a.agent_type);
  opt("repo", a.repo);
  opt("role", a.role_name);
  opt("hostname", a.hostname);
  opt("workspace_path", a.workspace_path);
  // `presence` controls only this timestamp; the status above is reported either way.
  if (presence && a.seen) j["last_seen"] = base::FormatRFC3339(a.last_seen);
  if (include_claims) {
    json claims = json::array();
    // Claims are not stored on the agent. They are found by matching each live in-progress task's
    // assignee alias to this agent's alias.
    for (const auto& t : team.tasks) {
      if (!t.deleted && t.status == "in_progress" && t.assignee_alias == a.alias) {
        claims.push_back(
            json{{"task_ref", t.ref}, {"title", t.title}, {"claimed_at", t.claimed_at}});
      }
    }
    // The key is present only when there is at least one claim; the team listing's
    // only_with_claims filter relies on that.
    if (!claims.empty()) j["claims"] = std::move(claims);
  }
  return j;
}

// Registers the handlers on router_. They capture `this`, so the service must outlive any request
// they serve. Queries and bodies are checked before mu_ is taken, and the lock is then held until
// the reply is built, so each reply shows one consistent state of the team.
void Service::addTeamConfigRoutes() {
  Router& r = router_;

  // ---- instructions ----
  auto instructionsReply = [](const Team& team, const Version& v) {
    // For the active version updated_at is the time it was activated or reset; for any other it is
    // the creation time. The handlers hold this lambda by copy because they run after this
    // function has returned.
    return json{{"team_instructions_id", v.id},
                {"active_team_instructions_id", team.instructions.active_id},
                {"team_id", team.id},
                {"version", v.version},
                {"updated_at",
                 v.id == team.instructions.active_id ? team.instructions.updated_at : v.created_at},
                {"document", v.content}};
  };
  r.Add("GET", "/v1/instructions/active", Auth::kTeam, [this, instructionsReply](Call& c) {
    std::lock_guard lock(mu_);
    agentOf(c.caller);
    Team& team = teamOf(c.caller);
    // The dereference relies on active_id naming a stored version. The handlers here keep that
    // true: activate looks the id up first, reset appends before it switches, and none of them
    // removes a version.
    Reply(c.res, 200,
          instructionsReply(team, *findVersion(team.instructions, team.instructions.active_id)));
  });
  r.Add("GET", "/v1/instructions/history", Auth::kTeam, [this](Call& c) {
    long long limit;
    if (!queryLimit(c, &limit)) return;
    std::lock_guard lock(mu_);
    agentOf(c.caller);
    Team& team = teamOf(c.caller);
    Reply(c.res, 200,
          json{{"team_instructions_versions",
                history(team.instructions, "team_instructions_id", limit)}});
  });
  r.Add("GET", "/v1/instructions/{}", Auth::kTeam, [this, instructionsReply](Call& c) {
    std::lock_guard lock(mu_);
    agentOf(c.caller);
    Team& team = teamOf(c.caller);
    const Version* v = findVersion(team.instructions, c.params[0]);
    if (v == nullptr) return Refuse(c.res, 404, "team instructions not found: " + c.params[0]);
    Reply(c.res, 200, instructionsReply(team, *v));
  });
  // Adds a version without making it active; that takes a separate activate call.
  r.Add("POST", "/v1/instructions", Auth::kTeam, [this](Call& c) {
    json body;
    std::string base_id, created_by;
    // Each helper writes its own refusal, and the || chain stops at the first failure, so only one
    // reply is written.
    if (!ParseBody(c, &body) || !BodyString(c, body, "base_team_instructions_id", &base_id) ||
        !BodyString(c, body, "created_by_alias", &created_by)) {
      return;
    }
    json doc = body.value("document", json());
    std::string body_md, format = "markdown";
    if (!doc.is_object() || !BodyString(c, doc, "body_md", &body_md) ||
        !BodyString(c, doc, "format", &format)) {
      // Only the failed object test reaches this point without a reply; BodyString has already
      // written its own.
      if (!doc.is_object()) Refuse(c.res, 422, "document must be an object");
      return;
    }
    if (format.empty()) format = "markdown";
    std::lock_guard lock(mu_);
    Agent& me = agentOf(c.caller);
    Team& team = teamOf(c.caller);
    // An empty base skips the check. The comparison is with the active version, not the newest:
    // while version 3 stays active, two posts based on it both succeed and become 4 and 5.
    if (!base_id.empty() && base_id != team.instructions.active_id) {
      return Refuse(c.res, 409, "base_team_instructions_id is not the active version");
    }
    // Numbering continues from the last stored version, whichever is active: with 5 stored and 2
    // active, the new one is 6. back() needs a non-empty list.
    Version v{newID(), team.instructions.versions.back().version + 1, nowText(),
              created_by.empty() ? me.alias : created_by,
              json{{"body_md", body_md}, {"format", format}}};
    team.instructions.versions.push_back(v);
    Reply(c.res, 200,
          json{{"team_instructions_id", v.id},
               {"team_id", team.id},
               {"version", v.version},
               {"created", true}});
  });
  // Reset deletes nothing: it appends an empty document and activates it, so earlier versions stay
  // in the history and can be activated again.
  r.Add("POST", "/v1/instructions/reset", Auth::kTeam, [this](Call& c) {
    std::lock_guard lock(mu_);
    Agent& me = agentOf(c.caller);
    Team& team = teamOf(c.caller);
    Version v{newID(), team.instructions.versions.back().version + 1, nowText(), me.alias,
              json{{"body_md", ""}, {"format", "markdown"}}};
    team.instructions.versions.push_back(v);
    team.instructions.active_id = v.id;
    team.instructions.updated_at = v.created_at;
    Reply(c.res, 200,
          json{{"reset", true}, {"active_team_instructions_id", v.id}, {"version", v.version}});
  });
  r.Add("POST", "/v1/instructions/{}/activate", Auth::kTeam, [this](Call& c) {
    std::lock_guard lock(mu_);
    agentOf(c.caller);
    Team& team = teamOf(c.caller);
    // Checked before active_id changes, because the active route dereferences the lookup of that
    // id without a test.
    if (findVersion(team.instructions, c.params[0]) == nullptr) {
      return Refuse(c.res, 404, "team instructions not found: " + c.params[0]);
    }
    team.instructions.active_id = c.params[0];
    // The time moves forward even when the version was already active.
    team.instructions.updated_at = nowText();
    Reply(c.res, 200, json{{"activated", true}, {"active_team_instructions_id", c.params[0]}});
  });

  // ---- roles ----
  r.Add("GET", "/v1/roles/active", Auth::kTeam, [this](Call& c) {
    bool only_selected;
    if (!queryBool(c, "only_selected", false, &only_selected)) return;
    const std::string role_name = std::string(base::TrimSpace(c.Query("role_name")));
    std::lock_guard lock(mu_);
    agentOf(c.caller);
    Team& team = teamOf(c.caller);
    const Version& v = *findVersion(team.roles, team.roles.active_id);
    // This is a copy, so narrowing it below leaves the stored version untouched.
    json roles = v.content.value("roles", json::object());
    if (!roles.is_object()) roles = json::object();
    json out{{"team_roles_id", v.id},
             {"active_team_roles_id", team.roles.active_id},
             {"team_id", team.id},
             {"version", v.version},
             {"updated_at", team.roles.updated_at}};
    // An unknown role name is not an error: the reply just has no selected_role. The match is
    // exact and case-sensitive, after the trim above.
    if (!role_name.empty() && roles.contains(role_name)) {
      // `def` refers into `roles`, so it has to be read before `roles` is replaced below.
      const json& def = roles[role_name];
      out["selected_role"] = json{{"role_name", role_name},
                                  {"role", role_name},
                                  {"title", def.value("title", "")},
                                  {"playbook_md", def.value("playbook_md", "")}};
    }
    // Without a role name only_selected has no effect and all roles are returned; with an unknown
    // name the result is an empty object.
    if (only_selected && !role_name.empty()) {
      json selected = json::object();
      if (roles.contains(role_name)) selected[role_name] = roles[role_name];
      roles = std::move(selected);
    }
    out["roles"] = std::move(roles);
    if (v.content.contains("adapters") && v.content["adapters"].is_object()) {
      out["adapters"] = v.content["adapters"];
    }
    Reply(c.res, 200, out);
  });
  r.Add("GET", "/v1/roles/history", Auth::kTeam, [this](Call& c) {
    long long limit;
    if (!queryLimit(c, &limit)) return;
    std::lock_guard lock(mu_);
    agentOf(c.caller);
    Team& team = teamOf(c.caller);
    Reply(c.res, 200, json{{"team_roles_versions", history(team.roles, "team_roles_id", limit)}});
  });
  r.Add("POST", "/v1/roles", Auth::kTeam, [this](Call& c) {
    json body;
    std::string base_id, created_by;
    if (!ParseBody(c, &body) || !BodyString(c, body, "base_team_roles_id", &base_id) ||
        !BodyString(c, body, "created_by_alias", &created_by)) {
      return;
    }
    json bundle = body.value("bundle", json());
    if (!validBundle(c, bundle)) return;
    // Stored bundles thus hold an object under "roles", whether the client left it out or sent
    // null.
    if (!bundle.contains("roles") || bundle["roles"].is_null()) bundle["roles"] = json::object();
    std::lock_guard lock(mu_);
    Agent& me = agentOf(c.caller);
    Team& team = teamOf(c.caller);
    if (!base_id.empty() && base_id != team.roles.active_id) {
      return Refuse(c.res, 409, "base_team_roles_id is not the active version");
    }
    // The bundle is stored whole, including members that validBundle does not look at.
    Version v{newID(), team.roles.versions.back().version + 1, nowText(),
              created_by.empty() ? me.alias : created_by, bundle};
    team.roles.versions.push_back(v);
    Reply(c.res, 200,
          json{{"team_roles_id", v.id},
               {"team_id", team.id},
               {"version", v.version},
               {"created", true}});
  });
  r.Add("POST", "/v1/roles/{}/activate", Auth::kTeam, [this](Call& c) {
    std::lock_guard lock(mu_);
    agentOf(c.caller);
    Team& team = teamOf(c.caller);
    if (findVersion(team.roles, c.params[0]) == nullptr) {
      return Refuse(c.res, 404, "team roles not found: " + c.params[0]);
    }
    team.roles.active_id = c.params[0];
    team.roles.updated_at = nowText();
    Reply(c.res, 200, json{{"activated", true}, {"active_team_roles_id", c.params[0]}});
  });
  // Reset and deactivate both install a new active version with no roles.
  auto replaceRoles = [this](Call& c, const char* flag) {
    std::lock_guard lock(mu_);
    Agent& me = agentOf(c.caller);
    Team& team = teamOf(c.caller);
    // The new content has only "roles", so adapters of the previously active version disappear
    // from the active reply as well.
    Version v{newID(), team.roles.versions.back().version + 1, nowText(), me.alias,
              json{{"roles", json::object()}}};
    team.roles.versions.push_back(v);
    team.roles.active_id = v.id;
    team.roles.updated_at = v.created_at;
    Reply(c.res, 200, json{{flag, true}, {"active_team_roles_id", v.id}, {"version", v.version}});
  };
  // replaceRoles is captured by copy, since the local lambda is gone by the time a request
  // arrives.
  r.Add("POST", "/v1/roles/reset", Auth::kTeam,
        [replaceRoles](Call& c) { replaceRoles(c, "reset"); });
  r.Add("POST", "/v1/roles/deactivate", Auth::kTeam,
        [replaceRoles](Call& c) { replaceRoles(c, "deactivated"); });

  // ---- workspaces ----
  r.Add("GET", "/v1/workspaces/team", Auth::kTeam, [this](Call& c) {
    bool include_claims, include_presence, only_with_claims;
    long long limit;
    if (!queryBool(c, "include_claims", false, &include_claims) ||
        !queryBool(c, "include_presence", false, &include_presence) ||
        !queryBool(c, "only_with_claims", false, &only_with_claims) || !queryLimit(c, &limit)) {
      return;
    }
    // An empty value means no filter, so a parameter sent empty acts like one left out.
    const std::string human = c.Query("human_name"), repo = c.Query("repo"),
                      always = c.Query("always_include_workspace_id");
    std::lock_guard lock(mu_);
    agentOf(c.caller);
    Team& team = teamOf(c.caller);
    json list = json::array();
    bool more = false;
    for (const auto& [alias, a] : team.agents) {
      if (a.workspace_id.empty() || !a.workspace_deleted_at.empty()) continue;
      // A forced workspace passes the human_name, repo and only_with_claims filters, but not the
      // test above for a missing or deleted workspace.
      bool forced = !always.empty() && a.workspace_id == always;
      if (!forced &&
          ((!human.empty() && a.human_name != human) || (!repo.empty() && a.repo != repo))) {
        continue;
      }
      // The claims are also needed when only the filter asks for them; they are erased again below
      // if the client did not request them.
      json info = workspaceInfo(team, a, include_claims || only_with_claims, include_presence);
      if (only_with_claims && !forced && !info.contains("claims")) continue;
      if (!include_claims) info.erase("claims");
      // Tested after the filters and before adding, so has_more means that another matching
      // workspace really exists: with limit 2, two matches give false and three give two entries
      // and true.
      if (limit > 0 && static_cast<long long>(list.size()) == limit) {
        more = true;
        break;
      }
      list.push_back(std::move(info));
    }
    Reply(c.res, 200, json{{"workspaces", std::move(list)}, {"has_more", more}});
  });
  r.Add("GET", "/v1/workspaces", Auth::kTeam, [this](Call& c) {
    bool include_presence;
    long long limit;
    if (!queryBool(c, "include_presence", false, &include_presence) || !queryLimit(c, &limit)) {
      return;
    }
    const std::string hostname = c.Query("hostname"), alias_filter = c.Query("alias");
    std::lock_guard lock(mu_);
    agentOf(c.caller);
    Team& team = teamOf(c.caller);
    json list = json::array();
    bool more = false;
    for (const auto& [alias, a] : team.agents) {
      if (a.workspace_id.empty() || !a.workspace_deleted_at.empty()) continue;
      // Here the alias is compared with the key of team.agents, and both filters must match when
      // both are given.
      if ((!hostname.empty() && a.hostname != hostname) ||
          (!alias_filter.empty() && alias != alias_filter)) {
        continue;
      }
      if (limit > 0 && static_cast<long long>(list.size()) == limit) {
        more = true;
        break;
      }
      list.push_back(workspaceInfo(team, a, false, include_presence));
    }
    Reply(c.res, 200, json{{"workspaces", std::move(list)}, {"has_more", more}});
  });
  r.Add("DELETE", "/v1/workspaces/{}", Auth::kTeam, [this](Call& c) {
    std::lock_guard lock(mu_);
    agentOf(c.caller);
    Team& team = teamOf(c.caller);
    Agent* a = findAgentByWorkspace(team, c.params[0]);
    // A workspace already marked deleted counts as not found, so a second DELETE gets 404 and the
    // first deletion time is kept.
    if (a == nullptr || !a->workspace_deleted_at.empty()) {
      return Refuse(c.res, 404, "workspace not found: " + c.params[0]);
    }
    // Deletion is only this mark: the agent stays in team.agents, and both listings skip it
    // because the text is no longer empty.
    a->workspace_deleted_at = nowText();
    Reply(c.res, 200,
          json{{"workspace_id", a->workspace_id},
               {"alias", a->alias},
               {"deleted_at", a->workspace_deleted_at},
               {"identity_deleted", false}});
  });
}

}  // namespace stack
