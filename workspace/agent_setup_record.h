// The record of an agents bootstrap or provision under way. It is written, in the user's state
// and keyed by the agents directory, before the run's first change that a kill could leave
// half-done, and removed when the run finishes. A rerun of the same command that finds it takes
// up what that run made (the agents directory it created, the names it gave its agents, the
// roles and instructions it installed) and finishes; a directory no record speaks for is never
// adopted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workspace/agent_team_template.h"

namespace workspace {

struct AgentsSetupRecord {
  struct Agent {
    std::string responsibility;
    std::string name;
    std::string alias;
    std::string identity_scope;
    std::string global_address;
    std::string worktree_name;
  };
  std::string command;  // "bootstrap" or "provision"
  std::string agents_root;
  // The agents directory a bootstrap made, once made (0: not yet).
  uint64_t root_device = 0;
  uint64_t root_inode = 0;
  // The repository's .gitignore as it was before the first run changed it.
  bool gitignore_captured = false;
  bool gitignore_existed = false;
  std::string gitignore;
  std::vector<Agent> agents;
  bool roles_installed = false;
  bool instructions_installed = false;
};

// nullopt when no run of `agents_root` is under way.
base::Result<std::optional<AgentsSetupRecord>> LoadAgentsSetupRecord(std::string_view agents_root);
// Written atomically (mode 0600).
base::Result<void> SaveAgentsSetupRecord(const AgentsSetupRecord& record);
base::Result<void> RemoveAgentsSetupRecord(std::string_view agents_root);

// Records the agents' names as `plans` hold them.
void RecordAgentNames(AgentsSetupRecord& record, const std::vector<TeamBootstrapAgentPlan>& plans);
// Gives `plans` the names the record holds: the rerun's agents are the killed run's. Refused when
// the record's agents are not the plans' agents.
base::Result<void> ApplyRecordedAgentNames(const AgentsSetupRecord& record,
                                           std::vector<TeamBootstrapAgentPlan>& plans);

// Records `agents_root` (which must exist) as the directory this bootstrap made.
base::Result<void> RecordAgentsRootMade(AgentsSetupRecord& record);
// Whether the existing `agents_root` is the one a recorded bootstrap made: the same directory as
// recorded, or (killed between making it and recording it) an empty one.
bool AgentsRootMadeByRecordedBootstrap(const AgentsSetupRecord& record);

// The agent homes a bootstrap of the legacy layout (homes beside the template, or under
// --home-root) made or took over while they held no runtime state, in the user's state and keyed
// by the homes' root. It outlives the run: a rerun finds its own homes' runtime folders
// vouched for. A home it does not name is taken up only when its key holds the team's
// certificate (a home moved, restored, or made by an earlier release); a runtime folder of
// anyone else's (a template author's key or run.json) is never adopted.
struct LegacyBootstrapHome {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
  // When the directory was made, in nanoseconds (0: the file system does not say): an inode
  // number freed by a removed home may be given to a new directory at the same path.
  uint64_t birth_ns = 0;
};
base::Result<std::vector<LegacyBootstrapHome>> LoadLegacyBootstrapHomes(std::string_view home_root);
// Adds `homes` (existing directories) to the record of `home_root`.
base::Result<void> RecordLegacyBootstrapHomes(std::string_view home_root,
                                              const std::vector<std::string>& homes);
// Whether the directory `dir` is one of `homes`, the very directory recorded (not another made
// at its path since).
bool IsRecordedLegacyHome(const std::vector<LegacyBootstrapHome>& homes, std::string_view dir);

}  // namespace workspace
