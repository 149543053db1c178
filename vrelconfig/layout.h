// Where this system keeps its files: the worktree's state folder `<root>/.vrel/`, the user state
// folder `~/.config/vrel/` and the registry state folder `~/.vrelid/`. Every such path is made
// here and nowhere else; the tables at the end list what each file is, so that the doctor and
// the guards that refuse to overwrite an existing binding iterate one list.
//
// Paths are joined and cleaned as JoinPath does ("a/./b//c/" gives "a/b/c"); for an absolute,
// clean root this is exactly `<root>/.vrel/<name>`. A blank root is the current directory
// (".vrel/<name>").
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/state_dirs.h"

namespace vrelconfig {

// ---- the worktree's state folder: <root>/.vrel ----

inline constexpr std::string_view kStateDirName = base::kWorktreeStateDir;

// Names inside <root>/.vrel/ (a trailing "/" in the table below marks a folder).
inline constexpr std::string_view kContextFileName = "context";
inline constexpr std::string_view kWorkspaceFileName = "workspace.yaml";
inline constexpr std::string_view kIdentityFileName = "identity.yaml";
inline constexpr std::string_view kSigningKeyFileName = "signing.key";
inline constexpr std::string_view kTeamsFileName = "teams.yaml";
inline constexpr std::string_view kTeamCertsDirName = "team-certs";
inline constexpr std::string_view kLegacyTeamCertFileName = "team-cert.pem";
inline constexpr std::string_view kEncryptionStateFileName = "encryption.yaml";
inline constexpr std::string_view kEncryptionKeysDirName = "encryption-keys";
inline constexpr std::string_view kChatDeliveredIDsFileName = "chat-delivered-ids.json";
inline constexpr std::string_view kInteractionLogFileName = "interaction-log.jsonl";
inline constexpr std::string_view kA2ACredentialsFileName = "a2a-credentials.yaml";
inline constexpr std::string_view kRunLockFileName = "run.lock";
inline constexpr std::string_view kRunConfigFileName = "run.json";
inline constexpr std::string_view kCreatePendingDirName = "create-pending";
inline constexpr std::string_view kRotationDirName = "rotation";
inline constexpr std::string_view kPartialInitFileName = "partial-init.yaml";
inline constexpr std::string_view kAgentsAddGlobalPendingFileName =
    "agents-add-global-pending.yaml";
inline constexpr std::string_view kAgentsAddInviteFileName = "agents-add-invite.json";

// <root>/.vrel
std::string WorktreeStateDir(std::string_view root);
// <root>/.vrel/<rel>: a name from the table, or a relative path stored in a state file (a
// membership's cert_path). Nothing is checked: TeamCertificateFile checks a stored path.
std::string WorktreeStatePath(std::string_view root, std::string_view rel);

std::string ContextFile(std::string_view root);             // context (marks a worktree root)
std::string WorkspaceFile(std::string_view root);           // workspace.yaml
std::string IdentityFile(std::string_view root);            // identity.yaml
std::string SigningKeyFile(std::string_view root);          // signing.key
std::string TeamsFile(std::string_view root);               // teams.yaml
std::string TeamCertsDir(std::string_view root);            // team-certs/
std::string LegacyTeamCertFile(std::string_view root);      // team-cert.pem (single-team shape)
std::string EncryptionStateFile(std::string_view root);     // encryption.yaml
std::string EncryptionKeysDir(std::string_view root);       // encryption-keys/
std::string ChatDeliveredIDsFile(std::string_view root);    // chat-delivered-ids.json
std::string InteractionLogFile(std::string_view root);      // interaction-log.jsonl
std::string A2ACredentialsFile(std::string_view root);      // a2a-credentials.yaml
std::string RunLockFile(std::string_view root);             // run.lock
std::string WorktreeRunConfigFile(std::string_view root);   // run.json
std::string CreatePendingDir(std::string_view root);        // create-pending/
std::string CreatePendingKeyFile(std::string_view root);    // create-pending/identity.key
std::string CreatePendingStateFile(std::string_view root);  // create-pending/identity.json
std::string RotationDir(std::string_view root);             // rotation/
std::string RotationPendingDir(std::string_view root);      // rotation/pending/
std::string PartialInitFile(std::string_view root);         // partial-init.yaml
// An agent's home holds a .vrel/ of its own: <home>/.vrel/agents-add-global-pending.yaml.
std::string AgentsAddGlobalPendingFile(std::string_view home);
std::string AgentsAddInviteFile(std::string_view home);

// Paths relative to <root>/.vrel/ as the state files store them ("team-certs/<file>"), and
// relative to <root> as encryption.yaml stores them (".vrel/encryption-keys/<file>").
std::string TeamCertRelativePath(std::string_view file_name);
std::string EncryptionKeyRelativePath(std::string_view file_name);
// The same from the worktree root, for messages that name the file (".vrel/signing.key").
std::string WorktreeDisplayPath(std::string_view name);

// ---- the user's state: ~/.config/vrel and ~/.vrelid ----

// <home>/.config/vrel and <home>/.vrelid.
std::string UserStateDirIn(std::string_view home);
std::string VRELIDStateDirIn(std::string_view home);

inline constexpr std::string_view kUserRunConfigFileName = "run.json";
inline constexpr std::string_view kKnownAgentsFileName = "known_agents.yaml";
inline constexpr std::string_view kTeamInvitesDirName = "team-invites";
inline constexpr std::string_view kCommLogsDirName = "logs";
inline constexpr std::string_view kLocksDirName = "locks";
inline constexpr std::string_view kNotifyDirName = "notify";
inline constexpr std::string_view kUpdateCheckFileName = "update-check.json";
inline constexpr std::string_view kControllersDirName = "controllers";
inline constexpr std::string_view kTeamKeysDirName = "team-keys";
inline constexpr std::string_view kDeregisterBackupsDirName = "deregister-backups";
inline constexpr std::string_view kAgentsRemoveBackupsDirName = "agents-remove-backups";
inline constexpr std::string_view kAgentsSetupsDirName = "agents-setups";

// The folders under $HOME; fail with "$HOME is not defined" when HOME is unset or empty.
// (DefaultUserStateDir, DefaultVRELIDStateDir, PathInUserState and PathInVRELIDState in
// user_state.h are the same folders.)
base::Result<std::string> UserRunConfigFile();  // ~/.config/vrel/run.json
base::Result<std::string> KnownAgentsFile();    // ~/.config/vrel/known_agents.yaml
base::Result<std::string> TeamInviteFile(std::string_view invite_id);  // team-invites/<id>.json
base::Result<std::string> CommLogsDir();                               // ~/.config/vrel/logs
base::Result<std::string> NotifyStampDir();                            // ~/.config/vrel/notify
// ~/.config/vrel/locks/<name> and ~/.vrelid/locks/<name>.
base::Result<std::string> UserLockFile(std::string_view name);
base::Result<std::string> VRELIDLockFile(std::string_view name);
base::Result<std::string> DeregisterBackupsDir();    // ~/.vrelid/deregister-backups
base::Result<std::string> AgentsRemoveBackupsDir();  // ~/.vrelid/agents-remove-backups
// ~/.config/vrel/agents-setups/<name>: the record of an agents setup under way.
base::Result<std::string> AgentsSetupRecordFile(std::string_view name);
// $XDG_CONFIG_HOME/vrel/update-check.json when XDG_CONFIG_HOME is set (trimmed), else
// $HOME/.config/vrel/update-check.json; nullopt when neither is set.
std::optional<std::string> UpdateCheckCacheFile();

// The leading part of `rel` (a path relative to a tree copied from outside: a template, an
// agent's home) up to its first part that is a folder of the state this program keeps (.vrel,
// .vrelid, .config/vrel), at any depth, as file or folder. Empty when there is none. Such a
// folder in a copied tree would hand the copy someone else's key, binding or runner command;
// the names kept inside it (run.json, workspace.yaml, context) mean nothing elsewhere.
std::string RuntimeStatePrefix(std::string_view rel);
// Whether `name` (one path part) is one of those folders; `parent` is the part before it, for
// .config/vrel.
bool IsRuntimeStateName(std::string_view parent, std::string_view name);

// ---- the list ----

enum class LayoutArea { kWorktree, kUserState, kVRELIDState };
enum class LayoutClass {
  kState,   // written by the program as it works; safe to inspect
  kConfig,  // settings a user may edit
  kSecret,  // private keys, tokens or credentials: never shown, mode 0600
};

// Roles a guard selects entries by.
enum LayoutRole : unsigned {
  kRoleNone = 0,
  // Present: `init`/`connect` refuse to write a new binding ("refusing to overwrite existing").
  kRoleConnectGuard = 1u << 0,
  // Present: joining a team into the directory refuses likewise.
  kRoleJoinGuard = 1u << 1,
  // The directory's binding to a service, which `reset` removes.
  kRoleBinding = 1u << 2,
};

struct LayoutEntry {
  LayoutArea area;
  std::string_view name;  // relative to the area's folder
  bool is_dir;
  LayoutClass kind;
  unsigned roles;         // LayoutRole bits
  std::string_view what;  // one line for people
};

// Every entry, worktree ones first, in a fixed order (the guards check and report in it).
std::span<const LayoutEntry> LayoutEntries();
// The worktree entries holding every bit of `roles`, in table order.
std::vector<LayoutEntry> WorktreeEntriesWith(unsigned roles);

}  // namespace vrelconfig
