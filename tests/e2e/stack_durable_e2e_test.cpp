// The coordination service's state survives a kill: a real vrel-stack on a temporary data
// directory is written to through its routes, killed with SIGKILL, started again on the same
// directory, and read back equal, with nobody binding again. The table is walked against the
// route table itself, so a route that changes state and has no row here fails the test. Beside
// it: kill points right before and right after the commit of a mail send, a lock, a task and a
// chat post leave all of the change or none of it, and what the stack pinned or gave an alias
// is still refused to another key after a restart.
#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "stack/registry.h"
#include "stack/registry_state.h"
#include "stack/routes.h"
#include "stack/service.h"
#include "stack/store.h"
#include "tests/e2e/session.h"
#include "tests/e2e/stack_process.h"
#include "tests/support/temp_dir.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/service/onboarding.h"
#include "vrelid/service/service_client.h"

namespace stack_durable_e2e {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr char kTeamID[] = "core:example.com";

struct Answer {
  int status = 0;
  json body;
};

// A member speaking with a team certificate of kTeamID; the team is not registered at the
// registry, so the service knows its key by the first certificate it saw.
struct Member {
  vrelid::Keypair key;
  vrelid::TeamCertificate cert;
  std::shared_ptr<vrelid::Client> client;
};

class DurableStackTest : public ::testing::Test {
 public:  // the rows of the tables below drive the fixture
  void SetUp() override {
    data_dir_ = dir_.Join("state");
    team_key_ = vrelid::GenerateKeypair().value();
    ASSERT_NO_FATAL_FAILURE(start());
  }
  void TearDown() override {
    if (stack_) stack_->Stop();
  }

  void start(const std::vector<std::string>& env = {}) {
    auto s = e2e::StackProcess::Start({"--data-dir", data_dir_}, std::chrono::seconds(30), env);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    stack_ = std::move(*s);
    // Every member's client speaks to the new process.
    for (auto& [alias, m] : members_) connect(m);
  }
  void killAndRestart() {
    stack_->Kill();
    stack_.reset();
    ASSERT_NO_FATAL_FAILURE(start(env_));
  }
  // Started with `env` from now on, the first start included.
  void restartWith(std::vector<std::string> env) {
    env_ = std::move(env);
    stack_->Stop();
    stack_.reset();
    ASSERT_NO_FATAL_FAILURE(start(env_));
  }

  void connect(Member& m) {
    auto client = vrelid::Client::NewWithCertificate(stack_->ServiceURL() + "/api",
                                                     m.key.private_key, &m.cert);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    m.client = *client;
  }

  // A member under `alias` with a new key, its certificate signed by `team_key` (the team's
  // when null); a global identity when `address` is set.
  Member& admit(const std::string& alias, const std::string& did_vrel = "",
                const std::string& address = "", const vrelid::Keypair* team_key = nullptr) {
    Member m;
    m.key = vrelid::GenerateKeypair().value();
    auto cert =
        vrelid::SignTeamCertificate((team_key ? *team_key : team_key_).private_key, kTeamID,
                                    vrelid::ComputeDIDKey(m.key.public_key), did_vrel, address,
                                    alias, did_vrel.empty() ? "local" : "global", "");
    EXPECT_TRUE(cert.has_value()) << cert.error().Message();
    m.cert = *cert;
    connect(m);
    Member& stored = members_[alias + (team_key ? "@other" : "")] = std::move(m);
    return stored;
  }

  // The members the route tables below act as, each known to the service by a heartbeat. The
  // gateway mails as gil, known by its address (a local seat: the registry knows no identity
  // here, and a certificate naming a did:vrel needs one).
  void admitRouteMembers();

  Answer call(const Member& m, const std::string& method, const std::string& path,
              const ojson& body = nullptr) {
    auto resp =
        m.client->DoRaw(ctx_, method, path, "application/json", body.is_null() ? nullptr : &body);
    if (!resp) return {-1, json(resp.error().Message())};
    return {resp->status, json::parse(resp->body, nullptr, false)};
  }
  json ok(const Member& m, const std::string& method, const std::string& path,
          const ojson& body = nullptr) {
    Answer a = call(m, method, path, body);
    EXPECT_EQ(a.status, 200) << method << " " << path << ": " << a.body.dump();
    return a.body;
  }
  // An unsigned request to the service listener (the admin and gateway routes).
  Answer plain(const std::string& method, const std::string& path, const json& body,
               const std::string& bearer = "") {
    return plainTo(stack_->ServiceURL() + "/api" + path, method, body, bearer);
  }
  // A request to an administration route, with the stack's credential.
  Answer admin(const std::string& method, const std::string& path, const json& body) {
    return plain(method, path, body, stack_->AdminToken());
  }
  Answer plainTo(const std::string& url, const std::string& method, const json& body,
                 const std::string& bearer) {
    vrelid::HTTPRequest req;
    req.method = method;
    req.url = url;
    if (!body.is_null()) {
      req.body = body.dump();
      req.headers.Set("Content-Type", "application/json");
    }
    if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
    auto resp = vrelid::HTTPClient::API().Do(ctx_, req, 16 << 20);
    if (!resp) return {-1, json(resp.error().Message())};
    return {resp->status, json::parse(resp->body, nullptr, false)};
  }

  Member& m(const std::string& alias) { return members_.at(alias); }

  // A workspace opened with a hosted user's API key, for a new key under `alias`.
  Answer workspaceInit(const std::string& api_key, const std::string& alias) {
    auto key = vrelid::GenerateKeypair().value();
    vrelid::HTTPRequest req;
    req.method = "POST";
    req.url = stack_->ServiceURL() + "/api/v1/workspaces/init";
    req.headers.Set("Authorization", "Bearer " + api_key);
    req.headers.Set("Content-Type", "application/json");
    req.body = json{
        {"did", vrelid::ComputeDIDKey(key.public_key)},
        {"public_key", base::Base64Encode(key.public_key, base::Base64::kStd)},
        {"alias", alias},
        {"custody", "self"},
        {"identity_scope",
         "local"}}.dump();
    auto resp = vrelid::HTTPClient::API().Do(ctx_, req, 16 << 20);
    if (!resp) return {-1, json(resp.error().Message())};
    return {resp->status, json::parse(resp->body, nullptr, false)};
  }
  int inits_ = 0;

