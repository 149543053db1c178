// The gateway's HTTP server in this process, with handlers of the test's own: what a handler
// that fails (on the I/O thread or off it), a client that pipelines behind a slow answer and one
// that half-closes get.
#include "cmd/telvo-a2a-gw/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cmd/telvo-a2a-gw/worker_pool.h"
#include "gateway/executor.h"

namespace gwprog {
namespace {

using namespace std::chrono_literals;

// A server on 127.0.0.1 with the given handlers, stopped (as SIGTERM stops it) at the end.
class TestServer {
 public:
  explicit TestServer(ServerHandlers handlers, ServerSettings settings = {}) {
    settings.threads = 2;
    std::promise<uint16_t> bound;
    auto port = bound.get_future();
    handlers.listening = [&bound](uint16_t p) { bound.set_value(p); };
    // The stop signals are taken by the server's thread alone, as in the program.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    thread_ = std::thread([this, settings, handlers = std::move(handlers)]() mutable {
      code_ = ServeHTTP("127.0.0.1:0", settings, std::move(handlers));
    });
    port_ = port.wait_for(30s) == std::future_status::ready ? port.get() : 0;
  }
  ~TestServer() {
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  std::thread thread_;
  int port_ = 0;
  int code_ = -1;
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything the server sends until it closes (or the limit passes).
std::string readToEnd(int fd, std::chrono::seconds limit = 30s) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The status codes of the responses in `data`, in order.
std::vector<int> statuses(std::string_view data) {
  std::vector<int> out;
  for (size_t at = data.find("HTTP/1.1 "); at != std::string_view::npos;
       at = data.find("HTTP/1.1 ", at + 1)) {
    out.push_back(std::atoi(std::string(data.substr(at + 9, 3)).c_str()));
  }
  return out;
}

// Answers held by the test until it lets them go.
class Held {
 public:
  void Add(std::function<void(gateway::Response)> done) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(done));
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return pending_.size() >= n; });
  }
  void AnswerAll() {
    std::vector<std::function<void(gateway::Response)>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(pending_);
    }
    for (auto& done : all) done(gateway::JSONResponse(200, "{\"late\":true}"));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void(gateway::Response)>> pending_;
};

ServerHandlers testHandlers(Held* held) {
  ServerHandlers h;
  h.body_limit = [](std::string_view, std::string_view) -> size_t { return 1 << 20; };
  h.serve = [held](gateway::Request req, std::function<void(gateway::Response)> done) {
    if (req.path == "/boom") throw std::bad_alloc();
    if (req.path == "/boom-later") {
      // The callback escapes before the failure: whatever it says later is dropped.
      held->Add(std::move(done));
      throw std::bad_alloc();
    }
    if (req.path == "/slow") return held->Add(std::move(done));
    auto body = gateway::ReadBodyWithin(req, 1 << 20);
    done(gateway::JSONResponse(200, "{\"bytes\":" + std::to_string(body ? body->size() : 0) + "}"));
  };
  return h;
}

const std::string kGetOK = "GET /ok HTTP/1.1\r\nHost: gw\r\n\r\n";

