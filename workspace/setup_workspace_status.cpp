/*
 * Builds one status snapshot from the service's records and the local binding. The run resolves
 * the selection, settles the current workspace id, then fetches the team list, the locks and the
 * coordination counters before assembling the result. That id ties the parts together: it
 * separates this workspace from its teammates, selects its locks and keeps it out of the gone
 * list. A failure in the team, lock or counter requests ends the run, while a failed search for
 * gone workspaces just gives an empty list.
 */
#include "workspace/setup_workspace_status.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <set>

#include "base/cli_error.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "vrelconfig/fs_util.h"

namespace workspace {

namespace {

constexpr auto kStatusTimeout = std::chrono::seconds(15);
constexpr auto kGoneListTimeout = std::chrono::seconds(10);

// An explicit scope wins, whatever its value. Otherwise the lifetime decides: "ephemeral" gives
// "local", "persistent" gives "global", and anything else gives an empty string, which the gone
// search reports as unknown.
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
  // Other stat errors, such as a denied permission, do not count as gone. stat follows links, so a
  // link whose target is missing does count.
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::vector<GoneWorkspace> detectGoneWorkspaces(const base::Context& ctx, telvo::Client& client,
                                                const std::string& current_id) {
  // The buffer is zero-filled and its last byte is never offered to gethostname, so even a
  // truncated name ends in a null.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return {};
  auto list = client.WorkspaceList(ctx.WithTimeout(kGoneListTimeout), host, "", false, 0);
  // This search is an extra to the status, so a failed listing gives no entries rather than an
  // error.
  if (!list) return {};
  std::vector<GoneWorkspace> out;
  std::set<std::string> reported;
  for (const auto& w : list->workspaces) {
    std::string path = base::Trimmed(w.workspace_path);
    // Skips records without a path, this workspace itself, paths that may still exist, and ids
    // already reported, so an id listed twice appears once.
    if (path.empty() || w.workspace_id == current_id || !pathGone(path) ||
        reported.contains(w.workspace_id)) {
      continue;
    }
    // Both deletion flags start false and stay so in every branch below; only the status and the
    // explanation differ.
    GoneWorkspace g{w.workspace_id, w.alias, path, "", false, false, ""};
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
                                      base::ShellQuote(base::Trimmed(w.workspace_id)));
    } else {
      g.cleanup_status = "unknown_lifetime_no_cleanup";
      g.cleanup_blocked = "identity scope unknown; no cleanup attempted";
    }
    reported.insert(w.workspace_id);
    out.push_back(std::move(g));
  }
  return out;
}

// This directory's own record when the service has none for it: what the selection and the
// local binding say, shown offline.
telvo::WorkspaceInfo offlineWorkspace(const vrelconfig::Selection& sel,
                                      const std::optional<vrelconfig::WorktreeWorkspace>& ws,
                                      const std::optional<vrelconfig::WorktreeMembership>& m) {
  // The selection gives the starting values and a non-blank local value replaces them: alias "a"
  // with a membership alias " b " becomes "b", while a blank one leaves "a".
  telvo::WorkspaceInfo w;
  w.workspace_id = sel.workspace_id;
  w.alias = sel.alias;
  w.status = "offline";
  if (!ws) return w;
  if (m) {
    if (!base::IsBlank(m->workspace_id)) w.workspace_id = base::Trimmed(m->workspace_id);
    if (!base::IsBlank(m->alias)) w.alias = base::Trimmed(m->alias);
    if (!base::IsBlank(m->role_name)) w.role = base::Trimmed(m->role_name);
  }
  if (!base::IsBlank(ws->human_name)) w.human_name = base::Trimmed(ws->human_name);
  if (!base::IsBlank(ws->hostname)) w.hostname = base::Trimmed(ws->hostname);
  if (!base::IsBlank(ws->workspace_path)) w.workspace_path = base::Trimmed(ws->workspace_path);
  if (!base::IsBlank(ws->canonical_origin)) w.repo = base::Trimmed(ws->canonical_origin);
  return w;
}

}  // namespace

std::vector<WorkspaceMembershipItem> MembershipItemsForWorkspaceState(
    const std::optional<vrelconfig::WorktreeWorkspace>& ws,
    const std::optional<vrelconfig::TeamState>& state, std::string_view selected_team, bool all) {
  std::vector<WorkspaceMembershipItem> items;
  if (!ws) return items;
  // Empty without a team state. The check for an empty value in the lambda then keeps a membership
  // with a blank team id from being marked active.
  std::string active = state ? base::Trimmed(state->active_team) : "";
  auto item = [&](const vrelconfig::WorktreeMembership& m) {
    return WorkspaceMembershipItem{
        base::Trimmed(m.team_id), base::Trimmed(m.alias), base::Trimmed(m.role_name),
        base::Trimmed(m.workspace_id),
        !active.empty() && base::EqualFoldASCII(base::Trimmed(m.team_id), active)};
  };
  if (all) {
    for (const auto& m : ws->memberships) items.push_back(item(m));
    // Active entries come before the rest whatever their team id, so an active "ops" precedes
    // "api". The stable sort keeps entries with equal keys in binding order.
    std::ranges::stable_sort(
        items, [](const WorkspaceMembershipItem& a, const WorkspaceMembershipItem& b) {
          if (a.active != b.active) return a.active;
          return a.team_id < b.team_id;
        });
  } else if (const auto* m = ws->Membership(selected_team)) {
    items.push_back(item(*m));
  }
  return items;
}

