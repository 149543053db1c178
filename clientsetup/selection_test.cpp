// The identity checks of client selection: a workspace binding that names another alias than
// the resolved identity, and an identity file that is incomplete or holds another key.
#include "clientsetup/selection.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/cli_error.h"
#include "tests/support/temp_dir.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/team_certificate.h"

namespace clientsetup {
namespace {

// The status the program would exit with.
int ExitCode(const base::Error& err) {
  // An error that does not convert to a CLIError counts as status 1, so an expected 1 in a table
  // below is met by a plain error as well as by a CLIError that carries 1.
  const auto* c = err.As<base::CLIError>();
  return c != nullptr ? c->ExitCode() : 1;
}

TEST(SelectionTest, IdentityMismatchNamesBothFilesAndBothAliases) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.Join(".vrel"));
  vrelconfig::WorktreeWorkspace ws;
  ws.telvo_url = "http://127.0.0.1:9";
  // Filled by position: the team id comes first and the alias second, the two values that the
  // check holds against the selection.
  ws.memberships.push_back({"core:x.com", "amy", "", "", "team-certs/core__x.com.pem", ""});
  auto saved = vrelconfig::SaveWorktreeWorkspaceTo(dir.Join(".vrel/workspace.yaml"), &ws);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  // The server and team options stay blank, so the membership looked up is the one for the
  // selection's own team_id.
  SelectionOptions opts;

  // The selection is built by hand and no .vrel/context is written, and the expected message has
  // "(resolved from config)" in the place of a context path.
  vrelconfig::Selection sel;
  sel.working_dir = dir.path();
  sel.team_id = "core:x.com";
  sel.alias = "ben";
  auto mismatch = CheckIdentityMismatch(opts, dir.path(), &sel);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(),
            "identity mismatch: .vrel/context at (resolved from config) resolves to \"ben\", but "
            ".vrel/workspace.yaml at " +
                dir.Join(".vrel/workspace.yaml") +
                " says \"amy\". Run 'vrel init' in this worktree to fix.");

  // The same alias, a blank one, or a team the binding does not hold.
  sel.alias = " amy ";
  // Blanks around an alias do not count: " amy " agrees with the saved "amy".
  EXPECT_TRUE(CheckIdentityMismatch(opts, dir.path(), &sel).has_value());
  // A blank alias makes no claim to compare, so it passes although the binding says "amy".
  sel.alias = "";
  EXPECT_TRUE(CheckIdentityMismatch(opts, dir.path(), &sel).has_value());
  // "ben" would differ from "amy" again, yet the expected error is about the team: without a
  // membership for the selected team there is no alias to compare, and the failed lookup is what
  // the caller gets.
  sel.alias = "ben";
  sel.team_id = "other:x.com";
  auto absent = CheckIdentityMismatch(opts, dir.path(), &sel);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Message(),
            "team \"other:x.com\" is not present in workspace memberships; available: core:x.com");
}

