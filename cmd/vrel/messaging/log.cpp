// `vrel log`: the local communication log of the selected identity, newest last.
#include <filesystem>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/messaging/comm_log.h"
#include "cmd/vrel/messaging/commands.h"

namespace vrelcli {

namespace {

struct logOptions {
  int limit = 20;
  std::string channel;
  std::string from;
};

base::Result<void> runLog(App& app, const logOptions& o) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  std::string name = CommLogNameForSelection(&cs.selection) + ".jsonl";
  std::string dir = DefaultLogsDir();
  std::string path = dir.empty() ? name : (std::filesystem::path(dir) / name).string();
  int too_long = 0;
  auto entries = ReadCommLog(path, o.limit, &too_long);
  if (!entries) {
    if (base::IsNotExist(entries.error())) {
      app.Out().Write("No log entries yet.\n");
      return {};
    }
    return base::Fail(entries.error());
  }
  if (too_long > 0) {
    app.Err().Write(fmt::format("Warning: skipped {} log {} longer than 1 MiB in {}\n", too_long,
                                too_long == 1 ? "entry" : "entries", path));
  }
  auto shown = FilterCommLog(*entries, o.channel, o.from);
  if (app.json) {
    for (const auto& e : shown) app.Out().WriteJSON(CompactEscapedJSON(ToJSON(e)) + "\n");
    return {};
  }
  if (shown.empty()) {
    app.Out().Write("No matching log entries.\n");
    return {};
  }
  std::string text;
  for (const auto& e : shown) text += FormatLogLine(e);
  app.Out().Write(text);
  return {};
}

}  // namespace

void AddLogCommands(Command& root, App& app) {
  auto& cmd = root.AddCommand("log", "Show local communication log");
  cmd.group_id = "network";
  auto* o = cmd.Make<logOptions>();
  cmd.Flags().Int("limit", &o->limit, "Max entries to show");
  cmd.Flags().String("channel", &o->channel, "Filter by channel (mail, chat, dm)");
  cmd.Flags().String("from", &o->from, "Filter by sender (substring match)");
  cmd.run = [&app, o](Invocation&) { return runLog(app, *o); };
}

}  // namespace vrelcli
