// The registry-origin policy's own helper. Include from vrelid/registry/*.cpp only.
#pragma once

namespace vrelid {

// True when APP_ENV (else ENVIRONMENT) is "dev", "development" or "local": a registry may then
// be reached over plain http.
bool isExplicitDevelopmentEnvironment();

}  // namespace vrelid
