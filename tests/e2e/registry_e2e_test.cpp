// The registry client against the local stack's registry: every call goes through the real
// client, and the stack checks what a registry checks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>

#include "base/context.h"
#include "base/json.h"
#include "stack/field_bounds.h"
#include "tests/e2e/stack_process.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/did_log.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/internal/registry_request.h"
#include "vrelid/registry/registry_claim.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_request.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace registry_e2e {
namespace {

using namespace vrelid;

// Holds one key pair in three forms: the private key, the did:key of its public key, and the
// stable ID computed from that same public key. RotateDIDKey does not touch this struct, so after
// a rotation `key` and `did_key` still hold the registration-time values, which several tests then
// use as the retired key.
struct Identity {
  std::string key;
  std::string did_key;
  std::string did_vrel;
};

// Nothing is registered here, so the result also serves as an identity the registry does not know.
// The braces fill the fields by position and all three are strings, so a changed field order would
// compile and mix them up.
Identity newIdentity() {
  Keypair kp = GenerateKeypair().value();
  return {kp.private_key, ComputeDIDKey(kp.public_key), ComputeStableID(kp.public_key)};
}

// Returns the private half only; where a test needs the public name of the key it derives it again
// with didKeyOfPrivateKey.
std::string newKey() { return GenerateKeypair().value().private_key; }

// An error that carries no HTTP status gives 0, so a failure inside the client cannot pass for an
// expected 403 or 404.
int statusOf(const base::Error& err) { return HTTPStatusCode(err).value_or(0); }

// Success gives 0 as well, so comparing with a 4xx status fails both when the call went through
// and when it failed without an answer from the registry.
template <class T>
int statusOf(const base::Result<T>& r) {
  return r.has_value() ? 0 : statusOf(r.error());
}

// Gives an empty string on success, the claim's conflict code on a conflict, and otherwise a text
// with the real error. A comparison with an expected code therefore fails with a readable reason
// in the other two cases.
template <class T>
std::string conflictCode(const base::Result<T>& r) {
  if (r.has_value()) return "";
  const auto* c = r.error().template As<AtomicAddressClaimConflictError>();
  return c == nullptr ? "not a conflict: " + r.error().Message() : c->code;
}

// One stack process serves all tests of this fixture, so what a test registers stays in the
// registry for the tests after it. Tests keep apart by using fresh keys and a namespace name of
// their own; the client and context are new for each test, because googletest builds a new fixture
// object each time.
class RegistryE2ETest : public ::testing::Test {
 protected:
  // Runs once before the first fixture object is built, which matters because the constructor
  // reads the registry's URL from stack_.
  static void SetUpTestSuite() {
    auto started = e2e::StackProcess::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    stack_ = std::move(*started);
  }
  // Drops the process handle while the test program is still running, instead of leaving it to the
  // destruction of static objects at exit.
  static void TearDownTestSuite() { stack_.reset(); }

  // The URL is known only once the stack has started, so it is set here for each new client and
  // not as a constant.
  RegistryE2ETest() { client.default_registry_url = stack_->RegistryURL(); }

  // A namespace registered by a fresh controller key; domains are unique per test.
  std::pair<std::string, std::string> newNamespace(std::string_view name) {
    // "acme" becomes "acme.example". Reusing a name in another test would fail, since the stack is
    // shared and a namespace held by another key is refused with 409.
    std::string domain = std::string(name) + ".example";
    std::string controller = newKey();
    // The controller signs its own registration: the DID named as controller and the signing key
    // are two halves of one pair.
    auto ns =
        client.RegisterNamespaceAt(ctx, "", domain, didKeyOfPrivateKey(controller), controller);
    // EXPECT is used because ASSERT needs a function that returns void. After a failure the pair
    // is still returned, and the test goes on with a namespace that does not exist.
    EXPECT_TRUE(ns.has_value()) << ns.error().Message();
    return {domain, controller};
  }

  // For tests that need the did:vrel to be known to the registry, for example to rotate it or to
  // give it an address; newIdentity alone leaves it unknown there.
  Identity registered() {
    Identity id = newIdentity();
    auto got = client.RegisterIdentity(ctx, "", id.did_key, id.did_vrel, id.key);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return id;
  }

  // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object.
  static std::unique_ptr<e2e::StackProcess> stack_;
  base::Context ctx = base::Context::Background();
  RegistryClient client;
};

std::unique_ptr<e2e::StackProcess> RegistryE2ETest::stack_;

// Follows one identity through three keys, then checks the result in two ways: the log is replayed
// from its first entry, and the registry's own answer for the current key is compared with the
// head of that replay.
TEST_F(RegistryE2ETest, IdentityRegistersRotatesTwiceAndItsLogReplays) {
  Identity id = newIdentity();
  auto mapping = client.RegisterIdentity(ctx, "", id.did_key, id.did_vrel, id.key);
  ASSERT_TRUE(mapping.has_value()) << mapping.error().Message();
  EXPECT_EQ(mapping->did_vrel, id.did_vrel);
  EXPECT_EQ(mapping->current_did_key, id.did_key);

  // Registering again is refused even with the same key. The typed error carries the key the
  // registry already holds, so a caller can see whether the existing registration is its own.
  auto again = client.RegisterIdentity(ctx, "", id.did_key, id.did_vrel, id.key);
  ASSERT_FALSE(again.has_value());
  const auto* already = again.error().As<AlreadyRegisteredError>();
  ASSERT_NE(already, nullptr) << again.error().Message();
  EXPECT_EQ(already->existing_did_key, id.did_key);

  std::string key2 = newKey(), key3 = newKey();
  // A rotation takes both private keys: the current one, which authorises the change, and the next
  // one, whose did:key becomes current.
  auto rotated = client.RotateDIDKey(ctx, "", id.did_vrel, id.key, key2);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().Message();
  EXPECT_EQ(rotated->current_did_key, didKeyOfPrivateKey(key2));
  // This one must be signed by key2, since the first rotation retired id.key. The did:vrel stays
  // the same throughout.
  rotated = client.RotateDIDKey(ctx, "", id.did_vrel, key2, key3);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().Message();
  EXPECT_EQ(rotated->current_did_key, didKeyOfPrivateKey(key3));

  // The retired key can neither read the full record nor rotate again.
  auto stale = client.RotateDIDKey(ctx, "", id.did_vrel, id.key, newKey());
  // The message is read only when the call failed, because a successful result holds no error to
  // read.
  EXPECT_EQ(statusOf(stale), 403) << (stale ? "" : stale.error().Message());

  auto log = client.GetDIDLog(ctx, "", id.did_vrel);
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  // One registration and two rotations make three entries, so index 2 is the second rotation.
  ASSERT_EQ(log->size(), 3u);
  EXPECT_EQ((*log)[2].operation, "rotate_key");
  // The head comes from replaying the entries on the client's side. Its seq is 3 for three
  // entries, so numbering starts at 1.
  auto head = VerifyDidLogEntries(id.did_vrel, *log, base::SystemNow());
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(head->seq, 3);
  EXPECT_EQ(head->current_did_key, didKeyOfPrivateKey(key3));

  auto resolution = client.ResolveKey(ctx, id.did_vrel);
  ASSERT_TRUE(resolution.has_value()) << resolution.error().Message();
  // Ties the two sources together: the key record served by the registry has to agree with the
  // head that was just computed from the log.
  auto check = VerifyDidKeyResolution(&*resolution, &*head, base::SystemNow());
  EXPECT_EQ(check.outcome, "OK_VERIFIED") << (check.error ? check.error->Message() : "");

  // A valid did:vrel that was never registered is a plain 404.
  EXPECT_EQ(statusOf(client.ResolveKey(ctx, newIdentity().did_vrel)), 404);
}

// The encryption key travels as an assertion signed by the identity's key; the test reads it back
// through ResolveKey and then offers one signed by a stranger.
TEST_F(RegistryE2ETest, PublishedEncryptionKeyComesBackWithTheKeyRecord) {
  Identity id = registered();
  X25519Keypair x = GenerateX25519Keypair().value();
  // Signed with the identity's own signing key, this binds the X25519 public key to its did:key
  // and did:vrel. The X25519 private key is not part of it.
  auto assertion = BuildEncryptionKeyAssertion(id.key, id.did_key, id.did_vrel, x.public_key, "",
                                               base::SysTime{});
  ASSERT_TRUE(assertion.has_value()) << assertion.error().Message();
  auto published = client.PublishEncryptionKey(ctx, "", id.did_vrel, &*assertion);
  ASSERT_TRUE(published.has_value()) << published.error().Message();
  // Read back with a separate call, so the check covers what the registry stored and not just what
  // it answered to the publication.
  auto resolution = client.ResolveKey(ctx, id.did_vrel);
  ASSERT_TRUE(resolution.has_value());
  ASSERT_TRUE(resolution->encryption_key.has_value());
  EXPECT_EQ(resolution->encryption_key->encryption_key_id, assertion->encryption_key_id);

  // An assertion signed by another key does not speak for the identity.
  Identity other = newIdentity();
  // The assertion names id's did:vrel but is made with the other identity's key. Building it
  // succeeds locally, so the 403 below is the registry's decision.
  auto foreign = BuildEncryptionKeyAssertion(other.key, other.did_key, id.did_vrel, x.public_key,
                                             "", base::SysTime{});
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(statusOf(client.PublishEncryptionKey(ctx, "", id.did_vrel, &*foreign)), 403);
}

// Each right of the controller is tried with a stranger's key too. Where the forged call comes
// first, the genuine one that follows also shows that the refusal changed nothing.
TEST_F(RegistryE2ETest, NamespaceAddressesAndControllerAuthority) {
  auto [domain, controller] = newNamespace("acme");
  // A well-formed key that controls nothing here, so its refusals are about authority and not
  // about a malformed signature.
  std::string intruder = newKey();

  // First come, first served: another key cannot take the namespace over.
  auto taken = client.RegisterNamespaceAt(ctx, "", domain, didKeyOfPrivateKey(intruder), intruder);
  EXPECT_EQ(statusOf(taken), 409);

  // Upper case and a trailing dot still find "acme.example": the domain is normalised before the
  // lookup.
  auto ns = client.GetNamespaceAt(ctx, "", "ACME.example.");
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  EXPECT_EQ(ns->controller_did, didKeyOfPrivateKey(controller));
  EXPECT_EQ(ns->verification_status, "verified");

  Identity alice = registered();
  // Everything about alice is correct except the signer, which gives 403 and leaves the name free
  // for the controller's call below.
  auto forged =
      client.RegisterAddressAt(ctx, "", domain, "alice", alice.did_vrel, alice.did_key, intruder);
  EXPECT_EQ(statusOf(forged), 403);
  auto address =
      client.RegisterAddressAt(ctx, "", domain, "alice", alice.did_vrel, alice.did_key, controller);
  ASSERT_TRUE(address.has_value()) << address.error().Message();
  EXPECT_EQ(address->did_vrel, alice.did_vrel);
  // The identical call by the rightful controller is a 409: registering an address is not
  // idempotent, even for the same owner.
  EXPECT_EQ(statusOf(client.RegisterAddressAt(ctx, "", domain, "alice", alice.did_vrel,
                                              alice.did_key, controller)),
            409);

  auto origin = client.UpdateNamespaceDeliveryOriginAt(ctx, "", domain, controller,
                                                       "HTTPS://Mail.Acme.example:443");
  ASSERT_TRUE(origin.has_value()) << origin.error().Message();
  EXPECT_EQ(origin->default_delivery_origin, "https://mail.acme.example");

  // After a rotation the address reports the identity's new key.
  std::string key2 = newKey();
  // From here on alice.key is the retired key; the address itself is not registered again.
  ASSERT_TRUE(client.RotateDIDKey(ctx, "", alice.did_vrel, alice.key, key2).has_value());
  auto read = client.GetNamespaceAddressAt(ctx, "", domain, "alice");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  // The address was registered with alice's first did:key yet reports the second, so the registry
  // follows the did:vrel to its current key and does not serve the key given at registration.
  EXPECT_EQ(read->current_did_key, didKeyOfPrivateKey(key2));
  // The address was registered before the namespace had a delivery origin, and it still reports
  // that origin: the namespace's default applies to addresses that already exist.
  ASSERT_TRUE(read->delivery.has_value());
  EXPECT_EQ(read->delivery->origin, "https://mail.acme.example");
  EXPECT_FALSE(read->visible_to_team_id.has_value());

  // The reverse lookup, from the did:vrel to its addresses. It is read before the deletion below,
  // while there is one to find.
  auto mine = client.ListDIDAddressesAt(ctx, "", alice.did_vrel);
  ASSERT_TRUE(mine.has_value());
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].name, "alice");

  // Verifying again must not change who controls the namespace.
  auto reverified = client.ReverifyNamespaceAt(ctx, "", domain);
  ASSERT_TRUE(reverified.has_value()) << reverified.error().Message();
  EXPECT_EQ(reverified->new_controller_did, didKeyOfPrivateKey(controller));

  // The refused deletion comes before the genuine one; in the other order there would be no
  // address left to protect.
  EXPECT_EQ(statusOf(client.DeleteAddressAt(ctx, "", domain, "alice", intruder, "")), 403);
  ASSERT_TRUE(client.DeleteAddressAt(ctx, "", domain, "alice", controller, "moved").has_value());
  EXPECT_EQ(statusOf(client.GetNamespaceAddressAt(ctx, "", domain, "alice")), 404);
  EXPECT_EQ(statusOf(client.DeleteNamespaceAt(ctx, "", domain, intruder, "")), 403);
  ASSERT_TRUE(client.DeleteNamespaceAt(ctx, "", domain, controller, "").has_value());
  EXPECT_EQ(statusOf(client.GetNamespaceAt(ctx, "", domain)), 404);
}

