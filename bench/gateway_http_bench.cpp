// telvo-a2a-gw over loopback HTTP, as A2A clients reach it, against vrel-stack: the program as
// built, started as a user starts it, each case beside its floor measured in the same run.
//
//   card GET, GetTask, non-blocking SendMessage at 1, 16 and 64 connections (keep-alive, one
//   request at a time per connection): requests/s, p50, p99.
//   large          GetTask of tasks with a message of 64 KiB, 256 KiB and 1 MiB, at 1 and 16
//                  connections.
//   HTTP floor     the same HTTP server (the gateway's own, in a child process) answering a
//                  fixed response of the same size to the same request: what the HTTP layer
//                  costs, nothing of the engine.
//   mail floor     (SendMessage) the signed mail post alone, through the gateway's own mail
//                  client, from this process: the one network call a send cannot avoid.
//   idle           N tasks open (bob never answers): the gateway's and the stack's CPU over
//                  ten seconds.
//   connections    10,000 idle kept-alive connections: the gateway's threads and resident
//                  memory.
//   hostile        1,000 connections each holding half of a 256 KiB body; 4,000 each holding
//                  65,000 bytes of a 65,536-byte body; 4,000 each holding an unfinished 60 KB
//                  head; 64 connections each sending a 768 KiB array of empty objects (a parse
//                  thirty times its bytes), from 1 and from 16 addresses; then 100 whole 256 KiB
//                  calls without the route's token: the gateway's resident memory.
//   bodies         from 8 addresses at once, 16 whole bodies of each costly shape (numbers, one
//                  long string, empty objects, deep nesting) on every route, each up to its
//                  limit (1, 2, 16 and 64 MiB): the gateway's resident memory and its answers.
//   pipeline       4,000 connections each pipelining 20 GetTask calls for a task with a 1 MB
//                  message and never reading an answer: the gateway's resident memory (the
//                  answers count against the connection budget; those that do not fit are
//                  refused busy); then 256 connections from 1, 3 and 16 addresses each
//                  pipelining 3 GetTask calls whose answers are 6 MB once escaped.
//   (hostile and pipeline phases each report the bytes the clients sent beside the gateway's
//   resident memory: the highest seen, where it settles, and five seconds after the clients
//   went, what a burst leaves resident.)
//   flood          150 unauthenticated SendMessage calls of 1 MB with returnImmediately, from
//                  one address: the gateway's resident memory and the calls refused for the
//                  caller's stored-task limit.
//   limited        a second gateway under a 300 MB address-space limit (as `prlimit --as` sets
//                  it): two connections at a time, three times, each posting a 1,040,000-byte
//                  object of empty arrays, then 32 SendMessage calls of 1 MiB from four
//                  addresses: its answers, the address space it reserved at its peak (VmPeak),
//                  and whether it lives to serve its card.
//
// Settings: GW_BENCH_SECONDS (per measurement, default 3), GW_BENCH_IDLE_TASKS (default 3000),
// GW_BENCH_IDLE_SETTLE (seconds between the last task made and the idle measurement, default
// 2; polls slow down after a task's first minute), GW_BENCH_IDLE_CONNECTIONS (default 10000),
// GW_BENCH_NO_AUDIT (set: no audit log), GW_BENCH_CASES (a comma list of card, gettask,
// large, send, idle, connections, hostile, bodies, pipeline, flood, limited; default all),
// GW_BENCH_HOSTILE_CONNECTIONS (default 1000), GW_BENCH_PIPELINE_CONNECTIONS (default 4000),
// GW_BENCH_FLOOD_CALLS (default 150), GW_BENCH_HOSTILE_MANY (connections of small bodies and of
// unfinished heads, default 4000), GW_BENCH_GATEWAY (the gateway program to run instead of the one
// built beside this bench), GW_BENCH_BEFORE (an earlier build of the program, run beside it on the
// same stack: its card, GetTask and SendMessage rows and idle cost in the same run),
// GW_BENCH_POLL_INTERVAL (the gateways' poll_interval setting). Command-line arguments are ignored,
// so that scripts/bench can pass Google Benchmark flags to every program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench/scale.h"
#include "cmd/telvo-a2a-gw/http_server.h"
#include "cmd/telvo-a2a-gw/workspace_transport.h"
#include "gateway/mail_bridge.h"
#include "tests/e2e/stack_process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace fs = std::filesystem;

std::vector<pid_t> g_children;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "gateway_http_bench: %s\n", what.c_str());
  for (pid_t p : g_children) ::kill(p, SIGKILL);
  std::exit(1);
}

bool wanted(const char* name) {
  const char* v = std::getenv("GW_BENCH_CASES");
  if (v == nullptr || *v == '\0') return true;
  std::string list = std::string(",") + v + ",";
  return list.find(std::string(",") + name + ",") != std::string::npos;
}

// Waits a measurement's fixed window: `seconds`, or a tenth of a second in a tiny run (CI's run
// of every benchmark once, whose figures mean nothing).
void window(int seconds) {
  if (bench::Tiny()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// ---- the floor server: the gateway's HTTP server answering "/n/<size>" with <size> bytes ----

// Forked before this process starts any thread; reports its port on `ready_fd`.
pid_t startFloorServer(int* port) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    gwprog::ServerHandlers h;
    h.body_limit = [](std::string_view, std::string_view) { return size_t{1} << 20; };
    h.serve = [](gateway::Request req, std::function<void(gateway::Response)> done) {
      if (req.read_body) (void)req.read_body(1 << 20);
      size_t n = req.path.starts_with("/n/") ? std::strtoul(req.path.c_str() + 3, nullptr, 10) : 0;
      gateway::Response res;
      res.headers.Set("Content-Type", "application/json");
      res.body.assign(n, ' ');
      done(std::move(res));
    };
    int code = gwprog::ServeHTTP("127.0.0.1:0", gwprog::ServerSettings{}, std::move(h));
    std::fflush(stdout);
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  auto colon = line.rfind(':');
  if (colon == std::string::npos) die("floor server: no ready line: " + line);
  *port = std::atoi(line.c_str() + colon + 1);
  return pid;
}

// ---- processes ----

struct Env {
  std::vector<std::string> vars;
  std::vector<char*> Pointers() {
    std::vector<char*> out;
    for (auto& v : vars) out.push_back(v.data());
    out.push_back(nullptr);
    return out;
  }
};

pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, Env& env,
            const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> args = argv;
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  auto envp = env.Pointers();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void run(const std::vector<std::string>& argv, const std::string& cwd, Env& env,
         const std::string& log) {
  pid_t pid = spawn(argv, cwd, env, log, log + ".err");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(argv[0] + " " + argv[1] + " failed: " + slurp(log) + slurp(log + ".err"));
  }
}

