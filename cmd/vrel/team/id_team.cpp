// `vrel id team`: the family of team membership and the admin verbs, and `vrel id cert`. Each
// verb's code is in its own file.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/team/commands.h"
#include "vrelconfig/layout.h"

namespace vrelcli {

namespace {

// Builds the `vrel id team` commands and `vrel id cert show`. It finds or makes the `id` group,
// hangs the team command under it, and gives each membership verb its arguments, flags and a
// closure that forwards to a Run handler. Verbs with flags have an options record that the flags
// fill and the closure dereferences at run time; the handlers take it by value and so work on a
// copy. The admin verbs are added to the same team command by AddIDTeamAdminCommands.
constexpr std::string_view kIDTeamLong =
    "Team membership plus protocol/admin certificate operations.\n\nEveryday hosted setup "
    "normally uses invite and accept-invite. Controller-backed\ncommands such as create, "
    "add-member, remove-member, register, import-request,\ncleanup-cloud, and delete are "
    "protocol/admin primitives for BYOT, controller\nholders, service projection, or "
    "diagnostics.";

// A function and not a constant like kIDTeamLong because the state directory's name is formatted
// in from vrelconfig. The whole text is a format string, so a literal brace added to it must be
// doubled; angle brackets as in <domain>/<name> need nothing.
std::string acceptInviteLong() {
  return fmt::format(
      "Accept a team invite and receive a membership certificate.\n\n"
      "Hosted invite tokens are redeemed through the cloud: they generate a fresh local identity\n"
      "and refuse to overwrite an existing {} identity in the target directory. After\n"
      "accepting, run `vrel init` in that directory to connect the workspace. A hosted invite\n"
      "accepted with --address <domain>/<name> creates a fresh self-custodial global identity for\n"
      "that address, registers it through the service and installs the hosted team certificate.\n\n"
      "Local-controller invite tokens are same-machine helpers: they need the local invite record\n"
      "and the local team controller key, and local-controller global invites need an existing\n"
      "global identity plus --address. Cross-machine BYOT joins use `vrel id team request`, then\n"
      "the controller runs `vrel id team add-member`, then `vrel id team fetch-cert` installs the\n"
      "certificate on the joining machine.",
      vrelconfig::kStateDirName);
}

// The `id` group, created here when the identity family has not made it yet; either way it
// ends up with the same help text and group.
Command& idGroup(Command& root) {
  Command& id =
      root.GetOrAddCommand("id", "Identity lifecycle, registry, settings, and key management");
  // Only an empty group is filled in, so a group that is already set on the command is kept.
  if (id.group_id.empty()) id.group_id = "identity";
  return id;
}

}  // namespace

void AddIDTeamCommands(Command& root, App& app) {
  Command& id = idGroup(root);
  Command& team =
      id.AddCommand("team", "Team membership plus protocol/admin certificate operations");
  team.long_help = std::string(kIDTeamLong);

  // The record comes from root.Make, and the flags and the closure share its address. Parsing
  // happens after this function returns, so a local variable would be gone by then.
  auto* inv = root.Make<workspace::TeamInviteOptions>();
  auto& invite = team.AddCommand("invite", "Generate an invite token for a team");
  invite.long_help =
      "Generate an invite token for a team.\n\nDefaults to the active local team when --team and "
      "--namespace are omitted.\nInvites create local workspace members unless --global is set. "
      "Hosted teams use cloud\ninvite authority; local-controller teams use the local team "
      "controller key.";
  invite.Flags().String("team", &inv->team, "Team name");
  invite.Flags().String("namespace", &inv->ns, "Namespace domain");
  invite.Flags().Bool("local", &inv->local, "Create local workspace member invite (default)");
  invite.Flags().Bool("global", &inv->global, "Create global member invite");
  // The old spellings write to the same booleans as --local and --global, so RunTeamInvite cannot
  // tell which was used. They are hidden from help but still accepted.
  invite.Flags().Bool("ephemeral", &inv->local, "Compatibility alias for --local").hidden = true;
  invite.Flags().Bool("persistent", &inv->global, "Compatibility alias for --global").hidden = true;
  invite.run = [&app, inv](Invocation&) { return RunTeamInvite(app, *inv); };

  auto* acc = root.Make<workspace::TeamJoinOptions>();
  auto& accept = team.AddCommand("accept-invite <token>",
                                 "Accept a team invite and receive a membership certificate");
  accept.long_help = acceptInviteLong();
  // The closure below reads i.args[0] without a check and relies on this exact count. Allowing
  // zero arguments would need a test there.
  accept.args = ExactArgs(1);
  accept.Flags().String("alias", &acc->alias,
                        "Alias for the accepting agent (defaults to identity name)");
  accept.Flags().String("address", &acc->address,
                        "Registered address to place in the global member certificate");
  // Only alias and address come from flags here; RunTeamAcceptInvite fills in the directory and
  // the token on its copy.
  accept.run = [&app, acc](Invocation& i) { return RunTeamAcceptInvite(app, i.args[0], *acc); };

  // A second record of the same type, kept apart from acc so that the flags of `add` and
  // `accept-invite` never write to the same fields.
  auto* add_opts = root.Make<workspace::TeamJoinOptions>();
  auto& add = team.AddCommand("add <invite-token>", "Join another team with the current identity");
  add.args = ExactArgs(1);
  add.Flags().String("alias", &add_opts->alias,
                     "Alias for the added team membership (defaults to the current identity name)");
  add.Flags().String("address", &add_opts->address,
                     "Registered address to place in the global member certificate");
  add.run = [&app, add_opts](Invocation& i) { return RunTeamAdd(app, i.args[0], *add_opts); };

  auto& sw = team.AddCommand("switch <team_id>", "Switch the active team for this identity");
  // As with the token above, the exact count is what makes i.args[0] valid in the closure.
  sw.args = ExactArgs(1);
  sw.run = [&app](Invocation& i) { return RunTeamSwitch(app, i.args[0]); };

  auto& list = team.AddCommand("list", "List team memberships for this identity");
  list.run = [&app](Invocation&) { return RunTeamList(app); };

  auto& leave = team.AddCommand("leave <team_id>", "Remove a team membership from this identity");
  leave.args = ExactArgs(1);
  leave.run = [&app](Invocation& i) { return RunTeamLeave(app, i.args[0]); };

  // Passing team and not root makes the admin verbs children of `id team`, next to the membership
  // verbs.
  AddIDTeamAdminCommands(team, app);

  // Added to id and not to team, so the path is `vrel id cert show`, a sibling of `vrel id team`.
  Command& cert = id.AddCommand("cert", "Team certificate operations");
  auto& show = cert.AddCommand("show", "Show the current team certificate");
  show.run = [&app](Invocation&) { return RunCertShow(app); };
}

}  // namespace vrelcli
