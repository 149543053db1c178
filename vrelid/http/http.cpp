#include "vrelid/http/http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/kill_point.h"
#include "base/prefault.h"
#include "base/strings.h"
#include "vrelid/http/curl_lib.h"
#include "vrelid/http/plain_http.h"

namespace vrelid {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTimeoutEnv = "TELVO_HTTP_TIMEOUT";
constexpr base::Duration kDefaultAPITimeout = 30s;
constexpr base::Duration kStreamHeaderTimeout = 30s;
constexpr long kConnectTimeoutMs = 10'000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kExpectContinueMs = 1'000;
constexpr long kMaxRedirects = 10;
// Idle connections: closed after 15 s, at most 10 kept in all and 4 per host.
constexpr long kIdleConnSeconds = 15;
constexpr size_t kMaxIdleConns = 10;
constexpr size_t kMaxIdleConnsPerHost = 4;
// Upper bound of one wait for socket activity; cancellation and deadlines wake us earlier.
constexpr std::chrono::milliseconds kMaxPollWait = 1s;

// ---- The redirect rule every request obeys ----------------------------------------------------

// scheme://host:port of an absolute URL, lower-cased, user information dropped and the scheme's
// default port spelt out, so that "https://h" and "https://h:443" are one origin.
std::string redirectOrigin(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = base::ToLowerASCII(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string host = base::ToLowerASCII(authority);
  size_t close = host.rfind(']');
  size_t colon = host.rfind(':');
  bool has_port = colon != std::string::npos && (close == std::string::npos || colon > close);
  if (has_port && colon + 1 == host.size()) host.pop_back(), has_port = false;
  if (!has_port) host += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + host;
}

// Header fields that speak for the caller: credentials, cookies, and the signature,
// certificate and timestamp headers of signed requests.
bool carriesIdentity(const HTTPHeaders& headers) {
  static constexpr std::string_view kNames[] = {"Authorization", "Proxy-Authorization", "Cookie"};
  static constexpr std::string_view kPrefixes[] = {"X-TELVO-", "X-VRELID-", "X-A2A-"};
  for (const auto& [name, value] : headers) {
    for (std::string_view n : kNames) {
      if (base::EqualFoldASCII(name, n)) return true;
    }
    for (std::string_view prefix : kPrefixes) {
      if (name.size() >= prefix.size() &&
          base::EqualFoldASCII(std::string_view(name).substr(0, prefix.size()), prefix)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

namespace internal {

base::Result<void> CheckRedirect(const HTTPHeaders& sent, std::string_view body,
                                 std::string_view from, std::string_view to) {
  std::string from_origin = redirectOrigin(from);
  std::string to_origin = redirectOrigin(to);
  if (from_origin.starts_with("https://") && !to_origin.starts_with("https://")) {
    return base::Fail(fmt::format("redirect from https to {} refused", base::Quote(to)));
  }
  if (from_origin != to_origin && carriesIdentity(sent)) {
    return base::Fail(fmt::format(
        "redirect to another origin {} refused: the request carries credentials or a signature",
        base::Quote(to)));
  }
  // A body may hold a signature or a secret of its own (a signed controller request, a key):
  // whatever the code says (a 307 or 308 re-sends it as is), it goes only where it was sent.
  if (from_origin != to_origin && !body.empty()) {
    return base::Fail(fmt::format(
        "redirect to another origin {} refused: the request carries a body", base::Quote(to)));
  }
  return {};
}

}  // namespace internal

namespace {

// ---- APITimeout's warning -------------------------------------------------------------------

struct WarningState {
  std::mutex mu;
  std::function<void(std::string_view)> sink;  // empty: standard error
  std::atomic<bool> printed{false};
};

WarningState& warningState() {
  static WarningState* state = new WarningState();
  return *state;
}

void warnOnce(const std::string& text) {
  WarningState& st = warningState();
  if (st.printed.exchange(true)) return;
  std::lock_guard lock(st.mu);
  if (st.sink) {
    st.sink(text);
  } else {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }
}

// ---- small text helpers ---------------------------------------------------------------------

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// "Get", "Post", ...: how transport errors name the method.
std::string opName(std::string_view method) {
  std::string op = base::ToLowerASCII(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// The URL with any password in its user information replaced, for error texts.
std::string redactURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start + colon + 1));
  out += "xxxxx";
  out += url.substr(auth_start + at);
  return out;
}

// ---- idle connections ---------------------------------------------------------------------------

// Connections are kept for reuse in the connection cache of the multi handle that drove their
// last transfer: each transfer drives its own multi handle, so a finished transfer's handle goes
// back to this pool with its one open connection, and the next transfer to the same place takes
// it. A handle serves one transfer at a time, which keeps the reuse free of any locking in curl.
// Expired entries are closed whenever the pool is used.
class ConnectionPool {
 public:
  using Now = std::function<Clock::time_point()>;

  // A multi handle holding an idle connection to `key` (most recent first), or nullptr.
  CURLM* Take(const std::string& key) { return take(key, /*plain=*/false).multi; }
  // An idle plain connection to `key` (most recent first) that the server has not closed, or -1.
  int TakePlain(const std::string& key) {
    for (;;) {
      int fd = take(key, /*plain=*/true).fd;
      if (fd < 0) return -1;
      // Readable while idle means closed by the server (or talking out of turn): not usable.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) return fd;
      ::close(fd);
    }
  }

  // Keeps a multi handle (or a plain connection) whose transfer to `key` ended cleanly; over
  // the limits the oldest idle connections are closed.
  void Put(std::string key, CURLM* multi) { put(std::move(key), multi, -1); }
  void PutPlain(std::string key, int fd) { put(std::move(key), nullptr, fd); }

  size_t Size() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

  void Clear() {
    std::vector<Idle> all;
    {
      std::lock_guard lock(mu_);
      all.assign(idle_.begin(), idle_.end());
      idle_.clear();
    }
    closeAll(all);
  }

  void SetNow(Now fn) {
    std::lock_guard lock(mu_);
    now_ = std::move(fn);
  }

 private:
  struct Idle {
    std::string key;
    CURLM* multi = nullptr;  // a library connection, or
    int fd = -1;             // a plain one
    Clock::time_point since;
  };

  Idle take(const std::string& key, bool plain) {
    std::vector<Idle> expired;
    Idle found;
    {
      std::lock_guard lock(mu_);
      sweep(&expired);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key && (it->fd >= 0) == plain) {
          found = *it;
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    closeAll(expired);
    return found;
  }

  void put(std::string key, CURLM* multi, int fd) {
    std::vector<Idle> dropped;
    {
      std::lock_guard lock(mu_);
      sweep(&dropped);
      idle_.push_back(Idle{std::move(key), multi, fd, now()});
      const std::string& k = idle_.back().key;
      size_t same = 0;
      for (const Idle& i : idle_) same += i.key == k ? 1 : 0;
      for (auto it = idle_.begin(); same > kMaxIdleConnsPerHost && it != idle_.end();) {
        if (it->key == k) {
          dropped.push_back(*it);
          it = idle_.erase(it);
          --same;
        } else {
          ++it;
        }
      }
      while (idle_.size() > kMaxIdleConns) {
        dropped.push_back(idle_.front());
        idle_.pop_front();
      }
    }
    closeAll(dropped);
  }

  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  // Moves the entries idle for too long out; the caller closes them without the lock.
  void sweep(std::vector<Idle>* out) {
    auto limit = now() - std::chrono::seconds(kIdleConnSeconds);
    while (!idle_.empty() && idle_.front().since <= limit) {
      out->push_back(idle_.front());
      idle_.pop_front();
    }
  }

  static void closeAll(const std::vector<Idle>& idle) {
    for (const Idle& i : idle) {
      if (i.multi != nullptr) internal::Curl().multi_cleanup(i.multi);
      if (i.fd >= 0) ::close(i.fd);
    }
  }

  std::mutex mu_;
  std::deque<Idle> idle_;  // oldest first
  Now now_;                // empty: the steady clock
};

ConnectionPool& connectionPool() {
  static ConnectionPool* pool = new ConnectionPool();  // never destroyed: used until exit
  return *pool;
}

struct ParsedURL {
  std::string scheme;
  std::string host;
  std::string port;  // the default port of the scheme when the URL has none

  // Where a connection for this URL goes.
  std::string ConnectionKey() const { return scheme + "://" + host + ":" + port; }
};

base::Result<ParsedURL> parseURL(const std::string& url) {
  CURLU* u = internal::Curl().url();
  if (u == nullptr) return base::Fail("out of memory");
  ParsedURL out;
  CURLUcode rc = internal::Curl().url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (internal::Curl().url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) out.scheme = part;
    internal::Curl().free(part);
    part = nullptr;
    if (internal::Curl().url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) out.host = part;
    internal::Curl().free(part);
    part = nullptr;
    if (internal::Curl().url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out.port = part;
    internal::Curl().free(part);
  }
  internal::Curl().url_cleanup(u);
  if (rc != CURLUE_OK) {
    return base::Fail(
        fmt::format("parse {}: {}", base::Quote(url), internal::Curl().url_strerror(rc)));
  }
  out.scheme = base::ToLowerASCII(out.scheme);
  out.host = base::ToLowerASCII(out.host);
  return out;
}

long millisCeil(base::Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<decltype(ms)>(ms, 0));
}

// A trust bundle named by SSL_CERT_FILE (or CURL_CA_BUNDLE), replacing the system's: the way
// users point programs at a private certificate authority. Blank values count as unset.
const char* caBundleFromEnv() {
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && !base::IsBlank(v)) return v;
  }
  return nullptr;
}

// Wakes the thread driving a transfer: through the library's multi handle, or the event
// descriptor a plain exchange polls beside its socket (and notes that it wrote to it).
struct Waker {
  CURLM* multi = nullptr;
  int fd = -1;
  std::atomic<bool>* signaled = nullptr;
  void operator()() const noexcept {
    if (multi != nullptr) internal::Curl().multi_wakeup(multi);
    if (fd >= 0) {
      if (signaled != nullptr) signaled->store(true);
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  }
};

// The event descriptors plain exchanges poll beside their sockets, kept for the next exchange:
// making and closing one per request cost two system calls on every loopback request.
class WakeDescriptors {
 public:
  base::Result<int> Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        int fd = free_.back();
        free_.pop_back();
        return fd;
      }
    }
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return base::Fail("eventfd failed");
    return fd;
  }
  // Takes a descriptor back once nothing can wake through it any more; one that was written to
  // is drained first, so that its next exchange does not wake for nothing.
  void Put(int fd, bool signaled) {
    if (signaled) {
      uint64_t v = 0;
      [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
    }
    {
      std::lock_guard lock(mu_);
      if (free_.size() < kMaxKept) {
        free_.push_back(fd);
        return;
      }
    }
    ::close(fd);
  }

 private:
  static constexpr size_t kMaxKept = 64;
  std::mutex mu_;
  std::vector<int> free_;
};

WakeDescriptors& wakeDescriptors() {
  static auto* kept = new WakeDescriptors();  // never destroyed: used until exit
  return *kept;
}

std::atomic<bool> g_plain_enabled{true};

}  // namespace

// ---- PreconnectLoopback -------------------------------------------------------------------------

base::Result<bool> PreconnectLoopback(const base::Context& ctx, std::string_view url) {
  auto target = internal::PlainLoopbackTarget(url);
  if (!target || !g_plain_enabled.load()) return false;
  TRY(ctx.Err());
  std::string key = target->ConnectionKey();
  if (int fd = connectionPool().TakePlain(key); fd >= 0) {
    connectionPool().PutPlain(key, fd);
    return true;
  }
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
  int port = std::atoi(target->port.c_str());
  if (port <= 0 || port > 65535) return false;
  if (inet_pton(AF_INET, target->host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, target->host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return false;  // "localhost": left to the request, which resolves it
  }
  std::string where = key.substr(key.find("://") + 3);
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return base::Fail(fmt::format("dial tcp {}: socket: {}", where, std::strerror(errno)));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      auto left = ctx.Remaining().value_or(std::chrono::milliseconds(kConnectTimeoutMs));
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, kConnectTimeoutMs)));
      socklen_t elen = sizeof err;
      if (ready <= 0) {
        err = ETIMEDOUT;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) {
        err = errno;
      }
    }
  }
  if (err != 0) {
    ::close(fd);
    return base::Fail(base::Error::Wrap(
        fmt::format("dial tcp {}: connect: {}", where, std::strerror(err)), ErrNotConnected()));
  }
  connectionPool().PutPlain(key, fd);
  return true;
}

