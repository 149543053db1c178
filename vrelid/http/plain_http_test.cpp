// The plain loopback path against a server that answers with fixed bytes: the framings and
// replies a real server may send, and the URLs that path takes or leaves to the library.
#include "vrelid/http/plain_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "vrelid/http/http.h"

namespace vrelid {
namespace {

// Accepts connections on 127.0.0.1 and answers the n-th request with replies[n] (then closes
// the connection when close_after[n]). Counts the connections it accepted.
class CannedServer {
 public:
  CannedServer(std::vector<std::string> replies, std::vector<bool> close_after)
      : replies_(std::move(replies)), close_after_(std::move(close_after)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero in this address, so bind lets the kernel pick a free one and servers of
    // different cases need no agreed number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // Reads back the port the kernel picked. The socket already listens, so a client that connects
    // before serve() reaches accept waits in the backlog instead of being refused.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once fd_ is listening and port_ is known. The thread uses the other members,
    // which is also why thread_ is declared after them.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes a blocked accept return with an error, on which serve() returns; closing
  // the descriptor alone need not wake it. The join must come before the members go away, since
  // the thread still reads them.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Atomic because the test thread reads the count while serve() may be adding to it.
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    // Counts replies over the whole life of the server, not per connection: after a close, the
    // next connection goes on with the reply that follows.
    size_t next = 0;
    while (next < replies_.size()) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      connections_++;
      // Lives as long as the connection, so bytes read beyond one request are kept as the start of
      // the next.
      std::string in;
      while (next < replies_.size()) {
        // One request: its head, then a Content-Length body if any.
        size_t end;
        char buf[4096];
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        // The client closed before a whole head arrived. No reply is used up, so the same one is
        // still due on the next connection.
        if (end == std::string::npos) break;
        size_t body = 0;
        // Only a match before the blank line counts, so the same words inside a body are ignored.
        // The 16 skips "Content-Length: ", and stoul stops at the line break after the digits.
        if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end) {
          body = std::stoul(in.substr(at + 16));
        }
        // The 4 is the blank line's "\r\n\r\n". With the head's text ending at offset 60 and a
        // body of 5, the request is complete at 69 bytes.
        while (in.size() < end + 4 + body) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        in.erase(0, std::min(in.size(), end + 4 + body));
        const std::string& reply = replies_[next];
        [[maybe_unused]] ssize_t w = ::write(c, reply.data(), reply.size());
        // Read before next moves on, since the entry belongs to the reply just written.
        bool close_now = close_after_[next];
        ++next;
        if (close_now) break;
      }
      ::close(c);
    }
  }

  std::vector<std::string> replies_;
  std::vector<bool> close_after_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Takes the public client's route, so a test sees connection reuse and error wrapping as a caller
// would.
base::Result<HTTPResponse> fetch(const std::string& url) {
  HTTPRequest req;
  req.url = url;
  return HTTPClient::API().Do(base::Context::Background(), req, kNoBodyLimit);
}

TEST(PlainHTTPTest, FramingsOfTheReply) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want_body;
  };
  // In the chunked case the sizes 5, 1 and 5 give "hello", " " and "world"; the extension after
  // the semicolon and the trailer line must not reach the body.
  const Case cases[] = {
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: t\r\n\r\n",
       "hello world"},
      {"interim reply before the final one",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"body until the server closes",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", "all of it"},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", "abc"},
      {"no body", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    // Closing after the reply is what ends the body in the case that has no length. The cases with
    // their own framing must end at the same place without needing it.
    CannedServer server({c.reply}, {true});
    auto resp = fetch(server.URL("/x"));
    ASSERT_TRUE(resp.has_value()) << c.name << ": " << resp.error().Message();
    EXPECT_EQ(resp->body, c.want_body) << c.name;
  }
}

