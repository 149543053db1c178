/*
 * Tests how team certificates are named, saved, loaded and listed under .vrel/team-certs, and how
 * a stored cert_path is kept inside .vrel. Tests that touch the disk each work in their own
 * TempDir and sign new certificates through issue(). Some files are planted directly with
 * vrelid::SaveTeamCertificate, dir.Write or symlinks, which reaches states that
 * SaveTeamCertificateForTeam refuses or does not produce. Error texts are compared, so rewording a
 * message breaks these tests.
 */
#include "vrelconfig/team_certs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "tests/support/temp_dir.h"
#include "vrelconfig/fs_util.h"
#include "vrelid/crypto/keys.h"

namespace vrelconfig {
namespace {

using testsupport::TempDir;

// Signs with a new team key on each call; only the team id varies, and the alias "alice" is what
// the listing test expects back. Signing has to accept ids that TeamID::Parse rejects, since the
// "a:_x.test" case signs one.
vrelid::TeamCertificate issue(const std::string& team_id) {
  auto team_key = *vrelid::GenerateKeypair();
  auto cert = vrelid::SignTeamCertificate(team_key.private_key, team_id, "did:key:z6Mkmember", "",
                                          "", "alice", "local", "");
  EXPECT_TRUE(cert.has_value()) << cert.error().Message();
  return *cert;
}

TEST(TeamCertsTest, FileNamesEncodeColonsAndUnderscores) {
  // The colon becomes "__" and an existing pair "__" becomes "____", while a lone underscore
  // stays. So the three underscores of "a___b:c" give 4 + 1 = 5, and "a_:" gives 1 + 2 = 3.
  // Underscores have to be handled before the colon, or the colon's own "__" would be doubled. The
  // fourth case shows that parsing trims, lower-cases and drops the trailing dot first.
  const std::pair<const char*, const char*> cases[] = {
      {"backend:example.test", "backend__example.test"},
      {"a__b:c.test", "a____b__c.test"},
      {"a___b:c", "a_____b__c"},
      {" Backend:Example.Test. ", "backend__example.test"},
      {"a_:example.com", "a___example.com"},
  };
  for (const auto& [id, enc] : cases) {
    auto team = vrelid::TeamID::Parse(id);
    ASSERT_TRUE(team.has_value()) << id << ": " << team.error().Message();
    EXPECT_EQ(EncodeTeamIDForCertificatePath(*team), enc) << id;
    EXPECT_EQ(TeamCertificateRelativePath(id), std::string("team-certs/") + enc + ".pem");
  }
  // The directory is cleaned as well: "/w/./x/" becomes "/w/x".
  EXPECT_EQ(TeamCertificatePath("/w/./x/", "backend:example.test"),
            "/w/x/.vrel/team-certs/backend__example.test.pem");
  EXPECT_EQ(TeamCertificatesDir("/w/x"), "/w/x/.vrel/team-certs");
  // Ids that are not team ids have no file.
  for (const char* bad : {"plain", " x:y:z ", "a:_example.com", "../x:y.test", "x:y\u202e.test"}) {
    // A bad id gives an empty path rather than an error, so callers must test for "" before using
    // the result.
    EXPECT_EQ(TeamCertificatePath("/w", bad), "") << bad;
  }
}

TEST(TeamCertsTest, NoTwoTeamsShareACertificateFile) {
  // "a_:x.test" and "a:_x.test" would both encode to "a___x.test": the second is not a team id.
  TempDir dir;
  // This puts a file at a___x.test.pem, the very name the second id would need.
  ASSERT_TRUE(SaveTeamCertificateForTeam(dir.path(), "a_:x.test", issue("a_:x.test")).has_value());
  auto other = SaveTeamCertificateForTeam(dir.path(), "a:_x.test", issue("a:_x.test"));
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().Message().find("invalid team id \"a:_x.test\""), std::string::npos)
      << other.error().Message();

