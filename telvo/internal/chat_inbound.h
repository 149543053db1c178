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

// Whether this directory holds the private key of one of the envelope's key wraps: when it
// does not, a failure to open the message is this directory's (a key missing or unreadable
// here), not the message's.
bool HoldsKeyFor(const vrelid::E2EELocalIdentity& local,
                 const vrelid::E2EEMessageEnvelope& envelope);

}  // namespace telvo::internal
