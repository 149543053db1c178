/*
 * Carries out the provisioning plan on disk and with the team. ProvisionAgents builds the plan,
 * returns it at once for a dry run, and otherwise takes the layout lock and decides between
 * resuming a recorded run, joining a team from a clean layout, and refreshing a provisioned one.
 * Worktrees and homes are made ready in all three cases; only the first two go on to the team
 * step. The setup record is saved before the first change and removed after the team step
 * succeeds, so a failure in between leaves it for the next run.
 */
#include "workspace/agent_provision.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/cli_error.h"
#include "base/strings.h"
#include "clientsetup/selection.h"
#include "vrelconfig/layout.h"
#include "workspace/agent_add.h"
#include "workspace/agent_git_worktree.h"
#include "workspace/agent_layout.h"
#include "workspace/agent_naming.h"
#include "workspace/agent_setup_record.h"
#include "workspace/agent_source.h"
#include "workspace/agent_worktree_safety.h"
#include "workspace/git_runtime_state.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;

// A mix of agents with and without state has no value here, since the assessment returns it as an
// error.
enum class provisionState { kClean, kProvisioned };

// Compares each workspace's state with its plan and stops at the first mismatch. Aliases, teams
// and addresses are compared without regard to ASCII case.
base::Result<provisionState> assessAgentsProvisionState(
    const clientsetup::SelectionOptions& selection,
    const std::vector<TeamBootstrapAgentPlan>& plans, std::string_view expected_team) {
  int existing = 0, clean = 0;
  std::string first_team;
  for (const auto& p : plans) {
    std::string ws = TeamBootstrapAgentWorkspaceDir(p);
    std::string vrel = vrelconfig::WorktreeStateDir(ws);
    std::error_code ec;
    auto st = fs::symlink_status(vrel, ec);
    // Absence can show up as an error code or as a not-found status, and both count as clean. The
    // link itself is examined, so a dangling .vrel link counts as existing state.
    if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st))) {
      ++clean;
      continue;
    }
    if (ec) return base::Fail(base::Errorf("stat agent .vrel state {}: {}", vrel, ec.message()));
    auto sel = clientsetup::ResolveSelectionForDir(selection, ws);
    if (!sel) {
      return base::Fail(base::UsageErrorf(
          "agent workspace {} has partial or unreadable .vrel state: {}. vrel agents provision "
          "does not auto-recover or merge partial identity state in v1; inspect and back up {}, "
          "then move it aside before retrying.",
          ws, sel.error().Message(), vrel));
    }
    std::string planned = base::Trimmed(p.alias);
    // A plan without an alias is compared by the slug of its name.
    if (planned.empty()) planned = SanitizeSlug(p.name);
    std::string alias = base::Trimmed(sel->alias);
    if (!base::EqualFoldASCII(alias, planned)) {
      return base::Fail(base::UsageErrorf(
          "agent workspace {} already belongs to alias {}, but this layout plans alias {}. vrel "
          "agents provision does not merge mismatched identity state; inspect and back up {}, "
          "then move it aside or use a different identity prefix.",
          ws, base::Quote(alias), base::Quote(planned), vrel));
    }
    std::string team = base::Trimmed(sel->team_id);
    // With no expected team this check is passed over, and the homes are only compared with each
    // other below.
    if (!expected_team.empty() && !base::EqualFoldASCII(team, expected_team)) {
      return base::Fail(base::UsageErrorf(
          "agent workspace {} already belongs to team {}, but this provision targets {}. Move "
          "aside {} or run with the matching team source.",
          ws, base::Quote(team), base::Quote(expected_team), vrel));
    }
    // The first workspace with state sets the team that all later ones must match.
    if (existing == 0) {
      first_team = team;
    } else if (!base::EqualFoldASCII(team, first_team)) {
      return base::Fail(base::UsageErrorf(
          "agents layout has existing .vrel state for multiple teams ({} and {}). vrel agents "
          "provision requires all existing homes to match the same team; inspect and back up the "
          "mismatched .vrel directories before retrying.",
          base::Quote(first_team), base::Quote(team)));
    }
    std::string planned_addr = base::Trimmed(p.global_address);
    std::string addr = base::Trimmed(sel->address);
    // Checked only for an agent planned with a global address; an address held by any other agent
    // is not compared.
    if (!planned_addr.empty() && !base::EqualFoldASCII(addr, planned_addr)) {
      return base::Fail(base::UsageErrorf(
          "agent workspace {} already has address {}, but this layout plans {}. vrel agents "
          "provision does not merge mismatched global identity state; inspect and back up {}, "
          "then move it aside or choose a different identity prefix.",
          ws, base::Quote(addr), base::Quote(planned_addr), vrel));
    }
    ++existing;
  }
  // With three agents, two existing and one clean, the layout is refused; three and zero is
  // provisioned, zero and three is clean.
  if (existing > 0 && clean > 0) {
    return base::Fail(base::UsageErrorf(
        "agents layout is partially provisioned ({} existing workspaces, {} clean workspaces). "
        "vrel agents provision does not auto-recover partial state in v1; inspect and back up "
        "existing .vrel directories, then either provision from a clean layout or rerun after "
        "every planned workspace has matching .vrel state.",
        existing, clean));
  }
  return existing > 0 ? provisionState::kProvisioned : provisionState::kClean;
}

