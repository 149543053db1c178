// Remembers, per worktree and for ten minutes, which chat message ids were already handed to
// the agent. What was handed is known from the session's read mark (which passes every message
// read, opened or not); this store only keeps a read whose mark did not go through from showing
// its messages again meanwhile.
// The file is shared by several processes: every save reads, merges and replaces it whole
// under a lock file beside it, and readers see only whole files.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "telvo/chat.h"

namespace chat {

inline constexpr std::chrono::seconds kDeliveredIDsRetention{600};
inline constexpr char kDeliveredIDsEnv[] = "VREL_CHAT_DELIVERED_IDS_PATH";

// The ids delivered within the retention window, for the working directory.
base::Result<std::set<std::string>> LoadDeliveredIDs();
base::Result<std::set<std::string>> LoadDeliveredIDsForDir(std::string_view dir);
// Records the ids as delivered now. An empty list does nothing and touches no file.
base::Result<void> SaveDeliveredIDs(const std::vector<std::string>& ids);
base::Result<void> SaveDeliveredIDsForDir(std::string_view dir,
                                          const std::vector<std::string>& ids);

// The key under which `vrel run` records a mail it handed to its agent: a person's mail listing
// in the same worktree does not show it again as new while its acknowledgement is owed.
inline std::string DeliveredMailKey(std::string_view message_id) {
  return "mail " + std::string(message_id);
}

// The trimmed, non-empty message ids, each once, in message order.
std::vector<std::string> DeliveredMessageIDs(const std::vector<telvo::ChatMessage>& messages);
// The messages not delivered before (those without an id always stay). When the store cannot
// be read or is empty the input comes back unchanged.
std::vector<telvo::ChatMessage> FilterDeliveredMessages(
    const std::vector<telvo::ChatMessage>& messages);

}  // namespace chat
