// The adapters against the fake agent programs run as real child processes: the command line an
// adapter builds is what the program accepts, its output parses into the expected events, and a
// follow-up run continues the same session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "runner/child_runner.h"
#include "runner/claude_provider.h"
#include "runner/codex_provider.h"
#include "runner/provider.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace runner {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one child run left behind. exit_code stays -1 when run() gives up early, so a test's check
// for exit code 0 stops it before it indexes into empty events.
struct AgentRun {
  std::vector<Event> events;
  std::vector<std::string> unparsed;  // lines that are not the program's JSON
  int exit_code = -1;
  std::string err;
};

// Each test gets its own fixture object and so its own two directories. Runs within one test share
// them, which is what lets a later run find the session an earlier one started.
class FakeAgentTest : public ::testing::Test {
 protected:
  // Runs the command `provider` builds, with the fake program in place of the real one, in
  // `dir` (the work directory when empty).
  AgentRun run(const Provider& provider, const std::string& prompt, const BuildOptions& options,
               std::string dir = "", const std::string& script = "") {
    auto argv = provider.BuildCommand(prompt, options);
    EXPECT_TRUE(argv.has_value()) << argv.error().Message();
    if (!argv) return {};
    base::ProcessOptions po;
    po.args = *argv;
    // Only the program element is replaced, by a path in the fakes directory under the same file
    // name. The arguments stay exactly as the adapter built them, since they are what is being
    // tested.
    po.args[0] = std::string(VREL_FAKE_AGENTS_DIR) + "/" + po.args[0];
    po.cwd = dir.empty() ? work_.path() : dir;
    // Both paths under state_ are the same for each run of a test, so calls add up in one
    // args.jsonl and sessions outlive the child that made them. calls() reads that same file.
    po.env = {"FAKE_AGENT_ARGS_FILE=" + state_.Join("args.jsonl"),
              "FAKE_AGENT_STATE_DIR=" + state_.Join("sessions"), "FAKE_AGENT_SCRIPT=" + script};
    po.capture_stderr = true;
    bool via_stdin = options.prompt_transport == PromptTransport::kStdin;
    // The prompt travels one way only: with kArg it is already part of the built command, so no
    // pipe is opened and ReadAll below gets an empty input.
    po.stdin_pipe = via_stdin;
    auto proc = base::Process::Start(po);
    EXPECT_TRUE(proc.has_value()) << proc.error().Message();
    if (!proc) return {};
    // Bounds the whole run, so that a fake waiting for input that never comes fails the test
    // instead of hanging it.
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(30));
    auto out = (*proc)->ReadAll(ctx, via_stdin ? prompt : "");
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    if (!out) return {};
    AgentRun r;
    r.exit_code = base::ExitCode(out->status);
    r.err = out->err;
    // getline drops the newline, as ParseOutput expects a line without its line end. Events keep
    // the order of the output, including the kNone ones, which meaningful() filters out later.
    std::istringstream lines(out->out);
    std::string line;
    while (std::getline(lines, line)) {
      auto ev = provider.ParseOutput(line);
      if (ev) {
        r.events.push_back(*ev);
      } else {
        r.unparsed.push_back(line);
      }
    }
    return r;
  }

  // The recorded calls, oldest first.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(state_.Read("args.jsonl"));
    std::string line;
    while (std::getline(lines, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Drops the program name, because the fakes record only their arguments. Needs a non-empty argv.
  static std::vector<std::string> tail(const std::vector<std::string>& argv) {
    return {argv.begin() + 1, argv.end()};
  }

  // Events that carry something: a type or usage.
  static std::vector<Event> meaningful(const std::vector<Event>& events) {
    // A kNone event with usage is kept, so token counts can be checked at their place in the
    // stream.
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.type != EventType::kNone || e.usage) out.push_back(e);
    }
    return out;
  }

  testsupport::TempDir work_{"vrel-agent-work"};
  testsupport::TempDir state_{"vrel-agent-state"};
};

