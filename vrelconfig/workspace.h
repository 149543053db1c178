// The workspace binding `.vrel/workspace.yaml`: which coordination service a directory is bound
// to and the teams it is a member of. The file is read strictly: keys of earlier shapes, removed
// keys and unknown keys are refused with a message naming the command that repairs the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vrelconfig {

struct WorktreeMembership {
  std::string team_id;  // "name:domain"; required, unique without regard to case
  std::string alias;
  std::string role_name;
  std::string workspace_id;
  std::string cert_path;  // relative to .vrel/, e.g. "team-certs/backend__example.test.pem"
  std::string joined_at;  // RFC 3339

  bool operator==(const WorktreeMembership&) const = default;
};

struct WorktreeWorkspace {
  std::string telvo_url;  // required
  std::string api_key;    // a secret
  std::vector<WorktreeMembership> memberships;
  std::string human_name;
  std::string agent_type;
  std::string repo_id;
  std::string canonical_origin;
  std::string hostname;
  std::string workspace_path;
  std::string updated_at;

  // The first membership whose trimmed team id equals `team_id` (trimmed) without regard to
  // case; nullptr for a blank argument or no match. The pointer is into `memberships`.
  WorktreeMembership* Membership(std::string_view team_id);
  const WorktreeMembership* Membership(std::string_view team_id) const;

  // The trimmed, non-blank team ids, one per id compared without regard to case (the first
  // written form wins), in ascending byte order.
  std::vector<std::string> AvailableTeamIDs() const;

  // True when telvo_url is not blank and there is at least one membership.
  bool HasBinding() const;
  bool HasTeamBinding() const { return HasBinding(); }

  bool operator==(const WorktreeWorkspace&) const = default;
};

// The obsolete one-team shape of the same file, read only by the multi-team migration.
struct LegacySingleTeamWorkspace {
  std::string telvo_url;
  std::string team_id;
  std::string workspace_id;
  std::string repo_id;
  std::string canonical_origin;
  std::string alias;
  std::string human_name;
  std::string agent_type;
  std::string role_name;
  std::string hostname;
  std::string workspace_path;
  std::string updated_at;
};

// <dir>/.vrel/workspace.yaml when its status can be read, else ErrNotExist(). No parent
// directory is searched.
base::Result<std::string> FindWorktreeWorkspacePath(std::string_view dir);

// Reads and strictly decodes the file. A read failure is returned unchanged (IsNotExist for a
// missing file). A file without a YAML document gives an empty record.
base::Result<WorktreeWorkspace> LoadWorktreeWorkspaceFrom(const std::string& path);

struct LoadedWorktreeWorkspace {
  WorktreeWorkspace workspace;
  std::string path;
};
base::Result<LoadedWorktreeWorkspace> LoadWorktreeWorkspaceFromDir(std::string_view dir);

// Normalises `*workspace` in place, validates it and writes it atomically with mode 0600.
// Nothing is written when validation fails.
base::Result<void> SaveWorktreeWorkspaceTo(const std::string& path, WorktreeWorkspace* workspace);

// The directory that contains `.vrel/` for a path of `.vrel/workspace.yaml`; "" for a blank path.
std::string WorktreeRootFromWorkspacePath(std::string_view path);

// Lenient reader of the one-team shape (unknown keys ignored, fields trimmed); a file without
// team_id gives "workspace.yaml is not in the legacy single-team shape".
base::Result<LegacySingleTeamWorkspace> LoadLegacySingleTeamWorkspaceFrom(const std::string& path);

// The YAML form of the record, as the file holds it. Decoding applies the strict key checks,
// normalisation and validation; encoding normalises and validates a copy first.
base::Result<WorktreeWorkspace> DecodeWorktreeWorkspaceYAML(std::string_view text);
base::Result<std::string> EncodeWorktreeWorkspaceYAML(const WorktreeWorkspace& workspace);

}  // namespace vrelconfig
