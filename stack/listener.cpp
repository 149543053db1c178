#include "stack/listener.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "stack/transaction.h"
#include "vrelid/encoding/wire_json.h"

namespace stack {

namespace {

using Clock = std::chrono::steady_clock;

// Runs each queued job on a thread of its own: threads start when every existing one is busy
// (up to `max_threads`; beyond that jobs wait), and end after sitting idle for a while.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  ConnectionPool(size_t max_threads, Clock::duration idle_timeout)
      : max_threads_(std::max<size_t>(max_threads, 1)), idle_timeout_(idle_timeout) {}

  ~ConnectionPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    reapLocked();
    jobs_.push_back(std::move(fn));
    if (idle_ >= jobs_.size() || threads_.size() - finished_.size() >= max_threads_) {
      cv_.notify_one();
      return;
    }
    threads_.emplace_back([this] { work(); });
  }

  void shutdown() override {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
      finished_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) {
        // Stopping, or idle for too long: this thread ends; a later enqueue joins it.
        if (!stopping_ || !woke) finished_.push_back(std::this_thread::get_id());
        return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  // Joins the threads that have ended. Called with mu_ held; a finished thread no longer
  // takes the lock, so joining here cannot deadlock.
  void reapLocked() {
    if (finished_.empty()) return;
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto done = std::find(finished_.begin(), finished_.end(), it->get_id());
      if (done == finished_.end()) {
        ++it;
        continue;
      }
      finished_.erase(done);
      it->join();
      it = threads_.erase(it);
    }
  }

  const size_t max_threads_;
  const Clock::duration idle_timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // ended, not yet joined
  size_t idle_ = 0;
  bool stopping_ = false;
};

