// A member's state in the stack belongs to its identity, over real HTTP against both listeners
// served in this process. For each kind of member: a renewal the registry recorded (a new key,
// with the old key's consent) keeps its mail, chat, lock and claim; a new identity given the
// alias after the team removed the member starts with none of it. Beside the table: an alias
// that passes to another identity without a revocation (the team's registration came after the
// old member spoke) carries nothing either.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "stack/field_bounds.h"
#include "stack/listener.h"
#include "stack/registry.h"
#include "stack/registry_state.h"
#include "stack/routes.h"
#include "stack/service.h"
#include "stack/store.h"
#include "tests/support/temp_dir.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/service/service_client.h"

namespace stack {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr char kDomain[] = "example.com";
constexpr char kTeamName[] = "core";
constexpr char kTeamID[] = "core:example.com";

// Both listeners on free loopback ports, stopped with the object.
class ServedStack {
 public:
  // Over `store` (memory alone when null), read back from it first as a started stack is.
  explicit ServedStack(Store* store = nullptr, ServiceOptions options = {})
      : registry_(registryOver(store, options.test_holdings_divisor)),
        service_(registry_, options, store) {
    if (store != nullptr) {
      auto loaded = service_.Load();
      EXPECT_TRUE(loaded.has_value()) << loaded.error().Message();
      service_.SettleRemovedMembers();
    }
    routes_ = std::make_unique<Routes>(service_, registry_);
    routes_->Install(service_server_, registry_server_);
    int service_port = service_server_.bind_to_any_port("127.0.0.1");
    int registry_port = registry_server_.bind_to_any_port("127.0.0.1");
    service_url_ = "http://127.0.0.1:" + std::to_string(service_port);
    registry_url_ = "http://127.0.0.1:" + std::to_string(registry_port);
    service_.SetPublicURLs(service_url_, registry_url_);
    service_thread_ = std::thread([this] { service_server_.listen_after_bind(); });
    registry_thread_ = std::thread([this] { registry_server_.listen_after_bind(); });
  }
  ~ServedStack() {
    vrelid::internal::DropIdleConnectionsForTest();
    service_.Stop();
    // stop() acts on a running server only.
    while (!service_server_.is_running() || !registry_server_.is_running()) {
      std::this_thread::yield();
    }
    service_server_.stop();
    registry_server_.stop();
    service_thread_.join();
    registry_thread_.join();
  }
  const std::string& ServiceURL() const { return service_url_; }
  const std::string& RegistryURL() const { return registry_url_; }
  Registry& registry() { return *registry_; }

 private:
  static std::shared_ptr<Registry> registryOver(Store* store, size_t divisor) {
    auto r = NewRegistry();
    r->SetTestHoldingsDivisor(divisor);
    if (store != nullptr) {
      r->AttachStore(store, [](const base::Error& e) { ADD_FAILURE() << e.Message(); });
      auto loaded = r->Load();
      EXPECT_TRUE(loaded.has_value()) << loaded.error().Message();
    }
    return r;
  }

