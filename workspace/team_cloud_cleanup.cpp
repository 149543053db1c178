/*
 * Asks the hosted service to delete its projection of a customer-controlled team, or only to
 * report what would go. The request is signed with the team key or, when asked for, with the
 * namespace controller's key, which must first match the controller named in DNS. The options are
 * checked before a key is loaded, then the payload is signed, sent with its signature, and the
 * reply's flags and counts are copied into the result. Without `apply` the request is a dry run.
 */
#include "workspace/team_cloud_cleanup.h"

#include <fmt/format.h>

#include <chrono>

#include "base/cli_error.h"
#include "base/strings.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/txt_resolver.h"
#include "workspace/team_admin.h"

namespace workspace {

namespace {

using json = nlohmann::json;

// Loads the key from the given path or, when that is blank, from the local controller store.
// Either way it is returned only if its did:key equals the controller that DNS names for the
// domain, so a stale or foreign key fails here and not at the service.
base::Result<std::string> loadNamespaceCleanupKey(const base::Context& ctx, std::string_view domain,
                                                  std::string_view key_path) {
  std::string key;
  if (!base::IsBlank(key_path)) {
    key = TRY(vrelid::LoadSigningKey(base::Trimmed(key_path)));
  } else {
    key = TRY(vrelconfig::LoadControllerKey(domain));
  }
  // The second half of a 64-byte Ed25519 private key is its public key, from which the did:key is
  // computed.
  std::string local = vrelid::ComputeDIDKey(std::string_view(key).substr(32, 32));
  vrelid::NetTXTResolver resolver;
  auto authority = vrelid::lookupDomainAuthority(ctx, &resolver, domain, false);
  if (!authority) {
    return base::Fail(base::Errorf("verify DNS authority for {}: {}", domain, authority.error()));
  }
  if (base::Trimmed(authority->controller_did) != local) {
    return base::Fail(fmt::format(
        "local namespace controller key for {} does not match DNS controller (local={}, dns={})",
        domain, local, base::Trimmed(authority->controller_did)));
  }
  return key;
}

// The key that signs: the team's, or the namespace controller's.
base::Result<std::string> signingKey(const base::Context& ctx, const TeamCloudCleanupOptions& o,
                                     const std::string& domain, const std::string& team) {
  if (o.namespace_controller) {
    auto k = loadNamespaceCleanupKey(ctx, domain, o.namespace_key);
    if (!k) {
      return base::Fail(
          base::Errorf("load namespace controller key for {}: {}", domain, k.error()));
    }
    return *k;
  }
  // A team key gets no DNS check. A failed load goes through TeamKeyLoadError, whose hint depends
  // on whether the namespace is a hosted one.
  auto k = base::IsBlank(o.team_key) ? vrelconfig::LoadTeamKey(domain, team)
                                     : vrelid::LoadSigningKey(base::Trimmed(o.team_key));
  if (!k) return base::Fail(TeamKeyLoadError(vrelid::BuildTeamID(domain, team), domain, k.error()));
  return *k;
}

}  // namespace

base::Result<TeamCloudCleanup> CleanupTeamCloudProjection(const base::Context& parent,
                                                          const TeamCloudCleanupOptions& o) {
  // One 30-second limit spans the whole run, the DNS lookup included, so a slow lookup leaves less
  // time for the request.
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  std::string team = base::ToLowerASCII(base::TrimSpace(o.team));
  std::string domain = vrelconfig::NormalizeDomain(o.ns);
  if (team.empty()) return base::Fail(base::UsageErrorf("--team is required"));
  if (domain.empty()) return base::Fail(base::UsageErrorf("--namespace is required"));
  // Settled once and used in both the signed payload and the body; two separate values would leave
  // the signature covering a time other than the one sent.
  std::string timestamp = SettleSignedTimestamp(o.timestamp);
  // Key options that do not fit the chosen signer are refused and not ignored, so a user is never
  // left thinking that another key signed.
  if (!base::IsBlank(o.namespace_key) && !o.namespace_controller) {
    return base::Fail(base::UsageErrorf("--namespace-key requires --namespace-controller"));
  }
  if (!base::IsBlank(o.team_key) && o.namespace_controller) {
    return base::Fail(
        base::UsageErrorf("--team-key cannot be combined with --namespace-controller"));
  }
  std::string team_id = vrelid::BuildTeamID(domain, team);
  TeamCloudCleanup out;
  out.scope = o.namespace_controller ? "namespace" : "team";
  std::string key = TRY(signingKey(ctx, o, domain, team));
  bool dry_run = !o.apply;
  // These are the signed fields. The body below repeats them except for `operation`, which is
  // signed but not sent, so a field changed in one place must be changed in the other.
  json payload{{"operation", "byoidt_projection_delete"},
               {"vrelid_team_id", team_id},
               {"dry_run", dry_run},
               {"timestamp", timestamp}};
  if (out.scope == "namespace") payload["controller_scope"] = "namespace";
  SignedTeamRequest s = TRY(SignTeamPayload(key, payload));
  out.controller_did = s.controller_did;
  json body{{"vrelid_team_id", team_id},
            {"dry_run", dry_run},
            {"timestamp", timestamp},
            {"controller_signature", s.signature}};
  // Mirrors the payload: the scope is in both or in neither.
  if (out.scope == "namespace") body["controller_scope"] = "namespace";
  std::string cloud = base::Trimmed(o.telvo_url);
  if (cloud.empty()) cloud = std::string(vrelid::kDefaultHostedURL);
  while (!cloud.empty() && cloud.back() == '/') cloud.pop_back();
  out.cloud_url = cloud;
  // A base that already ends in /api gets only the /v1 part, so "/api" and "/api/" both lead to
  // one /api/v1. The slashes are stripped first because the suffix test would miss "/api/".
  std::string url = cloud + (cloud.ends_with("/api") ? "/v1/teams/byoidt/projection-delete"
                                                     : "/api/v1/teams/byoidt/projection-delete");
  json reply = TRY(PostSignedTeamRequest(ctx, url, body, "telvo"));
  // Taken from the reply and not from the request, so the result shows what the service says it
  // did.
  out.dry_run = ReplyFlag(reply, "dry_run");
  out.team_id = ReplyString(reply, "canonical_team_id");
  // The names serve both as keys in the reply and as labels in the result, and their order here is
  // the order of `counts`.
  for (const char* c : {"agents_deleted", "workspaces_deleted", "cloud_workspace_metadata_deleted",
                        "team_members_deleted", "byot_authorizations_deleted"}) {
    out.counts.emplace_back(c, ReplyCount(reply, c));
  }
  out.team_deleted = ReplyFlag(reply, "team_deleted");
  out.audit_id = base::Trimmed(ReplyString(reply, "audit_id"));
  return out;
}

}  // namespace workspace
