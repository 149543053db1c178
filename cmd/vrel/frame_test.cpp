// The command frame: parsing, help, exit codes, dotenv, output, prompts and helpers.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "base/json.h"
#include "cmd/vrel/families.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/update_check.h"
#include "tests/support/recording_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "vrelconfig/dotenv_origin.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/service/service_client.h"

namespace vrelcli {
namespace {

// What one command line left behind: its exit code and the whole text of its two output streams,
// copied out so that it outlives the App.
struct Ran {
  int code;
  std::string out;
  std::string err;
};

// Runs a command line inside the test process, against the same command families as the real
// program. `args` leaves out the program name, and the default empty input means that a prompt
// finds the end of input. Since no child process is started, environment variables a command sets
// stay set afterwards; tests rely on that to observe dotenv loading, and guard the variables with
// ScopedEnv.
Ran execute(std::vector<std::string> args, std::string input = "") {
  auto out = std::make_shared<StringWriter>();
  auto err = std::make_shared<StringWriter>();
  App app(out, err, std::make_shared<LineReader>(std::move(input)));
  int code = Execute(app, args, CommandFamilies());
  return {code, out->Text(), err->Text()};
}

// ---- help and the real tree ----

TEST(FrameTest, HelpListsGroupsInOrderAndHidesHiddenCommands) {
  testsupport::ScopedEnv no_update("VREL_NO_UPDATE_CHECK", "1");
  Ran r = execute({"--help"});
  ASSERT_EQ(r.code, 0);
  std::vector<std::string> titles = {"Workspace Setup", "Identity", "Utility"};
  // Each title is searched with a newline on both sides, so that only a line of its own matches
  // and not a word inside a description. Every title must start strictly after the one before it,
  // and the first may not open the output.
  size_t last = 0;
  for (const auto& t : titles) {
    size_t at = r.out.find("\n" + t + "\n");
    ASSERT_NE(at, std::string::npos) << t << "\n" << r.out;
    EXPECT_GT(at, last) << t;
    last = at;
  }
  // Alphabetical within a group; help and completion sit in the utility group.
  EXPECT_LT(r.out.find("  init "), r.out.find("  service "));
  EXPECT_LT(r.out.find("  completion "), r.out.find("  help "));
  EXPECT_LT(r.out.find("  help "), r.out.find("  version "));
  EXPECT_NE(r.out.find("--server-name string"), std::string::npos);
  // `init --persistent` is hidden yet accepted.
  Ran init_help = execute({"init", "--help"});
  // `find` returning npos is the proof of hiding here; the neighbouring `--global` check shows
  // that the flag list was printed at all, so the absence means something.
  EXPECT_EQ(init_help.out.find("--persistent"), std::string::npos);
  EXPECT_NE(init_help.out.find("--global"), std::string::npos);
  // A body-less group prints its help and succeeds.
  Ran service = execute({"service"});
  EXPECT_EQ(service.code, 0);
  EXPECT_NE(service.out.find("vrel service [command]"), std::string::npos);
}

// Two kinds of failure leave with different codes: a CLIError carries its own, as in the
// `mcp-config` case with 2, while unknown commands, unknown flags, missing flag values and wrong
// argument counts leave with 1.
TEST(FrameTest, ExitCodesOfSuccessCLIErrorsAndParserErrors) {
  testsupport::ScopedEnv no_update("VREL_NO_UPDATE_CHECK", "1");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"version"}, 0, ""},
      {{"mcp-config"}, 2, "HTTP MCP config is not emitted"},
      {{"nope"}, 1, "unknown command \"nope\" for \"vrel\"\n"},
      {{"version", "--bogus"}, 1, "unknown flag: --bogus\n"},
      {{"init", "--alias"}, 1, "flag needs an argument: --alias\n"},
      {{"completion", "bash", "zsh"}, 1, "accepts 1 arg(s), received 2\n"},
      {{"service", "init", "extra"}, 1, "unknown command \"extra\" for \"vrel service init\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Ran r = execute(c.args);
    EXPECT_EQ(r.code, c.code);
    // `rfind(text, 0)` can match only at position 0, so this is a prefix test: help text may
    // follow the message. An empty expectation matches anything, so the `version` row checks the
    // exit code and says nothing about stderr.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // The code is found through a wrapping error, so adding context with Errorf keeps 2 as 2. An
  // error that carries 0 still becomes 1, since a failure must not look like success to a shell,
  // and an error without a code is 1 as well.
  EXPECT_EQ(ExitCode(base::Errorf("wrapped: {}", NewCLIError(2, "usage"))), 2);
  EXPECT_EQ(ExitCode(NewCLIError(0, "zero")), 1);
  EXPECT_EQ(ExitCode(base::Error::New("plain")), 1);
}

// ---- the parser on a small tree ----

struct Tree {
  // The flags below are bound to the address of these members, so a Tree must stay where it was
  // built: a copied or moved one would have its flags write into the old object. The three Command
  // pointers refer into `root`, which owns the commands.
  Command root{"vrel", "test"};
  std::string team, local_team, name;
  bool json = false;
  Command* agents = nullptr;
  Command* add = nullptr;
  Command* list = nullptr;

  // Builds vrel > agents > {add, list}, with a persistent flag at each of the upper two levels.
  // `--team` exists twice on purpose: `list` inherits the one of `agents`, while `add` has its
  // own, bound to another variable, so a test can tell which of the two was set.
  Tree() {
    root.PersistentFlags().Bool("json", &json, "json");
    agents = &root.AddCommand("agents", "legacy");
    agents->PersistentFlags().String("team", &team, "selector");
    add = &agents->AddCommand("add <name>", "add one");
    add->Flags().String("team", &local_team, "a team name of its own");
    add->Flags().String("name", &name, "name", 'n');
    // `add` has a counting rule and `list` has none. That difference matters to the tests: a
    // command without a rule gets the frame's own refusal of extra words, which explains how to
    // quote a value.
    add->args = ExactArgs(1);
    // An empty body is enough to make the command one that can be run rather than a group; the
    // tests on this tree call Parse, which returns the chosen command without running it.
    add->run = [](Invocation&) -> base::Result<void> { return {}; };
    list = &agents->AddCommand("list", "list");
    list->run = [](Invocation&) -> base::Result<void> { return {}; };
  }
};

// One tree is parsed three times, and the bound variables keep their values between parses. So
// `team` is checked to be empty before the second parse fills it through the inherited flag; in
// the other order the check would prove nothing.
TEST(ParserTest, LocalFlagReplacesInheritedOneOfTheSameName) {
  Tree t;
  std::vector<std::string> a = {"agents", "add", "x", "--team", "mine"};
  auto r = Parse(t.root, a);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->command, t.add);
  EXPECT_EQ(t.local_team, "mine");
  EXPECT_EQ(t.team, "");
  // Covers the "=" form with a value that contains a colon, and a root flag given two levels below
  // the command that declares it.
  std::vector<std::string> b = {"agents", "list", "--team=core:x.com", "--json"};
  ASSERT_TRUE(Parse(t.root, b).has_value());
  EXPECT_EQ(t.team, "core:x.com");
  EXPECT_TRUE(t.json);
  // The shorthand takes the next word as its value, which leaves `x` as the one positional
  // argument that ExactArgs(1) demands. Were `bob` counted as positional too, the rule would see
  // two words and refuse.
  std::vector<std::string> c = {"agents", "add", "-n", "bob", "x"};
  ASSERT_TRUE(Parse(t.root, c).has_value());
  EXPECT_EQ(t.name, "bob");
}