// A connection's socket as httplib reads and writes it. Each request has a deadline and a byte
// budget for what is read of it: the head alone at first, grown by the declared body length
// once the head has been checked. Waits are sliced so that a stopping server ends them.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(int sock, const std::atomic<int>& server_sock, Clock::duration read_timeout,
                Clock::duration write_timeout)
      : sock_(sock),
        server_sock_(server_sock),
        read_timeout_(read_timeout),
        write_timeout_(write_timeout) {}

  // Waits for the first byte of the next request.
  bool WaitForRequest(Clock::duration keep_alive) {
    return off_ < in_.size() || waitReady(POLLIN, Clock::now() + keep_alive);
  }

  void StartRequest(Clock::time_point deadline, size_t head_budget) {
    deadline_ = deadline;
    budget_ = head_budget;
    timed_out_ = false;
    over_budget_ = false;
    wrote_ = false;
    consumed_ = 0;
  }
  void AllowBody(size_t n) { budget_ += n; }
  // Adds a field to the buffered head of `head_size` bytes (which ends in the empty line),
  // before the library parses it.
  void AddHeadField(size_t head_size, std::string_view field) {
    in_.insert(off_ + head_size - 2, field);
    budget_ += field.size();
  }
  // Bytes of this request handed on so far.
  size_t Consumed() const { return consumed_; }
  void CloseAfterResponse() { close_ = true; }
  bool CloseRequested() const { return close_; }
  bool TimedOut() const { return timed_out_; }
  bool OverBudget() const { return over_budget_; }
  bool Wrote() const { return wrote_; }

  bool is_readable() const override { return off_ < in_.size() || waitReady(POLLIN, readUntil()); }
  bool is_writable() const override { return waitReady(POLLOUT, Clock::now() + write_timeout_); }

  // Receives until the request's head (its line and fields, up to the empty line) is buffered,
  // without handing any of it on: it is checked whole before the library parses it. Empty
  // lines before the request line are skipped. Fails when the head outgrows the budget, the
  // deadline passes or the peer closes.
  enum class Head { kReady, kTooLarge, kTimedOut, kClosed };
  Head BufferHead(std::string_view* head) {
    size_t scanned = 0;
    for (;;) {
      while (in_.size() - off_ >= 2 && in_.compare(off_, 2, "\r\n") == 0) off_ += 2;
      std::string_view pending = std::string_view(in_).substr(off_);
      for (size_t nl = pending.find('\n', scanned); nl != std::string_view::npos;
           nl = pending.find('\n', nl + 1)) {
        // The first empty line ends the head ("\n\n" or "\n\r\n"); a bare LF is the check's
        // to refuse.
        size_t next = nl + 1;
        if (next < pending.size() && pending[next] == '\r') ++next;
        if (next < pending.size() && pending[next] == '\n') {
          *head = pending.substr(0, next + 1);
          return Head::kReady;
        }
        if (next >= pending.size()) break;  // the rest of the line is still to come
      }
      scanned = pending.size() >= 2 ? pending.size() - 2 : 0;
      if (pending.size() > budget_) {
        over_budget_ = true;
        return Head::kTooLarge;
      }
      if (!waitReady(POLLIN, readUntil())) {
        if (Clock::now() >= deadline_) {
          timed_out_ = true;
          return Head::kTimedOut;
        }
        return Head::kClosed;
      }
      if (!receive()) return Head::kClosed;
    }
  }

  ssize_t read(char* ptr, size_t size) override {
    if (budget_ == 0) {
      over_budget_ = true;
      return -1;
    }
    size = std::min(size, budget_);
    if (off_ == in_.size()) {
      if (!waitReady(POLLIN, readUntil())) {
        if (Clock::now() >= deadline_) timed_out_ = true;
        return -1;
      }
      in_.clear();
      off_ = 0;
      if (!receive()) return received_;
    }
    size_t n = std::min(size, in_.size() - off_);
    std::memcpy(ptr, in_.data() + off_, n);
    off_ += n;
    budget_ -= n;
    consumed_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // A request cut short by its deadline or budget gets the listener's own reply, not the
    // parser's "400 Bad Request".
    if (timed_out_ || over_budget_) return -1;
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n > 0) wrote_ = true;
    return n;
  }

  // Best effort: the connection closes right after.
  void WriteDirect(std::string_view data) {
    while (!data.empty() && waitReady(POLLOUT, Clock::now() + write_timeout_)) {
      ssize_t n = ::send(sock_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      nameOf(addr, len, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      nameOf(addr, len, ip, port);
    }
  }
  socket_t socket() const override { return sock_; }

 private:
  // Appends what has arrived to the buffer (dropping what was handed on already); false when
  // the peer closed or the receive failed, with `received_` holding the result.
  bool receive() {
    if (off_ == in_.size()) {
      in_.clear();
      off_ = 0;
    }
    char chunk[16384];
    ssize_t n;
    do {
      n = ::recv(sock_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    received_ = n;
    if (n <= 0) return false;
    in_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Reads wait no longer than the per-read timeout, nor past the request's deadline.
  Clock::time_point readUntil() const { return std::min(Clock::now() + read_timeout_, deadline_); }

  bool waitReady(short events, Clock::time_point until) const {
    constexpr auto kSlice = std::chrono::milliseconds(250);
    for (;;) {
      auto now = Clock::now();
      auto left = std::min<Clock::duration>(until - now, kSlice);
      int ms = left <= Clock::duration::zero()
                   ? 0
                   : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      pollfd p{sock_, events, 0};
      int n = ::poll(&p, 1, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n != 0) return n > 0;  // an error or hang-up shows in the read or send that follows
      if (Clock::now() >= until || server_sock_.load() == INVALID_SOCKET) return false;
    }
  }

  static void nameOf(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv,
                      sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    ip = host;
    port = std::atoi(serv);
  }

  const int sock_;
  const std::atomic<int>& server_sock_;
  const Clock::duration read_timeout_;
  const Clock::duration write_timeout_;
  // Received, not yet handed on: in_[off_, end). Holds at most a head and what came with it.
  std::string in_;
  size_t off_ = 0;
  ssize_t received_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  size_t budget_ = 0;
  size_t consumed_ = 0;
  bool timed_out_ = false;
  bool over_budget_ = false;
  bool wrote_ = false;
  bool close_ = false;
};

// The stream of the connection this thread serves; set for the life of the connection, read
// by the checks that run between the head and the body.
thread_local GuardedStream* t_stream = nullptr;

void refuse(httplib::Response& res, int status, std::string_view detail) {
  res.status = status;
  res.set_content(vrelid::wire::Dump(nlohmann::json{{"detail", detail}}), "application/json");
}

// The declared body length; nullopt when absent, SIZE_MAX when malformed or huge.
std::optional<size_t> contentLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  std::string text = req.get_header_value("Content-Length");
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return SIZE_MAX;
  return n;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Why a request head (request line and fields, ending in the empty line) cannot be trusted to
// frame the request, or empty when it can. The library is lenient where a lenient reader and a
// strict one would disagree on where a request ends: duplicate or folded lengths, stray CR, NUL
// or LF, a line it cannot parse. Each of those is refused, and the connection closed, before
// the library sees the head. `*framed` says whether the head declares how its body ends (a
// length or a transfer coding).
std::string checkRequestHead(std::string_view head, size_t* body_length, bool* framed) {
  *body_length = 0;
  *framed = false;
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.ends_with('\r')) return "request lines must end in CRLF";
    line.remove_suffix(1);
    lines.push_back(line);
    head.remove_prefix(nl + 1);
  }
  if (lines.size() < 2 || !lines.back().empty()) return "malformed request head";
  lines.pop_back();

  // method SP request-target SP HTTP-version
  std::string_view request_line = lines.front();
  size_t sp1 = request_line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) {
    return "malformed request line";
  }
  std::string_view method = request_line.substr(0, sp1);
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = request_line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar) || target.empty() ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return "malformed request line";
  }
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return "malformed request line";
  }

  std::optional<std::string_view> length;
  bool chunked_or_coded = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // A continuation line: refused rather than unfolded (a folded length would frame the body
    // differently for every reader).
    if (line.starts_with(' ') || line.starts_with('\t')) return "folded header lines are refused";
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return "malformed header field";
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) return "malformed header field";
    std::string_view value = trimOWS(line.substr(colon + 1));
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) return "control character in a header value";
    }
    if (base::EqualFoldASCII(name, "content-length")) {
      if (!isDigits(value)) return "invalid Content-Length";
      if (length && *length != value) return "conflicting Content-Length values";
      length = value;
    } else if (base::EqualFoldASCII(name, "transfer-encoding")) {
      chunked_or_coded = true;
    }
  }
  if (length && chunked_or_coded) return "Content-Length together with Transfer-Encoding";
  *framed = length || chunked_or_coded;
  if (length) {
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), *body_length);
    if (ec != std::errc()) *body_length = SIZE_MAX;
  }
  return "";
}

