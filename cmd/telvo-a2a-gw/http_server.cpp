// The gateway's HTTP/1.1 server on Boost.Beast and Boost.Asio: a fixed set of threads, each
// running an io_context of its own, connections spread over them in turn, one strand per
// connection, every wait bounded by a deadline. A connection's reads, writes and timers all
// complete on the thread that owns it, so serving a request wakes no other thread (one shared
// io_context handed each completion to whichever thread was idle: several wake-ups a request).
//
// A request's life: the header is gathered whole (size limit, deadline) and its framing checked,
// so that a request whose end two readers could place differently is refused and its connection
// closed; the handler's body limit for the method and path is looked up; a body within it is
// read whole (deadline), held only as far as it has arrived, a larger one is not read at all: the
// handler gets a body reader that reports it too large, and the connection is closed after the
// answer, so no byte of that body is ever taken for a next request. The handler answers through a
// callback from any thread; the answer is written on the connection's strand. Meanwhile the
// connection keeps reading, so that a client that goes away frees it at once.
//
// What connections hold (slots and bytes) is counted for the server and for each client: no
// client holds more than its share of either.
#include "cmd/telvo-a2a-gw/http_server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional/optional.hpp>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "gateway/memory.h"
#include "gateway/request.h"

namespace gwprog {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using beast::error_code;

ServerSettings ServerSettingsFromEnv() {
  ServerSettings s;
  std::string v = base::Trimmed(std::getenv("TELVO_A2A_GW_HEADER_TIMEOUT") != nullptr
                                    ? std::getenv("TELVO_A2A_GW_HEADER_TIMEOUT")
                                    : "");
  if (auto d = base::ParseDuration(v); !v.empty() && d && d->count() > 0 && *d < s.header_timeout) {
    s.header_timeout = *d;
  }
  return s;
}

namespace {

// The request path: the target without query or fragment (an absolute-form target loses its
// scheme and authority), percent-decoded. Absent for a target that is not a valid path.
std::optional<std::string> decodePath(std::string_view target) {
  if (target == "*") return std::string(target);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() &&
        base::EqualFoldASCII(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      auto slash = target.find_first_of("/?#");
      target = slash == std::string_view::npos || target[slash] != '/' ? std::string_view("/")
                                                                       : target.substr(slash);
    }
  }
  target = target.substr(0, target.find_first_of("?#"));
  if (!target.starts_with('/')) return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out.push_back(target[i]);
      continue;
    }
    if (i + 2 >= target.size()) return std::nullopt;
    int hi = hex(target[i + 1]), lo = hex(target[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool clean(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

// The most a connection buffers of what it has not parsed yet: a head, a chunk-size line with
// its extensions, or the last chunk with its trailers. Past it the request is refused; the
// parser bounds only the head itself, and never a chunk line or the trailers.
size_t BufferLimit(const ServerSettings& s) {
  return std::max<size_t>(s.max_header_bytes + 8 * 1024, 32 * 1024);
}

bool isFraming(std::string_view name) {
  return base::EqualFoldASCII(name, "Content-Length") ||
         base::EqualFoldASCII(name, "Transfer-Encoding");
}

// A Content-Length or Transfer-Encoding continued on a folded line: readers that unfold and
// readers that do not would see different lengths.
bool foldedFramingField(std::string_view head) {
  bool in_framing = false;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (line.starts_with(' ') || line.starts_with('\t')) {
      if (in_framing) return true;
      continue;
    }
    in_framing = isFraming(line.substr(0, line.find(':')));
  }
  return false;
}

// The body's framing is one the whole path agrees on: a Transfer-Encoding must be exactly
// "chunked" (any other coding, or chunked twice or not last, leaves the length to guesswork)
// and never comes with a Content-Length. The parser checks the lengths themselves.
template <class Request>
bool framedOnce(const Request& req) {
  std::vector<std::string_view> codings;
  bool length = false;
  for (const auto& f : req) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    if (base::EqualFoldASCII(name, "Content-Length")) length = true;
    if (!base::EqualFoldASCII(name, "Transfer-Encoding")) continue;
    std::string_view value(f.value().data(), f.value().size());
    while (true) {
      size_t comma = value.find(',');
      std::string_view item = base::TrimSpace(value.substr(0, comma));
      if (!item.empty()) codings.push_back(item);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    if (codings.empty()) return false;  // an empty Transfer-Encoding
  }
  if (codings.empty()) return true;
  return !length && codings.size() == 1 && base::EqualFoldASCII(codings[0], "chunked");
}

// One Host field, as HTTP/1.1 asks of every request; an HTTP/1.0 request may leave it out. Two
// would let whatever reads the request next pick another host than the one served.
template <class Request>
bool hostOnce(const Request& req) {
  int hosts = 0;
  for (const auto& f : req) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    if (base::EqualFoldASCII(name, "Host")) ++hosts;
  }
  return hosts == 1 || (hosts == 0 && req.version() < 11);
}

// The refusal of a connection or a request the server cannot take on (no slot, no room, no
// memory), written as it is, without building anything.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
    "Content-Length: 24\r\nConnection: close\r\n\r\n{\"error\":\"server_busy\"}\n";
// The same for a HEAD request: its head alone.
constexpr std::string_view kBusyAnswerHead =
    kBusyAnswer.substr(0, kBusyAnswer.find("\r\n\r\n") + 4);

class Session;

// A request body that grows only as its bytes arrive: the parser reserves nothing for the length
// a head declares, so that a head alone costs its own bytes. The connection makes room for what
// each put may add, and holds that room in the budget, before the parser puts into it.
struct ArrivingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// What one client (an address, or an IPv6 /64) holds: its connections and its bytes of the
// budget.
struct ClientShare {
  std::atomic<size_t> bytes{0};
  size_t connections = 0;  // under Shared::mu
};

// Adds `more` to `counter` unless that would take it past `limit`.
bool takeWithin(std::atomic<size_t>& counter, size_t more, size_t limit) {
  size_t cur = counter.load();
  do {
    if (more > limit - std::min(cur, limit)) return false;
  } while (!counter.compare_exchange_weak(cur, cur + more));
  return true;
}

// What outlives the io_context: the settings, the handlers and the table of live connections
// (a connection whose answer is still with the handler when the drain time ends is released
// later, from the handler's thread).
struct Shared {
  ServerSettings settings;
  ServerHandlers handlers;
  std::atomic<bool> stopping{false};
  // Bytes the connections hold (see max_buffered_bytes).
  std::atomic<size_t> held_bytes{0};
  // Bytes of connections taken back that their threads have not closed yet: still in memory,
  // so still within the budget, though no client's share counts them any more.
  std::atomic<size_t> closing_bytes{0};
  std::mutex mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  // The share of each client that has a connection.
  std::unordered_map<std::string, std::shared_ptr<ClientShare>> clients;
  std::atomic<uint64_t> proxy_connections{0};  // numbers the trusted proxies' connections

  size_t Count() {
    std::lock_guard lock(mu);
    return sessions.size();
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)),
        buffer_(BufferLimit(shared->settings)),
        shared_(std::move(shared)) {
    error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = peer.address().to_string();
    client_address_ = peer_;
    proxied_ = shared_->settings.trusted_proxies.Contains(peer_);
    // A trusted proxy's connection carries many clients' requests: until its first request
    // names one, it counts as a client of its own.
    client_key_ = proxied_ ? fmt::format("proxy connection {}", ++shared_->proxy_connections)
                           : gateway::ClientNetwork(peer_);
  }
  ~Session() {
    release();
    closed();
  }

  // A completion of this connection that fails (an allocation on the way: a body growing, a
  // header's fields, an answer being built) fails this connection's request alone: it is
  // answered busy, or closed when its answer was being written, and the thread serves on.
  template <class F>
  auto guarded(F f) {
    return [self = shared_from_this(), f = std::move(f)](auto&&... args) mutable {
      try {
        f(std::forward<decltype(args)>(args)...);
      } catch (const std::exception&) {
        self->allocationFailed();
      }
    };
  }

  // Takes a connection slot within the client's share, and the connection's own record and its
  // first read from the budget; false when they do not fit, and the connection is to be turned
  // away.
  //
  // With every slot taken, the client with the most connections gives one up (an idle one first)
  // when it has more than this client would: no number of addresses keeps a client that holds
  // little from being served.
  bool Admit() {
    // Made before anything is counted: an allocation that fails here leaves the tables as
    // they were.
    auto fresh = std::make_shared<ClientShare>();
    {
      std::lock_guard lock(shared_->mu);
      auto found = shared_->clients.find(client_key_);
      size_t mine = found != shared_->clients.end() ? found->second->connections : 0;
      if (mine >= settings().max_client_connections) return false;
      if (shared_->sessions.size() >= settings().max_connections && !evictConnectionLocked(mine)) {
        return false;
      }
      shared_->sessions.emplace(this, weak_from_this());
      try {
        client_ = shared_->clients.try_emplace(client_key_, std::move(fresh)).first->second;
      } catch (const std::exception&) {
        shared_->sessions.erase(this);
        throw;
      }
      ++client_->connections;
      in_table_ = true;
    }
    return hold(recordBytes() + bufferAfterPrepare(kFirstRead));
  }
  tcp::socket& Socket() { return stream_.socket(); }

  void Start() {
    net::dispatch(stream_.get_executor(), guarded([self = shared_from_this()] {
                    self->readHeader(self->settings().header_timeout);
                  }));
  }

  // The server is stopping: an idle connection (or one with only part of a header) closes now,
  // a running request finishes and its connection closes after the answer.
  void Stop() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->stopping_ = true;
      if (self->phase_ == Phase::kIdle || self->phase_ == Phase::kHeader) self->close();
    });
  }

 private:
  enum class Phase { kIdle, kHeader, kBody, kHandling, kWriting, kClosing, kClosed };

  const ServerSettings& settings() const { return shared_->settings; }
  bool stopping() const { return stopping_ || shared_->stopping.load(); }

  // What a connection holds beside its buffers, counted once: this record with its stream,
  // parser and response, and what the I/O library keeps for a pending operation.
  static size_t recordBytes() { return sizeof(Session) + 1024; }
  // The read that starts a request: most heads fit in it.
  static constexpr size_t kFirstRead = 1024;
  // The most a connection drops of a body it refused, before closing.
  static constexpr size_t kMaxDiscard = 4u << 20;
  // A streamed answer is escaped and written this much at a time.
  static constexpr size_t kAnswerPiece = 64 * 1024;

  // Makes this connection hold `bytes` of the shared budget and of its client's share: takes
  // the increase (false, and nothing taken, when either cannot cover it) or gives back the
  // surplus.
  //
  // When the budget is spent, room is taken back from the client holding the most, if it holds
  // more than this client would (see reclaimFor). `settle`: what the handler charged for the
  // request (Request::hold's charge) is counted in `bytes` from now on.
  bool hold(size_t bytes, bool settle = false) {
    for (int attempt = 0;; ++attempt) {
      size_t more = 0;
      {
        std::lock_guard lock(hold_mu_);
        if (evicted_) return bytes == 0;
        if (settle) charged_ = 0;
        size_t total = bytes + charged_;
        if (total <= held_) {
          giveBackLocked(held_ - total);
          own_ = bytes;
          return true;
        }
        if (!client_) return false;
        more = total - held_;
        if (takeLocked(more)) {
          own_ = bytes;
          return true;
        }
      }
      if (attempt >= kReclaimAttempts || !reclaimFor(more)) return false;
    }
  }
  // Holds `more` beside what the connection holds, from any thread, until the next settling
  // hold: what the handler is about to build for the request in hand.
  bool charge(size_t more) {
    for (int attempt = 0;; ++attempt) {
      {
        std::lock_guard lock(hold_mu_);
        if (evicted_ || !client_ || phase_.load() != Phase::kHandling) return false;
        if (takeLocked(more)) {
          charged_ += more;
          return true;
        }
      }
      if (attempt >= kReclaimAttempts || !reclaimFor(more)) return false;
    }
  }
  // Under hold_mu_: takes `more` within the client's share and the budget. A client that holds
  // next to nothing (a card, a GetTask of a small task) may go past a spent budget by a small
  // reserve: what the others hold may be being built right now, and cannot be taken back until
  // it is.
  bool takeLocked(size_t more) {
    if (!takeWithin(client_->bytes, more, settings().max_client_buffered_bytes)) return false;
    size_t limit = settings().max_buffered_bytes;
    if (client_->bytes.load() <= kSmallClientBytes) limit += kSmallClientsReserve;
    limit -= std::min(limit, shared_->closing_bytes.load());
    if (!takeWithin(shared_->held_bytes, more, limit)) {
      client_->bytes.fetch_sub(more);
      return false;
    }
    held_ += more;
    return true;
  }
  void giveBackLocked(size_t less) {
    if (less == 0) return;
    shared_->held_bytes.fetch_sub(less);
    client_->bytes.fetch_sub(less);
    held_ -= less;
  }

  // The budget cannot cover `more` for this connection: the client holding the most gives back
  // its connection that holds the most (an answer it does not read, a large request, a call
  // waiting with its body), when that client holds more than this one would with `more`: what is
  // shared goes to those who hold little. The connection taken back closes, and its bytes count
  // as free at once (its memory goes as soon as its thread closes it). False when no client
  // holds more.
  bool reclaimFor(size_t more) {
    std::lock_guard lock(shared_->mu);
    // Room is on its way already: connections taken back are closing. Taking back more now
    // would close them by the dozen for one request.
    if (shared_->closing_bytes.load() >= more) return false;
    size_t mine = client_ ? client_->bytes.load() : 0;
    ClientShare* richest = nullptr;
    size_t most = 0;
    for (const auto& [key, share] : shared_->clients) {
      size_t b = share->bytes.load();
      if (share.get() != client_.get() && b > most) {
        most = b;
        richest = share.get();
      }
    }
    if (richest == nullptr || most <= mine + more) return false;
    Session* victim = nullptr;
    size_t largest = 0;
    for (const auto& [raw, weak] : shared_->sessions) {
      if (raw->client_.get() != richest || raw == this) continue;
      // What a handler is building for its request (a parsed body, an answer) stays in memory
      // until the handler returns, whatever becomes of the connection: taking it back would
      // count as free what is not.
      if (raw->building()) continue;
      size_t h = raw->heldNow();
      if (victim == nullptr || h > largest) {
        victim = raw;
        largest = h;
      }
    }
    if (victim == nullptr || largest == 0) return false;
    victim->evictLocked();
    return true;
  }

  // All slots are taken: the client with the most connections gives up one (an idle one if it
  // has one, else the one that holds the most), when it has more than a client with `mine`
  // would. Under Shared::mu.
  bool evictConnectionLocked(size_t mine) {
    ClientShare* richest = nullptr;
    for (const auto& [key, share] : shared_->clients) {
      if (key != client_key_ && (richest == nullptr || share->connections > richest->connections))
        richest = share.get();
    }
    if (richest == nullptr || richest->connections <= mine + 1) return false;
    Session* victim = nullptr;
    bool victim_idle = false;
    size_t largest = 0;
    for (const auto& [raw, weak] : shared_->sessions) {
      if (raw->client_.get() != richest) continue;
      bool idle = raw->idle_.load();
      size_t h = raw->heldNow();
      if (victim == nullptr || (idle && !victim_idle) || (idle == victim_idle && h > largest)) {
        victim = raw;
        victim_idle = idle;
        largest = h;
      }
    }
    if (victim == nullptr) return false;
    victim->evictLocked();
    return true;
  }

  // Counts this connection (its slot and what it holds) against the client `key` instead of
  // the one it counted against; false, and nothing moved, when that client's share of either
  // cannot take it.
  bool moveToClient(const std::string& key) {
    if (key == client_key_) return true;
    auto fresh = std::make_shared<ClientShare>();
    std::lock_guard lock(shared_->mu);
    std::lock_guard hold_lock(hold_mu_);
    if (evicted_ || !in_table_ || !client_) return false;
    auto found = shared_->clients.find(key);
    if (found != shared_->clients.end()) {
      if (found->second->connections >= settings().max_client_connections) return false;
      if (!takeWithin(found->second->bytes, held_, settings().max_client_buffered_bytes)) {
        return false;
      }
    } else {
      fresh->bytes = held_;
      found = shared_->clients.emplace(key, std::move(fresh)).first;
    }
    ++found->second->connections;
    client_->bytes.fetch_sub(held_);
    if (--client_->connections == 0) shared_->clients.erase(client_key_);
    client_ = found->second;
    client_key_ = key;
    return true;
  }

  size_t heldNow() {
    std::lock_guard lock(hold_mu_);
    return held_;
  }
  // The handler holds a charge for what it builds for the request in hand.
  bool building() {
    std::lock_guard lock(hold_mu_);
    return charged_ > 0;
  }

  // Under Shared::mu: gives back this connection's bytes and its slot at once, and has its
  // thread close it.
  void evictLocked() {
    {
      std::lock_guard lock(hold_mu_);
      if (evicted_) return;
      evicted_ = true;
      // The client's share is given back at once; the budget only once this connection's
      // thread has closed it and its buffers are gone (see closed).
      closing_ = held_;
      shared_->closing_bytes.fetch_add(closing_);
      giveBackLocked(held_);
      own_ = charged_ = 0;
    }
    if (in_table_) {
      in_table_ = false;
      shared_->sessions.erase(this);
      if (--client_->connections == 0) shared_->clients.erase(client_key_);
    }
    if (auto self = weak_from_this().lock()) {
      net::post(stream_.get_executor(), [self] { self->close(); });
    }
  }
  // Holds what the connection has now and what the next read may add, with the record. The
  // read buffer grows as Beast's flat buffer does: to twice its content or to what is asked,
  // whichever is more, within its maximum.
  size_t bufferAfterPrepare(size_t n) const {
    size_t len = buffer_.size(), cap = buffer_.capacity();
    if (n <= cap - len) return cap;
    return std::min(buffer_.max_size(), std::max(2 * len, len + n));
  }
  // Holds the record, a read buffer of `buffer` bytes and the request in hand: its fields and
  // `more` bytes beside them (its body as far as it has come, or what it keeps while its
  // answer is pending).
  bool holdRequest(size_t buffer, size_t more, bool settle = false) {
    return hold(recordBytes() + buffer + head_bytes_ + more, settle);
  }

  // Between requests the connection waits with a small buffer; the header deadline starts
  // with the first byte of the next request.
  void waitForRequest() {
    if (stopping()) return close();
    head_bytes_ = 0;
    if (buffer_.size() > 0) return readHeader(settings().header_timeout);
    buffer_.shrink_to_fit();
    // An idle connection that the budget cannot keep closes, as one past the keep-alive time
    // would: its client opens a new one.
    if (!holdRequest(bufferAfterPrepare(kFirstRead), 0)) return close();
    phase_ = Phase::kIdle;
    idle_ = true;
    stream_.expires_after(settings().idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            guarded([self = shared_from_this()](error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              if (self->stopping()) return self->close();
                              self->readHeader(self->settings().header_timeout);
                            }));
  }

  void readHeader(base::Duration deadline) {
    phase_ = Phase::kHeader;
    idle_ = false;
    head_ = false;
    unread_ = false;
    wait_bytes_ = 0;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(settings().max_header_bytes));
    // The body limit is the handler's, set once the header is known. (An unset limit would
    // refuse every Content-Length in this Beast version.)
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    stream_.expires_after(deadline);
    scanned_ = 0;
    awaitHead();
  }

  // Gathers the whole head (up to its empty line) before the parser sees it, so that its raw
  // lines can be checked for what the parser would quietly accept. A head past the size limit,
  // or a bare LF, goes to the parser as it is, which refuses it.
  void awaitHead() {
    auto data = buffer_.data();
    std::string_view pending(static_cast<const char*>(data.data()), data.size());
    for (size_t nl = pending.find('\n', scanned_); nl != std::string_view::npos;
         nl = pending.find('\n', nl + 1)) {
      size_t next = nl + 1;
      if (next < pending.size() && pending[next] == '\r') ++next;
      if (next >= pending.size()) break;
      if (pending[next] == '\n') return parseHead(pending.substr(0, next + 1));
    }
    scanned_ = pending.size() >= 2 ? pending.size() - 2 : 0;
    if (pending.size() > settings().max_header_bytes || buffer_.size() >= buffer_.max_size()) {
      return parseHead({});
    }
    // The buffer grows with what has come, so that a short head costs a small buffer.
    size_t room = std::min<size_t>(std::clamp<size_t>(buffer_.size(), kFirstRead, 16 * 1024),
                                   buffer_.max_size() - buffer_.size());
    if (!holdRequest(bufferAfterPrepare(room), 0)) {
      return refuse(http::status::service_unavailable, "server_busy");
    }
    stream_.async_read_some(buffer_.prepare(room),
                            guarded([self = shared_from_this()](error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->awaitHead();
                            }));
  }

  void parseHead(std::string_view head) {
    if (foldedFramingField(head)) return refuse(http::status::bad_request, "bad_request");
    // The parsed fields take about as much as the head they came from.
    head_bytes_ = head.size();
    if (!holdRequest(buffer_.capacity(), 0)) {
      return refuse(http::status::service_unavailable, "server_busy");
    }
    http::async_read_header(
        stream_, buffer_, *parser_,
        guarded([self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); }));
  }

  // A read failed: a malformed request is answered and the connection closed; a timeout, a
  // closed or reset connection, or a cancellation just closes it.
  void readFailed(error_code ec) {
    if (ec == http::error::header_limit) {
      return refuse(http::status::request_header_fields_too_large,
                    "request_header_fields_too_large");
    }
    if (ec.category() == error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message &&
        ec != http::error::need_more && ec != http::error::need_buffer) {
      return refuse(http::status::bad_request, "bad_request");
    }
    close();
  }

  void onHeader(error_code ec) {
    if (ec) return readFailed(ec);
    if (stopping_) return close();
    auto& req = parser_->get();
    method_ = std::string(req.method_string());
    head_ = req.method() == http::verb::head;
    keep_alive_ = req.keep_alive();
    if (!framedOnce(req) || !hostOnce(req)) {
      return refuse(http::status::bad_request, "bad_request");
    }
    // HTTP/1.0 has no transfer codings: a 1.0 peer (or a proxy in front) would take the body as
    // running to the end of the connection, not as chunks.
    if (req.version() < 11 && req.find(http::field::transfer_encoding) != req.end()) {
      return refuse(http::status::bad_request, "bad_request");
    }
    auto path = decodePath(std::string_view(req.target().data(), req.target().size()));
    if (!path) return refuse(http::status::bad_request, "bad_request");
    if (proxied_) {
      std::vector<std::string> forwarded;
      for (const auto& f : req) {
        std::string_view name(f.name_string().data(), f.name_string().size());
        if (base::EqualFoldASCII(name, "X-Forwarded-For")) forwarded.emplace_back(f.value());
      }
      client_address_ =
          gateway::ForwardedClient(peer_, forwarded, shared_->settings.trusted_proxies);
      // The request counts against its client from now on, within that client's share.
      if (!moveToClient(gateway::ClientNetwork(client_address_))) {
        return refuse(http::status::service_unavailable, "server_busy");
      }
    }
    path_ = std::move(*path);
    size_t limit = shared_->handlers.body_limit ? shared_->handlers.body_limit(method_, path_) : 0;
    // No route may take more than the ceiling; a handler that says otherwise is held to it, so
    // that a body the budget could never hold is refused as too large, not as a busy server.
    limit = std::min(limit, gateway::kMaxMessageBytesCeiling);
    auto cl = parser_->content_length();
    if (cl && *cl > limit) return dispatch(true);
    if (parser_->is_done()) return dispatch(false);
    // The body is taken in as it arrives, and held only as far as it has come: what a head
    // declares costs nothing until it is sent.
    body_max_ = cl ? static_cast<size_t>(*cl) : limit;
    parser_->body_limit(limit);
    phase_ = Phase::kBody;
    stream_.expires_after(settings().body_timeout);
    auto expect = req[http::field::expect];
    if (base::EqualFoldASCII(std::string_view(expect.data(), expect.size()), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       guarded([self = shared_from_this()](error_code ec, size_t) {
                         if (ec) return self->close();
                         self->readBody();
                       }));
      return;
    }
    readBody();
  }

  // Puts what the buffer holds into the body, then reads more. Each read asks for room in step
  // with what has arrived, so that a trickle holds a small buffer; the body grows (doubling,
  // never past what it can still take) only once the budget holds the room.
  void readBody() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      if (!bodyRoom(buffer_.size()))
        return refuse(http::status::service_unavailable, "server_busy");
      error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec == http::error::body_limit) return dispatch(true);
      if (ec) return readFailed(ec);
      if (used == 0) break;
    }
    if (parser_->is_done()) return dispatch(false);
    size_t room = buffer_.max_size() - buffer_.size();
    // A chunk line, or the trailers, longer than the buffer takes.
    if (room == 0) return readFailed(http::error::buffer_overflow);
    size_t arrived = parser_->get().body().size();
    size_t want = std::min(room, std::clamp<size_t>(arrived, kFirstRead, 64 * 1024));
    if (!holdRequest(bufferAfterPrepare(want), parser_->get().body().capacity())) {
      return refuse(http::status::service_unavailable, "server_busy");
    }
    stream_.async_read_some(buffer_.prepare(want),
                            guarded([self = shared_from_this()](error_code ec, size_t n) {
                              if (ec) return self->readFailed(ec);
                              self->buffer_.commit(n);
                              self->readBody();
                            }));
  }

  // Makes room in the body for `n` more bytes (no more than it can still take), held in the
  // budget first; false when the budget cannot hold it.
  bool bodyRoom(size_t n) {
    std::string& body = parser_->get().body();
    size_t most = std::max(body_max_, body.size());
    size_t need = std::min(body.size() + n, most);
    if (need <= body.capacity()) return true;
    size_t room = std::min(std::max(need, 2 * body.capacity()), most);
    if (!holdRequest(buffer_.capacity(), room)) return false;
    body.reserve(room);
    return true;
  }

  // Hands the request to the handler. A body over the limit stays unread: the handler's reader
  // reports it too large, and the connection closes after the answer.
  void dispatch(bool too_large) {
    phase_ = Phase::kHandling;
    stream_.expires_never();
    if (too_large) {
      keep_alive_ = false;
      unread_ = true;
    }
    gateway::Request r;
    r.method = method_;
    r.path = path_;
    r.remote_address = client_address_;
    for (const auto& f : parser_->get()) {
      r.headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    size_t body_bytes = 0;
    std::weak_ptr<std::string> body_kept;
    if (too_large) {
      r.read_body = [](size_t) -> base::Result<std::string> {
        return base::Fail(gateway::ErrBodyTooLarge());
      };
    } else {
      auto body = std::make_shared<std::string>(std::move(parser_->get().body()));
      body_bytes = body->capacity();
      body_kept = body;
      // Read once by the engine: the body moves out instead of being copied.
      r.read_body = [body = std::move(body)](size_t limit) -> base::Result<std::string> {
        if (body->size() > limit) body->resize(limit + 1);
        return std::move(*body);
      };
    }
    // An answer made inline (cards, GetTask) is written at once, on this thread; one from
    // another thread is handed to the connection's strand. The handler holds the connection
    // only weakly: a connection that ends while its answer is pending is gone at once, slot,
    // budget and all, and its answer is dropped when it comes.
    handler_state_ = std::make_shared<gateway::RequestHold>();
    std::weak_ptr<Session> weak = weak_from_this();
    handler_state_->charge = [weak](size_t more) {
      auto self = weak.lock();
      return self != nullptr && self->charge(more);
    };
    r.hold = handler_state_;
    auto pending = std::make_shared<PendingAnswer>(weak, ++request_gen_);
    auto answer = [pending](gateway::Response res) { pending->Give(std::move(res)); };
    // A handler that cannot allocate what the request needs fails this request alone: it is
    // answered busy and its connection closes, and the server serves on. (One that fails on
    // another thread drops its callback, which answers the same; see PendingAnswer.)
    try {
      shared_->handlers.serve(std::move(r), std::move(answer));
    } catch (const std::exception&) {
      gateway::ReleaseFailureReserve();
      if (phase_ != Phase::kHandling) return;
      return failHandling();
    }
    if (phase_ != Phase::kHandling) return;
    // The handler has taken the request in and the answer is pending: from now on the
    // connection holds what the call keeps while it waits, and the body only while the handler
    // still has it. (Holding less always succeeds; the rare call that keeps more than it came
    // with keeps what was held.)
    wait_bytes_ = handler_state_->bytes.load() + (body_kept.expired() ? 0 : body_bytes);
    (void)holdRequest(buffer_.capacity(), wait_bytes_, true);
    watchWhileHandling();
  }

  // A completion of this connection threw: an allocation failed on the way. Nothing from here
  // on allocates: what the request held is given back, and the request is refused busy (or,
  // with part of an answer already written, the connection just closes).
  void allocationFailed() {
    gateway::ReleaseFailureReserve();
    dropHandlerState();
    if (parser_) std::string().swap(parser_->get().body());
    buffer_.clear();
    buffer_.shrink_to_fit();
    if (phase_ == Phase::kWriting || phase_ == Phase::kClosing || phase_ == Phase::kClosed) {
      return close();
    }
    failHandling();
  }

  // The request failed for want of memory (the handler threw, or dropped its callback
  // unanswered): it is answered busy and the connection closes, without reading what the client
  // sent behind it. The refusal is written at once from text the program holds, not through the
  // I/O library, whose write, its deadline's timer and their handlers all need memory of their
  // own; in this phase nothing else is being written, so it goes whole into the socket's buffer.
  // What the client has already sent is dropped, so that the close sends the refusal and an end,
  // not a reset that could destroy it unread.
  void failHandling() {
    dropHandlerState();
    keep_alive_ = false;
    unread_ = true;
    int fd = stream_.socket().native_handle();
    std::string_view text = head_ ? kBusyAnswerHead : kBusyAnswer;
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    static thread_local char sink[16 * 1024];
    for (size_t dropped = 0; dropped <= kMaxDiscard;) {
      ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
    close();
  }

  // The handler's callback for one request, shared by every copy of it. Called, it has the
  // answer written on the connection's strand; dropped by every holder without being called (a
  // handler that failed on another thread, say out of memory, its job and the callback gone
  // with it), it has the request answered busy, so that no request waits for an answer that
  // can no longer come. An answer for a request the connection is no longer handling (it gave
  // up on it, or went on to the next) is dropped.
  class PendingAnswer {
   public:
    PendingAnswer(std::weak_ptr<Session> session, uint64_t gen)
        : session_(std::move(session)), gen_(gen) {}
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;
    ~PendingAnswer() {
      if (given_.load()) return;
      auto self = session_.lock();
      if (!self) return;
      // Posted, never run here: this may be the unwinding of a failed handler. Posting needs
      // memory; when it fails, once more with the room the failure reserve gives back.
      auto post = [&] {
        net::post(self->stream_.get_executor(), self->guarded([self, gen = gen_] {
          if (self->phase_ == Phase::kHandling && gen == self->request_gen_) self->failHandling();
        }));
      };
      try {
        post();
      } catch (...) {
        gateway::ReleaseFailureReserve();
        try {
          post();
        } catch (...) {
          // Not even that: the connection is closed by its client.
        }
      }
    }
    void Give(gateway::Response res) {
      if (given_.exchange(true)) return;
      auto self = session_.lock();
      if (!self) return;
      // An answer that cannot even be handed over (no memory) leaves the request to be
      // answered busy once its callback is dropped.
      try {
        net::dispatch(self->stream_.get_executor(),
                      self->guarded([self, gen = gen_, res = std::move(res)]() mutable {
                        if (self->phase_ != Phase::kHandling || gen != self->request_gen_) return;
                        self->respond(std::move(res), !self->keep_alive_);
                      }));
      } catch (...) {
        given_.store(false);
        throw;
      }
    }

   private:
    std::weak_ptr<Session> session_;
    uint64_t gen_;
    std::atomic<bool> given_{false};
  };

  // While the handler works, the connection keeps reading, so that a client that goes away
  // (reset) closes it at once. What it sends meanwhile is its next request: it is kept, up to
  // what the read buffer (and the budget) takes; past that the connection is not read further
  // until the answer is written, so a pipelining client is slowed, and every request it sent is
  // answered in turn. A client that ends its side (half-close) after a whole request still gets
  // the answer: the connection stops watching and ends after writing what it owes. The rest of
  // a body refused as too large is dropped.
  void watchWhileHandling() {
    stream_.socket().async_wait(tcp::socket::wait_read,
                                guarded([self = shared_from_this(), gen = ++watch_](error_code ec) {
                                  if (self->phase_ != Phase::kHandling || gen != self->watch_)
                                    return;
                                  if (ec) return self->close();
                                  self->takeWhileHandling();
                                }));
  }
  void takeWhileHandling() {
    int fd = stream_.socket().native_handle();
    ssize_t n = 0;
    if (unread_) {
      static thread_local char sink[16 * 1024];
      n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) discarded_ += static_cast<size_t>(n);
      if (discarded_ > kMaxDiscard) return close();
    } else {
      size_t room = buffer_.max_size() - buffer_.size();
      if (room == 0) return pauseWhileHandling();  // read on once the answer is written
      size_t want = std::min(room, kFirstRead);
      if (!holdRequest(bufferAfterPrepare(want), wait_bytes_)) return pauseWhileHandling();
      auto space = buffer_.prepare(want);
      n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) buffer_.commit(static_cast<size_t>(n));
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return watchWhileHandling();
    }
    // The client is done sending, or gone (a close looks the same): an answer that comes within
    // a short grace is still written (the next read after it sees the end again, and closes);
    // past it the connection counts as gone and gives back what it holds.
    if (n == 0) {
      pauseWhileHandling();
      grace_.expires_after(kHalfClosedGrace);
      grace_.async_wait(guarded([self = shared_from_this(), gen = watch_](error_code ec) {
        if (!ec && self->phase_ == Phase::kHandling && gen == self->watch_) self->close();
      }));
      return;
    }
    if (n < 0) return close();
    watchWhileHandling();
  }
  // Reads nothing more until the answer is written. With no read pending, the connection keeps
  // itself until then (the handler holds it only weakly); the answer or a close lets go.
  void pauseWhileHandling() { keep_self_ = shared_from_this(); }

  // What an answer costs while it is written: its body, its header fields, and the status
  // line and framing the writer adds.
  // A streamed answer holds the text it escapes from and the piece being written.
  static size_t answerBytes(const gateway::Response& res, bool head) {
    size_t n = 256;
    if (!head) n += res.streamed ? res.streamed->Held() + kAnswerPiece : res.body.size();
    for (const auto& [k, v] : res.headers) n += k.size() + v.size() + 4;
    return n;
  }

  void respond(gateway::Response res, bool close_after) {
    dropHandlerState();
    auto keep = std::move(keep_self_);
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kWriting;
    wait_bytes_ = 0;
    if (stopping()) close_after = true;
    // A handler that ends the connection with its answer (a refusal for a busy server): what the
    // client sent behind the request is not taken as a next one.
    if (auto c = res.headers.Get("Connection"); base::EqualFoldASCII(base::TrimSpace(c), "close")) {
      close_after = true;
      keep_alive_ = false;
      unread_ = true;
    }
    // What is left of a body refused on its way in goes with the refusal.
    if (parser_) std::string().swap(parser_->get().body());
    // The answer is held until the client has taken all of it, which a client that does not
    // read never does: it draws from the budget like the request did (whose body the handler
    // has taken by now). The connection reads nothing more until the answer is written. An
    // answer the budget cannot hold is dropped for a short refusal, and the connection closes
    // after it without reading what the client pipelined behind the request.
    if (!holdRequest(buffer_.capacity(), answerBytes(res, head_), true)) {
      res = gateway::JSONResponse(503, "{\"error\":\"server_busy\"}");
      close_after = true;
      keep_alive_ = false;
      unread_ = true;
      buffer_.clear();
      buffer_.shrink_to_fit();
      if (!holdRequest(0, answerBytes(res, head_), true)) return close();
    }
    unsigned version = parser_ ? parser_->get().version() : 11;
    res_ = {};
    res_.version(version == 10 ? 10 : 11);
    res_.result(static_cast<unsigned>(res.status));
    bool typed = false;
    for (const auto& [k, v] : res.headers) {
      if (base::EqualFoldASCII(k, "Content-Length") || base::EqualFoldASCII(k, "Connection") ||
          base::EqualFoldASCII(k, "Transfer-Encoding") || k.empty() || !clean(k) || !clean(v)) {
        continue;
      }
      typed |= base::EqualFoldASCII(k, "Content-Type");
      res_.insert(k, v);
    }
    if (!typed) res_.set(http::field::content_type, "application/json");
    size_t n = res.streamed ? res.streamed->Size() : res.body.size();
    if (!head_ && !res.streamed) res_.body() = std::move(res.body);
    // A streamed body follows the head, a piece at a time (the head's Content-Length is that of
    // the whole body, and the head is written alone, as for HEAD).
    if (!head_) streamed_ = std::move(res.streamed);
    streamed_at_ = 0;
    res_.content_length(n);
    res_.keep_alive(!close_after);
    // The deadline is the whole answer's, pieces and all.
    stream_.expires_after(settings().write_timeout);
    http::async_write(stream_, res_,
                      guarded([self = shared_from_this(), close_after](error_code ec, size_t) {
                        if (ec) return self->close();
                        if (self->streamed_) return self->writePiece(close_after);
                        self->written(close_after);
                      }));
  }
  // Writes the next piece of a streamed answer once the last one has gone.
  void writePiece(bool close_after) {
    piece_.clear();
    streamed_->Next(&streamed_at_, kAnswerPiece, &piece_);
    if (piece_.empty()) {
      streamed_.reset();
      std::string().swap(piece_);
      return written(close_after);
    }
    net::async_write(stream_, net::buffer(piece_),
                     guarded([self = shared_from_this(), close_after](error_code ec, size_t) {
                       if (ec) return self->close();
                       self->writePiece(close_after);
                     }));
  }
  // The whole answer has gone: the next request, or the end.
  void written(bool close_after) {
    if (!close_after) {
      parser_.reset();
      res_ = {};
      return waitForRequest();
    }
    if (unread_) return lingerThenClose();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    close();
  }

  void refuse(http::status status, std::string_view word) {
    keep_alive_ = false;
    unread_ = true;
    respond(
        gateway::JSONResponse(static_cast<int>(status), fmt::format("{{\"error\":\"{}\"}}", word)),
        true);
  }

  // After an answer that left request bytes unread: say we are done sending, then read and
  // drop what the client still sends for a short while, so that closing with unread bytes
  // (which resets the connection) cannot destroy the answer before the client has read it.
  void lingerThenClose() {
    phase_ = Phase::kClosing;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    // What is read now is dropped: it goes to the thread's sink, and the connection gives back
    // everything but its record.
    parser_.reset();
    res_ = {};
    buffer_.clear();
    buffer_.shrink_to_fit();
    head_bytes_ = 0;
    (void)hold(recordBytes());
    discard();
  }
  void discard() {
    // Every read of this thread's connections completes on this thread, and none of them looks
    // at what was read.
    static thread_local char sink[16 * 1024];
    stream_.async_read_some(net::buffer(sink),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              self->discarded_ += n;
                              if (ec || self->discarded_ > kMaxDiscard) return self->close();
                              self->discard();
                            });
  }

  // Ends the connection and gives back its slot and its budget at once, whatever still holds
  // the record until its pending operations have completed.
  void close() {
    dropHandlerState();
    auto keep = std::move(keep_self_);
    grace_.cancel();
    if (phase_ == Phase::kClosed) return closed();
    phase_ = Phase::kClosed;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    release();
    closed();
  }
  // A connection taken back is closed on its thread: what it held is free now (its answer goes
  // with the write that the close ends, next on this thread).
  void closed() {
    std::lock_guard lock(hold_mu_);
    if (closing_ == 0) return;
    shared_->closing_bytes.fetch_sub(closing_);
    closing_ = 0;
  }

  // What the handler left with the request (Request::hold) goes with its answer or the
  // connection.
  void dropHandlerState() {
    if (!handler_state_) return;
    std::shared_ptr<void> state = std::move(handler_state_->state);
    handler_state_->state.reset();
    handler_state_.reset();
  }

  // Gives back the connection's bytes and its slot, in the server's count and its client's.
  void release() {
    if (!client_) return;
    (void)hold(0);
    std::lock_guard lock(shared_->mu);
    if (in_table_) {
      in_table_ = false;
      shared_->sessions.erase(this);
      if (--client_->connections == 0) shared_->clients.erase(client_key_);
    }
    std::lock_guard hold_lock(hold_mu_);
    client_.reset();
  }

  static constexpr int kReclaimAttempts = 8;
  // A client holding at most this is served past a spent budget, within the reserve for all
  // such clients.
  static constexpr size_t kSmallClientBytes = 256 * 1024;
  static constexpr size_t kSmallClientsReserve = 8u << 20;
  // How long a request whose client ended its sending side may take to be answered.
  static constexpr std::chrono::seconds kHalfClosedGrace{5};

  beast::tcp_stream stream_;
  net::steady_timer grace_{stream_.get_executor()};  // see kHalfClosedGrace
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<ArrivingBody>> parser_;
  http::response<http::string_body> res_;
  // The answer being written a piece at a time, how far it is written, and the piece in flight.
  std::shared_ptr<const gateway::EscapedJSONBody> streamed_;
  size_t streamed_at_ = 0;
  std::string piece_;
  std::shared_ptr<Shared> shared_;
  // Written on the strand; read by a charge from the handler's thread.
  std::atomic<Phase> phase_{Phase::kHeader};
  // Waiting for a next request: what a client with the most connections gives up first.
  std::atomic<bool> idle_{false};
  bool stopping_ = false;
  bool head_ = false;
  bool keep_alive_ = true;
  bool unread_ = false;
  std::string method_, path_;
  std::string peer_;  // the connection's address
  // The client's address: the peer's, or for a trusted proxy's connection, the one its
  // request in hand forwards for.
  std::string client_address_;
  bool proxied_ = false;    // the peer is a trusted proxy
  std::string client_key_;  // the client it counts against
  // That client's share, while this connection holds a slot in it.
  std::shared_ptr<ClientShare> client_;
  size_t discarded_ = 0;
  size_t scanned_ = 0;     // bytes of the pending head already searched for its end
  size_t head_bytes_ = 0;  // of the request in hand, held for its parsed fields
  size_t body_max_ = 0;    // the most the body in hand can still grow to
  size_t wait_bytes_ = 0;  // what the request whose answer is pending keeps
  // Of the shared budget (and of the client's share): what the strand holds (hold), what the
  // handler charged beside it (charge), and their sum as taken. Taken back at once, from any
  // thread, when the connection is evicted.
  std::mutex hold_mu_;
  size_t own_ = 0, charged_ = 0, held_ = 0;
  size_t closing_ = 0;  // of Shared::closing_bytes, once taken back until closed
  bool evicted_ = false;
  bool in_table_ = false;     // holds its slot in Shared::sessions (under Shared::mu)
  uint64_t watch_ = 0;        // the current wait of watchWhileHandling
  uint64_t request_gen_ = 0;  // counts the requests handed to the handler (on the strand)
  // Request::hold of the request being handled.
  std::shared_ptr<gateway::RequestHold> handler_state_;
  // This connection, while it waits for an answer without reading (pauseWhileHandling).
  std::shared_ptr<Session> keep_self_;
};

