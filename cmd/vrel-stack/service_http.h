// The coordination side's request router: routes are matched on the raw path (so a "/" escaped
// inside a segment stays inside it), served under both "/v1" and "/api/v1", and each declares
// the authentication it needs.
#pragma once

#include <httplib.h>

#include <functional>
#include <optional>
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

  bool HasQuery(const char* key) const { return req.has_param(key); }
  std::string Query(const char* key) const { return req.get_param_value(key); }
};

using Handler = std::function<void(Call&)>;
// Checks a request's authentication; on failure it writes the refusal and returns false.
using Authenticator = std::function<bool(Call&, Auth)>;

class Router {
 public:
  // `pattern` is written "/v1/..." with "{}" for each path parameter.
  void Add(std::string method, std::string_view pattern, Auth auth, Handler handler);
  void Install(httplib::Server& server, Authenticator authenticate);

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Auth auth;
    Handler handler;
  };
  void dispatch(const httplib::Request& req, httplib::Response& res);

  std::vector<Route> routes_;
  Authenticator authenticate_;
};

void Reply(httplib::Response& res, int status, const json& body);
// {"detail": "..."} with the status.
void Refuse(httplib::Response& res, int status, std::string_view detail);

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

}  // namespace stack
