// The conversation list, chat history and the chat session and pending lists of the local stack
// come in bounded pages whose cursors reach every row once, rows arriving meanwhile included
// where the order puts them after the page read; the client and the commands follow the pages.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "clientsetup/client.h"
#include "telvo/client.h"
#include "tests/e2e/two_clients.h"
#include "vrelid/http/http_errors.h"

namespace vrel_stack_listing_pages_e2e {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

class ListingPagesTest : public e2e::TwoClientSession {
 protected:
  json get(telvo::Client& c, const std::string& path) {
    json out;
    auto r = c->Get(ctx_, path, &out);
    EXPECT_TRUE(r.has_value()) << path << ": " << r.error().Message();
    return out;
  }

  json post(telvo::Client& c, const std::string& path, const ojson& body) {
    json out;
    auto r = c->Post(ctx_, path, &body, &out);
    EXPECT_TRUE(r.has_value()) << path << ": " << r.error().Message();
    return out;
  }

  void mail(const std::string& conversation, const std::string& text) {
    post(*alice_, "/v1/messages",
         {{"to_alias", "bob"}, {"conversation_id", conversation}, {"body", text}});
  }

  // A chat session of alice with bob, by its id, with its first message.
  json chat(const std::string& id, const std::string& text) {
    return post(*alice_, "/v1/chat/sessions",
                {{"session_id", id}, {"to_aliases", {"bob"}}, {"message", text}});
  }

  // Each page's `key` list read by `field`, following next_cursor from `first`; checks that
  // has_more and next_cursor agree. `between` runs after the first page.
  std::vector<std::vector<std::string>> pages(telvo::Client& c, const std::string& path,
                                              const char* key, const char* field,
                                              const std::function<void()>& between = nullptr) {
    std::vector<std::vector<std::string>> out;
    std::string cursor;
    for (;;) {
      std::string sep = path.find('?') == std::string::npos ? "?" : "&";
      json page = get(c, path + (cursor.empty() ? "" : sep + "cursor=" + cursor));
      std::vector<std::string> rows;
      for (const auto& row : page[key]) rows.push_back(row[field]);
      out.push_back(rows);
      bool more = page.value("has_more", false);
      EXPECT_EQ(more, page.contains("next_cursor")) << page.dump();
      if (!more || out.size() > 50) break;
      cursor = page["next_cursor"];
      if (out.size() == 1 && between) between();
    }
    return out;
  }

  static std::vector<std::string> joined(const std::vector<std::vector<std::string>>& pages) {
    std::vector<std::string> all;
    for (const auto& p : pages) all.insert(all.end(), p.begin(), p.end());
    return all;
  }

  void expect422(telvo::Client& c, const std::string& path) {
    json ignored;
    auto r = c->Get(ctx_, path, &ignored);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(vrelid::HTTPStatusCode(r.error()), 422) << path;
  }