  // A file put at a team's name by hand (or by an older version) that belongs to another team is
  // neither replaced nor loaded as this team's.
  ASSERT_TRUE(
      vrelid::SaveTeamCertificate(dir.Join(".vrel/team-certs/b__x.test.pem"), issue("c:x.test"))
          .has_value());
  // The save must look at the certificate already at its path before writing; a blind overwrite
  // would lose the one for c:x.test.
  auto save = SaveTeamCertificateForTeam(dir.path(), "b:x.test", issue("b:x.test"));
  ASSERT_FALSE(save.has_value());
  EXPECT_EQ(save.error().Message(), dir.Join(".vrel/team-certs/b__x.test.pem") +
                                        " holds the certificate of team \"c:x.test\", not "
                                        "\"b:x.test\"");
  // Loading makes the same check, so a file name alone does not decide whose certificate it is.
  auto load = LoadTeamCertificateForTeam(dir.path(), "b:x.test");
  ASSERT_FALSE(load.has_value());
  EXPECT_NE(load.error().Message().find("holds the certificate of team \"c:x.test\""),
            std::string::npos);
}

TEST(TeamCertsTest, SaveChecksTheTeamIDAndLoadReadsItBack) {
  TempDir dir;
  // The capital B matters: both spellings encode to the same file name, but the certificate's own
  // id is compared with regard to case.
  vrelid::TeamCertificate cert = issue("Backend:example.test");
  auto mismatch = SaveTeamCertificateForTeam(dir.path(), "backend:example.test", cert);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(),
            "certificate team_id \"Backend:example.test\" does not match "
            "\"backend:example.test\"");
  EXPECT_EQ(SaveTeamCertificateForTeam(dir.path(), "  ", cert).error().Message(),
            "team_id is required");
  // This certificate would also fail the team id comparison; the message shows that the id itself
  // is checked first.
  auto escape = SaveTeamCertificateForTeam(dir.path(), "../../x:y", cert);
  ASSERT_FALSE(escape.has_value());
  EXPECT_EQ(escape.error().Message(),
            "invalid team id \"../../x:y\": invalid team name \"../../x\": must not contain a path "
            "separator");

  cert = issue("backend:example.test");
  // The padded argument is trimmed before it is compared. The result is relative to .vrel/, the
  // form that cert_path has in the state files.
  auto rel = SaveTeamCertificateForTeam(dir.path(), " backend:example.test ", cert);
  ASSERT_TRUE(rel.has_value()) << rel.error().Message();
  EXPECT_EQ(*rel, "team-certs/backend__example.test.pem");
  EXPECT_EQ(dir.Mode(".vrel/team-certs/backend__example.test.pem"), 0600u);
  auto back = LoadTeamCertificateForTeam(dir.path(), "backend:example.test");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->team_id, "backend:example.test");
  EXPECT_EQ(back->member_did_key, cert.member_did_key);
  // A team without a file gives a not-exist error, which callers can tell apart from a file
  // holding another team's certificate.
  EXPECT_TRUE(IsNotExist(LoadTeamCertificateForTeam(dir.path(), "other:example.test").error()));
}

