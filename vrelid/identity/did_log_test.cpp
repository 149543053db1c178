/*
 * Builds short signed key logs in memory, bends one detail at a time and checks the outcome and
 * message that come back. Entries come from the library's builders under keys with fixed seeds, so
 * the log repeats from run to run. Where another rule is the subject, an altered payload is hashed
 * and signed afresh by resign, or the stale hash would be what gets refused. The DidLogTest
 * fixture feeds its entries to single-head checks, with or without a cached head, and to whole-log
 * replays. Some entries break two rules at once, so the expected messages also pin the order of
 * the checks.
 */
#include "vrelid/identity/did_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "tests/support/fixtures.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/internal/did_log.h"

namespace vrelid {
namespace {

struct LogKey {
  std::string priv, did;
};
// Derives a repeatable key pair from a 32-byte seed of one repeated character: 'a' gives the same
// did:key in each run. Different letters give the distinct identities the tests rely on.
LogKey keyFromSeed(char fill) {
  LogKey k;
  k.priv = Ed25519PrivateKeyFromSeed(std::string(32, fill)).value();
  k.did = ComputeDIDKey(Ed25519PublicKeyOf(k.priv));
  return k;
}

// Recomputes hash and signature after a test changed an entry.
void resign(std::string_view did_vrel, const LogKey& signer, DidKeyEvidence& e) {
  // The payload leaves out entry_hash and signature, so both can be recomputed from the finished
  // entry. Call this after the last change to the entry; state_hash is inside the payload and has
  // to be corrected beforehand. The signer is not compared with authorized_by, which lets a test
  // forge a mismatch.
  std::string payload = CanonicalDidLogPayload(did_vrel, e);
  e.entry_hash = base::HexEncode(Sha256(payload));
  // Unpadded base64, because the verifier refuses a signature with a trailing "=".
  e.signature =
      base::Base64Encode(Ed25519Sign(signer.priv, payload).value(), base::Base64::kStdRaw);
}

// A three-entry log: registration with key A, rotation A -> B, rotation B -> C.
class DidLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = keyFromSeed('a');
    b_ = keyFromSeed('b');
    c_ = keyFromSeed('c');
    stranger_ = keyFromSeed('s');
    // The identity must come from A's public key, since the first entry is accepted only if its
    // did:key yields this stable id.
    did_ = ComputeStableID(Ed25519PublicKeyOf(a_.priv));
    // The entries have to be built in this order: each rotation copies the hash of the entry
    // before it and counts on from its seq. The signer is the key being replaced, so A signs the
    // first two entries and B the third.
    e1_ = NewRegistrationEntry(did_, a_.priv, testsupport::At("2024-01-01T00:00:00Z")).value();
    e2_ = NewRotationEntry(did_, a_.priv, b_.did, e1_, testsupport::At("2024-02-01T00:00:00Z"))
              .value();
    e3_ = NewRotationEntry(did_, b_.priv, c_.did, e2_, testsupport::At("2024-03-01T00:00:00Z"))
              .value();
  }

  // Takes the current key from the entry itself, so the resolution agrees with its head and a
  // refusal comes from the entry or the cache.
  DidKeyResolution resolutionOf(const DidKeyEvidence& e) {
    return DidKeyResolution{.did_vrel = did_, .current_did_key = e.new_did_key, .log_head = e};
  }
  // Writes down the expected head by hand instead of taking it from the verifier. The fetched_at
  // field is now_, the time check also passes in, so whole heads can be compared with ==.
  VerifiedLogHead headOf(const DidKeyEvidence& e) {
    return VerifiedLogHead{.seq = e.seq,
                           .entry_hash = e.entry_hash,
                           .state_hash = e.state_hash,
                           .current_did_key = e.new_did_key,
                           .fetched_at = now_};
  }
  // Without a cached head this is a first sighting: the entry is judged on its own and its seq is
  // compared with nothing.
  LogHeadCheck check(const DidKeyEvidence& e, const VerifiedLogHead* cached = nullptr) {
    DidKeyResolution r = resolutionOf(e);
    return VerifyDidKeyResolution(&r, cached, now_);
  }
  // Reports success as "ok", so a log that is wrongly accepted shows up as a text mismatch rather
  // than a read of a missing error.
  std::string replayError(std::vector<DidKeyEvidence> log) {
    auto r = VerifyDidLogEntries(did_, log, now_);
    return r ? std::string("ok") : r.error().Message();
  }

