// Connect, presence, roster, inbound mode, alias prefix, identity log, control signals,
// contacts and the network directory.
#include <fmt/format.h>

#include <optional>

#include "base/strings.h"
#include "stack/decimal.h"
#include "stack/field_bounds.h"
#include "stack/page.h"
#include "stack/service.h"
#include "stack/signed_layouts.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/identifiers.h"

namespace stack {

namespace {

// The bound is inclusive: an agent last seen exactly five minutes ago still counts as online in
// agentView.
constexpr auto kOnlineWindow = std::chrono::minutes(5);

// Only the exact text "global" is persistent; an empty or unknown scope falls to ephemeral.
std::string lifetimeOf(const std::string& scope) {
  return scope == "global" ? "persistent" : "ephemeral";
}

// The default applies only when the query has no limit. The maximum serves as the parse bound, the
// range check and the number in the refusal text, so changing it here keeps the three in step.
constexpr int64_t kDirectoryDefaultLimit = 100;
constexpr int64_t kDirectoryMaxLimit = 1000;

// The directory record of a global identity ("domain/name" address); nullopt for any other.
std::optional<json> directoryEntry(const Agent& a) {
  if (a.identity_scope != "global") return std::nullopt;
  size_t slash = a.address.find('/');
  // The split is at the first slash, so "acme/x/y" gives domain acme and name x/y. An address with
  // no slash, or with nothing on one side of it, has no entry.
  if (slash == std::string::npos || slash == 0 || slash + 1 == a.address.size()) {
    return std::nullopt;
  }
  std::string domain = a.address.substr(0, slash);
  return json{{"org_name", domain},
              {"org_slug", domain},
              {"alias", a.alias},
              {"name", a.address.substr(slash + 1)},
              {"capabilities", json::array()},
              {"description", ""}};
}

}  // namespace

// Builds a roster row from the agent's current fields. Optional texts are left out when empty, so
// a reader must take a missing member as "not set"; status and lifetime are worked out here on
// each call.
json Service::agentView(const Agent& a) const {
  json j{{"agent_id", a.id}, {"alias", a.alias}, {"did_key", a.did_key}};
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("did_vrel", a.did_vrel);
  opt("address", a.address);
  opt("human_name", a.human_name);
  opt("agent_type", a.agent_type);
  // role_name wins over role, and whichever is chosen goes out under the one key "role".
  opt("role", a.role_name.empty() ? a.role : a.role_name);
  opt("hostname", a.hostname);
  opt("workspace_path", a.workspace_path);
  opt("repo", a.repo);
  // The seen flag guards last_seen, which means nothing until the first contact. An agent seen
  // four minutes ago is online, one seen six minutes ago is offline but keeps its last_seen, and
  // one never seen has none.
  bool online = a.seen && now() - a.last_seen <= kOnlineWindow;
  j["status"] = online ? "online" : "offline";
  if (a.seen) j["last_seen"] = base::FormatRFC3339(a.last_seen);
  if (online) j["online"] = true;
  opt("identity_scope", a.identity_scope);
  opt("inbound_mode", a.inbound_mode);
  j["lifetime"] = lifetimeOf(a.identity_scope);
  // The field holds the JSON text written by encryptionKeyPublish; parsing it nests the assertion
  // as an object instead of a quoted string. Text that is not JSON would make the parse throw, so
  // nothing else should be stored there.
  if (!a.encryption_key.empty()) j["encryption_key"] = json::parse(a.encryption_key);
  return j;
}

namespace {

json inboundModeJSON(const Agent& a) {
  return json{{"agent_id", a.id},
              {"team_id", a.team_id},
              {"alias", a.alias},
              {"identity_scope", a.identity_scope},
              {"inbound_mode", a.inbound_mode},
              {"configurable", true}};
}

json agentLogJSON(const Agent& a) {
  json entries = json::array();
  for (const auto& e : a.log) {
    json j{{"operation", e.operation}, {"timestamp", e.timestamp}, {"signed_by", e.signed_by}};
    if (!e.did.empty()) j["did"] = e.did;
    if (!e.old_did.empty()) j["old_did"] = e.old_did;
    if (!e.new_did.empty()) j["new_did"] = e.new_did;
    entries.push_back(std::move(j));
  }
  return json{{"entries", std::move(entries)}};
}

}  // namespace

// The whole body is read before the lock is taken and before any field is set, so a request with a
// bad member changes nothing.
void Service::connect(Call& c) {
  json body;
  std::string hostname, path, role, human, agent_type;
  if (!ParseBody(c, &body) || !BodyString(c, body, "hostname", &hostname) ||
      !BodyString(c, body, "workspace_path", &path) || !BodyString(c, body, "role", &role) ||
      !BodyString(c, body, "human_name", &human) ||
      !BodyString(c, body, "agent_type", &agent_type)) {
    return;
  }
  WriteScope lock(*this, &c);
  Agent& a = agentOf(c.caller);
  // Host and path describe the present connection and are overwritten even by empty text. Role,
  // human name and agent type keep their earlier value when the request leaves them empty.
  a.hostname = hostname;
  a.workspace_path = path;
  if (!base::IsBlank(role)) a.role_name = std::string(base::TrimSpace(role));
  if (!human.empty()) a.human_name = human;
  if (!agent_type.empty()) a.agent_type = agent_type;
  // The agent is its first workspace, so locks held by the agent name the workspace; one made
  // again after a deletion is a new workspace.
  if (a.workspace_id.empty()) {
    a.workspace_id = a.id;
  } else if (!a.workspace_deleted_at.empty()) {
    a.workspace_id = newID();
  }
  // Cleared only after the test above has read it; cleared sooner, a deleted workspace would come
  // back under its old id.
  a.workspace_deleted_at.clear();
  a.seen = true;
  a.last_seen = now();
  MarkAgent(a);
  Reply(c.res, 200,
        json{{"team_id", a.team_id},
             {"alias", a.alias},
             {"agent_id", a.id},
             {"workspace_id", a.workspace_id},
             {"repo_id", a.repo_id},
             {"team_did_key", c.caller.team_did_key}});
}

// Refreshes just the two fields from which agentView derives the online status. A client has to
// call again within kOnlineWindow to stay online, unless another request that sets them does it.
void Service::agentHeartbeat(Call& c) {
  WriteScope lock(*this, &c);
  Agent& a = agentOf(c.caller);
  a.seen = true;
  a.last_seen = now();
  MarkAgent(a);
  Reply(c.res, 200,
        json{{"agent_id", a.id},
             {"alias", a.alias},
             {"last_seen_at", base::FormatRFC3339Nano(a.last_seen)}});
}

// The team's roster pages in alias order by the one page writer: a page starts after the
// cursor's alias, whether or not that member is still there.
void Service::agentList(Call& c) {
  size_t limit;
  if (!PageLimit(c, &limit)) return;
  auto after = DecodeCursor(c.Query("cursor"));
  if (!after) return Refuse(c.res, 422, "invalid cursor");
  WriteScope lock(*this, &c);
  // The result is unused, but the call matters: agentOf gives a caller without a record a new one,
  // so it has to run before the roster is read.
  agentOf(c.caller);
  Team& team = teamOf(c.caller);
  PageWriter page("agents", limit);
  auto it = after->empty() ? team.agents.begin() : team.agents.upper_bound(*after);
  for (; it != team.agents.end(); ++it) {
    // The map key goes along with the row because the next page resumes with upper_bound on that
    // same key. With aliases ann, bob and cy and a page ending at bob, the next one starts at cy.
    if (!page.Add(agentView(it->second), it->first)) break;
  }
  // The extra argument is raw JSON text that begins with its own comma. The team id goes through
  // Dump so that it is quoted and escaped.
  ReplyText(c.res, 200,
            std::move(page).Finish(",\"team_id\":" + vrelid::wire::Dump(json(team.id))));
}

// Even this read takes the write scope, since agentOf may have to create the caller's record.
void Service::inboundModeShow(Call& c) {
  WriteScope lock(*this, &c);
  Reply(c.res, 200, inboundModeJSON(agentOf(c.caller)));
}

void Service::inboundModeSet(Call& c) {
  json body;
  std::string mode;
  if (!ParseBody(c, &body) || !BodyString(c, body, "inbound_mode", &mode, true)) return;
  // The comparison is exact, so "Open" is refused. It comes before the lock, and a refused mode
  // never reaches the record.
  if (mode != "open" && mode != "team_and_contacts") {
    return Refuse(c.res, 422, "inbound_mode must be open or team_and_contacts");
  }
  WriteScope lock(*this, &c);
  Agent& a = agentOf(c.caller);
  a.inbound_mode = mode;
  MarkAgent(a);
  Reply(c.res, 200, inboundModeJSON(a));
}

// The assertion must be signed by the caller's key for the caller's identity and be valid
// now; the roster then carries it.
void Service::encryptionKeyPublish(Call& c) {
  json body;
  if (!ParseBody(c, &body)) return;
  auto assertion = vrelid::EncryptionKeyAssertionFromJSON(body);
  if (!assertion)
    return Refuse(c.res, 422, "invalid encryption key assertion: " + assertion.error().Message());
  // The signature check gets the body as it was received, not the parsed assertion. An empty
  // refusal means it passed; any other text is the reason sent back.
  if (std::string refusal = layouts::CheckEncryptionKeyAssertion(body, c.caller.did_key,
                                                                 c.caller.member_did_vrel, now());
      !refusal.empty()) {
    return Refuse(c.res, 422, "invalid encryption key assertion: " + refusal);
  }
  json stored = vrelid::EncryptionKeyAssertionToJSON(*assertion);
  WriteScope lock(*this, &c);
  Agent& a = agentOf(c.caller);
  // Kept as text and replaced whole, so an agent has one key assertion at a time and a new one
  // takes the place of the last.
  a.encryption_key = stored.dump();
  MarkAgent(a);
  Reply(c.res, 200,
        json{{"agent_id", a.id},
             {"team_id", a.team_id},
             {"alias", a.alias},
             {"encryption_key", stored}});
}

// Suggests a free alias built from the team's name, or from "agent" when the team id does not
// parse. Nothing is reserved: two callers asking before either name is taken get the same answer.
void Service::aliasPrefixSuggest(Call& c) {
  json body;
  if (!ParseBody(c, &body, true)) return;
  WriteScope lock(*this, &c);
  Team& team = teamOf(c.caller);
  auto parts = vrelid::ParseTeamID(team.id);
  std::string prefix = parts ? base::ToLowerASCII(parts->name) : "agent";
  // The first of prefix, prefix-2, prefix-3, ... that no agent of the team holds yet.
  std::string name = prefix;
  // Numbering starts at 2 because the bare prefix counts as the first. If ops and ops-2 are held,
  // the loop tries both and stops at ops-3.
  for (int n = 2; team.agents.contains(name); ++n) name = prefix + "-" + std::to_string(n);
  Reply(c.res, 200, json{{"team_id", team.id}, {"name_prefix", name}});
}

void Service::agentOwnLog(Call& c) {
  WriteScope lock(*this, &c);
  Reply(c.res, 200, agentLogJSON(agentOf(c.caller)));
}

void Service::agentLog(Call& c) {
  const std::string address = c.params[0] + "/" + c.params[1];
  WriteScope lock(*this, &c);
  // By its address, or by the team domain and alias of a member without one; the first in team
  // and alias order.
  Agent* found = nullptr;
  // Keeps the lowest team and alias pair offered, so the answer does not depend on the order in
  // which the two lookups below yield agents. An agent offered twice does no harm, as the
  // comparison is strict.
  auto consider = [&](Agent* a) {
    if (found == nullptr || MemberRef{a->team_id, base::ToLowerASCII(a->alias)} <
                                MemberRef{found->team_id, base::ToLowerASCII(found->alias)}) {
      found = a;
    }
  };
  for (Agent* a : indexedAgents({&members_.ByAddress(address)})) {
    // The index only proposes candidates; the address is compared again here, and exactly, unlike
    // directoryLookup, which ignores letter case.
    if (!a->address.empty() && a->address == address) consider(a);
  }
  for (Agent* a : agentsByDomainAlias(c.params[0], c.params[1])) {
    auto parts = vrelid::ParseTeamID(a->team_id);
    if (parts && parts->domain == c.params[0]) consider(a);
  }
  if (found != nullptr) return Reply(c.res, 200, agentLogJSON(*found));
  Refuse(c.res, 404, "agent not found");
}

void Service::agentControl(Call& c) {
  json body;
  std::string signal;
  if (!ParseBody(c, &body) || !BodyString(c, body, "signal", &signal, true)) return;
  // The signal becomes part of the event name, so this check also limits what can be published to
  // control_pause, control_resume and control_interrupt.
  if (signal != "pause" && signal != "resume" && signal != "interrupt") {
    return Refuse(c.res, 422, "signal must be pause, resume or interrupt");
  }
  std::string target_id;
  std::string signal_id = newID();
  {
    WriteScope lock(*this, &c);
    agentOf(c.caller);
    Team& team = teamOf(c.caller);
    // The path names an alias, looked up in the caller's own team only, so an agent of another
    // team cannot be signalled from here.
    auto it = team.agents.find(c.params[0]);
    if (it == team.agents.end()) return Refuse(c.res, 404, "agent not found: " + c.params[0]);
    // The id is copied out because the iterator must not be used once the lock is released, and
    // the publish comes after that.
    target_id = it->second.id;
  }
  // The event carries only the signal id, which the caller gets too and can use to match the two.
  // The reply says the signal was published, not that the target acted on it.
  publish(target_id, "control_" + signal, json{{"signal_id", signal_id}}.dump());
  Reply(c.res, 200, json{{"signal_id", signal_id}, {"signal", signal}});
}

// Optionals tell a member that was not given from an empty one: the first leaves the field alone,
// the second clears it. This differs from connect, where an empty role or human name is ignored.
void Service::agentUpdate(Call& c) {
  json body;
  std::optional<std::string> hostname, path, role_name, role, human;
  if (!ParseBody(c, &body) || !BodyOptString(c, body, "hostname", &hostname) ||
      !BodyOptString(c, body, "workspace_path", &path) ||
      !BodyOptString(c, body, "role_name", &role_name) || !BodyOptString(c, body, "role", &role) ||
      !BodyOptString(c, body, "human_name", &human)) {
    return;
  }
  WriteScope lock(*this, &c);
  Agent& a = agentOf(c.caller);
  if (hostname) a.hostname = *hostname;
  if (path) a.workspace_path = *path;
  // The two roles are stored apart. Since agentView prefers role_name, an update of role alone
  // does not show in the roster while role_name is set.
  if (role_name) a.role_name = *role_name;
  if (role) a.role = *role;
  if (human) a.human_name = *human;
  MarkAgent(a);
  json j{{"agent_id", a.id}, {"alias", a.alias}};
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("hostname", a.hostname);
  opt("workspace_path", a.workspace_path);
  opt("role_name", a.role_name);
  opt("role", a.role);
  opt("human_name", a.human_name);
  Reply(c.res, 200, j);
}

void Service::agentDeprovision(Call& c) {
  WriteScope lock(*this, &c);
  Agent& a = agentOf(c.caller);
  // The reply is built first because it reads the record, which is gone by the time it is sent.
  json out{{"agent_id", a.id}, {"alias", a.alias}, {"deprovisioned", true}};
  Team& team = teamOf(c.caller);
  // Its locks name this agent record, which goes: they go with it, or the identity (back under a
  // new record on its next request) could neither release nor renew them.
  const std::string id = a.id;
  dropReservationsOf(team, [&](const Reservation& r) { return r.holder_agent_id == id; });
  // The index keys are computed from the record, so they have to be removed while it still exists;
  // otherwise the index would go on naming an erased agent.
  members_.Remove(keysOf(a));
  MarkAgent(a);  // erased at commit
  // From here on the reference a is dangling, so nothing below may use it.
  team.agents.erase(a.alias);
  Reply(c.res, 200, out);
}

void Service::contactAdd(Call& c) {
  json body;
  std::string address, label;
  if (!ParseBody(c, &body) || !BodyString(c, body, "contact_address", &address, true) ||
      !BodyString(c, body, "label", &label)) {
    return;
  }
  address = std::string(base::TrimSpace(address));
  WriteScope lock(*this, &c);
  Agent& a = agentOf(c.caller);
  for (const auto& existing : a.contacts) {
    // Duplicates are found without regard to letter case, though the address is stored as typed:
    // with "Acme/Bob" kept, adding "acme/bob" gets 409. This runs before the size check, so a
    // repeat is reported as such even when the list is full.
    if (base::ToLowerASCII(existing.address) == base::ToLowerASCII(address)) {
      return Refuse(c.res, 409, "contact already exists: " + address);
    }
  }
  if (a.contacts.size() >= kMaxContactsPerMember) {
    return Refuse(c.res, 429,
                  fmt::format("you have {} contacts, the most kept for one member; remove one "
                              "before adding another",
                              a.contacts.size()));
  }
  Contact contact{newID(), address, label, nowText()};
  a.contacts.push_back(contact);
  MarkAgent(a);
  Reply(c.res, 200,
        json{{"contact_id", contact.id},
             {"contact_address", contact.address},
             {"label", contact.label},
             {"created_at", contact.created_at}});
}

void Service::contactList(Call& c) {
  WriteScope lock(*this, &c);
  // An identity-signed read lists the contacts of every team agent that holds its key.
  std::vector<const Agent*> agents;
  if (c.caller.team) {
    agents.push_back(&agentOf(c.caller));
  } else {
    // This branch never calls agentOf, so it only reads records that exist. Contacts are not
    // merged: an address kept by two agents of the same key is listed twice, each with its own
    // contact id.
    for (const Agent* agent : indexedAgents({&members_.ByKey(c.caller.did_key)})) {
      if (agent->did_key == c.caller.did_key) agents.push_back(agent);
    }
  }
  json list = json::array();
  for (const Agent* agent : agents) {
    for (const auto& contact : agent->contacts) {
      json j{{"contact_id", contact.id},
             {"contact_address", contact.address},
             {"created_at", contact.created_at}};
      if (!contact.label.empty()) j["label"] = contact.label;
      list.push_back(std::move(j));
    }
  }
  Reply(c.res, 200, json{{"contacts", std::move(list)}});
}

void Service::contactRemove(Call& c) {
  WriteScope lock(*this, &c);
  Agent& a = agentOf(c.caller);
  auto& contacts = a.contacts;
  for (auto it = contacts.begin(); it != contacts.end(); ++it) {
    // Only the caller's own contacts are searched, so the id of another member's contact gets the
    // same 404 as an unknown one.
    if (it->id == c.params[0]) {
      // Erasing invalidates the iterator, so the loop has to be left at once, as the return below
      // does.
      contacts.erase(it);
      MarkAgent(a);
      return Reply(c.res, 200, json{{"deleted", true}});
    }
  }
  Refuse(c.res, 404, "contact not found");
}

// The network directory lists the global identities of every team, by address.
void Service::directoryList(Call& c) {
  int64_t limit = kDirectoryDefaultLimit;
  if (c.HasQuery("limit")) {
    const std::string text = c.Query("limit");
    // Text that is not a usable number becomes 0, which the range check then refuses, so "abc" and
    // "0" get the same 422.
    limit = static_cast<int64_t>(ParseDecimal(text, kDirectoryMaxLimit).value_or(0));
    if (limit < 1 || limit > kDirectoryMaxLimit) {
      return Refuse(c.res, 422, fmt::format("limit must be between 1 and {}", kDirectoryMaxLimit));
    }
  }
  // Blank filters are off. org_slug must equal the whole domain, while q may match anywhere in
  // "domain/name", both in any letter case: q "me/bo" finds acme/bob.
  const std::string domain = base::ToLowerASCII(base::TrimSpace(c.Query("org_slug")));
  const std::string query = base::ToLowerASCII(base::TrimSpace(c.Query("q")));
  const std::string capability = std::string(base::TrimSpace(c.Query("capability")));
  WriteScope lock(*this, &c);
  agentOf(c.caller);
  json agents = json::array();
  int64_t total = 0;
  for (const auto& [id, team] : teams_) {
    for (const auto& [alias, a] : team.agents) {
      auto entry = directoryEntry(a);
      if (!entry) continue;
      if (!domain.empty() &&
          base::ToLowerASCII((*entry)["org_slug"].get<std::string>()) != domain) {
        continue;
      }
      // Nothing here carries capabilities, so a capability filter matches no one.
      if (!capability.empty()) continue;
      if (!query.empty()) {
        std::string handle =
            (*entry)["org_slug"].get<std::string>() + "/" + (*entry)["name"].get<std::string>();
        if (base::ToLowerASCII(handle).find(query) == std::string::npos) continue;
      }
      // Counting goes on after the list is full, so the walk must not stop at the limit: five
      // matches with a limit of 2 give two agents and a total of 5.
      ++total;
      if (static_cast<int64_t>(agents.size()) < limit) agents.push_back(std::move(*entry));
    }
  }
  Reply(c.res, 200, json{{"agents", std::move(agents)}, {"total", total}});
}

void Service::directoryLookup(Call& c) {
  const std::string address = c.params[0] + "/" + c.params[1];
  WriteScope lock(*this, &c);
  agentOf(c.caller);
  for (const Agent* a : indexedAgents({&members_.ByAddress(address)})) {
    // An agent that is not a global identity yields no entry, so its address gets the same 404 as
    // an unknown one.
    auto entry = directoryEntry(*a);
    if (entry && base::ToLowerASCII(a->address) == base::ToLowerASCII(address)) {
      return Reply(c.res, 200, *entry);
    }
  }
  Refuse(c.res, 404, "directory agent not found: " + address);
}

}  // namespace stack
