/*
 * Finds the one session a chat target means, and works out the names and labels by which targets,
 * senders and readers are known. Participants come as structs or as three parallel lists and are
 * turned into trimmed rows, on which the comparisons run. The session search makes passes over the
 * pending sessions, then over the listed ones, and stops at the first hit or ambiguity. For
 * replies, one list of names is built for the target and one for the event's sender, to be
 * compared name by name. Without a client identities stay unresolved, and the session search
 * fails.
 */
#include "chat/internal/lookup.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "telvo/client.h"
#include "vrelconfig/selection.h"
#include "vrelid/identity/identity_resolver.h"

namespace chat {

namespace {

using base::EqualFoldASCII;
using base::TrimSpace;

// Two empty values would compare equal. The guard keeps an alias or handle that could not be
// derived from matching another missing one.
bool eqFoldNonEmpty(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && EqualFoldASCII(a, b);
}

std::string handleOf(std::string_view v) { return vrelid::HandleFromAddress(v); }

// A "~" does not rule a name out here, while the bare_handle test in findSessionWithOptions
// refuses it too. Empty text counts as bare, so callers check for it themselves.
bool isBareName(std::string_view v) {
  return !v.starts_with("did:") && v.find('/') == std::string_view::npos;
}

// A null client, a client without a resolver and a failed lookup all give nullopt. The error is
// dropped, and callers go on with the value they already had.
std::optional<vrelid::ResolvedIdentity> resolve(const base::Context& ctx, telvo::Client* client,
                                                std::string_view value) {
  if (client == nullptr || !(*client)->Resolver()) return std::nullopt;
  auto id = (*client)->Resolver()->Resolve(ctx, TrimSpace(value));
  if (!id) return std::nullopt;
  return *id;
}

// Appends trimmed, non-empty values that are not already present (exact comparison).
struct NameList {
  std::vector<std::string> items;
  void Add(std::string_view v) {
    std::string t = base::Trimmed(v);
    if (t.empty() || std::find(items.begin(), items.end(), t) != items.end()) return;
    items.push_back(std::move(t));
  }
};

// Unlike NameList this ignores ASCII case: with "Bob" held, " bob " adds nothing and the first
// spelling stays. The session search judges ambiguity by the size of such a list, so two spellings
// of one identity must not count as two.
void addUniqueFold(std::vector<std::string>& keys, std::string_view v) {
  std::string t = base::Trimmed(v);
  if (t.empty()) return;
  for (const auto& k : keys) {
    if (EqualFoldASCII(k, t)) return;
  }
  keys.push_back(std::move(t));
}

chatParticipantRow rowOf(const telvo::ChatParticipant& p) {
  return newChatParticipantRow(p.alias, p.address, p.did);
}

// The alias is not used as a fallback. A row with nothing but an alias gives an empty key, which
// addUniqueFold drops, so its session counts as a match but adds no identity to compare.
std::string identityKey(const chatParticipantRow& row) {
  if (!row.stable_id.empty()) return row.stable_id;
  if (!row.did.empty()) return row.did;
  return row.address;
}

// One session as the lookup passes see it, pending or listed.
struct SessionView {
  // These pointers borrow from the response the sessions came in, which must outlive the view.
  const std::string* id;
  const std::string* team_id;
  const std::vector<std::string>* aliases;
  const std::vector<std::string>* dids;
  const std::vector<std::string>* addresses;
  // Compared as plain text, so "latest" holds as long as the timestamps share one form that sorts
  // by time.
  std::string activity;
  bool waiting = false;
  // The number of participant rows, that is, the length of the longest of the three lists.
  size_t count = 0;
};

// kPending and kList rank alike in replaces; kPendingWaitingFirst alone lets a waiting sender
// outrank the size of the conversation.
enum class Order { kPendingWaitingFirst, kPending, kList };

// True when the later session should displace the current choice. Size is weighed before recency:
// a chat of two last active at 09:00 beats a chat of three active at 10:00 the same day. On a full
// tie the earlier session stays, because the last comparison is strict.
bool replaces(const SessionView& later, const SessionView& choice, Order order) {
  if (order == Order::kPendingWaitingFirst && later.waiting != choice.waiting) {
    return later.waiting;
  }
  if (later.count != choice.count) return later.count < choice.count;
  return later.activity > choice.activity;
}

using Matcher = bool (*)(const std::vector<std::string>&, const std::vector<std::string>&,
                         const std::vector<std::string>&, std::string_view);

// With ambiguity set, more than one matching session is refused unless the keys gathered under
// collect come down to one identity. Collect alone still lets a bare handle be refused when the
// matched participants turn out to be different identities.
struct PassSpec {
  Matcher matcher;
  bool ambiguity;
  bool collect;
  Order order;
};

}  // namespace

// ---- comparisons ----

chatParticipantRow newChatParticipantRow(std::string_view alias, std::string_view address,
                                         std::string_view did) {
  chatParticipantRow row{base::Trimmed(alias), base::Trimmed(address), base::Trimmed(did), ""};
  // The DID also stays in did, so for such a row both fields hold the same text.
  if (row.did.starts_with("did:vrel:")) row.stable_id = row.did;
  return row;
}

std::vector<chatParticipantRow> chatParticipantRows(const std::vector<std::string>& aliases,
                                                    const std::vector<std::string>& dids,
                                                    const std::vector<std::string>& addresses) {
  // Shorter lists are padded with empty text, so no participant is cut off: two aliases, no DIDs
  // and one address give two rows, the second with an alias alone.
  size_t n = std::max({aliases.size(), dids.size(), addresses.size()});
  auto at = [](const std::vector<std::string>& v, size_t i) -> std::string_view {
    return i < v.size() ? std::string_view(v[i]) : std::string_view();
  };
  std::vector<chatParticipantRow> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The row takes the address before the DID, while the lists come with DIDs before addresses.
    // All of them are text, so a swap would still compile.
    rows.push_back(newChatParticipantRow(at(aliases, i), at(addresses, i), at(dids, i)));
  }
  return rows;
}

