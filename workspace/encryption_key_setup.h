// The identity's local end-to-end encryption key (X25519) of a worktree: made sure to exist and
// to bind the current identity, and published to the registry that holds a global identity and
// to the coordination service.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace telvo {
class Client;
}

namespace workspace {

// Creates (or refreshes for a changed identity binding) the active local key record of a
// self-custodial identity. Nothing is sent anywhere.
base::Result<void> EnsureLocalIdentityEncryptionKeyForDir(std::string_view dir);

struct EncryptionKeySetupOutput {
  std::string status;  // "published", "rotated" or "created"
  std::string key_id;
  std::string public_key;
  // The targets that accepted the assertion: "vrelid:<registry origin>", "telvo-service".
  std::vector<std::string> published;
  std::vector<std::string> publish_skipped;  // why a target was left out
};

// Makes sure the key exists (a new one when `rotate`) and publishes its assertion: to the
// identity's registry when it has a did:vrel (senders outside the team look it up there), then
// to the service through `client` (the directory's certificate client). The first failure is
// returned; a key made here stays saved and active.
base::Result<EncryptionKeySetupOutput> SetupOrRotateIdentityEncryptionKeyForDir(
    const base::Context& ctx, std::string_view dir, bool rotate, telvo::Client& client);

}  // namespace workspace
