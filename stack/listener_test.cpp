// The listener's request framing over a raw socket: requests pipelined on one connection are
// each answered, whatever the method of the one before them.
#include "stack/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace stack {
namespace {

using Clock = std::chrono::steady_clock;

// A generous bound for the test's own waits; nothing here measures speed.
constexpr auto kPatience = std::chrono::seconds(60);

// A listener on 127.0.0.1 whose routes say what body they were handed.
class ServedListener {
 public:
  ServedListener() {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " body=" + std::to_string(req.body.size()), "text/plain");
    };
    listener_.Post("/echo", echo);
    listener_.Put("/echo", echo);
    listener_.Patch("/echo", echo);
    listener_.Delete("/echo", echo);
    listener_.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong", "text/plain");
    });
    port_ = listener_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { listener_.listen_after_bind(); });
  }
  ~ServedListener() {
    listener_.stop();
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  Listener listener_;
  int port_ = -1;
  std::thread thread_;
};

// One connection; reads whole responses (status line, fields, a body of declared length).
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The bodies of the next `count` responses, prefixed by their status codes ("200 pong");
  // fewer when the peer closes or the patience runs out first.
  std::vector<std::string> Responses(size_t count) {
    std::vector<std::string> out;
    auto end = Clock::now() + kPatience;
    while (out.size() < count) {
      if (auto one = takeResponse()) {
        out.push_back(*one);
        continue;
      }
      if (Clock::now() >= end) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      buffer_.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  std::optional<std::string> takeResponse() {
    size_t head_end = buffer_.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    std::string head = buffer_.substr(0, head_end + 2);
    size_t length = 0;
    if (size_t at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    if (buffer_.size() < head_end + 4 + length) return std::nullopt;
    std::string status = head.substr(9, 3);
    std::string body = buffer_.substr(head_end + 4, length);
    buffer_.erase(0, head_end + 4 + length);
    return status + " " + body;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

TEST(ListenerFramingTest, ARequestWithoutLengthHasNoBodyAndThePipelinedNextIsAnswered) {
  ServedListener served;
  ASSERT_GT(served.Port(), 0);
  const std::string next = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    for (const std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
      SCOPED_TRACE(method + " " + version);
      RawConnection conn(served.Port());
      ASSERT_TRUE(conn.Connected());
      std::string first = method + " /echo " + version + "\r\nHost: x\r\n";
      // An HTTP/1.0 client keeps its connection only when it asks to.
      if (version == "HTTP/1.0") first += "Connection: Keep-Alive\r\n";
      ASSERT_TRUE(conn.Send(first + "\r\n" + next));
      EXPECT_EQ(conn.Responses(2),
                (std::vector<std::string>{"200 " + method + " body=0", "200 pong"}));
    }
  }
}

TEST(ListenerFramingTest, DeclaredBodiesStillFrameThePipelinedNext) {
  ServedListener served;
  RawConnection conn(served.Port());
  ASSERT_TRUE(conn.Connected());
  ASSERT_TRUE(
      conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                "PUT /echo HTTP/1.1\r\nHost: x\r\n\r\n"
                "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(conn.Responses(3),
            (std::vector<std::string>{"200 POST body=5", "200 PUT body=0", "200 pong"}));
}

}  // namespace
}  // namespace stack
