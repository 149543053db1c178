// The first mistakes of a new user, through the built `vrel`: each error names its cause and the
// next command to run.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/strings.h"
#include "tests/e2e/session.h"

namespace vrel_first_contact_e2e {
namespace {

using json = nlohmann::json;

class VrelFirstContactE2ETest : public e2e::Session {};

struct Mistake {
  std::string name;
  std::string dir;  // where vrel runs
  std::vector<std::string> args;
  e2e::Env env;
  int code;
  std::vector<std::string> says;      // each must appear in the output (stderr, else stdout)
  std::vector<std::string> not_says;  // none of these may
};

void expectMessages(const std::vector<Mistake>& mistakes,
                    const std::function<e2e::VrelRun(const Mistake&)>& run) {
  for (const auto& m : mistakes) {
    SCOPED_TRACE(m.name);
    auto r = run(m);
    EXPECT_EQ(r.code, m.code) << r.out << r.err;
    const std::string& text = m.code == 0 ? r.out : r.err;
    for (const auto& want : m.says) EXPECT_NE(text.find(want), std::string::npos) << text;
    for (const auto& bad : m.not_says) EXPECT_EQ(text.find(bad), std::string::npos) << text;
  }
}

// With no stack started, and with nothing exported.
TEST_F(VrelFirstContactE2ETest, WithoutAStack) {
  std::string d = dir("fresh");
  const std::string start = "vrel-stack --service-addr 127.0.0.1:";
  std::vector<Mistake> mistakes = {
      {"the stack is not running",
       d,
       {"init", "--alias", "a"},
       {{"TELVO_URL", "http://127.0.0.1:1"}, {"VRELID_REGISTRY_URL", "http://127.0.0.1:2"}},
       1,
       {start, "export TELVO_URL=", "VRELID_REGISTRY_URL="},
       {}},
      {"nothing exported",
       d,
       {"init", "--alias", "a"},
       {},
       2,
       {"missing required flag: --username", start,
        "export TELVO_URL=http://127.0.0.1:8080 VRELID_REGISTRY_URL=http://127.0.0.1:8081",
        "vrel init --alias <name>"},
       {}},
      {"init's help names the local stack",
       d,
       {"init", "--help"},
       {},
       0,
       {"local stack", start, "TELVO_URL", "VRELID_REGISTRY_URL"},
       {}},
      {"a mistyped command", d, {"inti"}, {}, 1, {"Did you mean this?\n\tinit\n"}, {}},
      {"a mistyped subcommand", d, {"mail", "inbx"}, {}, 1, {"Did you mean this?\n\tinbox\n"}, {}},
      {"nothing close", d, {"deploy"}, {}, 1, {"unknown command \"deploy\""}, {"Did you mean"}},
  };
  expectMessages(mistakes, [&](const Mistake& m) { return run(m.dir, m.args, m.env); });
  EXPECT_FALSE(std::filesystem::exists(d + "/.vrel/workspace.yaml"));

  auto version = run(d, {"version", "--json"});
  ASSERT_EQ(version.code, 0) << version.err;
  json v = json::parse(version.out, nullptr, false);
  ASSERT_TRUE(v.is_object()) << version.out;
  EXPECT_TRUE(v["version"].is_string());
  EXPECT_EQ(version.out.back(), '\n');
}

// A bound directory whose stack is down, nothing exported: every command that needs it names
// the URL that did not answer and what to start or export; doctor and check try it and fail.
TEST_F(VrelFirstContactE2ETest, ABoundDirectoryWhoseStackIsDown) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  std::string amy = bind("amy");
  std::string service = stack_->ServiceURL();
  stack_->Stop();
  stack_.reset();  // nothing exported from here on
  const std::vector<std::string> names = {"nothing answers at " + service,
                                          "start the local stack with `vrel-stack`",
                                          "export TELVO_URL and VRELID_REGISTRY_URL"};
  std::vector<Mistake> mistakes;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"mail", "inbox"},
                                             {"mail", "send", "--to", "amy", "--body", "hi"},
                                             {"chat", "pending"},
                                             {"lock", "list"},
                                             {"task", "list"},
                                             {"workspace", "status"}}) {
    mistakes.push_back({base::Join(args, " "), amy, args, {}, 1, names, {}});
  }
  for (const char* diagnose : {"doctor", "check"}) {
    mistakes.push_back({diagnose,
                        amy,
                        {diagnose},
                        {},
                        1,
                        {"Nothing answers at " + service, "`vrel-stack`", "TELVO_URL"},
                        {}});
  }
  expectMessages(mistakes, [&](const Mistake& m) { return run(m.dir, m.args, m.env); });
  auto report = run(amy, {"doctor"});
  EXPECT_TRUE(report.out.starts_with("Doctor: fail\n")) << report.out;
}

// With the local stack running and exported.
TEST_F(VrelFirstContactE2ETest, WithTheLocalStack) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  std::string project = bind("amy");
  std::string sub = project + "/src/module";
  std::filesystem::create_directories(sub);
  std::string fresh = dir("fresh");
  std::vector<Mistake> mistakes = {
      {"service and registry URLs swapped",
       dir("swapped"),
       {"init", "--alias", "a"},
       {{"TELVO_URL", stack_->RegistryURL()}, {"VRELID_REGISTRY_URL", stack_->ServiceURL()}},
       1,
       {"look swapped", "TELVO_URL (or --telvo-url) is the service URL",
        "VRELID_REGISTRY_URL (or --vrelid-registry) is the registry URL"},
       {}},
      {"a subfolder of a bound project",
       sub,
       {"whoami"},
       {},
       1,
       {"inside the project bound at " + project, "commands there use that binding"},
       {"run `vrel init` here or"}},
      {"an unbound directory with the local stack exported",
       fresh,
       {"whoami"},
       {},
       1,
       {"run `vrel init --alias <name>` here to join the local stack's team at " +
        stack_->RegistryURL()},
       {"vrel run <provider>"}},
      {"a mistyped provider",
       project,
       {"run", "cluade", "--prompt", "go"},
       {},
       1,
       {"unsupported provider \"cluade\" (did you mean \"claude\"?)"},
       {}},
      {"an alias another key holds",
       fresh,
       {"init", "--alias", "amy"},
       {},
       2,
       {"alias \"amy\" is already in use by this team: did:key:", " holds it since ",
        "free the alias with `vrel team remove-agent amy --team-id default:local`",
        "then run `vrel init --alias amy` again", "choose another alias"},
       {}},
      {"removing an alias no member holds",
       project,
       {"team", "remove-agent", "nobody"},
       {},
       1,
       {"team default:local has no member \"nobody\" at the registry " + stack_->RegistryURL()},
       {"invalid address"}},
      {"removing by an address with no name",
       project,
       {"team", "remove-agent", "local/"},
       {},
       2,
       {"invalid address \"local/\" (expected domain/name)"},
       {}},
  };
  expectMessages(mistakes, [&](const Mistake& m) { return run(m.dir, m.args, m.env); });
  // None of them made an identity.
  EXPECT_FALSE(std::filesystem::exists(sub + "/.vrel"));
  EXPECT_FALSE(std::filesystem::exists(fresh + "/.vrel/workspace.yaml"));
  // The project itself still works.
  EXPECT_EQ(run(project, {"whoami"}).code, 0);
}

}  // namespace
}  // namespace vrel_first_contact_e2e
