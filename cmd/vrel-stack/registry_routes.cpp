// The registry listener's routes: every request under /v1 goes to the registry's own router,
// which works on the raw request path (a "/" escaped inside a segment must stay one segment,
// and the signed GET covers the path exactly as sent).
#include "cmd/vrel-stack/registry_routes.h"

#include <httplib.h>

#include "cmd/vrel-stack/registry_a2a.h"
#include "cmd/vrel-stack/registry_state.h"

namespace stack {
namespace {

RegistryHTTPRequest fromHTTP(const httplib::Request& req) {
  RegistryHTTPRequest out;
  out.method = req.method;
  std::string_view target = req.target;
  out.raw_path = std::string(target.substr(0, target.find('?')));
  for (const auto& [k, v] : req.params) out.query.emplace(k, v);
  out.authorization = req.get_header_value("Authorization");
  out.timestamp = req.get_header_value("X-TELVO-Timestamp");
  out.host = req.get_header_value("Host");
  out.body = req.body;
  return out;
}

}  // namespace

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

void InstallRegistryRoutes(httplib::Server& server, std::shared_ptr<Registry> registry) {
  InstallRegistryA2ARoutes(server, registry);  // before the catch-all below
  auto handler = [registry](const httplib::Request& req, httplib::Response& res) {
    RegistryHTTPReply reply = registry->Handle(fromHTTP(req));
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  };
  const char* pattern = R"(/v1/.*)";
  server.Get(pattern, handler);
  server.Post(pattern, handler);
  server.Put(pattern, handler);
  server.Patch(pattern, handler);
  server.Delete(pattern, handler);
}

std::optional<std::string> RegisteredTeamKey(const Registry& registry, const std::string& team_id) {
  return registry.TeamKey(team_id);
}

std::optional<std::string> CertificateRevokedAt(const Registry& registry,
                                                const std::string& team_id,
                                                const std::string& certificate_id) {
  return registry.CertificateRevokedAt(team_id, certificate_id);
}

}  // namespace stack
