// Mail: send (stored exactly as sent, routed by agent id, alias, address, did:vrel or did:key),
// the inbox, one conversation, the conversation list and acknowledgement. A team recipient
// also gets an actionable_mail event on its agent stream.
#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "stack/decimal.h"
#include "stack/envelope_shape.h"
#include "stack/field_bounds.h"
#include "stack/page.h"
#include "stack/registry_fields.h"
#include "stack/registry_state.h"
#include "stack/service.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/identifiers.h"

namespace stack {

namespace {

constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 500;

std::string lower(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

bool sameText(std::string_view a, std::string_view b) {
  return !base::IsBlank(a) && !base::IsBlank(b) && lower(a) == lower(b);
}

// Whether `p` is the caller (by agent, key or stable identity).
bool isCaller(const MailParty& p, const MailParty& self) {
  if (!p.agent_id.empty() && p.agent_id == self.agent_id) return true;
  if (!p.did_key.empty() && p.did_key == self.did_key) return true;
  return sameText(p.stable_id, self.stable_id);
}

bool sameParty(const MailParty& a, const MailParty& b) {
  if (!a.agent_id.empty() || !b.agent_id.empty()) return a.agent_id == b.agent_id;
  if (!a.stable_id.empty() || !b.stable_id.empty()) return sameText(a.stable_id, b.stable_id);
  return a.did_key == b.did_key;
}

std::string partyName(const MailParty& p) {
  if (!p.alias.empty()) return p.alias;
  if (!p.address.empty()) return p.address;
  return p.stable_id.empty() ? p.did_key : p.stable_id;
}

// A party as the bound on unread mail counts it: the team agent, else the identity.
std::string unreadKey(const MailParty& p) {
  if (!p.agent_id.empty()) return "agent:" + p.agent_id;
  if (!p.stable_id.empty()) return "id:" + base::ToLowerASCII(p.stable_id);
  return "key:" + p.did_key;
}

MailParty partyOf(const Agent& a) {
  return {a.id, a.team_id, a.alias, a.did_key, a.did_vrel, a.address};
}

// A decimal count of at most 9 digits, or nullopt.
std::optional<int64_t> parseCount(std::string_view v) {
  if (v.size() > 9) return std::nullopt;
  auto n = ParseDecimal(v);
  if (!n) return std::nullopt;
  return static_cast<int64_t>(*n);
}

// A limit query parameter: absent gives the default; anything but 1..kMaxLimit is refused.
bool readLimit(Call& c, int64_t* out) {
  *out = kDefaultLimit;
  if (!c.HasQuery("limit")) return true;
  auto n = parseCount(c.Query("limit"));
  if (!n || *n < 1 || *n > kMaxLimit) {
    Refuse(c.res, 422, fmt::format("limit must be between 1 and {}", kMaxLimit));
    return false;
  }
  *out = *n;
  return true;
}

// The first 120 bytes of a body, cut before a UTF-8 continuation byte so that the reply stays
// valid JSON text.
std::string previewOf(const std::string& body) {
  size_t n = std::min<size_t>(body.size(), 120);
  while (n > 0 && n < body.size() && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
  return body.substr(0, n);
}

const char* kStringFields[] = {"to_agent_id",  "to_alias",        "to_did",        "to_stable_id",
                               "to_address",   "conversation_id", "subject",       "body",
                               "content_mode", "priority",        "message_id",    "timestamp",
                               "from_did",     "signature",       "signed_payload"};

}  // namespace

namespace {

// The client network of a party a sender sends for, as its share is keyed: an address given
// stands for its IPv4 /24 or IPv6 /48, any other name for itself, and none for the party alone.
std::string sentForNetwork(std::string_view network, std::string_view sent_for) {
  std::string text(base::TrimSpace(network));
  if (text.empty()) return "party:" + std::string(sent_for);  // a network of its own
  if (auto net = fields::AddressNetwork(text, 48)) return *net;
  return "name:" + text;
}

}  // namespace

std::vector<Service::MailCharge> Service::mailCharges(const MailRecord& m) {
  using Holder = MailCharge::Holder;
  const std::string from = unreadKey(m.from), to = unreadKey(m.to);
  std::vector<MailCharge> out;
  if (m.from_network.empty()) {
    out.push_back({{from, to}, kMaxUnreadMailPerSender, kMaxUnreadMailBytesPerSender});
  } else {
    // A sender nothing vouches for, its network's and all such senders' together. No sender's
    // key starts with a newline, so these keys cannot meet one.
    out.push_back(
        {{from, to}, kMaxUnreadMailPerUnvouchedSender, kMaxUnreadMailBytesPerUnvouchedSender});
    out.push_back({{"\nunvouched\n" + m.from_network, to},
                   kMaxUnreadMailPerUnvouchedNetwork,
                   kMaxUnreadMailBytesPerUnvouchedNetwork,
                   Holder::kUnvouchedNetwork});
    out.push_back({{"\nunvouched", to},
                   kMaxUnreadMailFromUnvouched,
                   kMaxUnreadMailBytesFromUnvouched,
                   Holder::kUnvouched});
  }
  if (!m.sent_for.empty()) {
    // No party value starts with a newline (it is trimmed), so the keys cannot meet.
    out.push_back({{from + "\n" + m.sent_for, to},
                   kMaxUnreadMailPerSentFor,
                   kMaxUnreadMailBytesPerSentFor,
                   Holder::kSentFor});
    std::string network =
        m.sent_for_network.empty() ? sentForNetwork("", m.sent_for) : m.sent_for_network;
    out.push_back({{from + "\n\n" + network, to},
                   kMaxUnreadMailPerSentForNetwork,
                   kMaxUnreadMailBytesPerSentForNetwork,
                   Holder::kSentForNetwork});
  }
  return out;
}

std::string Service::mailUnvouchedNetwork(const Call& c, const MailParty& from) {
  // A team member spoke with a certificate its team's key signed; a did:vrel stands for the
  // sender only when the registry's log names its key (both checked when the request was
  // authenticated).
  if (!from.agent_id.empty() || !from.stable_id.empty()) return "";
  const std::string& peer = c.req.remote_addr;
  return "network " + fields::AddressNetwork(peer, 48).value_or(peer);
}

MailParty Service::mailSelf(const Caller& caller) {
  if (caller.team) return partyOf(agentOf(caller));
  MailParty p;
  p.did_key = caller.did_key;
  p.stable_id = caller.stable_id;
  if (!p.stable_id.empty()) {
    if (auto ref = registry_->LookupStableID(p.stable_id); ref && ref->did_key == p.did_key) {
      p.address = ref->address;
    }
  }
  if (auto [it, added] = mail_identities_.try_emplace(p.did_key, p);
      added || it->second.stable_id != p.stable_id || it->second.address != p.address) {
    it->second = p;
    MarkDirty("svc_mail_identities", p.did_key);
  }
  return p;
}

// A team agent's key is the one its member record holds now: a renewal changes that record
// alone, and mail sent under an earlier key is read as the agent's current one. A party whose
// agent is gone keeps the key it was sent under.
const std::string& Service::mailKeyNow(const MailParty& p) {
  if (p.agent_id.empty()) return p.did_key;
  for (const MemberRef& ref : members_.ByAgentID(p.agent_id)) {
    auto team = teams_.find(ref.team_id);
    if (team == teams_.end()) continue;
    auto a = team->second.agents.find(ref.alias);
    if (a != team->second.agents.end() && a->second.id == p.agent_id) return a->second.did_key;
  }
  return p.did_key;
}

MailParty Service::mailNow(const MailParty& p) {
  MailParty now = p;
  if (const std::string& key = mailKeyNow(p); key != p.did_key) now.did_key = key;
  return now;
}

bool Service::mailIsCaller(const MailParty& p, const MailParty& self) {
  if (p.agent_id.empty() || p.agent_id == self.agent_id) return isCaller(p, self);
  return isCaller(mailNow(p), self);
}

// The index parties a reader's mail is filed under: its own, and every team agent that holds
// its key now, whose mail from before a renewal stays filed under the agent and the key it was
// sent to.
std::vector<std::string> Service::mailReadParties(const MailParty& self) {
  std::vector<std::string> out = mailParties(self);
  if (self.did_key.empty()) return out;
  for (const Agent* a : indexedAgents({&members_.ByKey(self.did_key)})) {
    if (a->did_key != self.did_key || a->id.find('\x1f') != std::string::npos) continue;
    std::string party = "a:" + a->id;
    if (std::find(out.begin(), out.end(), party) == out.end()) out.push_back(std::move(party));
  }
  return out;
}

std::optional<MailParty> Service::mailTarget(Call& c, const json& body) {
  auto str = [&](const char* key) -> std::string {
    auto it = body.find(key);
    return it != body.end() && it->is_string()
               ? std::string(base::TrimSpace(it->get<std::string>()))
               : std::string();
  };
  std::string agent_id = str("to_agent_id"), alias = str("to_alias"), address = str("to_address"),
              stable = str("to_stable_id"), did = str("to_did");
  if (!alias.empty() &&
      (alias.find('/') != std::string::npos || alias.find('~') != std::string::npos)) {
    if (address.empty()) address = alias;
    alias.clear();
  }
  // Among the members the index files under the name: the caller's own team first, so that a
  // team alias never lands in another team; then the first in team and alias order.
  auto findAgent = [&](const MemberIndex::Refs& refs, auto pred) -> const Agent* {
    std::vector<Agent*> found = indexedAgents({&refs});
    if (c.caller.team) {
      for (const Agent* a : found) {
        if (a->team_id == c.caller.team_id && pred(*a)) return a;
      }
    }
    for (const Agent* a : found) {
      if (pred(*a)) return a;
    }
    return nullptr;
  };
  const Agent* agent = nullptr;
  if (!agent_id.empty()) {
    agent =
        findAgent(members_.ByAgentID(agent_id), [&](const Agent& a) { return a.id == agent_id; });
  } else if (!alias.empty()) {
    if (c.caller.team) {
      auto& agents = teamOf(c.caller).agents;
      auto it = agents.find(alias);  // in any letter case
      if (it != agents.end()) agent = &it->second;
    }
  } else if (!address.empty()) {
    agent = findAgent(members_.ByAddress(address),
                      [&](const Agent& a) { return sameText(a.address, address); });
    if (agent == nullptr) {
      if (auto ref = registry_->LookupAddress(address)) {
        return MailParty{"", "", "", ref->did_key, ref->did_vrel, ref->address};
      }
      // A member without a global identity goes by "<team domain>/<alias>" (the address its
      // own client shows); only its own team reaches it that way, as by its alias.
      size_t slash = address.find('/');
      if (c.caller.team && slash != std::string::npos) {
        Team& own = teamOf(c.caller);
        auto parts = vrelid::ParseTeamID(own.id);
        if (parts && base::EqualFoldASCII(address.substr(0, slash), parts->domain)) {
          std::string_view alias = std::string_view(address).substr(slash + 1);
          auto it = own.agents.find(alias);
          if (it != own.agents.end() && it->second.address.empty()) agent = &it->second;
        }
      }
    }
  } else if (!stable.empty()) {
    agent = findAgent(members_.ByStableID(stable),
                      [&](const Agent& a) { return sameText(a.did_vrel, stable); });
    if (agent == nullptr) {
      if (auto ref = registry_->LookupStableID(stable)) {
        return MailParty{"", "", "", ref->did_key, ref->did_vrel, ref->address};
      }
    }
  } else if (!did.empty()) {
    agent = findAgent(members_.ByKey(did), [&](const Agent& a) { return a.did_key == did; });
    if (agent == nullptr) {
      auto it = mail_identities_.find(did);
      if (it != mail_identities_.end()) return it->second;
    }
  } else {
    Refuse(c.res, 422,
           "a recipient (to_agent_id, to_alias, to_address, to_stable_id or to_did) "
           "is required");
    return std::nullopt;
  }
  if (agent == nullptr) {
    Refuse(c.res, 404, "recipient not found");
    return std::nullopt;
  }
  if (refuseRemovedRecipient(c, agent->team_id, agent->alias)) return std::nullopt;
  return partyOf(*agent);
}

void Service::mailSend(Call& c) {
  json body;
  if (!ParseBody(c, &body)) return;
  for (const char* key : kStringFields) {
    std::string ignored;
    if (!BodyString(c, body, key, &ignored)) return;
  }
  // "body" is always sent, empty for encrypted mail.
  if (!body.contains("body")) return Refuse(c.res, 422, "body is required");
  std::optional<long long> version;
  if (!BodyInt(c, body, "message_version", &version)) return;
  if (auto it = body.find("encrypted_envelope"); it != body.end() && !it->is_null()) {
    if (auto bad = EnvelopeShapeError(*it)) return Refuse(c.res, 422, *bad);
  }
  std::string from_did = body.value("from_did", "");
  if (!from_did.empty() && from_did != c.caller.did_key) {
    return Refuse(c.res, 403, "from_did is not the key that signed the request");
  }

  WriteScope lock(*this, &c);
  MailParty self = mailSelf(c.caller);
  std::optional<MailParty> to = mailTarget(c, body);
  if (!to) return;

  MailRecord m;
  m.id = body.value("message_id", "");
  if (m.id.empty()) m.id = newID();
  if (!mailByID(m.id).empty()) return Refuse(c.res, 409, "message_id already used");
  if (mailFaulted(c)) return;
  m.conversation_id = std::string(base::TrimSpace(body.value("conversation_id", "")));
  if (m.conversation_id.empty()) m.conversation_id = newID();
  m.sent = body;
  m.from = self;
  m.to = *to;
  // The service's clock dates the record, never the sender's: a holder of a retired key could
  // otherwise date a message back into that key's life.
  m.created_at = nowText();

  if (!mailStore(c, m)) return;
  Reply(c.res, 200,
        json{{"message_id", m.id},
             {"conversation_id", m.conversation_id},
             {"status", "delivered"},
             {"delivered_at", nowText()}});
}

bool Service::mailStore(Call& c, const MailRecord& m) {
  const json& body = m.sent;
  std::optional<long long> version;
  if (auto it = body.find("message_version"); it != body.end() && it->is_number_integer()) {
    version = it->get<long long>();
  }
  const MailParty& self = m.from;
  const size_t size = c.req.body.size();
  // Both are named again by later routes (and the index keys join ids with the unit separator,
  // which no id may then reach).
  if (!IDWithin(c, "message_id", m.id) || !IDWithin(c, "conversation_id", m.conversation_id)) {
    return false;
  }
  // The party the sender sends for, and its network: each has its share of the sender's
  // allowance.
  std::string sent_for = base::Trimmed(c.req.get_header_value(kSentForHeader));
  std::string network = base::Trimmed(c.req.get_header_value(kSentForNetworkHeader));
  for (const auto& [name, value] :
       {std::pair{kSentForHeader, &sent_for}, std::pair{kSentForNetworkHeader, &network}}) {
    if (value->size() > kMaxIdentifierBytes) {
      Refuse(c.res, 413,
             fmt::format("{} is too long: {} bytes, at most {} are read", name, value->size(),
                         kMaxIdentifierBytes));
      return false;
    }
  }
  MailRecord charged;
  charged.from = m.from;
  charged.to = m.to;
  charged.sent_for = sent_for;
  charged.sent_for_network = sent_for.empty() ? std::string() : sentForNetwork(network, sent_for);
  charged.from_network = mailUnvouchedNetwork(c, m.from);
  const std::vector<MailCharge> charges = mailCharges(charged);
  std::vector<UnreadMail> held;
  for (const MailCharge& charge : charges) {
    std::optional<UnreadMail> w = mailUnreadGet(charge.key);
    if (!w) break;
    held.push_back(*w);
    if (w->count == 0) continue;
    const size_t most = bound(charge.most), most_bytes = bound(charge.most_bytes);
    if (w->count < most && w->bytes + size <= most_bytes) continue;
    using Holder = MailCharge::Holder;
    switch (charge.holder) {
      case Holder::kSentFor:
      case Holder::kSentForNetwork:
        // The party's own share, or its network's: its sender still sends for the others. What
        // the party, its network or the recipient has is theirs alone.
        RefuseCode(c.res, 429, kSentForShareFullCode,
                   "the recipient has not yet read enough of the mail sent to it for this party; "
                   "send more once it has read some");
        return false;
      case Holder::kUnvouchedNetwork:
        Refuse(c.res, 429,
               "the recipient has not yet read enough of the mail sent to it from your network "
               "by senders that no team or registered identity vouches for; send more once it "
               "has read some, or send as a team member or a registered "
               "identity");
        return false;
      case Holder::kUnvouched:
        Refuse(c.res, 429,
               "the recipient has not yet read enough of the mail sent to it by senders that no "
               "team or registered identity vouches for; send more once it has read some, or "
               "send as a team member or a registered identity");
        return false;
      case Holder::kSender:
        break;
    }
    if (!sent_for.empty()) {
      // The allowance is shared by every party the sender sends for: what any of them, or the
      // recipient, has is theirs alone.
      Refuse(c.res, 429,
             "the recipient has not yet read enough of the mail sent to it; send more once it "
             "has read some");
      return false;
    }
    Refuse(c.res, 429,
           fmt::format("{} messages ({} KiB) you sent to {} are unread, the most kept unread from "
                       "{} (at most {} messages, {} KiB); send more once some are read",
                       w->count, w->bytes / 1024, partyName(m.to),
                       charged.from_network.empty()
                           ? "one sender"
                           : "a sender that no team or registered identity vouches for",
                       most, most_bytes / 1024));
    return false;
  }
  std::optional<MailConversationRecord> found = mailConversationGet(m.conversation_id);
  std::optional<int64_t> agent_unread;
  if (!m.to.agent_id.empty()) agent_unread = mailAgentUnreadGet(m.to.agent_id);
  if (mailFaulted(c)) return false;
  MailConversationRecord conv;
  if (!found) {
    conv.id = m.conversation_id;
    conv.subject = body.value("subject", "");
  } else if (std::none_of(found->participants.begin(), found->participants.end(),
                          [&](const MailParty& p) { return mailIsCaller(p, self); })) {
    Refuse(c.res, 403, "not a participant of this conversation");
    return false;
  } else {
    conv = std::move(*found);
  }

  MailRecord kept = m;
  kept.seq = mail_next_seq_;
  kept.kept_bytes = size;
  kept.sent_for = sent_for;
  kept.sent_for_network = charged.sent_for_network;
  kept.from_network = charged.from_network;
  // The conversation moves to its new activity under every participant, new ones included.
  if (conv.count > 0) {
    for (const MailParty& p : conv.participants) {
      for (const std::string& k : mailParties(p)) {
        mailErase("svc_mail_by_party", StoreKey({k, fmt::format("{:020}", conv.last)}));
      }
    }
  }
  for (const MailParty* p : {&m.from, &m.to}) {
    bool known = std::any_of(conv.participants.begin(), conv.participants.end(),
                             [&](const MailParty& q) { return sameParty(q, *p); });
    if (!known) conv.participants.push_back(*p);
  }
  kept.position = conv.count++;
  conv.last = kept.seq;
  const std::string seq = fmt::format("{:020}", kept.seq);
  for (const MailParty& p : conv.participants) {
    for (const std::string& k : mailParties(p, true)) {
      mailPut("svc_mail_by_party", StoreKey({k, seq}), conv.id);
    }
  }
  mailPut("svc_mail_conv_msgs", StoreKey({conv.id, fmt::format("{:020}", kept.position)}), seq);
  bool sealed = body.contains("encrypted_envelope");
  conv.last_preview = sealed ? "" : previewOf(body.value("body", ""));
  mailPutConversation(conv);
  mailFileIndexes(kept, true);
  for (size_t i = 0; i < charges.size(); ++i) {
    UnreadMail waiting = i < held.size() ? held[i] : UnreadMail{};
    ++waiting.count;
    waiting.bytes += size;
    mailUnreadPut(charges[i].key, waiting);
  }
  // Its listing entry is written now, while the sender waits anyway, and stored with it.
  mailPut("svc_mail_entries", seq, inboxMessageText(kept));
  ++mail_next_seq_;
  mailPut("svc_mail_meta", "next", std::to_string(mail_next_seq_));

  if (!m.to.agent_id.empty()) {
    int64_t unread = agent_unread.value_or(0) + 1;
    mailAgentUnreadPut(m.to.agent_id, unread);
    bool encrypted = body.contains("encrypted_envelope") && body["encrypted_envelope"].is_object();
    json event{{"message_id", m.id},
               {"conversation_id", m.conversation_id},
               {"from_alias", m.from.alias},
               {"from_stable_id", m.from.stable_id},
               {"from_did", m.from.did_key},
               {"from_address", m.from.address},
               {"subject", encrypted ? "" : body.value("subject", "")},
               {"content_mode", body.value("content_mode", "")},
               {"message_version", version.value_or(0)},
               {"encrypted", encrypted},
               {"wake_mode", body.value("priority", "") == "urgent" ? "interrupt" : "normal"},
               {"channel", "mail"},
               {"unread_count", unread}};
    publish(m.to.agent_id, "actionable_mail", event.dump());
  }
  // The entry written holds what is read of the request again; its parsed form is the larger
  // part of a small message's memory.
  kept.sent = json();
  mailPutRecord(kept);
  return true;
}

json Service::inboxMessage(const MailRecord& m) const {
  if (m.sent.is_null()) {
    // Let go once the entry was written: the entry is the message, of which only the read time
    // and the contact flag change.
    loadMailEntry(m);
    if (mail_fault_) return json();
    auto parsed = vrelid::wire::Parse(m.rendered.text);
    if (!parsed || !parsed->is_object()) {
      const_cast<Service&>(*this).mailFault(
          "svc_mail_entries", fmt::format("{:020}", m.seq),
          parsed ? "its listing entry is not a JSON object" : parsed.error().Message());
      // Read from the store again when next needed, in case it was put right.
      std::string().swap(m.rendered.text);
      return json();
    }
    json j = std::move(*parsed);
    j["read_at"] = m.read_at.empty() ? json(nullptr) : json(m.read_at);
    if (std::optional<bool> contact = isContact(m)) {
      j["is_contact"] = *contact;
    } else {
      j.erase("is_contact");
    }
    return j;
  }
  const json& s = m.sent;
  auto sent = [&](const char* key) -> std::string {
    auto it = s.find(key);
    return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  json j{{"message_id", m.id},
         {"conversation_id", m.conversation_id},
         {"from_agent_id", m.from.agent_id},
         {"from_alias", m.from.alias.empty() ? partyName(m.from) : m.from.alias},
         {"subject", sent("subject")},
         {"body", sent("body")},
         {"priority", sent("priority").empty() ? "normal" : sent("priority")},
         {"thread_id", nullptr},
         {"read_at", m.read_at.empty() ? json(nullptr) : json(m.read_at)},
         {"created_at", m.created_at}};
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("to_alias", m.to.alias);
  opt("from_address", m.from.address);
  opt("to_address", sent("to_address").empty() ? m.to.address : sent("to_address"));
  opt("content_mode", sent("content_mode"));
  if (auto it = s.find("message_version"); it != s.end() && it->is_number_integer()) {
    j["message_version"] = *it;
  }
  if (auto it = s.find("encrypted_envelope"); it != s.end() && it->is_object()) {
    j["encrypted_envelope"] = *it;
  }
  opt("from_did", sent("from_did"));
  opt("to_did", sent("to_did"));
  opt("from_stable_id", m.from.stable_id);
  opt("to_stable_id", sent("to_stable_id"));
  opt("signature", sent("signature"));
  if (!sent("signature").empty()) opt("signing_key_id", m.from.did_key);
  opt("signed_payload", sent("signed_payload"));
  if (std::optional<bool> contact = isContact(m)) j["is_contact"] = *contact;
  return j;
}

// A sender from outside the recipient's team is a contact only when the recipient added its
// address; team members carry no flag.
std::optional<bool> Service::isContact(const MailRecord& m) const {
  std::optional<bool> out;
  if (!m.to.agent_id.empty() && !m.from.address.empty() && m.from.team_id != m.to.team_id) {
    auto team = teams_.find(m.to.team_id);
    if (team != teams_.end()) {
      auto has = [&](const Agent& a) {
        return std::any_of(a.contacts.begin(), a.contacts.end(),
                           [&](const Contact& c) { return sameText(c.address, m.from.address); });
      };
      // The recipient is found by the alias it was sent to; by its id among the whole team
      // only when that alias now names another agent.
      const auto& agents = team->second.agents;
      if (auto it = agents.find(m.to.alias); it != agents.end() && it->second.id == m.to.agent_id) {
        out = has(it->second);
      } else {
        for (const auto& [alias, a] : agents) {
          if (a.id == m.to.agent_id) out = has(a);
        }
      }
    }
  }
  return out;
}

// Everything in a message's listing entry but its read time and contact flag is fixed when it
// is sent, so its text is written then, kept, and written again only when one of those two
// changed: a listing of hundreds of messages is then a join of texts.
const std::string& Service::inboxMessageText(const MailRecord& m) const {
  std::optional<bool> contact = isContact(m);
  if (m.sent.is_null()) loadMailEntry(m);
  if (!m.rendered.text.empty() && m.rendered.read_at == m.read_at &&
      m.rendered.contact == contact) {
    return m.rendered.text;
  }
  const size_t before = m.rendered.text.size();
  json j = inboxMessage(m);
  if (j.is_null()) {
    // An entry the store could not give back (the fault is answered): nothing is kept of it.
    static const std::string kNone = "{}";
    return kNone;
  }
  m.rendered.text = vrelid::wire::Dump(j);
  noteMailEntry(m, before);
  m.rendered.read_at = m.read_at;
  m.rendered.contact = contact;
  return m.rendered.text;
}

// {"messages":[...]}, as the dump of that object would write it, and has_more with the cursor
// when one is given.
void Service::replyMessages(Call& c, const std::vector<const MailRecord*>& list,
                            std::string_view next_cursor) const {
  size_t size = 64 + next_cursor.size();
  for (const MailRecord* m : list) size += inboxMessageText(*m).size() + 1;
  std::string body;
  body.reserve(size);
  body += "{\"messages\":[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) body += ',';
    body += inboxMessageText(*list[i]);
  }
  body += ']';
  if (next_cursor.empty()) {
    body += ",\"has_more\":false";
  } else {
    body += ",\"has_more\":true,\"next_cursor\":";
    body += vrelid::wire::Dump(json(EncodeCursor(next_cursor)));
  }
  body += '}';
  ReplyText(c.res, 200, std::move(body));
}

// The caller's inbox, in one of two orders:
// - newest (the default, and what a caller that names no order gets): the newest `limit`
//   messages that match, oldest of them first, as many as fit kMaxListingBytes; "has_more" says
//   that older ones were left out. It has no cursor: what it leaves out is reached by marking the
//   newer ones read, or by the other order.
// - oldest (`order=oldest`, or any `cursor`): the matching messages oldest first, a page at a
//   time through the one page writer, with "has_more" and a "next_cursor" that starts the next
//   page after the last message listed or passed over. The last page carries one too (with
//   "has_more": false) when it listed anything, so that a reader coming back later (a runner
//   between its looks) reads only the mail that arrived since. Every message is reached once
//   whatever happens between pages (mail read meanwhile is passed over, new mail comes after), so
//   that mail a reader leaves unread (it cannot open it, say) never hides the mail behind it.
// With `message_id`, the one message of that id, if it is the caller's.
void Service::mailInbox(Call& c) {
  int64_t limit = 0;
  if (!readLimit(c, &limit)) return;
  bool unread_only = c.Query("unread_only") == "true";
  std::string message_id = c.Query("message_id");
  std::string order = std::string(base::TrimSpace(c.Query("order")));
  if (!order.empty() && order != "newest" && order != "oldest") {
    return Refuse(c.res, 422, "order must be newest or oldest");
  }
  bool paged = order == "oldest" || (order.empty() && !c.Query("cursor").empty());
  if (!paged && !c.Query("cursor").empty()) {
    return Refuse(c.res, 422, "a cursor pages oldest first: order must be oldest");
  }
  std::optional<int64_t> after = -1;
  if (paged && !(after = NumberCursor(c))) return;
  WriteScope lock(*this, &c);
  MailParty self = mailSelf(c.caller);
  auto matches = [&](const MailRecord& m) {
    if (!mailIsCaller(m.to, self)) return false;
    if (unread_only && !m.read_at.empty()) return false;
    return message_id.empty() || m.id == message_id;
  };
  const std::vector<std::string> parties = mailReadParties(self);
  if (paged) {
    PageWriter page("messages", static_cast<size_t>(limit));
    auto visit = [&](uint64_t seq) {
      std::string position = std::to_string(seq);
      std::shared_ptr<MailRecord> m = mailAt(seq);
      if (m == nullptr || !matches(*m)) return !mail_fault_ && page.Skip(std::move(position));
      const std::string& text = inboxMessageText(*m);
      return !mail_fault_ && page.AddText(text, std::move(position));
    };
    uint64_t from = static_cast<uint64_t>(*after + 1);
    if (!message_id.empty()) {
      for (uint64_t seq : mailByID(message_id)) {
        if (seq >= from && !visit(seq)) break;
      }
    } else {
      // Unread mail through its own index: a page costs its rows, not the mail read before them
      // (which the listing passes over anyway, and which never turns unread again).
      mailWalk(unread_only ? "svc_mail_unread" : "svc_mail_to", parties, from, true,
               [&](uint64_t seq, std::string_view) { return visit(seq); });
    }
    if (mailFaulted(c)) return;
    // The last page says where it ended too: a reader that keeps the cursor and comes back
    // later reads only what arrived since.
    std::string end;
    if (!page.HasMore() && !page.LastPosition().empty()) {
      end = ",\"next_cursor\":" + vrelid::wire::Dump(json(EncodeCursor(page.LastPosition())));
    }
    return ReplyText(c.res, 200, std::move(page).Finish(end));
  }
  // Newest first until the limit or the byte bound (the newest one always), then written oldest
  // first.
  std::vector<std::string> texts;
  size_t bytes = 0;
  bool more = false;
  auto take = [&](uint64_t seq) {
    std::shared_ptr<MailRecord> m = mailAt(seq);
    if (mail_fault_) return false;
    if (m == nullptr || !matches(*m)) return true;
    const std::string& text = inboxMessageText(*m);
    if (mail_fault_) return false;
    if (texts.size() == static_cast<size_t>(limit) ||
        (!texts.empty() && bytes + text.size() + 64 > kMaxListingBytes)) {
      more = true;
      return false;
    }
    bytes += text.size() + 1;
    texts.push_back(text);
    return true;
  };
  if (!message_id.empty()) {
    std::vector<uint64_t> seqs = mailByID(message_id);
    for (auto it = seqs.rbegin(); it != seqs.rend() && take(*it); ++it) {
    }
  } else {
    // Unread mail has an index of its own: a page of it costs its rows, not the mail read.
    mailWalk(unread_only ? "svc_mail_unread" : "svc_mail_to", parties, UINT64_MAX, false,
             [&](uint64_t seq, std::string_view) { return take(seq); });
  }
  if (mailFaulted(c)) return;
  std::string body;
  body.reserve(bytes + 48);
  body += "{\"messages\":[";
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    if (it != texts.rbegin()) body += ',';
    body += *it;
  }
  body += more ? "],\"has_more\":true}" : "],\"has_more\":false}";
  ReplyText(c.res, 200, std::move(body));
}

// A conversation pages by `limit` messages and the listing's byte bound. The first page holds the
// newest messages that fit, oldest first, and its cursor ("b.<position>") the ones before them;
// with `after`, the oldest that follow the named message (an unknown id reads as usual), and its
// cursor ("a.<position>") the ones after them, so that a reader that remembers the newest message
// it has gets only what is new, page by page. Positions are a message's place in the
// conversation, which only grows.
void Service::mailConversation(Call& c) {
  int64_t limit = 0;
  if (!readLimit(c, &limit)) return;
  std::optional<std::pair<char, size_t>> cursor;
  if (std::string text = c.Query("cursor"); !text.empty()) {
    auto decoded = DecodeCursor(text);
    auto at = decoded && decoded->size() > 2 && (*decoded)[1] == '.' &&
                      ((*decoded)[0] == 'a' || (*decoded)[0] == 'b')
                  ? parseCount(decoded->substr(2))
                  : std::nullopt;
    if (!at) return Refuse(c.res, 422, "invalid cursor");
    cursor = std::pair{(*decoded)[0], static_cast<size_t>(*at)};
  }
  WriteScope lock(*this, &c);
  MailParty self = mailSelf(c.caller);
  std::optional<MailConversationRecord> found = mailConversationGet(c.params[0]);
  if (mailFaulted(c)) return;
  if (!found) return Refuse(c.res, 404, "conversation not found");
  const MailConversationRecord& conv = *found;
  if (std::none_of(conv.participants.begin(), conv.participants.end(),
                   [&](const MailParty& p) { return mailIsCaller(p, self); })) {
    return Refuse(c.res, 403, "not a participant of this conversation");
  }
  const size_t n = conv.count;
  bool forward = false;
  size_t from = n;  // forward: the first position listed; backward: one past the newest
  if (cursor) {
    if (cursor->second >= n) return Refuse(c.res, 422, "invalid cursor");
    forward = cursor->first == 'a';
    from = forward ? cursor->second + 1 : cursor->second;
  } else if (std::string after = c.Query("after"); !after.empty()) {
    // The first message of that id in this conversation.
    std::optional<uint64_t> at;
    for (uint64_t seq : mailByID(after)) {
      std::shared_ptr<MailRecord> m = mailAt(seq);
      if (m != nullptr && m->conversation_id == conv.id && m->position < n &&
          (!at || m->position < *at)) {
        at = m->position;
      }
    }
    if (mailFaulted(c)) return;
    if (at) {
      forward = true;
      from = *at + 1;
    }
  }
  // Messages are taken while the page has room: `limit` of them and the byte bound (the first
  // always, so that the listing moves on).
  size_t bytes = 64, count = 0;
  std::vector<std::shared_ptr<MailRecord>> held;
  auto room = [&](size_t position) {
    if (count == static_cast<size_t>(limit)) return false;
    std::shared_ptr<MailRecord> m = mailInConversation(conv.id, position);
    if (m == nullptr) {
      if (!mail_fault_) mailFault("svc_mail_conv_msgs", conv.id, "a message is missing");
      return false;
    }
    size_t size = inboxMessageText(*m).size() + 1;
    if (mail_fault_) return false;
    if (count > 0 && bytes + size > kMaxListingBytes) return false;
    bytes += size;
    ++count;
    held.push_back(std::move(m));
    return true;
  };
  std::string next;
  if (forward) {
    size_t i = from;
    while (i < n && room(i)) ++i;
    if (i < n && i > from) next = "a." + std::to_string(i - 1);
  } else {
    size_t i = from;
    while (i > 0 && room(i - 1)) --i;
    std::reverse(held.begin(), held.end());
    if (i > 0 && i < from) next = "b." + std::to_string(i);
  }
  if (mailFaulted(c)) return;
  std::vector<const MailRecord*> listed;
  for (const auto& m : held) listed.push_back(m.get());
  replyMessages(c, listed, next);
}

// A page of the caller's conversations, newest activity first. The cursor holds the listing's
// snapshot (how much mail there was when its first page was read) and the activity of the last
// row listed: every conversation that existed at the snapshot is listed exactly once, ordered by
// its activity then, even when it sees new mail while the pages are read; conversations begun
// since are left to the next listing. A page costs its own rows and the conversations that moved
// since the snapshot, never the caller's whole list.
void Service::mailConversations(Call& c) {
  int64_t limit = 0;
  if (!readLimit(c, &limit)) return;
  std::optional<std::pair<size_t, size_t>> cursor;  // (snapshot, activity of the last row)
  if (std::string text = c.Query("cursor"); !text.empty()) {
    auto decoded = DecodeCursor(text);
    size_t dot = decoded ? decoded->find('.') : std::string::npos;
    auto snapshot = dot == std::string::npos ? std::nullopt : parseCount(decoded->substr(0, dot));
    auto after = dot == std::string::npos ? std::nullopt : parseCount(decoded->substr(dot + 1));
    if (!snapshot || !after || *after >= *snapshot) return Refuse(c.res, 422, "invalid cursor");
    cursor = std::pair{static_cast<size_t>(*snapshot), static_cast<size_t>(*after)};
  }
  std::string type = std::string(base::TrimSpace(c.Query("conversation_type")));
  std::string want_did = std::string(base::TrimSpace(c.Query("participant_did")));
  std::string want_addr = std::string(base::TrimSpace(c.Query("participant_address")));

  WriteScope lock(*this, &c);
  MailParty self = mailSelf(c.caller);
  if (cursor && cursor->first > mail_next_seq_) return Refuse(c.res, 422, "invalid cursor");
  const uint64_t snapshot = cursor ? cursor->first : mail_next_seq_;
  const uint64_t below = cursor ? cursor->second : snapshot;
  const std::vector<std::string> parties = mailReadParties(self);

  auto wanted = [&](const MailConversationRecord& conv) {
    const auto& ps = conv.participants;
    if (std::none_of(ps.begin(), ps.end(),
                     [&](const MailParty& p) { return mailIsCaller(p, self); }))
      return false;
    if (!want_did.empty() && std::none_of(ps.begin(), ps.end(), [&](const MailParty& p) {
          return mailKeyNow(p) == want_did || sameText(p.stable_id, want_did);
        }))
      return false;
    if (!want_addr.empty() && std::none_of(ps.begin(), ps.end(), [&](const MailParty& p) {
          return sameText(p.address, want_addr);
        }))
      return false;
    return true;
  };
  // The conversation an index entry names, when its newest message is the one the entry was
  // filed under (an entry of an earlier activity is left behind by no write, but is passed
  // over all the same).
  auto conversation = [&](uint64_t activity,
                          std::string_view id) -> std::optional<MailConversationRecord> {
    std::optional<MailConversationRecord> conv = mailConversationGet(std::string(id));
    if (!conv || conv->count == 0 || conv->last != activity) return std::nullopt;
    return conv;
  };

  // The conversations that moved since the snapshot, under their activity at the snapshot: the
  // newest of their messages sent before it.
  using Row = std::pair<uint64_t, MailConversationRecord>;
  std::vector<Row> moved;
  if (cursor) {
    mailWalk("svc_mail_by_party", parties, UINT64_MAX, false,
             [&](uint64_t activity, std::string_view id) {
               if (activity < snapshot) return false;
               std::optional<MailConversationRecord> conv = conversation(activity, id);
               if (!conv) return !mail_fault_;
               // Positions hold ascending sequence numbers: the last one below the snapshot.
               uint64_t lo = 0, hi = conv->count;  // the answer is lo - 1
               while (lo < hi) {
                 uint64_t mid = lo + (hi - lo) / 2;
                 std::shared_ptr<MailRecord> m = mailInConversation(conv->id, mid);
                 if (m == nullptr) return false;
                 if (m->seq < snapshot) {
                   lo = mid + 1;
                 } else {
                   hi = mid;
                 }
               }
               if (lo == 0) return true;  // begun after the snapshot
               std::shared_ptr<MailRecord> then = mailInConversation(conv->id, lo - 1);
               if (then == nullptr) return false;
               if (then->seq < below) moved.emplace_back(then->seq, std::move(*conv));
               return true;
             });
    if (mailFaulted(c)) return;
    std::sort(moved.begin(), moved.end(),
              [](const Row& a, const Row& b) { return a.first > b.first; });
  }

  std::string items;
  size_t listed = 0;
  uint64_t last = 0;
  bool more = false;
  auto moved_at = moved.begin();
  // Takes one row (false once the page is full: the row then is the sign that more follow).
  auto take = [&](const Row& row) {
    const MailConversationRecord& conv = row.second;
    if (!wanted(conv)) return true;
    if (listed == static_cast<size_t>(limit)) {
      more = true;
      return false;
    }
    std::shared_ptr<MailRecord> last_mail = mailAt(conv.last);
    if (last_mail == nullptr) {
      if (!mail_fault_) mailFault("svc_mail_conversations", conv.id, "its newest message is gone");
      return false;
    }
    json participants = json::array(), dids = json::array(), addresses = json::array();
    for (const MailParty& p : conv.participants) {
      participants.push_back(partyName(p));
      dids.push_back(p.stable_id.empty() ? mailKeyNow(p) : p.stable_id);
      addresses.push_back(p.address);
    }
    // The caller's unread messages in it, under any of its keys, each once.
    std::set<uint64_t> unread;
    for (const std::string& party : parties) {
      const std::string prefix = StoreKey({conv.id, party, ""});
      auto scanned = mailScan(
          "svc_mail_conv_unread", prefix, "", true, [&](std::string_view key, std::string_view) {
            unread.insert(
                std::strtoull(std::string(key.substr(prefix.size())).c_str(), nullptr, 10));
            return true;
          });
      if (!scanned) {
        mailFault("svc_mail_conv_unread", prefix, scanned.error().Message());
        return false;
      }
    }
    const std::string& preview = conv.last_preview;
    json item{{"conversation_type", "mail"},
              {"conversation_id", conv.id},
              {"status", "active"},
              {"participants", std::move(participants)},
              {"participant_dids", std::move(dids)},
              {"participant_addresses", std::move(addresses)},
              {"last_message_at", last_mail->created_at},
              {"last_message_from", partyName(last_mail->from)},
              {"unread_count", static_cast<int64_t>(unread.size())}};
    if (!conv.subject.empty()) item["subject"] = conv.subject;
    if (!preview.empty()) item["last_message_preview"] = preview;
    std::string text = vrelid::wire::Dump(item);
    if (listed > 0 && items.size() + text.size() > kMaxListingBytes) {
      more = true;
      return false;
    }
    if (listed > 0) items += ',';
    items += text;
    ++listed;
    last = row.first;
    return true;
  };
  if (type.empty() || type == "mail") {
    bool open = true;
    mailWalk("svc_mail_by_party", parties, below, false,
             [&](uint64_t activity, std::string_view id) {
               for (; open && moved_at != moved.end() && moved_at->first > activity; ++moved_at) {
                 open = take(*moved_at);
               }
               if (!open) return false;
               std::optional<MailConversationRecord> conv = conversation(activity, id);
               if (mail_fault_) return false;
               if (conv) open = take({activity, std::move(*conv)});
               return open;
             });
    for (; open && !mail_fault_ && moved_at != moved.end(); ++moved_at) open = take(*moved_at);
  }
  if (mailFaulted(c)) return;
  std::string body = "{\"conversations\":[" + items + "],\"has_more\":";
  body += more ? "true" : "false";
  if (more) {
    body += ",\"next_cursor\":" +
            vrelid::wire::Dump(json(EncodeCursor(fmt::format("{}.{}", snapshot, last))));
  }
  body += "}";
  ReplyText(c.res, 200, std::move(body));
}

void Service::mailAck(Call& c) {
  WriteScope lock(*this, &c);
  MailParty self = mailSelf(c.caller);
  for (uint64_t seq : mailByID(c.params[0])) {
    std::shared_ptr<MailRecord> found = mailAt(seq);
    if (found == nullptr) continue;
    MailRecord& m = *found;
    if (!mailIsCaller(m.to, self)) continue;
    if (m.read_at.empty()) {
      // What it was charged to, read before anything is written.
      const std::vector<MailCharge> charges = mailCharges(m);
      std::vector<std::optional<UnreadMail>> held;
      for (const MailCharge& charge : charges) held.push_back(mailUnreadGet(charge.key));
      std::optional<int64_t> agent_unread;
      if (!m.to.agent_id.empty()) agent_unread = mailAgentUnreadGet(m.to.agent_id);
      if (mailFaulted(c)) return;
      m.read_at = nowText();
      mailPutRecord(m);
      const std::string key = fmt::format("{:020}", m.seq);
      for (const std::string& p : mailParties(m.to)) {
        mailErase("svc_mail_unread", StoreKey({p, key}));
        mailErase("svc_mail_conv_unread", StoreKey({m.conversation_id, p, key}));
      }
      if (agent_unread) mailAgentUnreadPut(m.to.agent_id, *agent_unread - 1);
      for (size_t i = 0; i < charges.size(); ++i) {
        if (!held[i] || held[i]->count == 0) continue;
        UnreadMail waiting = *held[i];
        waiting.count -= 1;
        waiting.bytes -= std::min(waiting.bytes, m.kept_bytes);
        mailUnreadPut(charges[i].key, waiting);
      }
    }
    return Reply(c.res, 200, json{{"message_id", m.id}, {"acknowledged_at", m.read_at}});
  }
  if (mailFaulted(c)) return;
  Refuse(c.res, 404, "message not found");
}

}  // namespace stack
