// `vrel doctor`, `vrel check`, `doctor support-bundle` and `vrel upgrade` run as a user would:
// flag refusals, a fresh directory, and a directory bound to vrel-stack checked online.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/json.h"
#include "tests/e2e/session.h"

namespace {

// Without a stack unless a test starts one.
class DoctorE2E : public e2e::Session {
 protected:
  // Replaces the base fixture's setup without calling it, so a test that needs the service must
  // call StartStack() itself. Entries put in `env_` reach the commands that `run` starts later in
  // the same test.
  void SetUp() override { env_.emplace("USER", "tester"); }
};

// Each refusal must come through stderr with its exact exit code and leave stdout empty, so a
// script reading stdout never gets half a report.
TEST_F(DoctorE2E, FlagRefusals) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Broken flag rules exit 2, a wrong argument count exits 1. The first case breaks two rules at
  // once, an id without --fix and --offline with --online, and pins that the id is the one
  // reported.
  const std::vector<Case> cases = {
      {{"check", "some.id", "--offline", "--online"},
       2,
       "check-id arguments are only supported with --fix"},
      {{"doctor", "--offline", "--online"}, 2, "--offline and --online are mutually exclusive"},
      {{"doctor", "--dry-run"}, 2, "--dry-run requires --fix"},
      {{"doctor", "support-bundle", "--output", "  "}, 2, "--output is required"},
      {{"doctor", "a", "b"}, 1, "accepts between 0 and 1 arg(s), received 2"},
  };
  for (const auto& tc : cases) {
    // Labels a failure with the second argument, so every case needs at least two.
    SCOPED_TRACE(tc.args[1]);
    auto r = run(work_.path(), tc.args);
    EXPECT_EQ(r.code, tc.code);
    EXPECT_NE(r.err.find(tc.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // One positional argument is within the accepted count and --fix is given, yet the run still
  // exits 1 here.
  auto r = run(work_.path(), {"doctor", "local", "--fix"});
  EXPECT_EQ(r.code, 1);
}

TEST_F(DoctorE2E, FreshDirectoryReportsAndExitsZero) {
  auto r = run(work_.path(), {"doctor", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["version"], "doctor.v1");
  EXPECT_EQ(doc["mode"], "auto");
  EXPECT_EQ(doc["checks"][0]["id"], "doctor.contract.v1");
  EXPECT_EQ(doc["status"], "info");
  // Both keys must be absent from a plain run, not present and empty. contains() checks that
  // without inserting them, as operator[] would.
  EXPECT_FALSE(doc.contains("fixes"));
  EXPECT_FALSE(doc.contains("support_bundle"));

  // A refused fix is a reported result, not a command failure: the status reads blocked while the
  // exit code stays 0.
  r = run(work_.path(), {"check", "--fix"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("[blocked] doctor.fix.fix_not_advertised \u2014 Doctor fix was refused.\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.starts_with("Doctor: blocked\nMode:   auto\n")) << r.out;

  // The whole output is compared, so this holds only when the binary under test is a dev build.
  r = run(work_.path(), {"upgrade"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Skipping upgrade: running a dev build. Install a release build to use upgrade.\n");
}

TEST_F(DoctorE2E, BoundDirectoryCheckedOnlineAgainstTheStack) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  std::string dir = work_.Join("alice");
  std::filesystem::create_directories(dir);
  auto init = run(dir, {"init", "--alias", "alice", "--json"});
  ASSERT_EQ(init.code, 0) << init.err;

  auto r = run(dir, {"doctor", "--online", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  std::map<std::string, std::string> status;
  // Indexed by id so that the assertions don't depend on the order of the checks.
  for (const auto& c : doc["checks"]) status[c["id"]] = c["status"];
  for (const char* id : {"local.workspace_yaml.parse", "local.team_certificate.signature_valid",
                         "local.signing_key.matches_certificate", "server.telvo_url.reachable",
                         "server.auth.team_certificate_request", "workspace.server.team_read",
                         "workspace.server.current_row", "workspace.server.identity_matches_local",
                         "coordination.server.status_read", "coordination.server.claims_coherent",
                         "team.server.roles_read", "team.server.membership_authorized",
                         "messaging.local.mail_signature_dry_run", "messaging.server.inbox_read",
                         "messaging.server.chat_pending_read",
                         "messaging.server.chat_sessions_read", "messaging.server.contacts_read"}) {
    // A check missing from the report fails too: operator[] yields an empty string for it, which
    // is not "ok".
    EXPECT_EQ(status[id], "ok") << id << "\n" << r.out;
  }

  std::string bundle = work_.Join("bundle.json");
  r = run(dir, {"doctor", "support-bundle", "--output", bundle, "--online"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote doctor support bundle to " + bundle + "\n");
  struct stat sb {};
  ASSERT_EQ(::stat(bundle.c_str(), &sb), 0);
  // The mask drops the file type bits, so a regular file's 0100600 compares as 0600: the owner
  // alone may read or write the bundle.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  std::string text = work_.Read("bundle.json");
  auto b = nlohmann::json::parse(text);
  EXPECT_EQ(b["support_bundle"]["schema"], "support_bundle.v1");
  EXPECT_EQ(b["support_bundle"]["local_metadata"]["alias"], "alice");
  std::string key = work_.Read("alice/.vrel/signing.key");
  ASSERT_FALSE(key.empty());
  // Searches for 20 characters from inside the key, starting at offset 40. The whole file would be
  // a poor needle, since JSON escapes any line break in it and a leaked key would then not match.
  EXPECT_EQ(text.find(key.substr(40, 20)), std::string::npos);
}

// TELVO_URL overrides the workspace file for every command; doctor checks that URL too, so a
// dead one is reported where `mail inbox` fails, not passed over for the file's working URL.
TEST_F(DoctorE2E, ChecksTheURLCommandsUse) {
  ASSERT_NO_FATAL_FAILURE(StartStack());
  std::string dir = work_.Join("alice");
  std::filesystem::create_directories(dir);
  ASSERT_EQ(run(dir, {"init", "--alias", "alice", "--json"}).code, 0);

  // Set only after init, which has to reach the running stack to bind the directory.
  env_["TELVO_URL"] = "http://127.0.0.1:1";
  auto inbox = run(dir, {"mail", "inbox"});
  EXPECT_NE(inbox.code, 0) << "the commands use TELVO_URL";
  auto r = run(dir, {"doctor", "--online", "--json"});
  // Nothing answers there: the report says so, and so does the exit status.
  ASSERT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("Nothing answers at http://127.0.0.1:1"), std::string::npos) << r.err;
  // The report is still complete JSON on stdout when the exit status is 1; the reason goes to
  // stderr.
  auto doc = nlohmann::json::parse(r.out);
  std::map<std::string, nlohmann::json> checks;
  for (const auto& c : doc["checks"]) checks[c["id"]] = c;
  EXPECT_EQ(checks["server.telvo_url.configured"]["detail"]["telvo_url"], "http://127.0.0.1:1")
      << checks["server.telvo_url.configured"].dump(2);
  EXPECT_EQ(checks["server.telvo_url.configured"]["detail"]["source"], "TELVO_URL");
  EXPECT_EQ(checks["server.telvo_url.reachable"]["status"], "fail")
      << checks["server.telvo_url.reachable"].dump(2);
  EXPECT_NE(doc["status"], "ok");

  env_.erase("TELVO_URL");  // back to the stack's URL
  r = run(dir, {"doctor", "--online", "--json"});
  doc = nlohmann::json::parse(r.out);
  // Overwrites the entries of the first run by id. If this run left the check out, the old "fail"
  // would remain and the expectation below would catch it.
  for (const auto& c : doc["checks"]) checks[c["id"]] = c;
  EXPECT_EQ(checks["server.telvo_url.reachable"]["status"], "ok");
}

}  // namespace
