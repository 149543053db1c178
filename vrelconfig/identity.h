// The agent's own identity in a directory: `.vrel/identity.yaml`, the signing key path
// `.vrel/signing.key` and the marker file `.vrel/context`.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelconfig {

// `.vrel/identity.yaml`, stored exactly as the caller filled it (no trimming, no validation).
struct WorktreeIdentity {
  std::string did;              // did:key, matching .vrel/signing.key
  std::string stable_id;        // did:vrel
  std::string address;          // "domain/name"; left out when empty
  std::string custody;          // "self" when the key is the local signing key
  std::string lifetime;         // "persistent" or "ephemeral"
  std::string registry_url;     // left out when empty
  std::string registry_status;  // left out when empty
  std::string created_at;

  bool operator==(const WorktreeIdentity&) const = default;
};

// The identity of a directory as resolved from its identity file (distinct from
// vrelid::ResolvedIdentity, which is an identity resolved from the registry or a pin).
struct ResolvedIdentity {
  std::string working_dir;  // the worktree root
  std::string identity_path;
  std::string signing_key_path;
  std::string did;
  std::string stable_id;
  std::string address;
  std::string handle;  // name part of the address
  std::string domain;  // domain part of the address
  std::string custody;
  std::string lifetime;
  std::string registry_url;
  std::string registry_status;
  std::string created_at;
};

// `.vrel/context`: its presence marks a worktree root.
struct WorktreeContext {
  std::string human_account;  // left out when empty
};

// <cleaned dir>/.vrel/signing.key.
std::string WorktreeSigningKeyPath(std::string_view dir);

// <cleaned dir>/.vrel/identity.yaml when its status can be read, else ErrNotExist().
base::Result<std::string> FindWorktreeIdentityPath(std::string_view dir);
base::Result<WorktreeIdentity> LoadWorktreeIdentityFrom(const std::string& path);

struct LoadedWorktreeIdentity {
  WorktreeIdentity identity;
  std::string path;
};
base::Result<LoadedWorktreeIdentity> LoadWorktreeIdentityFromDir(std::string_view dir);

// Writes the record as YAML with mode 0600.
base::Result<void> SaveWorktreeIdentityTo(const std::string& path,
                                          const WorktreeIdentity& identity);

// The directory that contains `.vrel/` for a path of `.vrel/identity.yaml`; "" when blank.
std::string WorktreeRootFromIdentityPath(std::string_view path);

// The identity of `dir` (the current directory when blank). Without `.vrel/identity.yaml` the
// error tests as IsNotExist.
base::Result<ResolvedIdentity> ResolveIdentity(std::string_view dir);

// Cuts a trimmed address at its first "/": both parts trimmed and non-empty, else ok = false
// with empty parts. The name may contain further "/".
struct IdentityAddressParts {
  std::string domain;
  std::string name;
  bool ok = false;
};
IdentityAddressParts CutIdentityAddress(std::string_view address);

// <cleaned dir>/.vrel/context when its status can be read, else ErrNotExist().
base::Result<std::string> FindWorktreeContextPath(std::string_view dir);
// Writes the record ("{}" for an empty one) with mode 0600.
base::Result<void> SaveWorktreeContextTo(const std::string& path, const WorktreeContext& context);

// The YAML forms.
base::Result<WorktreeIdentity> DecodeWorktreeIdentityYAML(std::string_view text);
base::Result<std::string> EncodeWorktreeIdentityYAML(const WorktreeIdentity& identity);

}  // namespace vrelconfig
