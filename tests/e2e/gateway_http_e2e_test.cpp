// telvo-a2a-gw's HTTP server end to end, over raw sockets: what a hostile or broken client can
// do to the running program. A refusal that leaves bytes unread closes the connection (nothing
// of a refused body is ever read as a next request), bodies over their limit are not read,
// headers have a deadline, idle connections and waiting sends hold no thread, and SIGTERM
// answers what is waiting and ends the program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "tests/e2e/session.h"

namespace gateway_http_e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One client connection, written and read byte for byte. `source`: the client's address (any
// of 127/8 reaches the gateway on loopback), so that one test can play several clients.
class Conn {
 public:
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
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }

  // Ends the connection with a reset instead of a close.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the peer closes or `limit` passes. `eof`: the peer closed (or reset) the
  // connection.
  struct Read {
    std::string data;
    bool eof = false;
  };
  Read ReadToEnd(Clock::duration limit = 20s) {
    Read r;
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        r.eof = true;
        return r;
      }
      r.data.append(buf, static_cast<size_t>(n));
    }
    return r;
  }

  // Reads until `count` whole responses have arrived (or the peer closes, or `limit` passes).
  std::string ReadResponses(size_t count, Clock::duration limit = 60s);

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct Response {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
};

// The whole responses at the front of `data`.
std::vector<Response> parseResponses(std::string_view data) {
  std::vector<Response> out;
  while (true) {
    auto end = data.find("\r\n\r\n");
    if (end == std::string_view::npos || !data.starts_with("HTTP/1.")) break;
    Response r;
    r.head = std::string(data.substr(0, end));
    r.status = std::atoi(r.head.substr(9, 3).c_str());
    size_t length = 0;
    std::string lower = base::ToLowerASCII(r.head);
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    }
    if (data.size() < end + 4 + length) break;
    r.body = std::string(data.substr(end + 4, length));
    data.remove_prefix(end + 4 + length);
    out.push_back(std::move(r));
  }
  return out;
}

std::string Conn::ReadResponses(size_t count, Clock::duration limit) {
  std::string data;
  auto end = Clock::now() + limit;
  while (Clock::now() < end && parseResponses(data).size() < count) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

bool closes(const Response& r) {
  return base::ToLowerASCII(r.head).find("\r\nconnection: close") != std::string::npos;
}

// A field of /proc/<pid>/status, as a number ("Threads", "VmHWM" in kB).
long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

const std::string kGetConfig = "GET /config HTTP/1.1\r\nHost: gw\r\n\r\n";

std::string post(const std::string& path, const std::string& body,
                 const std::string& extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: gw\r\nContent-Type: application/json\r\n" +
         extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string rpcBody(const std::string& method, const json& params, int id = 1) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

json sendParams(const std::string& text, bool wait) {
  json p{{"message",
          {{"messageId", "m-" + text}, {"role", "ROLE_USER"}, {"parts", {{{"text", text}}}}}}};
  if (!wait) p["configuration"] = {{"returnImmediately", true}};
  return p;
}

class GatewayHTTPTest : public e2e::Session {
 protected:
  void SetUp() override {
    env_.emplace("VRELID_SKIP_DNS_VERIFY", "1");
    ASSERT_NO_FATAL_FAILURE(StartStack());
    gw_dir_ = agent("gw");
    bob_dir_ = agent("bob");
  }

  std::string agent(const std::string& name) { return bindGlobal("example.org", name); }

  // A gateway with one route to bob, who never answers; its ready line waited for.
  // The configuration: one route to bob; `card_extra` adds lines to its card.
  std::string writeConfig(const std::string& card_extra = "") {
    std::string config = work_.Join("gateway.yaml");
    std::ofstream(config) << "host: gw.example.org\n"
                          << "workspace_dir: " << gw_dir_ << "\n"
                          << "registry_url: " << stack_->RegistryURL() << "\n"
                          << "poll_interval: 200ms\n"
                          << (trusted_proxies_.empty()
                                  ? ""
                                  : "trusted_proxies: " + trusted_proxies_ + "\n")
                          << "audit:\n  jsonl: " << audit() << "\n"
                          << "routes:\n"
                          << "  - route_id: bob\n"
                          << "    address: " << route_address_ << "\n"
                          << "    response_timeout: " << response_timeout_ << "\n"
                          << "    limits: {max_message_bytes: " << max_message_bytes_
                          << (rate_limit_.empty() ? "" : ", rate_limit: " + rate_limit_) << "}\n"
                          << "    card:\n"
                          << "      name: Bob\n"
                          << "      description: Answers questions.\n"
                          << "      provider: {organization: Example, url: 'https://example.org'}\n"
                          << "      skills: [{id: a, name: A, description: Answers}]\n"
                          << card_extra;
    return config;
  }

  // `open_files`: the gateway's descriptor limit (0: as inherited).
  void start(std::vector<std::string> env = {}, int open_files = 0) {
    std::string config = writeConfig();
    base::ProcessOptions o;
    o.args = {GATEWAY_BIN, "-config", config, "-listen", "127.0.0.1:0"};
    if (open_files > 0) {
      o.args.insert(
          o.args.begin(),
          {"/bin/sh", "-c", "ulimit -n " + std::to_string(open_files) + " && exec \"$0\" \"$@\""});
    }
    o.env = std::move(env);
    auto p = base::Process::Start(std::move(o));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    gw_ = std::move(*p);
    auto line = gw_->ReadLine(base::Context::Background().WithTimeout(30s));
    ASSERT_TRUE(line.has_value()) << line.error().Message();
    std::string prefix = "telvo-a2a-gw listening on http://127.0.0.1:";
    ASSERT_TRUE(line->starts_with(prefix)) << *line;
    port_ = std::atoi(line->substr(prefix.size()).c_str());
  }

  std::string audit() { return work_.Join("audit/a2a.jsonl"); }

  // Audit lines of the stage with the outcome.
  int auditCount(const std::string& stage, const std::string& outcome) {
    std::ifstream in(audit());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      n += line.find("\"stage\":\"" + stage + "\"") != std::string::npos &&
           line.find("\"outcome\":\"" + outcome + "\"") != std::string::npos;
    }
    return n;
  }

  int threads() { return static_cast<int>(procStatus(gw_->Pid(), "Threads")); }

  // A task sent to bob from `source`, with its id and bearer token (empty when refused).
  struct TaskRef {
    std::string id, token;
  };
  TaskRef makeTask(const char* source, const std::string& text) {
    Conn c(port_, source);
    json p = sendParams("task", false);
    p["message"]["parts"][0]["text"] = text;
    c.Send(post(kRPC, rpcBody("SendMessage", p)));
    auto r = parseResponses(c.ReadResponses(1));
    json doc = r.size() == 1 ? json::parse(r[0].body, nullptr, false) : json();
    json task =
        doc.is_object() ? doc.value("result", json::object()).value("task", json()) : json();
    if (!task.is_object()) return TaskRef{};
    return TaskRef{task["id"], task["metadata"]["task_bearer_token"]};
  }
  std::string getTask(const TaskRef& t, const std::string& request_id) {
    return post(kRPC, rpcBody("GetTask", {{"id", t.id}}),
                "X-A2A-Task-Token: " + t.token + "\r\nX-Request-ID: " + request_id + "\r\n");
  }

  // A caller from `source` asks for the card and for `task`, each on a new connection: what
  // went wrong ("" when both got 200).
  std::string servedAFreshCaller(const char* source, const TaskRef& task) {
    const std::string card = "GET /a2a/agents/bob/agent-card.json HTTP/1.1\r\nHost: gw\r\n\r\n";
    std::string problems;
    for (const std::string& request : {card, getTask(task, "honest")}) {
      Conn c(port_, source);
      auto r = c.Send(request) ? parseResponses(c.ReadResponses(1, 60s)) : std::vector<Response>{};
      if (r.size() != 1 || r[0].status != 200) {
        problems += (r.empty() ? std::string("no answer") : std::to_string(r[0].status)) + " to " +
                    request.substr(0, request.find('\r')) + "; ";
      }
    }
    return problems;
  }

  // Waits up to 60 s for `done`.
  static bool eventually(const std::function<bool()>& done) {
    for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if (done()) return true;
    }
    return done();
  }

  static constexpr const char* kRPC = "/a2a/agents/bob/rpc";

  std::unique_ptr<base::Process> gw_;
  std::string gw_dir_;
  std::string bob_dir_;
  int port_ = 0;
  int64_t max_message_bytes_ = 2048;               // the route's limit in the next writeConfig
  std::string rate_limit_;                         // the route's rate, when set
  std::string trusted_proxies_;                    // the YAML list, when set
  std::string route_address_ = "example.org/bob";  // the agent the route's tasks go to
  std::string response_timeout_ = "120s";
};

