// `vrel upgrade`: replaces the running program with the latest release. Its empty pre-run hook
// keeps the root hook (dotenv files, update check) from running first.
#include "cmd/vrel/diagnostics/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/update_check.h"
#include "diagnostics/self_update.h"

namespace vrelcli {

namespace {

base::Result<void> runUpgrade(App& app) {
  diagnostics::SelfUpdateOptions o;
  o.current_version = Build().version;
  o.fetch_latest = [](int seconds) -> base::Result<diagnostics::UpdateRelease> {
    ReleaseInfo info = TRY(FetchLatestRelease(seconds, ""));
    diagnostics::UpdateRelease r;
    r.tag_name = info.tag_name;
    for (const auto& a : info.assets) r.assets.push_back({a.name, a.browser_download_url});
    return r;
  };
  o.out = [&app](std::string_view text) { app.Out().Write(text); };
  return diagnostics::SelfUpdate(o);
}

}  // namespace

void AddUpgradeCommands(Command& root, App& app) {
  auto& cmd = root.AddCommand("upgrade", "Upgrade vrel to the latest version");
  cmd.group_id = "utility";
  cmd.has_pre_run = true;  // an empty hook: shadows the root hook
  cmd.run = [&app](Invocation&) { return runUpgrade(app); };
}

}  // namespace vrelcli
