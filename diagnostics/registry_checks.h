// The registry category's seams: the read interface it reaches the registry through, and the
// pieces of its sequence that tests drive directly.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "diagnostics/state.h"
#include "vrelid/identity/did_log.h"
#include "vrelid/registry/registry_types.h"

namespace diagnostics {

class DoctorRunner;

class DoctorRegistryClient {
 public:
  virtual ~DoctorRegistryClient() = default;
  virtual base::Result<std::vector<vrelid::DidKeyEvidence>> GetDIDLog(const base::Context& ctx,
                                                                      std::string_view url,
                                                                      std::string_view did) = 0;
  virtual base::Result<vrelid::RegistryAddress> GetNamespaceAddressAtSigned(
      const base::Context& ctx, std::string_view url, std::string_view domain,
      std::string_view name, std::string_view signing_key) = 0;
  virtual base::Result<std::vector<vrelid::RegistryAddress>> ListNamespaceAddressesAtSigned(
      const base::Context& ctx, std::string_view url, std::string_view domain,
      std::string_view signing_key) = 0;
  virtual base::Result<vrelid::DidKeyResolution> ResolveKeyAt(const base::Context& ctx,
                                                              std::string_view url,
                                                              std::string_view did) = 0;
};

// The HTTP status of a registry or service refusal and whether one is known.
std::pair<int, bool> DoctorRegistryStatusCode(const base::Error& err);
// The first local reason the online registry checks cannot run, or "".
std::string RegistryPreconditionFailure(const DoctorIdentityState& st);
void AddVRELIDEncryptionKeyCheck(DoctorRunner& r, const DoctorIdentityState& st,
                                 const vrelid::DidKeyResolution& res);
// The online sequence under one 10-second limit; always appends the nine checks.
void RunOnlineRegistryChecks(DoctorRunner& r, const DoctorIdentityState& st,
                             DoctorRegistryClient& client);

}  // namespace diagnostics
