/*
 * Pins the exact text and kind of the display lines, mostly through tables of cases that a single
 * loop walks. Tool calls go in as maps from argument name to compact JSON text, so a string
 * argument carries its own quotes. Coordination commands are checked twice, once by the label
 * function alone and once through the tool line, so the two paths cannot drift apart. The tests
 * share no state and may run in any order.
 */
#include "runner/display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace runner {
namespace {

using Input = std::map<std::string, std::string>;

// Gives a plain string the quoted and escaped form the input map holds, so that commands with
// quotes or tabs in them can stay readable in the tables.
std::string jsonText(const std::string& s) { return nlohmann::json(s).dump(); }

TEST(DisplayTest, FormatDone) {
  struct Case {
    Event event;
    std::string want;
  };
  // A case without a cost prints none, while a cost of 0.0 prints $0.0000: zero counts as
  // reported. Rounding shows in 12345 ms as 12.3s and in 0.04567 as $0.0457. The last text is cut
  // to the 160-byte limit, 157 characters and three dots, which also drops its second line.
  const std::vector<Case> cases = {
      {{.type = EventType::kDone}, "done"},
      {{.type = EventType::kDone, .text = "ignored when not an error"}, "done"},
      {{.type = EventType::kDone, .duration_ms = 2500, .cost_usd = 0.01, .is_error = true},
       "error  2.5s  $0.0100"},
      {{.type = EventType::kDone,
        .text = "boom",
        .duration_ms = 2500,
        .cost_usd = 0.01,
        .is_error = true},
       "error  2.5s  $0.0100  boom"},
      {{.type = EventType::kDone, .duration_ms = 12345, .cost_usd = 0.04567},
       "done  12.3s  $0.0457"},
      {{.type = EventType::kDone, .cost_usd = 0.0}, "done  $0.0000"},
      // A cost is the program's number: no hundreds of digits, nothing for what is no cost.
      {{.type = EventType::kDone, .cost_usd = 1e308}, "done  $>1000000"},
      {{.type = EventType::kDone, .cost_usd = 999999.5}, "done  $999999.5000"},
      {{.type = EventType::kDone, .cost_usd = std::numeric_limits<double>::infinity()}, "done"},
      {{.type = EventType::kDone, .cost_usd = std::nan("")}, "done"},
      {{.type = EventType::kDone, .cost_usd = -3}, "done"},
      {{.type = EventType::kDone, .text = "  \n ", .is_error = true}, "error"},
      {{.type = EventType::kDone, .text = std::string(200, 'x') + "\nmore", .is_error = true},
       "error  " + std::string(157, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDone(c.event), c.want);
}

TEST(DisplayTest, ToolCallLines) {
  struct Case {
    std::string name;
    Input input;
    DisplayLine want;
  };
  // A Bash call shows its bare command in place of the tool name; other tools show a string path
  // bare and first, then key=value pairs in key order. Strings keep their quotes there, and a
  // newline inside one becomes a blank. A description that is not a string, such as 7, is left
  // out. Only the Bash tool gets coordination labels: the same mail command under Shell stays an
  // ordinary line.
  const std::vector<Case> cases = {
      {"Bash",
       {{"command", R"("ls -la")"}, {"description", R"("List files")"}},
       {DisplayKind::kTool, "· ls -la — List files"}},
      {"Read",
       {{"file_path", R"("/src/app.go")"}},
       {DisplayKind::kTool, R"(· Read file_path="/src/app.go")"}},
      {"Grep",
       {{"pattern", R"("main")"}, {"path", R"("src")"}},
       {DisplayKind::kTool, R"(· Grep src pattern="main")"}},
      {"Plan", {}, {DisplayKind::kTool, "· Plan"}},
      {" bash ", {}, {DisplayKind::kTool, "·"}},
      {"", {{"description", R"("Explore")"}}, {DisplayKind::kTool, "· — Explore"}},
      {"Task",
       {{"description", R"("Explore the repo")"}},
       {DisplayKind::kTool, "· Task — Explore the repo"}},
      {"Task", {{"description", "7"}}, {DisplayKind::kTool, "· Task"}},
      {"Tool", {{"command", "5"}}, {DisplayKind::kTool, "· Tool command=5"}},
      {"Fetch",
       {{"zeta", R"("z")"}, {"url", R"("https://x.test")"}, {"path", R"("docs")"}},
       {DisplayKind::kTool, R"(· Fetch docs url="https://x.test" zeta="z")"}},
      {"Edit",
       {{"file_path", R"("a.go")"}, {"old_string", R"("say \"hi\"\nnow")"}},
       {DisplayKind::kTool, R"(· Edit file_path="a.go" old_string="say \"hi\" now")"}},
      {"Mixed",
       {{"flags", R"(["-a",2,true])"},
        {"limit", "1000000"},
        {"ratio", "0.5"},
        {"tiny", "1e-07"},
        {"huge", "1e21"},
        {"opts", R"({"b":true,"a":null})"}},
       {DisplayKind::kTool,
        "· Mixed flags=[-a 2 true] huge=1e+21 limit=1000000 opts=map[a:<nil> b:true] ratio=0.5 "
        "tiny=1e-07"}},
      {"Bash",
       {{"command", R"("vrel mail send --to bob --body hi")"}},
       {DisplayKind::kCommunication, "● to bob (mail)"}},
      {"Shell",
       {{"command", R"("vrel mail send --to bob")"}},
       {DisplayKind::kTool, "· Shell vrel mail send --to bob"}},
  };
  for (const auto& c : cases) {
    auto lines = FormatToolCallDisplay(c.name, c.input);
    // This stops the test on a wrong count, because lines[0] is read next and would be out of
    // range on an empty result.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // Comparing the names instead of the enum values makes a failure print a readable word.
    EXPECT_EQ(DisplayKindName(lines[0].kind), DisplayKindName(c.want.kind)) << c.name;
    EXPECT_EQ(lines[0].text, c.want.text) << c.name;
  }
}

// An argument nested past the JSON reader's bound is shown as its text: the value printer
// recurses per level, so parsing it would let an agent's output exhaust the stack.
TEST(DisplayTest, DeeplyNestedToolArgumentShowsAsText) {
  // The brackets balance, so this is well-formed JSON and only its depth can be the reason it is
  // not parsed.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto lines = FormatToolCallDisplay("Tool", {{"deep", deep}});
  ASSERT_EQ(lines.size(), 1u);
  // The quote after the equals sign is what tells the cases apart: a parsed array would print as
  // deep=[[[ without it. Only the start is compared, since the line is cut at its limit.
  EXPECT_TRUE(lines[0].text.starts_with(R"(· Tool deep="[[[)")) << lines[0].text.substr(0, 40);
}

TEST(DisplayTest, ToolLineLimitsCountBytes) {
  // Each argument is cut to 160 bytes, the whole line to 220.
  std::string long_cmd(300, 'a');
  auto lines = FormatToolCallDisplay("Bash", {{"command", "\"" + long_cmd + "\""},
                                              {"description", jsonText(std::string(300, 'd'))}});
  ASSERT_EQ(lines.size(), 1u);
  std::string want = "· " + std::string(157, 'a') + "... — " + std::string(157, 'd') + "...";
  // The uncut line is 328 bytes: 3 for the dot and blank, 160 for the command, 5 for the dash with
  // its blanks, 160 for the description. Keeping 217 and adding three dots gives the 220 of the
  // line limit.
  want = want.substr(0, 217) + "...";
  EXPECT_EQ(lines[0].text, want);
  EXPECT_EQ(lines[0].text.size(), 220u);

  // "é" is two bytes: 80 of them are 160 bytes and fit; 81 are cut inside a character.
  std::string e80;
  for (int i = 0; i < 80; ++i) e80 += "é";
  EXPECT_EQ(FormatToolCallDisplay("Bash", {{"command", "\"" + e80 + "\""}})[0].text, "· " + e80);
  // The 162 bytes exceed the limit by two, so 157 are kept: 78 whole characters and the first byte
  // of the next.
  std::string cut = FormatToolCallDisplay("Bash", {{"command", "\"" + e80 + "é\""}})[0].text;
  EXPECT_EQ(cut, "· " + e80.substr(0, 157) + "...");
}

TEST(DisplayTest, CoordinationCommands) {
  struct Case {
    std::string command;
    DisplayKind kind;  // kTool: an ordinary tool line
    std::string text;
  };
  // Words are split at blanks and tabs, and the first must be exactly vrel. Quotes are not
  // interpreted, so "bob" keeps them in its label. Flags are passed over when looking for the
  // target: -q is skipped and bob is found, while a command with nothing but flags gets no label.
  // Only task create does without a target. The mail recipient must be a separate word after --to.
  const std::vector<Case> cases = {
      {R"(vrel chat send-and-wait alice "are you there?")", DisplayKind::kCommunication,
       "● to alice (chat)"},
      {"vrel chat send-and-leave -q bob bye", DisplayKind::kCommunication, "● to bob (chat)"},
      {"vrel chat send-and-wait --json", DisplayKind::kTool, ""},
      {"vrel chat send bob hi", DisplayKind::kTool, ""},
      {"vrel mail send --subject x --to carol@example.com --body hi", DisplayKind::kCommunication,
       "● to carol@example.com (mail)"},
      {R"(vrel mail send --to "bob" --body hi)", DisplayKind::kCommunication,
       R"(● to "bob" (mail))"},
      {"vrel mail send --body hi --to", DisplayKind::kTool, ""},
      {"vrel mail send --to=bob", DisplayKind::kTool, ""},
      {"vrel mail reply --to bob", DisplayKind::kTool, ""},
      {"vrel task create --title x", DisplayKind::kTaskActivity, "● task create"},
      {"vrel task create", DisplayKind::kTaskActivity, "● task create"},
      {"vrel task close T-12 --reason done", DisplayKind::kTaskActivity, "● task close T-12"},
      {"  vrel \t task   update  T-3 --status done ", DisplayKind::kTaskActivity,
       "● task update T-3"},
      // The target is the first word that is not a flag, a flag's value included.
      {"vrel task update --status done", DisplayKind::kTaskActivity, "● task update done"},
      {"vrel task update --json --force", DisplayKind::kTool, ""},
      {"vrel task list", DisplayKind::kTool, ""},
      {"vrel chat", DisplayKind::kTool, ""},
      {"./vrel task create", DisplayKind::kTool, ""},
  };
  for (const auto& c : cases) {
    DisplayLine label;
    bool found = FormatVRELCoordinationCommand(c.command, &label);
    EXPECT_EQ(found, c.kind != DisplayKind::kTool) << c.command;
    // The lower-case tool name also checks that Bash is matched whatever its case.
    auto lines = FormatToolCallDisplay("bash", {{"command", jsonText(c.command)}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(DisplayKindName(lines[0].kind), DisplayKindName(c.kind)) << c.command;
    // Unlabelled cases leave their text empty in the table, so only the kind of their tool line is
    // checked.
    if (found) {
      EXPECT_EQ(label.text, c.text) << c.command;
      EXPECT_EQ(lines[0].text, c.text) << c.command;
    }
  }
}

TEST(DisplayTest, CommLabel) {
  struct Case {
    std::string direction, name, channel, want;
  };
  // Each part is trimmed before joining, and a blank part takes its separator or parentheses with
  // it, so no double blanks or empty "()" appear.
  for (const auto& c : std::vector<Case>{{"from", "alice", "chat", "● from alice (chat)"},
                                         {" to ", " bob@x.org ", " mail ", "● to bob@x.org (mail)"},
                                         {"  ", "bob", "", "● bob"},
                                         {"to", "", "mail", "● to (mail)"},
                                         {"", "", "", "●"}}) {
    EXPECT_EQ(FormatCommLabel(c.direction, c.name, c.channel), c.want);
  }
}

TEST(DisplayTest, UserInputAndSplitText) {
  // The first line loses the blanks at both ends and the last its trailing ones, but "second"
  // keeps its blank and tab. An empty line in the middle survives as the bare two-blank indent.
  EXPECT_EQ(FormatUserInputDisplay("  first line  \r\nsecond \t\n\nthird  \n"),
            (std::vector<DisplayLine>{{DisplayKind::kUserInput, "> first line"},
                                      {DisplayKind::kUserInput, "  second \t"},
                                      {DisplayKind::kUserInput, "  "},
                                      {DisplayKind::kUserInput, "  third"}}));
  // Input of nothing but white space echoes no line at all, not even a lone "> ".
  EXPECT_TRUE(FormatUserInputDisplay(" \r\n\t ").empty());

  // Unlike the prompt echo, splitting keeps the blanks around "b"; only carriage returns and the
  // newlines at the end go.
  EXPECT_EQ(SplitDisplayText(DisplayKind::kInfo, "a\r\n b \n\n\n"),
            (std::vector<DisplayLine>{{DisplayKind::kInfo, "a"}, {DisplayKind::kInfo, " b "}}));
  EXPECT_EQ(SplitDisplayText(DisplayKind::kInfo, "a\r\n b \n\n\n"),
            SplitDisplayText(DisplayKind::kInfo, "a\n b \n"));
  // Empty lines between others are kept, so paragraphs stay apart.
  EXPECT_EQ(SplitDisplayText(DisplayKind::kHint, "a\n\nb"),
            (std::vector<DisplayLine>{
                {DisplayKind::kHint, "a"}, {DisplayKind::kHint, ""}, {DisplayKind::kHint, "b"}}));
  EXPECT_TRUE(SplitDisplayText(DisplayKind::kHint, "\r\n\n").empty());
}

TEST(DisplayTest, AssistantTextPrefix) {
  struct Case {
    std::string text;
    bool starts_line;
    std::string want;
  };
  // The marker needs text on the first line: "\na" gets none even when it starts a message. Empty
  // lines get no indent, carriage returns stay, and a continued piece still has its further lines
  // indented.
  const std::vector<Case> cases = {
      {"a\nb", true, "● a\n  b"},         {"a\nb", false, "a\n  b"},      {"\na", true, "\n  a"},
      {"a\n\nb\n", true, "● a\n\n  b\n"}, {"a\r\nb", true, "● a\r\n  b"}, {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrefixAssistantDisplayText(c.text, c.starts_line), c.want) << c.text;
  }
}

// Rendering comes before the marker and indent, so the expected texts show both steps: the heading
// loses its "##", list dashes become bullets, and the second line then moves in by two blanks.
// Rendered text ends in a newline, while the Claude text gains none.
TEST(DisplayTest, RenderAssistantText) {
  // Codex messages are rendered as Markdown, whatever the case of the provider name.
  EXPECT_EQ(RenderAssistantText(" Codex ", "## Done\n\nAll *good*.", true),
            "● Done\n\n  All *good*.\n");
  EXPECT_EQ(RenderAssistantText("codex", "- a\n- b", false), "• a\n  • b\n");
  // Claude text is never rendered.
  EXPECT_EQ(RenderAssistantText("claude", "## raw\n- a", true), "● ## raw\n  - a");
  // Blank text comes back unchanged.
  EXPECT_EQ(RenderAssistantText("codex", " \n", true), " \n");
}

}  // namespace
}  // namespace runner
