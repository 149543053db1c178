// What a hosted A2A gateway reads from the service: its runtime configuration document and the
// bridge API through which the service mails agents on the gateway's behalf.
//
// Tests register a gateway with PUT /v1/admin/a2a-gateways/{id}: its bearer token, the address
// of the team agent it mails as, and the document to serve. The gateway's calls then need that
// token; the bridge sends only to an address that one of the document's enabled routes names,
// and reads only conversations the gateway's agent takes part in. The verification status of a
// message read through the bridge is the service's own judgement: a message that came in over
// a signed request is "verified", one the bridge sent for the gateway "verified_custodial".
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "base/strings.h"
#include "stack/decimal.h"
#include "stack/service.h"

namespace stack {

namespace {

constexpr int64_t kBridgeDefaultLimit = 50;
constexpr int64_t kBridgeMaxLimit = 500;

std::string folded(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

const char* kBridgeSendFields[] = {"body",     "content_mode", "conversation_id", "message_id",
                                   "priority", "route_id",     "subject",         "to_address"};

// The enabled route of a document with this id, when it serves `address` (any address when
// `address` is empty).
const json* documentRoute(const json& doc, std::string_view route_id, std::string_view address) {
  auto routes = doc.find("routes");
  if (routes == doc.end() || !routes->is_array()) return nullptr;
  for (const auto& r : *routes) {
    if (!r.is_object() || r.value("route_id", "") != route_id) continue;
    if (r.value("disabled", false)) return nullptr;
    if (!address.empty() && folded(r.value("address", "")) != folded(address)) return nullptr;
    return &r;
  }
  return nullptr;
}

}  // namespace

HostedA2AGateway* Service::a2aGatewayFor(Call& c) {
  auto it = a2a_gateways_.find(c.params.at(0));
  if (it == a2a_gateways_.end()) {
    Refuse(c.res, 404, "unknown gateway");
    return nullptr;
  }
  std::string auth = c.req.get_header_value("Authorization");
  if (!auth.starts_with("Bearer ") || base::IsBlank(auth.substr(7))) {
    Refuse(c.res, 401, "bearer token required");
    return nullptr;
  }
  std::string token = base::Trimmed(auth.substr(7));
  const std::string& want = it->second.token;
  if (token.size() != want.size() || CRYPTO_memcmp(token.data(), want.data(), want.size()) != 0) {
    Refuse(c.res, 403, "bearer token does not match this gateway");
    return nullptr;
  }
  return &it->second;
}

void Service::adminA2AGatewayPut(Call& c) {
  json body;
  if (!ParseBody(c, &body)) return;
  std::string token, sender;
  if (!BodyString(c, body, "token", &token, true)) return;
  if (!BodyString(c, body, "sender_address", &sender, true)) return;
  auto doc = body.find("config");
  if (doc == body.end() || !doc->is_object()) return Refuse(c.res, 422, "config must be an object");
  if (base::IsBlank(token)) return Refuse(c.res, 422, "token is required");
  if (!IDWithin(c, "gateway id", c.params.at(0))) return;
  WriteScope lock(*this, &c);
  bool known = false;
  for (const Agent* a : indexedAgents({&members_.ByAddress(sender)})) {
    known |= folded(a->address) == folded(sender);
  }
  if (!known) return Refuse(c.res, 422, "sender_address is not an agent of this service");
  a2a_gateways_[c.params.at(0)] =
      HostedA2AGateway{base::Trimmed(token), base::Trimmed(sender), *doc};
  MarkDirty("svc_a2a_gateways", c.params.at(0));
  Reply(c.res, 200, json{{"gateway_id", c.params.at(0)}});
}

void Service::a2aGatewayConfig(Call& c) {
  WriteScope lock(*this, &c);
  HostedA2AGateway* gw = a2aGatewayFor(c);
  if (gw == nullptr) return;
  Reply(c.res, 200, gw->config);
}

void Service::a2aGatewayBridgeSend(Call& c) {
  json body;
  if (!ParseBody(c, &body)) return;
  // The send object always carries all of its keys, empty ones included.
  for (const char* key : kBridgeSendFields) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
      return Refuse(c.res, 422, fmt::format("{} must be a string", key));
    }
  }
  if (body.value("content_mode", "") != "legacy_plaintext_v1") {
    return Refuse(c.res, 422, "content_mode must be legacy_plaintext_v1");
  }
  WriteScope lock(*this, &c);
  HostedA2AGateway* gw = a2aGatewayFor(c);
  if (gw == nullptr) return;
  std::string route_id = body.value("route_id", "");
  std::string to_address = base::Trimmed(body.value("to_address", ""));
  if (to_address.empty()) return Refuse(c.res, 422, "to_address is required");
  if (documentRoute(gw->config, route_id, to_address) == nullptr) {
    return Refuse(c.res, 403,
                  fmt::format("route {} of this gateway does not serve {}", route_id, to_address));
  }
  const Agent* sender = nullptr;
  for (const Agent* a : indexedAgents({&members_.ByAddress(gw->sender_address)})) {
    if (folded(a->address) == folded(gw->sender_address)) sender = a;
  }
  if (sender == nullptr) return Refuse(c.res, 409, "the gateway's agent is gone");
  std::optional<MailParty> to = mailTarget(c, json{{"to_address", to_address}});
  if (!to) return;
  MailRecord m;
  m.id = base::Trimmed(body.value("message_id", ""));
  if (m.id.empty()) m.id = newID();
  if (!mailByID(m.id).empty()) return Refuse(c.res, 409, "message_id already used");
  if (mailFaulted(c)) return;
  m.conversation_id = base::Trimmed(body.value("conversation_id", ""));
  if (m.conversation_id.empty()) m.conversation_id = newID();
  m.sent = json{{"to_address", to_address},
                {"conversation_id", m.conversation_id},
                {"subject", body.value("subject", "")},
                {"body", body.value("body", "")},
                {"content_mode", "legacy_plaintext_v1"},
                {"priority", body.value("priority", "")},
                {"a2a_route_id", route_id}};
  m.from = MailParty{sender->id,      sender->team_id,  sender->alias,
                     sender->did_key, sender->did_vrel, sender->address};
  m.to = *to;
  m.created_at = nowText();
  m.custodial = true;
  if (!mailStore(c, m)) return;
  Reply(c.res, 200,
        json{{"message_id", m.id},
             {"conversation_id", m.conversation_id},
             {"status", "delivered"},
             {"delivered_at", nowText()}});
}