  LogKey a_, b_, c_, stranger_;
  std::string did_;
  DidKeyEvidence e1_, e2_, e3_;
  base::SysTime now_ = testsupport::At("2024-06-01T12:00:00Z");
};

// These bytes are what gets hashed and signed, so the text is compared whole: sorted members, no
// spaces, null for absent ones. A change in form would invalidate entries already signed.
TEST(DidLogPayloadTest, FixedFieldTextsAreExact) {
  DidKeyEvidence e{.seq = 1,
                   .operation = "register_did",
                   .new_did_key = "did:key:zNew",
                   .state_hash = "ab",
                   .authorized_by = "did:key:zNew",
                   .timestamp = "2024-01-01T00:00:00Z"};
  EXPECT_EQ(CanonicalDidLogPayload("did:vrel:x", e),
            R"({"authorized_by":"did:key:zNew","did_vrel":"did:vrel:x",)"
            R"("new_did_key":"did:key:zNew","operation":"register_did","prev_entry_hash":null,)"
            R"("previous_did_key":null,"seq":1,"state_hash":"ab",)"
            R"("timestamp":"2024-01-01T00:00:00Z"})");

  // Present-but-empty is a quoted empty text, not null; values are escaped, not trimmed.
  e.seq = 12;
  e.prev_entry_hash = "";
  e.previous_did_key = " k\"<\n";
  std::string p = CanonicalDidLogPayload("did:vrel:x", e);
  EXPECT_NE(p.find(R"("prev_entry_hash":"","previous_did_key":" k\"<\n","seq":12,)"),
            std::string::npos)
      << p;

  EXPECT_EQ(canonicalStateJSON("did:vrel:x", "did:key:zK"),
            R"({"current_did_key":"did:key:zK","did_vrel":"did:vrel:x"})");
  // SHA-256 yields 32 bytes, hence 64 hex digits. The shape is checked here, not the value.
  std::string h = stableIdentityStateHash("did:vrel:x", "did:key:zK");
  EXPECT_EQ(h.size(), 64u);
  EXPECT_TRUE(isLowerHex(h));
}

TEST(DidLogPayloadTest, HexAndTimestampRules) {
  // Surrounding blanks are ignored, but blanks alone leave no digits and are refused.
  EXPECT_TRUE(isLowerHex(" 0af9 "));
  EXPECT_FALSE(isLowerHex("0AF9"));
  EXPECT_FALSE(isLowerHex("   "));
  EXPECT_FALSE(isLowerHex("0ag9"));

  struct Case {
    // An empty want means the timestamp is accepted; otherwise it is the start of the message,
    // because "invalid timestamp: " is followed by further detail.
    std::string in, want;
  } cases[] = {
      {"2024-01-01T00:00:00Z", ""},
      {" 2024-01-01T00:00:00+02:00 ", ""},
      {"  ", "missing timestamp"},
      {"2024-01-01T00:00:00.5Z", "timestamp must be second precision"},
      {"yesterday", "invalid timestamp: "},
  };
  for (const auto& c : cases) {
    auto r = requireCanonicalLogTimestamp(c.in);
    if (c.want.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is read only
      // when there is an error.
      EXPECT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    }
  }
}

