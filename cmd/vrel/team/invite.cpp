// `vrel team invite`, `vrel id team invite`: an invite token for a team.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/shell_quote.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/team/commands.h"
#include "vrelconfig/fs_util.h"
#include "workspace/team_invite.h"

namespace vrelcli {

// Takes the options by value because it fills in `dir` itself, so a `dir` set by the caller is
// overwritten with the current directory. The app supplies the context and selection, and nothing
// is printed unless the invite was created.
base::Result<void> RunTeamInvite(App& app, workspace::TeamInviteOptions o) {
  o.dir = TRY(vrelconfig::CurrentDir());
  workspace::CreatedInvite created =
      TRY(workspace::CreateTeamInvite(app.Ctx(), SelectionOptionsOf(app), o));
  PrintOutput(
      app,
      nlohmann::ordered_json{
          {"status", "created"}, {"invite_id", created.invite_id}, {"token", created.token}},
      [&] {
        // The `--alias <alias>` part is added outside FormatShellCommand, so its angle brackets
        // print as a placeholder for the user to replace instead of being treated as an argument.
        return fmt::format(
            "Status:      created\nInvite ID:   {}\nToken:       {}\nCommand:     {} "
            "--alias <alias>\n",
            SafeTerminalLine(created.invite_id), SafeTerminalLine(created.token),
            base::FormatShellCommand(
                std::vector<std::string>{"vrel", "id", "team", "accept-invite", created.token}));
      });
  return {};
}

}  // namespace vrelcli
