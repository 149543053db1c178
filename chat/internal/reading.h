// How a conversation's stored messages become events. Include from chat/*.cpp only.
#pragma once

#include <vector>

#include "chat/event.h"
#include "telvo/chat.h"

namespace chat {

// The messages as message events, field for field (with the verification status the client
// gave them).
std::vector<Event> buildMessages(const std::vector<telvo::ChatMessage>& messages);

}  // namespace chat
