// Team membership certificates: a team key signs a small record naming the team, the member's
// keys and address, its alias and its identity scope. Certificates come in two JSON forms, the
// current one (`identity_scope`: "global"/"local") and the legacy one (`lifetime`:
// "persistent"/"ephemeral"); a certificate is always written back in the form it was read in,
// so that its signature stays verifiable.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace vrelid {

struct TeamCertificate {
  int version = 0;
  std::string certificate_id{};
  std::string team_id{};  // team id "name:domain"
  std::string team_did_key{};
  std::string member_did_key{};
  std::string member_did_vrel{};  // omitted from JSON and payload when empty
  std::string member_address{};   // omitted from JSON and payload when empty
  std::string alias{};
  std::string identity_scope{};  // "global" or "local" once normalised
  std::string lifetime{};        // "persistent" or "ephemeral", derived from the scope
  std::string issued_at{};       // RFC 3339, UTC, whole seconds
  std::string signature{};       // Ed25519 by the team key, unpadded standard base64

  // Which JSON key the scope was read from: "identity_scope" or "lifetime"; empty for a
  // certificate issued here. Decides the form the certificate is written in.
  std::string scope_wire_key{};

  bool operator==(const TeamCertificate&) const = default;
};

// Issues a current-form certificate signed by `team_private_key` (64 bytes). The scope is the
// first non-blank of `identity_scope` and `lifetime`; it must normalise to "global" or "local".
base::Result<TeamCertificate> SignTeamCertificate(
    std::string_view team_private_key, std::string_view team_id, std::string_view member_did_key,
    std::string_view member_did_vrel, std::string_view member_address, std::string_view alias,
    std::string_view identity_scope, std::string_view lifetime);
// As above with the issue time given.
base::Result<TeamCertificate> SignTeamCertificateAt(
    std::string_view team_private_key, std::string_view team_id, std::string_view member_did_key,
    std::string_view member_did_vrel, std::string_view member_address, std::string_view alias,
    std::string_view identity_scope, std::string_view lifetime, base::SysTime now);

// Accepts a signature over the current-form payload, else over the legacy-form payload.
// Normalises the certificate's identity_scope and lifetime in place when the scope is valid.
// `team_public_key` is 32 bytes; the caller chooses which team key to trust.
base::Result<void> VerifyTeamCertificate(TeamCertificate* cert, std::string_view team_public_key);

// File form: JSON indented by two spaces and a newline, written atomically with mode 0600.
base::Result<void> SaveTeamCertificate(const std::string& path, const TeamCertificate& cert);
// Reads and decodes a certificate file. No signature check.
base::Result<TeamCertificate> LoadTeamCertificate(const std::string& path);

// Header form (X-VRELID-Team-Certificate): compact JSON in padded standard base64.
base::Result<std::string> EncodeTeamCertificateHeader(const TeamCertificate& cert);
// No signature check.
base::Result<TeamCertificate> DecodeTeamCertificateHeader(std::string_view header);

// The JSON forms. Writing escapes "<", ">" and "&" as the standard JSON writer does; reading
// normalises the scope and remembers which key it came from.
std::string TeamCertificateJSON(const TeamCertificate& cert, bool indent);
base::Result<TeamCertificate> ParseTeamCertificateJSON(std::string_view json);

// The bytes a team key signs. `legacy` selects `lifetime` in place of `identity_scope`;
// `scope_value` is written as given.
std::string canonicalCertificatePayload(std::string_view certificate_id, std::string_view team_id,
                                        std::string_view team_did_key,
                                        std::string_view member_did_key,
                                        std::string_view member_did_vrel,
                                        std::string_view member_address, std::string_view alias,
                                        std::string_view scope_value, std::string_view issued_at,
                                        bool legacy);

}  // namespace vrelid
