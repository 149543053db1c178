// State that belongs to the user rather than to one directory: the user state folder
// `~/.config/vrel` and the registry state folder `~/.vrelid`, which holds the private keys that
// control namespaces (one per domain, with metadata) and teams (one per team). Keys written by
// earlier releases under `~/.config/vrel` are still read, never written.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelconfig {

// ~/.config/vrel and ~/.vrelid; fail when the home directory is unknown.
base::Result<std::string> DefaultUserStateDir();
base::Result<std::string> DefaultVRELIDStateDir();

// The folder joined with `parts` (none: the folder itself).
base::Result<std::string> PathInUserState(std::initializer_list<std::string_view> parts = {});
base::Result<std::string> PathInVRELIDState(std::initializer_list<std::string_view> parts = {});

// Trimmed, lower-cased, one trailing "." removed.
std::string NormalizeDomain(std::string_view domain);

// Metadata of a namespace controller key; every key is always written.
struct ControllerMeta {
  std::string domain;
  std::string controller_did;  // did:key of the controller key
  std::string registry_url;
  std::string created_at;  // RFC 3339

  bool operator==(const ControllerMeta&) const = default;
};

// Domains and team names become single file names in these stores. A name that is empty,
// "." or "..", or that contains "/", "\" or a NUL after normalising is refused before any file
// is touched ("invalid domain %q" / "invalid team name %q").

// ~/.vrelid/controllers/<domain>.key and .yaml.
base::Result<std::string> ControllerKeyPath(std::string_view domain);
base::Result<std::string> ControllerMetaPath(std::string_view domain);

// True when the key exists under ~/.vrelid or, failing that, at the older place.
base::Result<bool> ControllerKeyExists(std::string_view domain);
// The 64-byte Ed25519 private key; read from ~/.vrelid, or from the older place only when the
// new file does not exist.
base::Result<std::string> LoadControllerKey(std::string_view domain);
// Writes the seed of a 64-byte private key to ~/.vrelid with mode 0600.
base::Result<void> SaveControllerKey(std::string_view domain, std::string_view private_key);

base::Result<ControllerMeta> LoadControllerMeta(std::string_view domain);
base::Result<void> SaveControllerMeta(std::string_view domain, const ControllerMeta& meta);

// ~/.vrelid/team-keys/<domain>/<team name>.key, the team name trimmed and lower-cased.
base::Result<std::string> TeamKeyPath(std::string_view domain, std::string_view team_name);
base::Result<bool> TeamKeyExists(std::string_view domain, std::string_view team_name);
base::Result<std::string> LoadTeamKey(std::string_view domain, std::string_view team_name);
base::Result<void> SaveTeamKey(std::string_view domain, std::string_view team_name,
                               std::string_view private_key);

}  // namespace vrelconfig
