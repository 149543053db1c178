// The resolver chain's own helpers for pins. Include from vrelid/identity/*.cpp and tests
// only.
#pragma once

#include <string_view>

#include "base/error.h"
#include "vrelid/identity/identity_resolver.h"

namespace vrelid {

// The identity a pin stands for, keyed by `pinned_id`.
ResolvedIdentity resolvedIdentityFromPin(std::string_view pinned_id, const Pin& pin);

// True only when `err` itself (not a wrapped cause) is a 404 APIError.
bool registryMissAllowsPinFallback(const base::Error& err);

}  // namespace vrelid
