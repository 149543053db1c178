// Build stamps of the gateway program (set by CMake; "dev" builds otherwise).
#pragma once

#include <string_view>

#ifndef VREL_VERSION
#define VREL_VERSION "dev"
#endif
#ifndef VREL_COMMIT
#define VREL_COMMIT "none"
#endif
#ifndef VREL_BUILD_DATE
#define VREL_BUILD_DATE ""
#endif

namespace gwprog {
inline constexpr std::string_view kVersion = VREL_VERSION;
inline constexpr std::string_view kReleaseTag = VREL_VERSION;
inline constexpr std::string_view kGitSHA = VREL_COMMIT;
inline constexpr std::string_view kBuildDate = VREL_BUILD_DATE;
}  // namespace gwprog
