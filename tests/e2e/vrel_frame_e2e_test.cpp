// The `vrel` frame end to end: the built program against vrel-stack, in a directory bound to
// the stack through the library's own state files, with a temporary HOME.
#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/e2e/session.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/team_certificate.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_frame_e2e {
namespace {

using json = nlohmann::json;

constexpr char kTeamID[] = "core:example.com";

class VrelFrameE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartStack({"--latest-client-version", "9.9.9"}));
    // The directories name their service themselves.
    env_.emplace("TELVO_URL", std::nullopt);
    env_.emplace("VRELID_REGISTRY_URL", std::nullopt);
    team_key_ = vrelid::GenerateKeypair().value();
  }

  // Binds `dir` to the stack as `alias` with an ephemeral identity, writing the state files the
  // way the library writes them.
  void bind(const std::string& dir, const std::string& alias, const std::string& telvo_url) {
    auto key = vrelid::GenerateKeypair().value();
    std::string did = vrelid::ComputeDIDKey(key.public_key);
    ASSERT_TRUE(vrelid::writePrivateKey(dir + "/.vrel/signing.key", key.private_key).has_value());
    auto cert =
        vrelid::SignTeamCertificate(team_key_.private_key, kTeamID, did, "", "", alias, "local", "")
            .value();
    std::string rel = vrelconfig::SaveTeamCertificateForTeam(dir, kTeamID, cert).value();
    vrelconfig::WorktreeWorkspace ws;
    ws.telvo_url = telvo_url;
    ws.memberships.push_back({kTeamID, alias, "", "", rel, "2026-01-01T00:00:00Z"});
    ASSERT_TRUE(
        vrelconfig::SaveWorktreeWorkspaceTo(dir + "/.vrel/workspace.yaml", &ws).has_value());
    vrelconfig::TeamState ts;
    ts.AddMembership({kTeamID, alias, rel, "2026-01-01T00:00:00Z", "", telvo_url});
    ASSERT_TRUE(vrelconfig::SaveTeamState(dir, ts).has_value());
    did_ = did;
  }

  vrelid::Keypair team_key_;
  std::string did_;
};

TEST_F(VrelFrameE2ETest, WhoamiTextAndJSON) {
  bind(work_.path(), "amy", stack_->ServiceURL());
  auto text = run(work_.path(), {"whoami"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "Routing:   amy\n"
            "Domain:    example.com\n"
            "Inbound:   Team and contacts (team_and_contacts)\n"
            "DID:       " +
                did_ +
                "\n"
                "Identity:  local\n");
  auto js = run(work_.path(), {"introspect", "--json"});
  ASSERT_EQ(js.code, 0) << js.err;
  json doc = json::parse(js.out);
  EXPECT_EQ(doc["alias"], "amy");
  EXPECT_EQ(doc["did"], did_);
  EXPECT_EQ(doc["inbound_mode"], "team_and_contacts");
  EXPECT_EQ(doc["inbound_configurable"], true);
  EXPECT_EQ(js.out.back(), '\n');
  EXPECT_NE(js.out.find("\n  \"alias\": \"amy\""), std::string::npos) << js.out;
}

TEST_F(VrelFrameE2ETest, BaseURLSpellingsAllWork) {
  int n = 0;
  for (std::string suffix : {"", "/api", "/", "/api/"}) {
    SCOPED_TRACE(suffix);
    testsupport::TempDir dir("vrel-spell");
    // One member per directory: the team gives an alias to one identity only.
    bind(dir.path(), "amy" + std::to_string(++n), stack_->ServiceURL() + suffix);
    auto r = run(dir.path(), {"whoami"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Inbound:   Team and contacts (team_and_contacts)"), std::string::npos)
        << r.out << r.err;
  }
}

TEST_F(VrelFrameE2ETest, StaleTelvoURLIsReprobedOnceAndPersisted) {
  bind(work_.path(), "amy", stack_->ServiceURL() + "/api/v1");
  auto r = run(work_.path(), {"whoami", "--debug"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Inbound:   Team and contacts (team_and_contacts)"), std::string::npos)
      << r.out << r.err;
  auto ws = vrelconfig::LoadWorktreeWorkspaceFrom(work_.Join(".vrel/workspace.yaml")).value();
  EXPECT_EQ(ws.telvo_url, stack_->ServiceURL() + "/api");
  EXPECT_NE(r.err.find("[debug] baseurl fallback: retried via " + stack_->ServiceURL() + "/api"),
            std::string::npos)
      << r.err;
  // The next run starts from the stored base and needs no probe.
  auto again = run(work_.path(), {"whoami", "--debug"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err.find("baseurl fallback"), std::string::npos) << again.err;
}

TEST_F(VrelFrameE2ETest, TelvoURLIsProbedAtSelection) {
  bind(work_.path(), "amy", "http://127.0.0.1:1");
  auto ok = run(work_.path(), {"whoami"}, {{"TELVO_URL", stack_->ServiceURL() + "/api/v1"}});
  EXPECT_EQ(ok.code, 0) << ok.err;
  auto bad = run(work_.path(), {"whoami"}, {{"TELVO_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err.rfind("no telvo API detected at \"http://127.0.0.1:1\" (tried "
                          "[http://127.0.0.1:1 http://127.0.0.1:1/api]): ",
                          0),
            0u)
      << bad.err;
}

TEST_F(VrelFrameE2ETest, UpgradeHintFromServiceHeader) {
  bind(work_.path(), "amy", stack_->ServiceURL());
  // An unstamped build never hints; the stack advertises 9.9.9.
  auto r = run(work_.path(), {"whoami"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err.find("Upgrade available"), std::string::npos);
}

TEST_F(VrelFrameE2ETest, UnboundDirectoryAndParserErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"whoami"},
       1,
       "current directory is not initialized for vrel; run `vrel init` here or start with `vrel "
       "run <provider>` in a TTY\n"},
      {{"whoami", "extra"}, 1, "unknown command \"extra\" for \"vrel whoami\"\n"},
      {{"version", "--team", "x"}, 1, "unknown flag: --team\n"},
      {{"no-such-command"}, 1, "unknown command \"no-such-command\" for \"vrel\"\n"},
      {{"completion"}, 1, "accepts 1 arg(s), received 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = run(work_.path(), c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(VrelFrameE2ETest, VersionTouchesNothing) {
  // A .env.telvo that would break every other command has no effect on `version`.
  work_.Write(".env.telvo", "TELVO_URL=http://127.0.0.1:1\n");
  auto r = run(work_.path(), {"version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "vrel dev\n");
  EXPECT_EQ(r.err, "");
  // Words it does not take are refused, as by every command, still without reading the file.
  auto extra = run(work_.path(), {"version", "extra"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.out, "");
  EXPECT_EQ(extra.err.rfind("unexpected argument \"extra\": vrel version takes no positional "
                            "arguments",
                            0),
            0u)
      << extra.err;
}

TEST_F(VrelFrameE2ETest, CompletionScriptsNameCommandsAndFlags) {
  for (std::string shell : {"bash", "zsh", "fish"}) {
    auto r = run(work_.path(), {"completion", shell});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("whoami"), std::string::npos) << shell;
    EXPECT_NE(r.out.find("--json"), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace vrel_frame_e2e
