// End-to-end encryption of one message to one recipient and its decryption: per message this is
// two HPKE wraps, one AES-256-GCM seal, the canonical forms and an Ed25519 signature. Each is
// measured against the raw OpenSSL operations it cannot avoid (bench/floor.h).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/time.h"
#include "bench/floor.h"
#include "bench/scale.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/e2ee/e2ee.h"
#include "vrelid/e2ee/e2ee_envelope.h"
#include "vrelid/identity/encryption_key.h"

namespace {

struct Party {
  std::string signing_key, did, stable_id, address;
  vrelid::X25519Keypair enc;
  vrelid::EncryptionKeyAssertion assertion;

  Party(char seed, std::string addr) : address(std::move(addr)) {
    signing_key = vrelid::Ed25519PrivateKeyFromSeed(std::string(32, seed)).value();
    std::string pub = vrelid::Ed25519PublicKeyOf(signing_key);
    did = vrelid::ComputeDIDKey(pub);
    stable_id = vrelid::ComputeStableID(pub);
    enc = vrelid::X25519GenerateKeypair().value();
    assertion = vrelid::BuildEncryptionKeyAssertion(signing_key, did, stable_id, enc.public_key, "",
                                                    base::SysTime{})
                    .value();
  }
};

// Mail-like text of exactly `size` bytes: lines with tabs, quotes and a little non-ASCII text.
std::string mailBody(size_t size) {
  static const std::string kParagraph =
      "Hi Bob,\n\nThe \"storage\" layer review is done. Two things:\n"
      "\t1. Compaction still holds the write lock while it syncs \xe2\x80\x94 see the trace.\n"
      "\t2. Caf\xc3\xa9 readers can see a half-written manifest after a crash.\n\n";
  std::string out;
  while (out.size() + kParagraph.size() <= size) out += kParagraph;
  out.append(size - out.size(), 'x');
  return out;
}

vrelid::E2EEMessageInput mailInput(const Party& from, const Party& to, size_t body_size) {
  vrelid::E2EEMessageInput in;
  in.sender_address = from.address;
  in.sender_did = from.did;
  in.sender_stable_id = from.stable_id;
  in.sender_encryption_key = from.assertion;
  in.sender_signing_key = from.signing_key;
  in.recipients = {
      vrelid::E2EERecipientKey{to.address, to.did, to.stable_id, "", "", "", to.assertion}};
  in.subject = "Benchmark";
  in.body = mailBody(body_size);
  in.message_id = "6f1c0f3e-1d0a-4c53-9a39-2a9a4c0d1b11";
  in.conversation_id = "0b8e4f7a-8d55-4b8e-b0a3-5b6f2d9c7e21";
  return in;
}

const Party& sender() {
  static const Party p('s', "example.com/sender");
  return p;
}
const Party& recipient() {
  static const Party p('r', "example.com/recipient");
  return p;
}

// Sizes of what the step signs, seals and hashes, taken from a real envelope.
struct Sizes {
  size_t signed_form, plaintext, aad, ciphertext, assertion;
};

Sizes sizesOf(const vrelid::E2EEMessageEnvelope& e) {
  Sizes s;
  s.signed_form = vrelid::e2eeEnvelopeCanonical(e, false, true, true).value().size();
  s.aad = vrelid::e2eeEnvelopeCanonical(e, false, false, false).value().size();
  s.ciphertext = static_cast<size_t>(e.crypto.ciphertext_size);
  s.plaintext = s.ciphertext - 16;
  s.assertion = vrelid::encryptionAssertionSignedPayload(&sender().assertion).value().size();
  return s;
}

// The raw operations both directions cannot avoid, for one message to one recipient.
struct E2EEFloor {
  explicit E2EEFloor(const Sizes& sizes)
      : sizes(sizes),
        signer(std::string(32, 's')),
        content(sizes.plaintext, sizes.aad),
        signed_form(sizes.signed_form, 'e'),
        ciphertext(sizes.ciphertext, 'c'),
        assertion(sizes.assertion, 'k') {
    signed_form_sig = signer.Sign(signed_form);
    assertion_sig = signer.Sign(assertion);
  }

