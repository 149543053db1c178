// Membership state of a directory on real files, and the small rules of the team commands.
#include "workspace/membership.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/cli_error.h"
#include "base/strings.h"
#include "tests/support/temp_dir.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "workspace/team_admin.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

// The status the program would exit with.
int ExitCode(const base::Error& err) {
  // Other errors count as 1, so a test that expects 2 also proves that the error is a CLIError.
  const auto* c = err.As<base::CLIError>();
  return c != nullptr ? c->ExitCode() : 1;
}

// Both key pairs are new on each call and only the signed certificate is returned, so a test
// cannot sign again for the same team key. The two empty strings before the alias are the member's
// stable id and address.
vrelid::TeamCertificate certFor(const std::string& team_id, const std::string& alias) {
  auto team_key = vrelid::GenerateKeypair().value();
  auto member = vrelid::GenerateKeypair().value();
  return vrelid::SignTeamCertificate(team_key.private_key, team_id,
                                     vrelid::ComputeDIDKey(member.public_key), "", "", alias,
                                     "local", "")
      .value();
}

// The padded id is accepted, so blanks around an id are no error. The refused rows cover path
// separators, dot-dot, control characters and a missing half on either side of the colon.
TEST(TeamIDForPathTest, OnlyNameColonDomainWithoutPathParts) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The row with a NUL gives its length, 5, because a plain literal would end at the NUL and test
  // "a:b" instead.
  for (const Case& c : std::vector<Case>{
           {"backend:example.test", true},
           {"  backend:example.test  ", true},
           {"a-b_c:sub.example.test", true},
           {"../../evil:x", false},
           {"evil:../x", false},
           {"a..b:x", false},
           {"a/b:x", false},
           {"a\\b:x", false},
           {"a:b\nc", false},
           {std::string("a:b\0c", 5), false},
           {"a:\x1b[31m", false},
           {"nocolon", false},
           {":x", false},
           {"x:", false},
           {"", false},
       }) {
    EXPECT_EQ(CheckTeamIDForPath(c.id).has_value(), c.ok) << c.id;
  }
}

// One missing file goes through both loaders: the first turns it into a usage error with exit
// status 2, the second into a success without a state.
TEST(TeamStateTest, RequireAndOptionalOnAMissingFile) {
  testsupport::TempDir dir("team-state");
  auto required = RequireTeamStateForMembership(dir.path());
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error().Message(),
            "current identity is missing .vrel/teams.yaml; join a team first");
  EXPECT_EQ(ExitCode(required.error()), 2);
  auto optional = LoadOptionalTeamState(dir.path());
  // There are two layers here: the outer value says that the load succeeded, the inner one that no
  // state was found.
  ASSERT_TRUE(optional.has_value());
  EXPECT_FALSE(optional->has_value());
}

TEST(TeamStateTest, UpsertKeepsStoredURLsAndActivatesOnRequest) {
  testsupport::TempDir dir("team-upsert");
  auto a = certFor("a:example.test", "me");
  auto b = certFor("b:example.test", "me");
  TeamAcceptInviteOutput out_a{"accepted", "a:example.test", "me",
                               "team-certs/a__example.test.pem"};
  TeamAcceptInviteOutput out_b{"accepted", "b:example.test", "me",
                               "team-certs/b__example.test.pem"};
  ASSERT_TRUE(UpsertAcceptedTeamMembershipState(dir.path(), &out_a, &a, "https://reg.test",
                                                "https://svc.test", false)
                  .has_value());
  // By now a is active, so b joins without taking its place.
  ASSERT_TRUE(UpsertAcceptedTeamMembershipState(dir.path(), &out_b, &b, "", "", false).has_value());
  auto state = vrelconfig::LoadTeamState(dir.path()).value();
  EXPECT_EQ(state.active_team, "a:example.test") << "the first team becomes active";

  // Joining a again with blank URLs keeps the ones it had; activate moves the active team.
  out_a.alias = "me2";
  ASSERT_TRUE(UpsertAcceptedTeamMembershipState(dir.path(), &out_a, &a, " ", "", true).has_value());
  // The call before this one asked for a, so ending on b shows that a later request replaces an
  // earlier one.
  ASSERT_TRUE(UpsertAcceptedTeamMembershipState(dir.path(), &out_b, &b, "", "", true).has_value());
  state = vrelconfig::LoadTeamState(dir.path()).value();
  EXPECT_EQ(state.active_team, "b:example.test");
  // Four joins leave two entries: joining again updates the entry, and a keeps index 0, which the
  // checks below depend on.
  ASSERT_EQ(state.memberships.size(), 2u);
  EXPECT_EQ(state.memberships[0].alias, "me2");
  EXPECT_EQ(state.memberships[0].registry_url, "https://reg.test");
  EXPECT_EQ(state.memberships[0].telvo_url, "https://svc.test");
  EXPECT_EQ(state.memberships[0].joined_at, a.issued_at);

  // The null output is refused before the directory's state is loaded or saved.
  EXPECT_EQ(
      UpsertAcceptedTeamMembershipState(dir.path(), nullptr, &a, "", "", false).error().Message(),
      "accepted team membership is required");
}

