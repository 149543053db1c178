// Service refusals of mail and chat calls as the user reads them: a recipient the service does
// not know, a conversation that does not exist or a legacy message without one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace workspace {

// "agent not found: <target>" for a 404 (not wrapping the cause); other errors unchanged.
base::Error NetworkError(const base::Error& err, std::string_view target);
// The failed call's body, trimmed, or its JSON "detail" string; "" without one.
std::string HTTPErrorDetail(const base::Error& err);
// A 404 of `vrel mail show --conversation-id <id>`: the service's own detail, or "mail
// conversation not found: <id>"; a legacy message is pointed at --message-id.
base::Error MailShowConversationError(const base::Error& err, std::string_view id);

}  // namespace workspace
