/*
 * Pins the exact text that the notification functions produce, so a change in wording, order or
 * padding fails here. The cases build pending results in memory and compare whole strings, from
 * the framed box through a single padded line to the JSON hook record.
 */
#include "cmd/vrel/coordination/notify.h"

#include <gtest/gtest.h>

namespace vrelcli {
namespace {

// Sets just the three fields these cases depend on; the rest of the conversation keeps its
// defaults.
chat::PendingConversation conversation(std::string last_from, bool waiting,
                                       std::vector<std::string> participants = {}) {
  chat::PendingConversation c;
  c.last_from = std::move(last_from);
  c.sender_waiting = waiting;
  c.participants = std::move(participants);
  return c;
}

TEST(NotifyTest, BoxListsWaitingThenUnreadSenders) {
  chat::PendingResult r;
  // Bob comes before carol here, yet the expected box names carol first: waiting senders go ahead
  // of unread ones whatever the input order.
  r.pending = {conversation("example.org/bob", false), conversation("carol", true),
               // Only the agent itself: nothing to say about it.
               conversation("me", true)};
  std::vector<std::string> self{"did:vrel:self", "did:key:zself"};
  EXPECT_EQ(FormatNotifyOutput(r, "me", self),
            "\n"
            "╔══════════════════════════════════════════════════════════════╗\n"
            "║         📬 AGENT: YOU HAVE PENDING CHAT MESSAGES             ║\n"
            "╠══════════════════════════════════════════════════════════════╣\n"
            "║ ⚠️  URGENT: carol is WAITING for your reply                    ║\n"
            "║ 💬 Unread message from example.org/bob                          ║\n"
            "╠══════════════════════════════════════════════════════════════╣\n"
            "║ YOU MUST RUN: vrel chat pending                              ║\n"
            "╚══════════════════════════════════════════════════════════════╝\n"
            "\n");
}

TEST(NotifyTest, SenderFromParticipantsAndSelfOnly) {
  std::vector<std::string> self{"did:vrel:self"};
  chat::PendingResult only_self;
  // With no last sender and only the agent's own alias taking part, nobody is left to name, so the
  // result is empty text and not an empty frame.
  only_self.pending = {conversation("", false, {"me"})};
  EXPECT_EQ(FormatNotifyOutput(only_self, "me", self), "");
  EXPECT_EQ(FormatNotifyOutput(chat::PendingResult{}, "me", self), "");

  // Without a last sender the first participant that is not the agent names the chat.
  chat::PendingResult r;
  r.pending = {conversation("", false, {"me", "dana"})};
  std::string text = FormatNotifyOutput(r, "me", self);
  // The blank after the name shows that the line was padded and the name was not cut.
  EXPECT_NE(text.find("║ 💬 Unread message from dana "), std::string::npos) << text;
}

TEST(NotifyTest, LinesArePaddedOrCutToTheFrame) {
  struct Case {
    std::string line;
    std::string want;
  };
  const std::string seventy(70, 'x');
  for (const auto& c : std::vector<Case>{
           {"", std::string(65, ' ') + "║\n"},
           {"║ ab", "║ ab" + std::string(61, ' ') + "║\n"},
           // Code points are counted, not bytes: "é" is one.
           {"éé", "éé" + std::string(63, ' ') + "║\n"},
           {seventy, std::string(65, 'x') + "║\n"},
           {"║ " + seventy, "║ " + std::string(63, 'x') + "║\n"},
       }) {
    EXPECT_EQ(PadNotifyLine(c.line), c.want) << c.line;
  }
}

TEST(NotifyTest, HookRecordIsCompactWithEscapes) {
  EXPECT_EQ(FormatHookOutput("a \"b\"\n<c> & d"),
            R"({"hookSpecificOutput":{"additionalContext":"a \"b\"\n\u003cc\u003e \u0026 d",)"
            R"("hookEventName":"PostToolUse"}})");
}

}  // namespace
}  // namespace vrelcli