// CPU seconds (user + system) a process has used so far.
double cpuSeconds(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// ---- the client ----

class Conn {
 public:
  // `source`: the client's address, one of 127/8 (by default the kernel's choice).
  explicit Conn(int port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      die(std::string("connect: ") + std::strerror(errno));
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One exchange; the response body, or die.
  std::string Exchange(const std::string& request, int* status = nullptr) {
    for (size_t off = 0; off < request.size();) {
      ssize_t n = ::send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) die("send failed");
      off += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) readMore();
    size_t length = 0;
    std::string head = buf_.substr(0, head_end);
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto at = head.find("content-length:"); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    }
    while (buf_.size() < head_end + 4 + length) readMore();
    if (status != nullptr) *status = std::atoi(buf_.c_str() + 9);
    std::string body = buf_.substr(head_end + 4, length);
    buf_.erase(0, head_end + 4 + length);
    return body;
  }

 private:
  void readMore() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) die("connection closed by the server");
    buf_.append(chunk, static_cast<size_t>(n));
  }
  int fd_;
  std::string buf_;
};

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
}
std::string post(const std::string& path, const std::string& body,
                 const std::string& headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n" +
         headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Result {
  double rps = 0, p50_ms = 0, p99_ms = 0;
  long errors = 0;
};

// `conns` connections, each sending requests made by `make(connection, i)` one after another
// for `seconds`.
Result load(int port, int conns, double seconds,
            const std::function<std::string(int, long)>& make) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(conns));
  std::atomic<long> errors{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  Clock::time_point end;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      Conn conn(port);
      ready++;
      while (!go) std::this_thread::yield();
      auto& mine = lat[static_cast<size_t>(c)];
      for (long i = 0; Clock::now() < end; ++i) {
        std::string req = make(c, i);
        auto t0 = Clock::now();
        int status = 0;
        conn.Exchange(req, &status);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (status != 200) errors++;
      }
    });
  }
  while (ready < conns) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& t : threads) t.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.errors = errors;
  if (all.empty()) return r;
  r.rps = static_cast<double>(all.size()) / took;
  r.p50_ms = all[all.size() / 2];
  r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

void printHeader() {
  std::printf("%-22s %5s | %10s %8s %8s | %10s %8s %8s | %7s %s\n", "case", "conns", "req/s",
              "p50 ms", "p99 ms", "floor/s", "p50 ms", "p99 ms", "ratio", "errors");
}
void printRow(const std::string& name, int conns, const Result& r, const Result& f) {
  std::printf("%-22s %5d | %10.0f %8.3f %8.3f | %10.0f %8.3f %8.3f | %7.2f %ld\n", name.c_str(),
              conns, r.rps, r.p50_ms, r.p99_ms, f.rps, f.p50_ms, f.p99_ms,
              r.rps > 0 ? f.rps / r.rps : 0.0, r.errors + f.errors);
  std::fflush(stdout);
}

// Finds a member anywhere in a JSON document.
std::string findString(const json& j, const std::string& key) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == key && it->is_string()) return it->get<std::string>();
      if (auto s = findString(*it, key); !s.empty()) return s;
    }
  } else if (j.is_array()) {
    for (const auto& e : j) {
      if (auto s = findString(e, key); !s.empty()) return s;
    }
  }
  return "";
}

// Everything the cases share: the floor server, the stack, the two workspaces and the gateway.
struct Setup {
  int floor_port = 0;
  pid_t floor_pid = 0;
  double seconds = 3;
  fs::path root;
  std::string home, gw_dir, bob_dir, log;
  std::unique_ptr<e2e::StackProcess> stack;
  Env env;
  pid_t gw_pid = 0;
  int port = 0;
  // GW_BENCH_BEFORE: an earlier build run beside this one on the same stack, its sends and idle
  // cost measured in the same run.
  pid_t before_pid = 0;
  int before_port = 0;
  const std::string rpc = "/a2a/agents/bob/rpc";
  // Sizes of the real answers, for the floor's, and the texts of a GetTask.
  size_t card_size = 0, task_size = 0, send_size = 0;
  std::string get_task_body, token_header;
  // The same for a task of the earlier build (GW_BENCH_BEFORE).
  std::string before_get_task_body, before_token_header;
};

std::string sendBody(const std::string& id) {
  return json{
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "SendMessage"},
      {"params",
       {{"message",
         {{"messageId", id}, {"role", "ROLE_USER"}, {"parts", {{{"text", "Is it green?"}}}}}},
        {"configuration", {{"returnImmediately", true}}}}}}
      .dump();
}

