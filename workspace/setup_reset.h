// `reset`: a directory's workspace binding files removed; keys, identity, team state and
// certificates stay.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace workspace {

// Removes each binding file that exists, then the state folder when that left it empty. Returns
// the paths removed, in the layout's order (none when there was no binding).
base::Result<std::vector<std::string>> ResetWorkspaceBinding(std::string_view dir);

}  // namespace workspace
