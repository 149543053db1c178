// `vrel log`: the local communication log of the selected identity, newest last.
#include <string>

#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/messaging/comm_log.h"
#include "cmd/vrel/messaging/commands.h"
#include "workspace/mail_log_read.h"

namespace vrelcli {

namespace {

// These values hold unless a flag overwrites them; empty filters are passed on as they are.
struct logOptions {
  int limit = 20;
  std::string channel;
  std::string from;
};

// The filters and the limit are applied by the read, so this function only chooses between a
// notice, JSON and text.
base::Result<void> runLog(App& app, const logOptions& o) {
  workspace::CommLogRead read = TRY(workspace::ReadSelectedCommLog(
      app.Ctx(), SelectionOptionsOf(app), {o.limit, o.channel, o.from}, app.Report()));
  if (read.missing) {
    app.Out().Write("No log entries yet.\n");
    return {};
  }
  if (app.json) {
    for (const auto& e : read.entries) {
      // One compact object per line, so a script can read the log line by line.
      app.Out().WriteJSON(workspace::CompactEscapedJSON(workspace::ToJSON(e)) + "\n");
    }
    // Returns before the check for no entries, so with JSON output an empty result prints nothing
    // instead of a sentence.
    return {};
  }
  if (read.entries.empty()) {
    app.Out().Write("No matching log entries.\n");
    return {};
  }
  std::string text;
  for (const auto& e : read.entries) text += FormatLogLine(e);
  app.Out().Write(text);
  return {};
}

}  // namespace

void AddLogCommands(Command& root, App& app) {
  auto& cmd = root.AddCommand("log", "Show local communication log");
  cmd.group_id = "network";
  // Made through the command, not as a local, because the flags and the run function use the
  // pointer after this function has returned.
  auto* o = cmd.Make<logOptions>();
  cmd.Flags().Int("limit", &o->limit, "Max entries to show");
  cmd.Flags().String("channel", &o->channel, "Filter by channel (mail, chat, dm)");
  cmd.Flags().String("from", &o->from, "Filter by sender (substring match)");
  cmd.run = [&app, o](Invocation&) { return runLog(app, *o); };
}

}  // namespace vrelcli