class Server {
 public:
  // The acceptor, its timers and the stop run on one strand of the first context.
  Server(std::shared_ptr<Shared> shared, int threads)
      : shared_(std::move(shared)),
        iocs_(makeContexts(threads)),
        strand_(net::make_strand(*iocs_.front())),
        acceptor_(strand_),
        accept_retry_(strand_),
        drain_timer_(strand_) {
    // A context without a connection has no work; it waits for one until the stop.
    for (auto& ioc : iocs_) keep_.emplace_back(net::make_work_guard(*ioc));
  }

  size_t Contexts() const { return iocs_.size(); }
  net::io_context& Context(size_t i = 0) { return *iocs_[i]; }
  void PostStop() {
    net::post(strand_, [this] { BeginStop(); });
  }

  bool Listen(const tcp::endpoint& ep, std::string* error) {
    error_code ec;
    auto fail = [&](std::string_view what) {
      *error = fmt::format("{}: {}", what, ec.message());
      return false;
    };
    if (acceptor_.open(ep.protocol(), ec); ec) return fail("socket");
    if (acceptor_.set_option(net::socket_base::reuse_address(true), ec); ec) return fail("socket");
    if (acceptor_.bind(ep, ec); ec) return fail("bind");
    if (acceptor_.listen(std::max(511, shared_->settings.backlog), ec); ec) return fail("listen");
    return true;
  }
  uint16_t Port() const {
    error_code ec;
    return acceptor_.local_endpoint(ec).port();
  }

