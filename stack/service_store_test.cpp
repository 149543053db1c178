// Bodies live in the store: with room in memory for only a few of them, every mail entry, chat
// message and task comment is still answered whole and in order through the real routes, read
// back from the store once it was let go.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "stack/listener.h"
#include "stack/registry.h"
#include "stack/routes.h"
#include "stack/service.h"
#include "stack/store.h"
#include "tests/support/temp_dir.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/service/service_client.h"

namespace stack {
// Each test file keeps its helpers in its own namespace: the files build together.
namespace resident_bodies_test {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr char kTeamID[] = "core:example.com";

// The service over an in-memory store (its own, or `store` kept by the test across services),
// keeping at most `resident` bytes of bodies in memory.
class StoredService {
 public:
  explicit StoredService(size_t resident, Store* store = nullptr, size_t holdings_divisor = 1)
      : own_store_(store != nullptr
                       ? nullptr
                       : Store::Open(StoreOptions{.data_dir = "", .ephemeral = true}).value()),
        store_(store != nullptr ? store : own_store_.get()),
        registry_(NewRegistry()),
        service_(registry_, options(resident, holdings_divisor), store_) {
    auto loaded = service_.Load();
    EXPECT_TRUE(loaded.has_value()) << loaded.error().Message();
    routes_ = std::make_unique<Routes>(service_, registry_);
    routes_->Install(service_server_, registry_server_);
    int port = service_server_.bind_to_any_port("127.0.0.1");
    registry_server_.bind_to_any_port("127.0.0.1");
    url_ = "http://127.0.0.1:" + std::to_string(port);
    service_thread_ = std::thread([this] { service_server_.listen_after_bind(); });
    registry_thread_ = std::thread([this] { registry_server_.listen_after_bind(); });
  }
  ~StoredService() {
    vrelid::internal::DropIdleConnectionsForTest();
    service_.Stop();
    while (!service_server_.is_running() || !registry_server_.is_running()) {
      std::this_thread::yield();
    }
    service_server_.stop();
    registry_server_.stop();
    service_thread_.join();
    registry_thread_.join();
  }
  const std::string& URL() const { return url_; }
  Store& store() { return *store_; }

 private:
  static ServiceOptions options(size_t resident, size_t holdings_divisor) {
    ServiceOptions o;
    o.resident_body_bytes = resident;
    o.test_holdings_divisor = holdings_divisor;
    return o;
  }
  std::unique_ptr<Store> own_store_;
  Store* store_;
  std::shared_ptr<Registry> registry_;
  Service service_;
  std::unique_ptr<Routes> routes_;
  Listener service_server_, registry_server_;
  std::string url_;
  std::thread service_thread_, registry_thread_;
};

class ResidentBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    team_key_ = vrelid::GenerateKeypair().value();
    ann_ = member("ann");
    bob_ = member("bob");
    ok(*ann_, "POST", "/v1/agents/heartbeat", json::object());
    ok(*bob_, "POST", "/v1/agents/heartbeat", json::object());
  }

  std::shared_ptr<vrelid::Client> member(const std::string& alias) {
    auto key = vrelid::GenerateKeypair().value();
    auto cert = vrelid::SignTeamCertificate(team_key_.private_key, kTeamID,
                                            vrelid::ComputeDIDKey(key.public_key), "", "", alias,
                                            "local", "");
    EXPECT_TRUE(cert.has_value());
    certs_.push_back(std::make_unique<vrelid::TeamCertificate>(*cert));
    auto client = vrelid::Client::NewWithCertificate(stack_.URL() + "/api", key.private_key,
                                                     certs_.back().get());
    EXPECT_TRUE(client.has_value());
    return *client;
  }

  json ok(vrelid::Client& who, const std::string& method, const std::string& path,
          const ojson& body = nullptr) {
    auto resp = who.DoRaw(ctx_, method, path, "application/json", body.is_null() ? nullptr : &body);
    EXPECT_TRUE(resp.has_value());
    if (!resp) return {};
    EXPECT_EQ(resp->status, 200) << method << " " << path << ": " << resp->body;
    return json::parse(resp->body, nullptr, false);
  }

  // A body of about 1 KiB that names its number.
  // A body record damaged: replaced by `stored`, or gone when there is none; `says` is what the
  // error answered for it says.
  struct Damage {
    const char* name;
    std::optional<std::string> stored;
    const char* says;
  };
  void damage(const Damage& d, const std::string& table, const std::string& key) {
    Batch b;
    if (d.stored) {
      b.Put(table, key, *d.stored);
    } else {
      b.Erase(table, key);
    }
    ASSERT_TRUE(stack_.store().Commit(b).has_value());
  }

  static std::string bodyOf(int i) {
    return "message " + std::to_string(i) + std::string(1000, 'x');
  }

  StoredService stack_{4096};  // room for three or four bodies of each kind
  base::Context ctx_ = base::Context::Background();
  vrelid::Keypair team_key_;
  std::vector<std::unique_ptr<vrelid::TeamCertificate>> certs_;
  std::shared_ptr<vrelid::Client> ann_, bob_;
};

