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

}  // namespace base
