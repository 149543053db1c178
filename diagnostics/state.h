// What the diagnostics read from a worktree: their own strict readers of workspace.yaml and
// teams.yaml (every text trimmed, unknown keys refused, nothing migrated), the certificate path
// rule, and the service and identity views that several categories share. Every reader only
// reads; a failure is kept in the view for the checks to report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vrelconfig/encryption_state.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/identity/team_certificate.h"

namespace diagnostics {

struct DoctorLoadedWorkspace {
  vrelconfig::WorktreeWorkspace workspace;
  std::string path;
};

// <dir>/.vrel/workspace.yaml; a file whose status cannot be read gives the not-exist error.
base::Result<DoctorLoadedWorkspace> LoadDoctorWorkspaceFromDir(std::string_view dir);
base::Result<vrelconfig::WorktreeWorkspace> LoadDoctorWorkspaceFrom(const std::string& path);
base::Result<vrelconfig::TeamState> LoadDoctorTeamStateFromDir(std::string_view dir);
base::Result<vrelconfig::WorktreeWorkspace> DecodeDoctorWorkspaceYAML(std::string_view text);
base::Result<vrelconfig::TeamState> DecodeDoctorTeamStateYAML(std::string_view text);

// "" for a blank path; an absolute path cleaned; else <dir>/.vrel/<path> cleaned.
std::string ResolveWorkspaceCertificatePath(std::string_view dir, std::string_view cert_path);
// Not blank, no surrounding or inner white space, no control character, no "/" or "\".
bool ValidLocalWorkspaceID(std::string_view id);
// "missing" for a not-exist error, "unreadable_or_invalid" for any other, "" for none.
std::string SafeLocalKeyError(const base::Error* err);

// The service checks' view of a worktree.
struct DoctorTelvoState {
  std::string working_dir;
  std::string workspace_path;
  std::optional<vrelconfig::WorktreeWorkspace> workspace;
  std::optional<base::Error> workspace_err;
  std::optional<vrelconfig::WorktreeMembership> membership;
  std::string cert_path;
  std::optional<vrelid::TeamCertificate> cert;
  std::optional<base::Error> cert_err;
  std::string signing_key;  // 64 bytes, or empty
  std::string signing_key_did;
  std::optional<base::Error> signing_key_err;
  // The URL the commands use: TELVO_URL when it is set, else the workspace's telvo_url.
  std::string base_url;
  bool base_url_from_env = false;
  std::optional<base::Error> url_err;

  bool HasNoWorkspaceContext() const;
};
DoctorTelvoState CollectDoctorTelvoState(std::string_view working_dir);

// The identity checks' view of a worktree.
struct DoctorIdentityState {
  std::string working_dir;
  std::string identity_path;
  std::string signing_key_path;
  std::optional<vrelconfig::WorktreeIdentity> identity;
  bool identity_exists = false;
  std::optional<base::Error> identity_err;
  std::string did;
  std::string stable_id;
  std::string address;
  std::string domain;
  std::string handle;
  std::string custody;
  std::string lifetime;
  std::string registry_url;
  std::string registry_url_source;
  std::optional<base::Error> registry_url_err;
  std::string signing_key;
  std::string signing_key_did;
  std::optional<base::Error> signing_key_err;
  std::string encryption_state_path;
  std::optional<vrelconfig::EncryptionKeyState> encryption_state;
  std::optional<base::Error> encryption_state_err;

  void SetRegistryURL(std::string_view source, std::string_view value);
};
DoctorIdentityState CollectDoctorIdentityState(std::string_view working_dir);

// The active membership of a binding under the team state's active team, as a copy.
std::optional<vrelconfig::WorktreeMembership> DoctorActiveMembership(
    const vrelconfig::WorktreeWorkspace& workspace, std::string_view dir);

}  // namespace diagnostics
