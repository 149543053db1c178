// `vrel connect` (hidden): bind a fresh directory with a one-time bootstrap token minted by the
// hosted dashboard. A new key is generated here, registered at the registry first for a global
// identity, and the token is redeemed with a request signed by that key.
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/setup/commands.h"
#include "cmd/vrel/setup/init_connect.h"
#include "workspace/setup_connect.h"

namespace vrelcli {

namespace {

struct connectFlags {
  std::string token;
  std::string address;
  std::string mock_url;
};

}  // namespace

void AddConnectCommands(Command& root, App& app) {
  connectFlags* f = root.Make<connectFlags>();
  auto& cmd =
      root.AddCommand("connect", "Connect this directory to a team using a bootstrap token");
  cmd.group_id = "workspace";
  cmd.hidden = true;
  cmd.Flags().String("bootstrap-token", &f->token, "One-time bootstrap token from the dashboard");
  cmd.Flags().String("address", &f->address,
                     "Global public address from the dashboard copy command");
  cmd.Flags().String("mock-url", &f->mock_url,
                     "Override the bootstrap/telvo base URL for local development");
  cmd.run = [&app, f](Invocation&) -> base::Result<void> {
    std::string token = base::Trimmed(f->token);
    if (token.empty()) return base::Fail(UsageErrorf("missing required flag: --bootstrap-token"));
    std::string dir = TRY(WorkingDirOr(""));
    workspace::BootstrapConnectOptions o{dir, SelectionOptionsOf(app), token, f->address,
                                         f->mock_url};
    workspace::ConnectOutput out = TRY(workspace::RunBootstrapConnect(app.Ctx(), o, app.Report()));
    PrintOutput(app, ConnectJSON(out), [&] { return FormatConnect(out); });
    return {};
  };
}

}  // namespace vrelcli
