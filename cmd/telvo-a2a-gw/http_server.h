// The gateway's HTTP/1.1 server. It faces the internet, so everything a client controls is
// bounded: header size and time, body size on every method, the unparsed bytes a connection
// buffers (chunk lines, trailers), the bytes held across all connections and by each client,
// idle keep-alive time, the number of connections and each client's part of them. Connections are
// served by a fixed set of threads and a request that waits (for an agent's reply, say) holds no
// thread: the handler answers through a callback.
//
// This header keeps the HTTP library out of the rest of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "gateway/config.h"
#include "gateway/request.h"

namespace gwprog {

struct ServerSettings {
  size_t max_header_bytes = 64 * 1024;
  // From the start of a request until its header is complete.
  base::Duration header_timeout = std::chrono::seconds(10);
  // A kept-alive connection may wait this long for its next request.
  base::Duration idle_timeout = std::chrono::seconds(60);
  // Reading a whole body, and writing a whole response.
  base::Duration body_timeout = std::chrono::seconds(60);
  base::Duration write_timeout = std::chrono::seconds(60);
  // After SIGTERM, running requests get this long to finish.
  base::Duration drain_timeout = std::chrono::seconds(5);
  // Every byte the server holds for its connections draws from one budget shared by all of
  // them: each connection's own record and read buffer (a head being gathered, a chunk line),
  // each request's parsed fields and its body as far as it has arrived, what a request whose
  // answer is pending keeps while it waits, and the answer itself until the client has taken
  // all of it (a connection reads its next request only then). What does not fit is refused
  // (503, its bytes unread, or the answer dropped for the refusal; an idle connection just
  // closes), so that any number of clients, sending anything at all or reading nothing, cost at
  // most this much. It is sized with what the process keeps beside it (its threads, the task
  // store's usual content, what is built on the way to what is counted) to stay within 150 MB
  // resident whatever the clients do.
  size_t max_buffered_bytes = gateway::kMaxMessageBytesCeiling + (8u << 20);
  // No client (one address, or one IPv6 /64) holds more than this of the budget, nor more
  // than `max_client_connections` of the connections (0: half of max_connections), whatever
  // it declares, trickles, waits for or leaves unread: the rest is always there for the
  // others, and what it holds beyond a newcomer is taken back from it when the budget is spent.
  // It takes one body of the largest message limit a route may set, with room to spare for its
  // head.
  size_t max_client_buffered_bytes = gateway::kMaxMessageBytesCeiling + (1u << 20);
  size_t max_client_connections = 0;
  // A connection from one of these is counted against, and its requests come from, the client
  // its X-Forwarded-For names (see gateway::ForwardedClient), taken anew for each request; a
  // connection from anyone else is its own address, whatever it sends.
  gateway::IPNetworks trusted_proxies;
  size_t max_connections = 0;  // 0: from the open-file limit
  int threads = 0;             // 0: one per core
  int backlog = 1024;
};

// The defaults, with the header deadline shortened by TELVO_A2A_GW_HEADER_TIMEOUT (a duration
// of at most 10 s; tests use it so that they need not wait the full deadline).
ServerSettings ServerSettingsFromEnv();

struct ServerHandlers {
  // The most body bytes to read for a request; a larger body is not read at all.
  std::function<size_t(std::string_view method, std::string_view path)> body_limit;
  // Answers a request by calling `done` exactly once, from any thread.
  std::function<void(gateway::Request, std::function<void(gateway::Response)>)> serve;
  // Called once when SIGTERM or SIGINT arrives, after the server stopped accepting.
  std::function<void()> begin_shutdown;
  // Called once with the port bound, before the first connection is taken; may be unset.
  std::function<void(uint16_t port)> listening;
};

// Listens on `listen` ("host:port", "[v6]:port", ":port"), prints the ready line and serves
// until SIGTERM or SIGINT (which the caller has blocked in every thread). Then it stops
// accepting, closes idle connections, lets running requests finish for at most the drain time
// and returns 0; 1 when it cannot listen.
int ServeHTTP(std::string_view listen, const ServerSettings& settings, ServerHandlers handlers);
// Fails for a listen text ServeHTTP would refuse before binding: one it cannot read, or whose
// host does not resolve.
base::Result<void> CheckListenAddress(std::string_view listen);

}  // namespace gwprog
