// The registry over the store: what it records is read back by a registry started on the same
// store, and a write the store refuses leaves memory as the store has it and stops the registry.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "stack/registry.h"
#include "stack/registry_state.h"
#include "stack/store.h"
#include "tests/support/temp_dir.h"

namespace stack {
namespace {

constexpr char kTeamKey[] = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";

// Answers the registry's health route, as a request would reach it.
int health(Registry& r) {
  httplib::Request req;
  httplib::Response res;
  Call c{req, res, "/health", {}, {}};
  r.Serve(c, &RegistryHandlers::health);
  return res.status;
}

TEST(RegistryStoreTest, RecordsSurviveAndAFailedWriteIsUndone) {
  testsupport::TempDir dir("vrel-registry-store");
  StoreOptions o{.data_dir = dir.Join("data")};
  std::string failed;
  {
    auto store = Store::Open(o);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    Registry r;
    r.AttachStore(store->get(), [&](const base::Error& e) { failed = e.Message(); });
    ASSERT_TRUE(r.Load().has_value());
    r.AddHostedTeam("kept:example.com", kTeamKey);
    ASSERT_TRUE(r.TeamKey("kept:example.com").has_value());
    EXPECT_EQ(failed, "");

    // The store refuses the next team: memory goes back to what the store holds, and the
    // registry answers nothing more.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((*store)->Path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON records "
                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    r.AddHostedTeam("lost:example.com", kTeamKey);
    EXPECT_FALSE(r.TeamKey("lost:example.com").has_value());
    EXPECT_NE(failed.find("disk full"), std::string::npos) << failed;
    EXPECT_NE(failed.find("the store stack.db"), std::string::npos) << failed;
    EXPECT_EQ(health(r), 503);
    ASSERT_EQ(sqlite3_open((*store)->Path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto store = Store::Open(o);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  Registry again;
  again.AttachStore(store->get(), nullptr);
  ASSERT_TRUE(again.Load().has_value());
  EXPECT_EQ(again.TeamKey("kept:example.com"), std::optional<std::string>(kTeamKey));
  EXPECT_FALSE(again.TeamKey("lost:example.com").has_value());
  EXPECT_EQ(health(again), 200);
}

// A record the registry cannot read stops the load, naming the store and the record: a member
// of the wrong type, a number that does not fit (never converted), a list that is one value.
TEST(RegistryStoreTest, AnUnreadableRecordStopsTheLoad) {
  const std::string team =
      std::string(R"({"team_id": "t:example.com", "domain": "example.com", "name": "t", )") +
      R"("name_key": "t", "display_name": "T", "team_did_key": ")" + kTeamKey +
      R"(", "visibility": "private", "created_at": "2026-01-01T00:00:00Z"})";
  auto certificate = [](const std::string& order) {
    return R"({"team_domain": "example.com", "team_name_key": "t", "certificate_id": "c1", )"
           R"("team_id": "t:example.com", "member_did_key": "k", "member_did_vrel": "", )"
           R"("member_address": "", "alias": "a", "identity_scope": "local", "issued_at": "", )"
           R"("revoked_at": "", "header": "", "renews": "", "order": )" +
           order + "}";
  };
  auto identity = [](const std::string& created, const std::string& log) {
    return R"({"did_vrel": "did:vrel:x", "current_did_key": "k", "updated_at_ns": 0, )"
           R"("encryption_key": null, "network": "", "created_at_ns": )" +
           created + R"(, "log": )" + log + "}";
  };
  struct Case {
    std::string table, key, value, says;
  };
  const std::vector<Case> cases = {
      {"registry_teams", StoreKey({"example.com", "t"}), R"({"team_id": 5})", "team_id"},
      {"registry_certificates", "c-big", certificate("1e300"), "order"},
      {"registry_certificates", "c-neg", certificate("-1"), "order"},
      {"registry_certificates", "c-text", certificate(R"("1")"), "order"},
      {"registry_identities", "i-time", identity("1e300", "[]"), "created_at_ns"},
      {"registry_identities", "i-log", identity("0", R"("x")"), "log"},
      {"registry_identities", "i-deep", std::string(100000, '[') + std::string(100000, ']'),
       "nesting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto store = Store::Open(StoreOptions{.data_dir = "", .ephemeral = true});
    ASSERT_TRUE(store.has_value());
    Batch b;
    if (c.table == "registry_certificates") b.Put("registry_teams", "team", team);
    b.Put(c.table, c.key, c.value);
    ASSERT_TRUE((*store)->Commit(b).has_value());
    Registry r;
    r.AttachStore(store->get(), nullptr);
    auto loaded = r.Load();
    ASSERT_FALSE(loaded.has_value());
    const std::string& text = loaded.error().Message();
    EXPECT_NE(text.find(c.table + " " + base::Quote(c.key)), std::string::npos) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
  // The same team and certificate with an order that fits load.
  auto store = Store::Open(StoreOptions{.data_dir = "", .ephemeral = true});
  ASSERT_TRUE(store.has_value());
  Batch b;
  b.Put("registry_teams", "team", team);
  b.Put("registry_certificates", "c", certificate("7"));
  ASSERT_TRUE((*store)->Commit(b).has_value());
  Registry r;
  r.AttachStore(store->get(), nullptr);
  auto loaded = r.Load();
  EXPECT_TRUE(loaded.has_value()) << loaded.error().Message();
}

// A namespace stored before records kept the network charged for them still loads, charged to
// no caller's network.
TEST(RegistryStoreTest, ANamespaceStoredWithoutItsNetworkLoads) {
  auto store = Store::Open(StoreOptions{.data_dir = "", .ephemeral = true});
  ASSERT_TRUE(store.has_value());
  Batch b;
  b.Put("registry_namespaces", "old.example",
        std::string(R"({"id": "ns_1", "domain": "old.example", "controller_did": ")") + kTeamKey +
            R"(", "default_delivery_origin": "", "created_at": "2026-01-01T00:00:00Z", )"
            R"("last_verified_at": "2026-01-01T00:00:00Z"})");
  ASSERT_TRUE((*store)->Commit(b).has_value());
  Registry r;
  r.AttachStore(store->get(), nullptr);
  auto loaded = r.Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(r.NamespaceController("old.example"), std::optional<std::string>(kTeamKey));
}

}  // namespace
}  // namespace stack
