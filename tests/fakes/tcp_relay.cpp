// A TCP relay for tests that take a server away and bring it back at the same address:
//   tcp_relay <listen host:port> <upstream host:port>
// It listens (port 0 picks one), prints "tcp_relay listening on <host>:<port>" once it does,
// and copies bytes both ways between each client and a fresh connection to the upstream.
// Stopping it (SIGTERM, SIGKILL) refuses every later connection, as a stopped server does;
// starting it again on the printed port brings the server back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

bool parseHostPort(const std::string& text, sockaddr_in* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *out = {};
  out->sin_family = AF_INET;
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (end == nullptr || *end != '\0' || port < 0 || port > 65535) return false;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

void noDelay(int fd) {
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Copies both ways until either side closes, then closes both.
void pipeBoth(int client, sockaddr_in upstream) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&upstream), sizeof upstream) != 0) {
    if (server >= 0) close(server);
    close(client);
    return;
  }
  noDelay(client);
  noDelay(server);
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  char buf[65536];
  for (bool open = true; open;) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        open = false;
        break;
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = write(fds[1 - i].fd, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) {
          open = false;
          break;
        }
        off += w;
      }
    }
  }
  close(server);
  close(client);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  sockaddr_in listen_at{}, upstream{};
  if (argc != 3 || !parseHostPort(argv[1], &listen_at) || !parseHostPort(argv[2], &upstream)) {
    std::fprintf(stderr, "usage: tcp_relay <listen host:port> <upstream host:port>\n");
    return 2;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&listen_at), sizeof listen_at) != 0 ||
      listen(fd, 128) != 0) {
    std::perror("tcp_relay: listen");
    return 1;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    std::perror("tcp_relay: getsockname");
    return 1;
  }
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host);
  std::printf("tcp_relay listening on %s:%u\n", host, ntohs(bound.sin_port));
  std::fflush(stdout);
  for (;;) {
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread(pipeBoth, client, upstream).detach();
  }
}
