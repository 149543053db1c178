// The workspace mail transport: outside hosted mode the gateway mails as an ordinary team
// member, borrowing the identity of a bound workspace directory.
#include "cmd/telvo-a2a-gw/workspace_transport.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "cmd/telvo-a2a-gw/file_config.h"
#include "gateway/service_transport.h"
#include "telvo/client.h"
#include "vrelconfig/dotenv_origin.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/selection.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_resolver.h"

namespace gwprog {

namespace {

// Members of a team who hold no global identity have no address at the registry; they go by
// "<team domain>/<alias>" (the address `vrel whoami` shows them, "local/bob" on the local
// stack). A route naming such an address of the gateway's own team reaches the member through
// the registry's team member record (the did:key its team certificate binds) when the registry
// lists no address of that name. Everything else, and every registered address, resolves as
// the registry says.
// The registry's audit logs and the team's certificates, from which a received message's
// sender is derived, are read through it too.
class TeamAddressResolver : public vrelid::StableIdentityResolver,
                            public vrelid::TeamCertificateSource {
 public:
  TeamAddressResolver(std::shared_ptr<vrelid::RegistryResolver> registry, std::string team_id,
                      std::string domain)
      : registry_(std::move(registry)), team_id_(std::move(team_id)), domain_(std::move(domain)) {}

  base::Result<vrelid::ResolvedIdentity> Resolve(const base::Context& ctx,
                                                 std::string_view identifier) override {
    auto found = registry_->Resolve(ctx, identifier);
    if (found || vrelid::HTTPStatusCode(found.error()) != 404) return found;
    std::string address = base::Trimmed(identifier);
    size_t slash = address.find('/');
    if (slash == std::string::npos || !base::EqualFoldASCII(address.substr(0, slash), domain_)) {
      return found;
    }
    std::string alias = address.substr(slash + 1);
    if (alias.empty() || alias.find('/') != std::string::npos) return found;
    std::string reference = team_id_ + "/" + base::ToLowerASCII(alias);
    auto member = registry_->Resolve(ctx, reference);
    // A member with a global address of its own is reached by that address only.
    if (!member || member->address != reference) return found;
    member->address = address;
    return member;
  }

  vrelid::StableIdentityVerification VerifyStableIdentity(const base::Context& ctx,
                                                          std::string_view address,
                                                          std::string_view stable_id) override {
    return registry_->VerifyStableIdentity(ctx, address, stable_id);
  }
  vrelid::StableIdentityVerification VerifyKeyHeldAt(const base::Context& ctx,
                                                     std::string_view address,
                                                     std::string_view stable_id,
                                                     std::string_view did_key,
                                                     base::SysTime at) override {
    return registry_->VerifyKeyHeldAt(ctx, address, stable_id, did_key, at);
  }
  base::Result<std::vector<vrelid::RegistryCertificate>> TeamCertificates(
      const base::Context& ctx, std::string_view team_id) override {
    return registry_->TeamCertificates(ctx, team_id);
  }
  base::Result<std::string> TeamKey(const base::Context& ctx, std::string_view team_id) override {
    return registry_->TeamKey(ctx, team_id);
  }

 private:
  std::shared_ptr<vrelid::RegistryResolver> registry_;
  std::string team_id_, domain_;
};

// TELVO_URL as the commands take it; a value a dotenv file set is not the user's choice and is
// never followed.
std::string followedServiceURL() {
  const char* env = std::getenv("TELVO_URL");
  if (env == nullptr || base::IsBlank(env) || vrelconfig::DotenvSourceOf("TELVO_URL")) return "";
  return base::Trimmed(env);
}

}  // namespace

base::Result<WorkspaceTransport> WorkspaceMailClient(std::string_view workspace_dir,
                                                     std::string_view team_id_in,
                                                     std::string_view registry_url,
                                                     std::string_view gateway_identity) {
  auto loaded = vrelconfig::LoadWorkspaceAndTeamState(workspace_dir);
  if (!loaded) {
    if (base::IsNotExist(loaded.error())) {
      // The usual first-run mistake: say which directory and how to bind it.
      std::error_code ec;
      std::string shown = std::filesystem::absolute(std::string(workspace_dir), ec).string();
      if (ec) shown = std::string(workspace_dir);
      return base::Fail(base::Errorf(
          "workspace_dir {} is not bound to a team; run `vrel init` in it first (or set "
          "workspace_dir to a directory where you did): load workspace: {}",
          shown, loaded.error()));
    }
    return base::Fail(base::Errorf("load workspace: {}", loaded.error()));
  }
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
  // The servers as the directory's own commands find them: TELVO_URL when exported (a stack
  // that moved is followed by exporting its new URLs), else the recorded service; the registry
  // the configuration names, else the recorded one as the environment follows it.
  std::string base_url = FirstNonEmpty({followedServiceURL(), tm->telvo_url, ws.telvo_url});
  if (base_url.empty()) return base::Fail("workspace is missing telvo_url");
  telvo::Client client = TRY(telvo::Client::NewWithCertificate(base_url, *key, &*cert));
  client->SetAddress(FirstNonEmpty({cert->member_address, wm->alias, cert->alias}));
  client->SetStableID(base::Trimmed(cert->member_did_vrel));
  client->SetRequireRecipientBindingForDirectAddresses(true);
  auto resolver = vrelid::RegistryResolver::NewRegistryResolver(client->HTTPClientForAPI());
  std::string fallback = FirstNonEmpty(
      {registry_url, vrelconfig::FollowedRegistryURLIn(loaded->root, tm->registry_url)});
  if (!fallback.empty()) {
    if (auto set = resolver->SetFallbackRegistryURL(fallback); !set) {
      return base::Fail(base::Errorf("registry_url: {}", set.error()));
    }
  }
  std::shared_ptr<vrelid::StableIdentityResolver> used = resolver;
  if (auto team = vrelid::ParseTeamID(cert->team_id); team) {
    used = std::make_shared<TeamAddressResolver>(resolver, base::Trimmed(cert->team_id),
                                                 base::ToLowerASCII(team->domain));
  }
  client->SetResolver(used);
  WorkspaceTransport out;
  out.service_url = base_url;
  out.resolve = [used](const base::Context& ctx, std::string_view address) -> base::Result<void> {
    TRY(used->Resolve(ctx, address));
    return {};
  };
  out.gateway_identity = FirstNonEmpty({gateway_identity, cert->member_address,
                                        cert->member_did_vrel, cert->member_did_key, cert->alias});
  out.transport = std::make_shared<gateway::ServiceMailTransport>(std::move(client));
  return out;
}

}  // namespace gwprog
