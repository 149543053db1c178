#include "cmd/vrel/run/run.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/git.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "chat/set_aside.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/messaging/interaction_log.h"
#include "cmd/vrel/run/commands.h"
#include "cmd/vrel/run/deps.h"
#include "cmd/vrel/run/dispatcher.h"
#include "cmd/vrel/setup/init_connect.h"
#include "cmd/vrel/setup/init_flows.h"
#include "runner/bus.h"
#include "runner/run_lock.h"
#include "runner/status.h"
#include "vrelconfig/encryption_state.h"
#include "vrelconfig/layout.h"
#include "workspace/init_connect.h"
#include "workspace/mail_comm_log.h"
#include "workspace/mail_e2ee.h"

namespace vrelcli {

namespace {

constexpr auto kClaimedTaskTimeout = std::chrono::seconds(5);
// One listing of the unread mail and chat (a page of mail is checked message by message).
constexpr auto kBacklogTimeout = std::chrono::seconds(60);

// A closed terminal (SIGHUP) ends the run like SIGTERM: the program's signal watcher takes
// SIGTERM and cancels the run, which ends the agent's whole process group. Without this the
// default action would end `vrel run` alone and leave the agent running. Only an
// async-signal-safe call is made from the handler.
void hangupAsTerminate(int) { ::kill(::getpid(), SIGTERM); }

struct HangupAsTerminate {
  struct sigaction previous {};
  HangupAsTerminate() {
    struct sigaction sa {};
    sa.sa_handler = hangupAsTerminate;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGHUP, &sa, &previous);
  }
  ~HangupAsTerminate() { ::sigaction(SIGHUP, &previous, nullptr); }
  HangupAsTerminate(const HangupAsTerminate&) = delete;
  HangupAsTerminate& operator=(const HangupAsTerminate&) = delete;
};
constexpr int kRecapEntries = 8;

constexpr std::string_view kNotInitialized =
    "current directory is not initialized for vrel; run `vrel init`, or join an existing team "
    "with `vrel id team request` then the printed `vrel id team fetch-cert` command";

struct RunOptions {
  std::string prompt;
  std::string base_prompt;
  std::string work_prompt_suffix;
  std::string comms_prompt_suffix;
  int wait = 20;
  int idle_wait = 30;
  bool cont = false;
  int max_runs = 0;
  std::string dir;
  std::string allowed_tools;
  std::string model;
  bool provider_pty = false;
  bool trip_on_danger = false;
  bool autofeed_work = false;
  bool init = false;
};

std::optional<std::string> changedString(Command& cmd, std::string_view name,
                                         const std::string& value) {
  if (!cmd.Changed(name)) return std::nullopt;
  return value;
}

std::optional<int64_t> changedInt(Command& cmd, std::string_view name, int value) {
  if (!cmd.Changed(name)) return std::nullopt;
  return value;
}

base::Result<std::string> effectiveRunDir(const RunDeps& deps, const std::string& flag) {
  std::string dir = base::Trimmed(flag);
  if (dir.empty()) return deps.current_dir();
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return base::Fail(base::Errorf("resolve --dir {}: {}", dir, ec.message()));
  return abs.lexically_normal().string();
}

struct RunInvocation {
  std::string provider;
  std::string initial_prompt;
  std::vector<std::string> provider_args;
};

base::Result<RunInvocation> resolveRunInvocation(App& app, Invocation& inv, const RunOptions& o,
                                                 bool interactive, LineReader& reader) {
  RunInvocationArgs split = SplitRunInvocationArgs(inv.args, inv.args_len_at_dash);
  if (inv.args_len_at_dash < 0 && split.before.size() >= 2) {
    return base::Fail(UsageErrorf(
        "unexpected arguments after provider; use `--` to pass flags through to the provider"));
  }
  if (inv.args_len_at_dash >= 0 && split.before.size() > 1) {
    return base::Fail(
        UsageErrorf("unexpected arguments before `--`; expected only the provider name"));
  }
  RunInvocation r;
  r.provider_args = std::move(split.after);
  if (!split.before.empty()) r.provider = base::Trimmed(split.before[0]);
  if (r.provider.empty()) {
    if (!interactive)
      return base::Fail(UsageErrorf("missing provider (use `vrel run <provider>`)"));
    std::string answer =
        TRY(PromptIndexedChoice("Provider", {"claude", "codex"}, 0, reader, app.Err()));
    r.provider = base::Trimmed(answer);
  }
  r.initial_prompt = base::Trimmed(o.prompt);
  return r;
}

struct RunClient {
  ClientSelection cs;
  std::optional<GuidedOnboardingResult> onboarding;
};

base::Result<RunClient> resolveRunClientForDir(App& app, const RunDeps& steps, std::string_view dir,
                                               bool interactive, LineReader& reader) {
  bool initialized = TRY(steps.workspace_initialized(dir));
  if (initialized) {
    return RunClient{.cs = TRY(steps.client_selection_for_dir(app, dir)), .onboarding = {}};
  }
  if (interactive) {
    bool yes = TRY(PromptYesNoWithIO(
        "This directory is not initialized as an telvo workspace. Initialize now?", true, reader,
        app.Err()));
    if (yes) {
      GuidedOnboardingOptions g;
      g.working_dir = std::string(dir);
      g.human_name = workspace::ResolveHumanNameValue("");
      g.agent_type = workspace::ResolveAgentTypeValue("");
      g.offer_optional_setup = true;
      g.inject_docs = false;
      g.local_stack_when_named = true;
      auto result = TRY(steps.guided_onboarding(app, g));
      RunClient rc{.cs = TRY(steps.client_selection_for_dir(app, dir)), .onboarding = {}};
      if (result) rc.onboarding = *result;
      return rc;
    }
  }
  return base::Fail(NewCLIError(2, std::string(kNotInitialized)));
}

std::string runDetectRepoSlug(std::string_view dir) {
  const base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(5));
  auto checkout = base::GitCheckoutOf(ctx, dir);
  if (!checkout) return "";
  auto out = base::RunGitIn(ctx, *checkout, checkout->top, {"remote", "get-url", "origin"});
  if (!out) return "";
  return runner::ShortRepoName(base::TrimSpace(out->out), "");
}

