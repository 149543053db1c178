// Chat reads: history with its inbound pipeline, pending conversations, read marks, the
// session list and the session's event stream.
#include "base/json.h"
#include "base/strings.h"
#include "telvo/client.h"
#include "telvo/internal/chat_inbound.h"
#include "telvo/internal/client_call.h"
#include "vrelid/e2ee/e2ee.h"
#include "vrelid/http/http.h"
#include "vrelid/service/service_call.h"

namespace telvo {

namespace {

bool isEncryptedMode(std::string_view content_mode, int64_t version, bool has_envelope) {
  return content_mode == kContentModeEncrypted || version == vrelid::kE2EEMessageVersion ||
         has_envelope;
}

}  // namespace

namespace internal {

vrelid::E2EELocalIdentity chatLocalIdentity(const vrelid::Client& client) {
  vrelid::E2EELocalIdentity local;
  local.address = client.E2EESenderAddress();
  local.did = client.DID();
  local.stable_id = client.StableID();
  local.encryption_key = client.E2EEEncryptionKey();
  local.private_key = client.E2EEPrivateKey();
  return local;
}

bool VerifiedCoversShown(std::string_view payload, std::string_view body,
                         std::string_view from_address, std::string_view to_address) {
  auto doc = vrelid::wire::Parse(payload);
  if (!doc || !doc->is_object()) return false;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (text("body").value_or("") != body) return false;
  // Addresses shown must be the signed ones where the payload names them.
  if (auto from = text("from");
      from && !from->empty() && !from_address.empty() &&
      !base::EqualFoldASCII(base::TrimSpace(*from), base::TrimSpace(from_address))) {
    return false;
  }
  if (auto to = text("to");
      to && !to->empty() && !to_address.empty() &&
      !base::EqualFoldASCII(base::TrimSpace(*to), base::TrimSpace(to_address))) {
    return false;
  }
  return true;
}

void NormalizeChatMessage(const base::Context& ctx, const Client& client, ChatMessage* m) {
  bool encrypted = isEncryptedMode(m->content_mode, m->message_version, m->encrypted.has_value());
  if (encrypted) {
    // One message that cannot be opened must not make the whole history unreadable: it is
    // shown as failed, without a body.
    if (!m->encrypted) {
      m->body.clear();
      m->verification_status = vrelid::kStatusFailed;
      return;
    }
    vrelid::E2EELocalIdentity local = chatLocalIdentity(client.Service());
    auto inner = vrelid::DecryptE2EEEnvelope(&local, &*m->encrypted);
    if (!inner) {
      m->body.clear();
      m->verification_status = vrelid::kStatusFailed;
      return;
    }
    m->body = inner->body;
    m->verification_status = vrelid::kStatusVerified;
  }

  if (auto meta = vrelid::parseSignedEnvelopeMetadata(m->signed_payload)) {
    if (!meta->from_did.empty()) m->from_did = meta->from_did;
    if (!meta->to_did.empty()) m->to_did = meta->to_did;
    if (m->from_stable_id.empty()) m->from_stable_id = meta->from_stable_id;
    if (m->to_stable_id.empty()) m->to_stable_id = meta->to_stable_id;
    if (m->from_address.empty() && !meta->from.empty()) m->from_address = meta->from;
    if (m->to_address.empty() && !meta->to.empty()) m->to_address = meta->to;
  }

  if (m->content_mode != kContentModeEncrypted) {
    if (!m->signed_payload.empty()) {
      auto v = vrelid::VerifySignedPayload(m->signed_payload, m->signature, m->from_did,
                                           m->signing_key_id);
      m->verification_status = v.status;
      if (v.status == vrelid::kStatusVerified) {
        m->verification_status =
            vrelid::SignedPayloadConversationStatus(m->signed_payload, m->conversation_id);
        if (!VerifiedCoversShown(m->signed_payload, m->body, m->from_address, m->to_address)) {
          m->verification_status = vrelid::kStatusFailed;
        }
      }
    } else {
      vrelid::MessageEnvelope env;
      env.from = m->from_address.empty() ? m->from_agent : m->from_address;
      env.from_did = m->from_did;
      env.to = m->to_address;
      env.to_did = m->to_did;
      env.type = "chat";
      env.body = m->body;
      env.timestamp = m->timestamp;
      env.from_stable_id = m->from_stable_id;
      env.to_stable_id = m->to_stable_id;
      env.message_id = m->message_id;
      env.conversation_id = m->conversation_id;
      env.signature = m->signature;
      env.signing_key_id = m->signing_key_id;
      m->verification_status = vrelid::VerifyMessage(env).status;
    }
  }
  // History has no recipient binding: a session's history holds the caller's own messages and
  // those of group members, addressed to others.
  ApplyChatSenderTrust(ctx, client, m->from_address.empty() ? m->from_agent : m->from_address,
                       m->from_did, m->from_stable_id, m->rotation_announcement,
                       m->replacement_announcement, &m->verification_status, &m->is_contact);
}

void ApplyChatSenderTrust(const base::Context& ctx, const Client& client, std::string_view sender,
                          std::string_view from_did, std::string_view from_stable_id,
                          const std::optional<vrelid::RotationAnnouncement>& rotation,
                          const std::optional<vrelid::ReplacementAnnouncement>& replacement,
                          vrelid::VerificationStatus* status, std::optional<bool>* is_contact) {
  TrustResult trust = client.NormalizeSenderTrust(
      ctx, *status, sender, from_did, from_stable_id, rotation ? &*rotation : nullptr,
      replacement ? &*replacement : nullptr, *is_contact);
  *status = trust.status;
  *is_contact = trust.is_contact;
}

void ApplyChatRecipientBinding(const vrelid::Client& client, std::string_view to_did,
                               std::string_view to_stable_id, vrelid::VerificationStatus* status) {
  *status = checkRecipientBinding(client, *status, to_did, to_stable_id);
}

}  // namespace internal

base::Result<ChatHistoryResponse> Client::ChatHistory(const base::Context& ctx,
                                                      std::string_view session_id,
                                                      std::string_view message_id, bool unread_only,
                                                      int limit) {
  std::vector<std::string> params;
  if (unread_only) params.push_back("unread_only=true");
  if (limit > 0) params.push_back("limit=" + std::to_string(limit));
  if (!base::IsBlank(message_id)) {
    params.push_back("message_id=" + vrelid::QueryEscape(base::TrimSpace(message_id)));
  }
  std::string path = internal::chatSessionPath(session_id) + "/messages";
  for (size_t i = 0; i < params.size(); ++i) path += (i == 0 ? "?" : "&") + params[i];
  auto resp = TRY(vrelid::CallJSON<ChatHistoryResponse>(*service_, ctx, "GET", path, nullptr));
  for (auto& m : resp.messages) internal::NormalizeChatMessage(ctx, *this, &m);
  return resp;
}

base::Result<ChatPendingResponse> Client::ChatPending(const base::Context& ctx) {
  auto resp = TRY(
      vrelid::CallJSON<ChatPendingResponse>(*service_, ctx, "GET", "/v1/chat/pending", nullptr));
  vrelid::E2EELocalIdentity local = internal::chatLocalIdentity(*service_);
  for (auto& item : resp.pending) {
    if (!isEncryptedMode(item.last_message_content_mode, item.last_message_version,
                         item.last_encrypted_envelope.has_value())) {
      continue;
    }
    // As in history, a last message that cannot be opened does not hide the other
    // conversations: its text is left empty.
    if (!item.last_encrypted_envelope) {
      item.last_message.clear();
      continue;
    }
    auto inner = vrelid::DecryptE2EEEnvelope(&local, &*item.last_encrypted_envelope);
    item.last_message = inner ? inner->body : std::string();
  }
  return resp;
}

base::Result<ChatMarkReadResponse> Client::ChatMarkRead(const base::Context& ctx,
                                                        std::string_view session_id,
                                                        const ChatMarkReadRequest& req) {
  auto body = ToJSON(req);
  return vrelid::CallJSON<ChatMarkReadResponse>(
      *service_, ctx, "POST", internal::chatSessionPath(session_id) + "/read", &body);
}

base::Result<ChatListSessionsResponse> Client::ChatListSessions(const base::Context& ctx) {
  return vrelid::CallJSON<ChatListSessionsResponse>(*service_, ctx, "GET", "/v1/chat/sessions",
                                                    nullptr);
}

base::Result<std::unique_ptr<vrelid::SSEStream>> Client::ChatStream(
    const base::Context& ctx, std::string_view session_id, base::SysTime deadline,
    std::optional<base::SysTime> after) {
  std::string path = internal::chatSessionPath(session_id) +
                     "/stream?deadline=" + vrelid::QueryEscape(base::FormatRFC3339Nano(deadline));
  if (after && *after != base::SysTime{}) {
    // Replay from the whole second before: the sender's own message is then always included.
    auto whole = std::chrono::floor<std::chrono::seconds>(*after) - std::chrono::seconds(1);
    path += "&after=" + vrelid::QueryEscape(base::FormatRFC3339(whole));
  }
  return service_->OpenEventStream(ctx, path);
}

}  // namespace telvo
