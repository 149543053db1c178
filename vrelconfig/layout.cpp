/*
 * Puts the names and places of the program's state files in one spot. Worktree paths are built
 * from a root the caller passes, while paths in the user and VRELID state directories come from
 * PathInUserState and PathInVRELIDState and can fail with their errors. A table describes the
 * entries of all three areas, and callers read it whole or filtered by role. The path builders do
 * not say whether a file exists. A last group recognises state folders inside a relative path.
 */
#include "vrelconfig/layout.h"

#include <array>
#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/user_state.h"

namespace vrelconfig {
namespace {

// The worktree functions below build on this, so a root is cleaned in the same way whichever file
// is asked for.
std::string inState(std::string_view root, std::string_view name) {
  return JoinPath({CleanPath(root), kStateDirName, name});
}

using A = LayoutArea;
using C = LayoutClass;

// Each row holds the area, the name, whether it is a directory, the class, the roles and a
// description, filled by position. A name alone does not identify a row: the locks, controllers
// and team keys directories each appear under both the user and the VRELID area, so look rows up
// by area and name. The array size is deduced, so a new row needs no count changed, but rows put
// among the first five change the order that WorktreeEntriesWith returns.
constexpr std::array kEntries{
    // The order of the first five is the order the guards check and name them in.
    LayoutEntry{A::kWorktree, kSigningKeyFileName, false, C::kSecret, kRoleConnectGuard,
                "the worktree identity's Ed25519 signing key"},
    LayoutEntry{A::kWorktree, kIdentityFileName, false, C::kConfig,
                kRoleConnectGuard | kRoleJoinGuard,
                "the worktree identity (did, address, custody)"},
    LayoutEntry{A::kWorktree, kTeamCertsDirName, true, C::kState,
                kRoleConnectGuard | kRoleJoinGuard, "team certificates, one per team"},
    LayoutEntry{A::kWorktree, kContextFileName, false, C::kState, kRoleBinding,
                "marks the worktree root"},
    LayoutEntry{A::kWorktree, kWorkspaceFileName, false, C::kConfig,
                kRoleConnectGuard | kRoleJoinGuard | kRoleBinding,
                "the coordination service and team memberships the directory is bound to"},
    LayoutEntry{A::kWorktree, kTeamsFileName, false, C::kState, kRoleNone,
                "the directory's teams and the active one"},
    LayoutEntry{A::kWorktree, kLegacyTeamCertFileName, false, C::kState, kRoleNone,
                "the team certificate of the older single-team shape"},
    LayoutEntry{A::kWorktree, kEncryptionStateFileName, false, C::kState, kRoleNone,
                "the end-to-end encryption keys kept, current and archived"},
    LayoutEntry{A::kWorktree, kEncryptionKeysDirName, true, C::kSecret, kRoleNone,
                "X25519 private keys and their signed assertions"},
    LayoutEntry{A::kWorktree, kChatDeliveredIDsFileName, false, C::kState, kRoleNone,
                "chat messages already shown, by id"},
    LayoutEntry{A::kWorktree, kInteractionLogFileName, false, C::kState, kRoleNone,
                "what the runner passed to the agent and its answers"},
    LayoutEntry{A::kWorktree, kA2ACredentialsFileName, false, C::kSecret, kRoleNone,
                "credentials for remote A2A agents and their tasks"},
    LayoutEntry{A::kWorktree, kRunLockFileName, false, C::kState, kRoleNone,
                "held by the one runner of the worktree"},
    LayoutEntry{A::kWorktree, kRunConfigFileName, false, C::kConfig, kRoleNone,
                "runner settings of this worktree"},
    LayoutEntry{A::kWorktree, kCreatePendingDirName, true, C::kSecret, kRoleNone,
                "the key and state of an identity creation not yet confirmed"},
    LayoutEntry{A::kWorktree, kRotationDirName, true, C::kSecret, kRoleNone,
                "pending key rotations and their locks"},
    LayoutEntry{A::kWorktree, kPartialInitFileName, false, C::kState, kRoleNone,
                "an API-key init interrupted after the service accepted it"},
    LayoutEntry{A::kWorktree, kAgentsAddGlobalPendingFileName, false, C::kState, kRoleNone,
                "a global agent's claim not yet finished (in the agent's home)"},
    LayoutEntry{A::kWorktree, kAgentsAddInviteFileName, false, C::kSecret, kRoleNone,
                "the invite a local agent's add made for it, until it is redeemed (in the "
                "agent's home)"},

    LayoutEntry{A::kUserState, kUserRunConfigFileName, false, C::kConfig, kRoleNone,
                "the user's runner settings"},
    LayoutEntry{A::kUserState, kKnownAgentsFileName, false, C::kState, kRoleNone,
                "pinned keys of agents seen before"},
    LayoutEntry{A::kUserState, kTeamInvitesDirName, true, C::kSecret, kRoleNone,
                "team invites made here, with their secrets"},
    LayoutEntry{A::kUserState, kCommLogsDirName, true, C::kState, kRoleNone,
                "messages sent and received, one file per identity"},
    LayoutEntry{A::kUserState, kLocksDirName, true, C::kState, kRoleNone,
                "locks of layout changes and upgrades"},
    LayoutEntry{A::kUserState, kNotifyDirName, true, C::kState, kRoleNone,
                "cool-down stamps of the notify hook"},
    LayoutEntry{A::kUserState, kAgentsSetupsDirName, true, C::kState, kRoleNone,
                "agents layouts whose bootstrap or provision is under way, one record each"},
    LayoutEntry{A::kUserState, kUpdateCheckFileName, false, C::kState, kRoleNone,
                "the last update check"},
    LayoutEntry{A::kUserState, kControllersDirName, true, C::kSecret, kRoleNone,
                "namespace controller keys of older releases (read only)"},
    LayoutEntry{A::kUserState, kTeamKeysDirName, true, C::kSecret, kRoleNone,
                "team controller keys of older releases (read only)"},

    LayoutEntry{A::kVRELIDState, kControllersDirName, true, C::kSecret, kRoleNone,
                "namespace controller keys and their metadata, one per domain"},
    LayoutEntry{A::kVRELIDState, kTeamKeysDirName, true, C::kSecret, kRoleNone,
                "team controller keys, one per team"},
    LayoutEntry{A::kVRELIDState, kLocksDirName, true, C::kState, kRoleNone,
                "locks of identity creations"},
    LayoutEntry{A::kVRELIDState, kDeregisterBackupsDirName, true, C::kSecret, kRoleNone,
                "keys moved aside when a namespace is deregistered"},
    LayoutEntry{A::kVRELIDState, kAgentsRemoveBackupsDirName, true, C::kSecret, kRoleNone,
                "state of removed agents, kept as a backup"},
};

}  // namespace

std::string WorktreeStateDir(std::string_view root) {
  return JoinPath({CleanPath(root), kStateDirName});
}
// Takes a path relative to the state directory, such as the result of TeamCertRelativePath, and
// not one that already begins with the state directory's name.
std::string WorktreeStatePath(std::string_view root, std::string_view rel) {
  return inState(root, rel);
}

std::string ContextFile(std::string_view root) { return inState(root, kContextFileName); }
std::string WorkspaceFile(std::string_view root) { return inState(root, kWorkspaceFileName); }
std::string IdentityFile(std::string_view root) { return inState(root, kIdentityFileName); }
std::string SigningKeyFile(std::string_view root) { return inState(root, kSigningKeyFileName); }
std::string TeamsFile(std::string_view root) { return inState(root, kTeamsFileName); }
std::string TeamCertsDir(std::string_view root) { return inState(root, kTeamCertsDirName); }
std::string LegacyTeamCertFile(std::string_view root) {
  return inState(root, kLegacyTeamCertFileName);
}
std::string EncryptionStateFile(std::string_view root) {
  return inState(root, kEncryptionStateFileName);
}
std::string EncryptionKeysDir(std::string_view root) {
  return inState(root, kEncryptionKeysDirName);
}
std::string ChatDeliveredIDsFile(std::string_view root) {
  return inState(root, kChatDeliveredIDsFileName);
}
std::string InteractionLogFile(std::string_view root) {
  return inState(root, kInteractionLogFileName);
}
std::string A2ACredentialsFile(std::string_view root) {
  return inState(root, kA2ACredentialsFileName);
}
std::string RunLockFile(std::string_view root) { return inState(root, kRunLockFileName); }
std::string WorktreeRunConfigFile(std::string_view root) {
  return inState(root, kRunConfigFileName);
}
std::string CreatePendingDir(std::string_view root) { return inState(root, kCreatePendingDirName); }
// The key and the state file are both built on CreatePendingDir, so they stay inside the directory
// that the table lists as secret.
std::string CreatePendingKeyFile(std::string_view root) {
  return JoinPath({CreatePendingDir(root), "identity.key"});
}
std::string CreatePendingStateFile(std::string_view root) {
  return JoinPath({CreatePendingDir(root), "identity.json"});
}
std::string RotationDir(std::string_view root) { return inState(root, kRotationDirName); }
// A subfolder of the rotation directory; only the parent has a row in the table.
std::string RotationPendingDir(std::string_view root) {
  return JoinPath({RotationDir(root), "pending"});
}
std::string PartialInitFile(std::string_view root) { return inState(root, kPartialInitFileName); }
std::string AgentsAddGlobalPendingFile(std::string_view home) {
  return inState(home, kAgentsAddGlobalPendingFileName);
}
std::string AgentsAddInviteFile(std::string_view home) {
  return inState(home, kAgentsAddInviteFileName);
}

// Relative to the state directory, without its name in front, so it can be given to
// WorktreeStatePath.
std::string TeamCertRelativePath(std::string_view file_name) {
  return JoinPath({kTeamCertsDirName, file_name});
}
// Unlike TeamCertRelativePath, this is relative to the worktree root and already begins with the
// state directory's name. Passing it to WorktreeStatePath would put that name in the path twice.
std::string EncryptionKeyRelativePath(std::string_view file_name) {
  return WorktreeDisplayPath(kEncryptionKeysDirName) + "/" + std::string(file_name);
}
// Joins with a plain "/" and no root: for the name "context" the result is ".vrel/context".
std::string WorktreeDisplayPath(std::string_view name) {
  return std::string(kStateDirName) + "/" + std::string(name);
}

// This and VRELIDStateDirIn work from the home directory they are given and return a plain string,
// for callers that already hold a home. The functions further down take no home and return a
// Result instead.
std::string UserStateDirIn(std::string_view home) {
  return JoinPath({home, base::kUserStateParentDir, base::kUserStateDir});
}
std::string VRELIDStateDirIn(std::string_view home) {
  return JoinPath({home, base::kRegistryStateDir});
}

base::Result<std::string> UserRunConfigFile() { return PathInUserState({kUserRunConfigFileName}); }
base::Result<std::string> KnownAgentsFile() { return PathInUserState({kKnownAgentsFileName}); }
// Appends ".json" to the id as it stands, so "x" becomes x.json in the invites directory. The id
// is not checked here; TeamInvitePath trims and validates it first, and other callers need to do
// the same.
base::Result<std::string> TeamInviteFile(std::string_view invite_id) {
  return PathInUserState({kTeamInvitesDirName, std::string(invite_id) + ".json"});
}
base::Result<std::string> CommLogsDir() { return PathInUserState({kCommLogsDirName}); }
base::Result<std::string> NotifyStampDir() { return PathInUserState({kNotifyDirName}); }
base::Result<std::string> UserLockFile(std::string_view name) {
  return PathInUserState({kLocksDirName, name});
}
// The locks directory has the same name in both areas but a different parent, so a lock called "a"
// here and one called "a" from UserLockFile are two files and do not exclude each other.
base::Result<std::string> VRELIDLockFile(std::string_view name) {
  return PathInVRELIDState({kLocksDirName, name});
}
base::Result<std::string> DeregisterBackupsDir() {
  return PathInVRELIDState({kDeregisterBackupsDirName});
}
base::Result<std::string> AgentsRemoveBackupsDir() {
  return PathInVRELIDState({kAgentsRemoveBackupsDirName});
}
// The name is the complete file name within the setups directory; no extension is added, unlike in
// TeamInviteFile.
base::Result<std::string> AgentsSetupRecordFile(std::string_view name) {
  return PathInUserState({kAgentsSetupsDirName, name});
}

// Finds the place from the environment on each call, preferring XDG_CONFIG_HOME to HOME. It
// returns nullopt when neither holds a usable value, so a caller must be ready to do without the
// cache.
std::optional<std::string> UpdateCheckCacheFile() {
  // A variable that is set but blank counts as unset and falls through to HOME. The value is
  // trimmed: " /cfg " gives a file in /cfg/vrel.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && !base::IsBlank(x)) {
    return (std::filesystem::path(std::string(base::TrimSpace(x))) / "vrel" / kUpdateCheckFileName)
        .string();
  }
  if (const char* h = std::getenv("HOME"); h != nullptr && !base::IsBlank(h)) {
    // HOME is not the configuration directory itself, so ".config" is added here and not in the
    // branch above.
    return (std::filesystem::path(std::string(base::TrimSpace(h))) / ".config" / "vrel" /
            kUpdateCheckFileName)
        .string();
  }
  return std::nullopt;
}