  std::shared_ptr<Registry> registry_;
  Service service_;
  std::unique_ptr<Routes> routes_;
  Listener service_server_, registry_server_;
  std::string service_url_, registry_url_;
  std::thread service_thread_, registry_thread_;
};

struct Reply {
  int status = 0;
  json body;
};

// A member of the team as the stack sees it: its key, its certificate and a client signing
// with both.
struct Member {
  vrelid::Keypair key;
  vrelid::TeamCertificate cert;
  std::shared_ptr<vrelid::Client> client;
};

enum class Kind {
  kLocalSeat,       // no did:vrel: a local member, a worktree agent, a global identity's seat
  kGlobalIdentity,  // a did:vrel and an address in its certificate
};
enum class Step {
  kRenew,                  // one renewal, with the old key's consent
  kRenewTwiceUnseen,       // two renewals; the service sees neither the one in between
  kRenewAnotherOfTheKey,   // a second certificate of the same key, unseen, is the one renewed
  kRemoveThenNewIdentity,  // the team removes the member and admits another under its alias
};

struct Row {
  Kind kind;
  Step step;
};

// A namespace with its controller and a team key; the team is registered by the tests.
class StackFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    controller_ = vrelid::GenerateKeypair().value();
    team_key_ = vrelid::GenerateKeypair().value();
    auto ns = registry_.RegisterNamespaceAt(ctx_, stack_->RegistryURL(), kDomain,
                                            vrelid::ComputeDIDKey(controller_.public_key),
                                            controller_.private_key);
    ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  }

  void registerTeam() {
    auto team =
        registry_.CreateTeam(ctx_, stack_->RegistryURL(), kDomain, kTeamName, "Core",
                             vrelid::ComputeDIDKey(team_key_.public_key), controller_.private_key);
    ASSERT_TRUE(team.has_value()) << team.error().Message();
  }

  // The identity a member of kind_ is ("" for a seat without one): a name, made a did:vrel at
  // the registry by admit().
  std::string identityOf(const std::string& name) const {
    return kind_ == Kind::kGlobalIdentity ? name : "";
  }

  // The registry's log of identity `name` brought to `key`: registered with it the first time,
  // rotated to it from the key it holds after. Its did:vrel.
  std::string identityAt(const std::string& name, const vrelid::Keypair& key) {
    auto it = identities_.find(name);
    if (it == identities_.end()) {
      std::string did_vrel = vrelid::ComputeStableID(key.public_key);
      auto reg = registry_.RegisterIdentity(ctx_, stack_->RegistryURL(),
                                            vrelid::ComputeDIDKey(key.public_key), did_vrel,
                                            key.private_key);
      EXPECT_TRUE(reg.has_value()) << reg.error().Message();
      identities_[name] = {did_vrel, key};
      return did_vrel;
    }
    if (it->second.second.public_key != key.public_key) {
      auto rotated = registry_.RotateDIDKey(ctx_, stack_->RegistryURL(), it->second.first,
                                            it->second.second.private_key, key.private_key);
      EXPECT_TRUE(rotated.has_value()) << rotated.error().Message();
      it->second.second = key;
    }
    return it->second.first;
  }

  // A certificate for `alias` under a new key (or `key`); registered at the registry unless
  // `registered` is false, as a renewal of `renewed` when given. A global identity `identity`
  // is at that key in the registry's log first.
  void admit(const std::string& alias, const std::string& identity, Member* out,
             const Member* renewed = nullptr, bool registered = true,
             const vrelid::Keypair* key = nullptr) {
    Member m;
    m.key = key != nullptr ? *key : vrelid::GenerateKeypair().value();
    std::string did_vrel = identity.empty() ? "" : identityAt(identity, m.key);
    std::string address = did_vrel.empty() ? "" : std::string(kDomain) + "/" + alias;
    auto cert = vrelid::SignTeamCertificate(
        team_key_.private_key, kTeamID, vrelid::ComputeDIDKey(m.key.public_key), did_vrel, address,
        alias, did_vrel.empty() ? "local" : "global", "");
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    m.cert = *cert;
    if (registered) {
      vrelid::CertificateRenewalProof proof;
      if (renewed != nullptr) {
        proof.previous_certificate_id = renewed->cert.certificate_id;
        proof.previous_member_key = renewed->key.private_key;
      }
      auto reg = registry_.RegisterCertificate(ctx_, stack_->RegistryURL(), kDomain, kTeamName,
                                               &m.cert, team_key_.private_key,
                                               renewed != nullptr ? &proof : nullptr);
      ASSERT_TRUE(reg.has_value()) << reg.error().Message();
    }
    auto client = vrelid::Client::NewWithCertificate(stack_->ServiceURL() + "/api",
                                                     m.key.private_key, &m.cert);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    m.client = *client;
    *out = std::move(m);
  }

  void remove(const Member& m) {
    auto revoked = registry_.RevokeCertificate(ctx_, stack_->RegistryURL(), kDomain, kTeamName,
                                               m.cert.certificate_id, team_key_.private_key);
    ASSERT_TRUE(revoked.has_value()) << revoked.error().Message();
  }

  Reply call(const Member& m, const std::string& method, const std::string& path,
             const ojson& body = nullptr) {
    auto resp =
        m.client->DoRaw(ctx_, method, path, "application/json", body.is_null() ? nullptr : &body);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    if (!resp) return {};
    return {resp->status, json::parse(resp->body, nullptr, false)};
  }
  // A call that must succeed; its reply body.
  json ok(const Member& m, const std::string& method, const std::string& path,
          const ojson& body = nullptr) {
    Reply r = call(m, method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body.dump();
    return r.body;
  }

  static std::vector<std::string> column(const json& rows, const char* key) {
    std::vector<std::string> out;
    if (!rows.is_array()) return out;
    for (const auto& r : rows) out.push_back(r.value(key, ""));
    return out;
  }

  std::unique_ptr<ServedStack> stack_ = std::make_unique<ServedStack>();
  vrelid::RegistryClient registry_;
  base::Context ctx_ = base::Context::Background();
  vrelid::Keypair controller_, team_key_;
  Kind kind_ = Kind::kLocalSeat;
  Member peer_, member_;
  std::map<std::string, std::pair<std::string, vrelid::Keypair>> identities_;  // did:vrel, key
};