// The rules are called directly, without Parse, so each message is checked apart from the parser.
// With n = 3 the words are a0, a1, a2; with n = 0 the list is empty. NoArgs differs from the
// others in that it names the first word as an unknown command instead of giving a count.
TEST(ParserTest, ArgumentCountMessages) {
  Command cmd("x", "");
  struct Case {
    ArgsRule rule;
    int n;
    std::string want;
  };
  std::vector<Case> cases = {
      {ExactArgs(2), 1, "accepts 2 arg(s), received 1"},
      {MaximumNArgs(1), 3, "accepts at most 1 arg(s), received 3"},
      {MinimumNArgs(2), 0, "requires at least 2 arg(s), only received 0"},
      {RangeArgs(1, 2), 3, "accepts between 1 and 2 arg(s), received 3"},
      {NoArgs(), 1, "unknown command \"a0\" for \"x\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    // Formatted, not `"a" + std::to_string(...)`: GCC 12 at -O3 warns falsely (-Wrestrict).
    for (int i = 0; i < c.n; ++i) args.push_back(fmt::format("a{}", i));
    auto r = c.rule(cmd, args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The lower bound is inclusive: one word satisfies a range of 1 to 2.
  EXPECT_TRUE(RangeArgs(1, 2)(cmd, std::vector<std::string>{"a"}).has_value());
}

TEST(ParserTest, WordsACommandDoesNotTakeAreRefusedNamingThem) {
  Tree t;
  std::vector<std::string> keys;
  // These flags reuse variables of the tree: `--body` writes to the same string as `--name` of
  // `add`, and `--force` to the same bool as `--json`. The final check of `name` therefore depends
  // on the order of the parses.
  t.list->Flags().String("body", &t.name, "body");
  t.list->Flags().StringList("resource-key", &keys, "keys");
  t.list->Flags().Bool("force", &t.json, "force");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  std::vector<Case> cases = {
      // The rest of a value the shell split, after a long flag, its "=" form and its shorthand.
      {{"agents", "list", "--body", "please", "review", "the", "patch"},
       "unexpected arguments \"review\" \"the\" \"patch\": quote a value that has spaces, like "
       "--body 'please review the patch'"},
      {{"agents", "list", "--body=please", "review"},
       "unexpected argument \"review\": quote a value that has spaces, like --body "
       "'please review'"},
      // A flag given once per value is shown that way.
      {{"agents", "list", "--resource-key", "src/a.cpp", "src/b.cpp"},
       "unexpected argument \"src/b.cpp\": give --resource-key once for each value, like "
       "--resource-key src/a.cpp --resource-key src/b.cpp, and quote a value that has spaces"},
      // A word after a switch, before any flag or after "--" follows no value.
      {{"agents", "list", "--body", "x", "--force", "stray"},
       "unexpected argument \"stray\": vrel agents list takes no positional arguments; quote a "
       "flag's value that has spaces, like --flag 'two words'"},
      {{"agents", "list", "stray", "--body", "x"},
       "unexpected argument \"stray\": vrel agents list takes no positional arguments; quote a "
       "flag's value that has spaces, like --flag 'two words'"},
      {{"agents", "list", "--", "stray"},
       "unexpected argument \"stray\": vrel agents list takes no positional arguments; quote a "
       "flag's value that has spaces, like --flag 'two words'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // The refusal comes from Parse itself, before any body could run, and it is a usage error with
    // code 2, unlike the counting rules, whose failures leave with 1.
    auto r = Parse(t.root, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(ExitCode(r.error()), 2);
  }
  // What the command does take still parses: quoted values, a flag per key, no words.
  std::vector<std::vector<std::string>> fine = {
      {"agents", "list", "--body", "please review the patch"},
      {"agents", "list", "--resource-key", "src/a.cpp", "--resource-key", "src/b.cpp"},
      {"agents", "list", "--force"},
      {"agents", "add", "--name", "bob", "x"},
  };
  // A list flag collects values, and the refused `--resource-key` case above may have stored
  // src/a.cpp before its stray word was found. Without clearing, the final comparison with exactly
  // two keys could see leftovers.
  keys.clear();
  for (const auto& args : fine) {
    auto r = Parse(t.root, args);
    EXPECT_TRUE(r.has_value()) << fmt::format("{}", fmt::join(args, " ")) << ": "
                               << r.error().Message();
  }
  // The first accepted line put "please review the patch" into this string through `--body`; the
  // last one replaced it with "bob" through `--name`. Moving the `add` line away from the end of
  // the list would break this check.
  EXPECT_EQ(t.name, "bob");
  EXPECT_EQ(keys, (std::vector<std::string>{"src/a.cpp", "src/b.cpp"}));
}

// The positional arguments a command's use line shows: how many are required, and how many it
// takes at most (-1: any number).
std::pair<int, int> synopsisCounts(const std::string& use) {
  // Counts by the first character of each space-separated word after the name: "add <name>" gives
  // {1, 1} and "x <a> [b]" gives {1, 2}. A word in neither kind of bracket is ignored.
  int required = 0, most = 0;
  std::istringstream words(use);
  std::string w;
  words >> w;  // the name
  while (words >> w) {
    // A repeating word ends the count at once and is not itself added to `required`: "x <a>
    // [b...]" gives {1, -1}.
    if (w.find("...") != std::string::npos) return {required, -1};
    if (w.starts_with("<")) ++required, ++most;
    if (w.starts_with("[")) ++most;
  }
  return {required, most};
}

void collectLeaves(Command& cmd, std::vector<Command*>* out) {
  // Wider than the name says: a command with a body is taken even when it has subcommands, because
  // it too can be handed words it does not take. A group without a body is passed over, but its
  // children are still visited. The pointers are borrowed from the tree, which must outlive the
  // list.
  if (cmd.run || !cmd.HasSubcommands()) out->push_back(&cmd);
  for (const auto& child : cmd.Children()) collectLeaves(*child, out);
}

// Climbs from the command to the root and turns the words round, as they are met last first. The
// root has no parent and is left out, so `vrel mail send` gives {"mail", "send"}, ready to pass to
// Parse or execute; the root itself gives an empty list.
std::vector<std::string> pathWords(Command& cmd) {
  std::vector<std::string> words;
  for (Command* c = &cmd; c->Parent() != nullptr; c = c->Parent()) words.push_back(c->Name());
  std::reverse(words.begin(), words.end());
  return words;
}

// Checks the whole real command tree against its own use lines. For each command it first parses
// the smallest form that the use line allows, then executes the command with one word too many and
// expects a refusal. After the loop, an empty working directory and a server without requests show
// that no body got far enough to write a file there or call a service.
TEST(FrameTest, EveryCommandRefusesWordsItDoesNotTakeAndDoesNothing) {
  testsupport::ScopedEnv no_update("VREL_NO_UPDATE_CHECK", "1");
  // Home and working directory are separate, so that only the working directory has to stay empty.
  // Both service addresses point to the recording server: a command that ran by mistake would be
  // caught there instead of reaching a real host.
  testsupport::TempDir home;
  testsupport::TempDir dir;
  testsupport::RecordingServer server;
  testsupport::ScopedEnv home_env("HOME", home.path());
  testsupport::ScopedEnv config("XDG_CONFIG_HOME", home.path() + "/.config");
  testsupport::ScopedEnv state("XDG_STATE_HOME", home.path() + "/.state");
  testsupport::ScopedEnv service("TELVO_URL", server.URL());
  testsupport::ScopedEnv registry("VRELID_REGISTRY_URL", server.URL());
  // The working directory belongs to the process, so it is saved here and put back at the end,
  // before the temporary directory is removed. Inside the loop failures are EXPECTs, which let the
  // test reach that line.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());

  App app(std::make_shared<StringWriter>(), std::make_shared<StringWriter>(),
          std::make_shared<LineReader>(std::string()));
  std::unique_ptr<Command> root = BuildRoot(app, CommandFamilies());
  // This tree is used for walking and parsing; execute() builds another one for each run. The
  // callback can therefore drop whatever it is handed.
  AddBuiltinCommands(*root, [](std::string_view) {});
  std::vector<Command*> leaves;
  collectLeaves(*root, &leaves);
  // Guards against passing for nothing: a walk that found no commands would skip the whole loop
  // and leave the later checks trivially true.
  ASSERT_GT(leaves.size(), 100u);

  const std::vector<std::string> count_texts = {"accepts ", "requires at least ",
                                                "unknown command \"extra"};
  for (Command* cmd : leaves) {
    // The root's path is empty, so there would be no command name to put the extra words after.
    if (cmd == root.get()) continue;
    std::vector<std::string> path = pathWords(*cmd);
    std::string name = fmt::format("{}", fmt::join(path, " "));
    SCOPED_TRACE(name);
    auto [required, most] = synopsisCounts(cmd->use);

    // The form the use line shows parses, with its optional words or without.
    std::vector<std::string> legit = path;
    for (int i = 0; i < required; ++i) legit.push_back(fmt::format("word{}", i));
    auto parsed = Parse(*root, legit);
    // Some commands need one of the words that their use line shows as optional, for instance when
    // a flag could replace it. So the optional words are added one at a time until the line
    // parses: for "x <a> [b]" first `word0`, then `word0 word1`. The loop stops at the first
    // success, and does not run at all when `most` is -1.
    for (int i = required; !parsed && i < most; ++i) {
      legit.push_back(fmt::format("word{}", i));
      parsed = Parse(*root, legit);
    }
    EXPECT_TRUE(parsed.has_value()) << parsed.error().Message();
    // `help` takes a command path of any length.
    if (most < 0 || name == "help") continue;

    // One word more than it takes is refused before anything runs.
    std::vector<std::string> args = path;
    // The bound is `<=`, which gives `most` + 1 words: extra0 alone for a command that takes none,
    // extra0 and extra1 for one that takes a single word.
    for (int i = 0; i <= most; ++i) args.push_back(fmt::format("extra{}", i));
    Ran r = execute(args);
    EXPECT_NE(r.code, 0) << r.out << r.err;
    if (!cmd->args) {
      // The frame's own refusal names the word it would have dropped.
      EXPECT_EQ(r.code, 2);
      // The word named must be the first one past what the use line shows. Words count from 0, so
      // that is the one numbered `most`: with most = 0 it is extra0.
      EXPECT_EQ(r.err.rfind(fmt::format("unexpected argument \"extra{}\"", most), 0), 0u) << r.err;
    } else if (r.code == 1) {
      // A command with a counting rule that fails with 1 must use one of the rule texts. Any other
      // nonzero code is a command's own refusal, whose wording is left free here.
      bool known = std::any_of(count_texts.begin(), count_texts.end(),
                               [&](const std::string& t) { return r.err.starts_with(t); });
      EXPECT_TRUE(known) << r.err;
    }
  }
  // The operand after `<<` is evaluated only when the check fails, so `front()` is not called on
  // an empty list.
  EXPECT_TRUE(server.Seen().empty()) << server.Seen().front().target;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  std::filesystem::current_path(cwd);
}

// The words of a value the shell split are refused with the value shown quoted, and the
// quoted forms still work: what users type for a multi-word body, title or several keys.
TEST(FrameTest, SplitFlagValuesOfRealCommandsAreRefused) {
  testsupport::ScopedEnv no_update("VREL_NO_UPDATE_CHECK", "1");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Compare the `--resource-key` row with the one in the parser test: there the flag is a list and
  // the advice is to repeat it, here the advice is to quote, so the hint follows the kind of flag
  // and not its name. The `--e2ee` row shows that a switch earlier on the line does not disturb
  // the hint for `--body`.
  std::vector<Case> cases = {
      {{"mail", "send", "--to", "bob", "--subject", "review", "--body", "please", "review", "the",
        "patch"},
       "unexpected arguments \"review\" \"the\" \"patch\": quote a value that has spaces, like "
       "--body 'please review the patch'\n"},
      {{"mail", "send", "--e2ee", "--to", "bob", "--body", "please", "review"},
       "unexpected argument \"review\": quote a value that has spaces, like --body "
       "'please review'\n"},
      {{"task", "create", "--title", "Fix", "the", "login", "bug"},
       "unexpected arguments \"the\" \"login\" \"bug\": quote a value that has spaces, like "
       "--title 'Fix the login bug'\n"},
      {{"lock", "acquire", "--resource-key", "src/a.cpp", "src/b.cpp"},
       "unexpected argument \"src/b.cpp\": quote a value that has spaces, like --resource-key "
       "'src/a.cpp src/b.cpp'\n"},
      // Commands that count their own arguments keep their texts.
      {{"mail", "reply", "m1", "--body", "please", "review"},
       "usage: vrel mail reply <message-id>\n"},
      {{"task", "comment", "add", "t1", "please", "review"}, "accepts 2 arg(s), received 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Ran r = execute(c.args);
    // The whole of stderr is compared, final newline included, so any further line, such as a
    // warning or a usage text, would fail the case.
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.code, 0);
  }
}

TEST(ParserTest, OnlyTheNearestPreRunHookRuns) {
  // The real `version` has an empty hook that shadows the root's dotenv loading.
  testsupport::TempDir dir;
  dir.Write(".env.telvo", "TELVO_AGENT_TYPE=set\n");
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // A null value unsets the variable for the test, and the guard puts back the earlier state at
  // the end. Without it a value from the developer's shell would make the first check below fail.
  testsupport::ScopedEnv mark("TELVO_AGENT_TYPE", nullptr);
  // `version` has to come first. `help` loads the dotenv file through the root's hook and leaves
  // the variable set in this process, after which its absence could no longer be shown.
  EXPECT_EQ(execute({"version"}).code, 0);
  EXPECT_EQ(std::getenv("TELVO_AGENT_TYPE"), nullptr);
  EXPECT_EQ(execute({"help"}).code, 0);
  ASSERT_NE(std::getenv("TELVO_AGENT_TYPE"), nullptr);
  EXPECT_STREQ(std::getenv("TELVO_AGENT_TYPE"), "set");
  std::filesystem::current_path(cwd);
}

// Three sources are ranked. `.env` fills in only what is unset, while `.env.telvo` replaces even a
// value from the environment. TELVO_ALIAS appears in all three and ends as from-telvo;
// VRELID_REGISTRY_URL shows the same without a `.env` entry.
TEST(DotenvTest, EnvironmentBeatsDotEnvAndDotEnvTelvoBeatsBoth) {
  testsupport::TempDir dir;
  // Three rules of syntax in one file: a hash inside quotes belongs to the value, a leading
  // `export` is dropped, and a backslash followed by n becomes a line break within double quotes.
  // The doubled backslash here is C++ escaping; the file holds a single one.
  dir.Write(".env",
            "TELVO_ALIAS=from-env-file\nTELVO_ROLE='quoted # kept'\n"
            "export TELVO_HUMAN_NAME=\"x\\ny\" # note\n");
  dir.Write(".env.telvo", "TELVO_ALIAS=from-telvo\nVRELID_REGISTRY_URL=telvo-only\n");
  testsupport::ScopedEnv a("TELVO_ALIAS", "from-environment");
  testsupport::ScopedEnv b("TELVO_ROLE", nullptr);
  testsupport::ScopedEnv c("TELVO_HUMAN_NAME", nullptr);
  testsupport::ScopedEnv d("VRELID_REGISTRY_URL", "from-environment");
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_TRUE(LoadDotenvBestEffort().empty());
  std::filesystem::current_path(cwd);
  EXPECT_STREQ(std::getenv("TELVO_ALIAS"), "from-telvo");
  EXPECT_STREQ(std::getenv("TELVO_ROLE"), "quoted # kept");
  EXPECT_STREQ(std::getenv("TELVO_HUMAN_NAME"), "x\ny");
  EXPECT_STREQ(std::getenv("VRELID_REGISTRY_URL"), "telvo-only");
  EXPECT_EQ(vrelconfig::DotenvSourceOf("TELVO_ALIAS"), ".env.telvo");
  EXPECT_EQ(vrelconfig::DotenvSourceOf("TELVO_ROLE"), ".env");

  testsupport::TempDir only_env;
  only_env.Write(".env", "TELVO_ALIAS=file\n");
  // A second guard on the same variable is fine because guards are undone in reverse order: this
  // one first, then `a`, which restores the value from before the test. The earlier load recorded
  // `.env.telvo` as the source of this variable, so the last check also proves that such a record
  // does not outlive its value.
  testsupport::ScopedEnv a2("TELVO_ALIAS", "environment");
  std::filesystem::current_path(only_env.path());
  (void)LoadDotenvBestEffort();
  std::filesystem::current_path(cwd);
  EXPECT_STREQ(std::getenv("TELVO_ALIAS"), "environment");
  // The environment's value is not the file's.
  EXPECT_EQ(vrelconfig::DotenvSourceOf("TELVO_ALIAS"), std::nullopt);
}

TEST(DotenvTest, AByteOrderMarkIsNotPartOfTheFirstKey) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // In both inputs the mark stands before something that must be recognised at the start of the
  // line: a key in the first, the hash of a comment in the second. If the three bytes were kept,
  // the key would have another name and the comment would not begin with a hash.
  EXPECT_EQ(ParseDotenv("\xEF\xBB\xBFTELVO_ALIAS=a\nTELVO_ROLE=b\n"),
            (Pairs{{"TELVO_ALIAS", "a"}, {"TELVO_ROLE", "b"}}));
  EXPECT_EQ(ParseDotenv("\xEF\xBB\xBF# comment\nTELVO_ALIAS=a\n"), (Pairs{{"TELVO_ALIAS", "a"}}));
  // Only at the start of the file: elsewhere the bytes stay in the key, which no one reads.
  const std::string bom = "\xEF\xBB\xBF";
  // The mark is joined on as a separate string because a hex escape in C++ takes in every hex
  // digit that follows: written in one literal, the B of the key would become part of the last
  // escape.
  EXPECT_EQ(ParseDotenv("A=1\n" + bom + "B=2\n"), (Pairs{{"A", "1"}, {bom + "B", "2"}}));
}

// A hash opens a comment after a space or a tab, and also directly after the equals sign, where
// the value is then empty. Inside a word, as in a#b, or inside quotes it is plain text. The white
// space before the comment is not part of the value.
TEST(DotenvTest, AHashAfterWhiteSpaceStartsAComment) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* line;
    const char* value;
  } cases[] = {
      {"TELVO_URL= # set later", ""},
      {"TELVO_URL=# set later", ""},
      {"TELVO_URL=\t# set later", ""},
      {"TELVO_URL=http://h:1 # the stack", "http://h:1"},
      {"TELVO_URL=http://h:1\t# the stack", "http://h:1"},
      {"TELVO_ALIAS=a#b", "a#b"},
      {"TELVO_ALIAS=\"a #b\" # quoted", "a #b"},
      {"TELVO_ALIAS=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The key is what stands before the first equals sign, so the expected pair is built from the
    // same line and the table needs no column for it.
    std::string key = std::string(c.line).substr(0, std::string(c.line).find('='));
    EXPECT_EQ(ParseDotenv(std::string(c.line) + "\n"), (Pairs{{key, c.value}}));
  }
}

// Keys are matched by their exact name. A known prefix is not enough, as VRELX and VREL_DEBUG
// show, and case counts, so telvo_url is refused although TELVO_URL is allowed. The empty key is
// refused as well.
TEST(DotenvTest, ARepositorysDotenvSetsOnlyThePerProjectKeys) {
  struct Case {
    const char* key;
    bool allowed;
  } cases[] = {
      {"TELVO_URL", true},
      {"TELVO_API_KEY", true},
      {"TELVO_ALIAS", true},
      {"TELVO_ROLE", true},
      {"TELVO_ROLE_NAME", true},
      {"TELVO_HUMAN", true},
      {"TELVO_HUMAN_NAME", true},
      {"TELVO_AGENT_TYPE", true},
      {"TELVO_IDENTITY_PREFIX", true},
      {"VRELID_REGISTRY_URL", true},
      {"USER", true},
      {"VREL_DEBUG", false},
      {"VREL_CHAT_DELIVERED_IDS_PATH", false},
      {"VREL_RELEASE_API_URL", false},
      {"VRELID_SKIP_DNS_VERIFY", false},
      {"TELVO_HTTP_TIMEOUT", false},
      {"VREL_NO_UPDATE_CHECK", false},
      {"PATH", false},
      {"HOME", false},
      {"LD_PRELOAD", false},
      {"HTTPS_PROXY", false},
      {"SSL_CERT_FILE", false},
      {"VRELX", false},
      {"telvo_url", false},
      {"TELVO_\x1b]0;x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DotenvKeyAllowed(c.key), c.allowed) << c.key;

  // Through the root hook: the forbidden keys change nothing. Those of ".env.telvo" (written
  // for this program) are named in one warning line, escaped; those of the project's ".env"
  // pass without a word but a debug line naming them. An allowed key still applies.
  testsupport::TempDir dir;
  dir.Write(".env",
            "HOME=/attacker\nDATABASE_URL=postgres://u:hunter2@db/x\nSECRET_KEY=y\n"
            "VREL_CHAT_DELIVERED_IDS_PATH=/tmp/hunter3\n");
  dir.Write(".env.telvo",
            "PATH=bin:/usr/bin\nLD_PRELOAD=/tmp/x.so\nTELVO_AGENT_TYPE=set\n"
            "VRELID_SKIP_DNS_VERIFY=1\nE\x1b[2JVIL=1\n");
  testsupport::ScopedEnv no_update("VREL_NO_UPDATE_CHECK", "1");
  // These variables start out unset, so a value found after the runs can have come only from the
  // files. The guards also undo what the runs set.
  testsupport::ScopedEnv mark("TELVO_AGENT_TYPE", nullptr);
  testsupport::ScopedEnv delivered("VREL_CHAT_DELIVERED_IDS_PATH", nullptr);
  testsupport::ScopedEnv skip_dns("VRELID_SKIP_DNS_VERIFY", nullptr);
  testsupport::ScopedEnv preload("LD_PRELOAD", nullptr);
  testsupport::ScopedEnv database("DATABASE_URL", nullptr);
  // Copied into strings, since the pointer from getenv may stop being valid, or show the new text,
  // once the environment is changed.
  const std::string path_before = std::getenv("PATH");
  const std::string home_before = std::getenv("HOME") ? std::getenv("HOME") : "";
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Ran r = execute({"help"});
  Ran debug = execute({"--debug", "help"});
  // The third run keeps the `.env` with its refused keys and loses only those of `.env.telvo`.
  // That its stderr is empty shows that the refused keys in `.env` alone cause no warning.
  dir.Write(".env.telvo", "TELVO_AGENT_TYPE=set\n");
  Ran quiet = execute({"help"});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(std::getenv("PATH"), path_before);
  EXPECT_EQ(std::getenv("HOME") ? std::getenv("HOME") : "", home_before);
  EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
  EXPECT_EQ(std::getenv("DATABASE_URL"), nullptr);
  EXPECT_STREQ(std::getenv("TELVO_AGENT_TYPE"), "set");
  EXPECT_EQ(std::getenv("VREL_CHAT_DELIVERED_IDS_PATH"), nullptr);
  EXPECT_EQ(std::getenv("VRELID_SKIP_DNS_VERIFY"), nullptr);
  // VRELID_SKIP_DNS_VERIFY is listed first although it stands after PATH in the file; the others
  // keep the order of the file. The escape byte inside the last key is printed as the four visible
  // characters \x1b, so a key name cannot send control sequences to the terminal. The key refused
  // from `.env` is absent.
  EXPECT_EQ(r.err,
            "Warning: dotenv files set only TELVO_URL, TELVO_API_KEY, TELVO_ALIAS, TELVO_ROLE, "
            "TELVO_ROLE_NAME, TELVO_HUMAN, TELVO_HUMAN_NAME, TELVO_AGENT_TYPE, "
            "TELVO_IDENTITY_PREFIX, VRELID_REGISTRY_URL and USER; ignored VRELID_SKIP_DNS_VERIFY "
            "(.env.telvo), PATH (.env.telvo), LD_PRELOAD (.env.telvo), E\\x1b[2JVIL "
            "(.env.telvo)\n");
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "");
  // With --debug the project's keys are named, never their values.
  EXPECT_NE(debug.err.find("[debug] dotenv: keys left to other programs: HOME (.env), "
                           "DATABASE_URL (.env), SECRET_KEY (.env)\n"),
            std::string::npos)
      << debug.err;
  EXPECT_NE(debug.err.find("[debug] dotenv: ignored, taken from the environment only: "
                           "VREL_CHAT_DELIVERED_IDS_PATH (.env)\n"),
            std::string::npos)
      << debug.err;
  EXPECT_EQ(debug.err.find("hunter2"), std::string::npos) << debug.err;
  EXPECT_EQ(debug.err.find("hunter3"), std::string::npos) << debug.err;
}

// ---- output ----

TEST(OutputTest, JSONEscapesHTMLCharactersAndIndentsTwoSpaces) {
  // ordered_json keeps the order of insertion, so "b" is printed before "a"; the plain
  // nlohmann::json type would sort the keys.
  nlohmann::ordered_json v;
  v["b"] = "<tag> & more";
  v["a"] = 1;
  EXPECT_EQ(JSONText(v), "{\n  \"b\": \"\\u003ctag\\u003e \\u0026 more\",\n  \"a\": 1\n}\n");
  auto out = std::make_shared<StringWriter>();
  App app(out, std::make_shared<StringWriter>(), std::make_shared<LineReader>(std::string()));
  bool called = false;
  app.json = true;
  // The text is passed as a function so that it is built only when needed: in JSON mode it must
  // not be called, which `called` records.
  PrintOutput(app, v, [&] {
    called = true;
    return std::string("text");
  });
  EXPECT_FALSE(called);
  app.json = false;
  PrintOutput(app, v, [] { return std::string("text without newline"); });
  // JSON text ends with its own newline, while plain text is written exactly as returned, so a
  // caller that wants a final newline has to include it.
  EXPECT_EQ(out->Text(), JSONText(v) + "text without newline");
}

TEST(OutputTest, VerificationRequiredText) {
  auto err403 = [](std::string body, int status = 403) {
    return base::Error::From(vrelid::APIError{status, std::move(body)});
  };
  std::string full =
      R"({"error":{"code":"EMAIL_VERIFICATION_REQUIRED","details":{"masked_email":"a***@x.com"}}})";
  // The API error is found although Errorf wrapped it. An empty result means that the error is
  // some other one: the same body with 401 instead of 403 gives that, and so does a body that is
  // not JSON.
  EXPECT_EQ(CheckVerificationRequired(base::Errorf("call: {}", err403(full))),
            "email verification required (a***@x.com). Verify this account in the dashboard, "
            "then re-run `vrel init`.");
  EXPECT_EQ(
      CheckVerificationRequired(err403(R"({"error":{"code":"EMAIL_VERIFICATION_REQUIRED"}})")),
      "email verification required. Verify this account in the dashboard, then re-run `vrel "
      "init`.");
  EXPECT_EQ(CheckVerificationRequired(err403(full, 401)), "");
  EXPECT_EQ(CheckVerificationRequired(err403("not json")), "");
}

// The service's refusal of a revoked team certificate reads as the member's removal, with the
// way back; any other refusal, a 401 without that code included, is left as it is.
TEST(OutputTest, MemberRemovedText) {
  auto refusal = [](int status, std::string body) {
    return base::Errorf("read inbox: {}", base::Error::From(vrelid::APIError{status, body}));
  };
  const std::string removed =
      "this directory's member was removed from its team: its team certificate was revoked at "
      "2026-01-02T03:04:05Z, so the service refuses every request made with it.\nTo take part "
      "again, join with a new invite from a teammate (`vrel team join TOKEN`) or bind another "
      "directory with `vrel init`.";
  // Recognition needs a 401 status and that exact code inside a JSON `detail` object; the same
  // words in a message, or the code in a plain body, do not count. The time is optional
  // decoration: when it is absent, or is overlong like the 100 digits here, the text simply goes
  // without it.
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {"revoked", 401,
       R"({"detail":{"code":"team_certificate_revoked","message":"team certificate was revoked at 2026-01-02T03:04:05Z","revoked_at":"2026-01-02T03:04:05Z"}})",
       removed},
      {"revoked, no time", 401, R"({"detail":{"code":"team_certificate_revoked"}})",
       "this directory's member was removed from its team: its team certificate was revoked, so "
       "the service refuses every request made with it.\nTo take part again, join with a new "
       "invite from a teammate (`vrel team join TOKEN`) or bind another directory with `vrel "
       "init`."},
      {"revoked, a time past any bound", 401,
       R"({"detail":{"code":"team_certificate_revoked","revoked_at":")" + std::string(100, '9') +
           R"("}})",
       "this directory's member was removed from its team: its team certificate was revoked, so "
       "the service refuses every request made with it.\nTo take part again, join with a new "
       "invite from a teammate (`vrel team join TOKEN`) or bind another directory with `vrel "
       "init`."},
      {"a bad signature", 401, R"({"detail":"invalid request signature"})", ""},
      {"the words alone", 401, R"({"detail":"team certificate was revoked at 2026-01-02"})", ""},
      {"another code", 401, R"({"detail":{"code":"recipient_revoked","message":"x"}})", ""},
      {"the code on another status", 409,
       R"({"detail":{"code":"team_certificate_revoked","message":"x"}})", ""},
      {"not json", 401, "team_certificate_revoked", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MemberRemovedText(refusal(c.status, c.body)), c.text);
  }
  // An error that holds no API reply at all gives the empty text too, so the caller can pass any
  // error.
  EXPECT_EQ(MemberRemovedText(base::Error::New("dial failed")), "");
}