  void Accept() {
    net::io_context& owner = *iocs_[next_++ % iocs_.size()];
    acceptor_.async_accept(net::make_strand(owner), [this](error_code ec, tcp::socket socket) {
      if (shared_->stopping) return;
      if (ec) {
        // Out of descriptors or memory: try again shortly instead of spinning.
        accept_retry_.expires_after(std::chrono::milliseconds(50));
        accept_retry_.async_wait([this](error_code) {
          if (!shared_->stopping) Accept();
        });
        return;
      }
      // A connection that cannot even be set up (no memory) is dropped; the server accepts on.
      try {
        admit(std::move(socket));
      } catch (const std::exception&) {
        gateway::ReleaseFailureReserve();
      }
      Accept();
    });
  }

  void BeginStop() {
    if (shared_->stopping.exchange(true)) return;
    error_code ec;
    acceptor_.close(ec);
    accept_retry_.cancel();
    if (shared_->handlers.begin_shutdown) shared_->handlers.begin_shutdown();
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(shared_->mu);
      for (auto& [raw, weak] : shared_->sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) s->Stop();
    drain_deadline_ = std::chrono::steady_clock::now() + shared_->settings.drain_timeout;
    checkDrained();
  }

  bool Drained() { return shared_->Count() == 0; }

  // Only the first `n` contexts have a thread: connections go to those alone. Before Accept.
  void KeepContexts(size_t n) {
    while (keep_.size() > n) keep_.pop_back();
    iocs_.resize(n);
  }

