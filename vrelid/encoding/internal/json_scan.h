// Scanning the text of JSON strings eight bytes at a time, for the writers and readers of long
// strings (message bodies, ciphertexts). In a mask, the high bit of a byte is set where that
// byte was found; the lowest one set is exact (borrows can only add false finds above it).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vrelid::jsonscan {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t Load8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline uint64_t BytesEqual(uint64_t w, unsigned char c) {
  const uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

// The bytes that end a plain run: from 0x80 up, below 0x20, a quote or a backslash.
inline uint64_t SpecialBytes(uint64_t w) {
  return (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | BytesEqual(w, '"') |
         BytesEqual(w, '\\');
}

// The index of the first byte found in a non-zero mask.
inline size_t FirstFound(uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countr_zero(mask)) / 8;
  } else {
    return static_cast<size_t>(std::countl_zero(mask)) / 8;
  }
}

// The index of the first byte from p[i] on that is not printable ASCII other than '"' and '\\',
// or n.
inline size_t SkipPlain(const unsigned char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  // Sixteen bytes a compare: as signed bytes, those below 0x20 and those from 0x80 up are all
  // less than 0x20.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i special =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) {
      return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
  }
#endif
  for (; i + 16 <= n; i += 16) {
    const uint64_t a = SpecialBytes(Load8(p + i));
    const uint64_t b = SpecialBytes(Load8(p + i + 8));
    if ((a | b) != 0) return a != 0 ? i + FirstFound(a) : i + 8 + FirstFound(b);
  }
  for (; i + 8 <= n; i += 8) {
    if (const uint64_t a = SpecialBytes(Load8(p + i)); a != 0) return i + FirstFound(a);
  }
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return i;
  }
  return n;
}

}  // namespace vrelid::jsonscan