// The stack, a workspace for the gateway and one for bob (who never answers), and the
// environment every program of the run gets.
void startStackAndWorkspaces(Setup& s) {
  s.root = fs::temp_directory_path() / ("gw-http-bench-" + std::to_string(::getpid()));
  fs::create_directories(s.root);
  s.home = (s.root / "home").string();
  s.gw_dir = (s.root / "gw").string();
  s.bob_dir = (s.root / "bob").string();
  s.log = (s.root / "out.log").string();
  for (const auto& d : {s.home, s.gw_dir, s.bob_dir}) fs::create_directories(d);

  auto stack = e2e::StackProcess::Start();
  if (!stack) die(stack.error().Message());
  s.stack = std::move(*stack);
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    for (const char* drop : {"HOME=", "TELVO_", "VREL", "XDG_CONFIG_HOME="}) {
      if (v.starts_with(drop)) v.clear();
    }
    if (!v.empty()) s.env.vars.push_back(v);
  }
  for (std::string v : std::vector<std::string>{
           "HOME=" + s.home, "XDG_CONFIG_HOME=" + s.home + "/.config",
           "TELVO_URL=" + s.stack->ServiceURL(), "VRELID_REGISTRY_URL=" + s.stack->RegistryURL(),
           "VRELID_SKIP_DNS_VERIFY=1", "VREL_NO_UPDATE_CHECK=1"}) {
    s.env.vars.push_back(v);
  }
  for (const auto& [dir, name] : {std::pair{s.gw_dir, "gw"}, std::pair{s.bob_dir, "bob"}}) {
    run({VREL_BIN, "init", "--byod", "--global", "--domain", "example.org", "--name", name,
         "--json", "--do-not-touch-agents-md"},
        dir, s.env, s.log);
  }
}