 private:
  void admit(tcp::socket socket) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    // At the connection limit or the client's share of it, or with the memory budget (or the
    // client's share of it) spent: a short refusal, written without waiting, and the
    // connection closed.
    auto turnAway = [&](tcp::socket& s) {
      ::send(s.native_handle(), kBusyAnswer.data(), kBusyAnswer.size(),
             MSG_NOSIGNAL | MSG_DONTWAIT);
      s.shutdown(tcp::socket::shutdown_both, ec);
      s.close(ec);
    };
    auto session = std::make_shared<Session>(std::move(socket), shared_);
    if (!session->Admit()) return turnAway(session->Socket());
    session->Start();
  }

  void checkDrained() {
    if (Drained() || std::chrono::steady_clock::now() >= drain_deadline_) {
      keep_.clear();
      for (auto& ioc : iocs_) ioc->stop();
      return;
    }
    drain_timer_.expires_after(std::chrono::milliseconds(20));
    drain_timer_.async_wait([this](error_code) { checkDrained(); });
  }

  // One thread each: completions need no locking hand-off between threads.
  static std::vector<std::unique_ptr<net::io_context>> makeContexts(int threads) {
    std::vector<std::unique_ptr<net::io_context>> out;
    for (int i = 0; i < std::max(threads, 1); ++i)
      out.push_back(std::make_unique<net::io_context>(1));
    return out;
  }

  std::shared_ptr<Shared> shared_;
  std::vector<std::unique_ptr<net::io_context>> iocs_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_;
  size_t next_ = 0;  // the context of the next connection (on the acceptor's strand)
  net::strand<net::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  net::steady_timer accept_retry_, drain_timer_;
  std::chrono::steady_clock::time_point drain_deadline_{};
};

