// The client's construction. The calls live beside it by route family: client_coordination.cpp
// (claims, status, locks), client_tasks.cpp, client_team_config.cpp (instructions, roles),
// client_workspaces.cpp.
#include "telvo/client.h"

namespace telvo {

base::Result<Client> Client::NewWithCertificate(std::string_view base_url,
                                                std::string_view signing_key,
                                                const vrelid::TeamCertificate* cert) {
  auto service = TRY(vrelid::Client::NewWithCertificate(base_url, signing_key, cert));
  return Client(std::move(service));
}

}  // namespace telvo
