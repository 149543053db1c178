// The position a paged listing stopped at, handed to the client as an opaque cursor: the text in
// URL-safe base64, so that ids with any byte survive the query string as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"

namespace stack {

inline std::string EncodePageCursor(std::string_view position) {
  return base::Base64Encode(position, base::Base64::kURLRaw);
}

// The position of `cursor`; empty for no cursor, nullopt when it is not one of ours.
inline std::optional<std::string> DecodePageCursor(std::string_view cursor) {
  if (cursor.empty()) return std::string();
  auto bytes = base::Base64Decode(cursor, base::Base64::kURLRaw);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace stack