// Writes the gateway's configuration, starts it and waits for its ready line.
void startGateway(Setup& s, const char* gw_bin, const std::string& tag, pid_t* pid, int* port) {
  std::string config = (s.root / (tag + ".yaml")).string();
  std::ofstream(config)
      << "host: gw.example.org\n"
      << "workspace_dir: " << s.gw_dir << "\n"
      << "registry_url: " << s.stack->RegistryURL() << "\n"
      << "root_card_mode: default_agent\n"
      << "default_route_id: bob\n"
      << (std::getenv("GW_BENCH_POLL_INTERVAL")
              ? std::string("poll_interval: ") + std::getenv("GW_BENCH_POLL_INTERVAL") + "\n"
              : std::string())
      << (std::getenv("GW_BENCH_NO_AUDIT")
              ? std::string()
              : "audit:\n  jsonl: " + (s.root / ("audit-" + tag) / "a2a.jsonl").string() + "\n")
      << "routes:\n"
      << "  - route_id: bob\n"
      << "    address: example.org/bob\n"
      // One client drives every row: the default rate of sends per caller would cap it.
      << "    limits: {rate_limit: 1000000/s}\n"
      << "    card:\n"
      << "      name: Bob\n"
      << "      description: Answers questions about the build.\n"
      << "      provider: {organization: Example, url: 'https://example.org'}\n"
      << "      skills: [{id: answer, name: Answer, description: Answers}]\n"
      << "  - route_id: big\n"
      << "    address: example.org/bob\n"
      << "    limits: {max_message_bytes: 2097152, rate_limit: 1000000/s}\n"
      << "    card:\n"
      << "      name: Big\n"
      << "      description: Takes large messages.\n"
      << "      provider: {organization: Example, url: 'https://example.org'}\n"
      << "      skills: [{id: answer, name: Answer, description: Answers}]\n"
      // The largest bodies a configuration may allow, for the hostile bodies' phase.
      << "  - route_id: r16\n"
      << "    address: example.org/bob\n"
      << "    limits: {max_message_bytes: 16777216}\n"
      << "    card:\n"
      << "      name: Sixteen\n"
      << "      description: Takes messages up to 16 MiB.\n"
      << "      provider: {organization: Example, url: 'https://example.org'}\n"
      << "      skills: [{id: answer, name: Answer, description: Answers}]\n"
      << "  - route_id: r64\n"
      << "    address: example.org/bob\n"
      << "    limits: {max_message_bytes: 67108864}\n"
      << "    card:\n"
      << "      name: SixtyFour\n"
      << "      description: Takes messages up to 64 MiB.\n"
      << "      provider: {organization: Example, url: 'https://example.org'}\n"
      << "      skills: [{id: answer, name: Answer, description: Answers}]\n"
      << "  - route_id: guarded\n"
      << "    address: example.org/bob\n"
      << "    auth: {mode: bearer, bearer_token: bench-secret}\n"
      << "    card:\n"
      << "      name: Guarded\n"
      << "      description: Answers callers who sign in.\n"
      << "      provider: {organization: Example, url: 'https://example.org'}\n"
      << "      skills: [{id: answer, name: Answer, description: Answers}]\n";
  std::string gw_out = (s.root / (tag + ".out")).string();
  std::string gw_err = (s.root / (tag + ".err")).string();
  *pid = spawn({gw_bin, "-config", config, "-listen", "127.0.0.1:0"}, "", s.env, gw_out, gw_err);
  g_children.push_back(*pid);
  for (int i = 0; i < 3000 && *port == 0; ++i) {
    std::string line = slurp(gw_out);
    if (auto colon = line.rfind(':'); line.ends_with("\n") && colon != std::string::npos) {
      *port = std::atoi(line.c_str() + colon + 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (*port == 0) die("the gateway " + tag + " did not start: " + slurp(gw_err));
}

// A task sent through the gateway on `port`: the GetTask call that reads it and its token header.
void probeTask(int port, const std::string& rpc, std::string* get_task_body,
               std::string* token_header, std::string* sent) {
  Conn probe(port);
  *sent = probe.Exchange(post(rpc, sendBody("probe")));
  json sent_doc = json::parse(*sent, nullptr, false);
  std::string task_id = findString(sent_doc["result"], "id");
  std::string token = findString(sent_doc, "task_bearer_token");
  if (task_id.empty() || token.empty()) die("SendMessage answered without task or token: " + *sent);
  *get_task_body =
      json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "GetTask"}, {"params", {{"id", task_id}}}}
          .dump();
  *token_header = "X-A2A-Task-Token: " + token + "\r\n";
}

// One card, one send and one GetTask: the sizes of the answers the floors copy.
void probeSizes(Setup& s) {
  Conn probe(s.port);
  s.card_size = probe.Exchange(get("/a2a/agents/bob/agent-card.json")).size();
  std::string sent;
  probeTask(s.port, s.rpc, &s.get_task_body, &s.token_header, &sent);
  int status = 0;
  s.task_size = probe.Exchange(post(s.rpc, s.get_task_body, s.token_header), &status).size();
  if (status != 200) die("GetTask failed");
  s.send_size = sent.size();
  if (s.before_port != 0) {
    std::string ignored;
    probeTask(s.before_port, s.rpc, &s.before_get_task_body, &s.before_token_header, &ignored);
  }
}

// The gateway's own mail client, for the mail floor.
std::shared_ptr<gateway::MailTransport> gatewayMailClient(const Setup& s) {
  for (const auto& v : s.env.vars) {
    auto eq = v.find('=');
    ::setenv(v.substr(0, eq).c_str(), v.substr(eq + 1).c_str(), 1);
  }
  auto t = gwprog::WorkspaceMailClient(s.gw_dir, "", s.stack->RegistryURL(), "");
  if (!t) die("mail client: " + t.error().Message());
  return t->transport;
}

// This build and the earlier one (GW_BENCH_BEFORE) measured in turn, this one, the earlier one
// twice, this one again, so that a machine whose load drifts during the row weighs on both
// alike: their mean rates, and this build's over the earlier one's.
void runBeside(const char* name, int conns, const Result& floor, double seconds,
               const std::function<Result(int port, double seconds)>& measure, int now_port,
               int before_port) {
  Result r = measure(now_port, seconds / 2);
  if (before_port == 0) {
    Result r2 = measure(now_port, seconds / 2);
    r.rps = (r.rps + r2.rps) / 2;
    r.errors += r2.errors;
    return printRow(name, conns, r, floor);
  }
  Result b = measure(before_port, seconds / 2), b2 = measure(before_port, seconds / 2);
  Result r2 = measure(now_port, seconds / 2);
  r.rps = (r.rps + r2.rps) / 2;
  r.errors += r2.errors;
  b.rps = (b.rps + b2.rps) / 2;
  b.errors += b2.errors;
  printRow(name, conns, r, floor);
  printRow(std::string(name) + " before", conns, b, floor);
  std::printf("%-22s %5d | now / before %.2f\n", name, conns, b.rps > 0 ? r.rps / b.rps : 0.0);
  std::fflush(stdout);
}

void runCardAndGetTask(const Setup& s) {
  for (int conns : {1, 16, 64}) {
    if (!wanted("card")) break;
    auto f = load(s.floor_port, conns, s.seconds,
                  [&](int, long) { return get("/n/" + std::to_string(s.card_size)); });
    runBeside(
        "card GET", conns, f, s.seconds,
        [&](int port, double seconds) {
          return load(port, conns, seconds,
                      [&](int, long) { return get("/a2a/agents/bob/agent-card.json"); });
        },
        s.port, s.before_port);
  }
  for (int conns : {1, 16, 64}) {
    if (!wanted("gettask")) break;
    auto f = load(s.floor_port, conns, s.seconds, [&](int, long) {
      return post("/n/" + std::to_string(s.task_size), s.get_task_body, s.token_header);
    });
    runBeside(
        "GetTask", conns, f, s.seconds,
        [&](int port, double seconds) {
          bool now = port == s.port;
          const std::string& body = now ? s.get_task_body : s.before_get_task_body;
          const std::string& token = now ? s.token_header : s.before_token_header;
          return load(port, conns, seconds, [&](int, long) { return post(s.rpc, body, token); });
        },
        s.port, s.before_port);
  }
}

// The mail floor: the signed post alone, through the same client, at the same concurrency.
Result mailFloor(const std::shared_ptr<gateway::MailTransport>& transport, int conns,
                 double seconds) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(conns));
  std::vector<std::thread> ts;
  auto start = Clock::now();
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int c = 0; c < conns; ++c) {
    ts.emplace_back([&, c] {
      for (long i = 0; Clock::now() < end; ++i) {
        telvo::SendMessageRequest m;
        m.to_address = "example.org/bob";
        m.subject = "A2A task floor";
        m.body = "Is it green?";
        m.content_mode = "legacy_plaintext_v1";
        m.priority = "normal";
        auto t0 = Clock::now();
        auto sent = transport->SendMessageByIdentity(base::Context::Background(), m);
        if (!sent) die("mail floor: " + sent.error().Message());
        lat[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Result m;
  m.rps = static_cast<double>(all.size()) / took;
  m.p50_ms = all[all.size() / 2];
  m.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return m;
}

// Non-blocking SendMessage beside the HTTP floor and the mail floor. Returns the tasks opened.
long runSends(const Setup& s, long* before_sends) {
  std::atomic<long> sends{1}, sends_before{0};
  *before_sends = 0;
  if (!wanted("send")) return sends.load();
  auto transport = gatewayMailClient(s);
  std::vector<std::pair<int, std::pair<Result, Result>>> mail_rows, before_rows;
  std::vector<std::string> cpu_rows;
  for (int conns : {1, 16, 64}) {
    auto f = load(s.floor_port, conns, s.seconds, [&](int c, long i) {
      return post("/n/" + std::to_string(s.send_size),
                  sendBody("f-" + std::to_string(c) + "-" + std::to_string(i)));
    });
    auto sendTo = [&](int port, const std::string& tag) {
      return load(port, conns, s.seconds, [&](int c, long i) {
        (port == s.port ? sends : sends_before)++;
        return post(s.rpc, sendBody(tag + std::to_string(conns) + "-" + std::to_string(c) + "-" +
                                    std::to_string(i)));
      });
    };
    // The gateway's own CPU per send (its threads and the kernel on its behalf), which the
    // machine's other load moves less than the latency.
    auto cpuPerSend = [&](pid_t pid, const Result& r, double cpu) {
      double n = r.rps * s.seconds;
      if (n > 0)
        cpu_rows.push_back(fmt::format("{:>5d} conns, gateway{} CPU per send: {:.0f} us", conns,
                                       pid == s.gw_pid ? "" : " before", cpu / n * 1e6));
    };
    double c0 = cpuSeconds(s.gw_pid);
    auto r = sendTo(s.port, "s");
    cpuPerSend(s.gw_pid, r, cpuSeconds(s.gw_pid) - c0);
    printRow("SendMessage (no wait)", conns, r, f);
    Result b;
    if (s.before_port != 0) {
      c0 = cpuSeconds(s.before_pid);
      b = sendTo(s.before_port, "b");
      cpuPerSend(s.before_pid, b, cpuSeconds(s.before_pid) - c0);
      printRow("SendMessage before", conns, b, f);
    }
    Result m = mailFloor(transport, conns, s.seconds);
    mail_rows.push_back({conns, {r, m}});
    if (s.before_port != 0) before_rows.push_back({conns, {b, m}});
  }
  for (auto& [conns, rm] : mail_rows) printRow("SendMessage / mail", conns, rm.first, rm.second);
  for (auto& [conns, rm] : before_rows) printRow("before / mail", conns, rm.first, rm.second);
  for (const auto& line : cpu_rows) std::printf("%s\n", line.c_str());
  *before_sends = sends_before.load();
  return sends.load();
}

// Idle: N open tasks, nothing arrives; the gateway's and the stack's CPU over ten seconds.
void runIdle(const Setup& s, long open_now, long before_open, int idle_tasks) {
  // Opens tasks on one gateway until it has `idle_tasks`.
  auto fill = [&](int port, long open) {
    long need = idle_tasks - open;
    std::atomic<long> made{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < 16; ++c) {
      ts.emplace_back([&, c] {
        Conn conn(port);
        for (long i = made++; i < need; i = made++) {
          conn.Exchange(
              post(s.rpc, sendBody("idle-" + std::to_string(c) + "-" + std::to_string(i))));
        }
      });
    }
    for (auto& t : ts) t.join();
  };
  // The earlier build gets as many open tasks as this one; both are measured over the same
  // ten seconds.
  std::thread other;
  if (s.before_port != 0) other = std::thread([&] { fill(s.before_port, before_open); });
  fill(s.port, open_now);
  if (other.joinable()) other.join();
  open_now = std::max<long>(open_now, idle_tasks);
  before_open = std::max<long>(before_open, idle_tasks);
  window(envInt("GW_BENCH_IDLE_SETTLE", 2));
  double gw0 = cpuSeconds(s.gw_pid), st0 = cpuSeconds(s.stack->Pid());
  double bf0 = s.before_pid != 0 ? cpuSeconds(s.before_pid) : 0;
  window(10);
  double gw1 = cpuSeconds(s.gw_pid), st1 = cpuSeconds(s.stack->Pid());
  double bf1 = s.before_pid != 0 ? cpuSeconds(s.before_pid) : 0;
  std::printf(
      "\nidle, %ld tasks open, %d s after the last was made: gateway %.1f%% of a core, stack "
      "%.1f%% of a core (over 10 s); gateway threads %ld\n",
      open_now, envInt("GW_BENCH_IDLE_SETTLE", 2), (gw1 - gw0) * 10, (st1 - st0) * 10,
      procStatus(s.gw_pid, "Threads"));
  if (s.before_pid != 0) {
    std::printf("idle before, %ld tasks open: gateway %.1f%% of a core (the same 10 s)\n",
                before_open, (bf1 - bf0) * 10);
  }
}

// Idle kept-alive connections: the gateway's threads and resident memory.
void runIdleConnections(const Setup& s, int idle_conns) {
  std::vector<std::unique_ptr<Conn>> idle;
  long threads_before = procStatus(s.gw_pid, "Threads");
  long rss_before = procStatus(s.gw_pid, "VmRSS");
  // From four addresses: one client may keep no more than half the gateway's connections.
  const char* sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (int i = 0; i < idle_conns; ++i) {
    idle.push_back(std::make_unique<Conn>(s.port, sources[i % 4]));
    idle.back()->Exchange(get("/a2a/agents/bob/agent-card.json"));
  }
  std::printf(
      "%d idle connections: gateway threads %ld (before %ld), resident %ld MB (before "
      "%ld MB)\n",
      idle_conns, procStatus(s.gw_pid, "Threads"), threads_before,
      procStatus(s.gw_pid, "VmRSS") / 1024, rss_before / 1024);
}

// Opens `conns` connections to the gateway (from `addresses` loopback addresses in turn), each
// sending `prefix` and then nothing more, and reports by phase the gateway's resident memory
// beside the bytes the clients sent (what the server's budget counts of them is at most that,
// and at most its 72 MiB with the small clients' 8 MiB reserve): the highest seen while it takes
// them in, where it settles, and five seconds after the clients have gone (what a burst leaves
// resident), with how many connections it turned away as busy.
void holdConnections(const Setup& s, int conns, const std::string& what,
                     const std::function<std::string(int)>& prefix, int addresses = 1) {
  long rss_before = procStatus(s.gw_pid, "VmRSS");
  std::vector<int> fds;
  size_t sent_bytes = 0;
  for (int i = 0; i < conns; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket failed");
    if (addresses > 1) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 10 + static_cast<uint32_t>(i % addresses));
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect failed");
    std::string data = prefix(i);
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent_bytes += static_cast<size_t>(n);
    fds.push_back(fd);
  }
  // Let the gateway take in what was sent: wait until its resident size stops growing.
  long last = -1, now = procStatus(s.gw_pid, "VmRSS"), peak = now;
  for (int i = 0; i < 50 && now != last; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    last = now;
    now = procStatus(s.gw_pid, "VmRSS");
    peak = std::max(peak, now);
  }
  int refused = 0;
  for (int fd : fds) {
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 12 && std::string_view(buf, 12) == "HTTP/1.1 503") ++refused;
  }
  for (int fd : fds) ::close(fd);
  // The gateway gives back what they held (its allocator trims once a second).
  window(5);
  long after = procStatus(s.gw_pid, "VmRSS");
  std::printf(
      "hostile: %d connections from %d address(es) %s: clients sent %zu MB; gateway resident "
      "highest %ld MB, settled %ld MB, 5 s after they went %ld MB (before %ld MB; turned away "
      "busy: %d)\n",
      conns, addresses, what.c_str(), sent_bytes >> 20, peak / 1024, now / 1024, after / 1024,
      rss_before / 1024, refused);
}

// Hostile clients that never sign in: the gateway's resident memory while many connections
// each hold part of a body (large, or small enough to fit a route's limit many times over) or
// an unfinished head, and after many whole large calls to a route that needs a bearer token.
// One client's share of the server's memory budget (65 MiB) bounds the first three whatever the
// connection count; what is left after the last is what the answered calls did not give back.
void runHostile(const Setup& s, int conns, int many) {
  auto partOfBody = [&](size_t declared, size_t sent) {
    return [&s, declared, sent](int) {
      return "POST " + s.rpc +
             " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
             "Content-Length: " +
             std::to_string(declared) + "\r\n\r\n" + std::string(sent, ' ');
    };
  };
  constexpr size_t kBody = 256 * 1024;
  holdConnections(s, conns, "each holding half of a 256 KiB body", partOfBody(kBody, kBody / 2));
  holdConnections(s, many, "each holding 65,000 bytes of a 65,536-byte body",
                  partOfBody(65536, 65000));
  holdConnections(s, many, "each holding an unfinished 60 KB head", [](int) {
    return "POST /a2a/agents/bob/rpc HTTP/1.1\r\nHost: bench\r\nX-Filler: " +
           std::string(60000, 'f');
  });
  // Bodies whose parse would be about thirty times their bytes: an array of empty objects.
  std::string empties = "[";
  while (empties.size() + 4 < kBody * 3) empties += empties.size() == 1 ? "{}" : ",{}";
  empties += "]";
  for (int addresses : {1, 16}) {
    holdConnections(
        s, 64, "each sending a 768 KiB array of empty objects",
        [&](int) { return post(s.rpc, empties); }, addresses);
  }

  // Whole unauthenticated calls, all at once, each on its own connection.
  std::string body = sendBody("hostile");
  body.insert(body.find("Is it green?"), std::string(kBody, 'x'));
  std::string call = post("/a2a/agents/guarded/rpc", body);
  long rss_before = procStatus(s.gw_pid, "VmRSS");
  std::vector<std::thread> callers;
  std::atomic<int> busy{0};
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&, t] {
      for (int i = t; i < conns / 10; i += 16) {
        Conn c(s.port);
        int status = 0;
        c.Exchange(call, &status);
        if (status == 503) ++busy;
      }
    });
  }
  for (auto& t : callers) t.join();
  std::printf(
      "hostile: %d whole unauthenticated 256 KiB calls: gateway resident %ld MB (before %ld MB; "
      "refused busy: %d)\n",
      conns / 10, procStatus(s.gw_pid, "VmRSS") / 1024, rss_before / 1024, busy.load());
}

