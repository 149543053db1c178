// Hosted team invites and `workspace add-worktree` end to end: a team hosted by vrel-stack (bound
// with an API key), invites the service issues and a fresh directory redeems, the three ways a new
// sibling worktree of a real git repository gets its seat, and a service reply whose certificate
// names a team id that would lead outside the certificate folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/json.h"
#include "base/process.h"
#include "tests/e2e/session.h"
#include "tests/support/recording_server.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http.h"
#include "vrelid/identity/team_certificate.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_team_hosted_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class HostedTeamE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    ASSERT_NO_FATAL_FAILURE(StartStack());
    vrelid::HTTPRequest req;
    req.method = "POST";
    req.url = stack_->ServiceURL() + "/v1/admin/api-keys";
    req.headers.Add("Authorization", stack_->AdminAuthorization());
    req.body = R"({"username":"acme"})";
    req.headers.Add("Content-Type", "application/json");
    auto resp = vrelid::HTTPClient::API().Do(base::Context::Background(), req, 1 << 20);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    ASSERT_EQ(resp->status, 200) << resp->body;
    json doc = json::parse(resp->body);
    api_key_ = doc["api_key"];
    team_id_ = doc["team_id"];
  }

  // A directory bound to the hosted team with the API key.
  std::string bindHosted(const std::string& d, const std::string& alias) {
    auto r = run(d, {"init", "--alias", alias, "--json"}, {{"TELVO_API_KEY", api_key_}});
    EXPECT_EQ(r.code, 0) << r.err;
    return d;
  }

  void git(const std::string& d, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"git", "-C", d, "-c", "user.email=t@example.test", "-c", "user.name=t"});
    base::ProcessOptions o;
    o.args = args;
    auto r = base::RunProcess(base::Context::Background(), o);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->status, 0) << r->err;
  }
  std::string repo(const std::string& name) {
    std::string d = dir(name);
    git(d, {"init", "-q"});
    git(d, {"commit", "-q", "--allow-empty", "-m", "init"});
    return d;
  }

  std::string api_key_;
  std::string team_id_;
};

// With the invite bounds lowered to one pending invite per member (a test-only stack setting).
class HostedInviteBoundE2ETest : public HostedTeamE2ETest {
 protected:
  void SetUp() override {
    stack_env_ = {"VREL_STACK_TEST_HOLDINGS_DIVISOR=1000"};
    HostedTeamE2ETest::SetUp();
  }
};

// A member's pending invites are charged to it: past its bound its next invite is refused with
// what it holds, while another member still invites.
TEST_F(HostedInviteBoundE2ETest, PendingInvitesAreChargedToTheirMaker) {
  std::string lead = bindHosted(dir("lead"), "lead");
  std::string other = bindHosted(dir("other"), "other");
  okJSON(lead, {"team", "invite"});
  auto refused = run(lead, {"team", "invite"});
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("you have 1 invites not used up nor expired"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("other"), std::string::npos) << refused.err;
  okJSON(other, {"team", "invite"});
}

