/*
 * Turns a connect result into the two forms a command prints, JSON and labelled text, and runs the
 * certificate and API-key connects with the context and report taken from the App, so callers
 * supply only their options.
 */
#include "cmd/vrel/setup/init_connect.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/setup/init_flows.h"
#include "workspace/apikey_bootstrap.h"
#include "workspace/init_connect.h"

namespace vrelcli {

nlohmann::ordered_json ConnectJSON(const workspace::ConnectOutput& o) {
  nlohmann::ordered_json j;
  j["status"] = o.status;
  j["team_id"] = o.team_id;
  j["alias"] = o.alias;
  j["telvo_url"] = o.telvo_url;
  // Optional members are left out when empty, so a consumer must test for the key rather than
  // expect an empty string.
  if (!o.workspace_id.empty()) j["workspace_id"] = o.workspace_id;
  if (!o.stable_id.empty()) j["stable_id"] = o.stable_id;
  if (!o.address.empty()) j["address"] = o.address;
  if (!o.identity_scope.empty()) j["identity_scope"] = o.identity_scope;
  return j;
}

std::string FormatConnect(const workspace::ConnectOutput& o) {
  // The text form leaves the optional fields out, and passes each value through SafeTerminalLine;
  // the JSON carries them unchanged.
  return fmt::format("Status:      {}\nTeam:        {}\nAlias:       {}\nTelvo URL:    {}\n",
                     SafeTerminalLine(o.status), SafeTerminalLine(o.team_id),
                     SafeTerminalLine(o.alias), SafeTerminalLine(o.telvo_url));
}

base::Result<workspace::ConnectOutput> InitCertificateConnectWithOptions(
    App& app, std::string_view dir, std::string_view base_url, std::string_view role,
    std::string_view human_name, std::string_view agent_type, std::string_view api_key) {
  // Filled by position: the order must follow the struct's fields, and as all six values are
  // strings, a swapped pair would still compile.
  workspace::CertificateConnectOptions o{std::string(dir),        std::string(base_url),
                                         std::string(role),       std::string(human_name),
                                         std::string(agent_type), std::string(api_key)};
  return workspace::InitCertificateConnectWithOptions(app.Ctx(), o, app.Report());
}

base::Result<workspace::ConnectOutput> RunAPIKeyBootstrapInit(
    App& app, const workspace::APIKeyBootstrapOptions& o) {
  return workspace::RunAPIKeyBootstrapInit(app.Ctx(), o, app.Report());
}

}  // namespace vrelcli
