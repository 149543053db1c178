// The stack's route table, walked route by route against a running vrel-stack: every member of
// every request body past its declared bound (and any member the route does not declare past the
// bound of the others) is refused with 413 naming it, while one at its bound is not refused for
// its size; no bad input gets a 5xx; every listing answers bounded pages whose cursor reaches
// every row. And the table of what one caller can make the stack keep, each bounded per caller
// with a clear refusal that costs the other members nothing.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "stack/field_bounds.h"
#include "stack/routes.h"
#include "telvo/client.h"
#include "tests/e2e/stack_process.h"
#include "tests/e2e/two_clients.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http.h"
#include "vrelid/service/service_client.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace stack_routes_e2e {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Listings not yet answered in pages; each is checked for its shape once it is. Empty this list
// as the routes come to page.
const std::set<std::string> kListingsNotYetPaged = {
    "agentOwnLog",                   // a member's identity log
    "agentLog",                      //
    "contactList",                   // a member's contacts (bounded per member)
    "directoryList",                 // the network directory (bounded by its limit)
    "a2aGatewayBridgeConversation",  // bounded by its limit
    "didAddresses",                  // registry listings
    "listAddresses",
    "listCertificates",
};

// The task, comment and invite bounds a tenth of the stack's, so that a member reaches them in a
// few thousand requests.
constexpr size_t kHoldingsDivisor = 10;
constexpr size_t kMailBytes = stack::kMaxUnreadMailBytesPerSender / kHoldingsDivisor;

class RouteTableTest : public e2e::TwoClientSession {
 protected:
  void SetUp() override {
    stack_env_ = {fmt::format("VREL_STACK_TEST_HOLDINGS_DIVISOR={}", kHoldingsDivisor)};
    ASSERT_NO_FATAL_FAILURE(StartWith({}));
  }

  struct Answer {
    int status = 0;
    std::string body;
  };

  // A request signed by `who` (alice when null) to either listener.
  // `unsigned_`: as is, unsigned (a body no client would send).
  Answer send(const stack::RouteSpec& r, const std::string& path, const ojson* body,
              telvo::Client* who = nullptr, bool unsigned_ = false) {
    if (r.listener == stack::Side::kRegistry || unsigned_) {
      vrelid::HTTPRequest req;
      req.method = std::string(r.method);
      req.url =
          (r.listener == stack::Side::kRegistry ? stack_->RegistryURL() : stack_->ServiceURL()) +
          path;
      if (body != nullptr) {
        req.body = body->dump();
        req.headers.Set("Content-Type", "application/json");
      }
      auto resp = vrelid::HTTPClient::API().Do(ctx_, req, 16 << 20);
      EXPECT_TRUE(resp.has_value()) << path << ": " << resp.error().Message();
      return resp ? Answer{resp->status, resp->body} : Answer{};
    }
    auto resp = (who ? who : alice_.get())->Service().DoRaw(ctx_, r.method, path, "", body);
    EXPECT_TRUE(resp.has_value()) << r.method << " " << path << ": " << resp.error().Message();
    return resp ? Answer{resp->status, resp->body} : Answer{};
  }

  // The route's pattern with each "{}" taken from `params` in order ("x" past their end).
  static std::string pathOf(const stack::RouteSpec& r, const std::vector<std::string>& params) {
    std::string out(r.pattern);
    for (size_t i = 0, at = 0; (at = out.find("{}")) != std::string::npos; ++i) {
      out.replace(at, 2, i < params.size() ? params[i] : "x");
    }
    return out;
  }

  static bool isStream(const stack::RouteSpec& r) { return r.pattern.ends_with("/stream"); }
};

// Every body member of every route past its bound is refused, naming it, before anything is
// kept; at its bound it is not refused for its size (the user the bound must not hurt).
TEST_F(RouteTableTest, EveryBodyMemberPastItsBoundIsRefusedNamingIt) {
  const std::string other = "not_a_member_of_any_route";
  size_t checked = 0;
  for (const stack::RouteSpec& r : stack::RouteTable()) {
    if (r.method == "GET") continue;
    const std::string path = pathOf(r, {});
    SCOPED_TRACE(std::string(r.method) + " " + std::string(r.pattern));
    auto refused = [&](const ojson& body, const std::string& name) {
      Answer a = send(r, path, &body);
      EXPECT_EQ(a.status, 413) << a.body.substr(0, 300);
      EXPECT_NE(a.body.find(name), std::string::npos) << a.body.substr(0, 300);
      ++checked;
    };
    auto notForItsSize = [&](const ojson& body) {
      Answer a = send(r, path, &body);
      EXPECT_NE(a.status, 413) << a.body.substr(0, 300);
      EXPECT_LT(a.status, 500) << a.body.substr(0, 300);
    };
    refused(ojson{{other, std::string(stack::kMaxOtherFieldBytes + 1, 'x')}}, other);
    notForItsSize(ojson{{other, std::string(stack::kMaxOtherFieldBytes, 'x')}});
    for (const stack::FieldBound& f : r.fields) {
      const std::string name(f.name), shown(f.shown.empty() ? f.name : f.shown);
      SCOPED_TRACE(name);
      if (f.max_items > 0) {
        refused(ojson{{name, std::vector<std::string>(f.max_items + 1, "a")}}, name);
        refused(ojson{{name, {std::string(f.max_bytes + 1, 'a')}}}, shown);
        notForItsSize(
            ojson{{name, std::vector<std::string>(f.max_items, std::string(f.max_bytes, 'a'))}});
        continue;
      }
      // A member bounded by the request alone: the listener refuses what would pass it.
      if (f.max_bytes >= stack::kMaxRequestBytes) {
        ojson body{{name, std::string(f.max_bytes, 'a')}};
        EXPECT_EQ(send(r, path, &body, nullptr, /*unsigned_=*/true).status, 413);
        continue;
      }
      refused(ojson{{name, std::string(f.max_bytes + 1, 'a')}}, shown);
      notForItsSize(ojson{{name, std::string(f.max_bytes, 'a')}});
    }
  }
  EXPECT_GT(checked, 100u);
}

