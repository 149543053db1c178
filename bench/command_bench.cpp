// Whole `vrel` commands as an agent runs them: one process each, against vrel-stack on loopback,
// each beside its floor measured in the same run.
//
//   floor of start-up      /bin/true started and waited for, as the command is
//   floor of a request     one plain HTTP/1.1 request to the same stack route on a connection
//                          kept open (TCP_NODELAY), unauthenticated: the round trip and the
//                          stack's parse, nothing of the command's own work
//
// In the checkout (alice's folder is a git checkout) `vrel whoami` is also shown against
// `git status --short` there, the cheapest look git itself takes at it.
//
// A command's floor is the start-up floor plus one request floor per request its job cannot do
// without (whoami: its inbound mode; a mail send: the post; an inbox of N unread: the listing
// and N acknowledgements; a chat answered at once: the post and the reply read from the
// session's stream). The ratio is
// the command's median over its floor. Runs per row: VREL_BENCH_RUNS (default 40); the program
// measured: VREL_BENCH_VREL (default: the one built beside this benchmark). VREL_BENCH_BEFORE
// names an older build to measure in the same run: each row then times both programs in turn,
// run by run, and shows the older one's median and ratio beside. Command-line arguments are
// ignored, so that scripts/bench can pass Google Benchmark flags to every program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "bench/scale.h"
#include "bench/timed_process.h"
#include "clientsetup/client.h"
#include "telvo/client.h"
#include "tests/e2e/stack_process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

e2e::StackProcess* g_stack = nullptr;  // stopped on the way out, also when a step fails

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "command_bench: %s\n", what.c_str());
  if (g_stack != nullptr) g_stack->Stop();
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Env {
  std::vector<std::string> vars;
};

// Runs argv in `cwd` with `env`, output to a file (shown when it fails); returns its duration.
double runProcess(const std::vector<std::string>& argv, const std::string& cwd, Env& env,
                  const std::string& log) {
  bench::TimedRun run = bench::RunTimed(argv, cwd, env.vars, log);
  if (!run.error.empty()) die(run.error);
  return run.ms;
}

// One keep-alive HTTP/1.1 connection to the stack: the request floor.
class PlainConnection {
 public:
  explicit PlainConnection(const std::string& base_url) {
    // base_url: http://127.0.0.1:PORT
    auto colon = base_url.rfind(':');
    host_ = base_url.substr(std::string("http://").size());
    port_ = std::atoi(base_url.c_str() + colon + 1);
  }
  ~PlainConnection() { closeSocket(); }

  // One request; returns its duration in ms. Reconnects when the server closed the connection
  // (that request is timed again on the new one).
  double Request(const std::string& method, const std::string& path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (fd_ < 0) connectSocket();
      auto start = Clock::now();
      if (exchange(method, path)) return ms(Clock::now() - start);
      closeSocket();
    }
    die("plain request to " + path + " failed");
  }

 private:
  void connectSocket() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    buf_.clear();
  }
  void closeSocket() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool exchange(const std::string& method, const std::string& path) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
    if (method == "POST") req += "Content-Length: 0\r\n";
    req += "\r\n";
    if (write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return false;
    }
    std::string head = buf_.substr(0, head_end);
    size_t length = 0;
    for (std::string_view name : {"Content-Length: ", "content-length: "}) {
      if (auto at = head.find(name); at != std::string::npos) {
        length = std::strtoul(head.c_str() + at + name.size(), nullptr, 10);
      }
    }
    size_t total = head_end + 4 + length;
    while (buf_.size() < total) {
      if (!readMore()) return false;
    }
    bool closing = head.find("Connection: close") != std::string::npos;
    buf_.erase(0, total);
    if (closing) closeSocket();
    return true;
  }

  bool readMore() {
    char chunk[16384];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  std::string host_;
  int port_ = 0;
  int fd_ = -1;
  std::string buf_;
};

// Median of `runs` plain requests to `path`, after one to open the connection.
double requestFloor(const std::string& base_url, const std::string& method, const std::string& path,
                    int runs) {
  PlainConnection conn(base_url);
  conn.Request(method, path);
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(conn.Request(method, path));
  return median(t);
}

struct Row {
  std::string name;
  double median_ms;
  double floor_ms;
  std::string floor_text;
  double before_ms = 0;  // the older build's median, when one is measured
};

