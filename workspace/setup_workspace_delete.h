// `workspace delete`: a workspace record (and its local identity) removed by id or by alias.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/selection.h"
#include "telvo/client.h"

namespace workspace {

struct WorkspaceDeleteOptions {
  std::string dir;
  clientsetup::SelectionOptions selection;
  std::string target;              // a workspace id (UUID) or an alias
  bool target_alias_valid = true;  // whether `target` is well-formed as an alias
};

struct WorkspaceDeleteResult {
  telvo::DeleteWorkspaceResponse reply;
  // An earlier run of this user deleted it already (the reply is what that run recorded).
  bool already_deleted = false;
};

// The delete of one workspace. This user's deletions are recorded (in the user's state, before
// each request), so that a rerun of one that went through finds it done: the service says "not
// found" alike for a workspace deleted and one that never was, and that stays a failure.
base::Result<WorkspaceDeleteResult> RunWorkspaceDelete(const base::Context& ctx,
                                                       const WorkspaceDeleteOptions& o);

}  // namespace workspace
