// `vrel check`: the everyday name of `vrel doctor`, with the same body and flags.
#include "cmd/vrel/diagnostics/commands.h"
#include "cmd/vrel/diagnostics/doctor_command.h"

namespace vrelcli {

void AddCheckCommands(Command& root, App& app) {
  auto& check = root.AddCommand("check [check-id]",
                                "Check local identity, workspace, team, and service connectivity");
  check.long_help =
      "Check local identity, workspace, team, and service connectivity.\n\nThis is the everyday "
      "setup diagnostic entrypoint. It runs the same checks as\n`vrel doctor` and is safe to run "
      "before asking a teammate or support for help.";
  check.group_id = "workspace";
  // The count allows one id, but RunDoctorAllCommand still refuses it without --fix.
  check.args = RangeArgs(0, 1);
  // These flags are separate from those of `doctor`. The binding and the run hook must share this
  // one object, or the hook would see only defaults.
  auto* f = check.Make<DoctorFlags>();
  BindDoctorCommandFlags(check, f);
  check.run = [&app, f](Invocation& inv) { return RunDoctorAllCommand(app, *f, inv); };
}

}  // namespace vrelcli
