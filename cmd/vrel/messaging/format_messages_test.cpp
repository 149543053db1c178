/*
 * Pins the exact text the mail and chat formatters return, so a changed blank, dash or line break
 * fails a case. Small builders fill only the fields a case needs, most tests then compare one
 * formatted string with its full expected text, and the chat-send table does so for each status.
 * The later tests cover the helpers behind that text: the names derived from a target, the label
 * chosen for a pending sender and the rows that pair up identity lists. Where an age is printed,
 * the test passes in a fixed "now", so the expected text does not depend on the real clock.
 */
#include "cmd/vrel/messaging/format_messages.h"

#include <gtest/gtest.h>

#include "base/time.h"

// Records are written with designated initializers naming only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vrelcli {
namespace {

// The fields the inbox tables set, in a plain record so that the tables can name them.
struct MailFields {
  std::string conversation_id, from_alias, from_address, subject, body, from_did, from_stable_id,
      verification_status;
  // Three states: unset means the contact state is unknown, and only an explicit false gives the
  // "[not in contacts]" mark.
  std::optional<bool> is_contact;
};

// Copies field by field, so whatever a table row leaves out stays empty or unset in the message.
// The message id and the verification error have no counterpart in MailFields; a test that needs
// them sets them on the result.
telvo::InboxMessage Mail(const MailFields& f) {
  telvo::InboxMessage m;
  m.conversation_id = f.conversation_id;
  m.from_alias = f.from_alias;
  m.from_address = f.from_address;
  m.subject = f.subject;
  m.body = f.body;
  m.from_did = f.from_did;
  m.from_stable_id = f.from_stable_id;
  m.verification_status = f.verification_status;
  m.is_contact = f.is_contact;
  return m;
}

// An empty `ts` gives an event whose line has no clock. The type must be "message" for the listing
// in FormatChatSend to show the event, and with neither address nor stable id set the label falls
// back to the alias.
chat::Event Msg(std::string from, std::string body, std::string ts = "") {
  chat::Event e;
  e.type = "message";
  e.from_agent = std::move(from);
  e.body = std::move(body);
  e.timestamp = std::move(ts);
  return e;
}

// The verification mark comes first and the contact mark second, each with its own leading blank
// so that the result can be appended straight to a name. Statuses match by exact case: "failed"
// gives a mark, "FAILED" gives none, just as an empty status does.
TEST(SenderLabel, MarksInOrder) {
  struct Case {
    std::string status;
    std::optional<bool> is_contact;
    std::string want;
    // Empty defaults let the rows without a retirement leave both out. A "key_retired" row without
    // them falls back to the plain " [KEY RETIRED]".
    std::string retired_at = "", retired_how = "";
  };
  const Case cases[] = {
      {"verified", std::nullopt, ""},
      {"key_retired", std::nullopt, " [KEY REVOKED at 2026-01-02T03:04:05Z]",
       "2026-01-02T03:04:05Z", "revoked"},
      {"key_retired", false, " [KEY ROTATED OUT at 2026-01-02T03:04:05Z] [not in contacts]",
       "2026-01-02T03:04:05Z", "rotated out"},
      {"key_retired", std::nullopt, " [KEY RETIRED]"},
      // A time from outside cannot break the line.
      {"key_retired", std::nullopt, " [KEY REVOKED at a\\nb]", "a\nb", "revoked"},
      {"verified_custodial", false, " [not in contacts]"},
      {"verified_legacy", true, ""},
      {"failed", std::nullopt, " [VERIFICATION FAILED]"},
      {"unverified", true, " [unverified]"},
      {"identity_mismatch", false, " [IDENTITY MISMATCH] [not in contacts]"},
      {"FAILED", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Several rows share the status "key_retired", so on a failure the wanted text, not the status
    // printed here, tells them apart.
    EXPECT_EQ(SenderMarks(c.status, c.is_contact, c.retired_at, c.retired_how), c.want) << c.status;
  }
}

// The clock is taken over as written, without conversion: 09:05:07+02:00 prints 09:05:07, not
// 07:05:07. Fractions of a second are dropped. A text that is not a full, valid timestamp gives a
// line without a clock instead of an error: a blank in place of the T, 30 February, hour 24, no
// offset, or a point with no digits after it.
TEST(ChatEventLine, ClockInTheTimestampsOwnOffset) {
  struct Case {
    std::string ts, want;
  };
  const Case cases[] = {
      {"2026-03-01T09:05:07+02:00", "[09:05:07] bob: hi\n"},
      {"2026-03-01T23:59:59.123456Z", "[23:59:59] bob: hi\n"},
      {"2026-03-01T09:05:07-11:30", "[09:05:07] bob: hi\n"},
      {"", "bob: hi\n"},
      {"yesterday", "bob: hi\n"},
      {"2026-03-01 09:05:07Z", "bob: hi\n"},
      {"2026-02-30T09:05:07Z", "bob: hi\n"},
      {"2026-03-01T24:00:00Z", "bob: hi\n"},
      {"2026-03-01T09:05:07", "bob: hi\n"},
      {"2026-03-01T09:05:07.Z", "bob: hi\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatChatEventLine(Msg("bob", "hi", c.ts)), c.want) << c.ts;

  // Here the address wins over the alias "bob", both marks stand before the colon, and the second
  // body line is indented by two blanks, which keeps it apart from the line of a next event.
  chat::Event e = Msg("bob", "line one\nline two");
  e.from_address = "acme/bob";
  e.verification_status = "failed";
  e.is_contact = false;
  EXPECT_EQ(FormatChatEventLine(e),
            "acme/bob [VERIFICATION FAILED] [not in contacts]: line one\n  line two\n");
}

// A header is printed when a conversation id is first seen, and messages keep the order of the
// response. The third mail has the id " A ", which trims to the known "A", so it gets no new
// header and stands below the mail of B. The fourth has no id and so no header. The labels show
// the order of choice: address, then stable id before alias (carol), then the bare DID when
// nothing else is set. A blank subject drops its dash as well.
TEST(MailFormat, InboxHeadersOnFirstSightWithoutRegrouping) {
  // The outer braces build the response, the inner ones its list of messages.
  telvo::InboxResponse msgs{{
      Mail({.conversation_id = "A",
            .from_alias = "bob",
            .from_address = "acme/bob",
            .subject = " Hello ",
            .body = "first",
            .verification_status = "verified"}),
      Mail({.conversation_id = "B",
            .from_alias = "carol",
            .subject = "  ",
            .body = "second",
            .from_stable_id = "did:vrel:carol",
            .verification_status = "identity_mismatch",
            .is_contact = false}),
      Mail({.conversation_id = " A ",
            .from_alias = "bob",
            .body = "third",
            .verification_status = "unverified"}),
      Mail({.conversation_id = "",
            .body = "fourth",
            .from_did = "did:key:z6Mkx",
            .verification_status = "failed",
            .is_contact = true}),
  }};
  EXPECT_EQ(FormatMailInbox(msgs),
            "MAILS: 4\n\n"
            "Conversation A:\n"
            "- acme/bob — Hello: first\n"
            "Conversation B:\n"
            "- did:vrel:carol [IDENTITY MISMATCH] [not in contacts]: second\n"
            "- bob [unverified]: third\n"
            "- did:key:z6Mkx [VERIFICATION FAILED]: fourth\n");
  // An empty inbox gets its own sentence, not a heading with a count of 0.
  EXPECT_EQ(FormatMailInbox({}), "No messages.\n");
}

// A message that failed its checks names itself and the reason (escaped like any peer text),
// before the text it kept.
TEST(MailFormat, FailedMessageShowsItsIdAndReason) {
  // This mail has no body, so its line must end at the closing bracket, with no blank after it.
  telvo::InboxMessage sealed = Mail({.from_alias = "bob", .verification_status = "failed"});
  sealed.message_id = "m-1";
  sealed.verification_error = "cannot decrypt the message: no key wrap\x1b[2J";
  // This one kept its body, which follows the bracket, so the reader meets the reason before the
  // words "pay me".
  telvo::InboxMessage forged =
      Mail({.from_alias = "eve", .body = "pay me", .verification_status = "failed"});
  forged.message_id = "m-2";
  forged.verification_error = "the signature does not match the message shown";
  // The escape byte 0x1b must come out as the four visible characters \x1b, so that the sequence
  // in the error text reaches the terminal as plain text and does not clear the screen. Neither
  // mail has a conversation id, so no header appears.
  EXPECT_EQ(FormatMailInbox({{sealed, forged}}),
            "MAILS: 2\n\n"
            "- bob [VERIFICATION FAILED]: [message m-1: cannot decrypt the message: no key "
            "wrap\\x1b[2J]\n"
            "- eve [VERIFICATION FAILED]: [message m-2: the signature does not match the message "
            "shown] pay me\n");
}

// The heading shows the trimmed id once, and the lines below have the same form as in the inbox,
// without conversation headers.
TEST(MailFormat, Conversation) {
  telvo::InboxResponse msgs{{
      Mail({.conversation_id = " c-1 ", .from_alias = "bob", .subject = "Re: x", .body = "a"}),
      Mail({.conversation_id = "c-1", .from_alias = "amy", .body = "b", .is_contact = false}),
  }};
  EXPECT_EQ(FormatMailConversation(msgs),
            "Mail conversation c-1 (2 messages):\n\n"
            "- bob — Re: x: a\n"
            "- amy [not in contacts]: b\n");
  // Blanking the id of the first message removes it from the heading although the second still
  // says "c-1": the heading looks at the first message only.
  msgs.messages[0].conversation_id = " ";
  EXPECT_EQ(FormatMailConversation(msgs),
            "Mail conversation (2 messages):\n\n"
            "- bob — Re: x: a\n"
            "- amy [not in contacts]: b\n");
  EXPECT_EQ(FormatMailConversation({}), "No messages.\n");
}

// With "now" at 10:01:30 and events at 10:00:00 the age is 90 seconds, which prints as "1m ago"
// because whole minutes are counted and the rest is dropped.
class ChatSendFormat : public ::testing::Test {
 protected:
  // Event timestamps are 90 seconds before "now".
  base::SysTime now = base::ParseRFC3339("2026-03-01T10:01:30Z").value();
  const std::string ts = "2026-03-01T10:00:00Z";
};

// The status chooses the layout, and the events supply the sender's label and age. The two events
// differ in sender, address and body, so the expected text shows which of them was picked.
TEST_F(ChatSendFormat, ByStatus) {
  chat::Event from_bob = Msg("bob", "the reply", ts);
  // A receipt is an event but not a message. It is there to prove that the listing of the last two
  // cases leaves it out.
  chat::Event receipt;
  receipt.type = "read_receipt";
  from_bob.from_address = "acme/bob";
  from_bob.verification_status = "unverified";
  chat::Event from_me = Msg("amy", "my question", ts);
  from_me.from_address = "acme/amy";

  struct Case {
    // Printed on failure, since several cases share one status.
    std::string name;
    chat::SendResult r;
    std::string want;
  };
  // The event whose body equals the reply gives the label. In "pending from self" that is amy's
  // own question, so the heading turns to "Chat to" and waits for the target. In the "replied"
  // case " the reply " matches bob's event after trimming, though amy's comes later, while the
  // printed body keeps its blanks. For "sender_left" no body equals "bye", and the only event
  // still gives the label. The target " bob " is trimmed in the heading but quoted unchanged in
  // the suggested command.
  const Case cases[] = {
      {"sent",
       {.status = "sent", .target_agent = "bob", .target_not_connected = true},
       "Message sent to bob\nNote: bob was not connected.\n"},
      {"sent connected", {.status = "sent", .target_agent = "bob"}, "Message sent to bob\n"},
      {"pending from target",
       {.status = "pending",
        .target_agent = "bob",
        .reply = "the reply",
        .events = {from_me, from_bob},
        .sender_waiting = true},
       "Chat from: acme/bob [unverified] — 1m ago\n"
       "Status: WAITING for your reply\n"
       "Body: the reply\n"
       "Next: Run \"vrel chat send-and-wait bob \\\"your reply\\\"\"\n"},
      {"pending from self",
       {.status = "pending",
        .target_agent = "acme/bob",
        .reply = "my question",
        .events = {from_bob, from_me}},
       "Chat to: acme/bob — 1m ago\n"
       "Body: my question\n"
       "Awaiting reply from acme/bob.\n"},
      {"pending without events",
       {.status = "pending", .target_agent = " bob ", .reply = "r"},
       "Chat from: bob\nBody: r\nNext: Run \"vrel chat send-and-wait ' bob ' \\\"your "
       "reply\\\"\"\n"},
      {"replied picks the event whose body is the reply",
       {.status = "replied",
        .target_agent = "bob",
        .reply = " the reply ",
        .events = {from_bob, from_me}},
       "Chat from: acme/bob [unverified] — 1m ago\nBody:  the reply \n"},
      {"timeout",
       {.status = "timeout",
        .target_agent = "bob",
        .target_not_connected = true,
        .waited_seconds = 120},
       "Message sent to bob\nNote: bob was not connected.\nWaited 120s — no reply\n"},
      {"sender_left",
       {.status = "sender_left", .target_agent = "bob", .reply = "bye", .events = {from_bob}},
       "Chat from: acme/bob [unverified] — 1m ago\nBody: bye\nNote: bob has left the exchange\n"},
      {"targets_left",
       {.status = "targets_left", .target_agent = "bob"},
       "Message sent to bob\nbob previously left the conversation.\n"
       "To start a new exchange, run: \"vrel chat send-and-wait bob \\\"message\\\" "
       "--start-conversation\"\n"},
      {"other status lists every message",
       {.status = "", .events = {from_bob, receipt, from_me}},
       "Chat from: acme/bob [unverified] — 1m ago\nBody: the reply\n"
       "\n---\n\n"
       "Chat from: acme/amy — 1m ago\nBody: my question\n"},
      {"other status without messages",
       {.status = "listening", .events = {receipt}},
       "No chat events.\n"},
  };
  // The last two cases take the fallback for other statuses: each event of type "message" is
  // printed, with "---" between them but not after the last. When only a receipt is there, the
  // text is "No chat events."
  for (const auto& c : cases) EXPECT_EQ(FormatChatSend(c.r, now), c.want) << c.name;
}

// The trimmed name comes first, followed by the short name where one can be derived: the part
// after "did:vrel:" or after the slash of an address. "did:web:x/y" has a slash but is a DID of
// another kind, so it yields only itself. A blank target yields an empty list.
TEST(ChatTargetNames, DerivedNamesAndMatching) {
  EXPECT_EQ(FormatChatTargetNames(" did:vrel:bob "),
            (std::vector<std::string>{"did:vrel:bob", "bob"}));
  EXPECT_EQ(FormatChatTargetNames("acme/bob"), (std::vector<std::string>{"acme/bob", "bob"}));
  EXPECT_EQ(FormatChatTargetNames("did:web:x/y"), (std::vector<std::string>{"did:web:x/y"}));
  EXPECT_TRUE(FormatChatTargetNames("  ").empty());

  // The event carries nothing but a stable id, so a match has to come from the name derived from
  // it. Case is ignored, and "other/bob" matches too, through its short name "bob". A blank target
  // has no names and so matches nothing.
  chat::Event e;
  e.from_stable_id = "did:vrel:BOB";
  EXPECT_TRUE(ChatEventMatchesDisplayTarget(e, "bob"));
  EXPECT_TRUE(ChatEventMatchesDisplayTarget(e, "other/bob"));
  EXPECT_FALSE(ChatEventMatchesDisplayTarget(e, "carol"));
  EXPECT_FALSE(ChatEventMatchesDisplayTarget(e, " "));
}

// Each conversation shows a different label source: address, DID, then alias. The last one is not
// waiting, so its line has neither the WAITING word nor the hint to open it.
TEST(ChatPendingFormat, WaitingTimeAndOpenHint) {
  chat::PendingResult pending{{
      {.participants = {"bob"},
       .participant_dids = {"did:vrel:bob"},
       .participant_addresses = {"acme/bob"},
       .last_from = "bob",
       .unread_count = 2,
       .sender_waiting = true,
       .time_remaining_seconds = 30},
      {.participants = {"carol"},
       .participant_dids = {"did:key:z6Mkc"},
       .last_from = "carol",
       .unread_count = 1,
       .sender_waiting = true,
       .time_remaining_seconds = 60},
      {.participants = {"dan"},
       .last_from = "dan",
       .unread_count = 1,
       .sender_waiting = true,
       .time_remaining_seconds = 0},
      {.participants = {"erin", "fay"}, .last_from = "erin", .unread_count = 3},
  }};
  // The heading counts conversations, 4, not the 7 unread messages in them. The remaining time is
  // shown for 30 seconds but left out for 60 and for 0.
  EXPECT_EQ(FormatChatPending(pending),
            "CHATS: 4 unread conversation(s)\n\n"
            "  CHAT WAITING: acme/bob (30s left) (unread: 2) — Run \"vrel chat open acme/bob\"\n"
            "  CHAT WAITING: did:key:z6Mkc (unread: 1) — Run \"vrel chat open did:key:z6Mkc\"\n"
            "  CHAT WAITING: dan (unread: 1) — Run \"vrel chat open dan\"\n"
            "  CHAT: erin (unread: 3)\n");
  EXPECT_EQ(FormatChatPending({}), "No pending conversations\n");
}

TEST(PendingSenderLabel, StrongestKnownIdentity) {
  // The last sender "bob" is also the listed participant, so the address in the same position of
  // the address list can replace the plain alias.
  chat::PendingConversation c{
      .participants = {"bob"}, .participant_addresses = {"acme/bob"}, .last_from = "bob"};
  EXPECT_EQ(PreferredPendingSenderLabel("", {}, c), "acme/bob");

  // The last sender already carries an address: it is kept.
  c.last_from_address = "other/bob";
  EXPECT_EQ(PreferredPendingSenderLabel("", {}, c), "other/bob");

  // Two other participants with different labels: the last sender's own label.
  chat::PendingConversation two{.participants = {"carol", "dan"},
                                .participant_dids = {"did:vrel:carol", ""},
                                .last_from = "x"};
  // The last sender "x" matches neither participant, and carol and dan have different labels, so
  // picking one of them would be a guess.
  EXPECT_EQ(PreferredPendingSenderLabel("", {}, two), "x");

  // The own identity is not a candidate: the sole other participant is.
  std::vector<std::string> own = {"did:vrel:amy"};
  chat::PendingConversation with_me{.participants = {"amy", "x"},
                                    .participant_dids = {"did:vrel:amy", "did:key:z6Mkx"},
                                    .last_from = "someone"};
  // Dropping amy, known by her alias and DID, leaves one participant, whose DID is used although
  // the last sender is given as "someone".
  EXPECT_EQ(PreferredPendingSenderLabel("amy", own, with_me), "did:key:z6Mkx");
  // Without an own identity to drop, both participants remain with different labels, and the last
  // sender's own name is used.
  EXPECT_EQ(PreferredPendingSenderLabel("", {}, with_me), "someone");
}

TEST(PendingIdentityRows, ShortListsCountAsEmpty) {
  // The lists hold aliases, addresses and DIDs, joined by position. Their lengths are 2, 1 and 3,
  // so the longest sets the number of rows and the gaps are empty strings.
  auto rows = PendingIdentityRows({"a", "b"}, {" acme/a "}, {"", "did:vrel:b", "did:key:z"});
  // ASSERT, not EXPECT: with fewer rows the indexing below would run past the end.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].address, "acme/a");
  EXPECT_EQ(rows[1].stable_id, "did:vrel:b");
  EXPECT_EQ(rows[2].alias, "");
  // A did:key is not a stable id, so the third row leaves that field empty.
  EXPECT_EQ(rows[2].stable_id, "");
  EXPECT_TRUE(rows[0].MatchesAlias("A"));
  EXPECT_TRUE(rows[1].MatchesAlias("B"));
  // The third row's alias is empty, and a blank name must not count as equal to it.
  EXPECT_FALSE(rows[2].MatchesAlias(" "));
  // The arguments are address, stable id and alias. A did:vrel identity ranks 3 and a did:key
  // ranks 2.
  EXPECT_EQ(PendingIdentityStrength("", "did:vrel:b", "b"), 3);
  EXPECT_EQ(PendingIdentityStrength("", "did:key:z", ""), 2);
}

TEST(ChatOpenFormat, MessagesAndEmpty) {
  chat::OpenResult r{
      .target_agent = "bob",
      .messages = std::vector<chat::Event>{Msg("bob", "one", "2026-03-01T09:05:07+02:00"),
                                           Msg("bob", "two")},
      .marked_read = 2,
      .sender_waiting = true};
  // Whether they were marked read is said after the listing, once the mark went through.
  EXPECT_EQ(FormatChatOpen(r),
            "Unread chat messages (2):\n\n"
            "Status: bob is WAITING for your reply\n\n"
            "[09:05:07] bob: one\n"
            "\n---\n\n"
            "bob: two\n"
            "\nNext: Run \"vrel chat send-and-wait bob \\\"your reply\\\"\" or \"vrel chat "
            "extend-wait bob \\\"message\\\"\"\n");
  // The same result with nobody waiting loses the status line and the extend-wait hint. The
  // heading counts the one message shown, and the 1200 that did not fit get a line of their own.
  r.marked_read = 0;
  r.sender_waiting = false;
  r.messages->pop_back();
  r.remaining_unread = 1200;
  EXPECT_EQ(FormatChatOpen(r),
            "Unread chat messages (1):\n\n"
            "[09:05:07] bob: one\n"
            "\n1200 more unread chat messages did not fit; run \"vrel chat open bob\" again for "
            "them\n"
            "\nNext: Run \"vrel chat send-and-wait bob \\\"your reply\\\"\"\n");
  // With no list of messages at all, the target is named only when `unread_was_empty` is set;
  // otherwise the sentence is general.
  EXPECT_EQ(FormatChatOpen({.target_agent = "bob", .unread_was_empty = true}),
            "No unread chat messages for bob\n");
  EXPECT_EQ(FormatChatOpen({.target_agent = "bob"}), "No unread chat messages\n");
}

// History lines follow each other directly, without the "---" that the unread listing puts between
// messages.
TEST(ChatHistoryAndExtendWait, Text) {
  EXPECT_EQ(FormatChatHistory(
                {.messages = {Msg("bob", "one", "2026-03-01T09:05:07Z"), Msg("amy", "two")}}),
            "Conversation history (2 messages):\n\n[09:05:07] bob: one\namy: two\n");
  EXPECT_EQ(FormatChatHistory({}), "No messages in conversation\n");
  // The last value is the extension in seconds, shown in whole minutes: 90 gives 1 and 30 gives 0,
  // still with its line. Only 0 seconds leaves the line out.
  EXPECT_EQ(FormatChatExtendWait({"s", "bob", "give me a minute", 90}),
            "Sent extend-wait to bob\nMessage: give me a minute\nbob's wait extended by 1 min\n");
  EXPECT_EQ(FormatChatExtendWait({"s", "bob", "m", 30}),
            "Sent extend-wait to bob\nMessage: m\nbob's wait extended by 0 min\n");
  EXPECT_EQ(FormatChatExtendWait({"s", "bob", "m", 0}), "Sent extend-wait to bob\nMessage: m\n");
}

}  // namespace
}  // namespace vrelcli
