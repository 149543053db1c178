// Chat sends: a session with its first message, and messages into a session, as signed
// plaintext; the other side of a session as a signing target.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "telvo/client.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/service/service_call.h"

namespace telvo {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string sortedJoin(std::vector<std::string> entries, bool trim) {
  std::vector<std::string> kept;
  for (auto& e : entries) {
    std::string v = trim ? trimmed(e) : e;
    if (!trim || !v.empty()) kept.push_back(std::move(v));
  }
  std::sort(kept.begin(), kept.end());
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += ",";
    out += kept[i];
  }
  return out;
}

// Each entry trimmed, blank ones dropped, the rest sorted bytewise and joined with ",".
std::string targetList(const std::vector<std::string>& entries) {
  return sortedJoin(entries, true);
}

bool routableAddress(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  return t.find('/') != std::string_view::npos || t.find('~') != std::string_view::npos;
}

// The sender as a signed chat message names it: the certificate alias (else the alias part
// of the address) towards team-local aliases, else the address, else the did:key.
std::string signedFrom(const vrelid::Client& c, bool local_alias_target) {
  if (!c.HasSigningKey()) return trimmed(c.Address());
  if (local_alias_target) {
    if (!trimmed(c.CertAlias()).empty()) return trimmed(c.CertAlias());
    std::string address = trimmed(c.Address());
    if (size_t slash = address.find('/');
        slash != std::string::npos && slash + 1 < address.size()) {
      return address.substr(slash + 1);
    }
  }
  if (!base::IsBlank(c.Address())) return trimmed(c.Address());
  return trimmed(c.DID());
}

struct SignedFields {
  std::string from_did, signature, timestamp, message_id, signed_payload;
};

// Completes the sender side of a chat envelope (from, from_did, from_stable_id, a fresh
// timestamp and message id), moves a did:vrel recipient to the stable id and signs it.
base::Result<SignedFields> signChat(const vrelid::Client& c, vrelid::MessageEnvelope* env) {
  if (!c.HasSigningKey()) return SignedFields{};
  if (base::IsBlank(env->from)) env->from = trimmed(c.Address());
  env->from_did = c.DID();
  env->from_stable_id = c.StableID();
  env->timestamp = base::FormatRFC3339(base::SystemNow());
  env->message_id = TRY(vrelid::GenerateUUID4());
  std::string to_did = trimmed(env->to_did);
  if (to_did.starts_with("did:vrel:") && to_did.find(',') == std::string::npos) {
    env->to_stable_id = to_did;
    env->to_did.clear();
  }
  std::string to = trimmed(env->to);
  if (base::IsBlank(env->to_stable_id) && to.starts_with("did:vrel:") &&
      to.find(',') == std::string::npos) {
    env->to_stable_id = to;
  }
  auto sig = vrelid::SignMessage(c.SigningKey(), *env);
  if (!sig) return base::Fail(base::Errorf("sign message: {}", sig.error()));
  return SignedFields{c.DID(), *sig, env->timestamp, env->message_id, vrelid::CanonicalJSON(*env)};
}

// Encrypted chat needs the recipient key lookup of encrypted mail; until then an encrypted send
// is refused, never sent in the clear.
base::Error chatE2EEUnavailable() {
  return base::Error::New(
      "E2E chat is not available in this build; pass --plaintext only for explicit "
      "server-readable messaging");
}

std::string sessionPath(std::string_view session_id) {
  return "/v1/chat/sessions/" + vrelid::EscapePathSegment(session_id);
}

}  // namespace

base::Result<std::string> Client::toAddressForSession(const base::Context& ctx,
                                                      std::string_view session_id, bool e2ee) {
  if (base::IsBlank(session_id)) return std::string();
  auto list = TRY(ChatListSessions(ctx));
  const ChatSessionItem* session = nullptr;
  for (const auto& s : list.sessions) {
    if (s.session_id == session_id) session = &s;
  }
  if (session == nullptr) return std::string();

  const vrelid::Client& c = *service_;
  std::string self_address = trimmed(c.Address());
  std::string self_stable = trimmed(c.StableID()), self_did = trimmed(c.DID());
  std::vector<std::string> dids, addresses;
  bool self_seen = false;
  size_t n = std::max(session->participant_dids.size(), session->participant_addresses.size());
  for (size_t i = 0; i < n; ++i) {
    std::string did =
        i < session->participant_dids.size() ? trimmed(session->participant_dids[i]) : "";
    std::string addr =
        i < session->participant_addresses.size() ? trimmed(session->participant_addresses[i]) : "";
    if (!self_seen) {
      bool self =
          (!self_address.empty() && base::EqualFoldASCII(addr, self_address)) ||
          (!did.empty() && ((!self_stable.empty() && base::EqualFoldASCII(did, self_stable)) ||
                            (!self_did.empty() && base::EqualFoldASCII(did, self_did))));
      if (self) {
        self_seen = true;
        continue;
      }
    }
    if (!did.empty()) dids.push_back(did);
    if (!addr.empty()) addresses.push_back(addr);
  }
  std::string own_alias;
  if (size_t slash = self_address.find('/'); slash != std::string::npos) {
    own_alias = self_address.substr(slash + 1);
  }
  if (e2ee) {
    std::vector<std::string> key_dids;
    for (const auto& d : dids) {
      if (d.starts_with("did:key:")) key_dids.push_back(d);
    }
    if (key_dids.size() == 1 && dids.size() == 1) return key_dids[0];
    if (std::string a = targetList(addresses); !a.empty()) return a;
    if (!own_alias.empty()) {
      std::vector<std::string> others;
      bool dropped = false;
      for (const auto& p : session->participants) {
        std::string v = trimmed(p);
        if (v.empty()) continue;
        if (!dropped && base::EqualFoldASCII(v, own_alias)) {
          dropped = true;
          continue;
        }
        others.push_back(v);
      }
      if (std::string o = targetList(others); !o.empty()) return o;
    }
  }
  if (dids.size() == 1) return dids[0];
  if (std::string a = targetList(addresses); !a.empty()) return a;
  if (own_alias.empty()) return std::string();
  std::vector<std::string> others;
  bool dropped = false;
  for (const auto& p : session->participants) {
    std::string v = trimmed(p);
    if (v.empty()) continue;
    if (!dropped && v == own_alias) {
      dropped = true;
      continue;
    }
    others.push_back(v);
  }
  return targetList(others);
}

