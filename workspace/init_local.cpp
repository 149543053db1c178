// Local-stack init: with the identity registry on this machine, `vrel init` creates everything
// itself: an agent key, the namespace "local" (controller key in the user's store), the team
// "default" (team key in the user's store), a certificate for the agent, then the connect.
#include "workspace/init_local.h"

#include "base/cli_error.h"
#include "base/strings.h"
#include "clientsetup/client.h"
#include "vrelconfig/identity.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/registry/registry_client.h"
#include "workspace/init_connect.h"
#include "workspace/onboarding_state.h"

namespace workspace {

namespace {
constexpr std::string_view kLocalDomain = "local";
constexpr std::string_view kLocalTeam = "default";
}  // namespace

base::Result<ConnectOutput> RunImplicitLocalInit(const base::Context& parent,
                                                 const LocalInitOptions& o, Report& report) {
  const std::string& dir = o.dir;
  const std::string& service_url = o.service_url;
  const std::string& registry_url = o.registry_url;
  if (base::IsBlank(dir)) return base::Fail("working directory is required");
  if (base::IsBlank(service_url)) return base::Fail("telvo URL is required");
  if (base::IsBlank(registry_url)) return base::Fail("vrelid registry URL is required");
  std::string alias(base::TrimSpace(o.alias));
  if (alias.empty()) {
    return base::Fail(base::UsageErrorf(
        "--alias is required when vrel init targets a localhost vrelid registry"));
  }
  TRY(EnsureConnectTargetClean(dir));
  // The identity plan: the name is the alias lower-cased; the key of the namespace "local"
  // comes from the user's store or is created there; the agent gets a fresh key.
  TRY(NormalizeIDCreateName(alias));
  std::string controller_key = TRY(LoadOrCreateControllerKey(kLocalDomain, registry_url));
  vrelid::Keypair agent = TRY(vrelid::GenerateKeypair());

  vrelid::RegistryClient registry = TRY(clientsetup::NewConfiguredRegistryClient());
  if (auto r = registry.SetFallbackRegistryURL(registry_url); !r) {
    return base::Fail(base::Errorf("invalid planned registry URL: {}", r.error()));
  }
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  TRY(EnsureStandaloneNamespace(ctx, registry, registry.default_registry_url, kLocalDomain,
                                controller_key));
  LocalTeamMember member = TRY(BootstrapLocalTeamMemberWithLifetime(
      ctx, registry, registry.default_registry_url, kLocalDomain, kLocalTeam, controller_key, "",
      agent.private_key, "", alias, "ephemeral"));
  TRY(PersistLocalSigningKeyAndCertificate(dir, agent.private_key, &member.certificate));
  CertificateConnectOptions connect{dir,
                                    service_url,
                                    std::string(base::TrimSpace(o.role)),
                                    std::string(base::TrimSpace(o.human_name)),
                                    std::string(base::TrimSpace(o.agent_type)),
                                    ""};
  return InitCertificateConnectWithOptions(parent, connect, report);
}

}  // namespace workspace
