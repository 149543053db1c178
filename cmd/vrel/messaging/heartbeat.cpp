// `vrel heartbeat`: an explicit presence heartbeat. Its reply is printed as JSON whatever the
// output mode, so scripts read it the same way either way.
#include <chrono>

#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/messaging/commands.h"
#include "vrelid/service/service_client.h"

namespace vrelcli {

namespace {

base::Result<void> runHeartbeat(App& app) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  vrelid::HeartbeatResponse resp =
      TRY(cs.client->Heartbeat(app.Ctx().WithTimeout(std::chrono::seconds(5))));
  PrintJSON(app, vrelid::ToJSON(resp));
  return {};
}

}  // namespace

void AddHeartbeatCommands(Command& root, App& app) {
  auto& cmd = root.AddCommand("heartbeat", "Send an explicit presence heartbeat");
  cmd.group_id = "network";
  cmd.run = [&app](Invocation&) { return runHeartbeat(app); };
}

}  // namespace vrelcli