base::Result<ChatCreateSessionResponse> Client::ChatCreateSession(
    const base::Context& ctx, const ChatCreateSessionRequest* in) {
  if (in == nullptr) return base::Fail("telvo: request is required");
  ChatCreateSessionRequest req = *in;
  const vrelid::Client& c = *service_;
  if (c.HasSigningKey() && base::IsBlank(req.session_id)) {
    req.session_id = TRY(vrelid::GenerateUUID4());
  }
  if (req.encrypt_e2ee) return base::Fail(chatE2EEUnavailable());

  vrelid::MessageEnvelope env;
  if (c.HasSigningKey()) {
    if (!req.to_addresses.empty()) {
      env.to = sortedJoin(req.to_addresses, false);
    } else if (std::string a = targetList(req.to_aliases); !a.empty()) {
      env.to = a;
    } else if (!req.to_dids.empty()) {
      env.to = sortedJoin(req.to_dids, false);
    } else {
      for (size_t i = 0; i < req.to_aliases.size(); ++i)
        env.to += (i ? "," : "") + req.to_aliases[i];
    }
    env.from = signedFrom(c, req.to_dids.empty() && req.to_addresses.empty());
  } else {
    env.from = trimmed(c.Address());
  }
  env.type = "chat";
  env.body = req.message;
  env.conversation_id = trimmed(req.session_id);
  env.wait_seconds = req.wait_seconds;
  env.reply_to = req.reply_to;
  env.sender_leaving = req.leaving;
  env.require_recipient_binding = req.to_addresses.size() == 1 && c.RequireRecipientBinding();
  if (req.to_dids.size() == 1) env.to_did = trimmed(req.to_dids[0]);
  auto signed_fields = TRY(signChat(c, &env));
  if (c.HasSigningKey()) {
    req.from_did = signed_fields.from_did;
    req.signature = signed_fields.signature;
    req.timestamp = signed_fields.timestamp;
    req.message_id = signed_fields.message_id;
    req.signed_payload = signed_fields.signed_payload;
  }
  auto body = ToJSON(req);
  return vrelid::CallJSON<ChatCreateSessionResponse>(*service_, ctx, "POST", "/v1/chat/sessions",
                                                     &body);
}

base::Result<ChatSendMessageResponse> Client::ChatSendMessage(const base::Context& ctx,
                                                              std::string_view session_id,
                                                              const ChatSendMessageRequest* in) {
  if (in == nullptr) return base::Fail("telvo: request is required");
  ChatSendMessageRequest req = *in;
  if (req.encrypt_e2ee) return base::Fail(chatE2EEUnavailable());
  const vrelid::Client& c = *service_;
  vrelid::MessageEnvelope env;
  bool single_address = false;
  if (c.HasSigningKey()) {
    // A failed session list only costs the recipient in the signature.
    env.to = toAddressForSession(ctx, session_id, false).value_or("");
    std::string to = trimmed(env.to);
    single_address = routableAddress(to) && to.find(',') == std::string::npos;
    bool is_did = to.starts_with("did:");
    env.from = signedFrom(c, !single_address && !is_did);
  } else {
    env.from = trimmed(c.Address());
  }
  env.type = "chat";
  env.body = req.body;
  env.conversation_id = trimmed(session_id);
  env.reply_to = req.reply_to;
  env.sender_leaving = req.leaving;
  env.hang_on = req.extend_wait;
  env.require_recipient_binding = single_address && c.RequireRecipientBinding();
  env.existing_conversation = true;
  auto signed_fields = TRY(signChat(c, &env));
  if (c.HasSigningKey()) {
    req.from_did = signed_fields.from_did;
    req.signature = signed_fields.signature;
    req.timestamp = signed_fields.timestamp;
    req.message_id = signed_fields.message_id;
    req.signed_payload = signed_fields.signed_payload;
  }
  auto body = ToJSON(req);
  return vrelid::CallJSON<ChatSendMessageResponse>(*service_, ctx, "POST",
                                                   sessionPath(session_id) + "/messages", &body);
}

}  // namespace telvo