// Authority over a team is split three ways. The namespace controller creates and deletes the
// team, the team key sets visibility and registers or revokes certificates, and a member's own key
// fetches its certificate. Each of these rights is also tried with a key that lacks it and must
// give 403.
TEST_F(RegistryE2ETest, TeamCertificatesRegisterFetchListRevoke) {
  auto [domain, controller] = newNamespace("teams");
  std::string team_key = newKey();
  std::string team_did = didKeyOfPrivateKey(team_key);

  // The team key cannot create its own team, although it is the very key the request names as
  // team_did.
  EXPECT_EQ(statusOf(client.CreateTeam(ctx, "", domain, "core", "", team_did, team_key)), 403);
  // The spaces around the name are trimmed: " core " in the namespace "teams.example" gives the
  // team ID "core:teams.example". A new team starts out private.
  auto team = client.CreateTeam(ctx, "", domain, " core ", "Core Team", team_did, controller);
  ASSERT_TRUE(team.has_value()) << team.error().Message();
  EXPECT_EQ(team->team_id, "core:" + domain);
  EXPECT_EQ(team->visibility, "private");

  // Visibility belongs to the team key, not the namespace controller.
  EXPECT_EQ(statusOf(client.SetTeamVisibility(ctx, "", domain, "core", "public", controller)), 403);
  // The value is trimmed as well, so " public " is stored as "public".
  auto visible = client.SetTeamVisibility(ctx, "", domain, "core", " public ", team_key);
  ASSERT_TRUE(visible.has_value()) << visible.error().Message();
  EXPECT_EQ(visible->visibility, "public");

  Identity alice = newIdentity();
  auto cert =
      SignTeamCertificate(team_key, team->team_id, alice.did_key, "", "", "alice", "local", "");
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  // The certificate itself is good. Only the request's signer is wrong, as the controller does not
  // stand in for the team key here.
  EXPECT_EQ(statusOf(client.RegisterCertificate(ctx, "", domain, "core", &*cert, controller)), 403);
  auto registered_cert = client.RegisterCertificate(ctx, "", domain, "core", &*cert, team_key);
  ASSERT_TRUE(registered_cert.has_value()) << registered_cert.error().Message();
  // A second registration of the same certificate has an error type of its own, so a caller can
  // tell it from other failures.
  auto twice = client.RegisterCertificate(ctx, "", domain, "core", &*cert, team_key);
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().As<CertificateAlreadyRegisteredError>(), nullptr)
      << twice.error().Message();

  // A certificate signed by some other key is refused even when the team key signs the request.
  auto foreign =
      SignTeamCertificate(newKey(), team->team_id, alice.did_key, "", "", "alice", "local", "");
  ASSERT_TRUE(foreign.has_value());
  // 400 and not 403: the request is signed by the right key, but the certificate inside it is not
  // one this team issued.
  EXPECT_EQ(statusOf(client.RegisterCertificate(ctx, "", domain, "core", &*foreign, team_key)),
            400);

  // The member proves itself with the key the certificate names; a fresh key is turned away with
  // 403 just below.
  auto fetched =
      client.FetchTeamCertificate(ctx, "", domain, "core", cert->certificate_id, alice.key);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Message();
  EXPECT_EQ(fetched->member_did_key, alice.did_key);
  EXPECT_EQ(statusOf(client.FetchTeamCertificate(ctx, "", domain, "core", cert->certificate_id,
                                                 newKey())),
            403);

  auto member = client.ResolveTeamMember(ctx, "", domain, "core", "alice");
  ASSERT_TRUE(member.has_value()) << member.error().Message();
  EXPECT_EQ(member->certificate_id, cert->certificate_id);

  // A member may fetch its certificate but not revoke it.
  EXPECT_EQ(
      statusOf(client.RevokeCertificate(ctx, "", domain, "core", cert->certificate_id, alice.key)),
      403);
  ASSERT_TRUE(client.RevokeCertificate(ctx, "", domain, "core", cert->certificate_id, team_key)
                  .has_value());

  // With false the listing includes revoked certificates, with true only the valid ones. The
  // revoked one is kept with its revoked_at time, hence one entry here and none below.
  auto all = client.ListCertificates(ctx, "", domain, "core", false);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_FALSE((*all)[0].revoked_at.empty());
  auto active = client.ListCertificates(ctx, "", domain, "core", true);
  ASSERT_TRUE(active.has_value());
  EXPECT_TRUE(active->empty());
  // Revocation also ends the alias: the same lookup found the certificate before.
  EXPECT_EQ(statusOf(client.ResolveTeamMember(ctx, "", domain, "core", "alice")), 404);

  // The same call succeeded earlier. The member is now told that its certificate was revoked, so
  // the client can tell this from a missing certificate.
  auto revoked =
      client.FetchTeamCertificate(ctx, "", domain, "core", cert->certificate_id, alice.key);
  ASSERT_FALSE(revoked.has_value());
  EXPECT_NE(revoked.error().Message().find("was revoked at"), std::string::npos)
      << revoked.error().Message();

  // Deletion follows creation: it takes the controller's key, and the team key is refused.
  EXPECT_EQ(statusOf(client.DeleteTeam(ctx, "", domain, "core", team_key, "")), 403);
  ASSERT_TRUE(client.DeleteTeam(ctx, "", domain, "core", controller, "done").has_value());
  EXPECT_EQ(statusOf(client.GetTeam(ctx, "", domain, "core")), 404);
}

