// `vrel init` with TELVO_API_KEY against vrel-stack: local and global enrolment, resume of a
// global run that stopped part-way, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "tests/e2e/session.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/workspace.h"
#include "vrelid/http/http.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_apikey_e2e {
namespace {

using json = nlohmann::json;

// Runs the real commands against a stack whose service has just issued a fresh API key. SetUp puts
// that key into the environment shared by the runs, so a test that must do without it, or with
// another one, overrides the variable for that single run. Tests judge a run by its exit code, its
// exact messages and the files left under the directory's .vrel.
class VrelAPIKeyE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    // An ASSERT inside a called function returns only from that function. This wrapper stops SetUp
    // as well, so nothing below uses a stack that did not start.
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
    // Has to follow the request: the key exists only once the running service has issued it.
    env_.emplace("TELVO_API_KEY", api_key_);
  }

  std::string api_key_;
  std::string team_id_;
};

TEST_F(VrelAPIKeyE2ETest, LocalEnrolment) {
  std::string d = dir("local");
  auto r = run(d, {"init", "--alias", "dev", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["team_id"], team_id_);
  EXPECT_EQ(doc["alias"], "dev");
  EXPECT_EQ(doc["identity_scope"], "local");
  // Enrolment by API key stores the key in workspace.yaml, unlike the token connect below, which
  // leaves the field empty.
  auto ws = vrelconfig::LoadWorktreeWorkspaceFrom(d + "/.vrel/workspace.yaml").value();
  EXPECT_EQ(ws.api_key, api_key_);
  EXPECT_FALSE(std::filesystem::exists(d + "/.vrel/identity.yaml"));
  // The nullopt drops TELVO_URL for this run, so whoami has to succeed without being told the
  // service by the environment.
  auto who = run(d, {"whoami", "--json"}, {{"TELVO_URL", std::nullopt}});
  ASSERT_EQ(who.code, 0) << who.err;
  EXPECT_EQ(json::parse(who.out)["alias"], "dev");

  // A second run in the same directory is refused before anything is sent.
  auto again = run(d, {"init", "--alias", "dev"});
  // Exit code 2 goes with refusals over arguments or existing local state; runs that fail at the
  // registry or service, or part-way through, exit with 1.
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.err, "refusing to overwrite existing " + d + "/.vrel/signing.key\n");
}

