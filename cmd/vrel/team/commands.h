// The team area's verbs: the handlers of the team verbs, shared by the `vrel id team` tree and the
// everyday `vrel team` front: each takes its options as a record, so neither tree's flags are
// visible to the other.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelcli {

class App;
class Command;

struct TeamInviteOptions {
  std::string team;
  std::string ns;  // --namespace
  bool local = false;
  bool global = false;
};
struct TeamJoinOptions {
  std::string alias;
  std::string address;
};
struct TeamCreateOptions {
  std::string name;
  std::string ns;
  std::string display_name;
  std::string registry;
};
struct TeamRemoveMemberOptions {
  std::string team;
  std::string ns;
  std::string member;
  std::string registry;
};

base::Result<void> RunTeamSwitch(App& app, std::string_view team_id);
base::Result<void> RunTeamList(App& app);
base::Result<void> RunTeamLeave(App& app, std::string_view team_id);
base::Result<void> RunTeamInvite(App& app, const TeamInviteOptions& o);
base::Result<void> RunTeamAcceptInvite(App& app, std::string_view token, const TeamJoinOptions& o);
base::Result<void> RunTeamCreate(App& app, const TeamCreateOptions& o);
base::Result<void> RunTeamRemoveMember(App& app, const TeamRemoveMemberOptions& o);

// The families of the area (rows of the program's table of families): `vrel team`,
// `vrel id team`, `vrel workspace add-worktree`.
void AddTeamCommands(Command& root, App& app);
void AddIDTeamCommands(Command& root, App& app);
void AddWorkspaceAddWorktreeCommand(Command& root, App& app);

// The admin verbs of `vrel id team` (create, add-member, ..., delete) and the signed cloud
// requests, added to the `team` command.
void AddIDTeamAdminCommands(Command& team, App& app);
void AddIDTeamCloudCommands(Command& team, App& app);

// Columns separated by "\t" aligned with two blanks of padding; the last cell of a line is not
// padded.
std::string AlignColumns(std::string_view text);

}  // namespace vrelcli
