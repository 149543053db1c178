// `vrel id log [address]`: the identity log the coordination service keeps for an agent.
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "vrelid/service/service_client.h"

namespace vrelcli {

namespace {

// Fetches an agent's log through the selected client and prints one block per entry: a line with
// time and operation, then an indented line for each DID field that has a value. With no argument
// the address is sent as an empty string.
base::Result<void> runDidLog(App& app, const std::vector<std::string>& args) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  // The 10 seconds start after the client has been selected, so they cover only the log request.
  base::Context ctx = DeadlineContext(app, std::chrono::seconds(10));
  std::string address = args.empty() ? "" : args[0];
  vrelid::AgentLogResponse log = TRY(cs.client->AgentLog(ctx, address));
  if (log.entries.empty()) {
    app.Out().Write("No log entries.\n");
    return {};
  }
  std::string s;
  for (const auto& e : log.entries) {
    // The text is cleaned before the newline is added, so the line break that ends the entry is
    // this function's own.
    s += SafeTerminalLine(fmt::format("[{}] {}", e.timestamp, e.operation)) + "\n";
    auto line = [&](std::string_view label, const std::string& v) {
      if (!v.empty()) s += "  " + std::string(label) + " " + SafeTerminalLine(v) + "\n";
    };
    line("did:", e.did);
    line("old_did:", e.old_did);
    line("new_did:", e.new_did);
    line("signed_by:", e.signed_by);
  }
  app.Out().Write(s);
  return {};
}

}  // namespace

void AddIDLogCommand(Command& id, App& app) {
  auto& cmd = id.AddCommand("log [address]", "Show an identity log");
  cmd.long_help = "Display rotation and status history. Without arguments, shows your own log.";
  cmd.args = MaximumNArgs(1);
  cmd.run = [&app](Invocation& inv) { return runDidLog(app, inv.args); };
}

}  // namespace vrelcli