// Each refusal is the one answer on its connection, says so, and the connection ends: the
// request written after it (or hidden in the refused body) is never answered.
TEST_F(GatewayHTTPTest, RefusalsCloseTheConnection) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string rpc = "/a2a/agents/bob/rpc";
  // A body over the route's 2048 bytes whose tail is a request of its own.
  std::string smuggled = std::string(5000, ' ') + kGetConfig;
  std::string chunk(3000, 'x');
  struct Case {
    std::string name, request;
    int status;
  };
  std::vector<Case> cases = {
      {"content-length over the route's limit", post(rpc, smuggled), 413},
      {"chunked body over the route's limit",
       "POST " + rpc +
           " HTTP/1.1\r\nHost: gw\r\nContent-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\n\r\n"
           "bb8\r\n" +
           chunk + "\r\n0\r\n\r\n",
       413},
      {"GET with a body over its small limit",
       "GET /config HTTP/1.1\r\nHost: gw\r\nContent-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled,
       413},
      {"malformed request line", "NOT A REQUEST\r\n\r\n", 400},
      {"header over the size limit",
       "GET /config HTTP/1.1\r\nHost: gw\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"bad escape in the path", "GET /a2a/%zz HTTP/1.1\r\nHost: gw\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port_);
    ASSERT_TRUE(conn.Connected());
    conn.Send(c.request + kGetConfig);
    auto read = conn.ReadToEnd();
    EXPECT_TRUE(read.eof) << "connection left open";
    auto responses = parseResponses(read.data);
    ASSERT_EQ(responses.size(), 1u) << read.data.substr(0, 2000);
    EXPECT_EQ(responses[0].status, c.status) << responses[0].head << "\n" << responses[0].body;
    EXPECT_TRUE(closes(responses[0])) << responses[0].head;
  }
  // The engine audited the refused RPC bodies as too large.
  EXPECT_GE(auditCount("gateway_response", "error"), 2);

  // Requests within their limits are answered in order on one kept-alive connection; a small
  // body is read as the body it is, even when it looks like a request.
  Conn conn(port_);
  std::string get_task = rpcBody("GetTask", {{"id", "no-such-task"}});
  conn.Send(
      "GET /config HTTP/1.1\r\nHost: gw\r\nContent-Length: " + std::to_string(kGetConfig.size()) +
      "\r\n\r\n" + kGetConfig + post(rpc, get_task) + kGetConfig);
  auto responses = parseResponses(conn.ReadResponses(3));
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].status, 200);
  EXPECT_EQ(json::parse(responses[0].body)["routes"][0]["route_id"], "bob");
  EXPECT_EQ(responses[1].status, 200);
  EXPECT_TRUE(json::parse(responses[1].body).contains("error")) << responses[1].body;
  EXPECT_EQ(responses[2].status, 200);
  for (const auto& r : responses) EXPECT_FALSE(closes(r)) << r.head;

  // A client that asks before sending its body is told to go on, then answered.
  std::string head = post(rpc, get_task, "Expect: 100-continue\r\n");
  head.resize(head.size() - get_task.size());
  conn.Send(head);
  std::string interim;
  while (interim.find("\r\n\r\n") == std::string::npos) {
    auto got = conn.ReadToEnd(100ms);
    interim += got.data;
    if (got.eof) break;
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  conn.Send(get_task);
  auto answered = parseResponses(conn.ReadResponses(1));
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].status, 200);

  // HEAD: the length GET would send, no body.
  conn.Send("HEAD /config HTTP/1.1\r\nHost: gw\r\n\r\n" + kGetConfig);
  std::string both;
  std::vector<Response> after_head;
  auto until = Clock::now() + 30s;
  size_t head_end = std::string::npos;
  while (after_head.empty() && Clock::now() < until) {
    auto got = conn.ReadToEnd(50ms);
    both += got.data;
    head_end = both.find("\r\n\r\n");
    if (head_end != std::string::npos) after_head = parseResponses(both.substr(head_end + 4));
    if (got.eof) break;
  }
  ASSERT_TRUE(both.starts_with("HTTP/1.1 200")) << both;
  EXPECT_NE(
      both.substr(0, head_end).find("Content-Length: " + std::to_string(responses[0].body.size())),
      std::string::npos)
      << both;
  ASSERT_EQ(after_head.size(), 1u) << both;
  EXPECT_EQ(after_head[0].body, responses[0].body);
}

// Framing two readers could take differently (a coding other than one final chunked, a
// length beside a coding, lengths that disagree, a length folded onto the next line, control
// characters in a field) is refused with the one answer on its connection: the bytes after the
// head, here a request of their own, are never served.
TEST_F(GatewayHTTPTest, AmbiguousFramingIsRefusedAndCloses) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string head = "POST /a2a/agents/bob/rpc HTTP/1.1\r\nHost: gw\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gzip", "Transfer-Encoding: gzip\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n"},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n"},
      {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n"},
      {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"a coding then chunked in two fields",
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
      {"gzip before chunked", "Transfer-Encoding: gzip, chunked\r\n"},
      {"xchunked", "Transfer-Encoding: xchunked\r\n"},
      {"empty coding", "Transfer-Encoding: \r\n"},
      {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"},
      {"a length with chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"},
      {"a length with another coding", "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n"},
      {"two lengths", "Content-Length: 3\r\nContent-Length: 40\r\n"},
      {"two lengths in one field", "Content-Length: 3, 40\r\n"},
      {"length on a folded line", "Content-Length:\r\n 3\r\n"},
      {"length continued on a folded line", "Content-Length: 3\r\n 0\r\n"},
      {"coding on a folded line", "Transfer-Encoding:\r\n chunked\r\n"},
      {"NUL in a value", std::string("X-Note: a\0b\r\n", 13)},
      {"CR in a value", "X-Note: a\rb\r\n"},
      {"a second Host", "Host: other\r\n"},
      {"a second Host in other letters", "hOsT: gw\r\n"},
  };
  auto expectOneRefusal = [&](const std::string& request) {
    Conn conn(port_);
    ASSERT_TRUE(conn.Connected());
    conn.Send(request + "0\r\n\r\n" + kGetConfig + kGetConfig);
    auto read = conn.ReadToEnd();
    EXPECT_TRUE(read.eof) << "connection left open";
    auto responses = parseResponses(read.data);
    ASSERT_EQ(responses.size(), 1u) << read.data.substr(0, 2000);
    EXPECT_EQ(responses[0].status, 400) << responses[0].head << "\n" << responses[0].body;
    // An HTTP/1.0 answer without keep-alive closes by default.
    EXPECT_TRUE(closes(responses[0]) || responses[0].head.starts_with("HTTP/1.0 "))
        << responses[0].head;
  };
  for (const auto& [name, fields] : cases) {
    SCOPED_TRACE(name);
    expectOneRefusal(head + fields + "\r\n");
  }
  // HTTP/1.1 asks for a Host field; HTTP/1.0 may go without one (and is then served).
  {
    SCOPED_TRACE("no Host in HTTP/1.1");
    expectOneRefusal("GET /config HTTP/1.1\r\n\r\n");
  }
  {
    Conn conn(port_);
    conn.Send("GET /config HTTP/1.0\r\n\r\n");
    auto responses = parseResponses(conn.ReadToEnd().data);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 200);
  }
  // HTTP/1.0 has no transfer codings: one named in a 1.0 request is refused alike.
  {
    SCOPED_TRACE("chunked in HTTP/1.0");
    expectOneRefusal(
        "POST /a2a/agents/bob/rpc HTTP/1.0\r\nHost: gw\r\nConnection: keep-alive\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
  }

  // A chunk line or trailer that never ends is cut once the connection's buffer is full: the
  // refusal comes while the client is still sending, long before the body deadline.
  const std::vector<std::pair<std::string, std::string>> endless = {
      {"chunk extension", head + "Transfer-Encoding: chunked\r\n\r\n5;ext="},
      {"chunk size", head + "Transfer-Encoding: chunked\r\n\r\n"},
      {"trailer", head + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: "},
  };
  for (const auto& [name, start] : endless) {
    SCOPED_TRACE(name);
    Conn conn(port_);
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send(start));
    char fill = name == "chunk size" ? '0' : 'a';
    timeval tv{2, 0};
    ::setsockopt(conn.Fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::thread sender([&] {
      std::string piece(64 * 1024, fill);
      for (int i = 0; i < 256 && conn.Send(piece); ++i) {
      }
    });
    auto read = conn.ReadToEnd();
    sender.join();
    EXPECT_TRUE(read.eof) << "connection left open";
    auto responses = parseResponses(read.data);
    ASSERT_EQ(responses.size(), 1u) << read.data.substr(0, 2000);
    EXPECT_EQ(responses[0].status, 400) << responses[0].head;
  }

  // What the checks must not refuse: one chunked coding (any case), a length given twice
  // alike, a folded field that is not about framing.
  std::string body = rpcBody("GetTask", {{"id", "no-such-task"}});
  std::string typed = head + "Content-Type: application/json\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  const std::vector<std::string> accepted = {
      typed + "Transfer-Encoding: Chunked\r\n\r\n" + size + ";name=value\r\n" + body +
          "\r\n0\r\nX-Trailer: t\r\n\r\n",
      typed + "Content-Length: " + std::to_string(body.size()) +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      typed + "X-Note: one\r\n two\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
          body,
  };
  for (const auto& request : accepted) {
    SCOPED_TRACE(request);
    Conn conn(port_);
    conn.Send(request + kGetConfig);
    auto responses = parseResponses(conn.ReadResponses(2));
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].status, 200);
    EXPECT_TRUE(json::parse(responses[0].body).contains("error")) << responses[0].body;
    EXPECT_EQ(responses[1].status, 200);
  }
}

