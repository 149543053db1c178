// Binding a fresh directory with a one-time bootstrap token minted by the hosted dashboard. A new
// key is generated here, registered at the registry first for a global identity, and the token is
// redeemed with a request signed by that key; then the directory is connected with the
// certificate the redeem returned.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/selection.h"
#include "workspace/init_connect.h"
#include "workspace/onboarding_urls.h"
#include "workspace/report.h"

namespace workspace {

struct BootstrapConnectOptions {
  std::string dir;
  clientsetup::SelectionOptions selection;
  std::string token;     // the one-time bootstrap token (required)
  std::string address;   // "<domain>/<alias>" for a global identity, blank for a local one
  std::string mock_url;  // the bootstrap and service base URL instead of the default
};

base::Result<ConnectOutput> RunBootstrapConnect(const base::Context& ctx,
                                                const BootstrapConnectOptions& o, Report& report);

}  // namespace workspace
