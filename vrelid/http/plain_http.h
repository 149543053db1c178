// HTTP/1.1 over a plain TCP connection to this machine, without the HTTP library.
//
// A command that talks to a service on loopback (the local stack, a gateway, a runner's
// services) would otherwise spend most of its life loading the HTTP library and the dozens of
// shared objects behind it (TLS, Kerberos, LDAP, SSH, ...) for a connection that needs none of
// them. Requests to a loopback host over http:// take this path; everything else (https, other
// hosts, proxies) goes through the library. The transport (http.cpp) drives an exchange step by
// step, so deadlines, cancellation and streamed reads work as they do for the library's.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vrelid::internal {

// `s` without the spaces and tabs around it (and a line's CR LF): a header field's value.
std::string_view TrimOWS(std::string_view s);

// "localhost", 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8 (brackets allowed): requests to
// the local machine never go through a proxy.
bool IsLoopbackHost(std::string_view host);

// Where a plain loopback request goes: an http:// URL whose host is a loopback address or
// "localhost", without user information. Anything else (or a URL this simple reader does not
// take apart with certainty) is std::nullopt, and the library handles the request.
struct PlainTarget {
  std::string host;       // as written, lower-cased; IPv6 without brackets
  std::string port;       // "80" when the URL has none
  std::string authority;  // the Host header: host[:port] as written in the URL
  std::string target;     // path and query as written ("/" when empty); the fragment dropped
  std::string ConnectionKey() const;
};
std::optional<PlainTarget> PlainLoopbackTarget(std::string_view url);

// `location` (a redirect's Location) resolved against the absolute URL `base`, as a browser
// resolves it; empty when it cannot be.
std::string ResolveReference(std::string_view base, std::string_view location);

// One request and its response over one connection. Not thread-safe: one thread drives it.
class PlainExchange {
 public:
  // What Step needs before it can go on. While it writes, an early reply also wakes it.
  enum class Wait { kNone, kRead, kWrite };

  // A connection from the idle pool (fd >= 0; `reused` tells the exchange that a failure before
  // the first reply byte means the server had closed it) or a new one (fd < 0).
  PlainExchange(PlainTarget target, std::string head, std::string body, bool head_request, int fd);
  ~PlainExchange();
  PlainExchange(const PlainExchange&) = delete;
  PlainExchange& operator=(const PlainExchange&) = delete;

  // Advances the exchange as far as it can without waiting. Received body bytes are appended
  // to `body_out`; Step returns after each batch so the caller can apply its limits.
  base::Result<void> Step(std::string* body_out);
  Wait Waiting() const { return wait_; }
  int Fd() const { return fd_; }

  bool HeadersDone() const { return head_done_; }
  bool Done() const { return state_ == State::kDone; }
  int Status() const { return status_; }
  std::vector<std::pair<std::string, std::string>>& Fields() { return fields_; }

  // The connection, when the exchange ended cleanly and both sides keep it open; -1 otherwise.
  // The exchange no longer owns a returned descriptor.
  int ReleaseForReuse();

 private:
  enum class State { kConnect, kConnecting, kWrite, kHead, kBody, kDone };
  base::Result<void> connect();
  base::Result<void> finishConnect();
  base::Result<void> write();
  base::Result<bool> readMore();  // false when nothing was waiting
  base::Result<void> parseHead();
  base::Result<void> parseBody(std::string* out);
  base::Result<void> retryOrFail(base::Error err);
  void closeFd();

  PlainTarget target_;
  std::string request_;  // head and body as they go out
  size_t written_ = 0;
  bool head_request_ = false;
  int fd_ = -1;
  bool reused_ = false;       // the connection came from the pool and has not answered yet
  bool early_reply_ = false;  // the server answered before the request was all sent
  State state_ = State::kConnect;
  Wait wait_ = Wait::kNone;
  std::chrono::steady_clock::time_point connect_deadline_{};

  std::string in_;  // received and not yet parsed
  bool eof_ = false;
  bool got_bytes_ = false;
  bool head_done_ = false;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
  bool keep_alive_ = true;

  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  Framing framing_ = Framing::kNone;
  size_t remaining_ = 0;  // kLength: bytes left; kChunked: bytes left in the current chunk
  enum class Chunk { kSize, kData, kDataEnd, kTrailer };
  Chunk chunk_ = Chunk::kSize;
};

}  // namespace vrelid::internal