// ---- terminals and prompts ----

TEST(TerminalTest, DevNullAndPipesAreNotTerminalsAPseudoTerminalIs) {
  // /dev/null is a character device just as a terminal is, so a test of the file type alone would
  // take it for one.
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  EXPECT_FALSE(ReaderIsTerminal(LineReader(null_fd)));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(ReaderIsTerminal(LineReader(p[0])));
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(ReaderIsTerminal(LineReader(slave)));
  // A reader made from text has no descriptor to ask, and counts as no terminal.
  EXPECT_FALSE(ReaderIsTerminal(LineReader(std::string("text"))));
  for (int fd : {null_fd, p[0], p[1], master, slave}) ::close(fd);
}

TEST(PromptTest, StringRequiredAndIndexedChoice) {
  StringWriter w;
  LineReader in(std::string("\n"));
  // An empty answer returns the default, here the empty string, and the brackets are printed even
  // when there is nothing between them.
  EXPECT_EQ(PromptStringWithIO("Alias", "", in, w).value(), "");
  EXPECT_EQ(w.Text(), "Alias []: ");

  StringWriter w2;
  LineReader in2(std::string("  \n  bob \n"));
  // Answers are trimmed before they are judged: the line of two blanks counts as empty and is
  // asked again, and "  bob " is returned as "bob".
  EXPECT_EQ(PromptRequiredStringWithIO("Name", "", in2, w2).value(), "bob");
  EXPECT_EQ(w2.Text(), "Name: Name is required.\nName: ");

  StringWriter w3;
  LineReader in3(std::string("0\n4\ntwo\n\n"));
  // The default is an index from 0, but users see and type numbers from 1: index 1 is shown as [2]
  // and stands for "b". So 0 and 4 are out of range, "two" is not a number, and the empty fourth
  // line takes the default.
  EXPECT_EQ(PromptIndexedChoice("Role", {"a", "b", "c"}, 1, in3, w3).value(), "b");
  EXPECT_EQ(w3.Text(),
            "  1. a\n  2. b\n  3. c\n"
            "Role number [2]: Enter a number between 1 and 3.\n"
            "Role number [2]: Enter a number between 1 and 3.\n"
            "Role number [2]: Enter a number between 1 and 3.\n"
            "Role number [2]: ");
  StringWriter w4;
  LineReader in4(std::string("3\n"));
  // Index 3 is past the end of three choices, which means that there is no default: the prompt
  // shows no brackets. The typed 3 is still valid and picks the third entry.
  EXPECT_EQ(PromptIndexedChoice("Role", {"a", "b", "c"}, 3, in4, w4).value(), "c");
  EXPECT_NE(w4.Text().find("Role number: "), std::string::npos);

  StringWriter w5;
  LineReader partial(std::string("no newline"));
  // Input that ends before a newline is an error, not an answer, even though some text was read
  // and a default exists. This keeps a cut-off input from being taken as a decision.
  EXPECT_FALSE(PromptStringWithIO("X", "d", partial, w5).has_value());
  EXPECT_FALSE(PromptIndexedChoice("X", {}, 0, partial, w5).has_value());
}

