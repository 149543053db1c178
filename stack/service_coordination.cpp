// Work claims, the team's coordination status and distributed locks (reservations).
#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "stack/field_bounds.h"
#include "stack/service.h"
#include "vrelid/encoding/wire_json.h"

namespace stack {

namespace {

constexpr long long kDefaultTTLSeconds = 3600;

// A query integer of at least 0; refuses with 422 otherwise. Absent gives `fallback`.
bool queryCount(Call& c, const char* key, long long fallback, long long* out) {
  *out = fallback;
  if (!c.HasQuery(key)) return true;
  const std::string v = c.Query(key);
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
    Refuse(c.res, 422, std::string(key) + " must be a non-negative integer");
    return false;
  }
  *out = std::stoll(v);
  return true;
}

// A lock's time to live from the body: absent, or 1 second to kMaxLockTTLSeconds. Refuses and
// returns false otherwise.
bool readTTL(Call& c, const json& body, std::optional<long long>* ttl) {
  if (!BodyInt(c, body, "ttl_seconds", ttl)) return false;
  if (*ttl && **ttl <= 0) {
    Refuse(c.res, 422, "ttl_seconds must be positive");
    return false;
  }
  if (*ttl && **ttl > kMaxLockTTLSeconds) {
    Refuse(
        c.res, 400,
        fmt::format("ttl_seconds must be at most {} (24 hours); renew the lock to hold it longer",
                    kMaxLockTTLSeconds));
    return false;
  }
  return true;
}

}  // namespace

// Only the reservations that expired are looked at, however many the team holds.
void Service::expireReservations(Team& team) {
  auto t = now();
  auto& queue = team.reservations_by_expiry;
  while (!queue.empty() && queue.begin()->first <= t) {
    auto node = queue.extract(queue.begin());
    auto it = team.reservations.find(node.value().second);
    if (it != team.reservations.end() && it->second.expires_at <= t) team.reservations.erase(it);
  }
}

namespace {

// Sets when `r` expires, keeping the team's expiry queue in step.
void setExpiry(Team& team, Reservation& r, base::SysTime expires_at) {
  team.reservations_by_expiry.erase({r.expires_at, r.key});
  r.expires_at = expires_at;
  team.reservations_by_expiry.emplace(expires_at, r.key);
}

void dropReservation(Team& team, std::map<std::string, Reservation>::iterator it) {
  team.reservations_by_expiry.erase({it->second.expires_at, it->first});
  team.reservations.erase(it);
}

}  // namespace

json Service::reservationView(const Reservation& r) const {
  return json{{"resource_key", r.key},
              {"holder_agent_id", r.holder_agent_id},
              {"holder_alias", r.holder_alias},
              {"acquired_at", base::FormatRFC3339(r.acquired_at)},
              {"expires_at", base::FormatRFC3339(r.expires_at)},
              {"metadata", r.metadata}};
}

// Renew and release: only the holder may touch its reservation. A lock nobody holds (never
// taken, released or expired) is a conflict with the caller's view, not a missing route: clients
// read 404 and 405 on these calls as "this service has no locks".
Reservation* Service::ownReservation(Call& c, const std::string& key) {
  Agent& me = agentOf(c.caller);
  Team& team = teamOf(c.caller);
  expireReservations(team);
  auto it = team.reservations.find(key);
  if (it == team.reservations.end()) {
    Refuse(c.res, 409, "reservation not held: " + key);
    return nullptr;
  }
  if (it->second.holder_agent_id != me.id) {
    Refuse(c.res, 409, "reservation held by " + it->second.holder_alias);
    return nullptr;
  }
  return &it->second;
}

void Service::claimList(Call& c) {
  long long limit;
  if (!queryCount(c, "limit", 0, &limit)) return;
  const std::string workspace = c.Query("workspace_id");
  std::lock_guard lock(mu_);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  json claims = json::array();
  bool more = false;
  for (const auto& [number, t] : team.tasks) {
    if (t.status != "in_progress" || t.assignee_alias.empty()) continue;
    auto it = team.agents.find(t.assignee_alias);
    std::string ws = it == team.agents.end() ? "" : it->second.workspace_id;
    if (!workspace.empty() && ws != workspace) continue;
    if (limit > 0 && static_cast<long long>(claims.size()) == limit) {
      more = true;
      break;
    }
    claims.push_back(json{{"bead_id", t.ref},
                          {"workspace_id", ws},
                          {"alias", t.assignee_alias},
                          {"human_name", it == team.agents.end() ? "" : it->second.human_name},
                          {"claimed_at", t.claimed_at}});
  }
  Reply(c.res, 200, json{{"claims", std::move(claims)}, {"has_more", more}});
}