TEST(TeamCertsTest, ListingUsesTheCertificatesOwnTeamIDs) {
  TempDir dir;
  // Nothing has been saved yet: that is an empty list, not an error.
  EXPECT_TRUE(ListTeamCertificates(dir.path())->empty());

  ASSERT_TRUE(SaveTeamCertificateForTeam(dir.path(), "b:ex.test", issue("b:ex.test")).has_value());
  // Stored under a wrong name: listed under its own team id and path.
  ASSERT_TRUE(vrelid::SaveTeamCertificate(dir.Join(".vrel/team-certs/wrong-name.pem"),
                                          issue("a__x:ex.test"))
                  .has_value());
  // Three entries to be skipped: another extension, an upper-case extension and a folder named
  // like a certificate. Their content would not parse, so reading one would fail the listing.
  dir.Write(".vrel/team-certs/notes.txt", "ignored");
  dir.Write(".vrel/team-certs/upper.PEM", "ignored");
  dir.Write(".vrel/team-certs/folder.pem/inner", "ignored");

  auto list = ListTeamCertificates(dir.path());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  // Sorted by team id, not by file name: b__ex.test.pem comes before wrong-name.pem, yet
  // a__x:ex.test is listed first.
  EXPECT_EQ((*list)[0].team_id, "a__x:ex.test");
  // The path is derived from the id, so here it differs from the place where the file was found.
  EXPECT_EQ((*list)[0].cert_path, "team-certs/a____x__ex.test.pem");
  EXPECT_EQ((*list)[1].team_id, "b:ex.test");
  EXPECT_EQ((*list)[1].certificate.alias, "alice");

  // One unreadable .pem file fails the whole listing, even with two good certificates beside it.
  dir.Write(".vrel/team-certs/empty.pem", "{\"alias\": \"x\"}");
  EXPECT_EQ(ListTeamCertificates(dir.path()).error().Message(),
            "certificate " + dir.Join(".vrel/team-certs/empty.pem") + " is missing team_id");
  dir.Write(".vrel/team-certs/empty.pem", "not json");
  EXPECT_TRUE(ListTeamCertificates(dir.path())
                  .error()
                  .Message()
                  .starts_with("parse certificate " + dir.Join(".vrel/team-certs/empty.pem")));
}

TEST(TeamCertsTest, ACertificatePathMustStayInsideTheRuntimeFolder) {
  // The state files may come with a cloned repository: their cert_path may not lead out.
  TempDir dir;
  TempDir outside;
  outside.Write("id_ed25519", "secret");
  dir.Write(".vrel/team-certs/a.pem", "{}");
  // "out" lies inside .vrel by its text but leads elsewhere, so comparing path strings is not
  // enough: links have to be followed.
  std::filesystem::create_directory_symlink(outside.path(), dir.Join(".vrel/team-certs/out"));
  std::filesystem::create_symlink(outside.Join("id_ed25519"), dir.Join(".vrel/team-certs/k.pem"));
  // A relative link target is resolved from the link's own folder, so this one points to the a.pem
  // next to it.
  std::filesystem::create_symlink("a.pem", dir.Join(".vrel/team-certs/alias.pem"));
  // Dots are counted from .vrel: "team-certs/../../x.pem" goes down one level and up two, ending
  // outside, while "team-certs/../team-certs/a.pem" only climbs back to .vrel. "." is .vrel itself
  // and is refused, since it names no file within it.
  struct Case {
    std::string cert_path;
    bool ok;
  } cases[] = {
      {"team-certs/a.pem", true},
      {" team-certs/./a.pem ", true},
      {"team-certs/alias.pem", true},    // a link that stays inside
      {"team-certs/missing.pem", true},  // missing files are the loader's to report
      {"team-certs/../team-certs/a.pem", true},
      {outside.Join("id_ed25519"), false},
      {"../../etc/passwd", false},
      {"team-certs/../../x.pem", false},
      {"team-certs/out/id_ed25519", false},  // through a folder link
      {"team-certs/k.pem", false},           // a file link
      {".", false},
  };
  for (const auto& c : cases) {
    auto r = TeamCertificateFile(dir.path(), c.cert_path);
    EXPECT_EQ(r.has_value(), c.ok) << c.cert_path;
    if (r) {
      // The accepted path is the trimmed text joined below .vrel, so alias.pem comes back under
      // its own name and not as its target.
      EXPECT_EQ(*r, JoinPath({dir.path(), ".vrel", base::Trimmed(c.cert_path)}));
    } else {
      EXPECT_EQ(r.error().Message(), "team certificate path " +
                                         base::Quote(base::Trimmed(c.cert_path)) +
                                         " is outside .vrel/");
    }
  }
  EXPECT_EQ(TeamCertificateFile(dir.path(), "  ").error().Message(),
            "team certificate path is empty");
}

}  // namespace
}  // namespace vrelconfig
