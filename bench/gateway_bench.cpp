// The gateway engine: tasks per second through the JSON-RPC endpoint to the mail bridge (the
// agent's reply is in the conversation at the first read, so each task completes), against a
// floor of the JSON work the step cannot avoid; the memory the task store keeps after 100,000
// tasks have expired, against the memory before they were made; and open tasks at rest against
// the loopback stack: the CPU the gateway and the stack spend while N mailed tasks wait for an
// agent that does not answer (GATEWAY_BENCH_OPEN_TASKS, default 3000; GATEWAY_BENCH_IDLE_SECONDS,
// default 10), and how soon a reply is seen after that.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "bench/floor.h"
#include "bench/scale.h"
#include "gateway/gateway.h"
#include "gateway/mail_bridge.h"
#include "gateway/service_transport.h"
#include "telvo/client.h"
#include "tests/e2e/stack_process.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/team_certificate.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The agent answers every task mail at once: the conversation read after the send holds the
// mail and the agent's reply.
class AnsweringMail : public gateway::MailTransport {
 public:
  base::Result<telvo::InboxResponse> MailConversation(const base::Context&,
                                                      std::string_view conversation_id,
                                                      int) override {
    std::lock_guard l(mu_);
    telvo::InboxResponse out;
    auto it = replies_.find(std::string(conversation_id));
    if (it != replies_.end()) out.messages.push_back(it->second);
    return out;
  }
  base::Result<telvo::SendMessageResponse> SendMessage(
      const base::Context& ctx, const telvo::SendMessageRequest& req) override {
    return SendMessageByIdentity(ctx, req);
  }
  base::Result<telvo::SendMessageResponse> SendMessageByIdentity(
      const base::Context&, const telvo::SendMessageRequest& req) override {
    std::string task_id = req.subject.substr(std::string("A2A task ").size());
    std::lock_guard l(mu_);
    std::string n = std::to_string(++next_);
    telvo::InboxMessage reply;
    reply.message_id = "r" + n;
    reply.conversation_id = "c" + n;
    reply.from_address = "example.org/bob";
    reply.verification_status = "verified";
    reply.body = "```a2a-reply\n{\"task_id\":\"" + task_id +
                 "\",\"state\":\"completed\",\"text\":\"done\"}\n```";
    replies_[reply.conversation_id] = reply;
    return telvo::SendMessageResponse{"m" + n, "c" + n, "delivered", ""};
  }

 private:
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, telvo::InboxMessage> replies_;
};

gateway::Route benchRoute() {
  gateway::Route r;
  r.route_id = "bob";
  r.address = "example.org/bob";
  r.card.name = "Bob";
  r.card.description = "Answers.";
  r.card.provider = {"Example", "https://example.org"};
  r.card.skills.push_back({"answer", "Answer", "Answers", {"qa"}, {}, {}, {}, {}});
  r.limits.rate_limit = "1000000/s";  // one client drives it: past the default rate of sends
  return r;
}

const std::string kBody =
    R"({"jsonrpc":"2.0","id":1,"method":"SendMessage","params":{"message":{"messageId":"m1",)"
    R"("role":"ROLE_USER","parts":[{"text":"Is the build green?"}]}}})";