TEST_F(DidLogTest, BuiltEntriesFollowTheLogRules) {
  EXPECT_EQ(e1_.operation, "register_did");
  EXPECT_FALSE(e1_.previous_did_key.has_value());
  EXPECT_FALSE(e1_.prev_entry_hash.has_value());
  EXPECT_EQ(e1_.authorized_by, a_.did);
  // The state hash covers the key in force after the entry: A at registration, but B for the
  // rotation from A to B.
  EXPECT_EQ(e1_.state_hash, stableIdentityStateHash(did_, a_.did));
  EXPECT_EQ(e2_.seq, 2);
  EXPECT_EQ(e2_.operation, "rotate_key");
  // A rotation names the old key twice, as the key replaced and as the one that authorises it. The
  // verifier compares both with the key of the previous entry.
  EXPECT_EQ(e2_.previous_did_key, a_.did);
  EXPECT_EQ(e2_.authorized_by, a_.did);
  EXPECT_EQ(e2_.prev_entry_hash, e1_.entry_hash);
  EXPECT_EQ(e2_.state_hash, stableIdentityStateHash(did_, b_.did));
  EXPECT_EQ(e3_.timestamp, "2024-03-01T00:00:00Z");
}

TEST_F(DidLogTest, ValidLogReplaysToItsLastHead) {
  // The did:vrel is part of the hashed payload, so this passes only because the surrounding blanks
  // are removed before hashing.
  auto head = VerifyDidLogEntries(" " + did_ + " ", std::vector{e1_, e2_, e3_}, now_);
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(*head, headOf(e3_));
}

// Walks through the distances between new and cached seq: one ahead, equal, two ahead and behind,
// then the two cases where the seq fits but the hashes do not.
TEST_F(DidLogTest, HeadAgainstCachedHead) {
  VerifiedLogHead h1 = headOf(e1_), h2 = headOf(e2_), h3 = headOf(e3_);

  auto first = check(e1_);
  EXPECT_EQ(first.outcome, kOutcomeOKVerified);
  EXPECT_FALSE(first.error.has_value());
  EXPECT_EQ(first.head, h1);

  EXPECT_EQ(check(e2_, &h1).head, h2);  // next entry, chained
  EXPECT_EQ(check(e3_, &h3).head, h3);  // same head again

  // From seq 1 to seq 3 the entry between is unknown, so the chain can be neither confirmed nor
  // refuted. The result has no error, but also no head for the caller to store.
  auto gap = check(e3_, &h1);
  EXPECT_EQ(gap.outcome, kOutcomeOKDegraded);
  EXPECT_FALSE(gap.head.has_value());
  EXPECT_FALSE(gap.error.has_value());

  auto regression = check(e2_, &h3);
  EXPECT_EQ(regression.outcome, kOutcomeHardError);
  EXPECT_EQ(regression.error->Message(), "log_head seq regression");

  // Another seq-2 entry than the one seen before.
  DidKeyEvidence fork = NewRotationEntry(did_, a_.priv, c_.did, e1_, now_).value();
  // The fork is signed by A and chained to e1_, just like e2_. What gives it away is that its hash
  // differs from the one remembered for seq 2.
  EXPECT_EQ(check(fork, &h2).error->Message(), "log_head split view");

  // Seq 3 chained to the fork, checked against the real seq 2.
  DidKeyEvidence after_fork = NewRotationEntry(did_, c_.priv, b_.did, fork, now_).value();
  // This entry breaks two rules: its prev_entry_hash is the fork's, and its previous key is C
  // where h2 has B. The expected text shows that the chain is compared first.
  EXPECT_EQ(check(after_fork, &h2).error->Message(), "log_head broken chain");
}

TEST_F(DidLogTest, HeadAtTheLargestSeqSeenAgain) {
  // The same head twice is verified again, even where the next seq cannot be represented.
  DidKeyEvidence last = e2_;
  // Computing cached seq + 1 here would overflow int64_t, which is undefined behaviour in C++. The
  // equal-seq case must therefore be settled without that sum.
  last.seq = std::numeric_limits<int64_t>::max();
  resign(did_, a_, last);
  auto first = check(last);
  ASSERT_EQ(first.outcome, kOutcomeOKVerified) << first.error->Message();
  // The pointer refers to the head held inside first, so first has to outlive the call; the
  // assertion above guarantees that there is a head.
  auto again = check(last, &*first.head);
  EXPECT_EQ(again.outcome, kOutcomeOKVerified);
  EXPECT_EQ(again.head, first.head);

  // And a head far behind it is still a regression.
  EXPECT_EQ(check(e3_, &*first.head).error->Message(), "log_head seq regression");
}

