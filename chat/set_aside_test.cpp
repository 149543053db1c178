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

}  // namespace
}  // namespace chat