// ---- helpers ----

TEST(HelpersTest, TimesAndDurations) {
  auto now = base::ParseRFC3339("2026-01-10T12:00:00Z").value();
  // Takes an age in seconds and formats it against the fixed `now`, so the results do not depend
  // on the clock. A negative age is a time in the future, which is shown as 0s.
  auto ago = [&](int64_t s) {
    return FormatTimeAgo(base::FormatRFC3339(now - std::chrono::seconds(s)), now);
  };
  // Ages are rounded down: 3599 seconds are 59 full minutes. Hours run on up to 47 and days begin
  // at 48 hours, so "1d ago" does not occur.
  EXPECT_EQ(ago(59), "59s ago");
  EXPECT_EQ(ago(61), "1m ago");
  EXPECT_EQ(ago(3599), "59m ago");
  EXPECT_EQ(ago(47 * 3600), "47h ago");
  EXPECT_EQ(ago(48 * 3600), "2d ago");
  EXPECT_EQ(ago(-30), "0s ago");
  EXPECT_EQ(FormatTimeAgo("garbage", now), "garbage");
  // The fraction counts: the difference is 59.877 seconds, which is rounded down to 59, not shown
  // as a minute. Text that is no time comes back unchanged.
  EXPECT_EQ(FormatTimeAgo("2026-01-10T11:59:00.123456789Z", now), "59s ago");

  // Parts that are zero are left out, and seconds are dropped once there are hours: 3661 seconds
  // are 1h 1m 1s and are shown as 1h1m.
  std::vector<std::pair<int64_t, std::string>> d = {{59, "59s"},  {60, "1m"},     {61, "1m1s"},
                                                    {3600, "1h"}, {3660, "1h1m"}, {3661, "1h1m"},
                                                    {7200, "2h"}};
  for (const auto& [s, want] : d) EXPECT_EQ(FormatDurationSeconds(s), want) << s;
  // Remaining time is rounded up, so 1.2 seconds give 2 and something not yet expired does not
  // read as 0. The nanosecond format is needed here to carry the fraction. Past times and an empty
  // text give 0.
  EXPECT_EQ(
      TTLRemainingSeconds(base::FormatRFC3339Nano(now + std::chrono::milliseconds(1200)), now), 2);
  EXPECT_EQ(TTLRemainingSeconds("2020-01-01T00:00:00Z", now), 0);
  EXPECT_EQ(TTLRemainingSeconds("", now), 0);
}

