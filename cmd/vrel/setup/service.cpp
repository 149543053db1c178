// `vrel service init` and `vrel workspace connect`: connect this workspace to a service with the
// signing key and team certificate already in the directory.
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/setup/commands.h"
#include "cmd/vrel/setup/init_connect.h"
#include "workspace/setup_service_init.h"

namespace vrelcli {

namespace {

// Registers two commands that end in the same runServiceInit, so both connect in the same way and
// print the same result. Each registration makes its own flags struct through the root command,
// binds three string flags to it and stores a callback holding the pointer, so the two commands
// share no values. When a callback runs, the strings go with the selection options to the
// workspace layer, and the connect result is printed as JSON or text.
struct serviceInitFlags {
  std::string service;
  std::string team;
  std::string role;
};

// The options are filled by position, and service, team and role are all strings, so two swapped
// ones would still compile. If the connect fails, TRY returns its error before anything is printed
// as a result.
base::Result<void> runServiceInit(App& app, const serviceInitFlags& f) {
  workspace::ServiceInitOptions o{"", SelectionOptionsOf(app), f.service, f.team, f.role};
  workspace::ConnectOutput out = TRY(workspace::RunServiceInit(app.Ctx(), o, app.Report()));
  PrintOutput(app, ConnectJSON(out), [&] { return FormatConnect(out); });
  return {};
}

// Stores the addresses of f's fields in the command, so f must outlive cmd; a struct local to the
// caller would leave them dangling.
void addServiceInitFlags(Command& cmd, serviceInitFlags* f) {
  cmd.Flags().String("service", &f->service, "Service URL to connect to");
  cmd.Flags().String("team", &f->team, "Canonical VRELID team id to activate before connecting");
  cmd.Flags().String("role", &f->role, "Optional role name for this workspace");
}

}  // namespace

void AddServiceCommands(Command& root, App& app) {
  auto& service =
      root.GetOrAddCommand("service", "Connect an existing VRELID identity to a service");
  service.group_id = "workspace";
  serviceInitFlags* flags = root.Make<serviceInitFlags>();
  service.long_help =
      "Connect an existing VRELID identity to a service.\n\n"
      "Service commands do not create identities, register teams, change team membership or run "
      "domain onboarding. Add a team to a service with `vrel id team register` first, then run "
      "`vrel service init` in each certified agent workspace.";
  auto& init = service.AddCommand(
      "init", "Initialize this workspace against a service using an existing team certificate");
  init.long_help =
      "Initialize this workspace against a service using an existing team certificate.\n\n"
      "Only connects the workspace, with the signing key and team certificate already in this "
      "directory; it does not create identities or teams or change team membership.";
  init.args = NoArgs();
  addServiceInitFlags(init, flags);
  // The flags pointer is copied into the callback because the local variable is gone when it runs,
  // while app is held by reference and must outlive the command tree.
  init.run = [&app, flags](Invocation&) { return runServiceInit(app, *flags); };
}

// `vrel workspace connect`: `service init` under the workspace command, in its own table row so
// that a `workspace` command line builds it and a `service` one does not.
void AddWorkspaceConnectCommand(Command& root, App& app) {
  serviceInitFlags* flags = root.Make<serviceInitFlags>();
  // AddWorkspaceCommands asks for the same parent in the same way, so neither has to run first.
  auto& workspace = root.GetOrAddCommand("workspace", "Manage repo-local coordination workspaces");
  workspace.group_id = "workspace";
  auto& connect = workspace.AddCommand(
      "connect", "Connect this workspace to a service using an existing team certificate");
  connect.long_help =
      "Connect this workspace to a service using an existing team certificate.\n\n"
      "Equivalent to `vrel service init`: only connects the workspace, with the signing key and "
      "team certificate already in this directory; it does not create identities or teams or "
      "change team membership.";
  connect.args = NoArgs();
  addServiceInitFlags(connect, flags);
  connect.run = [&app, flags](Invocation&) { return runServiceInit(app, *flags); };
}

}  // namespace vrelcli