// Replay is stricter than the single-head check. A gap from seq 1 to 3 is merely degraded there
// but an error here, and a repeated head is fine there, while here the third entry must not have
// seq 2 again. Starting at seq 2 is refused as well.
TEST_F(DidLogTest, ReplayFailures) {
  DidKeyEvidence fork = NewRotationEntry(did_, a_.priv, c_.did, e1_, now_).value();
  DidKeyEvidence after_fork = NewRotationEntry(did_, c_.priv, b_.did, fork, now_).value();
  struct Case {
    std::string name;
    std::vector<DidKeyEvidence> log;
    std::string want;
  } cases[] = {
      {"broken chain", {e1_, e2_, after_fork}, "log_head broken chain"},
      {"regression", {e1_, e2_, e1_}, "log_head seq regression"},
      {"split view", {e1_, e2_, fork}, "log_head split view"},
      {"gap", {e1_, e3_}, "unexpected verification outcome OK_DEGRADED at seq 3"},
      {"repeated entry", {e1_, e2_, e2_}, "audit log sequence gap at seq 2"},
      {"starts late", {e2_, e3_}, "audit log must start at seq 1"},
      {"empty", {}, "missing audit log entries"},
  };
  for (const auto& c : cases) EXPECT_EQ(replayError(c.log), c.want) << c.name;

  // The did:vrel is checked for form too: a did:key in its place is refused with the offending
  // text quoted, although the entry itself is good.
  auto bad = VerifyDidLogEntries("did:key:zNope", std::vector{e1_}, now_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid did:vrel \"did:key:zNope\"");
}

TEST_F(DidLogTest, RotationSignedByAStrangerIsRefused) {
  // The stranger claims to rotate B -> S and signs with S: a well-formed, validly signed entry.
  DidKeyEvidence claimed = e3_;
  // Seq, chain and previous key B stay as in e3_. The state hash has to follow the new key, or the
  // entry would be inconsistent in itself and the missing authorisation would not be what is
  // tested.
  claimed.new_did_key = stranger_.did;
  claimed.state_hash = stableIdentityStateHash(did_, stranger_.did);
  claimed.authorized_by = stranger_.did;
  resign(did_, stranger_, claimed);
  // Or names itself as the previous key as well.
  DidKeyEvidence self_named =
      NewRotationEntry(did_, stranger_.priv, stranger_.did, e2_, now_).value();

  // The builder accepted the stranger's key although e2_ hands over to B: it does not compare the
  // signing key with the head. Catching that is the verifier's job.
  VerifiedLogHead h2 = headOf(e2_);
  for (const DidKeyEvidence* e : {&claimed, &self_named}) {
    auto head = check(*e, &h2);
    EXPECT_EQ(head.outcome, kOutcomeHardError);
    // The good entries e1_ and e2_ bring the replay to the same head as h2, so both routes must
    // give the same message.
    auto replay = VerifyDidLogEntries(did_, std::vector{e1_, e2_, *e}, now_);
    ASSERT_FALSE(replay.has_value());
    EXPECT_EQ(replay.error().Message(), head.error->Message());
  }
  // The two forgeries hit different halves of the rule. The first names B as previous key but is
  // authorised by the stranger; the second names the stranger in both places and fails at the
  // previous key.
  EXPECT_EQ(check(claimed, &h2).error->Message(),
            "log_head rotation is not authorized by the previous did:key");
  EXPECT_EQ(check(self_named, &h2).error->Message(),
            "log_head previous_did_key does not match the previous head's did:key");

  // The previous key may authorise a rotation even when surrounding blanks differ.
  DidKeyEvidence padded = e3_;
  // The blanks are ignored when keys are compared but stay in the hashed payload as written, so
  // the entry needs a new hash and signature from B.
  padded.authorized_by = " " + b_.did + " ";
  resign(did_, b_, padded);
  EXPECT_EQ(check(padded, &h2).outcome, kOutcomeOKVerified);
}