  base::Context ctx_ = base::Context::Background();
  testsupport::TempDir dir_{"vrel-durable"};
  std::vector<std::string> env_;
  std::string data_dir_;
  vrelid::Keypair team_key_;
  std::map<std::string, Member> members_;
  std::unique_ptr<e2e::StackProcess> stack_;
};

// `j` without what changes with the clock alone (the time of the answer, the seconds a lock
// has left).
json stable(json j) {
  if (j.is_object()) {
    j.erase("timestamp");
    j.erase("ttl_remaining_seconds");
  }
  if (j.is_structured()) {
    for (auto& item : j) item = stable(item);
  }
  return j;
}

void DurableStackTest::admitRouteMembers() {
  admit("ann");
  admit("bob");
  admit("cat");
  admit("dan");
  admit("gil", "", "example.com/gil");
  for (const char* who : {"ann", "bob", "cat", "dan", "gil"}) {
    ok(m(who), "POST", "/v1/agents/heartbeat", json::object());
  }
}

// One row per handler that changes state: `write` changes it through the route (after `setup`
// made what it needs), `read` gives what a client reads of it back. What `read` answers before
// the kill must be what it answers after the restart.
struct Row {
  std::string handler;
  std::function<void(DurableStackTest&, std::map<std::string, std::string>&)> write;
  std::function<json(DurableStackTest&, const std::map<std::string, std::string>&)> read;
};

// Routes that change nothing a later request reads, or that this table does not reach yet,
// each with its reason.
const std::map<std::string, std::string> kNotInTable = {
    {"aliasPrefixSuggest", "answers a suggestion, keeps nothing"},
    {"agentControl", "sends an event to open streams, keeps nothing"},
    {"usernameCheck", "answers whether a name is free, keeps nothing"},
    {"encryptionKeyPublish",
     "needs a signed key assertion: the agent record it writes is "
     "covered by the profile rows"},
    {"cliSignup",
     "onboarding-signed; cut through `vrel init --username` in HostedSignUpCutBeforeItsCommit"},
    {"claimHuman", "onboarding-signed; writes the user record covered by adminAPIKeyCreate"},
    {"spawnInviteCreate", "needs a hosted team's member"},
    {"spawnInviteAccept", "needs a hosted team's member"},
    {"bootstrapRedeem", "onboarding-signed; the token record is covered by its create row"},
    {"teamServiceRegister", "needs a namespace controller at the registry"},
    {"teamProjectionDelete", "needs a namespace controller at the registry"},
    {"a2aGatewayBridgeSend", "sends mail as the mail rows do"},
};

std::vector<Row> rows() {
  using Keys = std::map<std::string, std::string>;
  using T = DurableStackTest;
  auto roster = [](T& t, const Keys&) { return t.ok(t.m("ann"), "GET", "/v1/agents"); };
  return {
      {"connect",
       [](T& t, Keys& k) {
         t.ok(t.m("ann"), "POST", "/v1/connect",
              {{"hostname", "box"},
               {"workspace_path", "/w/ann"},
               {"role", "dev"},
               {"human_name", "Ann"},
               {"agent_type", "claude"}});
         k["dan_workspace"] = t.ok(t.m("dan"), "POST", "/v1/connect",
                                   {{"hostname", "h"}, {"workspace_path", "/w/dan"}})
                                  .value("workspace_id", "");
       },
       roster},
      {"agentHeartbeat",
       [](T& t, Keys&) { t.ok(t.m("bob"), "POST", "/v1/agents/heartbeat", json::object()); },
       roster},
      {"inboundModeSet",
       [](T& t, Keys&) {
         t.ok(t.m("ann"), "PATCH", "/v1/agents/me/inbound-mode", {{"inbound_mode", "open"}});
       },
       [](T& t, const Keys&) { return t.ok(t.m("ann"), "GET", "/v1/agents/me/inbound-mode"); }},
      {"agentUpdate",
       [](T& t, Keys&) {
         t.ok(t.m("bob"), "PATCH", "/v1/agents/me", {{"human_name", "Bob B."}, {"role", "qa"}});
       },
       roster},
      {"agentDeprovision",
       [](T& t, Keys&) { t.ok(t.m("cat"), "POST", "/v1/agents/me/deprovision", json::object()); },
       roster},
      {"contactAdd",
       [](T& t, Keys& k) {
         t.ok(t.m("ann"), "POST", "/v1/contacts",
              {{"contact_address", "friend.example/one"}, {"label", "one"}});
         k["contact"] = t.ok(t.m("ann"), "POST", "/v1/contacts",
                             {{"contact_address", "friend.example/two"}})["contact_id"];
       },
       [](T& t, const Keys&) { return t.ok(t.m("ann"), "GET", "/v1/contacts"); }},
      {"contactRemove",
       [](T& t, Keys& k) { t.ok(t.m("ann"), "DELETE", "/v1/contacts/" + k.at("contact")); },
       [](T& t, const Keys&) { return t.ok(t.m("ann"), "GET", "/v1/contacts"); }},
      {"reservationAcquire",
       [](T& t, Keys&) {
         for (const char* key : {"src/a", "src/b", "gen/c", "gen/d"}) {
           t.ok(t.m("ann"), "POST", "/v1/reservations",
                {{"resource_key", key}, {"ttl_seconds", 600}, {"metadata", {{"reason", key}}}});
         }
       },
       [](T& t, const Keys&) { return t.ok(t.m("bob"), "GET", "/v1/reservations"); }},
      {"reservationRenew",
       [](T& t, Keys&) {
         t.ok(t.m("ann"), "POST", "/v1/reservations/renew",
              {{"resource_key", "src/a"}, {"ttl_seconds", 3000}});
       },
       [](T& t, const Keys&) { return t.ok(t.m("bob"), "GET", "/v1/reservations"); }},
      {"reservationRelease",
       [](T& t, Keys&) {
         t.ok(t.m("ann"), "POST", "/v1/reservations/release", {{"resource_key", "src/b"}});
       },
       [](T& t, const Keys&) { return t.ok(t.m("bob"), "GET", "/v1/reservations"); }},
      {"reservationRevoke",
       [](T& t, Keys&) {
         t.ok(t.m("ann"), "POST", "/v1/reservations/revoke", {{"prefix", "gen/"}});
       },
       [](T& t, const Keys&) { return stable(t.ok(t.m("bob"), "GET", "/v1/status")); }},
      {"taskCreate",
       [](T& t, Keys& k) {
         for (const char* name : {"one", "two", "three", "four"}) {
           k[name] = t.ok(t.m("ann"), "POST", "/v1/tasks",
                          {{"title", name}, {"priority", 1}, {"labels", {"x", name}}})["task_ref"];
         }
         k["child"] =
             t.ok(t.m("ann"), "POST", "/v1/tasks",
                  {{"title", "child"}, {"priority", 2}, {"parent_id", k.at("one")}})["task_ref"];
       },
       [](T& t, const Keys&) { return t.ok(t.m("bob"), "GET", "/v1/tasks"); }},
      {"taskUpdate",
       [](T& t, Keys& k) {
         t.ok(t.m("bob"), "PATCH", "/v1/tasks/" + k.at("two"), {{"status", "in_progress"}});
         t.ok(t.m("ann"), "PATCH", "/v1/tasks/" + k.at("child"), {{"status", "closed"}});
       },
       [](T& t, const Keys&) {
         return json{t.ok(t.m("ann"), "GET", "/v1/tasks"), t.ok(t.m("ann"), "GET", "/v1/claims"),
                     stable(t.ok(t.m("ann"), "GET", "/v1/status"))};
       }},
      {"taskDependencyAdd",
       [](T& t, Keys& k) {
         t.ok(t.m("ann"), "POST", "/v1/tasks/" + k.at("three") + "/deps",
              {{"depends_on", k.at("four")}});
         t.ok(t.m("ann"), "POST", "/v1/tasks/" + k.at("four") + "/deps",
              {{"depends_on", k.at("one")}});
       },
       [](T& t, const Keys& k) { return t.ok(t.m("ann"), "GET", "/v1/tasks/" + k.at("three")); }},
      {"taskDependencyRemove",
       [](T& t, Keys& k) {
         t.ok(t.m("ann"), "DELETE", "/v1/tasks/" + k.at("four") + "/deps/" + k.at("one"));
       },
       [](T& t, const Keys& k) { return t.ok(t.m("ann"), "GET", "/v1/tasks/" + k.at("four")); }},
      {"taskCommentAdd",
       [](T& t, Keys& k) {
         std::string first = t.ok(t.m("ann"), "POST", "/v1/tasks/" + k.at("three") + "/comments",
                                  {{"body", "first"}})["comment_id"];
         t.ok(t.m("bob"), "POST", "/v1/tasks/" + k.at("three") + "/comments",
              {{"body", "reply"}, {"parent_id", first}});
         // Deleted with its task below.
         t.ok(t.m("ann"), "POST", "/v1/tasks/" + k.at("one") + "/comments", {{"body", "gone"}});
       },
       [](T& t, const Keys& k) {
         return t.ok(t.m("ann"), "GET", "/v1/tasks/" + k.at("three") + "/comments");
       }},
      {"taskDelete", [](T& t, Keys& k) { t.ok(t.m("ann"), "DELETE", "/v1/tasks/" + k.at("one")); },
       [](T& t, const Keys&) { return t.ok(t.m("bob"), "GET", "/v1/tasks"); }},
      {"instructionsPublish",
       [](T& t, Keys& k) {
         k["instructions"] =
             t.ok(t.m("ann"), "POST", "/v1/instructions",
                  {{"document", {{"body_md", "# Rules\nbe kind"}}}})["team_instructions_id"];
         t.ok(t.m("bob"), "POST", "/v1/instructions", {{"document", {{"body_md", "draft"}}}});
       },
       [](T& t, const Keys&) { return t.ok(t.m("ann"), "GET", "/v1/instructions/history"); }},
      {"instructionsActivate",
       [](T& t, Keys& k) {
         t.ok(t.m("ann"), "POST", "/v1/instructions/" + k.at("instructions") + "/activate",
              json::object());
       },
       [](T& t, const Keys&) { return t.ok(t.m("bob"), "GET", "/v1/instructions/active"); }},
      {"instructionsReset",
       [](T& t, Keys&) { t.ok(t.m("ann"), "POST", "/v1/instructions/reset", json::object()); },
       [](T& t, const Keys&) { return t.ok(t.m("ann"), "GET", "/v1/instructions/history"); }},
      {"rolesPublish",
       [](T& t, Keys& k) {
         k["roles"] =
             t.ok(t.m("ann"), "POST", "/v1/roles",
                  {{"bundle",
                    {{"roles",
                      {{"dev", {{"title", "Dev"}, {"playbook_md", "code"}}}}}}}})["team_roles_id"];
       },
       [](T& t, const Keys&) { return t.ok(t.m("ann"), "GET", "/v1/roles/history"); }},
      {"rolesActivate",
       [](T& t, Keys& k) {
         t.ok(t.m("ann"), "POST", "/v1/roles/" + k.at("roles") + "/activate", json::object());
       },
       [](T& t, const Keys&) { return t.ok(t.m("bob"), "GET", "/v1/roles/active"); }},
      {"rolesReset",
       [](T& t, Keys&) { t.ok(t.m("ann"), "POST", "/v1/roles/reset", json::object()); },
       [](T& t, const Keys&) { return t.ok(t.m("ann"), "GET", "/v1/roles/history"); }},
      {"rolesDeactivate",
       [](T& t, Keys&) { t.ok(t.m("ann"), "POST", "/v1/roles/deactivate", json::object()); },
       [](T& t, const Keys&) { return t.ok(t.m("ann"), "GET", "/v1/roles/active"); }},
      {"workspaceDelete",
       [](T& t, Keys& k) { t.ok(t.m("dan"), "DELETE", "/v1/workspaces/" + k.at("dan_workspace")); },
       [](T& t, const Keys&) { return t.ok(t.m("ann"), "GET", "/v1/workspaces"); }},
      {"mailSend",
       [](T& t, Keys& k) {
         json sent = t.ok(t.m("ann"), "POST", "/v1/messages",
                          {{"to_alias", "bob"}, {"subject", "plan"}, {"body", "first"}});
         k["mail"] = sent["message_id"];
         k["conversation"] = sent["conversation_id"];
         t.ok(t.m("bob"), "POST", "/v1/messages",
              {{"to_alias", "ann"}, {"conversation_id", k.at("conversation")}, {"body", "re"}});
         t.ok(t.m("ann"), "POST", "/v1/messages", {{"to_alias", "bob"}, {"body", "second"}});
       },
       [](T& t, const Keys& k) {
         return json{t.ok(t.m("bob"), "GET", "/v1/messages/inbox"),
                     t.ok(t.m("ann"), "GET", "/v1/conversations"),
                     t.ok(t.m("ann"), "GET", "/v1/messages/conversations/" + k.at("conversation"))};
       }},
      {"mailAck",
       [](T& t, Keys& k) {
         t.ok(t.m("bob"), "POST", "/v1/messages/" + k.at("mail") + "/ack", json::object());
       },
       [](T& t, const Keys&) {
         return json{t.ok(t.m("bob"), "GET", "/v1/messages/inbox?unread_only=true"),
                     t.ok(t.m("bob"), "GET", "/v1/messages/inbox")};
       }},
      {"chatCreateSession",
       [](T& t, Keys& k) {
         k["session"] = t.ok(t.m("ann"), "POST", "/v1/chat/sessions",
                             {{"to_aliases", {"bob"}}, {"message", "hello"}})["session_id"];
       },
       [](T& t, const Keys&) { return t.ok(t.m("bob"), "GET", "/v1/chat/pending"); }},
      {"chatSendMessage",
       [](T& t, Keys& k) {
         k["chat_message"] =
             t.ok(t.m("bob"), "POST", "/v1/chat/sessions/" + k.at("session") + "/messages",
                  {{"body", "hi ann"}, {"wait_seconds", 600}})["message_id"];
         t.ok(t.m("ann"), "POST", "/v1/chat/sessions/" + k.at("session") + "/messages",
              {{"body", "and again"}});
       },
       [](T& t, const Keys& k) {
         return json{t.ok(t.m("ann"), "GET", "/v1/chat/sessions/" + k.at("session") + "/messages"),
                     t.ok(t.m("ann"), "GET", "/v1/chat/sessions"),
                     t.ok(t.m("ann"), "GET", "/v1/chat/pending")};
       }},
      {"chatMarkRead",
       [](T& t, Keys& k) {
         t.ok(t.m("ann"), "POST", "/v1/chat/sessions/" + k.at("session") + "/read",
              {{"up_to_message_id", k.at("chat_message")}});
       },
       [](T& t, const Keys&) {
         return json{t.ok(t.m("ann"), "GET", "/v1/chat/pending"),
                     t.ok(t.m("bob"), "GET", "/v1/chat/pending")};
       }},
      {"adminA2AGatewayPut",
       [](T& t, Keys&) {
         Answer a = t.admin("PUT", "/v1/admin/a2a-gateways/gw1",
                            {{"token", "gw-token"},
                             {"sender_address", "example.com/gil"},
                             {"config", {{"routes", json::array()}}}});
         EXPECT_EQ(a.status, 200) << a.body.dump();
       },
       [](T& t, const Keys&) {
         Answer a = t.plain("GET", "/v1/a2a/gateway/config/gw1", nullptr, "gw-token");
         return json{a.status, a.body};
       }},
      {"adminAPIKeyCreate",
       [](T& t, Keys& k) {
         Answer a = t.admin("POST", "/v1/admin/api-keys", {{"username", "keeper"}});
         EXPECT_EQ(a.status, 200) << a.body.dump();
         k["api_key"] = a.body.value("api_key", "");
       },
       [](T& t, const Keys& k) {
         // A key the stack made still opens a workspace, under an alias not given yet.
         return json(
             t.workspaceInit(k.at("api_key"), "fresh-" + std::to_string(++t.inits_)).status);
       }},
      {"workspaceInit",
       [](T& t, Keys& k) { EXPECT_EQ(t.workspaceInit(k.at("api_key"), "worker").status, 200); },
       [](T& t, const Keys& k) {
         // The alias the stack gave stays given: another key is refused it.
         return json(t.workspaceInit(k.at("api_key"), "worker").status);
       }},
      {"adminBootstrapTokenCreate",
       [](T& t, Keys&) {
         Answer a = t.admin("POST", "/v1/admin/bootstrap-tokens",
                            {{"username", "keeper"}, {"alias", "boot"}});
         EXPECT_EQ(a.status, 200) << a.body.dump();
       },
       // Redeeming needs an onboarding signature (bootstrapRedeem is outside this table); the
       // user it was made for is read back by the API key rows.
       [](T&, const Keys&) { return json(); }},
  };
}

TEST_F(DurableStackTest, EveryChangeARouteMakesIsReadBackAfterAKill) {
  admitRouteMembers();
  std::vector<Row> table = rows();
  std::set<std::string> covered;
  for (const auto& r : table) covered.insert(r.handler);
  for (const auto& route : stack::RouteTable()) {
    if (route.listener != stack::Side::kService || route.method == "GET") continue;
    std::string handler(route.handler);
    EXPECT_TRUE(covered.contains(handler) || kNotInTable.contains(handler))
        << "a route that changes state has no row: " << handler;
  }

  std::map<std::string, std::string> keys;
  for (const auto& r : table) {
    SCOPED_TRACE(r.handler);
    r.write(*this, keys);
  }
  std::map<std::string, json> before;
  for (const auto& r : table) before[r.handler] = r.read(*this, keys);

  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  for (const auto& r : table) {
    SCOPED_TRACE(r.handler);
    EXPECT_EQ(r.read(*this, keys), before[r.handler]);
  }
}

// The registry's routes that change state, each with where its commit is cut or why it is not.
const std::map<std::string, std::string> kRegistryCuts = {
    {"revokeCertificate", "cut through `vrel team remove-agent` in ARemovalCutBeforeItsCommit"},
    {"registerCertificate", "cut through `vrel init` joining a team in ARemovalCutBeforeItsCommit"},
    {"registerDID", "a registry-only write of one record; its request is one commit as any"},
    {"rotateDID", "a registry-only write of one record; its request is one commit as any"},
    {"restoreDIDLog", "a registry-only write of one record; its request is one commit as any"},
    {"publishEncryptionKey", "a registry-only write of one record; one commit as any"},
    {"registerNamespace", "cut through `vrel init` in ARemovalCutBeforeItsCommit"},
    {"updateNamespace", "a registry-only write of one record; one commit as any"},
    {"deleteNamespace", "a registry-only write; one commit as any"},
    {"reverifyNamespace", "a registry-only write of one record; one commit as any"},
    {"registerAddress", "a registry-only write of one record; one commit as any"},
    {"claim", "a registry-only write (identity and address together); one commit as any"},
    {"deleteAddress", "a registry-only write of one record; one commit as any"},
    {"createTeam", "cut through `vrel init` in ARemovalCutBeforeItsCommit"},
    {"deleteTeam", "a registry-only write; one commit as any"},
    {"setVisibility", "a registry-only write of one record; one commit as any"},
    {"publish", "an A2A registry write of one record; one commit as any"},
    {"delegate", "an A2A registry write of one record; one commit as any"},
};

// Every route of the table above cut right before the one commit of its request: after a
// restart nothing of that request is found, and the same request again (as the user's rerun
// sends it) is answered and kept. Each row's write starts with its own route's request.
TEST_F(DurableStackTest, EveryRouteCutBeforeItsCommitLeavesNothingAndItsRerunFinishes) {
  admitRouteMembers();
  std::vector<Row> table = rows();
  for (const auto& route : stack::RouteTable()) {
    if (route.listener != stack::Side::kRegistry || route.method == "GET") continue;
    EXPECT_TRUE(kRegistryCuts.contains(std::string(route.handler)))
        << "a registry route that changes state has no cut and no reason: " << route.handler;
  }
  using Keys = std::map<std::string, std::string>;
  // What the rows up to `upto` read. A read's refusal (a document not made yet) is read as it
  // is; the two rows whose reads open workspaces are read by their reruns instead.
  auto snapshot = [&](size_t upto, const Keys& keys) {
    testing::TestPartResultArray refusals;
    testing::ScopedFakeTestPartResultReporter quiet(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &refusals);
    json all = json::object();
    for (size_t i = 0; i <= upto; ++i) {
      const Row& r = table[i];
      if (r.handler == "adminAPIKeyCreate" || r.handler == "workspaceInit") continue;
      try {
        all[r.handler] = r.read(*this, keys);
      } catch (const std::out_of_range&) {
        // A key the row's own write makes.
      } catch (const std::exception& e) {
        all[r.handler] = std::string("unreadable: ") + e.what();
      }
    }
    return all;
  };
  Keys keys;
  for (size_t i = 0; i < table.size(); ++i) {
    const Row& r = table[i];
    SCOPED_TRACE(r.handler);
    json before = snapshot(i, keys);
    stack_->Stop();
    stack_.reset();
    ASSERT_NO_FATAL_FAILURE(start({"VREL_STACK_TEST_EXIT=before:route:" + r.handler}));
    {
      // The first request is cut; what follows it finds no stack.
      testing::TestPartResultArray cut;
      testing::ScopedFakeTestPartResultReporter quiet(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &cut);
      Keys scratch = keys;
      try {
        r.write(*this, scratch);
      } catch (const std::exception&) {
        // An answer that never came, read as one.
      }
    }
    int status = stack_->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 75)
        << "the request made no commit, or the kill point did not name its route: " << status;
    stack_.reset();
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(snapshot(i, keys), before) << "something of the cut request was kept";
    r.write(*this, keys);  // the rerun
  }
}

