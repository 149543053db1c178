// The "messaging" category: can this identity sign messages (two dry-runs that sign and verify a
// fixed envelope in memory), and, online, can it read its inbox, chats and contacts. Nothing is
// sent and no key material, signature or envelope reaches the report.
#include <chrono>
#include <variant>

#include "base/fs.h"
#include "base/strings.h"
#include "diagnostics/runner.h"
#include "diagnostics/state.h"
#include "telvo/client.h"
#include "vrelconfig/layout.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/identity/message_signature.h"

namespace diagnostics {

namespace {

using nlohmann::json;

struct DoctorMessagingState {
  DoctorTelvoState telvo;
  std::string did;
  std::string stable_id;
  std::string address;
  std::string signing_key;
  std::string signing_key_did;
  std::optional<base::Error> signing_key_err;
};

DoctorMessagingState collectMessagingState(const std::string& wd) {
  DoctorMessagingState st;
  st.telvo = CollectDoctorTelvoState(wd);
  DoctorIdentityState id = CollectDoctorIdentityState(wd);
  st.did = base::Trimmed(id.did);
  st.stable_id = base::Trimmed(id.stable_id);
  st.address = base::Trimmed(id.address);
  if (!st.telvo.signing_key.empty()) {
    st.signing_key = st.telvo.signing_key;
    st.signing_key_did = st.telvo.signing_key_did;
  } else {
    st.signing_key = id.signing_key;
    st.signing_key_did = id.signing_key_did;
    st.signing_key_err = id.signing_key_err;
    if (st.signing_key.empty() && !st.signing_key_err)
      st.signing_key_err = st.telvo.signing_key_err;
  }
  return st;
}

const std::vector<std::string>& serverIDs() {
  static const std::vector<std::string> kIDs = {
      "messaging.server.inbox_read", "messaging.server.chat_pending_read",
      "messaging.server.chat_sessions_read", "messaging.server.contacts_read",
      "messaging.server.policy_read"};
  return kIDs;
}

std::string didUnderTest(const DoctorMessagingState& st) {
  return st.did.empty() ? st.signing_key_did : st.did;
}

void addSignatureCheck(DoctorRunner& r, const char* id, const char* type,
                       const DoctorMessagingState& st, const std::string& did) {
  auto target = TypedTarget("did", did);
  vrelid::MessageEnvelope env;
  env.from = st.address;
  env.from_did = did;
  env.to = st.address;
  env.type = type;
  env.subject = std::string_view(type) == "mail" ? "doctor" : "";
  env.body = "doctor-check";
  env.timestamp = "2026-04-18T00:00:00Z";
  env.from_stable_id = st.stable_id;
  env.message_id = "doctor-dry-run";
  env.signing_key_id = did;
  DoctorCheck c;
  auto sig = vrelid::SignMessage(st.signing_key, env);
  if (!sig) {
    c = TelvoCheck(id, kStatusFail, "Local messaging signature dry-run failed.",
                   "Repair local signing key state before using messaging.",
                   {{"reason", "sign_failed"}, {"type", type}});
  } else {
    env.signature = *sig;
    vrelid::VerifyResult v = vrelid::VerifyMessage(env);
    if (v.error || v.status != vrelid::kStatusVerified) {
      c = TelvoCheck(
          id, kStatusFail, "Local messaging signature dry-run did not verify.",
          "Repair local signing key state before using messaging.",
          {{"reason", "verify_failed"}, {"type", type}, {"verification_status", v.status}});
    } else {
      c = TelvoCheck(id, kStatusOK,
                     "Local messaging signature dry-run signs and verifies in memory.", "",
                     {{"type", type}, {"did_key", did}, {"secret_values_emitted", false}});
    }
  }
  c.target = target;
  r.Add(std::move(c));
}

void addLocalSignatureChecks(DoctorRunner& r, const DoctorMessagingState& st) {
  const char* kMail = "messaging.local.mail_signature_dry_run";
  const char* kChat = "messaging.local.chat_signature_dry_run";
  if (st.signing_key.empty()) {
    std::string reason = SafeLocalKeyError(st.signing_key_err ? &*st.signing_key_err : nullptr);
    std::string_view status = kStatusFail;
    if (st.telvo.HasNoWorkspaceContext()) {
      status = kStatusInfo;
      reason = "no_workspace_context";
    }
    std::string key_path = vrelconfig::WorktreeSigningKeyPath(r.WorkingDir());
    for (auto [id, msg] :
         {std::pair{kMail, "Mail signature dry-run requires a local signing key."},
          std::pair{kChat, "Chat signature dry-run requires a local signing key."}}) {
      DoctorCheck c =
          TelvoCheck(id, status, msg,
                     "Restore " + vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName) +
                         " before using signed messaging.",
                     {{"reason", reason}});
      c.target = LocalPathTarget(key_path);
      r.Add(std::move(c));
    }
    return;
  }
  std::string did = didUnderTest(st);
  if (did != st.signing_key_did) {
    for (auto [id, msg] :
         {std::pair{kMail, "Mail signature dry-run is blocked by local DID/signing-key mismatch."},
          std::pair{kChat,
                    "Chat signature dry-run is blocked by local DID/signing-key mismatch."}}) {
      DoctorCheck c = TelvoCheck(id, kStatusBlocked, msg,
                                 "Resolve identity.local.signing_key_matches_did first.",
                                 {{"prerequisite", "identity.local.signing_key_matches_did"}});
      c.target = TypedTarget("did", did);
      r.Add(std::move(c));
    }
    return;
  }
  addSignatureCheck(r, kMail, "mail", st, did);
  addSignatureCheck(r, kChat, "chat", st, did);
}

std::variant<std::shared_ptr<telvo::Client>, std::string> messagingClient(
    const DoctorMessagingState& st) {
  if (st.telvo.workspace_err || !st.telvo.workspace)
    return std::string("local.workspace_yaml.parse");
  if (base::IsBlank(st.telvo.base_url) || st.telvo.url_err) {
    return std::string("server.telvo_url.configured");
  }
  if (st.signing_key.empty()) return std::string("local.signing_key.parse");
  auto service =
      vrelid::Client::NewWithIdentity(st.telvo.base_url, st.signing_key, didUnderTest(st));
  if (!service) return std::string("messaging.local.mail_signature_dry_run");
  auto client = std::make_shared<telvo::Client>(*service);
  (*client)->SetAddress(st.address);
  if (!st.stable_id.empty()) {
    (*client)->SetStableID(st.stable_id);
    (*client)->SetRequireRecipientBindingForDirectAddresses(true);
  }
  return client;
}

constexpr int kChatRowsRead = 100;

void addOnlineChecks(DoctorRunner& r, telvo::Client& client) {
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  const std::string retry =
      "Retry with the current identity credentials or repair local signing key state.";
  if (auto inbox = client.Inbox(ctx, false, 1, ""); inbox) {
    r.Add(TelvoCheck("messaging.server.inbox_read", kStatusOK,
                     "Inbox can be read under current identity credentials.", "",
                     {{"message_count", static_cast<int64_t>(inbox->messages.size())}}));
  } else {
    r.AddTelvoHTTPErrorCheck("messaging.server.inbox_read", inbox.error(),
                             "Inbox read failed under current identity credentials.", retry);
  }
  // One page of each chat listing: others can fill them, and readability is what is checked.
  if (auto pending = client.ChatPendingPage(ctx, "", kChatRowsRead); pending) {
    r.Add(TelvoCheck("messaging.server.chat_pending_read", kStatusOK,
                     "Pending chat state can be read under current identity credentials.", "",
                     {{"pending_count", static_cast<int64_t>(pending->pending.size())},
                      {"pending_more", pending->has_more},
                      {"messages_waiting", pending->messages_waiting}}));
  } else {
    r.AddTelvoHTTPErrorCheck("messaging.server.chat_pending_read", pending.error(),
                             "Chat pending read failed under current identity credentials.", retry);
  }
  if (auto sessions = client.ChatListSessionsPage(ctx, "", kChatRowsRead); sessions) {
    r.Add(TelvoCheck("messaging.server.chat_sessions_read", kStatusOK,
                     "Chat sessions can be read under current identity credentials.", "",
                     {{"session_count", static_cast<int64_t>(sessions->sessions.size())},
                      {"sessions_more", sessions->has_more}}));
  } else {
    r.AddTelvoHTTPErrorCheck("messaging.server.chat_sessions_read", sessions.error(),
                             "Chat sessions read failed under current identity credentials.",
                             retry);
  }
  json contacts;
  auto got = client->Get(ctx, "/v1/contacts", &contacts);
  if (got && contacts.is_object()) {
    int64_t count = 0;
    if (auto it = contacts.find("contacts"); it != contacts.end() && it->is_array()) {
      count = static_cast<int64_t>(it->size());
    }
    r.Add(TelvoCheck("messaging.server.contacts_read", kStatusOK,
                     "Messaging contacts can be read under current identity credentials.", "",
                     {{"contact_count", count}}));
  } else {
    base::Error err = got ? base::Error::New("decode contacts: not a JSON object") : got.error();
    r.AddTelvoHTTPErrorCheck("messaging.server.contacts_read", err,
                             "Contacts read failed under current identity credentials.", retry);
  }
  r.Add(TelvoCheck("messaging.server.policy_read", kStatusUnknown,
                   "Messaging policy readability was not probed because no safe read-only policy "
                   "endpoint is available.",
                   "Add a dedicated read-only policy endpoint before making this check "
                   "authoritative.",
                   {{"reason", "no_read_endpoint"}}));
}

}  // namespace

void DoctorRunner::RunMessagingDoctorChecks() {
  DoctorMessagingState st = collectMessagingState(WorkingDir());
  addLocalSignatureChecks(*this, st);
  if (st.telvo.HasNoWorkspaceContext()) {
    AddNoContextTelvoChecks(serverIDs());
    return;
  }
  if (Mode() == kModeOnline) {
    auto client = messagingClient(st);
    if (auto* prereq = std::get_if<std::string>(&client)) {
      AddBlockedTelvoChecks(serverIDs(), *prereq);
      return;
    }
    addOnlineChecks(*this, *std::get<std::shared_ptr<telvo::Client>>(client));
    return;
  }
  AddSkippedTelvoChecks(serverIDs(), Mode() == kModeOffline ? "offline_mode" : "auto_mode");
}

}  // namespace diagnostics
