// `vrel chat open` of a conversation with 1,000 unread messages, as a process against vrel-stack
// on loopback, beside its floor: `vrel chat history` of the same 1,000 messages, which reads,
// verifies and prints the same messages but shows, logs and marks nothing. Opening costs
// reading plus one write to each log and one read mark, so it should cost about what the
// history costs, whatever the size of the logs it appends to.
//
// Each run refills the conversation (not timed), then times the open and the history, with the
// peak memory of each process. Goal in the release build: an open under 2 s and 100 MB.
// Runs: VREL_BENCH_RUNS (default 3); messages: VREL_BENCH_MESSAGES (default 1000). Command-line
// arguments are ignored, so that scripts/bench can pass Google Benchmark flags to every program.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "bench/stack_env.h"
#include "bench/timed_process.h"
#include "clientsetup/client.h"
#include "telvo/client.h"
#include "tests/e2e/stack_process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

e2e::StackProcess* g_stack = nullptr;  // stopped on the way out, also when a step fails

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "chat_open_bench: %s\n", what.c_str());
  if (g_stack != nullptr) g_stack->Stop();
  std::exit(1);
}

struct Measured {
  double ms = 0;
  double max_rss_mb = 0;
};

// Runs argv in `cwd` with `env`, output to `log`; its duration and peak memory.
Measured runProcess(const std::vector<std::string>& argv, const std::string& cwd,
                    std::vector<std::string> env, const std::string& log) {
  bench::TimedRun run = bench::RunTimed(argv, cwd, std::move(env), log);
  if (!run.error.empty()) die(run.error);
  return Measured{run.ms, run.max_rss_mb};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  int runs = 3;
  if (const char* r = std::getenv("VREL_BENCH_RUNS")) runs = std::max(1, std::atoi(r));
  int messages = 1000;
  if (const char* m = std::getenv("VREL_BENCH_MESSAGES")) messages = std::max(1, std::atoi(m));

  fs::path root = fs::temp_directory_path() / ("vrel-chat-open-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  std::string home = (root / "home").string(), alice = (root / "alice").string(),
              bob = (root / "bob").string(), log = (root / "out.log").string();
  for (const auto& d : {home, alice, bob}) fs::create_directories(d);

  auto stack = e2e::StackProcess::Start();
  if (!stack) die(stack.error().Message());
  g_stack = stack->get();
  const std::string service = (*stack)->ServiceURL();

  // This process acts as alice through the library, with the same state as her commands.
  std::vector<std::string> env = bench::StackEnvironment(home, **stack);

  const std::string vrel = VREL_BIN;
  runProcess({vrel, "init", "--alias", "alice", "--do-not-touch-agents-md"}, alice, env, log);
  runProcess({vrel, "init", "--alias", "bob", "--do-not-touch-agents-md"}, bob, env, log);
  auto alice_client = clientsetup::ResolveCertificateClient(alice, service, "default:local");
  if (!alice_client) die("alice's client: " + alice_client.error().Message());
  if (!alice_client->has_value()) die("alice's client: no workspace in " + alice);
  telvo::Client& a = **alice_client;
  base::Context ctx = base::Context::Background();

  std::string session;
  auto refill = [&] {
    for (int i = 0; i < messages; ++i) {
      std::string body = "message " + std::to_string(i) + " " + std::string(200, 'x');
      if (session.empty()) {
        telvo::ChatCreateSessionRequest create;
        create.to_aliases = {"bob"};
        create.message = body;
        auto created = a.ChatCreateSession(ctx, &create);
        if (!created) die("create session: " + created.error().Message());
        session = created->session_id;
        continue;
      }
      telvo::ChatSendMessageRequest req;
      req.body = body;
      auto sent = a.ChatSendMessage(ctx, session, &req);
      if (!sent) die("send: " + sent.error().Message());
    }
  };

  std::vector<double> open_ms, open_mb, history_ms, history_mb;
  for (int run = 0; run < runs; ++run) {
    refill();
    Measured open = runProcess({vrel, "chat", "open", "alice"}, bob, env, log);
    Measured history = runProcess({vrel, "chat", "history", "alice"}, bob, env, log);
    open_ms.push_back(open.ms);
    open_mb.push_back(open.max_rss_mb);
    history_ms.push_back(history.ms);
    history_mb.push_back(history.max_rss_mb);
  }
  g_stack->Stop();
  std::error_code ignored;
  fs::remove_all(root, ignored);

  double o = median(open_ms), h = median(history_ms);
  std::string title = "command (" + std::to_string(messages) + " messages)";
  std::printf("%-34s %10s %10s\n", title.c_str(), "median ms", "peak MB");
  std::printf("%-34s %10.0f %10.1f\n", "vrel chat open (unread)", o, median(open_mb));
  std::printf("%-34s %10.0f %10.1f\n", "floor: vrel chat history", h, median(history_mb));
  std::printf("ratio open/history: %.2f; goal (release build): open under 2000 ms and 100 MB%s\n",
              h > 0 ? o / h : 0.0,
              o < 2000 && median(open_mb) < 100 ? "" : " - NOT MET in this build");
  return 0;
}
