/*
 * Checks the certificate filter alone and then the whole lookup, with keys derived from fixed
 * seeds and a fake registry in memory. certRow builds rows that agree with their certificate, and
 * the tests spoil single fields or use another signer or team. The lookup test keeps one directory
 * throughout, so its read counts depend on the order of the calls.
 */
#include "telvo/team_certificates.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/identity/identity_resolver.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/service/service_client.h"

namespace telvo {
namespace {

constexpr char kCertTeam[] = "crew:example.test";

// The seed is one character repeated 32 times, the length of an Ed25519 seed. The same character
// gives the same key pair in every run, so each party in a test needs its own.
struct SeededKey {
  explicit SeededKey(char seed) {
    priv = vrelid::Ed25519PrivateKeyFromSeed(std::string(32, seed)).value();
    did = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(priv));
  }
  std::string priv, did;
};

// Built once on first use and shared, so the certificates and the fake registry's TeamKey agree on
// one key.
const SeededKey& seededTeamKey() {
  static const SeededKey k('t');
  return k;
}

// Signs whatever team_id it is given with the given team key, which lets a case hold a genuine
// signature for the wrong team.
vrelid::TeamCertificate seededCert(const SeededKey& team, const SeededKey& member,
                                   const std::string& alias,
                                   const std::string& team_id = kCertTeam) {
  return vrelid::SignTeamCertificate(team.priv, team_id, member.did, "", "", alias, "local", "")
      .value();
}

// The registry's row of a certificate, with the certificate itself.
vrelid::RegistryCertificate certRow(const vrelid::TeamCertificate& c, std::string revoked_at = "") {
  // The fields are copied from the certificate, so the row passes the agreement check until a test
  // changes it. Only revoked_at exists in the row alone.
  vrelid::RegistryCertificate r;
  r.certificate_id = c.certificate_id;
  r.team_id = c.team_id;
  r.member_did_key = c.member_did_key;
  r.alias = c.alias;
  r.identity_scope = c.identity_scope;
  r.issued_at = c.issued_at;
  r.revoked_at = std::move(revoked_at);
  r.certificate = vrelid::EncodeTeamCertificateHeader(c).value();
  return r;
}

// Which certificates of a list are believed: only those the team key signed for the team, and
// that say what their row says.
TEST(TeamCertificatesTest, OnlyCertificatesSignedByTheTeamKeyAndAgreeingWithTheirRowCount) {
  SeededKey amy('a'), stranger('s');
  vrelid::TeamCertificate good = seededCert(seededTeamKey(), amy, "amy");
  struct Case {
    const char* name;
    vrelid::RegistryCertificate row;
    bool believed;
  };
  // Each spoiled row starts from a good one and changes one field, so its rejection points to one
  // check. The renamed row still carries a valid signature and fails only on the alias comparison.
  vrelid::RegistryCertificate no_cert = certRow(good);
  no_cert.certificate.clear();
  vrelid::RegistryCertificate renamed = certRow(good);
  renamed.alias = "boss";
  vrelid::RegistryCertificate garbage = certRow(good);
  garbage.certificate = "not a certificate";
  const Case cases[] = {
      {"signed by the team key", certRow(good), true},
      {"no certificate in the row", no_cert, false},
      {"row names another alias", renamed, false},
      {"not a certificate", garbage, false},
      {"signed by another key", certRow(seededCert(stranger, amy, "amy")), false},
      {"issued for another team",
       certRow(seededCert(seededTeamKey(), amy, "amy", "other:example.test")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is checked alone, so the size of the result, 1 or 0, is the verdict on that row.
    auto checked = CheckedTeamCertificates(kCertTeam, seededTeamKey().did, {c.row});
    // Must be an ASSERT: checked[0] is read below and does not exist in an empty result.
    ASSERT_EQ(checked.size(), c.believed ? 1u : 0u);
    if (c.believed) {
      EXPECT_EQ(checked[0].did_key, amy.did);
      EXPECT_EQ(checked[0].alias, "amy");
    }
  }
}

// A registry of one team whose certificate list the test sets; counts the reads.
class FakeTeamRegistry : public vrelid::IdentityResolver, public vrelid::TeamCertificateSource {
 public:
  // Lookup never resolves an identity. This base is there so that SetResolver accepts the object,
  // and the cast in sourceOf then finds the other base.
  base::Result<vrelid::ResolvedIdentity> Resolve(const base::Context&, std::string_view) override {
    return base::Fail("not found");
  }
  base::Result<std::vector<vrelid::RegistryCertificate>> TeamCertificates(
      const base::Context&, std::string_view team_id) override {
    // Counted before the team is checked, so a refused read counts as well. TeamKey calls are not
    // counted.
    ++reads;
    if (team_id != kCertTeam) return base::Fail("no such team");
    return rows;
  }
  base::Result<std::string> TeamKey(const base::Context&, std::string_view) override {
    return seededTeamKey().did;
  }
  std::vector<vrelid::RegistryCertificate> rows;
  int reads = 0;
};

TEST(TeamCertificatesTest, LookupBindsKeysToAliasesAtTheRecordsTimeAndReadsOncePerNewKey) {
  SeededKey reader_key('r'), amy('a'), ben('b'), stranger('s');
  vrelid::TeamCertificate reader_cert = seededCert(seededTeamKey(), reader_key, "reader");
  auto reader =
      vrelid::Client::NewWithCertificate("http://127.0.0.1:9", reader_key.priv, &reader_cert)
          .value();
  auto registry = std::make_shared<FakeTeamRegistry>();
  registry->rows = {certRow(reader_cert), certRow(seededCert(seededTeamKey(), amy, "amy")),
                    certRow(seededCert(seededTeamKey(), ben, "ben"), "2026-01-01T00:00:00Z")};
  // Must come before the first Lookup, because fetch finds its source through the reader's
  // resolver.
  reader->SetResolver(registry);
  TeamCertificateDirectory dir;
  auto ctx = base::Context::Background();

  struct Case {
    const char* name;
    std::string did;
    std::string at;
    std::string alias;
    std::string reason_part;
  };
  // The order matters for the count. amy causes the first read, the reader is answered from its
  // own certificate, ben is already listed, and the stranger causes the second read. With the
  // stranger first, that first read would serve it too and the loop would end at 1. ben's two
  // times lie one second either side of his revocation.
  const Case cases[] = {
      {"member", amy.did, "2026-06-01T00:00:00Z", "amy", ""},
      {"the reader itself", reader_key.did, "2026-06-01T00:00:00Z", "reader", ""},
      {"before its revocation", ben.did, "2025-12-31T23:59:59Z", "ben", ""},
      {"after its revocation", ben.did, "2026-01-01T00:00:01Z", "",
       "was revoked at 2026-01-01T00:00:00Z"},
      {"unknown key", stranger.did, "2026-06-01T00:00:00Z", "",
       "no certificate of team crew:example.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TeamBinding b = dir.Lookup(ctx, *reader, c.did, c.at);
    EXPECT_EQ(b.alias, c.alias);
    if (c.reason_part.empty()) {
      EXPECT_EQ(b.reason, "");
    } else {
      EXPECT_NE(b.reason.find(c.reason_part), std::string::npos) << b.reason;
    }
  }
  // One read for the list, one more for the unknown key; asking about it again reads nothing.
  EXPECT_EQ(registry->reads, 2);
  (void)dir.Lookup(ctx, *reader, stranger.did, "");
  (void)dir.Lookup(ctx, *reader, amy.did, "");
  // The stranger is now in asked_ and amy is in the list, so neither lookup reaches the registry.
  EXPECT_EQ(registry->reads, 2);

  // A member who joined since the list was read is found with one more read.
  SeededKey cid('c');
  // Changes only the registry's list. The directory still holds the old one, and cid's key is not
  // in asked_ yet, so its lookup reads again.
  registry->rows.push_back(certRow(seededCert(seededTeamKey(), cid, "cid")));
  EXPECT_EQ(dir.Lookup(ctx, *reader, cid.did, "").alias, "cid");
  EXPECT_EQ(registry->reads, 3);
}

}  // namespace
}  // namespace telvo
