// The team area's verbs: the handlers of the team verbs, shared by the `vrel id team` tree and the
// everyday `vrel team` front: each takes its options as a record, so neither tree's flags are
// visible to the other.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "workspace/team_create.h"
#include "workspace/team_invite.h"
#include "workspace/team_join.h"
#include "workspace/team_member_remove.h"

namespace vrelcli {

class App;
class Command;

base::Result<void> RunTeamSwitch(App& app, std::string_view team_id);
base::Result<void> RunTeamList(App& app);
base::Result<void> RunTeamLeave(App& app, std::string_view team_id);
base::Result<void> RunTeamInvite(App& app, workspace::TeamInviteOptions o);
base::Result<void> RunTeamAcceptInvite(App& app, std::string_view token,
                                       workspace::TeamJoinOptions o);
base::Result<void> RunTeamAdd(App& app, std::string_view token, workspace::TeamJoinOptions o);
base::Result<void> RunCertShow(App& app);
base::Result<void> RunTeamCreate(App& app, const workspace::TeamCreateOptions& o);
base::Result<void> RunTeamRemoveMember(App& app, workspace::TeamRemoveMemberOptions o);

// The families of the area (rows of the program's table of families): `vrel team`,
// `vrel id team`, `vrel workspace add-worktree`.
void AddTeamCommands(Command& root, App& app);
void AddIDTeamCommands(Command& root, App& app);
void AddWorkspaceAddWorktreeCommand(Command& root, App& app);

// The admin verbs of `vrel id team` (create, add-member, ..., delete) and the signed cloud
// requests (import-request, register, cleanup-cloud), added to the `team` command.
void AddIDTeamAdminCommands(Command& team, App& app);
void AddIDTeamImportRequestCommand(Command& team, App& app);
void AddIDTeamRegisterCommand(Command& team, App& app);
void AddIDTeamCleanupCloudCommand(Command& team, App& app);
void AddIDTeamCreateCommand(Command& team, App& app);
void AddIDTeamAddMemberCommand(Command& team, App& app);
void AddIDTeamFetchCertCommand(Command& team, App& app);
void AddIDTeamRemoveMemberCommand(Command& team, App& app);
void AddIDTeamRequestCommand(Command& team, App& app);
void AddIDTeamDeleteCommand(Command& team, App& app);

// "<label padded to 13 columns><value>\n", the value shown terminal-safe: the field lines of the
// admin verbs' text output.
std::string TeamFieldLine(std::string_view label, std::string_view value);

// Columns separated by "\t" aligned with two blanks of padding; the last cell of a line is not
// padded.
std::string AlignColumns(std::string_view text);

}  // namespace vrelcli