// A first entry has no predecessor to vouch for it. Its anchor is the stable id, which must derive
// from the very key that the entry introduces and that signs it.
TEST_F(DidLogTest, FirstEntryMustBeSignedByTheKeyTheStableIDComesFrom) {
  // A first entry for A's did:vrel made entirely by the stranger: well formed and validly
  // signed, but the stranger's key is not the one the stable id was derived from.
  DidKeyEvidence taken = NewRegistrationEntry(did_, stranger_.priv, now_).value();
  // A's own key as the first key, but signed by the stranger.
  DidKeyEvidence foreign_signed = e1_;
  // new_did_key remains A's, so the stable id still matches and what fails is that the signer is
  // not the key being registered.
  foreign_signed.authorized_by = stranger_.did;
  resign(did_, stranger_, foreign_signed);
  // The stranger's own log under its own stable id is fine, and so is A's.
  std::string stranger_id = ComputeStableID(Ed25519PublicKeyOf(stranger_.priv));
  DidKeyEvidence own = NewRegistrationEntry(stranger_id, stranger_.priv, now_).value();
  DidKeyResolution own_res{
      .did_vrel = stranger_id, .current_did_key = stranger_.did, .log_head = own};
  // The counterpart to the forgeries: the stranger's key is accepted as soon as the id is derived
  // from it, so the refusals below concern the pairing and not the key.
  EXPECT_EQ(VerifyDidKeyResolution(&own_res, nullptr, now_).outcome, kOutcomeOKVerified);
  EXPECT_EQ(check(e1_).outcome, kOutcomeOKVerified);

  struct Case {
    std::string name;
    DidKeyEvidence entry;
    std::string want;
  } cases[] = {
      {"registered by another key", taken, "seq=1 did:vrel is not the stable id of its did:key"},
      {"signed by another key", foreign_signed, "seq=1 must be authorized by its own new_did_key"},
  };
  for (const auto& c : cases) {
    auto head = check(c.entry);
    EXPECT_EQ(head.outcome, kOutcomeHardError) << c.name;
    ASSERT_TRUE(head.error.has_value()) << c.name;
    EXPECT_EQ(head.error->Message(), c.want) << c.name;
    // A whole log on top of such a first entry replays to the same refusal.
    DidKeyEvidence next = NewRotationEntry(did_, stranger_.priv, b_.did, c.entry, now_).value();
    // The replay stops at the first entry, so the rotation behind it is not what decides, even
    // where its previous key would not fit either.
    EXPECT_EQ(replayError({c.entry, next}), c.want) << c.name;
  }
}

TEST_F(DidLogTest, RotationAfterTheLargestSeqIsRefused) {
  // The largest seq has no successor in int64_t; 0 and -5 lie below the first valid seq of 1. The
  // builder must refuse these before adding one.
  for (int64_t seq : {std::numeric_limits<int64_t>::max(), int64_t{0}, int64_t{-5}}) {
    DidKeyEvidence head = e2_;
    head.seq = seq;
    auto next = NewRotationEntry(did_, b_.priv, c_.did, head, now_);
    ASSERT_FALSE(next.has_value()) << seq;
    EXPECT_EQ(next.error().Message(),
              fmt::format("registry log head seq {} has no next entry", seq));
  }
  DidKeyEvidence head = e2_;
  // One below the limit still works and yields exactly the limit. The head's hash was not
  // recomputed after the change of seq, which shows that the builder does not verify the head it
  // is given.
  head.seq = std::numeric_limits<int64_t>::max() - 1;
  EXPECT_EQ(NewRotationEntry(did_, b_.priv, c_.did, head, now_).value().seq,
            std::numeric_limits<int64_t>::max());
}

