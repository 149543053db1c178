// The selection of service, team and identity for a directory, and the rules that recognise
// the agent's own messages, events and chat participants.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelconfig {

// The resolved working context of a directory (in memory only).
struct Selection {
  std::string working_dir;     // worktree root, or the directory for a standalone selection
  std::string workspace_path;  // .vrel/workspace.yaml; empty when standalone
  std::string server_name;     // the given name, else host[:port] of the base URL
  std::string base_url;        // the URL in use (TELVO_URL may override the binding)
  std::string telvo_url;       // the binding's own telvo_url
  std::string team_id;
  std::string workspace_id;
  std::string alias;
  std::string address;
  std::string email;  // never filled by selection
  std::string domain;
  std::string did;
  std::string stable_id;
  std::string signing_key;  // .vrel/signing.key when the custody is "self"
  std::string custody;
  std::string lifetime;
  std::string registry_url;

  bool operator==(const Selection&) const = default;
};

// Resolves the selection of `working_dir` (the current directory when blank). `base_url` is a
// candidate that TELVO_URL replaces when `allow_env` is set; `team_id_override` picks a
// membership other than the active one. Reads files and the environment only.
// The nearest directory above `dir` that is bound for vrel (holds .vrel/workspace.yaml); empty
// when none is.
std::string BoundAncestor(std::string_view dir);
// The error for a directory that is not bound: inside a bound project it names the project's
// directory, whose binding commands there use; with the local stack's registry exported it names
// the local flow; else `vrel init` or the guided `vrel run`.
std::string NotInitializedText(std::string_view dir);

base::Result<Selection> ResolveWorkspace(std::string_view server_name, std::string_view working_dir,
                                         std::string_view base_url,
                                         std::string_view team_id_override, bool allow_env);

// The dotenv checks of CheckDotenvServiceURL and CheckDotenvRegistryURL for `dir` (the current
// directory when blank), held to what the directory is bound to, if anything: run before any
// command reads TELVO_URL or VRELID_REGISTRY_URL, so that a value a repository's dotenv file
// named reaches no command, bound directory or not, unless the user chose the same one.
base::Result<void> CheckDotenvURLsForDir(std::string_view dir);

// The registry to ask about a record kept at the registry `recorded`, in a directory bound with
// the registry `bound` (its identity's, else its active team's): VRELID_REGISTRY_URL when the
// environment names another registry than `bound` and `recorded` is `bound` (the stack the
// directory was set up with moved, and the environment names where it is now, as TELVO_URL
// names the service), else `recorded`. A record kept at another registry keeps it; a value a
// dotenv file set is never followed (the dotenv checks refuse it); blank `recorded` stays blank.
std::string FollowedRegistryURL(std::string_view recorded, std::string_view bound);
// The registry `dir` was bound with: its identity's, else its active team's; "" when neither
// names one.
std::string BoundRegistryURL(std::string_view dir);
// FollowedRegistryURL(recorded, BoundRegistryURL(dir)).
std::string FollowedRegistryURLIn(std::string_view dir, std::string_view recorded);

// What to do when nothing answers at `url`, a service or registry URL a directory uses. For one
// on this machine: start the local stack, or name where it listens now; for any other, check the
// network or name where the server is.
std::string NoAnswerHint(std::string_view url);

// host[:port] of a URL; "url missing host: %q" when it has none.
base::Result<std::string> DeriveServerNameFromURL(std::string_view url);

// A base URL needs a scheme and a host: "empty base URL" / "invalid base URL %q".
base::Result<void> ValidateBaseURL(std::string_view url);

// Self tests. Every comparison trims both sides and ignores case; blank values never match.
// `self_ids` are the agent's own did:vrel and did:key, as far as known.

// A single value (a sender label, a name) against the agent's alias and own values.
bool ValueMatchesSelf(std::string_view value, std::string_view self_alias,
                      std::span<const std::string> self_values);

// Identifiers first: a sender with a stable id or DID that matches none of the self ids is
// someone else, whatever its alias says.
bool MatchesSelf(std::string_view alias, std::string_view address, std::string_view stable_id,
                 std::string_view did, std::string_view self_alias, std::string_view self_address,
                 std::span<const std::string> self_ids);

// Address first: an agent with a strong identity does not match a sender that carries any
// identifier of its own by alias alone.
bool MatchesSelfStrict(std::string_view alias, std::string_view address, std::string_view stable_id,
                       std::string_view did, std::string_view self_alias,
                       std::string_view self_address, std::span<const std::string> self_ids);

}  // namespace vrelconfig