// The two-line prompt shows that a newline passes through standard input intact, while the final
// result text repeats only the prompt's first line.
TEST_F(FakeAgentTest, ClaudeStreamParsesIntoEvents) {
  ClaudeProvider claude;
  const std::string prompt = "fix the failing test\nthen report back";
  AgentRun r = run(claude, prompt, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.unparsed.empty());
  std::vector<Event> events = meaningful(r.events);
  ASSERT_EQ(events.size(), 6u);

  const std::string session = events[0].session;
  EXPECT_EQ(session.size(), 36u);
  EXPECT_EQ(events[0].type, EventType::kSystem);
  // The shown id is cut to its first 9 characters plus "...", while the event's session field
  // holds the full id needed to resume.
  EXPECT_THAT(events[0].text, StartsWith("session " + session.substr(0, 9) + "...  cwd=/"));
  EXPECT_THAT(events[0].text, HasSubstr("  model=claude-fake-1"));

  // The extra parentheses are required: the preprocessor would otherwise split the braced
  // initialiser at its commas into several macro arguments.
  EXPECT_EQ(events[1], (Event{.type = EventType::kText, .text = "Turn 1: "}));
  EXPECT_EQ(events[2], (Event{.type = EventType::kText, .text = "fix the failing test\n"}));
  // Usage with no type: 3 fresh, 1200 cache-creation and 5400 cache-read input tokens, so
  // TotalInput() would be 6603, and 12 output tokens.
  EXPECT_EQ(events[3], (Event{.usage = UsageStats{3, 1200, 5400, 12}}));
  // Argument values are JSON text, so a string keeps its quotes. The call and its usage arrive in
  // one event.
  EXPECT_EQ(
      events[4],
      (Event{.type = EventType::kToolCall,
             .tool_calls = {{"Bash", {{"command", "\"ls\""}, {"description", "\"List files\""}}}},
             .usage = UsageStats{3, 1200, 5400, 30}}));
  // Comparing the whole event also checks the fields not named here: no usage and is_error false.
  EXPECT_EQ(events[5], (Event{.type = EventType::kDone,
                              .text = "Turn 1: fix the failing test",
                              .duration_ms = 1234,
                              .cost_usd = 0.0123,
                              .session = session}));

  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);
  // Ties the two ends together: what the child really received equals what the adapter builds for
  // the same prompt and options.
  EXPECT_EQ(recorded[0]["args"].get<std::vector<std::string>>(),
            tail(claude.BuildCommand(prompt, {}).value()));
  EXPECT_EQ(recorded[0]["prompt"], prompt);
}

