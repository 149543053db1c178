/*
 * Speaks HTTP/1.1 over a non-blocking TCP socket to a numeric loopback address, and resolves
 * redirect references. PlainLoopbackTarget decides whether a URL qualifies and splits it into the
 * parts that a PlainExchange connects to. The caller then calls Step repeatedly: it moves state_
 * from connecting through writing, head and body to done, and returns when the socket would block,
 * when the head is complete or when body bytes were delivered. Received bytes collect in in_,
 * where parseHead and parseBody consume them from the front, so whatever one leaves is the input
 * of the next. After the end, ReleaseForReuse may hand the descriptor back for a later exchange.
 */
#include "vrelid/http/plain_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "vrelid/http/http.h"

namespace vrelid::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Counted from the moment connect() finds the attempt still in progress; finishConnect() compares
// the clock with it.
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr int kKeepAliveSeconds = 30;
// A reply's status line and header fields together; a peer that sends more is refused.
constexpr size_t kMaxHeadBytes = 256 * 1024;
// A chunk-size line (size, extensions) or a trailer field.
constexpr size_t kMaxChunkLineBytes = 16 * 1024;
// Size of the stack buffer in readMore, so the most that one recv call takes in.
constexpr size_t kReadBytes = 64 * 1024;

// Plain range tests ignore the locale and accept every char value, including negative ones, which
// the isdigit family does not allow.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool hasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below as
    // control characters; the cast prevents that.
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
}

// True when the comma-separated header value holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    // Whole items are compared, so "close" is found in "keep-alive, Close" but not in "closed".
    // Without a comma, substr(0, npos) takes all that is left.
    size_t comma = value.find(',');
    std::string_view item = TrimOWS(value.substr(0, comma));
    if (base::EqualFoldASCII(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The last comma-separated item of a header value.
std::string_view lastToken(std::string_view value) {
  size_t comma = value.rfind(',');
  return TrimOWS(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

// The text is copied into a string because a later strerror call may overwrite the buffer it
// returns.
std::string errnoText(int err) { return std::strerror(err); }

// "." and ".." segments removed from a path, as a reference is resolved.
std::string removeDotSegments(std::string_view path) {
  // Segments are collected as a stack on which ".." drops the latest one, and does nothing when
  // the stack is empty. "/a/b/../c" pushes a and b, drops b, pushes c and gives "/a/c".
  std::vector<std::string_view> out;
  bool trailing = false;
  size_t pos = path.starts_with('/') ? 1 : 0;
  // The test is <= so that a path ending in "/" yields one last empty segment, which keeps the
  // final slash: "/a/" stays "/a/".
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view seg =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // A final "." or ".." names a directory, so the result must end in a slash: "/a/b/.." becomes
    // "/a/", not "/a".
    trailing = slash == std::string_view::npos && (seg == "." || seg == "..");
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string result;
  for (std::string_view seg : out) {
    result += '/';
    result += seg;
  }
  if (trailing || result.empty()) result += '/';
  return result;
}

}  // namespace

// The result is a view into the caller's buffer and lives no longer than that buffer. CR and LF
// are removed at the end only.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string PlainTarget::ConnectionKey() const {
  bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + port;
}

std::optional<PlainTarget> PlainLoopbackTarget(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !base::EqualFoldASCII(url.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  // The authority and target go on as written, so a space or control character anywhere in the
  // URL, or a backslash, rules it out here.
  if (hasControlOrSpace(url) || url.find('\\') != std::string_view::npos) return std::nullopt;

  PlainTarget t;
  std::string_view host, port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  // A colon with no port after it is refused. The first test alone would not do, because "[::1]"
  // also contains colons but ends in a bracket.
  if (authority.find(':') != std::string_view::npos && authority.back() == ':') return std::nullopt;
  if (!port.empty()) {
    // At most five digits reach stoi, so it cannot overflow; the range check then refuses 0 and
    // anything from 65536 to 99999.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit)) return std::nullopt;
    int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return std::nullopt;
  }
  t.host = base::ToLowerASCII(host);
  // Only addresses: a name (even "localhost") is left to the library's resolver.
  in_addr v4{};
  in6_addr v6{};
  // inet_pton takes full dotted IPv4 only, so short forms such as "127.1" are turned away here
  // too.
  if (inet_pton(AF_INET, t.host.c_str(), &v4) != 1 && inet_pton(AF_INET6, t.host.c_str(), &v6) != 1)
    return std::nullopt;
  if (!IsLoopbackHost(t.host)) return std::nullopt;
  t.port = port.empty() ? "80" : std::string(port);
  t.authority = std::string(authority);
  // The fragment is cut off, and a slash is put in front when the URL has no path, because a
  // request target has to begin with one: "?x=1" becomes "/?x=1".
  std::string_view target = tail.substr(0, tail.find('#'));
  t.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  return t;
}

namespace {

// A host written as a number ("2130706433", "0x7f.1", "127.1") in its dotted form, as the
// connection would read it, so that a redirect's check sees the address it leads to.
std::string withDottedIPv4(std::string url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  // User information ends at the last "@" before the path. An "@" further on belongs to the path
  // or query and lies beyond end, so it is not found.
  size_t at = url.rfind('@', end);
  if (at != std::string::npos && at >= start) start = at + 1;
  if (start < url.size() && url[start] == '[') return url;
  size_t colon = url.find(':', start);
  size_t host_end = colon != std::string::npos && colon < end ? colon : end;
  std::string host = url.substr(start, host_end - start);
  // Only characters that numeric forms use go on to inet_aton; a name such as "example.com" leaves
  // here unchanged. A name made of hex letters passes, but inet_aton then rejects it.
  if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
        return isHexDigit(c) || c == '.' || c == 'x' || c == 'X';
      })) {
    return url;
  }
  in_addr a{};
  if (inet_aton(host.c_str(), &a) == 0) return url;
  char dotted[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &a, dotted, sizeof dotted) == nullptr) return url;
  return url.replace(start, host_end - start, dotted);
}

