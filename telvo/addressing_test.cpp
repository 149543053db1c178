/*
 * Checks envelope signing against an in-memory resolver and a freshly generated key, then the
 * error text and the list helpers on plain values. The signing tests share a fixture whose client
 * starts without a resolver, so each test attaches the one it needs before calling SignEnvelope.
 * Expectations read both the returned result and the envelope, because SignEnvelope writes to
 * both. Recipient rules are laid out as a table, one row per combination of identifier, resolver
 * and flags.
 */
#include "telvo/addressing.h"

#include <gtest/gtest.h>

#include "telvo/internal/addressing.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/identity_resolver.h"
#include "vrelid/service/service_client.h"

namespace telvo {
namespace {

// Answers from a map by exact, case-sensitive id and counts lookups, so a test can tell that none
// was made. The fixed failure text reappears as the cause in the expected errors below.
class MapResolver : public vrelid::IdentityResolver {
 public:
  base::Result<vrelid::ResolvedIdentity> Resolve(const base::Context&,
                                                 std::string_view id) override {
    ++calls;
    auto it = identities.find(std::string(id));
    if (it == identities.end()) return base::Fail("registry http 404: not found");
    return it->second;
  }
  std::map<std::string, vrelid::ResolvedIdentity> identities;
  int calls = 0;
};

// GoogleTest builds a new fixture for each test, so keys, identities and the call count do not
// carry over between tests.
class SignEnvelopeTest : public ::testing::Test {
 protected:
  SignEnvelopeTest() {
    // A real key pair, with the DID computed from its public half, is needed for the signature to
    // verify later.
    key_ = vrelid::GenerateKeypair().value();
    did_ = vrelid::ComputeDIDKey(key_.public_key);
    client_ = vrelid::Client::NewWithIdentity("http://127.0.0.1:9", key_.private_key, did_).value();
    client_->SetAddress("ns/amy");
    resolver_ = std::make_shared<MapResolver>();
    vrelid::ResolvedIdentity bob;
    bob.did = "did:key:zBob";
    bob.stable_id = "did:vrel:bob";
    // Bob is registered under his address and his did:vrel, so either form of recipient leads to
    // the same key.
    resolver_->identities["ns/bob"] = bob;
    resolver_->identities["did:vrel:bob"] = bob;
  }

  // Leaves the sender fields blank, so whatever they hold afterwards came from SignEnvelope.
  vrelid::MessageEnvelope mail(std::string to) {
    vrelid::MessageEnvelope e;
    e.type = "mail";
    e.to = std::move(to);
    e.body = "hi";
    return e;
  }

  vrelid::Keypair key_;
  std::string did_;
  std::shared_ptr<vrelid::Client> client_;
  std::shared_ptr<MapResolver> resolver_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(SignEnvelopeTest, CompletesTheSenderAndSignsTheCanonicalText) {
  client_->SetResolver(resolver_);
  auto e = mail("ns/bob");
  e.subject = "s";
  auto r = SignEnvelope(ctx_, *client_, &e);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(e.from, "ns/amy");
  EXPECT_EQ(r->to_did, "did:key:zBob");
  EXPECT_EQ(r->to_stable_id, "did:vrel:bob");
  EXPECT_EQ(r->signing_key_id, did_);
  // Pins the signed text byte for byte: keys in alphabetical order, no whitespace between members,
  // the resolved recipient included and the signature left out. The message id and timestamp
  // differ per run and are taken from the result.
  EXPECT_EQ(r->signed_payload,
            R"({"body":"hi","from":"ns/amy","from_did":")" + did_ + R"(","message_id":")" +
                r->message_id + R"(","subject":"s","timestamp":")" + r->timestamp +
                R"(","to":"ns/bob","to_did":"did:key:zBob","to_stable_id":"did:vrel:bob",)"
                R"("type":"mail"})");
  // Verifies the envelope itself, which works only if the signature was written back into it and
  // no signed field changed afterwards.
  EXPECT_EQ(vrelid::VerifyMessage(e).status, "verified");

