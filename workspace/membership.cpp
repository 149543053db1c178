// Membership state of a directory: teams.yaml, the binding's membership cache, the current
// certificate, and the check that keeps a team id from outside inside .vrel/team-certs/.
#include "workspace/membership.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/cli_error.h"
#include "base/strings.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/user_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/identity/identifier_types.h"
#include "vrelid/identity/identifiers.h"

namespace workspace {

namespace fs = std::filesystem;

// The parsed id is thrown away and just the verdict is returned, so the caller goes on with its
// own string, including surrounding blanks that the parser accepts.
base::Result<void> CheckTeamIDForPath(std::string_view team_id) {
  TRY(vrelid::TeamID::Parse(team_id));
  return {};
}

// Just the not-exist error is reworded as a usage error. A file that is there but fails to load
// passes its own error through the last return, so a damaged file is not mistaken for a directory
// that never joined a team.
base::Result<vrelconfig::TeamState> RequireTeamStateForMembership(std::string_view dir) {
  auto state = vrelconfig::LoadTeamState(dir);
  if (!state && vrelconfig::IsNotExist(state.error())) {
    return base::Fail(
        base::UsageErrorf("current identity is missing {}; join a team first",
                          vrelconfig::WorktreeDisplayPath(vrelconfig::kTeamsFileName)));
  }
  return state;
}

// Missing and unreadable stay apart: a missing file is a success that holds nothing, while other
// load failures remain errors. UpsertAcceptedTeamMembershipState relies on this to start from an
// empty state in the first case only.
base::Result<std::optional<vrelconfig::TeamState>> LoadOptionalTeamState(std::string_view dir) {
  auto state = vrelconfig::LoadTeamState(dir);
  if (!state) {
    if (vrelconfig::IsNotExist(state.error())) return std::optional<vrelconfig::TeamState>();
    return base::Fail(state.error());
  }
  return std::optional<vrelconfig::TeamState>(std::move(*state));
}

base::Result<void> UpsertAcceptedTeamMembershipState(std::string_view dir,
                                                     const TeamAcceptInviteOutput* output,
                                                     const vrelid::TeamCertificate* certificate,
                                                     std::string_view registry_url_in,
                                                     std::string_view service_url_in,
                                                     bool activate) {
  if (output == nullptr || certificate == nullptr) {
    return base::Fail("accepted team membership is required");
  }
  // A load error returns here, ahead of the save at the end, so an unreadable teams file is not
  // replaced by one that holds just the new team.
  vrelconfig::TeamState state = TRY(LoadOptionalTeamState(dir)).value_or(vrelconfig::TeamState{});
  std::string registry_url = base::Trimmed(registry_url_in);
  std::string service_url = base::Trimmed(service_url_in);
  if (const auto* existing = state.Membership(output->team_id)) {
    if (registry_url.empty()) registry_url = base::Trimmed(existing->registry_url);
    if (service_url.empty()) service_url = base::Trimmed(existing->telvo_url);
  }
  // Alias, certificate path and join time come from this join alone, without falling back to the
  // old entry as the URLs do. The join time is the certificate's issue time, not the time of this
  // call.
  state.AddMembership({base::Trimmed(output->team_id), base::Trimmed(output->alias),
                       base::Trimmed(output->cert_path), base::Trimmed(certificate->issued_at),
                       registry_url, service_url});
  // The first team joined becomes active even when `activate` is false, since a new state has a
  // blank active team. A later join with false leaves the active team alone.
  if (activate || base::IsBlank(state.active_team)) {
    state.active_team = base::Trimmed(output->team_id);
  }
  return vrelconfig::SaveTeamState(dir, state);
}

// A known team is overwritten in place and so keeps its position, which matters because the head
// of the list is the chosen team; an unknown one goes to the end. Alias, certificate path and join
// time are replaced even when the new values are blank.
void UpsertWorkspaceMembershipCache(vrelconfig::WorktreeWorkspace* workspace,
                                    std::string_view team_id_in, std::string_view alias,
                                    std::string_view role_name_in, std::string_view workspace_id_in,
                                    std::string_view cert_path, std::string_view joined_at) {
  std::string team_id = base::Trimmed(team_id_in);
  if (workspace == nullptr || team_id.empty()) return;
  std::string role_name = base::Trimmed(role_name_in);
  std::string workspace_id = base::Trimmed(workspace_id_in);
  vrelconfig::WorktreeMembership* m = workspace->Membership(team_id);
  if (m != nullptr) {
    // Both old values must be read before the assignment below replaces the whole entry. A stored
    // role "dev" with a blank argument stays "dev".
    if (role_name.empty()) role_name = base::Trimmed(m->role_name);
    if (workspace_id.empty()) workspace_id = base::Trimmed(m->workspace_id);
    *m = {team_id,      base::Trimmed(alias),     role_name,
          workspace_id, base::Trimmed(cert_path), base::Trimmed(joined_at)};
    return;
  }
  workspace->memberships.push_back({team_id, base::Trimmed(alias), role_name, workspace_id,
                                    base::Trimmed(cert_path), base::Trimmed(joined_at)});
}

// Ids are compared trimmed and without regard to ASCII case. An id that matches no membership
// leaves the order as it was.
void PutChosenMembershipFirst(vrelconfig::WorktreeWorkspace* workspace, std::string_view team_id) {
  if (workspace == nullptr) return;
  auto& list = workspace->memberships;
  auto it = std::find_if(list.begin(), list.end(), [&](const vrelconfig::WorktreeMembership& m) {
    return base::EqualFoldASCII(base::Trimmed(m.team_id), base::Trimmed(team_id));
  });
  // Rotating just the range up to and including the match keeps the others in their relative
  // order: choosing c in a, b, c, d gives c, a, b, d. A match already at the head changes nothing.
  if (it != list.end()) std::rotate(list.begin(), it, it + 1);
}

base::Result<void> RecordLeftTeamInBinding(std::string_view dir, std::string_view left,
                                           std::string_view chosen) {
  std::string path = vrelconfig::WorkspaceFile(dir);
  auto ws = vrelconfig::LoadWorktreeWorkspaceFrom(path);
  if (!ws) {
    if (vrelconfig::IsNotExist(ws.error())) return {};
    return base::Fail(ws.error());
  }
  // The copy serves twice: it restores the memberships when the removal would empty the list, and
  // it shows at the end whether there is anything to save.
  vrelconfig::WorktreeWorkspace before = *ws;
  // A binding holds at least one membership: its last one stays until `vrel init` connects
  // another team.
  if (!base::IsBlank(left)) {
    // Duplicates go together, since every entry whose trimmed id matches apart from case is
    // erased.
    std::erase_if(ws->memberships, [&](const vrelconfig::WorktreeMembership& m) {
      return base::EqualFoldASCII(base::Trimmed(m.team_id), base::Trimmed(left));
    });
    if (ws->memberships.empty()) ws->memberships = before.memberships;
  }
  PutChosenMembershipFirst(&*ws, chosen);
  if (*ws == before) return {};
  return vrelconfig::SaveWorktreeWorkspaceTo(path, &*ws);
}

// A blank `left` skips the removal, which leaves the reordering and the save on change.
base::Result<void> RecordChosenTeamInBinding(std::string_view dir, std::string_view team_id) {
  return RecordLeftTeamInBinding(dir, "", team_id);
}

base::Result<CurrentTeamCertificate> LoadCurrentTeamCertificate(std::string_view dir) {
  std::string vrel_dir = vrelconfig::WorktreeStateDir(dir);
  // A state that loads settles the matter: a missing membership or a bad certificate is then an
  // error, not a reason to search the folder. The search below is reached when the state does not
  // load.
  if (auto state = vrelconfig::LoadTeamState(dir)) {
    const vrelconfig::TeamMembership* m = state->ActiveMembership();
    if (m == nullptr) return base::Fail("teams state is missing selected team membership");
    // The cert_path is text from the teams file, so it is resolved and checked before anything is
    // opened. A value such as "../../etc/passwd" ends here with an error.
    auto in_vrel = vrelconfig::TeamCertificateFile(dir, m->cert_path);
    if (!in_vrel)
      return base::Fail(base::Errorf("teams state has invalid cert_path: {}", in_vrel.error()));
    std::string path = fs::path(*in_vrel).lexically_normal().string();
    auto cert = vrelid::LoadTeamCertificate(path);
    if (!cert)
      return base::Fail(base::Errorf("load active team certificate {}: {}", path, cert.error()));
    return CurrentTeamCertificate{std::move(*cert), path};
  }
  auto all = TRY(vrelconfig::ListTeamCertificates(dir));
  std::string certs_dir = vrelconfig::TeamCertificatesDir(dir);
  if (all.empty()) return base::Fail(fmt::format("no team certificate found under {}", certs_dir));
  if (all.size() > 1) {
    return base::Fail(fmt::format(
        "multiple team certificates found under {}; set an active team first", certs_dir));
  }
  // The listed cert_path is relative to the state directory, hence the join.
  return CurrentTeamCertificate{all[0].certificate,
                                (fs::path(vrel_dir) / all[0].cert_path).string()};
}

std::string CertificateIdentityScope(const vrelid::TeamCertificate& cert) {
  std::string scope = base::Trimmed(cert.identity_scope);
  if (scope.empty()) scope = base::Trimmed(cert.lifetime);
  return vrelid::NormalizeIdentityScope(scope);
}

// The split is at the first slash, and each half is cleaned on its own: " Example.TEST./ Alice "
// gives "example.test" and "alice". The error quotes the address as it was passed in, before
// trimming.
base::Result<ParsedAddress> ParseMemberAddress(std::string_view address) {
  std::string trimmed = base::Trimmed(address);
  size_t slash = trimmed.find('/');
  if (slash != std::string::npos) {
    std::string domain = vrelconfig::NormalizeDomain(trimmed.substr(0, slash));
    std::string name = base::ToLowerASCII(base::TrimSpace(trimmed.substr(slash + 1)));
    if (!base::IsBlank(trimmed.substr(0, slash)) && !name.empty()) {
      return ParsedAddress{domain, name};
    }
  }
  return base::Fail(base::NewCLIError(
      2, fmt::format("invalid address {} (expected domain/name)", base::Quote(address))));
}

}  // namespace workspace
