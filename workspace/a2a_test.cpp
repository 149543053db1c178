// The credentials file of `vrel a2a` and the helpers of `vrel a2a publish`.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/cli_error.h"
#include "tests/support/temp_dir.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/registry/a2a_publication.h"
#include "workspace/a2a_credentials.h"
#include "workspace/a2a_registry.h"

namespace workspace {
namespace {

// Exercises two groups of functions: those that store and look up A2A credentials in a YAML file,
// and those that build IDs, route names and error texts for publishing. The credential tests write
// a file into a temporary directory, save task tokens into it, then compare the raw text, the
// parsed rows or the credential chosen for a card and RPC URL. The publish tests touch no files.
// Fixed times keep the expected texts exact, and an error that carries no CLIError counts as exit
// code 1.
int a2aExitCode(const base::Error& err) {
  const base::CLIError* c = err.As<base::CLIError>();
  return c == nullptr ? 1 : c->ExitCode();
}

// The offset gives rows distinct ages, while `at(0)` reappears literally in the expected
// `created_at` values and assertion IDs, so changing the base instant breaks those strings.
base::SysTime at(int seconds) {
  return base::SysTime(std::chrono::seconds(1767605400 + seconds));  // 2026-01-05T09:30:00Z
}

class A2ACredentialsTest : public ::testing::Test {
 protected:
  // The saver stores nothing when `.vrel` is absent, so without this directory the tests below
  // would find no file.
  void SetUp() override { std::filesystem::create_directory(dir.Join(".vrel")); }
  // Returns raw text, not parsed rows, so that lost comments, changed quoting or shifted
  // indentation show up.
  std::string file() const { return dir.Read(".vrel/a2a-credentials.yaml"); }
  testsupport::TempDir dir{"a2a-creds"};
};

TEST_F(A2ACredentialsTest, TaskRowsKeepTheUsersFileAsWritten) {
  // Holds what a parse and re-emit would lose or disturb: comments, a `note` key, and a `settings`
  // section after the list, which forces the new row to be inserted mid-file.
  const std::string user =
      "# credentials for the staging gateway\n"
      "credentials:\n"
      "  - url: https://gw.example/a2a/agents/alice/agent-card.json\n"
      "    api_key: k1   # rotated monthly\n"
      "    note: kept as written\n"
      "  - host: other.example:8443\n"
      "    bearer_token: b2\n"
      "settings:\n"
      "  colour: blue\n";
  dir.Write(".vrel/a2a-credentials.yaml", user);
  ASSERT_TRUE(SaveA2ATaskToken(dir.path(), " https://gw.example/rpc ", "t1", "tok1", at(0)));
  EXPECT_EQ(file(),
            "# credentials for the staging gateway\n"
            "credentials:\n"
            "  - url: https://gw.example/a2a/agents/alice/agent-card.json\n"
            "    api_key: k1   # rotated monthly\n"
            "    note: kept as written\n"
            "  - host: other.example:8443\n"
            "    bearer_token: b2\n"
            "  - url: https://gw.example/rpc\n"
            "    host: gw.example\n"
            "    task_id: t1\n"
            "    task_token: tok1\n"
            "    created_at: \"2026-01-05T09:30:00Z\"\n"
            "settings:\n"
            "  colour: blue\n");
  // The file holds keys and tokens, so only its owner may read or write it.
  EXPECT_EQ(dir.Mode(".vrel/a2a-credentials.yaml"), 0600u);

  // The same task again replaces its row; a new one follows it.
  ASSERT_TRUE(SaveA2ATaskToken(dir.path(), "https://gw.example/rpc", "t2", "tok2", at(1)));
  ASSERT_TRUE(SaveA2ATaskToken(dir.path(), "https://gw.example/rpc", "t1", "tok1b", at(2)));
  auto rows = LoadA2ACredentialRows(dir.path());
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  // Two user rows plus t2 and t1. Had the second save of t1 added a row instead of replacing one,
  // there would be five.
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[2].task_id, "t2");
  EXPECT_EQ((*rows)[3].task_id, "t1");
  EXPECT_EQ((*rows)[3].task_token, "tok1b");
  EXPECT_NE(file().find("    api_key: k1   # rotated monthly\n    note: kept as written\n"),
            std::string::npos);
  EXPECT_TRUE(file().ends_with("settings:\n  colour: blue\n"));
}

TEST_F(A2ACredentialsTest, AtMostFiftyTaskRowsAndCredentialRowsFirst) {
  // The `old` row has no `created_at` and stands before the credential row, so this input tests
  // both which row is dropped and how rows are reordered.
  dir.Write(".vrel/a2a-credentials.yaml",
            "credentials:\n"
            "- task_id: old\n  task_token: x\n  url: https://gw.example/rpc\n"
            "- host: gw.example\n  caller_id: me\n");
  // Fifty saves on top of `old` make 51 task rows, one over the limit. Saves are one second apart,
  // so the age order is unambiguous.
  for (int i = 0; i < 50; ++i) {
    // Formatted, not `"t" + std::to_string(...)`: GCC 12 at -O3 warns falsely (-Wrestrict).
    ASSERT_TRUE(SaveA2ATaskToken(dir.path(), "https://gw.example/rpc", fmt::format("t{}", i), "tok",
                                 at(i)));
  }
  auto rows = LoadA2ACredentialRows(dir.path());
  ASSERT_TRUE(rows.has_value());
  // One credential row, which does not count towards the limit, plus fifty task rows.
  ASSERT_EQ(rows->size(), 51u);
  EXPECT_EQ((*rows)[0].caller_id, "me");
  EXPECT_EQ((*rows)[1].task_id, "t0");  // "old" was the oldest and went first
  EXPECT_EQ((*rows)[50].task_id, "t49");
  // New rows take the list's existing style, here dashes with no indentation, unlike the two
  // spaces used in a new file.
  EXPECT_TRUE(file().starts_with("credentials:\n- host: gw.example\n  caller_id: me\n- url: "));
}

TEST_F(A2ACredentialsTest, AFileThatDoesNotParseIsNeverRewritten) {
  const std::string broken = "credentials:\n  - url: [unclosed\n    api_key: k\n";
  dir.Write(".vrel/a2a-credentials.yaml", broken);
  auto saved = SaveA2ATaskToken(dir.path(), "https://gw.example/rpc", "t1", "tok", at(0));
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().Message().find("it was left unchanged"), std::string::npos);
  EXPECT_EQ(file(), broken);
  // Reading such a file gives no credentials.
  EXPECT_TRUE(LoadA2ACredentialBestEffort(dir.path(), "", "https://gw.example/rpc").empty());