// ---- APITimeout ---------------------------------------------------------------------------------

base::Duration APITimeout() {
  const char* raw = std::getenv(std::string(kTimeoutEnv).c_str());
  if (raw == nullptr) return kDefaultAPITimeout;
  std::string_view value = base::TrimSpace(raw);
  if (value.empty()) return kDefaultAPITimeout;
  auto parsed = base::ParseDuration(value);
  if (parsed && *parsed > base::Duration::zero()) return *parsed;
  warnOnce(fmt::format("Warning: invalid {} {}; using default {}\n", kTimeoutEnv,
                       base::Quote(value), base::FormatDuration(kDefaultAPITimeout)));
  return kDefaultAPITimeout;
}

namespace internal {
void SetAPITimeoutWarningSinkForTest(std::function<void(std::string_view)> sink) {
  WarningState& st = warningState();
  std::lock_guard lock(st.mu);
  st.sink = std::move(sink);
}
void ResetAPITimeoutWarningForTest() { warningState().printed.store(false); }
void SetConnectionClockForTest(std::function<std::chrono::steady_clock::time_point()> now) {
  connectionPool().SetNow(std::move(now));
}
size_t IdleConnectionsForTest() { return connectionPool().Size(); }
void SetPlainHTTPForTest(bool enabled) { g_plain_enabled.store(enabled); }
void DropIdleConnectionsForTest() { connectionPool().Clear(); }
}  // namespace internal

