/*
 * Checks how the Claude and Codex providers translate between the runner and the two command-line
 * programs. Going out, a prompt and a BuildOptions become an argument vector, which is compared
 * whole, so the order of the flags counts as much as their presence. Coming back, one line of
 * program output becomes one Event, or an error when the line is malformed. Most tests walk a
 * table of cases. The two providers follow different rules in places, such as where the session id
 * stands, so an expectation cannot simply be carried over from one table to the other.
 */
#include "runner/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/claude_provider.h"
#include "runner/codex_provider.h"

namespace runner {
namespace {

using Argv = std::vector<std::string>;

// The limit covers the whole result, dots included: 20 digits at limit 12 keep 9 bytes plus "...".
// Limit 3 leaves no room for text beside the dots, so the text is cut to "012" without them, and
// limit 0 gives an empty string. Text that fits, such as 10 bytes at limit 12, gets no dots.
TEST(TruncateTextTest, CutsBytesAndFlattensLines) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  // Five two-byte letters are 10 bytes, over the limit of 8, so 8 - 3 = 5 bytes stay: two whole
  // letters and the first byte of the third. A truncated text may therefore end in a broken UTF-8
  // sequence before its dots.
  const std::vector<Case> cases = {
      {"0123456789", 12, "0123456789"},
      {"01234567890123456789", 12, "012345678..."},
      {"01234567890123456789", 3, "012"},
      {"01234567890123456789", 0, ""},
      {"  one\ntwo\nthree  \n", 40, "one two three"},
      // Limits count bytes: "é" is two bytes, so the cut falls inside the third one.
      {"ééééé", 8, "éé\xC3..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateText(c.text, c.limit), c.want) << c.text << " / " << c.limit;
  }
}

TEST(NewProviderTest, SelectsByTrimmedCaseFoldedName) {
  struct Case {
    std::string name;
    std::string want;
  };
  // An empty name selects claude, so a missing setting is not an error. Blanks and tabs around a
  // name and its letter case do not matter.
  for (const auto& c : std::vector<Case>{
           {"", "claude"}, {"  ClAuDe ", "claude"}, {"codex", "codex"}, {" CODEX\t", "codex"}}) {
    auto p = NewProvider(c.name);
    // A fatal check, because the next line dereferences the result.
    ASSERT_TRUE(p.has_value()) << c.name;
    EXPECT_EQ((*p)->Name(), c.want) << c.name;
  }
  // The error quotes the name as it was given, with the outer blanks kept and the inner quote
  // escaped. No suggestion is added, as the name is not close to a known one; the misspelling
  // below does get one.
  auto bad = NewProvider(" gpt\"x ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(unsupported provider " gpt\"x ")");
  auto typo = NewProvider("cluade");
  ASSERT_FALSE(typo.has_value());
  EXPECT_EQ(typo.error().Message(), R"(unsupported provider "cluade" (did you mean "claude"?))");
}

// One BuildCommand call and the complete argument vector it must give; `name` only labels a
// failure.
struct CommandCase {
  std::string name;
  std::string prompt;
  BuildOptions options;
  Argv want;
};

// Takes the options by value, so `withArg({})` means default options with only the prompt
// transport changed.
BuildOptions withArg(BuildOptions o) {
  o.prompt_transport = PromptTransport::kArg;
  return o;
}

TEST(ClaudeProviderTest, BuildCommand) {
  // The arguments common to all the claude cases below. With trip_on_danger and no other option
  // the command is exactly this list, which shows that the permission bypass is the one thing that
  // option takes away.
  const Argv base = {"claude",      "-p",        "--output-format",
                     "stream-json", "--verbose", "--include-partial-messages"};
  // Copies `base` on each call, so no case can leave arguments behind for the next.
  auto with = [&](Argv tail) {
    Argv out = base;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // Blank values are dropped, but values that are not blank pass unchanged, so " abc " keeps its
  // spaces. Provider arguments are the exception to the dropping: "" stays, since an empty string
  // can be a real argument. In the full case the prompt comes last, after the provider arguments,
  // the blank directory between "/a" and "/b" is gone, and the image path adds nothing to the
  // command.
  const std::vector<CommandCase> cases = {
      {"defaults read the prompt from stdin", "hi", {}, with({"--dangerously-skip-permissions"})},
      {"arg transport puts the prompt last, untrimmed", " do it ", withArg({}),
       with({"--dangerously-skip-permissions", " do it "})},
      {"trip on danger drops the bypass", "hi", {.trip_on_danger = true}, base},
      {"continue wins over a session id",
       "hi",
       {.session_id = "abc", .continue_session = true},
       with({"--dangerously-skip-permissions", "--continue"})},
      {"session id is passed untrimmed",
       "hi",
       {.session_id = " abc "},
       with({"--dangerously-skip-permissions", "--resume", " abc "})},
      {"every option in order",
       "fix it",
       {.session_id = "s1",
        .allowed_tools = "Bash,Read",
        .model = "m1",
        .trip_on_danger = true,
        .add_dirs = {"/a", "  ", "/b"},
        .image_paths = {"/img.png"},
        .prompt_transport = PromptTransport::kArg,
        .provider_args = {"--x", "", "y"}},
       with({"--resume", "s1", "--allowedTools", "Bash,Read", "--model", "m1", "--add-dir", "/a",
             "--add-dir", "/b", "--x", "", "y", "fix it"})},
      {"blank values are left out",
       "hi",
       {.session_id = "  ", .allowed_tools = " ", .model = "\t"},
       with({"--dangerously-skip-permissions"})},
  };
  ClaudeProvider p;
  for (const auto& c : cases) {
    auto got = p.BuildCommand(c.prompt, c.options);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A prompt of nothing but white space is refused even with a session to resume.
  auto blank = p.BuildCommand(" \n ", {.session_id = "x"});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "prompt cannot be empty");
}

// Unlike BuildCommand, the resume builders trim the session id, so "  s-1 " becomes "s-1".
TEST(ClaudeProviderTest, ResumeCommandAndHint) {
  ClaudeProvider p;
  BuildOptions full = {.session_id = "  s-1 ",
                       .allowed_tools = "Bash",
                       .model = "m1",
                       .add_dirs = {"/a", " "},
                       .provider_args = {"--extra"}};
  // The allowed tools are not repeated on resume, and the blank directory is skipped.
  EXPECT_EQ(p.BuildResumeCommand(full).value(),
            (Argv{"claude", "--resume", "s-1", "--dangerously-skip-permissions", "--model", "m1",
                  "--add-dir", "/a", "--extra"}));
  // The hint is shorter than the command: it keeps the session and the model but leaves out the
  // bypass flag, the directories and the provider arguments.
  EXPECT_EQ(p.BuildResumeHint(full).value(), (Argv{"claude", "--resume", "s-1", "--model", "m1"}));

  // With trip_on_danger and nothing but a session id set, command and hint come out the same.
  BuildOptions careful = {.session_id = "s-1", .trip_on_danger = true};
  EXPECT_EQ(p.BuildResumeCommand(careful).value(), (Argv{"claude", "--resume", "s-1"}));
  EXPECT_EQ(p.BuildResumeHint(careful).value(), (Argv{"claude", "--resume", "s-1"}));

  // A blank id counts as missing, and both builders must answer with the same error.
  for (const auto& r :
       {p.BuildResumeCommand({.session_id = "  "}), p.BuildResumeHint({.session_id = "  "})}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "session id is required");
  }
}

TEST(CodexProviderTest, BuildCommand) {
  // The bypass flag, when present, comes directly after these arguments and before any "resume",
  // so `with` can append the rest as one tail.
  const Argv head = {"codex", "exec", "--skip-git-repo-check"};
  auto with = [&](Argv tail) {
    Argv out = head;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const std::string bypass = "--dangerously-bypass-approvals-and-sandbox";
  // With the default transport the last argument is "-" and the prompt text does not appear; with
  // kArg the prompt takes that place. A named session wins over continue_session, and "--last" is
  // used only when no id is given. Both follow-up forms drop the directories that a fresh run
  // passes on. Blank image paths are skipped, while the empty provider argument is kept, and the
  // provider arguments stand before the final "-".
  const std::vector<CommandCase> cases = {
      {"fresh run from stdin", "hi", {}, with({bypass, "--json", "-"})},
      {"arg transport", "hi there", withArg({}), with({bypass, "--json", "hi there"})},
      {"fresh run keeps add-dirs",
       "hi",
       {.add_dirs = {"/a", " ", "/b"}},
       with({bypass, "--add-dir", "/a", "--add-dir", "/b", "--json", "-"})},
      {"follow-up resumes the named session, never --last, without add-dirs",
       "hi",
       {.session_id = " t-1", .continue_session = true, .add_dirs = {"/a"}},
       with({bypass, "resume", " t-1", "--json", "-"})},
      {"continue alone resumes the last session",
       "hi",
       {.continue_session = true, .add_dirs = {"/a"}},
       with({bypass, "resume", "--last", "--json", "-"})},
      {"model, images and provider args",
       "hi",
       {.model = "o3",
        .trip_on_danger = true,
        .image_paths = {"/x.png", "  ", "/y.png"},
        .provider_args = {"-c", ""}},
       with({"--json", "-m", "o3", "--image", "/x.png", "--image", "/y.png", "-c", "", "-"})},
  };
  CodexProvider p;
  for (const auto& c : cases) {
    auto got = p.BuildCommand(c.prompt, c.options);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  struct ErrCase {
    std::string prompt;
    BuildOptions options;
    std::string want;
  };
  // The first case breaks two rules at once and so fixes their order: the empty prompt is reported
  // before the unsupported tool list.
  for (const auto& c : std::vector<ErrCase>{
           {"  ", {.allowed_tools = "Bash"}, "prompt cannot be empty"},
           {"hi", {.allowed_tools = "Bash"}, "provider codex does not support --allowed-tools"},
       }) {
    auto got = p.BuildCommand(c.prompt, c.options);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // A blank tool list counts as unset, so it does not trigger the error above.
  EXPECT_TRUE(p.BuildCommand("hi", {.allowed_tools = "  "}).has_value());
}

// The trimmed session id closes the command here, whereas claude takes it straight after
// "--resume". Directories and images are set but appear in neither result.
TEST(CodexProviderTest, ResumeCommandAndHint) {
  CodexProvider p;
  BuildOptions o = {.session_id = " t-1 ",
                    .model = "o3",
                    .add_dirs = {"/a"},
                    .image_paths = {"/i.png"},
                    .provider_args = {"-c", "k=v"}};
  EXPECT_EQ(p.BuildResumeCommand(o).value(),
            (Argv{"codex", "exec", "resume", "--skip-git-repo-check",
                  "--dangerously-bypass-approvals-and-sandbox", "-m", "o3", "-c", "k=v", "t-1"}));
  // The hint names the interactive form, without "exec", and leaves out the bypass flag and the
  // provider arguments.
  EXPECT_EQ(p.BuildResumeHint(o).value(), (Argv{"codex", "resume", "-m", "o3", "t-1"}));
  // Reuses the same options with the optional parts removed, so that only the fixed arguments and
  // the id remain.
  o.trip_on_danger = true;
  o.model.clear();
  o.provider_args.clear();
  EXPECT_EQ(p.BuildResumeCommand(o).value(),
            (Argv{"codex", "exec", "resume", "--skip-git-repo-check", "t-1"}));
  EXPECT_EQ(p.BuildResumeHint(o).value(), (Argv{"codex", "resume", "t-1"}));
  auto r = p.BuildResumeHint({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "session id is required");
}

struct ParseCase {
  std::string name;
  std::string line;
  Event want;
};

// Type, text and session are compared one by one first, so that a failure shows which of them
// differs; the comparison of whole events then covers the remaining fields, such as cost, usage
// and tool calls.
void expectParses(const Provider& p, const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    auto got = p.ParseOutput(c.line);
    // A fatal failure returns from this helper only, so the cases after a line that fails to parse
    // are not run.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(EventTypeName(got->type), EventTypeName(c.want.type)) << c.name;
    EXPECT_EQ(got->text, c.want.text) << c.name;
    EXPECT_EQ(got->session, c.want.session) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A result line takes the top-level duration unless it is 0, then the one in "stats": 0 and 1500
// give 1500, but 900 and 1500 give 900. In the same way "cost_usd" wins over "total_cost_usd", so
// 0.5 and 0.25 give 0.5. Text inside an assistant message is not reported, even when it is the
// only content; text events come from the stream's text deltas, whose blanks and newlines must
// survive for the pieces to join correctly.
TEST(ClaudeProviderTest, ParseOutput) {
  // System summaries shorten the session id to 12 bytes and the working directory to 40, while
  // Event::session keeps the full id. A session id inside a message object is trimmed and wins
  // over the outer one. Tool inputs are kept as JSON text, so a string retains its quotes and a
  // number has none. In a tool result list, blank texts and entries that are not text are skipped
  // and the rest joined by one space: "a " and "b" give "a  b". Usage that is all zeros leaves the
  // event empty.
  const std::vector<ParseCase> cases = {
      {"result with stats duration and total cost",
       R"({"type":"result","result":"  all done \n","duration_ms":0,"stats":{"duration_ms":1500},)"
       R"("total_cost_usd":0.25,"session_id":" s1 ","is_error":false})",
       {.type = EventType::kDone,
        .text = "all done",
        .duration_ms = 1500,
        .cost_usd = 0.25,
        .session = " s1 "}},
      {"result prefers cost_usd and duration_ms",
       R"({"type":"result","result":"boom","duration_ms":900,"stats":{"duration_ms":1500},)"
       R"("cost_usd":0.5,"total_cost_usd":0.25,"is_error":true})",
       {.type = EventType::kDone,
        .text = "boom",
        .duration_ms = 900,
        .cost_usd = 0.5,
        .is_error = true}},
      {"result without any cost",
       R"({"type":"result","total_cost_usd":null})",
       {.type = EventType::kDone}},
      {"system init from envelope fields",
       R"({"type":"system","subtype":"init","session_id":"0123456789abcdef","model":"m1"})",
       {.type = EventType::kSystem,
        .text = "session 012345678...  model=m1",
        .session = "0123456789abcdef"}},
      {"system with long cwd and another subtype",
       R"({"type":"system","subtype":" compact ","cwd":"/home/user/projects/a-very-long-directory-name/x"})",
       {.type = EventType::kSystem,
        .text = "compact  cwd=/home/user/projects/a-very-long-direc..."}},
      {"system with nothing but init",
       R"({"type":"system","subtype":"init"})",
       {.type = EventType::kSystem, .text = "init"}},
      {"system message string",
       R"({"type":"system","message":"compacting","session_id":"s9"})",
       {.type = EventType::kSystem, .text = "compacting", .session = "s9"}},
      {"system message empty object",
       R"({"type":"system","message":{},"subtype":"x"})",
       {.type = EventType::kSystem, .text = "session event"}},
      {"system message object takes the session",
       R"({"type":"system","message":{"session_id":" inner-session-id-long ","model":" m2 "},)"
       R"("session_id":"outer"})",
       {.type = EventType::kSystem,
        .text = "session inner-ses...  model= m2 ",
        .session = "inner-session-id-long"}},
      {"system blank message string falls back",
       R"({"type":"system","message":"  ","subtype":"hook"})",
       {.type = EventType::kSystem, .text = "hook"}},
      {"assistant tool use with usage",
       R"({"type":"assistant","message":{"model":"m","content":[{"type":"text","text":"hi"},)"
       R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -la","timeout":120000}},)"
       R"({"type":"tool_use","name":"Plan"}],"usage":{"input_tokens":3,)"
       R"("cache_creation_input_tokens":10,"cache_read_input_tokens":200,"output_tokens":7}}})",
       {.type = EventType::kToolCall,
        .tool_calls = {{"Bash", {{"command", "\"ls -la\""}, {"timeout", "120000"}}}, {"Plan", {}}},
        .usage = UsageStats{3, 10, 200, 7}}},
      {"assistant text with zero usage is empty",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}],)"
       R"("usage":{"input_tokens":0,"output_tokens":0}}})",
       {}},
      {"assistant output tokens only carries usage",
       R"({"type":"assistant","message":{"content":[],"usage":{"output_tokens":5}}})",
       {.usage = UsageStats{0, 0, 0, 5}}},
      {"text delta kept verbatim",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"  Hello\n"}}})",
       {.type = EventType::kText, .text = "  Hello\n"}},
      {"other stream events are empty",
       R"({"type":"stream_event","event":{"delta":{"type":"input_json_delta","partial_json":"{"}}})",
       {}},
      {"tool result list",
       R"({"type":"tool_result","content":[{"type":"text","text":"a "},)"
       R"({"type":"image","source":{}},{"type":"text","text":"  "},"x",)"
       R"({"type":"text","text":"b"}]})",
       {.type = EventType::kToolResult, .text = "a  b"}},
      {"tool result string",
       R"({"type":"tool_result","content":" raw\n"})",
       {.type = EventType::kToolResult, .text = " raw\n"}},
      {"tool result number",
       R"({"type":"tool_result","content":42})",
       {.type = EventType::kToolResult, .text = "42"}},
      {"tool result absent",
       R"({"type":"tool_result"})",
       {.type = EventType::kToolResult, .text = "<nil>"}},
      {"unknown type", R"({"type":"user","message":{"content":[{"type":"tool_result"}]}})", {}},
      {"null line", "null", {}},
  };
  expectParses(ClaudeProvider(), cases);
}

TEST(ClaudeProviderTest, ParseOutputRejectsMalformedLines) {
  // A field of the wrong type fails the whole line instead of being read as a default, so a
  // duration of 1.5 or a quoted cost is an error. An assistant line needs a message object,
  // although a system line can do without one. Unknown line types are a different matter: the
  // table above expects an empty event for them.
  const std::vector<std::string> lines = {
      "not json",
      R"({"type":"result")",
      R"(["type","result"])",
      R"({"type":"result","duration_ms":1.5})",
      R"({"type":"result","cost_usd":"0.1"})",
      R"({"type":"result","is_error":"yes"})",
      R"({"type":"stream_event","event":"x"})",
      R"({"type":"assistant"})",
      R"({"type":"assistant","message":"hello"})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":[1]}]}})",
      R"({"type":"assistant","message":{"usage":{"output_tokens":"5"}}})",
  };
  ClaudeProvider p;
  for (const auto& line : lines) {
    EXPECT_FALSE(p.ParseOutput(line).has_value()) << line;
  }
}

