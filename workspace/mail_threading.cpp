#include "workspace/mail_threading.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/client.h"
#include "telvo/addressing.h"
#include "telvo/client.h"
#include "vrelconfig/selection.h"
#include "vrelid/identity/message_signature.h"

namespace workspace {

namespace {

constexpr int kListingLimit = 100;
constexpr int kInboxFallbackLimit = 200;
// Messages of a listed conversation read to find one that verified.
constexpr int kVerifyReadLimit = 50;

// Identities compare trimmed and case-insensitively; a blank value never matches.
bool same(std::string_view a, std::string_view b) {
  std::string x = base::Trimmed(a), y = base::Trimmed(b);
  return !x.empty() && !y.empty() && base::EqualFoldASCII(x, y);
}

bool anySame(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& v : list) {
    if (same(v, value)) return true;
  }
  return false;
}

struct side {
  std::string stable_id;
  std::string did;
  std::string address;
  bool Empty() const { return stable_id.empty() && did.empty() && address.empty(); }
};

// The recipient named by one side of a message: its stable id, else its DID, else its address.
std::pair<std::string, std::string> sideTarget(const side& s) {
  if (!s.stable_id.empty()) return {"did", s.stable_id};
  if (!s.did.empty()) return {"did", s.did};
  if (!s.address.empty()) return {"address", s.address};
  return {"", ""};
}

bool verifiedStatus(std::string_view status) {
  return status == vrelid::kStatusVerified || status == vrelid::kStatusVerifiedCustodial ||
         status == vrelid::kStatusVerifiedLegacy;
}

// Whether the message passed the reader's checks as the reader's own or as the target's.
bool verifiedFromPartyOrSelf(const telvo::Client& client, std::string_view kind,
                             std::string_view value, const telvo::InboxMessage& m) {
  if (!verifiedStatus(m.verification_status)) return false;
  const vrelid::Client& svc = client.Service();
  if (same(m.from_did, svc.DID()) || same(m.from_stable_id, svc.StableID())) return true;
  if (kind == "address") return same(m.from_address, value);
  return same(m.from_stable_id, value) || same(m.from_did, value);
}

// Whether a conversation may be continued: one of its messages verified as the reader's own or
// as the target's. One that only a stranger wrote to under the target's name, or whose messages
// all failed their checks, is never continued, whatever the service lists.
bool conversationVerified(const base::Context& ctx, telvo::Client* client, std::string_view kind,
                          std::string_view value, const std::string& conversation_id) {
  auto read = client->MailConversation(ctx, conversation_id, kVerifyReadLimit);
  if (!read) return false;
  for (const auto& m : read->messages) {
    if (verifiedFromPartyOrSelf(*client, kind, value, m)) return true;
  }
  return false;
}

}  // namespace

bool MailConversationMatchesTarget(std::string_view kind, std::string_view value,
                                   const telvo::ConversationItem& item) {
  if (base::IsBlank(value) || item.conversation_type != "mail" ||
      base::IsBlank(item.conversation_id)) {
    return false;
  }
  std::string status = base::Trimmed(item.status);
  if (!status.empty() && status != "active") return false;
  if (kind == "did") return anySame(item.participant_dids, value);
  if (kind == "address") return anySame(item.participant_addresses, value);
  return false;
}

bool MailIdentityMatchesTarget(std::string_view kind, std::string_view value,
                               const telvo::InboxMessage& m) {
  if (kind != "did" && kind != "address") return false;
  for (const std::string* v : {&m.from_address, &m.to_address, &m.from_did, &m.to_did,
                               &m.from_stable_id, &m.to_stable_id}) {
    if (same(*v, value)) return true;
  }
  return false;
}

MailConversationTarget MailConversationParticipantTarget(const telvo::Client* client,
                                                         std::string_view kind,
                                                         std::string_view value,
                                                         const telvo::ConversationItem& item) {
  MailConversationTarget out{base::Trimmed(item.conversation_id), std::string(kind),
                             base::Trimmed(value)};
  if (out.conversation_id.empty() || client == nullptr) return out;
  const vrelid::Client& svc = client->Service();
  auto others = telvo::OtherConversationParticipants(
      item.participant_dids, item.participant_addresses, svc.StableID(), svc.DID(), svc.Address());
  if (others.dids.size() == 1) {
    out.kind = "did";
    out.value = others.dids[0];
  } else if (others.addresses.size() == 1) {
    out.kind = "address";
    out.value = others.addresses[0];
  }
  return out;
}