// Bad input of every kind a caller can send gets a 4xx from every route, never a 5xx: bodies
// that are not objects or whose members have the wrong type, path parameters that are not
// names, and queries whose numbers and cursors are out of any range.
TEST_F(RouteTableTest, NoRouteAnswersBadInputWithA5xx) {
  const std::vector<std::string> queries = {
      "",
      "?limit=-1",
      "?limit=99999999999999999999",
      "?limit=abc",
      "?cursor=%25%25",
      "?cursor=" + base::Base64Encode("b.18446744073709551616", base::Base64::kURLRaw),
      "?unread_only=true&cursor=" +
          base::Base64Encode("a.18446744073709551616", base::Base64::kURLRaw),
      "?cursor=" + base::Base64Encode("c.99999999999999999999", base::Base64::kURLRaw),
      "?cursor=" + base::Base64Encode("99999999999999999999", base::Base64::kURLRaw),
      "?priority=999&since=x&workspace_id=%00&q=" + std::string(2000, 'q'),
  };
  const std::vector<std::vector<std::string>> params = {
      {}, {"%2e%2e", "%2F"}, {std::string(4000, 'p'), std::string(4000, 'p')}};
  for (const stack::RouteSpec& r : stack::RouteTable()) {
    if (isStream(r)) continue;  // a stream answers as it goes; its checks are its own tests'
    SCOPED_TRACE(std::string(r.method) + " " + std::string(r.pattern));
    for (const auto& p : params) {
      const std::string path = pathOf(r, p);
      if (r.method == "GET") {
        for (const auto& q : queries) {
          Answer a = send(r, path + q, nullptr);
          EXPECT_LT(a.status, 500) << q << ": " << a.body.substr(0, 300);
        }
        continue;
      }
      std::vector<ojson> bodies = {ojson::array(), ojson("text"), ojson(1), ojson::object()};
      ojson wrong = ojson::object(), nested = ojson::object();
      for (const auto& f : r.fields) {
        wrong[std::string(f.name)] = 12345678901234567890ull;
        nested[std::string(f.name)] = ojson{{"x", ojson::array({ojson::object()})}};
      }
      bodies.push_back(wrong);
      bodies.push_back(nested);
      for (const auto& b : bodies) {
        Answer a = send(r, path, &b);
        EXPECT_LT(a.status, 500) << b.dump().substr(0, 200) << ": " << a.body.substr(0, 300);
      }
    }
  }
}

// Every listing answers pages: at most its limit of rows, has_more exactly when a cursor is
// given, each page within the byte bound, and the cursor leads through every row once.
TEST_F(RouteTableTest, EveryListingPagesWithACursorThatReachesEveryRow) {
  // Two rows at least in every listing alice reads.
  telvo::Client& a = *alice_;
  telvo::Client& b = *bob_;
  json out;
  auto ok = [&](base::Result<void> r) {
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.has_value();
  };
  // Tasks: three claimed by alice (with a comment each), three open, two blocked by one of them.
  std::vector<std::string> tasks;
  for (int i = 0; i < 8; ++i) {
    ojson t{{"title", "task " + std::to_string(i)}, {"priority", 2}};
    ASSERT_TRUE(ok(a->Post(ctx_, "/v1/tasks", &t, &out)));
    tasks.push_back(out["task_ref"].get<std::string>());
    if (i < 3) {
      ojson comment{{"body", "comment " + std::to_string(i)}};
      ASSERT_TRUE(ok(a->Post(ctx_, "/v1/tasks/" + tasks[0] + "/comments", &comment, &out)));
      ojson claim{{"status", "in_progress"}, {"assignee_alias", "alice"}};
      ASSERT_TRUE(ok(a->Patch(ctx_, "/v1/tasks/" + tasks[i], &claim, &out)));
    }
    if (i >= 6) {
      ojson dep{{"depends_on", tasks[3]}};
      ASSERT_TRUE(ok(a->Post(ctx_, "/v1/tasks/" + tasks[i] + "/deps", &dep, &out)));
    }
  }
  const std::string task = tasks[0];
  for (int i = 0; i < 3; ++i) {
    ojson lock{{"resource_key", "lock/" + std::to_string(i)}};
    ASSERT_TRUE(ok(a->Post(ctx_, "/v1/reservations", &lock, &out)));
    ojson doc{{"document", {{"body_md", "v" + std::to_string(i)}}}};
    ASSERT_TRUE(ok(a->Post(ctx_, "/v1/instructions", &doc, &out)));
    ojson roles{{"bundle", {{"roles", {{"r" + std::to_string(i), {{"title", "t"}}}}}}}};
    ASSERT_TRUE(ok(a->Post(ctx_, "/v1/roles", &roles, &out)));
    ojson mail{
        {"to_alias", "alice"}, {"conversation_id", "c" + std::to_string(i)}, {"body", "hello"}};
    ASSERT_TRUE(ok(b->Post(ctx_, "/v1/messages", &mail, &out)));
    ojson chat{
        {"session_id", "s" + std::to_string(i)}, {"to_aliases", {"alice"}}, {"message", "hi"}};
    ASSERT_TRUE(ok(b->Post(ctx_, "/v1/chat/sessions", &chat, &out)));
    ojson more{{"body", "more"}};
    ASSERT_TRUE(ok(b->Post(ctx_, "/v1/chat/sessions/s0/messages", &more, &out)));
  }
  // A conversation of several messages, to page through.
  for (int i = 0; i < 2; ++i) {
    ojson mail{{"to_alias", "alice"}, {"conversation_id", "c0"}, {"body", "again"}};
    ASSERT_TRUE(ok(b->Post(ctx_, "/v1/messages", &mail, &out)));
  }
  // What each listing's path parameters name.
  const std::map<std::string, std::vector<std::string>> params = {
      {"taskCommentList", {task}},
      {"chatHistory", {"s0"}},
      {"mailConversation", {"c0"}},
  };

  size_t walked = 0;
  for (const stack::RouteSpec& r : stack::RouteTable()) {
    if (r.rows.empty()) continue;
    const std::string name(r.handler);
    SCOPED_TRACE(name);
    if (kListingsNotYetPaged.contains(name)) {
      GTEST_LOG_(INFO) << name << " is not paged yet";
      continue;
    }
    auto p = params.find(name);
    const std::string path = pathOf(r, p == params.end() ? std::vector<std::string>{} : p->second);
    std::set<std::string> seen;
    // The inbox pages oldest first when asked to (its first page is otherwise the newest).
    const std::string order = name == "mailInbox" ? "&order=oldest" : "";
    std::string cursor;
    size_t pages = 0;
    for (;;) {
      std::string q = path + "?limit=1" + order + (cursor.empty() ? "" : "&cursor=" + cursor);
      Answer page = send(r, q, nullptr);
      ASSERT_EQ(page.status, 200) << q << ": " << page.body.substr(0, 300);
      EXPECT_LE(page.body.size(), stack::kMaxListingBytes);
      json j = json::parse(page.body, nullptr, false);
      ASSERT_TRUE(j.is_object()) << page.body.substr(0, 300);
      ASSERT_TRUE(j.contains("has_more")) << page.body.substr(0, 300);
      bool more = j["has_more"].get<bool>();
      // The inbox's last page names where it ended too, so that a reader coming back later
      // reads only what arrived since; every other listing names a cursor only while more follow.
      if (more || name != "mailInbox") {
        EXPECT_EQ(more, j.contains("next_cursor")) << page.body.substr(0, 300);
      }
      const json& rows = j[std::string(r.rows)];
      ASSERT_TRUE(rows.is_array()) << page.body.substr(0, 300);
      if (name != "statusShow") {  // a row's claims count in status
        EXPECT_LE(rows.size(), 1u);
      }
      for (const auto& row : rows) EXPECT_TRUE(seen.insert(row.dump()).second) << row.dump();
      ++pages;
      if (!more) break;
      ASSERT_LT(pages, 100u) << "the cursor does not lead to the end";
      cursor = j["next_cursor"].get<std::string>();
    }
    EXPECT_GE(seen.size(), 2u) << "a listing of several rows";
    EXPECT_GE(pages, 2u);
    ++walked;
  }
  EXPECT_GT(walked, 10u);
}

