// The mail transport of a workspace identity the gateway borrows.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "gateway/mail_bridge.h"

namespace gwprog {

// Resolves an agent address as the transport does before it mails there.
using AddressResolver =
    std::function<base::Result<void>(const base::Context& ctx, std::string_view address)>;

struct WorkspaceTransport {
  std::shared_ptr<gateway::MailTransport> transport;
  std::string gateway_identity;
  AddressResolver resolve;
  std::string service_url;  // the coordination service the mail goes through
};
base::Result<WorkspaceTransport> WorkspaceMailClient(std::string_view workspace_dir,
                                                     std::string_view team_id,
                                                     std::string_view registry_url,
                                                     std::string_view gateway_identity);

}  // namespace gwprog