TEST(PlainHTTPTest, BrokenRepliesAreErrors) {
  struct Case {
    const char* name;
    std::string reply;
    const char* want;
  };
  // Each want is a part of the message, not the whole. The first case announces 10 bytes and sends
  // 3; the last sends no byte at all before the close.
  const Case cases[] = {
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "unexpected EOF"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", "invalid Content-Length"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "invalid Content-Length"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "malformed chunked encoding"},
      {"not HTTP", "SSH-2.0-hello\r\n\r\n", "malformed HTTP response"},
      {"nothing", "", "EOF"},
  };
  for (const Case& c : cases) {
    CannedServer server({c.reply}, {true});
    auto resp = fetch(server.URL("/x"));
    ASSERT_FALSE(resp.has_value()) << c.name;
    EXPECT_NE(resp.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << resp.error().Message();
    // The error must also name the method and the URL, whichever step of reading the reply failed.
    EXPECT_NE(resp.error().Message().find("Get \"" + server.URL("/x") + "\""), std::string::npos)
        << c.name << ": " << resp.error().Message();
  }
}

TEST(PlainHTTPTest, KeptConnectionIsReusedAndAClosedOneIsReplaced) {
  // Idle connections outlive a single fetch, so those of earlier tests are dropped to start the
  // count from a known state.
  internal::DropIdleConnectionsForTest();
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The server answers two requests on the first connection, then closes it without saying so
  // (as an idle timeout does): the third request must go out again on a new connection.
  CannedServer server({ok, ok, ok}, {false, true, true});
  for (int i = 0; i < 3; ++i) {
    auto resp = fetch(server.URL("/x"));
    ASSERT_TRUE(resp.has_value()) << i << ": " << resp.error().Message();
    EXPECT_EQ(resp->body, "ok");
    if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the close lands
  }
  // Requests one and two share the first connection and the third opens the second. A count of 3
  // would mean that nothing was reused.
  EXPECT_EQ(server.connections(), 2);
  internal::DropIdleConnectionsForTest();
}

TEST(PlainHTTPTest, WhichURLsGoThePlainWay) {
  struct Case {
    const char* url;
    bool plain;
    const char* key;
    const char* target;
  };
  // The key has a lower-case scheme and an explicit port, 80 when none is given, so equal servers
  // get equal keys. The target loses its fragment and gains a "/" when the path is empty: "?q"
  // becomes "/?q". Among the refused, 99999 is above the largest port, 65535.
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/v1/x?a=b#frag", true, "http://127.0.0.1:8080", "/api/v1/x?a=b"},
      {"HTTP://127.0.0.9", true, "http://127.0.0.9:80", "/"},
      {"http://[::1]:9/p", true, "http://[::1]:9", "/p"},
      {"http://127.0.0.1:1?q", true, "http://127.0.0.1:1", "/?q"},
      {"https://127.0.0.1:8080/", false, "", ""},
      {"http://localhost:8080/", false, "", ""},  // a name: the library resolves it
      {"http://10.0.0.1/", false, "", ""},
      {"http://user:pw@127.0.0.1/", false, "", ""},
      {"http://127.0.0.1:99999/", false, "", ""},
      {"http://127.0.0.1:/", false, "", ""},
      {"http://127.0.0.1/a b", false, "", ""},
  };
  for (const Case& c : cases) {
    auto t = internal::PlainLoopbackTarget(c.url);
    ASSERT_EQ(t.has_value(), c.plain) << c.url;
    // A refused URL has no target to compare.
    if (!t) continue;
    EXPECT_EQ(t->ConnectionKey(), c.key) << c.url;
    EXPECT_EQ(t->target, c.target) << c.url;
  }
}

TEST(PlainHTTPTest, RedirectLocationsResolveAgainstTheRequest) {
  const std::string base = "http://127.0.0.1:5/a/b/c?q=1";
  struct Case {
    const char* location;
    const char* want;
  };
  // "d" replaces the last segment of /a/b/c, and ".." steps beyond the root stop there. Numeric
  // hosts come out as dotted addresses: 2130706433 is 127 * 2^24 + 1, so 127.0.0.1. An empty want
  // means that the location is refused.
  const Case cases[] = {
      {"https://example.com/x", "https://example.com/x"},
      {"//127.0.0.2:6/y", "http://127.0.0.2:6/y"},
      {"/root", "http://127.0.0.1:5/root"},
      {"d", "http://127.0.0.1:5/a/b/d"},
      {"../d?x=1", "http://127.0.0.1:5/a/d?x=1"},
      {"./", "http://127.0.0.1:5/a/b/"},
      {"?z", "http://127.0.0.1:5/a/b/c?z"},
      {"../../../../up", "http://127.0.0.1:5/up"},
      {"bad\r\nheader", ""},
      {"http://2130706433:7/n", "http://127.0.0.1:7/n"},
      {"http://0x7f.1/n", "http://127.0.0.1/n"},
      {"http://u@127.1:7/n", "http://u@127.0.0.1:7/n"},
      {"http://[::1]:7/n", "http://[::1]:7/n"},
      {"http://deadbeef.example/n", "http://deadbeef.example/n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::ResolveReference(base, c.location), c.want) << c.location;
  }
}

}  // namespace
}  // namespace vrelid