bool IsRuntimeStateName(std::string_view parent, std::string_view name) {
  // The folders that hold it, not the names kept inside them: a template's
  // docs/context/ or home/x/run.json is content like any other.
  return base::IsStateDirName(parent, name);
}

// Walks the path from its start and returns the part up to and including the first state folder,
// or "" when there is none. If "b" under "a" is such a folder, "a/./b/c" gives "a/b": "a" is added
// and tested with an empty parent, "." is skipped, then "b" is added and matches with parent "a".
// What follows the match is never looked at.
std::string RuntimeStatePrefix(std::string_view rel) {
  std::filesystem::path out;
  std::string parent;
  for (const auto& part : std::filesystem::path(std::string(rel))) {
    std::string name = part.string();
    // A trailing slash yields an empty component. Skipping it and "." keeps both out of the result
    // and stops "." from becoming the parent of the next name. A ".." is not resolved and counts
    // as an ordinary name.
    if (name.empty() || name == ".") continue;
    // Added before the test, so that the returned prefix includes the matching folder itself.
    out /= part;
    if (IsRuntimeStateName(parent, name)) return out.string();
    parent = name;
  }
  return "";
}

// A view of the constant table, which lives as long as the program, so the span can be kept.
std::span<const LayoutEntry> LayoutEntries() { return kEntries; }

// Returns copies of the worktree rows in table order, which the guards rely on. Asking for
// kRoleBinding gives the context file and then the workspace file.
std::vector<LayoutEntry> WorktreeEntriesWith(unsigned roles) {
  std::vector<LayoutEntry> out;
  for (const LayoutEntry& e : kEntries) {
    // A row must carry all the requested roles, not just one of them. Asking for kRoleConnectGuard
    // | kRoleJoinGuard therefore gives the identity file, the team certificates and the workspace
    // file, but not the signing key, which has only the first. A mask of zero excludes no worktree
    // row.
    if (e.area == LayoutArea::kWorktree && (e.roles & roles) == roles) out.push_back(e);
  }
  return out;
}

}  // namespace vrelconfig
