// The bridge's mail transport over the coordination service client of a team member (the
// workspace identity the gateway borrows).
#pragma once

#include <atomic>
#include <memory>

#include "gateway/mail_bridge.h"
#include "telvo/client.h"

namespace gateway {

// Sends with the client's SendMessage / SendMessageByIdentity and reads conversations with
// MailConversation. ReadConversation asks the service only for the messages after the newest one
// read (the `after` query of the conversation read) and decrypts and verifies only messages the
// bridge has not handled yet; a service that refuses the query is read as a whole from then on.
class ServiceMailTransport : public MailTransport {
 public:
  explicit ServiceMailTransport(telvo::Client client) : client_(std::move(client)) {}

  base::Result<telvo::InboxResponse> MailConversation(const base::Context& ctx,
                                                      std::string_view conversation_id,
                                                      int limit) override;
  base::Result<telvo::SendMessageResponse> SendMessage(
      const base::Context& ctx, const telvo::SendMessageRequest& req) override;
  base::Result<telvo::SendMessageResponse> SendMessageByIdentity(
      const base::Context& ctx, const telvo::SendMessageRequest& req) override;
  base::Result<telvo::InboxResponse> ReadConversation(const base::Context& ctx,
                                                      const ConversationRead& read) override;

 private:
  telvo::Client client_;
  std::atomic<bool> after_refused_{false};
};

// The path of a conversation read: the id as one path segment, then limit (when above 0) and
// after (when not blank).
std::string ConversationReadPath(std::string_view conversation_id, int limit,
                                 std::string_view after_message_id);

}  // namespace gateway