  // Sealing: the sender's and the recipient's key assertions verified, two key wraps (the
  // recipient's and the sender's copy), the content sealed, its hash, the envelope signed.
  void Encrypt() {
    signer.Verify(assertion, assertion_sig);
    signer.Verify(assertion, assertion_sig);
    wrap.Run();
    wrap.Run();
    content.Run(kContentKey);
    floorbench::Sha256(ciphertext);
    benchmark::DoNotOptimize(signer.Sign(signed_form));
  }

  // Opening: the envelope's signature verified, the ciphertext hash, one key wrap opened, the
  // content opened.
  void Decrypt() {
    signer.Verify(signed_form, signed_form_sig);
    floorbench::Sha256(ciphertext);
    wrap.Run();
    content.Run(kContentKey);
  }

  static constexpr std::string_view kContentKey = "0123456789abcdef0123456789abcdef";
  Sizes sizes;
  floorbench::Ed25519 signer;
  floorbench::HpkeWrap wrap;
  floorbench::AesGcm content;
  std::string signed_form, ciphertext, assertion;
  std::string signed_form_sig, assertion_sig;
};

void BM_EncryptMail(benchmark::State& state) {
  auto in = mailInput(sender(), recipient(), static_cast<size_t>(state.range(0)));
  E2EEFloor floor(sizesOf(vrelid::EncryptE2EEMail(in).value()));
  floorbench::RunAgainstFloor(
      state,
      [&] {
        auto e = vrelid::EncryptE2EEMail(in);
        if (!e) std::abort();
        benchmark::DoNotOptimize(e);
      },
      [&] { floor.Encrypt(); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncryptMail)->Arg(1 << 10)->Arg(64 << 10)->UseManualTime();

void BM_DecryptMail(benchmark::State& state) {
  const Party& r = recipient();
  auto e = vrelid::EncryptE2EEMail(mailInput(sender(), r, static_cast<size_t>(state.range(0))));
  if (!e) std::abort();
  E2EEFloor floor(sizesOf(*e));
  floorbench::RunAgainstFloor(
      state,
      [&] {
        auto inner = vrelid::DecryptE2EEMessage(&*e, r.address, r.did, r.stable_id,
                                                r.assertion.encryption_key_id, r.enc.private_key);
        if (!inner) std::abort();
        benchmark::DoNotOptimize(inner);
      },
      [&] { floor.Decrypt(); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecryptMail)->Arg(1 << 10)->Arg(64 << 10)->UseManualTime();

// Opening a chat whose sender sealed it with many wraps for the same recipient: the envelope's
// signature and its wraps' hash are each worked out once, and the wrap opened once, so the cost
// follows the envelope's bytes, not their square. The floor is one opening of a message of the
// same signed size: its signature, its hashes, one wrap and the content.
void BM_OpenWithWrapCopies(benchmark::State& state) {
  const Party& r = recipient();
  // A sender may name one recipient many times: each copy is a wrap the recipient's key opens.
  auto in = mailInput(sender(), r, 1 << 10);
  in.recipients.assign(static_cast<size_t>(state.range(0)), in.recipients.front());
  auto e = vrelid::EncryptE2EEChat(in);
  if (!e) std::abort();
  vrelid::E2EELocalIdentity local{r.address,         r.did, r.stable_id, r.assertion,
                                  r.enc.private_key, {}};
  Sizes sizes = sizesOf(*e);
  E2EEFloor floor(sizes);
  floorbench::RunAgainstFloor(
      state,
      [&] {
        auto inner = vrelid::DecryptE2EEEnvelope(&local, &*e);
        if (!inner) std::abort();
        benchmark::DoNotOptimize(inner);
      },
      [&] {
        floor.Decrypt();
        floorbench::Sha256(floor.signed_form);  // the wraps' hash and the content's additional data
      });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(sizes.signed_form));
}
BENCHMARK(BM_OpenWithWrapCopies)
    ->Apply([](benchmark::internal::Benchmark* b) {
      bench::Sizes(b, {1, 100, 2000}, 100);
    })
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