class MemberStateTest : public StackFixture, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StackFixture::SetUp());
    kind_ = GetParam().kind;
    ASSERT_NO_FATAL_FAILURE(registerTeam());
    ASSERT_NO_FATAL_FAILURE(admit("peer", "", &peer_));
    ASSERT_NO_FATAL_FAILURE(admit("gail", identityOf("gail"), &member_));
    ok(peer_, "POST", "/v1/agents/heartbeat", json::object());
    ok(member_, "POST", "/v1/agents/heartbeat", json::object());
  }
};

// What the member holds before the step: a mail conversation both ways, a lock, a claimed task,
// and a chat session with messages it has not read.
struct Held {
  std::string mail_id, conversation_id, task_ref, session_id, unread_chat_id;
};

TEST_P(MemberStateTest, StateFollowsTheIdentityNotTheAlias) {
  const Row row = GetParam();
  Held held;
  json sent = ok(peer_, "POST", "/v1/messages",
                 {{"to_alias", "gail"}, {"subject", "plan"}, {"body", "before the step"}});
  held.mail_id = sent["message_id"];
  held.conversation_id = sent["conversation_id"];
  ok(member_, "POST", "/v1/messages",
     {{"to_alias", "peer"}, {"conversation_id", held.conversation_id}, {"body", "answer"}});
  ok(member_, "POST", "/v1/reservations", {{"resource_key", "src/main.cpp"}, {"ttl_seconds", 600}});
  held.task_ref =
      ok(member_, "POST", "/v1/tasks", {{"title", "fix it"}, {"priority", 2}})["task_ref"];
  ok(member_, "PATCH", "/v1/tasks/" + held.task_ref, {{"status", "in_progress"}});
  held.session_id = ok(peer_, "POST", "/v1/chat/sessions",
                       {{"to_aliases", {"gail"}}, {"message", "chat before"}})["session_id"];
  ok(member_, "POST", "/v1/chat/sessions/" + held.session_id + "/messages",
     {{"body", "chat answer"}});
  held.unread_chat_id = ok(peer_, "POST", "/v1/chat/sessions/" + held.session_id + "/messages",
                           {{"body", "still there?"}})["message_id"];

  Member after;
  bool same_member = true;
  switch (row.step) {
    case Step::kRenew:
      ASSERT_NO_FATAL_FAILURE(admit("gail", identityOf("gail"), &after, &member_));
      break;
    case Step::kRenewTwiceUnseen: {
      Member between;
      ASSERT_NO_FATAL_FAILURE(admit("gail", identityOf("gail"), &between, &member_));
      ASSERT_NO_FATAL_FAILURE(admit("gail", identityOf("gail"), &after, &between));
      break;
    }
    case Step::kRenewAnotherOfTheKey: {
      Member again;
      ASSERT_NO_FATAL_FAILURE(
          admit("gail", identityOf("gail"), &again, nullptr, true, &member_.key));
      ASSERT_NO_FATAL_FAILURE(admit("gail", identityOf("gail"), &after, &again));
      break;
    }
    case Step::kRemoveThenNewIdentity:
      ASSERT_NO_FATAL_FAILURE(remove(member_));
      ASSERT_NO_FATAL_FAILURE(admit("gail", identityOf("other"), &after));
      same_member = false;
      break;
  }
  // The old key speaks for nobody now (its first certificate, when another one of the key was
  // renewed, is the registry's to retire).
  if (row.step != Step::kRenewAnotherOfTheKey) {
    EXPECT_EQ(call(member_, "GET", "/v1/messages/inbox").status, 401);
  }

  // Read signed by the key alone, before the member spoke with its new certificate: the mail of
  // the member that key is, and only of that one.
  Member by_key = after;
  auto identity =
      vrelid::Client::NewWithIdentity(stack_->ServiceURL() + "/api", after.key.private_key,
                                      vrelid::ComputeDIDKey(after.key.public_key));
  ASSERT_TRUE(identity.has_value()) << identity.error().Message();
  by_key.client = *identity;
  json inbox_by_key = ok(by_key, "GET", "/v1/messages/inbox")["messages"];
  Reply conversation_by_key =
      call(by_key, "GET", "/v1/messages/conversations/" + held.conversation_id);
  if (same_member) {
    EXPECT_EQ(column(inbox_by_key, "message_id"), std::vector<std::string>{held.mail_id});
    EXPECT_EQ(conversation_by_key.status, 200) << conversation_by_key.body.dump();
  } else {
    EXPECT_TRUE(inbox_by_key.empty()) << inbox_by_key.dump();
    EXPECT_EQ(conversation_by_key.status, 403) << conversation_by_key.body.dump();
  }

  json inbox = ok(after, "GET", "/v1/messages/inbox")["messages"];
  Reply conversation = call(after, "GET", "/v1/messages/conversations/" + held.conversation_id);
  Reply renewed_lock =
      call(after, "POST", "/v1/reservations/renew", {{"resource_key", "src/main.cpp"}});
  json task = ok(after, "GET", "/v1/tasks/" + held.task_ref);
  json claims = ok(after, "GET", "/v1/claims")["claims"];
  json sessions = ok(after, "GET", "/v1/chat/sessions")["sessions"];
  json pending = ok(after, "GET", "/v1/chat/pending");
  const std::string session = "/v1/chat/sessions/" + held.session_id;
  Reply history = call(after, "GET", session + "/messages");
  Reply marked =
      call(after, "POST", session + "/read", {{"up_to_message_id", held.unread_chat_id}});
  Reply posted = call(after, "POST", session + "/messages", {{"body", "after the step"}});

  if (same_member) {
    SCOPED_TRACE("the renewed member keeps what it had and holds");
    EXPECT_EQ(column(inbox, "message_id"), std::vector<std::string>{held.mail_id});
    EXPECT_EQ(conversation.status, 200) << conversation.body.dump();
    EXPECT_EQ(conversation.body["messages"].size(), 2u);
    EXPECT_EQ(renewed_lock.status, 200) << renewed_lock.body.dump();
    EXPECT_EQ(task["status"], "in_progress");
    EXPECT_EQ(column(claims, "alias"), std::vector<std::string>{"gail"});
    // Its claim is its own still: another member's change waits for it, its own goes through.
    EXPECT_EQ(call(peer_, "PATCH", "/v1/tasks/" + held.task_ref, {{"notes", "mine?"}}).status, 409);
    ok(after, "PATCH", "/v1/tasks/" + held.task_ref, {{"notes", "still mine"}});
    EXPECT_EQ(column(sessions, "session_id"), std::vector<std::string>{held.session_id});
    // Both of the peer's messages wait for it: answering read nothing.
    EXPECT_EQ(pending["messages_waiting"], 2) << pending.dump();
    EXPECT_EQ(history.status, 200) << history.body.dump();
    EXPECT_EQ(history.body["messages"].size(), 3u);
    EXPECT_EQ(marked.status, 200) << marked.body.dump();
    EXPECT_EQ(marked.body["messages_marked"], 2);
    EXPECT_EQ(posted.status, 200) << posted.body.dump();
    ok(after, "POST", "/v1/reservations/release", {{"resource_key", "src/main.cpp"}});
  } else {
    SCOPED_TRACE("a new identity given the freed alias starts with nothing");
    EXPECT_TRUE(inbox.empty()) << inbox.dump();
    EXPECT_EQ(conversation.status, 403) << conversation.body.dump();
    EXPECT_EQ(renewed_lock.status, 409) << renewed_lock.body.dump();
    EXPECT_EQ(
        call(after, "POST", "/v1/reservations/release", {{"resource_key", "src/main.cpp"}}).status,
        409);
    EXPECT_EQ(task["status"], "open") << task.dump();
    EXPECT_TRUE(task["assignee_alias"].is_null()) << task.dump();
    EXPECT_TRUE(claims.empty()) << claims.dump();
    EXPECT_TRUE(sessions.empty()) << sessions.dump();
    EXPECT_EQ(pending["messages_waiting"], 0) << pending.dump();
    EXPECT_TRUE(pending["pending"].empty()) << pending.dump();
    EXPECT_EQ(history.status, 403) << history.body.dump();
    EXPECT_EQ(marked.status, 403) << marked.body.dump();
    EXPECT_EQ(posted.status, 403) << posted.body.dump();
    // The old session's only other member is gone: nobody is left to read the peer.
    Reply to_nobody = call(peer_, "POST", session + "/messages", {{"body", "anyone?"}});
    EXPECT_EQ(to_nobody.status, 409) << to_nobody.body.dump();
    // The peer's message is still unread by the one it was for; nobody else marked it read.
    json peer_history = ok(peer_, "GET", session + "/messages");
    EXPECT_EQ(peer_history["messages"].size(), 3u);
    // The new member is a member of its own: a chat and mail of its own reach it.
    std::string fresh = ok(peer_, "POST", "/v1/chat/sessions",
                           {{"to_aliases", {"gail"}}, {"message", "welcome"}})["session_id"];
    EXPECT_EQ(column(ok(after, "GET", "/v1/chat/sessions")["sessions"], "session_id"),
              std::vector<std::string>{fresh});
    ok(after, "POST", "/v1/reservations", {{"resource_key", "src/main.cpp"}});
  }
}