// ---- sentinels ----------------------------------------------------------------------------------

const base::Error& ErrEOF() {
  static const base::Error e = base::Error::New("EOF");
  return e;
}

const base::Error& ErrBodyClosed() {
  static const base::Error e = base::Error::New("http: read on closed response body");
  return e;
}

const base::Error& ErrTimeout() {
  static const base::Error e = base::Error::New("timeout");
  return e;
}

const base::Error& ErrNotConnected() {
  static const base::Error e = base::Error::New("connection not established");
  return e;
}

bool IsNotConnected(const base::Error& err) { return err.Is(ErrNotConnected()); }

const base::Error& ErrNoReply() {
  static const base::Error e = base::Error::New("no reply");
  return e;
}

bool IsNoReply(const base::Error& err) { return err.Is(ErrNoReply()); }

std::string NotConnectedOrigin(const base::Error& err) {
  const auto* to = err.As<NotConnectedTo>();
  return to == nullptr ? "" : to->origin;
}

bool IsTimeout(const base::Error& err) {
  return err.Is(base::ErrDeadlineExceeded()) || err.Is(ErrTimeout());
}

// ---- HTTPHeaders --------------------------------------------------------------------------------

void HTTPHeaders::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HTTPHeaders::Set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return base::EqualFoldASCII(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  size_t at = static_cast<size_t>(first - fields_.begin());
  Del(name);
  fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(at),
                 Field(std::move(name), std::move(value)));
}

void HTTPHeaders::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldASCII(f.first, name); });
}

std::string HTTPHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::vector<std::string> HTTPHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool HTTPHeaders::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return base::EqualFoldASCII(f.first, name); });
}

// ---- one transfer -------------------------------------------------------------------------------

// One request on its own easy handle, driven through a private multi handle by whichever call
// is waiting for it (Do, Open or a stream read). The multi handle lets another thread wake the
// driver (Close, context cancellation) and lets us wait with our own deadlines.
struct HTTPStream::Impl {
  HTTPRequest req;  // our copy: curl reads the body from it
  std::string op;
  std::string shown_url;
  base::Context ctx;
  std::optional<Clock::time_point> overall_deadline;
  std::optional<Clock::time_point> header_deadline;
  size_t max_body = kNoBodyLimit;  // Do: keep at most this much of the body
  bool cap_refusals = false;       // Do: a reply outside 2xx keeps kMaxRefusalBodyBytes at most
  std::string pool_key;            // where the connection goes (after redirects: where it went)
  bool conn_alive = false;         // the finished transfer left its connection open

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // A request to this machine over plain HTTP goes without the library (plain_http.h).
  bool plain_mode = false;
  std::unique_ptr<internal::PlainExchange> plain;
  int wake_fd = -1;  // plain mode: wakes the driving thread (Close, cancellation)
  std::atomic<bool> wake_signaled{false};
  long redirects = 0;
  std::optional<std::stop_callback<Waker>> on_cancel;

  std::mutex drive_mu;  // held by the thread driving the transfer
  std::atomic<bool> closed{false};

