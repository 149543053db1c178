#include "vrelconfig/selection.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/strings.h"
#include "vrelconfig/dotenv_origin.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/runtime_tracking.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/text_util.h"
#include "vrelconfig/workspace.h"
#include "vrelid/encoding/url.h"
#include "vrelid/http/plain_http.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/identity/team_certificate.h"

namespace vrelconfig {
namespace {

// The registry a directory was set up with: its identity's, else the joined team's; the default
// registry when neither names one.
std::string ownRegistryURL(const std::optional<WorktreeIdentity>& identity,
                           const TeamMembership* joined) {
  std::string url = identity ? Trimmed(identity->registry_url) : std::string();
  if (url.empty() && joined != nullptr) url = Trimmed(joined->registry_url);
  if (url.empty()) url = std::string(vrelid::kDefaultRegistryURL);
  return url;
}

// A registry URL compared as the same registry: trimmed, without a trailing "/", in lower case.
std::string registryKey(std::string_view url) {
  std::string key = base::ToLowerASCII(base::TrimSpace(url));
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

bool isSelfCustody(std::string_view custody) {
  return base::EqualFoldASCII(base::TrimSpace(custody), "self");
}

Selection standaloneSelection(const std::string& dir, const WorktreeIdentity& id) {
  Selection s;
  s.working_dir = dir;
  s.did = Trimmed(id.did);
  s.stable_id = Trimmed(id.stable_id);
  s.address = Trimmed(id.address);
  s.custody = Trimmed(id.custody);
  s.lifetime = Trimmed(id.lifetime);
  s.registry_url = FollowedRegistryURL(id.registry_url, id.registry_url);
  if (IdentityAddressParts parts = CutIdentityAddress(s.address); parts.ok) {
    s.alias = parts.name;
    s.domain = parts.domain;
  }
  if (isSelfCustody(s.custody)) s.signing_key = WorktreeSigningKeyPath(dir);
  return s;
}

base::Result<Selection> finishWorkspaceSelection(
    const std::string& root, const std::string& path, const std::string& server_name,
    const std::string& base_url, const WorktreeWorkspace& workspace, const TeamState& teams,
    const std::optional<WorktreeIdentity>& identity, std::string_view team_id) {
  Selection s;
  s.server_name = server_name;
  s.base_url = base_url;
  const WorktreeMembership* m = workspace.Membership(team_id);
  if (m == nullptr) m = ActiveMembershipFor(&workspace, &teams);
  if (m != nullptr) {
    s.team_id = Trimmed(m->team_id);
    s.alias = Trimmed(m->alias);
    s.workspace_id = Trimmed(m->workspace_id);
    if (auto parts = vrelid::ParseTeamID(s.team_id)) s.domain = parts->domain;
    const std::string cert_file = TRY(TeamCertificateFile(root, m->cert_path));
    auto cert = vrelid::LoadTeamCertificate(cert_file);
    if (cert) {
      s.did = Trimmed(cert->member_did_key);
      s.stable_id = Trimmed(cert->member_did_vrel);
      s.lifetime = Trimmed(cert->lifetime);
      s.address = Trimmed(cert->member_address);
    } else if (!IsNotExist(cert.error())) {
      return base::Fail(
          base::Errorf("load active team certificate {}: {}", cert_file, cert.error()));
    }
  }
  s.telvo_url = Trimmed(workspace.telvo_url);
  if (identity) {
    // The certificate's lifetime is all that is known so far; without one it is empty.
    const bool ephemeral_cert = s.lifetime == "ephemeral";
    if (s.address.empty()) s.address = Trimmed(identity->address);
    if (s.did.empty()) s.did = Trimmed(identity->did);
    if (s.stable_id.empty() && !ephemeral_cert) s.stable_id = Trimmed(identity->stable_id);
    s.custody = Trimmed(identity->custody);
    if (s.lifetime.empty()) s.lifetime = Trimmed(identity->lifetime);
    s.registry_url = Trimmed(identity->registry_url);
    if (IdentityAddressParts parts = CutIdentityAddress(identity->address); parts.ok) {
      if (s.alias.empty()) s.alias = parts.name;
      if (s.domain.empty()) s.domain = parts.domain;
    }
    if (isSelfCustody(s.custody) && !base::IsBlank(root)) {
      s.signing_key = WorktreeSigningKeyPath(root);
    }
  }
  // A directory keeps the registry it was set up with: without one in its identity, the team
  // it joined says which, not whatever registry the shell of the moment names.
  if (s.registry_url.empty()) {
    if (const TeamMembership* joined = teams.Membership(s.team_id); joined != nullptr) {
      s.registry_url = Trimmed(joined->registry_url);
    }
  }
  // ...unless that registry moved and the environment names where it is now.
  s.registry_url =
      FollowedRegistryURL(s.registry_url, ownRegistryURL(identity, teams.ActiveMembership()));
  s.working_dir = Trimmed(root);
  s.workspace_path = Trimmed(path);
  return s;
}

}  // namespace

std::string FollowedRegistryURL(std::string_view recorded_in, std::string_view bound) {
  std::string recorded = Trimmed(recorded_in);
  if (recorded.empty() || registryKey(recorded) != registryKey(bound)) return recorded;
  const char* env = std::getenv("VRELID_REGISTRY_URL");
  if (env == nullptr || base::IsBlank(env) || DotenvSourceOf("VRELID_REGISTRY_URL")) {
    return recorded;
  }
  std::string named = Trimmed(env);
  // "local" is no URL; the client refuses it where it takes the environment's registry.
  if (base::EqualFoldASCII(named, "local") || !vrelid::ParseURL(named)) return recorded;
  return named;
}

std::string NoAnswerHint(std::string_view url) {
  auto u = vrelid::ParseURL(base::TrimSpace(url));
  if (u && u->scheme == "http" && vrelid::internal::IsLoopbackHost(u->host)) {
    return "start the local stack with `vrel-stack` (it listens where it listened last), or, if "
           "it listens elsewhere now, export TELVO_URL and VRELID_REGISTRY_URL naming where (its "
           "ready line prints both)";
  }
  return "check the network, or export TELVO_URL (the service) and VRELID_REGISTRY_URL (the "
         "registry) naming where the servers are";
}

std::string BoundRegistryURL(std::string_view dir) {
  if (auto id = LoadWorktreeIdentityFromDir(dir); id && !base::IsBlank(id->identity.registry_url)) {
    return Trimmed(id->identity.registry_url);
  }
  if (auto state = LoadTeamState(dir)) {
    if (const TeamMembership* active = state->ActiveMembership()) {
      return Trimmed(active->registry_url);
    }
  }
  return "";
}

std::string FollowedRegistryURLIn(std::string_view dir, std::string_view recorded) {
  return FollowedRegistryURL(recorded, BoundRegistryURL(dir));
}

base::Result<std::string> DeriveServerNameFromURL(std::string_view url) {
  vrelid::URL u = TRY(vrelid::ParseURL(base::TrimSpace(url)));
  if (u.host.empty()) return base::Fail(base::Errorf("url missing host: {}", base::Quote(url)));
  return u.HostPort();
}

base::Result<void> ValidateBaseURL(std::string_view url) {
  std::string trimmed = Trimmed(url);
  if (trimmed.empty()) return base::Fail("empty base URL");
  vrelid::URL u = TRY(vrelid::ParseURL(trimmed));
  if (u.scheme.empty() || u.host.empty()) {
    return base::Fail(base::Errorf("invalid base URL {}", base::Quote(trimmed)));
  }
  return {};
}

base::Result<void> CheckDotenvURLsForDir(std::string_view dir_in) {
  if (!DotenvSourceOf("TELVO_URL") && !DotenvSourceOf("VRELID_REGISTRY_URL")) return {};
  std::string dir = Trimmed(dir_in);
  if (dir.empty()) dir = TRY(CurrentDir());
  // What cannot be read binds nothing: the file's value is then held to the environment alone.
  std::string bound_service;
  const TeamMembership* joined = nullptr;
  WorkspaceAndTeamState partial;
  auto loaded = LoadWorkspaceAndTeamState(dir, &partial);
  const WorkspaceAndTeamState& state = loaded ? *loaded : partial;
  if (state.workspace) bound_service = Trimmed(state.workspace->telvo_url);
  if (state.workspace && state.team_state) {
    const WorktreeMembership* m = ActiveMembershipFor(&*state.workspace, &*state.team_state);
    if (m != nullptr) joined = state.team_state->Membership(m->team_id);
  }
  std::optional<WorktreeIdentity> identity;
  if (auto id = LoadWorktreeIdentityFromDir(dir)) identity = std::move(id->identity);
  std::string own_registry;
  if (state.workspace || identity) own_registry = ownRegistryURL(identity, joined);
  TRY(CheckDotenvServiceURL(bound_service));
  TRY(CheckDotenvRegistryURL(own_registry));
  return {};
}

std::string BoundAncestor(std::string_view dir) {
  std::error_code ec;
  std::filesystem::path at = std::filesystem::absolute(std::string(dir), ec);
  if (ec) return "";
  at = at.lexically_normal();
  // A path has few components; the bound keeps a looping walk impossible.
  for (int depth = 0; depth < 256 && at.has_relative_path(); ++depth) {
    if (at.filename().empty()) at = at.parent_path();  // a trailing "/"
    at = at.parent_path();
    if (std::filesystem::is_regular_file(WorkspaceFile(at.string()), ec)) return at.string();
  }
  return "";
}

std::string NotInitializedText(std::string_view dir) {
  std::string above = BoundAncestor(dir);
  if (!above.empty()) {
    // `vrel init` here would make a second identity beside the project's own.
    return fmt::format(
        "current directory is not initialized for vrel, but it is inside the project bound at "
        "{}: run vrel in {} (commands there use that binding); `vrel init` here would create a "
        "second identity",
        above, above);
  }
  const char* registry = std::getenv("VRELID_REGISTRY_URL");
  if (registry != nullptr && !base::IsBlank(registry)) {
    auto url = vrelid::ParseURL(base::TrimSpace(registry));
    if (url && vrelid::internal::IsLoopbackHost(url->host)) {
      // The local stack is chosen: its flow needs an alias only, and a wizard in a terminal
      // would offer the hosted sign-up.
      return fmt::format(
          "current directory is not initialized for vrel; run `vrel init --alias <name>` here to "
          "join the local stack's team at {}",
          base::Trimmed(registry));
    }
  }
  return "current directory is not initialized for vrel; run `vrel init` here or start with "
         "`vrel run <provider>` in a TTY";
}

base::Result<Selection> ResolveWorkspace(std::string_view server_name, std::string_view working_dir,
                                         std::string_view base_url,
                                         std::string_view team_id_override, bool allow_env) {
  std::string dir = Trimmed(working_dir);
  if (dir.empty()) dir = TRY(CurrentDir());
  TRY(EnsureRuntimeStateOwned(dir));

  std::string candidate = Trimmed(base_url);
  if (allow_env) {
    const char* env = std::getenv("TELVO_URL");
    if (env != nullptr && !base::IsBlank(env)) candidate = Trimmed(env);
  }

  WorkspaceAndTeamState partial;
  auto loaded = LoadWorkspaceAndTeamState(dir, &partial);
  if (!loaded) {
    if (!partial.workspace && IsNotExist(loaded.error())) {
      auto identity = LoadWorktreeIdentityFromDir(dir);
      if (identity) {
        TRY(CheckDotenvRegistryURL(ownRegistryURL(identity->identity, nullptr)));
        return standaloneSelection(dir, identity->identity);
      }
      return base::Fail(NotInitializedText(dir));
    }
    return base::Fail(base::Errorf("invalid worktree workspace: {}", loaded.error()));
  }
  const WorktreeWorkspace& workspace = *loaded->workspace;
  const TeamState& teams = *loaded->team_state;
  const std::string& root = loaded->root;

  std::optional<WorktreeIdentity> identity;
  if (auto id = LoadWorktreeIdentityFromDir(dir)) {
    identity = std::move(id->identity);
  } else if (!IsNotExist(id.error())) {
    return base::Fail(base::Errorf("invalid worktree identity: {}", id.error()));
  }

  const WorktreeMembership* membership = ActiveMembershipFor(&workspace, &teams);
  const std::string override_id = Trimmed(team_id_override);
  if (!override_id.empty()) {
    membership = workspace.Membership(override_id);
    if (membership == nullptr) {
      return base::Fail(
          base::Errorf("team {} is not present in workspace memberships; available: {}",
                       base::Quote(override_id), base::Join(workspace.AvailableTeamIDs(), ", ")));
    }
  }

  if (allow_env) TRY(CheckDotenvServiceURL(workspace.telvo_url));
  {
    const TeamMembership* joined =
        membership != nullptr ? teams.Membership(membership->team_id) : nullptr;
    TRY(CheckDotenvRegistryURL(ownRegistryURL(identity, joined)));
  }
  std::string url = !candidate.empty() ? candidate : Trimmed(workspace.telvo_url);
  if (url.empty()) return base::Fail("worktree workspace binding is missing telvo_url");

  if (membership == nullptr) {
    if (!base::IsBlank(teams.active_team)) {
      // A team joined here (teams.yaml) but never connected in this directory: switching
      // cannot help, connecting it does.
      if (teams.Membership(teams.active_team) != nullptr) {
        return base::Fail(base::Errorf(
            "active team {} is not in memberships of .vrel/workspace.yaml; run `vrel init` here "
            "to connect it, or `vrel id team switch <team>` to a connected team",
            base::Quote(teams.active_team)));
      }
      return base::Fail(
          base::Errorf("active team {} is not in memberships; run vrel id team switch <valid-team>",
                       base::Quote(teams.active_team)));
    }
    return base::Fail("worktree workspace binding is missing active_team membership");
  }

  if (auto valid = ValidateBaseURL(url); !valid) {
    return base::Fail(base::Errorf("invalid base URL: {}", valid.error()));
  }

  std::string name = Trimmed(server_name);
  if (name.empty()) name = TRY(DeriveServerNameFromURL(url));

  return finishWorkspaceSelection(root, WorkspaceFile(root), name, url, workspace, teams, identity,
                                  Trimmed(membership->team_id));
}

}  // namespace vrelconfig
