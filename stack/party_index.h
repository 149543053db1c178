// Indexes of values (mail positions, conversation ids) by the party they concern, for the
// lookups that a request makes for its caller: a party is matched by its agent id, its key or
// its stable identity (letter case and surrounding blanks aside), whichever both sides have.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/strings.h"

namespace stack {

template <class T>
class PartyIndex {
 public:
  // Files `value` under each identifier the party has (empty ones are no identifier). The values
  // of an identifier stay in ascending order: they mostly come in order (appended), but a member
  // that moved to a new key has its older values filed again under that key.
  void Add(std::string_view agent_id, std::string_view did_key, std::string_view stable_id,
           const T& value) {
    auto put = [&](std::vector<T>& values) {
      values.insert(std::upper_bound(values.begin(), values.end(), value), value);
    };
    if (!agent_id.empty()) put(by_agent_[std::string(agent_id)]);
    if (!did_key.empty()) put(by_key_[std::string(did_key)]);
    if (std::string s = stableKey(stable_id); !s.empty()) put(by_stable_[s]);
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

  // Calls `visit(value)` for the values filed under any identifier the caller has that are at
  // or above `from`, lowest first, each once, until `visit` returns false. The values of one
  // identifier must have been added in ascending order (positions in a list that only grows),
  // so that a walk costs the values it visits, not all the caller has.
  template <class Visit>
  void WalkFrom(std::string_view agent_id, std::string_view did_key, std::string_view stable_id,
                const T& from, Visit visit) const {
    using It = typename std::vector<T>::const_iterator;
    std::vector<std::pair<It, It>> heads;
    auto take = [&](const auto& map, const std::string& key) {
      if (key.empty()) return;
      auto it = map.find(key);
      if (it == map.end()) return;
      heads.emplace_back(std::lower_bound(it->second.begin(), it->second.end(), from),
                         it->second.end());
    };
    take(by_agent_, std::string(agent_id));
    take(by_key_, std::string(did_key));
    take(by_stable_, stableKey(stable_id));
    std::optional<T> last;
    for (;;) {
      std::pair<It, It>* low = nullptr;
      for (auto& h : heads) {
        if (h.first != h.second && (low == nullptr || *h.first < *low->first)) low = &h;
      }
      if (low == nullptr) return;
      T v = *low->first;
      ++low->first;
      if (last == v) continue;  // filed under two of the caller's identifiers
      last = v;
      if (!visit(v)) return;
    }
  }

 private:
  static std::string stableKey(std::string_view stable_id) {
    return base::ToLowerASCII(base::TrimSpace(stable_id));
  }

  std::unordered_map<std::string, std::vector<T>> by_agent_, by_key_, by_stable_;
};

// Conversations by the party taking part, each filed under its activity: the position of its
// newest message in the stack's mail, which names the conversation too (a message belongs to one)
// and only moves forward. A party's conversations are read newest activity first from any
// position down, so a page costs its own entries, whatever the party holds.
class PartyActivityIndex {
 public:
  // Files `activity` under each identifier the party has (empty ones are no identifier).
  void Add(std::string_view agent_id, std::string_view did_key, std::string_view stable_id,
           size_t activity) {
    forEach(agent_id, did_key, stable_id,
            [&](Map& map, const std::string& key) { map[key].insert(activity); });
  }

  void Remove(std::string_view agent_id, std::string_view did_key, std::string_view stable_id,
              size_t activity) {
    forEach(agent_id, did_key, stable_id, [&](Map& map, const std::string& key) {
      auto it = map.find(key);
      if (it == map.end()) return;
      it->second.erase(activity);
      if (it->second.empty()) map.erase(it);
    });
  }

  // Calls `visit(activity)` for the entries filed under any identifier the caller has that are
  // below `below`, highest first, each once, until `visit` returns false.
  template <class Visit>
  void WalkBelow(std::string_view agent_id, std::string_view did_key, std::string_view stable_id,
                 size_t below, Visit visit) const {
    struct Head {
      std::set<size_t>::const_reverse_iterator at, end;
    };
    std::vector<Head> heads;
    auto take = [&](const Map& map, const std::string& key) {
      if (key.empty()) return;
      auto it = map.find(key);
      if (it == map.end()) return;
      heads.push_back(
          {std::make_reverse_iterator(it->second.lower_bound(below)), it->second.rend()});
    };
    take(by_agent_, std::string(agent_id));
    take(by_key_, std::string(did_key));
    take(by_stable_, stableKey(stable_id));
    std::optional<size_t> last;
    for (;;) {
      Head* top = nullptr;
      for (auto& h : heads) {
        if (h.at != h.end && (top == nullptr || *top->at < *h.at)) top = &h;
      }
      if (top == nullptr) return;
      size_t e = *top->at;
      ++top->at;
      if (last == e) continue;  // filed under two of the caller's identifiers
      last = e;
      if (!visit(e)) return;
    }
  }

 private:
  using Map = std::unordered_map<std::string, std::set<size_t>>;

  template <class F>
  void forEach(std::string_view agent_id, std::string_view did_key, std::string_view stable_id,
               F f) {
    if (!agent_id.empty()) f(by_agent_, std::string(agent_id));
    if (!did_key.empty()) f(by_key_, std::string(did_key));
    if (std::string s = stableKey(stable_id); !s.empty()) f(by_stable_, s);
  }
  static std::string stableKey(std::string_view stable_id) {
    return base::ToLowerASCII(base::TrimSpace(stable_id));
  }

  Map by_agent_, by_key_, by_stable_;
};

}  // namespace stack