void Service::a2aGatewayBridgeConversation(Call& c) {
  int64_t limit = kBridgeDefaultLimit;
  if (c.HasQuery("limit")) {
    std::string v = c.Query("limit");
    auto n = ParseDecimal(v, kBridgeMaxLimit);
    if (!n || *n < 1) {
      return Refuse(c.res, 422, fmt::format("limit must be between 1 and {}", kBridgeMaxLimit));
    }
    limit = static_cast<int64_t>(*n);
  }
  WriteScope lock(*this, &c);
  HostedA2AGateway* gw = a2aGatewayFor(c);
  if (gw == nullptr) return;
  std::string route_id = c.Query("route_id"), to_address = c.Query("to_address");
  if (!route_id.empty() && documentRoute(gw->config, route_id, to_address) == nullptr) {
    return Refuse(c.res, 403, fmt::format("route {} is not a route of this gateway", route_id));
  }
  std::optional<MailConversationRecord> conv = mailConversationGet(c.params.at(1));
  if (mailFaulted(c)) return;
  if (!conv) return Refuse(c.res, 404, "conversation not found");
  bool member = std::any_of(
      conv->participants.begin(), conv->participants.end(),
      [&](const MailParty& p) { return folded(p.address) == folded(gw->sender_address); });
  if (!member) return Refuse(c.res, 403, "the gateway's agent is not in this conversation");
  json messages = json::array();
  const uint64_t n = conv->count;
  uint64_t first = n > static_cast<uint64_t>(limit) ? n - static_cast<uint64_t>(limit) : 0;
  for (uint64_t i = first; i < n; ++i) {
    std::shared_ptr<MailRecord> m = mailInConversation(conv->id, i);
    if (m == nullptr) {
      if (!mail_fault_) mailFault("svc_mail_conv_msgs", conv->id, "a message is missing");
      break;
    }
    json j = inboxMessage(*m);
    j["verification_status"] = m->custodial ? "verified_custodial" : "verified";
    messages.push_back(std::move(j));
  }
  if (mailFaulted(c)) return;
  Reply(c.res, 200, json{{"messages", std::move(messages)}});
}

}  // namespace stack