TEST(CodexProviderTest, ParseOutput) {
  // The id is surrounded by blanks in the input line. The event must carry it trimmed and whole,
  // while the text shows 9 bytes of it plus the dots.
  const std::string id36 = "0199a213-81c0-7800-8aa1-bbab2a035a53";
  // A command is unwrapped only behind a shell's "-lc": "bash -lc 'ls -la'" becomes "ls -la", but
  // a bare "'ls'" keeps its quotes. For the zsh case the escapes inside the double quotes are
  // decoded as well, and the command is then stored as JSON text again. Output is trimmed and a
  // non-zero exit code is added, as in "no such file (exit 1)", or stands alone as "exit 2" when
  // the output is blank. The usage on a completed turn is not put into the event.
  const std::vector<ParseCase> cases = {
      {"thread started",
       R"({"type":"thread.started","thread_id":" )" + id36 + R"( "})",
       {.type = EventType::kSystem, .text = "session 0199a213-...", .session = id36}},
      {"blank thread id", R"({"type":"thread.started","thread_id":"  "})", {}},
      {"zsh wrapper with an escaped quote",
       R"({"type":"item.started","item":{"id":"i0","type":"command_execution",)"
       R"("command":"/bin/zsh -lc \"echo \\\"hi\\\" \\u00e9\"","exit_code":null,"status":"in_progress"}})",
       {.type = EventType::kToolCall,
        .tool_calls = {{"Bash", {{"command", "\"echo \\\"hi\\\" é\""}}}}}},
      {"single-quoted command loses its quotes",
       R"({"type":"item.started","item":{"type":"command_execution","command":"bash -lc 'ls -la'"}})",
       {.type = EventType::kToolCall, .tool_calls = {{"Bash", {{"command", "\"ls -la\""}}}}}},
      {"unwrapped command is only trimmed",
       R"({"type":"item.started","item":{"type":"command_execution","command":"  'ls'  "}})",
       {.type = EventType::kToolCall, .tool_calls = {{"Bash", {{"command", "\"'ls'\""}}}}}},
      {"wrapped command without quotes",
       R"({"type":"item.started","item":{"type":"command_execution","command":"sh -lc  pwd "}})",
       {.type = EventType::kToolCall, .tool_calls = {{"Bash", {{"command", "\"pwd\""}}}}}},
      {"other started item",
       R"({"type":"item.started","item":{"type":"reasoning","text":"x"}})",
       {}},
      {"null item", R"({"type":"item.started","item":null})", {}},
      {"no item", R"({"type":"item.completed"})", {}},
      {"agent message kept whole",
       R"({"type":"item.completed","item":{"type":"agent_message","text":"## Done\n\n- a\n"}})",
       {.type = EventType::kText, .text = "## Done\n\n- a\n"}},
      {"command output with exit 0",
       R"({"type":"item.completed","item":{"type":"command_execution","aggregated_output":" ok\n","exit_code":0}})",
       {.type = EventType::kToolResult, .text = "ok"}},
      {"command output with failure",
       R"({"type":"item.completed","item":{"type":"command_execution","aggregated_output":"no such file\n","exit_code":1}})",
       {.type = EventType::kToolResult, .text = "no such file (exit 1)"}},
      {"blank output with failure",
       R"({"type":"item.completed","item":{"type":"command_execution","aggregated_output":"  ","exit_code":2}})",
       {.type = EventType::kToolResult, .text = "exit 2"}},
      {"blank output without exit code",
       R"({"type":"item.completed","item":{"type":"command_execution"}})",
       {.type = EventType::kToolResult}},
      {"turn completed",
       R"({"type":"turn.completed","usage":{"input_tokens":5}})",
       {.type = EventType::kDone}},
      {"turn started", R"({"type":"turn.started"})", {}},
  };
  expectParses(CodexProvider(), cases);
}

TEST(CodexProviderTest, ParseOutputRejectsMalformedLines) {
  // An empty line is an error too, not an empty event. Exit codes must be whole numbers, so both
  // "1" in quotes and 1.5 are refused.
  const std::vector<std::string> lines = {
      "",
      "{",
      R"({"type":1})",
      R"({"type":"item.started","item":"x"})",
      R"({"type":"item.completed","item":{"type":"command_execution","exit_code":"1"}})",
      R"({"type":"item.completed","item":{"type":"command_execution","exit_code":1.5}})",
  };
  CodexProvider p;
  for (const auto& line : lines) {
    EXPECT_FALSE(p.ParseOutput(line).has_value()) << line;
  }
  // An item of the wrong shape on a line that does not need it is not read.
  EXPECT_TRUE(p.ParseOutput(R"({"type":"turn.completed","item":"x"})").has_value());
}

// A null event stands for no event and gives an empty id, so callers need no check of their own.
TEST(ProviderTest, SessionIDOfAbsentEvent) {
  ClaudeProvider p;
  Event e{.session = "s"};
  EXPECT_EQ(p.SessionID(&e), "s");
  EXPECT_EQ(p.SessionID(nullptr), "");
}

}  // namespace
}  // namespace runner