TEST_F(ResidentBodiesTest, MailEntriesAreReadBackWhole) {
  constexpr int kCount = 30;
  std::string conversation;
  for (int i = 0; i < kCount; ++i) {
    // Formatted, not `"s" + std::to_string(...)`: GCC 12 at -O3 warns falsely (-Wrestrict).
    ojson body{{"to_alias", "bob"}, {"subject", fmt::format("s{}", i)}, {"body", bodyOf(i)}};
    if (!conversation.empty()) body["conversation_id"] = conversation;
    conversation = ok(*ann_, "POST", "/v1/messages", body)["conversation_id"];
  }
  // Reading one acknowledged message renders it again with its read time, from the store.
  json inbox = ok(*bob_, "GET", "/v1/messages/inbox?limit=500");
  ASSERT_EQ(inbox["messages"].size(), static_cast<size_t>(kCount));
  std::string first_id = inbox["messages"][0]["message_id"];
  ok(*bob_, "POST", "/v1/messages/" + first_id + "/ack", json::object());
  // Twice: the second listing reads what the first let go.
  for (int round = 0; round < 2; ++round) {
    inbox = ok(*bob_, "GET", "/v1/messages/inbox?limit=500");
    std::set<std::string> bodies;
    for (const auto& m : inbox["messages"]) {
      bodies.insert(m.value("body", ""));
      EXPECT_EQ(m["read_at"].is_null(), m["message_id"] != first_id);
    }
    for (int i = 0; i < kCount; ++i) EXPECT_TRUE(bodies.contains(bodyOf(i))) << i;
  }
  json conv = ok(*ann_, "GET", "/v1/messages/conversations/" + conversation + "?limit=500");
  ASSERT_EQ(conv["messages"].size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(conv["messages"][i].value("body", ""), bodyOf(i));
}

TEST_F(ResidentBodiesTest, ChatMessagesAreReadBackWhole) {
  constexpr int kCount = 30;
  std::string session = ok(*ann_, "POST", "/v1/chat/sessions",
                           {{"to_aliases", {"bob"}}, {"message", bodyOf(0)}})["session_id"];
  for (int i = 1; i < kCount; ++i) {
    ok(*ann_, "POST", "/v1/chat/sessions/" + session + "/messages", {{"body", bodyOf(i)}});
  }
  for (int round = 0; round < 2; ++round) {
    json history = ok(*bob_, "GET", "/v1/chat/sessions/" + session + "/messages");
    ASSERT_EQ(history["messages"].size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(history["messages"][i].value("body", ""), bodyOf(i));
  }
  json pending = ok(*bob_, "GET", "/v1/chat/pending");
  ASSERT_EQ(pending["pending"].size(), 1u);
  EXPECT_EQ(pending["pending"][0].value("last_message", ""), bodyOf(kCount - 1));
}

// A message the store can no longer give back fails the read that needs it with an error naming
// the store and the message; nothing answers the message as empty or leaves it out of a page.
TEST_F(ResidentBodiesTest, AChatMessageTheStoreCannotGiveBackFailsItsRead) {
  const std::vector<Damage> cases = {
      {"not JSON", "{\"body\": \"cut", "other than a JSON object"},
      {"a list", "[1, 2]", "other than a JSON object"},
      {"gone", std::nullopt, "in its list but not its body"},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kCount = 30;
    std::string session = ok(*ann_, "POST", "/v1/chat/sessions",
                             {{"to_aliases", {"bob"}}, {"message", bodyOf(0)}})["session_id"];
    for (int i = 1; i < kCount; ++i) {
      ok(*ann_, "POST", "/v1/chat/sessions/" + session + "/messages", {{"body", bodyOf(i)}});
    }
    // The third message, long let go from memory.
    damage(c, "svc_chat_bodies", StoreKey({session, fmt::format("{:020}", 2)}));

    for (const std::string& path :
         {"/v1/chat/sessions/" + session + "/messages",
          "/v1/chat/sessions/" + session + "/messages?limit=28",
          "/v1/chat/sessions/" + session +
              "/stream?deadline=2000-01-01T00:00:00Z&after=2000-01-01T00:00:00Z"}) {
      SCOPED_TRACE(path);
      auto resp = bob_->DoRaw(ctx_, "GET", path, "application/json", nullptr);
      ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(resp->status, 500) << resp->body;
      EXPECT_NE(resp->body.find(c.says), std::string::npos) << resp->body;
      EXPECT_NE(resp->body.find("chat message 2 of session " + session), std::string::npos)
          << resp->body;
    }
    // The pages that do not reach it are still answered whole.
    json newest = ok(*bob_, "GET", "/v1/chat/sessions/" + session + "/messages?limit=27");
    ASSERT_EQ(newest["messages"].size(), 27u);
    EXPECT_EQ(newest["messages"][0].value("body", ""), bodyOf(3));

    // The pending list shows each session's last message: the last one, let go from memory by
    // the page above, damaged the same way.
    damage(c, "svc_chat_bodies", StoreKey({session, fmt::format("{:020}", kCount - 1)}));
    auto pending = bob_->DoRaw(ctx_, "GET", "/v1/chat/pending", "application/json", nullptr);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->status, 500) << pending->body;
    // (The sessions of earlier cases are damaged the same way: any of them may be named.)
    EXPECT_NE(pending->body.find(fmt::format("chat message {} of session ", kCount - 1)),
              std::string::npos)
        << pending->body;
  }
}

TEST_F(ResidentBodiesTest, TaskCommentsAreReadBackWhole) {
  constexpr int kCount = 30;
  std::string task = ok(*ann_, "POST", "/v1/tasks", {{"title", "t"}, {"priority", 1}})["task_ref"];
  for (int i = 0; i < kCount; ++i) {
    ok(*(i % 2 == 0 ? ann_ : bob_), "POST", "/v1/tasks/" + task + "/comments",
       {{"body", bodyOf(i)}});
  }
  for (int round = 0; round < 2; ++round) {
    json list = ok(*bob_, "GET", "/v1/tasks/" + task + "/comments?limit=100");
    ASSERT_EQ(list["comments"].size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(list["comments"][i].value("body", ""), bodyOf(i));
  }
  json shown = ok(*bob_, "GET", "/v1/tasks/" + task);
  ASSERT_FALSE(shown["comments"].empty());
  EXPECT_EQ(shown["comments"].back().value("body", ""), bodyOf(kCount - 1));
}

// Versions of the team's instructions keep their documents in the store: with room for a few,
// every version is still shown whole, and the active one follows each activation.
TEST_F(ResidentBodiesTest, VersionDocumentsAreReadBackWhole) {
  constexpr int kCount = 30;
  std::vector<std::string> ids;
  for (int i = 0; i < kCount; ++i) {
    std::string id = ok(*(i % 2 == 0 ? ann_ : bob_), "POST", "/v1/instructions",
                        {{"document", {{"body_md", bodyOf(i)}}}})["team_instructions_id"];
    ok(*ann_, "POST", "/v1/instructions/" + id + "/activate", json::object());
    EXPECT_EQ(ok(*bob_, "GET", "/v1/instructions/active")["document"].value("body_md", ""),
              bodyOf(i));
    ids.push_back(id);
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kCount; ++i) {
      json shown = ok(*bob_, "GET", "/v1/instructions/" + ids[i]);
      EXPECT_EQ(shown["document"].value("body_md", ""), bodyOf(i)) << i;
    }
  }
  // An older version activated again is the active document again.
  ok(*ann_, "POST", "/v1/instructions/" + ids[3] + "/activate", json::object());
  EXPECT_EQ(ok(*bob_, "GET", "/v1/instructions/active")["document"].value("body_md", ""),
            bodyOf(3));
  json roles =
      ok(*ann_, "POST", "/v1/roles",
         {{"bundle", {{"roles", {{"dev", {{"title", "Dev"}, {"playbook_md", "code"}}}}}}}});
  ok(*ann_, "POST", "/v1/roles/" + roles["team_roles_id"].get<std::string>() + "/activate",
     json::object());
  EXPECT_EQ(ok(*bob_, "GET", "/v1/roles/active")["roles"]["dev"].value("playbook_md", ""), "code");
}

// A comment or a version document the store can no longer give back fails the read that needs
// it with an error naming the store and the record, never an empty body or document.
TEST_F(ResidentBodiesTest, ACommentOrDocumentTheStoreCannotGiveBackFailsItsRead) {
  const std::vector<Damage> cases = {
      {"not JSON", "{\"body\": \"cut", "as something it cannot read"},
      {"gone", std::nullopt, "in its list but not its body"},
  };
  auto fails = [&](const std::string& method, const std::string& path, const ojson& body,
                   const std::string& names, const Damage& c) {
    SCOPED_TRACE(method + " " + path);
    auto resp =
        bob_->DoRaw(ctx_, method, path, "application/json", body.is_null() ? nullptr : &body);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 500) << resp->body;
    EXPECT_NE(resp->body.find(c.says), std::string::npos) << resp->body;
    EXPECT_NE(resp->body.find(names), std::string::npos) << resp->body;
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kCount = 30;
    json task = ok(*ann_, "POST", "/v1/tasks", {{"title", "t"}, {"priority", 1}});
    const std::string ref = task["task_ref"];
    for (int i = 0; i < kCount; ++i) {
      ok(*ann_, "POST", "/v1/tasks/" + ref + "/comments", {{"body", bodyOf(i)}});
    }
    // The last comment, shown by the task itself, let go from memory by the comments after it.
    const std::string comment_key =
        StoreKey({kTeamID, fmt::format("{:020}", task["task_number"].get<int64_t>()),
                  fmt::format("{:020}", kCount - 1)});
    ok(*bob_, "GET", "/v1/tasks/" + ref + "/comments?limit=10");  // the first ten, read in
    damage(c, "svc_task_comments", comment_key);
    const std::string names = "of task " + ref;
    fails("GET", "/v1/tasks/" + ref, nullptr, names, c);
    fails("GET", "/v1/tasks/" + ref + "/comments?limit=100", nullptr, names, c);
    // An update is made; only its answer, which shows the comments, fails.
    fails("PATCH", "/v1/tasks/" + ref, ojson{{"priority", 2}}, names, c);
    EXPECT_EQ(ok(*bob_, "GET", "/v1/tasks?limit=100")["tasks"].back().value("priority", 0), 2);
    // The pages that do not reach it are still answered whole.
    json first = ok(*bob_, "GET", "/v1/tasks/" + ref + "/comments?limit=10");
    ASSERT_EQ(first["comments"].size(), 10u);
    EXPECT_EQ(first["comments"][9].value("body", ""), bodyOf(9));

    // A version of the instructions and of the roles, let go from memory by the versions after.
    json v = ok(*ann_, "POST", "/v1/instructions", {{"document", {{"body_md", bodyOf(0)}}}});
    const std::string id = v["team_instructions_id"];
    ok(*ann_, "POST", "/v1/instructions/" + id + "/activate", json::object());
    json roles = ok(*ann_, "POST", "/v1/roles",
                    {{"bundle", {{"roles", {{"dev", {{"title", "Dev"}, {"playbook_md", "x"}}}}}}}});
    ok(*ann_, "POST", "/v1/roles/" + roles["team_roles_id"].get<std::string>() + "/activate",
       json::object());
    for (int i = 1; i < 10; ++i) {
      ok(*ann_, "POST", "/v1/instructions", {{"document", {{"body_md", bodyOf(i)}}}});
    }
    damage(c, "svc_version_bodies",
           StoreKey({kTeamID, "instructions", fmt::format("{:020}", v["version"].get<int64_t>())}));
    damage(c, "svc_version_bodies",
           StoreKey({kTeamID, "roles", fmt::format("{:020}", roles["version"].get<int64_t>())}));
    const std::string version_names =
        fmt::format("version {} of the team's instructions", v["version"].get<int64_t>());
    fails("GET", "/v1/instructions/active", nullptr, version_names, c);
    fails("GET", "/v1/instructions/" + id, nullptr, version_names, c);
    fails("GET", "/v1/roles/active", nullptr,
          fmt::format("version {} of the team's roles", roles["version"].get<int64_t>()), c);
  }
}

