// The communication log and the interaction log as they are printed: the log line layout and
// the recap text.
#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/vrel/messaging/comm_log.h"
#include "cmd/vrel/messaging/interaction_log.h"

// Records are written with designated initializers naming only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vrelcli {
namespace {

using workspace::CommLogEntry;
using workspace::InteractionEntry;

// The timestamp is cut, not converted: 23:30:00.5-07:00 prints as 23:30:00, without its fraction
// and offset. Text that is no timestamp appears as it came, and a missing one leaves empty
// brackets. The direction must match "send" exactly, so "SEND" prints as received, with the
// sender's name. The channel is named for mail and dm but left out for chat and for an empty
// value.
TEST(CommLog, LineLayout) {
  struct Case {
    CommLogEntry e;
    std::string want;
  };
  const Case cases[] = {
      {{.ts = "2026-01-05T09:30:00Z",
        .dir = "send",
        .ch = "mail",
        .to = "alice",
        .subject = "Status",
        .body = "Done"},
       "[2026-01-05 09:30:00] → alice (mail): Status — Done\n"},
      {{.ts = "2026-01-05T23:30:00.5-07:00",
        .dir = "recv",
        .ch = "chat",
        .from = "bob",
        .body = "hi"},
       "[2026-01-05 23:30:00] ← bob: hi\n"},
      {{.ts = "yesterday", .dir = "SEND", .ch = "", .from = "bob", .to = "x", .body = "b"},
       "[yesterday] ← bob: b\n"},
      {{.dir = "send", .ch = "dm", .to = "x", .body = "b"}, "[] → x (dm): b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogLine(c.e), c.want);
}

// Runs of spaces, tabs and newlines collapse to one space and the ends are trimmed before the
// length is measured.
TEST(InteractionLog, Summary) {
  EXPECT_EQ(SummarizeInteractionText("  a\n\tb   c  ", 140), "a b c");
  EXPECT_EQ(SummarizeInteractionText(" \n ", 140), "");
  std::string s140(140, 'x');
  EXPECT_EQ(SummarizeInteractionText(s140, 140), s140);
  // The ellipsis counts towards the limit: 141 characters with a limit of 140 become 139
  // characters and the ellipsis.
  EXPECT_EQ(SummarizeInteractionText(s140 + "y", 140), std::string(139, 'x') + "…");
  // Code points, not bytes.
  EXPECT_EQ(SummarizeInteractionText("ééééé", 4), "ééé…");
  // A limit of 0 means no limit.
  EXPECT_EQ(SummarizeInteractionText("abc", 0), "abc");
}

// With a width, the text after the header moves to lines of its own, indented by 7. At width 20,
// "one two three" fits exactly (7 + 13), so "four" starts the next line. Width 0 returns the line
// untouched.
TEST(InteractionLog, Wrapping) {
  std::string line = "● from alice (chat): one two three four five";
  EXPECT_EQ(WrapInteractionCommLine(line, 0), line);
  EXPECT_EQ(WrapInteractionCommLine(line, 20),
            "● from alice (chat):\n"
            "       one two three\n"
            "       four five");
  EXPECT_EQ(WrapInteractionCommLine("  ● to bob (mail): aaaa bbbb", 16),
            "● to bob (mail):\n"
            "       aaaa bbbb");
  // A line without the bullet header gets an indent of 3, and a word longer than the width stays
  // whole.
  EXPECT_EQ(WrapInteractionCommLine("x verylongwordthatdoesnotfit", 5),
            "x\n   verylongwordthatdoesnotfit");
}

TEST(InteractionLog, Recap) {
  std::vector<InteractionEntry> es = {
      {.kind = "user", .text = "fix the bug"},
      {.kind = "chat_in", .from = "did:key:z6Mk", .text = "hello\nthere"},
      {.kind = "mail_out", .to = "bob", .subject = " Status ", .text = "All done"},
      {.kind = "mail_in", .text = "no sender"},
      {.kind = "agent", .text = "   "},
      {.kind = "agent", .text = "ok"},
  };
  EXPECT_EQ(FormatInteractionRecapStyled(es, 0, false, 0).Render(),
            "Recent interactions\n\n"
            "> fix the bug\n"
            "● from did:key:z6Mk (chat): hello there\n"
            "● to bob (mail): Status — All done\n"
            "● from someone (mail): no sender\n"
            "ok\n\n");
  // The limit is applied before blank entries are dropped: the last two entries are the blank one
  // and "ok", so a single line remains.
  EXPECT_EQ(FormatInteractionRecapStyled(es, 2, false, 0).Render(),
            "Recent interactions\n\nok\n\n");
  EXPECT_EQ(FormatInteractionRecapStyled(es, 3, true, 0).Render(),
            "Recent interactions\n\n"
            "\x1b[32m●\x1b[0m\x1b[1m from someone (mail)\x1b[0m: no sender\n"
            "ok\n\n");
  EXPECT_EQ(FormatInteractionRecapStyled({es[0], es[1]}, 0, true, 0).Render(),
            "Recent interactions\n\n"
            "\x1b[1m> fix the bug\x1b[0m\n"
            "\x1b[32m●\x1b[0m\x1b[1m from did\x1b[0m:key:z6Mk (chat): hello there\n\n");
  EXPECT_EQ(FormatInteractionRecapStyled({}, 8, true, 80).Render(), "");
  // A list holding just a blank entry still prints the heading, whereas an empty list prints
  // nothing at all.
  EXPECT_EQ(FormatInteractionRecapStyled({es[4]}, 8, true, 80).Render(),
            "Recent interactions\n\n\n");
}

}  // namespace
}  // namespace vrelcli