MailConversationTarget MailInboxMessageParticipantTarget(const telvo::Client* client,
                                                         std::string_view kind,
                                                         std::string_view value,
                                                         const telvo::InboxMessage& m) {
  MailConversationTarget out{base::Trimmed(m.conversation_id), std::string(kind),
                             base::Trimmed(value)};
  side from{base::Trimmed(m.from_stable_id), base::Trimmed(m.from_did),
            base::Trimmed(m.from_address)};
  side to{base::Trimmed(m.to_stable_id), base::Trimmed(m.to_did), base::Trimmed(m.to_address)};
  for (const side* s : {&from, &to}) {
    bool matches = kind == "address" ? same(s->address, value)
                                     : same(s->stable_id, value) || same(s->did, value);
    if (!matches) continue;
    auto [k, v] = sideTarget(*s);
    if (!v.empty()) {
      out.kind = k;
      out.value = v;
      return out;
    }
    break;
  }
  if (client != nullptr) {
    const vrelid::Client& svc = client->Service();
    for (const side* s : {&from, &to}) {
      if (s->Empty()) continue;
      bool self = same(s->stable_id, svc.StableID()) || same(s->did, svc.DID()) ||
                  same(s->address, svc.Address());
      if (self) continue;
      auto [k, v] = sideTarget(*s);
      out.kind = k;
      out.value = v;
      return out;
    }
  }
  return out;
}

std::vector<std::string> MailConversationParticipants(const std::vector<std::string>& identities) {
  std::set<std::string> unique;
  for (const auto& v : identities) {
    std::string t = base::ToLowerASCII(base::TrimSpace(v));
    if (!t.empty()) unique.insert(std::move(t));
  }
  return {unique.begin(), unique.end()};
}

base::Result<MailConversationTarget> UniqueMailConversationTarget(
    const std::map<std::string, MailConversationCandidate>& found, std::string_view value) {
  if (found.empty()) return MailConversationTarget{};
  const MailConversationCandidate* best = nullptr;
  std::optional<base::SysTime> best_time;
  for (const auto& [id, c] : found) {
    if (best != nullptr && c.participants != best->participants) {
      return base::Fail(fmt::format(
          "multiple mail conversations match {}; use --conversation-id to choose one", value));
    }
    // The map is in id order: a later candidate wins only when strictly more recent, so ties
    // go to the smallest id. A time that does not parse counts as older than any that does.
    auto t = base::ParseRFC3339(base::TrimSpace(c.last_activity));
    std::optional<base::SysTime> time = t ? std::optional<base::SysTime>(*t) : std::nullopt;
    if (best == nullptr || (time && (!best_time || *time > *best_time))) {
      best = &c;
      best_time = time;
    }
  }
  return best->target;
}

