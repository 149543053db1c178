// `vrel id request <method> <url>`: one HTTP request with a DIDKey authorisation by the local
// identity key, optionally bound to the request and the active team certificate.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/selection.h"
#include "workspace/identity_raw_json.h"

namespace workspace {

struct IdentityRequestOptions {
  std::string method, url;  // as given
  std::string sign, sign_file, body, body_file;
  std::vector<std::string> headers;  // "Name: Value"
  bool team_auth = false;
};

struct IdentityResponse {
  int status = 0;
  std::string body;                            // as read, up to 16 MiB
  bool body_truncated = false;                 // the body was longer and was cut
  std::map<std::string, std::string> headers;  // lower-cased names, repeated values joined
  RawJSON decoded_body;                        // JSON when it parses, else the text
};

// Signs and sends the request (30 s), redirects not followed. The response comes back whatever
// its status.
base::Result<IdentityResponse> SendIdentityRequest(const base::Context& ctx,
                                                   const clientsetup::SelectionOptions& selection,
                                                   const IdentityRequestOptions& o);

}  // namespace workspace
