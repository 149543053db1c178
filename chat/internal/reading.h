// How a conversation's stored messages become events. Include from chat/*.cpp only.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "chat/event.h"
#include "telvo/chat.h"

namespace chat {

// The messages as message events, field for field (with the verification status the client
// gave them).
std::vector<Event> buildMessages(const std::vector<telvo::ChatMessage>& messages);

// What acknowledging the shown messages (in session order) commits: delivered ids of all but
// those that failed for a local reason, and the read mark up to the last message before the
// first of those. `marked` (may be null) counts the messages the mark covers.
Acknowledgement acknowledgementFor(std::string_view session_id, const std::vector<Event>& shown,
                                   int64_t* marked);

}  // namespace chat
