// The chat history's side of the inbound pipeline. Include from telvo/*.cpp only.
#pragma once

#include <string_view>

#include "base/context.h"
#include "telvo/chat.h"
#include "vrelid/e2ee/e2ee.h"
#include "vrelid/service/service_client.h"

namespace telvo {
class Client;
}

namespace telvo::internal {

// The history's check of one message of session `session_id` (telvo/inbound.h): an
// undecryptable message becomes "failed" with an empty body; no recipient binding. The
// message's verification_error says why it failed, or what else the check found worth saying.
void NormalizeChatMessage(const base::Context& ctx, const Client& client, ChatMessage* m,
                          std::string_view session_id = {});

// Whether an envelope that did not open here is sealed, by its signed sender, for a key of
// this identity that this directory does not hold now: its key state moved away or unreadable,
// or an earlier key not restored. That can change on this machine, so the message may open
// later; a message sealed for others only, for a key id this identity never recorded as its own
// (current or rotated away), or whose envelope is not its sender's, never will.
bool SealedForKeyNotHeld(const vrelid::E2EELocalIdentity& local,
                         const vrelid::E2EEMessageEnvelope& envelope);

}  // namespace telvo::internal