void BM_SendMessageToCompletion(benchmark::State& state) {
  gateway::MailBridgeConfig bc;
  bc.client = std::make_shared<AnsweringMail>();
  bc.poll_interval = 1ms;
  auto bridge = *gateway::MailBridge::New(bc);
  gateway::Config cfg;
  cfg.host = "gw.example.org";
  cfg.routes = {benchRoute()};
  cfg.bridge = bridge;
  auto gw = *gateway::Gateway::New(nullptr, cfg);
  bridge->SetReplyApplier(gw);
  gateway::Request req;
  req.method = "POST";
  req.path = "/a2a/agents/bob/rpc";
  req.headers.Set("Content-Type", "application/json");
  req.read_body = [](size_t) -> base::Result<std::string> { return kBody; };
  std::string task_text;
  {
    auto warm = gw->Serve(req);
    task_text = json::parse(warm.body)["result"].dump();
    if (warm.body.find("TASK_STATE_COMPLETED") == std::string::npos) {
      state.SkipWithError(warm.body.c_str());
      return;
    }
  }
  floorbench::RunAgainstFloor(
      state,
      [&] {
        auto r = gw->Serve(req);
        benchmark::DoNotOptimize(r.body);
      },
      // The floor: decode the request, draw the task's id and token, write the answer.
      [&] {
        auto parsed = json::parse(kBody);
        benchmark::DoNotOptimize(parsed);
        auto id = gateway::NewUUIDv4();
        auto token = gateway::RandomHex(32);
        benchmark::DoNotOptimize(id);
        benchmark::DoNotOptimize(token);
        std::string out = json::parse(task_text).dump();
        benchmark::DoNotOptimize(out);
      });
  state.counters["tasks_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  bridge->Stop();
}
BENCHMARK(BM_SendMessageToCompletion)->UseManualTime()->Unit(benchmark::kMicrosecond);

size_t heapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

void BM_MemoryAfterExpiredTasks(benchmark::State& state) {
  const int kTasks = bench::Tiny() ? 1'000 : 100'000;
  a2a::Message m;
  m.message_id = "m1";
  m.role = "ROLE_USER";
  m.parts.push_back({"Is the build green?", "text/plain"});
  for (auto _ : state) {
    std::atomic<int64_t> secs{1'772'600'767};
    // No store limits: the case measures what a record costs, past the default bounds.
    auto store = std::make_shared<gateway::TaskStore>(
        [&] { return base::SysTime(std::chrono::seconds(secs.load())); }, gateway::StoreLimits{});
    size_t before = heapInUse();
    for (int i = 0; i < kTasks; ++i) {
      auto r = store->Create("bob", "auth:x", "req", 60s, m);
      benchmark::DoNotOptimize(r);
    }
    size_t full = heapInUse();
    secs += 61;
    benchmark::DoNotOptimize(store->Size());
    size_t after = heapInUse();
    state.counters["bytes_per_live_task"] = static_cast<double>(full - before) / kTasks;
    state.counters["retained_bytes_after_expiry"] =
        static_cast<double>(after > before ? after - before : 0);
    state.counters["tasks_left"] = static_cast<double>(store->Size());
  }
}
BENCHMARK(BM_MemoryAfterExpiredTasks)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- open tasks at rest, against the loopback stack ----

std::unique_ptr<telvo::Client> member(const std::string& url, const vrelid::Keypair& team,
                                      const std::string& alias) {
  auto key = vrelid::GenerateKeypair().value();
  std::string address = "example.com/" + alias;
  auto cert = vrelid::SignTeamCertificate(team.private_key, "core:example.com",
                                          vrelid::ComputeDIDKey(key.public_key), "", address, alias,
                                          "local", "")
                  .value();
  auto c = telvo::Client::NewWithCertificate(url, key.private_key, &cert).value();
  auto out = std::make_unique<telvo::Client>(std::move(c));
  (*out)->SetAddress(address);
  (void)(*out)->Heartbeat(base::Context::Background());  // announces the agent to the stack
  return out;
}

// CPU seconds a process has used (user and system), from /proc.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// N tasks mailed to an agent who does not answer (GATEWAY_BENCH_OPEN_TASKS, default 3000), then
// ten seconds in which nothing arrives: the CPU the gateway and the stack use for the polling,
// as a share of one core, and the reads made. The poll interval is the one every task has after
// its first minute (5 s; the first minute reads every 500 ms). Then the agent answers one task:
// the time until the gateway has applied it.
void BM_IdleOpenTasks(benchmark::State& state) {
  int n = 3000;
  if (const char* v = std::getenv("GATEWAY_BENCH_OPEN_TASKS")) n = std::max(1, std::atoi(v));
  auto stack = e2e::StackProcess::Start();
  if (!stack) {
    state.SkipWithError(stack.error().Message().c_str());
    return;
  }
  const std::string url = (*stack)->ServiceURL() + "/api";
  vrelid::Keypair team = vrelid::GenerateKeypair().value();
  auto gw_client = member(url, team, "gw");
  auto bob = member(url, team, "bob");

  gateway::MailBridgeConfig bc;
  bc.client = std::make_shared<gateway::ServiceMailTransport>(*gw_client);
  bc.use_identity_auth = false;
  bc.poll_interval = 5s;
  bc.allow_unverified_local_reply = true;
  auto bridge = *gateway::MailBridge::New(bc);
  gateway::Config cfg;
  cfg.host = "gw.example.org";
  gateway::Route r = benchRoute();
  r.address = "example.com/bob";
  cfg.routes = {r};
  cfg.bridge = bridge;
  auto gw = *gateway::Gateway::New(nullptr, cfg);
  bridge->SetReplyApplier(gw);

  gateway::Request req;
  req.method = "POST";
  req.path = "/a2a/agents/bob/rpc";
  req.headers.Set("Content-Type", "application/json");
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"SendMessage","params":{"message":{"messageId":"m1",)"
      R"("role":"ROLE_USER","parts":[{"text":"Is the build green?"}]},)"
      R"("configuration":{"returnImmediately":true}}})";
  req.read_body = [&](size_t) -> base::Result<std::string> { return body; };
  std::string last_id, last_token;
  for (int i = 0; i < n; ++i) {
    auto resp = json::parse(gw->Serve(req).body);
    if (!resp.contains("result")) {
      state.SkipWithError(resp.dump().c_str());
      return;
    }
    last_id = resp["result"]["task"]["id"];
    last_token = resp["result"]["task"]["metadata"]["task_bearer_token"];
  }
  // Let the first reads of the last tasks pass.
  std::this_thread::sleep_for(bench::Tiny() ? 100ms : 6s);
  int idle_s = 10;
  if (const char* v = std::getenv("GATEWAY_BENCH_IDLE_SECONDS")) idle_s = std::max(1, std::atoi(v));
  for (auto _ : state) {
    double gw0 = cpuSeconds(::getpid()), st0 = cpuSeconds((*stack)->Pid());
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["gateway_core_pct"] = 100 * (cpuSeconds(::getpid()) - gw0) / secs;
    state.counters["stack_core_pct"] = 100 * (cpuSeconds((*stack)->Pid()) - st0) / secs;
  }
  state.counters["open_tasks"] = bridge->Pollers();

  // The agent answers the last task in its conversation.
  std::string conv;
  auto inbox = bob->Inbox(base::Context::Background(), false, 1, "");
  if (inbox && !inbox->messages.empty()) conv = inbox->messages.back().conversation_id;
  telvo::SendMessageRequest reply;
  reply.conversation_id = conv;
  reply.to_address = "example.com/gw";
  reply.subject = "re";
  reply.body = "```a2a-reply\n{\"task_id\":\"" + last_id +
               "\",\"state\":\"completed\",\"text\":\"yes\"}\n```";
  auto sent_at = std::chrono::steady_clock::now();
  auto posted = bob->SendMessage(base::Context::Background(), &reply);
  double latency = -1;
  if (posted) {
    gateway::Request get;
    get.method = "POST";
    get.path = req.path;
    get.headers = req.headers;
    get.headers.Set("X-A2A-Task-Token", last_token);
    std::string q =
        R"({"jsonrpc":"2.0","id":2,"method":"GetTask","params":{"id":")" + last_id + R"("}})";
    get.read_body = [&](size_t) -> base::Result<std::string> { return q; };
    while (std::chrono::steady_clock::now() - sent_at < 30s) {
      if (gw->Serve(get).body.find("TASK_STATE_COMPLETED") != std::string::npos) {
        latency =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent_at)
                .count();
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  state.counters["reply_seen_after_ms"] = latency;
  gw->BeginShutdown();
  bridge->Stop();
  (*stack)->Stop();
}
BENCHMARK(BM_IdleOpenTasks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
