// The chat round trip on the loopback stack: the time from the peer posting its reply (which
// the stack puts on the session stream before it answers the post) to Send returning with it.
// Each iteration is one send-and-wait answered by the peer; the statistics give the median.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "bench/scale.h"
#include "chat/workflow.h"
#include "telvo/client.h"
#include "tests/e2e/stack_process.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/team_certificate.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<telvo::Client> member(const std::string& url, const vrelid::Keypair& team,
                                      const std::string& alias, vrelid::TeamCertificate* cert,
                                      vrelid::Keypair* key) {
  *key = vrelid::GenerateKeypair().value();
  *cert = vrelid::SignTeamCertificate(team.private_key, "core:example.com",
                                      vrelid::ComputeDIDKey(key->public_key), "", "", alias,
                                      "local", "")
              .value();
  auto c = telvo::Client::NewWithCertificate(url, key->private_key, cert).value();
  auto out = std::make_unique<telvo::Client>(std::move(c));
  (void)(*out)->Heartbeat(base::Context::Background());  // announces the agent to the stack
  return out;
}

void BM_ReplyOnStreamToSendReturning(benchmark::State& state) {
  auto stack = e2e::StackProcess::Start();
  if (!stack) {
    state.SkipWithError(stack.error().Message().c_str());
    return;
  }
  const std::string url = (*stack)->ServiceURL() + "/api";
  vrelid::Keypair team = vrelid::GenerateKeypair().value();
  vrelid::TeamCertificate amy_cert, bob_cert;
  vrelid::Keypair amy_key, bob_key;
  auto amy = member(url, team, "amy", &amy_cert, &amy_key);
  auto bob = member(url, team, "bob", &bob_cert, &bob_key);
  base::Context ctx = base::Context::Background();

  int round = 0;
  for (auto _ : state) {
    // Each round's ping is its own: the session of an earlier round stays pending for bob (he
    // never reads the pings), and a reply there before this ping is posted would never reach
    // amy's wait.
    const std::string ping = "ping " + std::to_string(++round);
    auto waiting = std::async(std::launch::async, [&] {
      return chat::Send(ctx, *amy, "amy", {"bob"}, ping, 30, {}, nullptr);
    });
    std::string session;
    for (int i = 0; i < 2000 && session.empty(); ++i) {
      auto pending = bob->ChatPending(ctx);
      if (pending) {
        for (const auto& item : pending->pending) {
          if (item.last_message == ping) session = item.session_id;
        }
      }
      if (session.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Amy's wait must be listening before the reply goes out: her stream replays from before
    // the send, so a short pause suffices and is not measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    telvo::ChatSendMessageRequest reply;
    reply.body = "pong";
    auto start = Clock::now();
    auto posted = bob->ChatSendMessage(ctx, session, &reply);
    auto result = waiting.get();
    auto end = Clock::now();
    if (!posted || !result || result->status != chat::kStatusReplied) {
      state.SkipWithError("round trip failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_ReplyOnStreamToSendReturning)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Tiny() ? 2 : 10)
    ->Repetitions(bench::Tiny() ? 1 : 5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
