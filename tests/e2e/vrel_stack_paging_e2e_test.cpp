// Long listings of the local stack come in pages (lock list, the team's status), the commands
// follow every page, and chat sessions read through by all their members are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "clientsetup/client.h"
#include "telvo/client.h"
#include "tests/e2e/two_clients.h"
#include "vrelid/http/http_errors.h"

namespace vrel_stack_paging_e2e {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

class StackPagingTest : public e2e::TwoClientSession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartWith({"--chat-session-idle-seconds", "0"}));
  }

  void acquire(telvo::Client& c, const std::string& key) {
    auto r = c.ReservationAcquire(ctx_, {key, 3600, ""});
    ASSERT_TRUE(r.has_value()) << key << ": " << r.error().Message();
  }

  static std::vector<std::string> keysOf(const std::vector<telvo::ReservationView>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.resource_key);
    return out;
  }

  static std::vector<std::string> numbered(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  }
};

TEST_F(StackPagingTest, LockListPagesAtTheirBoundaries) {
  struct Case {
    int locks;
    std::vector<size_t> pages;  // entries of each page, limit 3
  };
  for (const Case& tc : std::vector<Case>{{0, {0}}, {3, {3}}, {4, {3, 1}}, {7, {3, 3, 1}}}) {
    SCOPED_TRACE("locks " + std::to_string(tc.locks));
    const std::string prefix = "n" + std::to_string(tc.locks) + "/";
    for (const auto& key : numbered(prefix, tc.locks)) ASSERT_NO_FATAL_FAILURE(acquire(*bob_, key));
    std::vector<std::string> seen;
    std::vector<size_t> sizes;
    std::string cursor;
    for (;;) {
      auto page = alice_->ReservationListPage(ctx_, prefix, cursor, 3);
      ASSERT_TRUE(page.has_value()) << page.error().Message();
      sizes.push_back(page->reservations.size());
      for (const auto& k : keysOf(page->reservations)) seen.push_back(k);
      EXPECT_EQ(page->has_more, !page->next_cursor.empty());
      if (!page->has_more) break;
      ASSERT_LT(sizes.size(), 10u);
      cursor = page->next_cursor;
    }
    EXPECT_EQ(sizes, tc.pages);
    EXPECT_EQ(seen, numbered(prefix, tc.locks));
    EXPECT_EQ(keysOf(alice_->ReservationList(ctx_, prefix).value().reservations), seen);
  }
}

// The holder filters page through that holder's locks only, every one once, and every page
// counts what the filters match in all, whoever else holds locks between them.
TEST_F(StackPagingTest, HolderFiltersPageAndCountOnlyThatHoldersLocks) {
  std::vector<std::string> alices, bobs;
  for (int i = 0; i < 7; ++i) {
    const std::string a = "h/" + std::to_string(i) + "a", b = "h/" + std::to_string(i) + "b";
    ASSERT_NO_FATAL_FAILURE(acquire(*alice_, a));
    ASSERT_NO_FATAL_FAILURE(acquire(*bob_, b));
    alices.push_back(a);
    bobs.push_back(b);
  }
  ASSERT_NO_FATAL_FAILURE(acquire(*bob_, "other"));
  const auto alice_id = alice_->ReservationListFirst(ctx_, {"h/0a", "", ""}, 1)
                            .value()
                            .reservations.at(0)
                            .holder_agent_id;
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const std::vector<std::string> bobs_under_h = bobs;
  bobs.push_back("other");
  for (const Case& tc : std::vector<Case>{
           {"holder_alias=alice", alices},
           {"holder_alias=bob", bobs},
           {"holder_alias=bob&prefix=h/", bobs_under_h},
           {"holder_alias=bob&prefix=h/6", {"h/6b"}},
           {"holder_agent_id=" + alice_id, alices},
           {"holder_agent_id=" + alice_id + "&holder_alias=alice", alices},
           {"holder_agent_id=" + alice_id + "&holder_alias=bob", {}},
           {"holder_alias=ALICE", {}},  // compared exactly, as `lock list --mine` compares
           {"holder_agent_id=nobody", {}},
           {"prefix=h/",
            [&] {
              std::vector<std::string> all;
              for (size_t i = 0; i < alices.size(); ++i) {
                all.push_back(alices[i]);
                all.push_back(bobs_under_h[i]);
              }
              return all;
            }()},
       }) {
    SCOPED_TRACE(tc.query);
    std::vector<std::string> seen;
    std::string cursor;
    for (int pages = 0;; ++pages) {
      ASSERT_LT(pages, 20);
      json page;
      std::string path = "/v1/reservations?limit=3&" + tc.query;
      if (!cursor.empty()) path += "&cursor=" + cursor;
      auto r = (*bob_)->Get(ctx_, path, &page);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_LE(page["reservations"].size(), 3u);
      for (const auto& v : page["reservations"]) seen.push_back(v["resource_key"]);
      EXPECT_EQ(page["total"], tc.want.size());
      if (!page.value("has_more", false)) break;
      cursor = page["next_cursor"].get<std::string>();
    }
    EXPECT_EQ(seen, tc.want);
  }
  EXPECT_EQ(alice_->ReservationListFirst(ctx_, {}, 2).value().total, 15);
}

