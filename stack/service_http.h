// The request router both listeners use, and the one way a handler answers (Reply) or refuses
// (Refuse, RefuseCode). Routes are matched on the raw path, so a "/" escaped inside a segment
// stays inside it; each declares the authentication it needs. The table of routes is in
// routes.cpp.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace stack {

using json = nlohmann::json;

enum class Auth {
  kNone,        // unsigned
  kOnboarding,  // onboarding signature over method, path, body hash and timestamp
  kSigned,      // team certificate or identity signature
  kTeam,        // team certificate signature only
  kAdmin,       // the stack's administration credential: "Authorization: Bearer <token>"
};

// Who signed a request.
struct Caller {
  bool authenticated = false;
  std::string did_key;
  std::string stable_id;  // identity mode: the X-TELVO-DID-VREL header
  // Team-certificate mode only:
  bool team = false;
  std::string team_id;
  std::string team_did_key;
  std::string alias;
  std::string certificate_id;
  std::string member_did_vrel;
  std::string member_address;
  std::string identity_scope;  // "global" or "local"
};

struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  std::string path;                 // raw request path, without the query
  std::vector<std::string> params;  // decoded path parameters, in order
  Caller caller;
  // The body as the router parsed it to check its bounds (a JSON object), until ParseBody
  // takes it: a body is parsed once.
  std::optional<json> body = std::nullopt;

  bool HasQuery(const char* key) const { return req.has_param(key); }
  std::string Query(const char* key) const { return req.get_param_value(key); }
};

// The bound a route declares for one member of its request body: a text's bytes, or for a list
// (max_items > 0) its number of items and each item's bytes; any other value is measured as its
// JSON text. A member past its bound is refused with 413 naming it, before the request is
// authenticated or handled. Members a route does not declare are bounded by kMaxOtherFieldBytes.
struct FieldBound {
  std::string_view name;
  size_t max_bytes;
  size_t max_items = 0;
  std::string_view shown = {};  // what a refusal calls it (an item of a list), when not `name`
};
inline constexpr size_t kMaxOtherFieldBytes = 4096;
// How deeply a member of a request body may nest (a scalar is 0 levels, [] or {} is 1). What the
// stack keeps whole (an envelope, lock metadata, a roles bundle) comes back inside answers and
// events a few levels deeper, and clients parse those with a bound of 128 levels: a member nested
// past this is refused with 422 naming it, so every answer stays well within theirs.
inline constexpr size_t kMaxMemberDepth = 32;

// Whether every member of the request body is within its bound (`fields`, else
// kMaxOtherFieldBytes) and nests at most kMaxMemberDepth levels; refuses with 413 (size) or 422
// (nesting) naming the first that is not. A body that is not a JSON object is left to the handler
// to refuse; one that is is kept in `c.body`.
bool BodyWithinBounds(Call& c, std::span<const FieldBound> fields);

using Handler = std::function<void(Call&)>;
// Checks a request's authentication; on failure it writes the refusal and returns false.
using Authenticator = std::function<bool(Call&, Auth)>;

class Router {
 public:
  // `api_prefix`: routes are served under "/api/v1" as well as "/v1".
  Router(Authenticator authenticate, bool api_prefix)
      : authenticate_(std::move(authenticate)), api_prefix_(api_prefix) {}

  // `pattern` is written "/v1/..." with "{}" for each path parameter. Routes are matched in the
  // order they are added. `name` names the route's commit point (its handler's name).
  void Add(std::string method, std::string_view pattern, Auth auth, Handler handler,
           std::vector<FieldBound> fields = {}, std::string name = {});
  // Answers one request as the listener would: what it changes (authentication included) is
  // committed in one transaction before the answer leaves (stack/transaction.h).
  void Install(httplib::Server& server);
  void Serve(const httplib::Request& req, httplib::Response& res) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Auth auth;
    Handler handler;
    std::vector<FieldBound> fields;
    std::string name;
  };

  std::vector<Route> routes_;
  Authenticator authenticate_;
  bool api_prefix_;
};

void Reply(httplib::Response& res, int status, const json& body);
// A reply whose JSON text is already written.
void ReplyText(httplib::Response& res, int status, std::string body);
// {"detail": "..."} with the status.
void Refuse(httplib::Response& res, int status, std::string_view detail);
// {"detail": {"code": "...", "message": "..."}}: the codes clients turn into typed errors.
void RefuseCode(httplib::Response& res, int status, std::string_view code,
                std::string_view message);

// The request body as a JSON object; refuses with 422 and returns false otherwise. An empty
// body reads as an empty object only when `allow_empty`.
bool ParseBody(Call& c, json* out, bool allow_empty = false);

// Typed members of a request body. Each returns false after refusing with 422 when the member
// has the wrong type, or is missing while required.
bool BodyString(Call& c, const json& body, const char* key, std::string* out,
                bool required = false);
bool BodyOptString(Call& c, const json& body, const char* key, std::optional<std::string>* out);
bool BodyInt(Call& c, const json& body, const char* key, std::optional<long long>* out);
// A count of seconds (a time to live, an expiry) from the body: absent, or 1 to
// kMaxBodySeconds (about 100 years), so that "now" plus it stays a time the clock can hold.
inline constexpr long long kMaxBodySeconds = 100LL * 366 * 24 * 3600;
bool BodySeconds(Call& c, const json& body, const char* key, std::optional<long long>* out);
bool BodyBool(Call& c, const json& body, const char* key, std::optional<bool>* out);
bool BodyStringList(Call& c, const json& body, const char* key,
                    std::optional<std::vector<std::string>>* out);

// An id a caller gives to what it makes (a message, a conversation, a chat session, a gateway):
// later routes name it in their path or query, so it must be one every route carries. Refuses,
// naming `name`, an id holding a control character (C0 or DEL: 422) or longer than an escaped
// path segment has room for (413). An id the stack made or stored earlier is not checked where it
// is named: what is stored stays reachable.
bool IDWithin(Call& c, std::string_view name, std::string_view id);

}  // namespace stack
