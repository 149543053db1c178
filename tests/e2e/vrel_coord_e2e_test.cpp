// `vrel work` and `vrel lock` end to end: two agents of one team on vrel-stack, and a service
// that only lists locks.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/json.h"
#include "tests/e2e/session.h"
#include "tests/support/recording_server.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_coord_e2e {
namespace {

using json = nlohmann::json;

class VrelCoordE2ETest : public e2e::TwoAgentSession {};

TEST_F(VrelCoordE2ETest, EmptyWorkLists) {
  struct Case {
    std::string kind;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"ready", "No ready work.\n"},
                                         {"active", "No active work.\n"},
                                         {"blocked", "No blocked work.\n"}}) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(ok(alice_, {"work", c.kind}), c.text);
    EXPECT_EQ(json::parse(ok(alice_, {"work", c.kind, "--json"})),
              json({{"kind", c.kind}, {"items", json::array()}}));
  }
}

TEST_F(VrelCoordE2ETest, WorkListsFollowClaimsAndDependencies) {
  ok(alice_, {"task", "create", "--title", "One"});  // default-1
  ok(alice_, {"task", "create", "--title", "Two", "--priority", "3", "--type", "bug"});  // -2
  ok(alice_, {"task", "create", "--title", "Three"});                    // default-3
  ok(alice_, {"task", "create", "--title", "Four", "--priority", "1"});  // default-4
  ok(alice_, {"task", "dep", "add", "default-3", "default-1"});
  ok(bob_, {"task", "update", "default-1", "--status", "in_progress"});
  ok(alice_, {"task", "update", "default-4", "--status", "in_progress"});

  // Each agent keeps its own claim in view and loses the other's.
  EXPECT_EQ(ok(alice_, {"work", "ready"}),
            "Ready work (2):\n\n"
            "1. [\u25cb P3] [bug] default-2: Two\n"
            "2. [\u25cf P1] [task] default-4: Four\n");
  EXPECT_EQ(ok(bob_, {"work", "ready"}),
            "Ready work (2):\n\n"
            "1. [\u25cf P2] [task] default-1: One\n"
            "2. [\u25cb P3] [bug] default-2: Two\n");
  json ready = json::parse(ok(bob_, {"work", "ready", "--json"}));
  EXPECT_EQ(ready["kind"], "ready");
  ASSERT_EQ(ready["items"].size(), 2u);
  EXPECT_EQ(ready["items"][0], json({{"task_ref", "default-1"},
                                     {"title", "One"},
                                     {"task_type", "task"},
                                     {"priority", 2},
                                     {"status", "in_progress"}}));

  EXPECT_EQ(ok(alice_, {"work", "blocked"}),
            "Blocked work (1):\n\n1. [\u25cf P2] [task] default-3: Three\n");
  // Blocked items carry no status.
  EXPECT_EQ(json::parse(ok(alice_, {"work", "blocked", "--json"})),
            json({{"kind", "blocked"},
                  {"items",
                   {{{"task_ref", "default-3"},
                     {"title", "Three"},
                     {"task_type", "task"},
                     {"priority", 2}}}}}));

  // Active work across the team: one group (no origin known), priority before ref.
  EXPECT_EQ(ok(bob_, {"work", "active"}),
            "Active work (2):\n\n"
            "## (unknown repo)\n"
            "  default-4  P1  [task] Four  alice\n"
            "  default-1  P2  [task] One  bob\n");
  json active = json::parse(ok(bob_, {"work", "active", "--json"}));
  ASSERT_EQ(active["items"].size(), 2u);
  EXPECT_EQ(active["items"][0]["task_ref"], "default-4");
  EXPECT_EQ(active["items"][0]["owner_alias"], "alice");
  EXPECT_EQ(active["items"][0]["status"], "in_progress");
  EXPECT_TRUE(active["items"][0].contains("claimed_at"));
  EXPECT_FALSE(active["items"][0].contains("branch"));
}

