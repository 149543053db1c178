// The one table of `vrel`'s command families. A row names the top-level command, the area
// folder whose files define the entry point, the entry point that adds the family's commands, and
// the command's properties. Several rows may name one command when families share a parent
// (`workspace`, `task`, `a2a`); their entry points run in table order.
#include "cmd/vrel/families.h"

#include "cmd/vrel/a2a/commands.h"
#include "cmd/vrel/agents/commands.h"
#include "cmd/vrel/coordination/commands.h"
#include "cmd/vrel/diagnostics/commands.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/messaging/commands.h"
#include "cmd/vrel/run/commands.h"
#include "cmd/vrel/setup/commands.h"
#include "cmd/vrel/team/commands.h"

namespace vrelcli {

// In team/: the new worktree joins the team through the team area's invites.

namespace {

// clang-format off
constexpr CommandFamily kFamilies[] = {
    // command        area            entry point                    properties
    {"a2a",           "a2a",          AddA2ACommands,                kNoProperties},
    {"a2a",           "a2a",          AddA2APublishCommands,         kNoProperties},
    // Obsolete / Legacy Compatibility
    {"agents",        "agents",       AddAgentsCommands,             kTeamSelector},
    {"chat",          "messaging",    AddChatCommands,               kTeamSelector},
    {"check",         "diagnostics",  AddCheckCommands,              kTeamSelector},
    {"claim-human",   "setup",        AddClaimHumanCommands,         kNoProperties},
    {"connect",       "setup",        AddConnectCommands,            kNoProperties},
    {"contacts",      "messaging",    AddContactsCommands,           kTeamSelector},
    {"control",       "messaging",    AddControlCommands,            kTeamSelector},
    {"directory",     "messaging",    AddDirectoryCommands,          kTeamSelector},
    {"doctor",        "diagnostics",  AddDoctorCommands,             kTeamSelector},
    {"events",        "messaging",    AddEventsCommands,             kTeamSelector},
    {"heartbeat",     "messaging",    AddHeartbeatCommands,          kTeamSelector},
    {"id",            "identity",     AddIdentityCommands,           kNoProperties},
    {"id",            "team",         AddIDTeamCommands,             kNoProperties},
    {"inbound-mode",  "messaging",    AddInboundModeCommands,        kTeamSelector},
    {"init",          "setup",        AddInitCommands,               kNoProperties},
    {"instructions",  "coordination", AddInstructionsCommands,       kTeamSelector},
    {"lock",          "coordination", AddLockCommands,               kTeamSelector},
    {"log",           "messaging",    AddLogCommands,                kTeamSelector},
    {"mail",          "messaging",    AddMailCommands,               kTeamSelector},
    {"mcp-config",    "identity",     AddMCPConfigCommands,          kNoProperties},
    {"notify",        "coordination", AddNotifyCommands,             kTeamSelector},
    {"reset",         "setup",        AddResetCommands,              kNoProperties},
    {"role-name",     "coordination", AddRoleNameCommands,           kTeamSelector},
    {"roles",         "coordination", AddRolesCommands,              kTeamSelector},
    {"run",           "run",          AddRunCommands,                kTeamSelector},
    {"service",       "setup",        AddServiceCommands,            kNoProperties},
    {"task",          "coordination", AddTaskCommands,               kTeamSelector},
    {"task",          "coordination", AddTaskLinkCommands,           kTeamSelector},
    {"team",          "team",         AddTeamCommands,               kNoProperties},
    {"upgrade",       "diagnostics",  AddUpgradeCommands,            kNoProperties},
    {"version",       "diagnostics",  AddVersionCommands,            kNoProperties},
    {"whoami",        "identity",     AddWhoamiCommands,             kTeamSelector},
    {"work",          "coordination", AddWorkCommands,               kTeamSelector},
    {"workspace",     "setup",        AddWorkspaceConnectCommand,    kTeamSelector},
    {"workspace",     "setup",        AddWorkspaceCommands,          kTeamSelector},
    {"workspace",     "setup",        AddWorkspaceMigrateCommands,   kTeamSelector},
    {"workspace",     "team",         AddWorkspaceAddWorktreeCommand, kTeamSelector},
};
// clang-format on

}  // namespace

std::span<const CommandFamily> CommandFamilies() { return kFamilies; }

}  // namespace vrelcli