TEST_F(StackPagingTest, PageAfterARemovedLockStartsAfterIt) {
  for (const auto& key : numbered("k", 5)) ASSERT_NO_FATAL_FAILURE(acquire(*bob_, key));
  auto first = alice_->ReservationListPage(ctx_, "k", "", 2).value();
  EXPECT_EQ(keysOf(first.reservations), (std::vector<std::string>{"k0", "k1"}));
  // The lock the cursor names and the one after it go before the next page is read.
  ASSERT_TRUE(bob_->ReservationRelease(ctx_, {"k1"}).has_value());
  ASSERT_TRUE(bob_->ReservationRelease(ctx_, {"k2"}).has_value());
  auto next = alice_->ReservationListPage(ctx_, "k", first.next_cursor, 2).value();
  EXPECT_EQ(keysOf(next.reservations), (std::vector<std::string>{"k3", "k4"}));
  EXPECT_FALSE(next.has_more);

  for (const char* path :
       {"/v1/reservations?cursor=%25%25", "/v1/status?cursor=eA", "/v1/reservations?limit=-1"}) {
    json ignored;
    auto bad = (*alice_)->Get(ctx_, path, &ignored);
    ASSERT_FALSE(bad.has_value()) << path;
    EXPECT_EQ(vrelid::HTTPStatusCode(bad.error()), 422) << path;
  }
}

// Each page of the status holds at most `limit` rows (a workspace row with its own claims and
// locks, a claim, a lock), and the pages joined give what one page gives: every row, every
// claim, every lock, in order. A claim row names its holder without copying the holder's profile.
TEST_F(StackPagingTest, StatusPagesJoinToTheWholeStatus) {
  telvo::TaskCreateRequest req;
  req.title = "claimed";
  auto task = alice_->TaskCreate(ctx_, req).value();
  telvo::TaskUpdateRequest claim;
  claim.status = "in_progress";
  ASSERT_TRUE(bob_->TaskUpdate(ctx_, task.task_ref, claim).has_value());
  for (const auto& key : numbered("s", 4)) ASSERT_NO_FATAL_FAILURE(acquire(*alice_, key));
  telvo::PatchCurrentWorkspaceRequest named;
  named.human_name = "Bob Builder";
  ASSERT_TRUE(bob_->PatchCurrentWorkspace(ctx_, named).has_value());

  auto whole = alice_->CoordinationStatusPage(ctx_, "", "", 0).value();
  ASSERT_FALSE(whole.has_more);
  ASSERT_EQ(whole.agents.size(), 2u);
  ASSERT_EQ(whole.claims.size(), 1u);
  ASSERT_EQ(whole.locks.size(), 4u);
  EXPECT_EQ(whole.agents[1].human_name, "Bob Builder");
  EXPECT_EQ(whole.agents[1].claims.size(), 1u);
  EXPECT_EQ(whole.claims[0].alias, "bob");
  EXPECT_EQ(whole.claims[0].human_name, "");
  const ojson whole_json = telvo::ToJSON(whole);

  for (int limit = 1; limit <= 8; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::vector<ojson> agents, claims, locks;
    std::string cursor;
    for (int pages = 0;; ++pages) {
      ASSERT_LT(pages, 20);
      auto page = alice_->CoordinationStatusPage(ctx_, "", cursor, limit);
      ASSERT_TRUE(page.has_value()) << page.error().Message();
      size_t rows = page->agents.size() + page->claims.size() + page->locks.size();
      EXPECT_LE(rows, static_cast<size_t>(limit));
      EXPECT_GT(rows, 0u);
      ojson j = telvo::ToJSON(*page);
      for (auto& a : j["agents"]) agents.push_back(a);
      for (auto& c : j["claims"]) claims.push_back(c);
      if (j.contains("locks")) {
        for (auto& l : j["locks"]) locks.push_back(l);
      }
      if (!page->has_more) break;
      cursor = page->next_cursor;
    }
    auto ttlFree = [](std::vector<ojson> list) {
      for (auto& l : list) l.erase("ttl_remaining_seconds");
      return list;
    };
    EXPECT_EQ(ojson(claims), whole_json["claims"]);
    EXPECT_EQ(ojson(ttlFree(locks)), ojson(ttlFree(whole_json["locks"])));
    ASSERT_EQ(agents.size(), 2u);
    // A row is whole on every page, with its own claims and locks.
    for (size_t i = 0; i < agents.size(); ++i) {
      ojson a = agents[i], w = whole_json["agents"][i];
      if (a.contains("reservations")) {
        a["reservations"] = ttlFree(a["reservations"]);
        w["reservations"] = ttlFree(w["reservations"]);
      }
      EXPECT_EQ(a, w);
    }
    // Joined by the client, the pages give the same status.
    auto joined = alice_->CoordinationStatus(ctx_, "").value();
    EXPECT_EQ(joined.locks.size(), 4u);
    EXPECT_EQ(joined.claims.size(), 1u);
    EXPECT_FALSE(joined.has_more);
  }

  // A page whose last entry is a lock that is released before the next page: the next page
  // goes on after it.
  std::string cursor;
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 20);
    auto page = alice_->CoordinationStatusPage(ctx_, "", cursor, 1).value();
    ASSERT_TRUE(page.has_more);
    cursor = page.next_cursor;
    if (!page.locks.empty()) {
      ASSERT_EQ(page.locks[0].resource_key, "s0");
      break;
    }
  }
  ASSERT_TRUE(alice_->ReservationRelease(ctx_, {"s0"}).has_value());
  auto after = alice_->CoordinationStatusPage(ctx_, "", cursor, 10).value();
  ASSERT_EQ(after.locks.size(), 3u);
  EXPECT_EQ(after.locks[0].resource_key, "s1");
  EXPECT_TRUE(after.agents.empty());
}