struct ListenAddress {
  std::string host;
  int port = 0;
};

std::optional<ListenAddress> parseListen(std::string_view listen) {
  ListenAddress a;
  std::string port_text;
  a.host = std::string(listen);
  if (auto colon = listen.rfind(':'); colon != std::string_view::npos) {
    a.host = std::string(listen.substr(0, colon));
    port_text = std::string(listen.substr(colon + 1));
  }
  if (a.host.starts_with("[") && a.host.ends_with("]"))
    a.host = a.host.substr(1, a.host.size() - 2);
  if (a.host.empty()) a.host = "0.0.0.0";
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  a.port = std::atoi(port_text.c_str());
  if (a.port > 65535) return std::nullopt;
  return a;
}

// Runs a context until it stops. A completion that throws (an allocation that failed on the way)
// ends only itself: the connection it held is released with it, and the thread serves on.
void runServing(net::io_context& ioc) {
  while (true) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      gateway::ReleaseFailureReserve();
      fmt::print(stderr, "telvo-a2a-gw: serve: a connection failed: {}\n", e.what());
    }
  }
}

// As many descriptors as the hard limit allows: each connection holds one.
size_t raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(rl.rlim_cur);
}

}  // namespace

namespace {
struct ListenEndpoint {
  net::ip::address ip;
  int port = 0;
  std::string host;
};

// The address a listen text names, host names looked up once (the blocking lookup starts no
// thread).
base::Result<ListenEndpoint> resolveListen(std::string_view listen) {
  auto addr = parseListen(listen);
  if (!addr) return base::Fail(fmt::format("listen {}: invalid address", listen));
  error_code ec;
  auto ip = net::ip::make_address(addr->host, ec);
  if (ec) {
    net::io_context lookup;
    tcp::resolver resolver(lookup);
    auto found = resolver.resolve(addr->host, std::to_string(addr->port), ec);
    if (ec || found.empty()) {
      return base::Fail(fmt::format("listen tcp {}: lookup {}: {}", listen, addr->host,
                                    ec ? ec.message() : "no address"));
    }
    ip = found.begin()->endpoint().address();
  }
  return ListenEndpoint{ip, addr->port, addr->host};
}
}  // namespace

