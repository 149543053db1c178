// Customer-controlled teams at the identity registry: a team registered under a namespace whose
// controller key is on this machine, and the texts of team-key failures.
#include "workspace/team_admin.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/strings.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/registry_client.h"
#include "workspace/membership.h"
#include "workspace/onboarding_state.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;

// The hosted service's domain name (the hosted suffix without its leading ".").
constexpr std::string_view kHostedDomain = vrelid::kHostedDomainSuffix.substr(1);

std::string didOfKey(std::string_view private_key) {
  return vrelid::ComputeDIDKey(private_key.substr(32, 32));
}

}  // namespace

std::string TeamNameKey(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

bool IsTelvoHostedNamespace(std::string_view ns) {
  std::string d = vrelconfig::NormalizeDomain(ns);
  std::string_view hosted = kHostedDomain;
  return d == hosted || (d.size() > hosted.size() + 1 && d.ends_with(hosted) &&
                         d[d.size() - hosted.size() - 1] == '.');
}

base::Error TeamKeyLoadError(std::string_view team_id, std::string_view ns,
                             const base::Error& load) {
  std::string head =
      fmt::format("local team controller key for {} was not found: {}", team_id, load.Message());
  if (IsTelvoHostedNamespace(ns)) {
    return base::Error::Wrap(
        fmt::format(
            "{}\n\nThis looks like an {} hosted namespace. Hosted teams keep the team "
            "controller key in cloud, so this raw VRELID command cannot sign the add-member "
            "operation locally. Use the hosted dashboard Add existing agent action for "
            "hosted teams. Use `vrel id team add-member` only for BYOIDT/BYOD teams where "
            "you hold ~/.vrelid/team-keys/<namespace>/<team>.key",
            head, kHostedDomain),
        load);
  }
  return base::Error::Wrap(
      fmt::format("{} (this command is for BYOIDT/BYOD teams where you hold "
                  "~/.vrelid/team-keys/<namespace>/<team>.key; hosted {} teams should use the "
                  "dashboard Add existing agent action)",
                  head, kHostedDomain),
      load);
}

base::Result<LocalTeamRegistration> EnsureLocalTeamRegistered(
    const base::Context& ctx, vrelid::RegistryClient* client, std::string_view registry_url_in,
    std::string_view domain_in, std::string_view team_in, std::string_view display_name,
    std::string_view controller_key) {
  std::string domain = vrelconfig::NormalizeDomain(domain_in);
  std::string team = TeamNameKey(team_in);
  std::string registry_url = base::Trimmed(registry_url_in);
  if (client == nullptr) return base::Fail("registry client is required");
  if (domain.empty()) return base::Fail("domain is required");
  if (team.empty()) return base::Fail("team name is required");
  if (controller_key.empty()) return base::Fail("controller signing key is required");
  std::string team_id = vrelid::BuildTeamID(domain, team);
  TRY(CheckTeamIDForPath(team_id));
  if (registry_url.empty()) registry_url = base::Trimmed(client->defaultRegistryURL());
  if (auto r = EnsureStandaloneNamespace(ctx, *client, registry_url, domain, controller_key); !r) {
    return base::Fail(base::Errorf("ensure namespace at registry: {}", r.error()));
  }
  // One step under the store's lock until the registry has decided on a new key: a run that
  // loses a race then finds the winner's key instead of making its own.
  base::FileLock lock = TRY(LockControllerKeyStore());
  std::string team_key;
  bool new_key = !TRY(vrelconfig::TeamKeyExists(domain, team));
  if (new_key) {
    team_key = TRY(vrelid::GenerateKeypair()).private_key;
  } else {
    team_key = TRY(vrelconfig::LoadTeamKey(domain, team));
  }
  std::string team_did = didOfKey(team_key);
  std::string key_path = TRY(vrelconfig::TeamKeyPath(domain, team));
  auto pinned = [&](const std::string& other) {
    return base::Fail(fmt::format("team {}/{} is already pinned to {}", domain, team, other));
  };
  if (new_key) {
    // A team the registry already pins to another key is refused before any key is written.
    if (auto existing = client->GetTeam(ctx, registry_url, domain, team)) {
      if (base::Trimmed(existing->team_did_key) != team_did) return pinned(existing->team_did_key);
    }
    // The new key is on disk before the registry pins the team to it: a reply lost after the
    // registry accepted must not leave a team whose controller key exists nowhere.
    TRY(vrelconfig::SaveTeamKey(domain, team, team_key));
  }
  auto created = client->CreateTeam(ctx, registry_url, domain, team, base::Trimmed(display_name),
                                    team_did, controller_key);
  if (!created) {
    auto status = vrelid::HTTPStatusCode(created.error());
    bool accepted_existing = false;
    if (status == 409) {
      if (auto existing = client->GetTeam(ctx, registry_url, domain, team)) {
        if (base::Trimmed(existing->team_did_key) == team_did) {
          accepted_existing = true;
        } else {
          if (new_key) {
            std::error_code ec;
            fs::remove(key_path, ec);
          }
          return pinned(existing->team_did_key);
        }
      }
    }
    if (!accepted_existing) {
      if (new_key && status && *status >= 400 && *status < 500 && *status != 409) {
        std::error_code ec;
        fs::remove(key_path, ec);  // refused outright: the registry holds no team for it
      }
      return base::Fail(base::Errorf("create team at registry: {}", created.error()));
    }
  }
  return LocalTeamRegistration{team_id, team_did, team_key, key_path};
}

}  // namespace workspace
