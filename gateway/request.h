// The engine's view of an HTTP exchange. The engine does not own a socket: the program adapts
// its HTTP server to Request/Response.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/http/http.h"

namespace gateway {

// What a request keeps while its answer is pending, left with the server (see Request::hold).
struct RequestHold {
  std::shared_ptr<void> state;
  // What `state` keeps, in bytes, as the engine counts it once it has taken the request in:
  // what the server holds its connection to while the answer is pending, instead of the body
  // that has been read and let go by then.
  std::atomic<size_t> bytes{0};
  // Asks the server to hold `more` bytes for this request before the engine builds something
  // that large from it (a parsed body, an answer): false when its budget cannot, and the engine
  // answers 503 instead of building it. Callable from any thread until the answer is given; what
  // is held goes with the answer or the connection. Unset: nothing is charged.
  std::function<bool(size_t more)> charge;
};

struct Request {
  std::string method;
  std::string path;  // decoded URL path
  vrelid::HTTPHeaders headers;
  // Reads at most limit + 1 bytes of the body; unset means an empty body. A server that stopped
  // reading because the body is larger than Gateway::BodyLimit returns ErrBodyTooLarge. Called
  // at most once, from any thread, possibly after ServeAsync has returned.
  std::function<base::Result<std::string>(size_t limit)> read_body;
  // The client's IP address as the server saw it (the TLS terminator's, behind one); empty when
  // unknown.
  std::string remote_address;
  base::Context ctx = base::Context::Background();
  // Where the engine leaves what a request holds while its answer is pending (a waiting
  // SendMessage's call): a server that sets it keeps the content until it has the answer or
  // the connection ends, and empties it then, so that waiters and timers that outlive the
  // connection hold only ids. Unset: the engine keeps it itself until it answers.
  std::shared_ptr<RequestHold> hold;
};
// The text of a JSON answer kept as it was made, and written with <, > and & escaped (as
// "\u003c", "\u003e", "\u0026") and a final newline, a piece at a time as the connection
// drains: escaping may make an answer several times the size of what it keeps, and nothing of
// that size is ever built. Immutable once made; the writer keeps its own cursor.
class EscapedJSONBody {
 public:
  explicit EscapedJSONBody(std::string compact);
  // Bytes as written, in all: what Content-Length says.
  size_t Size() const { return size_; }
  // Bytes it keeps while it is written.
  size_t Held() const { return text_.capacity(); }
  // Appends the written bytes that follow `*cursor` (0 at the start), at most `max` of them
  // (at least one piece while any is left, whatever `max`), and moves the cursor past what it
  // took. Appends nothing once all is written.
  void Next(size_t* cursor, size_t max, std::string* out) const;
  // The whole answer as written.
  std::string Whole() const;

 private:
  std::string text_;  // compact JSON text and its final newline, unescaped
  size_t size_ = 0;
};
struct Response {
  int status = 200;
  vrelid::HTTPHeaders headers;
  std::string body;
  // Set: the body is this (and `body` is empty), written as the connection drains.
  std::shared_ptr<const EscapedJSONBody> streamed;
};
// Content-Type application/json, compact JSON text + "\n" with <, > and & escaped.
Response JSONResponse(int status, std::string json_text);
// The same answer from compact JSON text not yet escaped: built whole when it is small, else
// streamed.
Response EscapedJSONResponse(int status, std::string compact);
// Appends `text` with <, > and & escaped as the answers write them.
void AppendEscapedJSON(std::string_view text, std::string* out);
// The bytes of `text` as written with <, > and & escaped.
size_t EscapedJSONSize(std::string_view text);
// An answer written at least this large is streamed rather than built whole.
inline constexpr size_t kStreamedAnswerBytes = 64 * 1024;
// The body of an answer as written, whether built or streamed.
std::string BodyText(const Response& r);
// What Request::read_body returns when the server did not read a body because it is larger than
// Gateway::BodyLimit allows. The engine answers it 413 "request_too_large" on every path.
const base::Error& ErrBodyTooLarge();
// The body within the limit; nullopt when it is larger (or the server refused to read it).
std::optional<std::string> ReadBodyWithin(const Request& req, size_t limit);
// The part of a client address that one client commonly holds whole: an IPv4 address, an IPv6
// address's /64 network (an IPv4 address mapped into IPv6 counts as IPv4). Text that is no IP
// address stays as it is.
std::string ClientNetwork(std::string_view address);
// The network a caller's address belongs to, as one party commonly holds it whole: an IPv4
// address's /24 ("192.0.2.0/24"), an IPv6 address's /48 ("2001:db8:1::/48"; an IPv4 address
// mapped into IPv6 counts as IPv4). Text that is no IP address stays as it is.
std::string CallerNetwork(std::string_view address);

// A set of IP networks (the trusted proxies), each written as a CIDR ("10.0.0.0/8",
// "fd00::/8") or a single address.
class IPNetworks {
 public:
  // Fails naming the first entry that is no IP network.
  static base::Result<IPNetworks> Parse(const std::vector<std::string>& cidrs);
  bool Empty() const { return nets_.empty(); }
  // Whether `address` (an IP address's text) is in one of them.
  bool Contains(std::string_view address) const;

 private:
  struct Net {
    unsigned char addr[16] = {};  // IPv4 as mapped into IPv6
    int bits = 0;
  };
  std::vector<Net> nets_;
};

// The client a request comes from. A connection from a trusted proxy is the client named by the
// last X-Forwarded-For address (of `forwarded_for`, the header's values in order, each a comma
// list) that is not itself a trusted proxy: the addresses to its right were added by trusted
// proxies, the ones to its left by whoever the client is. When every address is a trusted
// proxy, the first one; an entry that is no IP address ends the walk at the trusted hop to its
// right. Any other connection is its peer, whatever it sends. Addresses are given in their
// canonical text.
std::string ForwardedClient(std::string_view peer, const std::vector<std::string>& forwarded_for,
                            const IPNetworks& trusted);

// The body limit of every request that is not a POST to a route's JSON-RPC endpoint.
inline constexpr size_t kSmallBodyLimit = 4096;

}  // namespace gateway
