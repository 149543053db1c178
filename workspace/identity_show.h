// `vrel id show`: the worktree's identity and, for a global identity, whether its registry
// knows it; and `vrel id verify <did_vrel>`: an identity's audit log fetched and replayed.
// Registry failures are reported in the results, not returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace workspace {

struct IdentityShowResult {
  std::string alias, address, did_vrel, did_key, custody, lifetime;
  // "not_applicable", "registered", "not_registered" or "unreachable".
  std::string registry_status = "not_applicable";
  std::string registry_url, registry_current_did_key, registry_error;
};
// The identity of the current directory (10 s for the registry).
base::Result<IdentityShowResult> ShowIdentity(const base::Context& ctx);

struct IdentityVerifyResult {
  std::string did_vrel, registry_url;
  std::string status;  // "OK", "BROKEN" or "UNREACHABLE"
  int64_t entry_count = 0;
  std::string current_did_key, error;
};
// The audit log of `did_vrel` replayed (10 s).
base::Result<IdentityVerifyResult> VerifyIdentityLog(const base::Context& ctx,
                                                     std::string_view did_vrel);

}  // namespace workspace
