// AES-GCM with the standard 12-byte nonce and a 16-byte tag appended to the ciphertext.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelid {

inline constexpr size_t kAESGCMNonceSize = 12;
inline constexpr size_t kAESGCMTagSize = 16;

// Seals `plaintext` under a 16-, 24- or 32-byte key; returns the ciphertext followed by the tag.
base::Result<std::string> aesGCMSeal(std::string_view key, std::string_view nonce,
                                     std::string_view plaintext, std::string_view aad);

// Opens ciphertext-with-tag; a failed authentication returns an error and no plaintext.
base::Result<std::string> aesGCMOpen(std::string_view key, std::string_view nonce,
                                     std::string_view ciphertext, std::string_view aad);

// In place, for long messages: `text` holds the plaintext followed by kAESGCMTagSize bytes of
// room, and is left holding the ciphertext followed by the tag.
base::Result<void> aesGCMSealInPlace(std::string_view key, std::string_view nonce,
                                     std::span<char> text, std::string_view aad);

// In place: `text` holds ciphertext-with-tag; returns the length of the plaintext, which is
// left at its start. On a failed authentication no plaintext is left there.
base::Result<size_t> aesGCMOpenInPlace(std::string_view key, std::string_view nonce,
                                       std::span<char> text, std::string_view aad);

}  // namespace vrelid
