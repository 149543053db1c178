#include "base/base64.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace base {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool urlForm(Base64 f) { return f == Base64::kURL || f == Base64::kURLRaw; }
bool padded(Base64 f) { return f == Base64::kStd || f == Base64::kURL; }

// Per alphabet: the two symbols of every 12-bit value, and the value of each symbol already
// shifted into each of the four places of a group. A byte outside the alphabet maps to a value
// with bits above the 24 a group holds, so one test finds it in a whole group.
struct Tables {
  std::array<std::array<char, 2>, 4096> pairs;
  std::array<std::array<uint32_t, 256>, 4> places;
};

constexpr uint32_t kBad = 0xFF000000u;

constexpr Tables makeTables(const char* alpha) {
  Tables t{};
  for (int v = 0; v < 4096; ++v) {
    t.pairs[v] = {alpha[v >> 6], alpha[v & 63]};
  }
  for (auto& place : t.places) place.fill(kBad);
  for (int k = 0; k < 64; ++k) {
    const auto c = static_cast<unsigned char>(alpha[k]);
    for (int p = 0; p < 4; ++p) t.places[p][c] = static_cast<uint32_t>(k) << (18 - 6 * p);
  }
  return t;
}

constexpr Tables kStdTables = makeTables(kStdAlphabet);
constexpr Tables kURLTables = makeTables(kURLAlphabet);

const Tables& tablesFor(Base64 f) { return urlForm(f) ? kURLTables : kStdTables; }

// Writes the symbols of the whole 3-byte groups of in[0, 3 * groups) to out, last group first,
// so that `out` may start where `in` does: each group is read before any symbol lands on it.
void encodeGroupsBackward(const unsigned char* in, size_t groups, char* out, const Tables& t) {
  for (size_t g = groups; g-- > 0;) {
    const unsigned char* p = in + 3 * g;
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    char* o = out + 4 * g;
    std::memcpy(o, t.pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, t.pairs[v & 0xFFF].data(), 2);
  }
}

// Writes the symbols of the last 1 or 2 bytes, and the padding when the form has it.
size_t encodeTail(const unsigned char* in, size_t rest, char* out, Base64 form) {
  const char* alpha = urlForm(form) ? kURLAlphabet : kStdAlphabet;
  uint32_t v = uint32_t{in[0]} << 16;
  if (rest == 2) v |= uint32_t{in[1]} << 8;
  size_t n = 0;
  out[n++] = alpha[v >> 18];
  out[n++] = alpha[(v >> 12) & 63];
  if (rest == 2) out[n++] = alpha[(v >> 6) & 63];
  if (padded(form)) {
    while (n < 4) out[n++] = '=';
  }
  return n;
}

Error illegalAt(size_t i) {
  return Error::New(fmt::format("illegal base64 data at input byte {}", i));
}

}  // namespace

size_t Base64EncodedSize(size_t n, Base64 form) {
  if (padded(form)) return (n + 2) / 3 * 4;
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

void Base64EncodeInPlace(char* buf, size_t n, Base64 form) {
  const auto* in = reinterpret_cast<const unsigned char*>(buf);
  const size_t groups = n / 3;
  const size_t rest = n % 3;
  if (rest > 0) {
    // The tail's symbols may land on its own bytes: read them first.
    unsigned char tail[2] = {in[3 * groups], rest == 2 ? in[3 * groups + 1] : uint8_t{0}};
    encodeTail(tail, rest, buf + 4 * groups, form);
  }
  encodeGroupsBackward(in, groups, buf, tablesFor(form));
}

std::string Base64Encode(std::string_view bytes, Base64 form) {
  std::string out;
  const size_t size = Base64EncodedSize(bytes.size(), form);
  out.resize_and_overwrite(size, [&](char* o, size_t) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t groups = bytes.size() / 3;
    encodeGroupsBackward(in, groups, o, tablesFor(form));
    if (bytes.size() % 3 > 0) encodeTail(in + 3 * groups, bytes.size() % 3, o + 4 * groups, form);
    return size;
  });
  return out;
}

Result<size_t> Base64DecodeTo(std::string_view text, Base64 form, char* out) {
  std::string_view body = text;
  if (padded(form)) {
    if (text.size() % 4 != 0) return Fail(illegalAt(text.size() / 4 * 4));
    size_t pad = 0;
    while (pad < 2 && pad < body.size() && body[body.size() - 1 - pad] == '=') ++pad;
    body = body.substr(0, body.size() - pad);
    if (pad > 0 && body.size() % 4 + pad != 4) return Fail(illegalAt(body.size()));
  }
  if (body.size() % 4 == 1) return Fail(illegalAt(body.size() - 1));

  const auto& place = tablesFor(form).places;
  const auto* in = reinterpret_cast<const unsigned char*>(body.data());
  const size_t groups = body.size() / 4;
  char* o = out;
  size_t g = 0;
  // Two groups at a time, their six bytes written with one eight-byte store: `out` has two
  // bytes of room past the decoded bytes, and the store stays behind the symbols still to be
  // read, so `out` may be `text` itself. A group with a symbol outside the alphabet is left to
  // the loop after, which reports it.
  for (; g + 2 <= groups; g += 2) {
    const unsigned char* p = in + 4 * g;
    const uint32_t a = place[0][p[0]] | place[1][p[1]] | place[2][p[2]] | place[3][p[3]];
    const uint32_t b = place[0][p[4]] | place[1][p[5]] | place[2][p[6]] | place[3][p[7]];
    if ((a | b) & kBad) break;
    const uint64_t six = ((uint64_t{a} << 24) | b) << 16;  // the six bytes first, in order
    uint64_t bytes = six;
    if constexpr (std::endian::native == std::endian::little) bytes = std::byteswap(six);
    std::memcpy(o, &bytes, sizeof bytes);
    o += 6;
  }
  // Whole groups of four symbols; each is read before its three bytes are written.
  for (; g < groups; ++g) {
    const unsigned char* p = in + 4 * g;
    const uint32_t v = place[0][p[0]] | place[1][p[1]] | place[2][p[2]] | place[3][p[3]];
    if (v & kBad) {
      for (size_t k = 0; k < 4; ++k) {
        if (place[0][p[k]] & kBad) return Fail(illegalAt(4 * g + k));
      }
    }
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  // The last two or three symbols.
  const size_t rest = body.size() % 4;
  if (rest > 0) {
    const unsigned char* p = in + 4 * groups;
    uint32_t v = 0;
    for (size_t k = 0; k < rest; ++k) {
      if (place[0][p[k]] & kBad) return Fail(illegalAt(4 * groups + k));
      v |= place[k][p[k]];
    }
    // Leftover bits must be zero, or the text is not the canonical encoding of any bytes.
    if ((rest == 2 && (v & 0xFFFF) != 0) || (rest == 3 && (v & 0xFF) != 0)) {
      return Fail(illegalAt(body.size() - 1));
    }
    *o++ = static_cast<char>(v >> 16);
    if (rest == 3) *o++ = static_cast<char>(v >> 8);
  }
  return static_cast<size_t>(o - out);
}

Result<std::string> Base64Decode(std::string_view text, Base64 form) {
  std::string out;
  Result<size_t> n = 0;
  out.resize_and_overwrite(Base64DecodedMaxSize(text.size()), [&](char* o, size_t) {
    n = Base64DecodeTo(text, form, o);
    return n ? *n : 0;
  });
  if (!n) return Fail(n.error());
  return out;
}

}  // namespace base