std::string resolveReference(std::string_view base_url, std::string_view location);

}  // namespace

// An empty string is the sign of failure and is passed on as it is; any other result has a numeric
// host rewritten, whether it came from the location or from the base.
std::string ResolveReference(std::string_view base_url, std::string_view location) {
  std::string out = resolveReference(base_url, location);
  return out.empty() ? out : withDottedIPv4(std::move(out));
}

namespace {

std::string resolveReference(std::string_view base_url, std::string_view location) {
  location = TrimOWS(location);
  if (hasControlOrSpace(location)) return {};
  size_t scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  // An absolute URL: a scheme of letters, digits, "+", "-", "." before the first ":".
  size_t colon = location.find(':');
  // A colon after a slash, "?" or "#" does not end a scheme: "a/b:c" is a relative path.
  size_t first_delim = location.find_first_of("/?#");
  if (colon != std::string_view::npos && colon > 0 &&
      (first_delim == std::string_view::npos || colon < first_delim) &&
      std::all_of(location.begin(), location.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return isAlnum(c) || c == '+' || c == '-' || c == '.'; })) {
    return std::string(location);
  }
  std::string_view scheme = base_url.substr(0, scheme_end);
  if (location.starts_with("//")) return std::string(scheme) + ":" + std::string(location);
  size_t auth_end = base_url.find_first_of("/?#", scheme_end + 3);
  std::string_view origin = base_url.substr(0, auth_end);
  std::string_view base_rest =
      auth_end == std::string_view::npos ? std::string_view() : base_url.substr(auth_end);
  std::string_view base_no_frag = base_rest.substr(0, base_rest.find('#'));
  std::string_view base_path = base_no_frag.substr(0, base_no_frag.find('?'));
  // An empty reference means the base itself, query included, without its fragment. The two cases
  // below replace only the fragment, or the query and fragment.
  if (location.empty()) return std::string(origin) + std::string(base_no_frag);
  if (location.starts_with('#')) {
    return std::string(origin) + std::string(base_no_frag) + std::string(location);
  }
  if (location.starts_with('?')) {
    return std::string(origin) + std::string(base_path.empty() ? "/" : base_path) +
           std::string(location);
  }
  // The query and fragment are set aside first, so that dots and slashes in them are not taken for
  // path segments.
  size_t q = location.find_first_of("?#");
  std::string_view loc_path = location.substr(0, q);
  std::string_view loc_rest = q == std::string_view::npos ? std::string_view() : location.substr(q);
  std::string merged;
  if (loc_path.starts_with('/')) {
    merged = std::string(loc_path);
  } else {
    size_t slash = base_path.rfind('/');
    merged = (slash == std::string_view::npos ? std::string("/")
                                              : std::string(base_path.substr(0, slash + 1))) +
             std::string(loc_path);
  }
  return std::string(origin) + removeDotSegments(merged) + std::string(loc_rest);
}

}  // namespace