// Rules that need no cached head. Each case changes a copy of one good entry and names the start
// of the expected message.
TEST_F(DidLogTest, SingleHeadRules) {
  // Also checks that outcome and error agree. A degraded outcome would fail here, since the
  // resolution has a head and there is no cache to leave a gap.
  auto errorOf = [&](const DidKeyEvidence& e) {
    auto r = check(e);
    EXPECT_EQ(r.outcome, r.error ? kOutcomeHardError : kOutcomeOKVerified);
    return r.error ? r.error->Message() : std::string("ok");
  };
  struct Case {
    std::string name;
    std::function<void(DidKeyEvidence&)> change;
    // The rules depend on seq: an absent prev_entry_hash is required at seq 1 and refused at seq
    // 2, so those cases need a rotation to start from.
    bool from_rotation;  // start from e2 instead of e1
    // False where the change is to entry_hash or signature itself, since resigning would overwrite
    // it. True for payload changes, so that hash and signature match and the named rule is what
    // refuses.
    bool resign;         // recompute hash and signature after the change
    // Compared as a prefix, since messages ending in a colon carry further detail; "ok" marks a
    // change that is accepted.
    std::string want;
  } cases[] = {
      {"create op", [](auto& e) { e.operation = "create"; }, false, true, "ok"},
      {"seq 0", [](auto& e) { e.seq = 0; }, false, true, "log_head seq must be >= 1"},
      {"seq 1 op", [](auto& e) { e.operation = "rotate_key"; }, false, true,
       "seq=1 requires create/register_did operation"},
      {"seq 1 prev hash", [](auto& e) { e.prev_entry_hash = ""; }, false, true,
       "seq=1 requires null prev_entry_hash"},
      {"seq 1 empty previous key", [](auto& e) { e.previous_did_key = ""; }, false, true,
       "create requires null previous_did_key"},
      {"empty prev hash", [](auto& e) { e.prev_entry_hash = ""; }, true, true,
       "seq>1 requires hex prev_entry_hash"},
      {"absent prev hash", [](auto& e) { e.prev_entry_hash.reset(); }, true, true,
       "seq>1 requires hex prev_entry_hash"},
      {"blank previous key", [](auto& e) { e.previous_did_key = " "; }, true, true,
       "seq>1 requires previous_did_key"},
      {"bad previous key", [](auto& e) { e.previous_did_key = "did:key:zzz0"; }, true, true,
       "invalid previous_did_key: "},
      {"bad authorized_by", [](auto& e) { e.authorized_by = "did:vrel:x"; }, false, true,
       "invalid authorized_by did:key: "},
      {"upper-case entry hash", [](auto& e) { e.entry_hash = base::ToUpperASCII(e.entry_hash); },
       false, false, "invalid entry_hash"},
      {"bad state hash", [](auto& e) { e.state_hash = "xyz"; }, false, true, "invalid state_hash"},
      {"fractional timestamp", [](auto& e) { e.timestamp = "2024-01-01T00:00:00.5Z"; }, false, true,
       "timestamp must be second precision"},
      {"offset timestamp", [](auto& e) { e.timestamp = "2024-01-01T02:00:00+02:00"; }, false, true,
       "ok"},
      {"padded signature", [](auto& e) { e.signature += "="; }, false, false,
       "decode log_head signature: "},
      {"signature of another payload", [&](auto& e) { e.signature = e2_.signature; }, false, false,
       "invalid log_head signature"},
  };
  for (const auto& c : cases) {
    DidKeyEvidence e = c.from_rotation ? e2_ : e1_;
    // The change must come before resign, which hashes the entry as it then stands.
    c.change(e);
    if (c.resign) resign(did_, a_, e);  // both e1 and e2 are signed by A
    std::string got = errorOf(e);
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
  }
}

