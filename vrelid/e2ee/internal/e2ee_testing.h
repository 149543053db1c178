// Test support: identities with signing keys, X25519 keys and valid assertions.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/time.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/e2ee/e2ee_envelope.h"
#include "vrelid/identity/encryption_key.h"

namespace vrelid::testing {

// The assertions are issued at this time and valid for 90 days.
inline base::SysTime AssertionTime() { return base::ParseRFC3339("2025-05-01T00:00:00Z").value(); }

struct Party {
  std::string signing_key;
  std::string did;
  std::string stable_id;  // empty for a local identity
  std::string address;
  std::string team_id;
  X25519Keypair enc;
  EncryptionKeyAssertion assertion;

  E2EERecipientKey recipient() const {
    return E2EERecipientKey{address, did, stable_id, team_id, "", "", assertion};
  }
  E2EERecipientRef ref() const {
    return E2EERecipientRef{address, did, stable_id, team_id, assertion.encryption_key_id, ""};
  }
  E2EEIdentityRef identity() const {
    return E2EEIdentityRef{address, did, stable_id, team_id, assertion.encryption_key_id};
  }
};

// A party whose keys derive from `seed`; `global` gives it a did:vrel.
inline Party MakeParty(char seed, std::string address, bool global = true,
                       std::string team_id = "") {
  Party p;
  p.signing_key = Ed25519PrivateKeyFromSeed(std::string(32, seed)).value();
  std::string pub = Ed25519PublicKeyOf(p.signing_key);
  p.did = ComputeDIDKey(pub);
  if (global) p.stable_id = ComputeStableID(pub);
  p.address = std::move(address);
  p.team_id = std::move(team_id);
  p.enc = X25519KeypairFromPrivate(std::string(32, static_cast<char>(seed + 1))).value();
  auto a = BuildEncryptionKeyAssertion(p.signing_key, p.did, p.stable_id, p.enc.public_key, "",
                                       AssertionTime());
  EXPECT_TRUE(a) << a.error().Message();
  if (a) p.assertion = *a;
  return p;
}

}  // namespace vrelid::testing