// The stack admitted gail while the registry knew no team (it was registered later, as after a
// restart of the registry); the team then admits another identity as gail. The alias passes to
// it without any revocation the stack hears of, and still nothing of the old gail's goes with
// it: not its claim, not its chat, not its mail, not its lock.
TEST_F(StackFixture, AliasPassingWithoutRevocationCarriesNothing) {
  ASSERT_NO_FATAL_FAILURE(admit("peer", "", &peer_, nullptr, false));
  ASSERT_NO_FATAL_FAILURE(admit("gail", "", &member_, nullptr, false));
  ok(peer_, "POST", "/v1/agents/heartbeat", json::object());
  ok(member_, "POST", "/v1/agents/heartbeat", json::object());
  ok(member_, "POST", "/v1/reservations", {{"resource_key", "docs/"}, {"ttl_seconds", 600}});
  std::string ref =
      ok(member_, "POST", "/v1/tasks", {{"title", "write"}, {"priority", 1}})["task_ref"];
  ok(member_, "PATCH", "/v1/tasks/" + ref, {{"status", "in_progress"}});
  std::string session =
      ok(peer_, "POST", "/v1/chat/sessions",
         {{"to_aliases", {"gail"}}, {"message", "for the first gail"}})["session_id"];
  std::string conversation = ok(peer_, "POST", "/v1/messages",
                                {{"to_alias", "gail"}, {"body", "first"}})["conversation_id"];

  ASSERT_NO_FATAL_FAILURE(registerTeam());
  Member other;
  ASSERT_NO_FATAL_FAILURE(admit("gail", "", &other));

  EXPECT_TRUE(ok(other, "GET", "/v1/claims")["claims"].empty());
  json task = ok(other, "GET", "/v1/tasks/" + ref);
  EXPECT_EQ(task["status"], "open") << task.dump();
  EXPECT_EQ(call(other, "POST", "/v1/reservations/renew", {{"resource_key", "docs/"}}).status, 409);
  EXPECT_TRUE(ok(other, "GET", "/v1/chat/sessions")["sessions"].empty());
  EXPECT_EQ(call(other, "GET", "/v1/chat/sessions/" + session + "/messages").status, 403);
  EXPECT_TRUE(ok(other, "GET", "/v1/messages/inbox")["messages"].empty());
  EXPECT_EQ(call(other, "GET", "/v1/messages/conversations/" + conversation).status, 403);
  // The lock is free for the team: the new gail takes it as its own.
  ok(other, "POST", "/v1/reservations", {{"resource_key", "docs/"}});
}

