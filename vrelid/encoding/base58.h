// Base58 with the Bitcoin alphabet (base58btc); each leading zero byte is a leading "1".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelid {

std::string Base58Encode(std::string_view bytes);
base::Result<std::string> Base58Decode(std::string_view text);

}  // namespace vrelid
