// The options of the agent layouts' workflows.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "clientsetup/selection.h"
#include "workspace/agent_git_worktree.h"

namespace workspace {

// The first agent of a new hosted team, set up by the guided onboarding.
struct AgentsHostedOnboarding {
  std::string working_dir;
  std::string service_url;
  std::string registry_url;
  std::string username;
  std::string alias;
  std::string role_name;
  bool global = false;
  bool non_interactive = false;
};

// What the `vrel agents` commands were asked: the values of their flags (flags of one name share
// one value across the subcommands).
struct AgentsOptions {
  std::string agents_dir = "agents";
  std::string identity_prefix;
  std::string username;
  std::string ns;
  std::string team;
  std::string team_display_name;
  std::string invite_token;
  std::string registry;
  std::string telvo_url;
  bool dry_run = false;
  bool skip_roles = false;
  bool skip_instructions = false;
  // bootstrap
  std::string home_root;
  std::string work_directory;
  std::string work_repo_url;
  std::string work_repo;
  std::string template_cache_dir;
  bool refresh_template = false;
  bool fork = false;
  bool bootstrap_layout_only = false;
  bool yes = false;
  bool ask_for_agent_names = false;
  // add
  bool local = false;
  bool global = false;
  std::string role;
  bool add_layout_only = false;
  // add-worktree
  std::string alias;
  // remove
  bool deprovision_local = false;
  bool remove_layout = false;
  bool delete_global_address = false;

  // ---- what the command adds: not flags ----
  // The client selection of the global flags (--server, --team, --debug).
  clientsetup::SelectionOptions selection;
  // Questions may be asked: standard input is a terminal.
  bool interactive = false;
  // --json: git's output and the steps' progress lines are not written.
  bool quiet = false;
  // Where git's output and the steps' progress lines go, as they are (standard error).
  GitOutput progress = [](std::string_view) {};
  // The guided onboarding of a new hosted team (asks its own questions).
  std::function<base::Result<void>(const AgentsHostedOnboarding&)> hosted_onboarding;
};

}  // namespace workspace
