// Onboarding under the user's own domain: the domain becomes the namespace. This machine holds the
// namespace controller key (named by the domain's `_vrelid` TXT record), the registry accepts the
// namespace on that proof, and this machine signs the member certificate of the team "default" of
// the domain; then the directory is connected.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/selection.h"
#include "workspace/init_connect.h"
#include "workspace/report.h"

namespace vrelid {
class TXTResolver;
}

namespace workspace {

struct BYODOnboardingOptions {
  std::string working_dir;
  clientsetup::SelectionOptions selection;
  std::string service_url;
  std::string registry_url;  // blank: the service's registry, else the domain's record
  std::string name;
  std::string alias;
  std::string domain;
  std::string role_name;
  std::string human_name;
  std::string agent_type;
  bool global = false;
  bool non_interactive = false;  // nothing is asked: missing values are usage errors
  // The DNS TXT lookups; null is the system's resolver.
  std::shared_ptr<vrelid::TXTResolver> txt_resolver;
  // Questions at the user's terminal: a required value, and yes/no with "yes" the default.
  std::function<base::Result<std::string>(std::string_view label)> ask_required;
  std::function<base::Result<bool>(std::string_view question)> confirm;
};

// The steps and the DNS record to publish are told through `report`.
base::Result<ConnectOutput> RunBYODOnboarding(const base::Context& ctx,
                                              const BYODOnboardingOptions& o, Report& report);

}  // namespace workspace