TEST_F(DidLogTest, AnyChangedPayloadMemberBreaksTheEntryHash) {
  // The edits keep their fields plausible, so the stale hash is what shows: added blanks are
  // ignored in key comparison, one more digit is still hex, and the first state digit becomes '0',
  // or '1' if it was '0' already.
  std::function<void(DidKeyEvidence&)> changes[] = {
      [](auto& e) { e.authorized_by = e.authorized_by + " "; },
      [](auto& e) { e.operation = "create"; },
      [](auto& e) { e.prev_entry_hash = *e.prev_entry_hash + "0"; },
      [](auto& e) { e.previous_did_key = " " + *e.previous_did_key; },
      [](auto& e) { e.state_hash[0] = e.state_hash[0] == '0' ? '1' : '0'; },
      [](auto& e) { e.timestamp = "2024-02-01T00:00:01Z"; },
  };
  // With h1 cached, the longer prev_entry_hash would also break the chain. The expected message
  // shows that the entry's own hash is checked earlier.
  VerifiedLogHead h1 = headOf(e1_);
  for (size_t i = 0; i < std::size(changes); ++i) {
    // Starts from e2_ because a registration has neither optional member, and two of the changes
    // dereference them.
    DidKeyEvidence e = e2_;
    changes[i](e);
    auto r = check(e, &h1);
    ASSERT_TRUE(r.error.has_value()) << i;
    EXPECT_EQ(r.error->Message(), "entry_hash mismatch") << i;
  }
  // The did:vrel is part of the payload too.
  DidKeyResolution other = resolutionOf(e1_);
  // The longer id still passes the check on its form, but it is not A's stable id either. The
  // message shows that the hash is compared before that derivation.
  other.did_vrel = did_ + "x";
  EXPECT_EQ(VerifyDidKeyResolution(&other, nullptr, now_).error->Message(), "entry_hash mismatch");
}

TEST_F(DidLogTest, ResolutionLevelChecks) {
  // A null resolution is reported as an error, so a caller may pass on a failed lookup without
  // testing the pointer first.
  EXPECT_EQ(VerifyDidKeyResolution(nullptr, nullptr, now_).error->Message(),
            "missing did:key resolution");

  DidKeyResolution r = resolutionOf(e1_);
  r.did_vrel = "did:web:x";
  EXPECT_EQ(VerifyDidKeyResolution(&r, nullptr, now_).error->Message(),
            "invalid did:vrel \"did:web:x\"");

  // Rebuilt before each case, so that an earlier change does not cause the refusal.
  r = resolutionOf(e1_);
  r.current_did_key = "did:key:nope";
  EXPECT_TRUE(VerifyDidKeyResolution(&r, nullptr, now_)
                  .error->Message()
                  .starts_with("invalid current did:key: invalid did:key"));

  r = resolutionOf(e1_);
  r.log_head.reset();
  // With no log head there is nothing to verify and nothing to contradict, hence degraded without
  // an error. The caller gets no head to store.
  auto degraded = VerifyDidKeyResolution(&r, nullptr, now_);
  EXPECT_EQ(degraded.outcome, kOutcomeOKDegraded);
  EXPECT_FALSE(degraded.error.has_value());
  EXPECT_FALSE(degraded.head.has_value());

  r = resolutionOf(e1_);
  // B is a well-formed did:key, so the refusal comes from comparing the registry's claimed current
  // key with the one its own log head introduces.
  r.current_did_key = b_.did;
  EXPECT_EQ(VerifyDidKeyResolution(&r, nullptr, now_).error->Message(),
            "log_head new_did_key mismatch");
}

