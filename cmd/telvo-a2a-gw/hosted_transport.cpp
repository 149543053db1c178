// The hosted bridge API as the mail bridge's transport: the gateway names the route and the
// agent, the hosted service sends and reads the mail on the route's behalf.
#include "cmd/telvo-a2a-gw/hosted_transport.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"

namespace gwprog {

namespace {

// Sends mail and reads conversations through the hosted bridge API. SendMessage and
// MailConversationForRoute build a path and, for a send, a JSON body; doJSON adds the address and
// bearer token, makes the request and returns the raw answer, which they decode. The address,
// gateway id, token and route map are shared state under one lock: FromConfig fills them before
// the object is handed out, and UpdateFromConfig replaces them while requests may be running.
// Requests copy what they need under the lock and do their network work after releasing it.
constexpr size_t kMaxBridgeBodyBytes = 1 << 20;
constexpr auto kBridgeTimeout = std::chrono::seconds(15);
constexpr std::string_view kConfigPath = "/api/v1/a2a/gateway/config/";
constexpr std::string_view kBridgePath = "/api/v1/a2a/gateway/bridge";

// Maps each trimmed address to its route id, for SendMessage to look up. Routes lacking either are
// left out, and when two routes share an address the later one wins.
std::map<std::string, std::string> routeMap(const FileConfig& cfg) {
  std::map<std::string, std::string> out;
  for (const auto& r : cfg.routes) {
    std::string addr = base::Trimmed(r.address), id = base::Trimmed(r.route_id);
    if (!addr.empty() && !id.empty()) out[addr] = id;
  }
  return out;
}

}  // namespace

// Tries three sources in order. A bridge_url is used as the complete address, with no path added;
// a base_url gets the bridge path appended; failing both, the address is derived from the
// configuration `url`.
base::Result<std::string> TCBridgeURL(const TCConfig& tc) {
  if (!base::IsBlank(tc.bridge_url)) return StripTrailingSlashes(base::Trimmed(tc.bridge_url));
  if (!base::IsBlank(tc.base_url)) {
    return StripTrailingSlashes(base::Trimmed(tc.base_url)) + std::string(kBridgePath);
  }
  std::string url = base::Trimmed(tc.url);
  if (url.empty()) return base::Fail("tc_config bridge URL is required");
  size_t at = url.find(kConfigPath);
  if (at == std::string::npos) {
    return base::Fail(
        "tc_config.bridge_url is required when tc_config.url is not an TC config endpoint");
  }
  // Keeps what precedes the configuration path: "B/api/v1/a2a/gateway/config/gw1" becomes
  // "B/api/v1/a2a/gateway/bridge".
  return StripTrailingSlashes(url.substr(0, at)) + std::string(kBridgePath);
}

// Creation is strict: without an address, a gateway id or a token there is no transport.
// UpdateFromConfig is lenient about the same three values.
base::Result<std::shared_ptr<TCMailTransport>> TCMailTransport::FromConfig(const FileConfig& cfg) {
  std::string url = TRY(TCBridgeURL(cfg.tc_config));
  std::string id = base::Trimmed(cfg.tc_config.gateway_id);
  if (id.empty()) return base::Fail("tc_config.gateway_id is required");
  std::string token = TCBearerToken(cfg.tc_config);
  if (token.empty()) return base::Fail(TCBearerTokenMissing(cfg.tc_config));
  auto t = std::make_shared<TCMailTransport>();
  t->bridge_url_ = std::move(url);
  t->gateway_id_ = std::move(id);
  t->bearer_token_ = std::move(token);
  t->route_by_address_ = routeMap(cfg);
  return t;
}

// A value the new configuration lacks keeps its former setting, so a refresh without a token does
// not wipe the working one. The route map is replaced regardless, so a removed route stops
// accepting mail.
void TCMailTransport::UpdateFromConfig(const FileConfig& cfg) {
  auto url = TCBridgeURL(cfg.tc_config);
  std::string token = TCBearerToken(cfg.tc_config);
  std::string id = base::Trimmed(cfg.tc_config.gateway_id);
  auto routes = routeMap(cfg);
  // Taken only after the new values are computed, and held for all the assignments, so a reader
  // never sees half of an update.
  std::unique_lock lock(mu_);
  if (url && !url->empty()) bridge_url_ = *url;
  if (!id.empty()) gateway_id_ = id;
  if (!token.empty()) bearer_token_ = token;
  route_by_address_ = std::move(routes);
}

base::Result<std::string> TCMailTransport::doJSON(const base::Context& ctx, std::string_view method,
                                                  const std::string& path, const std::string* body,
                                                  const std::string& sent_for,
                                                  const std::string& sent_for_network) {
  std::string url, token;
  {
    // Address and token are copied together and the lock is released before the request. Held
    // across the call, it could block UpdateFromConfig for as long as the 15-second timeout.
    std::shared_lock lock(mu_);
    url = StripTrailingSlashes(bridge_url_);
    token = bearer_token_;
  }
  vrelid::HTTPRequest req;
  req.method = std::string(method);
  req.url = url + path;
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Accept", "application/json");
  // A null body means a request without content, as for the conversation read, and then no
  // Content-Type is sent.
  if (body != nullptr) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  // Whose mail this is: the service keeps each A2A caller within its own share of what the
  // gateway may have waiting unread.
  if (!sent_for.empty()) req.headers.Set("X-Vrel-Sent-For", sent_for);
  if (!sent_for_network.empty()) req.headers.Set("X-Vrel-Sent-For-Network", sent_for_network);
  auto client = vrelid::HTTPClient::Default().WithTimeout(kBridgeTimeout);
  auto resp = TRY(client.Do(ctx, req, kMaxBridgeBodyBytes));
  if (resp.status < 200 || resp.status > 299) {
    // The status stays reachable (As<APIError>) for callers that branch on it.
    return base::Fail(
        base::Error::From(vrelid::APIError{resp.status, vrelid::ClipErrorBody(resp.body)},
                          fmt::format("TC bridge {} {}: HTTP {}: {}", method, path, resp.status,
                                      base::Trimmed(vrelid::ClipErrorBody(resp.body)))));
  }
  // Comes after the status check, so a long error answer is still reported as an APIError with its
  // status. A cut-off success is refused here and not passed on as broken JSON.
  if (resp.body_truncated) {
    return base::Fail(fmt::format("TC bridge {} {}: {}", method, path,
                                  vrelid::BodyTooLarge(kMaxBridgeBodyBytes).Message()));
  }
  // `body` is a member of `resp`, so a plain return would copy it; the move avoids copying up to a
  // megabyte.
  return std::move(resp.body);
}

base::Result<telvo::SendMessageResponse> TCMailTransport::SendMessage(
    const base::Context& ctx, const telvo::SendMessageRequest& req) {
  // Trimmed the same way as the keys in routeMap; the lookup is otherwise exact, letter case
  // included.
  std::string target = base::Trimmed(req.to_address);
  if (target.empty()) return base::Fail("TC-managed A2A bridge requires to_address");
  std::string route_id, gateway_id;
  {
    // Route id and gateway id are read under one lock, so both belong to the same update.
    std::shared_lock lock(mu_);
    if (auto it = route_by_address_.find(target); it != route_by_address_.end()) {
      route_id = base::Trimmed(it->second);
    }
    gateway_id = gateway_id_;
  }
  // An address without a route fails here, before anything is sent.
  if (route_id.empty()) {
    return base::Fail(fmt::format("TC-managed A2A bridge has no route for address {}", target));
  }
  nlohmann::ordered_json body;
  body["body"] = req.body;
  body["content_mode"] = "legacy_plaintext_v1";
  body["conversation_id"] = base::Trimmed(req.conversation_id);
  body["message_id"] = base::Trimmed(req.message_id);
  // Only an empty priority becomes "normal"; any other text is passed on unchanged.
  body["priority"] = req.priority.empty() ? std::string("normal") : req.priority;
  body["route_id"] = route_id;
  body["subject"] = req.subject;
  body["to_address"] = target;
  std::string text = vrelid::wire::Dump(body);
  // Formatted, not `"/" + ...`: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
  std::string answer =
      TRY(doJSON(ctx, "POST", fmt::format("/{}/messages", vrelid::EscapePathSegment(gateway_id)),
                 &text, base::Trimmed(req.sent_for), base::Trimmed(req.sent_for_network)));
  auto parsed = vrelid::wire::Parse(answer);
  telvo::SendMessageResponse out;
  if (!parsed) return base::Fail(base::Errorf("decode TC bridge response: {}", parsed.error()));
  if (auto d = telvo::FromJSON(*parsed, &out); !d) {
    return base::Fail(base::Errorf("decode TC bridge response: {}", d.error()));
  }
  return out;
}

base::Result<telvo::SendMessageResponse> TCMailTransport::SendMessageByIdentity(
    const base::Context& ctx, const telvo::SendMessageRequest& req) {
  // Nothing separates the two kinds of send here, so this one also needs a to_address that has a
  // route.
  return SendMessage(ctx, req);
}

base::Result<telvo::InboxResponse> TCMailTransport::MailConversation(
    const base::Context& ctx, std::string_view conversation_id, int limit) {
  // Empty route and address add no query parameters, so the request names the conversation alone.
  return MailConversationForRoute(ctx, "", "", conversation_id, limit);
}

base::Result<telvo::InboxResponse> TCMailTransport::MailConversationForRoute(
    const base::Context& ctx, std::string_view route_id, std::string_view target_address,
    std::string_view conversation_id, int limit) {
  std::string conv = base::Trimmed(conversation_id);
  // Without this check a blank id would leave the path ending in "/conversations/", which names no
  // conversation.
  if (conv.empty()) return base::Fail("conversation_id is required");
  std::string gateway_id;
  {
    std::shared_lock lock(mu_);
    gateway_id = gateway_id_;
  }
  std::vector<std::string> query;
  if (!base::IsBlank(route_id)) {
    query.push_back("route_id=" + vrelid::QueryEscape(base::Trimmed(route_id)));
  }
  if (!base::IsBlank(target_address)) {
    query.push_back("to_address=" + vrelid::QueryEscape(base::Trimmed(target_address)));
  }
  // A limit of zero or less is left out of the query. Route "r1" with no address and limit 20
  // gives "?route_id=r1&limit=20".
  if (limit >= 1) query.push_back(fmt::format("limit={}", limit));
  // Formatted and appended, not `"/" + ...`: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
  std::string path = fmt::format("/{}/conversations/{}", vrelid::EscapePathSegment(gateway_id),
                                 vrelid::EscapePathSegment(conv));
  if (!query.empty()) path.append("?").append(base::Join(query, "&"));
  std::string answer = TRY(doJSON(ctx, "GET", path, nullptr));
  auto parsed = vrelid::wire::Parse(answer);
  telvo::InboxResponse out;
  if (!parsed) return base::Fail(base::Errorf("decode TC bridge response: {}", parsed.error()));
  if (auto d = telvo::FromJSON(*parsed, &out); !d) {
    return base::Fail(base::Errorf("decode TC bridge response: {}", d.error()));
  }
  return out;
}

}  // namespace gwprog
