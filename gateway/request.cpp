// The engine's view of an HTTP exchange.
#include "gateway/request.h"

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

}  // namespace gateway