TEST(UpgradeHintTest, NewerVersionSeenByTheSelectedClient) {
  testsupport::RecordingServer svc;
  svc.RespondJSON(200, "{}", {{"X-Latest-Client-Version", "v1.2.10"}});
  auto client = vrelid::Client::New(svc.URL()).value();
  nlohmann::json ignored;
  // The latest version arrives as a header on an ordinary reply and is read back from the client
  // later, so a request has to be made before the check has anything to compare.
  ASSERT_TRUE(client->Get(base::Context::Background(), "/v1/x", &ignored).has_value());
  struct Case {
    std::string version;
    bool hint;
  };
  // 1.2.3 against 1.2.10 needs comparison by number, as text would put "3" after "10". A leading v
  // in the build's own version makes no difference. "dev" would count as 0 in the comparison and
  // so as older, yet a development build gets no hint.
  for (const auto& c : {Case{"1.2.3", true}, Case{"v1.2.10", false}, Case{"dev", false}}) {
    SetBuildForTesting({c.version, "none", "unknown"});
    auto err = std::make_shared<StringWriter>();
    App app(std::make_shared<StringWriter>(), err, std::make_shared<LineReader>(std::string()));
    // Called twice, before and after a client is recorded: without a client the check has no
    // source for a version and stays silent.
    CheckVersionFromHeader(app);
    EXPECT_EQ(err->Text(), "") << "no client selected yet";
    app.RecordSelectedClient(client);
    CheckVersionFromHeader(app);
    EXPECT_EQ(err->Text(),
              c.hint ? "Upgrade available: v1.2.3 \u2192 v1.2.10 (run `vrel upgrade`)\n" : "")
        << c.version;
  }
  // The build stamp is shared by the whole process, so it is put back for the tests that follow.
  SetBuildForTesting({"dev", "none", "unknown"});
}

