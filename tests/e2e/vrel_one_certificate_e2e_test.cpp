// One valid certificate per alias and team after every membership step, end to end on
// vrel-stack: a global identity holding a local-scope seat leaves the team and joins it again
// with its key, rotates, is renewed by the holder of the team key in another HOME with the
// consent it printed, and is removed and added back. After each step the key it no longer holds
// opens nothing (a copy of its directory from before the step is refused), and mail flows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/e2e/session.h"
#include "tests/support/temp_dir.h"
#include "vrelconfig/team_certs.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/registry/registry_client.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_one_certificate_e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kTeam = "default:local";

class OneCertificateE2ETest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("USER", "tester");
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    ASSERT_NO_FATAL_FAILURE(StartStack());
    peer_ = bind("peer");
    gail_ = bindGlobal("example.com", "gail");
    joinLocalTeam();
    ok(gail_, {"id", "team", "switch", kTeam});
    ok(gail_, {"init"});
  }

  void joinLocalTeam() {
    std::string token = okJSON(peer_, {"team", "invite"})["token"];
    ok(gail_, {"id", "team", "add", token, "--alias", "gail"});
  }

  std::string keyDID(const std::string& d) {
    auto key = vrelid::LoadSigningKey(d + "/.vrel/signing.key");
    return key ? vrelid::ComputeDIDKey(key->substr(32)) : "";
  }
  std::string certID() {
    auto cert = vrelconfig::LoadTeamCertificateForTeam(gail_, kTeam);
    return cert ? cert->certificate_id : "";
  }

  // The valid certificates of "gail" in the local team, at the registry.
  std::vector<vrelid::RegistryCertificate> gailCertificates() {
    vrelid::RegistryClient registry;
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
    auto active = registry.ListCertificates(ctx, stack_->RegistryURL(), "local", "default", true);
    EXPECT_TRUE(active.has_value()) << active.error().Message();
    std::vector<vrelid::RegistryCertificate> out;
    for (const auto& c : active.value_or(std::vector<vrelid::RegistryCertificate>{})) {
      if (c.alias == "gail") out.push_back(c);
    }
    return out;
  }

  // Exactly one valid certificate of the alias, the one gail's directory holds, naming its key.
  void expectOneCertificate(const std::string& step) {
    SCOPED_TRACE("after " + step);
    auto certs = gailCertificates();
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0].certificate_id, certID());
    EXPECT_EQ(certs[0].member_did_key, keyDID(gail_));
  }

  // A copy of gail's directory as it is now: the key and certificate it holds.
  std::string snapshot(const std::string& name) {
    std::string copy = dir(name);
    fs::copy(gail_ + "/.vrel", copy + "/.vrel", fs::copy_options::recursive);
    return copy;
  }

  // The directory copied before a step no longer speaks for gail: its signed requests are
  // refused, and no lock is taken in its name.
  void expectRefused(const std::string& copy, const std::string& step) {
    SCOPED_TRACE("the key and certificate from before " + step);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"mail", "inbox"},
          std::vector<std::string>{"lock", "acquire", "--resource-key", "old-key/" + step}}) {
      auto r = run(copy, args);
      EXPECT_NE(r.code, 0) << r.out;
      EXPECT_NE(r.err.find("revoked"), std::string::npos) << r.err;
    }
  }

  void mailBothWays(const std::string& tag) {
    SCOPED_TRACE("mail after " + tag);
    ok(gail_, {"mail", "send", "--to", "peer", "--body", tag + " from gail"});
    ok(peer_, {"mail", "send", "--to", "gail", "--body", tag + " from peer"});
    EXPECT_NE(ok(peer_, {"mail", "inbox"}).find(tag + " from gail"), std::string::npos);
    EXPECT_NE(ok(gail_, {"mail", "inbox"}).find(tag + " from peer"), std::string::npos);
  }

  std::string peer_, gail_;
};