// A handler that cannot allocate fails its own request with 503, and the server serves on: the
// same thread's next connections, and a failure whose callback is answered later.
TEST(HTTPServerTest, AnAllocationFailureInAHandlerFailsOnlyItsRequest) {
  Held held;
  TestServer server(testHandlers(&held));
  ASSERT_NE(server.Port(), 0);
  for (const char* path : {"/boom", "/boom-later", "/boom", "/boom", "/boom-later"}) {
    SCOPED_TRACE(path);
    int fd = connectTo(server.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: gw\r\n\r\n" + kGetOK));
    ::shutdown(fd, SHUT_WR);
    std::string got = readToEnd(fd);
    ::close(fd);
    // The failed request is answered busy and its connection closes.
    EXPECT_EQ(statuses(got), std::vector<int>{503}) << got;
    EXPECT_NE(got.find("server_busy"), std::string::npos);
  }
  held.AnswerAll();
  for (int i = 0; i < 4; ++i) {
    int fd = connectTo(server.Port());
    ASSERT_TRUE(sendAll(fd, kGetOK + kGetOK));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(statuses(readToEnd(fd)), (std::vector<int>{200, 200}));
    ::close(fd);
  }
}

// Handlers run off the I/O thread too (the engine's workers, the pool of blocking calls): one
// that fails there by throwing drops its callback unanswered, and its request is answered busy;
// the workers and the server serve on. A callback dropped after it answered changes nothing.
TEST(HTTPServerTest, AnAllocationFailureOffTheIOThreadFailsOnlyItsRequest) {
  auto executor = gateway::Executor::New(1);
  ASSERT_TRUE(executor.has_value());
  WorkerPool pool(1, 16);
  ServerHandlers h;
  h.body_limit = [](std::string_view, std::string_view) -> size_t { return 1 << 20; };
  h.serve = [ex = *executor, &pool](gateway::Request req,
                                    std::function<void(gateway::Response)> done) {
    auto ok = [](const std::function<void(gateway::Response)>& d) {
      d(gateway::JSONResponse(200, "{\"ok\":true}"));
    };
    if (req.path == "/boom-worker") {
      ex->Post([done](const base::Context&) { throw std::bad_alloc(); });
    } else if (req.path == "/boom-timer") {
      ex->At(gateway::Executor::Clock::now(),
             [done](const base::Context&) { throw std::bad_alloc(); });
    } else if (req.path == "/boom-pool") {
      pool.Submit([done] { throw std::bad_alloc(); });
    } else if (req.path == "/answered-then-boom") {
      ex->Post([done, ok](const base::Context&) {
        ok(done);
        throw std::bad_alloc();
      });
    } else {
      ex->Post([done, ok](const base::Context&) { ok(done); });
    }
  };
  TestServer server(std::move(h));
  ASSERT_NE(server.Port(), 0);
  struct Case {
    const char* path;
    std::vector<int> want;
  };
  for (const Case& c :
       {Case{"/boom-worker", {503}}, Case{"/boom-timer", {503}}, Case{"/boom-pool", {503}},
        Case{"/answered-then-boom", {200, 200}}, Case{"/boom-worker", {503}}}) {
    SCOPED_TRACE(c.path);
    int fd = connectTo(server.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        sendAll(fd, std::string("GET ") + c.path + " HTTP/1.1\r\nHost: gw\r\n\r\n" + kGetOK));
    ::shutdown(fd, SHUT_WR);
    std::string got = readToEnd(fd);
    ::close(fd);
    // A failed request is answered busy, and its connection closes without the next request.
    EXPECT_EQ(statuses(got), c.want) << got;
    if (c.want[0] == 503) {
      EXPECT_NE(got.find("server_busy"), std::string::npos);
    }
  }
  int fd = connectTo(server.Port());
  ASSERT_TRUE(sendAll(fd, kGetOK + kGetOK));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(statuses(readToEnd(fd)), (std::vector<int>{200, 200}));
  ::close(fd);
  (*executor)->Stop();
}

// A client that sends its next requests behind one still being answered, more than the read
// buffer takes, is read no further until the answer is written, and then every request is
// answered in turn.
TEST(HTTPServerTest, PipelinedRequestsBehindASlowAnswerAreAllAnswered) {
  Held held;
  TestServer server(testHandlers(&held));
  ASSERT_NE(server.Port(), 0);
  std::string body(300 * 1024, 'x');
  std::string pipelined = "GET /slow HTTP/1.1\r\nHost: gw\r\n\r\n" +
                          std::string("POST /echo HTTP/1.1\r\nHost: gw\r\nContent-Length: ") +
                          std::to_string(body.size()) + "\r\n\r\n" + body + kGetOK;
  int fd = connectTo(server.Port());
  ASSERT_GE(fd, 0);
  // Sent on a thread: the server stops reading, so the send waits until the answer goes out.
  std::thread sender([&] { sendAll(fd, pipelined); });
  ASSERT_TRUE(held.WaitFor(1));
  held.AnswerAll();
  sender.join();
  ::shutdown(fd, SHUT_WR);
  std::string got = readToEnd(fd);
  ::close(fd);
  EXPECT_EQ(statuses(got), (std::vector<int>{200, 200, 200})) << got.substr(0, 500);
  EXPECT_NE(got.find("{\"bytes\":307200}"), std::string::npos);
}

// A client that ends its side after a whole request still gets the answer, whether it is made
// at once or later on another thread; then the connection closes.
TEST(HTTPServerTest, AHalfClosedRequestIsAnswered) {
  Held held;
  TestServer server(testHandlers(&held));
  ASSERT_NE(server.Port(), 0);
  for (const std::string path : {"/ok", "/slow"}) {
    SCOPED_TRACE(path);
    int fd = connectTo(server.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: gw\r\n\r\n"));
    ::shutdown(fd, SHUT_WR);
    if (path == "/slow") {
      ASSERT_TRUE(held.WaitFor(1));
      held.AnswerAll();
    }
    EXPECT_EQ(statuses(readToEnd(fd)), std::vector<int>{200});
    ::close(fd);
  }
}

}  // namespace
}  // namespace gwprog