TEST_F(VrelCoordE2ETest, LockLifecycleBetweenTwoAgents) {
  EXPECT_EQ(ok(alice_, {"lock", "list"}), "No active locks.\n");
  EXPECT_EQ(ok(alice_, {"lock", "acquire", "--resource-key", "build/cache"}),
            "Locked build/cache\n");
  EXPECT_EQ(ok(alice_, {"lock", "acquire", "--resource-key", "build/out", "--ttl-seconds", "90"}),
            "Locked build/out\n");
  json docs = json::parse(ok(bob_, {"lock", "acquire", "--resource-key", "docs", "--json"}));
  EXPECT_EQ(docs["status"], "acquired");
  EXPECT_EQ(docs["resource_key"], "docs");
  EXPECT_EQ(docs["holder_alias"], "bob");

  // A lock another agent holds.
  auto held = bob({"lock", "acquire", "--resource-key", "build/cache"});
  EXPECT_EQ(held.code, 1);
  EXPECT_EQ(held.err, "telvo: reservation held by alice\n");
  EXPECT_EQ(held.out, "");
  auto foreign = bob({"lock", "release", "--resource-key", "build/cache"});
  EXPECT_EQ(foreign.code, 1);
  EXPECT_NE(foreign.err.find("telvo: http 409"), std::string::npos) << foreign.err;

  std::string all = ok(bob_, {"lock", "list"});
  EXPECT_NE(all.find("- build/cache \u2014 alice (expires in "), std::string::npos) << all;
  EXPECT_NE(all.find("- docs \u2014 bob (expires in "), std::string::npos) << all;
  EXPECT_EQ(ok(bob_, {"lock", "list", "--mine", "--prefix", "docs"}).rfind("- docs \u2014 bob", 0),
            0u);
  json mine = json::parse(ok(alice_, {"lock", "list", "--mine", "--json"}));
  ASSERT_EQ(mine["reservations"].size(), 2u);
  for (const auto& r : mine["reservations"]) EXPECT_EQ(r["holder_alias"], "alice");
  EXPECT_EQ(
      json::parse(ok(alice_, {"lock", "list", "--prefix", "build/", "--json"}))["reservations"]
          .size(),
      2u);

  // A time-to-live of 0 is left out, so the service applies its own (it refuses 0 outright).
  std::string renewed =
      ok(alice_, {"lock", "renew", "--resource-key", "build/out", "--ttl-seconds", "0"});
  EXPECT_TRUE(renewed == "Renewed build/out (expires in 1h)\n" ||
              renewed == "Renewed build/out (expires in 59m59s)\n")
      << renewed;
  json renew_json =
      json::parse(ok(alice_, {"lock", "renew", "--resource-key", "build/out", "--json"}));
  EXPECT_EQ(renew_json["status"], "renewed");
  EXPECT_TRUE(renew_json.contains("expires_at"));

  EXPECT_EQ(ok(bob_, {"lock", "release", "--resource-key", "docs"}), "Released docs\n");
  EXPECT_EQ(ok(alice_, {"lock", "revoke", "--prefix", "build/"}), "Revoked 2 lock(s)\n");
  EXPECT_EQ(json::parse(ok(alice_, {"lock", "revoke", "--json"})),
            json({{"revoked_count", 0}, {"revoked_keys", json::array()}}));
  EXPECT_EQ(ok(bob_, {"lock", "list"}), "No active locks.\n");
}