// A version an earlier stack stored with its document inside is moved, at load, to a version
// record and a document record, both in the same commit. One an older stack wrote back with an
// empty document, having read it without the document this stack keeps apart, keeps that
// document.
TEST(VersionStoreTest, AVersionStoredWithItsDocumentIsMovedAtLoad) {
  struct Case {
    const char* name;
    const char* content;                     // the member as the version record holds it
    std::optional<std::string> body_before;  // the document record already there
  };
  const Case cases[] = {
      {"the document inside", R"({"body_md": "kept", "format": "markdown"})", std::nullopt},
      {"an empty document over one kept apart", "null",
       R"({"body_md": "kept", "format": "markdown"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store::Open(StoreOptions{.data_dir = "", .ephemeral = true}).value();
    const std::string key = StoreKey({kTeamID, "instructions", "00000000000000000001"});
    Batch b;
    b.Put("svc_teams", kTeamID,
          R"({"id": "core:example.com", "did_key": "", "next_task_number": 1, )"
          R"("instructions": {"active_id": "v1", "updated_at": "", "drafts": [], )"
          R"("last_version": 1}})");
    b.Put("svc_versions", key,
          fmt::format(R"({{"id": "v1", "version": 1, "created_at": "", "created_by_alias": "ann", )"
                      R"("content": {}, "base_id": "", "was_active": true}})",
                      c.content));
    if (c.body_before) b.Put("svc_version_bodies", key, *c.body_before);
    ASSERT_TRUE(store->Commit(b).has_value());
    Service service(NewRegistry(), ServiceOptions{}, store.get());
    ASSERT_TRUE(service.Load().has_value());
    auto version = json::parse(store->Get("svc_versions", key).value().value());
    EXPECT_FALSE(version.contains("content")) << version.dump();
    EXPECT_EQ(version.value("id", ""), "v1");
    auto body = json::parse(store->Get("svc_version_bodies", key).value().value());
    EXPECT_EQ(body, json({{"body_md", "kept"}, {"format", "markdown"}}));
  }
}

// Members of one team whose keys outlive the service they talk to, so that a test can stop the
// service and start another over the same store.
class MailStoreTest : public ::testing::Test {
 protected:
  // Five unread messages from one sender to one recipient at most.
  static constexpr size_t kDivisor = 20000;

  void SetUp() override {
    team_key_ = vrelid::GenerateKeypair().value();
    for (const char* alias : {"ann", "bob", "cid"})
      keys_[alias] = vrelid::GenerateKeypair().value();
  }

  void start() {
    clients_.clear();
    stack_.reset();
    stack_ = std::make_unique<StoredService>(4096, store_.get(), kDivisor);
    for (const auto& [alias, key] : keys_) {
      auto cert = vrelid::SignTeamCertificate(team_key_.private_key, kTeamID,
                                              vrelid::ComputeDIDKey(key.public_key), "", "", alias,
                                              "local", "");
      ASSERT_TRUE(cert.has_value());
      certs_.push_back(std::make_unique<vrelid::TeamCertificate>(*cert));
      auto client = vrelid::Client::NewWithCertificate(stack_->URL() + "/api", key.private_key,
                                                       certs_.back().get());
      ASSERT_TRUE(client.has_value());
      clients_[alias] = *client;
    }
    for (const auto& [alias, key] : keys_)
      ok(alias, "POST", "/v1/agents/heartbeat", json::object());
  }

  // The status and body of one request.
  std::pair<int, json> call(const std::string& who, const std::string& method,
                            const std::string& path, const ojson& body = nullptr) {
    auto resp = clients_.at(who)->DoRaw(ctx_, method, path, "application/json",
                                        body.is_null() ? nullptr : &body);
    EXPECT_TRUE(resp.has_value());
    if (!resp) return {0, {}};
    return {resp->status, json::parse(resp->body, nullptr, false)};
  }
  json ok(const std::string& who, const std::string& method, const std::string& path,
          const ojson& body = nullptr) {
    auto [status, reply] = call(who, method, path, body);
    EXPECT_EQ(status, 200) << method << " " << path << ": " << reply.dump();
    return reply;
  }
  std::string send(const std::string& from, const std::string& to, const std::string& conv,
                   const std::string& text) {
    ojson body{{"to_alias", to}, {"subject", "about " + text}, {"body", text}};
    if (!conv.empty()) body["conversation_id"] = conv;
    return ok(from, "POST", "/v1/messages", body)["conversation_id"];
  }

  // What each member is shown of its mail: every listing and page a reader walks.
  json listings() {
    json out = json::object();
    for (const char* who : {"ann", "bob", "cid"}) {
      json& mine = out[who];
      mine["newest"] = ok(who, "GET", "/v1/messages/inbox?limit=500");
      mine["newest_unread"] = ok(who, "GET", "/v1/messages/inbox?limit=2&unread_only=true");
      std::string cursor;
      for (int page = 0; page < 10; ++page) {
        json got = ok(who, "GET",
                      "/v1/messages/inbox?order=oldest&limit=2" +
                          (cursor.empty() ? "" : "&cursor=" + cursor));
        mine["oldest"].push_back(got);
        if (!got.value("has_more", false)) break;
        cursor = got.value("next_cursor", "");
      }
      cursor.clear();
      for (int page = 0; page < 10; ++page) {
        json got = ok(who, "GET",
                      "/v1/conversations?limit=1" + (cursor.empty() ? "" : "&cursor=" + cursor));
        mine["conversations"].push_back(got);
        for (const auto& conv : got["conversations"]) {
          std::string id = conv["conversation_id"];
          std::string back;
          for (int p = 0; p < 10; ++p) {
            json msgs = ok(who, "GET",
                           "/v1/messages/conversations/" + id + "?limit=2" +
                               (back.empty() ? "" : "&cursor=" + back));
            mine["conversation " + id].push_back(msgs);
            if (!msgs.value("has_more", false)) break;
            back = msgs.value("next_cursor", "");
          }
        }
        if (!got.value("has_more", false)) break;
        cursor = got.value("next_cursor", "");
      }
    }
    return out;
  }

  std::unique_ptr<Store> store_ =
      Store::Open(StoreOptions{.data_dir = "", .ephemeral = true}).value();
  std::unique_ptr<StoredService> stack_;
  base::Context ctx_ = base::Context::Background();
  vrelid::Keypair team_key_;
  std::map<std::string, vrelid::Keypair> keys_;
  std::vector<std::unique_ptr<vrelid::TeamCertificate>> certs_;
  std::map<std::string, std::shared_ptr<vrelid::Client>> clients_;
};

// Rewrites the store's mail as an earlier stack kept it: message records and entries by
// position, conversations without their messages, and no index or count (it rebuilt them all
// at start).
void toEarlierLayout(Store& store) {
  Batch b;
  for (const char* table :
       {"svc_mail_to", "svc_mail_unread", "svc_mail_from", "svc_mail_ids", "svc_mail_conv_msgs",
        "svc_mail_conv_unread", "svc_mail_by_party", "svc_mail_held", "svc_mail_meta"}) {
    b.ErasePrefix(table, "");
  }
  auto strip = [&](const char* table, std::initializer_list<const char*> members) {
    ASSERT_TRUE(store
                    .Scan(table, "", "",
                          [&](std::string_view key, std::string_view value) {
                            json j = json::parse(value);
                            for (const char* m : members) j.erase(m);
                            b.Put(table, key, j.dump());
                            return true;
                          })
                    .has_value());
  };
  strip("svc_mail", {"position"});
  strip("svc_mail_conversations", {"count", "last"});
  ASSERT_TRUE(store.Commit(b).has_value());
}

// Mail an earlier stack stored is moved to the indexed layout at start: every listing reads as
// it did, and what each sender has unread still counts against its allowance.
TEST_F(MailStoreTest, MailOfTheEarlierLayoutReadsAsBeforeOnceMoved) {
  start();
  std::string a = send("ann", "bob", "", "a0");
  for (int i = 1; i < 4; ++i) send("ann", "bob", a, fmt::format("a{}", i));
  send("bob", "ann", a, "reply");
  std::string b = send("cid", "bob", "", "b0");
  send("cid", "bob", b, "b1");
  send("bob", "cid", b, "b2");
  send("ann", "cid", "", "c0");
  json inbox = ok("bob", "GET", "/v1/messages/inbox?limit=500");
  ASSERT_EQ(inbox["messages"].size(), 6u);
  ok("bob", "POST",
     "/v1/messages/" + inbox["messages"][0]["message_id"].get<std::string>() + "/ack",
     json::object());
  ok("ann", "POST",
     "/v1/messages/" +
         ok("ann", "GET", "/v1/messages/inbox")["messages"][0]["message_id"].get<std::string>() +
         "/ack",
     json::object());
  const json before = listings();

  for (int restart = 0; restart < 2; ++restart) {
    stack_.reset();
    // Moved on the first start; the second reads the moved store as it is.
    if (restart == 0) toEarlierLayout(*store_);
    start();
    EXPECT_EQ(listings(), before) << "start " << restart;
  }
  ASSERT_TRUE(store_->Get("svc_mail_meta", "layout").value().has_value());

  // Ann has three messages to bob unread: two more fit, the next is refused until bob reads.
  send("ann", "bob", a, "a4");
  send("ann", "bob", a, "a5");
  auto [status, refused] =
      call("ann", "POST", "/v1/messages", ojson{{"to_alias", "bob"}, {"body", "a6"}});
  EXPECT_EQ(status, 429) << refused.dump();
  json unread = ok("bob", "GET", "/v1/messages/inbox?limit=500&unread_only=true");
  ASSERT_EQ(unread["messages"].size(), 7u);  // five from ann, two from cid
  ok("bob", "POST",
     "/v1/messages/" + unread["messages"][0]["message_id"].get<std::string>() + "/ack",
     json::object());
  send("ann", "bob", a, "a6");
  json conv = ok("bob", "GET", "/v1/messages/conversations/" + a + "?limit=500");
  ASSERT_EQ(conv["messages"].size(), 8u);
  EXPECT_EQ(conv["messages"].back().value("body", ""), "a6");
  json convs = ok("bob", "GET", "/v1/conversations");
  ASSERT_EQ(convs["conversations"].size(), 2u);
  EXPECT_EQ(convs["conversations"][0].value("conversation_id", ""), a);
  EXPECT_EQ(convs["conversations"][0].value("unread_count", 0), 5);
}

// What an older stack, which keeps no mail indexes, does to a store this stack wrote: it adds a
// message after the last (record and listing entry, no position), marks `read` read, and writes
// the message's conversation back without the counts it does not know.
void olderStackWrites(Store& store, const std::string& read, bool add) {
  Batch b;
  std::string last_key, last, entry;
  ASSERT_TRUE(store
                  .ScanBack("svc_mail", "", "",
                            [&](std::string_view k, std::string_view v) {
                              last_key = std::string(k);
                              last = std::string(v);
                              return false;
                            })
                  .has_value());
  ASSERT_FALSE(last.empty());
  json m = json::parse(last);
  const std::string conv = m["conversation_id"];
  if (add) {
    const std::string key = fmt::format("{:020}", std::stoull(last_key) + 1);
    entry = store.Get("svc_mail_entries", last_key).value().value();
    json e = json::parse(entry);
    m["id"] = e["message_id"] = "from-the-older-stack";
    m["read_at"] = "";
    m.erase("position");
    e["body"] = "kept by the older stack";
    b.Put("svc_mail", key, m.dump());
    b.Put("svc_mail_entries", key, e.dump());
  }
  ASSERT_TRUE(store
                  .Scan("svc_mail", "", "",
                        [&](std::string_view k, std::string_view v) {
                          json r = json::parse(v);
                          if (r.value("id", "") != read) return true;
                          r["read_at"] = r["created_at"];
                          b.Put("svc_mail", k, r.dump());
                          return false;
                        })
                  .has_value());
  json c = json::parse(store.Get("svc_mail_conversations", conv).value().value());
  c.erase("count");
  c.erase("last");
  b.Put("svc_mail_conversations", conv, c.dump());
  ASSERT_TRUE(store.Commit(b).has_value());
}

// Mail an older stack wrote into a store this stack had indexed (it could open one left at the
// earlier schema version, or find mail past the recorded end) is indexed at start: its message
// is listed, in its conversation, what it marked read is read, and the next message sent takes
// the next place instead of overwriting it.
TEST_F(MailStoreTest, MailAnOlderStackWroteIsIndexedAtStartNotOverwritten) {
  struct Case {
    const char* name;
    bool earlier_version;  // the store left at the schema version an older stack opens
    bool added;            // the older stack added a message after the last indexed one
  };
  const Case cases[] = {
      {"a message, a read mark and a conversation, at the earlier version", true, true},
      {"a read mark and a conversation only, at the earlier version", true, false},
      {"a message past the recorded end", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("vrel-mail-older");
    const StoreOptions options{.data_dir = dir.Join("data")};
    stack_.reset();
    store_ = Store::Open(options).value();
    start();
    std::string a = send("ann", "bob", "", "a0");
    send("ann", "bob", a, "a1");
    send("cid", "bob", "", "b0");
    const std::string first =
        ok("bob", "GET", "/v1/messages/inbox?order=oldest&limit=1")["messages"][0]["message_id"];
    send("ann", "bob", a, "a2");
    stack_.reset();

    olderStackWrites(*store_, first, c.added);
    const std::string db = store_->Path();
    store_.reset();
    if (c.earlier_version) {
      sqlite3* h = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(h, "PRAGMA user_version = 1", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(h);
    }
    store_ = Store::Open(options).value();
    start();

    json unread = ok("bob", "GET", "/v1/messages/inbox?limit=500&unread_only=true");
    std::vector<std::string> bodies;
    for (const auto& m : unread["messages"]) bodies.push_back(m.value("body", ""));
    std::vector<std::string> want = {"a1", "b0", "a2"};
    if (c.added) want.push_back("kept by the older stack");
    EXPECT_EQ(bodies, want) << unread.dump();
    json convs = ok("bob", "GET", "/v1/conversations");
    ASSERT_FALSE(convs["conversations"].empty());
    EXPECT_EQ(convs["conversations"][0].value("conversation_id", ""), a);
    EXPECT_EQ(convs["conversations"][0].value("unread_count", 0), c.added ? 3 : 2);

    send("ann", "bob", a, "after");
    json conv = ok("bob", "GET", "/v1/messages/conversations/" + a + "?limit=500");
    bodies.clear();
    for (const auto& m : conv["messages"]) bodies.push_back(m.value("body", ""));
    want = {"a0", "a1", "a2"};
    if (c.added) want.push_back("kept by the older stack");
    want.push_back("after");
    EXPECT_EQ(bodies, want) << conv.dump();
    // Once indexed, a start reads the store as it is.
    const json before = listings();
    stack_.reset();
    start();
    EXPECT_EQ(listings(), before);
    stack_.reset();
  }
}

// Copies the store's first message (sequence number 0), read by its recipient, `n` times after
// it, filed where it is: a mailbox of thousands of read messages without sending each.
void fillWithReadCopies(Store& store, uint64_t n) {
  const std::string first = fmt::format("{:020}", 0);
  Batch b;
  std::vector<std::string> parties;
  ASSERT_TRUE(store
                  .Scan("svc_mail_to", "", "",
                        [&](std::string_view key, std::string_view) {
                          if (key.ends_with(first)) {
                            parties.emplace_back(key.substr(0, key.size() - first.size()));
                          }
                          return true;
                        })
                  .has_value());
  ASSERT_FALSE(parties.empty());
  std::optional<std::string> record = store.Get("svc_mail", first).value();
  std::optional<std::string> entry = store.Get("svc_mail_entries", first).value();
  ASSERT_TRUE(record && entry);
  ASSERT_NE(json::parse(*record).value("read_at", ""), "") << *record;
  for (uint64_t seq = 1; seq <= n; ++seq) {
    const std::string key = fmt::format("{:020}", seq);
    b.Put("svc_mail", key, *record);
    b.Put("svc_mail_entries", key, *entry);
    for (const std::string& p : parties) b.Put("svc_mail_to", p + key, "");
  }
  b.Put("svc_mail_meta", "next", std::to_string(n + 1));
  ASSERT_TRUE(store.Commit(b).has_value());
}

// Unread mail is listed through an index of its own: with thousands of messages read and three
// not, a page of unread mail from either end reads about what it lists, not the mail read.
TEST_F(MailStoreTest, AnUnreadPageReadsWhatItListsNotTheMailRead) {
  start();
  send("ann", "bob", "", "read long ago");
  std::string id = ok("bob", "GET", "/v1/messages/inbox")["messages"][0]["message_id"];
  ok("bob", "POST", "/v1/messages/" + id + "/ack", json::object());
  stack_.reset();
  ASSERT_NO_FATAL_FAILURE(fillWithReadCopies(*store_, 5000));
  start();
  for (const char* text : {"new 0", "new 1", "new 2"}) send("ann", "bob", "", text);

  auto bodies = [](const json& page) {
    std::vector<std::string> out;
    for (const auto& m : page["messages"]) out.push_back(m.value("body", ""));
    return out;
  };
  // Well under the 5,000 records a walk over the read mail would take.
  constexpr uint64_t kMostReads = 200;
  auto cost = [&](const std::string& path) {
    const uint64_t before = store_->Counters().reads;
    json page = ok("bob", "GET", path);
    const uint64_t reads = store_->Counters().reads - before;
    EXPECT_LT(reads, kMostReads) << path;
    return page;
  };
  const std::vector<std::string> all{"new 0", "new 1", "new 2"};
  json oldest = cost("/v1/messages/inbox?order=oldest&unread_only=true&limit=50");
  EXPECT_EQ(bodies(oldest), all);
  EXPECT_FALSE(oldest.value("has_more", true));
  json newest = cost("/v1/messages/inbox?unread_only=true&limit=50");
  EXPECT_EQ(bodies(newest), all);

  // Page by page, then again from where the last page ended: nothing new.
  json first = cost("/v1/messages/inbox?order=oldest&unread_only=true&limit=2");
  EXPECT_EQ(bodies(first), (std::vector<std::string>{"new 0", "new 1"}));
  ASSERT_TRUE(first.value("has_more", false));
  json second = cost("/v1/messages/inbox?order=oldest&unread_only=true&limit=2&cursor=" +
                     first["next_cursor"].get<std::string>());
  EXPECT_EQ(bodies(second), (std::vector<std::string>{"new 2"}));
  EXPECT_FALSE(second.value("has_more", true));
  json later = cost("/v1/messages/inbox?order=oldest&unread_only=true&limit=2&cursor=" +
                    second["next_cursor"].get<std::string>());
  EXPECT_TRUE(later["messages"].empty()) << later.dump();

  // Read meanwhile: passed over by the next look from the start.
  ok("bob", "POST",
     "/v1/messages/" + first["messages"][0]["message_id"].get<std::string>() + "/ack",
     json::object());
  EXPECT_EQ(bodies(cost("/v1/messages/inbox?order=oldest&unread_only=true&limit=50")),
            (std::vector<std::string>{"new 1", "new 2"}));
  // Every message, read or not, is still listed from the oldest.
  json everything = ok("bob", "GET", "/v1/messages/inbox?order=oldest&limit=500");
  ASSERT_FALSE(everything["messages"].empty());
  EXPECT_EQ(everything["messages"][0].value("body", ""), "read long ago");
  EXPECT_TRUE(everything.value("has_more", false));
}

// A send writes its record, its listing entry and the index entries the listings read: under
// the recipient's agent, not again under its key. Mail an earlier stack filed under the key as
// well leaves no entry behind there once read.
TEST_F(MailStoreTest, ASendWritesItsRecordAndTheIndexesListingsRead) {
  start();
  struct Case {
    const char* name;
    bool reply;  // in the conversation of the first, whose activity moves
    uint64_t most;
  };
  const Case cases[] = {
      {"a new conversation", false, 13},
      {"a reply", true, 15},
  };
  std::string conv = send("ann", "bob", "", "first");
  for (const Case& c : cases) {
    const StoreCounters before = store_->Counters();
    send("ann", "bob", c.reply ? conv : "", c.name);
    const StoreCounters after = store_->Counters();
    EXPECT_LE(after.writes - before.writes, c.most) << c.name;
    EXPECT_EQ(after.commits - before.commits, 1u) << c.name;
  }

  // Bob's unread mail filed under his key as well, as an earlier stack did.
  const std::string key = "k:" + vrelid::ComputeDIDKey(keys_.at("bob").public_key);
  json unread = ok("bob", "GET", "/v1/messages/inbox?unread_only=true&limit=50");
  ASSERT_EQ(unread["messages"].size(), 3u);
  const std::string seq = fmt::format("{:020}", 0);
  Batch b;
  b.Put("svc_mail_to", StoreKey({key, seq}), "");
  b.Put("svc_mail_unread", StoreKey({key, seq}), "");
  b.Put("svc_mail_conv_unread", StoreKey({conv, key, seq}), "");
  ASSERT_TRUE(store_->Commit(b).has_value());
  ok("bob", "POST",
     "/v1/messages/" + unread["messages"][0]["message_id"].get<std::string>() + "/ack",
     json::object());
  EXPECT_FALSE(store_->Get("svc_mail_unread", StoreKey({key, seq})).value().has_value());
  EXPECT_FALSE(store_->Get("svc_mail_conv_unread", StoreKey({conv, key, seq})).value());
  json convs = ok("bob", "GET", "/v1/conversations")["conversations"];
  ASSERT_EQ(convs.size(), 2u) << convs.dump();
  EXPECT_EQ(convs[0].value("conversation_id", ""), conv);
  for (const auto& c : convs) EXPECT_EQ(c.value("unread_count", -1), 1) << convs.dump();
}

// A mail record that cannot be read is answered as an error naming the store's table and key,
// and leaves the stack answering everything else.
TEST_F(MailStoreTest, ADamagedMailRecordIsNamedWhenRead) {
  start();
  std::string a = send("ann", "bob", "", "first");
  send("ann", "bob", a, "second");
  struct Case {
    const char* table;
    std::string key;
    std::string value;
    std::string path;
  };
  const std::string first = "00000000000000000000";
  const Case cases[] = {
      {"svc_mail", first, R"({"id": 5})", "/v1/messages/inbox"},
      {"svc_mail", first, std::string(300, '['), "/v1/messages/inbox"},
      {"svc_mail", first, R"({"id": "x", "kept_bytes": 1e300})", "/v1/messages/inbox"},
      {"svc_mail_entries", first, "", "/v1/messages/conversations/" + a},
      {"svc_mail_conversations", a, R"({"participants": "ann"})", "/v1/conversations"},
      {"svc_mail_conv_msgs", StoreKey({a, "00000000000000000001"}), "seven",
       "/v1/messages/conversations/" + a},
  };
  for (const Case& c : cases) {
    stack_.reset();
    std::optional<std::string> kept = store_->Get(c.table, c.key).value();
    Batch damage;
    if (c.value.empty()) {
      damage.Erase(c.table, c.key);
    } else {
      damage.Put(c.table, c.key, c.value);
    }
    ASSERT_TRUE(store_->Commit(damage).has_value());
    start();
    auto [status, reply] = call("bob", "GET", c.path);
    EXPECT_EQ(status, 500) << c.table << " " << reply.dump();
    std::string error = reply.dump();
    EXPECT_NE(error.find(c.table), std::string::npos) << error;
    EXPECT_NE(error.find(c.key.substr(0, 8)), std::string::npos) << error;
    // The rest of the stack still answers.
    ok("ann", "GET", "/v1/tasks");
    Batch repair;
    repair.Put(c.table, c.key, *kept);
    ASSERT_TRUE(store_->Commit(repair).has_value());
  }
}

// Writes `count` mails of the earlier layout after the `first` (records without their place in
// the conversation, conversations without counts): six agents writing in 40 conversations, every
// third mail read.
void writeEarlierMail(Store& store, uint64_t first, uint64_t count) {
  Batch b;
  auto agent = [](uint64_t n) {
    MailParty p;
    p.agent_id = fmt::format("agent-{}", n);
    p.team_id = kTeamID;
    p.alias = fmt::format("member{}", n);
    p.did_key = fmt::format("did:key:z6Mk{:040}", n);
    p.stable_id = n % 2 == 0 ? fmt::format("Stable{}", n) : "";
    return p;
  };
  for (uint64_t i = first; i < first + count; ++i) {
    const uint64_t c = i % 40, a = c % 6, to = (a + 1 + c / 6) % 6;
    MailRecord m;
    m.id = fmt::format("m{}", i);
    m.conversation_id = fmt::format("c{}", c);
    m.from = agent(i % 2 == 0 ? a : to);
    m.to = agent(i % 2 == 0 ? to : a);
    if (i % 3 == 0) m.read_at = "2026-01-01T00:00:00Z";
    m.kept_bytes = 10 + i % 7;
    json j = json::parse(MailRecordText(m));
    j.erase("position");
    b.Put("svc_mail", fmt::format("{:020}", i), j.dump());
    if (i == c) {
      MailConversationRecord conv;
      conv.id = m.conversation_id;
      conv.participants = {m.from, m.to};
      json cj = json::parse(MailConversationText(conv));
      cj.erase("count");
      cj.erase("last");
      b.Put("svc_mail_conversations", conv.id, cj.dump());
    }
  }
  ASSERT_TRUE(store.Commit(b).has_value());
}

// Every record of the mail tables, by table and key.
std::map<std::string, std::map<std::string, std::string>> mailTables(Store& store) {
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const char* table : {"svc_mail", "svc_mail_conversations", "svc_mail_to", "svc_mail_unread",
                            "svc_mail_ids", "svc_mail_conv_msgs", "svc_mail_conv_unread",
                            "svc_mail_by_party", "svc_mail_held", "svc_mail_meta"}) {
    auto& rows = out[table];
    EXPECT_TRUE(store
                    .Scan(table, "", "",
                          [&](std::string_view k, std::string_view v) {
                            rows.emplace(k, v);
                            return true;
                          })
                    .has_value());
  }
  return out;
}

// A move of more mail than one commit takes (conversations and counts going on from one commit
// to the next), and one stopped after some of it and resumed at start, leave the same records:
// each conversation listed once per party under its newest mail, positions and counts whole.
TEST(MailMoveTest, AMoveInManyCommitsOrResumedLeavesWhatOneMoveDoes) {
  constexpr uint64_t kMails = 20000, kStoppedAt = 7000;
  auto load = [](Store& store) {
    Service service(NewRegistry(), ServiceOptions{}, &store);
    ASSERT_TRUE(service.Load().has_value());
  };
  auto at_once = Store::Open(StoreOptions{.data_dir = "", .ephemeral = true}).value();
  writeEarlierMail(*at_once, 0, kMails);
  load(*at_once);
  const auto moved = mailTables(*at_once);

  auto resumed = Store::Open(StoreOptions{.data_dir = "", .ephemeral = true}).value();
  writeEarlierMail(*resumed, 0, kStoppedAt);
  load(*resumed);
  // What a stop after the commit that moved the first mails leaves: the rest not moved, and
  // the mark of how far the move got instead of the layout's.
  writeEarlierMail(*resumed, kStoppedAt, kMails - kStoppedAt);
  Batch b;
  b.ErasePrefix("svc_mail_meta", "");
  b.Put("svc_mail_meta", "moved_to", std::to_string(kStoppedAt));
  ASSERT_TRUE(resumed->Commit(b).has_value());
  load(*resumed);
  EXPECT_TRUE(mailTables(*resumed) == moved);

  // Each conversation under its newest mail, once for each party its agents are filed as.
  std::set<std::string> listed;
  for (uint64_t c = 0; c < 40; ++c) {
    const uint64_t a = c % 6, to = (a + 1 + c / 6) % 6;
    const std::string newest = fmt::format("{:020}", kMails - 40 + c);
    for (uint64_t agent : {a, to}) {
      listed.insert(StoreKey({fmt::format("a:agent-{}", agent), newest}));
      if (agent % 2 == 0) listed.insert(StoreKey({fmt::format("s:stable{}", agent), newest}));
    }
  }
  std::set<std::string> keys;
  for (const auto& [key, conv] : moved.at("svc_mail_by_party")) keys.insert(key);
  EXPECT_EQ(keys, listed);
  const json last = json::parse(moved.at("svc_mail").at(fmt::format("{:020}", kMails - 1)));
  EXPECT_EQ(last.value("position", 0u), kMails / 40 - 1);
  const json conv = json::parse(moved.at("svc_mail_conversations").at("c39"));
  EXPECT_EQ(conv.value("count", 0u), kMails / 40);
  EXPECT_EQ(conv.value("last", 0u), kMails - 1);
  // Filed under each recipient's agent, and under its stable id when it has one.
  size_t filed = 0;
  for (uint64_t i = 0; i < kMails; ++i) {
    const uint64_t c = i % 40, a = c % 6, to = (a + 1 + c / 6) % 6;
    filed += (i % 2 == 0 ? to : a) % 2 == 0 ? 2 : 1;
  }
  EXPECT_EQ(moved.at("svc_mail_to").size(), filed);
  EXPECT_EQ(moved.at("svc_mail_meta").at("next"), std::to_string(kMails));
}

}  // namespace
}  // namespace resident_bodies_test
}  // namespace stack
