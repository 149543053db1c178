// Where a bootstrap's template comes from (a local directory, or a clone of gh:OWNER/REPO, an
// https URL or a git@ address) and the shared work directory of a legacy layout.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "workspace/agent_options.h"
#include "workspace/agent_team_template.h"

namespace workspace {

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
// A local directory as it is, else a clone (or with --fork a GitHub fork) into the template cache,
// a temporary directory (in-repo) or the current directory. The clone's output goes to the
// options' progress unless they are quiet.
base::Result<ResolvedTeamBootstrapTemplate> ResolveTeamBootstrapTemplate(const base::Context& ctx,
                                                                         const AgentsOptions& f,
                                                                         std::string_view ref,
                                                                         std::string_view mode);

// The legacy work directory (absolute) and the work repository URL ("" when none).
struct WorkDirectoryAndRepo {
  std::string dir;
  std::string url;
};
base::Result<WorkDirectoryAndRepo> ResolveTeamBootstrapWorkDirectoryAndRepoURL(
    const AgentsOptions& f, std::string_view template_dir);
base::Result<std::string> DeriveGitCloneDirName(std::string_view url);
base::Result<void> EnsureTeamBootstrapWorkRepoReady(const base::Context& ctx,
                                                    const AgentsOptions& f,
                                                    std::string_view work_dir, std::string_view url,
                                                    const TeamBootstrapSpec& spec);
base::Result<void> EnsureTeamBootstrapWorktreesGitIgnored(std::string_view template_dir);

}  // namespace workspace