std::string stableAlias(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (!v.starts_with("did:vrel:")) return "";
  // 9 is the length of "did:vrel:", so "did:vrel:abc" gives "abc".
  return base::Trimmed(v.substr(9));
}

// The loose comparison. One side at a time may be reduced to its stable alias or handle, never
// both, so two different addresses do not match merely because they share a handle.
bool chatIdentityMatchesTarget(std::string_view value, std::string_view target) {
  std::string v = base::Trimmed(value), t = base::Trimmed(target);
  if (v.empty() || t.empty()) return false;
  return EqualFoldASCII(v, t) || eqFoldNonEmpty(stableAlias(v), t) ||
         eqFoldNonEmpty(stableAlias(t), v) || eqFoldNonEmpty(handleOf(v), t) ||
         eqFoldNonEmpty(handleOf(t), v);
}

// Stricter than chatIdentityMatchesTarget: the target is never reduced to its handle. A full
// address as target therefore does not match a participant whose alias is merely that handle, and
// could be somebody else. The value's handle counts only when the target is a bare name.
bool chatSessionIdentityMatchesTarget(std::string_view value, std::string_view target) {
  std::string v = base::Trimmed(value), t = base::Trimmed(target);
  if (v.empty() || t.empty()) return false;
  if (EqualFoldASCII(v, t) || eqFoldNonEmpty(stableAlias(v), t) ||
      eqFoldNonEmpty(stableAlias(t), v)) {
    return true;
  }
  return isBareName(t) && eqFoldNonEmpty(handleOf(v), t);
}

bool chatParticipantRow::matchesTarget(std::string_view target) const {
  return chatIdentityMatchesTarget(alias, target) || chatIdentityMatchesTarget(address, target) ||
         chatIdentityMatchesTarget(did, target);
}

