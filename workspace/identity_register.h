// Registration of the worktree's global identity at its registry (`vrel id register`).
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "vrelconfig/identity.h"

namespace workspace {

struct IdentityRegisterOptions {
  // The worktree's identity, resolved and checked; it must be global and self-custodial.
  vrelconfig::ResolvedIdentity identity;
};

struct IdentityRegisterResult {
  std::string status;  // "registered" or "already_registered"
  std::string registry_url;
  std::string address;
  std::string did_vrel;
  std::string did_key;
  std::string current_did_key;
};

// Registers the identity (15 s); an identity the registry already holds with this key is
// "already_registered", with another key an error.
base::Result<IdentityRegisterResult> RegisterIdentity(const base::Context& ctx,
                                                      const IdentityRegisterOptions& options);

}  // namespace workspace
