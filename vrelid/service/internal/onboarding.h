// The onboarding signature's signed text and headers, and the onboarding poster. Include from
// vrelid/service/*.cpp and tests only.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/http/http.h"

namespace vrelid {

// The signed text: {"body_sha256":…,"method":…,"path":…,"timestamp":…} in this order; the
// method is trimmed and upper-cased, the path trimmed.
std::string onboardingPayload(std::string_view method, std::string_view path, std::string_view body,
                              std::string_view timestamp);

// "Authorization" and "X-TELVO-Timestamp" for the onboarding signature, signed now.
base::Result<HTTPHeaders> onboardingDIDKeyHeaders(std::string_view method, std::string_view path,
                                                  std::string_view body,
                                                  std::string_view signing_key);

// The onboarding poster: POST of `body` to the base URL (trailing "/" removed, "/api" joined
// once) on the default client. A failure status becomes a RegistryError holding at most 4096
// bytes of the trimmed answer; a 2xx answer's first JSON value goes to `result` when given.
base::Result<void> postJSONWithHeaders(const base::Context& ctx, std::string_view base_url,
                                       std::string_view path, std::string_view body,
                                       const HTTPHeaders& headers, nlohmann::json* result);

}  // namespace vrelid