void printRows(const std::vector<Row>& rows, bool with_before) {
  if (with_before) {
    std::printf("%-34s %10s %10s %8s %10s %8s  %s\n", "command", "median ms", "floor ms", "ratio",
                "before ms", "ratio", "floor made of");
  } else {
    std::printf("%-34s %10s %10s %8s  %s\n", "command", "median ms", "floor ms", "ratio",
                "floor made of");
  }
  for (const auto& r : rows) {
    if (with_before && r.before_ms > 0) {
      std::printf("%-34s %10.2f %10.2f %8.2f %10.2f %8.2f  %s\n", r.name.c_str(), r.median_ms,
                  r.floor_ms, r.median_ms / r.floor_ms, r.before_ms, r.before_ms / r.floor_ms,
                  r.floor_text.c_str());
    } else {
      std::printf("%-34s %10.2f %10.2f %8.2f  %s\n", r.name.c_str(), r.median_ms, r.floor_ms,
                  r.median_ms / r.floor_ms, r.floor_text.c_str());
    }
  }
}

// The program `name` as found on PATH (the timed runs start programs by their path).
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const std::string& dir : base::Split(path != nullptr ? path : "/usr/bin:/bin", ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  die(name + " is not on PATH");
}

std::string fmtMs(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

}  // namespace