// What the service fixed about who may speak stays fixed: the team key the first certificate
// showed, and the identity an alias was first given.
TEST_F(DurableStackTest, PinnedTeamKeyAndAliasHoldersOutliveARestart) {
  Member& ann = admit("ann");
  ok(ann, "POST", "/v1/agents/heartbeat", json::object());
  ASSERT_NO_FATAL_FAILURE(killAndRestart());

  // The same member, with the certificate it had: still admitted.
  ok(m("ann"), "POST", "/v1/agents/heartbeat", json::object());
  // A certificate of the team id signed by another key: refused as before the restart.
  vrelid::Keypair stranger = vrelid::GenerateKeypair().value();
  Member& forged = admit("eve", "", "", &stranger);
  EXPECT_EQ(call(forged, "POST", "/v1/agents/heartbeat", json::object()).status, 403);
  // Another key under ann's alias: refused, the alias is held.
  Member& other = admit("ANN");
  Answer a = call(other, "POST", "/v1/agents/heartbeat", json::object());
  EXPECT_EQ(a.status, 409) << a.body.dump();
}

// What a sender is charged for its chat messages nobody has read yet is charged again after a
// kill: the session's bound still refuses it, and its reader reading them frees it, as before.
TEST_F(DurableStackTest, UnreadChatMessagesStillCountTowardTheirSenderAfterAKill) {
  admit("ann");
  admit("bob");
  for (const char* who : {"ann", "bob"}) {
    ok(m(who), "POST", "/v1/agents/heartbeat", json::object());
  }
  std::string session = ok(m("ann"), "POST", "/v1/chat/sessions",
                           {{"to_aliases", {"bob"}}, {"message", "hello"}})["session_id"];
  const std::string path = "/v1/chat/sessions/" + session + "/messages";
  const std::string big(3500 * 1000, 'x');  // five of these pass one session's bytes
  std::string last;
  Answer a;
  for (int i = 0; i < 8; ++i) {
    a = call(m("ann"), "POST", path, {{"body", big}});
    if (a.status != 200) break;
    last = a.body["message_id"];
  }
  ASSERT_EQ(a.status, 429) << a.body.dump();
  ASSERT_FALSE(last.empty());

  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  a = call(m("ann"), "POST", path, {{"body", big}});
  EXPECT_EQ(a.status, 429) << a.body.dump();
  // A small one still fits; it is unread too.
  std::string small = ok(m("ann"), "POST", path, {{"body", "small"}})["message_id"];
  // bob reads them: ann's room is back, then and after another kill.
  ok(m("bob"), "POST", "/v1/chat/sessions/" + session + "/read", {{"up_to_message_id", small}});
  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  for (int i = 0; i < 4; ++i) {
    a = call(m("ann"), "POST", path, {{"body", big}});
    EXPECT_EQ(a.status, 200) << i << ": " << a.body.dump();
  }
}

