// The memory the gateway's task store holds when it is full under its default bounds (10,000
// tasks, 128 MiB as counted), its tasks answered: the heap in use and the resident size it adds,
// beside the bytes the store counts. The resident size 1,000 tasks sent through the JSON-RPC
// endpoint add, beside what the store counts for them: what a request copies on its way (body,
// JSON tree, message, mail) must not stay behind. And beside it, what that memory costs in time:
// GetTask of large tasks (64 KiB to 1 MiB) over HTTP from the gateway's engine and server with
// the program's allocator settings, against the same server with the allocator's defaults.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench/floor.h"
#include "bench/scale.h"
#include "cmd/telvo-a2a-gw/http_server.h"
#include "gateway/gateway.h"
#include "gateway/mail_bridge.h"
#include "gateway/memory.h"
#include "gateway/task_store.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

size_t heapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

// Resident memory of this process, in bytes.
double residentBytes() {
  std::ifstream in("/proc/self/statm");
  double pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// A store with the default bounds, filled by callers with credentials (who may use all of it)
// with questions of the first argument's size (in bytes) until each is refused, then every task
// answered with a text of the second argument's size. An answer needs room as a new task does
// (the caller's own finished tasks, or those of whoever holds the most while the caller is below
// its share); one that gets none is not kept and its task fails. The counters give the tasks
// held and those answered, the answers not kept, the bytes counted, the heap in use and the
// resident size it adds; the run is an error if the counted bytes pass the bound.
void BM_MemoryOfAFullStore(benchmark::State& state) {
  const size_t question_bytes = static_cast<size_t>(state.range(0));
  const size_t answer_bytes = static_cast<size_t>(state.range(1));
  a2a::Message m;
  m.message_id = "m1";
  m.role = "ROLE_USER";
  m.parts.push_back({std::string(question_bytes, 'q'), "text/plain"});
  for (auto _ : state) {
    auto store = std::make_shared<gateway::TaskStore>();
    size_t before = heapInUse();
    double rss_before = residentBytes();
    std::vector<std::pair<std::string, std::string>> ids;  // task and caller
    for (int caller = 0; caller < 100; ++caller) {
      std::string who = "auth:caller" + std::to_string(caller);
      gateway::TaskStore::CallerQuota quota{who, gateway::kDefaultCallerStoreLimits, false};
      for (;;) {
        auto r = store->Create("bob", who, "req", 1h, m, 0, quota);
        if (!r || !r->record) break;
        ids.emplace_back(r->record->task.id, who);
      }
    }
    std::string answer(answer_bytes, 'a');
    int64_t answered = 0, dropped = 0;
    for (const auto& [id, who] : ids) {
      auto r = store->ApplyReply(id, "", "completed", answer, {});
      if (r && r->applied) (r->dropped ? dropped : answered) += 1;
    }
    size_t full = heapInUse();
    gateway::TaskStore::Usage used = store->Used();
    // Answers kept may have made room for later ones: what the store still holds.
    int64_t held_answered = 0;
    for (const auto& [id, who] : ids) {
      auto t = store->GetVisible("bob", who, "", id);
      if (t && t->task.status.state == gateway::kStateCompleted) ++held_answered;
    }
    state.counters["tasks"] = static_cast<double>(used.tasks);
    state.counters["answered_held"] = static_cast<double>(held_answered);
    state.counters["answers_kept"] = static_cast<double>(answered);
    state.counters["answers_not_kept"] = static_cast<double>(dropped);
    state.counters["counted_MiB"] = static_cast<double>(used.bytes) / (1 << 20);
    state.counters["heap_MiB"] = static_cast<double>(full - before) / (1 << 20);
    state.counters["rss_added_MiB"] = (residentBytes() - rss_before) / (1 << 20);
    if (used.bytes > gateway::kDefaultStoreLimits.max_bytes) {
      state.SkipWithError("the store counts more than its bound");
    }
  }
}
// A tiny run fills the store with its fewest tasks (the largest), one case of each below.
BENCHMARK(BM_MemoryOfAFullStore)
    ->Apply([](benchmark::internal::Benchmark* b) {
      if (bench::Tiny()) {
        b->Args({64 << 10, 64 << 10});
        return;
      }
      b->Args({16, 16})->Args({6 << 10, 6 << 10})->Args({64 << 10, 64 << 10})->Args({16, 64 << 10});
    })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A bridge that makes each task's mail as the mail bridge does, and the request that would
// carry it, and drops both: the copies a send makes on its way.
class MailingBridge : public gateway::Bridge {
 public:
  base::Result<void> SendTask(const base::Context&, const gateway::BridgeTask& t) override {
    auto body = gateway::FormatA2ATaskMessage(t.task_id, t.context_id, t.route_id, t.address,
                                              "gw@example.test", t.caller_scope, "submitted",
                                              t.request_id, t.text);
    if (!body) return base::Fail(body.error().Message());
    nlohmann::json req;
    req["to"] = t.address;
    req["body"] = *body;
    req["conversation_id"] = t.task_id;
    std::string wire = req.dump();
    benchmark::DoNotOptimize(wire.data());
    return {};
  }
  base::Result<void> CancelTask(const base::Context&, const gateway::BridgeCancel&) override {
    return {};
  }
};

// Long enough for the allocator's trimming to have looked twice.
constexpr auto kAtRest = 2 * gateway::kAllocatorTrimPeriod + std::chrono::milliseconds(300);

// Tasks (as many as the first argument) with a text of the second argument's size (in bytes),
// sent with returnImmediately by eight threads at once (as the server's threads would) through the
// JSON-RPC endpoint, with the program's allocator settings. The counters give the bytes the store
// counts, the resident size the run added once the process is at rest, and their ratio (at most
// 2: what the store counts is what the tasks hold), and the resident size added as the last send
// is answered (what the heaps hold free until they are trimmed).
void BM_ResidentSizeOfSentTasks(benchmark::State& state) {
  gateway::TuneAllocator();
  const int tasks = static_cast<int>(state.range(0));
  const size_t text_bytes = static_cast<size_t>(state.range(1));
  constexpr int kThreads = 8;
  for (auto _ : state) {
    gateway::Route r;
    r.route_id = "bob";
    r.address = "example.test/bob";
    r.response_timeout = std::chrono::hours(1);
    r.auth.mode = "bearer";
    r.auth.bearer_token = "secret";
    r.limits.rate_limit = "100000/s";
    r.limits.max_message_bytes = 1 << 20;
    r.limits.max_stored_tasks = 10'000;
    r.limits.max_stored_bytes = int64_t{128} << 20;
    r.card.name = "Bob";
    r.card.description = "Answers.";
    r.card.provider = {"Example", "https://example.test"};
    r.card.skills.push_back({"a", "A", "Answers", {"qa"}, {}, {}, {}, {}});
    gateway::Config cfg;
    cfg.host = "gw.example.test";
    cfg.routes = {r};
    cfg.bridge = std::make_shared<MailingBridge>();
    auto g = gateway::Gateway::New(nullptr, cfg);
    if (!g) {
      state.SkipWithError(g.error().Message().c_str());
      return;
    }
    // Both sizes are taken at rest, the allocator's trimming done.
    std::this_thread::sleep_for(kAtRest);
    double rss_before = residentBytes();
    std::atomic<int> next{0}, answered{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = next++; i < tasks; i = next++) {
          nlohmann::json params{{"message",
                                 {{"messageId", "m" + std::to_string(i)},
                                  {"role", "ROLE_USER"},
                                  {"parts", {{{"text", std::string(text_bytes, 'q')}}}}}},
                                {"configuration", {{"returnImmediately", true}}}};
          std::string body = nlohmann::json{
              {"jsonrpc", "2.0"},
              {"id", i},
              {"method", "SendMessage"},
              {"params", params}}.dump();
          gateway::Request req;
          req.method = "POST";
          req.path = "/a2a/agents/bob/rpc";
          req.headers.Set("Content-Type", "application/json");
          req.headers.Set("Authorization", "Bearer secret");
          auto shared = std::make_shared<std::string>(std::move(body));
          req.read_body = [shared](size_t limit) -> base::Result<std::string> {
            if (shared->size() > limit) shared->resize(limit + 1);
            return std::move(*shared);
          };
          gateway::Response resp = (*g)->Serve(req);
          // An answer that echoes a large text is streamed, not built in `body`.
          bool working = gateway::BodyText(resp).find("TASK_STATE_WORKING") != std::string::npos;
          (working ? answered : failed) += 1;
        }
      });
    }
    for (auto& t : threads) t.join();
    gateway::TaskStore::Usage used = (*g)->Tasks()->Used();
    state.counters["rss_added_busy_MiB"] = (residentBytes() - rss_before) / (1 << 20);
    std::this_thread::sleep_for(kAtRest);
    double added = residentBytes() - rss_before;
    state.counters["tasks"] = static_cast<double>(used.tasks);
    state.counters["not_working"] = static_cast<double>(failed.load());
    state.counters["counted_MiB"] = static_cast<double>(used.bytes) / (1 << 20);
    state.counters["rss_added_MiB"] = added / (1 << 20);
    state.counters["rss_per_counted"] = added / static_cast<double>(used.bytes);
    if (failed.load() != 0) state.SkipWithError("a send was not answered with a working task");
  }
}
BENCHMARK(BM_ResidentSizeOfSentTasks)
    ->Apply([](benchmark::internal::Benchmark* b) {
      if (bench::Tiny()) {
        b->Args({100, 2 << 10});
        return;
      }
      b->Args({1000, 16})
          ->Args({1000, 2 << 10})
          ->Args({1000, 32 << 10})
          ->Args({1000, 96 << 10})
          ->Args({20, 256 << 10});
    })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- large answers: the program's allocator settings against the defaults ----

