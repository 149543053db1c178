// `vrel control pause|resume|interrupt --agent <alias>`: a control signal to another agent of
// the team, which its runner receives as a control event.
#include <chrono>

#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/messaging/commands.h"
#include "vrelid/service/service_client.h"

namespace vrelcli {

namespace {

base::Result<void> runControlSignal(App& app, const vrelid::ControlSignal& signal,
                                    const std::string& agent) {
  if (agent.empty()) return base::Fail(UsageErrorf("missing required flag: --agent"));
  ClientSelection cs = TRY(ResolveClientSelection(app));
  // The client trims the alias itself; the text printed is the flag as given.
  vrelid::SendControlSignalResponse resp = TRY(
      cs.client->SendControlSignal(app.Ctx().WithTimeout(std::chrono::seconds(10)), agent, signal));
  PrintOutput(app, vrelid::ToJSON(resp), [&] {
    return fmt::format("Sent {} signal to {} (signal_id={})\n", SafeTerminalLine(resp.signal),
                       SafeTerminalLine(agent), SafeTerminalLine(resp.signal_id));
  });
  return {};
}

void controlSignalCmd(Command& parent, App& app, const vrelid::ControlSignal& signal) {
  auto& cmd =
      parent.AddCommand(signal.str(), fmt::format("Send {} signal to an agent", signal.str()));
  auto* agent = parent.Make<std::string>();
  cmd.Flags().String("agent", agent, "Agent alias to send signal to");
  cmd.run = [&app, signal, agent](Invocation&) { return runControlSignal(app, signal, *agent); };
}

}  // namespace

void AddControlCommands(Command& root, App& app) {
  auto& control = root.AddCommand("control", "Send control signals to agents");
  control.group_id = "network";
  controlSignalCmd(control, app, vrelid::kControlPause);
  controlSignalCmd(control, app, vrelid::kControlResume);
  controlSignalCmd(control, app, vrelid::kControlInterrupt);
}

}  // namespace vrelcli
