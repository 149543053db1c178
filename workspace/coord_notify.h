// `vrel notify`, the hook an agent tool runs after every tool call: whether the agent has pending
// chats, asked of the service at most once per 10 seconds for a user and alias. Every failure
// means there is nothing to say.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "chat/reading.h"
#include "clientsetup/selection.h"

namespace workspace {

// <state dir>/notify/vrel-notify-<16 hex digits of SHA-256(alias "\n" state dir)>.
std::string NotifyStampPath(std::string_view alias, std::string_view state_dir);

struct PendingChatNotice {
  chat::PendingResult pending;  // not empty
  std::string alias;            // the agent's own alias and identities, to leave out
  std::vector<std::string> self_ids;
};

// The pending chats, unless the cooldown stamp is fresh, there are none or anything fails; the
// stamp is touched after each query.
std::optional<PendingChatNotice> CheckPendingChatsForNotify(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection);

}  // namespace workspace