// A JSON text of about `bytes` bytes whose parse costs the most for its size, by shape: a
// number array, one long string, an array of empty objects, an array of deeply nested arrays.
std::string hostileBody(const std::string& shape, size_t bytes) {
  if (shape == "string") return "\"" + std::string(bytes - 2, 's') + "\"";
  std::string unit;
  if (shape == "numbers") unit = "0.1111111111111111";
  if (shape == "empties") unit = "{}";
  if (shape == "deep") unit = std::string(100, '[') + std::string(100, ']');
  std::string out = "[";
  out.reserve(bytes);
  while (out.size() + unit.size() + 2 < bytes) {
    if (out.size() > 1) out += ',';
    out += unit;
  }
  return out + "]";
}

// Hostile bodies on every route the configuration allows, each route up to its limit: from 8
// addresses at once, 2 connections each, every connection sending one whole body of a shape
// whose parse is costly (numbers, one long string, empty objects, deep nesting). Reports the
// gateway's resident memory (highest, and 5 s after) beside what it answered: an answer, 503
// busy, or a connection that ended with no answer (which must not happen).
void runHostileBodies(const Setup& s) {
  constexpr int kAddresses = 8, kPerAddress = 2;
  struct Route {
    const char* path;
    size_t limit;
  };
  const Route routes[] = {{"/a2a/agents/bob/rpc", size_t{1} << 20},
                          {"/a2a/agents/big/rpc", size_t{2} << 20},
                          {"/a2a/agents/r16/rpc", size_t{16} << 20},
                          {"/a2a/agents/r64/rpc", size_t{64} << 20}};
  long overall_peak = 0;
  int overall_ended = 0;
  for (const auto& route : routes) {
    for (const char* shape : {"numbers", "string", "empties", "deep"}) {
      const std::string request = post(route.path, hostileBody(shape, route.limit - 64));
      long rss_before = procStatus(s.gw_pid, "VmRSS");
      std::atomic<long> peak{rss_before};
      std::atomic<bool> done{false};
      std::thread watch([&] {
        while (!done) {
          long now = procStatus(s.gw_pid, "VmRSS");
          long seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      std::atomic<int> answered{0}, busy{0}, ended{0};
      std::vector<std::thread> clients;
      for (int c = 0; c < kAddresses * kPerAddress; ++c) {
        clients.emplace_back([&, c] {
          int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in from{};
          from.sin_family = AF_INET;
          from.sin_addr.s_addr =
              htonl(INADDR_LOOPBACK + 40 + static_cast<uint32_t>(c % kAddresses));
          ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(s.port));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          timeval tv{30, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect failed");
          // A refusal may come before the whole body is sent: sending stops at the first error.
          for (size_t off = 0; off < request.size();) {
            ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
          }
          char head[16] = {};
          ssize_t got = 0;
          while (got < 12) {
            ssize_t n = ::recv(fd, head + got, static_cast<size_t>(12 - got), 0);
            if (n <= 0) break;
            got += n;
          }
          ::close(fd);
          if (got < 12) {
            ++ended;
          } else if (std::string_view(head, 12) == "HTTP/1.1 503") {
            ++busy;
          } else {
            ++answered;
          }
        });
      }
      for (auto& t : clients) t.join();
      done = true;
      watch.join();
      window(5);
      overall_peak = std::max(overall_peak, peak.load());
      overall_ended += ended.load();
      std::printf(
          "hostile bodies: %-7s %2zu MiB on %-20s: gateway resident highest %ld MB, 5 s after "
          "%ld MB (before %ld MB); answered %d, busy %d, ended without an answer %d\n",
          shape, route.limit >> 20, route.path, peak.load() / 1024,
          procStatus(s.gw_pid, "VmRSS") / 1024, rss_before / 1024, answered.load(), busy.load(),
          ended.load());
      std::fflush(stdout);
    }
  }
  std::printf(
      "hostile bodies from %d addresses x %d: gateway resident highest over every route and "
      "shape %ld MB; connections ended without an answer %d\n",
      kAddresses, kPerAddress, overall_peak / 1024, overall_ended);
}

// A SendMessage of `bytes` of text with returnImmediately on the large route.
std::string largeSend(const std::string& id, size_t bytes) {
  json body = json::parse(sendBody(id));
  body["params"]["message"]["parts"][0]["text"] = std::string(bytes, 'x');
  return post("/a2a/agents/big/rpc", body.dump());
}

// Clients that pipeline GetTask calls for a large task and never read an answer.
void runPipeline(const Setup& s, int conns) {
  Conn maker(s.port);
  std::string sent = maker.Exchange(largeSend("pipeline", 1 << 20));
  json doc = json::parse(sent, nullptr, false);
  std::string task_id = findString(doc["result"], "id");
  std::string token = findString(doc, "task_bearer_token");
  if (task_id.empty() || token.empty()) die("large SendMessage failed: " + sent.substr(0, 300));
  std::string get =
      post("/a2a/agents/big/rpc",
           json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "GetTask"}, {"params", {{"id", task_id}}}}
               .dump(),
           "X-A2A-Task-Token: " + token + "\r\n");
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += get;
  holdConnections(s, conns, "each pipelining 20 GetTask calls of a 1 MB task, reading nothing",
                  [&](int) { return twenty; });
  // The task's text written escaped: "<" becomes six bytes, so each answer is 6 MB.
  std::string escaped;
  {
    json body = json::parse(sendBody("pipeline-escaped"));
    body["params"]["message"]["parts"][0]["text"] = std::string(1 << 20, '<');
    escaped = maker.Exchange(post("/a2a/agents/big/rpc", body.dump()));
  }
  json edoc = json::parse(escaped, nullptr, false);
  std::string etask = findString(edoc["result"], "id"),
              etoken = findString(edoc, "task_bearer_token");
  if (etask.empty() || etoken.empty()) die("escaped SendMessage failed: " + escaped.substr(0, 300));
  std::string eget =
      post("/a2a/agents/big/rpc",
           json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "GetTask"}, {"params", {{"id", etask}}}}
               .dump(),
           "X-A2A-Task-Token: " + etoken + "\r\n");
  std::string three = eget + eget + eget;
  for (int addresses : {1, 3, 16}) {
    holdConnections(
        s, 256, "each pipelining 3 GetTask calls whose answers are 6 MB escaped, reading nothing",
        [&](int) { return three; }, addresses);
  }
}

