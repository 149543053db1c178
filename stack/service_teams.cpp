// Customer-controlled teams known to the service through what their controller signs: the
// registration of a team (checked against the team key the registry pins) and the clean-up of
// what the service keeps for it. The signature travels in the body; the signed text is fresh for
// five minutes.
#include <fmt/format.h>

#include <chrono>

#include "base/strings.h"
#include "base/time.h"
#include "stack/registry.h"
#include "stack/service.h"
#include "stack/signed_layouts.h"
#include "vrelid/identity/identifiers.h"

namespace stack {

namespace {

// Serves two signed requests about a team: one records the team's public key in registered_teams_,
// the other erases what the service holds for it. Both read their shared members through
// readSignedTeamRequest, find the key that must have signed, rebuild the signed text from the
// request's own values and check the signature before they change any state. The recorded key
// links them: a later deletion can be checked against it without asking the registry. A dry run
// passes the same checks but changes nothing.
constexpr std::chrono::minutes kSignedRequestWindow{5};

// A service URL as the caller may spell this service: without trailing "/" or an "/api" suffix.
std::string serviceBase(std::string_view url) {
  // Slashes go first so that the suffix test sees the end of the path: "host/api/" becomes
  // "host/api", then loses its last 4 characters and gives "host".
  std::string u = base::Trimmed(url);
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (u.ends_with("/api")) u.resize(u.size() - 4);
  return u;
}

// Once readSignedTeamRequest has succeeded, team_id is the rebuilt spelling used as a map key,
// while timestamp stays as sent, because the signed text holds its exact characters.
struct signedTeamRequest {
  std::string team_id;
  std::string timestamp;
  std::string signature;
  bool dry_run = false;
};

// The members every signed team request carries; refuses and returns false when one is
// missing, malformed or stale.
bool readSignedTeamRequest(Call& c, const json& body, base::SysTime now, signedTeamRequest* out) {
  std::optional<bool> dry_run;
  if (!BodyString(c, body, "vrelid_team_id", &out->team_id, true) ||
      !BodyString(c, body, "timestamp", &out->timestamp, true) ||
      !BodyString(c, body, "controller_signature", &out->signature, true) ||
      !BodyBool(c, body, "dry_run", &dry_run)) {
    return false;
  }
  out->dry_run = dry_run.value_or(false);
  auto parts = vrelid::ParseTeamID(out->team_id);
  if (!parts) {
    Refuse(c.res, 422, parts.error().Message());
    return false;
  }
  // The maps and dirty marks are keyed by this rebuilt id, so spellings that parse to the same
  // domain and name reach one entry. The signature checks use body["vrelid_team_id"] instead,
  // since the controller signed the spelling it sent.
  out->team_id = vrelid::BuildTeamID(parts->domain, parts->name);
  auto signed_at = base::ParseRFC3339(out->timestamp);
  if (!signed_at) {
    Refuse(c.res, 422, "timestamp is not an RFC 3339 time");
    return false;
  }
  // The window runs both ways, so a controller whose clock is a little ahead still passes. Its
  // ends are included: at 12:00:00, a time of 11:55:00 or 12:05:00 is accepted and 11:54:59 gets
  // 401.
  if (*signed_at < now - kSignedRequestWindow || *signed_at > now + kSignedRequestWindow) {
    Refuse(c.res, 401, "timestamp is outside the five-minute window");
    return false;
  }
  return true;
}

}  // namespace

void Service::teamServiceRegister(Call& c) {
  json body;
  signedTeamRequest req;
  std::string service_url;
  if (!ParseBody(c, &body) || !readSignedTeamRequest(c, body, now(), &req) ||
      !BodyString(c, body, "service_url", &service_url, true)) {
    return;
  }
  std::optional<std::string> team_key = RegisteredTeamKey(*registry_, req.team_id);
  if (!team_key) return Refuse(c.res, 404, "team is not registered at the identity registry");
  // dry_run and service_url are part of the signed text, so a signature made for a dry run does
  // not pass for a real registration.
  auto text = layouts::Write(layouts::kTeamServiceRegister,
                             json{{"dry_run", req.dry_run},
                                  {"operation", "team_service_register"},
                                  {"service_url", service_url},
                                  {"timestamp", req.timestamp},
                                  {"vrelid_team_id", body["vrelid_team_id"]}});
  if (!text || !layouts::SignedBy(*team_key, *text, req.signature)) {
    return Refuse(c.res, 401, "controller_signature is not the team key's signature");
  }
  WriteScope lock(*this, &c);
  // Both URLs go through serviceBase, so a caller may sign "host/api/" for a service configured as
  // "host".
  std::string self = serviceBase(service_url_);
  if (serviceBase(service_url) != self) {
    return Refuse(c.res, 422, fmt::format("service_url does not name this service ({})", self));
  }
  // Must be read before the write below, which adds the entry. A repeated registration answers
  // "synced" and overwrites the recorded key with the one just looked up.
  bool known = registered_teams_.contains(req.team_id);
  if (!req.dry_run) {
    registered_teams_[req.team_id] = *team_key;
    MarkDirty("svc_registered_teams", req.team_id);
  }
  std::string status = req.dry_run ? "dry-run" : (known ? "synced" : "registered");
  Reply(c.res, 200,
        json{{"dry_run", req.dry_run},
             {"status", status},
             {"vrelid_team_id", req.team_id},
             {"team_did_key", *team_key},
             {"dashboard_url", self},
             {"next_steps",
              json::array({json{{"label", "Connect each agent"},
                                {"command", "vrel service init"},
                                {"description",
                                 "Run in every agent worktree that holds a certificate of the "
                                 "team."},
                                {"required", true}}})}});
}

void Service::teamProjectionDelete(Call& c) {
  json body;
  signedTeamRequest req;
  std::string scope;
  if (!ParseBody(c, &body) || !readSignedTeamRequest(c, body, now(), &req) ||
      !BodyString(c, body, "controller_scope", &scope)) {
    return;
  }
  if (!scope.empty() && scope != "namespace") {
    return Refuse(c.res, 422, "controller_scope must be namespace when given");
  }
  // The team key the service recorded at registration (the registry may have deleted the team
  // by now), else the registry's; for the namespace scope, the namespace's controller.
  std::optional<std::string> signer;
  if (scope == "namespace") {
    signer = RegisteredNamespaceController(*registry_, vrelid::ParseTeamID(req.team_id)->domain);
  } else {
    {
      // The inner block releases the lock before the registry lookup that may follow. A recorded
      // key wins; the registry is asked only when there is none.
      WriteScope lock(*this, &c);
      if (auto it = registered_teams_.find(req.team_id); it != registered_teams_.end()) {
        signer = it->second;
      }
    }
    if (!signer) signer = RegisteredTeamKey(*registry_, req.team_id);
  }
  if (!signer) return Refuse(c.res, 404, "no controller is known for this team");
  json fields{{"dry_run", req.dry_run},
              {"operation", "byoidt_projection_delete"},
              {"timestamp", req.timestamp},
              {"vrelid_team_id", body["vrelid_team_id"]}};
  // The scope enters the signed text only when the request gave one; otherwise the text holds just
  // the four fields above.
  if (!scope.empty()) fields["controller_scope"] = scope;
  auto text = layouts::Write(layouts::kTeamProjectionDelete, fields);
  if (!text || !layouts::SignedBy(*signer, *text, req.signature)) {
    return Refuse(c.res, 401, "controller_signature is not the controller's signature");
  }
  WriteScope lock(*this, &c);
  int64_t agents = 0;
  bool team_exists = false;
  // Counted before anything is erased, and on a dry run too, so its reply shows how many agents a
  // real run would remove.
  if (auto it = teams_.find(req.team_id); it != teams_.end()) {
    agents = static_cast<int64_t>(it->second.agents.size());
    team_exists = true;
  }
  bool registered = registered_teams_.contains(req.team_id);
  if (!req.dry_run) {
    if (auto it = teams_.find(req.team_id); it != teams_.end()) {
      // members_ is cleared first because keysOf reads the agent records that teams_.erase
      // destroys.
      for (const auto& [alias, a] : it->second.agents) members_.Remove(keysOf(a));
      if (auto parts = vrelid::ParseTeamID(req.team_id)) {
        members_.RemoveTeam(parts->domain, req.team_id);
      }
    }
    teams_.erase(req.team_id);
    registered_teams_.erase(req.team_id);
    pinned_team_keys_.erase(req.team_id);
    for (const char* table : {"svc_teams", "svc_registered_teams", "svc_pinned_team_keys"}) {
      MarkDirty(table, req.team_id);
    }
  }
  Reply(c.res, 200,
        json{{"dry_run", req.dry_run},
             {"canonical_team_id", req.team_id},
             {"team_id", req.team_id},
             {"agents_deleted", agents},
             {"workspaces_deleted", agents},
             {"cloud_workspace_metadata_deleted", 0},
             {"team_members_deleted", 0},
             {"byot_authorizations_deleted", registered ? 1 : 0},
             {"team_deleted", !req.dry_run && team_exists},
             {"audit_id", newID()}});
}

}  // namespace stack