// A member whose key changed renews its certificate under the same alias: the registry knows it
// from another identity by the consent the replaced certificate's key signed, also where no
// did:vrel names the member, and swaps the two certificates in one step.
TEST_F(RegistryE2ETest, ARenewalSignedByTheReplacedKeyKeepsTheAliasAndRevokesTheOldCertificate) {
  auto [domain, controller] = newNamespace("renewals");
  std::string team_key = newKey();
  auto team =
      client.CreateTeam(ctx, "", domain, "core", "", didKeyOfPrivateKey(team_key), controller);
  ASSERT_TRUE(team.has_value()) << team.error().Message();
  // Signs a certificate without registering it, so a test can hold several for one alias and
  // decide which of them the registry sees.
  auto issue = [&](const std::string& key, const std::string& alias) {
    auto c = SignTeamCertificate(team_key, team->team_id, didKeyOfPrivateKey(key), "", "", alias,
                                 "local", "");
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return *c;
  };
  std::string old_key = newKey();
  TeamCertificate old_cert = issue(old_key, "gail");
  ASSERT_TRUE(client.RegisterCertificate(ctx, "", domain, "core", &old_cert, team_key).has_value());

  std::string new_key = newKey();
  TeamCertificate renewed = issue(new_key, "gail");
  // One renewal attempt that is wrong in a single respect, with the status that names the reason.
  struct Refused {
    std::string what;
    TeamCertificate cert;
    // Names the certificate to be replaced and holds the old private key, with which the consent
    // is signed.
    CertificateRenewalProof proof;
    int status;
  };
  // The status shows which rule stopped the request: 409 for an alias that belongs to someone
  // else, 403 for a consent not signed by the replaced certificate's key, 404 for a certificate
  // the registry does not have, and 400 when the aliases of the old and new certificates differ.
  // As every row is refused, they all start from the same state, with the old certificate valid.
  for (const Refused& r : std::vector<Refused>{
           {"no consent: another identity", renewed, {"", ""}, 409},
           {"consent by the new key", renewed, {old_cert.certificate_id, new_key}, 403},
           {"consent by a stranger", renewed, {old_cert.certificate_id, newKey()}, 403},
           {"an unknown certificate", renewed, {"no-such-cert", old_key}, 404},
           {"another alias", issue(new_key, "other"), {old_cert.certificate_id, old_key}, 400},
       }) {
    SCOPED_TRACE(r.what);
    // The row without a previous key passes no proof at all, so it is an ordinary registration
    // under an alias that is taken.
    const CertificateRenewalProof* proof = r.proof.previous_member_key.empty() ? nullptr : &r.proof;
    EXPECT_EQ(
        statusOf(client.RegisterCertificate(ctx, "", domain, "core", &r.cert, team_key, proof)),
        r.status);
  }
  // After five refusals the alias must still lead to the old certificate.
  auto member = client.ResolveTeamMember(ctx, "", domain, "core", "gail");
  ASSERT_TRUE(member.has_value()) << member.error().Message();
  EXPECT_EQ(member->certificate_id, old_cert.certificate_id);

  // The right combination: the ID of the certificate that currently holds the alias, and the key
  // that certificate names.
  CertificateRenewalProof consent{old_cert.certificate_id, old_key};
  ASSERT_TRUE(client.RegisterCertificate(ctx, "", domain, "core", &renewed, team_key, &consent)
                  .has_value());
  auto active = client.ListCertificates(ctx, "", domain, "core", true);
  ASSERT_TRUE(active.has_value()) << active.error().Message();
  // One valid certificate, not two: registering the new one also revoked the old.
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].certificate_id, renewed.certificate_id);
  member = client.ResolveTeamMember(ctx, "", domain, "core", "gail");
  ASSERT_TRUE(member.has_value()) << member.error().Message();
  EXPECT_EQ(member->member_did_key, didKeyOfPrivateKey(new_key));

  // The replaced certificate consents to nothing more, and the alias stays the member's.
  TeamCertificate third = issue(newKey(), "gail");
  // The consent points at a certificate that is no longer valid, so the answer is the same 409 as
  // for the request without any consent below.
  EXPECT_EQ(
      statusOf(client.RegisterCertificate(ctx, "", domain, "core", &third, team_key, &consent)),
      409);
  EXPECT_EQ(statusOf(client.RegisterCertificate(ctx, "", domain, "core", &third, team_key)), 409);
}