// Head and body are joined so that write() needs a single offset. A descriptor passed in belongs
// to the exchange from here on, and the connecting states are skipped for it.
PlainExchange::PlainExchange(PlainTarget target, std::string head, std::string body,
                             bool head_request, int fd)
    : target_(std::move(target)), request_(std::move(head)), head_request_(head_request), fd_(fd) {
  request_ += body;
  if (fd_ >= 0) {
    reused_ = true;
    state_ = State::kWrite;
  }
}

PlainExchange::~PlainExchange() { closeFd(); }

// Setting fd_ to -1 makes a second call harmless; otherwise the destructor could close a number
// the system has since given to another file.
void PlainExchange::closeFd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int PlainExchange::ReleaseForReuse() {
  // Bytes left in in_ lie beyond this reply and the next exchange would lose them, so such a
  // connection is not offered. When -1 is returned, the descriptor stays here and the destructor
  // closes it.
  if (state_ != State::kDone || !keep_alive_ || !in_.empty() || eof_) return -1;
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// Success does not mean that the request went through: it means state_ is back at kConnect, and
// the caller has to go round Step's loop again. request_ is still whole then, because parseHead
// clears it only after bytes have arrived.
base::Result<void> PlainExchange::retryOrFail(base::Error err) {
  // A kept connection the server had already closed: the request did not reach it, so it goes
  // again on a new connection, once.
  if (reused_ && !got_bytes_) {
    closeFd();
    // With the flag cleared, a failure on the new connection is returned as an error, which is
    // what limits the retry to one.
    reused_ = false;
    early_reply_ = false;
    written_ = 0;
    in_.clear();
    eof_ = false;
    state_ = State::kConnect;
    return {};
  }
  return base::Fail(std::move(err));
}

base::Result<void> PlainExchange::connect() {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int port = std::stoi(target_.port);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, target_.host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, target_.host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return base::Fail(fmt::format("dial tcp: address {}: not an IP address", target_.host));
  }
  std::string where = target_.ConnectionKey().substr(7);
  // Non-blocking mode is what lets Step return instead of waiting in connect, send or recv.
  // Close-on-exec keeps the descriptor out of programs this process starts.
  fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return base::Fail(fmt::format("dial tcp {}: socket: {}", where, errnoText(errno)));
  int one = 1;
  // Small writes go out at once instead of waiting for the peer's delayed acknowledgement.
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = kKeepAliveSeconds;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    state_ = State::kWrite;
    return {};
  }
  if (errno == EINPROGRESS) {
    state_ = State::kConnecting;
    connect_deadline_ = Clock::now() + kConnectLimit;
    return {};
  }
  // errno is saved first because close may change it.
  int err = errno;
  closeFd();
  return base::Fail(base::Error::Wrap(
      fmt::format("dial tcp {}: connect: {}", where, errnoText(err)), vrelid::ErrNotConnected()));
}