TEST_F(DidLogTest, JSONFormKeepsNullApartFromEmpty) {
  DidKeyEvidence e = e1_;
  nlohmann::json j = DidKeyEvidenceToJSON(e);
  EXPECT_TRUE(j["previous_did_key"].is_null());
  EXPECT_TRUE(j["prev_entry_hash"].is_null());
  EXPECT_EQ(DidKeyEvidenceFromJSON(j).value(), e);

  // Null and "" give different payload texts and so different hashes. Merging them in JSON would
  // break the verification of an entry after transport.
  e.prev_entry_hash = "";
  j = DidKeyEvidenceToJSON(e);
  EXPECT_EQ(j["prev_entry_hash"], "");
  EXPECT_EQ(DidKeyEvidenceFromJSON(j).value(), e);

  j.erase("previous_did_key");
  j["extra"] = 1;
  EXPECT_FALSE(DidKeyEvidenceFromJSON(j).value().previous_did_key.has_value());

  // Wrong types are refused rather than converted: a quoted number, a fraction that would lose its
  // .5, a number for a text and an array in place of an object.
  EXPECT_FALSE(DidKeyEvidenceFromJSON(nlohmann::json{{"seq", "1"}}).has_value());
  EXPECT_FALSE(DidKeyEvidenceFromJSON(nlohmann::json{{"seq", 1.5}}).has_value());
  EXPECT_FALSE(DidKeyEvidenceFromJSON(nlohmann::json{{"new_did_key", 7}}).has_value());
  EXPECT_FALSE(DidKeyEvidenceFromJSON(nlohmann::json::array()).has_value());

  // The form carried inside a resolution: sorted keys, absent optionals as null.
  DidKeyEvidence lit{.seq = 1,
                     .operation = "create",
                     .previous_did_key = std::nullopt,
                     .new_did_key = "did:key:zA",
                     .prev_entry_hash = std::nullopt,
                     .entry_hash = "aa",
                     .state_hash = "bb",
                     .authorized_by = "did:key:zA",
                     .signature = "c2ln",
                     .timestamp = "2024-03-02T00:00:00Z"};
  // Unlike the signed payload, this form includes entry_hash and signature. The exact text also
  // shows that an absent encryption_key is left out, not written as null.
  EXPECT_EQ(DidKeyResolutionToJSON(
                {.did_vrel = "did:vrel:x", .current_did_key = "did:key:zA", .log_head = lit})
                .dump(),
            R"({"current_did_key":"did:key:zA","did_vrel":"did:vrel:x","log_head":)"
            R"({"authorized_by":"did:key:zA","entry_hash":"aa","new_did_key":"did:key:zA",)"
            R"("operation":"create","prev_entry_hash":null,"previous_did_key":null,"seq":1,)"
            R"("signature":"c2ln","state_hash":"bb","timestamp":"2024-03-02T00:00:00Z"}})");
}

TEST_F(DidLogTest, ResolutionJSONCarriesHeadAndEncryptionKey) {
  DidKeyResolution r = resolutionOf(e3_);
  // Signed with C's key because e3_ makes C the current key of the identity.
  r.encryption_key = BuildEncryptionKeyAssertion(c_.priv, c_.did, did_, std::string(32, 'x'), "",
                                                 testsupport::At("2024-03-02T00:00:00Z"))
                         .value();
  // Goes through text and back, not just through a JSON object, so escaping and number formatting
  // are covered as well.
  auto back = DidKeyResolutionFromJSON(nlohmann::json::parse(DidKeyResolutionToJSON(r).dump()));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->did_vrel, r.did_vrel);
  EXPECT_EQ(back->current_did_key, r.current_did_key);
  EXPECT_EQ(back->log_head, r.log_head);
  EXPECT_EQ(back->encryption_key, r.encryption_key);
  // The entry must come back byte for byte, or its hash and signature would no longer match. Seq 3
  // is accepted without its predecessors because no cached head is given.
  EXPECT_EQ(VerifyDidKeyResolution(&*back, nullptr, now_).outcome, kOutcomeOKVerified);

  // A null log_head and a missing encryption_key both read as absent, whereas a log_head of the
  // wrong type fails the whole resolution.
  auto bare = DidKeyResolutionFromJSON(
      nlohmann::json{{"did_vrel", did_}, {"current_did_key", c_.did}, {"log_head", nullptr}});
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->log_head.has_value());
  EXPECT_FALSE(bare->encryption_key.has_value());
  EXPECT_FALSE(DidKeyResolutionFromJSON(nlohmann::json{{"log_head", "x"}}).has_value());
}

}  // namespace
}  // namespace vrelid
