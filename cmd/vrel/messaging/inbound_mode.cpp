// `vrel inbound-mode [open|team-and-contacts]`: shows or sets who may deliver to this agent.
#include <chrono>

#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/messaging/commands.h"
#include "cmd/vrel/messaging/network_format.h"
#include "vrelid/service/service_client.h"

namespace vrelcli {

namespace {

// With an argument it sets the mode, without one it reads it. Either request runs under the same
// ten-second limit.
base::Result<void> runInboundMode(App& app, const std::vector<std::string>& args) {
  base::Context ctx = app.Ctx().WithTimeout(std::chrono::seconds(10));
  ClientSelection cs = TRY(ResolveClientSelection(app));
  vrelid::AgentInboundModeResponse resp;
  if (!args.empty()) {
    // A bad mode is refused before anything is sent.
    std::string mode = TRY(NormalizeInboundModeCLIValue(args[0]));
    resp = TRY(cs.client->UpdateMyInboundMode(ctx, mode));
  } else {
    resp = TRY(cs.client->GetMyInboundMode(ctx));
  }
  // Both branches print what the service answered, so after a change the user sees the mode the
  // service reports, not the word typed.
  InboundModeOutput out = NewInboundModeOutput(resp);
  PrintOutput(app, InboundModeJSON(out), [&] { return FormatInboundMode(out); });
  return {};
}

}  // namespace

void AddInboundModeCommands(Command& root, App& app) {
  auto& cmd = root.AddCommand("inbound-mode [open|team-and-contacts]",
                              "Show or set the current agent's inbound delivery mode");
  cmd.group_id = "network";
  // At most one argument gets through, so args[0] is the whole input when the list is not empty.
  cmd.args = MaximumNArgs(1);
  cmd.run = [&app](Invocation& inv) { return runInboundMode(app, inv.args); };
}

}  // namespace vrelcli