  // Written by the curl callbacks, on the driving thread only.
  int status = 0;
  std::vector<HTTPHeaders::Field> collecting;  // header fields of the response being received
  HTTPHeaders headers;                         // of the final response
  bool headers_final = false;
  std::string buf;
  size_t buf_pos = 0;
  bool truncated = false;
  bool done = false;
  std::optional<base::Error> transfer_error;  // how the transfer ended, when it failed
  std::optional<base::Error> failure;         // context or time limit: every later read fails
  HTTPClient::RedirectCheck redirect_check;
  bool follow_redirects = true;
  std::optional<base::Error> redirect_refused;

  Impl(const base::Context& c, base::Duration timeout, base::Duration header_timeout) : ctx(c) {
    auto now = Clock::now();
    if (timeout > base::Duration::zero()) overall_deadline = base::AddSaturating(now, timeout);
    if (header_timeout > base::Duration::zero())
      header_deadline = base::AddSaturating(now, header_timeout);
  }

  ~Impl() {
    on_cancel.reset();  // waits for a wake-up running on another thread
    if (plain) {
      bool reusable = done && !transfer_error && !truncated && !failure;
      int fd = reusable ? plain->ReleaseForReuse() : -1;
      if (fd >= 0 && !pool_key.empty()) connectionPool().PutPlain(pool_key, fd);
      plain.reset();
    }
    if (wake_fd >= 0) wakeDescriptors().Put(wake_fd, wake_signaled.load());
    releaseEasy();
    if (multi != nullptr) {
      // Only a transfer that ended cleanly leaves a connection in a known state; anything cut
      // short (a body over its limit, a closed stream, a time limit) is closed with its handle.
      bool reusable = done && conn_alive && !transfer_error && !truncated && !failure;
      if (reusable && !pool_key.empty()) {
        connectionPool().Put(std::move(pool_key), multi);
      } else {
        internal::Curl().multi_cleanup(multi);
      }
    }
    if (header_list != nullptr) internal::Curl().slist_free_all(header_list);
  }

  // Ends the transfer and closes its connection. Only the driving thread (or the owner, when
  // nobody drives) calls this; the multi handle stays for late wake-ups.
  void releaseEasy() {
    plain.reset();
    if (easy == nullptr) return;
    internal::Curl().multi_remove_handle(multi, easy);
    internal::Curl().easy_cleanup(easy);
    easy = nullptr;
  }

  size_t pending() const { return buf.size() - buf_pos; }

  void consume(size_t n) {
    buf_pos += n;
    if (buf_pos == buf.size()) {
      buf.clear();
      buf_pos = 0;
    } else if (buf_pos > 64 * 1024) {
      buf.erase(0, buf_pos);
      buf_pos = 0;
    }
  }

  base::Error decorate(const base::Error& cause) const {
    std::string text = fmt::format("{} {}: {}", op, base::Quote(shown_url), cause.Message());
    // Who did not answer, for the caller that tells the user what to start or export.
    if (IsNotConnected(cause) && cause.As<NotConnectedTo>() == nullptr) {
      if (auto u = parseURL(shown_url)) {
        return base::Error::From(NotConnectedTo{u->ConnectionKey()}, std::move(text), cause);
      }
    }
    return base::Error::Wrap(std::move(text), cause);
  }