base::Result<void> PlainExchange::finishConnect() {
  std::string where = target_.ConnectionKey().substr(7);
  pollfd p{fd_, POLLOUT, 0};
  // A zero timeout only asks. The socket turns writable when the attempt has ended either way, and
  // SO_ERROR below tells success from failure. The time limit is noticed only when Step is called,
  // so the caller must not wait for the descriptor alone.
  if (::poll(&p, 1, 0) == 0) {
    if (Clock::now() >= connect_deadline_) {
      closeFd();
      return base::Fail(
          base::Error::Wrap(fmt::format("dial tcp {}: i/o timeout", where), vrelid::ErrTimeout()));
    }
    wait_ = Wait::kWrite;
    return {};
  }
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    closeFd();
    return base::Fail(base::Error::Wrap(
        fmt::format("dial tcp {}: connect: {}", where, errnoText(err)), vrelid::ErrNotConnected()));
  }
  state_ = State::kWrite;
  return {};
}

base::Result<void> PlainExchange::write() {
  while (written_ < request_.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the process.
    ssize_t n = ::send(fd_, request_.data() + written_, request_.size() - written_, MSG_NOSIGNAL);
    if (n > 0) {
      written_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    bool blocked = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    // Saved before poll, which may set errno itself.
    int err = errno;
    // A server may answer before it has read the whole request (a body over its limit) and
    // close the connection: its answer is the reply, the rest of the request is not sent.
    pollfd p{fd_, POLLIN, 0};
    // poll also reports a hang-up or an error here, not just data; the reading side then finds out
    // which it was.
    if (::poll(&p, 1, 0) > 0) {
      early_reply_ = true;
      break;
    }
    if (blocked) {
      wait_ = Wait::kWrite;
      return {};
    }
    return retryOrFail(base::Error::New(fmt::format("write tcp: {}", errnoText(err))));
  }
  state_ = State::kHead;
  return {};
}

// True means that something changed, not that bytes came: it can also be the end of the stream,
// noted in eof_, or a restart, with state_ at kConnect. Callers have to check for both.
base::Result<bool> PlainExchange::readMore() {
  char buf[kReadBytes];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      got_bytes_ = true;
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    int err = errno;
    if (auto retried = retryOrFail(base::Error::New(fmt::format("read tcp: {}", errnoText(err))));
        !retried) {
      return base::Fail(retried.error());
    }
    return true;  // reconnecting
  }
}