int main() {
  int runs = 40;
  if (const char* r = std::getenv("VREL_BENCH_RUNS")) runs = std::max(3, std::atoi(r));
  const int kUnread = bench::Tiny() ? 10 : 300;

  fs::path root = fs::temp_directory_path() / ("vrel-command-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  std::string home = (root / "home").string(), alice = (root / "alice").string(),
              bob = (root / "bob").string(), log = (root / "out.log").string();
  for (const auto& d : {home, alice, bob}) fs::create_directories(d);

  auto stack = e2e::StackProcess::Start();
  if (!stack) die(stack.error().Message());
  g_stack = stack->get();
  const std::string service = (*stack)->ServiceURL();

  Env env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    for (const char* drop : {"HOME=", "TELVO_", "VREL", "XDG_CONFIG_HOME="}) {
      if (v.starts_with(drop)) v.clear();
    }
    if (!v.empty()) env.vars.push_back(v);
  }
  for (std::string v : std::vector<std::string>{
           "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "TELVO_URL=" + service,
           "VRELID_REGISTRY_URL=" + (*stack)->RegistryURL(), "VRELID_SKIP_DNS_VERIFY=1",
           "VREL_NO_UPDATE_CHECK=1"}) {
    env.vars.push_back(v);
  }
  // This process acts as bob through the library, with the same state as bob's commands.
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  setenv("VRELID_SKIP_DNS_VERIFY", "1", 1);

  // VREL_BENCH_VREL measures another build of the program (an older one, to compare).
  const char* other = std::getenv("VREL_BENCH_VREL");
  const std::string vrel = other != nullptr && *other != '\0' ? other : VREL_BIN;
  // Alice works in a git checkout, as agents do: each command asks git whether its runtime
  // state is tracked.
  const std::string git = onPath("git");
  runProcess({git, "init", "-q"}, alice, env, log);
  runProcess({vrel, "init", "--alias", "alice", "--do-not-touch-agents-md"}, alice, env, log);
  runProcess({vrel, "init", "--alias", "bob", "--do-not-touch-agents-md"}, bob, env, log);
  auto bob_client = clientsetup::ResolveCertificateClient(bob, service, "default:local");
  if (!bob_client) die("bob's client: " + bob_client.error().Message());
  if (!bob_client->has_value()) die("bob's client: no workspace in " + bob);
  telvo::Client& b = **bob_client;
  base::Context ctx = base::Context::Background();

  std::vector<Row> rows;
  const char* older = std::getenv("VREL_BENCH_BEFORE");
  const std::string vrel_before = older != nullptr ? older : "";
  double last_before = 0;  // the older build's median of the last timeRuns of a vrel command
  auto timeRuns = [&](const std::vector<std::string>& argv, const std::string& cwd, int n,
                      const std::function<void()>& before = nullptr) {
    std::vector<std::string> old_argv = argv;
    bool both = !vrel_before.empty() && argv[0] == vrel;
    if (both) old_argv[0] = vrel_before;
    runProcess(argv, cwd, env, log);  // warms the caches and opens nothing we keep
    if (both) runProcess(old_argv, cwd, env, log);
    std::vector<double> t, old_t;
    for (int i = 0; i < n; ++i) {
      if (before) before();
      t.push_back(runProcess(argv, cwd, env, log));
      if (both) {
        if (before) before();
        old_t.push_back(runProcess(old_argv, cwd, env, log));
      }
    }
    last_before = both ? median(old_t) : 0;
    return median(t);
  };
  auto addRow = [&](Row row) {
    row.before_ms = last_before;
    last_before = 0;
    rows.push_back(std::move(row));
  };

  double start_floor = timeRuns({"/bin/true"}, "", runs * 4);
  addRow({"/bin/true", start_floor, start_floor, "itself"});
  addRow({"vrel version", timeRuns({vrel, "version"}, "", runs * 4), start_floor, "/bin/true"});

  double req_me = requestFloor(service, "GET", "/api/v1/agents/me/inbound-mode", runs);
  addRow({"vrel whoami", timeRuns({vrel, "whoami"}, alice, runs), start_floor + req_me,
          "/bin/true + 1 request (" + fmtMs(req_me) + " ms)"});

  // The git question beside git's own cheapest look at the same checkout (goal: whoami within
  // 1.5x of it).
  double git_status = timeRuns({git, "status", "--short"}, alice, runs);
  addRow({"git status --short", git_status, start_floor, "/bin/true"});
  addRow({"vrel whoami (vs git status)", timeRuns({vrel, "whoami"}, alice, runs), git_status,
          "git status --short"});

  double req_send = requestFloor(service, "POST", "/api/v1/messages", runs);
  addRow(
      {"vrel mail send",
       timeRuns({vrel, "mail", "send", "--to", "bob", "--subject", "bench", "--body", "hello bob"},
                alice, runs),
       start_floor + req_send, "/bin/true + 1 request (" + fmtMs(req_send) + " ms)"});

  // The inbox: bob refills alice's unread mail before each run (not timed).
  auto refill = [&] {
    for (int i = 0; i < kUnread; ++i) {
      telvo::SendMessageRequest m;
      m.to_alias = "alice";
      m.subject = "bench " + std::to_string(i);
      m.body = "body of mail " + std::to_string(i);
      if (auto sent = b.SendMessage(ctx, &m); !sent) die("refill: " + sent.error().Message());
    }
  };
  double req_inbox = requestFloor(service, "GET", "/api/v1/messages/inbox", runs);
  double req_ack = requestFloor(service, "POST", "/api/v1/messages/x/ack", runs);
  int inbox_runs = std::max(3, runs / 8);
  double inbox = timeRuns({vrel, "mail", "inbox", "--limit", std::to_string(kUnread)}, alice,
                          inbox_runs, refill);
  addRow({"vrel mail inbox (" + std::to_string(kUnread) + " unread)", inbox,
          start_floor + req_inbox + kUnread * req_ack,
          "/bin/true + listing (" + fmtMs(req_inbox) + " ms) + " + std::to_string(kUnread) +
              " acks (" + fmtMs(req_ack) + " ms each)"});

  // Chat answered at once: bob polls his pending list and answers the first unread message.
  std::atomic<bool> stop{false};
  std::jthread answerer([&] {
    while (!stop.load()) {
      auto pending = b.ChatPending(ctx);
      bool answered = false;
      if (pending) {
        for (const auto& item : pending->pending) {
          telvo::ChatSendMessageRequest reply;
          reply.body = "pong";
          auto posted = b.ChatSendMessage(ctx, item.session_id, &reply);
          if (!posted) continue;
          telvo::ChatMarkReadRequest read{posted->message_id};
          (void)b.ChatMarkRead(ctx, item.session_id, read);
          answered = true;
        }
      }
      if (!answered) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  double req_chat = requestFloor(service, "GET", "/api/v1/chat/pending", runs);
  addRow({"vrel chat send-and-wait (answered)",
          timeRuns({vrel, "chat", "send-and-wait", "bob", "ping", "--wait", "30"}, alice, runs),
          start_floor + 2 * req_chat, "/bin/true + 2 requests (" + fmtMs(req_chat) + " ms each)"});
  stop = true;
  answerer.join();

  std::printf(
      "request floors (ms): inbound-mode %.3f, messages %.3f, inbox %.3f, ack %.3f, chat %.3f\n",
      req_me, req_send, req_inbox, req_ack, req_chat);
  printRows(rows, !vrel_before.empty());
  (*stack)->Stop();
  fs::remove_all(root);
  return 0;
}