// A route whose message limit is the largest allowed: a small body is served however it is
// framed (a chunked body is held only as far as it has come), and a body declared past the limit is
// refused as too large, not as a busy server.
TEST_F(GatewayHTTPTest, BodiesWithinTheLargestLimitAreServed) {
  max_message_bytes_ = 64 << 20;
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string rpc = "/a2a/agents/bob/rpc";
  std::string body = rpcBody("GetTask", {{"id", "no-such-task"}});
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  std::string chunked = "POST " + rpc +
                        " HTTP/1.1\r\nHost: gw\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n" +
                        size + "\r\n" + body + "\r\n0\r\n\r\n";
  // One after another on one connection: each is held, answered and given back.
  Conn conn(port_);
  conn.Send(chunked + post(rpc, body) + chunked);
  auto responses = parseResponses(conn.ReadResponses(3));
  ASSERT_EQ(responses.size(), 3u);
  for (const auto& r : responses) {
    EXPECT_EQ(r.status, 200) << r.head << "\n" << r.body;
    EXPECT_TRUE(json::parse(r.body).contains("error")) << r.body;  // no such task
  }

  for (size_t declared : {(size_t{64} << 20) + 1, size_t{1} << 30}) {
    SCOPED_TRACE(declared);
    Conn big(port_);
    big.Send("POST " + rpc + " HTTP/1.1\r\nHost: gw\r\nContent-Type: application/json\r\n" +
             "Content-Length: " + std::to_string(declared) + "\r\n\r\n{");
    auto read = big.ReadToEnd();
    auto refused = parseResponses(read.data);
    ASSERT_EQ(refused.size(), 1u) << read.data.substr(0, 500);
    EXPECT_EQ(refused[0].status, 413) << refused[0].body;
  }
}

