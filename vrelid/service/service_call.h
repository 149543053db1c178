// Typed calls over the service client's pipeline. Include from .cpp files only.
#pragma once

#include "vrelid/encoding/wire_json.h"
#include "vrelid/service/service_client.h"

namespace vrelid {

// One request through DoWithHeaders; the 2xx answer is decoded into Resp with FromJSON.
template <class Resp>
base::Result<Resp> CallJSON(Client& client, const base::Context& ctx, std::string_view method,
                            std::string_view path, const wire::ojson* body) {
  wire::json out;
  TRY(client.DoWithHeaders(ctx, method, path, body, &out, {}));
  Resp resp{};
  TRY(FromJSON(out, &resp));
  return resp;
}

// A request whose answer is not read beyond its status.
inline base::Result<void> CallNoResult(Client& client, const base::Context& ctx,
                                       std::string_view method, std::string_view path,
                                       const wire::ojson* body) {
  return client.DoWithHeaders(ctx, method, path, body, nullptr, {});
}

}  // namespace vrelid
