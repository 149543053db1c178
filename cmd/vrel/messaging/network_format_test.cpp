/*
 * Checks the inbound-mode parser, the inbound-mode output and the event lines against exact
 * expected strings, with no service involved. Mode words go through the parser in tables of
 * accepted and refused spellings. Service responses are filled by hand, converted once, and the
 * result is printed both as text and as JSON. Events are built inside a table and formatted one by
 * one, which pins the wording, the order of keys and the choice of output stream. A change to
 * spacing or key order in the formatters therefore has to be made here as well.
 */
#include "cmd/vrel/messaging/network_format.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "vrelid/service/agent_event.h"
#include "vrelid/service/service_records.h"

namespace vrelcli {
namespace {

// Covers letter case, outer spaces, and hyphens against underscores; the older "contacts only"
// spellings give the same wire value as "team and contacts".
TEST(InboundModeCLIValue, SpellingsMapToTheTwoWireValues) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"open", "open"},
      {"ALL", "open"},
      {" all ", "open"},
      {"team-and-contacts", "team_and_contacts"},
      {"Team_And_Contacts", "team_and_contacts"},
      {"Contacts-Only", "team_and_contacts"},
      {"contacts_only", "team_and_contacts"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeInboundModeCLIValue(c.in);
    // The assertion ends the test on a failure, so the dereference below is not reached without a
    // value.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Trimming touches the ends only, so "team and contacts" with inner spaces is no accepted
// spelling. Blank input gets a message of its own, without a quoted value.
TEST(InboundModeCLIValue, OtherWordsAreUsageErrorsQuotingTheArgument) {
  struct Case {
    std::string in, message;
  };
  const Case cases[] = {
      {"", "inbound mode is required"},
      {"  ", "inbound mode is required"},
      {"Everyone", "inbound mode must be one of {open, team-and-contacts}; got \"Everyone\""},
      {"team and contacts",
       "inbound mode must be one of {open, team-and-contacts}; got \"team and contacts\""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeInboundModeCLIValue(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.message);
    // Exit code 2 is what the command line reports for a usage error.
    EXPECT_EQ(ExitCode(got.error()), 2) << c.in;
  }
}

TEST(InboundModeOutput, TextAlignsValuesAndMarksUnconfigurableIdentities) {
  vrelid::AgentInboundModeResponse r;
  // The spaces around this value and the mode below show that the conversion trims before anything
  // is printed.
  r.agent_id = " ag-1 ";
  r.team_id = "default:example.org";
  r.alias = "amy";
  r.identity_scope = "global";
  // The parser would turn this spelling into "team_and_contacts", but a value from the service
  // keeps its spelling in the output and only gains a label.
  r.inbound_mode = " contacts_only ";
  r.configurable = true;
  InboundModeOutput o = NewInboundModeOutput(r);
  EXPECT_EQ(FormatInboundMode(o),
            "Alias:      amy\n"
            "Agent ID:   ag-1\n"
            "Team:       default:example.org\n"
            "Identity:   global\n"
            "Inbound:    Team and contacts (contacts_only)\n");

  // A local identity: empty fields are left out, an unknown mode is shown as it came, and the
  // extra line says why it cannot be changed.
  vrelid::AgentInboundModeResponse local;
  local.alias = "dev";
  // Trimming keeps the letter case, and an unknown mode serves as its own label, hence the
  // repeated word in the expected line.
  local.inbound_mode = " Future_Mode ";
  local.configurable = false;
  InboundModeOutput lo = NewInboundModeOutput(local);
  EXPECT_EQ(FormatInboundMode(lo),
            "Alias:      dev\n"
            "Inbound:    Future_Mode (Future_Mode)\n"
            "Config:     local identities do not have configurable public inbound delivery\n");
  // The dumped strings are compared, so key order counts as well as content. "configurable" stays
  // in the output even when false, while the empty identifiers are left out.
  EXPECT_EQ(InboundModeJSON(lo).dump(),
            R"({"alias":"dev","inbound_mode":"Future_Mode","label":"Future_Mode",)"
            R"("configurable":false})");
  EXPECT_EQ(InboundModeJSON(o).dump(),
            R"({"agent_id":"ag-1","team_id":"default:example.org","alias":"amy",)"
            R"("identity_scope":"global","inbound_mode":"contacts_only",)"
            R"("label":"Team and contacts","configurable":true})");
}

// Fields other than the type keep their defaults, so each case below sets just what its line is
// meant to show.
vrelid::AgentEvent Event(std::string type) {
  vrelid::AgentEvent e;
  e.type = std::move(type);
  return e;
}

TEST(EventText, OneLinePerKind) {
  struct Case {
    vrelid::AgentEvent event;
    std::string want;
    bool to_stderr = false;
  };
  // Builds a finished event inside the table: `fill` changes the local copy by reference before it
  // is returned.
  auto with = [](std::string type, auto&& fill) {
    vrelid::AgentEvent e = Event(std::move(type));
    fill(e);
    return e;
  };
  // The types are written out as literal strings instead of the shared constants, so a changed
  // constant makes a case fail.
  const Case cases[] = {
      {with("connected",
            [](auto& e) {
              e.agent_id = "a1";
              e.team_id = "t1";
            }),
       "[connected] agent_id=a1 team_id=t1\n"},
      {with("error", [](auto& e) { e.text = "stream overloaded"; }), "[error] stream overloaded\n",
       true},
      {with("claim_update",
            [](auto& e) {
              e.task_id = "T-1";
              // Inner quotes come out with a backslash before them; the expected literal doubles
              // that up for C++.
              e.title = "Fix \"auth\"";
              e.status = "in_progress";
            }),
       "[claim_update] task_id=T-1 title=\"Fix \\\"auth\\\"\" status=in_progress\n"},
      {with("claim_removed", [](auto& e) { e.task_id = "T-1"; }), "[claim_removed] task_id=T-1\n"},
      {with("control_pause", [](auto& e) { e.signal_id = "s1"; }),
       "[control_pause] signal_id=s1\n"},
      {with("control_resume", [](auto& e) { e.signal_id = "s2"; }),
       "[control_resume] signal_id=s2\n"},
      {with("control_interrupt", [](auto& e) { e.signal_id = "s3"; }),
       "[control_interrupt] signal_id=s3\n"},
      {with("work_available",
            [](auto& e) {
              e.task_id = "T-2";
              e.title = "Docs";
            }),
       "[work_available] task_id=T-2 title=\"Docs\"\n"},
      // No wake mode prints "-"; no conversation adds nothing; the sender is the first of
      // address, stable id, DID and alias.
      {with("actionable_mail",
            [](auto& e) {
              e.from_alias = "bob";
              e.from_did = "did:key:z6Mk";
              e.unread_count = 2;
              e.message_id = "m1";
              e.subject = "Hi";
            }),
       "[actionable_mail] from=did:key:z6Mk wake_mode=- unread=2 message_id=m1 subject=\"Hi\"\n"},
      {with("actionable_mail",
            [](auto& e) {
              e.from_alias = "bob";
              e.from_address = "example.org/bob";
              e.wake_mode = "interrupt";
              e.unread_count = 1;
              e.conversation_id = "c9";
              e.message_id = "m2";
            }),
       "[actionable_mail] from=example.org/bob wake_mode=interrupt unread=1 conversation_id=c9 "
       "message_id=m2 subject=\"\"\n"},
      {with("actionable_chat",
            [](auto& e) {
              e.from_alias = "bob";
              e.wake_mode = "prompt";
              e.unread_count = 3;
              e.sender_waiting = true;
              // An id of spaces counts as no conversation, so the key is missing from the expected
              // line.
              e.conversation_id = "  ";
              e.session_id = "s-1";
              e.message_id = "m3";
            }),
       "[actionable_chat] from=bob wake_mode=prompt unread=3 sender_waiting=true session_id=s-1 "
       "message_id=m3\n"},
      {with("actionable_chat", [](auto&) {}),
       "[actionable_chat] from= wake_mode=- unread=0 sender_waiting=false session_id= "
       "message_id=\n"},
      {with("future_kind", [](auto& e) { e.raw = R"({"x":1})"; }), "[future_kind] {\"x\":1}\n"},
  };
  for (const auto& c : cases) {
    // No sender text is passed, so each "from" value here comes from the event's own fields.
    EventLine line = FormatEventText(c.event);
    EXPECT_EQ(line.text, c.want);
    // Events share the flag's default of false; the error case is the one that sets it in the
    // table.
    EXPECT_EQ(line.to_stderr, c.to_stderr) << c.want;
  }
}

}  // namespace
}  // namespace vrelcli
