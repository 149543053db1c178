// Work claims, the team's coordination status and distributed locks (reservations).
#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "stack/decimal.h"
#include "stack/field_bounds.h"
#include "stack/page.h"
#include "stack/service.h"
#include "stack/store.h"
#include "vrelid/encoding/wire_json.h"

namespace stack {

namespace {

constexpr long long kDefaultTTLSeconds = 3600;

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

// Takes `r` out of its holder's list of keys.
void forgetHolder(Team& team, const Reservation& r) {
  auto held = team.reservations_by_holder.find(r.holder_alias);
  if (held == team.reservations_by_holder.end()) return;
  held->second.erase(r.key);
  if (held->second.empty()) team.reservations_by_holder.erase(held);
}

bool isClaim(const TaskRecord& t) { return t.status == "in_progress" && !t.assignee_alias.empty(); }

// A paged listing's position: the section it stopped in ('a' agents, 'c' claims, 'l' locks)
// and the last entry it listed there. The next page starts after that entry, whether or not it
// still exists.
struct StatusCursor {
  char section = 'a';
  std::optional<std::string> after;
};

std::optional<StatusCursor> parseStatusCursor(const std::string& cursor) {
  auto decoded = DecodeCursor(cursor);
  if (!decoded) return std::nullopt;
  const std::string& text = *decoded;
  if (text.empty()) return StatusCursor{};
  if (text.size() < 2 || text[1] != '.' ||
      std::string_view("acl").find(text[0]) == std::string_view::npos) {
    return std::nullopt;
  }
  if (text[0] == 'c' && (text.size() == 2 || text.size() > 20 ||
                         text.find_first_not_of("0123456789", 2) != std::string::npos)) {
    return std::nullopt;
  }
  return StatusCursor{text[0], text.substr(2)};
}

}  // namespace

// Only the reservations that expired are looked at, however many the team holds.
void Service::expireReservations(Team& team) {
  auto t = now();
  auto& queue = team.reservations_by_expiry;
  while (!queue.empty() && queue.begin()->first <= t) {
    auto node = queue.extract(queue.begin());
    auto it = team.reservations.find(node.value().second);
    if (it != team.reservations.end() && it->second.expires_at <= t) {
      MarkReservation(team.id, it->first);
      forgetHolder(team, it->second);
      team.reservations.erase(it);
    }
  }
}

namespace {

// Sets when `r` expires, keeping the team's expiry queue in step.
void setExpiry(Team& team, Reservation& r, base::SysTime expires_at) {
  team.reservations_by_expiry.erase({r.expires_at, r.key});
  MarkReservation(team.id, r.key);
  r.expires_at = expires_at;
  team.reservations_by_expiry.emplace(expires_at, r.key);
}

void dropReservation(Team& team, std::map<std::string, Reservation>::iterator it) {
  team.reservations_by_expiry.erase({it->second.expires_at, it->first});
  MarkReservation(team.id, it->first);
  forgetHolder(team, it->second);
  team.reservations.erase(it);
}

}  // namespace

void Service::dropReservationsOf(Team& team, const std::function<bool(const Reservation&)>& held) {
  for (auto it = team.reservations.begin(); it != team.reservations.end();) {
    if (held(it->second)) {
      dropReservation(team, it++);
    } else {
      ++it;
    }
  }
}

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

// Claims page in task order through the claim indexes: the team's, or with a workspace the
// claims of the member it belongs to.
void Service::claimList(Call& c) {
  size_t limit;
  if (!PageLimit(c, &limit)) return;
  auto after = NumberCursor(c);
  if (!after) return;
  const std::string workspace = c.Query("workspace_id");
  WriteScope lock(*this, &c);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  PageWriter page("claims", limit);
  std::set<int64_t>* numbers = &team.claimed_tasks;
  const Agent* owner = nullptr;
  if (!workspace.empty()) {
    owner = findAgentByWorkspace(team, workspace);
    auto held = owner == nullptr ? team.claimed_by.end() : team.claimed_by.find(owner->alias);
    if (held == team.claimed_by.end()) return ReplyText(c.res, 200, std::move(page).Finish());
    numbers = &held->second;
  }
  // Entries of tasks no longer claimed (or no longer by this member) are pruned on the way.
  for (auto n = numbers->upper_bound(*after); n != numbers->end();) {
    auto task = team.tasks.find(*n);
    if (task == team.tasks.end() || !isClaim(task->second) ||
        (owner != nullptr && task->second.assignee_agent_id != owner->id)) {
      n = numbers->erase(n);
      continue;
    }
    const TaskRecord& t = task->second;
    auto it = team.agents.find(t.assignee_alias);
    json row{{"bead_id", t.ref},
             {"workspace_id", it == team.agents.end() ? "" : it->second.workspace_id},
             {"alias", t.assignee_alias},
             {"human_name", it == team.agents.end() ? "" : it->second.human_name},
             {"claimed_at", t.claimed_at}};
    if (!page.Add(row, std::to_string(*n))) break;
    ++n;
  }
  ReplyText(c.res, 200, std::move(page).Finish());
}

// The team's status is paged by the one page writer: one walk over its workspaces (each row
// with the first kMaxRowEntries of its own claims and of its own locks), then every claim, then
// every lock; `limit` rows a page and no more text than the listing bound. A claim row names its
// holder by alias and workspace only: the holder's profile is in its workspace row, not copied
// into each of its claims.
void Service::statusShow(Call& c) {
  const std::string workspace = c.Query("workspace_id");
  size_t limit;
  if (!PageLimit(c, &limit)) return;
  auto cursor = parseStatusCursor(c.Query("cursor"));
  if (!cursor) return Refuse(c.res, 422, "invalid cursor");
  WriteScope lock(*this, &c);
  Agent& me = agentOf(c.caller);
  Team& team = teamOf(c.caller);
  expireReservations(team);
  auto t = now();

  auto claimView = [&](const TaskRecord& task) {
    auto it = team.agents.find(task.assignee_alias);
    return json{{"task_ref", task.ref},
                {"workspace_id", it == team.agents.end() ? "" : it->second.workspace_id},
                {"alias", task.assignee_alias},
                {"claimed_at", task.claimed_at},
                {"claimant_count", 1},
                {"title", task.title}};
  };
  auto lockView = [&](const Reservation& res) {
    json l = reservationView(res);
    l["ttl_remaining_seconds"] =
        std::chrono::duration_cast<std::chrono::seconds>(res.expires_at - t).count();
    if (res.metadata.is_object() && res.metadata.contains("reason") &&
        res.metadata["reason"].is_string()) {
      l["reason"] = res.metadata["reason"];
    }
    if (!res.metadata.is_object()) l.erase("metadata");
    return l;
  };
  // The member's own claims and locks, the first kMaxRowEntries of each; entries that no longer
  // hold are pruned from the indexes on the way.
  auto ownEntries = [&](const Agent& a, json& row) {
    json own_claims = json::array(), own_locks = json::array();
    if (auto held = team.claimed_by.find(a.alias); held != team.claimed_by.end()) {
      for (auto n = held->second.begin();
           n != held->second.end() && own_claims.size() < kMaxRowEntries;) {
        auto task = team.tasks.find(*n);
        if (task == team.tasks.end() || !isClaim(task->second) ||
            !SameAlias(task->second.assignee_alias, a.alias)) {
          n = held->second.erase(n);
          continue;
        }
        own_claims.push_back(claimView(task->second));
        ++n;
      }
    }
    if (auto held = team.reservations_by_holder.find(a.alias);
        held != team.reservations_by_holder.end()) {
      for (auto key = held->second.begin();
           key != held->second.end() && own_locks.size() < kMaxRowEntries;) {
        auto res = team.reservations.find(*key);
        if (res == team.reservations.end() || !SameAlias(res->second.holder_alias, a.alias)) {
          key = held->second.erase(key);
          continue;
        }
        own_locks.push_back(lockView(res->second));
        ++key;
      }
    }
    if (!own_claims.empty()) row["claims"] = std::move(own_claims);
    if (!own_locks.empty()) row["reservations"] = std::move(own_locks);
  };

  PageWriter page("agents", limit);
  if (cursor->section == 'a') {
    auto it = cursor->after ? team.agents.upper_bound(*cursor->after) : team.agents.begin();
    for (; it != team.agents.end(); ++it) {
      const Agent& a = it->second;
      if (a.workspace_id.empty() || !a.workspace_deleted_at.empty()) {
        if (!page.Skip("a." + it->first)) break;
        continue;
      }
      if (page.Full()) {  // rows follow: the page ends before building this one
        page.More();
        break;
      }
      bool online = a.seen && t - a.last_seen <= std::chrono::minutes(5);
      json j{{"workspace_id", a.workspace_id},
             {"alias", a.alias},
             {"status", online ? "active" : "offline"}};
      if (!a.human_name.empty()) j["human_name"] = a.human_name;
      if (!a.role_name.empty()) j["role"] = a.role_name;
      if (!a.hostname.empty()) j["hostname"] = a.hostname;
      if (!a.workspace_path.empty()) j["workspace_path"] = a.workspace_path;
      ownEntries(a, j);
      if (a.seen) j["last_seen"] = base::FormatRFC3339(a.last_seen);
      if (!page.Add(j, "a." + it->first)) break;
    }
  }
  page.NextList("claims");
  if (!page.Ended() && cursor->section != 'l') {
    auto it = cursor->section == 'c' ? team.claimed_tasks.upper_bound(static_cast<int64_t>(
                                           ParseDecimal(*cursor->after, INT64_MAX).value_or(0)))
                                     : team.claimed_tasks.begin();
    while (it != team.claimed_tasks.end()) {
      auto task = team.tasks.find(*it);
      if (task == team.tasks.end() || !isClaim(task->second)) {
        it = team.claimed_tasks.erase(it);
        continue;
      }
      if (!page.Add(claimView(task->second), "c." + std::to_string(*it))) break;
      ++it;
    }
  }
  page.NextList("locks");
  if (!page.Ended()) {
    auto it = cursor->section == 'l' ? team.reservations.upper_bound(*cursor->after)
                                     : team.reservations.begin();
    for (; it != team.reservations.end(); ++it) {
      if (!page.Add(lockView(it->second), "l." + it->first)) break;
    }
  }

  int workspaces = 0;
  for (const auto& [alias, a] : team.agents) {
    if (!a.workspace_id.empty() && a.workspace_deleted_at.empty()) ++workspaces;
  }
  json ws{{"workspace_count", workspaces}};
  std::string ws_id = workspace.empty() ? me.workspace_id : workspace;
  if (!ws_id.empty()) ws["workspace_id"] = ws_id;
  if (!me.repo_id.empty()) ws["repo_id"] = me.repo_id;
  std::string extra = ",\"workspace\":" + vrelid::wire::Dump(ws) +
                      ",\"conflicts\":[],\"escalations_pending\":0,\"timestamp\":" +
                      vrelid::wire::Dump(json(base::FormatRFC3339(t)));
  ReplyText(c.res, 200, std::move(page).Finish(extra));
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
  WriteScope lock(*this, &c);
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
  if (it == team.reservations.end()) {
    // Entries of locks no longer its own are pruned only when they would count.
    auto& held = team.reservations_by_holder[me.alias];
    if (held.size() >= bound(kMaxLocksPerHolder)) {
      std::erase_if(held, [&](const std::string& k) {
        auto r = team.reservations.find(k);
        return r == team.reservations.end() || r->second.holder_agent_id != me.id;
      });
    }
    if (held.size() >= bound(kMaxLocksPerHolder)) {
      return Refuse(c.res, 429,
                    fmt::format("you hold {} locks, the most one member may hold at once; "
                                "release one before taking another",
                                held.size()));
    }
    // Identities cost the team's key holder nothing: the team as a whole has a bound too.
    if (team.reservations.size() >= bound(kMaxLocksPerTeam)) {
      return Refuse(c.res, 429,
                    fmt::format("your team holds {} locks, the most one team may hold at once; "
                                "release some before taking another",
                                team.reservations.size()));
    }
  }
  Reservation& res = team.reservations[key];
  if (it == team.reservations.end()) {
    res.key = key;
    res.holder_agent_id = me.id;
    res.holder_alias = me.alias;
    res.acquired_at = t;
    team.reservations_by_holder[me.alias].insert(key);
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
  WriteScope lock(*this, &c);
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
  WriteScope lock(*this, &c);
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
  WriteScope lock(*this, &c);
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

// Paged in key order: a page starts after the cursor's key, whether or not that lock is still
// held. `holder_alias` and `holder_agent_id` keep only the locks of that holder (each compared
// exactly) and are read through the holder's own index. Every page says in `total` how many locks
// the filters match in all, so a reader that shows the first ones costs one page: counting passes
// over the holder's locks, or with a prefix alone over the team's under it (both bounded by what
// a holder and a team may hold), and costs nothing without filters.
void Service::reservationList(Call& c) {
  const std::string prefix = c.Query("prefix");
  const std::string holder_alias = c.Query("holder_alias");
  const std::string holder_id = c.Query("holder_agent_id");
  auto after = DecodeCursor(c.Query("cursor"));
  if (!after) return Refuse(c.res, 422, "invalid cursor");
  const std::string& cursor = *after;
  size_t limit;
  if (!PageLimit(c, &limit)) return;
  WriteScope lock(*this, &c);
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  expireReservations(team);
  json list = json::array();
  bool more = false;
  std::string last;
  size_t total = 0;
  // Counts a matching lock and lists it while the page has room.
  auto take = [&](const Reservation& r) {
    ++total;
    if (more) return;
    if (list.size() == limit) {
      more = true;
      return;
    }
    list.push_back(reservationView(r));
    last = r.key;
  };
  auto listed = [&](const std::string& key) {
    return cursor.empty() || cursor < prefix ? key >= prefix : key > cursor;
  };
  if (!holder_alias.empty() || !holder_id.empty()) {
    std::string alias = holder_alias;
    if (alias.empty()) {
      const Agent* holder = findAgentByID(team, holder_id);
      alias = holder == nullptr ? "" : holder->alias;
    }
    auto held =
        alias.empty() ? team.reservations_by_holder.end() : team.reservations_by_holder.find(alias);
    if (held != team.reservations_by_holder.end()) {
      for (auto key = held->second.lower_bound(prefix);
           key != held->second.end() && key->starts_with(prefix); ++key) {
        auto res = team.reservations.find(*key);
        if (res == team.reservations.end()) continue;
        const Reservation& r = res->second;
        if ((!holder_alias.empty() && r.holder_alias != holder_alias) ||
            (!holder_id.empty() && r.holder_agent_id != holder_id)) {
          continue;
        }
        if (listed(r.key)) {
          take(r);
        } else {
          ++total;
        }
      }
    }
  } else {
    if (prefix.empty()) {
      total = team.reservations.size();
    } else {
      for (auto it = team.reservations.lower_bound(prefix);
           it != team.reservations.end() && it->first.starts_with(prefix); ++it) {
        ++total;
      }
    }
    auto it = cursor.empty() || cursor < prefix ? team.reservations.lower_bound(prefix)
                                                : team.reservations.upper_bound(cursor);
    for (; it != team.reservations.end() && it->first.starts_with(prefix); ++it) {
      if (list.size() == limit) {
        more = true;
        break;
      }
      list.push_back(reservationView(it->second));
      last = it->first;
    }
  }
  json out{{"reservations", std::move(list)}, {"has_more", more}, {"total", total}};
  if (more) out["next_cursor"] = EncodeCursor(last);
  Reply(c.res, 200, out);
}

}  // namespace stack
