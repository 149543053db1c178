// The engine's view of an HTTP exchange.
#include "gateway/request.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/strings.h"

namespace gateway {

// Turns JSON text into responses, reads request bodies within a limit, and works out which address
// or network a request comes from. EscapedJSONResponse measures the escaped size first: small
// answers are built whole through JSONResponse, which expects escaped text, and large ones are
// kept unescaped in an EscapedJSONBody that Next writes out piece by piece. The proxy and caller
// network code works on one 16-byte form: parseIP maps IPv4 into IPv6, maskTo clears the host bits
// and ipText prints the result. Prefix lengths must therefore count from the start of that form,
// as IPNetworks::Parse arranges for Contains.
Response JSONResponse(int status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(json_text);
  r.body += '\n';
  return r;
}

void AppendEscapedJSON(std::string_view text, std::string* out) {
  // `from` marks the start of the run not yet copied, so plain text is appended in stretches. For
  // "a<b" it appends "a", then the escape, then "b" after the loop.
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
  // Each escaped character grows from one byte to six, hence 5 more: "a<b" counts 3 + 5 = 8. This
  // must agree with AppendEscapedJSON, because Size() is announced before the bytes are written.
  for (char c : text) n += (c == '<' || c == '>' || c == '&') ? 5 : 0;
  return n;
}

EscapedJSONBody::EscapedJSONBody(std::string compact) : text_(std::move(compact)) {
  text_ += '\n';
  // Held() reports the capacity, so spare room left by adding the newline would count as memory
  // kept.
  text_.shrink_to_fit();
  size_ = EscapedJSONSize(text_);
}

void EscapedJSONBody::Next(size_t* cursor, size_t max, std::string* out) const {
  // Each character of the text is at most six bytes written: a piece ends where the next
  // character might not fit.
  size_t at = std::min(*cursor, text_.size());
  // With less room than one escape, a "<" would never fit: Next would append nothing although text
  // is left, and a reader that stops at an empty piece would cut the answer short. A `max` of 1
  // may therefore yield six bytes.
  size_t room = std::max<size_t>(max, 6);
  size_t end = at;
  size_t written = 0;
  while (end < text_.size()) {
    char c = text_[end];
    size_t w = (c == '<' || c == '>' || c == '&') ? 6 : 1;
    // An escape is never split between pieces: with room for 7, "a<<" gives 1 + 6 bytes and leaves
    // the second "<" for the next call. The cursor counts bytes of the kept text, not bytes
    // written, so here it moves by 2.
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
  // The extra byte is the newline that either path adds. The limit applies to the escaped size:
  // 20,000 "<" come to 120,001 bytes and are streamed, though only 20,001 are kept.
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
  // The reader may return limit + 1 bytes, which is how a body that is too large shows itself. A
  // failed read gives nullopt as well, whatever the error.
  if (!read || read->size() > limit) return std::nullopt;
  return std::move(*read);
}

std::string ClientNetwork(std::string_view address) {
  std::string a(address);
  in6_addr v6{};
  // Dotted IPv4 text does not parse as IPv6, so it is returned unchanged here, together with text
  // that is no address.
  if (::inet_pton(AF_INET6, a.c_str(), &v6) != 1) return a;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMapped), std::end(kMapped), v6.s6_addr)) {
    return fmt::format("{}.{}.{}.{}", v6.s6_addr[12], v6.s6_addr[13], v6.s6_addr[14],
                       v6.s6_addr[15]);
  }
  // Clearing the last 8 bytes leaves the /64: 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::/64.
  std::memset(v6.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) return a;
  return std::string(text) + "/64";
}

namespace {

// An IP address's text as 16 bytes, IPv4 mapped into IPv6; false for anything else.
bool parseIP(std::string_view text, unsigned char out[16]) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  std::string a(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  std::memcpy(out, v6.s6_addr, 16);
  return true;
}

bool isMapped(const unsigned char a[16]) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(std::begin(kMapped), std::end(kMapped), a);
}

std::string ipText(const unsigned char a[16]) {
  if (isMapped(a)) return fmt::format("{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
  in6_addr v6{};
  std::memcpy(v6.s6_addr, a, 16);
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) return {};
  return text;
}

// Clears every bit of `a` past the first `bits`.
void maskTo(unsigned char a[16], int bits) {
  for (int i = 0; i < 16; ++i) {
    // `keep` is how many leading bits of byte i survive. With 20 bits, bytes 0 and 1 keep 8, byte
    // 2 keeps 4 (0xff00 >> 4, cut to a byte, is 0xf0) and the rest become 0.
    int keep = std::clamp(bits - 8 * i, 0, 8);
    a[i] &= static_cast<unsigned char>(0xff00 >> keep);
  }
}