bool chatParticipantRow::matchesSessionTarget(std::string_view target) const {
  return chatSessionIdentityMatchesTarget(alias, target) ||
         chatSessionIdentityMatchesTarget(address, target) ||
         chatSessionIdentityMatchesTarget(did, target);
}

// Compares the field of the given kind alone, so an event's address is not tested against a
// participant's alias or DID. A kind other than these two matches nothing.
bool chatParticipantRow::matchesStrongIdentity(std::string_view kind,
                                               std::string_view value) const {
  if (kind == "did") return chatIdentityMatchesTarget(did, value);
  if (kind == "address") return chatIdentityMatchesTarget(address, value);
  return false;
}

bool chatParticipantMatchesTarget(const telvo::ChatParticipant& p, std::string_view target) {
  return rowOf(p).matchesTarget(target);
}

bool chatParticipantMatchesSessionTarget(const telvo::ChatParticipant& p, std::string_view target) {
  return rowOf(p).matchesSessionTarget(target);
}

// ---- session matchers ----

bool exactParticipantMatch(const std::vector<std::string>& aliases,
                           const std::vector<std::string>& dids,
                           const std::vector<std::string>& addresses, std::string_view target) {
  // Accepts more than equal text: matchesSessionTarget ignores ASCII case and lets a bare name
  // match a stable alias or the handle of an address.
  std::string t = base::Trimmed(target);
  for (const auto& row : chatParticipantRows(aliases, dids, addresses)) {
    if (row.matchesSessionTarget(t)) return true;
  }
  return false;
}

// Looks at the aliases alone and keeps case; the two unnamed lists are there to fit the Matcher
// signature. Uniqueness is not checked here: the passes that use this matcher set ambiguity
// without collect, so a second matching session is refused.
bool uniqueHandleParticipantMatch(const std::vector<std::string>& aliases,
                                  const std::vector<std::string>&, const std::vector<std::string>&,
                                  std::string_view target) {
  std::string handle = handleOf(target);
  if (handle.empty()) return false;
  for (const auto& alias : aliases) {
    if (TrimSpace(alias) == handle) return true;
  }
  return false;
}

std::string normalizeSessionTarget(const base::Context& ctx, telvo::Client* client,
                                   std::string_view target) {
  std::string t = base::Trimmed(target);
  if (!t.starts_with("did:") || client == nullptr) return t;
  auto id = resolve(ctx, client, t);
  if (!id) return t;
  // The first non-blank value wins, and an address is the most specific one a DID can be swapped
  // for. If all are blank, the DID itself is kept and can still match by text.
  for (const std::string* v : {&id->address, &id->handle, &id->did}) {
    std::string candidate = base::Trimmed(*v);
    if (!candidate.empty()) return candidate;
  }
  return t;
}

std::vector<std::string> matchedParticipantIdentityKeys(const std::vector<std::string>& aliases,
                                                        const std::vector<std::string>& dids,
                                                        const std::vector<std::string>& addresses,
                                                        std::string_view target) {
  std::vector<std::string> keys;
  if (base::IsBlank(target)) return keys;
  for (const auto& row : chatParticipantRows(aliases, dids, addresses)) {
    // This must stay the same test as in exactParticipantMatch, so that the keys describe the very
    // rows that made the session match.
    if (row.matchesSessionTarget(target)) addUniqueFold(keys, identityKey(row));
  }
  return keys;
}

// Maps keys to the resolved stable id, or else the DID, so that different forms of one identity
// merge: an address and a did:key that both resolve to did:vrel:7 come back as one entry. A key
// that cannot be resolved is kept as it is and still counts on its own.
std::vector<std::string> normalizeMatchedIdentityKeys(const base::Context& ctx,
                                                      telvo::Client* client,
                                                      const std::vector<std::string>& keys) {
  if (keys.empty() || client == nullptr) return keys;
  std::vector<std::string> out;
  for (const auto& key : keys) {
    if (base::IsBlank(key)) continue;
    std::string value = key;
    if (auto id = resolve(ctx, client, key)) {
      if (!base::IsBlank(id->stable_id)) {
        value = id->stable_id;
      } else if (!base::IsBlank(id->did)) {
        value = id->did;
      }
    }
    addUniqueFold(out, value);
  }
  return out;
}