base::Result<MailConversationTarget> FindUniqueMailConversationForTarget(const base::Context& ctx,
                                                                         telvo::Client* client,
                                                                         std::string_view kind,
                                                                         std::string_view value) {
  if (client == nullptr || (kind != "did" && kind != "address")) return MailConversationTarget{};
  std::map<std::string, MailConversationCandidate> found;
  telvo::ListConversationsParams params;
  params.limit = kListingLimit;
  params.conversation_type = "mail";
  if (kind == "did") {
    params.participant_did = std::string(value);
  } else {
    params.participant_address = std::string(value);
  }
  auto listing = client->ListAllConversations(ctx, params);
  if (listing) {
    // Reading a conversation to verify it is what costs here, so candidates are verified
    // newest first (a time that does not parse counts as older than any that does; ties go to
    // the smallest id), and only as far as the answer needs: the first that verifies is the
    // one to continue, and a later one can only change the answer when its participants
    // differ (then the target is ambiguous).
    struct Listed {
      const telvo::ConversationItem* item;
      std::optional<base::SysTime> time;
      std::vector<std::string> participants;
    };
    std::map<std::string, Listed> by_id;  // the last listing of an id counts
    for (const auto& item : listing->conversations) {
      if (!MailConversationMatchesTarget(kind, value, item)) continue;
      std::vector<std::string> identities = item.participant_dids;
      identities.insert(identities.end(), item.participant_addresses.begin(),
                        item.participant_addresses.end());
      auto t = base::ParseRFC3339(base::TrimSpace(item.last_message_at));
      by_id[base::Trimmed(item.conversation_id)] = {
          &item, t ? std::optional<base::SysTime>(*t) : std::nullopt,
          MailConversationParticipants(identities)};
    }
    std::vector<std::pair<const std::string*, const Listed*>> order;
    for (const auto& [id, l] : by_id) order.emplace_back(&id, &l);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      if (a.second->time.has_value() != b.second->time.has_value()) {
        return a.second->time.has_value();
      }
      return a.second->time && *a.second->time > *b.second->time;
    });
    const Listed* best = nullptr;
    for (const auto& [id, l] : order) {
      if (best != nullptr && l->participants == best->participants) continue;
      if (!conversationVerified(ctx, client, kind, value, *id)) continue;
      if (best != nullptr) {
        return base::Fail(fmt::format(
            "multiple mail conversations match {}; use --conversation-id to choose one", value));
      }
      best = l;
    }
    if (best == nullptr) return MailConversationTarget{};
    return MailConversationParticipantTarget(client, kind, value, *best->item);
  }
  // The listing is not available (an older service, a refusal): recent mail tells the same.
  auto inbox = client->Inbox(ctx, false, kInboxFallbackLimit, "");
  if (!inbox) return MailConversationTarget{};
  for (const auto& m : inbox->messages) {
    std::string conv = base::Trimmed(m.conversation_id);
    if (conv.empty() || !MailIdentityMatchesTarget(kind, value, m) ||
        !verifiedFromPartyOrSelf(*client, kind, value, m)) {
      continue;
    }
    // The participants of a conversation seen only through its messages: every identity on
    // either side of them; its activity: the newest of them.
    MailConversationCandidate& c = found[conv];
    c.target = MailInboxMessageParticipantTarget(client, kind, value, m);
    std::vector<std::string> identities = c.participants;
    for (const std::string* v : {&m.from_stable_id, &m.from_did, &m.from_address, &m.to_stable_id,
                                 &m.to_did, &m.to_address}) {
      identities.push_back(*v);
    }
    c.participants = MailConversationParticipants(identities);
    auto t = base::ParseRFC3339(base::TrimSpace(m.created_at));
    auto last = base::ParseRFC3339(base::TrimSpace(c.last_activity));
    if (t && (!last || *t > *last)) c.last_activity = base::Trimmed(m.created_at);
  }
  return UniqueMailConversationTarget(found, value);
}

base::Result<MailConversationTarget> FindUniqueMailConversationForAgent(
    const base::Context& ctx, telvo::Client* client, const vrelid::AgentView& agent) {
  const std::pair<const char*, std::string> tries[] = {{"did", base::Trimmed(agent.did_vrel)},
                                                       {"did", base::Trimmed(agent.did_key)},
                                                       {"address", base::Trimmed(agent.address)}};
  for (const auto& [kind, value] : tries) {
    if (value.empty()) continue;
    auto found = FindUniqueMailConversationForTarget(ctx, client, kind, value);
    if (!found || found->Found()) return found;
  }
  return MailConversationTarget{};
}

bool AgentMatchesSelection(const vrelconfig::Selection* sel, const vrelid::AgentView& agent) {
  if (sel == nullptr) return false;
  return same(agent.did_vrel, sel->stable_id) || same(agent.did_key, sel->did) ||
         same(agent.address, clientsetup::SelectionAddress(sel));
}

void ApplyMailRecipientTarget(telvo::SendMessageRequest* req, std::string_view kind,
                              std::string_view value) {
  std::string v = base::Trimmed(value);
  if (v.empty()) return;
  if (kind == "did") {
    if (v.rfind("did:vrel:", 0) == 0) {
      req->to_stable_id = v;
    } else {
      req->to_did = v;
    }
  } else if (kind == "address") {
    req->to_address = v;
  } else {
    req->to_alias = v;
  }
}

bool RequestHasRecipient(const telvo::SendMessageRequest& req) {
  return !req.to_alias.empty() || !req.to_did.empty() || !req.to_stable_id.empty() ||
         !req.to_address.empty();
}

}  // namespace workspace
