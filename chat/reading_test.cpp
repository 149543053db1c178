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

enum class Shown { kOpened, kFailed, kUnchecked, kSetAside, kReleased };

Event shownMessage(std::string id, Shown how = Shown::kOpened) {
  Event e;
  e.type = kEventMessage;
  e.message_id = std::move(id);
  if (how != Shown::kOpened && how != Shown::kReleased) {
    e.verification_status = "failed";
    e.verification_error = "cannot decrypt the message: no key here";
  }
  e.verification_local = how == Shown::kUnchecked;
  e.set_aside = how == Shown::kSetAside;
  e.released = how == Shown::kReleased;
  return e;
}

// The read mark passes every message read, opened or not: one that failed for good and one set
// aside alike (the latter is not recorded as delivered: it was not handed). Only a message whose
// sender could not be checked yet holds it back, with everything after it; one set aside before
// that opens now leaves the record and is no part of the mark.
TEST(ReadingTest, TheReadMarkPassesAllButAnUncheckedSender) {
  struct Case {
    std::string name;
    std::vector<Event> shown;
    std::string read_up_to;
    std::vector<std::string> delivered;
    std::vector<std::string> released;
    int64_t marked;
  };
  const std::vector<Case> cases = {
      {"all opened", {shownMessage("a"), shownMessage("b")}, "b", {"a", "b"}, {}, 2},
      {"one failed for good in the middle",
       {shownMessage("a"), shownMessage("b", Shown::kFailed), shownMessage("c")},
       "c",
       {"a", "b", "c"},
       {},
       3},
      {"one set aside first",
       {shownMessage("a", Shown::kSetAside), shownMessage("b")},
       "b",
       {"b"},
       {},
       2},
      {"an unchecked sender in the middle",
       {shownMessage("a"), shownMessage("b", Shown::kUnchecked), shownMessage("c")},
       "a",
       {"a"},
       {},
       1},
      {"an unchecked sender first", {shownMessage("a", Shown::kUnchecked)}, "", {}, {}, 0},
      {"one released before the unread",
       {shownMessage("r", Shown::kReleased), shownMessage("a")},
       "a",
       {"a"},
       {"r"},
       1},
  };
  for (const auto& c : cases) {
    int64_t marked = -1;
    Acknowledgement ack = acknowledgementFor("s1", c.shown, &marked);
    EXPECT_EQ(ack.session_id, "s1") << c.name;
    EXPECT_EQ(ack.read_up_to, c.read_up_to) << c.name;
    EXPECT_EQ(ack.delivered_ids, c.delivered) << c.name;
    EXPECT_EQ(ack.released_ids, c.released) << c.name;
    EXPECT_EQ(marked, c.marked) << c.name;
  }
}

}  // namespace
}  // namespace chat
