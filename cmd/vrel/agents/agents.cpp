// `vrel agents`: the obsolete repo-local agent layouts, kept for existing users and scripts.
#include "cmd/vrel/agents/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/setup/init_flows.h"

namespace vrelcli {

using workspace::AgentsOptions;

// The returned callable holds `app` by reference, so it must not outlive it. AgentsRuntimeOptions
// stores one as the progress sink, and add-worktree passes another to CreateAgentsGitWorktree for
// git's output; both therefore write to the app's error stream and leave standard output to the
// command's result.
workspace::GitOutput AgentsErrOutput(App& app) {
  return [&app](std::string_view text) { app.Err().Write(text); };
}

// Works on a copy: the parsed flags stay as they were, and what depends on the running app
// (selection, terminal, JSON mode, callbacks) is filled in here. RunAgentsAddWorktree calls this
// first and reads only the copy, since fields such as `selection`, which the anchor lookup needs,
// are not set by its flags.
workspace::AgentsOptions AgentsRuntimeOptions(App& app, const workspace::AgentsOptions& flags) {
  workspace::AgentsOptions o = flags;
  o.selection = SelectionOptionsOf(app);
  // `is_tty` may be unset, so it is tested before it is called; unset counts as not interactive.
  o.interactive = app.is_tty && app.is_tty();
  o.quiet = app.json;
  o.progress = AgentsErrOutput(app);
  // Lets workspace code start the guided onboarding without depending on the command layer. The
  // wizard's error is passed on through TRY; on success its result is dropped, so the caller
  // learns only that it succeeded. The lambda keeps a reference to `app`, so the options must not
  // outlive it.
  o.hosted_onboarding = [&app](const workspace::AgentsHostedOnboarding& h) -> base::Result<void> {
    GuidedOnboardingOptions g;
    g.working_dir = h.working_dir;
    g.service_url = h.service_url;
    g.registry_url = h.registry_url;
    g.username = h.username;
    g.alias = h.alias;
    g.role_name = h.role_name;
    g.global = h.global;
    // Fixed here for every hosted onboarding, unlike the other settings, which are copied from the
    // request `h`.
    g.do_not_touch_agents_md = true;
    g.non_interactive = h.non_interactive;
    TRY(ExecuteGuidedOnboardingWizard(app, g));
    return {};
  };
  return o;
}

void BindAgentsIdentityPrefixFlag(Command& c, AgentsOptions* f) {
  c.Flags().String("identity-prefix", &f->identity_prefix,
                   "Human-specific prefix for generated global aliases and addresses (default: "
                   "TELVO_IDENTITY_PREFIX, TELVO_HUMAN, or USER)");
}

// `bootstrap` changes only the help text of --namespace and --team, which says there that they are
// required for one-step use. Both branches bind the same fields, and nothing here enforces the
// requirement.
void BindAgentsTeamSourceFlags(Command& c, AgentsOptions* f, bool bootstrap) {
  auto& fl = c.Flags();
  if (bootstrap) {
    fl.String("namespace", &f->ns,
              "BYOT team namespace domain to create/use (required for one-step BYOT agents "
              "bootstrap)");
    fl.String("team", &f->team,
              "BYOT team name/slug to create/use (required for one-step BYOT agents bootstrap)");
  } else {
    fl.String("namespace", &f->ns, "BYOT team namespace domain to create/use");
    fl.String("team", &f->team, "BYOT team name/slug to create/use");
  }
  fl.String("team-display-name", &f->team_display_name,
            "Optional team display name when creating a new BYOT team");
  fl.String("invite-token", &f->invite_token,
            "Team invite token to accept into the first generated agent workspace");
  fl.String("registry", &f->registry, "VRELID registry URL override");
  fl.String("telvo-url", &f->telvo_url,
            "Telvo server base URL to connect each generated agent workspace");
}

void BindAgentsInstallFlags(Command& c, AgentsOptions* f) {
  c.Flags().Bool("skip-roles", &f->skip_roles, "Do not install the roles bundle");
  c.Flags().Bool("skip-instructions", &f->skip_instructions,
                 "Do not install shared team instructions");
}

void BindAgentsProvisionFlags(Command& c, AgentsOptions* f) {
  auto& fl = c.Flags();
  // Sets the flag's `default_text`, not `f->agents_dir`. add-worktree declares this flag itself
  // with the same text, so change both together.
  fl.String("agents-dir", &f->agents_dir, "Project-local agents directory to read").default_text =
      "agents";
  BindAgentsIdentityPrefixFlag(c, f);
  fl.String("username", &f->username,
            "Not supported for existing agents layouts; use vrel agents bootstrap --username for "
            "first-time hosted setup, or join with TELVO_API_KEY, --invite-token, "
            "--namespace/--team, or current workspace forwarding");
  BindAgentsTeamSourceFlags(c, f, /*bootstrap=*/false);
  fl.Bool("dry-run", &f->dry_run,
          "Validate and print the provisioning plan without changing files or team roles");
  BindAgentsInstallFlags(c, f);
}

void AddAgentsCommands(Command& root, App& app) {
  // One options object is shared by all six subcommands, whose flags write into it through this
  // pointer. The add-worktree handler dereferences the pointer only when it runs, after parsing,
  // so the object has to live as long as the command tree.
  auto* f = root.Make<AgentsOptions>();
  auto& agents = root.AddCommand(
      "agents", "Obsolete compatibility for repo-local agent layouts and provisioning");
  agents.group_id = "obsolete";
  agents.long_help =
      "Obsolete compatibility for repo-local agent layouts and provisioning.\n\nThe agents "
      "command family manages the bootstrap-era project-local agents/\nconvention: shared "
      "layout, agent homes, worktree-bound agents, and per-agent\nworkspace provisioning. It is "
      "kept for existing users and scripts, but it is no\nlonger the product center for new "
      "setup flows.\n\nFor new teams, prefer explicit team/identity/workspace primitives plus "
      "skills\nand resource packs. In particular, use invite/join/connect primitives for\n"
      "membership and normal git/filesystem operations for worktrees/resources.\n\nRun vrel "
      "agents commands from the customer project repo root unless a subcommand\nexplicitly says "
      "otherwise. The repo root itself is not an vrel identity; generated\nagent homes live "
      "under agents/home/<responsibility>.";

  AddAgentsBootstrapCommand(agents, app, f);
  AddAgentsPlanCommand(agents, app, f);
  AddAgentsProvisionCommand(agents, app, f);
  AddAgentsAddCommand(agents, app, f);
  AddAgentsAddWorktreeCommand(agents, app, f);
  AddAgentsRemoveCommand(agents, app, f);
}

}  // namespace vrelcli
