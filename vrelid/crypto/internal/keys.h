// Writing a public key file, for the key store's own source. Include from vrelid/crypto/*.cpp
// only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelid {

// The public key bytes, PEM-encoded and written atomically with mode 0644.
base::Result<void> writePublicKey(const std::string& path, std::string_view public_key);

}  // namespace vrelid
