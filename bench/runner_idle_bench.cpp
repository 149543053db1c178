// The requests an idle `vrel run` makes beside conversations others left it that it cannot open:
// N sessions a teammate opened toward the agent, each with one first message sealed for a key
// the agent's worktree does not hold. The runner's real dispatcher, listings and chat reads run
// against the loopback stack through a relay that counts requests; the clock of its idle looks
// is the benchmark's, so one simulated minute costs no wall time. Counters: the requests of the
// first look (which reads each session once and sets its message aside) per session, and the
// requests of one idle minute after it, which should follow what arrives (nothing), not what is
// stuck: a few listings a minute, whatever N.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "base/time.h"
#include "bench/scale.h"
#include "chat/delivered.h"
#include "chat/workflow.h"
#include "cmd/vrel/run/dispatcher.h"
#include "telvo/client.h"
#include "tests/e2e/stack_process.h"
#include "tests/support/recording_server.h"
#include "tests/support/temp_dir.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/team_certificate.h"

namespace {

struct Member {
  vrelid::Keypair key;
  vrelid::TeamCertificate cert;
  std::unique_ptr<telvo::Client> client;
};

Member member(const std::string& url, const vrelid::Keypair& team, const std::string& alias) {
  Member m;
  m.key = vrelid::GenerateKeypair().value();
  m.cert = vrelid::SignTeamCertificate(team.private_key, "core:example.com",
                                       vrelid::ComputeDIDKey(m.key.public_key), "", "", alias,
                                       "local", "")
               .value();
  m.client = std::make_unique<telvo::Client>(
      telvo::Client::NewWithCertificate(url, m.key.private_key, &m.cert).value());
  (void)(*m.client)->Heartbeat(base::Context::Background());
  return m;
}

// Publishes a fresh encryption key of the member; `hold` keeps its private key in the client.
bool publishKey(Member& m, bool hold) {
  auto enc = vrelid::X25519GenerateKeypair().value();
  std::string did = vrelid::ComputeDIDKey(m.key.public_key);
  auto assertion = vrelid::BuildEncryptionKeyAssertion(m.key.private_key, did, "", enc.public_key,
                                                       "", base::SystemNow());
  if (!assertion) return false;
  if (hold) (*m.client)->SetE2EEKey(*assertion, enc.private_key);
  return (*m.client)->PublishMyEncryptionKey(base::Context::Background(), *assertion).has_value();
}

void BM_IdleRunnerBesideSessionsItCannotOpen(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  auto stack = e2e::StackProcess::Start();
  if (!stack) {
    state.SkipWithError(stack.error().Message().c_str());
    return;
  }
  testsupport::TempDir dir{"runner-idle-bench"};
  setenv(chat::kDeliveredIDsEnv, dir.Join("delivered.json").c_str(), 1);
  std::atomic<int64_t> requests{0};
  testsupport::RecordingServer relay;
  const std::string upstream = (*stack)->ServiceURL();
  relay.Respond([&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    auto got = testsupport::ForwardTo(upstream, req, false);
    if (!got) {
      res.status = 502;
      return;
    }
    res.status = got->status;
    res.set_content(got->body, "application/json");
  });
  vrelid::Keypair team = vrelid::GenerateKeypair().value();
  Member amy = member(upstream + "/api", team, "amy");
  Member bob = member(relay.URL() + "/api", team, "bob");
  // Bob's key is published, and its private key is not in this worktree.
  if (!publishKey(amy, true) || !publishKey(bob, false)) {
    state.SkipWithError("publishing the keys failed");
    return;
  }
  const base::Context ctx = base::Context::Background();
  for (int i = 0; i < sessions; ++i) {
    chat::SendOptions opts;
    opts.new_conversation = true;
    opts.e2ee = true;
    auto sent =
        chat::Send(ctx, *amy.client, "amy", {"bob"}, fmt::format("sealed {}", i), 0, opts, nullptr);
    if (!sent) {
      state.SkipWithError(sent.error().Message().c_str());
      return;
    }
  }

  int64_t first_look = 0, idle_minute = 0;
  for (auto _ : state) {
    auto handover = *vrelcli::RunHandover::Open("");
    vrelcli::RunReading reading{
        .working_dir = "", .logs_dir = "", .log_name = "", .handover = handover};
    telvo::Client& client = *bob.client;
    vrelcli::RunDispatcher d("", "", vrelcli::NewRunWakeValidator(client, "bob", reading),
                             vrelcli::NewRunMailAcker(client), handover,
                             [&client](const base::Context& c, std::string_view cursor) {
                               return vrelcli::ListRunBacklog(c, client, cursor);
                             });
    auto now = vrelcli::RunDispatcher::Clock::now();
    d.SetClock([&now] { return now; });
    requests = 0;
    // The first look reads every session once.
    for (int i = 0; i < 10 * sessions + 10; ++i) {
      auto r = d.Next(ctx, false, std::nullopt);
      if (!r) break;
      if (!r->skip) d.RunFinished(ctx, true);
      if (!d.Pending()) break;
    }
    first_look = requests.load();
    requests = 0;
    // One idle minute, a decision each second as the loop's wait would make them.
    for (int s = 0; s < 60; ++s) {
      now += std::chrono::seconds(1);
      auto r = d.Next(ctx, false, std::nullopt);
      if (r && !r->skip) d.RunFinished(ctx, true);
    }
    idle_minute = requests.load();
  }
  state.counters["first_look_requests_per_session"] =
      static_cast<double>(first_look) / static_cast<double>(sessions);
  state.counters["idle_requests_per_minute"] = static_cast<double>(idle_minute);
  unsetenv(chat::kDeliveredIDsEnv);
}
BENCHMARK(BM_IdleRunnerBesideSessionsItCannotOpen)
    ->Apply([](benchmark::internal::Benchmark* b) { bench::Sizes(b, {300}, 10); })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
