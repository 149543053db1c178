#include "chat/reading.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/json.h"
#include "chat/internal/reading.h"
#include "telvo/client.h"
#include "tests/support/recording_server.h"

namespace chat {
namespace {

// A conversation of 12 messages of 1 MiB each: more than one reply may carry (10 MiB). A history
// read gives the latest messages that fit, as many as fit, rather than an error.
TEST(ReadingTest, ALargeConversationIsReadAsFarAsItFits) {
  constexpr int kMessages = 12;
  const std::string body(1 << 20, 'x');
  std::atomic<int> requests{0};
  testsupport::RecordingServer server;
  server.Respond([&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    int limit = req.has_param("limit") ? std::stoi(req.get_param_value("limit")) : kMessages;
    nlohmann::json list = nlohmann::json::array();
    for (int i = std::max(0, kMessages - limit); i < kMessages; ++i) {
      list.push_back({{"message_id", "m" + std::to_string(i)},
                      {"from_agent", "alice"},
                      {"body", body},
                      {"timestamp", "2026-01-01T00:00:00Z"},
                      {"sender_leaving", false}});
    }
    res.set_content(nlohmann::json{{"messages", list}}.dump(), "application/json");
  });
  telvo::Client client(vrelid::Client::New(server.URL()).value());

  auto r = HistoryBySession(base::Context::Background(), client, "s1", "", false, 0);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->messages.size(), 9u);  // nine bodies and their records fit; ten do not
  EXPECT_EQ(r->messages.front().message_id, "m3");
  EXPECT_EQ(r->messages.back().message_id, "m11");
  EXPECT_LE(requests.load(), 12);  // found by halving, not one page size at a time
}

Event shownMessage(std::string id, bool local_failure = false) {
  Event e;
  e.type = kEventMessage;
  e.message_id = std::move(id);
  if (local_failure) {
    e.verification_status = "failed";
    e.verification_error = "cannot decrypt the message: no key here";
    e.verification_local = true;
  }
  return e;
}

// A message that could not be opened here for a local reason stays unread: the read mark stops
// before it, and it is not recorded as delivered; the others shown are.
TEST(ReadingTest, ALocalFailureHoldsTheReadMarkBack) {
  struct Case {
    std::string name;
    std::vector<Event> shown;
    std::string read_up_to;
    std::vector<std::string> delivered;
    int64_t marked;
  };
  const std::vector<Case> cases = {
      {"all shown in full", {shownMessage("a"), shownMessage("b")}, "b", {"a", "b"}, 2},
      {"one in the middle failed here",
       {shownMessage("a"), shownMessage("b", true), shownMessage("c")},
       "a",
       {"a", "c"},
       1},
      {"the first failed here", {shownMessage("a", true), shownMessage("b")}, "", {"b"}, 0},
  };
  for (const auto& c : cases) {
    int64_t marked = -1;
    Acknowledgement ack = acknowledgementFor("s1", c.shown, &marked);
    EXPECT_EQ(ack.session_id, "s1") << c.name;
    EXPECT_EQ(ack.read_up_to, c.read_up_to) << c.name;
    EXPECT_EQ(ack.delivered_ids, c.delivered) << c.name;
    EXPECT_EQ(marked, c.marked) << c.name;
  }
}

}  // namespace
}  // namespace chat
