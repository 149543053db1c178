// `vrel agents bootstrap <template>`: a team of agents laid out from a team template, in the
// current repository (or, in the legacy mode, beside the template), each agent given an identity
// in one team.
#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/repo_write.h"
#include "base/state_dirs.h"
#include "base/strings.h"
#include "cmd/vrel/agents/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/setup/init_flows.h"
#include "workspace/agent_add.h"
#include "workspace/agent_setup_record.h"
#include "workspace/agent_template_source.h"
#include "workspace/onboarding_urls.h"

namespace vrelcli {

using workspace::AgentsLayoutLockGuard;
using workspace::AgentsNamingInputFromBootstrapPlans;
using workspace::AgentsOptions;
using workspace::AgentsProvisionCheck;
using workspace::AgentsRootMadeByRecordedBootstrap;
using workspace::AgentsSetupRecord;
using workspace::ApplyAgentsNamingPlanToBootstrapPlans;
using workspace::ApplyInRepoBootstrapWorkBindings;
using workspace::ApplyRecordedAgentNames;
using workspace::BootstrapTeamAndInitAgentDirs;
using workspace::BuildAgentsNamingPlan;
using workspace::BuildTeamBootstrapPlans;
using workspace::CaptureGitignore;
using workspace::CheckAgentsRootFree;
using workspace::CreateInRepoBootstrapWorktrees;
using workspace::DiscoverOnboardingServiceURLs;
using workspace::EnsureInRepoBootstrapGitignore;
using workspace::EnsureTeamBootstrapWorkRepoReady;
using workspace::EnsureTeamBootstrapWorktreesGitIgnored;
using workspace::InRepoBootstrapRollbackState;
using workspace::IsRecordedLegacyHome;
using workspace::LayoutFlags;
using workspace::LegacyBootstrapHome;
using workspace::LoadAgentsSetupRecord;
using workspace::LoadLegacyBootstrapHomes;
using workspace::LoadTeamBootstrapSpec;
using workspace::LockAgentsLayout;
using workspace::MaterializeTeamBootstrapAgent;
using workspace::PlannedInitCommands;
using workspace::PrepareInRepoBootstrapAgentsDir;
using workspace::RecordAgentNames;
using workspace::RecordAgentsRootMade;
using workspace::RecordLegacyBootstrapHomes;
using workspace::RefuseTemplateRuntimeState;
using workspace::RefuseTemplateTreeLinks;
using workspace::RemoveAgentsSetupRecord;
using workspace::ResolveAgentsIdentityPrefix;
using workspace::ResolveTeamBootstrapLayoutPreflight;
using workspace::ResolveTeamBootstrapSource;
using workspace::ResolveTeamBootstrapTemplate;
using workspace::ResolveTeamBootstrapWorkDirectoryAndRepoURL;
using workspace::SaveAgentsSetupRecord;
using workspace::TeamBootstrapAgentPlan;
using workspace::TeamBootstrapAgentPlanJSON;
using workspace::TeamBootstrapLayout;
using workspace::TeamBootstrapPlanIO;
using workspace::TeamBootstrapSpec;
using workspace::TeamSource;
using workspace::ValidateTeamBootstrapSpec;
using workspace::WrapInRepoBootstrapFailureWithRollback;

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

struct teamBootstrapOutput {
  std::string template_ref;
  std::string template_dir;
  bool template_cloned = false;
  bool template_refreshed = false;
  std::string team_name;
  bool dry_run = false;
  bool layout_only = false;
  bool roles_installed = false;
  bool instructions_installed = false;
  std::string home_root;
  std::string agents_dir;
  std::string layout_mode;
  std::string work_directory;
  std::string work_repo_url;
  std::string identity_prefix;
  std::vector<AgentsProvisionCheck> availability;
  std::vector<TeamBootstrapAgentPlan> agents;
  std::vector<std::string> next_commands;
};

ojson toJSON(const teamBootstrapOutput& o) {
  ojson j;
  if (!o.template_ref.empty()) j["template_ref"] = o.template_ref;
  j["template_dir"] = o.template_dir;
  j["template_cloned"] = o.template_cloned;
  j["template_refreshed"] = o.template_refreshed;
  if (!o.team_name.empty()) j["team_name"] = o.team_name;
  j["dry_run"] = o.dry_run;
  if (o.layout_only) j["layout_only"] = true;
  j["roles_installed"] = o.roles_installed;
  j["instructions_installed"] = o.instructions_installed;
  j["home_root"] = o.home_root;
  if (!o.agents_dir.empty()) j["agents_dir"] = o.agents_dir;
  if (!o.layout_mode.empty()) j["layout_mode"] = o.layout_mode;
  j["work_directory"] = o.work_directory;
  if (!o.work_repo_url.empty()) j["work_repo_url"] = o.work_repo_url;
  if (!o.identity_prefix.empty()) j["identity_prefix"] = o.identity_prefix;
  if (!o.availability.empty()) j["availability"] = AgentsProvisionChecksJSON(o.availability);
  j["agents"] = ojson::array();
  for (const auto& p : o.agents) j["agents"].push_back(TeamBootstrapAgentPlanJSON(p));
  if (!o.next_commands.empty()) j["next_commands"] = o.next_commands;
  return j;
}

std::string formatTeamBootstrapOutput(const teamBootstrapOutput& o, bool skip_roles) {
  std::string out = o.dry_run ? "Agents bootstrap plan (dry run)\n" : "Agents bootstrap complete\n";
  if (!base::IsBlank(o.template_ref)) {
    out += "Template ref: " + SafeTerminalLine(o.template_ref) + "\n";
  }
  out += "Template: " + o.template_dir + "\n";
  if (o.template_cloned && o.template_refreshed) {
    out += "Template: cloned (refreshed)\n";
  } else if (o.template_cloned) {
    out += "Template: cloned\n";
  } else if (o.template_refreshed) {
    out += "Template: refreshed\n";
  }
  if (!o.team_name.empty()) out += "Team template: " + SafeTerminalLine(o.team_name) + "\n";
  if (o.layout_only) out += "Mode: layout-only\n";
  out += "Agent home root: " + o.home_root + "\n";
  if (!base::IsBlank(o.identity_prefix)) out += "Identity prefix: " + o.identity_prefix + "\n";
  if (o.roles_installed) {
    out += "Roles: installed and activated\n";
  } else if (!skip_roles) {
    out += "Roles: not installed\n";
  }
  if (o.instructions_installed) out += "Instructions: installed and activated\n";
  if (!base::IsBlank(o.work_directory)) {
    out += (o.layout_mode == "in-repo" ? "Project repo: " : "Work directory: ") + o.work_directory +
           "\n";
  }
  if (!base::IsBlank(o.work_repo_url)) out += "Work repo url: " + o.work_repo_url + "\n";
  out += "\nAgents:\n";
  for (const auto& p : o.agents) out += FormatAgentLine(p, o.availability);
  if (!o.next_commands.empty()) {
    out += "\nInitialize/connect each agent workspace:\n";
    for (const auto& c : o.next_commands) out += "  " + c + "\n";
  }
  return out;
}

// Removes a temporary template checkout on every return path.
struct cleanupDir {
  std::string dir;
  ~cleanupDir() {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The homes' root and the work directory: in a legacy layout beside the template (or where the
// flags say), in-repo the layout's own.
base::Result<void> resolveHomeAndWork(const AgentsOptions& f, const std::string& tdir,
                                      TeamBootstrapLayout& layout) {
  if (layout.mode == "legacy") {
    std::string home_root =
        base::IsBlank(f.home_root) ? tdir + "/agents" : base::Trimmed(f.home_root);
    home_root = fs::absolute(home_root).lexically_normal().string();
    auto work = TRY(ResolveTeamBootstrapWorkDirectoryAndRepoURL(f, tdir));
    layout.home_root = home_root;
    layout.work_directory = work.dir;
    layout.work_repo_url = work.url;
  } else {
    layout.work_directory = layout.customer_repo_root;
  }
  return {};
}

// Whether `dir` is the home of one of the agents the team's bootstrap file names, in a legacy
// layout under `home_root`.
bool isLegacyHome(const std::string& home_root, const TeamBootstrapSpec& spec,
                  const std::string& dir) {
  const fs::path want = fs::path(dir).lexically_normal();
  for (const auto& [resp, agent] : spec.agents) {
    (void)agent;
    if ((fs::path(home_root) / resp).lexically_normal() == want) return true;
  }
  return false;
}

// An exit-2 refusal when the home of an agent in a legacy layout already holds vrel's runtime
// state that is not the team's: its key holds no certificate of the team being bootstrapped and
// no run of this bootstrap recorded the home. A home the team certified is its own wherever it
// was moved, linked or restored from (homes made by earlier releases have no record); state of
// anyone else's (a template's, a foreign key) would hand the agent that key and runner settings.
base::Result<void> refuseForeignHomeState(const std::string& home_root,
                                          const TeamBootstrapSpec& spec,
                                          const std::vector<LegacyBootstrapHome>& recorded,
                                          const std::function<bool(const std::string&)>& team_owns,
                                          const std::function<std::string()>& team) {
  for (const auto& [resp, agent] : spec.agents) {
    (void)agent;
    const std::string home = (fs::path(home_root) / resp).string();
    for (std::string_view state : base::kStateDirPaths) {
      const std::string p = home + "/" + std::string(state);
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(p, ec))) continue;
      if (IsRecordedLegacyHome(recorded, home) || team_owns(home)) break;
      return base::Fail(UsageErrorf(
          "agent home {} holds vrel runtime state ({}) whose key {}; refusing to take over its "
          "keys and settings: choose another --home-root",
          home, p,
          team().empty() ? "this bootstrap cannot check against its team"
                         : fmt::format("holds no certificate of team {}", team())));
    }
  }
  return {};
}

// The record of an interrupted bootstrap of this layout that made its agents directory; none
// when the directory is not there (nothing of a killed run is left to take up: start afresh).
base::Result<std::optional<AgentsSetupRecord>> resumableRecord(const TeamBootstrapLayout& layout) {
  auto record = TRY(LoadAgentsSetupRecord(layout.agents_root));
  if (!record || !AgentsRootMadeByRecordedBootstrap(*record)) {
    return std::optional<AgentsSetupRecord>();
  }
  return record;
}

// A failure in-repo rolls back what this bootstrap made, unless identity state is there; once
// the agents directory is gone, so is the record of the run.
base::Error failedInRepo(App& app, base::Error err, const InRepoBootstrapRollbackState& rollback,
                         const TeamBootstrapLayout& layout) {
  base::Error wrapped = WrapInRepoBootstrapFailureWithRollback(app.Report(), err, rollback, layout);
  std::error_code ec;
  if (layout.mode == "in-repo" && !fs::exists(fs::symlink_status(layout.agents_root, ec))) {
    (void)RemoveAgentsSetupRecord(layout.agents_root);
  }
  return wrapped;
}

// The layout's files, worktrees and homes. In-repo the run is recorded (see AgentsSetupRecord)
// before the agents directory is made; `resume`: the directory is the one an interrupted run of
// this bootstrap made, and its files are written again.
base::Result<void> writeLayout(App& app, const AgentsOptions& f, const TeamBootstrapLayout& layout,
                               const std::string& tdir, const TeamBootstrapSpec& spec,
                               const std::vector<TeamBootstrapAgentPlan>& plans,
                               InRepoBootstrapRollbackState& rollback, AgentsSetupRecord& record,
                               bool resume) {
  auto guarded = [&](base::Result<void> r) -> base::Result<void> {
    if (r) return {};
    return base::Fail(failedInRepo(app, r.error(), rollback, layout));
  };
  if (layout.mode == "legacy") {
    if (!layout.work_repo_url.empty()) TRY(EnsureTeamBootstrapWorktreesGitIgnored(tdir));
    base::Context clone_ctx =
        layout.work_repo_url.empty() ? base::Context::Background() : app.Ctx();
    TRY(EnsureTeamBootstrapWorkRepoReady(clone_ctx, f, layout.work_directory, layout.work_repo_url,
                                         spec));
  } else if (!resume) {
    // An agents directory that appeared since the preflight is refused without a roll-back, so
    // that nothing of it is removed.
    TRY(CheckAgentsRootFree(layout.agents_root));
    // The snapshot reads .gitignore before anything is written: one that cannot be read (a
    // link out of the repository) stops the bootstrap with nothing to roll back.
    TRY(CaptureGitignore(rollback, layout));
    record.gitignore_captured = true;
    record.gitignore_existed = rollback.gitignore->existed;
    record.gitignore = rollback.gitignore->data;
    TRY(SaveAgentsSetupRecord(record));
    auto rel = base::PathInRoot(layout.customer_repo_root, layout.agents_root);
    TRY(guarded(rel ? base::MkdirAllInRoot(layout.customer_repo_root, *rel, 0755)
                    : base::Result<void>(base::Fail(rel.error()))));
    TRY(guarded(RecordAgentsRootMade(record)));
  } else if (record.gitignore_captured) {
    // A roll-back puts back the .gitignore of before the first run.
    rollback.gitignore = workspace::GitignoreSnapshot{layout.customer_repo_root + "/.gitignore",
                                                      record.gitignore_existed, record.gitignore};
  }
  if (layout.mode == "in-repo") {
    TRY(guarded(PrepareInRepoBootstrapAgentsDir(layout, tdir, plans, /*resume=*/true)));
    TRY(guarded(EnsureInRepoBootstrapGitignore(layout)));
    TRY(guarded(CreateInRepoBootstrapWorktrees(f, app.Report(), layout, plans, &rollback, resume)));
  }
  for (const auto& p : plans) {
    std::string work = base::IsBlank(p.work_dir) ? layout.work_directory : p.work_dir;
    TRY(guarded(MaterializeTeamBootstrapAgent(tdir, work, p)));
  }
  if (layout.mode == "legacy") {
    // The homes held no runtime state of anyone else's (checked before the first write): what
    // lands there from now on is this bootstrap's, and a rerun may take it up.
    std::vector<std::string> homes;
    for (const auto& p : plans) homes.push_back(p.home_dir);
    TRY(RecordLegacyBootstrapHomes(layout.home_root, homes));
  }
  return {};
}

}  // namespace

