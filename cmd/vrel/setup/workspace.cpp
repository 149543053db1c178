// `vrel workspace status|delete`: this directory's seat in its team, the team's other workspaces
// with their focus, claims and locks, the clean-up of workspaces recorded for this host whose
// directory is gone, and deletion of a workspace record.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/coordination/coord_format.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/setup/commands.h"
#include "vrelconfig/selection.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"
#include "workspace/coord_workspace_helpers.h"
#include "workspace/setup_workspace_delete.h"
#include "workspace/setup_workspace_status.h"

namespace vrelcli {

using workspace::AbbreviateUserHome;
using workspace::IsValidWorkspaceAlias;

namespace {

using ojson = nlohmann::ordered_json;

// Registers the status and delete subcommands and turns what the workspace layer returns into
// output. A status result is fetched once and then rendered either by statusJSON or by
// formatWorkspaceStatus, which builds its rows from small helpers that each return a piece of
// text. Those helpers return record text unescaped, so it has to pass through SafeTerminalLine
// before it is written. The result goes through PrintOutput, while the limit warning and the
// report on gone workspaces go to the error stream. Delete follows the same path with one
// workspace record.
constexpr size_t kTeamRowLocks = 3;

// The initial values hold when a flag is not given. A limit of 0 asks for every team workspace, as
// the warning in runWorkspaceStatus tells the user.
struct workspaceFlags {
  int limit = 15;
  bool all = false;
};

// Keys come out in the order they are set here, since ordered_json keeps insertion order. Empty
// memberships, locks and team lists are left out instead of written as empty arrays, so a reader
// must accept a missing key.
ojson statusJSON(const workspace::WorkspaceStatus& o) {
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
  if (!o.locks.empty()) {
    j["locks"] = locks(o.locks);
    // The total can exceed the length of the list, which holds just the locks that were read; it
    // is written only along with that list.
    j["locks_total"] = o.locks_total;
  }
  if (!o.team.empty()) {
    ojson list = ojson::array();
    for (const auto& w : o.team) list.push_back(telvo::ToJSON(w));
    j["team"] = std::move(list);
  }
  if (!o.team_locks.empty()) {
    ojson map = ojson::object();
    ojson totals = ojson::object();
    for (const auto& [id, v] : o.team_locks) {
      map[id] = locks(v);
      auto total = o.team_locks_total.find(id);
      // Each id in team_locks also gets a total: two locks read and no total recorded gives 2.
      totals[id] =
          total == o.team_locks_total.end() ? static_cast<int64_t>(v.size()) : total->second;
    }
    j["team_locks"] = std::move(map);
    j["team_locks_total"] = std::move(totals);
  }
  j["escalations_pending"] = o.escalations_pending;
  j["conflict_count"] = o.conflict_count;
  return j;
}

// ---- value texts ----

std::string focusText(const telvo::WorkspaceInfo& w) {
  // The reference decides: a title without one still gives none. With ref T-7 and title Fix login
  // the text is T-7 "Fix login".
  std::string ref = base::Trimmed(w.focus_task_ref), title = base::Trimmed(w.focus_task_title);
  if (ref.empty()) return "none";
  if (title.empty()) return ref;
  return fmt::format("{} \"{}\"", ref, title);
}

// An empty result tells the caller to leave the line out, unlike focusText and claimsText, which
// say none. Type EPIC with id E-1 and title Login gives Epic: E-1 (Login); another type gives
// Working on: E-1 (Login).
std::string apexText(const telvo::WorkspaceInfo& w) {
  std::string id = base::Trimmed(w.apex_id);
  if (id.empty()) return "";
  std::string label = base::EqualFoldASCII(w.apex_type, "epic") ? "Epic" : "Working on";
  std::string title = base::Trimmed(w.apex_title);
  if (title.empty()) return fmt::format("{}: {}", label, id);
  return fmt::format("{}: {} ({})", label, id, title);
}

// Each claim becomes its reference, then a quoted title, its age and a stale mark where these
// apply. Staleness is tested only when there is a claim time, so a claim without one is never
// marked.
std::string claimsText(const telvo::WorkspaceInfo& w, base::SysTime now) {
  if (w.claims.empty()) return "none";
  std::vector<std::string> items;
  for (const auto& c : w.claims) {
    std::string item = base::Trimmed(c.task_ref);
    // A claim without a task reference is named by its bead id instead.
    if (item.empty()) item = base::Trimmed(c.bead_id);
    if (!base::IsBlank(c.title)) item += fmt::format(" \"{}\"", base::Trimmed(c.title));
    if (!base::IsBlank(c.claimed_at)) {
      item += fmt::format(" ({})", FormatTimeAgo(c.claimed_at, now));
      if (IsClaimStale(c.claimed_at, now)) item += " [stale]";
    }
    items.push_back(std::move(item));
  }
  // The service listed only the first of this member's claims: say so rather than pass the
  // rest over in silence.
  if (w.claims_has_more) items.push_back("...and more (`vrel work active` lists every claim)");
  return base::Join(items, ", ");
}

// The metadata is a string that should hold a JSON object. Blank text, bad JSON, a non-object and
// a missing or non-string reason all give an empty string, so odd metadata costs the reason and
// not the whole status.
std::string lockReason(const telvo::ReservationView& r) {
  if (base::IsBlank(r.metadata)) return "";
  auto meta = vrelid::wire::Parse(r.metadata);
  if (!meta || !meta->is_object()) return "";
  auto it = meta->find("reason");
  if (it == meta->end() || !it->is_string()) return "";
  return base::Trimmed(it->get<std::string>());
}

// The first `max` locks (every one read when `max` is 0), then "...N more" for the rest of the
// `total` the workspace holds.
std::string locksText(const std::vector<telvo::ReservationView>& locks, size_t max, int64_t total,
                      base::SysTime now) {
  if (locks.empty()) return "none";
  std::vector<std::string> items;
  // The smaller of the two bounds keeps the loop inside the list when fewer than max locks were
  // read.
  const size_t shown = max > 0 ? std::min(max, locks.size()) : locks.size();
  for (size_t i = 0; i < shown; ++i) {
    const auto& l = locks[i];
    // The parenthesis stays open until the item is pushed, so that a reason can still go inside
    // it.
    std::string item = fmt::format("{} (TTL: {}", l.resource_key,
                                   FormatDurationSeconds(TTLRemainingSeconds(l.expires_at, now)));
    if (std::string reason = lockReason(l); !reason.empty()) item += ", reason: " + reason;
    items.push_back(item + ")");
  }
  // The caller passes 0 when it has no total, so the count is raised to at least the locks read.
  // With max 3, five locks and total 0 it becomes 5, and the text ends in ...2 more; with total 8
  // it ends in ...5 more.
  total = std::max(total, static_cast<int64_t>(locks.size()));
  if (total > static_cast<int64_t>(shown)) {
    items.push_back(fmt::format("...{} more", total - static_cast<int64_t>(shown)));
  }
  return base::Join(items, ", ");
}

// A member of team x with role dev reads x (dev) [active] when that membership is the active one.
std::string membershipText(const std::vector<workspace::WorkspaceMembershipItem>& items) {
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

// Takes now as a parameter so that every age and remaining time in the text is measured from the
// same instant. Text from records goes through the line helper; what is appended to out directly
// is fixed headings and numbers.
std::string formatWorkspaceStatus(const workspace::WorkspaceStatus& o, base::SysTime now) {
  const telvo::WorkspaceInfo& w = o.workspace;
  std::string out = "## Self\n";
  // Every line carries names, paths and titles from teammates' records: each is shown as one
  // line with its control characters escaped.
  auto line = [&](std::string_view text) {
    // The newline is added after the escaping, so one inside a name or title cannot start a row of
    // its own.
    out += SafeTerminalLine(text);
    out += '\n';
  };
  // Fields that may be blank are skipped, while alias, context, status, focus, claims and locks
  // get a line in any case.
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
  // A max of 0 lists every lock read for this workspace, where teammates' rows stop at
  // kTeamRowLocks.
  line("- Locks: " + locksText(o.locks, 0, o.locks_total, now));
  if (!o.memberships.empty()) line("- Memberships: " + membershipText(o.memberships));
  out += "\n## Team\n";
  for (const auto& t : o.team) {
    std::string head = t.alias;
    if (!base::IsBlank(t.role)) head += " (" + t.role + ")";
    head += " \u2014 " + t.status;
    if (!base::IsBlank(t.last_seen)) head += ", seen " + FormatTimeAgo(t.last_seen, now);
    line(head);
    std::string host = base::Trimmed(t.hostname), path = AbbreviateUserHome(t.workspace_path);
    // Host and path share a line when both are known; when neither is, no line is written.
    if (!host.empty() && !path.empty()) {
      line(fmt::format("  Host: {}  Path: {}", host, path));
    } else if (!host.empty()) {
      line("  Host: " + host);
    } else if (!path.empty()) {
      line("  Path: " + path);
    }
    std::string repo = base::Trimmed(t.repo), branch = base::Trimmed(t.branch);
    // The usual default branches are dropped from teammates' rows to leave the unusual ones
    // visible; the Self section prints its branch whatever it is.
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
    // A teammate with no locks may have no entry in either map, so both are looked up with find. A
    // missing list prints none, and a missing total goes in as 0, which locksText raises to the
    // number read.
    auto locks = o.team_locks.find(t.workspace_id);
    auto total = o.team_locks_total.find(t.workspace_id);
    line("  Locks: " + locksText(locks == o.team_locks.end() ? std::vector<telvo::ReservationView>{}
                                                             : locks->second,
                                 kTeamRowLocks,
                                 total == o.team_locks_total.end() ? 0 : total->second, now));
  }
  if (o.team.empty()) line("No other workspaces.");
  out += fmt::format("\nEscalations pending: {}\n", o.escalations_pending);
  if (o.conflict_count > 0) out += fmt::format("Claim conflicts: {}\n", o.conflict_count);
  return out;
}

// ---- gone workspaces ----

std::string formatGoneWorkspaces(const std::vector<workspace::GoneWorkspace>& gone) {
  // An empty string lets the caller write nothing, not even the heading.
  if (gone.empty()) return "";
  std::string out = "Gone workspace checks:\n";
  for (const auto& g : gone) {
    // The cleanup status comes first and is there for every workspace; what was deleted, and what
    // kept the record in place, follow it.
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

base::Result<void> runWorkspaceStatus(App& app, const workspaceFlags& f) {
  // Loading the dotenv file has no result to check here, but the URL check after it can fail, and
  // then the command ends before RunWorkspaceStatus is called.
  LoadDotenvBestEffort();
  TRY(vrelconfig::CheckDotenvURLsForDir(""));
  std::string dir = TRY(WorkingDirOr(""));
  workspace::WorkspaceStatus out =
      TRY(workspace::RunWorkspaceStatus(app.Ctx(), {dir, SelectionOptionsOf(app), f.limit, f.all}));
  // The clock is read once, after the fetch, so a slow request does not make the times left look
  // longer than they are.
  base::SysTime now = base::SystemNow();
  PrintOutput(app, statusJSON(out), [&] { return formatWorkspaceStatus(out, now); });
  // This goes to the error stream so that it does not mix with the result, which may be JSON that
  // a script reads.
  if (out.team_more) {
    app.Err().Write(fmt::format(
        "Warning: the team has more workspaces than --limit {} shows; run with --limit 0 to show "
        "every one\n",
        f.limit));
  }
  std::string gone = formatGoneWorkspaces(out.gone);
  if (!gone.empty()) app.Err().Write(gone);
  return {};
}

// ---- workspace delete ----

base::Result<void> runWorkspaceDelete(App& app, const std::string& arg) {
  LoadDotenvBestEffort();
  TRY(vrelconfig::CheckDotenvURLsForDir(""));
  std::string dir = TRY(WorkingDirOr(""));
  // The argument may be an id or an alias. It is passed on as typed, with a flag saying whether
  // its trimmed form is a valid alias.
  workspace::WorkspaceDeleteOptions o{dir, SelectionOptionsOf(app), arg,
                                      IsValidWorkspaceAlias(base::Trimmed(arg))};
  const workspace::WorkspaceDeleteResult done = TRY(workspace::RunWorkspaceDelete(app.Ctx(), o));
  const telvo::DeleteWorkspaceResponse& r = done.reply;
  // A repeated delete is not an error: it adds this note, then prints the recorded result below
  // and returns success like a first one.
  if (done.already_deleted) {
    // An earlier run deleted it: nothing to do, and the output says what that run did.
    app.Report().Info(fmt::format("Workspace {} ({}) was already deleted; nothing to do.",
                                  SafeTerminalLine(r.alias.empty() ? base::Trimmed(arg) : r.alias),
                                  SafeTerminalLine(r.workspace_id)));
  }
  // The values go into the JSON as received, and escaping for the terminal is applied only in the
  // text form. All four keys are present even when deleted_at is blank.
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
    if (!r.identity_deleted) {
      text += fmt::format(
          "Only the workspace record was removed: {} keeps its team membership and can still "
          "send mail, take locks and change tasks until it is removed from the team.\n",
          SafeTerminalLine(r.alias));
    }
    return text;
  });
  return {};
}

}  // namespace

void AddWorkspaceCommands(Command& root, App& app) {
  auto& workspace = root.GetOrAddCommand("workspace", "Manage repo-local coordination workspaces");
  workspace.group_id = "workspace";
  // Made through root because the flag bindings and the status callback use it after this function
  // has returned.
  workspaceFlags* f = root.Make<workspaceFlags>();

  auto& status = workspace.AddCommand(
      "status", "Show coordination status for the current workspace/identity and team");
  status.Flags().Int("limit", &f->limit, "Maximum team workspaces to show");
  status.Flags().Bool("all", &f->all,
                      "Show all local team memberships in addition to the selected team status");
  status.run = [&app, f](Invocation&) { return runWorkspaceStatus(app, *f); };

  auto& del = workspace.AddCommand("delete <workspace-id-or-alias>",
                                   "Delete a local workspace and its local identity");
  // Exactly one argument is required, which is what makes inv.args[0] in the callback valid.
  del.args = ExactArgs(1);
  del.run = [&app](Invocation& inv) { return runWorkspaceDelete(app, inv.args[0]); };
}

}  // namespace vrelcli