TEST(UpgradeHintTest, AVersionFromAServerThatIsNotAVersionIsIgnored) {
  SetBuildForTesting({"1.2.3", "none", "unknown"});
  const std::vector<std::string> hostile = {
      "v9.9.9\x1b]0;pwned\x07", "9.9.9\xe2\x80\xae", "9.9.9 $(id)", "v", "x9.9.9",
      std::string(70, '9')};
  // Each text is tried on both routes, through the reply header and directly through the printing
  // function. The comparison alone would not stop them: "9.9.9 $(id)" counts as 9.9.0, which is
  // newer than 1.2.3, so the silence must come from the check that the version is plain.
  for (const std::string& latest : hostile) {
    testsupport::RecordingServer svc;
    svc.RespondJSON(200, "{}", {{"X-Latest-Client-Version", latest}});
    auto client = vrelid::Client::New(svc.URL()).value();
    nlohmann::json ignored;
    (void)client->Get(base::Context::Background(), "/v1/x", &ignored);
    auto err = std::make_shared<StringWriter>();
    App app(std::make_shared<StringWriter>(), err, std::make_shared<LineReader>(std::string()));
    app.RecordSelectedClient(client);
    CheckVersionFromHeader(app);
    EXPECT_EQ(err->Text(), "") << testing::PrintToString(latest);
    StringWriter w;
    PrintUpgradeHintIfNewer(w, "1.2.3", latest);
    EXPECT_EQ(w.Text(), "") << testing::PrintToString(latest);
  }
  StringWriter w;
  // Suffixes for pre-releases and builds are still plain and are printed in full. The comparison
  // is settled at the second part, 3 against 2, before the suffix is reached.
  PrintUpgradeHintIfNewer(w, "1.2.3", "v1.3.0-rc.1+build.5");
  EXPECT_EQ(w.Text(),
            "Upgrade available: v1.2.3 \u2192 v1.3.0-rc.1+build.5 (run `vrel upgrade`)\n");
  SetBuildForTesting({"dev", "none", "unknown"});
}

