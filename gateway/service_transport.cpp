#include "gateway/service_transport.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "telvo/sender_trust.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/service/service_call.h"

namespace gateway {

std::string ConversationReadPath(std::string_view conversation_id, int limit,
                                 std::string_view after_message_id) {
  std::string path =
      "/v1/messages/conversations/" + vrelid::EscapePathSegment(base::TrimSpace(conversation_id));
  char sep = '?';
  if (limit > 0) {
    path += sep;
    path += "limit=";
    path += std::to_string(limit);
    sep = '&';
  }
  std::string_view after = base::TrimSpace(after_message_id);
  if (!after.empty()) {
    path += sep;
    path += "after=";
    path += vrelid::QueryEscape(after);
  }
  return path;
}

base::Result<telvo::InboxResponse> ServiceMailTransport::MailConversation(
    const base::Context& ctx, std::string_view conversation_id, int limit) {
  return client_.MailConversation(ctx, conversation_id, limit);
}

base::Result<telvo::SendMessageResponse> ServiceMailTransport::SendMessage(
    const base::Context& ctx, const telvo::SendMessageRequest& req) {
  return client_.SendMessage(ctx, &req);
}

base::Result<telvo::SendMessageResponse> ServiceMailTransport::SendMessageByIdentity(
    const base::Context& ctx, const telvo::SendMessageRequest& req) {
  return client_.SendMessageByIdentity(ctx, &req);
}

base::Result<telvo::InboxResponse> ServiceMailTransport::ReadConversation(
    const base::Context& ctx, const ConversationRead& read) {
  if (base::IsBlank(read.conversation_id)) {
    return base::Fail("telvo: conversation_id is required");
  }
  std::string after = after_refused_.load() ? std::string() : read.after_message_id;
  auto resp = vrelid::CallJSON<telvo::InboxResponse>(
      client_.Service(), ctx, "GET", ConversationReadPath(read.conversation_id, read.limit, after),
      nullptr);
  if (!resp && !after.empty()) {
    // A service without the query may refuse it; then every read takes the whole window and the
    // seen set alone keeps old messages out.
    if (auto* api = resp.error().As<vrelid::APIError>();
        api != nullptr && (api->status_code == 400 || api->status_code == 422)) {
      after_refused_.store(true);
      resp = vrelid::CallJSON<telvo::InboxResponse>(
          client_.Service(), ctx, "GET", ConversationReadPath(read.conversation_id, read.limit, ""),
          nullptr);
    }
  }
  if (!resp) return base::Fail(resp.error());
  // Decryption and signature checks cost far more than the read: they run once per message.
  if (read.seen) {
    std::erase_if(resp->messages,
                  [&](const telvo::InboxMessage& m) { return read.seen(m.message_id); });
  }
  // Most reads of a waiting task find nothing new: they leave the pin file alone (its lock and
  // its re-read are the dearest part of an empty read).
  if (resp->messages.empty()) return resp;
  telvo::PinBatch pins(client_.Service());
  for (auto& m : resp->messages) client_.NormalizeInboxMessage(ctx, &m);
  return resp;
}

}  // namespace gateway
