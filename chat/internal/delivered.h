// The delivered-ids store's own steps: where the file lives, reading and writing it at a
// given time. Include from chat/*.cpp only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "chat/delivered.h"

namespace chat {

// ---- internals, exposed for tests ----

// The clock the store reads entries against and stamps them with (tests: a clock far ahead shows
// that nothing relies on the store's memory).
void setDeliveredIDsClock(std::function<base::SysTime()> now);

// The worktree root: the directory itself when it holds .vrel/context or .vrel/workspace.yaml,
// else the nearest directory upwards holding a ".git" entry, else the directory.
std::string deliveredIDsRoot(std::string_view dir);
// The environment override (trimmed, cleaned) or <root>/.vrel/chat-delivered-ids.json.
std::string deliveredIDsPath(std::string_view dir);
// The entries not older than the retention window at `now`; a missing file is empty.
base::Result<std::map<std::string, base::SysTime>> loadDeliveredIDTimes(const std::string& path,
                                                                        base::SysTime now);
base::Result<void> saveDeliveredIDsAt(std::string_view dir, const std::vector<std::string>& ids,
                                      base::SysTime now);
base::Result<void> writeDeliveredIDs(const std::string& path,
                                     const std::map<std::string, base::SysTime>& entries);

}  // namespace chat
