#include "base/base64.h"

#include <fmt/format.h>

namespace base {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool urlForm(Base64 f) { return f == Base64::kURL || f == Base64::kURLRaw; }
bool padded(Base64 f) { return f == Base64::kStd || f == Base64::kURL; }

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64 form) {
  const char* alpha = urlForm(form) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Whole groups are written into place; long inputs (message bodies) spend their time here.
  out.resize(bytes.size() / 3 * 4);
  char* o = out.data();
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    *o++ = alpha[v >> 18];
    *o++ = alpha[(v >> 12) & 63];
    *o++ = alpha[(v >> 6) & 63];
    *o++ = alpha[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = b(i) << 16;
    if (rest == 2) v |= b(i + 1) << 8;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    if (rest == 2) out += alpha[(v >> 6) & 63];
    if (padded(form)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64 form) {
  const char* alpha = urlForm(form) ? kURLAlphabet : kStdAlphabet;
  int8_t table[256];
  std::fill(std::begin(table), std::end(table), int8_t{-1});
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alpha[k])] = static_cast<int8_t>(k);

  std::string_view body = text;
  if (padded(form)) {
    if (text.size() % 4 != 0) {
      return Fail(fmt::format("illegal base64 data at input byte {}", text.size() / 4 * 4));
    }
    size_t pad = 0;
    while (pad < 2 && pad < body.size() && body[body.size() - 1 - pad] == '=') ++pad;
    body = body.substr(0, body.size() - pad);
    if (pad > 0 && body.size() % 4 + pad != 4) {
      return Fail(fmt::format("illegal base64 data at input byte {}", body.size()));
    }
  }
  if (body.size() % 4 == 1) {
    return Fail(fmt::format("illegal base64 data at input byte {}", body.size() - 1));
  }
  std::string out;
  out.reserve(body.size() * 3 / 4);
  // Whole groups of four symbols first, written into place; a group holding a symbol outside
  // the alphabet is left to the loop below, which finds and reports it.
  size_t i = 0;
  {
    const auto* in = reinterpret_cast<const unsigned char*>(body.data());
    out.resize(body.size() / 4 * 3);
    char* o = out.data();
    for (; i + 4 <= body.size(); i += 4) {
      int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
      if ((a | b | c | d) < 0) break;
      uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                   (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
      *o++ = static_cast<char>(v >> 16);
      *o++ = static_cast<char>((v >> 8) & 0xFF);
      *o++ = static_cast<char>(v & 0xFF);
    }
    out.resize(static_cast<size_t>(o - out.data()));
  }
  uint32_t acc = 0;
  int bits = 0;
  for (; i < body.size(); ++i) {
    int8_t v = table[static_cast<unsigned char>(body[i])];
    if (v < 0) return Fail(fmt::format("illegal base64 data at input byte {}", i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, or the text is not the canonical encoding of any bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Fail(fmt::format("illegal base64 data at input byte {}", body.size() - 1));
  }
  return out;
}

}  // namespace base
