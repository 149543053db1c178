// Certificate connect: the signed POST /v1/connect that binds a directory holding a signing key
// and a team certificate to the coordination service, and the state files it writes.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/identity/team_certificate.h"
#include "workspace/report.h"

namespace workspace {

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

struct CertificateConnectOptions {
  std::string dir;
  std::string base_url;
  std::string role;
  std::string human_name;  // blank: TELVO_HUMAN, TELVO_HUMAN_NAME, USER, else "developer"
  std::string agent_type;  // blank: TELVO_AGENT_TYPE, else "agent"
  std::string api_key;     // kept in the workspace binding when given
};
// Connects the directory's key and certificate, writes teams.yaml, workspace.yaml and the
// context, and publishes the encryption key (a failure there is a warning).
base::Result<ConnectOutput> InitCertificateConnectWithOptions(const base::Context& ctx,
                                                              const CertificateConnectOptions& o,
                                                              Report& report);

}  // namespace workspace