base::Result<void> PlainExchange::parseHead() {
  size_t end = in_.find("\r\n\r\n");
  size_t skip = 4;
  // Heads with bare LF line ends are accepted as well. Whichever blank line comes first ends the
  // head, so a "\n\n" inside the body is not mistaken for it.
  if (size_t lf = in_.find("\n\n");
      lf != std::string::npos && (end == std::string::npos || lf < end)) {
    end = lf;
    skip = 2;
  }
  if (end == std::string::npos) {
    if (in_.size() > kMaxHeadBytes) return base::Fail("server response headers exceeded limit");
    return {};  // more to read
  }
  std::string_view head(in_.data(), end);
  size_t line_end = head.find('\n');
  // Index 7 is the minor version, 8 the space and 9 to 11 the status digits; 12 characters are
  // therefore enough, and the reason phrase may be missing.
  std::string_view status_line = TrimOWS(head.substr(0, line_end));
  // "HTTP/1.1 200 OK"
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ' ||
      !isDigit(status_line[9]) || !isDigit(status_line[10]) || !isDigit(status_line[11])) {
    return base::Fail(fmt::format("malformed HTTP response {}",
                                  base::Quote(std::string(status_line.substr(0, 64)))));
  }
  int status =
      (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');
  bool http10 = status_line[7] == '0';
  std::vector<std::pair<std::string, std::string>> fields;
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.empty()) continue;
    // A line starting with a blank continues the previous field: "X-A: one" followed by " two"
    // gives the value "one two".
    if (raw.front() == ' ' || raw.front() == '\t') {  // obsolete line folding
      if (!fields.empty()) {
        fields.back().second += ' ';
        fields.back().second += TrimOWS(raw);
      }
      continue;
    }
    size_t colon = raw.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(std::string(TrimOWS(raw.substr(0, colon))),
                        std::string(TrimOWS(raw.substr(colon + 1))));
  }
  // head and the views cut from it point into in_, so this must come after the fields are copied
  // out. What remains is the start of the body or of the next head.
  in_.erase(0, end + skip);
  if (status >= 100 && status < 200) {
    if (status == 101) return base::Fail("unexpected protocol switch");
    // head_done_ stays false and the fields are dropped with the local vector; Step sees that in_
    // has shrunk and parses again.
    return {};  // an interim reply: the final one follows
  }

  status_ = status;
  keep_alive_ = !http10 && !early_reply_;
  std::string_view transfer, length;
  bool lengths_differ = false;
  for (const auto& [k, v] : fields) {
    if (base::EqualFoldASCII(k, "Connection")) {
      if (hasToken(v, "close")) keep_alive_ = false;
      if (http10 && hasToken(v, "keep-alive")) keep_alive_ = true;
    } else if (base::EqualFoldASCII(k, "Transfer-Encoding")) {
      transfer = v;
    } else if (base::EqualFoldASCII(k, "Content-Length")) {
      // Repeated equal lengths are accepted. Differing ones are only noted here, since they matter
      // only if the length turns out to set the framing.
      if (!length.empty() && length != v) lengths_differ = true;
      length = v;
    }
  }
  // These replies have no body even when they carry a Content-Length, so waiting for one would
  // stall. The order of the cases matters: Transfer-Encoding goes before Content-Length.
  if (head_request_ || status == 204 || status == 304) {
    framing_ = Framing::kNone;
  } else if (!transfer.empty()) {
    // Chunked marks the end of the body only as the last coding, as in "gzip, chunked". With any
    // other last coding, the end is the close of the connection, which rules out reuse.
    if (base::EqualFoldASCII(lastToken(transfer), "chunked")) {
      framing_ = Framing::kChunked;
    } else {
      framing_ = Framing::kUntilClose;
      keep_alive_ = false;
    }
  } else if (!length.empty()) {
    // Nineteen digits always fit in an unsigned 64-bit number, so stoull below cannot overflow.
    if (lengths_differ || length.size() > 19 ||
        !std::all_of(length.begin(), length.end(), isDigit)) {
      return base::Fail(fmt::format("invalid Content-Length {}", base::Quote(std::string(length))));
    }
    framing_ = Framing::kLength;
    remaining_ = std::stoull(std::string(length));
  } else {
    framing_ = Framing::kUntilClose;
    keep_alive_ = false;
  }
  fields_ = std::move(fields);
  head_done_ = true;
  request_.clear();
  request_.shrink_to_fit();
  bool empty = framing_ == Framing::kNone || (framing_ == Framing::kLength && remaining_ == 0);
  state_ = empty ? State::kDone : State::kBody;
  return {};
}

