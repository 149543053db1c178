// Client selection (clientsetup/selection.h) for a command: the app's --server, --team and
// --debug as its options, the selected client recorded for the upgrade hint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/client.h"
#include "clientsetup/selection.h"

namespace vrelcli {

class App;

using clientsetup::ClientSelection;
using clientsetup::IdentityMismatchError;

// The app's global flags as selection options.
clientsetup::SelectionOptions SelectionOptionsOf(App& app);
// The app's --debug output as a client's debug log.
clientsetup::DebugLog DebugLogOf(App& app);

using clientsetup::WorkingDirOr;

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
using clientsetup::ClientAgentForAlias;

// ---- construction helpers ----
// The client assembly every program shares, under the names the commands use.
using clientsetup::ConfigureEmbeddedRegistryBaseURLWithDefault;
using clientsetup::LoadOptionalWorktreeSigningKey;
using clientsetup::NewConfiguredRegistryClient;
using clientsetup::NewSelectionRegistryResolver;
using clientsetup::ResolveCertificateClient;
using clientsetup::SelectionAddress;
base::Result<void> ConfigureResolvedClient(App& app, telvo::Client* client,
                                           const vrelconfig::Selection* selection,
                                           std::string_view base_url);
base::Result<void> CheckIdentityMismatch(App& app, std::string_view dir,
                                         const vrelconfig::Selection* selection);
base::Result<std::optional<vrelconfig::WorktreeMembership>> WorkspaceMembershipForSelection(
    App& app, const vrelconfig::WorktreeWorkspace* workspace,
    const vrelconfig::Selection* selection);
using clientsetup::EnsureWorktreeContextAt;

// ---- identity resolution ----
using clientsetup::ResolveEphemeralIdentityWithoutState;
using clientsetup::ResolveIdentityForDir;
using clientsetup::ValidateResolvedIdentity;

}  // namespace vrelcli
