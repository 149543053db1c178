// HTTP transport shared by every client of the program: the API time limit, request and
// response records, clients of three kinds (API, stream, default), streamed response bodies,
// and the escaping used to build request paths and query strings.
//
// Clients are small immutable values; copy them freely and use one from many threads at once.
// Connections are reused across requests and clients of every kind: an idle connection is kept
// for 15 s, at most 10 in all and 4 per host (scheme, host and port); a request that does not
// end cleanly (cut body, closed stream, time limit) closes its connection. Every request
// honours the Context it is given: cancellation
// and the Context's deadline end a request (or a stream read) promptly, with an error for which
// err.Is(base::ErrCanceled()) or err.Is(base::ErrDeadlineExceeded()) holds.
//
// Transport settings common to all kinds: proxies from the environment (http_proxy,
// https_proxy, all_proxy, no_proxy; loopback hosts are never proxied), the system trust store,
// connect limit 10 s (TCP and TLS handshake), TCP keep-alive 30 s, HTTP/2 attempted over TLS,
// expect-continue wait 1 s, transparent gzip/deflate/br decoding unless the request sets its own
// Accept-Encoding, and up to 10 redirects (http and https only). A request over http:// to a
// loopback address goes over a plain connection of our own instead (plain_http.h): HTTP/1.1,
// no compression asked for, the same limits, redirects and reuse. The path is sent as written:
// "." and ".." segments are not resolved. Nothing else is added to a request: no Accept,
// Content-Type or User-Agent unless the caller sets them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace vrelid {

// The time limit of API clients: TELVO_HTTP_TIMEOUT, trimmed and parsed as a duration ("45s",
// "2m", "1m30s"), when it parses and is greater than zero; otherwise 30 s. A value that is set
// but unusable prints, once per process, on standard error:
//   Warning: invalid TELVO_HTTP_TIMEOUT "<trimmed value>"; using default 30s
// A blank value counts as unset. The variable is read on every call.
base::Duration APITimeout();

// Header fields in the order they were added. Names compare case-insensitively (ASCII).
class HTTPHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HTTPHeaders() = default;
  HTTPHeaders(std::initializer_list<Field> fields) : fields_(fields) {}
  explicit HTTPHeaders(std::vector<Field> fields) : fields_(std::move(fields)) {}

  // Appends a field, keeping any earlier field of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one field (at the place of the first, or at the end).
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  // The first value of `name`, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL, already escaped
  HTTPHeaders headers;
  // Sent as is with a Content-Length. An empty body is sent (as Content-Length: 0) only for
  // POST, PUT and PATCH; other methods then carry no body.
  std::string body;
};

struct HTTPResponse {
  int status = 0;
  HTTPHeaders headers;  // of the final response, after redirects
  std::string body;     // decoded (when the server compressed it), at most the read limit
  // True when the body went past the read limit given to Do and was cut there; the rest was
  // not read.
  bool body_truncated = false;

  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const { return headers.Get(name); }
};

// Pass to HTTPClient::Do to read a body whole. Never for a peer's reply: those are capped.
inline constexpr size_t kNoBodyLimit = SIZE_MAX;

// The most read of a peer's JSON reply where the call has no cap of its own (registry,
// resolver, discovery): far above any record of this system, far below what would hurt.
inline constexpr size_t kMaxJSONBodyBytes = 4 * 1024 * 1024;

// The most read of a refusal (a final status outside 2xx) by HTTPClient::Do: its body only ever
// becomes an error's text (cut again to kMaxErrorBodyBytes) or a small error record.
inline constexpr size_t kMaxRefusalBodyBytes = 64 * 1024;

// The most of a peer's body kept in an error (its text and the record it carries).
inline constexpr size_t kMaxErrorBodyBytes = 4096;

// `body` cut to at most kMaxErrorBodyBytes bytes, at the start of a UTF-8 sequence so that a
// character is never split.
std::string ClipErrorBody(std::string_view body);

// The error of a reply whose body went past `limit` bytes (HTTPResponse::body_truncated):
// "response body larger than <limit> bytes".
base::Error BodyTooLarge(size_t limit);

// End of a streamed body (the text is "EOF").
const base::Error& ErrEOF();
// A read on a stream after Close (the text is "http: read on closed response body").
const base::Error& ErrBodyClosed();
// Marks a transport time limit other than a context deadline: the connect limit or the
// response-header limit.
const base::Error& ErrTimeout();