// Certificates naming gail's did:vrel, each signed by the team key: only the one with the key the
// registry's log names as gail's current key, in a certificate the registry holds, speaks for
// her. A key she rotated away from, or a key of someone else's (registered under another alias,
// or not registered at all), gets none of her mail, chat, lock or claim, and is told why.
TEST_F(StackFixture, OnlyTheRegistryLogsCurrentKeySpeaksForADidVrel) {
  kind_ = Kind::kGlobalIdentity;
  ASSERT_NO_FATAL_FAILURE(registerTeam());
  ASSERT_NO_FATAL_FAILURE(admit("peer", "", &peer_));
  ASSERT_NO_FATAL_FAILURE(admit("gail", "gail", &member_));
  ok(member_, "POST", "/v1/agents/heartbeat", json::object());
  json sent = ok(peer_, "POST", "/v1/messages", {{"to_alias", "gail"}, {"body", "for gail"}});
  ok(member_, "POST", "/v1/reservations", {{"resource_key", "src/main.cpp"}, {"ttl_seconds", 600}});
  std::string ref = ok(member_, "POST", "/v1/tasks", {{"title", "t"}, {"priority", 1}})["task_ref"];
  ok(member_, "PATCH", "/v1/tasks/" + ref, {{"status", "in_progress"}});
  std::string session = ok(peer_, "POST", "/v1/chat/sessions",
                           {{"to_aliases", {"gail"}}, {"message", "chat for gail"}})["session_id"];

  // gail rotates; the team renews her certificate for the new key (a renewal the registry
  // records, with the old key's consent).
  const vrelid::Keypair rotated_away = member_.key;
  Member current;
  ASSERT_NO_FATAL_FAILURE(admit("gail", "gail", &current, &member_));
  const std::string did_vrel = identities_["gail"].first;

  // A certificate the team key signs for `alias`, naming gail's did:vrel and address with `key`.
  auto forged = [&](const std::string& alias, const vrelid::Keypair& key, bool registered) {
    Member m;
    m.key = key;
    m.cert = vrelid::SignTeamCertificate(team_key_.private_key, kTeamID,
                                         vrelid::ComputeDIDKey(key.public_key), did_vrel,
                                         std::string(kDomain) + "/gail", alias, "global", "")
                 .value();
    if (registered) {
      auto reg = registry_.RegisterCertificate(ctx_, stack_->RegistryURL(), kDomain, kTeamName,
                                               &m.cert, team_key_.private_key, nullptr);
      EXPECT_TRUE(reg.has_value()) << reg.error().Message();
    }
    m.client =
        vrelid::Client::NewWithCertificate(stack_->ServiceURL() + "/api", key.private_key, &m.cert)
            .value();
    return m;
  };
  const vrelid::Keypair other = vrelid::GenerateKeypair().value();
  struct Case {
    std::string what;
    Member member;
    std::string refused_for;  // "" when it speaks for gail
  };
  std::vector<Case> cases{
      {"the current key, by the recorded renewal", current, ""},
      {"the current key, in a certificate the registry does not hold",
       forged("gail", current.key, false), "not registered at the registry"},
      {"the key gail rotated away from", forged("gail", rotated_away, false), "current key"},
      {"another key, under gail's alias", forged("gail", other, false), "current key"},
      {"another key, registered under another alias", forged("mallory", other, true),
       "current key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Reply> replies{
        call(c.member, "GET", "/v1/messages/inbox"),
        call(c.member, "GET",
             "/v1/messages/conversations/" + sent["conversation_id"].get<std::string>()),
        call(c.member, "GET", "/v1/chat/sessions/" + session + "/messages"),
        call(c.member, "POST", "/v1/chat/sessions/" + session + "/messages", {{"body", "me"}}),
        call(c.member, "POST", "/v1/reservations/renew", {{"resource_key", "src/main.cpp"}}),
        call(c.member, "GET", "/v1/claims"),
        call(c.member, "PATCH", "/v1/tasks/" + ref, {{"notes", "mine"}}),
    };
    for (const Reply& r : replies) {
      if (c.refused_for.empty()) {
        EXPECT_EQ(r.status, 200) << r.body.dump();
      } else {
        EXPECT_EQ(r.status, 401) << r.body.dump();
        EXPECT_NE(r.body.dump().find(c.refused_for), std::string::npos) << r.body.dump();
      }
    }
    if (c.refused_for.empty()) {
      EXPECT_EQ(column(replies[0].body["messages"], "message_id"),
                std::vector<std::string>{sent["message_id"]});
      EXPECT_EQ(column(replies[5].body["claims"], "alias"), std::vector<std::string>{"gail"});
    }
  }
  // Nothing of gail's moved: she holds her lock and her claim still.
  ok(current, "POST", "/v1/reservations/release", {{"resource_key", "src/main.cpp"}});
  EXPECT_EQ(ok(current, "GET", "/v1/tasks/" + ref)["assignee_alias"], "gail");
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  std::string kind = info.param.kind == Kind::kLocalSeat ? "LocalSeat" : "GlobalIdentity";
  switch (info.param.step) {
    case Step::kRenew:
      return kind + "_Renew";
    case Step::kRenewTwiceUnseen:
      return kind + "_RenewTwiceUnseen";
    case Step::kRenewAnotherOfTheKey:
      return kind + "_RenewAnotherOfTheKey";
    case Step::kRemoveThenNewIdentity:
      return kind + "_RemoveThenNewIdentity";
  }
  return kind;
}