void Service::statusShow(Call& c) {
  const std::string workspace = c.Query("workspace_id");
  std::lock_guard lock(mu_);
  Agent& me = agentOf(c.caller);
  Team& team = teamOf(c.caller);
  expireReservations(team);
  auto t = now();

  json claims = json::array();
  std::map<std::string, json, AliasLess> claims_by_alias;
  for (const auto& [number, task] : team.tasks) {
    if (task.status != "in_progress" || task.assignee_alias.empty()) continue;
    auto it = team.agents.find(task.assignee_alias);
    json claim{{"task_ref", task.ref},
               {"workspace_id", it == team.agents.end() ? "" : it->second.workspace_id},
               {"alias", task.assignee_alias},
               {"claimed_at", task.claimed_at},
               {"claimant_count", 1},
               {"title", task.title}};
    if (it != team.agents.end() && !it->second.human_name.empty()) {
      claim["human_name"] = it->second.human_name;
    }
    claims_by_alias[task.assignee_alias].push_back(claim);
    claims.push_back(std::move(claim));
  }

  json locks = json::array();
  std::map<std::string, json, AliasLess> locks_by_alias;
  for (const auto& [key, res] : team.reservations) {
    json l = reservationView(res);
    l["ttl_remaining_seconds"] =
        std::chrono::duration_cast<std::chrono::seconds>(res.expires_at - t).count();
    if (res.metadata.is_object() && res.metadata.contains("reason") &&
        res.metadata["reason"].is_string()) {
      l["reason"] = res.metadata["reason"];
    }
    if (!res.metadata.is_object()) l.erase("metadata");
    locks_by_alias[res.holder_alias].push_back(l);
    locks.push_back(std::move(l));
  }

  json agents = json::array();
  int workspaces = 0;
  for (const auto& [alias, a] : team.agents) {
    if (a.workspace_id.empty() || !a.workspace_deleted_at.empty()) continue;
    ++workspaces;
    bool online = a.seen && t - a.last_seen <= std::chrono::minutes(5);
    json j{{"workspace_id", a.workspace_id},
           {"alias", a.alias},
           {"status", online ? "active" : "offline"}};
    if (!a.human_name.empty()) j["human_name"] = a.human_name;
    if (!a.role_name.empty()) j["role"] = a.role_name;
    if (!a.hostname.empty()) j["hostname"] = a.hostname;
    if (!a.workspace_path.empty()) j["workspace_path"] = a.workspace_path;
    if (claims_by_alias.contains(alias)) j["claims"] = claims_by_alias[alias];
    if (locks_by_alias.contains(alias)) j["reservations"] = locks_by_alias[alias];
    if (a.seen) j["last_seen"] = base::FormatRFC3339(a.last_seen);
    agents.push_back(std::move(j));
  }

  json ws{{"workspace_count", workspaces}};
  std::string ws_id = workspace.empty() ? me.workspace_id : workspace;
  if (!ws_id.empty()) ws["workspace_id"] = ws_id;
  if (!me.repo_id.empty()) ws["repo_id"] = me.repo_id;
  Reply(c.res, 200,
        json{{"workspace", ws},
             {"agents", std::move(agents)},
             {"claims", std::move(claims)},
             {"conflicts", json::array()},
             {"locks", std::move(locks)},
             {"escalations_pending", 0},
             {"timestamp", base::FormatRFC3339(t)}});
}