TEST_F(FakeAgentTest, ClaudeFollowUpsContinueTheSession) {
  ClaudeProvider claude;
  AgentRun first = run(claude, "start", {.model = "m-large"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string session = first.events.back().session;
  ASSERT_FALSE(session.empty());

  // The loop sets both for a follow-up; the Claude adapter continues the directory's session.
  BuildOptions follow = {.session_id = session, .continue_session = true, .model = "m-large"};
  // Runs in work_ again, where the first run started the session, hence "Turn 2".
  AgentRun second = run(claude, "next step", follow);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.events.back().session, session);
  EXPECT_EQ(second.events.back().text, "Turn 2: next step");

  // A named session resumes from anywhere, with the prompt as the last argument.
  testsupport::TempDir elsewhere("vrel-agent-other");
  // No continue_session here: the id alone must find the session from another directory. The turn
  // count goes on to 3 because the fake's state lives in state_, not in the work directory.
  BuildOptions named = {.session_id = session, .prompt_transport = PromptTransport::kArg};
  AgentRun third = run(claude, "third", named, elsewhere.path());
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(third.events.back().session, session);
  EXPECT_EQ(third.events.back().text, "Turn 3: third");

  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[1]["args"].get<std::vector<std::string>>(),
            tail(claude.BuildCommand("next step", follow).value()));
  EXPECT_EQ(recorded[2]["args"].get<std::vector<std::string>>(),
            tail(claude.BuildCommand("third", named).value()));
  EXPECT_EQ(recorded[2]["prompt"], "third");

  // Continuing where no session was ever started, or resuming an unknown one, fails.
  testsupport::TempDir fresh("vrel-agent-fresh");
  // Fails although state_ already holds a session: continuing without an id depends on the
  // directory, and nothing was started in this one.
  AgentRun none = run(claude, "hi", {.continue_session = true}, fresh.path());
  EXPECT_EQ(none.exit_code, 1);
  AgentRun unknown = run(claude, "hi", {.session_id = "no-such-session"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("no-such-session"));
}

// Here the id arrives in the first event only, and the closing kDone event is bare. That is why
// the Codex tests take the session from front() where the Claude tests use back().
TEST_F(FakeAgentTest, CodexStreamParsesIntoEvents) {
  CodexProvider codex;
  AgentRun r = run(codex, "tidy the docs", {.add_dirs = {work_.path()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.unparsed.empty());
  std::vector<Event> events = meaningful(r.events);
  ASSERT_EQ(events.size(), 5u);
  const std::string thread = events[0].session;
  EXPECT_EQ(thread.size(), 36u);
  EXPECT_EQ(events[0], (Event{.type = EventType::kSystem,
                              .text = "session " + thread.substr(0, 9) + "...",
                              .session = thread}));
  // The raw string spells the JSON text of the argument, with its outer quotes and the escaped
  // inner ones. The tool is called "Bash", the same name the Claude stream gives, so callers need
  // not tell the providers apart.
  EXPECT_EQ(events[1], (Event{.type = EventType::kToolCall,
                              .tool_calls = {{"Bash", {{"command", R"("echo \"turn 1\"")"}}}}}));
  EXPECT_EQ(events[2], (Event{.type = EventType::kToolResult, .text = "turn 1"}));
  // The message is still Markdown source: parsing does not render it.
  EXPECT_EQ(events[3],
            (Event{.type = EventType::kText,
                   .text = "## Turn 1\n\nWorking on: tidy the docs\n\n- read the code\n- **ran** "
                           "`echo`"}));
  EXPECT_EQ(events[4], (Event{.type = EventType::kDone}));

  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["args"].get<std::vector<std::string>>(),
            tail(codex.BuildCommand("tidy the docs", {.add_dirs = {work_.path()}}).value()));
  EXPECT_EQ(recorded[0]["prompt"], "tidy the docs");
}

TEST_F(FakeAgentTest, CodexFollowUpsResumeTheThread) {
  CodexProvider codex;
  AgentRun first = run(codex, "start", {});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string thread = first.events.front().session;
  ASSERT_FALSE(thread.empty());

  // Both the id and continue_session are set; the recorded arguments below show that the id is
  // what goes after "resume".
  AgentRun named =
      run(codex, "again", {.session_id = thread, .continue_session = true, .model = "o3"});
  ASSERT_EQ(named.exit_code, 0) << named.err;
  EXPECT_EQ(named.events.front().session, thread);
  // Index 2 is the tool result, after the session event and the tool call; its text carries the
  // turn number.
  EXPECT_EQ(meaningful(named.events)[2].text, "turn 2");

  // With no id, the most recent thread must be picked, and the front event proves it is the same
  // one.
  AgentRun last = run(codex, "once more",
                      {.continue_session = true, .prompt_transport = PromptTransport::kArg});
  ASSERT_EQ(last.exit_code, 0) << last.err;
  EXPECT_EQ(last.events.front().session, thread);
  EXPECT_EQ(meaningful(last.events)[2].text, "turn 3");

  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 3u);
  // Spelled out instead of compared with BuildCommand, so the order itself is pinned: the flags of
  // "exec" come before "resume", and the "-" at the end takes the prompt's place while the prompt
  // goes through standard input.
  EXPECT_THAT(
      recorded[1]["args"].get<std::vector<std::string>>(),
      ElementsAre("exec", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox",
                  "resume", thread, "--json", "-m", "o3", "-"));
  EXPECT_EQ(recorded[1]["prompt"], "again");
  EXPECT_EQ(recorded[2]["prompt"], "once more");
  EXPECT_EQ(recorded[2]["resumed"], true);

  AgentRun unknown = run(codex, "hi", {.session_id = "missing-thread"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("missing-thread"));
}

TEST_F(FakeAgentTest, ScriptedFailureReachesTheDoneEvent) {
  // The script drives the fake line by line. The "#" line and the blank one give no output,
  // "@stderr" writes to standard error, and "@exit 1" ends the run, so the result after it must
  // not appear. That leaves exactly two events and no unparsed line.
  work_.Write("script.txt",
              "# a run that fails part way\n"
              "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"{{session_id}}\"}\n"
              "\n"
              "@stderr API Error: overloaded\n"
              "{\"type\":\"result\",\"subtype\":\"error_during_execution\",\"is_error\":true,"
              "\"result\":\"API Error: overloaded\",\"duration_ms\":2500,\"total_cost_usd\":0.01,"
              "\"session_id\":\"{{session_id}}\"}\n"
              "@exit 1\n"
              "{\"type\":\"result\",\"result\":\"never printed\"}\n");
  ClaudeProvider claude;
  AgentRun r = run(claude, "go", {}, "", work_.Join("script.txt"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(base::TrimSpace(r.err), "API Error: overloaded");
  EXPECT_TRUE(r.unparsed.empty());
  ASSERT_EQ(r.events.size(), 2u);
  const std::string session = r.events[0].session;
  // Both script lines use the same session placeholder, so the failed run must report one id at
  // its start and its end.
  EXPECT_EQ(r.events[1], (Event{.type = EventType::kDone,
                                .text = "API Error: overloaded",
                                .duration_ms = 2500,
                                .cost_usd = 0.01,
                                .session = session,
                                .is_error = true}));
}

// The loop's way: the command goes through the child runner, each output line to the parser.
TEST_F(FakeAgentTest, ThroughTheChildRunner) {
  // The runner call below takes no environment, so the fake's settings are placed in the test's
  // own environment for the child to inherit.
  testsupport::ScopedEnv args("FAKE_AGENT_ARGS_FILE", state_.Join("args.jsonl"));
  testsupport::ScopedEnv sessions("FAKE_AGENT_STATE_DIR", state_.Join("sessions"));
  testsupport::ScopedEnv script("FAKE_AGENT_SCRIPT", nullptr);
  // Takes sinks by value, so the pointer handed to the runner refers to this call's own copy,
  // which lives until the runner returns. Unlike run(), it treats an unparsable line as a test
  // failure, and it applies the same filter as meaningful() while lines arrive.
  auto runThrough = [&](const Provider& p, const std::string& prompt, const BuildOptions& o,
                        CommandOutputSinks sinks, std::vector<Event>* events) {
    std::vector<std::string> argv = p.BuildCommand(prompt, o).value();
    argv[0] = std::string(VREL_FAKE_AGENTS_DIR) + "/" + argv[0];
    auto onLine = [&](std::string_view line) {
      auto ev = p.ParseOutput(line);
      EXPECT_TRUE(ev.has_value()) << line;
      if (ev && (ev->type != EventType::kNone || ev->usage)) events->push_back(*ev);
    };
    return RealCommandRunner(base::Context::Background().WithTimeout(std::chrono::seconds(30)),
                             work_.path(), argv, onLine, &sinks);
  };

  // Claude over pipes, the prompt on its standard input.
  std::vector<Event> claude_events;
  CommandOutputSinks piped;
  // The prompt must be set here as well as given to BuildCommand: the built command does not
  // contain it when it goes through standard input.
  piped.stdin_text = "write the changelog\nplease";
  auto r = runThrough(ClaudeProvider(), piped.stdin_text, {}, piped, &claude_events);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_FALSE(claude_events.empty());
  EXPECT_EQ(claude_events.back().text, "Turn 1: write the changelog");

  // Codex under a pseudo-terminal, the prompt as its last argument.
  std::vector<Event> codex_events;
  CommandOutputSinks pty;
  pty.use_pty = true;
  r = runThrough(CodexProvider(), "sort the imports", {.prompt_transport = PromptTransport::kArg},
                 pty, &codex_events);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The same five events as over pipes, so the pseudo-terminal neither adds lines nor breaks the
  // JSON.
  ASSERT_EQ(codex_events.size(), 5u);
  EXPECT_EQ(codex_events[3].type, EventType::kText);
  EXPECT_THAT(codex_events[3].text, HasSubstr("Working on: sort the imports"));
  EXPECT_EQ(codex_events[4].type, EventType::kDone);

  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["prompt"], "write the changelog\nplease");
  EXPECT_EQ(recorded[1]["prompt"], "sort the imports");

  // A failing run: the runner's error carries the program's standard error.
  work_.Write("fail.txt", "@stderr rate limited\n@exit 3\n");
  // Set only now, after the two normal runs, so that they were not scripted. The script prints
  // nothing on standard output, hence no events, and its exit code 3 must turn into an error.
  testsupport::ScopedEnv failing("FAKE_AGENT_SCRIPT", work_.Join("fail.txt"));
  std::vector<Event> none;
  CommandOutputSinks again;
  again.stdin_text = "hi";
  r = runThrough(ClaudeProvider(), "hi", {}, again, &none);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr(": rate limited"));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace runner
