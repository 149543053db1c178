// Client selection for a working directory: the workspace selection, the identity checks, the
// settled base URL, the team-certificate or identity-level coordination client equipped with its
// pin store, resolver chain and fallback transport; identity resolution.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/debug_log.h"
#include "telvo/client.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/selection.h"
#include "vrelconfig/workspace.h"

namespace vrelid {
class Client;
}

namespace clientsetup {

struct ClientSelection {
  telvo::Client client;
  vrelconfig::Selection selection;
};

// What the program's global flags decide about selection.
struct SelectionOptions {
  std::string server_name;  // --server
  std::string team;         // --team; blank for the workspace's own choice
  DebugLog debug;           // --debug lines
  // Told about each service client selection hands out (the program's upgrade hint reads the
  // last one).
  std::function<void(const std::shared_ptr<vrelid::Client>&)> on_client;
};

// The directory itself when not blank, else the current working directory.
base::Result<std::string> WorkingDirOr(std::string_view dir);

// ---- selection without a client ----
base::Result<vrelconfig::Selection> ResolveSelectionForDir(const SelectionOptions& opts,
                                                           std::string_view dir);
base::Result<vrelconfig::Selection> ResolveSelectionForDirWithTeamOverride(
    const SelectionOptions& opts, std::string_view dir, std::string_view team);

// ---- team-certificate clients ----
base::Result<ClientSelection> ResolveClientSelectionForDir(const base::Context& ctx,
                                                           const SelectionOptions& opts,
                                                           std::string_view dir);
base::Result<ClientSelection> ResolveClientSelectionForDirWithTeamOverride(
    const base::Context& ctx, const SelectionOptions& opts, std::string_view dir,
    std::string_view team);

// ---- identity-level clients ----
base::Result<ClientSelection> ResolveIdentityMessagingClientSelectionForDir(
    const base::Context& ctx, const SelectionOptions& opts, std::string_view dir);

// ---- alias targets ----
// The current directory's client, or the one other local team membership whose roster has the
// alias (looked up under `lookup_ctx`); a usage error when several have it.
base::Result<ClientSelection> ResolveClientSelectionForAliasTarget(const base::Context& ctx,
                                                                   const SelectionOptions& opts,
                                                                   const base::Context& lookup_ctx,
                                                                   std::string_view alias);
bool ShouldSearchOtherLocalTeamsForAlias(const SelectionOptions& opts,
                                         const vrelconfig::Selection* selection,
                                         std::string_view alias);
// Whether the team's roster has the alias (exact, trimmed).
base::Result<bool> ClientAgentForAlias(const base::Context& ctx, telvo::Client* client,
                                       std::string_view alias);

// ---- construction helpers ----
base::Result<void> ConfigureResolvedClient(const SelectionOptions& opts, telvo::Client* client,
                                           const vrelconfig::Selection* selection,
                                           std::string_view base_url);
base::Result<std::optional<std::string>> LoadOptionalWorktreeSigningKey(std::string_view dir);
base::Result<void> CheckIdentityMismatch(const SelectionOptions& opts, std::string_view dir,
                                         const vrelconfig::Selection* selection);
base::Result<std::optional<vrelconfig::WorktreeMembership>> WorkspaceMembershipForSelection(
    const SelectionOptions& opts, const vrelconfig::WorktreeWorkspace* workspace,
    const vrelconfig::Selection* selection);
base::Result<void> EnsureWorktreeContextAt(std::string_view dir);

// "identity mismatch: .vrel/context at ... resolves to ..., but .vrel/workspace.yaml at ..."
struct IdentityMismatchError {
  std::string context_path;
  std::string workspace_path;
  std::string resolved_alias;
  std::string workspace_alias;
  std::string Message() const;
};

// ---- identity resolution ----
base::Result<vrelconfig::ResolvedIdentity> ResolveIdentityForDir(std::string_view dir);
base::Result<vrelconfig::ResolvedIdentity> ResolveEphemeralIdentityWithoutState(
    std::string_view dir);
base::Result<void> ValidateResolvedIdentity(const vrelconfig::ResolvedIdentity* identity);

}  // namespace clientsetup