// Tasks not closed and the comments on them are charged to their members and their team, and
// charged again after a kill: the bounds (a hundredth of them here) still refuse the one who
// holds them, not another member, and closing or deleting a task frees its room.
TEST_F(DurableStackTest, OpenTasksAndCommentsCountTowardTheirMembersAfterAKill) {
  ASSERT_NO_FATAL_FAILURE(restartWith({"VREL_STACK_TEST_HOLDINGS_DIVISOR=100"}));
  const int per_member = 100, per_team = 400;
  for (const char* who : {"ann", "bob", "c1", "c2", "c3"}) admit(who);
  auto create = [&](const char* who) {
    return call(m(who), "POST", "/v1/tasks", {{"title", "t"}, {"priority", 2}});
  };
  std::vector<std::string> anns;
  for (int i = 0; i < per_member; ++i)
    anns.push_back(
        ok(m("ann"), "POST", "/v1/tasks", {{"title", "t"}, {"priority", 2}})["task_ref"]);
  Answer a = create("ann");
  EXPECT_EQ(a.status, 429) << a.body.dump();
  EXPECT_NE(a.body.dump().find("you have 100 tasks not closed"), std::string::npos)
      << a.body.dump();
  const std::string bobs =
      ok(m("bob"), "POST", "/v1/tasks", {{"title", "b"}, {"priority", 2}})["task_ref"];

  // ann's comments on bob's task: bob still comments on it, and ann's text says nothing of his.
  const std::string comments = "/v1/tasks/" + bobs + "/comments";
  for (int i = 0; i < per_member; ++i) ok(m("ann"), "POST", comments, {{"body", "c"}});
  a = call(m("ann"), "POST", comments, {{"body", "c"}});
  EXPECT_EQ(a.status, 429) << a.body.dump();
  EXPECT_NE(a.body.dump().find("you wrote 100 comments"), std::string::npos) << a.body.dump();
  ok(m("bob"), "POST", comments, {{"body", "mine"}});

  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  EXPECT_EQ(create("ann").status, 429);
  EXPECT_EQ(call(m("ann"), "POST", comments, {{"body", "c"}}).status, 429);
  // Closing one of ann's tasks frees one task; closing bob's frees ann's comments on it, and
  // reopening it charges them again (to ann and the team; the task to the member reopening it),
  // so it waits until ann has room for them.
  ok(m("ann"), "PATCH", "/v1/tasks/" + anns[0], {{"status", "closed"}});
  anns[0] = ok(m("ann"), "POST", "/v1/tasks", {{"title", "t"}, {"priority", 2}})["task_ref"];
  ok(m("bob"), "PATCH", "/v1/tasks/" + bobs, {{"status", "closed"}});
  ok(m("ann"), "POST", "/v1/tasks/" + anns[1] + "/comments", {{"body", "c"}});
  EXPECT_EQ(call(m("bob"), "PATCH", "/v1/tasks/" + bobs, {{"status", "open"}}).status, 429);
  ok(m("ann"), "PATCH", "/v1/tasks/" + anns[1], {{"status", "closed"}});
  anns[1] = ok(m("ann"), "POST", "/v1/tasks", {{"title", "t"}, {"priority", 2}})["task_ref"];
  ok(m("bob"), "PATCH", "/v1/tasks/" + bobs, {{"status", "open"}});
  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  EXPECT_EQ(call(m("ann"), "POST", comments, {{"body", "c"}}).status, 429);

  // Identities cost the team's key holder nothing: the team's bound stops the sum.
  int made = per_member + 1;
  for (const char* who : {"c1", "c2", "c3"}) {
    for (int i = 0; i < per_member && made < per_team; ++i, ++made) {
      ok(m(who), "POST", "/v1/tasks", {{"title", "t"}, {"priority", 2}});
    }
  }
  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  a = create("c3");
  EXPECT_EQ(a.status, 429) << a.body.dump();
  EXPECT_NE(a.body.dump().find("your team has 400 tasks"), std::string::npos) << a.body.dump();
  ok(m("ann"), "DELETE", "/v1/tasks/" + anns[2]);
  EXPECT_EQ(create("c3").status, 200);
}

// Reopening a closed task charges its comments to their authors again, so it is refused, as a
// new comment of theirs would be, when an author would pass its bound (a hundredth of it here);
// the task stays closed, and once the author has room the reopen goes through.
TEST_F(DurableStackTest, ReopeningATaskChecksItsCommentAuthorsBounds) {
  ASSERT_NO_FATAL_FAILURE(restartWith({"VREL_STACK_TEST_HOLDINGS_DIVISOR=100"}));
  const int per_member = 100;
  for (const char* who : {"ann", "bob"}) admit(who);
  const std::string bobs =
      ok(m("bob"), "POST", "/v1/tasks", {{"title", "b"}, {"priority", 2}})["task_ref"];
  for (int i = 0; i < 60; ++i)
    ok(m("ann"), "POST", "/v1/tasks/" + bobs + "/comments", {{"body", "c"}});
  ok(m("bob"), "PATCH", "/v1/tasks/" + bobs, {{"status", "closed"}});
  // ann's comments on bob's task are free now; she writes on a task of her own.
  const std::string anns =
      ok(m("ann"), "POST", "/v1/tasks", {{"title", "a"}, {"priority", 2}})["task_ref"];
  for (int i = 0; i < per_member - 50; ++i) {
    ok(m("ann"), "POST", "/v1/tasks/" + anns + "/comments", {{"body", "c"}});
  }
  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  Answer a = call(m("bob"), "PATCH", "/v1/tasks/" + bobs, {{"status", "open"}});
  EXPECT_EQ(a.status, 429) << a.body.dump();
  EXPECT_NE(a.body.dump().find("the comments ann wrote on this task would pass"), std::string::npos)
      << a.body.dump();
  EXPECT_EQ(ok(m("bob"), "GET", "/v1/tasks/" + bobs)["status"], "closed");
  // ann herself is told what she holds.
  a = call(m("ann"), "PATCH", "/v1/tasks/" + bobs, {{"status", "open"}});
  EXPECT_EQ(a.status, 429) << a.body.dump();
  EXPECT_NE(a.body.dump().find("you wrote 50 comments on tasks not closed and 60 more"),
            std::string::npos)
      << a.body.dump();
  // Her own task closed, she has room: the reopen goes through and charges her again.
  ok(m("ann"), "PATCH", "/v1/tasks/" + anns, {{"status", "closed"}});
  ok(m("bob"), "PATCH", "/v1/tasks/" + bobs, {{"status", "open"}});
  for (int i = 60; i < per_member; ++i) {
    ok(m("ann"), "POST", "/v1/tasks/" + bobs + "/comments", {{"body", "c"}});
  }
  a = call(m("ann"), "POST", "/v1/tasks/" + bobs + "/comments", {{"body", "c"}});
  EXPECT_EQ(a.status, 429) << a.body.dump();
}

