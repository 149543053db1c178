/*
 * Exercises the settings code from file to resolved value and back, using real files under a
 * temporary home and worktree. The loading tests write run.json text and compare the merged
 * result, the resolving tests build their inputs in memory, and the setup tests feed scripted
 * answers through string streams and then check the prompts, the error or the saved file. Loops
 * over cases within a test share one fixture, so files written by one case are still there for the
 * next.
 */
#include "runner/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace runner {
namespace {

using testsupport::TempDir;
using testsupport::TempHome;

// The home and worktree directories are created anew for each test. A worktree run.json takes
// effect only through writeLocal, because LoadUserConfig ignores the file unless a context file
// lies beside it.
class RunConfigTest : public ::testing::Test {
 protected:
  void writeUser(const std::string& text) { home_.dir().Write(".config/vrel/run.json", text); }
  // A worktree with a context file, so that its run.json is read.
  void writeLocal(const std::string& text) {
    work_.Write(".vrel/context", "{}\n");
    work_.Write(".vrel/run.json", text);
  }

  // Must stay alive for the whole test: DefaultConfigPath resolves to a file inside this home.
  TempHome home_;
  TempDir work_{"runner-work"};
};

TEST_F(RunConfigTest, WorktreeFileOverridesFieldByField) {
  // Leaves comms_prompt_suffix and idle_wait_seconds out, so the cases can also show that a field
  // set in neither file stays unset.
  writeUser(R"({"base_prompt":"user mission","work_prompt_suffix":"user work",
               "wait_seconds":5,"services":[{"name":"web","command":"npm start"}]})");
  struct Case {
    std::string name;
    std::string local;
    UserConfig want;
  };
  // The description is absent from the JSON and decodes to an empty string.
  std::vector<ServiceConfig> user_services = {{"web", "npm start", ""}};
  // The wanted values are positional, in the member order of UserConfig: three texts, two waits,
  // services. The cases separate "" from null and [] from null, and the last one also carries an
  // unknown key that must be ignored.
  std::vector<Case> cases = {
      {"empty string overrides",
       R"({"base_prompt":""})",
       {"", "user work", std::nullopt, 5, std::nullopt, user_services}},
      {"null does not override",
       R"({"base_prompt":null,"wait_seconds":null,"services":null})",
       {"user mission", "user work", std::nullopt, 5, std::nullopt, user_services}},
      {"empty services list removes the user's",
       R"({"services":[]})",
       {"user mission", "user work", std::nullopt, 5, std::nullopt, std::vector<ServiceConfig>{}}},
      {"scalars and services replaced",
       R"({"wait_seconds":0,"idle_wait_seconds":7,"comms_prompt_suffix":"c",
           "services":[{"name":"db","command":"pg","description":"the database"}],
           "unknown":{"x":1}})",
       {"user mission", "user work", "c", 0, 7,
        std::vector<ServiceConfig>{{"db", "pg", "the database"}}}},
  };
  for (const auto& c : cases) {
    // Overwrites the previous case's worktree file, while the user file stays as written above.
    writeLocal(c.local);
    auto got = LoadUserConfig(work_.path());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(RunConfigTest, WorktreeFileIgnoredWithoutContextFile) {
  writeUser(R"({"base_prompt":"user"})");
  // Written directly, not through writeLocal, so that no context file exists.
  work_.Write(".vrel/run.json", R"({"base_prompt":"local"})");
  auto got = LoadUserConfig(work_.path());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->base_prompt, "user");
}

TEST_F(RunConfigTest, NoFilesGiveDefaults) {
  auto cfg = LoadUserConfig(work_.path());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // Missing files must leave every field unset; the defaults appear only after ResolveSettings.
  EXPECT_EQ(*cfg, UserConfig{});
  auto s = ResolveSettings(*cfg);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->base_prompt, "");
  // The expected defaults are spelled out instead of using the constants, so changing a default
  // makes this test fail.
  EXPECT_EQ(s->work_prompt_suffix,
            "Before finishing, run a self-review or code-review pass on your changes.");
  EXPECT_EQ(s->comms_prompt_suffix, "");
  EXPECT_EQ(s->wait_seconds, 20);
  EXPECT_EQ(s->idle_wait_seconds, 30);
  EXPECT_TRUE(s->services.empty());
}

