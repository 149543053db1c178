// Pieces of `vrel chat` other commands and tests reach: whether a chat event was sent by this
// identity, and writing one shown chat event to both message logs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chat/event.h"

namespace vrelcli {

class App;

// By the own DIDs first (an event carrying any DID is judged by them alone when the own DIDs
// are known), then the own address, then the handle of the own address.
bool ChatEventIsFromSelf(std::string_view self_address, const std::vector<std::string>& self_dids,
                         const chat::Event& event);

// One communication-log and one interaction-log record for the event ("send"/"chat_out" when
// it is from self, else "recv"/"chat_in").
void LogChatEvent(App* app, std::string_view logs_dir, std::string_view log_name,
                  std::string_view self_address, const std::vector<std::string>& self_dids,
                  const chat::Event& event);

}  // namespace vrelcli