  // Whether curl will follow this response instead of handing it to us.
  bool isInterim(long code) const {
    if (code < 200) return true;
    if (!follow_redirects || code < 300 || code >= 400 || code == 304) return false;
    return std::any_of(collecting.begin(), collecting.end(), [](const HTTPHeaders::Field& f) {
      return base::EqualFoldASCII(f.first, "Location");
    });
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Impl*>(p);
    size_t len = size * n;
    std::string_view raw(data, len);
    if (raw.empty() || t->headers_final) return len;  // trailers come after the final headers
    if (raw.starts_with("HTTP/")) {                   // a new response (after a redirect or a 1xx)
      t->collecting.clear();
      return len;
    }
    if (raw == "\r\n" || raw == "\n") {
      long code = 0;
      internal::Curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      t->status = static_cast<int>(code);
      if (!t->isInterim(code)) {
        t->headers = HTTPHeaders(std::move(t->collecting));
        t->collecting.clear();
        t->headers_final = true;
      } else if (code >= 300) {
        if (auto ok = t->checkRedirect(); !ok) {
          t->redirect_refused = ok.error();
          return 0;  // ends the transfer before curl follows
        }
      }
      return len;
    }
    std::string_view line = internal::TrimOWS(raw);
    if (raw.front() == ' ' || raw.front() == '\t') {  // obsolete line folding
      if (!t->collecting.empty()) {
        t->collecting.back().second += ' ';
        t->collecting.back().second += line;
      }
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->collecting.emplace_back(std::string(internal::TrimOWS(line.substr(0, colon))),
                               std::string(internal::TrimOWS(line.substr(colon + 1))));
    return len;
  }

  // The redirect curl is about to follow, resolved as curl resolves it, put to the check.
  base::Result<void> checkRedirect() const {
    char* current = nullptr;
    internal::Curl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
    std::string location;
    for (const auto& [name, value] : collecting) {
      if (base::EqualFoldASCII(name, "Location")) {
        location = value;
        break;
      }
    }
    std::string target;
    if (CURLU* u = internal::Curl().url()) {
      char* out = nullptr;
      if (current != nullptr &&
          internal::Curl().url_set(u, CURLUPART_URL, current, 0) == CURLUE_OK &&
          internal::Curl().url_set(u, CURLUPART_URL, location.c_str(),
                                   CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK &&
          internal::Curl().url_get(u, CURLUPART_URL, &out, 0) == CURLUE_OK) {
        target = out;
      }
      internal::Curl().free(out);
      internal::Curl().url_cleanup(u);
    }
    if (current == nullptr || target.empty()) {
      return base::Fail(fmt::format("unusable redirect location {}", base::Quote(location)));
    }
    TRY(internal::CheckRedirect(req.headers, req.body, current, target));
    if (redirect_check) return redirect_check(current, target);
    return {};
  }

  // A large body whose length the reply announces is received into room made for all of it
  // at once, on memory mapped in one call: grown piece by piece, its copies would touch about
  // twice its size of fresh memory, a page fault per page. The announced length is the
  // server's word, so the room stays within the body limit and a fixed ceiling.
  void reserveBody() {
    constexpr size_t kReserveFrom = 64 << 10;
    constexpr size_t kReserveAtMost = 16 << 20;
    std::string announced = headers.Get("Content-Length");
    size_t length = 0;
    auto [end, ec] = std::from_chars(announced.data(), announced.data() + announced.size(), length);
    if (ec != std::errc() || end != announced.data() + announced.size()) return;
    length = std::min({length, max_body, kReserveAtMost});
    if (length < kReserveFrom || length <= buf.capacity()) return;
    base::ReserveHeap(length);
    buf.reserve(length);
  }

  // Keeps received body bytes within the limits; false when the body was cut.
  bool deliver(const char* data, size_t len) {
    size_t limit = max_body;
    if (cap_refusals && (status < 200 || status > 299)) {
      limit = std::min(limit, kMaxRefusalBodyBytes);
    }
    if (limit != kNoBodyLimit && buf.size() + len > limit) {
      buf.append(data, limit - buf.size());
      truncated = true;
      return false;
    }
    buf.append(data, len);
    return true;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Impl*>(p);
    size_t len = size * n;
    // Zero stops the transfer; Do reports the cut body.
    return t->deliver(data, len) ? len : 0;
  }

  base::Result<void> start(const HTTPRequest& request) {
    req = request;
    op = opName(req.method);
    shown_url = redactURL(req.url);
    // Names and values go on the wire as they are: a line break in one would let a value
    // smuggle in headers of its own.
    if (!isToken(req.method)) {
      return base::Fail(fmt::format("invalid method {}", base::Quote(req.method)));
    }
    for (const auto& [k, v] : req.headers) {
      if (!isToken(k)) {
        return base::Fail(decorate(
            base::Error::New(fmt::format("invalid header field name {}", base::Quote(k)))));
      }
      if (!validHeaderValue(v)) {
        return base::Fail(decorate(
            base::Error::New(fmt::format("invalid header field value for {}", base::Quote(k)))));
      }
    }
    if (g_plain_enabled.load()) {
      if (auto target = internal::PlainLoopbackTarget(req.url))
        return startPlain(std::move(*target));
    }
    return startCurl();
  }

  base::Result<void> startPlain(internal::PlainTarget target) {
    plain_mode = true;
    const std::string& m = req.method;
    bool head = m == "HEAD";
    bool with_body = !head && (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH");
    std::string out = m + " " + target.target + " HTTP/1.1\r\n";
    if (!req.headers.Has("Host")) out += "Host: " + target.authority + "\r\n";
    for (const auto& [k, v] : req.headers) {
      out += k;
      out += v.empty() ? ":" : ": ";
      out += v;
      out += "\r\n";
    }
    if (with_body && !req.headers.Has("Content-Length"))
      out += fmt::format("Content-Length: {}\r\n", req.body.size());
    out += "\r\n";
    pool_key = target.ConnectionKey();
    int fd = connectionPool().TakePlain(pool_key);
    plain = std::make_unique<internal::PlainExchange>(
        std::move(target), std::move(out), with_body ? req.body : std::string(), head, fd);
    if (wake_fd < 0) {
      auto fd = wakeDescriptors().Take();
      if (!fd) return base::Fail(decorate(fd.error()));
      wake_fd = *fd;
      on_cancel.emplace(ctx.StopToken(), Waker{nullptr, wake_fd, &wake_signaled});
    }
    return {};
  }

  // A redirect of a plain exchange: checked, then followed (over plain HTTP again when it stays
  // on this machine, else through the library).
  base::Result<void> followPlainRedirect() {
    if (++redirects > kMaxRedirects) {
      return base::Fail(fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
    }
    std::string location;
    for (const auto& [name, value] : collecting) {
      if (base::EqualFoldASCII(name, "Location")) {
        location = value;
        break;
      }
    }
    std::string target = internal::ResolveReference(req.url, location);
    if (target.empty()) {
      return base::Fail(fmt::format("unusable redirect location {}", base::Quote(location)));
    }
    TRY(internal::CheckRedirect(req.headers, req.body, req.url, target));
    if (redirect_check) TRY(redirect_check(req.url, target));
    // As browsers do: a 303 becomes a GET, and so does a POST answered with 301 or 302.
    if ((status == 303 && req.method != "HEAD") ||
        ((status == 301 || status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
    }
    // Credentials are for the origin they were given to.
    auto origin = [](std::string_view url) {
      size_t start = url.find("://");
      size_t end = url.find_first_of("/?#", start == std::string_view::npos ? 0 : start + 3);
      return base::ToLowerASCII(url.substr(0, end));
    };
    if (origin(req.url) != origin(target)) {
      req.headers.Del("Authorization");
      req.headers.Del("Cookie");
    }
    req.url = target;
    plain.reset();
    collecting.clear();
    status = 0;
    if (auto next = internal::PlainLoopbackTarget(target); next && g_plain_enabled.load()) {
      return startPlain(std::move(*next));
    }
    plain_mode = false;
    return startCurl();
  }

  base::Result<void> startCurl() {
    if (auto lib = internal::LoadCurl(); !lib) return base::Fail(decorate(lib.error()));
    auto url = TRY(parseURL(req.url));
    if (url.scheme != "http" && url.scheme != "https") {
      return base::Fail(decorate(base::Error::New(
          fmt::format("unsupported protocol scheme {}", base::Quote(url.scheme)))));
    }

    pool_key = url.ConnectionKey();
    multi = connectionPool().Take(pool_key);
    if (multi == nullptr) {
      multi = internal::Curl().multi_init();
      // One connection per handle: the pool counts handles as idle connections.
      if (multi != nullptr) internal::Curl().multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    }
    easy = internal::Curl().easy_init();
    if (multi == nullptr || easy == nullptr) return base::Fail("curl: out of memory");

    internal::Curl().easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    internal::Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    internal::Curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (const char* bundle = caBundleFromEnv())
      internal::Curl().easy_setopt(easy, CURLOPT_CAINFO, bundle);
    internal::Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow_redirects ? 1L : 0L);
    internal::Curl().easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    internal::Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    internal::Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    internal::Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // Small writes go out at once instead of waiting for the peer's delayed acknowledgement.
    internal::Curl().easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    internal::Curl().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    internal::Curl().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    internal::Curl().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    internal::Curl().easy_setopt(easy, CURLOPT_HTTP_VERSION,
                                 static_cast<long>(CURL_HTTP_VERSION_2TLS));
    internal::Curl().easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
    internal::Curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    internal::Curl().easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnSeconds);
    // The path goes out as written: "." and ".." segments (names taken from peers among them)
    // must reach the server, not be resolved into another route on the way.
    internal::Curl().easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    internal::Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    internal::Curl().easy_setopt(easy, CURLOPT_HEADERDATA, this);
    internal::Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
    internal::Curl().easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (!req.headers.Has("Accept-Encoding"))
      internal::Curl().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (internal::IsLoopbackHost(url.host)) internal::Curl().easy_setopt(easy, CURLOPT_PROXY, "");

    // The method. A custom method string would be kept across redirects, so GET, POST and HEAD
    // use curl's own modes, which turn a POST into a GET on 301/302/303 as browsers do.
    const std::string& m = req.method;
    bool with_body = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
    if (m == "HEAD") {
      internal::Curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
      with_body = false;
    } else if (m == "GET" && !with_body) {
      internal::Curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (m != "POST") {
      internal::Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    if (with_body) {
      internal::Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(req.body.size()));
      internal::Curl().easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    }

    // Header lines; "Name:" removes a header curl would add by itself, "Name;" sends an empty one.
    auto append = [this](const std::string& line) {
      curl_slist* next = internal::Curl().slist_append(header_list, line.c_str());
      if (next == nullptr) return false;
      header_list = next;
      return true;
    };
    bool ok = true;
    for (const auto& [k, v] : req.headers) {
      ok = ok && append(v.empty() ? k + ";" : k + ": " + v);
    }
    if (!req.headers.Has("Accept")) ok = ok && append("Accept:");
    if (with_body && !req.headers.Has("Content-Type")) ok = ok && append("Content-Type:");
    if (!ok) return base::Fail("curl: out of memory");
    internal::Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

    if (internal::Curl().multi_add_handle(multi, easy) != CURLM_OK)
      return base::Fail("curl: add handle");
    on_cancel.emplace(ctx.StopToken(), Waker{multi, wake_fd, &wake_signaled});
    return {};
  }

  // The context and the client's limits; an error here ends the transfer for good.
  base::Result<void> checkLimits() {
    if (failure) return base::Fail(*failure);
    if (auto live = ctx.Err(); !live) {
      failure = live.error();
    } else if (Clock::now() >= overall_deadline.value_or(Clock::time_point::max())) {
      failure = base::Error::Wrap(
          headers_final
              ? "context deadline exceeded (Client.Timeout or context cancellation while "
                "reading body)"
              : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
          base::ErrDeadlineExceeded());
    } else if (!headers_final &&
               Clock::now() >= header_deadline.value_or(Clock::time_point::max())) {
      failure = base::Error::Wrap("timeout awaiting response headers", ErrTimeout());
    }
    if (failure) {
      releaseEasy();
      return base::Fail(*failure);
    }
    return {};
  }

  // The transfer failed before any reply: in the TLS handshake, or on a connection that broke
  // or closed first.
  static bool noReplyCode(CURLcode rc) {
    switch (rc) {
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_GOT_NOTHING:
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
        return true;
      default:
        return false;
    }
  }

  void finish(CURLcode rc) {
    done = true;
    long code = 0;
    internal::Curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 0) status = static_cast<int>(code);
    curl_socket_t sock = CURL_SOCKET_BAD;
    conn_alive = internal::Curl().easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK &&
                 sock != CURL_SOCKET_BAD;
    char* final_url = nullptr;
    if (internal::Curl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK &&
        final_url != nullptr) {
      if (auto u = parseURL(final_url)) pool_key = u->ConnectionKey();
    }
    if (redirect_refused) {
      transfer_error = *redirect_refused;
      return;
    }
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && truncated)) return;
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : internal::Curl().easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      transfer_error = base::Error::Wrap(text, ErrTimeout());
    } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
               rc == CURLE_COULDNT_RESOLVE_PROXY) {
      transfer_error = base::Error::Wrap(text, ErrNotConnected());
    } else if (status == 0 && noReplyCode(rc)) {
      transfer_error = base::Error::Wrap(text, ErrNoReply());
    } else {
      transfer_error = base::Error::New(text);
    }
  }