// One alias keeps one valid certificate at every step: the same key registered again under it
// replaces the one it had; a renewal with the consent the member printed (naming the alias and
// the new key, before the certificate exists) replaces every valid certificate of the old key;
// and a certificate of a key the member's identity rotated away from is refused.
TEST_F(RegistryE2ETest, AnAliasKeepsOneValidCertificateThroughRejoinsAndRenewals) {
  auto [domain, controller] = newNamespace("one-alias");
  std::string team_key = newKey();
  auto team =
      client.CreateTeam(ctx, "", domain, "core", "", didKeyOfPrivateKey(team_key), controller);
  ASSERT_TRUE(team.has_value()) << team.error().Message();
  // The did:vrel is optional. Without it the member is known by its key alone; the last part of
  // the test passes one so that the registry can compare the key with the identity's current key.
  auto issue = [&](const std::string& key, const std::string& alias, const std::string& vrel = "") {
    auto c = SignTeamCertificate(team_key, team->team_id, didKeyOfPrivateKey(key), vrel, "", alias,
                                 "local", "");
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return *c;
  };
  // The IDs of the valid certificates as a set, so comparisons do not depend on the listing's
  // order. A failed listing is recorded as a test failure and yields an empty set.
  auto activeIDs = [&] {
    std::set<std::string> out;
    auto active = client.ListCertificates(ctx, "", domain, "core", true);
    EXPECT_TRUE(active.has_value()) << active.error().Message();
    for (const auto& c : active.value_or(std::vector<RegistryCertificate>{})) {
      out.insert(c.certificate_id);
    }
    return out;
  };
  std::string key_a = newKey();
  TeamCertificate first = issue(key_a, "gail");
  ASSERT_TRUE(client.RegisterCertificate(ctx, "", domain, "core", &first, team_key).has_value());
  // "Gail" and "gail" are one alias, since case is ignored. The key is unchanged, so no consent is
  // needed and the new certificate simply takes the place of the first.
  TeamCertificate again = issue(key_a, "Gail");
  ASSERT_TRUE(client.RegisterCertificate(ctx, "", domain, "core", &again, team_key).has_value());
  EXPECT_EQ(activeIDs(), std::set<std::string>{again.certificate_id});

  // The same key under a second alias, then a renewal of "gail" for key B with the printed
  // consent: both certificates of key A go.
  TeamCertificate second_alias = issue(key_a, "gail-two");
  // An alias replaces only its own certificate, so key A now has two valid ones, under "Gail" and
  // "gail-two".
  ASSERT_TRUE(
      client.RegisterCertificate(ctx, "", domain, "core", &second_alias, team_key).has_value());
  std::string key_b = newKey();
  TeamCertificate renewed = issue(key_b, "gail");
  // Plays both sides of a renewal: the member encodes its signed consent as a word that can be
  // passed on, and the other side decodes it. Only the signature goes into the proof, and the
  // field for the old private key stays empty, so the renewal works without that key leaving the
  // member.
  auto consentFor = [&](const std::string& alias, const std::string& new_did,
                        const std::string& signer) {
    auto word =
        EncodeKeyRenewalConsent(team->team_id, alias, again.certificate_id, signer, new_did);
    EXPECT_TRUE(word.has_value()) << word.error().Message();
    auto consent = DecodeKeyRenewalConsent(word.value_or(""));
    EXPECT_TRUE(consent.has_value()) << consent.error().Message();
    // If decoding failed, the signature is left empty; the expectation above has already recorded
    // the failure.
    return CertificateRenewalProof{again.certificate_id, "", consent ? consent->signature : ""};
  };
  struct Refused {
    std::string what;
    CertificateRenewalProof proof;
  };
  // Each consent differs from a good one in one signed detail or in its signer. All three give
  // 403, so the signature must cover the alias and the new key and must come from the replaced
  // certificate's key.
  for (const Refused& r : std::vector<Refused>{
           {"consent for another alias", consentFor("gail-two", renewed.member_did_key, key_a)},
           {"consent for another key", consentFor("Gail", didKeyOfPrivateKey(newKey()), key_a)},
           {"consent by a stranger", consentFor("Gail", renewed.member_did_key, newKey())},
       }) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(
        statusOf(client.RegisterCertificate(ctx, "", domain, "core", &renewed, team_key, &r.proof)),
        403);
  }
  // Neither of key A's certificates was lost to the refused attempts.
  EXPECT_EQ(activeIDs(),
            (std::set<std::string>{again.certificate_id, second_alias.certificate_id}));
  // The consent names the alias as the renewed certificate has it.
  CertificateRenewalProof consent = consentFor("Gail", renewed.member_did_key, key_a);
  auto renewal = client.RegisterCertificate(ctx, "", domain, "core", &renewed, team_key, &consent);
  ASSERT_TRUE(renewal.has_value()) << renewal.error().Message();
  // The consent named a single certificate, yet the one under "gail-two" is gone too: a renewal
  // retires the old key and not just one alias.
  EXPECT_EQ(activeIDs(), std::set<std::string>{renewed.certificate_id});

  // A member with a did:vrel: a certificate of the key its identity rotated away from does not
  // take the alias from the one of its current key.
  Identity ivy = registered();
  std::string ivy_next = newKey();
  ASSERT_TRUE(client.RotateDIDKey(ctx, "", ivy.did_vrel, ivy.key, ivy_next).has_value());
  // Names the same did:vrel as before but the key the rotation made current.
  TeamCertificate current = issue(ivy_next, "ivy", ivy.did_vrel);
  ASSERT_TRUE(client.RegisterCertificate(ctx, "", domain, "core", &current, team_key).has_value());
  // The local struct still holds the key from before the rotation. The team signed this
  // certificate properly, so only the retired member key can be the reason for the refusal.
  TeamCertificate stale = issue(ivy.key, "ivy", ivy.did_vrel);
  auto refused = client.RegisterCertificate(ctx, "", domain, "core", &stale, team_key);
  EXPECT_EQ(statusOf(refused), 409);
  // Gail's certificate from the first part and ivy's current one: the refused request displaced
  // neither.
  EXPECT_EQ(activeIDs(), (std::set<std::string>{renewed.certificate_id, current.certificate_id}));
}

// A claim registers an identity and gives it an address in one request, signed by both the
// identity's key and the namespace controller's. The conflict cases copy earlier parameters and
// change only what leads to the expected code.
TEST_F(RegistryE2ETest, AtomicClaimDryRunThenRealThenConflicts) {
  auto [domain, controller] = newNamespace("claims");
  Identity bob = newIdentity();
  // bob is not registered beforehand, so a successful claim has to create both his did:vrel record
  // and the address.
  AtomicAddressClaimParams params{.domain = domain,
                                  .address_name = " Bob ",
                                  .did_vrel = bob.did_vrel,
                                  .current_did_key = bob.did_key,
                                  .identity_signing_key = bob.key,
                                  .namespace_controller_signing_key = controller,
                                  .dry_run = true,
                                  .identity_custody = "",
                                  .namespace_custody = "Hosted-Custodial"};

  auto dry = client.ClaimIdentityAddressAt(ctx, "", params);
  ASSERT_TRUE(dry.has_value()) << dry.error().Message();
  EXPECT_TRUE(dry->dry_run);
  // The dry run already shows the normalised values: " Bob " is trimmed and put in lower case, and
  // "Hosted-Custodial" becomes "hosted_custodial".
  EXPECT_EQ(dry->name, "bob");
  EXPECT_EQ(dry->namespace_custody, "hosted_custodial");
  // A dry run applies nothing.
  EXPECT_EQ(statusOf(client.ResolveKey(ctx, bob.did_vrel)), 404);
  EXPECT_EQ(statusOf(client.GetNamespaceAddressAt(ctx, "", domain, "bob")), 404);

  // The same parameters are used again; this can succeed only because the dry run reserved
  // nothing.
  params.dry_run = false;
  // The registry is named explicitly here, with "/api/" at the end, and the client still reaches
  // it.
  auto real = client.ClaimIdentityAddressAt(ctx, stack_->RegistryURL() + "/api/", params);
  ASSERT_TRUE(real.has_value()) << real.error().Message();
  EXPECT_FALSE(real->dry_run);
  ASSERT_TRUE(real->address.has_value());
  EXPECT_EQ(real->address->did_vrel, bob.did_vrel);
  // The log exists although RegisterIdentity was never called for bob. The entry made by the claim
  // must pass the same verification as one from an ordinary registration.
  auto log = client.GetDIDLog(ctx, "", bob.did_vrel);
  ASSERT_TRUE(log.has_value());
  EXPECT_TRUE(VerifyDidLogEntries(bob.did_vrel, *log, base::SystemNow()).has_value());

  // Another identity cannot claim the same address.
  Identity eve = newIdentity();
  // The copy keeps the address name and the genuine controller key; with eve's own valid identity
  // put in, the address's present owner is the only obstacle.
  AtomicAddressClaimParams stolen = params;
  stolen.did_vrel = eve.did_vrel;
  stolen.current_did_key = eve.did_key;
  stolen.identity_signing_key = eve.key;
  auto conflict = client.ClaimIdentityAddressAt(ctx, "", stolen);
  EXPECT_EQ(conflictCode(conflict), "address_taken_different_owner");
  EXPECT_EQ(conflict.error().As<AtomicAddressClaimConflictError>()->status_code, 409);

  // The namespace half must be signed by the namespace's controller.
  AtomicAddressClaimParams forged = stolen;
  forged.address_name = "eve";
  forged.namespace_controller_signing_key = newKey();
  EXPECT_EQ(conflictCode(client.ClaimIdentityAddressAt(ctx, "", forged)),
            "namespace_authority_invalid");

  // The signatures come from real keys, but nobody has registered this domain, which has a code of
  // its own apart from a wrong controller.
  AtomicAddressClaimParams elsewhere = stolen;
  elsewhere.domain = "unregistered.example";
  EXPECT_EQ(conflictCode(client.ClaimIdentityAddressAt(ctx, "", elsewhere)),
            "namespace_not_registered");

  // An identity already registered with another key cannot be claimed afresh.
  Identity carol = registered();
  std::string carol2 = newKey();
  ASSERT_TRUE(client.RotateDIDKey(ctx, "", carol.did_vrel, carol.key, carol2).has_value());
  AtomicAddressClaimParams rotated = params;
  rotated.address_name = "carol";
  rotated.did_vrel = carol.did_vrel;
  // The claim presents the first key, which does match the did:vrel by derivation. It conflicts
  // all the same, because the registry goes by the current key.
  rotated.current_did_key = carol.did_key;
  rotated.identity_signing_key = carol.key;
  EXPECT_EQ(conflictCode(client.ClaimIdentityAddressAt(ctx, "", rotated)),
            "did_taken_different_key");
}