std::string InferWorkspaceContextKind(const telvo::WorkspaceInfo& w,
                                      const std::optional<vrelconfig::WorktreeWorkspace>& ws) {
  if (std::string own = base::Trimmed(w.context_kind); !own.empty()) return own;
  // A binding with neither an origin nor a path does not settle the answer; the service record is
  // still consulted below.
  if (ws && (!base::IsBlank(ws->canonical_origin) || !base::IsBlank(ws->workspace_path))) {
    return "repo_worktree";
  }
  if (!base::IsBlank(w.repo) || !base::IsBlank(w.branch) || !base::IsBlank(w.workspace_path)) {
    return "repo_worktree";
  }
  return "none";
}

base::Result<WorkspaceStatus> RunWorkspaceStatus(const base::Context& ctx,
                                                 const WorkspaceStatusOptions& o) {
  clientsetup::ClientSelection cs =
      TRY(clientsetup::ResolveClientSelectionForDir(ctx, o.selection, o.dir));
  const vrelconfig::Selection& sel = cs.selection;
  // Any one of the three is enough to go on; only a selection with none of them is refused.
  if (base::IsBlank(sel.workspace_id) && base::IsBlank(sel.did) && base::IsBlank(sel.alias)) {
    return base::Fail(base::UsageErrorf("selected account has no identity; run 'vrel init' first"));
  }
  vrelconfig::WorkspaceAndTeamState state;
  // A failed load is accepted only when something does not exist and no workspace was read into
  // state. The run then continues without a local binding; a workspace that was read alongside a
  // failure is still an error.
  if (auto loaded = vrelconfig::LoadWorkspaceAndTeamState(o.dir, &state); loaded) {
    state = std::move(*loaded);
  } else if (state.workspace || !vrelconfig::IsNotExist(loaded.error())) {
    return base::Fail(base::Errorf("load workspace state: {}", loaded.error()));
  }

  std::string current_id = base::Trimmed(sel.workspace_id);
  std::optional<vrelconfig::WorktreeMembership> membership;
  if (state.workspace) {
    // The membership's workspace id takes precedence over the selection's. A failed or empty
    // lookup is not reported and leaves the selection's id in use.
    if (auto m = clientsetup::WorkspaceMembershipForSelection(o.selection, &*state.workspace, &sel);
        m && *m) {
      membership = **m;
      if (!base::IsBlank(membership->workspace_id))
        current_id = base::Trimmed(membership->workspace_id);
    }
  }

  // The team, lock and counter requests all use this one context instead of starting a new timeout
  // each.
  base::Context timed = ctx.WithTimeout(kStatusTimeout);
  telvo::WorkspaceListResponse team =
      TRY(cs.client.WorkspaceTeam(timed, "", "", true, true, false, current_id, o.limit));
  // Each workspace's first locks with its count, one page each: a lock is its workspace's when
  // its holder's agent id is the workspace id.
  auto locksOf =
      [&](const std::string& workspace_id) -> base::Result<telvo::ReservationListResponse> {
    std::string holder = base::Trimmed(workspace_id);
    // A blank id names no holder, so it gets an empty answer without a request.
    if (holder.empty()) return telvo::ReservationListResponse{};
    auto page = TRY(cs.client.ReservationListFirst(timed, {"", "", holder}, kListedLocks));
    std::ranges::sort(page.reservations, {}, &telvo::ReservationView::resource_key);
    // The count is never below the rows in hand: a total of 0 sent with 3 locks becomes 3.
    page.total = std::max(page.total, static_cast<int64_t>(page.reservations.size()));
    return page;
  };
  telvo::ReservationListResponse own = TRY(locksOf(current_id));
  std::map<std::string, telvo::ReservationListResponse> by_holder;
  for (const auto& w : team.workspaces) {
    // The current workspace's locks are already in own, and a repeated id is fetched once. The
    // others cost one request each, so the number of listed workspaces sets the number of
    // requests.
    if (w.workspace_id == current_id || by_holder.contains(w.workspace_id)) continue;
    by_holder[w.workspace_id] = TRY(locksOf(w.workspace_id));
  }
  // The counters only: one page of the status carries them whatever the team holds.
  telvo::CoordinationStatusResponse status =
      TRY(cs.client.CoordinationStatusPage(timed, "", "", 1));

  WorkspaceStatus out;
  out.selected_team = base::Trimmed(sel.team_id);
  out.team_more = team.has_more;
  bool found = false;
  for (const auto& w : team.workspaces) {
    if (w.workspace_id == current_id) {
      out.workspace = w;
      found = true;
    } else {
      out.team.push_back(w);
    }
  }
  // The listing may lack this workspace; the local record then stands in, so the result still
  // describes this directory.
  if (!found) out.workspace = offlineWorkspace(sel, state.workspace, membership);
  for (const auto& w : out.team) {
    auto it = by_holder.find(w.workspace_id);
    // Only holders with locks get an entry, so both maps have the same keys and a missing key
    // means no locks were found.
    if (it != by_holder.end() && !it->second.reservations.empty()) {
      out.team_locks[w.workspace_id] = it->second.reservations;
      out.team_locks_total[w.workspace_id] = it->second.total;
    }
  }
  out.locks = std::move(own.reservations);
  out.locks_total = own.total;
  out.memberships =
      MembershipItemsForWorkspaceState(state.workspace, state.team_state, out.selected_team, o.all);
  // Must follow the choice of out.workspace, since the record's repo, branch and path can decide
  // the kind.
  out.context_kind = InferWorkspaceContextKind(out.workspace, state.workspace);
  out.escalations_pending = status.escalations_pending;
  out.conflict_count = static_cast<int64_t>(status.conflicts.size());
  // Takes ctx rather than timed, so its own ten-second limit does not come out of the time used by
  // the requests above.
  out.gone = detectGoneWorkspaces(ctx, cs.client, current_id);
  return out;
}

}  // namespace workspace
