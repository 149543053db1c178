// The wire operations: fetching a card, one JSON-RPC call, random ids and the user message.
#include <fmt/format.h>

#include <chrono>

#include "a2a/a2a.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/encoding/url.h"
#include "vrelid/encoding/wire_json.h"

namespace a2a {

using json = nlohmann::json;

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(30);

// A client the caller supplies is used as it is, with whatever timeout it carries; the 30 seconds
// apply only when none is given.
vrelid::HTTPClient clientOrDefault(const std::optional<vrelid::HTTPClient>& client) {
  if (client) return *client;
  return vrelid::HTTPClient::API().WithTimeout(kDefaultTimeout);
}

// scheme://host:port of a URL, lower-cased, with the scheme's default port spelt out.
std::string origin(std::string_view url) {
  auto u = vrelid::ParseURL(url);
  if (!u) return {};
  std::string port = u->port;
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  return base::ToLowerASCII(u->scheme + "://" + u->host + ":" + port);
}

// A card fetch and an A2A call stay on the origin the user named: a redirect elsewhere would
// show or post to a server the user never chose (and a card fetched there could be signed by
// `a2a publish`). The transport already keeps https and credentials where they belong.
vrelid::HTTPClient sameOriginOnly(vrelid::HTTPClient http, bool with_credentials) {
  // The check captures the flag by value because it lives on in the returned client, after this
  // function has ended.
  return http.WithRedirectCheck(
      [with_credentials](std::string_view from, std::string_view to) -> base::Result<void> {
        if (origin(from) == origin(to)) return {};
        // The flag only picks the wording; both branches refuse the redirect.
        if (with_credentials) {
          return base::Fail(fmt::format(
              "refusing to follow a redirect to another origin with A2A credentials: {}",
              base::Quote(to)));
        }
        return base::Fail(
            fmt::format("refusing to follow a redirect to another origin: {}", base::Quote(to)));
      });
}

}  // namespace

std::string RPCError::Message() const {
  if (!data.empty()) {
    // The data member holds JSON text. Text that does not parse, is not an object or has no
    // non-empty string "code" is no failure here: the plain form below is used. With code -32001,
    // message "busy" and data {"code":"LIMIT"} the result is "a2a rpc error -32001 LIMIT: busy".
    if (auto d = vrelid::wire::Parse(data); d && d->is_object()) {
      auto it = d->find("code");
      if (it != d->end() && it->is_string() && !it->get<std::string>().empty()) {
        return fmt::format("a2a rpc error {} {}: {}", code, it->get<std::string>(), message);
      }
    }
  }
  return fmt::format("a2a rpc error {}: {}", code, message);
}

base::Result<FetchedCard> FetchCard(const base::Context& ctx,
                                    const std::optional<vrelid::HTTPClient>& client,
                                    std::string_view url) {
  vrelid::HTTPRequest req;
  req.method = "GET";
  req.url = std::string(base::TrimSpace(url));
  req.headers.Set("Accept", "application/json");
  req.headers.Set(std::string(kProtocolVersionHeader), std::string(kProtocolVersion));
  // The flag is false because none of the headers set above carries a credential.
  auto resp = TRY(sameOriginOnly(clientOrDefault(client), false).Do(ctx, req, kMaxCardBytes));
  if (resp.status < 200 || resp.status > 299) {
    return base::Fail(fmt::format("fetch agent card: http {}", resp.status));
  }
  FetchedCard out;
  // The caller gets the text as received beside the decoded card. Decoding must read out.body,
  // since resp.body has been moved from.
  out.body = std::move(resp.body);
  // A body cut at the limit fails here as the JSON it no longer is.
  out.card = TRY(FromJSONText<Card>(out.body));
  return out;
}

base::Result<void> Client::Call(const base::Context& ctx, std::string_view url,
                                std::string_view method, std::string_view params,
                                std::string* result, const CallCredentials& credentials) const {
  // A blank request_id counts as none. Whichever id is used goes into both the envelope and
  // X-Request-ID, so the two agree.
  std::string id(base::TrimSpace(request_id));
  // Twelve bytes give 24 hex digits after the prefix.
  if (id.empty()) id = "vrel-a2a-" + TRY(RandomHexString(12));

  RPCEnvelope request;
  request.jsonrpc = "2.0";
  request.id = id;
  request.method = std::string(method);
  request.params = std::string(params);
  // The params text goes into the envelope as raw JSON, not as a quoted string, so it has to be
  // checked before ToJSONText builds the body.
  TRY(vrelid::wire::CheckRawJSON("params", request.params));

  vrelid::HTTPRequest req;
  req.method = "POST";
  req.url = std::string(base::TrimSpace(url));
  req.body = ToJSONText(request);
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set(std::string(kProtocolVersionHeader), std::string(kProtocolVersion));
  req.headers.Set("X-Request-ID", id);
  if (!user_agent.empty()) req.headers.Set("User-Agent", user_agent);
  if (!credentials.api_key.empty()) req.headers.Set("X-A2A-API-Key", credentials.api_key);
  if (!credentials.bearer_token.empty()) {
    req.headers.Set("Authorization", "Bearer " + credentials.bearer_token);
  }
  if (!credentials.caller_id.empty()) req.headers.Set("X-A2A-Caller-ID", credentials.caller_id);
  if (!credentials.task_token.empty()) {
    req.headers.Set("X-A2A-Task-Token", credentials.task_token);
  }

  vrelid::HTTPClient http = sameOriginOnly(clientOrDefault(http_client), !credentials.empty());
  auto resp = TRY(http.Do(ctx, req, kMaxRPCResponseBytes));
  // The status is judged before the body is read, so an RPC error sent with a non-2xx status is
  // reported only as the HTTP status.
  if (resp.status < 200 || resp.status > 299) {
    return base::Fail(fmt::format("a2a rpc http {}", resp.status));
  }
  RPCEnvelope reply = TRY(FromJSONText<RPCEnvelope>(resp.body));
  // This comes before the null check on result, so a caller who wants no result still learns that
  // the call failed. An error also wins over a result in the same reply.
  if (reply.error) {
    RPCError err = *reply.error;
    return base::Fail(base::Error::From(std::move(err)));
  }
  // A null pointer means that only success matters, and then a reply without a result is accepted.
  if (result == nullptr) return {};
  if (reply.result.empty()) return base::Fail("a2a rpc response missing result");
  *result = std::move(reply.result);
  return {};
}

// The count is in bytes, so the string is twice as long: 12 gives 24 digits. Zero or a negative
// count falls back to 16 bytes, or 32 digits.
base::Result<std::string> RandomHexString(int n) {
  if (n <= 0) n = 16;
  auto bytes = vrelid::RandomBytes(static_cast<size_t>(n));
  if (!bytes) return base::Fail(base::Errorf("read random bytes: {}", bytes.error()));
  return base::HexEncode(*bytes);
}

base::Result<Message> NewUserTextMessage(std::string_view context_id, std::string_view text) {
  Message m;
  m.message_id = "msg-" + TRY(RandomHexString(16));
  // A blank context id becomes empty, and the Message mapping then leaves "contextId" out. The
  // text itself is kept untrimmed.
  m.context_id = std::string(base::TrimSpace(context_id));
  m.role = "ROLE_USER";
  m.parts.push_back(Part{std::string(text), "text/plain"});
  return m;
}

}  // namespace a2a
