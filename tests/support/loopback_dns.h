// A DNS responder for tests: UDP on 127.0.0.1, one thread, answering TXT questions from a
// function the test supplies (no records: NXDOMAIN). It records every question's name. Only
// what a stub resolver sends is understood: one question, no compression in the question.
// Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class LoopbackDNS {
 public:
  // TXT records (each one character-string of at most 255 bytes) for a question name.
  using Answer = std::function<std::vector<std::string>(const std::string& name)>;

  explicit LoopbackDNS(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~LoopbackDNS() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  LoopbackDNS(const LoopbackDNS&) = delete;
  LoopbackDNS& operator=(const LoopbackDNS&) = delete;

  // "127.0.0.1:<port>", as a resolver's server list takes it.
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> Questions() const {
    std::lock_guard lock(mu_);
    return questions_;
  }

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) continue;
      std::string name;
      size_t pos = 12;
      while (pos < static_cast<size_t>(n) && q[pos] != 0 && pos + 1 + q[pos] <= size_t(n)) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(q + pos + 1), q[pos]);
        pos += q[pos] + 1;
      }
      size_t qend = pos + 5;  // the name's last zero byte, then type and class
      if (qend > static_cast<size_t>(n)) continue;
      uint16_t qtype = static_cast<uint16_t>(q[pos + 1] << 8 | q[pos + 2]);
      {
        std::lock_guard lock(mu_);
        questions_.push_back(name);
      }
      std::vector<std::string> records;
      if (qtype == 16) records = answer_(name);
      std::string resp(reinterpret_cast<char*>(q), qend);
      resp[2] = static_cast<char>(0x81);                           // a response; recursion desired
      resp[3] = static_cast<char>(records.empty() ? 0x83 : 0x80);  // NXDOMAIN when nothing
      resp[6] = 0;
      resp[7] = static_cast<char>(records.size());
      for (int i = 8; i < 12; ++i) resp[i] = 0;
      for (const auto& r : records) {
        resp += std::string("\xC0\x0C", 2);          // the name: a pointer to the question
        resp += std::string("\x00\x10\x00\x01", 4);  // TXT, IN
        resp += std::string("\x00\x00\x00\x3C", 4);  // time to live 60 s
        size_t len = r.size() + 1;
        resp += static_cast<char>(len >> 8);
        resp += static_cast<char>(len & 0xFF);
        resp += static_cast<char>(r.size());
        resp += r;
      }
      ::sendto(fd_, resp.data(), resp.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> questions_;
  std::jthread thread_;
};

}  // namespace testsupport
