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

base::Result<telvo::DeleteWorkspaceResponse> RunWorkspaceDelete(const base::Context& ctx,
                                                                const WorkspaceDeleteOptions& o);

}  // namespace workspace