// ---- session lookup ----

base::Result<SessionLookup> findSessionWithOptions(const base::Context& ctx, telvo::Client* client,
                                                   std::string_view target, bool waiting_first) {
  const std::string trimmed_target = base::Trimmed(target);
  const std::string normalized = normalizeSessionTarget(ctx, client, trimmed_target);
  // A bare handle can belong to different people in different teams, so it turns on the team
  // check, the extra handle passes and the check for several identities below.
  const bool bare_handle = !trimmed_target.empty() && !trimmed_target.starts_with("did:") &&
                           trimmed_target.find_first_of("/~") == std::string::npos;
  // The DID was resolved to a name without a slash, which may fit participants other than the one
  // meant. The exact passes then refuse several matches unless these come down to one identity.
  const bool did_to_bare = trimmed_target.starts_with("did:") && !normalized.empty() &&
                           normalized != trimmed_target &&
                           normalized.find('/') == std::string::npos;
  const std::string team_id = client != nullptr ? base::Trimmed((*client)->TeamID()) : "";
  // Only a bare handle is held to the client's own team. A session that names no team passes, and
  // so does every session when the client has no team.
  auto team_passes = [&](const std::string& session_team) {
    if (!bare_handle || team_id.empty() || base::IsBlank(session_team)) return true;
    return EqualFoldASCII(TrimSpace(session_team), team_id);
  };
  const base::Error ambiguous = base::Error::New(fmt::format(kAmbiguousTargetFormat, normalized));

  // Scans the sessions once and returns the best match, a null pointer when nothing matches, or
  // the ambiguity error. Null lets the search go on to the next pass, while an error ends it. The
  // returned pointer refers into the given vector, which must stay alive and unchanged.
  auto pass = [&](const std::vector<SessionView>& sessions,
                  const PassSpec& spec) -> base::Result<const SessionView*> {
    const SessionView* choice = nullptr;
    int matches = 0;
    std::vector<std::string> keys;
    for (const auto& s : sessions) {
      if (!team_passes(*s.team_id)) continue;
      if (!spec.matcher(*s.aliases, *s.dids, *s.addresses, normalized)) continue;
      ++matches;
      if (spec.collect) {
        for (const auto& k :
             matchedParticipantIdentityKeys(*s.aliases, *s.dids, *s.addresses, normalized)) {
          addUniqueFold(keys, k);
        }
      }
      if (choice == nullptr || replaces(s, *choice, spec.order)) choice = &s;
    }
    // Several sessions are fine when their keys come down to exactly one identity, such as a
    // one-to-one chat and a group with the same peer. Without collect, or when alias-only rows
    // gave no key at all, they are refused. Keys are resolved only when there are at least two to
    // merge.
    if (spec.ambiguity && matches > 1) {
      std::vector<std::string> k = keys;
      if (k.size() > 1) k = normalizeMatchedIdentityKeys(ctx, client, k);
      if (!(spec.collect && k.size() == 1)) return base::Fail(ambiguous);
    }
    // This applies even to a single session: a group with two members called bob yields two keys.
    // The check above does not cover it in the exact passes, where did_to_bare is false for a bare
    // handle. Resolving first keeps an address and a DID of one person from counting as two.
    if (bare_handle && spec.collect && keys.size() > 1) {
      if (normalizeMatchedIdentityKeys(ctx, client, keys).size() >= 2) {
        return base::Fail(ambiguous);
      }
    }
    return choice;
  };

  // The steps above cope with a null client; from here on it is dereferenced.
  if (client == nullptr) return base::Fail("getting pending chats: no client");
  // Only the sessions with a peer of that name: a lookup costs what matches it, not every session
  // opened toward this member.
  const telvo::ChatSessionFilter filter{.session_id = {}, .participant = normalized};
  auto pending = client->ChatPending(ctx, filter);
  if (!pending) return base::Fail(base::Errorf("getting pending chats: {}", pending.error()));
  std::vector<SessionView> pending_views;
  // The loop variable has to be a reference, because the views keep the addresses of its fields.
  for (const auto& p : pending->pending) {
    pending_views.push_back(SessionView{
        &p.session_id, &p.team_id, &p.participants, &p.participant_dids, &p.participant_addresses,
        p.last_activity, p.sender_waiting,
        chatParticipantRows(p.participants, p.participant_dids, p.participant_addresses).size()});
  }
  Order pending_order = waiting_first ? Order::kPendingWaitingFirst : Order::kPending;
  auto found = [](const SessionView* v, bool waiting) {
    return SessionLookup{*v->id, waiting && v->waiting, std::nullopt};
  };
  if (auto* v =
          TRY(pass(pending_views, {exactParticipantMatch, did_to_bare, true, pending_order}))) {
    return found(v, true);
  }
  // Reached only when the exact pass found nothing, so the stricter refusal of several sessions
  // here cannot override an exact hit.
  if (bare_handle) {
    if (auto* v =
            TRY(pass(pending_views, {uniqueHandleParticipantMatch, true, false, pending_order}))) {
      return found(v, true);
    }
  }

  auto listed = client->ChatListSessions(ctx, filter);
  if (!listed) return base::Fail(base::Errorf("listing chat sessions: {}", listed.error()));
  std::vector<SessionView> list_views;
  for (const auto& s : listed->sessions) {
    // A session without recorded activity ranks by its creation time, since blank text would sort
    // before every timestamp. The waiting flag is fixed to false for listed sessions.
    list_views.push_back(SessionView{
        &s.session_id, &s.team_id, &s.participants, &s.participant_dids, &s.participant_addresses,
        base::IsBlank(s.last_activity) ? s.created_at : s.last_activity, false,
        chatParticipantRows(s.participants, s.participant_dids, s.participant_addresses).size()});
  }
  // Each session gave one view, in the same order, so the offset of v within list_views is also
  // the index of its session. Skipping an entry while building the views would break this.
  auto foundListed = [&](const SessionView* v) {
    SessionLookup out = found(v, false);
    out.listed = listed->sessions[static_cast<size_t>(v - list_views.data())];
    return out;
  };
  if (auto* v = TRY(pass(list_views, {exactParticipantMatch, did_to_bare, true, Order::kList}))) {
    return foundListed(v);
  }
  if (bare_handle) {
    if (auto* v =
            TRY(pass(list_views, {uniqueHandleParticipantMatch, true, false, Order::kList}))) {
      return foundListed(v);
    }
  }
  return base::Fail(fmt::format("no conversation found with {}", normalized));
}

