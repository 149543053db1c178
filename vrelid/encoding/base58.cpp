/*
 * Converts between bytes and Base58 text by changing the base of one large big-endian number. Each
 * input unit multiplies the number so far by the old base and adds itself; digits are held least
 * significant first, so a carry just appends, and are reversed on output. Leading zeros carry no
 * numeric weight, so both directions count them separately.
 */
#include "vrelid/encoding/base58.h"

#include <fmt/format.h>

#include <vector>

#include "base/strings.h"

namespace vrelid {
namespace {
constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
}

std::string Base58Encode(std::string_view bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first.
  std::vector<uint8_t> digits;
  // A byte takes log 256 / log 58, about 1.366, digits, so this estimate avoids regrowth.
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = static_cast<unsigned char>(bytes[i]);
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    // The byte 0x3A is 58, which leaves digits 0 then 1 here and prints reversed as "21".
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kAlphabet[*it];
  return out;
}

base::Result<std::string> Base58Decode(std::string_view text) {
  // Base58Encode turns empty bytes into empty text, so that one input does not round-trip.
  if (text.empty()) return base::Fail("base58: empty input");
  int8_t table[256];
  std::fill(std::begin(table), std::end(table), int8_t{-1});
  for (int k = 0; k < 58; ++k) table[static_cast<unsigned char>(kAlphabet[k])] = int8_t(k);

  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> bytes;  // least significant first
  for (size_t i = ones; i < text.size(); ++i) {
    int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return base::Fail(fmt::format("base58: invalid character {} at position {}",
                                    base::Quote(text.substr(i, 1)), i));
    }
    uint32_t carry = static_cast<uint32_t>(v);
    for (auto& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  std::string out(ones, '\0');
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out += static_cast<char>(*it);
  return out;
}

}  // namespace vrelid