// An answer is held until the client has taken it, and it counts against the one memory budget
// like the request did: connections that pipeline calls for a large task and never read hold at
// most their client's share of the budget (that client is then turned away busy, not the
// gateway's memory grown, while another is served), a connection reads nothing behind an answer it
// has not sent, and what they held is given back once they go.
TEST_F(GatewayHTTPTest, UnreadAnswersCountAgainstTheBudget) {
  max_message_bytes_ = 2 << 20;
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string rpc = "/a2a/agents/bob/rpc";
  Conn maker(port_);
  json params = sendParams("large", false);
  // Each "<" is written "\u003c" in the gateway's answers: a 1 MB message makes 6 MB answers,
  // more than the sockets' buffers take, so that every such answer waits in the gateway.
  params["message"]["parts"][0]["text"] = std::string(1 << 20, '<');
  maker.Send(post(rpc, rpcBody("SendMessage", params)));
  auto made = parseResponses(maker.ReadResponses(1));
  ASSERT_EQ(made.size(), 1u);
  json task = json::parse(made[0].body)["result"]["task"];
  ASSERT_TRUE(task.is_object()) << made[0].body.substr(0, 500);
  std::string id = task["id"], token = task["metadata"]["task_bearer_token"];
  auto getTask = [&](const std::string& request_id) {
    return post(rpc, rpcBody("GetTask", {{"id", id}}),
                "X-A2A-Task-Token: " + token + "\r\nX-Request-ID: " + request_id + "\r\n");
  };
  // A client that reads its answer: its status.
  auto readOne = [&](const char* source = nullptr) {
    Conn c(port_, source);
    c.Send(getTask("reader"));
    auto r = parseResponses(c.ReadResponses(1, 60s));
    return r.empty() ? 0 : r[0].status;
  };
  ASSERT_EQ(readOne(), 200);
  {
    // Two such answers on one connection, written as the client reads: each is framed by its
    // Content-Length exactly (the second one starts where the first one's length ends), escaped
    // whole, and says the stored text.
    Conn c(port_);
    c.Send(getTask("twice-1") + getTask("twice-2"));
    auto r = parseResponses(c.ReadResponses(2, 60s));
    ASSERT_EQ(r.size(), 2u);
    for (const Response& one : r) {
      EXPECT_EQ(one.status, 200);
      EXPECT_EQ(one.body.find('<'), std::string::npos);
      EXPECT_EQ(one.body.back(), '\n');
      json doc = json::parse(one.body, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << one.body.substr(0, 300);
      EXPECT_NE(doc.dump().find(std::string(1 << 20, '<')), std::string::npos);
    }
    EXPECT_EQ(r[0].body.size(), r[1].body.size());
  }

  // Such an answer is written as the socket drains: it holds its 1 MiB text unescaped and a
  // piece of what it writes. A client's 65 MiB share holds about sixty of them, not eighty.
  constexpr int kHolders = 80, kPipelined = 3;
  std::vector<std::unique_ptr<Conn>> holders;
  for (int c = 0; c < kHolders; ++c) {
    std::string all;
    for (int i = 0; i < kPipelined; ++i) {
      all += getTask("h" + std::to_string(c) + "-" + std::to_string(i));
    }
    holders.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(holders.back()->Send(all));
  }
  int status = 0;
  for (auto end = Clock::now() + 120s; Clock::now() < end && status != 503;) status = readOne();
  EXPECT_EQ(status, 503);
  // What is spent is that client's share: another client's answer is written out in full.
  EXPECT_EQ(readOne("127.0.0.2"), 200);
  // No connection took in the last of its calls: each stopped reading at an answer it could
  // not send (or that was refused, which closes it).
  std::string log;
  {
    std::ifstream in(audit());
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (int c = 0; c < kHolders; ++c) {
    std::string last = "h" + std::to_string(c) + "-" + std::to_string(kPipelined - 1);
    EXPECT_EQ(log.find("\"request_id\":\"" + last + "\""), std::string::npos) << last;
  }

  holders.clear();
  for (auto end = Clock::now() + 120s; Clock::now() < end && status != 200;) status = readOne();
  EXPECT_EQ(status, 200);
}

// A connection that ends gives back its slot and its share of the memory budget at once, though
// its task is looked for much longer (bob never answers): callers that send with
// returnImmediately and go, as many as the connection limit allows, or with answers large enough
// to fill the budget, leave room for the next callers. The connections counted are the open ones:
// as many new ones as the limit are served together (from two clients, each at its share of
// half); a third client takes a slot from them, and one more from either is turned away.
TEST_F(GatewayHTTPTest, ClosedConnectionsGiveBackTheirSlotAndBudget) {
  max_message_bytes_ = 2 << 20;
  rate_limit_ = "1000/s";
  response_timeout_ = "600s";
  // 200 descriptors: the gateway keeps at most 100 connections (and the rest for itself), 50
  // for each client.
  constexpr int kOpenFiles = 200, kMaxConnections = kOpenFiles / 2;
  const char* kClients[] = {"127.0.0.1", "127.0.0.2"};
  ASSERT_NO_FATAL_FAILURE(start({}, kOpenFiles));
  const std::string rpc = "/a2a/agents/bob/rpc";
  // The status of the first answer on a new connection, which stays open.
  auto first = [&](Conn& c, const std::string& request) {
    if (!c.Send(request)) return 0;
    auto r = parseResponses(c.ReadResponses(1, 60s));
    return r.empty() ? 0 : r[0].status;
  };
  // Served at last on a new connection, retried while the gateway has not seen the ends yet.
  auto servedSoon = [&](std::unique_ptr<Conn>* kept, const char* source) {
    for (auto end = Clock::now() + 60s; Clock::now() < end;) {
      auto c = std::make_unique<Conn>(port_, source);
      if (first(*c, kGetConfig) == 200) {
        if (kept != nullptr) *kept = std::move(c);
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  // As many callers as the limit, each answered at once and gone.
  {
    std::vector<std::unique_ptr<Conn>> callers;
    for (int i = 0; i < kMaxConnections; ++i) {
      callers.push_back(std::make_unique<Conn>(port_, kClients[i % 2]));
      ASSERT_TRUE(callers.back()->Send(
          post(rpc, rpcBody("SendMessage", sendParams("go" + std::to_string(i), false)))));
    }
    for (auto& c : callers) {
      auto r = parseResponses(c->ReadResponses(1, 60s));
      ASSERT_EQ(r.size(), 1u);
      ASSERT_EQ(r[0].status, 200);
      EXPECT_NE(r[0].body.find("TASK_STATE_WORKING"), std::string::npos) << r[0].body;
    }
  }
  std::vector<std::unique_ptr<Conn>> held(kMaxConnections);
  for (int i = 0; i < kMaxConnections; ++i) {
    ASSERT_TRUE(servedSoon(&held[i], kClients[i % 2])) << "connection " << i << " turned away";
  }
  // A third client, holding nothing, is served all the same: a client with the most
  // connections gives one up (the gateway closes it). One more from a client with the most is
  // turned away: no client has more than it would.
  Conn over(port_, "127.0.0.3");
  EXPECT_EQ(first(over, kGetConfig), 200);
  auto closedByGateway = [&] {
    int n = 0;
    for (const auto& c : held) {
      char b;
      n += c && ::recv(c->Fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    return n;
  };
  for (auto end = Clock::now() + 60s; Clock::now() < end && closedByGateway() == 0;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(closedByGateway(), 1);
  Conn more(port_, kClients[0]);
  EXPECT_EQ(first(more, kGetConfig), 503);
  held.pop_back();
  EXPECT_TRUE(servedSoon(nullptr, kClients[(kMaxConnections - 1) % 2]));
  held.clear();

  // Answers of 6 MB each ("<" is written "\u003c"): a dozen of them are more than a client's
  // 65 MiB share. Each caller takes the start of its answer and goes.
  json large = sendParams("large", false);
  large["message"]["parts"][0]["text"] = std::string(1 << 20, '<');
  for (int i = 0; i < 14; ++i) {
    Conn c(port_);
    large["message"]["messageId"] = "large-" + std::to_string(i);
    ASSERT_TRUE(c.Send(post(rpc, rpcBody("SendMessage", large))));
    pollfd p{c.Fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "no answer to send " << i;
  }
  // The share is whole again: one more such answer is written out in full. Between tries bob
  // reads what was sent (the stack holds each caller to a few such mails unread), so that what
  // is left to see is the gateway's own budget.
  bool large_served = false;
  for (int attempt = 0; attempt < 10 && !large_served; ++attempt) {
    Conn c(port_);
    large["message"]["messageId"] = "reader-" + std::to_string(attempt);
    auto r = c.Send(post(rpc, rpcBody("SendMessage", large)))
                 ? parseResponses(c.ReadResponses(1, 60s))
                 : std::vector<Response>{};
    large_served = r.size() == 1 && r[0].status == 200 &&
                   r[0].body.find("TASK_STATE_WORKING") != std::string::npos;
    if (!large_served) {
      ok(bob_dir_, {"mail", "inbox", "--limit", "100"});
      std::this_thread::sleep_for(200ms);
    }
  }
  EXPECT_TRUE(large_served) << "the budget stayed spent";
}

// The connections a server on `port` has open (as the kernel lists them: those it closed may
// linger a while, owned by no process).
int serverConnections(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the titles
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    auto colon = local.find(':');
    if (colon == std::string::npos || state == "0A" || inode == "0") continue;
    n += std::stoi(local.substr(colon + 1), nullptr, 16) == port;
  }
  return n;
}

// Sends each connection its data without waiting on any one of them: what a connection's peer
// has not taken when the time is up (or what a connection it closed could not send) is left.
void sendEach(std::vector<std::unique_ptr<Conn>>& conns,
              const std::function<std::string(int)>& data, Clock::duration limit = 60s) {
  std::vector<std::string> left;
  for (size_t i = 0; i < conns.size(); ++i) left.push_back(data(static_cast<int>(i)));
  std::vector<size_t> sent(conns.size(), 0);
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    std::vector<pollfd> waiting;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (sent[i] >= left[i].size()) continue;
      ssize_t n = ::send(conns[i]->Fd(), left[i].data() + sent[i], left[i].size() - sent[i],
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent[i] += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent[i] = left[i].size();
      if (sent[i] < left[i].size()) waiting.push_back({conns[i]->Fd(), POLLOUT, 0});
    }
    if (waiting.empty()) return;
    ::poll(waiting.data(), waiting.size(), 100);
  }
}

// The connections the gateway has said nothing on and not closed.
int silent(const std::vector<std::unique_ptr<Conn>>& conns) {
  int n = 0;
  for (const auto& c : conns) {
    pollfd p{c->Fd(), POLLIN, 0};
    n += ::poll(&p, 1, 0) == 0;
  }
  return n;
}

// What one client can make the gateway hold, on as many connections as it can open under a
// small descriptor limit: heads declaring the largest body, bodies trickled a byte at a time,
// large parts of bodies, calls waiting for their agent (with small bodies or large ones),
// answers it does not read, and a byte after a waiting call before the connection is closed or
// reset. Throughout, another client's card and GetTask are served; a head's declared length takes
// nothing of the holding client's share, nor does a waiting call keep its body, so each of its
// connections within its share of the slots is kept; and once its connections end, every slot comes
// back: the gateway's connections are all closed on its side and the client can open its whole
// share again.
TEST_F(GatewayHTTPTest, OneClientHoldsNoMoreThanItsShare) {
  max_message_bytes_ = 64 << 20;
  rate_limit_ = "100000/s";
  response_timeout_ = "600s";
  // 300 descriptors: at most 172 connections, 86 of them for one client.
  constexpr int kOpenFiles = 300, kShare = (kOpenFiles - 128) / 2, kAttempts = 200;
  const char* kHonest = "127.0.0.1";
  const char* kHolder = "127.0.0.2";
  ASSERT_NO_FATAL_FAILURE(start({}, kOpenFiles));
  const std::string rpc = "/a2a/agents/bob/rpc";

  // The honest client's small task; the holder's has a 1 MB message whose answers are 6 MB
  // ("<" is written "\u003c").
  TaskRef mine = makeTask(kHonest, "small");
  TaskRef large = makeTask(kHolder, std::string(1 << 20, '<'));
  ASSERT_FALSE(mine.id.empty());
  ASSERT_FALSE(large.id.empty());

  auto honestServed = [&] { return servedAFreshCaller(kHonest, mine); };
  auto allClosed = [&] { return serverConnections(port_) == 0; };
  ASSERT_TRUE(eventually(allClosed));

  auto head = [&](size_t declared) {
    return "POST " + rpc +
           " HTTP/1.1\r\nHost: gw\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(declared) + "\r\n\r\n";
  };
  auto waitingCall = [&](const std::string& row) {
    return [&, row](int i) {
      return post(rpc, rpcBody("SendMessage", sendParams(row + std::to_string(i), true)));
    };
  };
  enum class End { kKept, kClose, kReset };
  struct Row {
    std::string what;
    std::function<std::string(int)> request;  // what each connection sends
    // kKept: the connections stay while the honest client is served, then close. kClose,
    // kReset: once the gateway has taken each request in, each connection sends one byte more
    // and ends.
    End end = End::kKept;
    bool trickle = false;   // one byte more on each connection before each honest round
    bool all_kept = false;  // every connection within the share is kept, none refused busy
    // Each connection within the share sends once the gateway has taken in the one before, so
    // that what is held is what the calls keep, not bodies on their way in.
    bool one_at_a_time = false;
  };
  const Row rows[] = {
      {"heads declaring 64 MiB", [&](int) { return head(64 << 20); }, End::kKept, false, true},
      {"bodies trickled a byte at a time", [&](int) { return head(1 << 20) + "{"; }, End::kKept,
       true, true},
      {"2 MiB sent of 8 MiB bodies",
       [&](int) { return head(8 << 20) + std::string(2 << 20, ' '); }},
      {"calls waiting for their agent", waitingCall("wait"), End::kKept, false, true},
      // The body is read and let go before the wait: 86 of them are more than the share.
      {"calls waiting for their agent that came in 1 MiB bodies",
       [&](int i) {
         json call =
             json::parse(rpcBody("SendMessage", sendParams("big" + std::to_string(i), true)));
         call["padding"] = std::string(1 << 20, ' ');
         return post(rpc, call.dump());
       },
       End::kKept, false, true, true},
      {"answers not read",
       [&](int i) {
         std::string all;
         for (int k = 0; k < 3; ++k) all += getTask(large, fmt::format("unread-{}-{}", i, k));
         return all;
       }},
      {"a byte after a waiting call, then a close", waitingCall("close"), End::kClose},
      {"a byte after a waiting call, then a reset", waitingCall("reset"), End::kReset},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int taken_in = auditCount("gateway_ingress", "accepted");
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; row.one_at_a_time && i < kShare; ++i) {
      conns.push_back(std::make_unique<Conn>(port_, kHolder));
      ASSERT_TRUE(conns.back()->Send(row.request(i)));
      ASSERT_TRUE(
          eventually([&] { return auditCount("gateway_ingress", "accepted") > taken_in + i; }));
    }
    while (conns.size() < kAttempts) conns.push_back(std::make_unique<Conn>(port_, kHolder));
    sendEach(conns, [&](int i) { return row.one_at_a_time && i < kShare ? "" : row.request(i); });
    if (row.end == End::kKept) {
      for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(honestServed(), "") << "round " << round;
        if (row.trickle) sendEach(conns, [](int) { return std::string(" "); });
      }
      // Those past the client's share of the slots were turned away at once.
      if (row.all_kept) {
        EXPECT_TRUE(eventually([&] { return silent(conns) <= kShare; }));
        EXPECT_EQ(silent(conns), kShare) << conns.front()->ReadToEnd(1s).data.substr(0, 300);
      }
    } else {
      ASSERT_TRUE(eventually(
          [&] { return auditCount("gateway_ingress", "accepted") >= taken_in + kShare; }));
      sendEach(conns, [](int) { return std::string("x"); });
      for (auto& c : conns) {
        if (row.end == End::kReset) c->Reset();
      }
      EXPECT_EQ(honestServed(), "");
    }
    conns.clear();

    // Every slot comes back: the connections close on the gateway's side too, and the client
    // can open its whole share again.
    EXPECT_TRUE(eventually(allClosed)) << serverConnections(port_) << " still open";
    // (A connection turned away while the gateway is still letting go of the last ones is
    // tried again.)
    std::vector<std::unique_ptr<Conn>> again;
    int served = 0;
    std::string others;
    for (int i = 0; i < kShare; ++i) {
      for (auto end = Clock::now() + 60s; Clock::now() < end;) {
        auto c = std::make_unique<Conn>(port_, kHolder);
        auto r = c->Send(kGetConfig) ? parseResponses(c->ReadResponses(1, 60s))
                                     : std::vector<Response>{};
        if (r.size() == 1 && r[0].status == 200) {
          again.push_back(std::move(c));
          ++served;
          break;
        }
        others += (r.empty() ? std::string("none") : std::to_string(r[0].status)) + " ";
        std::this_thread::sleep_for(100ms);
      }
    }
    EXPECT_EQ(served, kShare) << others;
    again.clear();
    EXPECT_TRUE(eventually(allClosed)) << serverConnections(port_) << " still open";
  }
}

// What clients on one, three or sixteen addresses can make the gateway hold, between them more
// than the whole budget: bodies whose parse would take many times their bytes (a 1 MiB array of
// empty objects), sent on many connections at once, and answers that the gateway's escaping makes
// six times their stored text, pipelined and never read. Throughout, a client that holds nothing
// gets its card and its GetTask: what the others hold is taken back from whoever holds the most.
// The gateway serves on after each (nothing of it ended), and every connection it held closes
// once its client goes.
TEST_F(GatewayHTTPTest, NoNumberOfAddressesLocksOutACallerHoldingNothing) {
  max_message_bytes_ = 64 << 20;
  rate_limit_ = "100000/s";
  response_timeout_ = "600s";
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string rpc = "/a2a/agents/bob/rpc";
  const char* kHonest = "127.0.0.1";
  TaskRef mine = makeTask(kHonest, "small");
  // Anonymous tasks are anyone's with the token: every holding address reads the same one.
  TaskRef large = makeTask("127.0.0.2", std::string(1 << 20, '<'));
  ASSERT_FALSE(mine.id.empty());
  ASSERT_FALSE(large.id.empty());

  auto honestServed = [&] { return servedAFreshCaller(kHonest, mine); };

  std::string empties = "[";
  for (int i = 0; i < (1 << 20) / 3; ++i) empties += i == 0 ? "{}" : ",{}";
  empties += "]";
  struct Row {
    std::string what;
    std::function<std::string(int)> request;  // what each connection sends
  };
  const Row rows[] = {
      {"1 MiB arrays of empty objects", [&](int) { return post(rpc, empties); }},
      {"escape-heavy answers not read",
       [&](int i) {
         std::string all;
         for (int k = 0; k < 3; ++k) all += getTask(large, fmt::format("unread-{}-{}", i, k));
         return all;
       }},
  };
  constexpr int kConnections = 48;
  for (const Row& row : rows) {
    for (int addresses : {1, 3, 16}) {
      SCOPED_TRACE(fmt::format("{} from {} addresses", row.what, addresses));
      std::vector<std::unique_ptr<Conn>> conns;
      for (int i = 0; i < kConnections; ++i) {
        std::string source = fmt::format("127.0.0.{}", 10 + i % addresses);
        conns.push_back(std::make_unique<Conn>(port_, source.c_str()));
      }
      sendEach(conns, row.request);
      for (int round = 0; round < 3; ++round) EXPECT_EQ(honestServed(), "") << "round " << round;
      conns.clear();
      EXPECT_TRUE(eventually([&] { return serverConnections(port_) == 0; }))
          << serverConnections(port_) << " still open";
    }
  }
  // The gateway is the one that started: no failure ended it.
  EXPECT_EQ(::kill(gw_->Pid(), 0), 0);
  EXPECT_EQ(honestServed(), "");
}

// Under an address-space limit (as `prlimit --as` sets it), bodies whose parse takes many times
// their bytes make the gateway's allocations fail: such a request is answered (an error, or 503
// busy) or its connection closed, and the gateway lives on and serves the next caller in full.
TEST_F(GatewayHTTPTest, AnAllocationFailureEndsNoMoreThanItsRequest) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator maps terabytes of shadow memory and ends the process "
                  "instead of failing an allocation: this runs in a build without it";
#endif
  max_message_bytes_ = 1 << 20;
  ASSERT_NO_FATAL_FAILURE(start());
  const char* kHonest = "127.0.0.1";
  TaskRef before = makeTask(kHonest, "before the limit");
  ASSERT_FALSE(before.id.empty());
  // No more address space than the gateway has now: what its heaps have reserved serves small
  // requests, not a tree of a hundred thousand members.
  long mapped_kb = procStatus(gw_->Pid(), "VmSize");
  ASSERT_GT(mapped_kb, 0);
  rlimit as{};
  as.rlim_cur = as.rlim_max = static_cast<rlim_t>(mapped_kb) * 1024;
  ASSERT_EQ(::prlimit(gw_->Pid(), RLIMIT_AS, &as, nullptr), 0) << std::strerror(errno);

  // An object of empty arrays: {"0":[],"1":[],...}, 1,040,000 bytes.
  std::string members = "{";
  for (int i = 0; members.size() < 1040000 - 16; ++i) {
    members += fmt::format("{}\"{}\":[]", i == 0 ? "" : ",", i);
  }
  members += "}";
  // Each connection ends after its answer, whichever it is.
  const std::string hostile = post(kRPC, members, "Connection: close\r\n");
  int failed = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<std::thread> senders;
    for (const char* source : {"127.0.0.10", "127.0.0.11"}) {
      conns.push_back(std::make_unique<Conn>(port_, source));
      // A refusal may come before the whole body is sent: sending just stops.
      senders.emplace_back([c = conns.back().get(), &hostile] { c->Send(hostile); });
    }
    for (auto& t : senders) t.join();
    for (auto& c : conns) {
      Conn::Read got = c->ReadToEnd(60s);
      auto answers = parseResponses(got.data);
      ASSERT_LE(answers.size(), 1u) << got.data.substr(0, 300);
      if (answers.empty() || answers[0].status == 503) {
        ++failed;
        // Nothing follows the refusal: the connection ends.
        EXPECT_TRUE(got.eof);
        continue;
      }
      // Served in full: the body is not a JSON-RPC request.
      EXPECT_TRUE(got.eof);
      EXPECT_EQ(answers[0].status, 200);
      EXPECT_NE(answers[0].body.find("-32600"), std::string::npos) << answers[0].body;
    }
  }
  // The limit was tight enough that the trees could not all be built.
  EXPECT_GT(failed, 0);
  // The gateway that started serves on: the card, a task read back, and a new task.
  EXPECT_EQ(servedAFreshCaller(kHonest, before), "");
  TaskRef after = makeTask(kHonest, "after the failures");
  EXPECT_FALSE(after.id.empty());
  EXPECT_EQ(servedAFreshCaller(kHonest, after), "");
}

// A request through a trusted proxy counts against the client its X-Forwarded-For names (here
// in the route's rate, one call an hour per caller); anyone else's header is ignored, and a
// client never named by a proxy is its own address.
TEST_F(GatewayHTTPTest, TrustedProxiesNameTheirClients) {
  rate_limit_ = "1/h";
  trusted_proxies_ = "[127.0.0.2/32]";
  ASSERT_NO_FATAL_FAILURE(start());
  struct Call {
    const char* source;
    std::string forwarded;  // the X-Forwarded-For value; empty: none
    bool limited;
  };
  const Call calls[] = {
      {"127.0.0.2", "203.0.113.1", false},
      {"127.0.0.2", "203.0.113.1", true},                // the same client through the proxy
      {"127.0.0.2", "203.0.113.1, 203.0.113.2", false},  // the last address is the client
      {"127.0.0.2", "198.51.100.9, 203.0.113.2", true},
      {"127.0.0.2", "", false},             // the proxy's own call: its address
      {"127.0.0.3", "203.0.113.3", false},  // not a proxy: its own address
      {"127.0.0.3", "203.0.113.4", true},   // whatever it forwards
      {"127.0.0.2", "127.0.0.3", true},     // named through the proxy, the same client
      {"127.0.0.4", "203.0.113.5", false},
  };
  int i = 0;
  for (const Call& c : calls) {
    SCOPED_TRACE(fmt::format("call {} from {} for {}", i++, c.source, c.forwarded));
    Conn conn(port_, c.source);
    conn.Send(post("/a2a/agents/bob/rpc", rpcBody("ListTasks", json::object()),
                   c.forwarded.empty() ? "" : "X-Forwarded-For: " + c.forwarded + "\r\n"));
    auto responses = parseResponses(conn.ReadResponses(1));
    ASSERT_EQ(responses.size(), 1u);
    json answer = json::parse(responses[0].body, nullptr, false);
    bool limited = answer.contains("error") && answer["error"]["code"] == -32029;
    EXPECT_EQ(limited, c.limited) << responses[0].body;
  }
}

// A route whose task mail cannot be delivered makes /health say so, with the reason, until a
// delivery to it succeeds again.
TEST_F(GatewayHTTPTest, HealthReportsARouteWhoseDeliveriesFail) {
  route_address_ = "example.org/carol";  // no such agent yet
  ASSERT_NO_FATAL_FAILURE(start());
  auto health = [&] {
    Conn conn(port_);
    conn.Send("GET /health HTTP/1.1\r\nHost: gw\r\n\r\n");
    auto responses = parseResponses(conn.ReadResponses(1));
    EXPECT_EQ(responses.size(), 1u);
    return responses.empty() ? Response{} : responses[0];
  };
  auto send = [&](const std::string& text) {
    Conn conn(port_);
    conn.Send(post("/a2a/agents/bob/rpc", rpcBody("SendMessage", sendParams(text, false))));
    auto responses = parseResponses(conn.ReadResponses(1));
    EXPECT_EQ(responses.size(), 1u);
    return responses.empty() ? json() : json::parse(responses[0].body);
  };

  Response before = health();
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(json::parse(before.body)["status"], "healthy");

  json failed = send("first");
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_EQ(failed["error"]["message"], "bridge send failed") << failed.dump();
  Response degraded = health();
  EXPECT_EQ(degraded.status, 503);
  json d = json::parse(degraded.body);
  EXPECT_EQ(d["status"], "degraded") << degraded.body;
  EXPECT_EQ(d["gateway"]["status"], "degraded") << degraded.body;
  ASSERT_EQ(d["gateway"]["failing_routes"].size(), 1u) << degraded.body;
  const json& f = d["gateway"]["failing_routes"][0];
  EXPECT_EQ(f["route_id"], "bob");
  EXPECT_TRUE(f["error"].get<std::string>().starts_with("bridge send failed: ")) << f.dump();
  // Anyone may read /health: it says what kind of failure, not the service's text.
  EXPECT_EQ(f["error"].get<std::string>().find("example.org/carol"), std::string::npos) << f.dump();
  EXPECT_TRUE(f["failed_at"].get<std::string>().ends_with("Z")) << f.dump();

  // The agent appears: the next task reaches it, and the gateway is in order again.
  agent("carol");
  json sent = send("second");
  EXPECT_FALSE(sent.contains("error")) << sent.dump();
  Response after = health();
  EXPECT_EQ(after.status, 200) << after.body;
  json a = json::parse(after.body);
  EXPECT_EQ(a["status"], "healthy");
  EXPECT_EQ(a["gateway"]["status"], "ok");
  EXPECT_FALSE(a["gateway"].contains("failing_routes")) << after.body;
}

// A gateway's callers each hold a share of the mail the agent has not read: one refused at its
// share is told so, while another caller's task is accepted and delivered and /health stays
// healthy; the route is not taken out of service for a refusal that is one caller's answer.
class GatewayCallerShareTest : public GatewayHTTPTest {
 protected:
  void SetUp() override {
    // A caller's share of the gateway's allowance toward bob is then 256 KiB.
    stack_env_ = {"VREL_STACK_TEST_HOLDINGS_DIVISOR=64"};
    GatewayHTTPTest::SetUp();
  }
};

TEST_F(GatewayCallerShareTest, ACallerRefusedAtItsShareLeavesTheRouteHealthy) {
  max_message_bytes_ = 1 << 20;
  rate_limit_ = "1000/s";
  ASSERT_NO_FATAL_FAILURE(start());
  auto health = [&] {
    Conn conn(port_);
    conn.Send("GET /health HTTP/1.1\r\nHost: gw\r\n\r\n");
    auto responses = parseResponses(conn.ReadResponses(1));
    EXPECT_EQ(responses.size(), 1u);
    return responses.empty() ? Response{} : responses[0];
  };
  // A task of about 60 KB from `source`: its answer.
  auto send = [&](const char* source) {
    Conn c(port_, source);
    json p = sendParams("task", false);
    p["message"]["parts"][0]["text"] = std::string(60 << 10, 't');
    c.Send(post(kRPC, rpcBody("SendMessage", p)));
    auto r = parseResponses(c.ReadResponses(1));
    return r.size() == 1 ? json::parse(r[0].body, nullptr, false) : json();
  };
  auto healthy = [&] {
    Response h = health();
    EXPECT_EQ(h.status, 200) << h.body;
    json doc = json::parse(h.body, nullptr, false);
    EXPECT_EQ(doc.value("status", ""), "healthy") << h.body;
  };
  healthy();
  const char* flooder = "127.1.0.1";  // each its own /24: a network of its own
  const char* other = "127.2.0.1";
  json refused;
  int accepted = 0;
  for (int i = 0; i < 20; ++i) {
    json answer = send(flooder);
    if (answer.contains("error")) {
      refused = answer;
      break;
    }
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    ++accepted;
  }
  ASSERT_TRUE(refused.is_object()) << "never refused";
  EXPECT_GE(accepted, 1);  // each task mail holds its text twice (the body and what is signed)
  EXPECT_EQ(refused["error"]["message"], "bridge send failed") << refused.dump();
  EXPECT_NE(refused.dump().find("not yet read enough"), std::string::npos) << refused.dump();
  healthy();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    json task = send(other);
    ASSERT_TRUE(task.contains("result")) << task.dump();
    EXPECT_NE(task["result"]["task"]["status"]["state"], "TASK_STATE_FAILED") << task.dump();
    healthy();
    EXPECT_TRUE(send(flooder).contains("error"));
    healthy();
  }
}

// An audit log that takes no records (a full disk) leaves the gateway serving, /health
// degraded with the reason, and one line on stderr however many records are lost.
TEST_F(GatewayHTTPTest, AFailingAuditLogDegradesHealthAndIsReportedOnce) {
  std::string config = writeConfig();
  {
    std::ifstream in(config);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.find("  jsonl: ");
    text.replace(at, text.find('\n', at) - at, "  jsonl: /dev/full");
    std::ofstream(config) << text;
  }
  base::ProcessOptions o;
  o.args = {GATEWAY_BIN, "-config", config, "-listen", "127.0.0.1:0"};
  o.capture_stderr = true;
  auto p = base::Process::Start(std::move(o));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  auto line = (*p)->ReadLine(base::Context::Background().WithTimeout(30s));
  ASSERT_TRUE(line.has_value()) << line.error().Message();
  std::string prefix = "telvo-a2a-gw listening on http://127.0.0.1:";
  ASSERT_TRUE(line->starts_with(prefix)) << *line;
  port_ = std::atoi(line->substr(prefix.size()).c_str());

  for (int i = 0; i < 5; ++i) {
    Conn conn(port_);
    conn.Send(post("/a2a/agents/bob/rpc", rpcBody("GetTask", {{"id", "no-such-task"}})));
    auto responses = parseResponses(conn.ReadResponses(1));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 200);
  }
  Conn conn(port_);
  conn.Send("GET /health HTTP/1.1\r\nHost: gw\r\n\r\n");
  auto responses = parseResponses(conn.ReadResponses(1));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, 503);
  json h = json::parse(responses[0].body);
  EXPECT_EQ(h["status"], "degraded") << responses[0].body;
  EXPECT_EQ(h["gateway"]["status"], "degraded") << responses[0].body;
  EXPECT_NE(h["gateway"].value("audit_error", "").find("/dev/full"), std::string::npos)
      << responses[0].body;

  (*p)->Signal(SIGTERM);
  auto out = (*p)->ReadAll(base::Context::Background().WithTimeout(30s));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(base::ExitCode(out->status), 0);
  size_t lines = 0;
  for (size_t at = out->err.find("audit"); at != std::string::npos;
       at = out->err.find("audit", out->err.find('\n', at))) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << out->err;
}

