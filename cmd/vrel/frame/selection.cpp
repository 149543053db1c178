/*
 * Binds the selection and client functions of clientsetup to one App. The resolving and checking
 * calls build fresh options from the app's current fields, pass them on with their own arguments,
 * and return the result or error unchanged. The options also hold callbacks into the app, for
 * debug lines and for recording a client, so control can come back to the app during a call.
 */
#include "cmd/vrel/frame/selection.h"

#include "base/strings.h"
#include "cmd/vrel/frame/app.h"

namespace vrelcli {

// The callback holds a reference to the app, so the returned log must not be used after the app is
// gone.
clientsetup::DebugLog DebugLogOf(App& app) {
  return clientsetup::DebugLog([&app](std::string_view line) { app.Debug(line); });
}

// The options are a snapshot: changing the app's server name or team later affects only options
// built afterwards. The team is trimmed, so one made of spaces becomes empty; the server name is
// passed as it stands.
clientsetup::SelectionOptions SelectionOptionsOf(App& app) {
  clientsetup::SelectionOptions opts;
  opts.server_name = app.server_name;
  opts.team = base::Trimmed(app.team);
  opts.debug = DebugLogOf(app);
  // Captures the app by reference, so these options must not outlive it either.
  opts.on_client = [&app](const std::shared_ptr<vrelid::Client>& client) {
    app.RecordSelectedClient(client);
  };
  return opts;
}

base::Result<vrelconfig::Selection> ResolveSelectionForDir(App& app, std::string_view dir) {
  return clientsetup::ResolveSelectionForDir(SelectionOptionsOf(app), dir);
}

// The `team` given here travels beside the options, which still carry the app's own team; choosing
// between them is left to clientsetup.
base::Result<vrelconfig::Selection> ResolveSelectionForDirWithTeamOverride(App& app,
                                                                           std::string_view dir,
                                                                           std::string_view team) {
  return clientsetup::ResolveSelectionForDirWithTeamOverride(SelectionOptionsOf(app), dir, team);
}

// Shares the path of the directory variant, with an empty directory for a caller that names none.
base::Result<ClientSelection> ResolveClientSelection(App& app) {
  return ResolveClientSelectionForDir(app, "");
}

base::Result<ClientSelection> ResolveClientSelectionForDir(App& app, std::string_view dir) {
  return clientsetup::ResolveClientSelectionForDir(app.Ctx(), SelectionOptionsOf(app), dir);
}

base::Result<ClientSelection> ResolveClientSelectionForDirWithTeamOverride(App& app,
                                                                           std::string_view dir,
                                                                           std::string_view team) {
  return clientsetup::ResolveClientSelectionForDirWithTeamOverride(
      app.Ctx(), SelectionOptionsOf(app), dir, team);
}

base::Result<ClientSelection> ResolveIdentityMessagingClientSelection(App& app) {
  return ResolveIdentityMessagingClientSelectionForDir(app, "");
}

base::Result<ClientSelection> ResolveIdentityMessagingClientSelectionForDir(App& app,
                                                                            std::string_view dir) {
  return clientsetup::ResolveIdentityMessagingClientSelectionForDir(app.Ctx(),
                                                                    SelectionOptionsOf(app), dir);
}

// Two contexts go along: the app's own first, then the caller's `ctx` just before the alias. Keep
// that order when editing the call.
base::Result<ClientSelection> ResolveClientSelectionForAliasTarget(App& app,
                                                                   const base::Context& ctx,
                                                                   std::string_view alias) {
  return clientsetup::ResolveClientSelectionForAliasTarget(app.Ctx(), SelectionOptionsOf(app), ctx,
                                                           alias);
}

// Works on a client the caller already holds and reports only success or failure; both pointers
// are passed on as given.
base::Result<void> ConfigureResolvedClient(App& app, telvo::Client* client,
                                           const vrelconfig::Selection* selection,
                                           std::string_view base_url) {
  return clientsetup::ConfigureResolvedClient(SelectionOptionsOf(app), client, selection, base_url);
}

base::Result<void> CheckIdentityMismatch(App& app, std::string_view dir,
                                         const vrelconfig::Selection* selection) {
  return clientsetup::CheckIdentityMismatch(SelectionOptionsOf(app), dir, selection);
}

// A failure and an absent membership are separate outcomes: check the result first, then whether
// the optional holds a value.
base::Result<std::optional<vrelconfig::WorktreeMembership>> WorkspaceMembershipForSelection(
    App& app, const vrelconfig::WorktreeWorkspace* workspace,
    const vrelconfig::Selection* selection) {
  return clientsetup::WorkspaceMembershipForSelection(SelectionOptionsOf(app), workspace,
                                                      selection);
}

}  // namespace vrelcli