TEST_F(HostedTeamE2ETest, HostedInviteJoin) {
  std::string primary = bindHosted(dir("primary"), "lead");
  auto global = run(primary, {"team", "invite", "--global"});
  EXPECT_EQ(global.code, 2);
  EXPECT_EQ(global.err, "--global is not supported for hosted team invites\n");

  json created = okJSON(primary, {"team", "invite"});
  std::string token = created["token"];
  EXPECT_TRUE(token.starts_with("vrel_inv_")) << token;

  // A directory that already holds an identity is refused before the invite is spent.
  std::string busy = bindHosted(dir("busy"), "busy");
  auto refused = run(busy, {"team", "join", token, "--alias", "x"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_TRUE(refused.err.starts_with("refusing to overwrite existing ")) << refused.err;
  auto aliasless = run(dir("none"), {"team", "join", token});
  EXPECT_EQ(aliasless.code, 2);
  EXPECT_EQ(aliasless.err, "--alias is required for hosted team invites\n");

  // An alias the team has is refused by the service before the invite is used.
  auto taken = run(dir("dup"), {"team", "join", token, "--alias", "lead"});
  EXPECT_EQ(taken.code, 2);
  EXPECT_EQ(taken.err, "alias \"lead\" is already in use by this team\n");

  std::string fresh = dir("fresh");
  json joined = okJSON(fresh, {"team", "join", token, "--alias", "helper"});
  EXPECT_EQ(joined["team_id"], team_id_);
  EXPECT_EQ(joined["alias"], "helper");
  auto state = vrelconfig::LoadTeamState(fresh).value();
  EXPECT_EQ(state.active_team, team_id_);
  EXPECT_EQ(state.memberships[0].telvo_url, stack_->ServiceURL());
  // The new directory connects and is a member the team can see.
  auto init = run(fresh, {"init", "--json"});
  ASSERT_EQ(init.code, 0) << init.err;
  EXPECT_EQ(json::parse(init.out)["alias"], "helper");

  auto reused = run(dir("late"), {"team", "join", token, "--alias", "late"});
  EXPECT_EQ(reused.code, 1);
  EXPECT_TRUE(reused.err.starts_with("accept hosted team invite: ")) << reused.err;
}

TEST_F(HostedTeamE2ETest, HostileTeamIDInReplyWritesNothing) {
  // A service that admits the identity with a validly signed certificate whose team id would
  // name a file outside .vrel/team-certs.
  auto team_key = vrelid::GenerateKeypair().value();
  testsupport::RecordingServer fake;
  fake.Respond([&](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body);
    auto cert =
        vrelid::SignTeamCertificate(team_key.private_key, "../../../evil:x",
                                    body["did"].get<std::string>(), "", "", "helper", "local", "");
    res.status = 200;
    res.set_content(json{{"team_id", "../../../evil:x"},
                         {"team_slug", "evil"},
                         {"namespace", "x"},
                         {"identity_id", "1"},
                         {"server_url", fake.URL()},
                         {"access_mode", "open"},
                         {"team_cert", vrelid::EncodeTeamCertificateHeader(*cert).value()}}
                        .dump(),
                    "application/json");
  });
  std::string d = dir("victim");
  auto r = run(d, {"team", "join", "vrel_inv_hostile", "--alias", "helper"},
               {{"TELVO_URL", fake.URL()}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("invalid team id \"../../../evil:x\""), std::string::npos) << r.err;
  ASSERT_EQ(fake.Seen().size(), 1u);
  EXPECT_EQ(fake.Seen()[0].path, "/api/v1/spawn/accept-invite");
  EXPECT_FALSE(fs::exists(d + "/.vrel/signing.key"));
  EXPECT_FALSE(fs::exists(d + "/.vrel/team-certs"));
  for (const auto& entry : fs::recursive_directory_iterator(work_.path())) {
    EXPECT_NE(entry.path().extension(), ".pem") << entry.path();
  }
}

TEST_F(HostedTeamE2ETest, AddWorktreeByAPIKeyAndByPrimaryInvite) {
  std::string main = repo("app");
  bindHosted(main, "lead");

  // The primary's binding carries an API key: the new worktree bootstraps with it.
  json cloud = okJSON(main, {"workspace", "add-worktree", "--alias", "cloudy"});
  EXPECT_EQ(cloud,
            json::parse(R"({"alias":"cloudy","role":"","branch":"cloudy","worktree_path":")" +
                        work_.Join("app-cloudy") + R"("})"));
  EXPECT_EQ(vrelconfig::LoadTeamState(work_.Join("app-cloudy")).value().active_team, team_id_);

  // Without the API key the primary issues an invite that the new worktree redeems.
  std::string ws_path = main + "/.vrel/workspace.yaml";
  auto ws = vrelconfig::LoadWorktreeWorkspaceFrom(ws_path).value();
  ws.api_key.clear();
  ASSERT_TRUE(vrelconfig::SaveWorktreeWorkspaceTo(ws_path, &ws).has_value());
  auto r = run(main, {"workspace", "add-worktree", "--alias", "invited"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Connecting new workspace...\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.starts_with("New agent worktree created at " + work_.Join("app-invited") +
                                "\nAlias:      invited\nRole:       \nBranch:     invited\n"))
      << r.out;
  std::string wt = work_.Join("app-invited");
  auto state = vrelconfig::LoadTeamState(wt).value();
  EXPECT_EQ(state.active_team, team_id_);
  EXPECT_EQ(state.memberships[0].alias, "invited");
  auto who = run(wt, {"whoami", "--json"});
  ASSERT_EQ(who.code, 0) << who.err;
  EXPECT_EQ(json::parse(who.out)["alias"], "invited");

  // An alias the team already uses is refused before any worktree is made.
  auto taken = run(main, {"workspace", "add-worktree", "--alias", "INVITED"});
  EXPECT_EQ(taken.code, 2);
  EXPECT_EQ(taken.err, "alias \"INVITED\" is already in use by this team\n");
}

// The signed team requests: the canonical payloads are the texts the receiving side verifies.
TEST_F(HostedTeamE2ETest, SignedTeamRequests) {
  fs::create_directories(home_.Join(".vrelid/controllers"));
  auto controller = vrelid::GenerateKeypair().value();
  ASSERT_TRUE(vrelid::writePrivateKey(home_.Join(".vrelid/controllers/acme.example.key"),
                                      controller.private_key)
                  .has_value());
  std::string d = dir("owner");
  json team = okJSON(d, {"id", "team", "create", "--name", "core", "--namespace", "acme.example"});
  std::string team_did = team["team_did_key"];
  auto team_pub = vrelid::ExtractPublicKey(team_did).value();
  auto verify = [&](const json& out) {
    std::string sig =
        base::Base64Decode(out["controller_signature"].get<std::string>(), base::Base64::kStdRaw)
            .value();
    EXPECT_TRUE(vrelid::Ed25519Verify(team_pub, out["canonical_payload"].get<std::string>(), sig))
        << out.dump();
    EXPECT_EQ(out["controller_did"], team_did);
  };

  json import = okJSON(d, {"id", "team", "import-request", "--team", "core", "--namespace",
                           "acme.example", "--timestamp", "not a time"});
  EXPECT_EQ(import["canonical_payload"],
            R"({"dry_run":true,"operation":"byoidt_import","organization_id":"","team_id":"",)"
            R"("timestamp":"not a time","vrelid_team_id":"core:acme.example"})");
  EXPECT_EQ(import["request_body"]["organization_id"], nullptr);
  EXPECT_EQ(import["request_body"]["team_id"], nullptr);
  verify(import);
  auto text = run(d, {"id", "team", "import-request", "--team", "core", "--namespace",
                      "acme.example", "--apply", "--organization-id", "org1"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("\nMode:        apply\n"), std::string::npos) << text.out;
  auto hosted =
      run(d, {"id", "team", "import-request", "--team", "core", "--namespace", "x.telvo.dev"});
  EXPECT_EQ(hosted.code, 2);

  // Registration goes to the service's fixed path when discovery names none.
  testsupport::RecordingServer service;
  service.Respond([](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "POST") {
      res.status = 404;
      return;
    }
    res.status = 200;
    res.set_content(R"({"dry_run":true,"next_steps":[{"command":"vrel service init",)"
                    R"("required":true}]})",
                    "application/json");
  });
  json reg = okJSON(d, {"id", "team", "register", "--team", "core:acme.example", "--service",
                        service.URL(), "--timestamp", "2026-01-02T03:04:05Z", "--dry-run"});
  EXPECT_EQ(reg["status"], "dry-run");
  EXPECT_EQ(reg["canonical_payload"],
            R"({"dry_run":true,"operation":"team_service_register","service_url":")" +
                service.URL() +
                R"(","timestamp":"2026-01-02T03:04:05Z","vrelid_team_id":"core:acme.example"})");
  verify(reg);
  auto posted = service.Seen().back();
  EXPECT_EQ(posted.path, "/api/v1/teams/service-register");
  EXPECT_FALSE(posted.HasHeader("Authorization"));
  EXPECT_EQ(json::parse(posted.body)["controller_signature"], reg["controller_signature"]);

  service.RespondJSON(400, R"({"detail":"bad timestamp"})");
  auto refused =
      run(d, {"id", "team", "register", "--team", "core:acme.example", "--service", service.URL()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "service register: http 400: \"bad timestamp\"\n");

  // The projection clean-up, signed by the team key, carries no controller scope.
  service.RespondJSON(200, R"({"dry_run":true,"canonical_team_id":"core:acme.example",)"
                           R"("agents_deleted":2,"team_deleted":false})");
  auto cleanup = run(d, {"id", "team", "cleanup-cloud", "--team", "core", "--namespace",
                         "acme.example", "--telvo-url", service.URL() + "/api/"});
  ASSERT_EQ(cleanup.code, 0) << cleanup.err;
  EXPECT_EQ(service.Seen().back().path, "/api/v1/teams/byoidt/projection-delete");
  json body = json::parse(service.Seen().back().body);
  EXPECT_FALSE(body.contains("controller_scope"));
  EXPECT_EQ(body["dry_run"], true);
  EXPECT_NE(cleanup.out.find("Agents:      2\n"), std::string::npos) << cleanup.out;
  EXPECT_EQ(cleanup.out.find("BYOT auths:"), std::string::npos) << cleanup.out;
  EXPECT_NE(cleanup.out.find("Team row:    false\n"), std::string::npos) << cleanup.out;
  auto both = run(d, {"id", "team", "cleanup-cloud", "--team", "core", "--namespace",
                      "acme.example", "--team-key", "k", "--namespace-controller"});
  EXPECT_EQ(both.code, 2);
  EXPECT_EQ(both.err, "--team-key cannot be combined with --namespace-controller\n");
}

}  // namespace
}  // namespace vrel_team_hosted_e2e