// Locks end when their time runs out, and only then: a renewed lock outlives the time it was
// first taken for, and a key released and taken again is not dropped at its first holder's time.
TEST_F(VrelCoordE2ETest, LocksExpireAtTheirLatestTime) {
  // Each first time leaves room for the one command that follows on a loaded machine.
  ok(alice_, {"lock", "acquire", "--resource-key", "renewed", "--ttl-seconds", "20"});
  ok(alice_, {"lock", "renew", "--resource-key", "renewed", "--ttl-seconds", "3600"});
  ok(alice_, {"lock", "acquire", "--resource-key", "again", "--ttl-seconds", "20"});
  ok(alice_, {"lock", "release", "--resource-key", "again"});
  EXPECT_EQ(ok(bob_, {"lock", "acquire", "--resource-key", "again", "--ttl-seconds", "3600"}),
            "Locked again\n");
  // Taken last: once it is gone, the first times of the others have passed too.
  ok(alice_, {"lock", "acquire", "--resource-key", "short", "--ttl-seconds", "20"});
  auto keys = [&] {
    std::set<std::string> out;
    json list = json::parse(ok(bob_, {"lock", "list", "--json"}));
    for (const auto& r : list["reservations"]) out.insert(r["resource_key"].get<std::string>());
    return out;
  };
  // Polled: the machine may be slow, and the locks' time is the service's clock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (keys().contains("short") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(keys(), (std::set<std::string>{"again", "renewed"}));
  EXPECT_EQ(ok(bob_, {"lock", "acquire", "--resource-key", "short"}), "Locked short\n");
  auto taken = alice({"lock", "acquire", "--resource-key", "again"});
  EXPECT_EQ(taken.code, 1);
  EXPECT_EQ(taken.err, "telvo: reservation held by bob\n");
}

TEST_F(VrelCoordE2ETest, MissingResourceKeyIsRefusedBeforeAnyCall) {
  testsupport::RecordingServer server;
  for (const std::string op : {"acquire", "renew", "release"}) {
    SCOPED_TRACE(op);
    auto r = run(alice_, {"lock", op}, {{"TELVO_URL", server.URL()}});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "missing required flag: --resource-key\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(server.Seen().empty());
}

// A service that only lists locks answers the other calls with 404 or 405.
TEST_F(VrelCoordE2ETest, BackendWithoutMutatingLockCalls) {
  testsupport::RecordingServer server;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string unsupported =
      " is not supported by the current backend; only `vrel lock list` is currently available\n";
  std::vector<Case> cases = {
      {{"lock", "acquire", "--resource-key", "k"}, 405, "lock acquire" + unsupported},
      {{"lock", "renew", "--resource-key", "k"}, 404, "lock renew" + unsupported},
      {{"lock", "release", "--resource-key", "k"}, 405, "lock release" + unsupported},
      {{"lock", "revoke"}, 405, "lock revoke" + unsupported},
      // Listing keeps the service's own error.
      {{"lock", "list"}, 404, "telvo: http 404: not here\n"},
      // Other refusals pass through unchanged.
      {{"lock", "acquire", "--resource-key", "k"}, 500, "telvo: http 500: not here\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + std::to_string(c.status));
    server.Respond([&](const httplib::Request& req, httplib::Response& res) {
      // The base-URL probe must find an API here.
      if (req.path == "/v1/agents/heartbeat") return res.set_content("{}", "application/json");
      res.status = c.status;
      res.set_content("not here", "text/plain");
    });
    auto r = run(alice_, c.args, {{"TELVO_URL", server.URL()}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The time-to-live 0 is not sent; any other value is, unchecked.
  server.RespondJSON(200, R"({"status":"acquired","resource_key":"k"})");
  EXPECT_EQ(run(alice_, {"lock", "acquire", "--resource-key", "k", "--ttl-seconds", "0"},
                {{"TELVO_URL", server.URL()}})
                .out,
            "Locked k\n");
  EXPECT_EQ(json::parse(server.Last().body), json({{"resource_key", "k"}}));
  run(alice_, {"lock", "acquire", "--resource-key", " k ", "--ttl-seconds", "-5"},
      {{"TELVO_URL", server.URL()}});
  EXPECT_EQ(json::parse(server.Last().body), json({{"resource_key", " k "}, {"ttl_seconds", -5}}));
}

}  // namespace
}  // namespace vrel_coord_e2e