// Marks a request that failed before its connection opened (refused, unreachable): no byte of
// it reached the peer, so it changed nothing there.
const base::Error& ErrNotConnected();
// True when the error chain holds ErrNotConnected().
bool IsNotConnected(const base::Error& err);
// Marks an exchange that ended before the server gave an HTTP reply: a TLS handshake that failed
// (a certificate not trusted, a server that does not speak TLS) or a connection that broke or
// closed before the reply's status line. Whatever the request asked is undecided.
const base::Error& ErrNoReply();
// True when the error chain holds ErrNoReply().
bool IsNoReply(const base::Error& err);
// The server a request could not connect to, carried in its error chain (same text).
struct NotConnectedTo {
  std::string origin;  // scheme://host[:port]
};
// The origin of the first request in the chain that could not connect; "" when there is none.
std::string NotConnectedOrigin(const base::Error& err);

// True when the error chain holds a time-out of any kind: a context deadline (including a
// client's overall limit, which reads as one) or ErrTimeout(). Callers that must tell the user
// a write may have applied despite the missing answer test this.
bool IsTimeout(const base::Error& err);

// A response whose body is read as it arrives. Status and headers are there from the start.
//
// One thread reads; Close() may be called from any thread at any time before the stream is
// destroyed, and makes a read blocked on another thread return ErrBodyClosed() promptly. The
// Context given to Open governs the whole life of the stream: when it ends, reads fail with its
// error. Destroying the stream closes it; it must not race a read or Close on another thread.
class HTTPStream {
 public:
  ~HTTPStream();
  HTTPStream(const HTTPStream&) = delete;
  HTTPStream& operator=(const HTTPStream&) = delete;

  int Status() const;
  const HTTPHeaders& Headers() const;
  std::string Header(std::string_view name) const;

  // Waits until body bytes are available and copies up to buf.size() of them; returns their
  // count (> 0 unless buf is empty). At the end of the body returns ErrEOF(); a body cut short
  // by the server, a closed stream or an ended Context give their own errors.
  base::Result<size_t> Read(std::span<char> buf);

  // The next line, with its "\n" (and any "\r" before it) kept. At the end of the body a last
  // piece without "\n" is returned as it is, then ErrEOF(). Lines have no length limit.
  base::Result<std::string> ReadLine();

  // Reads until the end of the body or until `max_bytes` bytes were read, whichever comes first.
  // The end of the body is not an error here.
  base::Result<std::string> ReadAll(size_t max_bytes);

  // Ends the transfer. Idempotent and thread-safe (see above). The connection is dropped at
  // once when no read is in progress, otherwise by the blocked read as it returns.
  void Close();

 private:
  friend class HTTPClient;
  struct Impl;
  explicit HTTPStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class HTTPClient;

// A layer that sees every request of a client before it goes out, for callers that must
// redirect or retry requests as a whole (the program's base-URL fallback). `next` is the same
// client without the layer: sending through it uses the client's own limits.
class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  virtual base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req,
                                        size_t max_body_bytes, const HTTPClient& next) const = 0;
  virtual base::Result<std::unique_ptr<HTTPStream>> Open(const base::Context& ctx,
                                                         const HTTPRequest& req,
                                                         const HTTPClient& next) const = 0;
};

// An HTTP client: transport settings plus two time limits.
//   - overall limit: the whole exchange, from sending the request to the last byte of the body
//     (for a stream: until it is closed). Exceeding it fails like a context deadline, with
//     "context deadline exceeded (Client.Timeout exceeded while awaiting headers)" (or "... while
//     reading body"), so err.Is(base::ErrDeadlineExceeded()) holds.
//   - response-header limit: from the start of the request until the response headers have
//     arrived. Exceeding it fails with "timeout awaiting response headers", which wraps
//     ErrTimeout().
// A zero limit means none.
class HTTPClient {
 public:
  // An API client: overall limit and response-header limit APITimeout() (read when called).
  static HTTPClient API();
  // A stream client for long-lived responses: no overall limit, 30 s to the response headers.
  static HTTPClient Stream();
  // The process-wide default client: no limit of its own, bounded only by the Context.
  static HTTPClient Default();

  // Copies with a limit replaced (zero removes it); tests use these to avoid real waits.
  HTTPClient WithTimeout(base::Duration overall) const;
  HTTPClient WithHeaderTimeout(base::Duration header) const;
  // A copy whose requests pass through `transport` (null removes the layer).
  HTTPClient WithTransport(std::shared_ptr<const HTTPTransport> transport) const;
  const std::shared_ptr<const HTTPTransport>& Transport() const { return transport_; }

