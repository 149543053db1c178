// `vrel team`: the everyday front of the team verbs. Each verb fills the options of a
// `vrel id team` handler and runs it; only hosted `create` and the team-id mapping of `invite`
// and `remove-agent` are its own.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/team/commands.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_state.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "workspace/onboarding_urls.h"

namespace vrelcli {

namespace {

using ojson = nlohmann::ordered_json;

// Puts short team commands in front of the handlers that do the work, turning everyday arguments
// into the options those handlers take. AddTeamCommands allocates the option structs, binds flags
// to their fields and captures the pointers in run callbacks, so parsing must have filled them
// before a callback runs. Where a canonical team ID is given, ParseTeamID splits it into the name
// and domain the handlers expect. Hosted creation makes no team here: it prints where to go next.
struct humanCreateOptions {
  bool byot = false;
  std::string name, ns, display_name, service, registry;
};

// With --byot the name, namespace, display name and registry go to RunTeamCreate by position, so
// their order must match its options struct. Without it the function resolves a dashboard URL and
// prints guidance, and neither --name nor --display-name has any effect on that output.
base::Result<void> runTeamHumanCreate(App& app, const humanCreateOptions& o) {
  if (o.byot) return RunTeamCreate(app, {o.name, o.ns, o.display_name, o.registry});
  // These two flags have a meaning only for BYOT, so they are refused rather than dropped
  // silently, which would leave the user believing a team was made under that namespace.
  if (!base::IsBlank(o.ns) || !base::IsBlank(o.registry)) {
    return base::Fail(NewCLIError(
        2,
        "hosted team creation does not use --namespace or --registry; pass --byot to create a "
        "customer-controlled VRELID team"));
  }
  workspace::ServiceURLs urls =
      TRY(workspace::ResolveOnboardingServiceURLs(SelectionOptionsOf(app), o.service));
  // The first non-blank URL wins: onboarding, then service, then the built-in default. The default
  // covers blank results only; an error from the resolver has already returned above.
  std::string dashboard = base::Trimmed(urls.onboarding);
  if (dashboard.empty()) dashboard = base::Trimmed(urls.service);
  if (dashboard.empty()) dashboard = std::string(vrelid::kDefaultHostedURL);
  // JSON callers must look at the status: dashboard_required comes with a successful return
  // although no team exists yet.
  if (app.json) {
    PrintJSON(app, ojson{{"dashboard_url", dashboard},
                         {"mode", "hosted"},
                         {"next_steps",
                          {"Create the hosted team in the dashboard",
                           "Run vrel team invite from a team workspace or use the dashboard "
                           "invite flow"}},
                         {"status", "dashboard_required"}});
    return {};
  }
  app.Out().Write("Hosted team creation is dashboard-first in this release.\n");
  app.Out().Write(fmt::format("Open: {}\n\n", SafeTerminalLine(dashboard)));
  app.Out().Write(
      "After the team exists, invite agents with `vrel team invite` or the dashboard invite "
      "flow.\n");
  app.Out().Write(
      "For customer-controlled BYOT teams, run `vrel team create --byot --name <team> "
      "--namespace <domain>`.\n");
  return {};
}

// Finds the team for a command run without --team-id. The saved active team comes first and the
// resolved selection second; a source that fails to load or holds a blank ID is passed over, so
// the user sees the error about --team-id and not the load failure.
base::Result<std::string> activeTeamIDForHumanTeamCommand(App& app) {
  std::string dir = TRY(vrelconfig::CurrentDir());
  if (auto state = vrelconfig::LoadTeamState(dir); state && !base::IsBlank(state->active_team)) {
    return base::Trimmed(state->active_team);
  }
  // Reached when the team state cannot be read or names no active team, for example in a directory
  // where only the selection knows the team.
  if (auto sel = ResolveSelectionForDir(app, dir); sel && !base::IsBlank(sel->team_id)) {
    return base::Trimmed(sel->team_id);
  }
  return base::Fail(
      NewCLIError(2, "--team-id is required when no active team is selected in this workspace"));
}

struct humanInviteOptions {
  std::string team_id;
  bool local = false;
  bool global = false;
};

// Maps --team-id to the separate name and namespace that RunTeamInvite takes. For example,
// dev:example.com becomes team dev and ns example.com. The local and global switches are copied as
// given, and no conflict between them is checked here.
base::Result<void> runHumanInvite(App& app, const humanInviteOptions& o) {
  workspace::TeamInviteOptions inv;
  inv.local = o.local;
  inv.global = o.global;
  std::string team_id = base::Trimmed(o.team_id);
  // With no ID both fields stay empty and the choice of team is left to RunTeamInvite; a malformed
  // ID fails before any invite is attempted.
  if (!team_id.empty()) {
    vrelid::TeamIDParts parts = TRY(vrelid::ParseTeamID(team_id));
    inv.team = parts.name;
    inv.ns = parts.domain;
  }
  return RunTeamInvite(app, inv);
}

struct humanRemoveOptions {
  std::string team_id;
  std::string registry;
};

// Unlike invite, this settles the team itself, because the options passed on need a name and a
// domain. An explicit --team-id skips the active-team lookup, and both sources go through the same
// ParseTeamID check.
base::Result<void> runTeamHumanRemoveAgent(App& app, std::string_view member,
                                           const humanRemoveOptions& o) {
  std::string team_id = base::Trimmed(o.team_id);
  if (team_id.empty()) team_id = TRY(activeTeamIDForHumanTeamCommand(app));
  vrelid::TeamIDParts parts = TRY(vrelid::ParseTeamID(team_id));
  // The values are positional and must follow the field order of the options struct. The last one
  // stays empty because RunTeamRemoveMember fills in the directory.
  return RunTeamRemoveMember(app,
                             {parts.name, parts.domain, base::Trimmed(member), o.registry, ""});
}

}  // namespace

// The callbacks hold app by reference and the option structs by pointer, so both must outlive the
// command tree. Structs come from root.Make rather than the stack because this function returns
// long before a callback runs.
void AddTeamCommands(Command& root, App& app) {
  auto& team = root.AddCommand(
      "team", "Everyday teams: create, invite, join, list, switch, leave, remove-agent");
  team.group_id = "identity";
  team.long_help =
      "Everyday team membership commands.\n\nUse these commands for the normal hosted "
      "invite/join membership flow and for\nchecking or switching this identity's installed team "
      "memberships. Protocol/admin\ncontroller operations remain under `vrel id team`.";

  auto* co = root.Make<humanCreateOptions>();
  auto& create =
      team.AddCommand("create", "Create a team or get the hosted create-team entrypoint");
  create.long_help =
      "Create a team or get the hosted create-team entrypoint.\n\nHosted team creation is "
      "dashboard-first in this release because it depends on\nthe signed-in human account and "
      "organization. Customer-controlled BYOT teams\ncan be created from the CLI by passing "
      "--byot with --name and --namespace.";
  create.args = NoArgs();
  create.Flags().Bool(
      "byot", &co->byot,
      "Create a customer-controlled VRELID team with local namespace controller authority");
  create.Flags().String("name", &co->name, "Team name");
  create.Flags().String("namespace", &co->ns, "Namespace domain for --byot");
  create.Flags().String("display-name", &co->display_name, "Team display name");
  create.Flags().String("service", &co->service, "Hosted service URL for dashboard guidance");
  create.Flags().String("registry", &co->registry, "Registry origin override for --byot");
  create.run = [&app, co](Invocation&) { return runTeamHumanCreate(app, *co); };

  auto* io = root.Make<humanInviteOptions>();
  auto& invite = team.AddCommand("invite", "Invite an agent or workspace to the active team");
  invite.long_help =
      "Invite an agent or workspace to the active team.\n\nThis is the everyday add-agent "
      "entrypoint. It creates an invite token using\nthe current team's authority, then the "
      "joining workspace runs `vrel team join <token>`.";
  invite.args = NoArgs();
  invite.Flags().String("team-id", &io->team_id,
                        "Canonical team id (<name>:<namespace>) to invite from (defaults to "
                        "active team)");
  invite.Flags().Bool("local", &io->local, "Create local workspace member invite (default)");
  invite.Flags().Bool("global", &io->global, "Create global member invite");
  invite.run = [&app, io](Invocation&) { return runHumanInvite(app, *io); };

  auto* jo = root.Make<workspace::TeamJoinOptions>();
  auto& join = team.AddCommand("join <invite-token>", "Join a team from an invite token");
  join.long_help = fmt::format(
      "Join a team from an invite token.\n\nRun this in a clean target directory. It refuses to "
      "overwrite an existing\n{} identity/key. After joining, run `vrel init` if the output "
      "says the\nworkspace still needs to be connected to the service.",
      vrelconfig::kStateDirName);
  // The exact count is what lets the callback read args[0] without a check of its own; switch,
  // leave and remove-agent rely on the same rule.
  join.args = ExactArgs(1);
  join.Flags().String("alias", &jo->alias,
                      "Alias for the accepting agent (defaults to identity name)");
  join.Flags().String("address", &jo->address,
                      "Registered address to place in the global member certificate");
  join.run = [&app, jo](Invocation& i) { return RunTeamAcceptInvite(app, i.args[0], *jo); };

  auto& list = team.AddCommand("list", "List team memberships for this identity");
  list.run = [&app](Invocation&) { return RunTeamList(app); };

  auto& sw = team.AddCommand("switch <team_id>", "Switch the active team for this identity");
  sw.args = ExactArgs(1);
  sw.run = [&app](Invocation& i) { return RunTeamSwitch(app, i.args[0]); };

  auto& leave = team.AddCommand("leave <team_id>", "Remove a team membership from this identity");
  leave.args = ExactArgs(1);
  leave.run = [&app](Invocation& i) { return RunTeamLeave(app, i.args[0]); };

  auto* ro = root.Make<humanRemoveOptions>();
  auto& remove = team.AddCommand("remove-agent <alias|member-address>",
                                 "Remove an agent from a customer-controlled team");
  remove.long_help =
      "Remove an agent from a customer-controlled team.\n\nThis everyday verb maps to the "
      "BYOT/controller-backed certificate revocation\nprimitive. The agent is named by its "
      "alias in the team (alice) or by its address\n(example.com/alice). Hosted teams keep "
      "controller "
      "authority in cloud; use the hosted\ndashboard removal flow there until hosted CLI removal "
      "is added.";
  remove.args = ExactArgs(1);
  remove.Flags().String("team-id", &ro->team_id,
                        "Canonical team id (<name>:<namespace>) to remove from (defaults to "
                        "active team)");
  remove.Flags().String("registry", &ro->registry, "Registry origin override");
  // The positional argument may be an alias or a full address; it is passed on trimmed, without
  // telling the two apart here.
  remove.run = [&app, ro](Invocation& i) { return runTeamHumanRemoveAgent(app, i.args[0], *ro); };
}

}  // namespace vrelcli