// What one caller can make the stack keep, each bounded per caller: `fill` makes one more of
// the thing as `who`; past `bound` of them the next is refused with `status` and a text saying
// so, while the same thing by another member still goes through.
TEST_F(RouteTableTest, WhatOneCallerKeepsIsBoundedPerCaller) {
  struct Kept {
    std::string what;
    int bound;
    int status;
    std::string says;  // in the refusal
    std::function<Answer(telvo::Client& who, int i)> fill;
    // Undoes one of bob's (as its recipient or bob would): the next is taken again. Null where
    // nothing but time or an activation does.
    std::function<void()> release = nullptr;
    // The same thing by another caller of the same kind; null: `fill` by alice.
    std::function<Answer()> other = nullptr;
  };
  std::string last_id;  // of the last thing bob made
  auto remember = [&](telvo::Client& who, Answer a, const char* key) {
    json j = json::parse(a.body, nullptr, false);
    if (&who == bob_.get() && a.status == 200 && j.is_object() && j.contains(key)) {
      last_id = j[key].get<std::string>();
    }
    return a;
  };
  auto post = [&](telvo::Client& who, const std::string& path, const ojson& body) {
    auto resp = who->DoRaw(ctx_, "POST", path, "", &body);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp ? Answer{resp->status, resp->body} : Answer{};
  };
  std::atomic<int> sessions{0};
  std::string last_session;  // the session bob opened last
  // A task of alice's that bob fills with comments.
  Answer discussed = post(*alice_, "/v1/tasks", {{"title", "discussed"}, {"priority", 2}});
  ASSERT_EQ(discussed.status, 200) << discussed.body;
  const std::string discussed_ref = json::parse(discussed.body)["task_ref"];
  // Mail alice sends as a gateway would, for the A2A caller `caller`.
  std::map<telvo::Client*, telvo::Client*> as_alice;  // filled below
  as_alice[bob_.get()] = alice_.get();
  std::string last_for;  // of the last mail sent for caller-1 by alice's own client
  auto sendFor = [&](telvo::Client& from, const std::string& caller, int i) {
    ojson body{{"to_alias", "bob"}, {"subject", std::to_string(i)}, {"body", "task"}};
    vrelid::HTTPHeaders headers;
    headers.Add(stack::kSentForHeader, caller);
    auto resp = from->DoRawWithHeaders(ctx_, "POST", "/v1/messages", "", &body, headers);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    if (!resp) return Answer{};
    json j = json::parse(resp->body, nullptr, false);
    if (&from == alice_.get() && caller == "caller-1" && resp->status == 200 && j.is_object()) {
      last_for = j.value("message_id", "");
    }
    return Answer{resp->status, resp->body};
  };
  const std::vector<Kept> table = {
      {"chat sessions opened toward one member and not read",
       static_cast<int>(stack::kMaxPendingChatsPerOpener / kHoldingsDivisor), 429, "not read",
       [&](telvo::Client& who, int) {
         std::string id = "kept-" + std::to_string(++sessions);
         Answer a = remember(who,
                             post(who, "/v1/chat/sessions",
                                  {{"session_id", id},
                                   {"to_aliases", {&who == alice_.get() ? "bob" : "alice"}},
                                   {"message", "hi"}}),
                             "message_id");
         if (&who == bob_.get() && a.status == 200) last_session = id;
         return a;
       },
       [&] {
         ojson read{{"up_to_message_id", last_id}};
         json ignored;
         auto r = alice_->Service().Post(ctx_, "/v1/chat/sessions/" + last_session + "/read", &read,
                                         &ignored);
         ASSERT_TRUE(r.has_value()) << r.error().Message();
       }},
      // Messages of one session (alice opened it) its other member has not read.
      {"chat messages unread in one session",
       static_cast<int>(stack::kMaxUnreadChatPerSession / kHoldingsDivisor), 429,
       "in this session you have",
       [&](telvo::Client& who, int i) {
         return remember(
             who, post(who, "/v1/chat/sessions/held/messages", {{"body", "m" + std::to_string(i)}}),
             "message_id");
       },
       [&] {
         ojson read{{"up_to_message_id", last_id}};
         json ignored;
         auto r = alice_->Service().Post(ctx_, "/v1/chat/sessions/held/read", &read, &ignored);
         ASSERT_TRUE(r.has_value()) << r.error().Message();
       }},
      {"instructions drafts", static_cast<int>(stack::kMaxDraftsPerAuthor), 409, "never activated",
       [&](telvo::Client& who, int i) {
         return post(who, "/v1/instructions",
                     {{"document", {{"body_md", "draft " + std::to_string(i)}}}});
       }},
      {"roles drafts", static_cast<int>(stack::kMaxDraftsPerAuthor), 409, "never activated",
       [&](telvo::Client& who, int i) {
         // Formatted, not `"r" + std::to_string(...)`: GCC 12 at -O3 warns falsely (-Wrestrict).
         return post(who, "/v1/roles",
                     {{"bundle", {{"roles", {{fmt::format("r{}", i), {{"title", "t"}}}}}}}});
       }},
      {"locks held at once", static_cast<int>(stack::kMaxLocksPerHolder / kHoldingsDivisor), 429,
       "you hold",
       [&](telvo::Client& who, int i) {
         return post(who, "/v1/reservations",
                     {{"resource_key", (&who == alice_.get() ? "a/" : "b/") + std::to_string(i)}});
       },
       [&] {
         ojson release{{"resource_key", "b/0"}};
         json ignored;
         auto r = bob_->Service().Post(ctx_, "/v1/reservations/release", &release, &ignored);
         ASSERT_TRUE(r.has_value()) << r.error().Message();
       }},
      {"tasks not closed", static_cast<int>(stack::kMaxOpenTasksPerMember / kHoldingsDivisor), 429,
       "you have",
       [&](telvo::Client& who, int i) {
         return remember(
             who, post(who, "/v1/tasks", {{"title", fmt::format("t{}", i)}, {"priority", 2}}),
             "task_ref");
       },
       [&] {
         ojson close{{"status", "closed"}};
         auto r = bob_->Service().DoRaw(ctx_, "PATCH", "/v1/tasks/" + last_id, "", &close);
         ASSERT_TRUE(r.has_value()) << r.error().Message();
         ASSERT_EQ(r->status, 200) << r->body;
       }},
      // bob's comments on alice's task: alice still comments on it.
      {"comments on tasks not closed",
       static_cast<int>(stack::kMaxOpenCommentsPerMember / kHoldingsDivisor), 429, "you wrote",
       [&](telvo::Client& who, int i) {
         return post(who, "/v1/tasks/" + discussed_ref + "/comments",
                     {{"body", fmt::format("c{}", i)}});
       }},
      {"contacts", static_cast<int>(stack::kMaxContactsPerMember), 429, "contacts",
       [&](telvo::Client& who, int i) {
         return post(who, "/v1/contacts",
                     {{"contact_address", "example.com/c" + std::to_string(i)}});
       }},
      // A gateway's mail for one A2A caller (alice's, toward bob, named in the sent-for header)
      // fills that caller's share, and the gateway still sends for another caller.
      {"mail unread by its recipient, sent for one A2A caller",
       static_cast<int>(stack::kMaxUnreadMailPerSentFor / kHoldingsDivisor), 429,
       "the recipient has not yet read enough",
       [&](telvo::Client& who, int i) { return sendFor(*as_alice.at(&who), "caller-1", i); },
       [&] {
         json ignored;
         auto r =
             bob_->Service().Post(ctx_, "/v1/messages/" + last_for + "/ack", nullptr, &ignored);
         ASSERT_TRUE(r.has_value()) << r.error().Message();
       },
       [&] { return sendFor(*alice_, "caller-2", 0); }},
      // Mail of a 63.5th of the bytes one sender may have waiting unread for one recipient
      // (less a little for the envelope): 63 of them fit, the 64th does not.
      {"mail bytes unread by its recipient", 63, 429, "you sent",
       [&](telvo::Client& who, int i) {
         return remember(who,
                         post(who, "/v1/messages",
                              {{"to_alias", &who == alice_.get() ? "bob" : "alice"},
                               {"subject", std::to_string(i)},
                               {"body", std::string(kMailBytes * 2 / 127 - 512, 'm')}}),
                         "message_id");
       },
       [&] {
         json ignored;
         auto r =
             alice_->Service().Post(ctx_, "/v1/messages/" + last_id + "/ack", nullptr, &ignored);
         ASSERT_TRUE(r.has_value()) << r.error().Message();
       }},
  };
  Answer opened = post(*alice_, "/v1/chat/sessions",
                       {{"session_id", "held"}, {"to_aliases", {"bob"}}, {"message", "open"}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  std::vector<std::unique_ptr<telvo::Client>> bobs;
  for (int i = 0; i < 4; ++i) bobs.push_back(clientOf(bob_dir_));
  // Each of bob's clients paired with one of alice's, for rows where alice is the one filling.
  std::vector<std::unique_ptr<telvo::Client>> alices;
  for (int i = 0; i < 4; ++i) {
    alices.push_back(clientOf(alice_dir_));
    as_alice[bobs[i].get()] = alices[i].get();
  }
  for (const Kept& k : table) {
    SCOPED_TRACE(k.what);
    // Bob's clients fill all but the last at once; bob's own makes the last.
    {
      std::atomic<int> next{0};
      std::vector<std::jthread> fillers;
      for (auto& c : bobs) {
        fillers.emplace_back([&, c = c.get()] {
          for (int i; (i = next.fetch_add(1)) < k.bound - 1;) {
            Answer a = k.fill(*c, i);
            EXPECT_EQ(a.status, 200) << i << ": " << a.body;
          }
        });
      }
    }
    ASSERT_FALSE(HasFailure());
    Answer last = k.fill(*bob_, k.bound - 1);
    ASSERT_EQ(last.status, 200) << last.body;
    Answer refused = k.fill(*bob_, k.bound);
    EXPECT_EQ(refused.status, k.status) << refused.body;
    EXPECT_NE(refused.body.find(k.says), std::string::npos) << refused.body;
    // The same thing by another caller is not refused for what bob keeps.
    Answer other = k.other ? k.other() : k.fill(*alice_, 0);
    EXPECT_EQ(other.status, 200) << other.body;
    if (k.release) {
      ASSERT_NO_FATAL_FAILURE(k.release());
      Answer again = k.fill(*bob_, k.bound + 1);
      EXPECT_EQ(again.status, 200) << again.body;
    }
  }

  // A team's locks: identities cost the team's key holder nothing, so members the team adds
  // fill the team's bound together, each within its own. The refusal names what the team holds
  // and what frees it, nothing of any one member; a release by any member makes room.
  SCOPED_TRACE("locks held by a team");
  const size_t team_bound = stack::kMaxLocksPerTeam / kHoldingsDivisor;
  const size_t member_bound = stack::kMaxLocksPerHolder / kHoldingsDivisor;
  std::vector<std::unique_ptr<telvo::Client>> members;
  for (const char* alias : {"carol", "dave", "erin", "frank"})
    members.push_back(clientOf(bind(alias)));
  Answer team_refused;
  size_t taken = 0;
  for (size_t m = 0; m < members.size() && team_refused.status == 0; ++m) {
    for (size_t i = 0; i < member_bound; ++i) {
      Answer a = post(*members[m], "/v1/reservations",
                      {{"resource_key", fmt::format("team/{}/{}", m, i)}});
      if (a.status != 200) {
        team_refused = a;
        break;
      }
      ++taken;
    }
  }
  ASSERT_EQ(team_refused.status, 429) << team_refused.body;
  EXPECT_NE(team_refused.body.find(fmt::format("your team holds {} locks", team_bound)),
            std::string::npos)
      << team_refused.body;
  for (const char* alias : {"alice", "bob", "carol", "dave", "erin", "frank"}) {
    EXPECT_EQ(team_refused.body.find(alias), std::string::npos) << team_refused.body;
  }
  EXPECT_LT(taken, members.size() * member_bound);
  Answer alice_refused = post(*alice_, "/v1/reservations", {{"resource_key", "team/alice"}});
  EXPECT_EQ(alice_refused.status, 429) << alice_refused.body;
  ojson release{{"resource_key", "team/0/0"}};
  json ignored;
  auto released = members[0]->Service().Post(ctx_, "/v1/reservations/release", &release, &ignored);
  ASSERT_TRUE(released.has_value()) << released.error().Message();
  Answer alice_again = post(*alice_, "/v1/reservations", {{"resource_key", "team/alice"}});
  EXPECT_EQ(alice_again.status, 200) << alice_again.body;
}

// The stack's bounds of what callers hold divided by this: the unread mail one sender may have
// toward one recipient is then 16 MiB, a party's share 256 KiB and a network's 512 KiB.
constexpr size_t kMailDivisor = 64;

class SharedMailAllowanceTest : public e2e::TwoClientSession {
 protected:
  void SetUp() override {
    stack_env_ = {fmt::format("VREL_STACK_TEST_HOLDINGS_DIVISOR={}", kMailDivisor)};
    ASSERT_NO_FATAL_FAILURE(StartWith({}));
  }

  // One task mail of 60 KiB from alice (standing for a gateway) to `to`, sent for `party` of
  // `network` (no network header when empty). Four fit a party's share, eight a network's.
  int sendFor(const std::string& to, const std::string& party, const std::string& network,
              std::string* refusal = nullptr) {
    ojson body{{"to_alias", to}, {"subject", "A2A task"}, {"body", std::string(60 << 10, 't')}};
    vrelid::HTTPHeaders headers;
    headers.Add(stack::kSentForHeader, party);
    if (!network.empty()) headers.Add(stack::kSentForNetworkHeader, network);
    auto resp = (*alice_)->DoRawWithHeaders(ctx_, "POST", "/v1/messages", "", &body, headers);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    if (!resp) return 0;
    if (resp->status == 200) last_id_[party] = json::parse(resp->body)["message_id"];
    if (refusal != nullptr) *refusal = resp->body;
    return resp->status;
  }

  std::map<std::string, std::string> last_id_;  // of the last mail sent for each party
};

// Callers of a gateway share the allowance of unread mail it has toward one agent: whoever
// floods it, from one address, a few, or many in one network, a caller of another network
// still gets its task through, and the refusal says only that the agent has not read enough.
// Filling the whole allowance takes callers from 32 networks.
TEST_F(SharedMailAllowanceTest, NoCallerNorNetworkTakesAnotherCallersRoom) {
  struct Caller {
    std::string party, network;
  };
  struct Row {
    std::string what;
    std::vector<Caller> callers;  // each sends until refused
    int want_sent;                // what all of them got through together
  };
  auto range = [](const std::string& prefix, int n, auto network) {
    std::vector<Caller> out;
    for (int i = 0; i < n; ++i) out.push_back({fmt::format("{}{}", prefix, i), network(i)});
    return out;
  };
  std::vector<Caller> many_networks;
  for (int net = 0; net < 31; ++net) {
    for (int i = 0; i < 2; ++i) {
      many_networks.push_back(
          {fmt::format("many-{}-{}", net, i), fmt::format("10.{}.7.{}", net, 10 + i)});
    }
  }
  const std::vector<Row> table = {
      {"one caller", {{"one", "198.51.100.7"}}, 4},
      {"two callers of one /24", {{"a", "198.51.100.7"}, {"b", "198.51.100.8"}}, 8},
      {"sixteen callers of one /24",
       range("v4-", 16, [](int i) { return fmt::format("198.51.100.{}", i + 1); }), 8},
      {"sixteen callers of one IPv6 /48",
       range("v6-", 16, [](int i) { return fmt::format("2001:db8:5:{:x}::1", i); }), 8},
      {"sixteen callers of one network named by the gateway",
       range("named-", 16, [](int) { return std::string("net-7f3a"); }), 8},
      {"sixteen callers, no network named: each its own",
       range("own-", 16, [](int) { return std::string(); }), 16 * 4},
      {"two callers in each of 31 networks", many_networks, 31 * 8},
  };
  const std::vector<std::string> recipients = {"bob",   "carol", "dave", "erin",
                                               "frank", "gina",  "hank"};
  ASSERT_GE(recipients.size(), table.size());
  std::vector<std::unique_ptr<telvo::Client>> readers;
  for (size_t r = 1; r < table.size(); ++r) {
    readers.push_back(clientOf(bind(recipients[r])));
    ASSERT_TRUE(readers.back());
    // Known to the service once it has spoken.
    auto inbox = (*readers.back())->DoRaw(ctx_, "GET", "/v1/messages/inbox", "", nullptr);
    ASSERT_TRUE(inbox.has_value()) << inbox.error().Message();
  }

  for (size_t r = 0; r < table.size(); ++r) {
    const Row& row = table[r];
    const std::string& to = recipients[r];
    SCOPED_TRACE(row.what);
    int sent = 0;
    std::string refusal;
    for (const Caller& caller : row.callers) {
      for (int i = 0; i < 20; ++i) {
        int status = sendFor(to, caller.party, caller.network, &refusal);
        if (status != 200) {
          ASSERT_EQ(status, 429) << refusal;
          break;
        }
        ++sent;
      }
    }
    EXPECT_EQ(sent, row.want_sent);
    // The refusal says only that the agent has not read enough: no counts, sizes or names.
    EXPECT_NE(refusal.find("the recipient has not yet read enough"), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find(to), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find("KiB"), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find_first_of("0123456789"), std::string::npos) << refusal;
    // A caller of another network gets its task through.
    EXPECT_EQ(sendFor(to, "fresh-" + to, "203.0.113.9"), 200);
  }

  // The agent reading a task frees its caller's room, and only that much.
  const std::string first = table[0].callers[0].party;
  json ignored;
  auto acked =
      bob_->Service().Post(ctx_, "/v1/messages/" + last_id_.at(first) + "/ack", nullptr, &ignored);
  ASSERT_TRUE(acked.has_value()) << acked.error().Message();
  EXPECT_EQ(sendFor("bob", first, "198.51.100.7"), 200);
  EXPECT_EQ(sendFor("bob", first, "198.51.100.7"), 429);

  // More networks fill what the 31 left: the allowance is full only once callers of 32 or
  // more networks hold it, and then a new caller waits like everyone else.
  const std::string& to = recipients[table.size() - 1];
  int networks = 31;
  for (int net = 31; net < 64; ++net) {
    int sent = 0;
    for (int i = 0; i < 2; ++i) {
      const std::string party = fmt::format("more-{}-{}", net, i);
      while (sent < 20 && sendFor(to, party, fmt::format("10.{}.7.{}", net, 10 + i)) == 200) {
        ++sent;
      }
    }
    if (sent == 0) break;
    ++networks;
  }
  EXPECT_GE(networks, 32);
  EXPECT_LT(networks, 64);
  EXPECT_EQ(sendFor(to, "late", "192.0.2.1"), 429);
}

// Every holding names the routes that make it, each a route of the table that changes state;
// every mail holder is named for the mail route, so that a new kind of holder is declared where
// the route is.
TEST(HoldingsTable, EveryHoldingNamesTheRoutesThatMakeIt) {
  std::map<std::string, const stack::RouteSpec*> handlers;
  for (const stack::RouteSpec& r : stack::RouteTable()) handlers[std::string(r.handler)] = &r;
  std::set<std::string> mail_holders;
  for (const stack::Holding& h : stack::kHoldings) {
    SCOPED_TRACE(fmt::format("{} / {}", h.what, h.charged_to));
    EXPECT_GT(h.most, 0u);
    EXPECT_FALSE(h.freed_by.empty());
    std::vector<std::string> routes;
    for (std::string_view rest = h.routes; !rest.empty();) {
      size_t space = rest.find(' ');
      routes.emplace_back(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    ASSERT_FALSE(routes.empty());
    for (const std::string& name : routes) {
      auto it = handlers.find(name);
      ASSERT_NE(it, handlers.end()) << name << " is no route's handler";
      EXPECT_NE(it->second->method, "GET") << name;
      if (name == "mailSend") mail_holders.insert(std::string(h.charged_to));
    }
  }
  // A sender's own share, the unvouched sender's, its network's and all such senders', and the
  // two shares of a party mail is sent for.
  EXPECT_EQ(mail_holders.size(), 6u);
}

// Forwards each connection made to it to a port on 127.0.0.1, connecting from another loopback
// address: what it forwards reaches the stack from that address's network. Stops with the object.
class SourceRelay {
 public:
  SourceRelay(const std::string& target_url, std::string source) : source_(std::move(source)) {
    target_port_ = std::stoi(target_url.substr(target_url.rfind(':') + 1));
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "relay: " << std::strerror(errno);
    }
    url_ = fmt::format("http://127.0.0.1:{}", ntohs(a.sin_port));
    accepter_ = std::jthread([this](std::stop_token stop) { accept(stop); });
  }
  ~SourceRelay() {
    accepter_.request_stop();
    accepter_.join();
    pipes_.clear();  // each stops and joins
    ::close(listen_);
  }
  const std::string& URL() const { return url_; }

 private:
  void accept(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int in = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{}, to{};
      from.sin_family = to.sin_family = AF_INET;
      ::inet_pton(AF_INET, source_.c_str(), &from.sin_addr);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(target_port_));
      if (::bind(out, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          ::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ADD_FAILURE() << "relay from " << source_ << ": " << std::strerror(errno);
        ::close(in);
        ::close(out);
        continue;
      }
      for (int fd : {in, out}) {
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      }
      pipes_.emplace_back([in, out](std::stop_token stop) { pipe(stop, in, out); });
    }
  }
  // Copies both ways until either side ends.
  static void pipe(std::stop_token stop, int a, int b) {
    char buf[64 << 10];
    while (!stop.stop_requested()) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ended = true;
          break;
        }
        for (ssize_t done = 0; done < n && !ended;) {
          ssize_t w = ::write(p[1 - i].fd, buf + done, static_cast<size_t>(n - done));
          if (w <= 0) ended = true;
          done += std::max<ssize_t>(w, 0);
        }
      }
      if (ended) break;
    }
    ::close(a);
    ::close(b);
  }

  std::string source_, url_;
  int target_port_ = 0;
  int listen_ = -1;
  std::jthread accepter_;
  std::list<std::jthread> pipes_;
};

