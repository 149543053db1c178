#include "chat/set_aside.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace chat {
namespace {

SetAsideChat entry(std::string session, std::string id, std::string keys = "k1") {
  return SetAsideChat{.session_id = std::move(session),
                      .message_id = std::move(id),
                      .reason = "no key",
                      .keys = std::move(keys)};
}

// A message is recorded once, tried again only when the keys held differ from those it was
// last tried with, and leaves the record once released.
TEST(ChatSetAsideTest, RecordedOnceTriedWhenKeysChangeAndReleased) {
  testsupport::TempDir dir{"chat-set-aside"};
  const std::string path = dir.Join("state/chat-set-aside.json");
  auto first = ChangeSetAsideChats(path, {.add = {entry("s1", "m1"), entry("s2", "m2")}});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, (std::set<std::string>{"m1", "m2"}));
  auto again = ChangeSetAsideChats(path, {.add = {entry("s1", "m1")}});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());  // reported by the read that recorded it, not again

  EXPECT_TRUE(SetAsideSessionsToTry(path, "k1").empty());
  EXPECT_EQ(SetAsideSessionsToTry(path, "k1,k2"), (std::vector<std::string>{"s1", "s2"}));
  ASSERT_TRUE(ChangeSetAsideChats(path, {.retried = {entry("s1", "m1", "k1,k2")}}).has_value());
  EXPECT_EQ(SetAsideSessionsToTry(path, "k1,k2"), (std::vector<std::string>{"s2"}));
  ASSERT_TRUE(ChangeSetAsideChats(path, {.released = {entry("s2", "m2")}}).has_value());
  EXPECT_TRUE(SetAsideSessionsToTry(path, "k1,k2").empty());
  auto left = LoadSetAsideChats(path);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].message_id, "m1");
  EXPECT_EQ(left[0].keys, "k1,k2");
}

// Past the bound the oldest entries are let go (the caller shows them as given up), whoever
// filled the record: a later message is recorded and nothing stops. A damaged record is started
// afresh rather than stopping the reader.
TEST(ChatSetAsideTest, TheBoundLetsTheOldestGoAndADamagedRecordStartsAfresh) {
  testsupport::TempDir dir{"chat-set-aside"};
  const std::string path = dir.Join("chat-set-aside.json");
  std::vector<SetAsideChat> many;
  for (size_t i = 0; i < kMaxSetAsideChats; ++i) many.push_back(entry("s", std::to_string(i)));
  std::vector<SetAsideChat> let_go;
  ASSERT_TRUE(ChangeSetAsideChats(path, {.add = many}, &let_go).has_value());
  EXPECT_TRUE(let_go.empty());
  auto over = ChangeSetAsideChats(path, {.add = {entry("other", "one more")}}, &let_go);
  ASSERT_TRUE(over.has_value()) << over.error().Message();
  EXPECT_EQ(*over, (std::set<std::string>{"one more"}));
  ASSERT_EQ(let_go.size(), 1u);
  EXPECT_EQ(let_go[0].message_id, "0");
  auto kept = LoadSetAsideChats(path);
  ASSERT_EQ(kept.size(), kMaxSetAsideChats);
  EXPECT_EQ(kept.front().message_id, "1");
  EXPECT_EQ(kept.back().message_id, "one more");
  // More added at once than the record holds: the record keeps the newest, the rest are let go.
  std::vector<SetAsideChat> flood;
  for (size_t i = 0; i < kMaxSetAsideChats + 2; ++i)
    flood.push_back(entry("f", "f" + std::to_string(i)));
  auto flooded = ChangeSetAsideChats(path, {.add = flood}, &let_go);
  ASSERT_TRUE(flooded.has_value());
  EXPECT_EQ(let_go.size(), kMaxSetAsideChats + 2);
  EXPECT_EQ(flooded->size(), kMaxSetAsideChats);
  EXPECT_FALSE(flooded->contains("f0"));
  EXPECT_EQ(LoadSetAsideChats(path).size(), kMaxSetAsideChats);

  for (const std::string& junk : {std::string("not json"), std::string("{\"set_aside\":3}")}) {
    std::ofstream(path, std::ios::trunc) << junk;
    EXPECT_TRUE(LoadSetAsideChats(path).empty()) << junk;
    auto added = ChangeSetAsideChats(path, {.add = {entry("s", "m")}});
    ASSERT_TRUE(added.has_value()) << junk;
    EXPECT_EQ(LoadSetAsideChats(path).size(), 1u) << junk;
  }
  // No worktree to record in: nothing is set aside.
  EXPECT_FALSE(ChangeSetAsideChats("", {.add = {entry("s", "m")}}).has_value());
}

