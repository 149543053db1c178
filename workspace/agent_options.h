// The options of the agent layouts' workflows.
#pragma once

#include <string>

namespace workspace {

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
};

}  // namespace workspace