// A key made a moment ago signs mail with no team certificate and no registered identity: such mail
// is charged to the network it came from and to a total of all such senders toward the recipient,
// so that no number of fresh keys holds more than one network's share, while a vouched sender's
// mail, and mail a gateway sends for its callers (tasks and cancels alike, within each caller's
// share), still goes.
class UnvouchedMailTest : public e2e::TwoClientSession {
 protected:
  void SetUp() override {
    stack_env_ = {fmt::format("VREL_STACK_TEST_HOLDINGS_DIVISOR={}", kMailDivisor)};
    ASSERT_NO_FATAL_FAILURE(StartWith({}));
  }

  // A sender of its own: a fresh key, signing through `relay` (the stack's own address when
  // null).
  std::shared_ptr<vrelid::Client> freshKey(const SourceRelay* relay = nullptr) {
    vrelid::Keypair key = vrelid::GenerateKeypair().value();
    auto c = vrelid::Client::NewWithIdentity(
        (relay != nullptr ? relay->URL() : stack_->ServiceURL()) + "/api", key.private_key,
        vrelid::ComputeDIDKey(key.public_key));
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? *c : nullptr;
  }

  // One mail of about 50 KB to the member whose did:key is `to`: five fit an unvouched
  // sender's share toward it, twenty its network's, about 330 every unvouched sender's.
  struct Sent {
    int status = 0;
    std::string body;
  };
  Sent mail(vrelid::Client& from, const std::string& to, const std::string& subject = "hello",
            const vrelid::HTTPHeaders& headers = {}) {
    ojson body{{"to_did", to}, {"subject", subject}, {"body", std::string(50000, 'm')}};
    auto resp = from.DoRawWithHeaders(ctx_, "POST", "/v1/messages", "", &body, headers);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp ? Sent{resp->status, resp->body} : Sent{};
  }
};

