// The publication of a self-custodial identity's end-to-end encryption key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vrelconfig/identity.h"
#include "vrelid/identity/encryption_key.h"

namespace vrelcli {

class App;

struct PublishedTargets {
  std::vector<std::string> published;
  std::vector<std::string> skipped;
};
// Publishes the assertion at the identity's registry (for a did:vrel) and at the service (for
// a workspace binding).
base::Result<PublishedTargets> PublishIdentityEncryptionKey(
    App& app, const base::Context& ctx, const vrelconfig::ResolvedIdentity& identity,
    const vrelid::EncryptionKeyAssertion& assertion);

}  // namespace vrelcli
