// Moved to workspace/onboarding_urls; these names keep the commands that still use them building.
#pragma once

#include "workspace/onboarding_urls.h"

namespace vrelcli {

using workspace::DefaultWizardTelvoURL;
using workspace::DiscoverOnboardingServiceURLs;
using workspace::NormalizeOnboardingServiceURLs;
using workspace::NormalizeTelvoBaseURL;
using workspace::ResolveGuidedOnboardingTelvoURL;
using workspace::ResolveWorkspaceTeamRegistryURL;
using workspace::ServiceURLs;

}  // namespace vrelcli