  // The same content signed again must get a new message id.
  auto again = mail("ns/bob");
  EXPECT_NE(SignEnvelope(ctx_, *client_, &again).value().message_id, r->message_id);
}

TEST_F(SignEnvelopeTest, RecipientResolutionRules) {
  // Values in a row follow this order. An empty want_error means that signing must succeed, and
  // only then are the two wanted recipient fields compared.
  struct Case {
    const char* name;
    bool resolver;
    std::string type, to, to_did;
    bool require_binding, existing;
    std::string want_to_did, want_to_stable, want_error;
  };
  const std::string missing = "missing current did:key";
  Case cases[] = {
      {"chat to two addresses is not resolved", true, "chat", "ns/bob,ns/eve", "", false, false, "",
       "", ""},
      {"did:vrel in an existing conversation", true, "mail", "did:vrel:bob", "", false, true, "",
       "did:vrel:bob", ""},
      {"did:vrel starting a conversation resolves", true, "mail", "did:vrel:bob", "", false, false,
       "did:key:zBob", "did:vrel:bob", ""},
      {"did:vrel starting a conversation, no resolver", false, "mail", "did:vrel:bob", "", false,
       false, "", "", "resolve recipient \"did:vrel:bob\" for signed mail: " + missing},
      {"did:vrel starting a conversation, unknown", true, "mail", "did:vrel:eve", "", false, false,
       "", "", "resolve recipient \"did:vrel:eve\" for signed mail: registry http 404: not found"},
      {"unknown address with binding required", true, "mail", "ns/eve", "", true, false, "", "",
       "resolve recipient \"ns/eve\" for signed mail: registry http 404: not found"},
      {"unknown address without binding", true, "mail", "ns/eve", "", false, false, "", "", ""},
      {"a given did:key is kept", true, "mail", "ns/bob", "did:key:zGiven", false, false,
       "did:key:zGiven", "", ""},
      {"a did:vrel in to_did moves", true, "mail", "bob", "did:vrel:bob", false, true, "",
       "did:vrel:bob", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_->SetResolver(c.resolver ? resolver_ : nullptr);
    // The resolver is shared by the rows, so its count restarts for each one.
    resolver_->calls = 0;
    auto e = mail(c.to);
    e.type = c.type;
    e.to_did = c.to_did;
    e.require_recipient_binding = c.require_binding;
    e.existing_conversation = c.existing;
    auto r = SignEnvelope(ctx_, *client_, &e);
    if (!c.want_error.empty()) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want_error);
      EXPECT_NE(r.error().As<RecipientResolutionError>(), nullptr);
      // There is no result to inspect after an expected error.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(e.to_did, c.want_to_did);
    EXPECT_EQ(e.to_stable_id, c.want_to_stable);
    // A did:key given by the caller must be used without asking the resolver, although "ns/bob" is
    // known to it and would give another key.
    if (c.to_did.starts_with("did:key:")) {
      EXPECT_EQ(resolver_->calls, 0);
    }
  }
}

TEST(RecipientResolutionErrorTest, TextAndCause) {
  base::Error cause = base::Error::New("boom");
  // The target holds a quote and the type is blank, which covers the escaping and the "message"
  // fallback in one call.
  base::Error e = NewRecipientResolutionError("a\"b", " ", &cause);
  EXPECT_EQ(e.Message(), R"(resolve recipient "a\"b" for signed message: boom)");
  // The cause must stay reachable through the new error, not just appear in its text.
  EXPECT_TRUE(e.Is(cause));
  // The detail keeps the raw target, without the escaping used in the message.
  EXPECT_EQ(e.As<RecipientResolutionError>()->target, "a\"b");
  EXPECT_EQ(NewRecipientResolutionError("x", "chat", nullptr).Message(),
            R"(resolve recipient "x" for signed chat)");
}

TEST(ParticipantsTest, OtherParticipantsAndTargets) {
  // The caller sits at index 1, where the address list has no entry, so only a DID is dropped and
  // "ns/a" stays.
  auto o = OtherConversationParticipants({"did:key:A", "did:key:self"}, {"ns/a"}, "",
                                         "did:key:self", "");
  EXPECT_EQ(o.dids, (std::vector<std::string>{"did:key:A"}));
  EXPECT_EQ(o.addresses, (std::vector<std::string>{"ns/a"}));
  // Only the first self position goes; the address wins over the DIDs, case-insensitively.
  o = OtherConversationParticipants({"did:vrel:x", "did:vrel:me", "did:vrel:me"}, {"NS/Me", "", ""},
                                    "did:vrel:me", "", "ns/me");
  // Index 0 matches by address, so "did:vrel:x" goes with it, and both later entries with the
  // caller's own DID remain.
  EXPECT_EQ(o.dids, (std::vector<std::string>{"did:vrel:me", "did:vrel:me"}));
  EXPECT_TRUE(o.addresses.empty());

  // "Alice" is removed as the first match despite its case; the later "alice" stays.
  EXPECT_EQ(removeOneSelfIdentifier({"bob", "Alice", "alice"}, {"alice"}),
            (std::vector<std::string>{"bob", "alice"}));
  EXPECT_EQ(deterministicTargetList({" b", "", "a"}), "a,b");
  // A list of blanks gives an empty string, without stray commas.
  EXPECT_EQ(deterministicTargetList({" "}), "");
  EXPECT_TRUE(isRoutableAddressTarget(" ~x "));
  EXPECT_FALSE(isRoutableAddressTarget("bob"));
}

}  // namespace
}  // namespace telvo