// Hosted accounts are charged to the client network that signed them up (every caller here is
// on loopback, one network), and the aliases a hosted team enrols to that team, with the bounds
// a thousandth of the stack's: past them the next is refused, after a kill too, while an alias
// already enrolled enrols again and another account still enrols its own.
TEST_F(DurableStackTest, HostedAccountsAndEnrolledAliasesAreBounded) {
  ASSERT_NO_FATAL_FAILURE(restartWith({"VREL_STACK_TEST_HOLDINGS_DIVISOR=1000"}));
  auto signup = [&](int i) {
    vrelid::Keypair key = vrelid::GenerateKeypair().value();
    vrelid::CliSignupRequest req{fmt::format("user{}", i), vrelid::ComputeDIDKey(key.public_key),
                                 "", "lead", ""};
    return vrelid::CliSignup(ctx_, stack_->ServiceURL() + "/api/", &req, key.private_key);
  };
  const size_t signups = 10000 / 1000, aliases = 10000 / 1000;
  std::string api_key;
  for (size_t i = 0; i < signups; ++i) {
    auto made = signup(static_cast<int>(i));
    ASSERT_TRUE(made.has_value()) << i << ": " << made.error().Message();
    if (i == 0) api_key = made->api_key;
  }
  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  auto refused = signup(99);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(vrelid::HTTPStatusCode(refused.error()), 429);
  EXPECT_NE(refused.error().Message().find("your network has signed up 10 accounts"),
            std::string::npos)
      << refused.error().Message();

  // The first account's team holds its own alias ("lead") and enrols the rest of its bound.
  for (size_t i = 1; i < aliases; ++i) {
    Answer a = workspaceInit(api_key, fmt::format("w{}", i));
    ASSERT_EQ(a.status, 200) << i << ": " << a.body.dump();
  }
  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  Answer a = workspaceInit(api_key, "one-more");
  EXPECT_EQ(a.status, 429) << a.body.dump();
  EXPECT_NE(a.body.dump().find("your team has issued certificates for 10 aliases"),
            std::string::npos)
      << a.body.dump();
  // An alias it enrolled stays its identity's (another key is told so, not of the bound), and
  // another account's team enrols its own.
  EXPECT_EQ(workspaceInit(api_key, "w1").status, 409);
  Answer other = admin("POST", "/v1/admin/api-keys", {{"username", "elsewhere"}});
  ASSERT_EQ(other.status, 200) << other.body.dump();
  EXPECT_EQ(workspaceInit(other.body.value("api_key", ""), "w1").status, 200);
}

// A team's locks and the registry's records are counted again after a kill: a team whose
// members together hold its bound (a hundredth of it here) is refused while another team takes
// locks; a client network past its namespaces, and a namespace past its addresses, are still
// refused after the restart, and deleting one makes room.
TEST_F(DurableStackTest, LocksAndRegistryRecordsCountTowardTheirOwnersAfterAKill) {
  ASSERT_NO_FATAL_FAILURE(restartWith({"VREL_STACK_TEST_HOLDINGS_DIVISOR=100"}));
  const int per_member = 100, per_team = 400;
  for (const char* who : {"c1", "c2", "c3", "c4", "ann"}) admit(who);
  // A member of another team, known to the service by its own key.
  {
    Member other;
    other.key = vrelid::GenerateKeypair().value();
    auto other_team = vrelid::GenerateKeypair().value();
    auto cert = vrelid::SignTeamCertificate(other_team.private_key, "other:example.com",
                                            vrelid::ComputeDIDKey(other.key.public_key), "", "",
                                            "zed", "local", "");
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    other.cert = *cert;
    connect(other);
    members_["zed"] = std::move(other);
  }
  auto lock = [&](const char* who, const std::string& key) {
    return call(m(who), "POST", "/v1/reservations", {{"resource_key", key}});
  };
  for (const char* who : {"c1", "c2", "c3", "c4"}) {
    for (int i = 0; i < per_member; ++i)
      ok(m(who), "POST", "/v1/reservations", {{"resource_key", fmt::format("{}/{}", who, i)}});
  }
  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  Answer a = lock("ann", "ann/0");
  EXPECT_EQ(a.status, 429) << a.body.dump();
  EXPECT_NE(a.body.dump().find(fmt::format("your team holds {} locks", per_team)),
            std::string::npos)
      << a.body.dump();
  for (const char* alias : {"c1", "c2", "c3", "c4", "zed"}) {
    EXPECT_EQ(a.body.dump().find(alias), std::string::npos) << a.body.dump();
  }
  EXPECT_EQ(lock("zed", "zed/0").status, 200);
  ok(m("c1"), "POST", "/v1/reservations/release", {{"resource_key", "c1/0"}});
  EXPECT_EQ(lock("ann", "ann/0").status, 200);

  vrelid::RegistryClient registry;
  registry.default_registry_url = stack_->RegistryURL();
  auto status = [](const base::Result<void>& r) {
    return r ? 200 : vrelid::HTTPStatusCode(r.error()).value_or(-1);
  };
  auto newNamespace = [&](int i, std::string* controller) -> base::Result<void> {
    auto key = vrelid::GenerateKeypair().value();
    if (controller != nullptr) *controller = key.private_key;
    auto n = registry.RegisterNamespaceAt(ctx_, "", fmt::format("n{}.example", i),
                                          vrelid::ComputeDIDKey(key.public_key), key.private_key);
    if (!n) return base::Fail(n.error());
    return {};
  };
  std::string controller;
  ASSERT_EQ(status(newNamespace(0, &controller)), 200);
  auto holder = vrelid::GenerateKeypair().value();
  const std::string holder_did = vrelid::ComputeDIDKey(holder.public_key);
  const std::string holder_vrel = vrelid::ComputeStableID(holder.public_key);
  ASSERT_TRUE(
      registry.RegisterIdentity(ctx_, "", holder_did, holder_vrel, holder.private_key).has_value());
  auto address = [&](int i) -> base::Result<void> {
    auto r = registry.RegisterAddressAt(ctx_, "", "n0.example", fmt::format("a{}", i), holder_vrel,
                                        holder_did, controller);
    if (!r) return base::Fail(r.error());
    return {};
  };
  for (int i = 1; i < 100; ++i) ASSERT_EQ(status(newNamespace(i, nullptr)), 200) << i;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(status(address(i)), 200) << i;
  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  registry.default_registry_url = stack_->RegistryURL();
  EXPECT_EQ(status(newNamespace(100, nullptr)), 429);
  EXPECT_EQ(status(address(1000)), 429);
  ASSERT_TRUE(registry.DeleteAddressAt(ctx_, "", "n0.example", "a0", controller, "").has_value());
  EXPECT_EQ(status(address(1000)), 200);
  ASSERT_TRUE(registry.DeleteNamespaceAt(ctx_, "", "n0.example", controller, "").has_value());
  EXPECT_EQ(status(newNamespace(100, nullptr)), 200);
}

// A kill right before or right after the commit of one write leaves none or all of it.
struct KillRow {
  std::string name;
  std::string table;  // the record kind whose commit is interrupted
  std::function<Answer(DurableStackTest&)> write;
  // What a reader sees of the write afterwards: 0 for none of it, 1 for all of it, -1 for a
  // half.
  std::function<int(DurableStackTest&)> seen;
};

class KillPointTest : public DurableStackTest,
                      public ::testing::WithParamInterface<std::pair<KillRow, std::string>> {};

std::vector<KillRow> killRows() {
  using T = DurableStackTest;
  return {
      {"mail_send", "svc_mail",
       [](T& t) {
         return t.call(t.m("ann"), "POST", "/v1/messages",
                       {{"to_alias", "bob"},
                        {"subject", "s"},
                        {"body", "killed"},
                        {"message_id", "mail-under-kill"}});
       },
       [](T& t) {
         json inbox = t.ok(t.m("bob"), "GET", "/v1/messages/inbox");
         json convs = t.ok(t.m("ann"), "GET", "/v1/conversations");
         size_t in_inbox = inbox["messages"].size();
         size_t listed = convs["conversations"].size();
         if (in_inbox == 0 && listed == 0) return 0;
         return in_inbox == 1 && listed == 1 ? 1 : -1;
       }},
      {"lock", "svc_reservations",
       [](T& t) {
         return t.call(t.m("ann"), "POST", "/v1/reservations",
                       {{"resource_key", "src/k"}, {"ttl_seconds", 600}});
       },
       [](T& t) {
         size_t n = t.ok(t.m("bob"), "GET", "/v1/reservations")["reservations"].size();
         Answer taken = t.call(t.m("bob"), "POST", "/v1/reservations",
                               {{"resource_key", "src/k"}, {"ttl_seconds", 60}});
         if (n == 0 && taken.status == 200) return 0;
         return n == 1 && taken.status == 409 ? 1 : -1;
       }},
      {"task", "svc_tasks",
       [](T& t) {
         return t.call(t.m("ann"), "POST", "/v1/tasks", {{"title", "killed"}, {"priority", 1}});
       },
       [](T& t) {
         size_t n = t.ok(t.m("bob"), "GET", "/v1/tasks")["tasks"].size();
         // The next task's number tells whether the counter moved with the task.
         std::string next = t.ok(t.m("bob"), "POST", "/v1/tasks",
                                 {{"title", "next"}, {"priority", 1}})["task_ref"];
         if (n == 0) return next.ends_with("-1") ? 0 : -1;
         return n == 1 && next.ends_with("-2") ? 1 : -1;
       }},
      {"chat_post", "svc_chat_messages",
       [](T& t) {
         return t.call(t.m("ann"), "POST", "/v1/chat/sessions",
                       {{"to_aliases", {"bob"}}, {"message", "killed"}, {"session_id", "s-kill"}});
       },
       [](T& t) {
         json pending = t.ok(t.m("bob"), "GET", "/v1/chat/pending");
         Answer history = t.call(t.m("ann"), "GET", "/v1/chat/sessions/s-kill/messages");
         size_t n = pending["pending"].size();
         if (n == 0 && history.status == 404) return 0;
         return n == 1 && history.status == 200 && history.body["messages"].size() == 1 ? 1 : -1;
       }},
  };
}