TEST_F(RunConfigTest, BadFilesReportTheirPath) {
  struct Case {
    std::string text;
  };
  // In order: cut-off JSON, a top-level array, a fraction, a number in quotes, an object where a
  // list belongs, and a number as a service name. The first fails in the parser and the others on
  // their type.
  for (std::string text : {"{", "[1]", R"({"wait_seconds":1.5})", R"({"wait_seconds":"5"})",
                           R"({"services":{"name":"x"}})", R"({"services":[{"name":3}]})"}) {
    writeUser(text);
    auto got = LoadUserConfig(work_.path());
    ASSERT_FALSE(got.has_value()) << text;
    // Only the prefix is compared, because the cause after it comes from the JSON layer.
    std::string want = "parsing " + home_.dir().Join(".config/vrel/run.json") + ": ";
    EXPECT_TRUE(got.error().Message().starts_with(want)) << got.error().Message();
  }
}

TEST_F(RunConfigTest, UnreadableFileIsAnError) {
  home_.dir().Write(".config/vrel/run.json/inner", "x");  // a directory where the file should be
  auto got = LoadUserConfig(work_.path());
  ASSERT_FALSE(got.has_value());
  // The file was never parsed, so the message must not blame its content.
  EXPECT_EQ(got.error().Message().find("parsing"), std::string::npos) << got.error().Message();
}

TEST(ResolveSettingsTest, OverridesAndValidation) {
  UserConfig cfg;
  cfg.base_prompt = "  mission  ";
  cfg.wait_seconds = 3;
  SettingsOverrides o;
  // Zero is a given value: it must beat the configured 3, which a test for non-zero would miss.
  o.wait_seconds = 0;
  o.comms_prompt_suffix = "comms";
  auto s = ResolveSettings(cfg, o);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->base_prompt, "  mission  ") << "texts are not trimmed";
  EXPECT_EQ(s->wait_seconds, 0);
  EXPECT_EQ(s->comms_prompt_suffix, "comms");

  struct Case {
    UserConfig cfg;
    SettingsOverrides o;
    std::string want;
  };
  // Each case breaks a rule and names the exact message. With both waits at -1 the first check
  // wins, 604801 is one above the limit, and the service cases use blanks, which count as empty.
  // In the last case the first service is valid, so the loop must reach the second.
  std::vector<Case> cases = {
      {{.wait_seconds = -1}, {}, "wait_seconds must be >= 0"},
      {{}, {.wait_seconds = -2}, "wait_seconds must be >= 0"},
      {{.wait_seconds = -1, .idle_wait_seconds = -1}, {}, "wait_seconds must be >= 0"},
      {{.idle_wait_seconds = -1}, {}, "idle_wait_seconds must be >= 0"},
      {{.wait_seconds = INT64_MAX}, {}, "wait_seconds must be <= 604800"},
      {{}, {.idle_wait_seconds = 604801}, "idle_wait_seconds must be <= 604800"},
      {{.services = std::vector<ServiceConfig>{{" ", "x", ""}}},
       {},
       "services.name must be non-empty"},
      {{.services = std::vector<ServiceConfig>{{"ok", "run", ""}, {"web", " \t", ""}}},
       {},
       "services[web].command must be non-empty"},
  };
  for (const auto& c : cases) {
    auto got = ResolveSettings(c.cfg, c.o);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST_F(RunConfigTest, WriteHasAllKeysInOrderAndPrivateMode) {
  UserConfig cfg;
  // The quotes must come out escaped, while <, > and & stay as they are.
  cfg.base_prompt = "a <b> & \"c\"";
  // Zero must be written as 0, in contrast to the unset idle_wait_seconds, which becomes null.
  cfg.wait_seconds = 0;
  auto path = WriteUserConfig(cfg);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(*path, home_.dir().Join(".config/vrel/run.json"));
  EXPECT_EQ(home_.dir().Read(".config/vrel/run.json"),
            "{\n"
            "  \"base_prompt\": \"a <b> & \\\"c\\\"\",\n"
            "  \"work_prompt_suffix\": null,\n"
            "  \"comms_prompt_suffix\": null,\n"
            "  \"wait_seconds\": 0,\n"
            "  \"idle_wait_seconds\": null,\n"
            "  \"services\": null\n"
            "}\n");
  EXPECT_EQ(home_.dir().Mode(".config/vrel/run.json"), 0600u);
  EXPECT_EQ(home_.dir().Mode(".config/vrel"), 0700u);

  cfg.services = std::vector<ServiceConfig>{{"web", "npm start", "dev server"}};
  ASSERT_TRUE(WriteUserConfig(cfg).has_value());
  // Reads back through the normal load path. The nulls return as unset fields, so the result
  // equals the original, and the worktree has no context file that could add to it.
  auto back = LoadUserConfig(work_.path());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, cfg);
}

