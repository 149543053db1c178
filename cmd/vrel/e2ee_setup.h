// The identity's local end-to-end encryption key (X25519) of a worktree: made sure to exist and
// to bind the current identity, and published to the coordination service.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace telvo {
class Client;
}

namespace vrelcli {

// Creates (or refreshes for a changed identity binding) the active local key record of a
// self-custodial identity. Nothing is sent anywhere.
base::Result<void> EnsureLocalIdentityEncryptionKeyForDir(std::string_view dir);

struct EncryptionKeySetupOutput {
  std::string status;  // "published", "rotated" or "created"
  std::string key_id;
  std::string public_key;
  std::vector<std::string> published;  // the targets that accepted the assertion
};

// Makes sure the key exists (a new one when `rotate`) and publishes its assertion to the
// service through `client` (the directory's certificate client).
base::Result<EncryptionKeySetupOutput> SetupOrRotateIdentityEncryptionKeyForDir(
    const base::Context& ctx, std::string_view dir, bool rotate, telvo::Client& client);

}  // namespace vrelcli
