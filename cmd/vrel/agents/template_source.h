// Where a bootstrap's template comes from (a local directory, or a clone of gh:OWNER/REPO, an
// https URL or a git@ address) and the shared work directory of a legacy layout.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "workspace/agent_options.h"
#include "workspace/agent_team_template.h"

namespace vrelcli {

class App;

struct ResolvedTeamBootstrapTemplate {
  std::string template_dir;
  bool cloned = false;
  bool refreshed = false;
  std::string cleanup_dir;  // removed when the command ends; "" for none
};

struct TeamBootstrapCloneURL {
  std::string url;
  std::string slug;
  std::string owner_repo;  // gh: references only
};
base::Result<TeamBootstrapCloneURL> ResolveTeamBootstrapCloneURL(std::string_view ref);
base::Result<ResolvedTeamBootstrapTemplate> ResolveTeamBootstrapTemplate(
    App& app, const workspace::AgentsOptions& f, std::string_view ref, std::string_view mode);

// The legacy work directory (absolute) and the work repository URL ("" when none).
struct WorkDirectoryAndRepo {
  std::string dir;
  std::string url;
};
base::Result<WorkDirectoryAndRepo> ResolveTeamBootstrapWorkDirectoryAndRepoURL(
    const workspace::AgentsOptions& f, std::string_view template_dir);
base::Result<std::string> DeriveGitCloneDirName(std::string_view url);
base::Result<void> EnsureTeamBootstrapWorkRepoReady(App& app, std::string_view work_dir,
                                                    std::string_view url,
                                                    const workspace::TeamBootstrapSpec& spec);
base::Result<void> EnsureTeamBootstrapWorktreesGitIgnored(std::string_view template_dir);

}  // namespace vrelcli
