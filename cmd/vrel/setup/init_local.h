// Local-stack init (the identity registry on this machine).
#pragma once

#include <string_view>

#include "base/error.h"
#include "cmd/vrel/setup/init_connect.h"

namespace vrelcli {

class App;

// A blank dir, service_url, registry_url or alias is refused before any key is loaded or made, and
// so is a directory that fails EnsureConnectTargetClean. The agent joins with the lifetime
// "ephemeral".
base::Result<ConnectOutput> RunImplicitLocalInit(App& app, std::string_view dir,
                                                 std::string_view service_url,
                                                 std::string_view registry_url,
                                                 std::string_view alias, std::string_view role,
                                                 std::string_view human_name,
                                                 std::string_view agent_type);

}  // namespace vrelcli
