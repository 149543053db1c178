// Signing-key rotation of the worktree's global identity.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace vrelcli {

// Called before each local step that follows the registry's acceptance of a rotation, with
// the step's name ("archive", "promote", "identity", "keys", "state"); an error it returns
// fails that step. Tests use it to interrupt a rotation; the program never sets it.
std::function<base::Result<void>(std::string_view step)>& RotationStepHookForTesting();

}  // namespace vrelcli