  // This is valid YAML, but `credentials` is a map and not a list, so saving a row is refused here
  // too.
  dir.Write(".vrel/a2a-credentials.yaml", "credentials: {url: x}\n");
  EXPECT_FALSE(SaveA2ATaskToken(dir.path(), "https://gw.example/rpc", "t1", "tok", at(0)));
}

TEST_F(A2ACredentialsTest, OtherLayoutsAndNothingToWrite) {
  // No .vrel directory, or nothing to store: no file.
  testsupport::TempDir bare("a2a-bare");
  // A missing `.vrel` directory is reported as success, not as an error; the token is simply not
  // stored.
  ASSERT_TRUE(SaveA2ATaskToken(bare.path(), "https://gw.example/rpc", "t1", "tok", at(0)));
  EXPECT_FALSE(bare.Exists(".vrel/a2a-credentials.yaml"));
  // A token that is blank after trimming counts as nothing to store. This check has to come before
  // the next save, which creates the file.
  ASSERT_TRUE(SaveA2ATaskToken(dir.path(), "https://gw.example/rpc", "t1", " ", at(0)));
  EXPECT_FALSE(dir.Exists(".vrel/a2a-credentials.yaml"));

  ASSERT_TRUE(SaveA2ATaskToken(dir.path(), "https://gw.example/rpc", "t1", "tok", at(0)));
  EXPECT_EQ(file(),
            "credentials:\n  - url: https://gw.example/rpc\n    host: gw.example\n"
            "    task_id: t1\n    task_token: tok\n    created_at: \"2026-01-05T09:30:00Z\"\n");

  // A flow-style list is written anew, its rows and other keys kept.
  dir.Write(".vrel/a2a-credentials.yaml",
            "other: 1\ncredentials: [{host: gw.example, api_key: k}]\n");
  // The layout of a rewritten list is not fixed by this test, so it checks parsed rows and the
  // surviving key instead of the whole text.
  ASSERT_TRUE(SaveA2ATaskToken(dir.path(), "https://gw.example/rpc", "t1", "tok", at(0)));
  auto rows = LoadA2ACredentialRows(dir.path());
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].api_key, "k");
  EXPECT_EQ((*rows)[1].task_token, "tok");
  EXPECT_NE(file().find("other: 1"), std::string::npos);
}

