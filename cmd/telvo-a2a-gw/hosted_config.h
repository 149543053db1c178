// The hosted runtime configuration: fetched at start and refreshed, merged into the file
// configuration.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/telvo-a2a-gw/file_config.h"

namespace gwprog {

struct TCFetchError {
  int status_code = 0;
  std::string message;
  std::string Message() const { return message; }
};
base::Result<std::string> TCConfigURL(const TCConfig& tc);
base::Result<void> ApplyTCRuntimeConfig(FileConfig* cfg);
// Merges one hosted document (JSON text) into the configuration.
base::Result<void> MergeTCRuntimeConfig(FileConfig* cfg, std::string_view document);
bool IsFatalInitialTCRuntimeConfigError(const base::Error& err);
FileConfig DegradedTCConfig(const base::Error& err, const FileConfig& base);
base::Result<FileConfig> LoadManagedTCConfig(bool at_start, const FileConfig& base);

}  // namespace gwprog