TEST_F(OneCertificateE2ETest, EveryStepLeavesOneValidCertificateAndRetiresTheOldOne) {
  expectOneCertificate("joining");
  std::string joined = certID();

  // Leaving is local: the certificate stays valid, and joining again with the same key takes it
  // up instead of registering a second one.
  ok(gail_, {"id", "team", "leave", kTeam});
  joinLocalTeam();
  ok(gail_, {"id", "team", "switch", kTeam});
  ok(gail_, {"init"});
  expectOneCertificate("leave and rejoin");
  EXPECT_EQ(certID(), joined);
  mailBothWays("rejoin");

  // The rotation after the rejoin renews it (the team key is in this HOME): one certificate, of
  // the new key; the old key's is revoked.
  std::string before_rotation = snapshot("gail-before-rotation");
  auto rotated = run(gail_, {"id", "rotate-key"});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_EQ(rotated.err.find("alias_in_use"), std::string::npos) << rotated.err;
  expectOneCertificate("rotate-key");
  expectRefused(before_rotation, "rotate-key");
  mailBothWays("rotate-key");

  // The team key moves to another HOME. Gail rotates again; rotate-key prints the steps for the
  // holder of the team key, carrying the consent its replaced key signed.
  testsupport::TempDir owner_home{"vrel-owner-home"};
  fs::create_directories(owner_home.path() + "/.vrelid/team-keys");
  fs::rename(home_.path() + "/.vrelid/team-keys/local",
             owner_home.path() + "/.vrelid/team-keys/local");
  e2e::Env as_owner{{"HOME", owner_home.path()}};
  std::string before_renewal = snapshot("gail-before-renewal");
  auto again = run(gail_, {"id", "rotate-key"});
  ASSERT_EQ(again.code, 0) << again.err;
  size_t at = again.err.find("`vrel id team add-member");
  ASSERT_NE(at, std::string::npos) << again.err;
  std::string printed = again.err.substr(at + 1, again.err.find('`', at + 1) - at - 1);
  ASSERT_NE(printed.find("--renewal-consent vrel-renewal-consent.v1."), std::string::npos)
      << printed;
  std::vector<std::string> words;
  for (size_t from = 0; from < printed.size();) {
    size_t end = printed.find(' ', from);
    if (end == std::string::npos) end = printed.size();
    words.push_back(printed.substr(from, end - from));
    from = end + 1;
  }
  ASSERT_EQ(words.front(), "vrel");
  words.erase(words.begin());
  words.insert(words.begin(), "--json");
  json added = okJSON(peer_, words, as_owner);
  std::string id = added["certificate_id"];
  ok(gail_, {"id", "team", "fetch-cert", "--team", "default", "--namespace", "local", "--cert-id",
             id, "--force"});
  expectOneCertificate("renewal by add-member with the consent");
  EXPECT_EQ(certID(), id);
  expectRefused(before_renewal, "the renewal");
  // The consent is spent: passed on again it renews nothing.
  auto replayed = run(peer_, words, as_owner);
  EXPECT_NE(replayed.code, 0) << replayed.out;
  expectOneCertificate("a replayed consent");
  mailBothWays("renewal");

  // Removed and added back with the same key: one certificate again, the removed one stays
  // revoked.
  std::string before_removal = snapshot("gail-before-removal");
  ok(peer_, {"team", "remove-agent", "local/gail"}, as_owner);
  EXPECT_TRUE(gailCertificates().empty());
  json readded = okJSON(peer_,
                        {"--json", "id", "team", "add-member", "--team", "default", "--namespace",
                         "local", "--did", keyDID(gail_), "--alias", "gail"},
                        as_owner);
  ok(gail_, {"id", "team", "fetch-cert", "--team", "default", "--namespace", "local", "--cert-id",
             std::string(readded["certificate_id"]), "--force"});
  expectOneCertificate("remove and add back");
  expectRefused(before_removal, "the removal");
  mailBothWays("re-add");
}

// The holder of the team key checks the consent it is handed: one for another alias, another key
// or another team is refused before anything is registered.
TEST_F(OneCertificateE2ETest, AConsentForAnotherAliasKeyOrTeamIsRefused) {
  std::string id = certID();
  auto key = vrelid::LoadSigningKey(gail_ + "/.vrel/signing.key");
  ASSERT_TRUE(key.has_value());
  auto next = vrelid::GenerateKeypair();
  ASSERT_TRUE(next.has_value());
  std::string new_did = vrelid::ComputeDIDKey(next->public_key);
  auto consent = [&](const std::string& team, const std::string& alias, const std::string& did) {
    return vrelid::EncodeKeyRenewalConsent(team, alias, id, *key, did).value();
  };
  struct Case {
    std::string what, word, did, alias, error;
  };
  for (const Case& c : std::vector<Case>{
           {"another alias", consent(kTeam, "peer", new_did), new_did, "gail",
            "--renewal-consent is for alias \"peer\", not gail"},
           {"another key", consent(kTeam, "gail", keyDID(peer_)), new_did, "gail",
            "--renewal-consent names the new key"},
           {"another team", consent("ops:local", "gail", new_did), new_did, "gail",
            "--renewal-consent is for team \"ops:local\", not default:local"},
           {"a damaged consent", consent(kTeam, "gail", new_did) + "x", new_did, "gail",
            "invalid renewal consent"},
       }) {
    SCOPED_TRACE(c.what);
    auto r = run(peer_, {"id", "team", "add-member", "--team", "default", "--namespace", "local",
                         "--did", c.did, "--alias", c.alias, "--renewal-consent", c.word});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    expectOneCertificate(c.what);
  }
}

}  // namespace
}  // namespace vrel_one_certificate_e2e
