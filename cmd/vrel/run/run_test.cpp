/*
 * Checks the `vrel run` command in process: first its helpers for quoting, argument splitting and
 * exit commands, then the whole command through a fixture. The fixture swaps the command's outer
 * steps for lambdas that read its fields and record what they were given. A test sets those
 * fields, executes the command line, then compares the exit code, both output streams and the
 * recorded loop options. The replaced loop runs no agent; it fires the hooks the command
 * installed, which is how the exit commands and the interaction log come to be filled. The
 * recording fields keep their values between runs of one test, so tests that run the command
 * repeatedly reset the ones they check.
 */
#include "cmd/vrel/run/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/run/commands.h"
#include "cmd/vrel/setup/init_flows.h"
#include "runner/channel.h"
#include "runner/claude_provider.h"
#include "runner/codex_provider.h"
#include "tests/support/temp_dir.h"

namespace vrelcli {
namespace {

TEST(RunShellQuoteTest, QuotesWhatAShellReadsSpecially) {
  struct Case {
    std::string in, want;
  };
  // An empty argument becomes '' because it would otherwise vanish from the command line. A single
  // quote cannot stand inside single quotes, so it's is written in three joined parts: 'it', then
  // the quote in double quotes, then 's'.
  const std::vector<Case> cases = {
      {"", "''"},
      {"claude", "claude"},
      {"--continue", "--continue"},
      {"/tmp/a-b_c.d:e@f,g=h+i%", "/tmp/a-b_c.d:e@f,g=h+i%"},
      {"a b", "'a b'"},
      {"it's", "'it'\"'\"'s'"},
      {"$HOME", "'$HOME'"},
      {"a\tb", "'a\tb'"},
      {"a\nb", "'a\nb'"},
      {"#comment", "'#comment'"},
      {"~/dir", "'~/dir'"},
      {"x\x1b[2Jy", "'x\x1b[2Jy'"},
      {"del\x7f", "'del\x7f'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
  // Each character comes after a letter, so quoting must not depend on it opening the word, as #
  // and ~ do above.
  for (char c : std::string("\"\\`()[]{}*?<>|&;!")) {
    std::string v = std::string("a") + c;
    EXPECT_EQ(ShellQuote(v), "'" + v + "'") << v;
  }
  std::vector<std::string> args{"vrel", "run", "--dir", "/tmp/my dir", "claude"};
  EXPECT_EQ(FormatShellCommand(args), "vrel run --dir '/tmp/my dir' claude");
}

TEST(RunInvocationTest, SplitAtTheDash) {
  std::vector<std::string> args{"claude", "--verbose", "-x"};
  // A negative dash means that no "--" was typed, and everything stays in front.
  auto none = SplitRunInvocationArgs(args, -1);
  EXPECT_EQ(none.before, args);
  EXPECT_TRUE(none.after.empty());
  auto split = SplitRunInvocationArgs(args, 1);
  EXPECT_EQ(split.before, std::vector<std::string>{"claude"});
  EXPECT_EQ(split.after, (std::vector<std::string>{"--verbose", "-x"}));
  // Zero differs from negative: "--" came first, so no provider name is in front and all three
  // arguments go after it.
  auto leading = SplitRunInvocationArgs(args, 0);
  EXPECT_TRUE(leading.before.empty());
  EXPECT_EQ(leading.after.size(), 3u);
}

TEST(RunExitCommandsTest, ContinueAndResumeLines) {
  runner::ClaudeProvider claude;
  runner::CodexProvider codex;
  runner::BuildOptions opts;
  opts.model = "m-1";
  opts.continue_session = true;

  StringWriter out;
  // The blanks around the id are dropped and the directory is quoted for its space. Although the
  // options ask to continue, the direct command names the session with --resume.
  PrintRunExitCommands(out, "claude", "/work/my repo", &claude, " sess-1 ", opts);
  EXPECT_EQ(out.Text(),
            "\nSession sess-1\n"
            "Continue with vrel:\n"
            "  vrel run --dir '/work/my repo' claude --continue\n\n"
            "Run claude directly:\n"
            "  claude --resume sess-1 --model m-1\n");

  StringWriter out2;
  // An empty directory leaves --dir out of the command. Codex takes its options before the session
  // id, so the order differs from claude's.
  PrintRunExitCommands(out2, "codex", "", &codex, "sess-2", opts);
  EXPECT_EQ(out2.Text(),
            "\nSession sess-2\n"
            "Continue with vrel:\n"
            "  vrel run codex --continue\n\n"
            "Run codex directly:\n"
            "  codex resume -m m-1 sess-2\n");

  // One writer serves all three refused calls, so the single check at the end covers a blank id, a
  // null provider and an id starting with a dash.
  StringWriter none;
  PrintRunExitCommands(none, "claude", "/x", &claude, "  ", opts);
  PrintRunExitCommands(none, "claude", "/x", nullptr, "sess", opts);
  // An id that reads as an option would be one in the printed command, quoted or not.
  PrintRunExitCommands(none, "claude", "/x", &claude, "--mcp-config=evil.json", opts);
  EXPECT_EQ(none.Text(), "");

  // Whatever else an id holds is quoted for the shell.
  StringWriter odd;
  // Only the command line quotes the id; the heading shows it as given. Default options carry no
  // model, so no --model appears.
  PrintRunExitCommands(odd, "claude", "", &claude, "a b;rm", {});
  EXPECT_EQ(odd.Text(),
            "\nSession a b;rm\n"
            "Continue with vrel:\n"
            "  vrel run claude --continue\n\n"
            "Run claude directly:\n"
            "  claude --resume 'a b;rm'\n");
}

// `vrel run` in process, with the loop, the client and the screen replaced.
class RunCommandTest : public ::testing::Test {
 protected:
  // Starts from the real dependencies and replaces some of them; the others, such as the making of
  // the provider, stay real unless a test replaces them. The lambdas read the fixture's fields
  // when called, so a test may change a field up to the moment it is used.
  void SetUp() override {
    current_ = this;
    deps_ = RunDeps::Defaults();
    RunDeps& s = deps_;
    s.current_dir = [this]() -> base::Result<std::string> { return dir_.path(); };
    s.load_config = [this](std::string_view) -> base::Result<runner::UserConfig> {
      return config_;
    };
    s.workspace_initialized = [this](std::string_view) -> base::Result<bool> { return bound_; };
    s.client_selection_for_dir = [this](App&, std::string_view) -> base::Result<ClientSelection> {
      // The count shows how far a refused command got before it stopped.
      ++selections_;
      auto service = TRY(vrelid::Client::New("http://127.0.0.1:9"));
      ClientSelection cs{.client = telvo::Client(service), .selection = {}};
      cs.selection.alias = "bob";
      cs.selection.workspace_id = "ws-1";
      return cs;
    };
    s.claimed_task_ref = [](const base::Context&, telvo::Client*,
                            std::string_view) -> base::Result<std::string> {
      // The lookup fails in every test here, so each successful run also shows that this failure
      // does not stop the command.
      return base::Fail("claims unavailable");
    };
    s.new_event_bus = [](App&, const ClientSelection&) { return nullptr; };
    // Without a screen the run is not interactive: it asks nothing and refuses what is missing.
    s.new_screen = [](App&) { return nullptr; };
    // Plays a short session: records what the command passed in, then calls the hooks in the order
    // prompt, command, session id, completion.
    s.run_loop = [this](runner::Loop& loop, const base::Context&,
                        runner::LoopOptions o) -> base::Result<void> {
      options_ = o;
      ran_ = true;
      // Read while the loop is running, because the command changes back to the earlier directory
      // before it returns.
      loop_cwd_ = std::filesystem::current_path().string();
      dispatcher_set_ = loop.dispatch != nullptr;
      if (loop.on_user_prompt) loop.on_user_prompt("first prompt");
      if (loop.on_build_command) {
        runner::BuildOptions b;
        // No test passes m-2 as a flag, so its appearance in the printed resume command shows that
        // the options come from this hook.
        b.model = "m-2";
        loop.on_build_command({"claude"}, b);
      }
      if (loop.on_session_id) loop.on_session_id(" sess-9 ");
      if (loop.on_run_complete) {
        runner::RunSummary summary;
        summary.session_id = "sess-9";
        summary.agent_text = "done";
        loop.on_run_complete(summary);
      }
      // Returned after the hooks have fired, so a failing loop still leaves a session whose
      // commands can be printed.
      return loop_result_;
    };
  }
  void TearDown() override { current_ = nullptr; }

  // The family's entry point with this test's dependencies (the table takes a plain function).
  static void addRun(Command& root, App& app) { AddRunCommand(root, app, current_->deps_); }
  // Set by SetUp and cleared by TearDown. addRun dereferences it unchecked, so the command can be
  // executed only while a test of this fixture is active.
  static inline RunCommandTest* current_ = nullptr;

  struct Result {
    int code;
    std::string out, err;
  };
  // Takes the arguments without the leading "run". The input is empty, so a test that must answer
  // questions builds its own App.
  Result run(std::vector<std::string> args) {
    auto out = std::make_shared<StringWriter>();
    auto err = std::make_shared<StringWriter>();
    App app(out, err, std::make_shared<LineReader>(std::string()));
    args.insert(args.begin(), "run");
    const CommandFamily families[] = {{"run", "run", addRun, kTeamSelector}};
    int code = Execute(app, args, families);
    return {code, out->Text(), err->Text()};
  }

  testsupport::TempDir dir_{"vrel-run"};
  RunDeps deps_;
  runner::UserConfig config_;
  bool bound_ = true;
  int selections_ = 0;
  bool ran_ = false;
  bool dispatcher_set_ = false;
  // Written only when the loop is reached; after a refusal it still holds the options of the run
  // before.
  runner::LoopOptions options_;
  std::string loop_cwd_;
  base::Result<void> loop_result_ = {};
};

// The run works in its --dir: state kept beside the working directory (the chat messages handed
// to the agent) lands there, not where the command was typed; the directory is left after.
TEST_F(RunCommandTest, TheRunWorksInItsDirectory) {
  // A second directory, distinct from the one current_dir reports, so the checks can tell --dir
  // from the default.
  testsupport::TempDir other("vrel-run-dir");
  std::string before = std::filesystem::current_path().string();
  auto r = run({"--dir", other.path(), "--prompt", "hi", "claude"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(options_.working_dir, other.path());
  EXPECT_EQ(loop_cwd_, other.path());
  EXPECT_EQ(std::filesystem::current_path().string(), before);
}

TEST_F(RunCommandTest, RefusalsBeforeTheLoop) {
  struct Case {
    std::vector<std::string> args;
    bool bound;
    int code;
    std::string err;
    int selections;  // whether the client was resolved before the refusal
  };
  // The rows also fix the order of the checks. Arguments, limits and the directory's binding are
  // judged before a client is resolved (0 selections), while the missing prompt and the unknown
  // provider are found after it (1). Wrong usage exits with 2, a bad value with 1.
  const std::vector<Case> cases = {
      {{}, true, 2, "missing provider (use `vrel run <provider>`)\n", 0},
      {{"claude", "extra"},
       true,
       2,
       "unexpected arguments after provider; use `--` to pass flags through to the provider\n",
       0},
      {{"claude", "extra", "--", "x"},
       true,
       2,
       "unexpected arguments before `--`; expected only the provider name\n",
       0},
      {{"--max-runs", "-1", "claude"}, true, 1, "--max-runs must be >= 0\n", 0},
      {{"claude", "--prompt", "go"},
       false,
       2,
       "current directory is not initialized for vrel; run `vrel init`, or join an existing "
       "team with `vrel id team request` then the printed `vrel id team fetch-cert` command\n",
       0},
      {{"claude"},
       true,
       2,
       "missing prompt (pass --prompt, --base-prompt, or configure base_prompt with `vrel run "
       "--init`)\n",
       1},
      {{"gpt", "--prompt", "go"}, true, 1, "unsupported provider \"gpt\"\n", 1},
  };
  for (const auto& c : cases) {
    // All three fields are set anew for each row, since they would otherwise carry over from the
    // row before.
    bound_ = c.bound;
    selections_ = 0;
    ran_ = false;
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(selections_, c.selections) << c.err;
    EXPECT_FALSE(ran_);
    EXPECT_EQ(r.out, "");
  }
}

// The prompt is trimmed, but the allowed tools keep their blanks.
TEST_F(RunCommandTest, LoopOptionsFromFlagsAndConfiguration) {
  config_.wait_seconds = 7;
  config_.base_prompt = "standing mission";
  auto r = run({"--model", "m-1", "--allowed-tools", " Bash ", "--max-runs", "3", "--autofeed-work",
                "--provider-pty", "--trip-on-danger", "--prompt", "  hi  ", "claude", "--",
                "--verbose", "-x"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(ran_);
  EXPECT_TRUE(dispatcher_set_);
  EXPECT_EQ(options_.initial_prompt, "hi");
  EXPECT_EQ(options_.base_prompt, "standing mission");
  EXPECT_EQ(options_.wait_seconds, 7);  // --wait not given: the configured value
  // Neither a flag nor this test's configuration sets the idle wait, so 30 is the default.
  EXPECT_EQ(options_.idle_wait_seconds, 30);
  EXPECT_EQ(options_.max_runs, 3);
  EXPECT_TRUE(options_.autofeed);
  EXPECT_TRUE(options_.trip_on_danger);
  EXPECT_FALSE(options_.continue_mode);
  EXPECT_FALSE(options_.provider_pty);  // no terminal: no pseudo-terminal
  EXPECT_EQ(options_.model, "m-1");
  EXPECT_EQ(options_.allowed_tools, " Bash ");
  EXPECT_EQ(options_.working_dir, dir_.path());
  EXPECT_EQ(options_.claimed_task_ref, "");  // the failed claims lookup is not reported
  EXPECT_EQ(options_.provider_args, (std::vector<std::string>{"--verbose", "-x"}));

  // An explicit --wait wins even when it equals the default.
  r = run({"--wait", "20", "--session", "claude"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The configuration still holds 7, so taking a --wait equal to the default as not given would
  // yield 7 here.
  EXPECT_EQ(options_.wait_seconds, 20);
  EXPECT_TRUE(options_.continue_mode);
}

TEST_F(RunCommandTest, ExitCommandsAndInteractionLog) {
  struct Case {
    base::Result<void> loop;
    int code;
    std::string err;
  };
  std::vector<Case> cases;
  cases.push_back({base::Result<void>{}, 0, ""});
  // A cancelled loop counts as a normal end: exit code 0 and no message.
  cases.push_back({base::Result<void>(std::unexpected(base::ErrCanceled())), 0, ""});
  cases.push_back({base::Result<void>(std::unexpected(base::Error::New("agent crashed"))), 1,
                   "agent crashed\n"});
  for (const auto& c : cases) {
    loop_result_ = c.loop;
    auto r = run({"claude", "--base-prompt", "mission"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    // The same text is expected in all three cases, so a failed loop prints the commands too.
    EXPECT_EQ(r.out,
              "\nSession sess-9\n"
              "Continue with vrel:\n"
              "  vrel run --dir " +
                  ShellQuote(dir_.path()) +
                  " claude --continue\n\n"
                  "Run claude directly:\n"
                  "  claude --resume sess-9 --model m-2\n");
  }
  // Read after all three runs; the checks look for fragments only, so repeated entries and the
  // order of fields do not matter.
  std::ifstream log(dir_.path() + "/.vrel/interaction-log.jsonl");
  std::stringstream ss;
  ss << log.rdbuf();
  std::string text = ss.str();
  EXPECT_NE(text.find("\"kind\":\"user\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"text\":\"first prompt\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"kind\":\"agent\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"session_id\":\"sess-9\""), std::string::npos) << text;
}

// Stands in for the terminal screen: its presence makes the run interactive.
class FakeScreen : public runner::InputController {
 public:
  runner::Channel<runner::ControlEvent>& Events() override { return events_; }
  bool HasPendingInput() override { return false; }
  base::Result<void> Start() override { return {}; }
  base::Result<void> Stop() override { return {}; }

 private:
  // Nothing is ever sent on it. Events() hands out a reference to this member, so the screen must
  // outlive whoever reads from it.
  runner::Channel<runner::ControlEvent> events_{runner::kControlEventCapacity};
};

TEST_F(RunCommandTest, InteractiveRunAsksForProviderAndOffersOnboarding) {
  auto screen = std::make_shared<FakeScreen>();
  deps_.new_screen = [screen](App&) { return screen; };
  bound_ = false;
  GuidedOnboardingOptions seen;
  int onboarded = 0;
  deps_.guided_onboarding =
      [&](App&,
          const GuidedOnboardingOptions& o) -> base::Result<std::optional<GuidedOnboardingResult>> {
    ++onboarded;
    seen = o;
    // Binding the directory here lets the later runs of this test start without being asked again.
    bound_ = true;
    return GuidedOnboardingResult{.initial_prompt = "  Say hello to the team.  "};
  };

  auto out = std::make_shared<StringWriter>();
  auto err = std::make_shared<StringWriter>();
  // The provider by number (2 = codex), then yes to onboarding.
  App app(out, err, std::make_shared<LineReader>(std::string("2\n\n")));
  const CommandFamily families[] = {{"run", "run", addRun, kTeamSelector}};
  std::vector<std::string> args{"run"};
  int code = Execute(app, args, families);
  ASSERT_EQ(code, 0) << err->Text();
  // The questions go to the error stream, not to standard output.
  EXPECT_EQ(err->Text(),
            "  1. claude\n  2. codex\nProvider number [1]: "
            "This directory is not initialized as an telvo workspace. Initialize now? (y/n) [y]: ");
  EXPECT_EQ(onboarded, 1);
  EXPECT_EQ(seen.working_dir, dir_.path());
  EXPECT_TRUE(seen.offer_optional_setup);
  EXPECT_FALSE(seen.inject_docs);
  EXPECT_TRUE(seen.local_stack_when_named) << "an exported local stack is bound to as init does";
  EXPECT_EQ(selections_, 1);
  ASSERT_TRUE(ran_);
  // The prompt returned by onboarding becomes the run's first prompt, trimmed like one from
  // --prompt.
  EXPECT_EQ(options_.initial_prompt, "Say hello to the team.");
  // A terminal alone does not turn the pseudo-terminal on.
  EXPECT_FALSE(options_.provider_pty);

  // With a terminal, the pseudo-terminal follows an explicit --provider-pty.
  for (const auto& [flag, want] :
       {std::pair{"--provider-pty", true}, std::pair{"--provider-pty=false", false}}) {
    App tty(out, err, std::make_shared<LineReader>(std::string()));
    // No prompt is given or configured, yet the run succeeds: with a screen present a missing
    // prompt is not refused.
    std::vector<std::string> a{"run", "claude", flag};
    ASSERT_EQ(Execute(tty, a, families), 0) << err->Text();
    EXPECT_EQ(options_.provider_pty, want) << flag;
  }

  // Declined: the refusal of a directory that is not bound.
  bound_ = false;
  // Cleared because the runs above set it; otherwise the check below would see their value.
  ran_ = false;
  App declined(out, err, std::make_shared<LineReader>(std::string("n\n")));
  std::vector<std::string> claude{"run", "claude"};
  EXPECT_EQ(Execute(declined, claude, families), 2);
  EXPECT_FALSE(ran_);
  // Still 1 from the first run, so answering n did not start onboarding.
  EXPECT_EQ(onboarded, 1);
}

// With --init the command ends after the configuration step: it asks for no provider, resolves no
// client and starts no loop.
TEST_F(RunCommandTest, InitNeedsNoProvider) {
  bool asked = false;
  deps_.init_config = [&](App& app, const runner::UserConfig&) -> base::Result<void> {
    asked = true;
    app.Out().Write("Wrote run.json\n");
    return {};
  };
  auto r = run({"--init"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(asked);
  EXPECT_FALSE(ran_);
  EXPECT_EQ(selections_, 0);
  EXPECT_EQ(r.out, "Wrote run.json\n");
}

}  // namespace
}  // namespace vrelcli