TEST_P(KillPointTest, AllOrNothing) {
  const auto& [row, when] = GetParam();
  admit("ann");
  admit("bob");
  ok(m("ann"), "POST", "/v1/agents/heartbeat", json::object());
  ok(m("bob"), "POST", "/v1/agents/heartbeat", json::object());
  // The same stack again, set to end itself at the commit of this write.
  stack_->Stop();
  stack_.reset();
  ASSERT_NO_FATAL_FAILURE(start({"VREL_STACK_TEST_EXIT=" + when + ":" + row.table}));
  Answer a = row.write(*this);
  EXPECT_NE(a.status, 200) << "the write was answered though the stack ended before answering";
  stack_->Wait();
  stack_.reset();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(row.seen(*this), when == "before" ? 0 : 1);
}

// A commit the store refuses: the request is answered 503 naming the store, the stack stops,
// and nothing of the change is found after a restart.
TEST_F(DurableStackTest, AFailedCommitIsRefusedAndStopsTheStack) {
  admit("ann");
  ok(m("ann"), "POST", "/v1/agents/heartbeat", json::object());
  stack_->Stop();
  stack_.reset();
  ASSERT_NO_FATAL_FAILURE(start({"VREL_STACK_TEST_EXIT=fail:svc_tasks"}));
  Answer a = call(m("ann"), "POST", "/v1/tasks", {{"title", "lost"}, {"priority", 1}});
  // The refusal reaches its client before the stack ends.
  EXPECT_EQ(a.status, 503) << a.body.dump();
  // Named by its file name: where it lies on the server's disk is not the member's to know.
  EXPECT_NE(a.body.dump().find("stack.db"), std::string::npos) << a.body.dump();
  EXPECT_EQ(a.body.dump().find(data_dir_), std::string::npos) << a.body.dump();
  int status = stack_->Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  stack_.reset();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(ok(m("ann"), "GET", "/v1/tasks")["tasks"].size(), 0u);
}

// A user's command against a stack on a data directory that a kill point ends in the middle of
// the command's requests: the stack is started again and the same command run again.
class CutCommandTest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    data_dir_ = work_.Join("stack-state");
    ASSERT_NO_FATAL_FAILURE(restart());
  }
  void TearDown() override {
    if (stack_) stack_->Stop();
  }
  // The stack again on the same data directory, set to end itself at `kill_point` ("" for none).
  void restart(const std::string& kill_point = "") {
    if (stack_) stack_->Stop();
    stack_.reset();
    stack_env_.clear();
    if (!kill_point.empty()) stack_env_.push_back("VREL_STACK_TEST_EXIT=" + kill_point);
    ASSERT_NO_FATAL_FAILURE(StartStack({"--data-dir", data_dir_}));
  }
  // `args` run in `cwd` against a stack that ends at the commit `kill_point` names; the command
  // fails, the stack must have ended there, and it is started again without the kill point.
  void cut(const std::string& kill_point, const std::string& cwd,
           const std::vector<std::string>& args) {
    ASSERT_NO_FATAL_FAILURE(restart(kill_point));
    auto r = run(cwd, args);
    EXPECT_NE(r.code, 0) << "answered though the stack ended before answering: " << r.out;
    int status = stack_->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 75)
        << kill_point << " did not end the stack: " << status;
    stack_.reset();
    ASSERT_NO_FATAL_FAILURE(restart());
  }
  std::string data_dir_;
};

// A hosted sign-up is the registry's team and the service's user in one commit: cut before it,
// nothing of it is kept, and the same `vrel init --username` (same directory, same key) finishes
// it; the name is then the user's, and another directory is told it is taken.
TEST_F(CutCommandTest, HostedSignUpCutBeforeItsCommit) {
  const std::string home = dir("signup");
  const std::vector<std::string> signup{"init", "--username", "cutuser", "--alias", "u1"};
  ASSERT_NO_FATAL_FAILURE(cut("before:route:cliSignup", home, signup));
  // Neither side kept anything of it.
  stack_->Stop();
  stack_.reset();
  {
    auto store = stack::Store::Open({data_dir_, false});
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    for (const char* table : {"svc_users", "svc_hosted_teams", "registry_teams"}) {
      size_t kept = 0;
      ASSERT_TRUE((*store)
                      ->Scan(table, "", "",
                             [&](std::string_view key, std::string_view) {
                               kept += key.find("cutuser") != std::string_view::npos;
                               return true;
                             })
                      .has_value());
      EXPECT_EQ(kept, 0u) << table;
    }
  }
  ASSERT_NO_FATAL_FAILURE(restart());
  auto rerun = run(home, signup);
  EXPECT_EQ(rerun.code, 0) << rerun.err;
  EXPECT_EQ(run(home, {"whoami", "--json"}).code, 0);
  auto other = run(dir("other"), {"init", "--username", "cutuser", "--alias", "u2"});
  EXPECT_NE(other.code, 0);
  EXPECT_NE(other.err.find("taken"), std::string::npos) << other.err;
}

