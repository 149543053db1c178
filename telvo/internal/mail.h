// The query strings of the mail reads. Include from telvo/*.cpp only.
#pragma once

#include <string>
#include <string_view>

#include "telvo/mail.h"

namespace telvo {

// The query strings of the reads, in their fixed parameter order.
std::string inboxPath(bool unread_only, int limit, std::string_view message_id);
// A page of the inbox oldest first, after `cursor` (none: from the oldest).
std::string inboxPagePath(bool unread_only, int limit, std::string_view cursor);
std::string conversationPath(std::string_view conversation_id, int limit);
// The page of a conversation `cursor` names (of an earlier page's next_cursor): the messages
// before that page's, or after them.
std::string conversationPagePath(std::string_view conversation_id, int limit,
                                 std::string_view cursor);
std::string conversationsPath(const ListConversationsParams& params);

}  // namespace telvo