TEST(VersionTest, StampsAndTheirAbsence) {
  // `version` asks the release host without a cache. This address is meant to refuse the
  // connection, which keeps the test off the network, and the failure must leave no trace in the
  // output.
  testsupport::ScopedEnv release("VREL_RELEASE_API_URL", "http://127.0.0.1:1");
  SetBuildForTesting({"1.2.3", "abc123", "2026-01-01"});
  EXPECT_EQ(execute({"version"}).out, "vrel 1.2.3\n  commit: abc123\n  built:  2026-01-01\n");
  // "none" and "unknown" mark stamps that were not set, and their lines are left out instead of
  // being printed with those words.
  SetBuildForTesting({"1.2.3", "none", "unknown"});
  EXPECT_EQ(execute({"version"}).out, "vrel 1.2.3\n");
  SetBuildForTesting({"dev", "none", "unknown"});
}

// ---- update check ----

TEST(UpdateCheckTest, CompareVersionsAndSkipRules) {
  EXPECT_EQ(CompareVersions("1.10.0", "1.9.9"), 1);
  EXPECT_EQ(CompareVersions("1.2", "1.2.0"), 0);
  // The third part "3-rc1" is not a number and counts as 0, which makes the version equal to 1.2.0
  // and not close to 1.2.3.
  EXPECT_EQ(CompareVersions("1.2.3-rc1", "1.2.0"), 0);
  EXPECT_EQ(CompareVersions("1.2.3", "1.2.10"), -1);
  // The path is matched by its leading words, with or without the program name, so arguments such
  // as `x` do not matter. `lock` is not skipped as a whole: `renew` is, `acquire` is not.
  for (std::string p : {"vrel run x", "vrel lock renew k", "log", "vrel version", "vrel events"}) {
    EXPECT_TRUE(ShouldSkipUpdateCheck(p)) << p;
  }
  for (std::string p : {"vrel lock acquire k", "vrel mail send", "vrel"}) {
    EXPECT_FALSE(ShouldSkipUpdateCheck(p)) << p;
  }
}