  std::chrono::milliseconds pollWait() const {
    auto now = Clock::now();
    auto until = now + kMaxPollWait;
    if (auto d = ctx.Deadline()) until = std::min(until, *d);
    if (overall_deadline) until = std::min(until, *overall_deadline);
    if (!headers_final && header_deadline) until = std::min(until, *header_deadline);
    return std::chrono::milliseconds(millisCeil(until - now));
  }

  // Drives the transfer until `ready()` holds or the transfer has ended. Fails when the stream
  // was closed, or the context or a limit ended it. The caller holds drive_mu.
  template <class Ready>
  base::Result<void> drive(Ready ready) {
    for (;;) {
      if (closed.load()) {
        releaseEasy();
        return base::Fail(ErrBodyClosed());
      }
      if (done || ready()) return {};
      if (plain_mode) {
        TRY(stepPlain());
        continue;
      }
      TRY(checkLimits());
      int running = 0;
      CURLMcode mc = internal::Curl().multi_perform(multi, &running);
      if (mc != CURLM_OK)
        return base::Fail(fmt::format("curl: {}", internal::Curl().multi_strerror(mc)));
      int queued = 0;
      while (CURLMsg* msg = internal::Curl().multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) finish(msg->data.result);
      }
      if (done || ready()) continue;
      mc = internal::Curl().multi_poll(multi, nullptr, 0, static_cast<int>(pollWait().count()),
                                       nullptr);
      if (mc != CURLM_OK)
        return base::Fail(fmt::format("curl: {}", internal::Curl().multi_strerror(mc)));
    }
  }

  // One step of a plain exchange, then a wait when it needs the socket.
  base::Result<void> stepPlain() {
    TRY(checkLimits());
    auto endWith = [this](const base::Error& err) {
      transfer_error = err;
      done = true;
      plain.reset();
    };
    std::string chunk;
    if (auto stepped = plain->Step(&chunk); !stepped) {
      endWith(stepped.error());
      return {};
    }
    if (!headers_final && plain->HeadersDone()) {
      status = plain->Status();
      collecting = std::move(plain->Fields());
      if (isInterim(status)) {
        if (auto followed = followPlainRedirect(); !followed) endWith(followed.error());
        return {};
      }
      headers = HTTPHeaders(std::move(collecting));
      collecting.clear();
      headers_final = true;
      reserveBody();
    }
    if (!chunk.empty() && !deliver(chunk.data(), chunk.size())) {
      done = true;  // cut at the limit: Do reports it; the connection is not kept
      plain.reset();
      return {};
    }
    if (plain->Done()) {
      done = true;
      conn_alive = true;
      return {};
    }
    if (plain->Waiting() == internal::PlainExchange::Wait::kNone) return {};
    short events =
        plain->Waiting() == internal::PlainExchange::Wait::kRead ? POLLIN : POLLIN | POLLOUT;
    pollfd fds[2] = {{plain->Fd(), events, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(pollWait().count())) < 0 && errno != EINTR) {
      return base::Fail(fmt::format("poll: {}", std::strerror(errno)));
    }
    if (fds[1].revents != 0) {
      uint64_t v = 0;
      [[maybe_unused]] ssize_t n = ::read(wake_fd, &v, sizeof v);
    }
    return {};
  }

  // True when body bytes are waiting, false at the clean end of the body.
  base::Result<bool> fill() {
    if (closed.load()) return base::Fail(ErrBodyClosed());
    if (failure) return base::Fail(*failure);
    if (pending() > 0) return true;
    TRY(drive([this] { return pending() > 0; }));
    if (pending() > 0) return true;
    if (transfer_error) return base::Fail(*transfer_error);
    return false;
  }
};