// Rows past a page's limit or its byte bound go on at the cursor: the roster and the status,
// read one row a page, reach every row once, and the readers join them to what one page gives.
TEST_F(StackPagingTest, RosterAndStatusReachEveryRowByCursor) {
  std::string carol_dir = bind("carol");
  ASSERT_FALSE(carol_dir.empty());
  std::vector<std::string> aliases;
  std::string cursor;
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 10);
    auto page = (*alice_)->ListAgentsPage(ctx_, cursor, 1);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    ASSERT_EQ(page->agents.size(), 1u);
    aliases.push_back(page->agents[0].alias);
    EXPECT_FALSE(page->team_id.empty());
    if (!page->has_more) break;
    cursor = page->next_cursor;
  }
  EXPECT_EQ(aliases, (std::vector<std::string>{"alice", "bob", "carol"}));
  auto roster = (*alice_)->ListAgents(ctx_);
  ASSERT_TRUE(roster.has_value()) << roster.error().Message();
  EXPECT_EQ(roster->agents.size(), 3u);
  EXPECT_FALSE(roster->has_more);

  // A member holding more claims than a row carries: the row has the first of them, the
  // claims section every one, and no page goes past its limit.
  const int kClaims = 60;
  for (int i = 0; i < kClaims; ++i) {
    telvo::TaskCreateRequest req;
    req.title = "task " + std::to_string(i);
    auto task = alice_->TaskCreate(ctx_, req);
    ASSERT_TRUE(task.has_value()) << task.error().Message();
    telvo::TaskUpdateRequest claim;
    claim.status = "in_progress";
    ASSERT_TRUE(bob_->TaskUpdate(ctx_, task->task_ref, claim).has_value());
  }
  auto joined = alice_->CoordinationStatus(ctx_, "");
  ASSERT_TRUE(joined.has_value()) << joined.error().Message();
  EXPECT_EQ(joined->claims.size(), static_cast<size_t>(kClaims));
  ASSERT_EQ(joined->agents.size(), 3u);
  EXPECT_EQ(joined->agents[1].claims.size(), 50u);
  size_t claims = 0, pages = 0;
  cursor.clear();
  for (;; ++pages) {
    ASSERT_LT(pages, 100u);
    auto page = alice_->CoordinationStatusPage(ctx_, "", cursor, 7);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_LE(page->agents.size() + page->claims.size() + page->locks.size(), 7u);
    claims += page->claims.size();
    if (!page->has_more) break;
    cursor = page->next_cursor;
  }
  EXPECT_EQ(claims, static_cast<size_t>(kClaims));
  EXPECT_EQ(pages, static_cast<size_t>((3 + kClaims - 1) / 7));
}