TEST_F(VrelAPIKeyE2ETest, AServiceURLEndingInAPIIsNotDoubled) {
  for (std::string url : {stack_->ServiceURL() + "/api", stack_->ServiceURL() + "/api/"}) {
    SCOPED_TRACE(url);
    // Both rounds share one stack, so each takes its own alias and directory: ".../api" gives dev1
    // and ".../api/" gives dev2. In a shared directory the second init would be refused over the
    // first one's signing.key.
    std::string alias = url.ends_with("/") ? "dev2" : "dev1";
    std::string d = dir(alias);
    auto r = run(d, {"init", "--alias", alias, "--url", url, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["alias"], alias);
  }
}

TEST_F(VrelAPIKeyE2ETest, GlobalEnrolmentResumesAfterAFailurePartWay) {
  std::string d = dir("global");
  // The registry is down: the key is kept in the resume file and nothing else is written.
  auto down = run(d, {"init", "--global", "--name", "ann"},
                  {{"VRELID_REGISTRY_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(down.code, 1);
  // rfind with position 0 can match only at the start, so this is a prefix check; the cause that
  // follows the colon is left open.
  EXPECT_EQ(down.err.rfind("failed to register did:vrel at vrelid before workspace init: ", 0), 0u)
      << down.err;
  ASSERT_TRUE(std::filesystem::exists(d + "/.vrel/partial-init.yaml"));
  // Only the owner may read the file, because it holds the key needed for the resume.
  EXPECT_EQ(work_.Mode("global/.vrel/partial-init.yaml"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(d + "/.vrel/signing.key"));
  EXPECT_EQ(work_.Read("global/.vrel/partial-init.yaml").find(api_key_), std::string::npos)
      << "the API key itself is never stored";

  // Another context is refused while the resume file exists (here: another registry).
  auto other = run(d, {"init", "--global", "--name", "ann"});
  // The resume file was made for the unreachable registry at port 1, while this run uses the
  // stack's own, so the contexts differ.
  EXPECT_EQ(other.code, 2);
  EXPECT_NE(other.err.find("was created for a different bootstrap context (registry_url"),
            std::string::npos)
      << other.err;
  auto local = run(d, {"init", "--alias", "x"});
  EXPECT_EQ(local.code, 2);
  EXPECT_NE(local.err.find("found partial global API-key init state"), std::string::npos);
  // The file is tied to the dead registry. Left in place, it would have the next run refused as
  // above instead of reaching the connect step.
  std::filesystem::remove(d + "/.vrel/partial-init.yaml");

  // The connect fails after the key and certificate were written: they are rolled back, the
  // resume file stays, and the same command then finishes with the same key.
  std::filesystem::create_directories(d + "/.vrel/teams.yaml");
  // teams.yaml is now a directory, so it cannot be written as a file, which makes the run fail
  // late, after the key and certificate exist.
  auto broken = run(d, {"init", "--global", "--name", "ann"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_NE(broken.err.find("(local state from this attempt was rolled back; rerun the same "
                            "command to resume)"),
            std::string::npos)
      << broken.err;
  EXPECT_FALSE(std::filesystem::exists(d + "/.vrel/signing.key"));
  EXPECT_FALSE(std::filesystem::exists(d + "/.vrel/team-certs"));
  ASSERT_TRUE(std::filesystem::exists(d + "/.vrel/partial-init.yaml"));
  // Copied now because the successful run below deletes the file, and its text is needed to
  // compare the identities.
  std::string partial = work_.Read("global/.vrel/partial-init.yaml");
  // Clears the obstacle, so the rerun differs from the failed one only in that and in --json.
  std::filesystem::remove(d + "/.vrel/teams.yaml");

  auto ok = run(d, {"init", "--global", "--name", "ann", "--json"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  json doc = json::parse(ok.out);
  EXPECT_EQ(doc["identity_scope"], "global");
  EXPECT_EQ(doc["address"], "acme.telvo.dev/ann");
  EXPECT_FALSE(std::filesystem::exists(d + "/.vrel/partial-init.yaml"));
  auto id = vrelconfig::LoadWorktreeIdentityFromDir(d).value().identity;
  // The did in the final identity already stood in the resume file of the failed run; a newly
  // generated key would have given another did.
  EXPECT_NE(partial.find(id.did), std::string::npos) << "the resumed run kept the stored key";
  EXPECT_EQ(id.lifetime, "persistent");
  EXPECT_EQ(id.registry_status, "registered");
  EXPECT_EQ(doc["stable_id"], id.stable_id);
}

TEST_F(VrelAPIKeyE2ETest, DashboardTokenConnect) {
  // Mints a one-time token as the dashboard would: "ephemeral" leads to a local identity,
  // "persistent" to a global one with an address. It uses EXPECT because ASSERT cannot be used in
  // a lambda that returns a value.
  auto mint = [&](const std::string& alias, const std::string& lifetime) {
    vrelid::HTTPRequest req;
    req.method = "POST";
    req.url = stack_->ServiceURL() + "/v1/admin/bootstrap-tokens";
    req.headers.Add("Authorization", stack_->AdminAuthorization());
    req.body = json{{"username", "acme"}, {"alias", alias}, {"lifetime", lifetime}}.dump();
    auto resp = vrelid::HTTPClient::API().Do(base::Context::Background(), req, 1 << 20);
    EXPECT_TRUE(resp.has_value() && resp->status == 200);
    return json::parse(resp->body);
  };
  // Takes away the key SetUp provided, so connect has nothing but the token to enrol with.
  std::map<std::string, std::optional<std::string>> no_key = {{"TELVO_API_KEY", std::nullopt}};

  std::string local_token = mint("tok", "ephemeral")["token"];
  std::string d = dir("token-local");
  auto ok = run(
      d,
      {"connect", "--bootstrap-token", local_token, "--mock-url", stack_->ServiceURL(), "--json"},
      no_key);
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(json::parse(ok.out)["alias"], "tok");
  EXPECT_EQ(vrelconfig::LoadWorktreeWorkspaceFrom(d + "/.vrel/workspace.yaml").value().api_key, "");
  EXPECT_FALSE(std::filesystem::exists(d + "/.vrel/identity.yaml"));

  // A fresh directory makes sure the refusal is about the spent token and not about a signing.key
  // already there.
  auto reused = run(
      dir("token-reused"),
      {"connect", "--bootstrap-token", local_token, "--mock-url", stack_->ServiceURL()}, no_key);
  EXPECT_EQ(reused.code, 1);
  EXPECT_EQ(reused.err, "Token expired or already used. Mint a fresh one from the dashboard.\n");
  // Refused outright: the key saved before the redeem is gone again, so a retry starts clean.
  EXPECT_FALSE(std::filesystem::exists(work_.Join("token-reused/.vrel/signing.key")));

  // The whole reply is kept, since a global connect passes both its token and its address.
  json global = mint("pub", "persistent");
  std::string g = dir("token-global");
  auto gok = run(g,
                 {"connect", "--bootstrap-token", global["token"], "--address", global["address"],
                  "--mock-url", stack_->ServiceURL(), "--json"},
                 no_key);
  ASSERT_EQ(gok.code, 0) << gok.err;
  EXPECT_EQ(json::parse(gok.out)["address"], "acme.telvo.dev/pub");
  EXPECT_EQ(vrelconfig::LoadWorktreeIdentityFromDir(g).value().identity.address,
            "acme.telvo.dev/pub");

  auto with_address = run(dir("token-mismatch"),
                          {"connect", "--bootstrap-token", mint("loc", "ephemeral")["token"],
                           "--address", "acme.telvo.dev/loc", "--mock-url", stack_->ServiceURL()},
                          no_key);
  EXPECT_EQ(with_address.code, 1);
  EXPECT_EQ(
      with_address.err,
      "dashboard minted a local bootstrap token; re-run the exact command without --address\n");

  auto bad_address = run(dir("token-bad"),
                         {"connect", "--bootstrap-token", "x", "--address", "nodomain",
                          "--mock-url", stack_->ServiceURL()},
                         no_key);
  // The token "x" was never minted, yet the complaint is about the address, so the address format
  // is checked before the token is redeemed.
  EXPECT_EQ(bad_address.code, 2);
  EXPECT_EQ(bad_address.err, "invalid --address \"nodomain\"; expected <domain>/<alias>\n");
  auto no_token = run(dir("token-none"), {"connect"}, no_key);
  EXPECT_EQ(no_token.code, 2);
  EXPECT_EQ(no_token.err, "missing required flag: --bootstrap-token\n");
}

TEST_F(VrelAPIKeyE2ETest, RejectedKey) {
  std::string d = dir("bad");
  auto r = run(d, {"init", "--alias", "x"}, {{"TELVO_API_KEY", "vrel_key_wrong"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("workspace init rejected the API key (401): ", 0), 0u) << r.err;
  // A leftover key would make a retry with the right API key fail with the overwrite refusal seen
  // in LocalEnrolment.
  EXPECT_FALSE(std::filesystem::exists(d + "/.vrel/signing.key"));
}

}  // namespace
}  // namespace vrel_apikey_e2e
