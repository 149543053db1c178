// The engine's view of an HTTP exchange.
#include "gateway/request.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace gateway {

Response JSONResponse(int status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(json_text);
  r.body += '\n';
  return r;
}

const base::Error& ErrBodyTooLarge() {
  static const base::Error e = base::Error::New("request body too large");
  return e;
}

std::optional<std::string> ReadBodyWithin(const Request& req, size_t limit) {
  if (!req.read_body) return std::string();
  auto read = req.read_body(limit);
  if (!read || read->size() > limit) return std::nullopt;
  return std::move(*read);
}

std::string ClientNetwork(std::string_view address) {
  std::string a(address);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) != 1) return a;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMapped), std::end(kMapped), v6.s6_addr)) {
    return fmt::format("{}.{}.{}.{}", v6.s6_addr[12], v6.s6_addr[13], v6.s6_addr[14],
                       v6.s6_addr[15]);
  }
  std::memset(v6.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) return a;
  return std::string(text) + "/64";
}

}  // namespace gateway
