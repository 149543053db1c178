// `vrel upgrade`: the latest release's archive for this platform is downloaded over HTTPS,
// checked against the release's checksums.txt, the `vrel` program is taken out of it, and the
// running executable is swapped for it with a roll-back when the swap fails.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace diagnostics {

struct UpdateReleaseAsset {
  std::string name;
  std::string browser_download_url;
};

struct UpdateRelease {
  std::string tag_name;
  std::vector<UpdateReleaseAsset> assets;
};

struct SelfUpdateOptions {
  // The build's version ("dev" or empty for a development build).
  std::string current_version;
  // The latest release within the given number of seconds.
  std::function<base::Result<UpdateRelease>(int seconds)> fetch_latest;
  // Where the progress lines go.
  std::function<void(std::string_view)> out;
  // The running program's path as the system reports it; empty uses the system's answer.
  std::function<base::Result<std::string>()> executable_path;
  std::string os;           // empty: the running build's
  std::string arch;         // empty: the running build's
  std::string archive_ext;  // empty: "tar.gz"
  // The lock that keeps two upgrades of one install directory apart; empty: one per directory in
  // the user's state.
  std::string lock_path;
};

base::Result<void> SelfUpdate(const SelfUpdateOptions& options);

// The steps, each usable alone.
base::Result<void> DownloadFile(const std::string& dest, std::string_view url);
base::Result<std::string> FindChecksum(const std::string& checksum_path, std::string_view asset);
base::Result<void> VerifyChecksum(const std::string& path, std::string_view expected_hex);
// Unpacks the first regular file named `name` (by base name) into `dest_dir`/<name>, mode 0755.
base::Result<void> ExtractBinary(const std::string& archive, std::string_view name,
                                 const std::string& dest_dir);
// Swaps `target` for a copy of `new_file`, keeping target's permission bits (without setuid or
// setgid): the copy is written to a file of its own beside `target`, synced, and renamed over it,
// so `target` always names a whole program. An empty file, or one that is not a program, is
// refused.
using RenameFunc = std::function<int(const char*, const char*)>;
base::Result<void> ReplaceBinary(const std::string& target, const std::string& new_file,
                                 const RenameFunc& rename_fn = ::rename);

}  // namespace diagnostics
