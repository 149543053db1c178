// The report's wire and text forms, the overall status, the URL normaliser and the request-id
// extraction.
#include "diagnostics/report.h"

#include <gtest/gtest.h>

#include "diagnostics/test_worktree.h"
#include "tests/support/scoped_env.h"
#include "vrelid/http/http_errors.h"

namespace {

using namespace diagnostics;

// The dump is compared as one string, so key order, two-space indentation and the absence of empty
// fields are all part of what is checked. The unset subject members, the first check's missing
// target and next step, and the empty fix list leave no key behind. HOME points outside the work
// directory so that the target's display path is not shortened and equals its id.
TEST(DoctorReport, JSONOfAnEmptyDirectory) {
  testsupport::ScopedEnv home("HOME", "/nonexistent-home");
  diagtest::TestWorktree w;
  auto out = w.Run({"local"});
  // The directory differs between runs, so its path is spliced into the expected text three times:
  // the subject, the target id and the target display. It goes in without JSON escaping, so the
  // comparison relies on a path that needs none.
  const std::string& d = w.dir.path();
  std::string want = R"({
  "version": "doctor.v1",
  "generated_at": "2026-12-13T17:42:13Z",
  "status": "info",
  "mode": "offline",
  "subject": {
    "working_dir": ")" +
                     d + R"("
  },
  "checks": [
    {
      "id": "doctor.contract.v1",
      "status": "info",
      "source": "local",
      "authority": "caller",
      "authoritative": true,
      "message": "Doctor output contract is available.",
      "detail": {
        "mode": "offline",
        "version": "doctor.v1"
      }
    },
    {
      "id": "local.workspace_yaml.exists",
      "status": "info",
      "source": "local",
      "authority": "caller",
      "target": {
        "type": "local_path",
        "id": ")" + d +
                     R"(/.vrel/workspace.yaml",
        "display": ")" +
                     d + R"(/.vrel/workspace.yaml"
      },
      "authoritative": true,
      "message": "No local workspace binding was found.",
      "detail": {
        "state": "missing"
      },
      "next_step": "Run `vrel init` when you are ready to connect this directory."
    }
  ],
  "redactions": [
    {
      "field": "signing_key",
      "reason": "secret_key_material"
    },
    {
      "field": "api_key",
      "reason": "credential"
    },
    {
      "field": "team_certificate.signature",
      "reason": "credential_signature"
    }
  ]
})";
  EXPECT_EQ(DoctorOutputJSON(out).dump(2), want);
}

// One check without a handoff and one with every optional handoff line filled. The overall status
// is set by hand, not computed from the checks.
DoctorOutput textFixture() {
  DoctorOutput out;
  out.status = "fail";
  out.mode = "auto";
  out.subject.working_dir = "/home/u/proj";
  DoctorCheck plain = LocalCheck("a.ok", kStatusOK, "All good.");
  DoctorCheck handed = LocalCheck("b.fail", kStatusFail, "Key mismatch.", "Restore the key.");
  handed.handoff = SuspectedKeyMismatchReviewHandoff();
  // With the expected action empty, the handoff line has to come from the sentence chosen by the
  // handoff's action. The consequences and the authority status keep the values the factory gave
  // them, and the verbose text shows both.
  handed.handoff->expected_action = "";
  handed.handoff->caller_authority_evidence = {"one", "two"};
  handed.handoff->explicit_command = "vrel id register";
  handed.handoff->dry_run_command = "vrel doctor registry --online";
  handed.handoff->dashboard_action = "Use the dashboard.";
  out.checks = {plain, handed};
  return out;
}

// The short form prints one handoff line per check and leaves out the next step. The verbose form
// keeps those lines and adds the details below them, joining evidence with commas and consequences
// with semicolons. HOME is the parent of the subject's directory, which is why the path prints as
// ~/proj.
TEST(DoctorReport, TextFormWithAndWithoutVerbose) {
  testsupport::ScopedEnv home("HOME", "/home/u");
  DoctorOutput out = textFixture();
  EXPECT_EQ(FormatDoctorOutput(out, false),
            "Doctor: fail\n"
            "Mode:   auto\n"
            "Path:   ~/proj\n"
            "Checks:\n"
            "  [ok] a.ok \u2014 All good.\n"
            "  [fail] b.fail \u2014 Key mismatch.\n"
            "        handoff: Review the key mismatch before any recovery action.\n");
  EXPECT_EQ(FormatDoctorOutput(out, true),
            "Doctor: fail\n"
            "Mode:   auto\n"
            "Path:   ~/proj\n"
            "Checks:\n"
            "  [ok] a.ok \u2014 All good.\n"
            "  [fail] b.fail \u2014 Key mismatch.\n"
            "        handoff: Review the key mismatch before any recovery action.\n"
            "        authority: caller (not_detected)\n"
            "        evidence: one, two\n"
            "        command: vrel id register\n"
            "        dry-run: vrel doctor registry --online\n"
            "        dashboard: Use the dashboard.\n"
            "        consequences: wrong key repair can break identity continuity; registry key "
            "mismatch may indicate corruption or stale local state\n"
            "        next: Restore the key.\n");
  // Without checks the heading carries "none" on its own line. The status still reads "fail",
  // which shows that the formatter prints the stored status and does not recompute it.
  out.checks.clear();
  EXPECT_EQ(FormatDoctorOutput(out, false),
            "Doctor: fail\nMode:   auto\nPath:   ~/proj\nChecks: none\n");
}

