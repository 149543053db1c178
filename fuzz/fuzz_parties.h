// Fixed identities shared by the targets that check signatures or decrypt, and by the program
// that writes their seed inputs: the seeds are signed and encrypted with these keys, so a
// target can take the inputs past the signature checks into the code behind them.
#pragma once

#include <string>

#include "base/time.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/identity/encryption_key.h"

namespace fuzz {

struct Party {
  std::string signing_key;  // 64-byte Ed25519 private key
  std::string public_key;
  std::string did;
  std::string stable_id;
  std::string address;
  vrelid::X25519Keypair enc;
  vrelid::EncryptionKeyAssertion assertion;
};

// Assertions are issued at this time and valid for 90 days.
inline base::SysTime IssueTime() { return base::SysTime(std::chrono::seconds(1746057600)); }

// The keys of a party derive from `seed`. Aborts if the crypto library fails: a target cannot
// run without its parties.
inline Party MakeParty(char seed, std::string address) {
  Party p;
  p.signing_key = vrelid::Ed25519PrivateKeyFromSeed(std::string(32, seed)).value();
  p.public_key = vrelid::Ed25519PublicKeyOf(p.signing_key);
  p.did = vrelid::ComputeDIDKey(p.public_key);
  p.stable_id = vrelid::ComputeStableID(p.public_key);
  p.address = std::move(address);
  p.enc = vrelid::X25519KeypairFromPrivate(std::string(32, static_cast<char>(seed + 1))).value();
  p.assertion = vrelid::BuildEncryptionKeyAssertion(p.signing_key, p.did, p.stable_id,
                                                    p.enc.public_key, "", IssueTime())
                    .value();
  return p;
}

// The sender of the seed envelopes and the identity the targets decrypt as.
inline const Party& Sender() {
  static const Party p = MakeParty('s', "example.com/sender");
  return p;
}
inline const Party& Recipient() {
  static const Party p = MakeParty('r', "example.com/recipient");
  return p;
}
// The team key that signs the seed certificates.
inline const Party& Team() {
  static const Party p = MakeParty('t', "");
  return p;
}

}  // namespace fuzz