// GetTask of large tasks (a message of 64 KiB, 256 KiB and 1 MiB on the large route), at 1 and 16
// connections, beside the HTTP floor answering as many bytes.
void runLargeAnswers(const Setup& s) {
  for (size_t bytes : {size_t{64} << 10, size_t{256} << 10, size_t{1} << 20}) {
    Conn maker(s.port);
    std::string sent = maker.Exchange(largeSend("large-answer-" + std::to_string(bytes), bytes));
    json doc = json::parse(sent, nullptr, false);
    std::string task_id = findString(doc["result"], "id");
    std::string token = findString(doc, "task_bearer_token");
    if (task_id.empty() || token.empty()) die("large SendMessage failed: " + sent.substr(0, 300));
    std::string body =
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "GetTask"}, {"params", {{"id", task_id}}}}
            .dump();
    std::string headers = "X-A2A-Task-Token: " + token + "\r\n";
    size_t answer = maker.Exchange(post("/a2a/agents/big/rpc", body, headers)).size();
    for (int conns : {1, 16}) {
      auto f = load(s.floor_port, conns, s.seconds,
                    [&](int, long) { return post("/n/" + std::to_string(answer), body, headers); });
      auto r = load(s.port, conns, s.seconds,
                    [&](int, long) { return post("/a2a/agents/big/rpc", body, headers); });
      printRow("GetTask " + std::to_string(bytes >> 10) + " KiB", conns, r, f);
    }
  }
}

