// The members of every team by the names a request may give for someone outside its own team:
// agent id, key (did:key), stable identity (did:vrel) and address, and the teams by their
// domain. A lookup costs the members that carry the name, not every member of every team.
#pragma once

#include <compare>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/strings.h"

namespace stack {

// What a member is found by; `alias` in any letter case.
struct MemberKeys {
  std::string team_id;
  std::string alias;
  std::string agent_id;
  std::string did_key;
  std::string did_vrel;
  std::string address;

  bool operator==(const MemberKeys& o) const {
    return team_id == o.team_id && base::EqualFoldASCII(alias, o.alias) && agent_id == o.agent_id &&
           did_key == o.did_key && did_vrel == o.did_vrel && address == o.address;
  }
};

// A member: its team and its alias in lower case. Ordered as the teams and their members are
// (team id, then alias in any letter case), so that "the first match" means the same as a walk
// over every team would.
struct MemberRef {
  std::string team_id;
  std::string alias;
  auto operator<=>(const MemberRef&) const = default;
};

class MemberIndex {
 public:
  using Refs = std::set<MemberRef>;

  void Add(const MemberKeys& k) { apply(k, true); }
  void Remove(const MemberKeys& k) { apply(k, false); }

  // Names are matched as the requests match them at most loosely: ids and keys exactly,
  // stable identities and addresses without surrounding blanks and letter case. Callers that
  // match more strictly check each member found.
  const Refs& ByAgentID(std::string_view id) const { return find(by_id_, std::string(id)); }
  const Refs& ByKey(std::string_view did_key) const { return find(by_key_, std::string(did_key)); }
  const Refs& ByStableID(std::string_view did_vrel) const {
    return find(by_stable_, fold(did_vrel));
  }
  const Refs& ByAddress(std::string_view address) const { return find(by_address_, fold(address)); }

  // Team ids by the domain of the team id (letter case aside).
  void AddTeam(std::string_view domain, const std::string& team_id) {
    if (!domain.empty()) teams_by_domain_[fold(domain)].insert(team_id);
  }
  void RemoveTeam(std::string_view domain, const std::string& team_id) {
    auto it = teams_by_domain_.find(fold(domain));
    if (it == teams_by_domain_.end()) return;
    it->second.erase(team_id);
    if (it->second.empty()) teams_by_domain_.erase(it);
  }
  const std::set<std::string>& TeamsOfDomain(std::string_view domain) const {
    static const std::set<std::string> kNone;
    auto it = teams_by_domain_.find(fold(domain));
    return it == teams_by_domain_.end() ? kNone : it->second;
  }

 private:
  using Map = std::unordered_map<std::string, Refs>;

  static std::string fold(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

  static const Refs& find(const Map& map, const std::string& key) {
    static const Refs kNone;
    if (key.empty()) return kNone;
    auto it = map.find(key);
    return it == map.end() ? kNone : it->second;
  }

  void apply(const MemberKeys& k, bool add) {
    MemberRef ref{k.team_id, base::ToLowerASCII(k.alias)};
    auto one = [&](Map& map, const std::string& key) {
      if (key.empty()) return;
      if (add) {
        map[key].insert(ref);
        return;
      }
      auto it = map.find(key);
      if (it == map.end()) return;
      it->second.erase(ref);
      if (it->second.empty()) map.erase(it);
    };
    one(by_id_, k.agent_id);
    one(by_key_, k.did_key);
    one(by_stable_, fold(k.did_vrel));
    one(by_address_, fold(k.address));
  }

  Map by_id_, by_key_, by_stable_, by_address_;
  std::unordered_map<std::string, std::set<std::string>> teams_by_domain_;
};

}  // namespace stack