// Log entries a client could get wrong are refused, so that only logs the verifier accepts
// are ever served.
TEST_F(RegistryE2ETest, LogEntriesTheVerifierWouldRefuseAreRefused) {
  // Sends a hand-made body, since the client's own methods would build a correct entry. Any
  // success is reported as 200 and the response body is dropped.
  auto post = [&](std::string method, std::string path, const nlohmann::json& body) {
    RegistryCall call{std::move(method), "", std::move(path), {}, body.dump()};
    auto r = requestJSON(ctx, client, call, nullptr);
    return r.has_value() ? 200 : statusOf(r.error());
  };
  // Shapes a log entry as the registration request expects it: the signature goes under "proof",
  // the did:vrel is added, and the entry hash is left out of the request.
  auto registration = [](const Identity& id, const DidKeyEvidence& e) {
    nlohmann::json j = DidKeyEvidenceToJSON(e);
    j["did_vrel"] = id.did_vrel;
    j["proof"] = e.signature;
    j.erase("signature");
    j.erase("entry_hash");
    return j;
  };

  Identity id = newIdentity();
  // Signed once and used for several attempts. The refused ones must leave no trace, or the
  // unchanged entry could not be accepted at the end of the series.
  DidKeyEvidence first = NewRegistrationEntry(id.did_vrel, id.key, base::SystemNow()).value();
  // A did:vrel that is not derived from the key.
  Identity other = newIdentity();
  nlohmann::json stolen = registration(id, first);
  stolen["did_vrel"] = other.did_vrel;
  EXPECT_EQ(post("POST", "/v1/did", stolen), 400);
  // A proof that does not cover the entry.
  nlohmann::json tampered = registration(id, first);
  // (one second before the signed time, whatever the clock reads now)
  tampered["timestamp"] =
      base::FormatRFC3339(base::ParseRFC3339(first.timestamp).value() - std::chrono::seconds(1));
  // The signature covers the timestamp, so shifting it by a single second makes the proof invalid:
  // 401, not the 400 given for malformed or outdated entries.
  EXPECT_EQ(post("POST", "/v1/did", tampered), 401);
  // A timestamp far from the registry's clock.
  DidKeyEvidence old =
      NewRegistrationEntry(id.did_vrel, id.key, base::SystemNow() - std::chrono::hours(2)).value();
  // This entry is properly signed for its own time, so only its age of two hours counts against
  // it.
  EXPECT_EQ(post("POST", "/v1/did", registration(id, old)), 400);
  ASSERT_EQ(post("POST", "/v1/did", registration(id, first)), 200);

  // The rotation body leaves out the previous key and the entry hash, and unlike a registration it
  // keeps the signature under its own name.
  auto rotation = [](const DidKeyEvidence& e) {
    nlohmann::json j = DidKeyEvidenceToJSON(e);
    j.erase("previous_did_key");
    j.erase("entry_hash");
    return j;
  };
  std::string path = "/v1/did/" + id.did_vrel;
  // A rotation entry is built on the entry before it, so the current head has to be fetched first.
  DidKeyEvidence head = client.ResolveKey(ctx, id.did_vrel).value().log_head.value();
  // Only the public name of the next key is needed, as the entry is signed by the current key
  // alone.
  std::string next = didKeyOfPrivateKey(newKey());
  // Signed by the new key instead of the current one.
  std::string intruder = newKey();
  // Correctly chained to the real head, but signed by the very key it tries to install. If that
  // were accepted, anyone could take over an identity.
  DidKeyEvidence hijack =
      NewRotationEntry(id.did_vrel, intruder, didKeyOfPrivateKey(intruder), head, base::SystemNow())
          .value();
  EXPECT_EQ(post("PUT", path, rotation(hijack)), 403);
  // Not chained to the head.
  DidKeyEvidence unchained = head;
  // Changes the hash in a copy of the head, so the new entry points at a predecessor that is not
  // in the log. The signer is right, which makes this a 409 and not a 403.
  unchained.entry_hash = std::string(64, 'a');
  EXPECT_EQ(
      post("PUT", path,
           rotation(
               NewRotationEntry(id.did_vrel, id.key, next, unchained, base::SystemNow()).value())),
      409);
  // Differs from the refused entries in just the points they got wrong: the current key signs, and
  // the real head is the predecessor.
  DidKeyEvidence good =
      NewRotationEntry(id.did_vrel, id.key, next, head, base::SystemNow()).value();
  ASSERT_EQ(post("PUT", path, rotation(good)), 200);
  // Replayed, the rotation is authorised by a key that is no longer current.
  EXPECT_EQ(post("PUT", path, rotation(good)), 403);

  auto log = client.GetDIDLog(ctx, "", id.did_vrel);
  ASSERT_TRUE(log.has_value());
  // One registration and one rotation; none of the refused entries was stored.
  EXPECT_EQ(log->size(), 2u);
  EXPECT_TRUE(VerifyDidLogEntries(id.did_vrel, *log, base::SystemNow()).has_value());
}