TEST_F(UnvouchedMailTest, FreshKeysHoldOneNetworksShare) {
  struct Row {
    std::string what;
    // The senders of the row, each sending until refused (at most 400 each).
    std::vector<vrelid::Client*> senders;
    int want_sent;        // together; -1: more than any unvouched share
    std::string refusal;  // in the last refusal
    vrelid::HTTPHeaders headers = {};
  };
  std::vector<std::shared_ptr<vrelid::Client>> keys;  // kept while the rows use them
  std::vector<vrelid::Client*> one_network;
  for (int i = 0; i < 10; ++i) one_network.push_back(keys.emplace_back(freshKey()).get());
  vrelid::Client* fresh = keys.emplace_back(freshKey()).get();
  // Mail sent for a gateway's caller: the caller's task and its cancel alternate.
  vrelid::HTTPHeaders for_caller;
  for_caller.Add(stack::kSentForHeader, "caller-1");
  for_caller.Add(stack::kSentForNetworkHeader, "198.51.100.7");
  const std::vector<Row> table = {
      {"a fresh key", {fresh}, 5, "a sender that no team or registered identity vouches"},
      {"ten fresh keys of one network", one_network, 20,
       "from your network by senders that no team or registered identity vouches for"},
      {"a member of a registered team", {&alice_->Service()}, -1, "you sent"},
      {"a gateway's task and cancel mails for one caller",
       {&alice_->Service()},
       5,
       stack::kSentForShareFullCode,
       for_caller},
  };
  const std::vector<std::string> recipients = {"carol", "dave", "erin", "frank"};
  ASSERT_GE(recipients.size(), table.size());
  std::vector<std::string> dids;
  for (size_t r = 0; r < table.size(); ++r) {
    auto reader = clientOf(bind(recipients[r]));
    ASSERT_TRUE(reader);
    dids.push_back((*reader)->DID());
    auto inbox = (*reader)->DoRaw(ctx_, "GET", "/v1/messages/inbox", "", nullptr);
    ASSERT_TRUE(inbox.has_value()) << inbox.error().Message();
  }
  for (size_t r = 0; r < table.size(); ++r) {
    const Row& row = table[r];
    SCOPED_TRACE(row.what);
    int sent = 0;
    Sent refused;
    for (const auto& sender : row.senders) {
      for (int i = 0; i < 400; ++i) {
        Sent s = mail(*sender, dids[r], i % 2 == 0 ? "A2A task" : "A2A task canceled", row.headers);
        if (s.status != 200) {
          refused = s;
          ASSERT_EQ(s.status, 429) << s.body;
          break;
        }
        ++sent;
      }
    }
    if (row.want_sent >= 0) {
      EXPECT_EQ(sent, row.want_sent);
    } else {
      EXPECT_GT(sent, 4 * 20);
    }
    EXPECT_NE(refused.body.find(row.refusal), std::string::npos) << refused.body;
    // The ordinary sender's mail goes: bob, a member of the registered team.
    EXPECT_EQ(mail(bob_->Service(), dids[r]).status, 200);
  }
  // Fresh keys of another network, and another caller of the gateway, still send.
  SourceRelay elsewhere(stack_->ServiceURL(), "127.1.0.1");
  EXPECT_EQ(mail(*freshKey(&elsewhere), dids[1]).status, 200);
  vrelid::HTTPHeaders other_caller;
  other_caller.Add(stack::kSentForHeader, "caller-2");
  other_caller.Add(stack::kSentForNetworkHeader, "203.0.113.9");
  EXPECT_EQ(mail(alice_->Service(), dids[3], "A2A task", other_caller).status, 200);
}

