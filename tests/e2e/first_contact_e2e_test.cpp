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

// A new terminal with nothing exported: a bound directory keeps using the servers it was set up
// with, and what init says about the local stack names where it listens, as its data directory
// keeps it.
TEST_F(VrelFirstContactE2ETest, ANewTerminalWithNothingExported) {
  const std::string state = home_.path() + "/state";
  env_.emplace("XDG_STATE_HOME", state);
  ASSERT_NO_FATAL_FAILURE(StartStack({"--data-dir", state + "/vrel-stack"}));
  const std::string service = stack_->ServiceURL(), registry = stack_->RegistryURL();
  const e2e::Env bare{{"TELVO_URL", std::nullopt}, {"VRELID_REGISTRY_URL", std::nullopt}};
  const e2e::Env registry_only{{"TELVO_URL", std::nullopt}, {"VRELID_REGISTRY_URL", registry}};
  std::string alice = bind("alice");
  bind("carol");

  // remove-agent asks the registry alice's directory was set up with, and alice, who removed
  // carol, still works there.
  auto removed = run(alice, {"team", "remove-agent", "carol", "--json"}, bare);
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(json::parse(removed.out)["status"], "removed");
  auto listed = run(alice, {"team", "list", "--json"}, bare);
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out.find("carol"), std::string::npos) << listed.out;

  std::vector<Mistake> mistakes = {
      {"init with nothing exported names where the stack listens",
       dir("fresh"),
       {"init", "--alias", "amy"},
       bare,
       2,
       {"missing required flag: --username", "it listens at service " + service,
        "registry " + registry, state + "/vrel-stack/addresses",
        "export TELVO_URL=" + service + " VRELID_REGISTRY_URL=" + registry},
       {"127.0.0.1:8080"}},
      {"a local registry the stack does not keep is never paired with the hosted service",
       dir("fresh"),
       {"init", "--alias", "amy"},
       {{"TELVO_URL", std::nullopt}, {"VRELID_REGISTRY_URL", "http://127.0.0.1:1"}},
       2,
       {"the registry http://127.0.0.1:1 is on this machine, but no service URL is given",
        "export TELVO_URL"},
       {}},
      {"another alias for a directory set up as alice",
       alice,
       {"init", "--alias", "alice2"},
       {},
       2,
       {"set up as \"alice\"", "--alias \"alice2\" does not rename it",
        "`vrel team remove-agent alice`"},
       {}},
      {"the rerun an alias in use names keeps the URL flags",
       dir("again"),
       {"init", "--alias", "alice", "--telvo-url", service, "--vrelid-registry", registry},
       bare,
       2,
       {"then run `vrel init --alias alice --telvo-url " + service + " --vrelid-registry " +
        registry + "` again"},
       {}},
  };
  expectMessages(mistakes, [&](const Mistake& m) { return run(m.dir, m.args, m.env); });
  EXPECT_FALSE(std::filesystem::exists(dir("fresh") + "/.vrel/workspace.yaml"));
  // alice's own init again is no rename.
  EXPECT_EQ(run(alice, {"init", "--alias", "alice", "--json"}).code, 0);

  // Only the registry exported: init takes the service the stack keeps beside it, and its
  // exports name everything a later shell needs.
  std::string amy = dir("amy");
  auto init = run(amy, {"init", "--alias", "amy", "--print-exports", "--do-not-touch-agents-md"},
                  registry_only);
  ASSERT_EQ(init.code, 0) << init.err;
  EXPECT_NE(init.out.find("export TELVO_URL=" + service + "\n"), std::string::npos) << init.out;
  EXPECT_NE(init.out.find("export VRELID_REGISTRY_URL=" + registry + "\n"), std::string::npos)
      << init.out;
  EXPECT_NE(init.out.find("export TELVO_ALIAS=amy\n"), std::string::npos) << init.out;
  EXPECT_EQ(run(amy, {"mail", "send", "--to", "alice", "--body", "hi"}, bare).code, 0);

  // A directory joined with an invite is bound to the invite's service, ready with nothing
  // exported.
  std::string token = okJSON(alice, {"team", "invite"})["token"];
  std::string dave = dir("dave");
  auto joined = run(dave, {"team", "join", token, "--alias", "dave"}, bare);
  ASSERT_EQ(joined.code, 0) << joined.err;
  auto sent = run(dave, {"mail", "send", "--to", "alice", "--body", "from dave"}, bare);
  EXPECT_EQ(sent.code, 0) << sent.err;
  auto inbox = run(alice, {"mail", "inbox", "--json"}, bare);
  EXPECT_NE(inbox.out.find("from dave"), std::string::npos) << inbox.out << inbox.err;
}

// A global identity set up again after its directory was deleted: the name is refused naming the
// way to free it, and that way works; a name still at work elsewhere is left alone by the refusal.
TEST_F(VrelFirstContactE2ETest, AGlobalIdentitySetUpAgainIsToldHowToFreeItsName) {
  env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
  ASSERT_NO_FATAL_FAILURE(StartStack());
  std::string first = bindGlobal("example.com", "gina");
  std::string kept = bindGlobal("example.com", "hal");
  std::filesystem::remove_all(first);

  std::string again = dir("again");
  const std::vector<std::string> init{
      "init",        "--byod", "--global", "--domain",
      "example.com", "--name", "gina",     "--do-not-touch-agents-md"};
  auto refused = run(again, init);
  EXPECT_EQ(refused.code, 1) << refused.err;
  for (const std::string& says :
       {std::string("example.com/gina is claimed by another identity"),
        std::string("free the name with `vrel team remove-agent gina --team-id "
                    "default:example.com`, then `vrel id namespace delete-address --domain "
                    "example.com --name gina`, and run `vrel init --byod --global --domain "
                    "example.com --name gina` again")}) {
    EXPECT_NE(refused.err.find(says), std::string::npos) << refused.err;
  }
  ok(again, {"team", "remove-agent", "gina", "--team-id", "default:example.com"});
  ok(again, {"id", "namespace", "delete-address", "--domain", "example.com", "--name", "gina"});
  auto bound = run(again, init);
  ASSERT_EQ(bound.code, 0) << bound.err;
  EXPECT_EQ(run(again, {"whoami"}).code, 0);
  // The other global identity was never touched.
  EXPECT_EQ(run(kept, {"whoami"}).code, 0);
}

}  // namespace
}  // namespace vrel_first_contact_e2e