std::vector<Row> rows() {
  std::vector<Row> out;
  for (Kind k : {Kind::kLocalSeat, Kind::kGlobalIdentity}) {
    for (Step s : {Step::kRenew, Step::kRenewTwiceUnseen, Step::kRenewAnotherOfTheKey,
                   Step::kRemoveThenNewIdentity}) {
      out.push_back({k, s});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(KindsAndSteps, MemberStateTest, ::testing::ValuesIn(rows()), rowName);

// The stack's bounds of what callers hold divided by this: a sender's chat messages not yet read
// by everyone are bounded at 50 in one session and 100 over all its sessions.
constexpr size_t kChatDivisor = 100;

// A stack over a store in a temporary directory, started again on it by restart(): its members'
// clients follow it.
class RemovedReaderTest : public StackFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    stack_.reset();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(StackFixture::SetUp());
    ASSERT_NO_FATAL_FAILURE(registerTeam());
    for (auto [alias, m] : {std::pair{"alice", &alice_}, {"bob", &bob_}, {"carol", &carol_}}) {
      ASSERT_NO_FATAL_FAILURE(admit(alias, "", m));
      ok(*m, "POST", "/v1/agents/heartbeat", json::object());
    }
  }
  void TearDown() override {
    stack_.reset();
    store_.reset();
  }

  void start() {
    auto store = Store::Open({dir_.Join("state"), false});
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = std::move(*store);
    ServiceOptions options;
    options.test_holdings_divisor = kChatDivisor;
    stack_ = std::make_unique<ServedStack>(store_.get(), options);
  }
  void restart() {
    stack_.reset();
    store_.reset();
    ASSERT_NO_FATAL_FAILURE(start());
    for (Member* m : {&alice_, &bob_, &carol_}) {
      auto client = vrelid::Client::NewWithCertificate(stack_->ServiceURL() + "/api",
                                                       m->key.private_key, &m->cert);
      ASSERT_TRUE(client.has_value()) << client.error().Message();
      m->client = *client;
    }
  }

  testsupport::TempDir dir_{"vrel-removed-reader"};
  std::unique_ptr<Store> store_;
  Member alice_, bob_, carol_;
};

// A member the team removed reads no more: its removal settles every session it was in as
// leaving does, so the others chat on in a group session past the bound of what one sender may
// have unread there, while the members left read everything, and after a restart as well. With
// the removal heard at once, and with a store kept by a stack that did not settle it (the load
// settles it then).
TEST_P(RemovedReaderTest, ARemovedMemberIsNoLongerAReaderOwed) {
  const bool heard_at_once = GetParam();
  const size_t session_bound = kMaxUnreadChatPerSession / kChatDivisor;
  const std::string session =
      ok(alice_, "POST", "/v1/chat/sessions",
         {{"to_aliases", {"bob", "carol"}}, {"message", "hello both"}})["session_id"];
  const std::string path = "/v1/chat/sessions/" + session;
  // A session of alice's with carol alone.
  const std::string alone = ok(alice_, "POST", "/v1/chat/sessions",
                               {{"to_aliases", {"carol"}}, {"message", "hi"}})["session_id"];
  // Messages carol never read, before her removal.
  for (int i = 0; i < 10; ++i) ok(alice_, "POST", path + "/messages", {{"body", "before"}});

  if (!heard_at_once) SetRevocationListener(stack_->registry(), nullptr);  // as an older stack
  ASSERT_NO_FATAL_FAILURE(remove(carol_));
  if (!heard_at_once) {
    ASSERT_NO_FATAL_FAILURE(restart());
  }

  // alice chats on; bob reads everything as it comes, every few messages.
  auto chatPast = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      Reply r = call(alice_, "POST", path + "/messages", {{"body", fmt::format("m{}", i)}});
      ASSERT_EQ(r.status, 200) << i << ": " << r.body.dump();
      if (i % 5 == 4) {
        ok(bob_, "POST", path + "/read", {{"up_to_message_id", r.body["message_id"]}});
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(chatPast(3 * session_bound));
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_NO_FATAL_FAILURE(chatPast(3 * session_bound));
  // alice can open a chat with bob still.
  ok(alice_, "POST", "/v1/chat/sessions", {{"to_aliases", {"bob"}}, {"message", "still here"}});

  // A session whose only other member was removed has nobody to read: refused as before.
  Reply to_nobody =
      call(alice_, "POST", "/v1/chat/sessions/" + alone + "/messages", {{"body", "carol?"}});
  EXPECT_EQ(to_nobody.status, 409) << to_nobody.body.dump();
  EXPECT_EQ(to_nobody.body["detail"].value("code", ""), "recipient_revoked")
      << to_nobody.body.dump();
  // Beside it, bob's own messages in the group session wait for alice alone.
  std::string last;
  for (size_t i = 0; i < session_bound; ++i) {
    last = ok(bob_, "POST", path + "/messages", {{"body", "from bob"}})["message_id"];
  }
  Reply over = call(bob_, "POST", path + "/messages", {{"body", "one too many"}});
  EXPECT_EQ(over.status, 429) << over.body.dump();
  ok(alice_, "POST", path + "/read", {{"up_to_message_id", last}});
  ok(bob_, "POST", path + "/messages", {{"body", "read now"}});
}

INSTANTIATE_TEST_SUITE_P(HeardAtOnceOrAtLoad, RemovedReaderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("HeardAtOnce")
                                             : std::string("SettledAtLoad");
                         });

// A renewal writes no mail: with hundreds of messages to and from the member, the renewal and
// the member's first request under its new key read and write a handful of records, and the mail
// from before and after it is listed, shown under the new key and acknowledged as before.
class RenewalCostTest : public StackFixture {
 protected:
  void SetUp() override {
    stack_ = std::make_unique<ServedStack>(store_.get());
    ASSERT_NO_FATAL_FAILURE(StackFixture::SetUp());
    ASSERT_NO_FATAL_FAILURE(registerTeam());
    ASSERT_NO_FATAL_FAILURE(admit("peer", "", &peer_));
    ASSERT_NO_FATAL_FAILURE(admit("gail", "", &member_));
    ok(peer_, "POST", "/v1/agents/heartbeat", json::object());
    ok(member_, "POST", "/v1/agents/heartbeat", json::object());
  }
  void TearDown() override { stack_.reset(); }

  std::unique_ptr<Store> store_ = Store::Open({.data_dir = "", .ephemeral = true}).value();
};

TEST_F(RenewalCostTest, ARenewalCostsTheSameWhateverTheMailboxHolds) {
  // Far below what rewriting the member's 300 messages would read or write.
  constexpr uint64_t kMost = 150;
  constexpr int kEach = 150;
  std::string conv;
  for (int i = 0; i < kEach; ++i) {
    ojson body{{"to_alias", "gail"}, {"body", fmt::format("to gail {}", i)}};
    if (!conv.empty()) body["conversation_id"] = conv;
    conv = ok(peer_, "POST", "/v1/messages", body)["conversation_id"];
    ok(member_, "POST", "/v1/messages",
       {{"to_alias", "peer"}, {"conversation_id", conv}, {"body", fmt::format("from gail {}", i)}});
  }
  const StoreCounters before = store_->Counters();
  Member after;
  ASSERT_NO_FATAL_FAILURE(admit("gail", "", &after, &member_));
  ok(after, "POST", "/v1/agents/heartbeat", json::object());
  const StoreCounters spent = store_->Counters();
  EXPECT_LT(spent.reads - before.reads, kMost);
  EXPECT_LT(spent.writes - before.writes, kMost);

  // Mail from before the renewal and after it, to and from gail under her new key.
  ok(peer_, "POST", "/v1/messages",
     {{"to_alias", "gail"}, {"conversation_id", conv}, {"body", "to gail after"}});
  ok(after, "POST", "/v1/messages",
     {{"to_alias", "peer"}, {"conversation_id", conv}, {"body", "from gail after"}});
  json unread = ok(after, "GET", "/v1/messages/inbox?order=oldest&unread_only=true&limit=500");
  ASSERT_EQ(unread["messages"].size(), static_cast<size_t>(kEach + 1));
  EXPECT_EQ(unread["messages"][0].value("body", ""), "to gail 0");
  EXPECT_EQ(unread["messages"][kEach].value("body", ""), "to gail after");
  for (size_t i : {size_t{0}, static_cast<size_t>(kEach)}) {
    ok(after, "POST",
       "/v1/messages/" + unread["messages"][i]["message_id"].get<std::string>() + "/ack",
       json::object());
  }
  EXPECT_EQ(ok(after, "GET", "/v1/messages/inbox?unread_only=true&limit=500")["messages"].size(),
            static_cast<size_t>(kEach - 1));
  json peer_inbox = ok(peer_, "GET", "/v1/messages/inbox?order=oldest&limit=500");
  ASSERT_EQ(peer_inbox["messages"].size(), static_cast<size_t>(kEach + 1));
  EXPECT_EQ(peer_inbox["messages"][kEach].value("body", ""), "from gail after");

  // The conversation names gail by her new key, for her and for the peer; her old key reads
  // none of it.
  const std::string new_key = vrelid::ComputeDIDKey(after.key.public_key);
  const std::string old_key = vrelid::ComputeDIDKey(member_.key.public_key);
  for (const Member* who : {&after, &peer_}) {
    json convs = ok(*who, "GET", "/v1/conversations")["conversations"];
    ASSERT_EQ(convs.size(), 1u) << convs.dump();
    EXPECT_EQ(convs[0]["participant_dids"],
              json({vrelid::ComputeDIDKey(peer_.key.public_key), new_key}))
        << convs.dump();
    EXPECT_EQ(convs[0]["unread_count"], who == &after ? kEach - 1 : kEach + 1) << convs.dump();
  }
  // Read signed by the new key alone: all of gail's mail.
  Member by_key = after;
  by_key.client =
      vrelid::Client::NewWithIdentity(stack_->ServiceURL() + "/api", after.key.private_key, new_key)
          .value();
  json by_new_key = ok(by_key, "GET", "/v1/conversations?participant_did=" + new_key);
  EXPECT_EQ(by_new_key["conversations"].size(), 1u) << by_new_key.dump();
  EXPECT_EQ(ok(by_key, "GET", "/v1/messages/inbox?unread_only=true&limit=500")["messages"].size(),
            static_cast<size_t>(kEach - 1));
  EXPECT_TRUE(
      ok(peer_, "GET", "/v1/conversations?participant_did=" + old_key)["conversations"].empty());
}

}  // namespace
}  // namespace stack