// ---- names used to recognise replies ----

std::vector<telvo::ChatParticipant> matchingChatParticipantsForEventIdentity(
    const std::vector<telvo::ChatParticipant>& participants, const Event& event) {
  struct Candidate {
    std::string value;
    bool strong;
    const char* kind;
  };
  std::vector<Candidate> candidates{{event.from_address, true, "address"},
                                    {event.from_stable_id, true, "did"},
                                    {event.from_did, true, "did"}};
  // The plain agent name is consulted only when the event carries no identity. Otherwise a sender
  // whose address fits no participant could be taken for a participant who happens to have the
  // same name.
  if (base::IsBlank(event.from_address) && base::IsBlank(event.from_stable_id) &&
      base::IsBlank(event.from_did)) {
    candidates.push_back({event.from_agent, false, ""});
  }
  for (const auto& c : candidates) {
    if (base::IsBlank(c.value)) continue;
    std::vector<telvo::ChatParticipant> out;
    for (const auto& p : participants) {
      chatParticipantRow row = rowOf(p);
      if (c.strong ? row.matchesStrongIdentity(c.kind, c.value) : row.matchesTarget(c.value)) {
        out.push_back(p);
      }
    }
    // The first value that fits anyone settles the result; later ones are not merged in. Several
    // participants may come back when the same value fits them all.
    if (!out.empty()) return out;
  }
  return {};
}