// Unauthenticated large tasks from one address, one after another.
void runFlood(const Setup& s, int calls) {
  long rss_before = procStatus(s.gw_pid, "VmRSS");
  int kept = 0, refused = 0, other = 0;
  for (int i = 0; i < calls; ++i) {
    Conn c(s.port);
    std::string answer = c.Exchange(largeSend("flood-" + std::to_string(i), 1 << 20));
    json doc = json::parse(answer, nullptr, false);
    if (doc.contains("result")) {
      ++kept;
    } else if (findString(doc, "code") == "caller_task_limit") {
      ++refused;
    } else {
      ++other;
    }
  }
  std::printf(
      "flood: %d unauthenticated 1 MB SendMessage calls (returnImmediately): gateway resident "
      "%ld MB (before %ld MB); kept %d, refused for the caller's limit %d, other answers %d\n",
      calls, procStatus(s.gw_pid, "VmRSS") / 1024, rss_before / 1024, kept, refused, other);
}

}  // namespace

// One whole request on a new connection from `source` (127.0.0.x): the answer's status line, or
// "no answer" when the connection ended without one.
std::string exchangeOnce(int port, uint32_t source, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + source);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect failed");
  for (size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  char head[12];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == sizeof head ? std::string(head, got) : "no answer";
}

