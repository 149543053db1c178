// The guided onboarding wizard of `vrel init` against vrel-stack: hosted sign-up driven over a
// pseudo-terminal, the non-interactive refusals, and the own-domain path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "tests/e2e/session.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_wizard_e2e {
namespace {

using json = nlohmann::json;

class VrelWizardE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartStack());
    // The sign-up names the service alone; the registry comes from it.
    env_.emplace("VRELID_REGISTRY_URL", std::nullopt);
  }

  void takeUsername(const std::string& name) {
    vrelid::HTTPRequest req;
    req.method = "POST";
    req.url = stack_->ServiceURL() + "/v1/admin/api-keys";
    req.headers.Add("Authorization", stack_->AdminAuthorization());
    req.body = json{{"username", name}}.dump();
    auto resp = vrelid::HTTPClient::API().Do(base::Context::Background(), req, 1 << 20);
    ASSERT_TRUE(resp.has_value() && resp->status == 200);
  }
};

TEST_F(VrelWizardE2ETest, HostedSignupOverATerminal) {
  takeUsername("acme");
  std::string d = dir("hosted");
  // A reserved name, a taken one, then a free one; the alias default; no channel, no hook,
  // no claim now.
  auto r = runInput(d, {"init"}, "admin\nacme\nzed\n\nn\nn\nn\n", /*pty=*/true);
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string& out = r.out;
  size_t reserved = out.find("Username \"admin\" is reserved. Choose another.");
  size_t taken = out.find("Username \"acme\" is already taken. Try another.");
  size_t alias = out.find("Agent alias [alice]: ");
  size_t status = out.find("Status:      connected");
  size_t channel = out.find("Set up Claude Code channel for real-time coordination?");
  size_t hooks = out.find("Set up Claude hooks for vrel notify? (polling fallback) (y/n) [n]: ");
  size_t claim = out.find("Run vrel claim-human now? (y/n) [y]: ");
  size_t ready = out.find("Workspace ready.");
  for (size_t at : {reserved, taken, alias, status, channel, hooks, claim, ready}) {
    ASSERT_NE(at, std::string::npos) << out;
  }
  EXPECT_LT(reserved, taken);
  EXPECT_LT(taken, alias);
  EXPECT_LT(alias, status);
  EXPECT_LT(status, channel);
  EXPECT_LT(hooks, claim);
  EXPECT_NE(out.find("Team:        default:zed.telvo.dev"), std::string::npos) << out;
  EXPECT_NE(out.find("Alias:       alice"), std::string::npos) << out;

  auto ws = vrelconfig::LoadWorktreeWorkspaceFrom(d + "/.vrel/workspace.yaml").value();
  EXPECT_FALSE(ws.api_key.empty()) << "the sign-up's API key is kept for the workspace";
  EXPECT_FALSE(std::filesystem::exists(d + "/.vrel/identity.yaml"));
  EXPECT_FALSE(std::filesystem::exists(d + "/.mcp.json"));
  EXPECT_TRUE(std::filesystem::exists(d + "/AGENTS.md"));
}

