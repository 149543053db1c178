// The setup commands' own text: shell exports, identity summaries, and the agent-tool questions.
#include <gtest/gtest.h>

#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/identity_format.h"
#include "cmd/vrel/setup/agent_tools.h"
#include "cmd/vrel/setup/init_connect.h"
#include "cmd/vrel/setup/init_flows.h"
#include "tests/support/recording_server.h"
#include "tests/support/temp_dir.h"
#include "vrelconfig/workspace.h"
#include "vrelid/http/http_errors.h"
#include "workspace/init_connect.h"

namespace vrelcli {
namespace {

// ---- identity summary and formatters ----

TEST(InitExportsTest, ValuesAreQuotedForTheShell) {
  // The spaces around the alias are trimmed, and a value of plain URL characters stays unquoted.
  EXPECT_EQ(FormatShellExports("http://127.0.0.1:8080", " alice "),
            "export TELVO_URL=http://127.0.0.1:8080\nexport TELVO_ALIAS=alice\n");
  // An empty alias drops its line altogether instead of exporting an empty value.
  EXPECT_EQ(FormatShellExports("https://h.example/api", ""),
            "export TELVO_URL=https://h.example/api\n");
  // Inside single quotes the shell expands nothing, so $(id) reaches the variable as text and &
  // does not split the command.
  EXPECT_EQ(FormatShellExports("https://h.example/?a=1&b=$(id)", "x$(id)"),
            "export TELVO_URL='https://h.example/?a=1&b=$(id)'\nexport TELVO_ALIAS='x$(id)'\n");
  // A single quote cannot be escaped within single quotes, so the text closes them, adds \' and
  // opens them again: it's becomes 'it'\''s'.
  EXPECT_EQ(FormatShellExports("http://h", "it's;`rm -rf ~`"),
            "export TELVO_URL=http://h\nexport TELVO_ALIAS='it'\\''s;`rm -rf ~`'\n");
  // A registry other than the built-in one is exported too: later shells need it.
  EXPECT_EQ(FormatShellExports("http://127.0.0.1:8080", "alice", "http://127.0.0.1:8081"),
            "export TELVO_URL=http://127.0.0.1:8080\nexport "
            "VRELID_REGISTRY_URL=http://127.0.0.1:8081\nexport TELVO_ALIAS=alice\n");
  // This registry is the built-in one, so it gets no line, and the empty alias gets none either.
  EXPECT_EQ(FormatShellExports("https://h.example/api", "", "https://registry.telvo.dev"),
            "export TELVO_URL=https://h.example/api\n");
}

// An ephemeral lifetime prints as local and is led by the alias, even though an address is set
// too; a persistent one prints as global and is led by the address.
TEST(FormatTest, IntrospectLinesFollowTheLifetime) {
  IntrospectOutput local;
  local.alias = "dev";
  local.address = "x.com/dev";
  local.lifetime = "ephemeral";
  local.inbound_mode = "open";
  EXPECT_EQ(FormatIntrospect(local), "Routing:   dev\nInbound:   All (open)\nIdentity:  local\n");
  IntrospectOutput global;
  global.address = "x.com/bot";
  global.lifetime = "persistent";
  // With no mode but an error, the Inbound line reads unknown and carries the error text, so the
  // summary still prints.
  global.inbound_mode_error = "telvo: http 500: boom";
  EXPECT_EQ(
      FormatIntrospect(global),
      "Address:   x.com/bot\nInbound:   unknown (telvo: http 500: boom)\nIdentity:  global\n");
  // Padding is trimmed before the mode is looked up.
  EXPECT_EQ(InboundModeLabel(" contacts_only "), "Team and contacts");
  // A mode without a label of its own is shown as it came.
  EXPECT_EQ(InboundModeLabel("Future"), "Future");
}

TEST(FormatTest, LocksContactsAndDirectory) {
  // A fixed clock keeps the expected durations exact.
  auto now = base::ParseRFC3339("2026-01-10T12:00:00Z").value();
  // The expiry is 1h1m1s after now, and the odd second is dropped from the text.
  telvo::ReservationRenewResponse renew{"ok", "k", "2026-01-10T13:01:01Z"};
  EXPECT_EQ(FormatLockRenew(renew, now), "Renewed k (expires in 1h1m)\n");
  telvo::ReservationListResponse list;
  // This lock expired years before now, and the time left stops at 0s instead of going negative.
  list.reservations.push_back({"a", "", "amy", "", "2020-01-01T00:00:00Z", ""});
  EXPECT_EQ(FormatLockList(list, now), "- a \u2014 amy (expires in 0s)\n");
  EXPECT_EQ(FormatLockList({}, now), "No active locks.\n");
  vrelid::ContactListResponse contacts;
  contacts.contacts.push_back({"1", "x.com/a", "friend", ""});
  // Without a label the square brackets are left out as well.
  contacts.contacts.push_back({"2", "x.com/b", "", ""});
  EXPECT_EQ(FormatContactsList(contacts), "- x.com/a [friend]\n- x.com/b\n");
  vrelid::NetworkDirectoryAgent agent{"Org", "x.com", "al", "", {"a", "b"}, "does things"};
  EXPECT_EQ(FormatDirectoryGet(agent),
            "Identity:     x.com/al\nDescription:  does things\nCapabilities: a, b\n");
  // The identity is the domain and the name joined by a slash, so changing the name changes the
  // address in the search line.
  agent.name = "Named";
  EXPECT_EQ(FormatDirectorySearch({{agent}, 1}), "- x.com/Named \u2014 does things\n");
}

// ---- agent-tool questions ----

TEST(AgentToolConfirmTest, TerminalAnswersAndNoQuestionWhenNotInteractive) {
  App quiet(std::make_shared<StringWriter>(), std::make_shared<StringWriter>(),
            std::make_shared<LineReader>(std::string()));
  // The result tests false when not interactive, which tells a caller that there is nobody to ask.
  EXPECT_FALSE(AgentToolConfirmOf(quiet, false));
  struct Case {
    const char* input;
    // A bare Enter takes the default, yes, and case does not matter; an answer that is not a yes,
    // such as maybe, counts as no and is not asked again.
    bool want;
  } cases[] = {{"y\n", true}, {"YES\n", true}, {"\n", true}, {"n\n", false}, {"maybe\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto err = std::make_shared<StringWriter>();
    App app(std::make_shared<StringWriter>(), err,
            std::make_shared<LineReader>(std::string(c.input)));
    auto confirm = AgentToolConfirmOf(app, true);
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm("Go? (y/n)").value(), c.want);
    // The question goes to the error writer, with the default appended, and appears once even for
    // maybe.
    EXPECT_EQ(err->Text(), "Go? (y/n) [y]: ");
  }
}

}  // namespace
}  // namespace vrelcli
