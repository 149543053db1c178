/*
 * Settles the registry and service URLs from flags, the environment and the state stored in a
 * directory. The loopback test works on the URL's text and looks up no host names. The search for
 * a certificate's service URL tries the workspace binding, then team state, then the team's
 * registry; a missing binding or team state file moves it on, while another load error ends it.
 */
#include "workspace/setup_init_urls.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/cli_error.h"
#include "base/strings.h"
#include "clientsetup/base_url.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/encoding/url.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "workspace/init_connect.h"
#include "workspace/onboarding_urls.h"

namespace workspace {

namespace {

// An unset variable and a blank one both come back empty, so callers fall through to their
// default.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : base::Trimmed(v);
}

}  // namespace

bool InitBaseURLIsLocalhost(std::string_view url) {
  auto u = vrelid::ParseURL(base::TrimSpace(url));
  if (!u) return false;
  std::string host = base::ToLowerASCII(u->host);
  if (host == "localhost" || host == "::1") return true;
  // Any 127.0.0.0/8 address, and the IPv4-mapped IPv6 loopback.
  if (host.rfind("::ffff:", 0) == 0) host = host.substr(7);
  auto parts = base::Split(host, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const auto& p : parts) {
    // std::stoi throws on text that is not a number or does not fit, so the digits and length are
    // checked first. "256" gets past this test and fails the range check below.
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    if (std::stoi(p) > 255) return false;
  }
  return true;
}

base::Result<std::string> ResolveInitVRELIDRegistryURL(std::string_view flag) {
  std::string v = base::Trimmed(flag);
  if (v.empty()) v = env("VRELID_REGISTRY_URL");
  if (v.empty()) v = std::string(vrelid::kDefaultRegistryURL);
  // Tested after the sources are merged, so "local" is refused in any letter case from the flag or
  // the variable.
  if (base::EqualFoldASCII(v, "local")) {
    return base::Fail(base::UsageErrorf(
        "VRELID_REGISTRY_URL=local is not supported by `vrel init`; use an explicit localhost URL "
        "such as http://127.0.0.1:8081"));
  }
  return clientsetup::CleanBaseURL(v);
}

base::Result<std::optional<std::string>> DefaultCertificateInitTelvoURL(const std::string& dir) {
  using Opt = std::optional<std::string>;
  auto chosen = LoadCertificateForConnect(dir);
  if (!chosen) {
    if (vrelconfig::IsNotExist(chosen.error())) return Opt();
    return base::Fail(chosen.error());
  }
  auto parts = vrelid::ParseTeamID(chosen->cert.team_id);
  if (!parts) {
    return base::Fail(base::Errorf("current team certificate has invalid team_id {}: {}",
                                   base::Quote(chosen->cert.team_id), parts.error()));
  }
  const std::string& team = chosen->cert.team_id;
  auto normalized = [&](const std::string& u) -> base::Result<Opt> {
    auto n = NormalizeTelvoBaseURL(u);
    if (!n) return base::Fail(base::Errorf("invalid telvo_url for team {}: {}", team, n.error()));
    return Opt(*n);
  };
  auto ws = vrelconfig::LoadWorktreeWorkspaceFromDir(dir);
  if (ws) {
    // A binding with no memberships counts for any team; one that lists only other teams is passed
    // over in favour of team state.
    if (!base::IsBlank(ws->workspace.telvo_url) &&
        (ws->workspace.Membership(team) != nullptr || ws->workspace.memberships.empty())) {
      return normalized(base::Trimmed(ws->workspace.telvo_url));
    }
  } else if (!vrelconfig::IsNotExist(ws.error())) {
    return base::Fail(ws.error());
  }
  auto state = vrelconfig::LoadTeamState(dir);
  if (state) {
    if (const auto* m = state->Membership(team); m != nullptr && !base::IsBlank(m->telvo_url)) {
      return normalized(base::Trimmed(m->telvo_url));
    }
  } else if (!vrelconfig::IsNotExist(state.error())) {
    return base::Fail(state.error());
  }
  auto registry = ResolveWorkspaceTeamRegistryURL(dir, "", parts->domain);
  if (!registry) {
    const auto* cli = registry.error().As<base::CLIError>();
    if (cli != nullptr && cli->ExitCode() == 2) return Opt();  // not found: skipped
    return base::Fail(registry.error());
  }
  // Only the default registry implies the hosted service; a team on another registry gets no URL.
  if (*registry == vrelid::kDefaultRegistryURL) {
    return Opt(TRY(clientsetup::CleanBaseURL(std::string(vrelid::kDefaultHostedURL) + "/api")));
  }
  return Opt();
}

}  // namespace workspace
