/*
 * Builds a team's import request and signs it with the local team key, without sending it. The
 * flags are checked first, then the key is loaded, a payload is signed, and a separate body
 * carrying the signature is made and rendered as canonical JSON.
 */
#include "workspace/team_import_request.h"

#include "base/cli_error.h"
#include "base/strings.h"
#include "vrelconfig/user_state.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "workspace/team_admin.h"

namespace workspace {

namespace {

using json = nlohmann::json;

// Blank text becomes JSON null, so " " gives null while " org1 " gives "org1".
json nullableString(std::string_view s) {
  std::string t = base::Trimmed(s);
  if (t.empty()) return nullptr;
  return t;
}

}  // namespace

base::Result<TeamImportRequest> BuildTeamImportRequest(const TeamImportRequestOptions& o) {
  std::string team = base::ToLowerASCII(base::TrimSpace(o.team));
  std::string domain = vrelconfig::NormalizeDomain(o.ns);
  std::string org = base::Trimmed(o.organization_id), cloud = base::Trimmed(o.cloud_team_id);
  if (team.empty()) return base::Fail(base::UsageErrorf("--team is required"));
  if (domain.empty()) return base::Fail(base::UsageErrorf("--namespace is required"));
  if (IsTelvoHostedNamespace(domain)) {
    return base::Fail(base::UsageErrorf(
        "namespace {} is hosted by {}; use the hosted dashboard flow instead of BYOT "
        "import-request",
        domain, vrelid::kHostedDomainSuffix.substr(1)));
  }
  // Giving neither id is accepted; both fields of the body are then null.
  if (!org.empty() && !cloud.empty()) {
    return base::Fail(
        base::UsageErrorf("--organization-id and --cloud-team-id are mutually exclusive"));
  }
  TeamImportRequest out;
  // Settled once, so that the signed payload and the body carry the same timestamp.
  out.timestamp = SettleSignedTimestamp(o.timestamp);
  out.team_id = vrelid::BuildTeamID(domain, team);
  auto key = vrelconfig::LoadTeamKey(domain, team);
  if (!key) return base::Fail(TeamKeyLoadError(out.team_id, domain, key.error()));
  out.dry_run = !o.apply;
  // Not the same object as the body: it also holds the operation, and a missing id is an empty
  // string here but null there. Changing a field on one side only would leave the signature
  // covering something other than what is submitted.
  json payload{{"operation", "byoidt_import"}, {"vrelid_team_id", out.team_id},
               {"organization_id", org},       {"team_id", cloud},
               {"dry_run", out.dry_run},       {"timestamp", out.timestamp}};
  out.signed_payload = TRY(SignTeamPayload(*key, payload));
  out.body = json{
      {"vrelid_team_id", out.team_id},    {"organization_id", nullableString(org)},
      {"team_id", nullableString(cloud)}, {"dry_run", out.dry_run},
      {"timestamp", out.timestamp},       {"controller_signature", out.signed_payload.signature}};
  out.body_text = TRY(vrelid::CanonicalJSONValue(out.body));
  return out;
}

}  // namespace workspace