TEST(SelectionTest, ResolvedIdentityValidationTexts) {
  testsupport::TempDir dir;
  // The key pair must be real and saved to disk, because validation derives a did:key from the key
  // file and compares it with the identity's did.
  vrelid::Keypair key = vrelid::GenerateKeypair().value();
  std::string key_path = dir.Join("signing.key");
  ASSERT_TRUE(
      vrelid::SaveKeypairAt(key_path, dir.Join("signing.pub"), key.public_key, key.private_key)
          .has_value());
  std::string did = vrelid::ComputeDIDKey(key.public_key);
  // A well-formed did of a second key, so that its row fails on the comparison with the key file
  // and not on a blank did.
  std::string other = vrelid::ComputeDIDKey(vrelid::GenerateKeypair().value().public_key);

  // Starts from a complete, valid identity and lets the row spoil it, so a refusal can come only
  // from what that row changed.
  auto identity = [&](auto change) {
    vrelconfig::ResolvedIdentity id;
    id.did = did;
    id.lifetime = "persistent";
    id.custody = "self";
    id.stable_id = "did:vrel:x";
    id.signing_key_path = key_path;
    change(id);
    return id;
  };
  using I = vrelconfig::ResolvedIdentity;
  struct Case {
    I id;
    std::string error;  // "" when valid
    // Compared for refused rows alone; the 0 in a valid row is not checked.
    int exit_code;
  };
  const Case cases[] = {
      {identity([](I&) {}), "", 0},
      {identity([](I& i) { i.did = " "; }),
       "current identity is invalid: .vrel/identity.yaml is missing did", 2},
      {identity([](I& i) { i.lifetime = ""; }),
       "current identity is invalid: .vrel/identity.yaml is missing lifetime", 2},
      {identity([](I& i) { i.custody = ""; }),
       "current identity is invalid: .vrel/identity.yaml is missing custody", 2},
      {identity([](I& i) { i.stable_id = ""; }),
       "current identity is invalid: global .vrel/identity.yaml is missing stable_id", 2},
      {identity([&](I& i) { i.signing_key_path = dir.Join("missing.key"); }),
       "current identity has no local signing key", 2},
      {identity([&](I& i) { i.did = other; }),
       "current identity is invalid: .vrel/identity.yaml did \"" + other +
           "\" does not match .vrel/signing.key \"" + did + "\"",
       2},
      // A custodial identity holds no local key.
      {identity([&](I& i) {
         // Custody and key path change together: the row passes only if custodial identities skip
         // the key file check that refuses the missing.key row.
         i.custody = "custodial";
         i.signing_key_path = "";
       }),
       "", 0},
      // An ephemeral identity needs no stable id.
      {identity([](I& i) {
         // A blank stable_id is refused above with the lifetime "persistent"; here the lifetime
         // alone makes the same blank acceptable.
         i.lifetime = "ephemeral";
         i.stable_id = "";
       }),
       "", 0},
  };
  for (const Case& c : cases) {
    auto r = ValidateResolvedIdentity(&c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(ExitCode(r.error()), c.exit_code) << c.error;
  }
  // A null identity is answered with an error of its own instead of being dereferenced.
  EXPECT_EQ(ValidateResolvedIdentity(nullptr).error().Message(), "missing identity context");
}

// A directory whose identity has no .vrel/identity.yaml: a local identity is read from the
// active team's certificate and the signing key; a global one must have its file back.
TEST(SelectionTest, IdentityWithoutIdentityFile) {
  // Two separate keys: the team's signs the certificate, while the agent's is the worktree's
  // signing key.
  vrelid::Keypair team = vrelid::GenerateKeypair().value();
  vrelid::Keypair agent = vrelid::GenerateKeypair().value();
  std::string agent_did = vrelid::ComputeDIDKey(agent.public_key);

  // Returns nothing because gtest's ASSERT macros need a void function. The certified did is a
  // parameter, apart from the agent key that is always saved, so a case can make the two disagree.
  auto worktree = [&](testsupport::TempDir& dir, std::string_view scope,
                      std::string_view member_did) {
    std::filesystem::create_directories(dir.Join(".vrel"));
    ASSERT_TRUE(vrelid::SaveKeypairAt(vrelconfig::WorktreeSigningKeyPath(dir.path()),
                                      dir.Join(".vrel/signing.pub"), agent.public_key,
                                      agent.private_key)
                    .has_value());
    auto cert = vrelid::SignTeamCertificate(team.private_key, "core:x.com", member_did, "", "",
                                            "amy", scope, "")
                    .value();
    std::string cert_path = vrelconfig::TeamCertificatePath(dir.path(), "core:x.com");
    // The certificate lies in a folder below .vrel that the earlier create_directories call did
    // not make.
    std::filesystem::create_directories(std::filesystem::path(cert_path).parent_path());
    ASSERT_TRUE(vrelid::SaveTeamCertificate(cert_path, cert).has_value());
    // The team state is what leads the resolver to the certificate: active_team picks the
    // membership by its team id.
    vrelconfig::TeamState state;
    state.active_team = "core:x.com";
    state.memberships.push_back(
        {"core:x.com", "amy", "team-certs/core__x.com.pem", "2026-01-01T00:00:00Z", "", ""});
    auto saved = vrelconfig::SaveTeamState(dir.path(), state);
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  };

  testsupport::TempDir local;
  worktree(local, "local", agent_did);
  auto id = ResolveIdentityForDir(local.path());
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(id->did, agent_did);
  EXPECT_EQ(id->custody, "self");
  // The lifetime follows from the certificate: the scope "local" resolves to "ephemeral".
  EXPECT_EQ(id->lifetime, "ephemeral");

  std::string other = vrelid::ComputeDIDKey(vrelid::GenerateKeypair().value().public_key);
  struct Case {
    std::string scope;
    std::string member;
    std::string error;
    int exit_code;
  };
  // The global row certifies the right key, so its scope alone causes the refusal; the local row
  // has an accepted scope and fails on the key.
  const Case cases[] = {
      {"global", agent_did,
       "current global identity is missing .vrel/identity.yaml; restore it or run `vrel init` "
       "again",
       2},
      {"local", other,
       "current signing key did:key \"" + agent_did +
           "\" does not match active team certificate member_did_key \"" + other + "\"",
       1},
  };
  for (const Case& c : cases) {
    // A new directory per case keeps the certificate and team state of the previous one out of the
    // result.
    testsupport::TempDir dir;
    worktree(dir, c.scope, c.member);
    auto r = ResolveIdentityForDir(dir.path());
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(ExitCode(r.error()), c.exit_code) << c.error;
  }
}

}  // namespace
}  // namespace clientsetup