// A store an older stack wrote, which kept a cut sign-up's team at the registry but not the
// service's user (its two commits were cut apart): the sign-up run again takes the name, its team
// taking the new key.
TEST_F(CutCommandTest, ASignUpLeftHalfByAnOlderStackIsFinishedByItsRerun) {
  ok(dir("first"), {"init", "--username", "halfdone", "--alias", "u1"});
  stack_->Stop();
  stack_.reset();
  {
    // The registry's team of another name, as the older stack left it: no user, no members.
    auto store = stack::Store::Open({data_dir_, false});
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    stack::Batch b;
    ASSERT_TRUE((*store)
                    ->Scan("registry_teams", "", "",
                           [&](std::string_view key, std::string_view value) {
                             auto renamed = [](std::string_view text) {
                               std::string out(text);
                               for (size_t at; (at = out.find("halfdone")) != std::string::npos;) {
                                 out.replace(at, 8, "cutshort");
                               }
                               return out;
                             };
                             if (key.find("halfdone") != std::string_view::npos) {
                               b.Put("registry_teams", renamed(key), renamed(value));
                             }
                             return true;
                           })
                    .has_value());
    ASSERT_EQ(b.size(), 1u);
    ASSERT_TRUE((*store)->Commit(b).has_value());
  }
  ASSERT_NO_FATAL_FAILURE(restart());
  const std::string home = dir("second");
  auto r = run(home, {"init", "--username", "cutshort", "--alias", "u1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(run(home, {"whoami", "--json"}).code, 0);
}

// A removal is the registry's revocation and the release of what the member held in one commit:
// cut before it, the member and its lock are still there, and the same `vrel team remove-agent`
// removes it and frees the lock. A member's registration cut the same way is finished by running
// `vrel init` again.
TEST_F(CutCommandTest, ARemovalCutBeforeItsCommit) {
  // The team's first member makes its namespace and team at the registry: each cut, then run
  // again, the next cut further on.
  std::string alice = dir("alice");
  const std::vector<std::string> first{"init", "--alias", "alice", "--json"};
  for (const char* route : {"registerNamespace", "createTeam"}) {
    SCOPED_TRACE(route);
    ASSERT_NO_FATAL_FAILURE(cut(std::string("before:route:") + route, alice, first));
  }
  ok(alice, first);
  std::string bob = dir("bob");
  const std::vector<std::string> join{"init", "--alias", "bob", "--json"};
  ASSERT_NO_FATAL_FAILURE(cut("before:route:registerCertificate", bob, join));
  ok(bob, join);
  ok(bob, {"lock", "acquire", "--resource-key", "src/x"});
  std::string team = vrelconfig::LoadTeamState(alice).value().active_team;
  std::string domain = team.substr(team.find(':') + 1);
  const std::vector<std::string> remove{"team", "remove-agent", domain + "/bob", "--json"};
  ASSERT_NO_FATAL_FAILURE(cut("before:route:revokeCertificate", alice, remove));
  auto held = run(alice, {"lock", "acquire", "--resource-key", "src/x"});
  EXPECT_NE(held.code, 0) << "the cut removal released the lock: " << held.out;
  json removed = okJSON(alice, remove);
  EXPECT_EQ(removed.value("status", ""), "removed") << removed.dump();
  ok(alice, {"lock", "acquire", "--resource-key", "src/x"});
}

// A store an older stack wrote, which kept a removal's revocation but not the release of the
// member's lock (its two commits were cut apart): the stack lets the lock go when it starts.
TEST_F(CutCommandTest, ARemovedMembersLockLeftByAnOlderStackIsReleasedAtStart) {
  std::string alice = bind("alice");
  std::string bob = bind("bob");
  ok(bob, {"lock", "acquire", "--resource-key", "src/x"});
  // The lock's record as the store holds it.
  stack_->Stop();
  stack_.reset();
  std::vector<std::pair<std::string, std::string>> locks;
  {
    auto store = stack::Store::Open({data_dir_, false});
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    ASSERT_TRUE((*store)
                    ->Scan("svc_reservations", "", "",
                           [&](std::string_view k, std::string_view v) {
                             locks.emplace_back(k, v);
                             return true;
                           })
                    .has_value());
  }
  ASSERT_EQ(locks.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(restart());
  std::string team = vrelconfig::LoadTeamState(alice).value().active_team;
  std::string domain = team.substr(team.find(':') + 1);
  ok(alice, {"team", "remove-agent", domain + "/bob"});
  // The older stack's store: the revocation kept, the lock back as it was.
  stack_->Stop();
  stack_.reset();
  {
    auto store = stack::Store::Open({data_dir_, false});
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    stack::Batch b;
    b.Put("svc_reservations", locks[0].first, locks[0].second);
    ASSERT_TRUE((*store)->Commit(b).has_value());
  }
  ASSERT_NO_FATAL_FAILURE(restart());
  ok(alice, {"lock", "acquire", "--resource-key", "src/x"});
}

std::vector<std::pair<KillRow, std::string>> killCases() {
  std::vector<std::pair<KillRow, std::string>> out;
  for (const auto& r : killRows()) {
    for (const char* when : {"before", "after"}) out.emplace_back(r, when);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Writes, KillPointTest, ::testing::ValuesIn(killCases()),
                         [](const auto& info) {
                           return info.param.first.name + "_" + info.param.second;
                         });

// ---- What a restart reads back: every record checked, one stack per data directory ----

// A store holding a record of every kind a route writes (the rows above), the stack stopped.
void populate(DurableStackTest& t) {
  t.admit("ann");
  t.admit("bob");
  t.admit("cat");
  t.admit("dan");
  t.admit("gil", "", "example.com/gil");
  for (const char* who : {"ann", "bob", "dan", "gil"}) {
    t.ok(t.m(who), "POST", "/v1/agents/heartbeat", json::object());
  }
  std::map<std::string, std::string> keys;
  for (const auto& r : rows()) {
    SCOPED_TRACE(r.handler);
    r.write(t, keys);
  }
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs vrel-stack on `data_dir` to its end: it must not start serving.
Outcome runRefused(const std::string& data_dir) {
  base::ProcessOptions o;
  o.args = {VREL_STACK_BIN, "--service-addr", "127.0.0.1:0", "--registry-addr",
            "127.0.0.1:0",  "--data-dir",     data_dir};
  o.capture_stderr = true;
  o.parent_death_signal = SIGKILL;
  auto p = base::Process::Start(std::move(o));
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  if (!p) return {};
  auto out = (*p)->ReadAll(base::Context::Background().WithTimeout(std::chrono::seconds(120)));
  if (!out) {
    (void)(*p)->Stop(std::chrono::seconds(1));
    ADD_FAILURE() << "vrel-stack started serving where it should have refused";
    return {};
  }
  return {out->status, out->out, out->err};
}

// The store of a stopped stack, opened as the stack opens it.
std::unique_ptr<stack::Store> openStore(const std::string& data_dir) {
  auto store = stack::Store::Open(stack::StoreOptions{.data_dir = data_dir});
  EXPECT_TRUE(store.has_value()) << store.error().Message();
  return store ? std::move(*store) : nullptr;
}

// The first record of `table`.
std::pair<std::string, std::string> firstRecord(stack::Store& store, const std::string& table) {
  std::pair<std::string, std::string> out;
  auto scanned = store.Scan(table, "", "", [&](std::string_view k, std::string_view v) {
    out = {std::string(k), std::string(v)};
    return false;
  });
  EXPECT_TRUE(scanned.has_value());
  EXPECT_FALSE(out.first.empty()) << "no record in " << table;
  return out;
}

// A record the stack cannot read stops it before it listens, with a message naming the file,
// the table and the key, and the store left as it was; it never crashes on one, and never
// starts with a half-read record (a time or count that does not fit, a list that is a single
// value). Each row damages one record of a store every route wrote to.
TEST_F(DurableStackTest, ARecordItCannotReadStopsItNamingTableAndKey) {
  ASSERT_NO_FATAL_FAILURE(populate(*this));
  const json tasks = ok(m("bob"), "GET", "/v1/tasks");
  stack_->Stop();
  stack_.reset();

  struct Case {
    std::string name;
    std::string table;
    // Empty: the damage is done to the table's first record; else to the record under this key,
    // or a new one when there is none.
    std::string key;
    // The damaged value (given the record's value).
    std::function<std::string(const json&)> damage;
  };
  auto with = [](const char* member, json value) {
    return [member, value](const json& j) {
      json d = j;
      d[member] = value;
      return d.dump();
    };
  };
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::vector<Case> cases = {
      {"an A2A record nested 200,000 deep", "a2a_publications", "deep",
       [&](const json&) { return R"({"fields": )" + deep + R"(, "digest": "d"})"; }},
      {"an A2A field that is not text", "a2a_delegations", "odd",
       [](const json&) { return R"({"fields": {"delegation_id": {"x": 1}}, "digest": "d"})"; }},
      {"a service record nested 200,000 deep", "svc_tasks", "", [&](const json&) { return deep; }},
      {"a record that is not JSON", "svc_agents", "", [](const json&) { return R"({"id": )"; }},
      {"a record that is a list", "svc_teams", "", [](const json&) { return "[]"; }},
      {"a time stored as 1e300", "svc_agents", "", with("last_seen", 1e300)},
      {"a time stored as text", "svc_reservations", "", with("expires_at", "tomorrow")},
      {"a time past an int64", "svc_reservations", "", with("acquired_at", 18446744073709551615u)},
      {"a list stored as a scalar", "svc_agents", "", with("contacts", "x")},
      {"a list of texts stored as a number", "svc_tasks", "", with("labels", 5)},
      {"a number stored as text", "svc_tasks", "", with("number", "7")},
      {"a number with a fraction", "svc_teams", "", with("next_task_number", 1.5)},
      {"an int64 out of range", "svc_tasks", "", with("priority", 18446744073709551615u)},
      {"a count past its type", "svc_chat_messages", "", with("readers_left", 4294967296)},
      {"a flag stored as text", "svc_versions", "", with("was_active", "yes")},
      {"a version not the one its key names", "svc_versions", "", with("version", 99)},
      {"a registry text stored as a number", "registry_teams", "", with("team_id", 5)},
      {"an alias holder whose key names no alias", "svc_alias_holders", kTeamID,
       [](const json&) { return R"({"did_key": "", "did_vrel": "", "certificate_id": ""})"; }},
      {"a team without its active version", "svc_teams", kTeamID,
       [](const json& j) {
         json d = j;
         d["instructions"].erase("active_id");
         return d.dump();
       }},
      {"a task whose number is not its key's", "svc_tasks", "", with("number", 99)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = c.key;
    std::optional<std::string> original;
    {
      auto store = openStore(data_dir_);
      ASSERT_NE(store, nullptr);
      json value;
      if (key.empty()) {
        auto [k, v] = firstRecord(*store, c.table);
        if (k.empty()) continue;
        key = k;
        original = v;
        value = json::parse(v);
      } else if (auto kept = store->Get(c.table, key).value()) {
        original = *kept;
        value = json::parse(*kept);
      }
      stack::Batch b;
      b.Put(c.table, key, c.damage(value));
      ASSERT_TRUE(store->Commit(b).has_value());
    }
    Outcome r = runRefused(data_dir_);
    EXPECT_EQ(base::ExitCode(r.status), 1) << r.status << ": " << r.err;
    EXPECT_EQ(r.out, "");  // no ready line: it never listened
    for (const std::string& names : {data_dir_ + "/stack.db", c.table, base::Quote(key)}) {
      EXPECT_NE(r.err.find(names), std::string::npos) << names << " not in: " << r.err;
    }
    EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
    // The record as it was, for the next row.
    auto store = openStore(data_dir_);
    ASSERT_NE(store, nullptr);
    stack::Batch b;
    if (original) {
      b.Put(c.table, key, *original);
    } else {
      b.Erase(c.table, key);
    }
    ASSERT_TRUE(store->Commit(b).has_value());
  }
  // Mail, and a task's comments, are read when a request needs them, not at start: a record it
  // cannot read is answered as an error naming the file (by its name, not its path on the
  // server), the table and the key, and the stack goes on serving the rest.
  // A mail record names its recipient under "to", a listing entry as "to_alias".
  auto inbox = [](const json& j) {
    return std::pair<std::string, std::string>(
        j.contains("to") ? j["to"].value("alias", "") : j.value("to_alias", ""),
        "/v1/messages/inbox");
  };
  auto task_of = [&](const std::string& key) {
    const auto number = std::stoll(key.substr(key.find('\x1f') + 1, 20));
    for (const auto& t : tasks["tasks"]) {
      if (t.value("task_number", int64_t{0}) == number) {
        return std::pair<std::string, std::string>("bob", "/v1/tasks/" + t.value("task_ref", ""));
      }
    }
    ADD_FAILURE() << "no task numbered " << number;
    return std::pair<std::string, std::string>();
  };
  struct Lazy {
    Case c;
    // Who reads the damaged record, and where, given its key and its value before the damage.
    std::function<std::pair<std::string, std::string>(const std::string&, const json&)> read;
  };
  const std::vector<Lazy> on_demand = {
      {{"a negative byte count", "svc_mail", "", with("kept_bytes", -1)},
       [&](const std::string&, const json& j) { return inbox(j); }},
      {{"an object stored as a list", "svc_mail", "", with("to", json::array())},
       [&](const std::string&, const json& j) { return inbox(j); }},
      {{"a mail record nested 200,000 deep", "svc_mail", "", [&](const json&) { return deep; }},
       [&](const std::string&, const json& j) { return inbox(j); }},
      {{"a listing entry that is not JSON", "svc_mail_entries", "",
        [](const json&) { return R"({"message_id": )"; }},
       [&](const std::string&, const json& j) { return inbox(j); }},
      {{"a listing entry that is not an object", "svc_mail_entries", "",
        [](const json&) { return "[1, 2]"; }},
       [&](const std::string&, const json& j) { return inbox(j); }},
      {{"a comment of the wrong type", "svc_task_comments", "", with("author_alias", 5)},
       [&](const std::string& key, const json&) { return task_of(key); }},
      {{"a comment that is not JSON", "svc_task_comments", "",
        [](const json&) { return R"({"id": )"; }},
       [&](const std::string& key, const json&) { return task_of(key); }},
  };
  for (const auto& [c, read] : on_demand) {
    SCOPED_TRACE(c.name);
    std::string key;
    std::string original;
    std::pair<std::string, std::string> reader;
    {
      auto store = openStore(data_dir_);
      ASSERT_NE(store, nullptr);
      std::tie(key, original) = firstRecord(*store, c.table);
      reader = read(key, json::parse(original));
      stack::Batch b;
      b.Put(c.table, key, c.damage(json::parse(original)));
      ASSERT_TRUE(store->Commit(b).has_value());
    }
    ASSERT_NO_FATAL_FAILURE(start());
    Answer a = call(m(reader.first), "GET", reader.second);
    EXPECT_EQ(a.status, 500) << a.body.dump();
    const std::string error = a.body.dump();
    for (const std::string& names :
         {std::string("the store stack.db"), c.table, key.substr(0, key.find('\x1f'))}) {
      EXPECT_NE(error.find(names), std::string::npos) << names << " not in: " << error;
    }
    EXPECT_EQ(error.find(data_dir_), std::string::npos) << error;
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    EXPECT_EQ(ok(m("bob"), "GET", "/v1/tasks"), tasks);
    stack_->Stop();
    stack_.reset();
    auto store = openStore(data_dir_);
    ASSERT_NE(store, nullptr);
    stack::Batch b;
    b.Put(c.table, key, original);
    ASSERT_TRUE(store->Commit(b).has_value());
  }
  // Put back, every record reads again.
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(ok(m("bob"), "GET", "/v1/tasks"), tasks);
}

// Every member of every record read at start, one at a time, given a value of another kind
// (text for a number, a number for text, a single value for a list or an object, 1e300 for an
// integer): the load refuses it, naming the table and the key. Loaded in this process, as the
// stack loads, so that every member of every kind is tried.
TEST_F(DurableStackTest, EveryMemberOfEveryRecordIsChecked) {
  ASSERT_NO_FATAL_FAILURE(populate(*this));
  stack_->Stop();
  stack_.reset();
  auto store = openStore(data_dir_);
  ASSERT_NE(store, nullptr);
  // An A2A publication and delegation as the registry keeps them (no route row makes them: they
  // need a registered identity and address).
  {
    stack::Batch b;
    b.Put("a2a_publications", "pub-1",
          R"({"fields": {"operation": "publish", "address": "example.com/ann", )"
          R"("assertion_id": "pub-1", "card_url": "https://gw.example.com/card", )"
          R"("card_revision": "1.0.0", "default_for_host": false, "status": "active", )"
          R"("expires_at": "2030-01-01T00:00:00Z"}, "digest": "sha256:AAAA"})");
    b.Put("a2a_delegations", "del-1",
          R"({"fields": {"delegation_id": "del-1", "address": "example.com/ann", )"
          R"("allowed_operations": ["message/send", "tasks/get"], "status": "active"}, )"
          R"("digest": "sha256:BBBB"})");
    ASSERT_TRUE(store->Commit(b).has_value());
  }
  auto load = [&]() -> base::Result<void> {
    auto registry = stack::NewRegistry();
    registry->AttachStore(store.get(), nullptr);
    TRY(registry->Load());
    stack::Service service(registry, stack::ServiceOptions{}, store.get());
    TRY(service.Load());
    stack::Routes routes(service, registry);
    routes.a2a().AttachStore(store.get(), nullptr);
    return routes.a2a().Load();
  };
  ASSERT_TRUE(load().has_value());

  // Read when a request needs them, not at start (mail records and their indexes are checked
  // as they are read, a task comment fails only the reads of its task that show it:
  // ARecordItCannotReadStopsItNamingTableAndKey); or members that hold any JSON a caller gave.
  const std::set<std::string> lazy = {
      "svc_mail",           "svc_mail_entries",   "svc_mail_conversations",
      "svc_mail_to",        "svc_mail_unread",    "svc_mail_from",
      "svc_mail_ids",       "svc_mail_conv_msgs", "svc_mail_conv_unread",
      "svc_mail_by_party",  "svc_mail_held",      "svc_chat_bodies",
      "svc_version_bodies", "svc_task_comments"};
  const std::set<std::pair<std::string, std::string>> any_json = {{"svc_reservations", "/metadata"},
                                                                  {"svc_a2a_gateways", "/config"}};

  std::set<std::string> tables;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store->Path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT DISTINCT tbl FROM records", -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    tables.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  // The populated store holds the kinds the rows write; the registry's team comes with the API
  // key row.
  for (const char* t :
       {"svc_teams", "svc_agents", "svc_tasks", "svc_versions", "svc_mail", "svc_chat_sessions",
        "registry_teams", "a2a_publications", "a2a_delegations"}) {
    EXPECT_TRUE(tables.contains(t)) << t;
  }

  size_t tried = 0;
  for (const std::string& table : tables) {
    if (lazy.contains(table)) continue;
    SCOPED_TRACE(table);
    std::vector<std::pair<std::string, std::string>> records;
    ASSERT_TRUE(store
                    ->Scan(table, "", "",
                           [&](std::string_view k, std::string_view v) {
                             records.emplace_back(k, v);
                             return records.size() < 3;  // a few of each table
                           })
                    .has_value());
    for (const auto& [key, text] : records) {
      const json original = json::parse(text);
      // Every leaf and every list or object below the top, by JSON pointer; of a list, its
      // first element.
      std::vector<json::json_pointer> paths;
      std::function<void(const json&, const json::json_pointer&)> walk =
          [&](const json& j, const json::json_pointer& at) {
            if (!at.empty() && !j.is_null()) paths.push_back(at);
            if (any_json.contains({table, at.to_string()})) return;
            if (j.is_object()) {
              for (auto it = j.begin(); it != j.end(); ++it) walk(it.value(), at / it.key());
            } else if (j.is_array() && !j.empty()) {
              walk(j.front(), at / 0);
            }
          };
      walk(original, json::json_pointer());
      for (const auto& path : paths) {
        if (any_json.contains({table, path.to_string()})) continue;
        const json& was = original.at(path);
        std::vector<json> others;
        if (was.is_string()) others = {5};
        if (was.is_number()) others = {"1", 1e300};
        if (was.is_boolean()) others = {"true"};
        if (was.is_structured()) others = {"x"};
        for (const json& other : others) {
          SCOPED_TRACE(key + " " + path.to_string() + " = " + other.dump());
          json damaged = original;
          damaged[path] = other;
          stack::Batch b;
          b.Put(table, key, damaged.dump());
          ASSERT_TRUE(store->Commit(b).has_value());
          auto loaded = load();
          ASSERT_FALSE(loaded.has_value()) << "loaded a record with a member of another kind";
          EXPECT_NE(loaded.error().Message().find(table + " " + base::Quote(key)),
                    std::string::npos)
              << loaded.error().Message();
          ++tried;
        }
      }
      stack::Batch b;
      b.Put(table, key, text);
      ASSERT_TRUE(store->Commit(b).has_value());
    }
  }
  EXPECT_GT(tried, 200u) << tried;
  ASSERT_TRUE(load().has_value());
}

// The database itself is locked: with the directory's lock file removed, a second stack on the
// same directory is still refused, naming it, and the first goes on serving.
TEST_F(DurableStackTest, OneStackPerDataDirectoryEvenWithoutItsLockFile) {
  admit("ann");
  ok(m("ann"), "POST", "/v1/agents/heartbeat", json::object());
  ASSERT_TRUE(std::filesystem::remove(data_dir_ + "/lock"));
  Outcome second = runRefused(data_dir_);
  EXPECT_EQ(base::ExitCode(second.status), 1) << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_NE(second.err.find("the data directory " + data_dir_ + " is in use by another vrel-stack"),
            std::string::npos)
      << second.err;
  ok(m("ann"), "POST", "/v1/tasks", {{"title", "still here"}, {"priority", 1}});
  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  EXPECT_EQ(ok(m("ann"), "GET", "/v1/tasks")["tasks"].size(), 1u);
}

}  // namespace
}  // namespace stack_durable_e2e