// ---- HTTPStream ---------------------------------------------------------------------------------

HTTPStream::HTTPStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HTTPStream::~HTTPStream() = default;

int HTTPStream::Status() const { return impl_->status; }
const HTTPHeaders& HTTPStream::Headers() const { return impl_->headers; }
std::string HTTPStream::Header(std::string_view name) const { return impl_->headers.Get(name); }

base::Result<size_t> HTTPStream::Read(std::span<char> out) {
  if (out.empty()) return 0;
  std::lock_guard lock(impl_->drive_mu);
  bool more = TRY(impl_->fill());
  if (!more) return base::Fail(ErrEOF());
  size_t n = std::min(out.size(), impl_->pending());
  std::memcpy(out.data(), impl_->buf.data() + impl_->buf_pos, n);
  impl_->consume(n);
  return n;
}

base::Result<std::string> HTTPStream::ReadLine() {
  std::lock_guard lock(impl_->drive_mu);
  std::string line;
  for (;;) {
    bool more = TRY(impl_->fill());
    if (!more) {
      if (line.empty()) return base::Fail(ErrEOF());
      return line;
    }
    std::string_view avail(impl_->buf.data() + impl_->buf_pos, impl_->pending());
    size_t nl = avail.find('\n');
    size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
    line.append(avail.substr(0, take));
    impl_->consume(take);
    if (nl != std::string_view::npos) return line;
  }
}

base::Result<std::string> HTTPStream::ReadAll(size_t max_bytes) {
  std::lock_guard lock(impl_->drive_mu);
  std::string out;
  while (out.size() < max_bytes) {
    bool more = TRY(impl_->fill());
    if (!more) break;
    size_t n = std::min(max_bytes - out.size(), impl_->pending());
    out.append(impl_->buf.data() + impl_->buf_pos, n);
    impl_->consume(n);
  }
  return out;
}

void HTTPStream::Close() {
  impl_->closed.store(true);
  std::unique_lock lock(impl_->drive_mu, std::try_to_lock);
  if (lock.owns_lock()) {
    impl_->releaseEasy();
  } else {
    // The reader sees `closed` and ends the transfer.
    Waker{impl_->multi, impl_->wake_fd, &impl_->wake_signaled}();
  }
}

