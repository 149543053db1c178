// The gateway engine: tasks per second through the JSON-RPC endpoint to the mail bridge (the
// agent's reply is in the conversation at the first read, so each task completes), against a
// floor of the JSON work the step cannot avoid; and the memory the task store keeps after
// 100,000 tasks have expired, against the memory before they were made.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <mutex>

#include "base/json.h"
#include "bench/floor.h"
#include "gateway/gateway.h"
#include "gateway/mail_bridge.h"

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
  const int kTasks = 100'000;
  a2a::Message m;
  m.message_id = "m1";
  m.role = "ROLE_USER";
  m.parts.push_back({"Is the build green?", "text/plain"});
  for (auto _ : state) {
    std::atomic<int64_t> secs{1'772'600'767};
    auto store = std::make_shared<gateway::TaskStore>(
        [&] { return base::SysTime(std::chrono::seconds(secs.load())); });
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

}  // namespace

BENCHMARK_MAIN();