// One X-Forwarded-For entry: an address, possibly with a port ("192.0.2.1:443",
// "[2001:db8::1]:443", "[2001:db8::1]").
bool parseForwarded(std::string_view entry, unsigned char out[16]) {
  entry = base::TrimSpace(entry);
  if (entry.starts_with('[')) {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = entry.substr(close + 1);
    // Only a port may follow the bracket; it is dropped without being read.
    if (!rest.empty() && !rest.starts_with(':')) return false;
    entry = entry.substr(1, close - 1);
  } else if (size_t colon = entry.find(':'); colon != std::string_view::npos &&
                                             entry.find(':', colon + 1) == std::string_view::npos) {
    entry = entry.substr(0, colon);  // IPv4 with a port
  }
  return parseIP(entry, out);
}

}  // namespace

std::string CallerNetwork(std::string_view address) {
  unsigned char a[16];
  if (!parseIP(address, a)) return std::string(address);
  // An IPv4 /24 is 120 bits in the mapped form. The mask leaves the 12 mapping bytes alone, so
  // isMapped still holds below and 96 is taken off again for printing.
  int bits = isMapped(a) ? 96 + 24 : 48;
  maskTo(a, bits);
  return fmt::format("{}/{}", ipText(a), isMapped(a) ? bits - 96 : bits);
}

base::Result<IPNetworks> IPNetworks::Parse(const std::vector<std::string>& cidrs) {
  IPNetworks out;
  for (size_t i = 0; i < cidrs.size(); ++i) {
    std::string_view text = base::TrimSpace(cidrs[i]);
    auto bad = [&] {
      return base::Fail(fmt::format(
          "trusted_proxies[{}]: {} is not an IP network (a CIDR such as 10.0.0.0/8 or fd00::/8, "
          "or one address)",
          i, base::Quote(text)));
    };
    Net n;
    // Without a slash, find gives npos and `addr` is the whole text; the size comparison below
    // relies on that to tell a single address from a CIDR.
    std::string_view addr = text.substr(0, text.find('/'));
    if (!parseIP(addr, n.addr)) return bad();
    // The prefix counts the bits of the address as written: an IPv4 address's 32, an IPv6
    // one's 128, also one mapping IPv4 (::ffff:127.0.0.0/104 is 127.0.0.0/8).
    const bool v4_text = addr.find(':') == std::string_view::npos;
    int most = v4_text ? 32 : 128;
    int bits = most;
    if (addr.size() < text.size()) {
      std::string_view len = text.substr(addr.size() + 1);
      // At most three characters, all digits, means stoi cannot throw, and signs, spaces and a
      // second slash are refused.
      if (len.empty() || len.size() > 3 ||
          !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return bad();
      }
      bits = std::stoi(std::string(len));
      if (bits > most) return bad();
      // Shorter, it would reach past the IPv4 addresses it maps into IPv6 addresses of every
      // kind: read as IPv4 bits by mistake, it would trust far more than meant.
      if (!v4_text && isMapped(n.addr) && bits < 96) {
        return base::Fail(fmt::format(
            "trusted_proxies[{}]: {} is not an IP network: an IPv4 address written in IPv6 "
            "(::ffff:a.b.c.d) takes a prefix of 96 to 128 bits (::ffff:10.0.0.0/104 is "
            "10.0.0.0/8)",
            i, base::Quote(text)));
      }
    }
    n.bits = bits + (v4_text ? 96 : 0);
    maskTo(n.addr, n.bits);
    out.nets_.push_back(n);
  }
  return out;
}

bool IPNetworks::Contains(std::string_view address) const {
  unsigned char a[16];
  if (nets_.empty() || !parseIP(address, a)) return false;
  for (const Net& n : nets_) {
    unsigned char masked[16];
    std::memcpy(masked, a, 16);
    maskTo(masked, n.bits);
    if (std::memcmp(masked, n.addr, 16) == 0) return true;
  }
  return false;
}

std::string ForwardedClient(std::string_view peer, const std::vector<std::string>& forwarded_for,
                            const IPNetworks& trusted) {
  unsigned char a[16];
  // An untrusted peer is returned exactly as given and its header is not looked at.
  if (!trusted.Contains(peer) || !parseIP(peer, a)) return std::string(peer);
  std::string client = ipText(a);
  std::vector<std::string_view> entries;
  for (const std::string& value : forwarded_for) {
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      // An empty value or a trailing comma still adds an empty entry, which parseForwarded
      // refuses, so the walk below stops there.
      entries.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!parseForwarded(*it, a)) break;
    client = ipText(a);
    if (!trusted.Contains(client)) break;
  }
  return client;
}

}  // namespace gateway
