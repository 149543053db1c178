// Client selection for a working directory: the workspace selection, the identity checks, the
// settled base URL, the team-certificate or identity-level coordination client equipped with its
// pin store, resolver chain and fallback transport; registry clients; identity resolution.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/client.h"
#include "telvo/client.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/selection.h"
#include "vrelconfig/workspace.h"
#include "vrelid/http/http.h"

namespace vrelid {
class RegistryClient;
class RegistryResolver;
}  // namespace vrelid

namespace vrelcli {

class App;

struct ClientSelection {
  telvo::Client client;
  vrelconfig::Selection selection;
};

// The directory itself when not blank, else the current working directory.
base::Result<std::string> WorkingDirOr(std::string_view dir);

// ---- selection without a client ----
base::Result<vrelconfig::Selection> ResolveSelectionForDir(App& app, std::string_view dir);
base::Result<vrelconfig::Selection> ResolveSelectionForDirWithTeamOverride(App& app,
                                                                           std::string_view dir,
                                                                           std::string_view team);

// ---- team-certificate clients ----
base::Result<ClientSelection> ResolveClientSelection(App& app);
base::Result<ClientSelection> ResolveClientSelectionForDir(App& app, std::string_view dir);
base::Result<ClientSelection> ResolveClientSelectionForDirWithTeamOverride(App& app,
                                                                           std::string_view dir,
                                                                           std::string_view team);

// ---- identity-level clients ----
base::Result<ClientSelection> ResolveIdentityMessagingClientSelection(App& app);
base::Result<ClientSelection> ResolveIdentityMessagingClientSelectionForDir(App& app,
                                                                            std::string_view dir);

// ---- alias targets ----
base::Result<ClientSelection> ResolveClientSelectionForAliasTarget(App& app,
                                                                   const base::Context& ctx,
                                                                   std::string_view alias);
bool ShouldSearchOtherLocalTeamsForAlias(App& app, const vrelconfig::Selection* selection,
                                         std::string_view alias);
// Whether the team's roster has the alias (exact, trimmed).
base::Result<bool> ClientAgentForAlias(const base::Context& ctx, telvo::Client* client,
                                       std::string_view alias);

// ---- construction helpers ----
// The client assembly every program shares, under the names the commands use.
using clientsetup::ConfigureEmbeddedRegistryBaseURLWithDefault;
using clientsetup::NewConfiguredRegistryClient;
using clientsetup::NewSelectionRegistryResolver;
using clientsetup::ResolveCertificateClient;
using clientsetup::SelectionAddress;
// The app's --debug output as a client's debug log.
clientsetup::DebugLog DebugLogOf(App& app);
base::Result<void> ConfigureResolvedClient(App& app, telvo::Client* client,
                                           const vrelconfig::Selection* selection,
                                           std::string_view base_url);
base::Result<std::optional<std::string>> LoadOptionalWorktreeSigningKey(std::string_view dir);
base::Result<void> CheckIdentityMismatch(App& app, std::string_view dir,
                                         const vrelconfig::Selection* selection);
base::Result<std::optional<vrelconfig::WorktreeMembership>> WorkspaceMembershipForSelection(
    App& app, const vrelconfig::WorktreeWorkspace* workspace,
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

}  // namespace vrelcli