// Unvouched senders of many networks together hold no more than the total toward one recipient:
// filling it takes sixteen networks, and then a new network's fresh key waits while a member's
// mail goes.
TEST_F(UnvouchedMailTest, UnvouchedSendersShareOneTotalPerRecipient) {
  auto reader = clientOf(bind("carol"));
  ASSERT_TRUE(reader);
  const std::string to = (*reader)->DID();
  int networks = 0;
  Sent refused;
  for (int net = 1; net <= 24 && refused.status == 0; ++net) {
    SourceRelay relay(stack_->ServiceURL(), fmt::format("127.{}.0.1", net));
    int sent = 0;
    for (int k = 0; k < 5 && refused.status == 0; ++k) {
      auto key = freshKey(&relay);
      for (int i = 0; i < 10; ++i) {
        Sent s = mail(*key, to);
        if (s.status == 200) {
          ++sent;
          continue;
        }
        ASSERT_EQ(s.status, 429) << s.body;
        if (s.body.find("by senders that no team") != std::string::npos &&
            s.body.find("from your network") == std::string::npos) {
          refused = s;
        }
        break;
      }
    }
    if (sent > 0) ++networks;
    if (refused.status == 0) {
      EXPECT_EQ(sent, 20) << "network " << net;
    }
  }
  EXPECT_EQ(refused.status, 429);
  EXPECT_GE(networks, 16);
  EXPECT_LE(networks, 17);
  // No counts: what is held is every unvouched sender's.
  EXPECT_EQ(refused.body.find_first_of("0123456789"), std::string::npos) << refused.body;
  EXPECT_EQ(mail(alice_->Service(), to).status, 200);
}

