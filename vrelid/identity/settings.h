// Built-in service locations and names. Each is one named constant so that a deployment (or a
// test stack) can point the program elsewhere in one place.
#pragma once

#include <string_view>

namespace vrelid {

// Appended to a dotless domain in a hosted handle ("@acme/alice" -> "acme.telvo.dev/alice").
// Begins with ".".
inline constexpr std::string_view kHostedDomainSuffix = ".telvo.dev";

// The identity registry used when neither a flag, the environment, local state nor DNS names one.
inline constexpr std::string_view kDefaultRegistryURL = "https://registry.telvo.dev";

// The hosted coordination service.
inline constexpr std::string_view kDefaultHostedURL = "https://app.telvo.dev";

}  // namespace vrelid