TEST(TeamStateTest, WorkspaceMembershipCacheKeepsRoleAndWorkspaceID) {
  vrelconfig::WorktreeWorkspace ws;
  UpsertWorkspaceMembershipCache(&ws, " ", "x", "", "", "", "");
  EXPECT_TRUE(ws.memberships.empty()) << "a blank team id does nothing";
  UpsertWorkspaceMembershipCache(&ws, " a:example.test ", " me ", "dev", "ws1", "p", "t1");
  // The other spelling finds the same entry and replaces the stored id. The blank alias, path and
  // join time overwrite "me", "p" and "t1", while the blank role and workspace id keep "dev" and
  // "ws1".
  UpsertWorkspaceMembershipCache(&ws, "A:EXAMPLE.TEST", "", "", "", "", "");
  ASSERT_EQ(ws.memberships.size(), 1u);
  EXPECT_EQ(ws.memberships[0],
            (vrelconfig::WorktreeMembership{"A:EXAMPLE.TEST", "", "dev", "ws1", "", ""}));
  UpsertWorkspaceMembershipCache(&ws, "b:example.test", "me", "", "", "p2", "t2");
  EXPECT_EQ(ws.memberships.size(), 2u);
  // There is nothing to compare: the call has to return without touching the null workspace.
  UpsertWorkspaceMembershipCache(nullptr, "a:example.test", "", "", "", "", "");
}

// One directory passes through no certificate, one, two, and then a teams file. Each step needs
// the files of the steps before it, so their order matters.
TEST(CurrentCertificateTest, ActiveTeamThenTheOnlyCertificate) {
  testsupport::TempDir dir("team-current");
  auto none = LoadCurrentTeamCertificate(dir.path());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "no team certificate found under " + vrelconfig::TeamCertificatesDir(dir.path()));

  auto a = certFor("a:example.test", "me");
  ASSERT_TRUE(vrelconfig::SaveTeamCertificateForTeam(dir.path(), "a:example.test", a).has_value());
  auto only = LoadCurrentTeamCertificate(dir.path());
  ASSERT_TRUE(only.has_value()) << only.error().Message();
  EXPECT_EQ(only->certificate.certificate_id, a.certificate_id);

  auto b = certFor("b:example.test", "me");
  ASSERT_TRUE(vrelconfig::SaveTeamCertificateForTeam(dir.path(), "b:example.test", b).has_value());
  auto two = LoadCurrentTeamCertificate(dir.path());
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().Message(), "multiple team certificates found under " +
                                       vrelconfig::TeamCertificatesDir(dir.path()) +
                                       "; set an active team first");

  // The active team is second in the list, so code that simply took the first entry would return
  // a's certificate and fail the id check. The paths must match the files saved above, where the
  // colon of the team id became two underscores.
  vrelconfig::TeamState state;
  state.active_team = "b:example.test";
  state.memberships = {{"a:example.test", "me", "team-certs/a__example.test.pem", "", "", ""},
                       {"b:example.test", "me", "team-certs/b__example.test.pem", "", "", ""}};
  ASSERT_TRUE(vrelconfig::SaveTeamState(dir.path(), state).has_value());
  auto active = LoadCurrentTeamCertificate(dir.path());
  ASSERT_TRUE(active.has_value()) << active.error().Message();
  EXPECT_EQ(active->certificate.certificate_id, b.certificate_id);

  // A cert_path from a cloned repository cannot point outside .vrel/.
  state.memberships[1].cert_path = "../../etc/passwd";
  ASSERT_TRUE(vrelconfig::SaveTeamState(dir.path(), state).has_value());
  auto escaped = LoadCurrentTeamCertificate(dir.path());
  ASSERT_FALSE(escaped.has_value());
  // Both certificates are still in the folder, so this text also shows that a bad path is reported
  // as such and does not lead to the folder search, whose error would speak of multiple
  // certificates.
  EXPECT_NE(escaped.error().Message().find("invalid cert_path"), std::string::npos);
}

TEST(MemberAddressTest, ParseMemberAddress) {
  auto ok = ParseMemberAddress(" Example.TEST./ Alice ");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->domain, "example.test");
  EXPECT_EQ(ok->name, "alice");
  // The last value trims to a lone slash, with both halves empty. The expected message quotes each
  // value untrimmed.
  for (const char* bad : {"alice", "/alice", "example.test/", " / "}) {
    auto r = ParseMemberAddress(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(ExitCode(r.error()), 2);
    EXPECT_EQ(r.error().Message(),
              "invalid address " + base::Quote(bad) + " (expected domain/name)");
  }
}

TEST(TeamTextTest, HostedNamespaces) {
  // Case, surrounding blanks and a trailing dot make no difference, and more than one label may
  // stand in front.
  for (const char* hosted : {"telvo.dev", "acme.telvo.dev", "ACME.Telvo.Dev.", " a.b.telvo.dev "}) {
    EXPECT_TRUE(IsTelvoHostedNamespace(hosted)) << hosted;
  }
  // The first name ends in the same letters but not at a label boundary, and the second has the
  // hosted name at its front rather than its end.
  for (const char* own : {"eviltelvo.dev", "telvo.dev.example", "example.test", ""}) {
    EXPECT_FALSE(IsTelvoHostedNamespace(own)) << own;
  }
  base::Error load = base::Error::New("open k: no such file or directory");
  EXPECT_EQ(TeamKeyLoadError("core:example.test", "example.test", load).Message(),
            "local team controller key for core:example.test was not found: open k: no such file "
            "or directory (this command is for BYOIDT/BYOD teams where you hold "
            "~/.vrelid/team-keys/<namespace>/<team>.key; hosted telvo.dev teams should use the "
            "dashboard Add existing agent action)");
  // Only the beginning is compared, so the advice that follows for hosted teams can be reworded
  // without breaking this test.
  EXPECT_TRUE(TeamKeyLoadError("core:acme.telvo.dev", "acme.telvo.dev", load)
                  .Message()
                  .starts_with("local team controller key for core:acme.telvo.dev was not found: "
                               "open k: no such file or directory\n\nThis looks like an telvo.dev "
                               "hosted namespace."));
}

}  // namespace
}  // namespace workspace