// A gateway of its own under a 300 MB address-space limit: hostile objects of empty arrays from
// two connections at a time, then honest large sends from four addresses. Reports what it
// answered, the address space at its peak and whether it still serves its card.
void runLimited(Setup& s, const char* gw_bin) {
  pid_t pid = 0;
  int port = 0;
  startGateway(s, gw_bin, "limited", &pid, &port);
  rlimit as{};
  as.rlim_cur = as.rlim_max = 300'000'000;
  if (::prlimit(pid, RLIMIT_AS, &as, nullptr) != 0) die("prlimit failed");
  std::string members = "{";
  for (int i = 0; members.size() < 1040000 - 16; ++i) {
    members += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":[]";
  }
  members += "}";
  const std::string hostile = post("/a2a/agents/bob/rpc", members);
  std::map<std::string, int> hostile_answers, honest_answers;
  std::mutex mu;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> two;
    for (uint32_t c = 0; c < 2; ++c) {
      two.emplace_back([&, c] {
        std::string got = exchangeOnce(port, 60 + c, hostile);
        std::lock_guard lock(mu);
        ++hostile_answers[got];
      });
    }
    for (auto& t : two) t.join();
  }
  long hostile_peak = procStatus(pid, "VmPeak");
  std::vector<std::thread> four;
  for (uint32_t a = 0; a < 4; ++a) {
    four.emplace_back([&, a] {
      for (int i = 0; i < 8; ++i) {
        std::string got =
            exchangeOnce(port, 70 + a, largeSend(fmt::format("limited-{}-{}", a, i), 1000000));
        std::lock_guard lock(mu);
        ++honest_answers[got];
      }
    });
  }
  for (auto& t : four) t.join();
  auto show = [](const std::map<std::string, int>& m) {
    std::string out;
    for (const auto& [status, n] : m)
      out += fmt::format("{}{}: {}", out.empty() ? "" : ", ", status, n);
    return out;
  };
  bool alive =
      ::kill(pid, 0) == 0 &&
      exchangeOnce(port, 1, get("/a2a/agents/bob/agent-card.json")).starts_with("HTTP/1.1 200");
  std::printf(
      "limited: under a 300 MB address-space limit, 6 hostile objects of empty arrays: %s; "
      "address space at its peak %ld MB; then 32 SendMessage calls of 1 MB from 4 addresses: %s; "
      "address space at its peak %ld MB, resident at its peak %ld MB; serves its card after: %s\n",
      show(hostile_answers).c_str(), hostile_peak / 1024, show(honest_answers).c_str(),
      procStatus(pid, "VmPeak") / 1024, procStatus(pid, "VmHWM") / 1024, alive ? "yes" : "NO");
  std::fflush(stdout);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

int main() {
  Setup s;
  s.floor_pid = startFloorServer(&s.floor_port);
  g_children.push_back(s.floor_pid);
  s.seconds = bench::Tiny() ? 0.1 : envInt("GW_BENCH_SECONDS", 3);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  startStackAndWorkspaces(s);
  // GW_BENCH_GATEWAY: another build of the program to measure instead of the one beside this
  // bench; GW_BENCH_BEFORE: an earlier build measured beside it in the same run.
  const char* gw_bin = std::getenv("GW_BENCH_GATEWAY");
  if (gw_bin == nullptr || *gw_bin == '\0') gw_bin = GATEWAY_BIN;
  startGateway(s, gw_bin, "gw", &s.gw_pid, &s.port);
  if (const char* before = std::getenv("GW_BENCH_BEFORE"); before != nullptr && *before != '\0') {
    startGateway(s, before, "before", &s.before_pid, &s.before_port);
  }
  probeSizes(s);
  std::printf("telvo-a2a-gw over loopback HTTP, %.0f s per measurement, %u cores\n", s.seconds,
              std::thread::hardware_concurrency());
  printHeader();
  runCardAndGetTask(s);
  if (wanted("large")) runLargeAnswers(s);
  long before_open = 0;
  long open_now = runSends(s, &before_open);
  if (wanted("idle")) runIdle(s, open_now, before_open, envInt("GW_BENCH_IDLE_TASKS", 3000));
  if (wanted("connections")) runIdleConnections(s, envInt("GW_BENCH_IDLE_CONNECTIONS", 10000));
  // The pipeline's task counts against the same caller's limit as the flood's: it goes first.
  if (wanted("pipeline")) runPipeline(s, envInt("GW_BENCH_PIPELINE_CONNECTIONS", 4000));
  if (wanted("flood")) runFlood(s, envInt("GW_BENCH_FLOOD_CALLS", 150));
  if (wanted("bodies")) runHostileBodies(s);
  if (wanted("hostile")) {
    runHostile(s, envInt("GW_BENCH_HOSTILE_CONNECTIONS", 1000),
               envInt("GW_BENCH_HOSTILE_MANY", 4000));
  }
  if (wanted("limited")) runLimited(s, gw_bin);

  ::kill(s.gw_pid, SIGTERM);
  ::kill(s.floor_pid, SIGTERM);
  if (s.before_pid != 0) {
    ::kill(s.before_pid, SIGTERM);
    ::waitpid(s.before_pid, nullptr, 0);
  }
  ::waitpid(s.gw_pid, nullptr, 0);
  ::waitpid(s.floor_pid, nullptr, 0);
  s.stack->Stop();
  std::error_code ec;
  fs::remove_all(s.root, ec);
  return 0;
}
