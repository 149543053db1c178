// Mail: signing and verifying one envelope, and the inbound pipeline (signature, conversation
// binding, recipient binding, sender trust with pinning) over an inbox of 100 messages from 10
// senders, with the resolver answering from memory. The pipeline runs with an in-memory pin
// store and with a pin file, which is locked, re-read and saved for every trusted message.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "telvo/addressing.h"
#include "telvo/client.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/identity/pin_store.h"
#include "vrelid/service/service_client.h"

namespace {

// Lookups match the exact id string. The map has no lock: the benchmark fills it during setup,
// before the timed loop starts.
class MemoryResolver : public vrelid::IdentityResolver {
 public:
  base::Result<vrelid::ResolvedIdentity> Resolve(const base::Context&,
                                                 std::string_view id) override {
    auto it = identities.find(std::string(id));
    if (it == identities.end()) return base::Fail("not found");
    return it->second;
  }
  std::map<std::string, vrelid::ResolvedIdentity> identities;
};

// The 32-byte seed is one letter repeated, so the same letter gives the same key and DID on every
// run. The DID is computed from the key's own public half, which keeps the two consistent.
std::shared_ptr<vrelid::Client> clientWithSeed(char seed, const std::string& address) {
  std::string key = vrelid::Ed25519PrivateKeyFromSeed(std::string(32, seed)).value();
  std::string did = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(key));
  auto c = vrelid::Client::NewWithIdentity("http://127.0.0.1:9", key, did).value();
  c->SetAddress(address);
  return c;
}

void BM_SignMailEnvelope(benchmark::State& state) {
  auto client = clientWithSeed('a', "ns/amy");
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    // SignEnvelope takes the envelope by pointer, so each iteration starts from a fresh one;
    // filling it, including the 500-byte body, counts in the measured time.
    vrelid::MessageEnvelope e;
    e.type = "mail";
    e.to = "bob";
    e.subject = "status";
    e.body = std::string(500, 'x');
    e.conversation_id = "c1";
    benchmark::DoNotOptimize(telvo::SignEnvelope(ctx, *client, &e).value());
  }
}
BENCHMARK(BM_SignMailEnvelope);

void BM_VerifySignedPayload(benchmark::State& state) {
  auto client = clientWithSeed('a', "ns/amy");
  vrelid::MessageEnvelope e;
  e.type = "mail";
  e.to = "bob";
  e.body = std::string(500, 'x');
  // Signed once before the loop, so the iterations time verification alone.
  auto signed_env = telvo::SignEnvelope(base::Context::Background(), *client, &e).value();
  telvo::ShownMessage shown{"", e.body, "", ""};
  for (auto _ : state) {
    benchmark::DoNotOptimize(telvo::InboundSignatureStatus(
        signed_env.signed_payload, signed_env.signature, signed_env.from_did, "", "", shown));
  }
}
BENCHMARK(BM_VerifySignedPayload);

void BM_InboundPipeline100(benchmark::State& state) {
  bool with_file = state.range(0) == 1;
  auto ctx = base::Context::Background();
  auto reader = clientWithSeed('z', "ns/bob");
  auto resolver = std::make_shared<MemoryResolver>();
  reader->SetResolver(resolver);
  // The process id in the name keeps concurrent runs from sharing a pin file.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("mail_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string pin_path = with_file ? (dir / "known_agents.yaml").string() : "";
  reader->SetPinStore(std::make_shared<vrelid::PinStore>(), pin_path);

  std::vector<telvo::InboxMessage> inbox;
  for (int i = 0; i < 100; ++i) {
    // Address and seed both follow i % 10: message 13 comes from ns/sender3 with seed 'd', as do 3
    // and 23. The seeds run from 'a' to 'j' and so never give a sender the reader's key, made from
    // 'z'.
    std::string address = "ns/sender" + std::to_string(i % 10);
    auto sender = clientWithSeed(static_cast<char>('a' + i % 10), address);
    vrelid::ResolvedIdentity id;
    id.did = sender->DID();
    id.address = address;
    // Later messages of a sender overwrite its entry with the same DID, since the seed repeats.
    resolver->identities[address] = id;
    vrelid::MessageEnvelope e;
    e.type = "mail";
    e.to = "ns/bob";
    e.to_did = reader->DID();
    e.subject = "update " + std::to_string(i);
    e.body = std::string(300, 'x');
    e.conversation_id = "c" + std::to_string(i);
    auto s = telvo::SignEnvelope(ctx, *sender, &e).value();
    telvo::InboxMessage m;
    // The row mixes fields of the signed result with those of the envelope; what it shows has to
    // agree with the signed payload for the message to verify.
    m.message_id = s.message_id;
    m.conversation_id = e.conversation_id;
    m.from_alias = address;
    m.from_address = address;
    m.to_address = "ns/bob";
    m.subject = e.subject;
    m.body = e.body;
    m.priority = "normal";
    m.created_at = s.timestamp;
    m.from_did = s.from_did;
    m.to_did = s.to_did;
    m.signature = s.signature;
    m.signed_payload = s.signed_payload;
    inbox.push_back(std::move(m));
  }
  telvo::Client client(reader);
  for (auto _ : state) {
    // Normalizing writes its verdict into the message, so each iteration works on a copy, whose
    // cost is timed too. The pin store is not reset between iterations.
    auto copy = inbox;
    for (auto& m : copy) client.NormalizeInboxMessage(ctx, &m);
    // Checks the last message only, number 99 from ns/sender9.
    if (copy.back().verification_status != "verified") state.SkipWithError("not verified");
    benchmark::DoNotOptimize(copy);
  }
  std::filesystem::remove_all(dir);
}
// Argument 0 keeps pins in memory and 1 uses the file. A reported time covers 100 messages, so 5
// ms would mean 50 µs each.
BENCHMARK(BM_InboundPipeline100)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
