// Team certificates as the coordination side sees them: decoded from the request header and
// checked against the team key named inside.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace stack {

struct CertificateInfo {
  std::string certificate_id;
  std::string team_id;
  std::string team_did_key;
  std::string member_did_key;
  std::string member_did_vrel;
  std::string member_address;
  std::string alias;
  std::string identity_scope;  // "global" or "local"
};

// Decodes a certificate header and verifies its signature by the team key it names. Whether
// that key is the team's key is the caller's check.
base::Result<CertificateInfo> VerifyCertificateHeader(std::string_view header);

}  // namespace stack