// Covers signatures that do not match the request, which give 401. A matching signature by a key
// without the right gives 403 in the other tests.
TEST_F(RegistryE2ETest, SignaturesThatDoNotCoverTheRequestAreRefused) {
  auto [domain, controller] = newNamespace("forgery");
  // A signature made for another operation does not authorise this one.
  auto headers = signedNamespaceHeaders(domain, "update_namespace", controller,
                                        {{"default_delivery_origin", "https://a.example"}});
  ASSERT_TRUE(headers.has_value());
  // The headers hold a genuine signature by the rightful controller for the same domain, made for
  // an update. Sending them with a DELETE shows that the signature is bound to the operation.
  RegistryCall call{"DELETE", stack_->RegistryURL(), "/v1/namespaces/" + domain, *headers, {}};
  auto replayed = requestJSON(ctx, client, call, nullptr);
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(statusOf(replayed.error()), 401);

  // Unsigned writes are refused outright.
  call.headers.clear();
  EXPECT_EQ(statusOf(requestJSON(ctx, client, call, nullptr).error()), 401);
  // Neither attempt at deletion took effect.
  EXPECT_TRUE(client.GetNamespaceAt(ctx, "", domain).has_value());
}

// Service discovery at the deployment's base URL names the coordination API and the registry,
// whether the base is given bare, with a trailing "/", or already ending in "/api".
TEST_F(RegistryE2ETest, ServiceDiscoveryNamesTheDeployment) {
  const std::string base = stack_->ServiceURL();
  // Each form must lead to the same answer: for base + "/api" the reported service URL is the base
  // again, without the suffix.
  for (const std::string& given : {base, base + "/", base + "/api"}) {
    auto found = DiscoverServices(ctx, given);
    ASSERT_TRUE(found.has_value()) << given << ": " << found.error().Message();
    EXPECT_EQ(found->telvo_url, base) << given;
    EXPECT_EQ(found->onboarding_url, base) << given;
    EXPECT_EQ(found->registry_url, stack_->RegistryURL()) << given;
  }
  // A deployment without discovery answers with a registry error carrying the status.
  auto missing = DiscoverServices(ctx, stack_->RegistryURL());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(HTTPStatusCode(missing.error()), 404);
}

