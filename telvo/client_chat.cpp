// Chat reads: history with its inbound pipeline, pending conversations, read marks, the
// session list and the session's event stream.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "telvo/client.h"
#include "telvo/inbound.h"
#include "telvo/internal/chat_inbound.h"
#include "telvo/internal/client_call.h"
#include "telvo/internal/listing_page.h"
#include "telvo/internal/pages.h"
#include "vrelid/e2ee/e2ee.h"
#include "vrelid/e2ee/e2ee_envelope.h"
#include "vrelid/http/http.h"
#include "vrelid/service/service_call.h"

namespace telvo {

vrelid::E2EELocalIdentity InboundLocalIdentity(const vrelid::Client& client) {
  vrelid::E2EELocalIdentity local;
  local.address = client.E2EESenderAddress();
  local.did = client.DID();
  local.stable_id = client.StableID();
  local.encryption_key = client.E2EEEncryptionKey();
  local.private_key = client.E2EEPrivateKey();
  local.previous_keys = client.PreviousE2EEKeys();
  local.own_key_ids = client.OwnE2EEKeyIDs();
  return local;
}

namespace {

// `?cursor=..&limit=..` (and the filter's members) with the members that are set.
std::string pageQuery(std::string_view cursor, int limit, const ChatSessionFilter& filter = {}) {
  vrelid::QueryBuilder q;
  q.Add("cursor", cursor);
  if (limit > 0) q.Add("limit", std::to_string(limit));
  q.Add("session_id", base::TrimSpace(filter.session_id));
  q.Add("participant", base::TrimSpace(filter.participant));
  return q.Encode();
}

template <typename T>
void appendAll(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

std::vector<std::string> HeldE2EEKeyIDs(const vrelid::E2EELocalIdentity& local) {
  std::vector<std::string> held;
  if (!local.private_key.empty() && local.encryption_key &&
      !base::IsBlank(local.encryption_key->encryption_key_id)) {
    held.push_back(base::Trimmed(local.encryption_key->encryption_key_id));
  }
  for (const auto& k : local.previous_keys) {
    if (!k.private_key.empty() && !base::IsBlank(k.key_id)) held.push_back(base::Trimmed(k.key_id));
  }
  return held;
}

namespace internal {

void NormalizeChatMessage(const base::Context& ctx, const Client& client, ChatMessage* m,
                          std::string_view session_id) {
  // One that could not be decoded is failed already, with its reason; there is nothing to check.
  if (m->undecodable) {
    m->verification_local = false;
    m->key_missing_here = false;
    return;
  }
  vrelid::E2EELocalIdentity local = InboundLocalIdentity(client.Service());
  InboundView view;
  view.type = "chat";
  view.envelope = m;
  view.from_name = m->from_agent;
  view.body = &m->body;
  view.timestamp = m->timestamp;
  view.message_id = m->message_id;
  view.conversation_id = m->conversation_id;
  view.session_id = session_id;
  std::string reason;
  view.failure_reason = &reason;
  InboundPolicy policy;
  policy.local = &local;
  // History has no recipient binding: a session's history holds the caller's own messages and
  // those of group members, addressed to others.
  policy.recipient_binding = false;
  // One message that cannot be opened must not make the whole history unreadable: it is shown
  // as failed, without a body, and with the reason.
  auto checked = CheckInbound(ctx, &client, view, policy);
  // A sender that could not be checked for want of an answer from its registry is a local
  // condition too: it clears once the registry answers.
  m->verification_local = !m->sender_unchecked_at.empty();
  m->verification_error = std::move(reason);
  m->key_missing_here = false;
  if (!checked) {
    m->verification_error = "cannot decrypt the message: " + checked.error().Message();
    // Checked as mail is: only an envelope its sender signed, sealed for a key of this identity
    // that is not here now, may open later. One malformed, signed by someone else or sealed for
    // keys this identity never had is a fault of the message, shown once as what it is.
    m->verification_local = false;
    m->key_missing_here = m->encrypted && SealedForKeyNotHeld(local, *m->encrypted);
  }
}

bool SealedForKeyNotHeld(const vrelid::E2EELocalIdentity& local,
                         const vrelid::E2EEMessageEnvelope& envelope) {
  if (!vrelid::VerifyE2EEMessageEnvelopeSignature(&envelope)) return false;
  std::vector<std::string> held = HeldE2EEKeyIDs(local);
  // Whoever signs an envelope chooses the key id it names: only one this identity records as
  // its own may come back. A key id it never had can never open, and is the message's fault.
  auto own = [&](const std::string& id) {
    if (local.encryption_key && base::TrimSpace(local.encryption_key->encryption_key_id) == id) {
      return true;
    }
    for (const auto& k : local.previous_keys) {
      if (base::TrimSpace(k.key_id) == id) return true;
    }
    return std::any_of(local.own_key_ids.begin(), local.own_key_ids.end(),
                       [&](const std::string& o) { return base::TrimSpace(o) == id; });
  };
  std::string stable_id = base::Trimmed(local.stable_id);
  if (local.encryption_key && local.encryption_key->identity_stable_id &&
      !base::IsBlank(*local.encryption_key->identity_stable_id)) {
    stable_id = base::Trimmed(*local.encryption_key->identity_stable_id);
  }
  auto mine = [](std::string_view wrap_value, std::string_view own) {
    std::string_view w = base::TrimSpace(wrap_value);
    return !w.empty() && w == base::TrimSpace(own);
  };
  for (const auto& w : envelope.key_wraps) {
    if (!mine(w.recipient_did, local.did) && !mine(w.recipient_stable_id, stable_id)) continue;
    std::string id = base::Trimmed(w.recipient_encryption_key_id);
    if (!id.empty() && std::find(held.begin(), held.end(), id) == held.end() && own(id)) {
      return true;
    }
  }
  return false;
}

}  // namespace internal

base::Result<ChatHistoryResponse> Client::ChatHistory(const base::Context& ctx,
                                                      std::string_view session_id,
                                                      std::string_view message_id, bool unread_only,
                                                      int limit) {
  return ChatHistoryPage(ctx, session_id, message_id, unread_only, limit, "");
}

base::Result<ChatHistoryResponse> Client::ChatHistoryPage(const base::Context& ctx,
                                                          std::string_view session_id,
                                                          std::string_view message_id,
                                                          bool unread_only, int limit,
                                                          std::string_view cursor) {
  std::vector<std::string> params;
  if (unread_only) params.push_back("unread_only=true");
  if (limit > 0) params.push_back("limit=" + std::to_string(limit));
  if (!base::IsBlank(message_id)) {
    params.push_back("message_id=" + vrelid::QueryEscape(base::TrimSpace(message_id)));
  }
  if (!cursor.empty()) params.push_back("cursor=" + vrelid::QueryEscape(cursor));
  std::string path = internal::chatSessionPath(session_id) + "/messages";
  for (size_t i = 0; i < params.size(); ++i) path += (i == 0 ? "?" : "&") + params[i];
  // Each message parsed on its own: one too deep or unreadable is that message's failure.
  auto page = TRY(internal::GetListingPage(*service_, ctx, path, "messages"));
  ChatHistoryResponse resp;
  TRY(FromListingPage(page, &resp));
  for (auto& m : resp.messages) internal::NormalizeChatMessage(ctx, *this, &m, session_id);
  return resp;
}

base::Result<ChatPendingResponse> Client::ChatPending(const base::Context& ctx,
                                                      const ChatSessionFilter& filter) {
  return internal::AllPages<ChatPendingResponse>(
      [&](const std::string& cursor) { return ChatPendingPage(ctx, cursor, 0, filter); },
      [](ChatPendingResponse& all, ChatPendingResponse& page) {
        appendAll(all.pending, page.pending);
        all.messages_waiting = page.messages_waiting;  // the count as of the newest page
      });
}

base::Result<ChatPendingResponse> Client::ChatPendingPage(const base::Context& ctx,
                                                          std::string_view cursor, int limit,
                                                          const ChatSessionFilter& filter) {
  auto page = TRY(internal::GetListingPage(
      *service_, ctx, "/v1/chat/pending" + pageQuery(cursor, limit, filter), "pending"));
  ChatPendingResponse resp;
  TRY(FromListingPage(page, &resp));
  vrelid::E2EELocalIdentity local = InboundLocalIdentity(*service_);
  for (auto& item : resp.pending) {
    if (!item.undecodable_reason.empty()) continue;  // failed already, with its reason
    if (!IsEncryptedInbound(item.last_message_content_mode, item.last_message_version,
                            item.last_encrypted_envelope.has_value())) {
      continue;
    }
    // As in history, a last message that cannot be opened does not hide the other
    // conversations: its text is left empty and it is marked failed, as mail is.
    auto inner = item.last_encrypted_envelope
                     ? vrelid::DecryptE2EEEnvelope(&local, &*item.last_encrypted_envelope)
                     : base::Result<vrelid::E2EEInnerPayload>(base::Fail("no envelope"));
    item.last_message = inner ? inner->body : std::string();
    if (!inner) item.last_message_status = vrelid::kStatusFailed;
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

base::Result<ChatListSessionsResponse> Client::ChatListSessions(const base::Context& ctx,
                                                                const ChatSessionFilter& filter) {
  return internal::AllPages<ChatListSessionsResponse>(
      [&](const std::string& cursor) { return ChatListSessionsPage(ctx, cursor, 0, filter); },
      [](ChatListSessionsResponse& all, ChatListSessionsResponse& page) {
        appendAll(all.sessions, page.sessions);
      });
}

base::Result<ChatListSessionsResponse> Client::ChatListSessionsPage(
    const base::Context& ctx, std::string_view cursor, int limit, const ChatSessionFilter& filter) {
  return vrelid::CallJSON<ChatListSessionsResponse>(
      *service_, ctx, "GET", "/v1/chat/sessions" + pageQuery(cursor, limit, filter), nullptr);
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