void Service::reservationAcquire(Call& c) {
  json body;
  std::string key;
  std::optional<long long> ttl;
  if (!ParseBody(c, &body) || !BodyString(c, body, "resource_key", &key, true) ||
      !readTTL(c, body, &ttl)) {
    return;
  }
  json metadata = body.value("metadata", json());
  if (!metadata.is_null() && !metadata.is_object()) {
    return Refuse(c.res, 422, "metadata must be an object");
  }
  if (!FieldWithin(c, "resource_key", key, kMaxLockKeyBytes) ||
      (!metadata.is_null() && !FieldWithin(c, "lock metadata (with its reason)",
                                           vrelid::wire::Dump(metadata), kMaxLockMetadataBytes))) {
    return;
  }
  std::lock_guard lock(mu_);
  Agent& me = agentOf(c.caller);
  Team& team = teamOf(c.caller);
  expireReservations(team);
  auto t = now();
  auto it = team.reservations.find(key);
  if (it != team.reservations.end() && it->second.holder_agent_id != me.id) {
    const Reservation& held = it->second;
    return Reply(c.res, 409,
                 json{{"detail", "reservation held by " + held.holder_alias},
                      {"holder_agent_id", held.holder_agent_id},
                      {"holder_alias", held.holder_alias},
                      {"expires_at", base::FormatRFC3339(held.expires_at)}});
  }
  Reservation& res = team.reservations[key];
  if (it == team.reservations.end()) {
    res.key = key;
    res.holder_agent_id = me.id;
    res.holder_alias = me.alias;
    res.acquired_at = t;
  }
  setExpiry(team, res, t + std::chrono::seconds(ttl.value_or(kDefaultTTLSeconds)));
  if (!metadata.is_null()) res.metadata = metadata;
  Reply(c.res, 200,
        json{{"status", "acquired"},
             {"resource_key", res.key},
             {"holder_agent_id", res.holder_agent_id},
             {"holder_alias", res.holder_alias},
             {"acquired_at", base::FormatRFC3339(res.acquired_at)},
             {"expires_at", base::FormatRFC3339(res.expires_at)}});
}

void Service::reservationRenew(Call& c) {
  json body;
  std::string key;
  std::optional<long long> ttl;
  if (!ParseBody(c, &body) || !BodyString(c, body, "resource_key", &key, true) ||
      !readTTL(c, body, &ttl)) {
    return;
  }
  std::lock_guard lock(mu_);
  Reservation* res = ownReservation(c, key);
  if (res == nullptr) return;
  setExpiry(teamOf(c.caller), *res, now() + std::chrono::seconds(ttl.value_or(kDefaultTTLSeconds)));
  Reply(c.res, 200,
        json{{"status", "renewed"},
             {"resource_key", key},
             {"expires_at", base::FormatRFC3339(res->expires_at)}});
}

void Service::reservationRelease(Call& c) {
  json body;
  std::string key;
  if (!ParseBody(c, &body) || !BodyString(c, body, "resource_key", &key, true)) return;
  std::lock_guard lock(mu_);
  if (ownReservation(c, key) == nullptr) return;
  Team& team = teamOf(c.caller);
  dropReservation(team, team.reservations.find(key));
  Reply(c.res, 200, json{{"status", "released"}, {"resource_key", key}});
}

// Revoking drops the caller's own reservations under the prefix (all of them without one). The
// count is exact; the keys listed stop at the listing bound, so the answer to a large revoke
// still reaches the client that asked for it.
void Service::reservationRevoke(Call& c) {
  json body;
  std::string prefix;
  if (!ParseBody(c, &body, true) || !BodyString(c, body, "prefix", &prefix)) return;
  std::lock_guard lock(mu_);
  Agent& me = agentOf(c.caller);
  Team& team = teamOf(c.caller);
  expireReservations(team);
  json keys = json::array();
  size_t count = 0, listed_bytes = 0;
  for (auto it = team.reservations.begin(); it != team.reservations.end();) {
    if (it->second.holder_agent_id == me.id && it->first.starts_with(prefix)) {
      ++count;
      listed_bytes += vrelid::wire::Dump(json(it->first)).size() + 1;
      if (listed_bytes <= kMaxListingBytes) keys.push_back(it->first);
      dropReservation(team, it++);
    } else {
      ++it;
    }
  }
  Reply(c.res, 200, json{{"revoked_count", count}, {"revoked_keys", keys}});
}

void Service::reservationList(Call& c) {
  const std::string prefix = c.Query("prefix");
  std::lock_guard lock(mu_);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  expireReservations(team);
  json list = json::array();
  for (auto it = team.reservations.lower_bound(prefix);
       it != team.reservations.end() && it->first.starts_with(prefix); ++it) {
    list.push_back(reservationView(it->second));
  }
  Reply(c.res, 200, json{{"reservations", std::move(list)}});
}

}  // namespace stack
