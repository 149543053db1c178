// `vrel workspace status|delete`: this directory's seat in its team, the team's other workspaces
// with their focus, claims and locks, the clean-up of workspaces recorded for this host whose
// directory is gone, and deletion of a workspace record.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <map>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/coordination/coord_format.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/shell_quote.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/setup/commands.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/team_state.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"
#include "workspace/coord_workspace_helpers.h"

namespace vrelcli {

using workspace::AbbreviateUserHome;
using workspace::IsValidWorkspaceAlias;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr auto kStatusTimeout = std::chrono::seconds(15);
constexpr auto kGoneListTimeout = std::chrono::seconds(10);
constexpr auto kDeleteTimeout = std::chrono::seconds(10);
constexpr int kTeamRowLocks = 3;

struct workspaceFlags {
  int limit = 15;
  bool all = false;
};

struct membershipItem {
  std::string team_id;
  std::string alias;
  std::string role_name;
  std::string workspace_id;
  bool active = false;
};

struct statusOutput {
  std::string selected_team;
  std::vector<membershipItem> memberships;
  telvo::WorkspaceInfo workspace;
  std::string context_kind;
  std::vector<telvo::ReservationView> locks;
  std::vector<telvo::WorkspaceInfo> team;
  std::map<std::string, std::vector<telvo::ReservationView>> team_locks;
  int64_t escalations_pending = 0;
  int64_t conflict_count = 0;
};

ojson statusJSON(const statusOutput& o) {
  ojson j = ojson::object();
  j["selected_team"] = o.selected_team;
  if (!o.memberships.empty()) {
    ojson list = ojson::array();
    for (const auto& m : o.memberships) {
      ojson item{{"team_id", m.team_id}, {"alias", m.alias}};
      if (!m.role_name.empty()) item["role_name"] = m.role_name;
      if (!m.workspace_id.empty()) item["workspace_id"] = m.workspace_id;
      item["active"] = m.active;
      list.push_back(std::move(item));
    }
    j["memberships"] = std::move(list);
  }
  j["workspace"] = telvo::ToJSON(o.workspace);
  j["context_kind"] = o.context_kind;
  auto locks = [](const std::vector<telvo::ReservationView>& v) {
    ojson list = ojson::array();
    for (const auto& r : v) list.push_back(telvo::ToJSON(r));
    return list;
  };
  if (!o.locks.empty()) j["locks"] = locks(o.locks);
  if (!o.team.empty()) {
    ojson list = ojson::array();
    for (const auto& w : o.team) list.push_back(telvo::ToJSON(w));
    j["team"] = std::move(list);
  }
  if (!o.team_locks.empty()) {
    ojson map = ojson::object();
    for (const auto& [id, v] : o.team_locks) map[id] = locks(v);
    j["team_locks"] = std::move(map);
  }
  j["escalations_pending"] = o.escalations_pending;
  j["conflict_count"] = o.conflict_count;
  return j;
}

// ---- value texts ----

std::string focusText(const telvo::WorkspaceInfo& w) {
  std::string ref = base::Trimmed(w.focus_task_ref), title = base::Trimmed(w.focus_task_title);
  if (ref.empty()) return "none";
  if (title.empty()) return ref;
  return fmt::format("{} \"{}\"", ref, title);
}

std::string apexText(const telvo::WorkspaceInfo& w) {
  std::string id = base::Trimmed(w.apex_id);
  if (id.empty()) return "";
  std::string label = base::EqualFoldASCII(w.apex_type, "epic") ? "Epic" : "Working on";
  std::string title = base::Trimmed(w.apex_title);
  if (title.empty()) return fmt::format("{}: {}", label, id);
  return fmt::format("{}: {} ({})", label, id, title);
}

std::string claimsText(const telvo::WorkspaceInfo& w, base::SysTime now) {
  if (w.claims.empty()) return "none";
  std::vector<std::string> items;
  for (const auto& c : w.claims) {
    std::string item = base::Trimmed(c.task_ref);
    if (item.empty()) item = base::Trimmed(c.bead_id);
    if (!base::IsBlank(c.title)) item += fmt::format(" \"{}\"", base::Trimmed(c.title));
    if (!base::IsBlank(c.claimed_at)) {
      item += fmt::format(" ({})", FormatTimeAgo(c.claimed_at, now));
      if (IsClaimStale(c.claimed_at, now)) item += " [stale]";
    }
    items.push_back(std::move(item));
  }
  return base::Join(items, ", ");
}

std::string lockReason(const telvo::ReservationView& r) {
  if (base::IsBlank(r.metadata)) return "";
  auto meta = vrelid::wire::Parse(r.metadata);
  if (!meta || !meta->is_object()) return "";
  auto it = meta->find("reason");
  if (it == meta->end() || !it->is_string()) return "";
  return base::Trimmed(it->get<std::string>());
}

// All locks when `max` is 0, else the first `max` and "...N more".
std::string locksText(const std::vector<telvo::ReservationView>& locks, int max,
                      base::SysTime now) {
  if (locks.empty()) return "none";
  std::vector<std::string> items;
  size_t shown = locks.size();
  if (max > 0 && locks.size() > static_cast<size_t>(max)) shown = static_cast<size_t>(max);
  for (size_t i = 0; i < shown; ++i) {
    const auto& l = locks[i];
    std::string item = fmt::format("{} (TTL: {}", l.resource_key,
                                   FormatDurationSeconds(TTLRemainingSeconds(l.expires_at, now)));
    if (std::string reason = lockReason(l); !reason.empty()) item += ", reason: " + reason;
    items.push_back(item + ")");
  }
  if (shown < locks.size()) items.push_back(fmt::format("...{} more", locks.size() - shown));
  return base::Join(items, ", ");
}

std::string membershipText(const std::vector<membershipItem>& items) {
  if (items.empty()) return "none";
  std::vector<std::string> parts;
  for (const auto& m : items) {
    std::string p = m.team_id;
    if (!m.role_name.empty()) p += " (" + m.role_name + ")";
    if (m.active) p += " [active]";
    parts.push_back(std::move(p));
  }
  return base::Join(parts, ", ");
}

std::string formatWorkspaceStatus(const statusOutput& o, base::SysTime now) {
  const telvo::WorkspaceInfo& w = o.workspace;
  std::string out = "## Self\n";
  // Every line carries names, paths and titles from teammates' records: each is shown as one
  // line with its control characters escaped.
  auto line = [&](std::string_view text) {
    out += SafeTerminalLine(text);
    out += '\n';
  };
  if (!base::IsBlank(o.selected_team)) line("- Team: " + o.selected_team);
  line("- Alias: " + w.alias);
  line("- Context: " + o.context_kind);
  if (!base::IsBlank(w.role)) line("- Role: " + w.role);
  line("- Status: " + w.status);
  if (!base::IsBlank(w.hostname)) line("- Hostname: " + w.hostname);
  if (!base::IsBlank(w.workspace_path)) line("- Path: " + AbbreviateUserHome(w.workspace_path));
  if (!base::IsBlank(w.repo)) line("- Repo: " + w.repo);
  if (!base::IsBlank(w.branch)) line("- Branch: " + w.branch);
  line("- Focus: " + focusText(w));
  if (std::string apex = apexText(w); !apex.empty()) line("- " + apex);
  line("- Claims: " + claimsText(w, now));
  line("- Locks: " + locksText(o.locks, 0, now));
  if (!o.memberships.empty()) line("- Memberships: " + membershipText(o.memberships));
  out += "\n## Team\n";
  for (const auto& t : o.team) {
    std::string head = t.alias;
    if (!base::IsBlank(t.role)) head += " (" + t.role + ")";
    head += " \u2014 " + t.status;
    if (!base::IsBlank(t.last_seen)) head += ", seen " + FormatTimeAgo(t.last_seen, now);
    line(head);
    std::string host = base::Trimmed(t.hostname), path = AbbreviateUserHome(t.workspace_path);
    if (!host.empty() && !path.empty()) {
      line(fmt::format("  Host: {}  Path: {}", host, path));
    } else if (!host.empty()) {
      line("  Host: " + host);
    } else if (!path.empty()) {
      line("  Path: " + path);
    }
    std::string repo = base::Trimmed(t.repo), branch = base::Trimmed(t.branch);
    if (branch == "main" || branch == "master") branch.clear();
    if (!repo.empty() && !branch.empty()) {
      line(fmt::format("  Repo: {}  Branch: {}", repo, branch));
    } else if (!repo.empty()) {
      line("  Repo: " + repo);
    } else if (!branch.empty()) {
      line("  Branch: " + branch);
    }
    line("  Focus: " + focusText(t));
    if (std::string apex = apexText(t); !apex.empty()) line("  " + apex);
    line("  Claims: " + claimsText(t, now));
    auto locks = o.team_locks.find(t.workspace_id);
    line("  Locks: " + locksText(locks == o.team_locks.end() ? std::vector<telvo::ReservationView>{}
                                                             : locks->second,
                                 kTeamRowLocks, now));
  }
  if (o.team.empty()) line("No other workspaces.");
  out += fmt::format("\nEscalations pending: {}\n", o.escalations_pending);
  if (o.conflict_count > 0) out += fmt::format("Claim conflicts: {}\n", o.conflict_count);
  return out;
}

// ---- gone workspaces ----

struct goneWorkspace {
  std::string workspace_id;
  std::string alias;
  std::string workspace_path;
  std::string cleanup_status;
  bool identity_deleted = false;
  bool workspace_deleted = false;
  std::string cleanup_blocked;
};

struct protectiveReason {
  std::string code;
  std::string message;
};

// A 409 whose JSON body's detail is an object with a code: the service refused to delete the
// workspace to protect something, and says what to do instead.
protectiveReason workspaceDeleteProtectiveReason(const base::Error& err) {
  auto status = vrelid::HTTPStatusCode(err);
  if (!status || *status != 409) return {};
  auto found = vrelid::HTTPErrorDetailObject(err);
  if (!found) return {};
  const json& detail = *found;
  auto str = [&](const char* key) {
    auto it = detail.find(key);
    return it != detail.end() && it->is_string() ? base::Trimmed(it->get<std::string>()) : "";
  };
  std::string code = str("code");
  if (code.empty()) return {};
  std::string next = str("recommended_next_step");
  return {code, next.empty() ? code : code + ": " + next};
}

std::string workspaceIdentityScope(const telvo::WorkspaceInfo& w) {
  std::string scope = base::Trimmed(w.agent_identity_scope);
  if (!scope.empty()) return scope;
  std::string lifetime = base::Trimmed(w.agent_lifetime);
  if (lifetime == "ephemeral") return "local";
  if (lifetime == "persistent") return "global";
  return "";
}

// Only a path that certainly does not exist counts as gone.
bool pathGone(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::vector<goneWorkspace> detectGoneWorkspaces(App& app, telvo::Client& client,
                                                const std::string& current_id) {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return {};
  auto list = client.WorkspaceList(app.Ctx().WithTimeout(kGoneListTimeout), host, "", false, 0);
  if (!list) return {};
  std::vector<goneWorkspace> out;
  std::set<std::string> reported;
  for (const auto& w : list->workspaces) {
    std::string path = base::Trimmed(w.workspace_path);
    if (path.empty() || w.workspace_id == current_id || !pathGone(path) ||
        reported.contains(w.workspace_id)) {
      continue;
    }
    goneWorkspace g{w.workspace_id, w.alias, path, "", false, false, ""};
    std::string scope = workspaceIdentityScope(w);
    if (scope == "global") {
      g.cleanup_status = "gone_persistent_path_only";
      g.cleanup_blocked = "global identity path unavailable; no cleanup attempted";
    } else if (scope == "local") {
      // A missing path on a host of the same name is no proof the workspace is gone (a moved
      // directory, another container with the same host name): a read command only reports the
      // candidate, and deleting stays with `workspace delete`.
      g.cleanup_status = "gone_ephemeral_cleanup_candidate";
      g.cleanup_blocked = fmt::format("run `vrel workspace delete {}` to remove it",
                                      ShellQuote(base::Trimmed(w.workspace_id)));
    } else {
      g.cleanup_status = "unknown_lifetime_no_cleanup";
      g.cleanup_blocked = "identity scope unknown; no cleanup attempted";
    }
    reported.insert(w.workspace_id);
    out.push_back(std::move(g));
  }
  return out;
}

std::string formatGoneWorkspaces(const std::vector<goneWorkspace>& gone) {
  if (gone.empty()) return "";
  std::string out = "Gone workspace checks:\n";
  for (const auto& g : gone) {
    std::vector<std::string> parts{g.cleanup_status};
    if (g.identity_deleted) parts.emplace_back("deleted local identity");
    if (g.workspace_deleted) parts.emplace_back("removed workspace record");
    if (!g.cleanup_blocked.empty()) {
      parts.push_back("left workspace record intact: " + g.cleanup_blocked);
    }
    out += fmt::format("  {} ({}) \u2014 {}\n", SafeTerminalLine(g.alias),
                       SafeTerminalLine(AbbreviateUserHome(g.workspace_path)),
                       SafeTerminalLine(base::Join(parts, ", ")));
  }
  return out;
}

// ---- workspace status ----

std::vector<membershipItem> membershipItemsForWorkspaceState(
    const std::optional<vrelconfig::WorktreeWorkspace>& ws,
    const std::optional<vrelconfig::TeamState>& state, std::string_view selected_team, bool all) {
  std::vector<membershipItem> items;
  if (!ws) return items;
  std::string active = state ? base::Trimmed(state->active_team) : "";
  auto item = [&](const vrelconfig::WorktreeMembership& m) {
    return membershipItem{
        base::Trimmed(m.team_id), base::Trimmed(m.alias), base::Trimmed(m.role_name),
        base::Trimmed(m.workspace_id),
        !active.empty() && base::EqualFoldASCII(base::Trimmed(m.team_id), active)};
  };
  if (all) {
    for (const auto& m : ws->memberships) items.push_back(item(m));
    std::ranges::stable_sort(items, [](const membershipItem& a, const membershipItem& b) {
      if (a.active != b.active) return a.active;
      return a.team_id < b.team_id;
    });
  } else if (const auto* m = ws->Membership(selected_team)) {
    items.push_back(item(*m));
  }
  return items;
}

std::string inferWorkspaceContextKind(const telvo::WorkspaceInfo& w,
                                      const std::optional<vrelconfig::WorktreeWorkspace>& ws) {
  if (std::string own = base::Trimmed(w.context_kind); !own.empty()) return own;
  if (ws && (!base::IsBlank(ws->canonical_origin) || !base::IsBlank(ws->workspace_path))) {
    return "repo_worktree";
  }
  if (!base::IsBlank(w.repo) || !base::IsBlank(w.branch) || !base::IsBlank(w.workspace_path)) {
    return "repo_worktree";
  }
  return "none";
}

base::Result<void> runWorkspaceStatus(App& app, const workspaceFlags& f) {
  LoadDotenvBestEffort();
  std::string dir = TRY(WorkingDirOr(""));
  ClientSelection cs = TRY(ResolveClientSelectionForDir(app, dir));
  const vrelconfig::Selection& sel = cs.selection;
  if (base::IsBlank(sel.workspace_id) && base::IsBlank(sel.did) && base::IsBlank(sel.alias)) {
    return base::Fail(UsageErrorf("selected account has no identity; run 'vrel init' first"));
  }
  vrelconfig::WorkspaceAndTeamState state;
  if (auto loaded = vrelconfig::LoadWorkspaceAndTeamState(dir, &state); loaded) {
    state = std::move(*loaded);
  } else if (state.workspace || !vrelconfig::IsNotExist(loaded.error())) {
    return base::Fail(base::Errorf("load workspace state: {}", loaded.error()));
  }

  std::string current_id = base::Trimmed(sel.workspace_id);
  std::optional<vrelconfig::WorktreeMembership> membership;
  if (state.workspace) {
    if (auto m = WorkspaceMembershipForSelection(app, &*state.workspace, &sel); m && *m) {
      membership = **m;
      if (!base::IsBlank(membership->workspace_id))
        current_id = base::Trimmed(membership->workspace_id);
    }
  }

  base::Context ctx = app.Ctx().WithTimeout(kStatusTimeout);
  telvo::WorkspaceListResponse team =
      TRY(cs.client.WorkspaceTeam(ctx, "", "", true, true, false, current_id, f.limit));
  telvo::ReservationListResponse reservations = TRY(cs.client.ReservationList(ctx, ""));
  telvo::CoordinationStatusResponse status = TRY(cs.client.CoordinationStatus(ctx, ""));

  std::map<std::string, std::vector<telvo::ReservationView>> by_holder;
  for (const auto& r : reservations.reservations) {
    std::string holder = base::Trimmed(r.holder_agent_id);
    if (!holder.empty()) by_holder[holder].push_back(r);
  }
  for (auto& [holder, list] : by_holder) {
    std::ranges::sort(list, {}, &telvo::ReservationView::resource_key);
  }

  statusOutput out;
  out.selected_team = base::Trimmed(sel.team_id);
  bool found = false;
  for (const auto& w : team.workspaces) {
    if (w.workspace_id == current_id) {
      out.workspace = w;
      found = true;
    } else {
      out.team.push_back(w);
    }
  }
  if (!found) {
    telvo::WorkspaceInfo& w = out.workspace;
    w.workspace_id = sel.workspace_id;
    w.alias = sel.alias;
    w.status = "offline";
    if (state.workspace) {
      if (membership) {
        if (!base::IsBlank(membership->workspace_id))
          w.workspace_id = base::Trimmed(membership->workspace_id);
        if (!base::IsBlank(membership->alias)) w.alias = base::Trimmed(membership->alias);
        if (!base::IsBlank(membership->role_name)) w.role = base::Trimmed(membership->role_name);
      }
      const auto& ws = *state.workspace;
      if (!base::IsBlank(ws.human_name)) w.human_name = base::Trimmed(ws.human_name);
      if (!base::IsBlank(ws.hostname)) w.hostname = base::Trimmed(ws.hostname);
      if (!base::IsBlank(ws.workspace_path)) w.workspace_path = base::Trimmed(ws.workspace_path);
      if (!base::IsBlank(ws.canonical_origin)) w.repo = base::Trimmed(ws.canonical_origin);
    }
  }
  for (const auto& w : out.team) {
    auto it = by_holder.find(w.workspace_id);
    if (it != by_holder.end() && !it->second.empty()) out.team_locks[w.workspace_id] = it->second;
  }
  if (auto it = by_holder.find(current_id); it != by_holder.end()) out.locks = it->second;
  out.memberships =
      membershipItemsForWorkspaceState(state.workspace, state.team_state, out.selected_team, f.all);
  out.context_kind = inferWorkspaceContextKind(out.workspace, state.workspace);
  out.escalations_pending = status.escalations_pending;
  out.conflict_count = static_cast<int64_t>(status.conflicts.size());

  base::SysTime now = base::SystemNow();
  PrintOutput(app, statusJSON(out), [&] { return formatWorkspaceStatus(out, now); });

  std::string gone = formatGoneWorkspaces(detectGoneWorkspaces(app, cs.client, current_id));
  if (!gone.empty()) app.Err().Write(gone);
  return {};
}

// ---- workspace delete ----

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

base::Result<void> runWorkspaceDelete(App& app, const std::string& arg) {
  LoadDotenvBestEffort();
  std::string dir = TRY(WorkingDirOr(""));
  ClientSelection cs = TRY(ResolveClientSelectionForDir(app, dir));
  std::string target = base::Trimmed(arg);
  if (target.empty()) return base::Fail(UsageErrorf("workspace id or alias is required"));
  std::string id;
  if (isUUID(target)) {
    id = target;
  } else {
    if (!IsValidWorkspaceAlias(target)) {
      return base::Fail(UsageErrorf("invalid workspace alias {}", base::Quote(target)));
    }
    telvo::WorkspaceListResponse list =
        TRY(cs.client.WorkspaceList(app.Ctx().WithTimeout(kDeleteTimeout), "", target, false, 2));
    std::vector<std::string> matches;
    for (const auto& w : list.workspaces) {
      if (base::EqualFoldASCII(base::Trimmed(w.alias), target)) matches.push_back(w.workspace_id);
    }
    if (matches.empty()) {
      return base::Fail(fmt::format("workspace alias {} not found", base::Quote(target)));
    }
    if (matches.size() > 1) {
      return base::Fail(
          fmt::format("workspace alias {} matched multiple workspaces; retry with workspace id",
                      base::Quote(target)));
    }
    id = matches[0];
  }
  auto deleted = cs.client.WorkspaceDelete(app.Ctx().WithTimeout(kDeleteTimeout), id);
  if (!deleted) {
    if (auto reason = workspaceDeleteProtectiveReason(deleted.error()); !reason.code.empty()) {
      return base::Fail("workspace not deleted: " + reason.message);
    }
    return base::Fail(deleted.error());
  }
  if (!deleted->has_value()) {
    return base::Fail(fmt::format("workspace {} not found or already deleted", id));
  }
  const telvo::DeleteWorkspaceResponse& r = **deleted;
  ojson out{{"workspace_id", r.workspace_id},
            {"alias", r.alias},
            {"deleted_at", r.deleted_at},
            {"identity_deleted", r.identity_deleted}};
  PrintOutput(app, out, [&] {
    std::string text = fmt::format("Deleted workspace {} ({})\nDeleted local identity: {}\n",
                                   SafeTerminalLine(r.alias), SafeTerminalLine(r.workspace_id),
                                   r.identity_deleted ? "true" : "false");
    if (!base::IsBlank(r.deleted_at)) {
      text += fmt::format("Deleted at: {}\n", SafeTerminalLine(r.deleted_at));
    }
    return text;
  });
  return {};
}

}  // namespace

void AddWorkspaceCommands(Command& root, App& app) {
  auto& workspace = root.GetOrAddCommand("workspace", "Manage repo-local coordination workspaces");
  workspace.group_id = "workspace";
  workspaceFlags* f = root.Make<workspaceFlags>();

  auto& status = workspace.AddCommand(
      "status", "Show coordination status for the current workspace/identity and team");
  status.Flags().Int("limit", &f->limit, "Maximum team workspaces to show");
  status.Flags().Bool("all", &f->all,
                      "Show all local team memberships in addition to the selected team status");
  status.run = [&app, f](Invocation&) { return runWorkspaceStatus(app, *f); };

  auto& del = workspace.AddCommand("delete <workspace-id-or-alias>",
                                   "Delete a local workspace and its local identity");
  del.args = ExactArgs(1);
  del.run = [&app](Invocation& inv) { return runWorkspaceDelete(app, inv.args[0]); };
}

}  // namespace vrelcli