// /health is a document like /config: reading it is all it serves.
TEST_F(GatewayHTTPTest, HealthRefusesMethodsButGetAndHead) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (std::string method : {"PUT", "DELETE", "PATCH", "TRACE", "POST", "BREW"}) {
    SCOPED_TRACE(method);
    Conn conn(port_);
    conn.Send(method + " /health HTTP/1.1\r\nHost: gw\r\nContent-Length: 0\r\n\r\n");
    auto responses = parseResponses(conn.ReadResponses(1));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 405);
    EXPECT_EQ(responses[0].body, "{\"error\":\"method_not_allowed\"}\n");
    EXPECT_NE(responses[0].head.find("\r\nAllow: GET, HEAD"), std::string::npos)
        << responses[0].head;
  }
  Conn conn(port_);
  conn.Send("GET /health HTTP/1.1\r\nHost: gw\r\n\r\n");
  auto responses = parseResponses(conn.ReadResponses(1));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(json::parse(responses[0].body).contains("vrelid_registry")) << responses[0].body;
}

// A GET that announces 300 MB of body is refused from its header: the body is not read, and the
// program's memory does not grow with it.
TEST_F(GatewayHTTPTest, LargeBodyIsNotRead) {
  ASSERT_NO_FATAL_FAILURE(start());
  long before = procStatus(gw_->Pid(), "VmHWM");
  Conn conn(port_);
  ASSERT_TRUE(conn.Send("GET /config HTTP/1.1\r\nHost: gw\r\nContent-Length: 300000000\r\n\r\n"));
  // The client keeps sending; the server stops it by closing.
  timeval tv{2, 0};
  ::setsockopt(conn.Fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::thread sender([&] {
    std::string mb(1 << 20, 'x');
    for (int i = 0; i < 300 && conn.Send(mb); ++i) {
    }
  });
  auto read = conn.ReadToEnd();
  sender.join();
  auto responses = parseResponses(read.data);
  ASSERT_EQ(responses.size(), 1u) << read.data.substr(0, 500);
  EXPECT_EQ(responses[0].status, 413);
  EXPECT_TRUE(closes(responses[0]));
  EXPECT_TRUE(read.eof);
  long after = procStatus(gw_->Pid(), "VmHWM");
  EXPECT_LT(after - before, 64 * 1024)
      << "peak resident kB before " << before << ", after " << after;
}

// A header trickled a byte at a time is cut at the header deadline (shortened to 1 s here); a
// kept-alive connection waiting between requests is not.
TEST_F(GatewayHTTPTest, HeaderDeadline) {
  ASSERT_NO_FATAL_FAILURE(start({"TELVO_A2A_GW_HEADER_TIMEOUT=1s"}));
  Conn idle(port_);
  idle.Send(kGetConfig);
  ASSERT_EQ(parseResponses(idle.ReadResponses(1)).size(), 1u);

  Conn slow(port_);
  ASSERT_TRUE(slow.Send("GET /config HTTP/1.1\r\nX-Slow: "));
  auto started = Clock::now();
  bool cut = false;
  std::string got;
  while (!cut && Clock::now() - started < 20s) {
    pollfd p{slow.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = ::recv(slow.Fd(), buf, sizeof buf, 0);
      if (n <= 0) cut = true;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    } else if (!slow.Send("a")) {
      cut = true;
    }
  }
  EXPECT_TRUE(cut) << "a trickled header was never cut";
  EXPECT_EQ(got, "");

  // The idle connection has waited past the header deadline by now and still serves.
  idle.Send(kGetConfig);
  auto again = parseResponses(idle.ReadResponses(1));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].status, 200);
}

