// The guided onboarding wizard: reconnect, hosted sign-up and own-domain paths.
#include "base/strings.h"
#include "cmd/vrel/app.h"
#include "cmd/vrel/init_flows.h"

namespace vrelcli {

base::Result<std::optional<GuidedOnboardingResult>> ExecuteGuidedOnboardingWizard(
    App&, const GuidedOnboardingOptions& o) {
  // This check comes first, so a non-interactive call without a username hears about the missing
  // flag and not about unavailable sign-up. A name of spaces counts as missing, and `byod` lifts
  // the requirement.
  if (o.non_interactive && !o.byod && base::IsBlank(o.username)) {
    return base::Fail(UsageErrorf("missing required flag: --username"));
  }
  return base::Fail(
      UsageErrorf("hosted onboarding is not available in this build; point VRELID_REGISTRY_URL (or "
                  "--vrelid-registry) at a local stack and run `vrel init --alias <name>`"));
}

}  // namespace vrelcli
