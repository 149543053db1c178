// `vrel a2a` as users run it: card, send, status and cancel against a test A2A agent over
// https (its certificate authority made for the test and given through SSL_CERT_FILE), and
// publish against vrel-stack's registry, checked afterwards with `card --address`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/strings.h"
#include "tests/e2e/session.h"
#include "tests/fakes/a2a_agent.h"
#include "tests/support/recording_server.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_a2a_e2e {
namespace {

using json = nlohmann::json;

// No stack: the commands talk to the test agent alone.
class VrelA2AE2ETest : public e2e::Session {
 protected:
  // Order matters here: the agent is built from the certificate and key paths that MakeTestCA
  // returns, and SSL_CERT_FILE needs the authority's path from the same result. The `.vrel`
  // directory is made in the work directory because the tests keep a2a-credentials.yaml there.
  void SetUp() override {
    ca_ = testsupport::MakeTestCA(certs_.path());
    agent_ = std::make_unique<testsupport::A2AAgent>(ca_.server_cert_path, ca_.server_key_path);
    std::filesystem::create_directories(work_.Join(".vrel"));
    env_.emplace("SSL_CERT_FILE", ca_.ca_cert_path);
  }

  // Parses the latest RPC's body afresh on each call, so a check has to come after the run it is
  // about and before the next one that posts. A body that is not JSON throws and fails the test.
  json rpcBody() { return json::parse(agent_->LastRPC().body); }
  // Adds one for each POST among the agent's recorded requests. Card fetches do not count, so a
  // test can fetch cards and still use this number to show that no message was posted.
  size_t rpcCount() {
    size_t n = 0;
    for (const auto& r : agent_->Requests()) n += r.method == "POST";
    return n;
  }