// Many idle connections, many partial headers and many sends waiting for bob's reply take no
// thread. SIGTERM answers every waiting send at once (not as timed out) and ends the program
// with status 0.
TEST_F(GatewayHTTPTest, WaitingHoldsNoThreadAndSigtermAnswers) {
  rate_limit_ = "1000/s";  // one client's burst, past the default rate of sends
  ASSERT_NO_FATAL_FAILURE(start());
  std::string rpc = "/a2a/agents/bob/rpc";
  // Warm up every pool the engine has: a few sends that return at once.
  {
    std::vector<std::unique_ptr<Conn>> warm;
    for (int i = 0; i < 16; ++i) {
      warm.push_back(std::make_unique<Conn>(port_));
      warm.back()->Send(
          post(rpc, rpcBody("SendMessage", sendParams("warm" + std::to_string(i), false))));
    }
    for (auto& c : warm) ASSERT_EQ(parseResponses(c->ReadResponses(1)).size(), 1u);
  }
  int baseline = threads();
  ASSERT_GT(baseline, 0);

  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(idle.back()->Connected());
    if (i % 2 == 0) {
      idle.back()->Send(kGetConfig);
      ASSERT_EQ(parseResponses(idle.back()->ReadResponses(1)).size(), 1u);
    } else {
      idle.back()->Send("GET /config HTTP/1.1\r\nHost: ");
    }
  }
  EXPECT_EQ(threads(), baseline) << "idle connections took threads";

  constexpr int kWaiting = 200;
  std::vector<std::unique_ptr<Conn>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Conn>(port_));
    waiting.back()->Send(
        post(rpc, rpcBody("SendMessage", sendParams("wait" + std::to_string(i), true))));
  }
  // Every task's mail has gone out: the sends now wait for bob.
  auto until = Clock::now() + 60s;
  while (auditCount("bridge_send", "ok") < 16 + kWaiting && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(auditCount("bridge_send", "ok"), 16 + kWaiting);
  EXPECT_EQ(threads(), baseline) << "waiting sends took threads";
  for (auto& c : waiting) {
    pollfd p{c->Fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a send was answered before bob replied";
  }

  auto stopped_at = Clock::now();
  gw_->Signal(SIGTERM);
  int answered = 0;
  for (auto& c : waiting) {
    auto read = c->ReadToEnd(30s);
    auto responses = parseResponses(read.data);
    ASSERT_EQ(responses.size(), 1u) << read.data;
    EXPECT_EQ(responses[0].status, 200);
    EXPECT_TRUE(read.eof);
    // Told the gateway stops (its task goes with it), not that the task is still working.
    json doc = json::parse(responses[0].body, nullptr, false);
    EXPECT_EQ(doc["error"]["data"]["code"], "gateway_shutting_down") << responses[0].body;
    ++answered;
  }
  EXPECT_EQ(answered, kWaiting);
  // Idle connections were closed.
  for (auto& c : idle) EXPECT_TRUE(c->ReadToEnd(10s).eof);
  auto status = gw_->Wait(base::Context::Background().WithTimeout(30s));
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(base::ExitCode(*status), 0);
  EXPECT_LT(Clock::now() - stopped_at, 15s);
}

// -check warns about what a card advertises but the gateway does not serve; -config naming
// something other than a regular file fails at once (a named pipe does not wait for a writer).
TEST_F(GatewayHTTPTest, CheckWarningsAndConfigPaths) {
  auto runGateway = [](std::vector<std::string> args) {
    base::ProcessOptions o;
    o.args = std::move(args);
    o.capture_stderr = true;
    auto p = base::Process::Start(std::move(o));
    EXPECT_TRUE(p.has_value());
    auto out = (*p)->ReadAll(base::Context::Background().WithTimeout(30s));
    EXPECT_TRUE(out.has_value()) << "still running";
    return out.value_or(base::Process::Output{});
  };
  std::string config = writeConfig("      streaming: true\n      push_notifications: true\n");
  auto checked = runGateway({GATEWAY_BIN, "-check", "-config", config});
  EXPECT_EQ(base::ExitCode(checked.status), 0) << checked.err;
  EXPECT_TRUE(json::accept(checked.out)) << checked.out;
  EXPECT_EQ(checked.err,
            "Warning: route bob card advertises streaming, which this gateway does not serve\n"
            "Warning: route bob card advertises push notifications, which this gateway does not "
            "serve\n");

  // Help is asked for, not an error: said once, on standard output.
  for (std::string flag : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(flag);
    auto help = runGateway({GATEWAY_BIN, flag});
    EXPECT_EQ(base::ExitCode(help.status), 0);
    EXPECT_TRUE(help.out.starts_with("Usage of telvo-a2a-gw:\n  -check\n")) << help.out;
    EXPECT_EQ(help.out.find("Usage of", 1), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
  }

  // What the server would refuse when it starts, -check refuses too.
  std::string good = writeConfig();
  std::string text;
  {
    std::ifstream in(good);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto withAudit = [&](const std::string& audit_path) {
    std::string changed = text;
    size_t at = changed.find("  jsonl: ");
    size_t end = changed.find('\n', at);
    changed.replace(at, end - at, "  jsonl: " + audit_path);
    std::string path = work_.Join("audit-check.yaml");
    std::ofstream(path) << changed;
    return path;
  };
  std::filesystem::create_directories(work_.Join("audit-dir"));
  struct Refused {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {"a port past 65535",
       {GATEWAY_BIN, "-check", "-config", good, "-listen", "127.0.0.1:99999"},
       "telvo-a2a-gw: listen 127.0.0.1:99999: invalid address\n"},
      {"no port",
       {GATEWAY_BIN, "-check", "-config", good, "-listen", "127.0.0.1"},
       "telvo-a2a-gw: listen 127.0.0.1: invalid address\n"},
      {"a host that does not resolve",
       {GATEWAY_BIN, "-check", "-config", good, "-listen", "no-such-host.invalid:8080"},
       "telvo-a2a-gw: listen tcp no-such-host.invalid:8080: lookup no-such-host.invalid: "},
      {"an audit log that is a directory",
       {GATEWAY_BIN, "-check", "-config", withAudit(work_.Join("audit-dir"))},
       "telvo-a2a-gw: audit log " + work_.Join("audit-dir") + ": Is a directory\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = runGateway(c.args);
    EXPECT_EQ(base::ExitCode(r.status), 1) << r.out;
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_EQ(r.out, "");
    // The server refuses it alike.
    std::vector<std::string> serve = c.args;
    serve.erase(std::find(serve.begin(), serve.end(), "-check"));
    if (std::find(serve.begin(), serve.end(), "-listen") == serve.end()) {
      serve.insert(serve.end(), {"-listen", "127.0.0.1:0"});
    }
    auto served = runGateway(serve);
    EXPECT_EQ(base::ExitCode(served.status), 1);
    EXPECT_TRUE(served.err.starts_with(c.error)) << served.err;
  }

  std::string fifo = work_.Join("pipe.yaml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [path, kind] : std::vector<std::pair<std::string, std::string>>{
           {work_.path(), "a directory"}, {fifo, "a named pipe"}}) {
    auto r = runGateway({GATEWAY_BIN, "-config", path, "-listen", "127.0.0.1:0"});
    EXPECT_EQ(base::ExitCode(r.status), 1);
    EXPECT_EQ(r.err, "telvo-a2a-gw: read " + path + ": not a regular file (" + kind + ")\n");
  }
}

}  // namespace
}  // namespace gateway_http_e2e
