// The registry over the store: what it records is read back by a registry started on the same
// store, and a write the store refuses leaves memory as the store has it and stops the registry.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <string>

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
    EXPECT_NE(failed.find((*store)->Path()), std::string::npos) << failed;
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

// A record the registry cannot read stops the load, naming the store and the record.
TEST(RegistryStoreTest, AnUnreadableRecordStopsTheLoad) {
  auto store = Store::Open(StoreOptions{.data_dir = "", .ephemeral = true});
  ASSERT_TRUE(store.has_value());
  Batch b;
  b.Put("registry_teams", StoreKey({"example.com", "t"}), R"({"team_id": 5})");
  ASSERT_TRUE((*store)->Commit(b).has_value());
  Registry r;
  r.AttachStore(store->get(), nullptr);
  auto loaded = r.Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().Message().find("registry_teams"), std::string::npos)
      << loaded.error().Message();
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
