// The on-disk layout of repo-local agents: the layout record every `agents` command shares, the
// preflights that find or create it, the marked .gitignore block, the worktrees of worktree-bound
// agents, agent homes, template copies, the roll-back of a failed bootstrap, and the layout lock.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientsetup/selection.h"
#include "vrelconfig/workspace.h"
#include "workspace/agent_options.h"
#include "workspace/agent_team_template.h"
#include "workspace/report.h"

namespace workspace {

struct TeamBootstrapLayout {
  std::string mode;  // "in-repo" or "legacy"
  std::string customer_repo_root;
  std::string agents_dir_name;
  std::string agents_root;
  std::string home_root;
  std::string worktrees_root;
  std::string work_directory;
  std::string work_repo_url;
};

// The flag values the preflights read.
struct LayoutFlags {
  std::string agents_dir = "agents";
  bool agents_dir_changed = false;
  std::string home_root;
  std::string work_directory;
  std::string work_repo;
  std::string work_repo_url;
};

// The cleaned relative agents directory name (exit-2 refusals).
base::Result<std::string> ValidateTeamBootstrapAgentsDir(std::string_view value);
// A new bootstrap: the mode and, in the in-repo mode, the paths; nothing is written.
base::Result<TeamBootstrapLayout> ResolveTeamBootstrapLayoutPreflight(const LayoutFlags& f);
// Exit-2 refusal when the agents directory, home/, worktrees/ or an entry of those two resolves
// (symbolic links followed) to a place outside the repository. The preflights run it.
base::Result<void> CheckLayoutPathsInsideRepo(const TeamBootstrapLayout& layout);
// The exit-2 refusal of an agents root that exists.
base::Result<void> CheckAgentsRootFree(const std::string& root);
// An existing in-repo layout of the current repository.
// `agents_dir_flag`: the command takes --agents-dir (a missing layout's error suggests it).
base::Result<TeamBootstrapLayout> ResolveAgentsExistingLayoutPreflight(std::string_view agents_dir,
                                                                       bool agents_dir_flag = true);

// The first non-blank slug of worktree name, alias, name and responsibility.
base::Result<std::string> TeamBootstrapWorktreeName(const TeamBootstrapAgentPlan& p);
base::Result<void> ApplyInRepoBootstrapWorkBindings(const TeamBootstrapLayout& layout,
                                                    std::vector<TeamBootstrapAgentPlan>& plans);

struct GitignoreSnapshot {
  std::string path;
  bool existed = false;
  std::string data;
};
struct InRepoBootstrapRollbackState {
  std::optional<GitignoreSnapshot> gitignore;
  std::map<std::string, std::string> created_branches;   // branch -> worktree path
  std::map<std::string, std::string> created_worktrees;  // worktree path -> branch
};

// `resume`: the agents directory is the one an interrupted run of this bootstrap made (its
// files are written again).
base::Result<void> PrepareInRepoBootstrapAgentsDir(const TeamBootstrapLayout& layout,
                                                   std::string_view template_dir,
                                                   const std::vector<TeamBootstrapAgentPlan>& plans,
                                                   bool resume = false);
base::Result<void> CaptureGitignore(InRepoBootstrapRollbackState& state,
                                    const TeamBootstrapLayout& layout);
base::Result<void> EnsureInRepoBootstrapGitignore(const TeamBootstrapLayout& layout);
// Creates the worktrees of git_worktree plans; `state` records what was created (may be null).
// Git's output goes to the options' progress unless they are quiet. `resume`: a worktree an
// interrupted run of this bootstrap made is taken up.
base::Result<void> CreateInRepoBootstrapWorktrees(const AgentsOptions& f, Report& report,
                                                  const TeamBootstrapLayout& layout,
                                                  const std::vector<TeamBootstrapAgentPlan>& plans,
                                                  InRepoBootstrapRollbackState* state,
                                                  bool resume = false);
// Creates or refreshes one home: AGENTS.md, the CLAUDE.md link and the work link.
base::Result<void> MaterializeTeamBootstrapAgent(std::string_view template_dir,
                                                 std::string_view work_target,
                                                 const TeamBootstrapAgentPlan& plan);

// Writes `data` to `path` of an in-repo layout (the layout's files, role files, homes' files)
// atomically, without following a link out of the repository; missing folders are made, an
// existing file keeps its mode.
base::Result<void> WriteRepoFile(const TeamBootstrapLayout& layout, const std::string& path,
                                 std::string_view data);

// The copies and links below write `dst`, a path under the directory `root` (the repository, or
// an agent's home), without following a link out of `root`.
base::Result<void> LinkOrCopyFile(const std::string& src, const std::string& root,
                                  const std::string& dst);
base::Result<void> CopyFile(const std::string& src, const std::string& root,
                            const std::string& dst);
// Copies a directory tree of plain files and directories; a symbolic link or special file
// anywhere, the top included, is refused.
base::Result<void> CopyDir(const std::string& src, const std::string& root, const std::string& dst);

bool HasTelvoIdentityState(const std::string& dir);
base::Error WrapInRepoBootstrapFailureWithRollback(Report& report, base::Error err,
                                                   const InRepoBootstrapRollbackState& state,
                                                   const TeamBootstrapLayout& layout);

// ---- names of an existing layout ----
base::Result<std::set<std::string>> ExistingAgentsWorktreeNames(const TeamBootstrapLayout& layout);
base::Result<std::set<std::string>> ExistingAgentsBranchNames(const TeamBootstrapLayout& layout);
std::vector<vrelconfig::WorktreeMembership> ExistingAgentsMemberships(
    const TeamBootstrapLayout& layout, std::string_view leave_out_home);
std::set<std::string> MapExistingAgentHomes(const TeamBootstrapLayout& layout);
std::vector<std::string> MapExistingAgentWorktrees(const TeamBootstrapLayout& layout);
// The first initialised agent workspace (homes first, then worktrees); "" for none.
base::Result<std::string> FindAgentsProvisionAnchor(const clientsetup::SelectionOptions& selection,
                                                    const TeamBootstrapLayout& layout,
                                                    std::string_view leave_out);

// ---- locks ----
// The per-user lock file of a layout (or a home, with `kind` "add-global").
base::Result<std::string> AgentsLockPath(std::string_view kind, std::string_view path);

// What a command reading a layout says of a role file or agent home team.yaml names but that is
// missing (`what`, as ValidateTeamBootstrapSpec describes it), with how to repair it.
std::string UnfinishedLayoutNote(std::string_view what);

}  // namespace workspace
