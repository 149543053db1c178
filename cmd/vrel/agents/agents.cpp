// `vrel agents`: the obsolete repo-local agent layouts, kept for existing users and scripts.
#include "base/strings.h"
#include "cmd/vrel/agents/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"

namespace vrelcli {

// Defined with each command.
base::Result<void> RunAgentsAdd(App& app, const AgentsFlags& f, Invocation& inv);
base::Result<void> RunAgentsAddWorktree(App& app, const AgentsFlags& f, Invocation& inv);
base::Result<void> RunAgentsRemove(App& app, const AgentsFlags& f, Invocation& inv);

namespace {

void bindProvisionFlags(Command& c, AgentsFlags* f) {
  auto& fl = c.Flags();
  fl.String("agents-dir", &f->agents_dir, "Project-local agents directory to read").default_text =
      "agents";
  fl.String("identity-prefix", &f->identity_prefix,
            "Human-specific prefix for generated global aliases and addresses (default: "
            "TELVO_IDENTITY_PREFIX, TELVO_HUMAN, or USER)");
  fl.String("username", &f->username,
            "Not supported for existing agents layouts; use vrel agents bootstrap --username for "
            "first-time hosted setup, or join with TELVO_API_KEY, --invite-token, "
            "--namespace/--team, or current workspace forwarding");
  fl.String("namespace", &f->ns, "BYOT team namespace domain to create/use");
  fl.String("team", &f->team, "BYOT team name/slug to create/use");
  fl.String("team-display-name", &f->team_display_name,
            "Optional team display name when creating a new BYOT team");
  fl.String("invite-token", &f->invite_token,
            "Team invite token to accept into the first generated agent workspace");
  fl.String("registry", &f->registry, "VRELID registry URL override");
  fl.String("telvo-url", &f->telvo_url,
            "Telvo server base URL to connect each generated agent workspace");
  fl.Bool("dry-run", &f->dry_run,
          "Validate and print the provisioning plan without changing files or team roles");
  fl.Bool("skip-roles", &f->skip_roles, "Do not install the roles bundle");
  fl.Bool("skip-instructions", &f->skip_instructions, "Do not install shared team instructions");
}

}  // namespace

void AddAgentsCommands(Command& root, App& app) {
  auto* f = root.Make<AgentsFlags>();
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

  auto& boot = agents.AddCommand(
      "bootstrap <template>",
      "Obsolete compatibility: bootstrap repo-local agents from a template repository");
  boot.long_help =
      "Obsolete compatibility: bootstrap repo-local agents from a template repository.\n\nThis "
      "command composes template, filesystem, team, identity, role, instruction,\nand optional "
      "git-worktree mutations. It is preserved for existing bootstrap-era\nlayouts, but new "
      "setup flows should prefer explicit primitives and resource\npacks.\n\n\nThe template "
      "repository is convention-first:\n\n  docs/                  shared team/project "
      "instructions\n  roles/                 role playbooks installed with vrel roles set\n  "
      "home/<responsibility>/AGENTS.md\n  team.yaml              maps agent responsibility dirs "
      "to vrel role names\n\nteam.yaml supplies the parts that cannot be inferred safely: role "
      "bundle\nmetadata, each agent responsibility's role_name, work binding, identity scope,\n"
      "and optional naming policy. Agent directory names are responsibilities (for\nexample "
      "coordinator, implementation, or review), not fixed human/agent names.\n\nBy default "
      "bootstrap runs in the current project git repo and creates an\nagents/ convention "
      "directory:\n\n  agents/home/<responsibility>/      agent homes; run Codex/Claude from "
      "here\n  agents/worktrees/<worktree-name>/  generated git worktrees for worktree agents\n\n"
      "Use --agents-dir to choose a different project-local convention directory.\nPassing "
      "--work-directory or --work-repo-url selects the legacy out-of-repo mode.\n\nBootstrap "
      "allocates per-human aliases and global addresses from the template\nnaming policy. If the "
      "layout uses {user}, pass --identity-prefix or set\nTELVO_IDENTITY_PREFIX, TELVO_HUMAN, or "
      "USER before running non-interactively.\nPass --ask-for-agent-names only when you want an "
      "interactive prompt to override\ngenerated display names before provisioning.";
  boot.args = ExactArgs(1);
  {
    auto& fl = boot.Flags();
    fl.String("home-root", &f->home_root,
              "Legacy mode: directory where agent workspaces are created (default: "
              "<template-dir>/agents)");
    fl.String("agents-dir", &f->agents_dir,
              "Project-local directory to create for in-repo bootstrap output")
        .default_text = "agents";
    fl.String("work-directory", &f->work_directory,
              "Legacy mode: directory symlinked into each agent workspace as ./work (mutually "
              "exclusive with --work-repo-url)");
    fl.String("work-repo-url", &f->work_repo_url,
              "Legacy mode: git URL or local repo path to clone into "
              "<template-dir>/worktrees/<derived-name> (mutually exclusive with --work-directory)");
    fl.String("work-repo", &f->work_repo,
              "Deprecated alias for --work-directory (kept for one release cycle)")
        .hidden = true;
    fl.String("template-cache-dir", &f->template_cache_dir,
              "Directory where remote templates are cloned (compatibility override; in-repo mode "
              "defaults to a temporary checkout)");
    fl.Bool("refresh-template", &f->refresh_template,
            "Re-clone the template into the destination directory before using it");
    fl.Bool("fork", &f->fork,
            "Fork the template repository with gh and clone the fork into the destination "
            "directory");
    fl.String("username", &f->username,
              "Hosted onboarding username to create/use (prompts when omitted and onboarding is "
              "used)");
    fl.String("identity-prefix", &f->identity_prefix,
              "Human-specific prefix for generated global aliases and addresses (default: "
              "TELVO_IDENTITY_PREFIX, TELVO_HUMAN, or USER)");
    fl.String("namespace", &f->ns,
              "BYOT team namespace domain to create/use (required for one-step BYOT agents "
              "bootstrap)");
    fl.String("team", &f->team,
              "BYOT team name/slug to create/use (required for one-step BYOT agents bootstrap)");
    fl.String("team-display-name", &f->team_display_name,
              "Optional team display name when creating a new BYOT team");
    fl.String("invite-token", &f->invite_token,
              "Team invite token to accept into the first generated agent workspace");
    fl.String("registry", &f->registry, "VRELID registry URL override");
    fl.String("telvo-url", &f->telvo_url,
              "Telvo server base URL to connect each generated agent workspace");
    fl.Bool("dry-run", &f->dry_run,
            "Validate and print the bootstrap plan without changing files or team roles");
    fl.Bool("layout-only", &f->bootstrap_layout_only,
            "Only create the shared agents layout; do not create identities, team memberships, "
            "roles, or instructions");
    fl.Bool("yes", &f->yes,
            "Deprecated no-op; template naming policy is used unless --ask-for-agent-names is set")
        .hidden = true;
    fl.Bool("ask-for-agent-names", &f->ask_for_agent_names,
            "Prompt for generated display names instead of using template responsibilities");
    fl.Bool("skip-roles", &f->skip_roles, "Do not install the roles bundle");
    fl.Bool("skip-instructions", &f->skip_instructions, "Do not install shared team instructions");
  }
  boot.run = [&app, f](Invocation& inv) { return RunTeamBootstrap(app, *f, inv); };

  auto& plan = agents.AddCommand(
      "plan", "Compatibility: plan bootstrap-era repo-local agent names and paths");
  plan.long_help =
      "Plan repo-local agent names and paths.\n\nFor BYOT planning with --namespace/--team, vrel "
      "agents plan contacts the VRELID\nregistry to fail closed on existing team aliases and "
      "namespace addresses.";
  plan.args = NoArgs();
  bindProvisionFlags(plan, f);
  plan.run = [&app, f](Invocation&) { return RunAgentsPlan(app, *f); };

  auto& prov = agents.AddCommand(
      "provision", "Obsolete compatibility: provision identities for an existing agents layout");
  prov.args = NoArgs();
  bindProvisionFlags(prov, f);
  prov.run = [&app, f](Invocation&) { return RunAgentsProvision(app, *f); };

  auto& add = agents.AddCommand(
      "add <responsibility>", "Obsolete compatibility: add a responsibility to the agents layout");
  add.args = ExactArgs(1);
  bindProvisionFlags(add, f);
  add.Flags().Bool("local", &f->local, "Add a local team-scoped agent identity (default)");
  add.Flags().Bool("global", &f->global, "Add a global VRELID identity/address-backed agent");
  add.Flags().String("role", &f->role,
                     "Role name to bind this responsibility to (default: responsibility)");
  add.Flags().Bool("layout-only", &f->add_layout_only,
                   "Only update the shared agents layout; do not create local identity state");
  add.run = [&app, f](Invocation& inv) { return RunAgentsAdd(app, *f, inv); };

  auto& wt = agents.AddCommand("add-worktree [role]",
                               "Obsolete compatibility: create a repo-local git worktree agent");
  wt.args = RangeArgs(0, 1);
  wt.Flags()
      .String("agents-dir", &f->agents_dir, "Project-local agents directory to read")
      .default_text = "agents";
  wt.Flags().Bool("dry-run", &f->dry_run,
                  "Validate and print the worktree plan without changing files or team state");
  wt.Flags().String("role", &f->role, "Existing team role for the new worktree agent");
  wt.Flags().String("alias", &f->alias, "Override the default generated alias/worktree name");
  wt.run = [&app, f](Invocation& inv) { return RunAgentsAddWorktree(app, *f, inv); };

  auto& rm = agents.AddCommand(
      "remove <responsibility>",
      "Compatibility: remove or deprovision a bootstrap-era agent responsibility");
  rm.args = ExactArgs(1);
  rm.Flags().Bool(
      "dry-run", &f->dry_run,
      "Show the remove/deprovision plan without mutating local, git, or registry state");
  rm.Flags().Bool("deprovision-local", &f->deprovision_local,
                  "Revoke this local agent membership where authority is available, move aside "
                  "local .vrel state, and remove generated worktree checkout");
  rm.Flags().Bool("remove-layout", &f->remove_layout,
                  "Remove the shared responsibility from agents/team.yaml and move aside generated "
                  "home source files");
  rm.Flags().Bool("delete-global-address", &f->delete_global_address,
                  "Also delete the global namespace address after membership revocation; "
                  "preserves global addresses by default");
  rm.run = [&app, f](Invocation& inv) { return RunAgentsRemove(app, *f, inv); };
}

}  // namespace vrelcli