  static std::string cursorOf(const std::string& position) {
    return base::Base64Encode(position, base::Base64::kURLRaw);
  }
};

using Pages = std::vector<std::vector<std::string>>;

// Newest activity first. A conversation that sees mail while the pages are read is listed once,
// where it stood when the first page was read; one begun meanwhile waits for the next listing.
TEST_F(ListingPagesTest, ConversationPagesListEachConversationOnce) {
  // Formatted, not `"x" + std::to_string(...)`: GCC 12 at -O3 warns falsely (-Wrestrict) on that
  // (here and below).
  for (int i = 0; i < 7; ++i) mail(fmt::format("c{}", i), "hello " + std::to_string(i));
  Pages got = pages(*bob_, "/v1/conversations?limit=3", "conversations", "conversation_id", [&] {
    mail("c0", "not yet listed");
    mail("c5", "listed already");
    mail("c-new", "begun after the first page");
  });
  EXPECT_EQ(got, (Pages{{"c6", "c5", "c4"}, {"c3", "c2", "c1"}, {"c0"}}));

  std::vector<std::string> fresh = {"c-new", "c5", "c0", "c6", "c4", "c3", "c2", "c1"};
  EXPECT_EQ(joined(pages(*bob_, "/v1/conversations?limit=3", "conversations", "conversation_id")),
            fresh);
  // The sender takes part in the same conversations; the client joins every page.
  telvo::ListConversationsParams params;
  params.limit = 2;
  auto all = alice_->ListAllConversations(ctx_, params);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  std::vector<std::string> ids;
  for (const auto& c : all->conversations) ids.push_back(c.conversation_id);
  EXPECT_EQ(ids, fresh);
  EXPECT_FALSE(all->has_more);
  // A filter pages over what it selects.
  EXPECT_EQ(pages(*bob_, "/v1/conversations?limit=1&conversation_type=chat", "conversations",
                  "conversation_id"),
            Pages{{}});

  for (const std::string& bad : {std::string("%25%25"), cursorOf("99.3"), cursorOf("3.3"),
                                 cursorOf("100000.1"), cursorOf("x")}) {
    expect422(*bob_, "/v1/conversations?cursor=" + bad);
  }
}

// In session id order: a session begun while the pages are read is listed when its id follows
// the page read, and not otherwise; every other one is listed once.
TEST_F(ListingPagesTest, ChatSessionAndPendingPagesListEachSessionOnce) {
  for (const char* id : {"s1", "s2", "s3", "s4", "s5"}) chat(id, std::string("to ") + id);
  struct Case {
    telvo::Client* reader;
    const char* path;
    const char* key;
    const char* created_meanwhile;
    Pages want;
  };
  const Case cases[] = {
      {alice_.get(),
       "/v1/chat/sessions?limit=2",
       "sessions",
       "s0",
       {{"s1", "s2"}, {"s3", "s4"}, {"s5"}}},
      {bob_.get(),
       "/v1/chat/pending?limit=2",
       "pending",
       "s9",
       {{"s0", "s1"}, {"s2", "s3"}, {"s4", "s5"}, {"s9"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    Pages got = pages(*tc.reader, tc.path, tc.key, "session_id",
                      [&] { chat(tc.created_meanwhile, "meanwhile"); });
    EXPECT_EQ(got, tc.want);
  }
  // Every page counts every unread message.
  json page = get(*bob_, "/v1/chat/pending?limit=1");
  EXPECT_EQ(page["messages_waiting"], 7);
  EXPECT_EQ(page["pending"].size(), 1u);
  for (const char* path : {"/v1/chat/sessions?cursor=%25%25", "/v1/chat/pending?cursor=%25%25",
                           "/v1/chat/pending?limit=x"}) {
    expect422(*bob_, path);
  }
}

// More sessions than a page holds: the client and `vrel chat pending` name every one.
TEST_F(ListingPagesTest, ClientAndCommandFollowEverySessionPage) {
  const int kSessions = 520;  // more than a page of the stack
  for (int i = 0; i < kSessions; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "bulk%04d", i);
    chat(id, "hi");
  }
  auto sessions = alice_->ChatListSessions(ctx_);
  ASSERT_TRUE(sessions.has_value()) << sessions.error().Message();
  ASSERT_EQ(sessions->sessions.size(), static_cast<size_t>(kSessions));
  EXPECT_EQ(sessions->sessions.back().session_id, "bulk0519");
  auto pending = bob_->ChatPending(ctx_);
  ASSERT_TRUE(pending.has_value()) << pending.error().Message();
  EXPECT_EQ(pending->pending.size(), static_cast<size_t>(kSessions));
  EXPECT_EQ(pending->messages_waiting, kSessions);
  EXPECT_FALSE(pending->has_more);

  // The command shows the first 100, each checked against its newest message, and says that
  // more are left; the count of waiting messages is the whole.
  json shown = okJSON(bob_dir_, {"chat", "pending", "--json"});
  ASSERT_EQ(shown["pending"].size(), 100u);
  EXPECT_EQ(shown["has_more"], true);
  EXPECT_EQ(shown["messages_waiting"], kSessions);
}

// History pages go back from the newest message, unread pages forward from the oldest unread;
// messages are only appended, so each is read once whatever arrives meanwhile.
TEST_F(ListingPagesTest, ChatHistoryPagesReadEachMessageOnce) {
  chat("talk", "m0");
  for (int i = 1; i < 7; ++i) {
    post(*alice_, "/v1/chat/sessions/talk/messages", {{"body", fmt::format("m{}", i)}});
  }
  Pages back = pages(*bob_, "/v1/chat/sessions/talk/messages?limit=3", "messages", "body", [&] {
    post(*alice_, "/v1/chat/sessions/talk/messages", {{"body", "m7"}});
  });
  EXPECT_EQ(back, (Pages{{"m4", "m5", "m6"}, {"m1", "m2", "m3"}, {"m0"}}));
  Pages unread =
      pages(*bob_, "/v1/chat/sessions/talk/messages?unread_only=true&limit=3", "messages", "body");
  EXPECT_EQ(unread, (Pages{{"m0", "m1", "m2"}, {"m3", "m4", "m5"}, {"m6", "m7"}}));

  json newest = get(*bob_, "/v1/chat/sessions/talk/messages?limit=3");
  for (const std::string& bad :
       {std::string("%25%25"), cursorOf("b.99"), cursorOf("q.1"), cursorOf("b.")}) {
    expect422(*bob_, "/v1/chat/sessions/talk/messages?cursor=" + bad);
  }
  // A history cursor does not page the unread messages.
  expect422(*bob_, "/v1/chat/sessions/talk/messages?unread_only=true&cursor=" +
                       newest["next_cursor"].get<std::string>());
}

// A page holds a bounded number of bytes (at least one message): a session of large messages
// comes in several pages, and `vrel chat history` reads them all, or says what it left out.
TEST_F(ListingPagesTest, LargeMessagesComeInPagesTheCommandFollows) {
  const int kMessages = 80;
  const std::string big(60 * 1024, 'x');
  chat("large", "0 " + big);
  for (int i = 1; i < kMessages; ++i) {
    post(*alice_, "/v1/chat/sessions/large/messages", {{"body", std::to_string(i) + " " + big}});
  }
  std::string cursor;
  std::vector<int> order;
  size_t page_count = 0;
  for (;; ++page_count) {
    ASSERT_LT(page_count, 10u);
    json page = get(*bob_, "/v1/chat/sessions/large/messages" +
                               (cursor.empty() ? std::string() : "?cursor=" + cursor));
    ASSERT_FALSE(page["messages"].empty());
    EXPECT_LE(page.dump().size(), 4u * 1024 * 1024 + 64 * 1024);
    std::vector<int> numbers;
    for (const auto& m : page["messages"])
      numbers.push_back(std::stoi(m["body"].get<std::string>()));
    order.insert(order.begin(), numbers.begin(), numbers.end());
    if (!page.value("has_more", false)) break;
    cursor = page["next_cursor"];
  }
  EXPECT_GE(page_count, 1u);  // a second page was read
  std::vector<int> want(kMessages);
  for (int i = 0; i < kMessages; ++i) want[i] = i;
  EXPECT_EQ(order, want);

  json all = okJSON(bob_dir_, {"chat", "history", "--session-id", "large", "--json"});
  ASSERT_EQ(all["messages"].size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(all["messages"][0]["body"], "0 " + big);
  auto some =
      run(bob_dir_, {"chat", "history", "--session-id", "large", "--limit", "10", "--json"});
  EXPECT_EQ(some.code, 0) << some.err;
  json shown = json::parse(some.out);
  ASSERT_EQ(shown["messages"].size(), 10u);
  EXPECT_EQ(shown["messages"][0]["body"], "70 " + big);
  EXPECT_EQ(some.err,
            "Warning: showing the newest 10 message(s); older ones were left out (--limit sets "
            "how many)\n");
}

}  // namespace
}  // namespace vrel_stack_listing_pages_e2e