// ---- HTTPClient ---------------------------------------------------------------------------------

HTTPClient HTTPClient::API() {
  base::Duration limit = APITimeout();
  return HTTPClient(limit, limit);
}

HTTPClient HTTPClient::Stream() { return HTTPClient(base::Duration::zero(), kStreamHeaderTimeout); }

HTTPClient HTTPClient::Default() {
  return HTTPClient(base::Duration::zero(), base::Duration::zero());
}

HTTPClient HTTPClient::WithTimeout(base::Duration overall) const {
  HTTPClient c = *this;
  c.timeout_ = overall;
  return c;
}

HTTPClient HTTPClient::WithHeaderTimeout(base::Duration header) const {
  HTTPClient c = *this;
  c.header_timeout_ = header;
  return c;
}

HTTPClient HTTPClient::WithRedirectCheck(RedirectCheck check) const {
  HTTPClient c = *this;
  c.redirect_check_ = std::move(check);
  return c;
}

HTTPClient HTTPClient::WithoutRedirects() const {
  HTTPClient c = *this;
  c.follow_redirects_ = false;
  return c;
}

HTTPClient HTTPClient::WithTransport(std::shared_ptr<const HTTPTransport> transport) const {
  HTTPClient c = *this;
  c.transport_ = std::move(transport);
  return c;
}

namespace {

// A change the other side accepted: a kill here is the reply lost on its way back, the state a
// rerun must take up.
void changeAccepted(const HTTPRequest& req, const base::Result<HTTPResponse>& resp) {
  if (!resp || resp->status < 200 || resp->status > 299) return;
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return;
  std::string_view url = req.url;
  size_t scheme = url.find("://");
  size_t path = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  url = path == std::string_view::npos ? std::string_view("/") : url.substr(path);
  url = url.substr(0, url.find('?'));
  base::KillPoint(req.method + " " + std::string(url) + " answered");
}

}  // namespace

base::Result<HTTPResponse> HTTPClient::Do(const base::Context& ctx, const HTTPRequest& req,
                                          size_t max_body_bytes) const {
  // A transport in front hands the request on to a client without one, which marks the step.
  if (transport_) return transport_->Do(ctx, req, max_body_bytes, WithTransport(nullptr));
  auto resp = doRequest(ctx, req, max_body_bytes);
  changeAccepted(req, resp);
  return resp;
}

base::Result<HTTPResponse> HTTPClient::doRequest(const base::Context& ctx, const HTTPRequest& req,
                                                 size_t max_body_bytes) const {
  auto t = std::make_unique<HTTPStream::Impl>(ctx, timeout_, header_timeout_);
  t->redirect_check = redirect_check_;
  t->follow_redirects = follow_redirects_;
  t->max_body = max_body_bytes;
  t->cap_refusals = true;
  TRY(t->start(req));
  std::lock_guard lock(t->drive_mu);
  auto driven = t->drive([&] { return t->done; });
  if (!driven) return base::Fail(t->decorate(driven.error()));
  if (t->transfer_error) return base::Fail(t->decorate(*t->transfer_error));
  HTTPResponse resp;
  resp.status = t->status;
  resp.headers = std::move(t->headers);
  resp.body = std::move(t->buf);
  resp.body_truncated = t->truncated;
  return resp;
}

base::Result<std::unique_ptr<HTTPStream>> HTTPClient::Open(const base::Context& ctx,
                                                           const HTTPRequest& req) const {
  if (transport_) return transport_->Open(ctx, req, WithTransport(nullptr));
  auto t = std::make_unique<HTTPStream::Impl>(ctx, timeout_, header_timeout_);
  t->redirect_check = redirect_check_;
  t->follow_redirects = follow_redirects_;
  TRY(t->start(req));
  {
    std::lock_guard lock(t->drive_mu);
    auto driven = t->drive([&] { return t->headers_final; });
    if (!driven) return base::Fail(t->decorate(driven.error()));
    // A transfer that failed before its headers came has nothing to show; one that failed
    // later hands its error to the reads.
    if (!t->headers_final && t->transfer_error) return base::Fail(t->decorate(*t->transfer_error));
  }
  return std::unique_ptr<HTTPStream>(new HTTPStream(std::move(t)));
}

// ---- body limits --------------------------------------------------------------------------------

std::string ClipErrorBody(std::string_view body) {
  if (body.size() <= kMaxErrorBodyBytes) return std::string(body);
  size_t n = kMaxErrorBodyBytes;
  // Back up over continuation bytes (10xxxxxx) to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
  return std::string(body.substr(0, n));
}

base::Error BodyTooLarge(size_t limit) {
  return base::Error::New(fmt::format("response body larger than {} bytes", limit));
}

// ---- escaping -----------------------------------------------------------------------------------

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isAlnumASCII(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

template <class Keep>
std::string percentEscape(std::string_view s, Keep keep, bool space_as_plus) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string EscapePathSegment(std::string_view segment) {
  return percentEscape(
      segment,
      [](unsigned char c) {
        return isAlnumASCII(c) ||
               std::string_view("-_.~$&+=:@").find(static_cast<char>(c)) != std::string_view::npos;
      },
      /*space_as_plus=*/false);
}

std::string QueryEscape(std::string_view s) {
  return percentEscape(
      s,
      [](unsigned char c) {
        return isAlnumASCII(c) || c == '-' || c == '_' || c == '.' || c == '~';
      },
      /*space_as_plus=*/true);
}

QueryBuilder& QueryBuilder::Add(std::string_view key, std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (!v.empty()) params_.emplace_back(std::string(key), std::string(v));
  return *this;
}

std::string QueryBuilder::Encode() const {
  std::string out;
  for (const auto& [k, v] : params_) {
    out += out.empty() ? '?' : '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace vrelid
