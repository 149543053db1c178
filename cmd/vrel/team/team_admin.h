// Moved to workspace/team_admin; these names keep the commands that still use them building.
#pragma once

#include "workspace/team_admin.h"

namespace vrelcli {

using workspace::EnsureLocalTeamRegistered;
using workspace::IsTelvoHostedNamespace;
using workspace::LocalTeamRegistration;
using workspace::TeamKeyLoadError;

}  // namespace vrelcli
