// The hosted bridge API as a mail transport.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cmd/telvo-a2a-gw/file_config.h"
#include "gateway/mail_bridge.h"
#include "telvo/mail.h"

namespace gwprog {

// Declares a mail transport that reaches mailboxes through the hosted service, and the function
// that works out that service's bridge address. FromConfig builds the transport from a
// configuration, or fails if a required setting is missing; UpdateFromConfig later brings the same
// object up to date, so holders of the shared pointer need not replace it. The sending and reading
// methods all go through doJSON.
base::Result<std::string> TCBridgeURL(const TCConfig& tc);

// The hosted bridge API as a mail transport: the hosted service mails on the route's behalf.
class TCMailTransport : public gateway::MailTransport {
 public:
  static base::Result<std::shared_ptr<TCMailTransport>> FromConfig(const FileConfig& cfg);
  void UpdateFromConfig(const FileConfig& cfg);

  base::Result<telvo::InboxResponse> MailConversation(const base::Context& ctx,
                                                      std::string_view conversation_id,
                                                      int limit) override;
  base::Result<telvo::SendMessageResponse> SendMessage(
      const base::Context& ctx, const telvo::SendMessageRequest& req) override;
  base::Result<telvo::SendMessageResponse> SendMessageByIdentity(
      const base::Context& ctx, const telvo::SendMessageRequest& req) override;
  base::Result<telvo::InboxResponse> MailConversationForRoute(const base::Context& ctx,
                                                              std::string_view route_id,
                                                              std::string_view target_address,
                                                              std::string_view conversation_id,
                                                              int limit) override;
  // The bridge API's messages need not name their sender.
  bool ReportsSender() const override { return false; }

 private:
  // A null `body` sends no content. The two sent_for values become request headers when not empty;
  // only sends supply them.
  base::Result<std::string> doJSON(const base::Context& ctx, std::string_view method,
                                   const std::string& path, const std::string* body,
                                   const std::string& sent_for = {},
                                   const std::string& sent_for_network = {});
  // Guards the four fields below: shared for requests copying them, exclusive for
  // UpdateFromConfig.
  std::shared_mutex mu_;
  std::string bridge_url_, gateway_id_, bearer_token_;
  // Trimmed mail address to route id, rebuilt as a whole on each update.
  std::map<std::string, std::string> route_by_address_;
};

}  // namespace gwprog
