// Moved to workspace/onboarding_state; these names keep the commands that still use them building.
#pragma once

#include "workspace/onboarding_state.h"

namespace vrelcli {

using workspace::BootstrapLocalTeamMemberWithLifetime;
using workspace::EnsureConnectTargetClean;
using workspace::EnsureStandaloneNamespace;
using workspace::IsRegistryUnavailableError;
using workspace::LoadOrCreateControllerKey;
using workspace::LocalTeamMember;
using workspace::NewSigningKeyFile;
using workspace::NormalizeIDCreateName;
using workspace::PersistLocalSigningKeyAndCertificate;

}  // namespace vrelcli
