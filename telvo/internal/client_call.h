// Helpers shared by the coordination client's files. Include from telvo/*.cpp only.
#pragma once

#include <string>
#include <string_view>

#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/service/service_client.h"

namespace telvo::internal {

inline const char* boolText(bool b) { return b ? "true" : "false"; }

// The route of one chat session.
inline std::string chatSessionPath(std::string_view session_id) {
  return "/v1/chat/sessions/" + vrelid::EscapePathSegment(session_id);
}

// Requests whose 409 answer names who holds the lock or task: a body that decodes as the held
// record becomes that typed error, any other 409 body an APIError.
template <class Resp, class Held>
base::Result<Resp> callWithHeld(vrelid::Client& client, const base::Context& ctx,
                                std::string_view method, std::string_view path,
                                const vrelid::wire::ojson& body) {
  auto resp = TRY(client.DoRawWithHeaders(ctx, method, path, "application/json", &body, {}));
  if (resp.status == 409) {
    if (auto parsed = vrelid::wire::Parse(resp.body)) {
      Held held;
      if (FromJSON(*parsed, &held)) return base::Fail(base::Error::From(std::move(held)));
    }
    return base::Fail(vrelid::NewAPIError(resp.status, resp.body));
  }
  if (resp.status < 200 || resp.status > 299) {
    return base::Fail(vrelid::NewAPIError(resp.status, resp.body));
  }
  vrelid::wire::json out = TRY(vrelid::wire::Parse(resp.body));
  Resp result{};
  TRY(FromJSON(out, &result));
  return result;
}

}  // namespace telvo::internal