// A message quoting a server or a file cannot drive the terminal or forge a check line.
TEST(DoctorReport, TextFormShowsQuotedContentSafely) {
  testsupport::ScopedEnv home("HOME", "/home/u");
  DoctorOutput out = textFixture();
  // The message carries a terminal title sequence, a bell and a line break followed by text shaped
  // like a check line; the next step carries a clear-screen sequence. The verbose form is needed
  // below because only it prints the next step.
  out.checks = {
      LocalCheck("c.fail", kStatusFail, "server said \x1b]0;x\x07\n  [ok] forged", "retry\x1b[2J")};
  std::string text = FormatDoctorOutput(out, true);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  EXPECT_EQ(text.find("\n  [ok] forged"), std::string::npos) << text;
  // The line break survives, but the continuation is indented by eight more spaces: the two in the
  // message become ten, while a real check line starts with two.
  EXPECT_NE(text.find("\n          [ok] forged\n"), std::string::npos) << text;
}

// Ranks run from ok at 1 to fail at 6, so unknown (3) beats info (2). Matching is exact: "FAIL",
// "Blocked" and "weird" all rank 0, which leaves info as the result of the fourth case.
TEST(DoctorReport, OverallStatusIsTheHighestKnownRank) {
  struct Case {
    std::vector<std::string> statuses;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "ok"},
      {{"info", "warn", "ok"}, "warn"},
      {{"ok", "fail", "blocked", "info"}, "fail"},
      {{"info", "FAIL", "Blocked", "weird"}, "info"},
      {{"unknown", "info"}, "unknown"},
  };
  for (const auto& tc : cases) {
    std::vector<DoctorCheck> checks;
    for (const auto& s : tc.statuses) checks.push_back(LocalCheck("x", s, "m"));
    EXPECT_EQ(AggregateDoctorStatus(checks), tc.want);
  }
}

TEST(DoctorReport, URLNormalisation) {
  struct Case {
    std::string in;
    std::string want;  // normalised URL, or "error: <text>"
    bool user = false, query = false, fragment = false;
  };
  const std::vector<Case> cases = {
      {"  https://u:p@Host.Example:8443/API/?a=1#f ", "https://Host.Example:8443/API/", true, true,
       true},
      {"http://h/x?", "http://h/x"},
      {"https://h/path/", "https://h/path/"},
      {"", "error: empty URL"},
      {"   ", "error: empty URL"},
      {"ftp://h", "error: URL must use http or https"},
      {"h/path", "error: URL must include scheme and host"},
      {"http://", "error: URL must include scheme and host"},
      {"http://h:port", "error: invalid URL syntax"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto n = NormalizeLocalURLForDoctor(tc.in);
    if (tc.want.starts_with("error: ")) {
      // The assertion must be fatal, since reading the error of a successful result is not valid.
      // It ends the whole test, so later cases do not run after such a failure.
      ASSERT_FALSE(n.has_value());
      // Seven is the length of the "error: " prefix that marks failing cases in the table.
      EXPECT_EQ(n.error().Message(), tc.want.substr(7));
      continue;
    }
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(n->url, tc.want);
    EXPECT_EQ(n->removed_userinfo, tc.user);
    EXPECT_EQ(n->removed_query, tc.query);
    EXPECT_EQ(n->removed_fragment, tc.fragment);
  }
}

// Covers the order of choice: no handoff gives an empty line, a filled expected action is used as
// it stands, then a sentence picked by the action, and last a general sentence for an action that
// is not recognised.
TEST(DoctorReport, ConciseHandoffLines) {
  EXPECT_EQ(ConciseDoctorHandoffLine(nullptr), "");
  DoctorHandoff h = ManagedAddressRepairReviewHandoff();
  EXPECT_EQ(ConciseDoctorHandoffLine(&h),
            "Review address repair with namespace authority; prefer address repair when the "
            "existing DID key is valid.");
  // Blanks alone count as no expected action, so the sentence for the action takes over.
  h.expected_action = "  ";
  EXPECT_EQ(ConciseDoctorHandoffLine(&h),
            "Review address repair with namespace authority; doctor will not change registry "
            "state.");
  h.action = "something_else";
  EXPECT_EQ(ConciseDoctorHandoffLine(&h),
            "Review this high-impact action with the required authority.");
}

// A value that cannot be used does not end the search. In the second case the escape decodes to a
// real line break, which is not printable, so the trace id is taken instead. Numbers are accepted
// and returned as text, booleans are not, and an array or a body that is not JSON gives no id. The
// last case cuts 200 characters to 128.
TEST(DoctorReport, RequestIDFromErrorBodies) {
  struct Case {
    std::string body;
    std::string want;  // "" for none
  };
  const std::vector<Case> cases = {
      {R"({"request_id":" req-1 ","trace_id":"t"})", "req-1"},
      {R"({"request_id":"a\nb","trace_id":"t-2"})", "t-2"},
      {R"({"detail":{"trace_id":12345}})", "12345"},
      {R"({"detail":{"correlation_id":1.5}})", "1.5"},
      {R"({"request_id":true,"detail":"x"})", ""},
      {R"(["request_id"])", ""},
      {"not json", ""},
      {R"({"request_id":")" + std::string(200, 'r') + R"("})", std::string(128, 'r')},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // The body travels inside a service error with status 500, so this also exercises getting the
    // body out of the error.
    auto id = DoctorRequestIDFromError(vrelid::NewAPIError(500, tc.body));
    EXPECT_EQ(id.value_or(""), tc.want);
  }
}

}  // namespace