// Four members, one holding more claims than one page of 15 entries held before: `workspace
// status` lists every other member and carol's lock, and says so when its --limit leaves
// workspaces out.
TEST_F(StackPagingTest, WorkspaceStatusListsEveryMemberAndLock) {
  std::string carol_dir = bind("carol"), dave_dir = bind("dave");
  auto carol = clientOf(carol_dir);
  ASSERT_TRUE(carol);
  ASSERT_NO_FATAL_FAILURE(acquire(*carol, "src/carol.cc"));
  const int kClaims = 55;  // past what one row carries
  for (int i = 0; i < kClaims; ++i) {
    telvo::TaskCreateRequest req;
    req.title = "bob task " + std::to_string(i);
    auto task = bob_->TaskCreate(ctx_, req);
    ASSERT_TRUE(task.has_value()) << task.error().Message();
    telvo::TaskUpdateRequest claim;
    claim.status = "in_progress";
    ASSERT_TRUE(bob_->TaskUpdate(ctx_, task->task_ref, claim).has_value());
  }

  json status = okJSON(alice_dir_, {"workspace", "status", "--json"});
  ASSERT_TRUE(status.contains("team")) << status.dump();
  std::vector<std::string> team;
  std::string carol_id;
  for (const auto& w : status["team"]) {
    team.push_back(w["alias"]);
    if (w["alias"] == "carol") carol_id = w["workspace_id"];
    if (w["alias"] == "bob") {
      EXPECT_EQ(w["claims"].size(), 50u);
      EXPECT_EQ(w["claims_has_more"], true);
    }
  }
  EXPECT_EQ(team, (std::vector<std::string>{"bob", "carol", "dave"}));
  ASSERT_TRUE(status["team_locks"].contains(carol_id)) << status.dump();
  EXPECT_EQ(status["team_locks"][carol_id][0]["resource_key"], "src/carol.cc");

  auto text = run(alice_dir_, {"workspace", "status"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out.find("No other workspaces."), std::string::npos) << text.out;
  for (const char* shown : {"carol", "dave", "src/carol.cc", "...and more"}) {
    EXPECT_NE(text.out.find(shown), std::string::npos) << shown << "\n" << text.out;
  }
  EXPECT_EQ(text.err.find("Warning"), std::string::npos) << text.err;

  // A limit below the team's size lists that many and says plainly that others were left.
  auto cut = run(alice_dir_, {"workspace", "status", "--limit", "2"});
  ASSERT_EQ(cut.code, 0) << cut.err;
  EXPECT_NE(cut.out.find("bob"), std::string::npos) << cut.out;
  EXPECT_EQ(cut.out.find("dave"), std::string::npos) << cut.out;
  EXPECT_NE(cut.err.find("Warning: the team has more workspaces than --limit 2 shows"),
            std::string::npos)
      << cut.err;
}

// More locks than one page holds: `lock list` and `workspace status` show the first ones and
// count the rest.
TEST_F(StackPagingTest, LockCommandsShowOnePageAndCountTheRest) {
  const int kLocks = 520;  // more than a page of the stack
  for (int i = 0; i < kLocks; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "bulk/%04d", i);
    ASSERT_NO_FATAL_FAILURE(acquire(*alice_, key));
  }
  // `lock list` reads one page, as large as --limit asks, and counts the rest.
  auto listed = run(bob_dir_, {"lock", "list", "--json", "--limit", "500"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  json list = json::parse(listed.out);
  ASSERT_EQ(list["reservations"].size(), 500u);
  EXPECT_EQ(list["reservations"][0]["resource_key"], "bulk/0000");
  EXPECT_EQ(list["reservations"][499]["resource_key"], "bulk/0499");
  EXPECT_EQ(list["total"], kLocks);
  EXPECT_NE(listed.err.find("Warning: 20 more locks not shown"), std::string::npos) << listed.err;
  EXPECT_NE(run(bob_dir_, {"lock", "list", "--limit", "501"}).code, 0);

  json status = okJSON(alice_dir_, {"workspace", "status", "--json"});
  ASSERT_TRUE(status.contains("locks")) << status.dump();
  EXPECT_EQ(status["locks"].size(), 100u);
  EXPECT_EQ(status["locks_total"], kLocks);
}

// Thousands of sessions opened toward alice by other members: her chat commands read only
// the sessions with the peer they name (and `chat pending` shows the first of the rest, saying
// that others were left), so each still answers well within its deadline.
TEST_F(StackPagingTest, ChatCommandsAnswerBesideThousandsOfSessionsTowardTheUser) {
  // Each opener may leave at most 1,000 sessions unread toward one member, so three of them
  // share the load: carol's count is checked by name below.
  const int kSessions = 900;
  for (const char* opener : {"carol", "dave", "erin"}) {
    auto client = clientOf(bind(opener));
    ASSERT_TRUE(client);
    for (int i = 0; i < kSessions; ++i) {
      ojson body = {{"to_aliases", {"alice"}}, {"message", "spam " + std::to_string(i)}};
      json created;
      auto sent = (*client)->Post(ctx_, "/v1/chat/sessions", &body, &created);
      ASSERT_TRUE(sent.has_value()) << opener << " " << i << ": " << sent.error().Message();
    }
  }
  ojson body = {{"to_aliases", {"alice"}}, {"message", "hello from bob"}};
  json created;
  ASSERT_TRUE((*bob_)->Post(ctx_, "/v1/chat/sessions", &body, &created).has_value());
  const std::string bob_session = created["session_id"];

  // The filters give only what they name: the session with bob, and that one session by id.
  auto with_bob = alice_->ChatListSessions(ctx_, {.session_id = {}, .participant = "bob"});
  ASSERT_TRUE(with_bob.has_value()) << with_bob.error().Message();
  ASSERT_EQ(with_bob->sessions.size(), 1u);
  EXPECT_EQ(with_bob->sessions[0].session_id, bob_session);
  auto by_id = alice_->ChatPending(ctx_, {.session_id = bob_session, .participant = {}});
  ASSERT_TRUE(by_id.has_value()) << by_id.error().Message();
  ASSERT_EQ(by_id->pending.size(), 1u);
  auto with_carol = alice_->ChatPending(ctx_, {.session_id = {}, .participant = "CAROL"});
  ASSERT_TRUE(with_carol.has_value()) << with_carol.error().Message();
  EXPECT_EQ(with_carol->pending.size(), static_cast<size_t>(kSessions));

  json history = okJSON(alice_dir_, {"chat", "history", "bob", "--json"});
  EXPECT_EQ(history["session_id"], bob_session) << history.dump();
  ASSERT_EQ(history["messages"].size(), 1u) << history.dump();
  std::string opened = ok(alice_dir_, {"chat", "open", "bob"});
  EXPECT_NE(opened.find("hello from bob"), std::string::npos) << opened;

  auto pending = run(alice_dir_, {"chat", "pending"});
  ASSERT_EQ(pending.code, 0) << pending.err;
  EXPECT_NE(pending.out.find("More pending conversations than these 100 are not shown"),
            std::string::npos)
      << pending.out.substr(0, 2000);
  json listed = okJSON(alice_dir_, {"chat", "pending", "--json"});
  EXPECT_EQ(listed["pending"].size(), 100u);
  EXPECT_EQ(listed["has_more"], true);
}

// A session every member has read through stays with its history, however long it is idle:
// the stack here runs with the idle bound of older scripts at 0, which it accepts and ignores.
TEST_F(StackPagingTest, ChatSessionReadThroughKeepsItsHistory) {
  ojson body = {{"to_aliases", {"bob"}}, {"message", "read me"}};
  json created;
  ASSERT_TRUE((*alice_)->Post(ctx_, "/v1/chat/sessions", &body, &created).has_value());
  const std::string id = created["session_id"];
  ojson mark = {{"up_to_message_id", created["message_id"]}};
  json ignored;
  ASSERT_TRUE(
      (*bob_)->Post(ctx_, "/v1/chat/sessions/" + id + "/read", &mark, &ignored).has_value());

  for (telvo::Client* c : {alice_.get(), bob_.get()}) {
    auto sessions = c->ChatListSessions(ctx_);
    ASSERT_TRUE(sessions.has_value()) << sessions.error().Message();
    ASSERT_EQ(sessions->sessions.size(), 1u);
    EXPECT_EQ(sessions->sessions[0].session_id, id);
    auto history = c->ChatHistory(ctx_, id, "", false, 0);
    ASSERT_TRUE(history.has_value()) << history.error().Message();
    ASSERT_EQ(history->messages.size(), 1u);
    EXPECT_EQ(history->messages[0].body, "read me");
  }
  EXPECT_TRUE(bob_->ChatPending(ctx_).value().pending.empty());
  json shown = okJSON(bob_dir_, {"chat", "history", "alice", "--json"});
  ASSERT_EQ(shown["messages"].size(), 1u) << shown.dump();
  EXPECT_EQ(shown["session_id"], id);
}

}  // namespace
}  // namespace vrel_stack_paging_e2e