TEST_F(A2ACredentialsTest, RowsOnlyReachTheHostTheyWereStoredFor) {
  // One row for each way of matching: by card URL, by host with port, by RPC URL and by task. The
  // task row shares its host with the host row, yet must not hide that row's API key.
  dir.Write(".vrel/a2a-credentials.yaml",
            "credentials:\n"
            "  - url: https://cards.example/a2a/agents/a/agent-card.json\n"
            "    api_key: card-row\n"
            "  - host: gw.example:8443\n"
            "    api_key: host-row\n"
            "  - url: https://rpc.example/a2a/agents/b/rpc\n"
            "    api_key: rpc-row\n"
            "    bearer_token: ' b '\n"
            "  - task_id: t9\n"
            "    host: gw.example:8443\n"
            "    task_token: tok9\n");
  // `card` is the agent card's URL and `rpc` the URL to be called; an empty `want_key` means that
  // no row may apply.
  struct Case {
    std::string card, rpc, want_key;
  };
  // A match needs more than one equal part. In the second case the card URL equals the stored one,
  // but the call goes to `evil.example`, so the key is withheld. A row for `gw.example:8443`
  // serves neither `gw.example` without a port nor port 9443.
  std::vector<Case> cases = {
      // A card URL row: its card's own host only.
      {"https://cards.example/a2a/agents/a/agent-card.json",
       "https://cards.example/a2a/agents/a/rpc", "card-row"},
      {"https://cards.example/a2a/agents/a/agent-card.json", "https://evil.example/rpc", ""},
      // A host row: by the host (and port) actually called.
      {"https://elsewhere.example/card", "https://gw.example:8443/rpc", "host-row"},
      {"https://gw.example:8443/card", "https://gw.example/rpc", ""},
      {"https://gw.example:8443/card", "https://gw.example:9443/rpc", ""},
      // Never over another scheme than the one stored: plain http gets nothing.
      {"https://cards.example/a2a/agents/a/agent-card.json",
       "http://cards.example/a2a/agents/a/rpc", ""},
      {"https://elsewhere.example/card", "http://gw.example:8443/rpc", ""},
      {"https://any.example/card", "http://rpc.example/a2a/agents/b/rpc", ""},
      // The JSON-RPC URL itself.
      {"https://any.example/card", " https://rpc.example/a2a/agents/b/rpc ", "rpc-row"},
  };
  for (const Case& c : cases) {
    auto got = LoadA2ACredentialBestEffort(dir.path(), c.card, c.rpc);
    EXPECT_EQ(got.api_key, c.want_key) << c.card << " -> " << c.rpc;
  }
  // The stored value is quoted as `' b '` so that YAML keeps its spaces; the lookup trims them. An
  // empty card URL does not prevent a match by RPC URL.
  EXPECT_EQ(LoadA2ACredentialBestEffort(dir.path(), "", "https://rpc.example/a2a/agents/b/rpc")
                .bearer_token,
            "b");
  // The task ID is trimmed before comparison, and the row is found by the RPC host although the
  // card argument is not a URL.
  EXPECT_EQ(LoadA2ATaskTokenBestEffort(dir.path(), "x", "https://gw.example:8443/rpc", " t9 "),
            "tok9");
  // An unknown task gives an empty token, even though other rows exist for the same host.
  EXPECT_EQ(LoadA2ATaskTokenBestEffort(dir.path(), "x", "https://gw.example:8443/rpc", "t8"), "");
  EXPECT_EQ(LoadA2ATaskTokenBestEffort(dir.path(), "x", "http://gw.example:8443/rpc", "t9"), "");
  // The card's host matches the row, but the token follows the host being called, so nothing is
  // returned.
  EXPECT_EQ(LoadA2ATaskTokenBestEffort(dir.path(), "https://gw.example:8443/card",
                                       "https://other.example/rpc", "t9"),
            "");
}