base::Result<void> RunTeamBootstrap(App& app, const AgentsOptions& flags, Invocation& inv) {
  const AgentsOptions f = AgentsRuntimeOptions(app, flags);
  LayoutFlags lf;
  lf.agents_dir = f.agents_dir;
  lf.agents_dir_changed = inv.command->Changed("agents-dir");
  lf.home_root = f.home_root;
  lf.work_directory = f.work_directory;
  lf.work_repo = f.work_repo;
  lf.work_repo_url = f.work_repo_url;
  TeamBootstrapLayout layout = TRY(ResolveTeamBootstrapLayoutPreflight(lf));
  // The program's context exists only once something may be cancelled (a clone): after that an
  // interrupt cancels it instead of ending the program, and the questions below must still end
  // on an interrupt when the template is a local directory.
  std::error_code local_ec;
  bool local_template = fs::is_directory(base::Trimmed(inv.args[0]), local_ec);
  base::Context clone_ctx = local_template ? base::Context::Background() : app.Ctx();
  auto tmpl = TRY(ResolveTeamBootstrapTemplate(clone_ctx, f, inv.args[0], layout.mode));
  cleanupDir cleanup{tmpl.cleanup_dir};
  const std::string& tdir = tmpl.template_dir;
  TeamBootstrapSpec spec = TRY(LoadTeamBootstrapSpec(tdir));
  TRY(ValidateTeamBootstrapSpec(tdir, spec));
  TRY(RefuseTemplateTreeLinks(tdir, spec));

  TRY(resolveHomeAndWork(f, tdir, layout));
  const std::string& home_root = layout.home_root;
  // A rerun after a kill finds the record of the interrupted run: its agents keep the names that
  // run gave them (the team now knows them as taken).
  std::optional<AgentsSetupRecord> record;
  if (layout.mode == "in-repo") record = TRY(resumableRecord(layout));
  const bool resume = record.has_value();
  // Before anything is written or asked: no runtime state of the template's is ever adopted.
  // Only what this bootstrap's own record vouches for is taken up again: the agents directory
  // an interrupted in-repo run made, the homes an earlier legacy run made.
  // The legacy layout's agent homes (beside the template by default) are judged on their own:
  // a home is the team's when its key holds the team's certificate, or this bootstrap's record
  // says an earlier run of it made the home.
  std::vector<LegacyBootstrapHome> legacy_homes;
  if (layout.mode == "legacy") legacy_homes = TRY(LoadLegacyBootstrapHomes(home_root));
  TRY(RefuseTemplateRuntimeState(tdir, [&](const std::string& dir) {
    if (resume &&
        fs::path(dir).lexically_normal() == fs::path(layout.agents_root).lexically_normal()) {
      return true;
    }
    return layout.mode == "legacy" && isLegacyHome(home_root, spec, dir);
  }));
  if (layout.mode == "legacy") {
    // Asked of the team only when some home holds state: the registry may be asked for its key.
    std::optional<std::optional<workspace::BootstrapTeamKey>> team;
    auto team_owns = [&](const std::string& home) {
      if (!team) team = workspace::BootstrapTeamKeyOf(base::Context::Background(), f);
      return team->has_value() && workspace::AgentHomeCertifiedByTeam(home, **team);
    };
    auto team_id = [&]() -> std::string { return team && *team ? (*team)->team_id : ""; };
    TRY(refuseForeignHomeState(home_root, spec, legacy_homes, team_owns, team_id));
  }
  auto plans = TRY(BuildTeamBootstrapPlans(
      resume ? TeamBootstrapPlanIO{}
             : TeamBootstrapPlanIO{f.ask_for_agent_names, app.is_tty && app.is_tty(),
                                   [&app](std::string_view question, std::string_view def) {
                                     return PromptStringWithIO(question, def, app.In(), app.Err());
                                   }},
      tdir, home_root, spec));
  std::string prefix = TRY(ResolveAgentsIdentityPrefix(f));
  teamBootstrapOutput out;
  if (resume) {
    TRY(ApplyRecordedAgentNames(*record, plans));
  } else {
    // The program's context is made only when a server is asked for the team's taken names:
    // once it exists an interrupt cancels it instead of ending the program, and the username
    // question below must still end on an interrupt.
    bool asks_team = workspace::AgentsTeamKnownBeforeJoin(f);
    base::Context naming_ctx = asks_team ? app.Ctx() : base::Context::Background();
    auto input =
        TRY(AgentsNamingInputFromBootstrapPlans(naming_ctx, f, layout, spec, plans, prefix));
    auto naming = TRY(BuildAgentsNamingPlan(input));
    out.availability = TRY(ApplyAgentsNamingPlanToBootstrapPlans(plans, naming));
  }
  if (layout.mode == "in-repo") TRY(ApplyInRepoBootstrapWorkBindings(layout, plans));

  out.template_ref = base::Trimmed(inv.args[0]);
  out.template_dir = tdir;
  out.template_cloned = tmpl.cloned;
  out.template_refreshed = tmpl.refreshed;
  out.team_name = spec.name;
  out.dry_run = f.dry_run;
  out.layout_only = f.bootstrap_layout_only;
  out.home_root = home_root;
  out.agents_dir = layout.agents_root;
  out.layout_mode = layout.mode;
  out.work_directory = layout.work_directory;
  out.work_repo_url = layout.work_repo_url;
  out.identity_prefix = prefix;
  auto print = [&] {
    out.agents = plans;
    PrintOutput(app, toJSON(out), [&] { return formatTeamBootstrapOutput(out, f.skip_roles); });
  };
  if (f.dry_run) {
    out.next_commands = PlannedInitCommands(plans);
    print();
    return {};
  }
  // Two bootstraps into one repository would both find the agents directory free.
  AgentsLayoutLockGuard lock;
  if (layout.mode == "in-repo") {
    lock = TRY(LockAgentsLayout(layout.agents_root));
    // Under the lock: the interrupted run this one takes up is still the one the plan was made
    // from.
    auto now = TRY(resumableRecord(layout));
    if (now.has_value() != resume || (resume && now->agents.size() != record->agents.size())) {
      return base::Fail(base::Errorf(
          "another `vrel agents bootstrap` of {} ran meanwhile; run this command again",
          layout.agents_root));
    }
  }
  TeamSource source;
  if (!f.bootstrap_layout_only) source = TRY(ResolveTeamBootstrapSource(f));
  // Every question before the first write: an interrupt at the hosted username prompt must find
  // nothing to undo.
  AgentsOptions asked = f;
  if (source.kind == "hosted-new" && base::IsBlank(f.username) && app.is_tty && app.is_tty()) {
    if (auto urls = DiscoverOnboardingServiceURLs(base::Trimmed(f.telvo_url))) {
      asked.username = TRY(PromptAvailableHostedUsername(app, urls->onboarding));
    }
  }

  InRepoBootstrapRollbackState rollback;
  AgentsSetupRecord fresh;
  if (!resume) {
    fresh.command = "bootstrap";
    fresh.agents_root = layout.agents_root;
    RecordAgentNames(fresh, plans);
  }
  AgentsSetupRecord& rec = resume ? *record : fresh;
  TRY(writeLayout(app, f, layout, tdir, spec, plans, rollback, rec, resume));
  auto finished = [&]() -> base::Result<void> {
    if (layout.mode == "in-repo") TRY(RemoveAgentsSetupRecord(layout.agents_root));
    return {};
  };
  if (f.bootstrap_layout_only) {
    TRY(finished());
    out.next_commands = PlannedInitCommands(plans);
    print();
    return {};
  }
  auto installed = BootstrapTeamAndInitAgentDirs(app.Ctx(), asked, app.Report(), source, spec, tdir,
                                                 plans, layout.mode == "in-repo" ? &rec : nullptr);
  if (!installed) return base::Fail(failedInRepo(app, installed.error(), rollback, layout));
  out.roles_installed = installed->roles;
  out.instructions_installed = installed->instructions;
  if (layout.mode == "legacy") {
    TRY(BootstrapTeamBootstrapWorktreeAgents(app, tdir, layout.work_directory, spec, plans));
  }
  TRY(finished());
  print();
  return {};
}

void AddAgentsBootstrapCommand(Command& agents, App& app, AgentsOptions* f) {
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
    BindAgentsIdentityPrefixFlag(boot, f);
    BindAgentsTeamSourceFlags(boot, f, /*bootstrap=*/true);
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
    BindAgentsInstallFlags(boot, f);
  }
  boot.run = [&app, f](Invocation& inv) { return RunTeamBootstrap(app, *f, inv); };
}

}  // namespace vrelcli