// The bound is shared by senders: past it the sender holding the most loses its oldest, so a
// flood from one sender lets go only that sender's chats, and another's survive it.
TEST(ChatSetAsideTest, AFloodLetsGoOnlyTheFloodersChats) {
  testsupport::TempDir dir{"chat-set-aside"};
  const std::string path = dir.Join("chat-set-aside.json");
  auto from = [](SetAsideChat c, std::string sender) {
    c.from = std::move(sender);
    return c;
  };
  ASSERT_TRUE(ChangeSetAsideChats(path, {.add = {from(entry("s-alice", "a1"), "alice"),
                                                 from(entry("s-carol", "c1"), "carol"),
                                                 from(entry("s-carol", "c2"), "carol")}})
                  .has_value());
  std::vector<SetAsideChat> let_go_all;
  constexpr size_t kFlood = 4100;
  for (size_t i = 0; i < kFlood; i += 100) {
    std::vector<SetAsideChat> page;
    for (size_t j = i; j < i + 100 && j < kFlood; ++j) {
      page.push_back(from(entry("s-dave", "d" + std::to_string(j)), "dave"));
    }
    std::vector<SetAsideChat> let_go;
    auto added = ChangeSetAsideChats(path, {.add = page}, &let_go);
    ASSERT_TRUE(added.has_value()) << added.error().Message();
    let_go_all.insert(let_go_all.end(), let_go.begin(), let_go.end());
  }
  // Dave's oldest went, each once; alice's and carol's are kept, with who sent them.
  ASSERT_EQ(let_go_all.size(), kFlood + 3 - kMaxSetAsideChats);
  for (size_t i = 0; i < let_go_all.size(); ++i) {
    EXPECT_EQ(let_go_all[i].message_id, "d" + std::to_string(i));
    EXPECT_EQ(let_go_all[i].from, "dave");
  }
  auto kept = LoadSetAsideChats(path);
  ASSERT_EQ(kept.size(), kMaxSetAsideChats);
  EXPECT_EQ(kept[0].message_id, "a1");
  EXPECT_EQ(kept[0].from, "alice");
  EXPECT_EQ(kept[1].message_id, "c1");
  EXPECT_EQ(kept[2].message_id, "c2");
  EXPECT_EQ(kept.back().message_id, "d" + std::to_string(kFlood - 1));

  // A second sender flooding beside the first: whoever holds the most pays, and alice never.
  std::vector<SetAsideChat> erin;
  for (size_t j = 0; j < 1000; ++j) {
    erin.push_back(from(entry("s-erin", "e" + std::to_string(j)), "erin"));
  }
  std::vector<SetAsideChat> let_go;
  ASSERT_TRUE(ChangeSetAsideChats(path, {.add = erin}, &let_go).has_value());
  ASSERT_EQ(let_go.size(), 1000u);
  for (const auto& g : let_go) EXPECT_EQ(g.from, "dave") << g.message_id;
  kept = LoadSetAsideChats(path);
  EXPECT_EQ(kept[0].message_id, "a1");
  EXPECT_EQ(kept[2].message_id, "c2");
  EXPECT_EQ(kept.back().message_id, "e999");
}

}  // namespace
}  // namespace chat