std::vector<std::string> normalizedChatTargetNames(
    const base::Context& ctx, telvo::Client* client, std::string_view target,
    const std::vector<telvo::ChatParticipant>& participants) {
  NameList names;
  const std::string t = base::Trimmed(target);
  const std::string n = normalizeSessionTarget(ctx, client, target);
  names.Add(t);
  names.Add(n);
  for (const std::string* v : {&t, &n}) {
    // Only a DID or a value with a slash is resolved here. A bare name is not, as it need not
    // stand for one identity.
    if (client == nullptr || !(v->starts_with("did:") || v->find('/') != std::string::npos)) {
      continue;
    }
    if (auto id = resolve(ctx, client, *v)) {
      names.Add(id->address);
      names.Add(id->stable_id);
      names.Add(id->did);
    }
  }

  auto addParticipant = [&](const telvo::ChatParticipant& p) {
    chatParticipantRow row = rowOf(p);
    bool shared_alias = false;
    for (const auto& other : participants) {
      // An alias held by another participant too is left out: with two members called bob, a
      // message from the other one would pass as the target's reply. The test compares object
      // addresses, so p must refer to an element of participants and not to a copy.
      if (&other != &p && eqFoldNonEmpty(base::Trimmed(other.alias), row.alias))
        shared_alias = true;
    }
    if (!shared_alias) names.Add(row.alias);
    names.Add(row.address);
    names.Add(row.did);
  };

  std::vector<const telvo::ChatParticipant*> matched;
  for (const auto& p : participants) {
    if (chatParticipantMatchesSessionTarget(p, t) || chatParticipantMatchesSessionTarget(p, n)) {
      matched.push_back(&p);
    }
  }
  if (matched.size() == 1) {
    addParticipant(*matched[0]);
  } else if (matched.size() > 1) {
    // Several participants fit, so the bare name cannot tell them apart and is taken out again,
    // while resolved addresses and DIDs stay. For a target "bob" that fits two members the list
    // ends up empty, and then no sender is recognised by it.
    std::erase_if(names.items, [&](const std::string& name) {
      return (isBareName(t) && EqualFoldASCII(name, t)) ||
             (isBareName(n) && EqualFoldASCII(name, n));
    });
  } else if (participants.empty()) {
    // With no participants to check against, bare handles are accepted. normalizedChatEventNames
    // adds the sender's plain name in the same case, so the two lists can still meet.
    names.Add(handleOf(t));
    names.Add(handleOf(n));
  } else {
    // Participants are known, but none passed the session test, for instance because the target is
    // a full address and the list holds aliases alone. A handle is accepted when exactly one
    // participant has it, and the first such handle ends the search.
    for (const std::string& handle : {handleOf(t), handleOf(n)}) {
      if (handle.empty()) continue;
      std::vector<const telvo::ChatParticipant*> by_handle;
      for (const auto& p : participants) {
        chatParticipantRow row = rowOf(p);
        if (eqFoldNonEmpty(row.alias, handle) || eqFoldNonEmpty(handleOf(row.address), handle) ||
            eqFoldNonEmpty(stableAlias(row.did), handle)) {
          by_handle.push_back(&p);
        }
      }
      if (by_handle.size() == 1) {
        addParticipant(*by_handle[0]);
        break;
      }
    }
  }
  return names.items;
}