  // Decides whether a redirect is followed: `from` is the URL that answered with the redirect,
  // `to` the absolute URL it leads to. An error ends the request with that error as its cause.
  // The check runs after the rule every request obeys (internal::CheckRedirect): never from
  // https to http, and a request carrying credentials, a signature or a body never to another
  // origin.
  using RedirectCheck =
      std::function<base::Result<void>(std::string_view from, std::string_view to)>;
  HTTPClient WithRedirectCheck(RedirectCheck check) const;
  // A copy that follows no redirect: a redirect reply is the response.
  HTTPClient WithoutRedirects() const;

  base::Duration Timeout() const { return timeout_; }
  base::Duration HeaderTimeout() const { return header_timeout_; }

  // Sends the request and reads the whole response. A body longer than `max_body_bytes` is cut
  // at that length (HTTPResponse::body_truncated is set and the rest is not read), so a JSON
  // decoder over it fails; pass kNoBodyLimit to read it whole. The body of a final status
  // outside 2xx is cut at kMaxRefusalBodyBytes whatever the limit. Any status is a response,
  // not an error. Transport failures read like Go's: `Get "https://host/path": <cause>`.
  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req,
                                size_t max_body_bytes) const;

  // Sends the request and returns once the final response's headers have arrived; the body is
  // then read from the stream. Any status is a response, not an error.
  base::Result<std::unique_ptr<HTTPStream>> Open(const base::Context& ctx,
                                                 const HTTPRequest& req) const;

 private:
  base::Result<HTTPResponse> doRequest(const base::Context& ctx, const HTTPRequest& req,
                                       size_t max_body_bytes) const;
  HTTPClient(base::Duration timeout, base::Duration header_timeout)
      : timeout_(timeout), header_timeout_(header_timeout) {}

  base::Duration timeout_{0};
  base::Duration header_timeout_{0};
  std::shared_ptr<const HTTPTransport> transport_;
  RedirectCheck redirect_check_;
  bool follow_redirects_ = true;
};

// Escapes one URL path segment: letters, digits and - _ . ~ $ & + = : @ stay; every other byte
// becomes "%XX" in upper-case hex. A did:vrel keeps its colons; a "/" becomes %2F.
std::string EscapePathSegment(std::string_view segment);

// Escapes a query key or value as an HTML form does: letters, digits and - _ . ~ stay, a space
// becomes "+", every other byte "%XX" in upper-case hex.
std::string QueryEscape(std::string_view s);

// Builds a query string with the parameters in the order they were added.
class QueryBuilder {
 public:
  // Adds key=value with the value trimmed; a value blank after trimming is skipped.
  QueryBuilder& Add(std::string_view key, std::string_view value);
  // "" when nothing was added, else "?k=v&k2=v2" with keys and values query-escaped.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// For a URL that requests reach over a plain loopback connection (see above): makes sure an
// idle connection to its host is open for the next request there, opening one when none is,
// and returns true; a connection that cannot be opened is the error a request would meet.
// Any other URL: false, nothing done.
base::Result<bool> PreconnectLoopback(const base::Context& ctx, std::string_view url);

namespace internal {
// The redirect rule of every client: a redirect from an https URL must stay on https, and a
// request whose headers (`sent`) carry credentials, cookies or the signature, certificate and
// timestamp of a signed request, or that carries a body (which may hold a signature of its
// own), is not sent to another origin (scheme, host and port), whatever the redirect's code.
base::Result<void> CheckRedirect(const HTTPHeaders& sent, std::string_view body,
                                 std::string_view from, std::string_view to);
// Where APITimeout's warning goes (standard error when unset), and re-arming of its
// once-per-process latch. For tests only.
void SetAPITimeoutWarningSinkForTest(std::function<void(std::string_view)> sink);
void ResetAPITimeoutWarningForTest();
// The clock that ages idle connections (the steady clock when unset), the number kept, and
// closing them all. For tests only.
void SetConnectionClockForTest(std::function<std::chrono::steady_clock::time_point()> now);
size_t IdleConnectionsForTest();
// Whether requests to this machine over http:// go without the HTTP library (the default), so
// that tests can run the same requests both ways.
void SetPlainHTTPForTest(bool enabled);
void DropIdleConnectionsForTest();
}  // namespace internal

}  // namespace vrelid
