// Local-stack init (the identity registry on this machine).
#pragma once

#include <string>

#include "base/error.h"
#include "workspace/init_connect.h"

namespace workspace {

struct LocalInitOptions {
  std::string dir;
  std::string service_url;
  std::string registry_url;
  std::string alias;  // required
  std::string role;
  std::string human_name;
  std::string agent_type;
};
// An agent key, the namespace "local" and its team "default" (keys in the user's store), a
// certificate, then the connect.
base::Result<ConnectOutput> RunImplicitLocalInit(const base::Context& ctx,
                                                 const LocalInitOptions& o, Report& report);

}  // namespace workspace