std::vector<std::string> normalizedChatEventNames(
    const std::vector<telvo::ChatParticipant>& participants, const Event& event) {
  NameList names;
  names.Add(event.from_address);
  names.Add(event.from_stable_id);
  names.Add(event.from_did);
  names.Add(handleOf(event.from_address));
  for (const auto& p : matchingChatParticipantsForEventIdentity(participants, event)) {
    // A shared alias is added here all the same; withholding it is left to the target's list.
    names.Add(p.alias);
    names.Add(p.address);
    names.Add(p.did);
  }
  bool no_identity = base::IsBlank(event.from_address) && base::IsBlank(event.from_stable_id) &&
                     base::IsBlank(event.from_did);
  // When an identity and participants are both there, the plain name stays out, since nothing ties
  // it to that identity and it could equal a target's name.
  if (no_identity || participants.empty()) names.Add(event.from_agent);
  return names.items;
}

bool chatTargetNameListContains(const std::vector<std::string>& names, std::string_view name) {
  std::string_view n = TrimSpace(name);
  if (n.empty()) return false;
  // Case counts here, unlike in the matchers. A target typed "BOB" still works because a single
  // matching participant adds its own spelling, "bob", to the target's list.
  return std::find(names.begin(), names.end(), n) != names.end();
}

// ---- labels ----

std::string preferredChatIdentityLabel(std::string_view alias, std::string_view address,
                                       std::string_view stable_id, std::string_view did) {
  // The alias comes last because participants may share one. If everything is blank the result is
  // empty, and chatEventSenderLabel moves on.
  std::string d = base::Trimmed(did);
  for (const std::string& v : {base::Trimmed(address), base::Trimmed(stable_id)}) {
    if (!v.empty()) return v;
  }
  if (!d.empty()) return d;  // a did:vrel or any other DID
  return base::Trimmed(alias);
}

std::string chatEventSenderLabel(const std::vector<telvo::ChatParticipant>& participants,
                                 const Event& event) {
  for (const auto& p : matchingChatParticipantsForEventIdentity(participants, event)) {
    chatParticipantRow row = rowOf(p);
    // The event's own ids fill gaps in the row: a participant listed with a did:key alone, matched
    // by from_did, is labelled with the stable id the event carries.
    std::string label = preferredChatIdentityLabel(
        row.alias, row.address,
        row.stable_id.empty() ? base::Trimmed(event.from_stable_id) : row.stable_id,
        row.did.empty() ? base::Trimmed(event.from_did) : row.did);
    if (!label.empty()) return label;
  }
  for (const std::string* v :
       {&event.from_address, &event.from_stable_id, &event.from_did, &event.from_agent}) {
    if (!base::IsBlank(*v)) return base::Trimmed(*v);
  }
  return "";
}

std::string chatEventTrustAddress(const std::vector<telvo::ChatParticipant>& participants,
                                  const Event& event) {
  // What the participant list says comes before what the event says of itself, so even a matched
  // alias is preferred to from_address. A row with neither address nor alias is passed over.
  for (const auto& p : matchingChatParticipantsForEventIdentity(participants, event)) {
    chatParticipantRow row = rowOf(p);
    if (!row.address.empty()) return row.address;
    if (!row.alias.empty()) return row.alias;
  }
  if (!base::IsBlank(event.from_address)) return base::Trimmed(event.from_address);
  return base::Trimmed(event.from_agent);
}

std::string chatParticipantLabel(const base::Context& ctx, telvo::Client* client,
                                 const telvo::ChatParticipant& participant) {
  chatParticipantRow row = rowOf(participant);
  if (!row.address.empty()) return row.address;
  if (!row.stable_id.empty()) return row.stable_id;
  // A did:vrel has already returned as the stable id, so a lookup is spent only on other DIDs in
  // rows without an address. If it fails, the DID itself becomes the label.
  if (!row.did.empty() && client != nullptr) {
    if (auto id = resolve(ctx, client, row.did)) {
      for (const std::string* v : {&id->address, &id->stable_id, &id->did}) {
        if (!base::IsBlank(*v)) return base::Trimmed(*v);
      }
    }
  }
  if (!row.did.empty()) return row.did;
  return row.alias;
}