base::Result<void> ensureInRepoProvisionWorktrees(
    const AgentsOptions& f, Report& report, const TeamBootstrapLayout& layout,
    const std::vector<TeamBootstrapAgentPlan>& plans) {
  if (layout.mode != "in-repo") return {};
  // Runs before the first worktree is made, so a failure here leaves no new worktree behind.
  TRY(EnsureTelvoRuntimeUntrackedForAddWorktree(layout.customer_repo_root));
  for (const auto& p : plans) {
    if (p.work_binding != "git_worktree") continue;
    if (base::IsBlank(p.work_dir)) {
      return base::Fail(fmt::format("agent {} missing worktree path", p.responsibility));
    }
    std::error_code ec;
    auto st = fs::symlink_status(p.work_dir, ec);
    // Whatever is already at the path is left as it is, which lets a rerun pass over worktrees
    // made earlier.
    if (!ec && fs::exists(st)) continue;
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(base::Errorf("stat worktree path {}: {}", p.work_dir, ec.message()));
    }
    fs::create_directories(layout.worktrees_root, ec);
    std::string branch = TRY(TeamBootstrapWorktreeName(p));
    // Filled in by the creation and handed to the cleanup if the ignore step fails.
    bool created = false;
    if (auto r = CreateAgentsGitWorktree(layout.customer_repo_root, p.work_dir, branch, f.quiet,
                                         f.progress, &created);
        !r) {
      return base::Fail(
          base::Errorf("failed to create git worktree for {}: {}", p.responsibility, r.error()));
    }
    if (auto r = EnsureTelvoRuntimeGitIgnored(p.work_dir); !r) {
      // A worktree left behind here would be skipped by the next run as already existing, and the
      // ignore step would not be tried again for it.
      CleanupWorkspaceWorktree(layout.customer_repo_root, p.work_dir, branch, created, report);
      return base::Fail(r.error());
    }
  }
  return {};
}

}  // namespace

base::Result<AgentsProvisionOutput> ProvisionAgents(const base::Context& ctx,
                                                    const AgentsOptions& f, Report& report) {
  // A layout that a bootstrap made and a kill stopped is that bootstrap's to finish.
  if (auto layout = ResolveAgentsExistingLayoutPreflight(f.agents_dir)) {
    // A failed preflight is not reported here; BuildAgentsProvisionOutput resolves the same
    // directory again and returns the error.
    auto record = TRY(LoadAgentsSetupRecord(layout->agents_root));
    if (record && record->command == "bootstrap" && AgentsRootMadeByRecordedBootstrap(*record)) {
      return base::Fail(base::UsageErrorf(
          "agents layout {} is from a `vrel agents bootstrap` that was interrupted; run that same "
          "bootstrap command again to finish it",
          layout->agents_root));
    }
  }
  auto b = TRY(BuildAgentsProvisionOutput(ctx, f));
  // A dry run ends before the lock is taken and before anything is saved.
  if (f.dry_run) {
    b.output.dry_run = true;
    return b.output;
  }
  // One change of a layout at a time: provision, add, add-worktree and remove take this lock.
  AgentsLayoutLockGuard lock = TRY(LockAgentsLayout(b.layout.agents_root));
  // A provision that a kill stopped recorded its agents' names before its first change: its
  // rerun gives them the same names (the team now knows them as taken) and takes up the
  // identity state that run left, which is otherwise refused as partial.
  auto record = TRY(LoadAgentsSetupRecord(b.layout.agents_root));
  // A record of another command is not resumed; only the copy in memory is dropped.
  if (record && record->command != "provision") record.reset();
  std::string expected = TRY(ExpectedAgentsProvisionTeamID(f));
  // Stays clean when a record is resumed: the assessment is skipped and the team step runs again.
  provisionState state = provisionState::kClean;
  if (record) {
    // The recorded names replace those just planned, so the work bindings and the output's copy of
    // the plans are renewed. The availability list is cleared because it was about the replaced
    // names.
    TRY(ApplyRecordedAgentNames(*record, b.plans));
    TRY(ApplyInRepoBootstrapWorkBindings(b.layout, b.plans));
    b.output.agents = b.plans;
    b.output.availability.clear();
  } else {
    state = TRY(assessAgentsProvisionState(f.selection, b.plans, expected));
  }
  TeamSource source;
  if (state == provisionState::kClean) {
    // Resolved before the record is saved and before any worktree is made, so a missing source
    // leaves nothing to resume.
    source = TRY(ResolveAgentsProvisionSource(f));
    if (!record) {
      record.emplace();
      record->command = "provision";
      record->agents_root = b.layout.agents_root;
      RecordAgentNames(*record, b.plans);
      TRY(SaveAgentsSetupRecord(*record));
    }
  }
  TRY(ensureInRepoProvisionWorktrees(f, report, b.layout, b.plans));
  for (const auto& p : b.plans) {
    // An agent without a work directory of its own works in the repository root.
    std::string work = base::IsBlank(p.work_dir) ? b.layout.customer_repo_root : p.work_dir;
    TRY(MaterializeTeamBootstrapAgent(b.layout.agents_root, work, p));
  }
  if (state == provisionState::kClean) {
    // The record is set whenever the state is clean, either loaded or made above, so dereferencing
    // it holds.
    TRY(BootstrapTeamAndInitAgentDirs(ctx, f, report, source, b.spec, b.layout.agents_root, b.plans,
                                      &*record));
    TRY(RemoveAgentsSetupRecord(b.layout.agents_root));
    b.output.team_source = source.kind;
  }
  b.output.dry_run = false;
  // These commands described the planned steps, which have now been carried out.
  b.output.next_commands.clear();
  return b.output;
}

}  // namespace workspace
