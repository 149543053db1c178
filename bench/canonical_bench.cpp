// Canonical JSON and signatures on the hot paths: every sent and received message is
// canonicalised, signed and verified; request signatures canonicalise whole JSON bodies.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "base/json.h"
#include "bench/floor.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/identity/message_signature.h"

namespace {

struct Fixture {
  std::string priv;
  vrelid::MessageEnvelope envelope;

  Fixture() {
    priv = vrelid::Ed25519PrivateKeyFromSeed(std::string(32, 'k')).value();
    auto& e = envelope;
    e.from = "alice";
    e.from_did = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(priv));
    e.from_stable_id = "did:vrel:3yQxkQz6Ns1yq8mXn4bJ2c9aW7";
    e.to = "bob";
    e.to_did = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
    e.to_stable_id = "did:vrel:9bKq2mWn7Yx4c1Zp8Rt6Hs3Jd5";
    e.type = "mail";
    e.subject = "Review of the storage layer";
    e.body =
        "Hi Bob,\n\nI finished the first pass over the storage layer. Two things:\n"
        "\t1. The compaction job still holds the write lock while it fsyncs.\n"
        "\t2. \"Snapshot\" reads can see a half-written manifest after a crash.\n\n"
        "Patch is on branch storage-fixes; tests are green. Can you take a look today?\n"
        "\xe2\x80\x94 Alice";
    e.timestamp = "2024-05-06T07:08:09Z";
    e.message_id = "6f1c2a9e-5b7d-4e21-9c3a-0d8e7f6a5b4c";
    e.conversation_id = "1b2c3d4e-5f60-4718-9a0b-c1d2e3f4a5b6";
    e.priority = "normal";
  }
};

void BM_EnvelopeCanonicalJSON(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(vrelid::CanonicalJSON(f.envelope));
}
BENCHMARK(BM_EnvelopeCanonicalJSON);

// Against Ed25519 signing of the same canonical text with a ready key.
void BM_EnvelopeSign(benchmark::State& state) {
  Fixture f;
  floorbench::Ed25519 raw(f.priv.substr(0, vrelid::kEd25519SeedSize));
  const std::string canonical = vrelid::CanonicalJSON(f.envelope);
  floorbench::RunAgainstFloor(
      state, [&] { benchmark::DoNotOptimize(vrelid::SignMessage(f.priv, f.envelope)); },
      [&] { benchmark::DoNotOptimize(raw.Sign(canonical)); });
}
BENCHMARK(BM_EnvelopeSign)->UseManualTime();

// Against Ed25519 verification of the same canonical text with a ready key.
void BM_EnvelopeVerify(benchmark::State& state) {
  Fixture f;
  f.envelope.signature = vrelid::SignMessage(f.priv, f.envelope).value();
  floorbench::Ed25519 raw(f.priv.substr(0, vrelid::kEd25519SeedSize));
  const std::string canonical = vrelid::CanonicalJSON(f.envelope);
  const std::string sig = raw.Sign(canonical);
  floorbench::RunAgainstFloor(
      state,
      [&] {
        auto r = vrelid::VerifyMessage(f.envelope);
        if (r.status != vrelid::kStatusVerified) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(r);
      },
      [&] { raw.Verify(canonical, sig); });
}
BENCHMARK(BM_EnvelopeVerify)->UseManualTime();

// A JSON object of about 10 KiB: nested records with texts, numbers, booleans and arrays,
// some of the texts needing escapes.
nlohmann::json tenKiBObject() {
  nlohmann::json root = nlohmann::json::object();
  for (int i = 0; i < 40; ++i) {
    nlohmann::json item = {
        {"id", "task-" + std::to_string(i)},
        {"title", "Implement part " + std::to_string(i) + " of the \"storage\" layer"},
        {"notes", "line one\nline two\ttabbed <b>caf\xc3\xa9</b>"},
        {"priority", i % 5},
        {"estimate_hours", 1.5 * i + 0.25},
        {"done", i % 3 == 0},
        // Formatted, not `"p" + std::to_string(...)`: GCC 12 at -O3 warns falsely (-Wrestrict).
        {"labels", {"backend", "storage", fmt::format("p{}", i % 4)}},
        {"owner", {{"alias", "agent-" + std::to_string(i % 7)}, {"team", "core:example.com"}}},
    };
    root["item_" + std::to_string(1000 - i)] = std::move(item);
  }
  return root;
}

void BM_CanonicalJSONValue10KiB(benchmark::State& state) {
  const nlohmann::json doc = tenKiBObject();
  const size_t size = vrelid::CanonicalJSONValue(doc)->size();
  for (auto _ : state) benchmark::DoNotOptimize(vrelid::CanonicalJSONValue(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_CanonicalJSONValue10KiB);

}  // namespace

BENCHMARK_MAIN();