// A team's room for chat messages one member never reads is shared among the teammates that
// hold some: four who filled it keep out only themselves, a fifth who sent nothing still chats,
// up to its part of the room.
class ChatTeamShareTest : public e2e::TwoClientSession {
 protected:
  // A member's own bound is then 100 unread messages, its team's 400, a session's 50.
  static constexpr size_t kDivisor = 100;
  void SetUp() override {
    stack_env_ = {fmt::format("VREL_STACK_TEST_HOLDINGS_DIVISOR={}", kDivisor)};
    ASSERT_NO_FATAL_FAILURE(StartWith({}));
  }
};

TEST_F(ChatTeamShareTest, TeammatesWhoFilledTheRoomKeepOutOnlyThemselves) {
  const int member = static_cast<int>(stack::kMaxUnreadChatPerMember / kDivisor);
  const int team = static_cast<int>(stack::kMaxUnreadChatPerTeam / kDivisor);
  const int session = static_cast<int>(stack::kMaxUnreadChatPerSession / kDivisor);
  ASSERT_EQ(team, 4 * member);
  auto post = [&](telvo::Client& who, const std::string& path, const ojson& body) {
    auto resp = who->DoRaw(ctx_, "POST", path, "", &body);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp ? std::pair{resp->status, resp->body} : std::pair{0, std::string()};
  };
  int opened = 0;
  // Chats from `who` toward bob (who never reads) until refused: what it sent, and the refusal.
  auto fill = [&](telvo::Client& who, int most) {
    int sent = 0;
    std::string refusal;
    while (sent < most && refusal.empty()) {
      std::string id = fmt::format("toward-bob-{}", ++opened);
      auto [status, body] = post(who, "/v1/chat/sessions",
                                 {{"session_id", id}, {"to_aliases", {"bob"}}, {"message", "m"}});
      if (status != 200) {
        EXPECT_EQ(status, 429) << body;
        refusal = body;
        break;
      }
      ++sent;
      for (int i = 1; i < session && sent < most; ++i) {
        auto [st, b] = post(who, "/v1/chat/sessions/" + id + "/messages", {{"body", "m"}});
        if (st != 200) {
          EXPECT_EQ(st, 429) << b;
          refusal = b;
          break;
        }
        ++sent;
      }
    }
    return std::pair{sent, refusal};
  };
  std::vector<std::unique_ptr<telvo::Client>> floods;
  for (const char* alias : {"carol", "dave", "erin", "frank"}) {
    floods.push_back(clientOf(bind(alias)));
    ASSERT_TRUE(floods.back());
    auto [sent, refusal] = fill(*floods.back(), member + 1);
    EXPECT_EQ(sent, member) << alias;
    EXPECT_NE(refusal.find("you have"), std::string::npos) << refusal;
  }
  // The team's room is full; a teammate who sent nothing chats, up to its part of it.
  auto quiet = clientOf(bind("gina"));
  ASSERT_TRUE(quiet);
  auto [sent, refusal] = fill(*quiet, team);
  EXPECT_EQ(sent, team / 5);
  EXPECT_NE(refusal.find("your team's members have"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("your part"), std::string::npos) << refusal;
  // The teammates who filled it are still kept out.
  auto [again, still] = fill(*floods[0], 1);
  EXPECT_EQ(again, 0);
  EXPECT_NE(still.find("you have"), std::string::npos) << still;
}

// The administration routes answer only the holder of the stack's credential, which the stack
// made readable by its user alone; a stack started without one answers them 401 whatever is sent.
TEST(AdminRoutesE2ETest, NeedTheStacksCredential) {
  auto post = [](const e2e::StackProcess& stack, const std::string& method, const std::string& path,
                 const std::string& authorization, const json& body) {
    vrelid::HTTPRequest req;
    req.method = method;
    req.url = stack.ServiceURL() + path;
    req.body = body.dump();
    req.headers.Add("Content-Type", "application/json");
    if (!authorization.empty()) req.headers.Add("Authorization", authorization);
    auto resp = vrelid::HTTPClient::API().Do(base::Context::Background(), req, 1 << 20);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp ? resp->status : 0;
  };
  testsupport::TempDir dir;
  auto started = e2e::StackProcess::Start({"--admin-token-file", dir.Join("admin-token")});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  const e2e::StackProcess& stack = **started;
  EXPECT_EQ(dir.Mode("admin-token"), 0600u);
  ASSERT_GE(stack.AdminToken().size(), 32u);
  struct Route {
    std::string method, path;
    json body;
  };
  const std::vector<Route> routes = {
      {"POST", "/v1/admin/api-keys", {{"username", "acme"}}},
      {"POST", "/v1/admin/bootstrap-tokens", {{"username", "acme"}, {"alias", "tok"}}},
      {"PUT",
       "/api/v1/admin/a2a-gateways/gw-1",
       {{"token", "t"}, {"sender_address", "nobody.example/none"}, {"config", json::object()}}},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.path);
    for (const std::string& wrong :
         std::vector<std::string>{"", "Bearer", "Bearer " + stack.AdminToken() + "x",
                                  stack.AdminToken(), "Bearer " + stack.AdminToken().substr(1)}) {
      EXPECT_EQ(post(stack, r.method, r.path, wrong, r.body), 401) << wrong;
    }
  }
  // With the credential each is handled (the gateway's sender is no agent here: 422).
  std::vector<int> want = {200, 200, 422};
  for (size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(
        post(stack, routes[i].method, routes[i].path, stack.AdminAuthorization(), routes[i].body),
        want[i])
        << routes[i].path;
  }
  // The same file read again by a restarted stack: the same token.
  std::string token = stack.AdminToken();
  started->reset();
  auto again = e2e::StackProcess::Start({"--admin-token-file", dir.Join("admin-token")});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ((*again)->AdminToken(), token);
  // A token file others may read is refused at start.
  dir.Write("open-token", "secret\n");
  ::chmod(dir.Join("open-token").c_str(), 0644);
  EXPECT_FALSE(e2e::StackProcess::Start({"--admin-token-file", dir.Join("open-token")},
                                        std::chrono::seconds(30))
                   .has_value());

  auto bare = e2e::StackProcess::Start({}, std::chrono::seconds(30), {}, /*admin=*/false);
  ASSERT_TRUE(bare.has_value()) << bare.error().Message();
  for (const Route& r : routes) {
    EXPECT_EQ(post(**bare, r.method, r.path, "Bearer anything", r.body), 401) << r.path;
    EXPECT_EQ(post(**bare, r.method, r.path, "", r.body), 401) << r.path;
  }
}

}  // namespace
}  // namespace stack_routes_e2e
