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

void AppendEscapedJSON(std::string_view text, std::string* out) {
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '<' && c != '>' && c != '&') continue;
    out->append(text.substr(from, i - from));
    out->append(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
    from = i + 1;
  }
  out->append(text.substr(from));
}

size_t EscapedJSONSize(std::string_view text) {
  size_t n = text.size();
  for (char c : text) n += (c == '<' || c == '>' || c == '&') ? 5 : 0;
  return n;
}

EscapedJSONBody::EscapedJSONBody(std::string compact) : text_(std::move(compact)) {
  text_ += '\n';
  text_.shrink_to_fit();
  size_ = EscapedJSONSize(text_);
}

void EscapedJSONBody::Next(size_t* cursor, size_t max, std::string* out) const {
  // Each character of the text is at most six bytes written: a piece ends where the next
  // character might not fit.
  size_t at = std::min(*cursor, text_.size());
  size_t room = std::max<size_t>(max, 6);
  size_t end = at;
  size_t written = 0;
  while (end < text_.size()) {
    char c = text_[end];
    size_t w = (c == '<' || c == '>' || c == '&') ? 6 : 1;
    if (written + w > room) break;
    written += w;
    ++end;
  }
  AppendEscapedJSON(std::string_view(text_).substr(at, end - at), out);
  *cursor = end;
}

std::string EscapedJSONBody::Whole() const {
  std::string out;
  out.reserve(size_);
  AppendEscapedJSON(text_, &out);
  return out;
}

Response EscapedJSONResponse(int status, std::string compact) {
  size_t written = EscapedJSONSize(compact) + 1;
  if (written < kStreamedAnswerBytes) {
    std::string text;
    text.reserve(written);
    AppendEscapedJSON(compact, &text);
    return JSONResponse(status, std::move(text));
  }
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.streamed = std::make_shared<const EscapedJSONBody>(std::move(compact));
  return r;
}

std::string BodyText(const Response& r) { return r.streamed ? r.streamed->Whole() : r.body; }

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
