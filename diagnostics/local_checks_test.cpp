// The local category over prepared worktrees: the whole sequence of check ids and statuses for
// each shape of state (which also pins the blocked propagation), and the details that matter.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "diagnostics/state.h"
#include "diagnostics/test_worktree.h"

namespace {

using diagtest::Detail;
using diagtest::FindCheck;
using diagtest::IDStatuses;
using diagtest::TestWorktree;

// Keeps the order of the ids, so repeat({"a", "b"}, "blocked") gives {"a=blocked", "b=blocked"}.
// Order matters because the result becomes part of a sequence compared element by element.
std::vector<std::string> repeat(const std::vector<std::string>& ids, const std::string& status) {
  std::vector<std::string> v;
  for (const auto& id : ids) v.push_back(id + "=" + status);
  return v;
}

// Joins the parts in the order given and adds no separators or sorting. Taking an initializer list
// lets a case mix the shared constants, repeat() results and inline braced lists in one call.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// Ids expected as blocked when workspace.yaml exists but does not parse, in report order. Both
// local_not_required and global_exists are here: a readable certificate selects one of them by its
// scope, but without one neither branch can be chosen, so both are reported as blocked.
const std::vector<std::string> kWorkspaceDependent = {
    "local.workspace.telvo_url_syntax",
    "local.teams.active_team",
    "local.workspace.active_membership",
    "local.workspace.active_membership.workspace_id",
    "local.workspace.membership_cert_path",
    "local.team_certificate.exists",
    "local.team_certificate.parse",
    "local.team_certificate.team_matches_workspace",
    "local.team_certificate.alias_matches_workspace",
    "local.team_certificate.identity_scope_valid",
    "local.team_certificate.team_did_key_valid",
    "local.team_certificate.signature_valid",
    "local.signing_key.matches_certificate",
    "local.identity_yaml.local_not_required",
    "local.identity_yaml.global_exists",
};
const std::vector<std::string> kIdentityDependent = {
    "local.identity_yaml.identity_scope_matches_certificate",
    "local.identity_yaml.did_matches_certificate",
    "local.identity_yaml.address_matches_certificate",
    "local.identity_yaml.stable_id_present",
    "local.identity_yaml.custody_present",
    "local.identity_yaml.registry_url_syntax",
    "local.registry_url.local_coherence",
};
// The opening run shared by the cases whose workspace, teams and membership data are all good. It
// stops just before the certificate file is looked at, so a case with a missing certificate can
// still start with it.
const std::vector<std::string> kHead = {
    "local.workspace_yaml.exists=ok",          "local.workspace_yaml.parse=ok",
    "local.workspace.telvo_url_syntax=ok",     "local.teams.active_team=ok",
    "local.workspace.active_membership=ok",    "local.workspace.active_membership.workspace_id=ok",
    "local.workspace.membership_cert_path=ok",
};
// Follows kHead directly when the certificate passes everything. The case with a foreign signer
// spells these ids out instead, since its last entry differs.
const std::vector<std::string> kCertOK = {
    "local.team_certificate.exists=ok",
    "local.team_certificate.parse=ok",
    "local.team_certificate.team_matches_workspace=ok",
    "local.team_certificate.alias_matches_workspace=ok",
    "local.team_certificate.identity_scope_valid=ok",
    "local.team_certificate.team_did_key_valid=ok",
    "local.team_certificate.signature_valid=ok",
};
// Here matches_certificate comes straight after parse. When workspace.yaml is unreadable it
// appears earlier, among the blocked ids of kWorkspaceDependent, and exists and parse move to the
// end of the report.
const std::vector<std::string> kKeyOK = {
    "local.signing_key.exists=ok",
    "local.signing_key.parse=ok",
    "local.signing_key.matches_certificate=ok",
};

struct LocalCase {
  // Shown through SCOPED_TRACE when a comparison fails, so it should identify the case without the
  // reader having to count entries.
  std::string name;
  // Receives a fresh worktree and writes the state under test into it. Doing nothing is valid and
  // stands for a directory with no workspace binding, which yields a single info entry.
  std::function<void(TestWorktree&)> prepare;
  // The complete report as "id=status" strings. A missing, extra or reordered check fails the case
  // just as a wrong status does, so adding a check to the category means updating these lists.
  std::vector<std::string> want;
};

// Most cases start from a good worktree and then overwrite or delete one file, so the differences
// in the expected list come from that one change. Statuses after the first failure show how far it
// spreads: some failures block later checks, others leave them running.
TEST(LocalChecks, CatalogueForEachShapeOfWorktree) {
  const std::vector<LocalCase> cases = {
      {"good global worktree", [](TestWorktree& w) { w.WriteGood(); },
       concat(
           {kHead,
            kCertOK,
            kKeyOK,
            {"local.identity_yaml.global_exists=ok", "local.identity_yaml.parse=ok",
             "local.identity_yaml.identity_scope_matches_certificate=ok",
             "local.identity_yaml.did_matches_certificate=ok",
             "local.identity_yaml.address_matches_certificate=ok",
             "local.identity_yaml.stable_id_present=ok", "local.identity_yaml.custody_present=ok",
             "local.identity_yaml.registry_url_syntax=ok",
             "local.registry_url.local_coherence=ok"}})},
      {"no workspace binding", [](TestWorktree&) {}, {"local.workspace_yaml.exists=info"}},
      {"empty workspace.yaml",
       [](TestWorktree& w) {
         w.WriteGood();
         // Must come after WriteGood, which would otherwise put the valid file back. The zero-byte
         // file passes the exists check and fails parse. The signing key and identity.yaml stay
         // good, so their own parse checks still report ok after the 22 blocked entries.
         w.dir.Write(".vrel/workspace.yaml", "");
       },
       concat({{"local.workspace_yaml.exists=ok", "local.workspace_yaml.parse=fail"},
               repeat(kWorkspaceDependent, "blocked"),
               repeat(kIdentityDependent, "blocked"),
               {"local.signing_key.exists=ok", "local.signing_key.parse=ok",
                "local.identity_yaml.parse=ok"}})},
      {"missing certificate file",
       [](TestWorktree& w) {
         // The pieces are written one by one so that no certificate file is ever created. The key
         // still parses, but matches_certificate is blocked because there is nothing to compare it
         // with.
         w.WriteWorkspace();
         w.WriteTeams();
         w.WriteSigningKey(w.member_key);
         w.WriteIdentity(w.MemberDID());
       },
       concat(
           {kHead,
            {"local.team_certificate.exists=fail"},
            repeat({"local.team_certificate.parse", "local.team_certificate.team_matches_workspace",
                    "local.team_certificate.alias_matches_workspace",
                    "local.team_certificate.identity_scope_valid",
                    "local.team_certificate.team_did_key_valid",
                    "local.team_certificate.signature_valid"},
                   "blocked"),
            {"local.signing_key.exists=ok", "local.signing_key.parse=ok",
             "local.signing_key.matches_certificate=blocked",
             "local.identity_yaml.local_not_required=blocked",
             "local.identity_yaml.global_exists=blocked"},
            repeat(kIdentityDependent, "blocked")})},
      {"certificate signed by another key",
       [](TestWorktree& w) {
         w.WriteGood();
         // Replaces the good certificate with one signed by a different key while its contents
         // still agree with the workspace. Only signature_valid fails, and the key and identity
         // comparisons after it still run instead of being blocked.
         w.WriteCertificate("global", testsupport::TestKey('x'));
       },
       concat(
           {kHead,
            {"local.team_certificate.exists=ok", "local.team_certificate.parse=ok",
             "local.team_certificate.team_matches_workspace=ok",
             "local.team_certificate.alias_matches_workspace=ok",
             "local.team_certificate.identity_scope_valid=ok",
             "local.team_certificate.team_did_key_valid=ok",
             "local.team_certificate.signature_valid=fail"},
            kKeyOK,
            {"local.identity_yaml.global_exists=ok", "local.identity_yaml.parse=ok",
             "local.identity_yaml.identity_scope_matches_certificate=ok",
             "local.identity_yaml.did_matches_certificate=ok",
             "local.identity_yaml.address_matches_certificate=ok",
             "local.identity_yaml.stable_id_present=ok", "local.identity_yaml.custody_present=ok",
             "local.identity_yaml.registry_url_syntax=ok",
             "local.registry_url.local_coherence=ok"}})},
      {"signing key of another identity",
       [](TestWorktree& w) {
         w.WriteGood();
         // The key on disk no longer belongs to the certificate's member, but identity.yaml still
         // does, so matches_certificate fails while did_matches_certificate stays ok.
         w.WriteSigningKey(testsupport::TestKey('z'));
       },
       concat(
           {kHead,
            kCertOK,
            {"local.signing_key.exists=ok", "local.signing_key.parse=ok",
             "local.signing_key.matches_certificate=fail", "local.identity_yaml.global_exists=ok",
             "local.identity_yaml.parse=ok",
             "local.identity_yaml.identity_scope_matches_certificate=ok",
             "local.identity_yaml.did_matches_certificate=ok",
             "local.identity_yaml.address_matches_certificate=ok",
             "local.identity_yaml.stable_id_present=ok", "local.identity_yaml.custody_present=ok",
             "local.identity_yaml.registry_url_syntax=ok",
             "local.registry_url.local_coherence=ok"}})},
      {"identity.yaml of another identity",
       [](TestWorktree& w) {
         w.WriteGood();
         // Changes the DID and the address together, and each has its own failing check. The scope
         // still agrees with the certificate, so that comparison remains ok.
         w.WriteIdentity(diagtest::DIDOf(testsupport::TestKey('z')), "example.test/bob");
       },
       concat(
           {kHead,
            kCertOK,
            kKeyOK,
            {"local.identity_yaml.global_exists=ok", "local.identity_yaml.parse=ok",
             "local.identity_yaml.identity_scope_matches_certificate=ok",
             "local.identity_yaml.did_matches_certificate=fail",
             "local.identity_yaml.address_matches_certificate=fail",
             "local.identity_yaml.stable_id_present=ok", "local.identity_yaml.custody_present=ok",
             "local.identity_yaml.registry_url_syntax=ok",
             "local.registry_url.local_coherence=ok"}})},
      {"global certificate without identity.yaml",
       [](TestWorktree& w) {
         w.WriteGood();
         // The certificate is global, so a missing identity.yaml is a failure and blocks
         // everything that reads the file. The local case that follows has no such file either and
         // passes through local_not_required.
         std::filesystem::remove(w.Path(".vrel/identity.yaml"));
       },
       concat({kHead,
               kCertOK,
               kKeyOK,
               {"local.identity_yaml.global_exists=fail", "local.identity_yaml.parse=blocked"},
               repeat(kIdentityDependent, "blocked")})},
      {"local identity without identity.yaml", [](TestWorktree& w) { w.WriteGood("local"); },
       concat({kHead, kCertOK, kKeyOK, {"local.identity_yaml.local_not_required=ok"}})},
      {"active team naming no membership",
       [](TestWorktree& w) {
         w.WriteGood();
         // The file names a team, so active_team is ok. The failure comes one step later, when no
         // membership matches that name, and it blocks the certificate checks because the
         // certificate path comes from the membership.
         w.WriteTeams("other:example.test");
       },
       concat(
           {{"local.workspace_yaml.exists=ok", "local.workspace_yaml.parse=ok",
             "local.workspace.telvo_url_syntax=ok", "local.teams.active_team=ok",
             "local.workspace.active_membership=fail",
             "local.workspace.active_membership.workspace_id=blocked",
             "local.workspace.membership_cert_path=blocked",
             "local.team_certificate.exists=blocked"},
            repeat({"local.team_certificate.parse", "local.team_certificate.team_matches_workspace",
                    "local.team_certificate.alias_matches_workspace",
                    "local.team_certificate.identity_scope_valid",
                    "local.team_certificate.team_did_key_valid",
                    "local.team_certificate.signature_valid"},
                   "blocked"),
            {"local.signing_key.exists=ok", "local.signing_key.parse=ok",
             "local.signing_key.matches_certificate=blocked",
             "local.identity_yaml.local_not_required=blocked",
             "local.identity_yaml.global_exists=blocked"},
            repeat(kIdentityDependent, "blocked")})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new worktree for each case keeps files written by one prepare function from leaking into
    // the next.
    TestWorktree w;
    tc.prepare(w);
    EXPECT_EQ(IDStatuses(w.Run({"local"})), tc.want);
  }
}

TEST(LocalChecks, BlockedChecksNameTheirPrerequisite) {
  TestWorktree w;
  w.WriteGood();
  // The unexpected key surprise makes the parse fail, and the error text must name it so that the
  // user can find the line.
  w.dir.Write(".vrel/workspace.yaml", "telvo_url: http://x\nsurprise: 1\n");
  auto out = w.Run({"local"});
  int blocked = 0;
  for (const auto& c : out.checks) {
    if (c.status != "blocked") continue;
    ++blocked;
    // Every blocked check must point at the root failure, not at its nearest blocked neighbour:
    // signature_valid names the workspace parse, not the certificate's parse. Detail returns JSON
    // text, hence the quotes inside the expected string.
    EXPECT_EQ(Detail(&c, "prerequisite"), "\"local.workspace_yaml.parse\"") << c.id;
    EXPECT_EQ(c.next_step, "Resolve the prerequisite check first.");
  }
  // 15 ids from kWorkspaceDependent plus 7 from kIdentityDependent. Without this count the loop
  // would pass even if nothing were blocked.
  EXPECT_EQ(blocked, 22);
  const auto* parse = FindCheck(out, "local.workspace_yaml.parse");
  EXPECT_NE(Detail(parse, "error").find("surprise"), std::string::npos) << Detail(parse, "error");
}

TEST(LocalChecks, DetailsOfFailuresAndHandoffs) {
  TestWorktree w;
  w.WriteGood();
  w.WriteSigningKey(testsupport::TestKey('z'));
  // Sets up two separate conditions in one file: a lifetime with a capital P, and a registry URL
  // carrying user info, a query and a fragment. The DID and address remain the member's own.
  w.WriteIdentity(w.MemberDID(), diagtest::kAddress, "Persistent",
                  "https://user:pw@registry.example/v1?token=abc#frag");
  auto out = w.Run({"local"});

  const auto* key = FindCheck(out, "local.signing_key.matches_certificate");
  ASSERT_NE(key, nullptr);
  // Formatted, not `"\"" + ...`: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
  EXPECT_EQ(Detail(key, "certificate_member_did_key"), fmt::format("\"{}\"", w.MemberDID()));
  // ASSERT ends the test here if the optional is empty, so the dereference on the next line is
  // never reached without a value.
  ASSERT_TRUE(key->handoff.has_value());
  EXPECT_EQ(key->handoff->action, "suspected_key_mismatch_review");
  ASSERT_TRUE(key->target.has_value());
  EXPECT_EQ(key->target->type, "did");

  // A lifetime that differs only in case is not the certificate's.
  const auto* scope = FindCheck(out, "local.identity_yaml.identity_scope_matches_certificate");
  EXPECT_EQ(scope->status, "fail");
  // The scope shown is the same as the certificate's, which leaves the lifetime below as the value
  // that differs.
  EXPECT_EQ(Detail(scope, "identity_scope"), "\"global\"");
  EXPECT_EQ(Detail(scope, "identity_legacy_lifetime"), "\"Persistent\"");

  const auto* reg = FindCheck(out, "local.identity_yaml.registry_url_syntax");
  // Removing the extra parts is not a failure: the status stays ok, the cleaned URL is reported,
  // and three flags say what was dropped. The suggested fix is a dry run limited to this check id.
  EXPECT_EQ(reg->status, "ok");
  EXPECT_EQ(Detail(reg, "registry_url"), "\"https://registry.example/v1\"");
  EXPECT_EQ(Detail(reg, "removed_userinfo"), "true");
  EXPECT_EQ(Detail(reg, "removed_query"), "true");
  EXPECT_EQ(Detail(reg, "removed_fragment"), "true");
  ASSERT_TRUE(reg->fix.has_value());
  EXPECT_EQ(reg->fix->command,
            "vrel doctor --fix --dry-run local.identity_yaml.registry_url_syntax");
  // No secret of the URL reaches the report.
  for (const auto& c : out.checks) {
    // Dumps the whole detail of each check, not just the registry one, because other checks may
    // also quote the URL.
    std::string json = c.detail.dump();
    EXPECT_EQ(json.find("pw@"), std::string::npos) << c.id;
    EXPECT_EQ(json.find("token=abc"), std::string::npos) << c.id;
  }
}

TEST(LocalChecks, MissingKeyOfGlobalIdentityCarriesReplacementReview) {
  // Declared as std::string, so the comparison with "global" below compares text; with const char*
  // it would compare pointers.
  for (std::string scope : {"global", "local"}) {
    SCOPED_TRACE(scope);
    TestWorktree w;
    w.WriteGood(scope);
    std::filesystem::remove(w.Path(".vrel/signing.key"));
    auto out = w.Run({"local"});
    const auto* exists = FindCheck(out, "local.signing_key.exists");
    ASSERT_NE(exists, nullptr);
    EXPECT_EQ(exists->status, "fail");
    EXPECT_EQ(Detail(exists, "state"), "\"missing\"");
    // One assertion covers both rounds: a handoff must be present for the global scope and absent
    // for the local one. The failed status itself is the same for both.
    EXPECT_EQ(exists->handoff.has_value(), scope == "global");
    EXPECT_EQ(FindCheck(out, "local.signing_key.parse")->status, "blocked");
  }
}

TEST(LocalChecks, WorkspaceURLAndIDValidation) {
  struct Case {
    std::string telvo_url;
    std::string status;
    // Empty means the case expects no error, and the comparison of the error detail is skipped.
    std::string error;
  };
  // The third URL is a pair of quote characters, which YAML reads as an empty string rather than a
  // null. The fourth has a scheme but nothing between the second and third slash, so its host is
  // empty.
  const std::vector<Case> url_cases = {
      {"http://127.0.0.1:9", "ok", ""},
      {"ftp://example.test", "fail", "URL must use http or https"},
      {"\"\"", "fail", "empty URL"},
      {"http:///path", "fail", "URL must include scheme and host"},
  };
  for (const auto& tc : url_cases) {
    SCOPED_TRACE(tc.telvo_url);
    TestWorktree w;
    // Set before WriteGood so that the value is in place when the workspace files are written.
    w.telvo_url = tc.telvo_url;
    w.WriteGood();
    auto out = w.Run({"local"});
    const auto* c = FindCheck(out, "local.workspace.telvo_url_syntax");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->status, tc.status);
    if (!tc.error.empty()) {
      EXPECT_EQ(Detail(c, "error"), "\"" + tc.error + "\"");
    }
  }
  // Rejected ids are empty or contain whitespace or a path separator of either kind. The bytes c2
  // 85 are the UTF-8 form of U+0085, a line break outside ASCII, which a test for ASCII whitespace
  // alone would miss.
  const std::vector<std::pair<std::string, bool>> id_cases = {
      {"ws-1", true}, {"", false},     {"a b", false}, {"a\tb", false},
      {"a/b", false}, {"a\\b", false}, {" ws", false}, {"ws\xc2\x85", false},
  };
  for (const auto& [id, valid] : id_cases) {
    EXPECT_EQ(diagnostics::ValidLocalWorkspaceID(id), valid) << id;
  }
}

TEST(LocalChecks, CertificatePathResolution) {
  // A relative path is taken from the .vrel directory of the worktree, not from its root.
  EXPECT_EQ(diagnostics::ResolveWorkspaceCertificatePath("/w", "team-certs/x.cert"),
            "/w/.vrel/team-certs/x.cert");
  // An absolute path ignores the root but is still normalized, so "/a/.." folds away. A path made
  // only of blanks gives an empty result instead of the .vrel directory itself.
  EXPECT_EQ(diagnostics::ResolveWorkspaceCertificatePath("/w", "/a/../b.cert"), "/b.cert");
  EXPECT_EQ(diagnostics::ResolveWorkspaceCertificatePath("/w", "  "), "");
}

}  // namespace
