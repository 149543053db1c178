// Controller-backed team verbs of `vrel id team`: create and delete a customer-controlled team at
// the registry, and the member certificates it signs by hand (request, add-member, fetch-cert,
// remove-member). Each verb has its own file.
#include <fmt/format.h>

#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/team/commands.h"

namespace vrelcli {

std::string TeamFieldLine(std::string_view label, std::string_view value) {
  return fmt::format("{:<13}{}\n", label, SafeTerminalLine(value));
}

void AddIDTeamAdminCommands(Command& team, App& app) {
  AddIDTeamCreateCommand(team, app);
  AddIDTeamAddMemberCommand(team, app);
  AddIDTeamFetchCertCommand(team, app);
  AddIDTeamRemoveMemberCommand(team, app);
  AddIDTeamRequestCommand(team, app);
  AddIDTeamImportRequestCommand(team, app);
  AddIDTeamRegisterCommand(team, app);
  AddIDTeamCleanupCloudCommand(team, app);
  AddIDTeamDeleteCommand(team, app);
}

}  // namespace vrelcli
