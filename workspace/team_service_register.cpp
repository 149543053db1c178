/*
 * Registers a customer-controlled team with a service by sending it a request signed with the team
 * key. The service's discovery data, or a default path, gives the endpoint; the local key is then
 * compared with the one the registry holds for the team, and after that the payload is signed and
 * posted. The reply is copied into the result, with defaults for a blank status or team id. A
 * failure at any of these steps ends the call, except that failed discovery falls back to the
 * service URL itself.
 */
#include "workspace/team_service_register.h"

#include <fmt/format.h>

#include <chrono>

#include "base/cli_error.h"
#include "base/strings.h"
#include "clientsetup/base_url.h"
#include "clientsetup/client.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/registry_client.h"
#include "workspace/onboarding_urls.h"
#include "workspace/team_admin.h"

namespace workspace {

namespace {

using json = nlohmann::json;

// The base is what gets signed and sent as service_url, the endpoint is where the request is
// posted, and the registry, which may be blank, is used for the key check when the caller names
// none.
struct registrationTarget {
  std::string base;
  std::string endpoint;
  std::string registry;
};

// Discovery that names a registration endpoint is followed as it stands. Otherwise the endpoint is
// built from a base: the onboarding URL, else the service URL, else the cleaned argument. If
// discovery fails, the cleaned argument is the base and the registry stays blank.
base::Result<registrationTarget> resolveTeamRegistrationEndpoint(std::string_view service) {
  auto discovered = DiscoverOnboardingServiceURLs(service);
  registrationTarget t;
  if (discovered && !base::IsBlank(discovered->team_registration)) {
    t.base = base::Trimmed(discovered->onboarding);
    if (t.base.empty()) t.base = base::Trimmed(discovered->service);
    if (t.base.empty()) t.base = TRY(clientsetup::CleanBaseURL(service));
    t.endpoint = base::Trimmed(discovered->team_registration);
    t.registry = base::Trimmed(discovered->registry);
    return t;
  }
  std::string cleaned = TRY(clientsetup::CleanBaseURL(service));
  if (discovered) {
    ServiceURLs urls = TRY(NormalizeOnboardingServiceURLs(*discovered));
    t.base = !urls.onboarding.empty() ? urls.onboarding
             : !urls.service.empty()  ? urls.service
                                      : cleaned;
    t.registry = urls.registry;
  } else {
    t.base = cleaned;
  }
  // Slashes are stripped from a copy, so the service_url that is signed keeps the base as it was
  // resolved.
  std::string base = t.base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The path gets a single /api either way: a base ending in /api/ loses the slash and gains
  // /v1/teams/service-register, while one without /api gains /api/v1/teams/service-register.
  t.endpoint = base + (base.ends_with("/api") ? "/v1/teams/service-register"
                                              : "/api/v1/teams/service-register");
  return t;
}

// The local key must be the one the registry pins the team to before anything is sent.
base::Result<void> checkPinnedTeamKey(const base::Context& ctx, const vrelid::TeamIDParts& parts,
                                      std::string_view key, std::string registry) {
  vrelid::RegistryClient client = TRY(clientsetup::NewConfiguredRegistryClient());
  // Set before GetTeam, which is given the client's default registry URL. A blank registry leaves
  // the configured one in use.
  if (!registry.empty()) {
    if (auto r = client.SetFallbackRegistryURL(registry); !r) {
      return base::Fail(base::Errorf("invalid --registry: {}", r.error()));
    }
  }
  std::string rebuilt = vrelid::BuildTeamID(parts.domain, parts.name);
  auto team = client.GetTeam(ctx, client.defaultRegistryURL(), parts.domain, parts.name);
  if (!team) return base::Fail(base::Errorf("load VRELID team {}: {}", rebuilt, team.error()));
  std::string pinned = base::Trimmed(team->team_did_key);
  // A team without a pinned key is an error of its own, so it is not reported as a mismatch.
  if (pinned.empty()) {
    return base::Fail(fmt::format("VRELID team {} is missing team_did_key", rebuilt));
  }
  // The pin is a did:key, so the local side is computed from the public half of the team key, its
  // second 32 bytes, and the two are compared as text.
  std::string local = vrelid::ComputeDIDKey(key.substr(32, 32));
  if (pinned != local) {
    return base::Fail(fmt::format(
        "local team controller key does not match VRELID team controller for {} (local={}, "
        "vrelid={})",
        rebuilt, local, pinned));
  }
  return {};
}

// Next steps are optional in the reply: when the field is absent or is not an array, the list is
// empty and the registration still succeeds.
std::vector<TeamServiceNextStep> nextSteps(const json& reply) {
  std::vector<TeamServiceNextStep> steps;
  if (!reply.contains("next_steps") || !reply["next_steps"].is_array()) return steps;
  for (const json& step : reply["next_steps"]) {
    steps.push_back({base::Trimmed(ReplyString(step, "label")),
                     base::Trimmed(ReplyString(step, "command")),
                     base::Trimmed(ReplyString(step, "description")),
                     base::Trimmed(ReplyString(step, "cwd")), ReplyFlag(step, "required")});
  }
  return steps;
}

}  // namespace

base::Result<TeamServiceRegistration> RegisterTeamWithService(const base::Context& parent,
                                                              const TeamServiceRegisterOptions& o) {
  // One deadline shared by the registry lookup and the post, not 30 seconds for each.
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  std::string team_id = base::Trimmed(o.team);
  if (team_id.empty()) return base::Fail(base::UsageErrorf("--team is required"));
  auto parts = vrelid::ParseTeamID(team_id);
  if (!parts) {
    return base::Fail(base::Errorf("invalid --team {}: {}", base::Quote(team_id), parts.error()));
  }
  std::string service = base::Trimmed(o.service);
  if (service.empty()) return base::Fail(base::UsageErrorf("--service is required"));
  TeamServiceRegistration out;
  // Settled once and kept, because the signed payload and the request body must carry the same
  // timestamp.
  out.timestamp = SettleSignedTimestamp(o.timestamp);
  registrationTarget target = TRY(resolveTeamRegistrationEndpoint(service));
  auto key = vrelconfig::LoadTeamKey(parts->domain, parts->name);
  if (!key) return base::Fail(TeamKeyLoadError(team_id, parts->domain, key.error()));
  std::string registry = base::Trimmed(o.registry);
  // A registry given by the caller wins over the discovered one.
  TRY(checkPinnedTeamKey(ctx, *parts, *key, registry.empty() ? target.registry : registry));

  if (base::IsBlank(target.base)) return base::Fail(base::UsageErrorf("service URL is required"));
  if (base::IsBlank(target.endpoint)) {
    return base::Fail(base::UsageErrorf("service registration endpoint is required"));
  }
  out.service_url = base::Trimmed(target.base);
  json payload{{"operation", "team_service_register"},
               {"vrelid_team_id", team_id},
               {"service_url", out.service_url},
               {"dry_run", o.dry_run},
               {"timestamp", out.timestamp}};
  out.signed_payload = TRY(SignTeamPayload(*key, payload));
  // Repeats the signed values next to the signature; only the operation is left out. A field
  // changed here must change in the payload too, or the signature no longer covers what is sent.
  json body{{"vrelid_team_id", team_id},
            {"service_url", out.service_url},
            {"dry_run", o.dry_run},
            {"timestamp", out.timestamp},
            {"controller_signature", out.signed_payload.signature}};
  json reply =
      TRY(PostSignedTeamRequest(ctx, base::Trimmed(target.endpoint), body, "service register"));
  out.dry_run = ReplyFlag(reply, "dry_run");
  out.status = base::Trimmed(ReplyString(reply, "status"));
  // The default follows the dry_run flag of the reply, not the one requested: a blank status
  // becomes "dry-run" only when the service says it was one.
  if (out.status.empty()) out.status = out.dry_run ? "dry-run" : "registered";
  out.vrelid_team_id = base::Trimmed(ReplyString(reply, "vrelid_team_id"));
  if (out.vrelid_team_id.empty()) out.vrelid_team_id = team_id;
  out.team_did_key = base::Trimmed(ReplyString(reply, "team_did_key"));
  out.dashboard_url = base::Trimmed(ReplyString(reply, "dashboard_url"));
  out.next_steps = nextSteps(reply);
  return out;
}

}  // namespace workspace