TEST(UpdateCheckTest, CacheAnswersWithinTheHourAndAQueryFillsIt) {
  testsupport::RecordingServer release;
  release.RespondJSON(200, R"({"tag_name":"v1.27.0"})");
  testsupport::TempDir dir;
  std::string cache = dir.Join("vrel/update-check.json");
  auto base_now = base::ParseRFC3339("2026-01-10T12:00:00Z").value();
  UpdateCheckEnv env;
  // The lambda refers to `base_now` instead of copying it, so moving that variable forward moves
  // the clock for the later calls with the same `env`.
  env.now = [&] { return base_now; };
  env.cache_path = [&] { return std::optional<std::string>(cache); };

  StringWriter w;
  CheckLatestVersionWithCache(w, "1.26.19", release.URL(), env);
  EXPECT_EQ(w.Text(), "Upgrade available: v1.26.19 \u2192 v1.27.0 (run `vrel upgrade`)\n");
  EXPECT_EQ(release.Seen().size(), 1u);
  EXPECT_EQ(release.Last().path, "/repos/telvolabs/vrel/releases/latest");
  // The stored version has lost the v of the tag, and the time is the one from `env.now`, not from
  // the system. The test does not create the `vrel` directory for the file.
  EXPECT_EQ(dir.Read("vrel/update-check.json"),
            "{\n  \"checked_at\": \"2026-01-10T12:00:00Z\",\n  \"latest_version\": \"1.27.0\"\n}");

  // 59 minutes later the cache answers; 61 minutes later the host is asked again.
  base_now += std::chrono::minutes(59);
  StringWriter w2;
  CheckLatestVersionWithCache(w2, "1.26.19", release.URL(), env);
  EXPECT_NE(w2.Text(), "");
  EXPECT_EQ(release.Seen().size(), 1u);
  // Now 61 minutes after the first query. The current version equals the latest this time, so
  // nothing is printed, and the request count is what shows that the host was asked again.
  base_now += std::chrono::minutes(2);
  StringWriter w3;
  CheckLatestVersionWithCache(w3, "1.27.0", release.URL(), env);
  EXPECT_EQ(w3.Text(), "");
  EXPECT_EQ(release.Seen().size(), 2u);
}

// The release host's reply goes through the bounded JSON reader: a document nested deeper than
// any record of ours is refused, not walked.
TEST(UpdateCheckTest, ReleaseInfoNestedTooDeeplyIsRefused) {
  testsupport::RecordingServer release;
  // The tag by itself would be readable; 200 nested arrays in another field still make the whole
  // reply fail, with the same message as broken JSON.
  release.RespondJSON(200, R"({"tag_name":"v1.27.0","assets":)" + std::string(200, '[') +
                               std::string(200, ']') + "}");
  auto info = FetchLatestRelease(5, release.URL());
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Message(), "parsing release info: invalid JSON");
}

TEST(UpdateCheckTest, SlowReleaseHostPrintsNothingAndKeepsTheCache) {
  testsupport::RecordingServer release;
  // The handler holds its reply until Release is called. The version it would send is newer than
  // 1.0.0, so if the check did wait for it, a hint would appear and the test would fail.
  release.Respond([&](const httplib::Request&, httplib::Response& res) {
    release.Block();
    res.set_content(R"({"tag_name":"v9.0.0"})", "application/json");
  });
  testsupport::TempDir dir;
  UpdateCheckEnv env;
  env.cache_path = [&] { return std::optional<std::string>(dir.Join("c.json")); };
  env.wait = std::chrono::milliseconds(200);
  StringWriter w;
  // Returns after about 200 milliseconds with the request still open. No cache file is written for
  // a query that timed out, so the next command is free to ask again.
  CheckLatestVersionWithCache(w, "1.0.0", release.URL(), env);
  EXPECT_EQ(w.Text(), "");
  EXPECT_FALSE(dir.Exists("c.json"));
  // Comes after the checks, so that the late reply cannot affect them, and lets the handler finish
  // before the server is destroyed. The checks above are EXPECTs, which do not leave the test
  // early and skip this call.
  release.Release();
}

}  // namespace
}  // namespace vrelcli