  // Declared before agent_, so it is destroyed after it: the directory given to MakeTestCA
  // outlives the server that was started from its certificate files.
  testsupport::TempDir certs_{"vrel-ca"};
  testsupport::TestCA ca_;
  std::unique_ptr<testsupport::A2AAgent> agent_;
};

TEST_F(VrelA2AE2ETest, CardOverHTTPS) {
  std::string url = agent_->CardURL("alice");
  auto text = run(work_.path(), {"a2a", "card", url});
  ASSERT_EQ(text.code, 0) << text.err;
  // The match stops at `sha256:` because the digest itself is not a fixed text. Its value is
  // compared further down with the one from the --json run.
  EXPECT_TRUE(
      text.out.starts_with("Name:       Test agent alice\nVersion:    1.0.0\nDigest:     sha256:"))
      << text.out;
  // One contiguous string, so it fixes the order of the two interfaces and that nothing is printed
  // between them. It is put together at run time because the agent's base URL is not a constant.
  EXPECT_NE(text.out.find("\nVerification: unsigned\nInterface:  HTTP+JSON 1.0 " +
                          agent_->BaseURL() + "/a2a/agents/alice/http\nInterface:  JSONRPC 1.0 " +
                          agent_->BaseURL() + "/a2a/agents/alice/rpc\nSkill:      echo — Echo\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(agent_->Requests().back().Header("A2A-Version"), "1.0");

  auto js = run(work_.path(), {"a2a", "card", url, "--json"});
  ASSERT_EQ(js.code, 0) << js.err;
  // Exactly one newline means the whole document is on a single line. It is asserted before
  // parsing, so that extra output shows up as a clear failure and not as a parse exception.
  ASSERT_EQ(std::count(js.out.begin(), js.out.end(), '\n'), 1) << js.out;
  json doc = json::parse(js.out);
  EXPECT_EQ(doc["url"], url);
  EXPECT_EQ(doc["interfaces"].size(), 2u);
  // Compares the whole object, so an added or missing key fails too. The expected digest comes
  // from the same document, which ties `verification` to the card's own digest.
  EXPECT_EQ(doc["verification"],
            json({{"tier", 0}, {"status", "unsigned"}, {"digest", doc["digest"]}}));
  EXPECT_NE(text.out.find(doc["digest"].get<std::string>()), std::string::npos);

  // Without the test authority the certificate is not trusted.
  auto untrusted = run(work_.path(), {"a2a", "card", url}, {{"SSL_CERT_FILE", std::nullopt}});
  EXPECT_EQ(untrusted.code, 1);
  // Standard output stays empty on failure, so a script reading it does not get part of a card.
  EXPECT_EQ(untrusted.out, "");
}

// The steps build on each other: the first send creates task-1 and stores its token in work_,
// status and cancel then use both, and the --wait send expects task-2. A send added earlier would
// shift these ids.
TEST_F(VrelA2AE2ETest, SendStatusCancel) {
  std::string url = agent_->CardURL("alice");
  std::string rpc = agent_->BaseURL() + "/a2a/agents/alice/rpc";

  // Without --wait the task is created and left running; its token is kept for status.
  auto sent = run(work_.path(), {"a2a", "send", url, "  hello world  "});
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(
      sent.out,
      "Task:    task-1\nContext: ctx-task-1\nState:   TASK_STATE_WORKING\nToken:   tok-task-1\n");
  json body = rpcBody();
  EXPECT_EQ(body["method"], "SendMessage");
  // nlohmann's JSON turns a list of pairs that start with a string into an object, so the outer
  // braces give two keys. The inner list holds plain strings and becomes an array. Equality also
  // rules out further configuration keys.
  EXPECT_EQ(body["params"]["configuration"],
            json({{"returnImmediately", true},
                  {"acceptedOutputModes", {"text/plain", "application/json"}}}));
  // The argument has two spaces at each end and the posted text has none: the command trims the
  // message and leaves the inner space alone.
  EXPECT_EQ(body["params"]["message"]["parts"][0]["text"], "hello world");
  EXPECT_FALSE(body["params"].contains("metadata"));
  auto last = agent_->LastRPC();
  EXPECT_EQ(last.Header("A2A-Version"), "1.0");
  EXPECT_TRUE(last.Header("User-Agent").starts_with("vrel/"));
  std::string creds = work_.Read(".vrel/a2a-credentials.yaml");
  EXPECT_NE(creds.find("task_token: tok-task-1"), std::string::npos) << creds;
  // The file holds task tokens, so its owner alone may read and write it.
  EXPECT_EQ(work_.Mode(".vrel/a2a-credentials.yaml"), 0600u);

  // The stored token goes with status; the agent refuses the task without it.
  auto status = run(work_.path(), {"a2a", "status", url, "task-1", "--history", "0"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("State:   TASK_STATE_WORKING\n"), std::string::npos);
  EXPECT_EQ(agent_->LastRPC().Header("X-A2A-Task-Token"), "tok-task-1");
  // An explicit `--history 0` is sent as historyLength 0, while the run below without the flag
  // sends no such field. Zero and unset must therefore stay distinct on the way to the request.
  EXPECT_EQ(rpcBody()["params"], json({{"id", "task-1"}, {"historyLength", 0}}));
  testsupport::TempDir elsewhere("vrel-elsewhere");
  auto no_token = run(elsewhere.path(), {"a2a", "status", url, "task-1"});
  // URL and task id are the same as above; what differs is the directory, which has no stored
  // credentials. That shows the token is looked up under the directory the command runs in.
  EXPECT_EQ(no_token.code, 1);
  EXPECT_EQ(no_token.err, "a2a rpc error -32001: Task not found\n");
  EXPECT_EQ(rpcBody()["params"], json({{"id", "task-1"}}));

  auto canceled = run(work_.path(), {"a2a", "cancel", url, "task-1", "--json"});
  ASSERT_EQ(canceled.code, 0) << canceled.err;
  // Cancel exits 0 with this state because it is the outcome asked for. The same state read
  // through status below exits 1.
  EXPECT_EQ(json::parse(canceled.out)["status"]["state"], "TASK_STATE_CANCELED");
  EXPECT_EQ(rpcBody()["method"], "CancelTask");
  // A canceled task read by status ends unsuccessfully.
  auto after = run(work_.path(), {"a2a", "status", url, "task-1"});
  EXPECT_EQ(after.code, 1);
  EXPECT_EQ(after.err, "A2A task ended unsuccessfully: TASK_STATE_CANCELED\n");

  // --wait: the request leaves returnImmediately out; --data becomes the metadata.
  auto done =
      run(work_.path(), {"a2a", "send", "--wait", "--data", R"({"ticket": 7})", url, "echo this"});
  ASSERT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(done.out,
            "Task:    task-2\nContext: ctx-task-2\nState:   TASK_STATE_COMPLETED\nText:    echo: "
            "echo this\nToken:   tok-task-2\n");
  body = rpcBody();
  EXPECT_EQ(body["params"]["configuration"],
            json({{"acceptedOutputModes", {"text/plain", "application/json"}}}));
  // The --data object arrives unchanged as `metadata`, with 7 still a number. The `{}` in the next
  // run adds no `metadata` key at all.
  EXPECT_EQ(body["params"]["metadata"], json({{"ticket", 7}}));

  auto nowait =
      run(work_.path(), {"a2a", "send", "--no-wait", "--data", "{}", url, "later", "--json"});
  ASSERT_EQ(nowait.code, 0) << nowait.err;
  EXPECT_EQ(rpcBody()["params"]["configuration"]["returnImmediately"], true);
  EXPECT_FALSE(rpcBody()["params"].contains("metadata"));
  EXPECT_EQ(std::count(nowait.out.begin(), nowait.out.end(), '\n'), 1);

  // An agent that answers with a message.
  auto replied = run(work_.path(), {"a2a", "send", "--wait", url, "reply please"});
  ASSERT_EQ(replied.code, 0) << replied.err;
  // A message answer creates no task, so the exact text has no Task, State or Token line.
  EXPECT_EQ(replied.out, "Message: m-reply\nContext: ctx-reply\nText:    hello back\n");
}

// With --wait the final state decides the exit code: 1 for a failed or rejected task, 3 for one
// that waits for input or authentication. Wrong usage exits 2. The test agent picks the state from
// the message text, so `fail now` ends as TASK_STATE_FAILED.
TEST_F(VrelA2AE2ETest, TaskStatesAndRefusals) {
  std::string url = agent_->CardURL("alice");
  struct Case {
    std::string text;
    int code;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"fail now", 1, "A2A task ended unsuccessfully: TASK_STATE_FAILED\n"},
           {"reject it", 1, "A2A task ended unsuccessfully: TASK_STATE_REJECTED\n"},
           {"input please", 3,
            "A2A task needs input or authentication: TASK_STATE_INPUT_REQUIRED\n"},
           {"auth please", 3, "A2A task needs input or authentication: TASK_STATE_AUTH_REQUIRED\n"},
       }) {
    auto r = run(work_.path(), {"a2a", "send", "--wait", "--json", url, c.text});
    EXPECT_EQ(r.code, c.code) << c.text << ": " << r.err;
    EXPECT_EQ(r.err, c.err);
    // The task is printed before the exit rule applies.
    json task = json::parse(r.out, nullptr, false);
    // The parse is told not to throw. Bad output gives a discarded value, for which is_object is
    // false, so the check fails with the output printed and the loop goes on.
    EXPECT_TRUE(task.is_object() && task.contains("status")) << r.out;
  }
  auto text = run(work_.path(), {"a2a", "send", "--wait", url, "fail again"});
  EXPECT_NE(text.out.find("State:   TASK_STATE_FAILED\nText:    it failed\n"), std::string::npos);

  // Taken after the sends above, so that an equal count at the end proves the refused commands
  // posted nothing.
  size_t before = rpcCount();
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // The second row is blank once trimmed. The third is valid JSON but an array, so it passes the
  // parser and fails on the object rule.
  for (const Refusal& r : std::vector<Refusal>{
           {{"a2a", "send", "--wait", "--no-wait", url, "x"},
            "--wait and --no-wait are mutually exclusive\n"},
           {{"a2a", "send", url, "   "}, "message must not be empty\n"},
           {{"a2a", "send", "--data", "[1]", url, "x"},
            "--data must be a JSON object: json: cannot unmarshal array into object\n"},
       }) {
    auto got = run(work_.path(), r.args);
    EXPECT_EQ(got.code, 2) << got.err;
    EXPECT_EQ(got.err, r.err);
  }
  EXPECT_EQ(rpcCount(), before);
}

TEST_F(VrelA2AE2ETest, CredentialRowsGoToTheirHost) {
  std::string url = agent_->CardURL("alice");
  std::string host = agent_->BaseURL().substr(std::string("https://").size());
  work_.Write(".vrel/a2a-credentials.yaml",
              "# team keys\ncredentials:\n  - host: " + host +
                  "\n    api_key: key-1\n    caller_id: me\n  - host: other.example\n    api_key: "
                  "nope\n");
  auto r = run(work_.path(), {"a2a", "send", url, "hello"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto last = agent_->LastRPC();
  EXPECT_EQ(last.Header("X-A2A-API-Key"), "key-1");
  EXPECT_EQ(last.Header("X-A2A-Caller-ID"), "me");
  EXPECT_FALSE(last.HasHeader("Authorization"));
  std::string file = work_.Read(".vrel/a2a-credentials.yaml");
  // A prefix check: the user's comment, row order and keys must survive the saving of the new
  // token, while text added after the `other.example` host line is allowed.
  EXPECT_TRUE(
      file.starts_with("# team keys\ncredentials:\n  - host: " + host +
                       "\n    api_key: key-1\n    caller_id: me\n  - host: other.example\n"))
      << file;

  // A file that does not parse gets no token row and stays as it is.
  work_.Write(".vrel/a2a-credentials.yaml", "credentials: [\n");
  auto broken = run(work_.path(), {"a2a", "send", url, "hello"});
  // The message has already been delivered when saving the token fails, so the command warns and
  // still exits 0.
  EXPECT_EQ(broken.code, 0) << broken.err;
  EXPECT_TRUE(broken.err.starts_with("Warning: could not persist task token: ")) << broken.err;
  EXPECT_EQ(work_.Read(".vrel/a2a-credentials.yaml"), "credentials: [\n");
}

// `a2a card` and `a2a send` stay on the origin the user named: a card that redirects to plain
// http or to another server is not fetched from there, and nothing is posted anywhere.
TEST_F(VrelA2AE2ETest, CardAndSendRefuseRedirectsOffTheNamedOrigin) {
  testsupport::A2AAgent plain;  // http://127.0.0.1:<port>
  testsupport::A2AAgent other(ca_.server_cert_path, ca_.server_key_path);
  // The link starts on agent_'s own origin, and the target is escaped because its colons and
  // slashes sit inside a query value.
  auto via = [&](const std::string& to) {
    return agent_->BaseURL() + "/redirect?to=" + vrelid::QueryEscape(to);
  };
  struct Case {
    std::string name;
    std::string url;
    // Not owned: it points at `plain` or `other` above, which outlive the cases.
    const testsupport::A2AAgent* lands;
  };
  const Case cases[] = {{"to plain http", via(plain.CardURL("alice")), &plain},
                        {"to another server", via(other.CardURL("alice")), &other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = run(work_.path(), {"a2a", "card", c.url});
    EXPECT_NE(card.code, 0) << card.out;
    EXPECT_EQ(card.out, "");
    EXPECT_NE(card.err.find("redirect"), std::string::npos) << card.err;
    auto sent = run(work_.path(), {"a2a", "send", c.url, "secret question"});
    EXPECT_NE(sent.code, 0) << sent.out;
    // Looks at requests of every method, so even a plain fetch of the redirected card would fail
    // here.
    EXPECT_TRUE(c.lands->Requests().empty());
  }
  EXPECT_EQ(rpcCount(), 0u);
  // Within the origin the redirect is followed.
  auto same = run(work_.path(), {"a2a", "card", via(agent_->CardURL("alice"))});
  EXPECT_EQ(same.code, 0) << same.err;
}

// A registry's answer verifies a card only when it names the address asked and carries every
// field the check rests on; each answer below lacks one thing or speaks of another address.
TEST_F(VrelA2AE2ETest, RegistryAnswersMustNameTheAddressAskedAndBeComplete) {
  env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
  std::string url = agent_->CardURL("alice");
  auto fetched = run(work_.path(), {"a2a", "card", url, "--json"});
  ASSERT_EQ(fetched.code, 0) << fetched.err;
  // Read from a real run, so the unchanged `good` answer matches the card being served and each
  // failing case fails through its own change.
  std::string digest = json::parse(fetched.out)["digest"];
  json good = {{"address", "example.com/alice"},
               {"did_vrel", "did:vrel:zzz"},
               {"a2a",
                {{"status", "active"},
                 {"card_url", url},
                 {"card_digest", digest},
                 {"verification", "vrelid_publication_available"}}}};
  testsupport::RecordingServer registry;
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string code;  // "" when the answer verifies
  };
  const std::vector<Case> cases = {
      {"complete", [](json&) {}, ""},
      {"the asked address in other letter case",
       [](json& j) { j["address"] = "Example.COM/alice"; }, ""},
      {"another address, no status, no card URL",
       [](json& j) {
         // Three things are wrong at once, yet the expected code is the address mismatch. This
         // fixes the precedence: a missing status or card URL has its own code below, and the
         // address must win over both.
         j["address"] = "other.org/mallory";
         j["a2a"].erase("status");
         j["a2a"].erase("card_url");
       },
       "a2a_registry_answer_mismatch"},
      {"no address", [](json& j) { j.erase("address"); }, "a2a_registry_answer_mismatch"},
      {"no status", [](json& j) { j["a2a"].erase("status"); }, "a2a_publication_unavailable"},
      {"no verification", [](json& j) { j["a2a"].erase("verification"); },
       "a2a_publication_unavailable"},
      {"no card URL", [](json& j) { j["a2a"].erase("card_url"); }, "a2a_card_url_mismatch"},
      {"no digest", [](json& j) { j["a2a"].erase("card_digest"); }, "a2a_card_digest_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one case's erased fields do not leak into the next.
    json answer = good;
    c.change(answer);
    registry.RespondJSON(200, answer.dump());
    auto r = run(work_.path(), {"a2a", "card", url, "--address", "example.com/alice",
                                "--registry-url", registry.URL(), "--json"});
    // A failed verification is still exit 0 here; the verdict is in the `verification` object.
    ASSERT_EQ(r.code, 0) << r.err;
    json v = json::parse(r.out)["verification"];
    if (c.code.empty()) {
      EXPECT_EQ(v["status"], "vrelid_verified") << r.out;
    } else {
      EXPECT_EQ(v["status"], "failed") << r.out;
      EXPECT_EQ(v["code"], c.code) << r.out;
    }
  }
}

class VrelA2APublishE2ETest : public VrelA2AE2ETest {
 protected:
  void SetUp() override {
    VrelA2AE2ETest::SetUp();
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    // A fatal assertion returns just from the function it is in. The wrapper makes SetUp stop as
    // well when StartStack fails.
    ASSERT_NO_FATAL_FAILURE(StartStack());
  }
};

// The publications share one registry and one address, so their order counts: carol's card must
// first be published through the other gateway for the later plain publish to meet a conflict.
TEST_F(VrelA2APublishE2ETest, DirectAndDelegatedPublication) {
  std::string d = work_.Join("bot");
  std::filesystem::create_directories(d);
  auto init = run(d, {"init", "--byod", "--global", "--domain", "example.org", "--name", "bot",
                      "--json", "--do-not-touch-agents-md"});
  ASSERT_EQ(init.code, 0) << init.err;
  // A missing field gives an empty string, which then shows up as a mismatch against
  // gateway_identity below.
  std::string stable_id = json::parse(init.out).value("stable_id", "");

  // Direct: the identity serves its own card; no delegation.
  std::string bot_card = agent_->CardURL("bot");
  auto direct = run(d, {"a2a", "publish", bot_card, "--json"});
  ASSERT_EQ(direct.code, 0) << direct.err;
  json out = json::parse(direct.out);
  EXPECT_EQ(out["address"], "example.org/bot");
  EXPECT_EQ(out["card_url"], bot_card);
  EXPECT_EQ(out["rpc_url"], agent_->BaseURL() + "/a2a/agents/bot/rpc");
  EXPECT_EQ(out["route_id"], "bot");
  EXPECT_EQ(out["gateway_identity"], stable_id);
  EXPECT_EQ(out["card_revision"], "1.0.0");
  EXPECT_FALSE(out.contains("delegation"));
  EXPECT_EQ(out["publication"]["status"], "active");
  std::string pub_id = out["publication"]["assertion_id"];
  // The length is 37: 4 for `pub_`, then 16 characters, one between, and 16 more. Past the prefix
  // only the length is checked.
  EXPECT_TRUE(pub_id.starts_with("pub_") && pub_id.size() == 4 + 16 + 1 + 16) << pub_id;
  EXPECT_EQ(out["verification"]["status"], "vrelid_verified") << direct.out;
  EXPECT_EQ(out["verification"]["digest"], out["card_digest"]);

  auto verified = run(d, {"a2a", "card", bot_card, "--address", "example.org/bot", "--registry-url",
                          stack_->RegistryURL()});
  ASSERT_EQ(verified.code, 0) << verified.err;
  EXPECT_NE(
      verified.out.find("Verification: vrelid_verified (vrelid_publication_verified)\n"
                        "Note:       VRELID publication active; served card digest matches.\n"),
      std::string::npos)
      << verified.out;
  // Another card at the same address does not match the publication.
  auto other = run(d, {"a2a", "card", agent_->CardURL("bot2"), "--address", "example.org/bot",
                       "--registry-url", stack_->RegistryURL(), "--json"});
  ASSERT_EQ(other.code, 0) << other.err;
  EXPECT_EQ(json::parse(other.out)["verification"]["code"], "a2a_card_digest_mismatch");

  // Through another gateway identity: the delegation first, then the publication.
  std::string gateway = vrelid::ComputeStableID(vrelid::GenerateKeypair()->public_key);
  // The gateway's key pair is dropped once its stable ID is computed, so the publish below has to
  // work from the ID alone, without the gateway's private key.
  std::string carol_card = agent_->CardURL("carol");
  auto delegated = run(d, {"a2a", "publish", carol_card, "--gateway-identity", gateway});
  ASSERT_EQ(delegated.code, 0) << delegated.err;
  EXPECT_TRUE(delegated.out.starts_with(
      "Published A2A route for example.org/bot\nCard:      " + carol_card + "\n"))
      << delegated.out;
  EXPECT_NE(delegated.out.find("\nGateway:   " + gateway + "\nDelegation: active (del_"),
            std::string::npos)
      << delegated.out;
  EXPECT_NE(delegated.out.find("\nPublication: active (pub_"), std::string::npos);
  EXPECT_NE(delegated.out.find("\nVerification: vrelid_verified (vrelid_publication_verified)\n"),
            std::string::npos);
  auto carol = run(d, {"a2a", "card", carol_card, "--address", "example.org/bot", "--registry-url",
                       stack_->RegistryURL()});
  EXPECT_NE(carol.out.find("Verification: vrelid_verified"), std::string::npos) << carol.out;

  // The registry's conflict codes arrive as their texts.
  auto taken = run(d, {"a2a", "publish", carol_card});
  // The same card without --gateway-identity would use the bot's own identity as gateway, which
  // differs from the one it was published through.
  EXPECT_EQ(taken.code, 1);
  EXPECT_EQ(taken.err,
            "publish A2A route: a2a_publication_exists_different_gateway: the route is published "
            "through another gateway; revoke it first\n");

  // A directory with the identity alone, its address one the registry does not know.
  std::string ghost_dir = work_.Join("ghost");
  std::filesystem::create_directories(ghost_dir + "/.vrel");
  // The signing key is the bot's own, so the address is the one thing that differs from an
  // identity that can publish.
  std::filesystem::copy_file(d + "/.vrel/signing.key", ghost_dir + "/.vrel/signing.key");
  std::ifstream in(d + "/.vrel/identity.yaml");
  std::string identity((std::istreambuf_iterator<char>(in)), {});
  size_t at = identity.find("example.org/bot");
  ASSERT_NE(at, std::string::npos) << identity;
  // 15 is the length of `example.org/bot`: 11 for the domain, 1 for the slash, 3 for the name. The
  // first occurrence is the one replaced.
  identity.replace(at, 15, "example.org/ghost");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the command reads the file.
  std::ofstream(ghost_dir + "/.vrel/identity.yaml") << identity;
  auto ghost = run(ghost_dir, {"a2a", "publish", agent_->CardURL("ghost")});
  EXPECT_EQ(ghost.code, 2) << ghost.err;
  EXPECT_EQ(ghost.err,
            "publish A2A route: address is not registered in VRELID; create the global "
            "identity/address before publishing A2A\n");
}

}  // namespace
}  // namespace vrel_a2a_e2e
