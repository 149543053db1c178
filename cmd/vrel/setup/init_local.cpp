// Local-stack init: with the identity registry on this machine, `vrel init` creates everything
// itself: an agent key, the namespace "local" (controller key in the user's store), the team
// "default" (team key in the user's store), a certificate for the agent, then the connect.
#include "cmd/vrel/setup/init_local.h"

#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/setup/init_connect.h"
#include "cmd/vrel/setup/onboarding_state.h"
#include "vrelconfig/identity.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/registry/registry_client.h"

namespace vrelcli {

namespace {
constexpr std::string_view kLocalDomain = "local";
constexpr std::string_view kLocalTeam = "default";
}  // namespace

base::Result<ConnectOutput> RunImplicitLocalInit(App& app, std::string_view dir,
                                                 std::string_view service_url,
                                                 std::string_view registry_url,
                                                 std::string_view alias_in, std::string_view role,
                                                 std::string_view human_name,
                                                 std::string_view agent_type) {
  if (base::IsBlank(dir)) return base::Fail("working directory is required");
  if (base::IsBlank(service_url)) return base::Fail("telvo URL is required");
  if (base::IsBlank(registry_url)) return base::Fail("vrelid registry URL is required");
  std::string alias(base::TrimSpace(alias_in));
  if (alias.empty()) {
    return base::Fail(
        UsageErrorf("--alias is required when vrel init targets a localhost vrelid registry"));
  }
  TRY(EnsureConnectTargetClean(dir));
  // The identity plan: the name is the alias lower-cased; the key of the namespace "local"
  // comes from the user's store or is created there; the agent gets a fresh key.
  TRY(NormalizeIDCreateName(alias));
  std::string controller_key = TRY(LoadOrCreateControllerKey(kLocalDomain, registry_url));
  vrelid::Keypair agent = TRY(vrelid::GenerateKeypair());

  vrelid::RegistryClient registry = TRY(NewConfiguredRegistryClient());
  if (auto r = registry.SetFallbackRegistryURL(registry_url); !r) {
    return base::Fail(base::Errorf("invalid planned registry URL: {}", r.error()));
  }
  base::Context ctx = app.Ctx().WithTimeout(std::chrono::seconds(30));
  TRY(EnsureStandaloneNamespace(ctx, registry, registry.default_registry_url, kLocalDomain,
                                controller_key));
  LocalTeamMember member = TRY(BootstrapLocalTeamMemberWithLifetime(
      ctx, registry, registry.default_registry_url, kLocalDomain, kLocalTeam, controller_key, "",
      agent.private_key, "", alias, "ephemeral"));
  TRY(PersistLocalSigningKeyAndCertificate(dir, agent.private_key, &member.certificate));
  return InitCertificateConnectWithOptions(app, dir, service_url, base::TrimSpace(role),
                                           base::TrimSpace(human_name), base::TrimSpace(agent_type),
                                           "");
}

}  // namespace vrelcli