void lingerBeforeClose(int sock) {
  ::shutdown(sock, SHUT_WR);
  auto until = Clock::now() + std::chrono::seconds(2);
  size_t dropped = 0;
  char chunk[16384];
  while (dropped < (4u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{sock, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    ssize_t got = ::recv(sock, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    dropped += static_cast<size_t>(got);
  }
}

}  // namespace

Listener::Listener(ListenerLimits limits) : limits_(limits) {
  new_task_queue = [max = limits_.max_connections, idle = limits_.idle_thread_timeout] {
    return new ConnectionPool(max, idle);
  };
  // SO_REUSEADDR alone: a restart may take a port whose last connections are still closing,
  // but a second stack can never share a port that one is listening on (the kernel would split
  // the connections between two unrelated in-memory states).
  set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  set_payload_max_length(limits_.max_body);
  // A command makes hundreds of requests on one connection (an inbox's acknowledgements); the
  // library's default of five per connection would make it reconnect every fifth request.
  set_keep_alive_max_count(limits_.max_requests_per_connection);

  // A declared body too large is refused before the client sends it.
  set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    auto length = contentLength(req);
    if (length && *length > limits_.max_body) {
      refuse(res, 413, "request body too large");
      if (t_stream != nullptr) t_stream->CloseAfterResponse();
      return 413;
    }
    return 100;
  });

  // Runs once the head is read, before any of the body: only a body of declared length, within
  // the limit and not compressed (a small compressed body can expand without bound) is read.
  // A refused request's body is never read, so its connection closes after the reply.
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    using httplib::Server;
    auto refuseAndClose = [&](int status, std::string_view detail) {
      refuse(res, status, detail);
      if (t_stream != nullptr) t_stream->CloseAfterResponse();
      return Server::HandlerResponse::Handled;
    };
    if (req.has_header("Transfer-Encoding")) {
      return refuseAndClose(411, "a request body needs a Content-Length");
    }
    if (req.has_header("Content-Encoding")) {
      std::string coding = req.get_header_value("Content-Encoding");
      if (coding != "identity") return refuseAndClose(415, "compressed request bodies are refused");
    }
    auto length = contentLength(req);
    if (length && *length > limits_.max_body) {
      return refuseAndClose(413, "request body too large");
    }
    if (length && t_stream != nullptr) t_stream->AllowBody(*length);
    return Server::HandlerResponse::Unhandled;
  });
}

