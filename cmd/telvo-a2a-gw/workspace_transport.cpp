// The workspace mail transport: outside hosted mode the gateway mails as an ordinary team
// member, borrowing the identity of a bound workspace directory.
#include "cmd/telvo-a2a-gw/workspace_transport.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/strings.h"
#include "cmd/telvo-a2a-gw/file_config.h"
#include "gateway/service_transport.h"
#include "telvo/client.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_resolver.h"

namespace gwprog {

base::Result<WorkspaceTransport> WorkspaceMailClient(std::string_view workspace_dir,
                                                     std::string_view team_id_in,
                                                     std::string_view registry_url,
                                                     std::string_view gateway_identity) {
  auto loaded = vrelconfig::LoadWorkspaceAndTeamState(workspace_dir);
  if (!loaded) return base::Fail(base::Errorf("load workspace: {}", loaded.error()));
  auto& ws = *loaded->workspace;
  auto& teams = *loaded->team_state;
  std::string team_id = base::Trimmed(team_id_in);
  if (team_id.empty()) team_id = base::Trimmed(teams.active_team);
  const auto* wm = ws.Membership(team_id);
  if (wm == nullptr) {
    return base::Fail(
        fmt::format("team {} is not present in workspace.yaml", base::Quote(team_id)));
  }
  const auto* tm = teams.Membership(team_id);
  if (tm == nullptr) {
    return base::Fail(fmt::format("team {} is not present in teams.yaml", base::Quote(team_id)));
  }
  std::string cert_path = FirstNonEmpty({tm->cert_path, wm->cert_path});
  if (cert_path.empty()) {
    return base::Fail(fmt::format("team {} is missing cert_path", base::Quote(team_id)));
  }
  auto cert_file = vrelconfig::TeamCertificateFile(loaded->root, cert_path);
  if (!cert_file) return base::Fail(base::Errorf("load team certificate: {}", cert_file.error()));
  auto cert = vrelid::LoadTeamCertificate(*cert_file);
  if (!cert) return base::Fail(base::Errorf("load team certificate: {}", cert.error()));
  auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(loaded->root));
  if (!key) return base::Fail(base::Errorf("load signing key: {}", key.error()));
  std::string did = vrelid::ComputeDIDKey(key->substr(32));
  std::string cert_did = base::Trimmed(cert->member_did_key);
  if (did != cert_did) {
    return base::Fail(fmt::format(
        "signing key did:key {} does not match certificate member_did_key {}", did, cert_did));
  }
  std::string base_url = FirstNonEmpty({tm->telvo_url, ws.telvo_url});
  if (base_url.empty()) return base::Fail("workspace is missing telvo_url");
  telvo::Client client = TRY(telvo::Client::NewWithCertificate(base_url, *key, &*cert));
  client->SetAddress(FirstNonEmpty({cert->member_address, wm->alias, cert->alias}));
  client->SetStableID(base::Trimmed(cert->member_did_vrel));
  client->SetRequireRecipientBindingForDirectAddresses(true);
  auto resolver = vrelid::RegistryResolver::NewRegistryResolver(client->HTTPClientForAPI());
  std::string fallback = FirstNonEmpty({registry_url, tm->registry_url});
  if (!fallback.empty()) {
    if (auto set = resolver->SetFallbackRegistryURL(fallback); !set) {
      return base::Fail(base::Errorf("registry_url: {}", set.error()));
    }
  }
  client->SetResolver(resolver);
  WorkspaceTransport out;
  out.gateway_identity = FirstNonEmpty({gateway_identity, cert->member_address,
                                        cert->member_did_vrel, cert->member_did_key, cert->alias});
  out.transport = std::make_shared<gateway::ServiceMailTransport>(std::move(client));
  return out;
}

}  // namespace gwprog