bool chatParticipantMatchesSelf(const telvo::ChatParticipant& participant, telvo::Client* client,
                                std::string_view own_alias) {
  chatParticipantRow row = rowOf(participant);
  std::string self_address;
  // Without a client these stay empty, and the own alias is all there is to recognise oneself by.
  std::vector<std::string> self_ids;
  if (client != nullptr) {
    self_address = base::Trimmed((*client)->Address());
    self_ids = {base::Trimmed((*client)->StableID()), base::Trimmed((*client)->DID())};
  }
  return vrelconfig::MatchesSelfStrict(row.alias, row.address, row.stable_id, row.did,
                                       TrimSpace(own_alias), self_address, self_ids);
}

std::string inferReadReceiptLabel(const base::Context& ctx, telvo::Client* client,
                                  std::string_view own_alias, std::string_view reader_alias,
                                  const std::vector<telvo::ChatParticipant>& participants) {
  if (!base::IsBlank(reader_alias)) return base::Trimmed(reader_alias);
  std::vector<std::string> labels;
  for (const auto& p : participants) {
    if (chatParticipantMatchesSelf(p, client, own_alias)) continue;
    std::string label = chatParticipantLabel(ctx, client, p);
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
  }
  // A reader is named only when the others come down to one label. With two different peers it is
  // unknown who read, so the result is empty.
  return labels.size() == 1 ? labels[0] : "";
}

// ---- last sender of a pending conversation ----

PendingIdentity pendingParticipantIdentityByLastFrom(const std::vector<std::string>& aliases,
                                                     const std::vector<std::string>& dids,
                                                     const std::vector<std::string>& addresses,
                                                     std::string_view last_from) {
  if (base::IsBlank(last_from)) return {};
  const chatParticipantRow* match = nullptr;
  int count = 0;
  // The rows need a name of their own, because match points into them until the function returns.
  auto rows = chatParticipantRows(aliases, dids, addresses);
  for (const auto& row : rows) {
    if (row.matchesSessionTarget(last_from)) {
      match = &row;
      ++count;
    }
  }
  // Two fitting rows leave the sender open, so nothing is returned instead of a guess. This also
  // covers no match at all, where match is still null and must not be read.
  if (count != 1) return {};
  if (!match->stable_id.empty()) return {match->address, match->stable_id, ""};
  return {match->address, "", match->did};
}

namespace {
// Blank values are passed over and do not count as disagreement. "A", "" and "a" give "a", the
// last spelling seen, while "A" and "b" give empty text.
template <class Pick>
std::string unanimousChatRowValue(const std::vector<chatParticipantRow>& rows, Pick pick) {
  std::string last;
  for (const auto& row : rows) {
    std::string v = base::Trimmed(pick(row));
    if (v.empty()) continue;
    if (!last.empty() && !EqualFoldASCII(last, v)) return "";
    last = std::move(v);
  }
  return last;
}
}  // namespace

PendingIdentity unanimousPendingParticipantIdentity(const std::vector<std::string>& aliases,
                                                    const std::vector<std::string>& dids,
                                                    const std::vector<std::string>& addresses) {
  auto rows = chatParticipantRows(aliases, dids, addresses);
  PendingIdentity out;
  // Each field is judged on its own, so the address and the stable id may come from different
  // rows.
  out.address = unanimousChatRowValue(rows, [](const chatParticipantRow& r) { return r.address; });
  out.stable_id =
      unanimousChatRowValue(rows, [](const chatParticipantRow& r) { return r.stable_id; });
  // Reached when no row has a stable id and also when the stable ids differ. Rows with one are
  // left out, as their DID is that same id: did:vrel:a, did:vrel:b and did:key:c give did:key:c.
  if (out.stable_id.empty()) {
    std::vector<chatParticipantRow> without;
    for (const auto& r : rows) {
      if (r.stable_id.empty()) without.push_back(r);
    }
    out.did = unanimousChatRowValue(without, [](const chatParticipantRow& r) { return r.did; });
  }
  return out;
}

}  // namespace chat