// What a caller makes the registry keep is bounded by whom it is charged to, with the stack's
// bounds lowered a hundredfold. For each row one owner fills its bound; the next is refused
// with 429 naming that owner's own holding and nothing of another's; another owner of the same
// kind goes on unharmed; and where something frees room, freeing one lets the owner go on.
// Identities and namespaces are charged to the client network, which every caller of a stack
// on loopback shares: those rows have no second owner here.
TEST(RegistryHoldingsE2ETest, WhatOneOwnerMakesTheRegistryKeepIsBoundedPerOwner) {
  // Passed to the stack and used for the expected bounds below. Both sides need the same number,
  // or the rows would fill too much or too little.
  constexpr size_t kDivisor = 100;
  // Uses a stack of its own instead of the fixture's: the lowered bounds and the filled-up
  // holdings would get in the way of other tests.
  auto started = e2e::StackProcess::Start(
      {}, std::chrono::seconds(30), {fmt::format("VREL_STACK_TEST_HOLDINGS_DIVISOR={}", kDivisor)});
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  const base::Context ctx = base::Context::Background();
  RegistryClient client;
  client.default_registry_url = (*started)->RegistryURL();
  // Integer division: a bound of 500, for instance, would become 5, which keeps the number of
  // requests per row small.
  auto bound = [](size_t most) { return most / kDivisor; };
  // Drops the value of a result and keeps the error, so calls with different result types fit the
  // one signature the rows use.
  auto done = [](const auto& r) -> base::Result<void> {
    if (!r.has_value()) return base::Fail(r.error());
    return {};
  };

  // Two namespaces, each with its controller; identities registered so far (the network's).
  size_t identities = 0, namespaces = 0;
  std::string dom[2], ctrl[2];
  for (int o = 0; o < 2; ++o) {
    dom[o] = fmt::format("owner{}.example", o);
    ctrl[o] = newKey();
    ASSERT_TRUE(client.RegisterNamespaceAt(ctx, "", dom[o], didKeyOfPrivateKey(ctrl[o]), ctrl[o])
                    .has_value());
    ++namespaces;
  }
  auto registerIdentity = [&](const Identity& id) {
    return done(client.RegisterIdentity(ctx, "", id.did_key, id.did_vrel, id.key));
  };
  // `holder` is the identity behind the addresses; each owner has one of `rotating` for the
  // audit-log row.
  Identity holder = newIdentity(), rotating[2] = {newIdentity(), newIdentity()};
  for (const Identity* id : {&holder, &rotating[0], &rotating[1]}) {
    ASSERT_TRUE(registerIdentity(*id).has_value());
    ++identities;
  }
  // A rotation must be signed by the current key, so the latest one is kept for each owner.
  std::string current_key[2] = {rotating[0].key, rotating[1].key};
  const std::string team_key = newKey();
  const std::string team_did = didKeyOfPrivateKey(team_key);
  auto createTeam = [&](int o, const std::string& name) {
    return done(client.CreateTeam(ctx, "", dom[o], name, "", team_did, ctrl[o]));
  };
  // The teams whose certificates are counted: ("cert", "revoked") in each namespace.
  for (int o = 0; o < 2; ++o) {
    // Made before the rows run, which is why the teams row starts with two places already taken.
    for (const char* name : {"cert", "revoked"}) ASSERT_TRUE(createTeam(o, name).has_value());
  }
  std::string first_certificate;  // owner 0's first in its "cert" team
  // Each certificate is for a new key and an alias of its own, m0, m1 and so on. With a repeated
  // alias, the registry would replace or refuse a certificate instead of counting one more.
  auto registerCertificate = [&](int o, const std::string& team, size_t i,
                                 std::string* id) -> base::Result<void> {
    auto cert = SignTeamCertificate(team_key, team + ":" + dom[o], newIdentity().did_key, "", "",
                                    fmt::format("m{}", i), "local", "");
    if (!cert) return base::Fail(cert.error());
    // Set before the registration, so the caller has the ID whatever the registry answers.
    if (id != nullptr) *id = cert->certificate_id;
    return client.RegisterCertificate(ctx, "", dom[o], team, &*cert, team_key);
  };

  // One kind of holding and how to drive it. The loop below calls `fill` with 0 to bound - 1 to
  // reach the bound, with `bound` for the refused attempt and with bound + 1 after a release, so
  // names built from the index do not repeat.
  struct Row {
    std::string what;
    size_t bound;
    std::string says;  // in owner 0's refusal
    std::function<base::Result<void>(int owner, size_t i)> fill;
    bool has_other = true;  // whether owner 1 is another owner of the same kind
    // Left null where the row tries no way of freeing room; the loop then skips that step.
    std::function<base::Result<void>()> release = nullptr;  // frees one of owner 0's
  };
  // The rows share one registry, so their order matters: the namespaces row deletes owner 1's
  // namespace and has to follow the rows that use it. The bounds are computed when this table is
  // built, with 2 namespaces and 3 identities counted so far.
  const std::vector<Row> rows = {
      {"addresses of a namespace", bound(stack::kMaxAddressesPerNamespace),
       "namespace owner0.example has",
       [&](int o, size_t i) {
         return done(client.RegisterAddressAt(ctx, "", dom[o], fmt::format("a{}", i),
                                              holder.did_vrel, holder.did_key, ctrl[o]));
       },
       true, [&] { return client.DeleteAddressAt(ctx, "", dom[0], "a0", ctrl[0], ""); }},
      // Two teams of each namespace are made already.
      {"teams of a namespace", bound(stack::kMaxTeamsPerNamespace) - 2,
       "namespace owner0.example has",
       [&](int o, size_t i) { return createTeam(o, fmt::format("t{}", i)); }, true,
       [&] { return client.DeleteTeam(ctx, "", dom[0], "t0", ctrl[0], ""); }},
      {"valid certificates of a team", bound(stack::kMaxValidCertificatesPerTeam),
       "team cert:owner0.example has",
       [&](int o, size_t i) {
         // Remembers the certificate made by the first call for owner 0, which the release step
         // then revokes.
         return registerCertificate(o, "cert", i, o == 0 && i == 0 ? &first_certificate : nullptr);
       },
       true,
       [&] {
         return client.RevokeCertificate(ctx, "", dom[0], "cert", first_certificate, team_key);
       }},
      {"revoked certificates of a team", bound(stack::kMaxRevokedCertificatesPerTeam),
       "team revoked:owner0.example keeps",
       [&](int o, size_t i) -> base::Result<void> {
         // Registers and revokes at once, so the revoked certificates pile up without the valid
         // ones reaching their own bound.
         std::string id;
         TRY(registerCertificate(o, "revoked", i, &id));
         return client.RevokeCertificate(ctx, "", dom[o], "revoked", id, team_key);
       },
       true,
       [&]() -> base::Result<void> {
         // Revoked certificates go only with their team here. The team is deleted before it is
         // made again because the teams row has left the namespace full, and the next fill needs a
         // team of this name.
         TRY(client.DeleteTeam(ctx, "", dom[0], "revoked", ctrl[0], ""));
         return createTeam(0, "revoked");
       }},
      // A log starts with its registration.
      {"audit-log entries of an identity", bound(stack::kMaxDidLogEntries) - 1,
       "your identity's audit log has",
       [&](int o, size_t) -> base::Result<void> {
         // The index is not used, since each rotation adds an entry by itself. The stored key
         // changes only after the registry has accepted the rotation; after a refusal the old one
         // is still current.
         std::string next = newKey();
         TRY(client.RotateDIDKey(ctx, "", rotating[o].did_vrel, current_key[o], next));
         current_key[o] = next;
         return {};
       }},
      {"namespaces of a client network", bound(stack::kMaxNamespacesPerNetwork) - namespaces,
       "your network has",
       [&](int, size_t i) -> base::Result<void> {
         // The controller key is not kept: none of these namespaces is touched again.
         std::string c = newKey();
         return done(client.RegisterNamespaceAt(ctx, "", fmt::format("n{}.example", i),
                                                didKeyOfPrivateKey(c), c));
       },
       false,
       [&] {
         // Deleting a namespace frees its room: owner 1's, once its members are revoked.
         for (const char* team : {"cert", "revoked"}) {
           // Valid certificates of both teams are revoked first, because earlier rows left members
           // in owner 1's namespace.
           auto certs = client.ListCertificates(ctx, "", dom[1], team, true);
           if (certs) {
             for (const auto& c : *certs) {
               (void)client.RevokeCertificate(ctx, "", dom[1], team, c.certificate_id, team_key);
             }
           }
         }
         // Owner 1's namespace counts towards the same network as the others, so deleting it makes
         // room for one more.
         return client.DeleteNamespaceAt(ctx, "", dom[1], ctrl[1], "");
       }},
      {"identities of a client network", bound(stack::kMaxIdentitiesPerNetwork) - identities,
       "your network has registered", [&](int, size_t) { return registerIdentity(newIdentity()); },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Every step up to the bound must succeed, so a bound that takes hold too early is caught here
    // and one that takes hold too late by the refused call after the loop.
    for (size_t i = 0; i < row.bound; ++i) {
      auto filled = row.fill(0, i);
      ASSERT_TRUE(filled.has_value()) << i << ": " << filled.error().Message();
    }
    auto refused = row.fill(0, row.bound);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(statusOf(refused), 429) << refused.error().Message();
    EXPECT_NE(refused.error().Message().find(row.says), std::string::npos)
        << refused.error().Message();
    // The message goes to one owner and must not mention the other's namespace.
    EXPECT_EQ(refused.error().Message().find(dom[1]), std::string::npos)
        << refused.error().Message();
    if (row.has_other) {
      // Owner 0 is at its bound at this moment, so success shows that the two are counted apart.
      auto other = row.fill(1, 0);
      EXPECT_TRUE(other.has_value()) << other.error().Message();
    }
    if (row.release) {
      auto released = row.release();
      ASSERT_TRUE(released.has_value()) << released.error().Message();
      // One place has been freed, so exactly this kind of request must work again. The index moves
      // on to bound + 1 to get a name not tried before.
      auto again = row.fill(0, row.bound + 1);
      EXPECT_TRUE(again.has_value()) << again.error().Message();
    }
  }
}

}  // namespace
}  // namespace registry_e2e