bool writerIsTerminal(const Writer& w) { return w.Fd() >= 0 && ::isatty(w.Fd()) == 1; }

int writerDisplayWidth(const Writer& w) {
  if (w.Fd() < 0) return 80;
  struct winsize ws {};
  if (::ioctl(w.Fd(), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

StyledText loadRunContinueRecap(std::string_view dir, const Writer& out) {
  auto entries = workspace::ReadInteractionLog(workspace::InteractionLogPath(dir), kRecapEntries);
  if (!entries) return StyledText();
  return FormatInteractionRecapStyled(*entries, kRecapEntries, writerIsTerminal(out),
                                      writerDisplayWidth(out));
}

// The services of a tracked worktree run.json are dropped for the user file's.
base::Result<void> refuseTrackedServices(App& app, std::string_view dir,
                                         runner::UserConfig* config) {
  auto local = runner::FindLocalConfigPath(dir);
  if (!local) return {};
  auto local_config = runner::LoadConfigFile(*local);
  if (!local_config || !local_config->services || local_config->services->empty()) return {};
  if (!RunConfigTrackedByGit(dir, *local)) return {};
  app.Err().Write(fmt::format(
      "Warning: not starting the services listed in {}: the file is tracked by git; list them "
      "in the user's run.json instead\n",
      *local));
  auto user_path = TRY(runner::DefaultConfigPath());
  auto user = TRY(runner::LoadConfigFile(user_path));
  config->services = user.services;
  return {};
}

// The process's working directory moved for the length of the run, and moved back after it.
class WorkingDirectory {
 public:
  WorkingDirectory() = default;
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  ~WorkingDirectory() {
    if (!previous_.empty()) (void)::chdir(previous_.c_str());
  }

  base::Result<void> Enter(const std::string& dir) {
    std::error_code ec;
    std::string current = std::filesystem::current_path(ec).string();
    if (!ec && current == dir) return {};
    if (::chdir(dir.c_str()) != 0) return base::Fail(base::PathErrorOf("chdir", dir, errno));
    if (!ec) previous_ = current;
    return {};
  }

 private:
  std::string previous_;
};

// Everything `vrel run` settles before its loop starts.
struct RunPlan {
  std::string dir;
  runner::Settings settings;
  std::shared_ptr<runner::InputController> screen;  // null without a terminal
  RunInvocation ri;
  RunClient rc;
  // Held until the command returns; the kernel lets go of it if the process dies.
  runner::RunLock run_lock;
  std::shared_ptr<runner::Provider> provider;
  std::string status_identity;
  std::string claimed;
  std::shared_ptr<RunHandover> handover;
};

base::Result<RunPlan> planRun(App& app, Invocation& inv, const RunOptions& o, const RunDeps& deps,
                              std::string dir, const runner::UserConfig& config) {
  Command& cmd = *inv.command;
  runner::SettingsOverrides overrides{
      .base_prompt = changedString(cmd, "base-prompt", o.base_prompt),
      .work_prompt_suffix = changedString(cmd, "work-prompt-suffix", o.work_prompt_suffix),
      .comms_prompt_suffix = changedString(cmd, "comms-prompt-suffix", o.comms_prompt_suffix),
      .wait_seconds = changedInt(cmd, "wait", o.wait),
      .idle_wait_seconds = changedInt(cmd, "idle-wait", o.idle_wait),
  };
  runner::Settings settings = TRY(deps.resolve_settings(config, overrides));

  std::shared_ptr<runner::InputController> screen = deps.new_screen(app);
  bool interactive = screen != nullptr;
  LineReader& reader = app.In();

  RunInvocation ri = TRY(resolveRunInvocation(app, inv, o, interactive, reader));
  RunClient rc = TRY(resolveRunClientForDir(app, deps, dir, interactive, reader));
  runner::RunLock run_lock = TRY(runner::AcquireRunLock(dir));
  // What a run that did not finish was handed: read whole or not at all, under the run lock.
  std::shared_ptr<RunHandover> handover =
      TRY(RunHandover::Open(RunUnfinishedPath(rc.cs.selection.working_dir)));
  if (ri.initial_prompt.empty() && rc.onboarding && !base::IsBlank(rc.onboarding->initial_prompt)) {
    ri.initial_prompt = base::Trimmed(rc.onboarding->initial_prompt);
  }
  if (base::IsBlank(settings.base_prompt) && ri.initial_prompt.empty() && !interactive) {
    return base::Fail(UsageErrorf(
        "missing prompt (pass --prompt, --base-prompt, or configure base_prompt with `vrel run "
        "--init`)"));
  }
  std::shared_ptr<runner::Provider> provider = TRY(deps.new_provider(ri.provider));
  const vrelconfig::Selection& sel = rc.cs.selection;
  std::string status_identity =
      runner::StatusIdentity(ri.provider, sel.domain, runDetectRepoSlug(dir), sel.alias);
  std::string claimed =
      deps.claimed_task_ref(app.Ctx(), &rc.cs.client, sel.workspace_id).value_or("");
  return RunPlan{.dir = std::move(dir),
                 .settings = std::move(settings),
                 .screen = std::move(screen),
                 .ri = std::move(ri),
                 .rc = std::move(rc),
                 .run_lock = std::move(run_lock),
                 .provider = std::move(provider),
                 .status_identity = std::move(status_identity),
                 .claimed = std::move(claimed),
                 .handover = std::move(handover)};
}

// What the loop's hooks hold for the exit commands; written on the loop's task and read after
// the loop has returned.
struct RunRecord {
  std::string session_id;
  runner::BuildOptions build_options;
};

// The worktree's encryption key state as the runner's client holds it: read again when its file
// changed since the last look.
class RunKeyWatch {
 public:
  explicit RunKeyWatch(ClientSelection cs) : cs_(std::move(cs)), stamp_(stamp()) {}
  // Whether the keys held changed.
  bool Reload(const base::Context& ctx) {
    std::string now = stamp();
    if (now == stamp_) return false;
    stamp_ = std::move(now);
    std::string before = chat::HeldKeysTag(cs_.client);
    // A state that cannot be read now leaves the keys held as they were.
    (void)workspace::ConfigureClientE2EE(ctx, &cs_, false);
    return chat::HeldKeysTag(cs_.client) != before;
  }

 private:
  std::string stamp() const {
    struct stat st;
    std::string path = vrelconfig::WorktreeEncryptionStatePath(cs_.selection.working_dir);
    if (::stat(path.c_str(), &st) != 0) return "";
    return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec);
  }

  ClientSelection cs_;
  std::string stamp_;
};

// The dispatcher, the event bus with the unread mail, and the hooks that keep the interaction
// log and the record.
void wireLoop(App& app, const RunDeps& deps, RunPlan& plan, runner::Loop& loop, RunRecord& record) {
  if (writerIsTerminal(app.Out())) {
    // The countdown and input line redrawn in place: the cursor control comes from the style
    // API, the text is escaped like any other.
    loop.redraw_line = [&app](std::string_view text) {
      app.Out().WriteStyled(StyledText().RestartLine().Append(text));
    };
  }
  loop.event_bus = deps.new_event_bus(app, plan.rc.cs);
  if (plan.screen) loop.control = plan.screen;
  // Chat and mail wakes read messages that may be encrypted: the local key opens them.
  // Without one (required=false) this succeeds; what it returns is a key that cannot be read.
  if (auto e2ee = workspace::ConfigureClientE2EE(app.Ctx(), &plan.rc.cs, false); !e2ee) {
    app.Err().Write(
        fmt::format("Warning: encrypted messages cannot be opened: {}\n", e2ee.error()));
  }
  telvo::Client& client = plan.rc.cs.client;
  RunReading reading{.working_dir = plan.rc.cs.selection.working_dir,
                     .logs_dir = workspace::DefaultLogsDir(),
                     .log_name = workspace::CommLogNameForSelection(&plan.rc.cs.selection),
                     .handover = plan.handover};
  // What a killed runner kept but may not have acknowledged is acknowledged before the unread
  // messages are offered: it is handed over from the hand-over, not again as new.
  SettleHandedOver(app.Ctx().WithTimeout(kClaimedTaskTimeout), client, reading);
  // The dispatcher's queue is what is unread on the service: listed when the loop first asks,
  // whenever it idles and after a wake that could not be handled; the event bus only makes it
  // look sooner.
  // Without an event stream (a run that has no service to listen to) only wakes are handed.
  RunBacklogReader backlog;
  if (loop.event_bus) {
    auto keys = std::make_shared<RunKeyWatch>(plan.rc.cs);
    backlog = [client, keys](const base::Context& ctx, std::string_view cursor) mutable {
      // Keys put back while the runner runs are taken up at the next look: the mail set aside
      // for want of them is listed again from the oldest unread.
      if (keys->Reload(ctx)) cursor = {};
      return ListRunBacklog(ctx.WithTimeout(kBacklogTimeout), client, cursor);
    };
  }
  auto dispatcher = std::make_shared<RunDispatcher>(
      plan.settings.work_prompt_suffix, plan.settings.comms_prompt_suffix,
      NewRunWakeValidator(client, plan.rc.cs.selection.alias, reading), NewRunMailAcker(client),
      plan.handover, std::move(backlog));
  dispatcher->SetSetAside(RunSetAside::Open(RunSetAsidePath(reading.working_dir)));
  dispatcher->SetAckGiver(NewRunAckGiver(client, reading));
  // What arrived while no runner was up is queued before the first run, so that it follows that
  // run without a pause; a listing that fails now is made again at the first decision.
  if (auto listed = dispatcher->ListBacklog(app.Ctx()); !listed) {
    app.Err().Write(fmt::format("Warning: unread messages not listed yet: {}\n", listed.error()));
  }
  loop.dispatch = std::move(dispatcher);
  loop.status_identity = plan.status_identity;
  loop.on_session_id = [&record](const std::string& id) { record.session_id = base::Trimmed(id); };
  loop.on_build_command = [&record](const std::vector<std::string>&,
                                    const runner::BuildOptions& opts) {
    record.build_options = opts;
  };
  loop.on_user_prompt = [&app, dir = plan.dir](const std::string& prompt) {
    workspace::InteractionEntry e;
    e.ts = base::FormatRFC3339(base::SystemNow());
    e.kind = "user";
    e.text = prompt;
    workspace::AppendInteractionLogForDir(&app.Report(), dir, &e);
  };
  loop.on_run_complete = [&app, dir = plan.dir](const runner::RunSummary& s) {
    workspace::InteractionEntry e;
    e.ts = base::FormatRFC3339(base::SystemNow());
    e.kind = "agent";
    e.session_id = s.session_id;
    e.text = s.agent_text;
    workspace::AppendInteractionLogForDir(&app.Report(), dir, &e);
  };
}

runner::LoopOptions loopOptions(const RunOptions& o, const RunPlan& plan, bool pty) {
  runner::LoopOptions lo;
  lo.initial_prompt = plan.ri.initial_prompt;
  lo.base_prompt = plan.settings.base_prompt;
  lo.wait_seconds = plan.settings.wait_seconds;
  lo.idle_wait_seconds = plan.settings.idle_wait_seconds;
  lo.max_runs = o.max_runs;
  lo.autofeed = o.autofeed_work;
  lo.continue_mode = o.cont;
  lo.working_dir = plan.dir;
  lo.allowed_tools = o.allowed_tools;
  lo.model = o.model;
  lo.trip_on_danger = o.trip_on_danger;
  lo.claimed_task_ref = plan.claimed;
  lo.provider_args = plan.ri.provider_args;
  lo.provider_pty = pty;
  lo.services = plan.settings.services;
  return lo;
}

base::Result<void> runRun(App& app, Invocation& inv, const RunOptions& o, const RunDeps& deps) {
  Command& cmd = *inv.command;
  if (cmd.Changed("session")) {
    app.Err().Write("Flag --session has been deprecated, use --continue instead\n");
  }
  if (o.max_runs < 0) return base::Fail("--max-runs must be >= 0");
  std::string dir = TRY(effectiveRunDir(deps, o.dir));
  runner::UserConfig config = TRY(deps.load_config(dir));
  if (o.init) return deps.init_config(app, config);
  TRY(refuseTrackedServices(app, dir, &config));
  RunPlan plan = TRY(planRun(app, inv, o, deps, dir, config));
  // The run works in its directory: state kept beside the working directory (the chat messages
  // already handed to the agent) belongs to the agent's directory, not to where `vrel run
  // --dir` was typed.
  WorkingDirectory in_run_dir;
  TRY(in_run_dir.Enter(plan.dir));

  auto [ctx, cancel] = app.Ctx().WithCancel();
  struct CancelOnReturn {
    std::function<void()> f;
    ~CancelOnReturn() { f(); }
  } release{cancel};

  RunRecord record;
  std::string provider_name(plan.provider->Name());
  std::unique_ptr<runner::Loop> loop = deps.new_loop(plan.provider, app);
  wireLoop(app, deps, plan, *loop, record);
  if (o.cont) {
    StyledText recap = loadRunContinueRecap(plan.dir, app.Out());
    if (!recap.Empty()) app.Out().WriteStyled(recap);
  }
  bool pty = plan.screen && cmd.Changed("provider-pty") && o.provider_pty;
  runner::LoopOptions lo = loopOptions(o, plan, pty);
  std::optional<HangupAsTerminate> hangup;
  hangup.emplace();
  auto result = deps.run_loop(*loop, ctx, lo);
  hangup.reset();

  PrintRunExitCommands(app.Out(), provider_name, plan.dir, plan.provider.get(), record.session_id,
                       record.build_options);
  if (result) return {};
  if (result.error().Is(base::ErrCanceled())) return {};
  return base::Fail(result.error());
}

}  // namespace

RunInvocationArgs SplitRunInvocationArgs(std::span<const std::string> args, int dash) {
  RunInvocationArgs r;
  if (dash < 0 || static_cast<size_t>(dash) > args.size()) {
    r.before.assign(args.begin(), args.end());
    return r;
  }
  r.before.assign(args.begin(), args.begin() + dash);
  r.after.assign(args.begin() + dash, args.end());
  return r;
}

void PrintRunExitCommands(Writer& out, std::string_view provider_name, std::string_view dir,
                          const runner::Provider* provider, std::string_view session_id,
                          const runner::BuildOptions& options) {
  std::string session = base::Trimmed(session_id);
  // An id that reads as an option would change the command it is printed in, quoted or not.
  if (provider == nullptr || session.empty() || session.front() == '-') return;
  runner::BuildOptions resume = options;
  resume.session_id = session;
  resume.continue_session = false;
  auto hint = provider->BuildResumeHint(resume);
  if (!hint) return;
  std::vector<std::string> cont{"vrel", "run"};
  if (!base::IsBlank(dir)) {
    cont.push_back("--dir");
    cont.push_back(base::Trimmed(dir));
  }
  if (!base::IsBlank(provider_name)) cont.push_back(base::Trimmed(provider_name));
  cont.push_back("--continue");
  out.Write(fmt::format("\nSession {}\n", session));
  out.Write(fmt::format("Continue with vrel:\n  {}\n\n", FormatShellCommand(cont)));
  out.Write(fmt::format("Run {} directly:\n  {}\n", provider->Name(), FormatShellCommand(*hint)));
}

base::Result<std::string> ResolveRunClaimedTaskRef(const base::Context& ctx, telvo::Client* client,
                                                   std::string_view workspace_id) {
  std::string ws = base::Trimmed(workspace_id);
  if (client == nullptr || ws.empty()) return std::string();
  auto claims = TRY(client->ClaimsList(ctx.WithTimeout(kClaimedTaskTimeout), ws, 1));
  if (claims.claims.empty()) return std::string();
  return base::Trimmed(claims.claims.front().bead_id);
}

bool RunConfigTrackedByGit(std::string_view dir, const std::string& path) {
  const base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  auto checkout = base::GitCheckoutOf(ctx, dir);
  if (!checkout) return false;
  return static_cast<bool>(base::RunGitIn(ctx, *checkout, std::string(dir),
                                          {"ls-files", "--error-unmatch", "--", path}));
}

void AddRunCommands(Command& root, App& app) { AddRunCommand(root, app, RunDeps::Defaults()); }

void AddRunCommand(Command& root, App& app, RunDeps deps) {
  auto& cmd = root.AddCommand("run <provider>",
                              "Start an AI coding agent here, onboarding this directory if needed");
  cmd.group_id = "coordination";
  cmd.long_help =
      "Start the requested AI coding agent in this directory.\n\nIn a TTY, if this directory is "
      "not initialized yet, vrel run can guide you\nthrough supported onboarding before starting "
      "the provider. The explicit\nbootstrap path is vrel init, backed by guided onboarding, "
      "hosted signup,\nor a team certificate already present in " +
      std::string(vrelconfig::kStateDirName) +
      "/.\n\nCurrent "
      "implementation includes:\n  - repeated provider invocations (currently Claude and "
      "Codex)\n  - provider session continuity when --continue is requested\n  - /stop, /wait, "
      "/autofeed on|off, /quit, and prompt override controls\n  - vrel event-stream wakeups for "
      "mail, chat, and optional work events\n  - optional background services declared in vrel "
      "run config\n\nThis vrel-first command intentionally excludes bead-specific dispatch.";
  cmd.args = ArbitraryArgs();
  auto* o = cmd.Make<RunOptions>();
  auto& f = cmd.Flags();
  f.String("prompt", &o->prompt, "Initial prompt for the first provider run");
  f.String("base-prompt", &o->base_prompt,
           "Override the configured base mission prompt for this run");
  f.String("work-prompt-suffix", &o->work_prompt_suffix,
           "Override the configured work cycle prompt suffix for this run");
  f.String("comms-prompt-suffix", &o->comms_prompt_suffix,
           "Override the configured comms cycle prompt suffix for this run");
  f.Int("wait", &o->wait, "Idle seconds per wake-stream wait cycle").default_text = "20";
  f.Int("idle-wait", &o->idle_wait, "Reserved idle-wait setting for future dispatch modes")
      .default_text = "30";
  f.Bool("continue", &o->cont, "Continue the most recent provider session across runs");
  auto& session = f.Bool("session", &o->cont, "Deprecated alias for --continue");
  session.hidden = true;
  f.Int("max-runs", &o->max_runs, "Stop after N runs (0 means infinite)");
  f.String("dir", &o->dir, "Working directory for the agent process");
  f.String("allowed-tools", &o->allowed_tools, "Provider-specific allowed tools string");
  f.String("model", &o->model, "Provider-specific model override");
  f.Bool("provider-pty", &o->provider_pty,
         "Run the provider subprocess inside a pseudo-terminal instead of plain pipes when "
         "interactive controls are available");
  f.Bool("trip-on-danger", &o->trip_on_danger,
         "Remove provider bypass flags and use native provider safety checks");
  f.Bool("autofeed-work", &o->autofeed_work,
         "Wake for work-related events in addition to incoming mail/chat");
  f.Bool("init", &o->init, "Prompt for ~/.config/vrel/run.json values and write them");
  cmd.run = [&app, o, deps = std::move(deps)](Invocation& inv) {
    return runRun(app, inv, *o, deps);
  };
}

}  // namespace vrelcli
