// The team template of repo-local agent layouts: the `team.yaml` record (read leniently, written
// back with the keys this program does not know kept), its validation against the template
// directory, and the agent plans built from it. A template usually comes from a cloned
// repository, so every path it names must stay inside it and no symbolic link in it is followed.
#pragma once

#include <yaml-cpp/yaml.h>

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace workspace {

// Keys of a mapping that this program does not read, in file order; written back unchanged.
using TeamYAMLExtras = std::vector<std::pair<std::string, YAML::Node>>;

struct TeamBootstrapInstructionsSpec {
  std::string file;
  TeamYAMLExtras extra;
};

struct TeamBootstrapRoleSpec {
  std::string title;
  std::string file;
  TeamYAMLExtras extra;
};

struct TeamBootstrapNamingRuleSpec {
  std::string sequence;
  std::string pattern;
  TeamYAMLExtras extra;
};

struct TeamBootstrapNamingSpec {
  TeamBootstrapNamingRuleSpec local_alias;
  TeamBootstrapNamingRuleSpec global_alias;
  TeamBootstrapNamingRuleSpec global_name;
  TeamBootstrapNamingRuleSpec worktree;
  TeamYAMLExtras extra;
};

struct TeamBootstrapAgentSpec {
  std::string role_name;
  std::string default_name;
  std::string default_alias;
  std::string identity_scope;
  std::string work;
  std::string home_template;
  TeamYAMLExtras extra;
};

struct TeamBootstrapWorktreeAgentSpec {
  std::string name;
  std::string role_name;
  std::string alias;
  TeamYAMLExtras extra;
};

struct TeamBootstrapSpec {
  std::string name;
  TeamBootstrapInstructionsSpec instructions;
  std::map<std::string, TeamBootstrapRoleSpec> roles;
  TeamBootstrapNamingSpec naming;
  std::map<std::string, TeamBootstrapAgentSpec> agents;
  std::vector<TeamBootstrapWorktreeAgentSpec> worktrees;
  bool has_worktrees = false;  // the file had a worktrees list
  TeamYAMLExtras extra;
};

// One responsibility's plan: where it lives and under which names it is provisioned.
struct TeamBootstrapAgentPlan {
  std::string responsibility;
  std::string role_name;
  std::string name;
  std::string alias;
  std::string identity_scope;
  std::string global_address;
  std::string home_dir;
  std::string workspace_dir;
  std::string source_home;  // not serialised
  std::string instructions;
  std::string work_binding;
  std::string worktree_name;
  std::string work_dir;
};
nlohmann::ordered_json TeamBootstrapAgentPlanJSON(const TeamBootstrapAgentPlan& p);
// The trimmed workspace dir; else the work dir of a git_worktree agent; else the home.
std::string TeamBootstrapAgentWorkspaceDir(const TeamBootstrapAgentPlan& p);

base::Result<TeamBootstrapSpec> ParseTeamBootstrapSpec(std::string_view text);
// team.yaml of the directory ("read team.yaml: ...", "parse team.yaml: ...").
// Exit-2 refusal naming the template file and the field when a name of the template (the team,
// a role, a responsibility, an agent's role, display name or alias, a worktree, a naming
// pattern) holds a control character. LoadTeamBootstrapSpec runs it on what it read.
base::Result<void> RefuseTeamBootstrapControlNames(std::string_view path,
                                                   const TeamBootstrapSpec& spec);
base::Result<TeamBootstrapSpec> LoadTeamBootstrapSpec(std::string_view dir);
// The YAML text of the record: known fields in their order, map keys sorted, the keys this
// program does not know after them; exactly one trailing newline.
base::Result<std::string> EncodeTeamBootstrapSpec(const TeamBootstrapSpec& spec);

// Checks the record against the files of the template at `template_dir`. With `missing` given
// (a layout in use rather than a template), a role file or agent home that does not exist is
// described there instead of failing the check: one unfinished agent does not stop the commands
// that would finish or remove it.
base::Result<void> ValidateTeamBootstrapSpec(std::string_view template_dir,
                                             const TeamBootstrapSpec& spec,
                                             std::vector<std::string>* missing = nullptr);
// An exit-2 refusal when the directories a bootstrap copies (docs/, roles/, the homes) hold a
// symbolic link or special file anywhere.
base::Result<void> RefuseTemplateTreeLinks(std::string_view template_dir,
                                           const TeamBootstrapSpec& spec);
// An exit-2 refusal when anything in the template tree at `template_dir` (git's own folders
// aside; links are not followed) is a folder of vrel's runtime state (.vrel, .vrelid,
// .config/vrel), as a file or a folder, at any depth: whatever the layout, no agent may start
// with the template author's key, binding or runner settings. A directory for which `own`
// holds (an agent home a recorded run of this bootstrap made) is not looked into.
base::Result<void> RefuseTemplateRuntimeState(
    std::string_view template_dir, const std::function<bool(const std::string&)>& own = {});
// The cleaned relative path inside a template, or an exit-2 error naming the label.
base::Result<std::string> CleanTeamBootstrapTemplateRelPath(std::string_view label,
                                                            std::string_view value);
// An exit-2 refusal when any element of `rel` below `dir` is a symbolic link. Missing elements
// end the walk without error.
base::Result<void> RefuseTemplateSymlinks(std::string_view dir, std::string_view rel);

// The bound for a file read from a template (team.yaml, role files, instructions): far above a
// real one. Every such read takes only a regular file and never waits on a FIFO or device.
inline constexpr size_t kMaxTemplateFileBytes = size_t{1} << 20;

// The file `rel` of the template at `dir`: refused when a link is on its way
// (RefuseTemplateSymlinks), else opened once without blocking and read when it is a regular file
// within kMaxTemplateFileBytes.
base::Result<std::string> ReadTemplateFile(std::string_view dir, std::string_view rel);
base::Result<std::string> TeamBootstrapAgentSourceHome(std::string_view template_dir,
                                                       std::string_view responsibility,
                                                       const TeamBootstrapAgentSpec& agent);
// The instructions file of the template: the cleaned `instructions.file`, else docs/team.md
// when it exists; "" for none.
base::Result<std::string> TeamBootstrapInstructionsPath(std::string_view template_dir,
                                                        const TeamBootstrapSpec& spec);

// The answer to a question, or `def` when the answer is blank.
using AskString =
    std::function<base::Result<std::string>(std::string_view question, std::string_view def)>;

struct TeamBootstrapPlanIO {
  bool ask_for_names = false;
  bool is_tty = false;
  // Asks for each agent's display name; no question is asked when empty.
  AskString ask_name;
};
base::Result<std::vector<TeamBootstrapAgentPlan>> BuildTeamBootstrapPlans(
    const TeamBootstrapPlanIO& io, std::string_view template_dir, std::string_view home_root,
    const TeamBootstrapSpec& spec);
std::vector<std::string> PlannedInitCommands(const std::vector<TeamBootstrapAgentPlan>& plans);
// "code-reviewer" and "qa_lead" give "Code Reviewer" and "Qa Lead".
std::string HumanizeRoleName(std::string_view role);
// Splits on "-" only, upper-casing the first byte of each part.
std::string TitleFromSlug(std::string_view slug);

}  // namespace workspace
