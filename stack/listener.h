// The stack's HTTP listeners. Each connection gets a thread of its own from a pool that grows
// with demand, so a long event stream or a slow client never holds back anyone else; and each
// request is read through a stream that bounds it in time and size, so a client that trickles
// its headers or sends an endless body loses its connection instead of holding it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace stack {

struct ListenerLimits {
  // Largest request body; a larger one is refused with 413 before it is read.
  size_t max_body = 4u << 20;
  // Largest request line plus headers.
  size_t max_head = 64u << 10;
  // Time a client has to send one whole request (line, headers and body), counted from its
  // first byte. A request whose head is late gets 408 and the connection closes.
  std::chrono::milliseconds request_timeout{30'000};
  // Connections served at once; later ones wait until one ends.
  size_t max_connections = 1024;
  // Requests served on one connection before it is closed.
  size_t max_requests_per_connection = 10'000;
  // Pool threads left idle this long end.
  std::chrono::milliseconds idle_thread_timeout{30'000};
};

class Listener : public httplib::Server {
 public:
  explicit Listener(ListenerLimits limits = {});

 private:
  bool process_and_close_socket(socket_t sock) override;

  ListenerLimits limits_;
};

}  // namespace stack