// ---- publish helpers ----

TEST(A2APublishHelpers, AssertionIDs) {
  std::vector<std::string> parts = {"example.org/bot", "bot", "did:vrel:abc", "sha256:00"};
  // The ID is the prefix, the UTC time in compact form and 16 hex digits. The digits are equal for
  // `pub` and `del`, so the prefix does not enter into them.
  EXPECT_EQ(A2AAssertionID("pub", at(0), parts), "pub_20260105T093000Z_c879250a5aba6702");
  EXPECT_EQ(A2AAssertionID("del", at(0), parts), "del_20260105T093000Z_c879250a5aba6702");
}

TEST(A2APublishHelpers, RouteIDs) {
  EXPECT_EQ(RouteIDFromA2ACardURL("https://gw.example/a2a/agents/alice/agent-card.json").value(),
            "alice");
  // Surrounding spaces and one trailing slash are tolerated.
  EXPECT_EQ(RouteIDFromA2ACardURL(" https://gw.example/a2a/agents/alice/agent-card.json/ ").value(),
            "alice");
  // Refused in turn: a path with no route segment, one with an extra segment after the route, and
  // one whose route is blank.
  for (const char* url : {"https://gw.example/.well-known/agent-card.json",
                          "https://gw.example/a2a/agents/alice/extra/agent-card.json",
                          "https://gw.example/a2a/agents/ /agent-card.json"}) {
    auto r = RouteIDFromA2ACardURL(url);
    ASSERT_FALSE(r.has_value()) << url;
    // Exit code 2 marks an error the user can correct on the command line, here with `--route-id`.
    EXPECT_EQ(a2aExitCode(r.error()), 2);
    EXPECT_EQ(r.error().Message(),
              "--route-id is required when card URL is not /a2a/agents/<route-id>/agent-card.json");
  }
}

TEST(A2APublishHelpers, RegistryRefusals) {
  // The detail is padded with spaces to show that it is trimmed when it appears in a message.
  auto conflict = [](std::string code) {
    return base::Error::From(vrelid::A2APublicationConflictError{409, code, " the detail "});
  };
  base::Error e = A2APublishError("publish A2A route", conflict("a2a_card_digest_mismatch"));
  EXPECT_EQ(a2aExitCode(e), 2);
  EXPECT_EQ(e.Message(),
            "publish A2A route: card digest mismatch; confirm the served card at the URL is the "
            "card you intend to publish");
  e = A2APublishError("publish A2A bridge delegation", conflict("a2a_primitive_not_supported"));
  EXPECT_EQ(e.Message(),
            "publish A2A bridge delegation: VRELID registry does not support A2A publication yet; "
            "upgrade vrelid-service and retry");
  // A code without advice of its own is shown as it came, followed by the detail, and exits with 1
  // instead of 2.
  e = A2APublishError("publish A2A route", conflict("a2a_timestamp_stale"));
  EXPECT_EQ(a2aExitCode(e), 1);
  EXPECT_EQ(e.Message(), "publish A2A route: a2a_timestamp_stale: the detail");
  // An error that is not a publication conflict only gains the action as a prefix.
  e = A2APublishError("publish A2A route", base::Error::New("connection refused"));
  EXPECT_EQ(a2aExitCode(e), 1);
  EXPECT_EQ(e.Message(), "publish A2A route: connection refused");

  // The filler word `secret` must not surface: without a registry code only the HTTP status is
  // shown, and with one only the code.
  EXPECT_EQ(RedactedRegistryError(base::Error::From(vrelid::RegistryError{404, "secret", "", ""})),
            "registry http 404");
  EXPECT_EQ(RedactedRegistryError(
                base::Error::From(vrelid::RegistryError{403, "secret", "a2a_denied", "secret"})),
            "a2a_denied");
}

}  // namespace
}  // namespace workspace
