// `vrel version`: the build stamps, then the uncached release check on standard error. Its
// empty pre-run hook keeps the root hook (dotenv files, update check) from running first, so
// nothing touches files, the network or the registry before it prints.
#include "base/json.h"
#include "cmd/vrel/diagnostics/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/update_check.h"

namespace vrelcli {

void AddVersionCommands(Command& root, App& app) {
  auto& cmd = root.AddCommand("version", "Print version information");
  cmd.group_id = "utility";
  cmd.has_pre_run = true;  // an empty hook: shadows the root hook
  cmd.run = [&app](Invocation&) -> base::Result<void> {
    const BuildInfo& b = Build();
    if (app.json) {
      PrintJSON(app, nlohmann::ordered_json{
                         {"version", b.version}, {"commit", b.commit}, {"build_date", b.date}});
      CheckLatestVersion(app.Err(), "");
      return {};
    }
    std::string out = fmt::format("vrel {}\n", b.version);
    if (b.commit != "none") out += fmt::format("  commit: {}\n", b.commit);
    if (b.date != "unknown") out += fmt::format("  built:  {}\n", b.date);
    app.Out().Write(out);
    CheckLatestVersion(app.Err(), "");
    return {};
  };
}

}  // namespace vrelcli
