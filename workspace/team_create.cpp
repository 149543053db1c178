/*
 * Creates or deletes a team at a registry, using the namespace's controller key held on this
 * machine. Both operations normalise their names and refuse bad input before they load a key or
 * build a client. Creation then works against the client's default registry and leaves the
 * registering to EnsureLocalTeamRegistered. Deletion discovers the domain's own registry and goes
 * on only if the local key matches the controller registered there.
 */
#include "workspace/team_create.h"

#include <fmt/format.h>

#include <chrono>

#include "base/cli_error.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "clientsetup/client.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifier_types.h"
#include "vrelid/registry/registry_client.h"
#include "workspace/team_admin.h"

namespace workspace {

namespace {

// One budget for the whole command, not for each request: in DeleteTeam the discovery, the
// namespace lookup and the deletion all draw on the same 30 seconds.
constexpr auto kTeamAdminLimit = std::chrono::seconds(30);

// The namespace of the local stack, whose controller key `vrel init` makes.
constexpr std::string_view kLocalNamespace = "local";

// Expects a domain that is already normalised, as both callers pass it, because the comparison
// with kLocalNamespace is exact. A failed load always ends in an error naming the command that
// creates the key.
base::Result<std::string> loadNamespaceController(const std::string& domain) {
  auto controller = vrelconfig::LoadControllerKey(domain);
  if (!controller) {
    // prepare-controller refuses the local stack's namespace: name what makes that key.
    if (domain == kLocalNamespace) {
      return base::Fail(base::Errorf(
          "load controller key for {}: {} (run `vrel init` in a directory bound to the local "
          "stack first; it creates the controller key of the namespace local)",
          domain, controller.error()));
    }
    // Only the domain inside the suggested command is shell-quoted, since that part is meant to be
    // pasted into a shell.
    return base::Fail(base::Errorf(
        "load controller key for {}: {} (run `vrel id namespace prepare-controller --domain {}` "
        "first)",
        domain, controller.error(), base::ShellQuote(domain)));
  }
  return *controller;
}

// A blank registry leaves the client as configured. Otherwise the trimmed value becomes its
// fallback URL, and a value the client rejects is reported under the flag's name.
base::Result<vrelid::RegistryClient> teamRegistryClient(const std::string& registry) {
  vrelid::RegistryClient client = TRY(clientsetup::NewConfiguredRegistryClient());
  if (!base::IsBlank(registry)) {
    if (auto r = client.SetFallbackRegistryURL(base::Trimmed(registry)); !r) {
      return base::Fail(base::Errorf("invalid --registry: {}", r.error()));
    }
  }
  return client;
}

// The refusals name the command's own flag, --namespace. The local stack's namespace is
// accepted as `create` accepts it.
base::Result<std::string> normalizeDeleteDomain(std::string_view ns) {
  std::string domain = vrelconfig::NormalizeDomain(ns);
  if (domain.empty()) return base::Fail(base::UsageErrorf("--namespace is required"));
  if (domain.find('/') != std::string::npos) {
    return base::Fail(base::UsageErrorf("--namespace must not contain '/'"));
  }
  // Must come before the dot check: "local" has no dot and would be refused there as not fully
  // qualified.
  if (domain == kLocalNamespace) return domain;
  if (domain.find('.') == std::string::npos) {
    return base::Fail(base::UsageErrorf("--namespace must be a fully qualified domain name"));
  }
  return domain;
}

}  // namespace

base::Result<TeamCreateResult> CreateTeam(const base::Context& parent, const TeamCreateOptions& o) {
  std::string name = TeamNameKey(o.name);
  std::string domain = vrelconfig::NormalizeDomain(o.ns);
  if (name.empty()) return base::Fail(base::UsageErrorf("--name is required"));
  if (domain.empty()) return base::Fail(base::UsageErrorf("--namespace is required"));
  // Parsing only validates here: the parsed value is dropped and the normalised string is used
  // from here on. Empty input is caught above, so a missing flag gets its own message.
  if (auto checked = vrelid::TeamName::Parse(name); !checked) {
    return base::Fail(base::UsageErrorf("--name: {}", checked.error().Message()));
  }
  if (auto checked = vrelid::Domain::Parse(domain); !checked) {
    return base::Fail(base::UsageErrorf("--namespace: {}", checked.error().Message()));
  }
  std::string controller = TRY(loadNamespaceController(domain));
  vrelid::RegistryClient client = TRY(teamRegistryClient(o.registry));
  base::Context ctx = parent.WithTimeout(kTeamAdminLimit);
  // Read after teamRegistryClient has applied the override. The same trimmed string is used for
  // the registration and returned to the caller.
  std::string registry_url = base::Trimmed(client.defaultRegistryURL());
  LocalTeamRegistration reg = TRY(EnsureLocalTeamRegistered(
      ctx, &client, registry_url, domain, name, base::Trimmed(o.display_name), controller));
  return TeamCreateResult{reg.team_id, reg.team_did_key, reg.team_key_path, registry_url};
}

base::Result<TeamDeleteResult> DeleteTeam(const base::Context& parent, const TeamDeleteOptions& o) {
  // The clock starts before the flags are checked, so the steps below share one deadline.
  base::Context ctx = parent.WithTimeout(kTeamAdminLimit);
  std::string domain = TRY(normalizeDeleteDomain(o.ns));
  std::string team = TeamNameKey(o.team);
  if (team.empty()) return base::Fail(base::UsageErrorf("--team is required"));
  // A full id such as "ops:acme.com" is refused because the domain comes from --namespace alone;
  // accepting both could name two different domains.
  if (team.find_first_of("/:") != std::string::npos) {
    return base::Fail(base::UsageErrorf("--team must be a team name, not a full team id"));
  }
  // The key must hold its public half in bytes 32 to 63, which is where the did:key below is taken
  // from. A string shorter than 32 bytes would make that substr throw.
  std::string controller = TRY(loadNamespaceController(domain));
  vrelid::RegistryClient client = TRY(teamRegistryClient(o.registry));
  // Unlike CreateTeam, this asks for the registry that serves the domain, and the namespace
  // lookup, the deletion and the result all use that one URL.
  auto registry_url = client.DiscoverRegistry(ctx, domain);
  if (!registry_url) {
    return base::Fail(base::Errorf("discover registry for {}: {}", domain, registry_url.error()));
  }
  // The key must be the namespace's registered controller before it signs anything.
  std::string controller_did = vrelid::ComputeDIDKey(std::string_view(controller).substr(32, 32));
  auto ns = client.GetNamespaceAt(ctx, *registry_url, domain);
  if (!ns) return base::Fail(base::Errorf("load namespace {}: {}", domain, ns.error()));
  if (base::Trimmed(ns->controller_did) != controller_did) {
    return base::Fail(fmt::format(
        "local namespace controller key for {} does not match registry controller (local={}, "
        "registry={})",
        domain, controller_did, base::Trimmed(ns->controller_did)));
  }
  if (auto r =
          client.DeleteTeam(ctx, *registry_url, domain, team, controller, base::Trimmed(o.reason));
      !r) {
    // A conflict is the one status with its own advice, because the user can clear it by removing
    // members. Other failures fall through to the plain message, and both texts keep the
    // registry's error.
    if (vrelid::HTTPStatusCode(r.error()) == 409) {
      return base::Fail(base::Errorf(
          "delete team {}:{}: active certificates exist; run `vrel id team remove-member` for "
          "active members first: {}",
          team, domain, r.error()));
    }
    return base::Fail(base::Errorf("delete team {}:{}: {}", team, domain, r.error()));
  }
  // The id is the name, a colon and the domain: team "ops" in "acme.com" gives "ops:acme.com".
  return TeamDeleteResult{team + ":" + domain, domain, team, controller_did, *registry_url};
}

}  // namespace workspace
