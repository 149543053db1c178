// Versioned team instructions and roles, and the team's workspaces.
#include <algorithm>

#include "base/strings.h"
#include "stack/field_bounds.h"
#include "stack/page.h"
#include "stack/service.h"
#include "vrelid/encoding/wire_json.h"

namespace stack {

namespace {

// "true" or "false"; refuses with 422 otherwise. Absent gives `fallback`.
bool queryBool(Call& c, const char* key, bool fallback, bool* out) {
  *out = fallback;
  if (!c.HasQuery(key)) return true;
  const std::string v = c.Query(key);
  if (v != "true" && v != "false") {
    Refuse(c.res, 422, std::string(key) + " must be true or false");
    return false;
  }
  *out = v == "true";
  return true;
}

template <typename Doc>
auto findVersion(Doc& doc, const std::string& id) -> decltype(&doc.versions.front()) {
  for (auto& v : doc.versions) {
    if (v.id == id) return &v;
  }
  return nullptr;
}

// The number the next version of `d` gets.
int64_t nextVersion(VersionedDoc& d) {
  d.last_version = std::max(d.last_version, d.versions.empty() ? 0 : d.versions.back().version) + 1;
  return d.last_version;
}

// Whether `author` may keep one more draft (a version never active) in `d`. Past its bound the
// next is refused and nothing is dropped: any draft may still be activated (its base can be
// activated again), so only the author decides which of its drafts go, by activating one or by
// a reset. Only the author's own drafts count: one member's drafts never stop another's
// publishing.
bool roomForDraft(const VersionedDoc& d, const std::string& author) {
  size_t own = 0;
  for (int64_t number : d.drafts) {
    auto it = std::ranges::lower_bound(d.versions, number, {}, &Version::version);
    if (it != d.versions.end() && it->version == number &&
        SameAlias(it->created_by_alias, author)) {
      ++own;
    }
  }
  return own < kMaxDraftsPerAuthor;
}

// A roles bundle must be {"roles": {name: {"title": text, "playbook_md": text}}, "adapters"?}.
bool validBundle(Call& c, const json& bundle) {
  if (!bundle.is_object()) {
    Refuse(c.res, 422, "bundle must be an object");
    return false;
  }
  const json roles = bundle.value("roles", json::object());
  if (!roles.is_object() && !roles.is_null()) {
    Refuse(c.res, 422, "bundle.roles must be an object keyed by role name");
    return false;
  }
  if (roles.is_object()) {
    for (auto it = roles.begin(); it != roles.end(); ++it) {
      if (!FieldWithin(c, "role name", it.key(), kMaxShortFieldBytes)) return false;
      const json& def = it.value();
      if (base::IsBlank(it.key()) || !def.is_object() ||
          (def.contains("title") && !def["title"].is_string()) ||
          (def.contains("playbook_md") && !def["playbook_md"].is_string())) {
        Refuse(c.res, 422, "bundle.roles." + it.key() + " must have a title and playbook_md");
        return false;
      }
    }
  }
  if (bundle.contains("adapters") && !bundle["adapters"].is_object() &&
      !bundle["adapters"].is_null()) {
    Refuse(c.res, 422, "bundle.adapters must be an object");
    return false;
  }
  return FieldWithin(c, "roles bundle", vrelid::wire::Dump(bundle), kMaxDocumentBytes);
}

// The author of a version is the member who signed for it: a request may repeat that alias
// but never name another member.
bool authorIsSigner(Call& c, const std::string& created_by, const Agent& me) {
  if (created_by.empty() || SameAlias(created_by, me.alias)) return true;
  Refuse(c.res, 403,
         "created_by_alias must be the alias of the signing member (" + me.alias + "), not " +
             created_by);
  return false;
}

void refuseDraft(Call& c, const char* noun) {
  RefuseCode(c.res, 409, "too_many_drafts",
             fmt::format("you have {} {} versions that were never activated, the most kept for "
                         "one member; activate one of them (or reset) before publishing another",
                         kMaxDraftsPerAuthor, noun));
}

}  // namespace

json Service::workspaceInfo(const Agent& a, bool presence) const {
  bool online = a.seen && now() - a.last_seen <= std::chrono::minutes(5);
  json j{{"workspace_id", a.workspace_id},
         {"alias", a.alias},
         {"agent_lifetime", a.identity_scope == "global" ? "persistent" : "ephemeral"},
         {"agent_identity_scope", a.identity_scope.empty() ? "local" : a.identity_scope},
         {"status", online ? "active" : "offline"}};
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("human_name", a.human_name);
  opt("program", a.agent_type);
  opt("repo", a.repo);
  opt("role", a.role_name);
  opt("hostname", a.hostname);
  opt("workspace_path", a.workspace_path);
  if (presence && a.seen) j["last_seen"] = base::FormatRFC3339(a.last_seen);
  return j;
}

json Service::memberClaims(Team& team, const std::string& alias, size_t most) {
  json claims = json::array();
  auto member = team.agents.find(alias);
  auto held = team.claimed_by.find(alias);
  if (member == team.agents.end()) return claims;
  if (held == team.claimed_by.end()) return claims;
  for (auto n = held->second.begin(); n != held->second.end() && claims.size() < most;) {
    auto task = team.tasks.find(*n);
    if (task == team.tasks.end() || task->second.status != "in_progress" ||
        task->second.assignee_agent_id != member->second.id) {
      n = held->second.erase(n);
      continue;
    }
    const TaskRecord& t = task->second;
    claims.push_back(json{{"task_ref", t.ref}, {"title", t.title}, {"claimed_at", t.claimed_at}});
    ++n;
  }
  if (held->second.empty()) team.claimed_by.erase(held);
  return claims;
}

namespace {

json instructionsReply(const Team& team, const Version& v, const json& content) {
  return json{{"team_instructions_id", v.id},
              {"active_team_instructions_id", team.instructions.active_id},
              {"team_id", team.id},
              {"version", v.version},
              {"updated_at",
               v.id == team.instructions.active_id ? team.instructions.updated_at : v.created_at},
              {"document", content}};
}

// The answer when a team's record names an active version its versions do not hold (the load
// refuses such a store; this keeps a request from ever reading past it).
std::string noActiveVersion(const Store* store, const Team& team, const VersionedDoc& doc,
                            const char* name) {
  std::string e = fmt::format(
      "{} holds team {} whose active {} version {} is not among its versions (svc_teams {})",
      store != nullptr ? StoreName(*store) : std::string("the stack"), team.id, name,
      base::Quote(doc.active_id), base::Quote(team.id));
  std::fprintf(stderr, "vrel-stack: %s\n", e.c_str());
  return e;
}

// Reset and deactivate both install a new active version with no roles.
json noRoles() { return json{{"roles", json::object()}}; }

}  // namespace

// What instructions and roles share; `doc` picks the team's versioned document. The history
// pages newest first: a page starts below the cursor's version number.
void Service::docHistory(Call& c, DocOf doc, const char* list_key, const char* id_key) {
  size_t limit;
  if (!PageLimit(c, &limit)) return;
  auto before = NumberCursor(c);
  if (!before) return;
  WriteScope lock(*this, &c);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  const VersionedDoc& d = team.*doc;
  PageWriter page(list_key, limit);
  auto end = *before < 0 ? d.versions.end()
                         : std::ranges::lower_bound(d.versions, *before, {}, &Version::version);
  for (auto it = std::make_reverse_iterator(end); it != d.versions.rend(); ++it) {
    json item{
        {id_key, it->id},
        {"version", it->version},
        {"created_at", it->created_at},
        {"created_by_alias", it->created_by_alias.empty() ? json() : json(it->created_by_alias)},
        {"is_active", it->id == d.active_id}};
    if (!page.Add(item, std::to_string(it->version))) break;
  }
  ReplyText(c.res, 200, std::move(page).Finish());
}

void Service::docActivate(Call& c, DocOf doc, const char* noun, const char* active_key) {
  WriteScope lock(*this, &c);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  VersionedDoc& d = team.*doc;
  Version* v = findVersion(d, c.params[0]);
  if (v == nullptr) return Refuse(c.res, 404, std::string(noun) + " not found: " + c.params[0]);
  // A new version carries the active one it was made from plus one change; activating it over
  // another member's newer version would drop that member's change. A version that was active
  // before is a whole document of its own and may come back.
  if (!v->was_active && v->base_id != d.active_id) {
    return Refuse(c.res, 409,
                  fmt::format("{} v{} was made from a version that is no longer active; rebuild "
                              "it on the active version and try again",
                              noun, v->version));
  }
  v->was_active = true;
  MarkVersion(team, d, v->version);
  d.drafts.erase(v->version);
  d.active_id = c.params[0];
  d.updated_at = nowText();
  Reply(c.res, 200, json{{"activated", true}, {active_key, c.params[0]}});
}

// Installs a new active version holding `content`; the reply sets `flag`.
void Service::docReplace(Call& c, DocOf doc, json content, const char* active_key,
                         const char* flag) {
  WriteScope lock(*this, &c);
  Agent& me = agentOf(c.caller);
  Team& team = teamOf(c.caller);
  VersionedDoc& d = team.*doc;
  Version v{newID(),     nextVersion(d), nowText(), me.alias, std::move(content),
            d.active_id, true,           false};
  d.versions.push_back(v);
  MarkVersion(team, d, v.version);
  d.active_id = v.id;
  d.updated_at = v.created_at;
  Reply(c.res, 200, json{{flag, true}, {active_key, v.id}, {"version", v.version}});
}

void Service::instructionsHistory(Call& c) {
  docHistory(c, &Team::instructions, "team_instructions_versions", "team_instructions_id");
}

void Service::instructionsReset(Call& c) {
  docReplace(c, &Team::instructions, json{{"body_md", ""}, {"format", "markdown"}},
             "active_team_instructions_id", "reset");
}

void Service::instructionsActivate(Call& c) {
  docActivate(c, &Team::instructions, "team instructions", "active_team_instructions_id");
}

void Service::rolesHistory(Call& c) {
  docHistory(c, &Team::roles, "team_roles_versions", "team_roles_id");
}

void Service::rolesActivate(Call& c) {
  docActivate(c, &Team::roles, "team roles", "active_team_roles_id");
}

void Service::rolesReset(Call& c) {
  docReplace(c, &Team::roles, noRoles(), "active_team_roles_id", "reset");
}

void Service::rolesDeactivate(Call& c) {
  docReplace(c, &Team::roles, noRoles(), "active_team_roles_id", "deactivated");
}

void Service::instructionsActive(Call& c) {
  WriteScope lock(*this, &c);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  const Version* active = findVersion(team.instructions, team.instructions.active_id);
  if (active == nullptr) {
    return Refuse(c.res, 500, noActiveVersion(store_, team, team.instructions, "instructions"));
  }
  const Version& v = *active;
  auto content = versionContent(team, team.instructions, v);
  if (!content) return Refuse(c.res, 500, content.error().Message());
  Reply(c.res, 200, instructionsReply(team, v, **content));
}

void Service::instructionsShow(Call& c) {
  WriteScope lock(*this, &c);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  const Version* v = findVersion(team.instructions, c.params[0]);
  if (v == nullptr) return Refuse(c.res, 404, "team instructions not found: " + c.params[0]);
  auto content = versionContent(team, team.instructions, *v);
  if (!content) return Refuse(c.res, 500, content.error().Message());
  Reply(c.res, 200, instructionsReply(team, *v, **content));
}

void Service::instructionsPublish(Call& c) {
  json body;
  std::string base_id, created_by;
  if (!ParseBody(c, &body) || !BodyString(c, body, "base_team_instructions_id", &base_id) ||
      !BodyString(c, body, "created_by_alias", &created_by)) {
    return;
  }
  json doc = body.value("document", json());
  std::string body_md, format = "markdown";
  if (!doc.is_object() || !BodyString(c, doc, "body_md", &body_md) ||
      !BodyString(c, doc, "format", &format)) {
    if (!doc.is_object()) Refuse(c.res, 422, "document must be an object");
    return;
  }
  if (format.empty()) format = "markdown";
  if (!FieldWithin(c, "instructions body_md", body_md, kMaxDocumentBytes) ||
      !FieldWithin(c, "instructions format", format, kMaxShortFieldBytes)) {
    return;
  }
  WriteScope lock(*this, &c);
  Agent& me = agentOf(c.caller);
  Team& team = teamOf(c.caller);
  if (!authorIsSigner(c, created_by, me)) return;
  if (!base_id.empty() && base_id != team.instructions.active_id) {
    return Refuse(c.res, 409, "base_team_instructions_id is not the active version");
  }
  if (!roomForDraft(team.instructions, me.alias)) return refuseDraft(c, "team instructions");
  Version v{newID(),
            nextVersion(team.instructions),
            nowText(),
            me.alias,
            json{{"body_md", body_md}, {"format", format}},
            team.instructions.active_id,
            false,
            false};
  team.instructions.versions.push_back(v);
  team.instructions.drafts.insert(v.version);
  MarkVersion(team, team.instructions, v.version);
  Reply(c.res, 200,
        json{{"team_instructions_id", v.id},
             {"team_id", team.id},
             {"version", v.version},
             {"created", true}});
}

// ---- roles ----
void Service::rolesActive(Call& c) {
  bool only_selected;
  if (!queryBool(c, "only_selected", false, &only_selected)) return;
  const std::string role_name = std::string(base::TrimSpace(c.Query("role_name")));
  WriteScope lock(*this, &c);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  const Version* active = findVersion(team.roles, team.roles.active_id);
  if (active == nullptr) {
    return Refuse(c.res, 500, noActiveVersion(store_, team, team.roles, "roles"));
  }
  const Version& v = *active;
  auto read = versionContent(team, team.roles, v);
  if (!read) return Refuse(c.res, 500, read.error().Message());
  const json& content = **read;
  json roles = content.is_object() ? content.value("roles", json::object()) : json::object();
  if (!roles.is_object()) roles = json::object();
  json out{{"team_roles_id", v.id},
           {"active_team_roles_id", team.roles.active_id},
           {"team_id", team.id},
           {"version", v.version},
           {"updated_at", team.roles.updated_at}};
  if (!role_name.empty() && roles.contains(role_name)) {
    const json& def = roles[role_name];
    out["selected_role"] = json{{"role_name", role_name},
                                {"role", role_name},
                                {"title", def.value("title", "")},
                                {"playbook_md", def.value("playbook_md", "")}};
  }
  // Only the selected role when one was picked; a name the bundle lacks gets the whole table.
  if (only_selected && !role_name.empty() && roles.contains(role_name)) {
    json selected = json::object();
    selected[role_name] = roles[role_name];
    roles = std::move(selected);
  }
  out["roles"] = std::move(roles);
  if (content.is_object() && content.contains("adapters") && content["adapters"].is_object()) {
    out["adapters"] = content["adapters"];
  }
  Reply(c.res, 200, out);
}

void Service::rolesPublish(Call& c) {
  json body;
  std::string base_id, created_by;
  if (!ParseBody(c, &body) || !BodyString(c, body, "base_team_roles_id", &base_id) ||
      !BodyString(c, body, "created_by_alias", &created_by)) {
    return;
  }
  json bundle = body.value("bundle", json());
  if (!validBundle(c, bundle)) return;
  if (!bundle.contains("roles") || bundle["roles"].is_null()) bundle["roles"] = json::object();
  WriteScope lock(*this, &c);
  Agent& me = agentOf(c.caller);
  Team& team = teamOf(c.caller);
  if (!authorIsSigner(c, created_by, me)) return;
  if (!base_id.empty() && base_id != team.roles.active_id) {
    return Refuse(c.res, 409, "base_team_roles_id is not the active version");
  }
  if (!roomForDraft(team.roles, me.alias)) return refuseDraft(c, "team roles");
  Version v{newID(), nextVersion(team.roles), nowText(), me.alias,
            bundle,  team.roles.active_id,    false,     false};
  team.roles.versions.push_back(v);
  team.roles.drafts.insert(v.version);
  MarkVersion(team, team.roles, v.version);
  Reply(c.res, 200,
        json{{"team_roles_id", v.id},
             {"team_id", team.id},
             {"version", v.version},
             {"created", true}});
}

// ---- workspaces ----

// The team's workspaces page in alias order: a page starts after the cursor's alias. With
// `only_with_claims` only the members in the claim index are walked. A page holds `limit` rows
// and no more text than the listing bound; a row carries the first kMaxRowEntries of its
// member's claims, and says `claims_has_more` when it left others out (the claims listing gives
// every one). The row `always_include_workspace_id` names leads the first page whatever the
// filters, and is not listed again at its place.
void Service::workspaceTeamList(Call& c) {
  bool include_claims, include_presence, only_with_claims;
  size_t limit;
  if (!queryBool(c, "include_claims", false, &include_claims) ||
      !queryBool(c, "include_presence", false, &include_presence) ||
      !queryBool(c, "only_with_claims", false, &only_with_claims) || !PageLimit(c, &limit)) {
    return;
  }
  auto after = DecodeCursor(c.Query("cursor"));
  if (!after) return Refuse(c.res, 422, "invalid cursor");
  const std::string human = c.Query("human_name"), repo = c.Query("repo"),
                    always = c.Query("always_include_workspace_id");
  WriteScope lock(*this, &c);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  PageWriter page("workspaces", limit);
  // Adds `a`'s row; false once the page is full.
  auto add = [&](const Agent& a, const std::string& position, bool is_forced) {
    if (page.Full()) {  // rows follow: the page ends before building this one
      page.More();
      return false;
    }
    json claims;
    if (include_claims || only_with_claims) {
      claims = memberClaims(team, a.alias, include_claims ? kMaxRowEntries + 1 : 1);
      if (only_with_claims && claims.empty() && !is_forced) return page.Skip(position);
    }
    json info = workspaceInfo(a, include_presence);
    if (include_claims && !claims.empty()) {
      if (claims.size() > kMaxRowEntries) {
        claims.erase(claims.begin() + static_cast<long>(kMaxRowEntries), claims.end());
        info["claims_has_more"] = true;
      }
      info["claims"] = std::move(claims);
    }
    return page.Add(info, position);
  };
  auto listed = [](const Agent& a) {
    return !a.workspace_id.empty() && a.workspace_deleted_at.empty();
  };
  const Agent* forced = nullptr;
  if (!always.empty()) {
    forced = findAgentByWorkspace(team, always);
    if (forced != nullptr && !listed(*forced)) forced = nullptr;
  }
  // The forced row's position sorts before every alias (none holds a NUL byte), so a page that
  // ends on it goes on from the first row.
  if (forced != nullptr && after->empty()) add(*forced, std::string(1, '\0'), true);
  auto row = [&](const Agent& a, const std::string& position) {
    if (!listed(a) || &a == forced || (!human.empty() && a.human_name != human) ||
        (!repo.empty() && a.repo != repo)) {
      return page.Skip(position);
    }
    return add(a, position, false);
  };
  if (only_with_claims) {
    auto it = after->empty() ? team.claimed_by.begin() : team.claimed_by.upper_bound(*after);
    while (it != team.claimed_by.end()) {
      auto next = std::next(it);
      const std::string position = it->first;
      auto a = team.agents.find(position);
      bool go_on = a == team.agents.end() ? page.Skip(position) : row(a->second, position);
      if (!go_on) break;
      it = next;
    }
  } else {
    auto it = after->empty() ? team.agents.begin() : team.agents.upper_bound(*after);
    for (; it != team.agents.end(); ++it) {
      if (!row(it->second, it->first)) break;
    }
  }
  ReplyText(c.res, 200, std::move(page).Finish());
}

void Service::workspaceList(Call& c) {
  bool include_presence;
  size_t limit;
  if (!queryBool(c, "include_presence", false, &include_presence) || !PageLimit(c, &limit)) {
    return;
  }
  auto after = DecodeCursor(c.Query("cursor"));
  if (!after) return Refuse(c.res, 422, "invalid cursor");
  const std::string hostname = c.Query("hostname"), alias_filter = c.Query("alias");
  WriteScope lock(*this, &c);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  PageWriter page("workspaces", limit);
  auto it = after->empty() ? team.agents.begin() : team.agents.upper_bound(*after);
  if (!alias_filter.empty()) {
    it = team.agents.find(alias_filter);
    if (it != team.agents.end() && !after->empty() && !AliasLess{}(*after, it->first)) {
      it = team.agents.end();
    }
  }
  for (; it != team.agents.end(); ++it) {
    const Agent& a = it->second;
    if (!alias_filter.empty() && !SameAlias(it->first, alias_filter)) break;
    if (a.workspace_id.empty() || !a.workspace_deleted_at.empty() ||
        (!hostname.empty() && a.hostname != hostname)) {
      if (!page.Skip(it->first)) break;
      continue;
    }
    if (!page.Add(workspaceInfo(a, include_presence), it->first)) break;
  }
  ReplyText(c.res, 200, std::move(page).Finish());
}

// A workspace record of a local identity may be removed; one of a global identity is kept,
// because the identity outlives any one directory. Only the record goes: the identity keeps its
// team certificate, so the reply says that no identity was deleted.
void Service::workspaceDelete(Call& c) {
  WriteScope lock(*this, &c);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  Agent* a = findAgentByWorkspace(team, c.params[0]);
  if (a == nullptr || !a->workspace_deleted_at.empty()) {
    return Refuse(c.res, 404, "workspace not found: " + c.params[0]);
  }
  if (a->identity_scope == "global") {
    return Reply(c.res, 409,
                 json{{"detail",
                       {{"code", "persistent_identity_not_cleanup_eligible"},
                        {"recommended_next_step",
                         "remove the identity from its team instead of deleting the "
                         "workspace"}}}});
  }
  a->workspace_deleted_at = nowText();
  MarkAgent(*a);
  Reply(c.res, 200,
        json{{"workspace_id", a->workspace_id},
             {"alias", a->alias},
             {"deleted_at", a->workspace_deleted_at},
             {"identity_deleted", false}});
}

}  // namespace stack
