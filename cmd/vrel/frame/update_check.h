// Version comparison and the upgrade hints: the hourly-cached automatic check run before most
// commands, and the uncached check of `vrel version`. Every failure here is silent.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/version.h"

namespace vrelcli {

class App;
class Command;
class Writer;

// The release host's API base used when a caller passes an empty base: VREL_RELEASE_API_URL when
// set (tests point it at a local server), else the public release host.
std::string DefaultReleaseAPIBaseURL();

// -1 when a is older than b, 1 when newer, 0 when equal; dotted parts compared as integers, a
// missing or non-numeric part counting as 0. No "v" is removed here.
int CompareVersions(std::string_view a, std::string_view b);

struct ReleaseAsset {
  std::string name;
  std::string browser_download_url;
};

struct ReleaseInfo {
  std::string tag_name;
  std::vector<ReleaseAsset> assets;  // entries without a text name and URL are left out
};

// GET <base>/repos/telvolabs/vrel/releases/latest within `seconds`.
base::Result<ReleaseInfo> FetchLatestRelease(int seconds, std::string_view api_base);

// True for the command paths that never check: log, run, events, notify, control, upgrade,
// version, heartbeat, instructions and lock renew.
bool ShouldSkipUpdateCheck(std::string_view command_path);

// The replaceable steps of the cached check.
struct UpdateCheckEnv {
  base::NowFunc now = base::SystemNow;
  // The cache file, or nullopt when there is none (no XDG_CONFIG_HOME and no HOME).
  std::function<std::optional<std::string>()> cache_path;
  std::chrono::milliseconds wait = std::chrono::seconds(3);
};
UpdateCheckEnv DefaultUpdateCheckEnv();
std::optional<std::string> DefaultUpdateCheckCachePath();

// "Upgrade available: v<current> → v<latest> (run `vrel upgrade`)\n" when latest is newer.
// Versions from a server that are not plain (base::IsPlainVersion) are ignored.
using base::IsPlainVersion;
void PrintUpgradeHintIfNewer(Writer& w, std::string_view current, std::string_view latest);

// The cached check proper: a cache under an hour old answers without network; otherwise the
// release host is asked in the background and waited for at most `env.wait`.
void CheckLatestVersionWithCache(Writer& w, std::string_view current, std::string_view api_base,
                                 const UpdateCheckEnv& env);

// The automatic check before a command (root and init hooks).
void MaybeCheckLatestVersion(App& app, Command& cmd);

// The uncached check of `vrel version`.
void CheckLatestVersion(Writer& w, std::string_view api_base);

}  // namespace vrelcli