TEST_F(VrelWizardE2ETest, NonInteractiveRunsNameTheMissingFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"init"},
       "missing required flag: --username (the hosted sign-up); to use the local stack instead, "
       "start `vrel-stack --service-addr 127.0.0.1:8080 --registry-addr 127.0.0.1:8081` and "
       "export TELVO_URL=http://127.0.0.1:8080 VRELID_REGISTRY_URL=http://127.0.0.1:8081, then "
       "run `vrel init --alias <name>` again\n"},
      {{"init", "--username", "sam"}, "missing required flag: --alias\n"},
      {{"init", "--global", "--username", "sam"}, "missing required flag: --name\n"},
      {{"init", "--byod", "--alias", "x"}, "missing required flag: --domain\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::string d = dir("ni-" + std::to_string(&c - cases.data()));
    auto r = run(d, c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
  }
  // With flags the hosted path needs no terminal.
  std::string d = dir("flags");
  auto ok = run(d, {"init", "--username", "sam", "--alias", "dev", "--json"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(json::parse(ok.out)["alias"], "dev");
  // The account made from the command line takes a human address: its username comes from the
  // team's hosted domain.
  auto claim = run(d, {"claim-human", "--email", "sam@example.com", "--mock-url",
                       stack_->ServiceURL(), "--json"});
  ASSERT_EQ(claim.code, 0) << claim.err;
  EXPECT_EQ(
      claim.out,
      "{\"email\":\"sam@example.com\",\"status\":\"verification_sent\",\"username\":\"sam\"}\n");
  auto text =
      run(d, {"claim-human", "--email", "sam@example.com", "--mock-url", stack_->ServiceURL()});
  EXPECT_EQ(text.out,
            "Verification email requested for sam@example.com. Click the link in the email to "
            "activate your dashboard login.\n");
  auto no_email = run(d, {"claim-human", "--email", "  "});
  EXPECT_EQ(no_email.code, 2);
  EXPECT_EQ(no_email.err, "missing required flag: --email\n");
  auto nobody = run(dir("nobody"), {"claim-human", "--email", "a@b.c"});
  EXPECT_EQ(nobody.code, 2);
  EXPECT_EQ(nobody.err.rfind("No identity found.", 0), 0u) << nobody.err;

  auto taken = run(dir("again"), {"init", "--username", "sam", "--alias", "dev"});
  EXPECT_EQ(taken.code, 2);
  EXPECT_EQ(taken.err, "username \"sam\" is not available (taken)\n");
}

TEST_F(VrelWizardE2ETest, HostedSignupNeverReplacesAnExistingKeyOrIdentity) {
  // A global identity's key may be the only copy: the hosted path refuses as the others do,
  // before any name is taken. (A key alone that can be read is an interrupted sign-up's, which
  // the rerun finishes with it.)
  struct Case {
    std::string existing;
    int code;
    std::string err;  // after the path of the file
  };
  for (const Case& c : {Case{"signing.key", 1,
                             " holds the signing key of an earlier run that did not finish, and "
                             "it cannot be read"},
                        Case{"identity.yaml", 2, ""}}) {
    const std::string& existing = c.existing;
    SCOPED_TRACE(existing);
    std::string d = dir("keep-" + existing);
    std::filesystem::create_directories(d + "/.vrel");
    { std::ofstream(d + "/.vrel/" + existing) << "KEEP\n"; }
    auto r = run(d, {"init", "--username", "keeper", "--alias", "dev"});
    EXPECT_EQ(r.code, c.code);
    if (c.code == 2) {
      EXPECT_EQ(r.err, "refusing to overwrite existing " + d + "/.vrel/" + existing + "\n");
    } else {
      EXPECT_EQ(r.err.rfind(d + "/.vrel/" + existing + c.err, 0), 0u) << r.err;
    }
    std::ifstream in(d + "/.vrel/" + existing);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "KEEP\n");
  }
  // The name is still free; the key written first is the one the certificate names.
  std::string d = dir("keeper");
  auto ok = run(d, {"init", "--username", "keeper", "--alias", "dev", "--json"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  auto cert = vrelconfig::ListTeamCertificates(d).value();
  ASSERT_EQ(cert.size(), 1u);
  auto key = vrelid::LoadSigningKey(d + "/.vrel/signing.key").value();
  EXPECT_EQ(cert[0].certificate.member_did_key, vrelid::ComputeDIDKey(key.substr(32)));
  EXPECT_EQ(
      std::filesystem::status(d + "/.vrel/signing.key").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(VrelWizardE2ETest, OwnDomainPathWithDNSCheckSkipped) {
  std::string d = dir("byod");
  auto r =
      run(d, {"init", "--byod", "--domain", "Example.org", "--alias", "Ops", "--json"},
          {{"VRELID_REGISTRY_URL", stack_->RegistryURL()}, {"VRELID_SKIP_DNS_VERIFY", " Yes "}});
  ASSERT_EQ(r.code, 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["team_id"], "default:example.org");
  EXPECT_EQ(doc["alias"], "Ops");
  EXPECT_NE(r.err.find("Creating local BYOD workspace identity.\n  Agent alias \"ops\" is used "
                       "inside team default:example.org.\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  Name:  _vrelid.example.org\n"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(d + "/.vrel/identity.yaml"));

  // Without the skip and without a terminal, a domain whose controller key is new is refused;
  // the key stays, so the next run needs no DNS setup.
  std::string d2 = dir("byod2");
  auto refused = run(d2, {"init", "--byod", "--domain", "other.org", "--alias", "a"},
                     {{"VRELID_REGISTRY_URL", stack_->RegistryURL()}});
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("\nBYOD DNS setup for other.org requires a TTY; rerun "),
            std::string::npos)
      << refused.err;

  std::string d3 = dir("byod3");
  auto global =
      run(d3, {"init", "--byod", "--global", "--domain", "example.org", "--name", "bot", "--json"},
          {{"VRELID_REGISTRY_URL", stack_->RegistryURL()}});
  ASSERT_EQ(global.code, 0) << global.err;
  EXPECT_EQ(json::parse(global.out)["address"], "example.org/bot");
  auto id = vrelconfig::LoadWorktreeIdentityFromDir(d3).value().identity;
  EXPECT_EQ(id.address, "example.org/bot");
  EXPECT_EQ(id.lifetime, "persistent");
}

}  // namespace
}  // namespace vrel_wizard_e2e