gateway::Route largeRoute() {
  gateway::Route r;
  r.route_id = "bob";
  r.address = "example.test/bob";
  r.response_timeout = std::chrono::hours(1);
  r.limits.rate_limit = "1000000/s";
  r.limits.max_message_bytes = 2 << 20;
  r.card.name = "Bob";
  r.card.description = "Answers.";
  r.card.provider = {"Example", "https://example.test"};
  r.card.skills.push_back({"a", "A", "Answers", {"qa"}, {}, {}, {}, {}});
  return r;
}

// The child process: the gateway's engine behind its HTTP server, its mail made and dropped,
// with the program's allocator settings ("tuned") or the allocator's own ("default"). Serves
// until SIGTERM.
int serveLargeAnswers(std::string_view mode) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (mode == "tuned") gateway::TuneAllocator();
  gateway::Config cfg;
  cfg.host = "gw.example.test";
  cfg.routes = {largeRoute()};
  cfg.bridge = std::make_shared<MailingBridge>();
  auto g = gateway::Gateway::New(nullptr, cfg);
  if (!g) {
    std::fprintf(stderr, "%s\n", g.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<gateway::Gateway> gw = std::move(*g);
  gwprog::ServerHandlers h;
  h.body_limit = [gw](std::string_view method, std::string_view path) {
    return gw->BodyLimit(method, path);
  };
  h.serve = [gw](gateway::Request req, std::function<void(gateway::Response)> done) {
    gw->ServeAsync(std::move(req), std::move(done));
  };
  int code = gwprog::ServeHTTP("127.0.0.1:0", gwprog::ServerSettings{}, std::move(h));
  std::fflush(stdout);
  _exit(code);
}

// One server child, started from this program's own file, stopped with the benchmark.
class ServerChild {
 public:
  explicit ServerChild(const std::string& mode) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string self = "/proc/self/exe", env_mode = "GW_STORE_BENCH_SERVE=" + mode;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(env_mode.data());
    envp.push_back(nullptr);
    char* argv[] = {self.data(), nullptr};
    if (posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    while (pid_ != 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (auto colon = line.rfind(':'); colon != std::string::npos) {
      port_ = std::atoi(line.c_str() + colon + 1);
    }
  }
  ~ServerChild() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;
  int Port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

// A kept-alive HTTP/1.1 connection that sends a request and reads its whole answer.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The answer's body; empty when the connection failed.
  std::string Exchange(const std::string& request) {
    for (size_t off = 0; ok_ && off < request.size();) {
      ssize_t n = ::send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) ok_ = false;
      off += n > 0 ? static_cast<size_t>(n) : 0;
    }
    size_t end;
    while (ok_ && (end = buf_.find("\r\n\r\n")) == std::string::npos) readMore();
    if (!ok_) return "";
    size_t at = buf_.find("Content-Length: ");
    size_t length = at < end ? std::strtoul(buf_.c_str() + at + 16, nullptr, 10) : 0;
    while (ok_ && buf_.size() < end + 4 + length) readMore();
    if (!ok_) return "";
    std::string body = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length);
    return body;
  }

 private:
  void readMore() {
    char chunk[1 << 16];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ok_ = false;
      return;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

std::string httpPost(const std::string& body, const std::string& headers = "") {
  return "POST /a2a/agents/bob/rpc HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n" +
         headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A GetTask, on `client`, of a task made there with a message of `bytes` bytes of text; empty
// when the task could not be made.
std::string largeGetTask(Client& client, size_t bytes, const std::string& message_id) {
  nlohmann::json params{{"message",
                         {{"messageId", message_id},
                          {"role", "ROLE_USER"},
                          {"parts", {{{"text", std::string(bytes, 'q')}}}}}},
                        {"configuration", {{"returnImmediately", true}}}};
  std::string sent = client.Exchange(httpPost(
      nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "SendMessage"}, {"params", params}}
          .dump()));
  auto doc = nlohmann::json::parse(sent, nullptr, false);
  if (!doc.is_object() || !doc.contains("result")) return "";
  const auto& task = doc["result"]["task"];
  return httpPost(
      nlohmann::json{
          {"jsonrpc", "2.0"}, {"id", 2}, {"method", "GetTask"}, {"params", {{"id", task["id"]}}}}
          .dump(),
      "X-A2A-Task-Token: " + task["metadata"]["task_bearer_token"].get<std::string>() + "\r\n");
}

// Each of `clients` sends `request` once, all at the same time.
void exchangeAtOnce(std::vector<std::unique_ptr<Client>>& clients, const std::string& request,
                    size_t* answered) {
  std::vector<std::thread> threads;
  std::atomic<size_t> least{SIZE_MAX};
  for (auto& c : clients) {
    threads.emplace_back([&, client = c.get()] {
      size_t n = client->Exchange(request).size();
      for (size_t cur = least.load(); n < cur && !least.compare_exchange_weak(cur, n);) {
      }
    });
  }
  for (auto& t : threads) t.join();
  *answered = least.load();
}

// GetTask of a task with a message of the first argument's size (in bytes), on as many
// connections at once as the second argument, from the gateway's engine behind its HTTP server
// in a process of its own with the program's allocator settings; its floor is the same calls to
// the same server with the allocator's defaults, timed alternately with it. The ratio is what
// giving large blocks back at once costs: an answer of 1 MiB or more is mapped and unmapped on
// every call, where the defaults keep reusing the same room of a heap.
void BM_LargeAnswers(benchmark::State& state) {
  static ServerChild tuned("tuned"), plain("default");
  if (tuned.Port() == 0 || plain.Port() == 0) {
    state.SkipWithError("a server did not start");
    return;
  }
  const size_t bytes = static_cast<size_t>(state.range(0));
  const int connections = static_cast<int>(state.range(1));
  std::vector<std::unique_ptr<Client>> to_tuned, to_plain;
  for (int i = 0; i < connections; ++i) {
    to_tuned.push_back(std::make_unique<Client>(tuned.Port()));
    to_plain.push_back(std::make_unique<Client>(plain.Port()));
  }
  std::string id = "large-" + std::to_string(bytes) + "-" + std::to_string(connections);
  std::string get_tuned = largeGetTask(*to_tuned[0], bytes, id);
  std::string get_plain = largeGetTask(*to_plain[0], bytes, id);
  if (get_tuned.empty() || get_plain.empty()) {
    state.SkipWithError("a large task could not be made");
    return;
  }
  size_t answered = 0, floor_answered = 0;
  floorbench::RunAgainstFloor(
      state, [&] { exchangeAtOnce(to_tuned, get_tuned, &answered); },
      [&] { exchangeAtOnce(to_plain, get_plain, &floor_answered); });
  state.counters["answer_KiB"] = static_cast<double>(answered) / 1024;
  if (answered < bytes || floor_answered < bytes) state.SkipWithError("an answer was cut short");
}
BENCHMARK(BM_LargeAnswers)
    ->Apply([](benchmark::internal::Benchmark* b) {
      if (bench::Tiny()) {
        b->Args({64 << 10, 1});
        return;
      }
      b->ArgsProduct({{64 << 10, 256 << 10, 1 << 20}, {1, 16}});
    })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const char* mode = std::getenv("GW_STORE_BENCH_SERVE"); mode != nullptr) {
    return serveLargeAnswers(mode);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}