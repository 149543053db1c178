// Helpers of the client's own source files: reading a chat target list and the role_name
// query value. Include from telvo/*.cpp only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace telvo {

// A chat target list split into aliases, DIDs and addresses, each in input order.
struct ClassifiedChatTargets {
  std::vector<std::string> aliases;
  std::vector<std::string> dids;
  std::vector<std::string> addresses;
};
ClassifiedChatTargets classifyE2EEChatTargets(std::string_view targets);

// The role_name query value: the trimmed role name, else the trimmed role; "role_name and role
// must match when both are provided" when both are set and differ.
base::Result<std::string> resolveRoleNameParam(std::string_view role_name, std::string_view role);

}  // namespace telvo