// Moves what in_ holds of the body to out and returns without an error when more is needed; chunk_
// and remaining_ keep the place, so a chunk may arrive in any number of pieces.
base::Result<void> PlainExchange::parseBody(std::string* out) {
  switch (framing_) {
    case Framing::kNone:
      state_ = State::kDone;
      return {};
    case Framing::kUntilClose:
      out->append(in_);
      in_.clear();
      if (eof_) state_ = State::kDone;
      return {};
    case Framing::kLength: {
      // Bytes past the stated length stay in in_: with length 5 and "helloX" received, "hello" is
      // delivered and the "X" keeps the connection from being reused.
      size_t n = std::min(remaining_, in_.size());
      out->append(in_, 0, n);
      in_.erase(0, n);
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::kDone;
      return {};
    }
    case Framing::kChunked:
      break;
  }
  // "4\r\nWiki\r\n0\r\n\r\n" goes through kSize (4), kData ("Wiki"), kDataEnd (the empty line),
  // kSize (0) and kTrailer, where the empty line ends the body.
  for (;;) {
    if (chunk_ == Chunk::kData) {
      size_t n = std::min(remaining_, in_.size());
      out->append(in_, 0, n);
      in_.erase(0, n);
      remaining_ -= n;
      if (remaining_ > 0) return {};
      chunk_ = Chunk::kDataEnd;
    }
    size_t nl = in_.find('\n');
    if (nl == std::string::npos) {
      if (in_.size() > kMaxChunkLineBytes) return base::Fail("malformed chunked encoding");
      return {};
    }
    std::string_view line(in_.data(), nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (chunk_ == Chunk::kDataEnd) {
      // Anything before the line end here means that the chunk was longer than its stated size.
      if (!line.empty()) return base::Fail("malformed chunked encoding");
      chunk_ = Chunk::kSize;
    } else if (chunk_ == Chunk::kSize) {
      // Extensions after ";" are ignored: "1a;name=x" gives 1a, that is 26 bytes. Fifteen hex
      // digits are 60 bits, so the conversion cannot overflow.
      std::string_view size = TrimOWS(line.substr(0, line.find(';')));
      if (size.empty() || size.size() > 15 || !std::all_of(size.begin(), size.end(), isHexDigit)) {
        return base::Fail("malformed chunked encoding");
      }
      remaining_ = std::stoull(std::string(size), nullptr, 16);
      chunk_ = remaining_ == 0 ? Chunk::kTrailer : Chunk::kData;
    } else {  // trailer fields, until an empty line
      if (line.empty()) {
        // The last line end is consumed too, or in_ would not be empty and the connection could
        // not be reused.
        in_.erase(0, nl + 1);
        state_ = State::kDone;
        return {};
      }
    }
    // line points into in_, so the erase waits until the line has been dealt with.
    in_.erase(0, nl + 1);
  }
}

namespace {

// A failure before the reply's head was read: the server gave no reply (the request may have
// reached it). Time-outs and connections never made keep their own marks.
base::Error noReply(base::Error err) {
  if (vrelid::IsTimeout(err) || vrelid::IsNoReply(err) || vrelid::IsNotConnected(err)) return err;
  std::string text = err.Message();
  return base::Error::Wrap(std::move(text), vrelid::ErrNoReply());
}

// Passes a success through and marks a failure by noReply. Step wraps the write and head stages in
// it, but not the connecting stages or the body.
template <class T>
base::Result<T> noReplyOn(base::Result<T> r) {
  if (!r) return base::Fail(noReply(std::move(r.error())));
  return r;
}

}  // namespace

base::Result<void> PlainExchange::Step(std::string* body_out) {
  wait_ = Wait::kNone;
  for (;;) {
    switch (state_) {
      case State::kConnect:
        TRY(connect());
        continue;
      case State::kConnecting:
        TRY(finishConnect());
        if (wait_ != Wait::kNone) return {};
        continue;
      case State::kWrite:
        TRY(noReplyOn(write()));
        if (wait_ != Wait::kNone) return {};
        continue;
      case State::kHead: {
        // parseHead shrinks in_ only when it consumes a whole head, so a smaller size without
        // head_done_ means that an interim reply was taken off.
        size_t before = in_.size();
        TRY(noReplyOn(parseHead()));
        if (head_done_) return {};
        if (in_.size() < before) continue;  // an interim reply went by
        // Checked after parsing, so a complete head that arrived just before the close still
        // counts.
        if (eof_) {
          auto retried = retryOrFail(
              base::Error::New(got_bytes_ ? "unexpected EOF reading response headers" : "EOF"));
          if (!retried) return base::Fail(noReply(retried.error()));
          continue;
        }
        bool more = TRY(noReplyOn(readMore()));
        // readMore may have dropped a stale connection; there is then no descriptor to wait on,
        // and the loop connects anew.
        if (state_ == State::kConnect) continue;
        if (!more) {
          wait_ = Wait::kRead;
          return {};
        }
        continue;
      }
      case State::kBody: {
        size_t before = body_out->size();
        // Parsing comes before reading because body bytes often arrive together with the head;
        // waiting first could block on data already in in_.
        TRY(parseBody(body_out));
        if (body_out->size() > before || state_ == State::kDone) return {};
        // A body that runs until the close is already done at this point, so this is a sized or
        // chunked body that was cut short.
        if (eof_) return base::Fail("unexpected EOF");
        bool more = TRY(readMore());
        if (!more) {
          wait_ = Wait::kRead;
          return {};
        }
        continue;
      }
      case State::kDone:
        return {};
    }
  }
}

}  // namespace vrelid::internal
