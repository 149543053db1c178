// One base URL turned into a deployment's four URLs (onboarding, service, registry, team
// registration), the normalisation of service base URLs, and the lookup of a team's registry.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "clientsetup/selection.h"

namespace workspace {

struct ServiceURLs {
  std::string onboarding;
  std::string service;
  std::string registry;
  std::string team_registration;
};

// Trimmed, parsed, one trailing "/" of the path dropped, no query or fragment.
base::Result<std::string> NormalizeTelvoBaseURL(std::string_view raw);
// TELVO_URL, else the default hosted service URL.
std::string DefaultWizardTelvoURL();
base::Result<std::string> ResolveGuidedOnboardingTelvoURL(std::string_view url);
base::Result<ServiceURLs> NormalizeOnboardingServiceURLs(ServiceURLs urls);
base::Result<ServiceURLs> DiscoverOnboardingServiceURLs(std::string_view url);
// `url` when given, else the selected workspace's service, else the hosted service.
base::Result<ServiceURLs> ResolveOnboardingServiceURLs(const clientsetup::SelectionOptions& opts,
                                                       std::string_view url);
base::Result<std::string> ResolveWorkspaceTeamRegistryURL(std::string_view dir,
                                                          std::string_view service_url,
                                                          std::string_view domain);

}  // namespace workspace