TEST_F(RunConfigTest, FailedWriteLeavesNoTemporaryFile) {
  // A non-empty directory where the file belongs: the final rename fails even for root.
  home_.dir().Write(".config/vrel/run.json/keep", "x");
  auto got = WriteUserConfig(UserConfig{.base_prompt = "new"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(home_.dir().Read(".config/vrel/run.json/keep"), "x");
  // Anything beside run.json in this directory would be a leftover of the failed write.
  for (const auto& e : std::filesystem::directory_iterator(home_.dir().Join(".config/vrel"))) {
    EXPECT_EQ(e.path().filename(), "run.json") << "left behind: " << e.path();
  }
}

TEST_F(RunConfigTest, InitAsksFiveQuestionsAndKeepsUserServices) {
  writeUser(R"({"wait_seconds":9,"services":[{"name":"web","command":"npm start"}]})");
  // A worktree's services must not leak into the user file.
  UserConfig merged{.wait_seconds = 9, .services = std::vector<ServiceConfig>{{"x", "y", ""}}};
  // One answer per question: Enter keeps the suggested prompt, "-" clears the suffix, the third
  // text keeps its leading blanks, a blank number keeps 9, and " 4 " is trimmed to 4. The last
  // answer has no line end, so it also covers input that stops early.
  std::istringstream in("\n-\n  keep my blanks\n  \n 4 ");
  std::ostringstream out;
  auto r = InitUserConfig(in, out, merged);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::string path = home_.dir().Join(".config/vrel/run.json");
  // The prompts run together on one line because they print no line end and the answers are not
  // echoed to this stream.
  EXPECT_EQ(out.str(),
            "Configuring vrel run. Press Enter to keep the current value. Enter '-' to clear a "
            "string field.\n"
            "base_prompt [" +
                std::string(kSuggestedBasePrompt) +
                "]: "
                "work_prompt_suffix [Before finishing, run a self-review or code-review pass on "
                "your changes.]: "
                "comms_prompt_suffix [" +
                std::string(kSuggestedCommsPromptSuffix) +
                "]: "
                "wait_seconds [9]: "
                "idle_wait_seconds [30]: "
                "Wrote " +
                path + "\n");
  auto saved = LoadConfigFile(path);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->base_prompt, std::string(kSuggestedBasePrompt));
  // A cleared text is saved as a present empty string, not as null, so the default does not come
  // back on the next load.
  EXPECT_EQ(saved->work_prompt_suffix, "");
  EXPECT_EQ(saved->comms_prompt_suffix, "  keep my blanks");
  EXPECT_EQ(saved->wait_seconds, 9);
  EXPECT_EQ(saved->idle_wait_seconds, 4);
  // The service comes from the file on disk, not from the `merged` argument.
  EXPECT_EQ(saved->services, (std::vector<ServiceConfig>{{"web", "npm start", ""}}));
}

TEST_F(RunConfigTest, InitShowsEmptyAndSkipsSuggestionForPresentEmptyPrompt) {
  // The first answer ends in a carriage return and newline, which must count as plain Enter.
  std::istringstream in("\r\n\n\n\n\n");
  std::ostringstream out;
  ASSERT_TRUE(InitUserConfig(in, out, UserConfig{.base_prompt = ""}).has_value());
  EXPECT_NE(out.str().find("base_prompt [(empty)]: "), std::string::npos) << out.str();
}

TEST_F(RunConfigTest, InitRefusesBadIntegersAndWritesNothing) {
  struct Case {
    std::string answers;
    std::string want;
  };
  // Leading empty lines skip questions: three lead to wait_seconds and four to idle_wait_seconds.
  // "-" clears texts only, "1x" has a trailing letter, and the last number does not fit in
  // int64_t.
  std::vector<Case> cases = {
      {"\n\n\n-\n", "wait_seconds must be an integer"},
      {"\n\n\n1x\n", "wait_seconds must be an integer"},
      {"\n\n\n\n-3\n", "idle_wait_seconds must be >= 0"},
      {"\n\n\n99999999999999999999\n", "wait_seconds must be an integer"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.answers);
    std::ostringstream out;
    auto r = InitUserConfig(in, out, UserConfig{});
    ASSERT_FALSE(r.has_value()) << c.answers;
    EXPECT_EQ(r.error().Message(), c.want);
    // Holds for later cases too, since none of them gets as far as writing.
    EXPECT_FALSE(home_.dir().Exists(".config/vrel/run.json"));
  }
}

}  // namespace
}  // namespace runner
