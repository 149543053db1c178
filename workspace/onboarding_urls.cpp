/*
 * Works out which service and registry URLs a command should talk to. A given, selected or default
 * base URL is normalised and, unless it comes from the selection, sent through discovery; blanks
 * in the answer are filled from its other fields or from the base URL itself. The lookup of a
 * team's registry reads the state stored on disk first and asks discovery last. Nothing is cached
 * here, so each discovery is a new request.
 */
#include "workspace/onboarding_urls.h"

#include <cstdlib>

#include "base/cli_error.h"
#include "base/fs.h"
#include "base/strings.h"
#include "clientsetup/base_url.h"
#include "clientsetup/selection.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/selection.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/user_state.h"
#include "vrelid/encoding/url.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_types.h"

namespace workspace {

base::Result<std::string> NormalizeTelvoBaseURL(std::string_view raw) {
  vrelid::URL u = TRY(vrelid::ParseURL(base::Trimmed(raw)));
  std::string path = u.raw_path.empty() ? u.path : u.raw_path;
  if (!path.empty() && path.back() == '/') path.pop_back();
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (u.has_authority) {
    out += "//";
    if (u.has_user) out += u.user + "@";
    out += u.HostPort();
  }
  out += path;
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// A TELVO_URL of nothing but spaces counts as unset.
std::string DefaultWizardTelvoURL() {
  if (const char* v = std::getenv("TELVO_URL"); v != nullptr && !base::IsBlank(v))
    return base::Trimmed(v);
  return std::string(vrelid::kDefaultHostedURL);
}

base::Result<std::string> ResolveGuidedOnboardingTelvoURL(std::string_view url) {
  std::string u = base::Trimmed(url);
  if (u.empty()) u = DefaultWizardTelvoURL();
  return NormalizeTelvoBaseURL(u);
}

// Blank fields skip the cleaning, but one malformed field fails the whole set. Onboarding and
// service stand in for each other; the registry and team registration URLs have no substitute and
// stay blank.
base::Result<ServiceURLs> NormalizeOnboardingServiceURLs(ServiceURLs u) {
  for (std::string* v : {&u.onboarding, &u.service, &u.registry, &u.team_registration}) {
    if (!base::IsBlank(*v)) *v = TRY(clientsetup::CleanBaseURL(*v));
  }
  if (base::IsBlank(u.onboarding)) u.onboarding = u.service;
  if (base::IsBlank(u.service)) u.service = u.onboarding;
  return u;
}

base::Result<ServiceURLs> DiscoverOnboardingServiceURLs(std::string_view url) {
  std::string base = TRY(ResolveGuidedOnboardingTelvoURL(url));
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(15));
  vrelid::DiscoveryResponse d = TRY(vrelid::DiscoverServices(ctx, base));
  ServiceURLs u = TRY(NormalizeOnboardingServiceURLs(
      {d.onboarding_url, d.telvo_url, d.registry_url, d.team_registration_url}));
  // The normalisation has already copied one of these two to the other, so they are blank only
  // together, and then both become the base URL.
  if (base::IsBlank(u.onboarding)) u.onboarding = base;
  if (base::IsBlank(u.service)) u.service = base;
  return u;
}

base::Result<ServiceURLs> ResolveOnboardingServiceURLs(const clientsetup::SelectionOptions& opts,
                                                       std::string_view url) {
  if (!base::IsBlank(url)) {
    auto found = DiscoverOnboardingServiceURLs(url);
    if (found) return *found;
    // A failed discovery is not fatal: the URL serves as both onboarding and service, with no
    // registry known. A URL that cannot be parsed still fails here.
    std::string u = TRY(ResolveGuidedOnboardingTelvoURL(url));
    return ServiceURLs{u, u, "", ""};
  }
  // A selection that cannot be resolved is no error; the hosted service is tried next.
  if (auto sel = clientsetup::ResolveSelectionForDir(opts, "")) {
    auto n = NormalizeOnboardingServiceURLs({"", sel->telvo_url, sel->registry_url, ""});
    if (n && !base::IsBlank(n->service)) return *n;
    if (!base::IsBlank(sel->base_url)) {
      // Onboarding stays empty on this path, so the caller must be ready for that.
      return ServiceURLs{"", base::Trimmed(sel->base_url), base::Trimmed(sel->registry_url), ""};
    }
  }
  std::string hosted(vrelid::kDefaultHostedURL);
  auto found = DiscoverOnboardingServiceURLs(hosted);
  if (found) return *found;
  std::string u = TRY(NormalizeTelvoBaseURL(hosted));
  return ServiceURLs{u, u, "", ""};
}

// Sources are tried in order: controller metadata, team memberships, the worktree identity, then
// discovery. A missing file or a blank registry moves on to the next, while any other load error
// stops the search rather than letting a later source answer in its place.
base::Result<std::string> ResolveWorkspaceTeamRegistryURL(std::string_view dir,
                                                          std::string_view service_url,
                                                          std::string_view domain) {
  std::string dom = vrelconfig::NormalizeDomain(domain);
  if (auto meta = vrelconfig::LoadControllerMeta(dom)) {
    if (!base::IsBlank(meta->registry_url)) {
      return vrelconfig::FollowedRegistryURLIn(dir, meta->registry_url);
    }
  } else if (!vrelconfig::IsNotExist(meta.error())) {
    return base::Fail(base::Errorf("load controller metadata for {}: {}", dom, meta.error()));
  }
  if (auto state = vrelconfig::LoadTeamState(dir)) {
    for (const auto& m : state->memberships) {
      auto parts = vrelid::ParseTeamID(m.team_id);
      // The first membership in this domain with a registry wins; an ID that does not parse is
      // passed over.
      if (parts && base::EqualFoldASCII(parts->domain, dom) && !base::IsBlank(m.registry_url)) {
        return vrelconfig::FollowedRegistryURLIn(dir, m.registry_url);
      }
    }
  } else if (!vrelconfig::IsNotExist(state.error())) {
    return base::Fail(base::Errorf("load team state: {}", state.error()));
  }
  // The identity's registry is used without comparing its domain to the one asked for.
  if (auto ident = vrelconfig::LoadWorktreeIdentityFromDir(dir)) {
    if (!base::IsBlank(ident->identity.registry_url))
      return vrelconfig::FollowedRegistryURLIn(dir, ident->identity.registry_url);
  } else if (!vrelconfig::IsNotExist(ident.error())) {
    return base::Fail(base::Errorf("load worktree identity: {}", ident.error()));
  }
  if (!base::IsBlank(service_url)) {
    auto found = DiscoverOnboardingServiceURLs(service_url);
    if (found && !base::IsBlank(found->registry)) return found->registry;
    return base::Fail(base::UsageErrorf(
        "current worktree is missing identity registry_url; run `vrel init` again or restore {}",
        vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName)));
  }
  return base::Fail(
      base::UsageErrorf("current worktree is missing registry configuration for {}", dom));
}

}  // namespace workspace
