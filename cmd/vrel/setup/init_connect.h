// Certificate connect (workspace/init_connect.h) for the commands: its output as JSON and text,
// and the connect run with the app's context and report.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "workspace/init_connect.h"

namespace vrelcli {

class App;

nlohmann::ordered_json ConnectJSON(const workspace::ConnectOutput& o);
std::string FormatConnect(const workspace::ConnectOutput& o);

base::Result<workspace::ConnectOutput> InitCertificateConnectWithOptions(
    App& app, std::string_view dir, std::string_view base_url, std::string_view role,
    std::string_view human_name, std::string_view agent_type, std::string_view api_key);

}  // namespace vrelcli