base::Result<void> CheckListenAddress(std::string_view listen) {
  TRY(resolveListen(listen));
  return {};
}

int ServeHTTP(std::string_view listen, const ServerSettings& settings, ServerHandlers handlers) {
  auto resolved = resolveListen(listen);
  if (!resolved) {
    fmt::print(stderr, "telvo-a2a-gw: {}\n", resolved.error().Message());
    return 1;
  }
  const ListenEndpoint* addr = &*resolved;
  net::ip::address ip = resolved->ip;
  error_code ec;

  auto shared = std::make_shared<Shared>();
  shared->settings = settings;
  shared->handlers = std::move(handlers);
  size_t files = raiseOpenFileLimit();
  if (shared->settings.max_connections == 0) {
    shared->settings.max_connections = files > 256 ? files - 128 : files / 2;
  }
  if (shared->settings.max_client_connections == 0) {
    shared->settings.max_client_connections =
        std::max<size_t>(1, shared->settings.max_connections / 2);
  }
  int threads = settings.threads > 0 ? settings.threads
                                     : static_cast<int>(std::thread::hardware_concurrency());
  threads = std::max(threads, 1);

  // The server lives until the process ends: a connection whose answer is still with the
  // handler after the drain time may post to it later.
  auto* server = new Server(shared, threads);
  std::string error;
  if (!server->Listen(tcp::endpoint(ip, static_cast<uint16_t>(addr->port)), &error)) {
    fmt::print(stderr, "telvo-a2a-gw: listen tcp {}: {}\n", listen, error);
    delete server;
    return 1;
  }

  // SIGTERM and SIGINT, blocked in every thread, are taken by this one while it serves.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  auto signals = std::make_unique<net::signal_set>(server->Context());
  if (signals->add(SIGTERM, ec); !ec) signals->add(SIGINT, ec);
  if (ec) {
    fmt::print(stderr, "telvo-a2a-gw: serve: signals: {}\n", ec.message());
    return 1;
  }
  signals->async_wait([server](error_code ec, int) {
    if (!ec) server->PostStop();
  });

  // The one line on standard output while serving: says where, once the port is bound.
  fmt::print("telvo-a2a-gw listening on http://{}:{}\n", addr->host, server->Port());
  std::fflush(stdout);
  if (shared->handlers.listening) shared->handlers.listening(server->Port());

  // A thread that cannot be made leaves the server with fewer contexts; this thread always serves
  // the first.
  std::vector<std::thread> pool;
  for (size_t i = 1; i < server->Contexts(); ++i) {
    try {
      pool.emplace_back([server, i] { runServing(server->Context(i)); });
    } catch (const std::exception&) {
      server->KeepContexts(i);
      break;
    }
  }
  server->Accept();
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  runServing(server->Context());
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  for (auto& t : pool) t.join();
  signals.reset();
  if (server->Drained()) delete server;
  return 0;
}

}  // namespace gwprog
