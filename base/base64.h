// Base64 in the four forms the system uses: standard or URL-safe alphabet, padded or not.
// Decoding is strict: the padding must be exactly as the form says, and no other bytes
// (white space included) are accepted.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

enum class Base64 { kStd, kStdRaw, kURL, kURLRaw };  // Raw = without "=" padding

std::string Base64Encode(std::string_view bytes, Base64 form = Base64::kStd);
Result<std::string> Base64Decode(std::string_view text, Base64 form = Base64::kStd);

// For long texts, without a second buffer.
// The length of the encoding of `n` bytes.
size_t Base64EncodedSize(size_t n, Base64 form);
// Encodes the `n` bytes at the start of `buf` in place; `buf` holds Base64EncodedSize(n) bytes.
void Base64EncodeInPlace(char* buf, size_t n, Base64 form);
// Room enough for the decoding of `text_size` symbols.
inline size_t Base64DecodedMaxSize(size_t text_size) { return text_size / 4 * 3 + 2; }
// Decodes `text` into `out`, which holds Base64DecodedMaxSize(text.size()) bytes or is where
// `text` itself begins; returns the decoded length.
Result<size_t> Base64DecodeTo(std::string_view text, Base64 form, char* out);

}  // namespace base