bool Listener::process_and_close_socket(socket_t sock) {
  // A reply goes out in more than one write (head, then body); without this each later write
  // waits for the client's delayed acknowledgement of the first, some 40 ms on loopback.
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  using std::chrono::microseconds;
  using std::chrono::seconds;
  auto read_timeout = seconds(read_timeout_sec_) + microseconds(read_timeout_usec_);
  auto write_timeout = seconds(write_timeout_sec_) + microseconds(write_timeout_usec_);
  GuardedStream strm(sock, svr_sock_, read_timeout, write_timeout);
  t_stream = &strm;

  bool ret = false;
  bool refused = false;
  for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_.load() != INVALID_SOCKET;
       --count) {
    if (!strm.WaitForRequest(seconds(keep_alive_timeout_sec_))) break;
    strm.StartRequest(Clock::now() + limits_.request_timeout, limits_.max_head);
    std::string_view head;
    size_t body_length = 0;
    GuardedStream::Head got = strm.BufferHead(&head);
    if (got == GuardedStream::Head::kClosed) break;
    size_t head_length = head.size();
    if (got == GuardedStream::Head::kReady) {
      bool framed = false;
      if (std::string bad = checkRequestHead(head, &body_length, &framed); !bad.empty()) {
        std::string body = vrelid::wire::Dump(nlohmann::json{{"detail", bad}});
        strm.WriteDirect(
            fmt::format("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"
                        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                        body.size(), body));
        refused = true;
        break;
      }
      // A request with neither a length nor a transfer coding has no body, whatever its
      // method. The library would read a POST, PUT, PATCH or DELETE body to the end of the
      // connection instead, taking the requests pipelined after it as that body: the length
      // is made explicit for it.
      if (!framed) {
        constexpr std::string_view kNoBody = "Content-Length: 0\r\n";
        strm.AddHeadField(head_length, kNoBody);
        head_length += kNoBody.size();
      }
    }
    bool connection_closed = false;
    if (got == GuardedStream::Head::kReady) {
      ret = process_request(strm, count == 1, connection_closed, nullptr);
    }
    if (TakeStopAfterAnswer()) {
      // The request's commit failed and its refusal is written: the stack stops now, and the
      // close after the answer tells the client that nothing more follows.
      ::shutdown(sock, SHUT_WR);
      StopStack();
      break;
    }
    // A request that ran out of time or room gets its reply here, unless one went out already.
    if (strm.TimedOut() || strm.OverBudget()) {
      bool late = strm.TimedOut();
      std::string body = vrelid::wire::Dump(nlohmann::json{
          {"detail", late ? "request not sent in time" : "request header too large"}});
      std::string reply = fmt::format(
          "HTTP/1.1 {}\r\nConnection: close\r\nContent-Type: application/json\r\n"
          "Content-Length: {}\r\n\r\n{}",
          late ? "408 Request Timeout" : "431 Request Header Fields Too Large", body.size(), body);
      if (!strm.Wrote()) strm.WriteDirect(reply);
      refused = true;
      break;
    }
    // A request answered without its body read (the library refused its head, say) leaves
    // that body on the connection: it must never be parsed as the next request.
    if (strm.CloseRequested() || strm.Consumed() < head_length ||
        strm.Consumed() - head_length < body_length) {
      refused = true;
    }
    if (!ret || connection_closed || refused) break;
  }

  t_stream = nullptr;
  // A refusal leaves request bytes unread, and closing over unread bytes resets the connection,
  // which can destroy the reply before the client reads it: say we are done, then read and
  // drop what still comes, for a short while.
  if (refused) lingerBeforeClose(sock);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace stack
