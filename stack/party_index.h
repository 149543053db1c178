// An index of values (mail positions, conversation ids) by the party they concern, for the
// lookups that a request makes for its caller: a party is matched by its agent id, its key or
// its stable identity (letter case and surrounding blanks aside), whichever both sides have.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/strings.h"

namespace stack {

template <class T>
class PartyIndex {
 public:
  // Files `value` under each identifier the party has (empty ones are no identifier).
  void Add(std::string_view agent_id, std::string_view did_key, std::string_view stable_id,
           const T& value) {
    if (!agent_id.empty()) by_agent_[std::string(agent_id)].push_back(value);
    if (!did_key.empty()) by_key_[std::string(did_key)].push_back(value);
    if (std::string s = stableKey(stable_id); !s.empty()) by_stable_[s].push_back(value);
  }

  // Every value filed under any identifier the caller has, in ascending order, each once.
  std::vector<T> Find(std::string_view agent_id, std::string_view did_key,
                      std::string_view stable_id) const {
    std::vector<T> out;
    auto take = [&](const auto& map, const std::string& key) {
      if (key.empty()) return;
      auto it = map.find(key);
      if (it != map.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    };
    take(by_agent_, std::string(agent_id));
    take(by_key_, std::string(did_key));
    take(by_stable_, stableKey(stable_id));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  static std::string stableKey(std::string_view stable_id) {
    return base::ToLowerASCII(base::TrimSpace(stable_id));
  }

  std::unordered_map<std::string, std::vector<T>> by_agent_, by_key_, by_stable_;
};

}  // namespace stack
