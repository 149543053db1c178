// Certificate connect: the signed POST /v1/connect that binds a directory holding a signing key
// and a team certificate to the coordination service, and the state files it writes.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/identity/team_certificate.h"

namespace vrelcli {

class App;

// The result of every way of binding a directory.
struct ConnectOutput {
  std::string status;
  std::string team_id;
  std::string alias;
  std::string telvo_url;
  std::string workspace_id;
  std::string stable_id;
  std::string address;
  std::string identity_scope;
};
nlohmann::ordered_json ConnectJSON(const ConnectOutput& o);
std::string FormatConnect(const ConnectOutput& o);

struct ConnectResponse {
  std::string team_id;
  std::string alias;
  std::string agent_id;
  std::string workspace_id;
  std::string repo_id;
  std::string team_did_key;
};

std::string ResolveHumanNameValue(std::string_view value);
std::string ResolveAgentTypeValue(std::string_view value);
std::string CanonicalizeGitOrigin(std::string_view origin);
std::string DiscoverRepoOrigin(std::string_view dir);

struct CertificateForConnect {
  vrelid::TeamCertificate cert;
  std::string cert_path;  // relative to .vrel/
};
base::Result<CertificateForConnect> LoadCertificateForConnect(std::string_view dir);

struct ConnectRequest {
  std::string hostname;
  std::string workspace_path;
  std::string role;
  std::string human_name;
  std::string agent_type;
};
base::Result<ConnectResponse> PostConnect(const base::Context& ctx, std::string_view base_url,
                                          std::string_view signing_key,
                                          const vrelid::TeamCertificate& cert,
                                          const ConnectRequest& req);

base::Result<ConnectOutput> InitCertificateConnectWithOptions(
    App& app, std::string_view dir, std::string_view base_url, std::string_view role,
    std::string_view human_name, std::string_view agent_type, std::string_view api_key);

}  // namespace vrelcli
