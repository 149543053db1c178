// What the libsodium-backed primitives share (Ed25519, X25519, SHA-256): the library's one-time
// start and byte views of std::string. Include from .cpp files only.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

namespace vrelid::sodium {

// libsodium needs no set-up beyond a look at the processor, where OpenSSL's first key operation
// builds its whole algorithm catalogue (about two milliseconds, more than the rest of a short
// command's work). False only if the library could not start.
inline bool Ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

inline const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
inline unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace vrelid::sodium
