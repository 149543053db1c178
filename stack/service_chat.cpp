// Chat: sessions with their first message, messages into a session, history, pending
// conversations, read marks with read receipts, the session list and the session's event
// stream with its replay. Signed members are stored and returned exactly as sent.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "stack/decimal.h"
#include "stack/envelope_shape.h"
#include "stack/field_bounds.h"
#include "stack/page.h"
#include "stack/service.h"
#include "stack/store.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/identity_resolver.h"

namespace stack {

namespace {

constexpr long long kMaxWaitSeconds = 3600;
constexpr int kMaxHistory = 1000;
// What one member may make the stack keep by opening sessions: sessions are kept for good, and
// every member they are opened toward reads them in its session and pending lists. A member
// has at most kMaxUnreadChatSessionsPerOpener sessions it opened that another has not read (its
// team kMaxUnreadChatSessionsPerTeam), and opens none toward a member who has not read
// kMaxPendingChatsPerOpener sessions it opened before; what one member opens costs the others
// nothing beyond that.

std::string memberKey(const std::string& session_id, const ChatMember& m) {
  return "chat:" + session_id + ":" + m.team_id + "/" + m.agent_id;
}

ChatMember chatMemberOf(const Agent& a) { return ChatMember{a.team_id, a.id, a.alias}; }

bool isMember(const ChatSessionState& s, const ChatMember& m);

// The first of the caller's members that belongs to the session, or nullptr.
const ChatMember* chatSelfIn(const ChatSessionState& s, const std::vector<ChatMember>& selves) {
  for (const auto& me : selves) {
    if (isMember(s, me)) return &me;
  }
  return nullptr;
}

bool isMember(const ChatSessionState& s, const ChatMember& m) {
  return std::find(s.members.begin(), s.members.end(), m) != s.members.end();
}

bool waitingActive(const ChatSessionState& s, base::SysTime now) {
  return s.waiting.has_value() && now < s.waiting_until;
}

// The members a message carries as sent; each must have the type the client sends.
struct PostedMessage {
  std::string text;
  std::string content_mode;
  std::optional<long long> message_version;
  json envelope;  // null when absent
  std::optional<bool> leaving;
  std::optional<bool> hang_on;
  std::optional<long long> wait_seconds;
  std::string reply_to, from_did, signature, timestamp, message_id, signed_payload;
};

bool readPosted(Call& c, const json& body, const char* text_key, PostedMessage* m) {
  if (!BodyString(c, body, text_key, &m->text) ||
      !BodyString(c, body, "content_mode", &m->content_mode) ||
      !BodyInt(c, body, "message_version", &m->message_version) ||
      !BodyBool(c, body, "leaving", &m->leaving) || !BodyBool(c, body, "hang_on", &m->hang_on) ||
      !BodyInt(c, body, "wait_seconds", &m->wait_seconds) ||
      !BodyString(c, body, "reply_to", &m->reply_to) ||
      !BodyString(c, body, "from_did", &m->from_did) ||
      !BodyString(c, body, "signature", &m->signature) ||
      !BodyString(c, body, "timestamp", &m->timestamp) ||
      !BodyString(c, body, "message_id", &m->message_id) ||
      !BodyString(c, body, "signed_payload", &m->signed_payload)) {
    return false;
  }
  if (auto it = body.find("encrypted_envelope"); it != body.end() && !it->is_null()) {
    // Every reader of the session decodes it: one of another shape is refused here rather
    // than handed to them as a record they cannot read.
    if (auto bad = EnvelopeShapeError(*it)) {
      Refuse(c.res, 422, *bad);
      return false;
    }
    m->envelope = *it;
  }
  if (m->wait_seconds && (*m->wait_seconds < 0 || *m->wait_seconds > kMaxWaitSeconds)) {
    Refuse(c.res, 422, fmt::format("wait_seconds must be between 0 and {}", kMaxWaitSeconds));
    return false;
  }
  return true;
}

// The sender is the caller, and a signature covers the exact payload text and its body.
bool checkSender(Call& c, const PostedMessage& m) {
  if (!m.from_did.empty() && m.from_did != c.caller.did_key) {
    Refuse(c.res, 403, "from_did is not the caller's key");
    return false;
  }
  bool encrypted = m.content_mode == "encrypted_v2" || !m.envelope.is_null();
  if (encrypted) {
    if (m.envelope.is_null() || !m.text.empty()) {
      Refuse(c.res, 422, "an encrypted message carries its envelope and no plaintext");
      return false;
    }
    return true;
  }
  if (m.signature.empty() && m.signed_payload.empty()) return true;
  auto pub = vrelid::ExtractPublicKey(m.from_did);
  auto sig = base::Base64Decode(m.signature, base::Base64::kStdRaw);
  if (!pub || !sig || !vrelid::Ed25519Verify(*pub, m.signed_payload, *sig)) {
    Refuse(c.res, 422, "invalid message signature");
    return false;
  }
  json payload = vrelid::wire::Parse(m.signed_payload).value_or(json());
  if (!payload.is_object() || !payload.contains("body") || payload["body"] != m.text) {
    Refuse(c.res, 422, "signed payload does not match the message body");
    return false;
  }
  return true;
}

}  // namespace

Agent* Service::chatAgent(const ChatMember& m) {
  auto team = teams_.find(m.team_id);
  if (team == teams_.end()) return nullptr;
  // Under the alias it joined with, while that still names the same member.
  auto it = team->second.agents.find(m.alias);
  return it == team->second.agents.end() || it->second.id != m.agent_id ? nullptr : &it->second;
}

std::optional<ChatMember> Service::chatFindTarget(const Team& own, const std::string& kind,
                                                  const std::string& value) {
  std::string v(base::TrimSpace(value));
  if (kind == "alias") {
    auto it = own.agents.find(v);  // in any letter case
    if (it != own.agents.end()) return chatMemberOf(it->second);
    return std::nullopt;
  }
  std::vector<Agent*> found;
  if (kind == "did") {
    for (Agent* a : indexedAgents({&members_.ByKey(v), &members_.ByStableID(v)})) {
      if (v == a->did_key || (!a->did_vrel.empty() && v == a->did_vrel)) found.push_back(a);
    }
  } else {
    for (Agent* a : indexedAgents({&members_.ByAddress(v)})) {
      if (!a->address.empty() && base::EqualFoldASCII(a->address, v)) found.push_back(a);
    }
    // A member without a global identity by "<team domain>/<alias>".
    if (size_t slash = v.find('/'); slash != std::string::npos) {
      for (Agent* a : agentsByDomainAlias(v.substr(0, slash), v.substr(slash + 1))) {
        auto parts = vrelid::ParseTeamID(a->team_id);
        if (parts && base::EqualFoldASCII(parts->domain + "/" + a->alias, v)) found.push_back(a);
      }
    }
  }
  // The first in team and alias order, as one walk over every team would find.
  auto order = [](const Agent* a) { return MemberRef{a->team_id, base::ToLowerASCII(a->alias)}; };
  auto first = std::min_element(found.begin(), found.end(), [&](const Agent* a, const Agent* b) {
    return order(a) < order(b);
  });
  if (first == found.end()) return std::nullopt;
  return chatMemberOf(**first);
}

json Service::chatParticipantLists(const ChatSessionState& s) {
  json aliases = json::array(), dids = json::array(), addresses = json::array();
  bool any_did = false, any_address = false;
  for (const auto& m : s.members) {
    Agent* a = chatAgent(m);
    std::string did = a ? (a->did_vrel.empty() ? a->did_key : a->did_vrel) : "";
    std::string address = a ? a->address : "";
    any_did = any_did || !did.empty();
    any_address = any_address || !address.empty();
    aliases.push_back(m.alias);
    dids.push_back(did);
    addresses.push_back(address);
  }
  json out{{"participants", aliases}};
  if (any_did) out["participant_dids"] = dids;
  if (any_address) out["participant_addresses"] = addresses;
  return out;
}

// Finds the session named in the path for a participant; refuses otherwise.
ChatSessionState* Service::chatSessionFor(Call& c, const ChatMember& me) {
  auto it = chat_sessions_.find(c.params[0]);
  if (it == chat_sessions_.end()) {
    Refuse(c.res, 404, "chat session not found");
    return nullptr;
  }
  if (!isMember(it->second, me)) {
    Refuse(c.res, 403, "not a participant of this chat session");
    return nullptr;
  }
  return &it->second;
}

// Stores one message, updates who waits and who left, and publishes it. The lock is held.
bool Service::chatWithinHoldings(Call& c, const ChatSessionState* s, const ChatMember& me,
                                 size_t bytes) {
  auto over = [&](const Held* h, size_t most, size_t most_bytes) {
    return h != nullptr && (h->count >= most || h->bytes + bytes > most_bytes);
  };
  auto refuse = [&](std::string_view whose, const Held& h, size_t most, size_t most_bytes) {
    Refuse(c.res, 429,
           fmt::format("{} {} chat messages ({} KiB) not yet read by everyone they were sent to, "
                       "the most kept unread (at most {} messages, {} KiB); send more once they "
                       "are read",
                       whose, h.count, h.bytes / 1024, most, most_bytes / 1024));
    return false;
  };
  if (s != nullptr) {
    auto it = s->unread_sent.find(me);
    const Held* h = it == s->unread_sent.end() ? nullptr : &it->second;
    if (over(h, bound(kMaxUnreadChatPerSession), bound(kMaxUnreadChatBytesPerSession))) {
      return refuse("in this session you have", *h, bound(kMaxUnreadChatPerSession),
                    bound(kMaxUnreadChatBytesPerSession));
    }
  }
  if (auto it = chat_unread_sent_by_.find(me);
      it != chat_unread_sent_by_.end() &&
      over(&it->second, bound(kMaxUnreadChatPerMember), bound(kMaxUnreadChatBytesPerMember))) {
    return refuse("you have", it->second, bound(kMaxUnreadChatPerMember),
                  bound(kMaxUnreadChatBytesPerMember));
  }
  if (auto it = chat_unread_sent_by_team_.find(me.team_id);
      it != chat_unread_sent_by_team_.end() &&
      over(&it->second, bound(kMaxUnreadChatPerTeam), bound(kMaxUnreadChatBytesPerTeam))) {
    // The team's room is shared among its members that hold unread messages, the sender
    // counted: one that holds less than its part still sends, so that teammates who filled the
    // room keep out only themselves. Each newcomer's part is smaller, so what a team holds stays
    // within a few times its bound however many identities it adds. Only a full team pays for
    // this walk over its own holders.
    size_t holders = 1;
    Held mine;
    for (auto m = chat_unread_sent_by_.lower_bound(ChatMember{me.team_id, "", ""});
         m != chat_unread_sent_by_.end() && m->first.team_id == me.team_id; ++m) {
      if (m->first == me) {
        mine = m->second;
      } else if (m->second.count > 0) {
        ++holders;
      }
    }
    const size_t part = bound(kMaxUnreadChatPerTeam) / holders;
    const size_t part_bytes = bound(kMaxUnreadChatBytesPerTeam) / holders;
    if (mine.count >= part || mine.bytes + bytes > part_bytes) {
      Refuse(c.res, 429,
             fmt::format("your team's members have {} chat messages ({} KiB) not yet read by "
                         "everyone they were sent to, the most a team keeps unread (at most {} "
                         "messages, {} KiB), and you have {} of them ({} KiB), your part of that "
                         "room (at most {} messages, {} KiB); send more once yours are read",
                         it->second.count, it->second.bytes / 1024, bound(kMaxUnreadChatPerTeam),
                         bound(kMaxUnreadChatBytesPerTeam) / 1024, mine.count, mine.bytes / 1024,
                         part, part_bytes / 1024));
      return false;
    }
  }
  return true;
}

void Service::chatReleaseMessage(ChatSessionState& s, ChatStoredMessage& m) {
  if (m.readers_left == 0) return;
  MarkDirty("svc_chat_messages", StoreKey({s.id, fmt::format("{:020}", &m - s.messages.data())}));
  if (--m.readers_left > 0) return;
  auto release = [&](auto& map, const auto& key) {
    auto it = map.find(key);
    if (it == map.end()) return;
    it->second.count -= std::min<size_t>(it->second.count, 1);
    it->second.bytes -= std::min(it->second.bytes, m.bytes);
    if (it->second.count == 0) map.erase(it);
  };
  release(s.unread_sent, m.from);
  release(chat_unread_sent_by_, m.from);
  release(chat_unread_sent_by_team_, m.from.team_id);
}

void Service::chatSettleLeaving(ChatSessionState& s, const ChatMember& member) {
  if (s.left.contains(member)) return;
  // Whoever leaves will not read what it had not: its senders are no longer charged for it.
  s.left.insert(member);
  MarkDirty("svc_chat_sessions", s.id);
  for (size_t i = s.read_upto[member]; i < s.messages.size(); ++i) {
    if (s.messages[i].from != member) chatReleaseMessage(s, s.messages[i]);
  }
}

void Service::chatSettleRemoved(const ChatMember& member) {
  auto sessions = chat_sessions_by_member_.find(member);
  if (sessions == chat_sessions_by_member_.end()) return;
  for (const std::string& id : sessions->second) {
    auto s = chat_sessions_.find(id);
    if (s != chat_sessions_.end()) chatSettleLeaving(s->second, member);
  }
}

void Service::chatSettleGoneMembers() {
  for (auto& [id, s] : chat_sessions_) {
    for (const ChatMember& member : s.members) {
      if (!s.left.contains(member) && chatMemberGone(member)) chatSettleLeaving(s, member);
    }
  }
}

bool Service::chatMemberGone(const ChatMember& member) {
  return chatAgent(member) == nullptr || memberRemovedAt(member.team_id, member.alias).has_value();
}

json Service::chatStoreMessage(ChatSessionState& s, const ChatMember& me, const Agent& sender,
                               const ChatPostedFields& m, size_t bytes) {
  base::SysTime received = now();
  ChatStoredMessage stored;
  stored.id = m.message_id;
  stored.from = me;
  stored.received = received;
  stored.bytes = bytes;
  for (const auto& member : s.members) {
    if (member != me && !s.left.contains(member)) ++stored.readers_left;
  }
  if (stored.readers_left > 0) {
    for (Held* h :
         {&s.unread_sent[me], &chat_unread_sent_by_[me], &chat_unread_sent_by_team_[me.team_id]}) {
      ++h->count;
      h->bytes += bytes;
    }
  }

  int64_t extends = 0;
  bool waiting_other = waitingActive(s, received) && *s.waiting != me;
  if (m.hang_on && waiting_other) {
    extends = options_.chat_hang_on_seconds;
    s.waiting_until += std::chrono::seconds(extends);
  } else if (!m.hang_on && s.waiting && *s.waiting != me) {
    s.waiting.reset();  // answered
  }
  if (m.wait_seconds > 0) {
    s.waiting = me;
    s.waiting_until = received + std::chrono::seconds(m.wait_seconds);
  }
  if (m.leaving) chatSettleLeaving(s, me);

  json f = json::object();
  f["message_id"] = stored.id;
  f["session_id"] = s.id;
  f["conversation_id"] = s.id;
  f["from_agent"] = me.alias;
  if (!sender.address.empty()) f["from_address"] = sender.address;
  f["body"] = m.text;
  if (!m.content_mode.empty()) f["content_mode"] = m.content_mode;
  if (m.message_version != 0) f["message_version"] = m.message_version;
  if (!m.envelope.is_null()) f["encrypted_envelope"] = m.envelope;
  // The service's clock dates the message, never the sender's.
  f["timestamp"] = base::FormatRFC3339(received);
  f["sender_leaving"] = m.leaving;
  f["sender_waiting"] = m.wait_seconds > 0;
  if (m.hang_on) f["hang_on"] = true;
  if (extends > 0) f["extends_wait_seconds"] = extends;
  if (!m.reply_to.empty()) f["reply_to_message_id"] = m.reply_to;
  f["from_did"] = m.from_did.empty() ? sender.did_key : m.from_did;
  if (!sender.did_vrel.empty()) f["from_stable_id"] = sender.did_vrel;
  if (!m.signature.empty()) f["signature"] = m.signature;
  if (!m.signed_payload.empty()) f["signed_payload"] = m.signed_payload;
  stored.fields = f;
  s.message_index[stored.id] = s.messages.size();
  MarkDirty("svc_chat_messages", StoreKey({s.id, fmt::format("{:020}", s.messages.size())}));
  MarkDirty("svc_chat_sessions", s.id);
  s.messages.push_back(std::move(stored));
  noteChatFields(s, s.messages.size() - 1);
  s.last_activity = base::FormatRFC3339Nano(received);
  // Sending reads nothing: a peer's message that crossed this one stays unread for the sender
  // until a read mark names it.

  std::string frame_data = f.dump();
  for (const auto& member : s.members) {
    publish(memberKey(s.id, member), "message", frame_data);
    if (member == me) continue;
    chat_pending_by_member_[member].insert(s.id);
    int64_t unread = ++s.unread[member];
    ++chat_unread_by_member_[member];
    Agent* a = chatAgent(member);
    if (a == nullptr) continue;
    json wake{{"message_id", f["message_id"]},
              {"conversation_id", s.id},
              {"from_alias", me.alias},
              {"from_stable_id", sender.did_vrel},
              {"from_did", f["from_did"]},
              {"from_address", sender.address},
              {"session_id", s.id},
              {"wake_mode", m.wait_seconds > 0 ? "interrupt" : "notify"},
              {"channel", "chat"},
              {"unread_count", unread},
              {"sender_waiting", m.wait_seconds > 0}};
    publish(a->id, "actionable_chat", wake.dump());
  }
  return f;
}

bool Service::chatReadPosted(Call& c, const json& body, const char* text_key,
                             ChatSessionState* existing, ChatPostedFields* out) {
  PostedMessage m;
  if (!readPosted(c, body, text_key, &m) || !checkSender(c, m)) return false;
  std::string id(base::TrimSpace(m.message_id));
  if (id.empty()) id = newID();
  if (!IDWithin(c, "message_id", id)) return false;
  if (existing != nullptr && existing->message_index.contains(id)) {
    Refuse(c.res, 409, "message_id already used in this session");
    return false;
  }
  out->text = m.text;
  out->content_mode = m.content_mode;
  out->message_version = m.message_version.value_or(0);
  out->envelope = m.envelope;
  out->leaving = m.leaving.value_or(false);
  out->hang_on = m.hang_on.value_or(false);
  out->wait_seconds = m.wait_seconds.value_or(0);
  out->reply_to = m.reply_to;
  out->from_did = m.from_did;
  out->signature = m.signature;
  out->timestamp = m.timestamp;
  out->message_id = id;
  out->signed_payload = m.signed_payload;
  return true;
}

void Service::chatCreateSession(Call& c) {
  json body;
  std::optional<std::vector<std::string>> aliases, dids, addresses;
  std::string session_id;
  if (!ParseBody(c, &body) || !BodyString(c, body, "session_id", &session_id) ||
      !BodyStringList(c, body, "to_aliases", &aliases) ||
      !BodyStringList(c, body, "to_dids", &dids) ||
      !BodyStringList(c, body, "to_addresses", &addresses)) {
    return;
  }
  if (!body.contains("message")) return Refuse(c.res, 422, "message is required");
  ChatPostedFields m;
  if (!chatReadPosted(c, body, "message", nullptr, &m)) return;
  if (m.hang_on) return Refuse(c.res, 422, "hang_on is only for messages into a session");

  WriteScope lock(*this, &c);
  Agent& me_agent = agentOf(c.caller);
  ChatMember me = chatMemberOf(me_agent);
  Team& team = teamOf(c.caller);
  std::vector<ChatMember> targets;
  std::vector<std::string> target_names;
  auto add = [&](const char* kind, const std::vector<std::string>& values) {
    for (const auto& v : values) {
      if (base::IsBlank(v)) continue;
      auto member = chatFindTarget(team, kind, v);
      if (!member) {
        Refuse(c.res, 404, "recipient agent not found: " + v);
        return false;
      }
      if (refuseRemovedRecipient(c, member->team_id, member->alias)) return false;
      if (std::find(targets.begin(), targets.end(), *member) == targets.end() && *member != me) {
        targets.push_back(*member);
      }
      target_names.push_back(std::string(base::TrimSpace(v)));
    }
    return true;
  };
  if (!add("alias", aliases.value_or(std::vector<std::string>{})) ||
      !add("did", dids.value_or(std::vector<std::string>{})) ||
      !add("address", addresses.value_or(std::vector<std::string>{}))) {
    return;
  }
  if (targets.empty()) return Refuse(c.res, 422, "at least one recipient is required");

  std::string id(base::TrimSpace(session_id));
  if (id.empty()) id = newID();
  if (!IDWithin(c, "session_id", id)) return;
  if (chat_sessions_.contains(id)) return Refuse(c.res, 409, "chat session already exists");
  // Sessions every other member has read (or left) are no longer held for their opener.
  auto settled = [&](const std::string& sid) {
    auto it = chat_sessions_.find(sid);
    if (it == chat_sessions_.end()) return true;
    return std::ranges::none_of(it->second.unread, [&](const auto& u) {
      return u.second > 0 && !it->second.left.contains(u.first);
    });
  };
  auto& opened = chat_opened_by_[me];
  auto& team_opened = chat_opened_by_team_[me.team_id];
  if (opened.size() >= bound(kMaxUnreadChatSessionsPerOpener)) std::erase_if(opened, settled);
  if (team_opened.size() >= bound(kMaxUnreadChatSessionsPerTeam))
    std::erase_if(team_opened, settled);
  if (opened.size() >= bound(kMaxUnreadChatSessionsPerOpener)) {
    return Refuse(c.res, 429,
                  fmt::format("{} chat sessions you opened are not yet read by the members you "
                              "opened them toward, the most kept for one member; open more once "
                              "they are read",
                              opened.size()));
  }
  if (team_opened.size() >= bound(kMaxUnreadChatSessionsPerTeam)) {
    return Refuse(c.res, 429,
                  fmt::format("{} chat sessions your team's members opened are not yet read by "
                              "the members they were opened toward, the most kept for one team; "
                              "open more once they are read",
                              team_opened.size()));
  }
  if (!chatWithinHoldings(c, nullptr, me, c.req.body.size())) return;
  for (const auto& t : targets) {
    // Sessions the target has read since are no longer counted (nor looked at again).
    auto& unread = chat_opened_toward_[{me, t}];
    std::erase_if(unread, [&](const std::string& sid) {
      auto it = chat_sessions_.find(sid);
      if (it == chat_sessions_.end()) return true;
      auto n = it->second.unread.find(t);
      return n == it->second.unread.end() || n->second == 0;
    });
    if (unread.size() >= bound(kMaxPendingChatsPerOpener)) {
      return Refuse(c.res, 429,
                    fmt::format("{} has not read {} chat sessions you opened; go on in one of "
                                "them, or wait until they are read",
                                t.alias, unread.size()));
    }
  }
  opened.insert(id);
  team_opened.insert(id);
  for (const auto& t : targets) chat_opened_toward_[{me, t}].insert(id);
  ChatSessionState& s = chat_sessions_[id];
  s.id = id;
  s.team_id = team.id;
  s.members.push_back(me);
  for (const auto& t : targets) s.members.push_back(t);
  for (const auto& member : s.members) chat_sessions_by_member_[member].insert(id);
  s.created_at = nowText();
  json stored = chatStoreMessage(s, me, me_agent, m, c.req.body.size());

  json participants = json::array();
  json connected = json::array();
  for (const auto& member : s.members) {
    Agent* a = chatAgent(member);
    if (a == nullptr) continue;
    json p{{"agent_id", a->id}, {"alias", a->alias}};
    std::string did = a->did_vrel.empty() ? a->did_key : a->did_vrel;
    if (!did.empty()) p["did"] = did;
    if (!a->address.empty()) p["address"] = a->address;
    participants.push_back(std::move(p));
  }
  // A target counts as connected while its agent has been seen recently; it is named as the
  // sender named it.
  for (const auto& name : target_names) {
    for (const auto& t : targets) {
      Agent* a = chatAgent(t);
      if (a == nullptr || !a->seen || now() - a->last_seen > std::chrono::minutes(5)) continue;
      auto member = chatFindTarget(team,
                                   name.starts_with("did:")              ? "did"
                                   : name.find('/') != std::string::npos ? "address"
                                                                         : "alias",
                                   name);
      if (member && *member == t) {
        connected.push_back(name);
        break;
      }
    }
  }
  Reply(c.res, 200,
        json{{"session_id", s.id},
             {"message_id", stored["message_id"]},
             {"participants", participants},
             {"sse_url", "/v1/chat/sessions/" + s.id + "/stream"},
             {"targets_connected", connected},
             {"targets_left", json::array()}});
}

void Service::chatSendMessage(Call& c) {
  json body;
  if (!ParseBody(c, &body)) return;
  if (!body.contains("body")) return Refuse(c.res, 422, "body is required");
  if (body.contains("wait_seconds")) body.erase("wait_seconds");  // not a member of this route
  WriteScope lock(*this, &c);
  Agent& me_agent = agentOf(c.caller);
  ChatMember me = chatMemberOf(me_agent);
  ChatSessionState* s = chatSessionFor(c, me);
  if (s == nullptr) return;
  ChatPostedFields m;
  if (!chatReadPosted(c, body, "body", s, &m)) return;
  // A session whose every other member was removed from its team has nobody left to read: a
  // member is gone when its certificate was revoked, or when its alias names another identity
  // now (that one is not a member of the session).
  // A removed member counts as having left (its removal settled the session), so it is looked
  // for among those who left too.
  std::optional<ChatMember> removed;
  for (const auto& member : s->members) {
    if (member == me) continue;
    if (!chatMemberGone(member)) {
      if (s->left.contains(member)) continue;
      removed.reset();
      break;
    }
    if (!removed) removed = member;
  }
  if (removed) {
    if (!refuseRemovedRecipient(c, removed->team_id, removed->alias)) {
      RefuseCode(
          c.res, 409, "recipient_revoked",
          fmt::format("recipient {} was removed from team {}", removed->alias, removed->team_id));
    }
    return;
  }
  if (!chatWithinHoldings(c, s, me, c.req.body.size())) return;
  json stored = chatStoreMessage(*s, me, me_agent, m, c.req.body.size());
  bool delivered = false;
  for (const auto& member : s->members) {
    if (member != me && !s->left.contains(member)) delivered = true;
  }
  Reply(c.res, 200,
        json{{"message_id", stored["message_id"]},
             {"delivered", delivered},
             {"extends_wait_seconds", stored.value("extends_wait_seconds", 0)}});
}

// A page of a session's messages, oldest first within the page. Without a cursor: the newest
// `limit`, or with `unread_only` the oldest `limit` the caller has not read. When more lie beyond
// the page (older ones, or later unread ones), `has_more` is set and `next_cursor` names where
// the next page starts; messages are only ever appended, so a position stays where it is and the
// pages reach every message once. A page holds at most kMaxListingBytes of messages (at least
// one) and costs its own messages.
void Service::chatHistory(Call& c) {
  std::optional<int> limit;
  if (c.HasQuery("limit")) {
    const std::string v = c.Query("limit");
    if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) {
      return Refuse(c.res, 422, "limit must be a non-negative integer");
    }
    limit = static_cast<int>(std::min<uint64_t>(ParseDecimal(v).value_or(0), kMaxHistory));
  }
  bool unread_only = c.Query("unread_only") == "true";
  std::string message_id = c.Query("message_id");
  // "b.N": the messages before position N; "a.N": the unread ones from position N on.
  std::optional<size_t> before, from;
  if (c.HasQuery("cursor") && !c.Query("cursor").empty()) {
    auto decoded = DecodeCursor(c.Query("cursor"));
    const std::string text = decoded.value_or("");
    const char want = unread_only ? 'a' : 'b';
    auto position = text.size() >= 3 && text[0] == want && text[1] == '.'
                        ? ParseDecimal(std::string_view(text).substr(2), SIZE_MAX)
                        : std::nullopt;
    if (!position) return Refuse(c.res, 422, "invalid cursor");
    (unread_only ? from : before) = static_cast<size_t>(*position);
  }
  WriteScope lock(*this, &c);
  ChatMember me = chatMemberOf(agentOf(c.caller));
  ChatSessionState* s = chatSessionFor(c, me);
  if (s == nullptr) return;
  const auto& all = s->messages;
  if ((before && *before > all.size()) || (from && *from > all.size())) {
    return Refuse(c.res, 422, "invalid cursor");
  }
  size_t n = limit && *limit > 0 ? static_cast<size_t>(*limit) : static_cast<size_t>(kMaxHistory);
  // A message the store cannot give back fails the page: a page never leaves one out.
  std::optional<base::Error> unreadable;
  auto view = [&](size_t i) {
    auto fields = chatFields(*s, i);
    if (!fields) {
      if (!unreadable) unreadable = fields.error();
      return std::string();
    }
    json f = **fields;
    f.erase("session_id");
    f.erase("sender_waiting");
    f.erase("hang_on");
    f.erase("extends_wait_seconds");
    return vrelid::wire::Dump(f);
  };
  std::vector<std::string> page;  // in the order read
  size_t bytes = 0;
  // Whether one more message fits on the page; false once it is full.
  auto fits = [&](const std::string& text) {
    if (page.size() == n || (!page.empty() && bytes + text.size() > kMaxListingBytes)) return false;
    bytes += text.size() + 1;
    return true;
  };
  bool more = false;
  std::string next;
  size_t read = s->read_upto[me];
  if (!message_id.empty()) {
    auto it = s->message_index.find(message_id);
    if (it != s->message_index.end()) {
      size_t i = it->second;
      if (!unread_only || (i >= read && all[i].from != me)) page.push_back(view(i));
    }
  } else if (unread_only) {
    // The unread messages are a queue read from its oldest end: a reader that shows a page and
    // marks it read gets the next page on the next call.
    size_t i = std::max(read, from.value_or(0));
    for (; i < all.size() && page.size() < n; ++i) {
      if (all[i].from == me) continue;
      std::string text = view(i);
      if (unreadable || !fits(text)) break;
      page.push_back(std::move(text));
    }
    for (size_t j = i; j < all.size() && !more; ++j) more = all[j].from != me;
    if (more) next = "a." + std::to_string(i);
  } else {
    // A history is the newest messages, and the next page the ones before them.
    size_t i = before.value_or(all.size());
    for (; i > 0 && page.size() < n; --i) {
      std::string text = view(i - 1);
      if (unreadable || !fits(text)) break;
      page.push_back(std::move(text));
    }
    std::reverse(page.begin(), page.end());
    more = i > 0;
    if (more) next = "b." + std::to_string(i);
  }
  if (unreadable) return Refuse(c.res, 500, unreadable->Message());
  std::string body = "{\"has_more\":";
  body += more ? "true" : "false";
  body += ",\"messages\":[";
  for (size_t k = 0; k < page.size(); ++k) {
    if (k > 0) body += ',';
    body += page[k];
  }
  body += "]";
  if (more) body += ",\"next_cursor\":" + vrelid::wire::Dump(json(EncodeCursor(next)));
  body += "}";
  ReplyText(c.res, 200, std::move(body));
}

std::vector<ChatMember> Service::chatSelves(const Caller& caller) {
  if (caller.team) return {chatMemberOf(agentOf(caller))};
  // An identity-signed read sees the sessions of every team agent that holds its key.
  std::vector<ChatMember> selves;
  for (const Agent* agent : indexedAgents({&members_.ByKey(caller.did_key)})) {
    if (agent->did_key == caller.did_key) selves.push_back(chatMemberOf(*agent));
  }
  return selves;
}

void Service::chatWalkSessions(const std::vector<ChatMember>& selves, bool pending_only,
                               const std::string& after,
                               const std::function<bool(ChatSessionState&)>& visit) {
  auto& index = pending_only ? chat_pending_by_member_ : chat_sessions_by_member_;
  using It = std::set<std::string>::const_iterator;
  std::vector<std::pair<It, It>> heads;
  for (const auto& me : selves) {
    auto ids = index.find(me);
    if (ids == index.end()) continue;
    heads.emplace_back(ids->second.upper_bound(after), ids->second.end());
  }
  const std::string* last = nullptr;
  for (;;) {
    std::pair<It, It>* low = nullptr;
    for (auto& h : heads) {
      if (h.first != h.second && (low == nullptr || *h.first < *low->first)) low = &h;
    }
    if (low == nullptr) return;
    const std::string& id = *low->first;
    ++low->first;
    if (last != nullptr && *last == id) continue;  // a session of two of the caller's members
    last = &id;
    auto s = chat_sessions_.find(id);
    if (s != chat_sessions_.end() && !visit(s->second)) return;
  }
}

namespace {

// The page a session list's query asks for: its size and the session id it follows. Refuses
// with 422 and returns false otherwise.
bool sessionPage(Call& c, size_t* limit, std::string* after) {
  if (!PageLimit(c, limit)) return false;
  auto decoded = DecodeCursor(c.Query("cursor"));
  if (!decoded) {
    Refuse(c.res, 422, "invalid cursor");
    return false;
  }
  *after = std::move(*decoded);
  return true;
}

// `extra` with `<key>` (the rows, written as they are), `has_more` and `next_cursor` added.
std::string sessionPageText(const char* key, const std::vector<std::string>& rows, bool more,
                            const std::string& last_id, json extra) {
  extra[key] = json::array();
  extra["has_more"] = more;
  if (more) extra["next_cursor"] = EncodeCursor(last_id);
  std::string text = vrelid::wire::Dump(extra);
  const std::string empty = fmt::format("\"{}\":[]", key);
  std::string joined;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) joined += ',';
    joined += rows[i];
  }
  return text.replace(text.find(empty), empty.size(), fmt::format("\"{}\":[{}]", key, joined));
}

// Whether `text` still fits on a page already holding `rows` of `*bytes`; counts it when so.
bool pageFits(const std::vector<std::string>& rows, size_t* bytes, const std::string& text) {
  if (!rows.empty() && *bytes + text.size() > kMaxListingBytes) return false;
  *bytes += text.size() + 1;
  return true;
}

}  // namespace

// What a reader looking for one conversation asks of the session lists: the session with an id
// (`session_id`), or the sessions with a peer (`participant`: an alias, address or did, its
// handle, or the alias of a did:vrel, in any letter case), matched against the names of the
// members' identities as they are now, never a departed member's alias. The filter is loose on
// purpose: it keeps every session the client's own exact matching could pick, so that a lookup
// reads only those instead of every session opened toward the caller.
struct Service::ChatListFilter {
  std::string session_id;
  std::vector<std::string> names;  // lower case
};

namespace {

std::string lowerTrimmed(std::string_view v) { return base::ToLowerASCII(base::TrimSpace(v)); }

// The names a text may stand for: itself, its handle, the alias of a did:vrel.
void addNames(std::vector<std::string>& out, std::string_view value) {
  std::string v = lowerTrimmed(value);
  if (v.empty()) return;
  out.push_back(v);
  if (std::string h = lowerTrimmed(vrelid::HandleFromAddress(v)); !h.empty()) out.push_back(h);
  if (v.starts_with("did:vrel:") && v.size() > 9) out.push_back(v.substr(9));
}

// The filter's session id and the names its `participant` stands for.
bool readChatFilter(Call& c, std::string* session_id, std::vector<std::string>* names) {
  *session_id = std::string(base::TrimSpace(c.Query("session_id")));
  std::string peer = c.Query("participant");
  if (!FieldWithin(c, "participant", peer, kMaxShortFieldBytes * 8)) return false;
  addNames(*names, peer);
  return true;
}

}  // namespace

// A filtered walk passes over at most kMaxScannedRows sessions a page: then it ends the page at
// the last one passed over (`stop_at`), and the next page goes on after it.
void Service::chatWalkFiltered(const std::vector<ChatMember>& selves, bool pending_only,
                               const std::string& after, const ChatListFilter& filter,
                               const std::function<void(const std::string&)>& stop_at,
                               const std::function<bool(ChatSessionState&)>& visit) {
  if (!filter.session_id.empty()) {
    if (filter.session_id <= after) return;
    auto s = chat_sessions_.find(filter.session_id);
    if (s != chat_sessions_.end()) visit(s->second);
    return;
  }
  if (filter.names.empty()) return chatWalkSessions(selves, pending_only, after, visit);
  size_t passed = 0;
  chatWalkSessions(selves, pending_only, after, [&](ChatSessionState& s) {
    for (const auto& m : s.members) {
      // A member is matched by what its identity is called now. One whose record is gone (its
      // alias freed and given to a new identity) is nobody by that name: the new holder is
      // another member, reached in a session of its own.
      Agent* a = chatAgent(m);
      if (a == nullptr) continue;
      std::vector<std::string> values;
      addNames(values, a->alias);
      addNames(values, a->address);
      addNames(values, a->did_vrel);
      addNames(values, a->did_key);
      for (const auto& v : values) {
        if (std::find(filter.names.begin(), filter.names.end(), v) != filter.names.end()) {
          return visit(s);
        }
      }
    }
    if (++passed < kMaxScannedRows) return true;
    stop_at(s.id);
    return false;
  });
}

// Every pending session counts towards messages_waiting; the list comes in pages, in session id
// order, each costing its own sessions.
void Service::chatPending(Call& c) {
  size_t limit;
  std::string after;
  ChatListFilter filter;
  if (!sessionPage(c, &limit, &after) || !readChatFilter(c, &filter.session_id, &filter.names))
    return;
  WriteScope lock(*this, &c);
  std::vector<ChatMember> selves = chatSelves(c.caller);
  base::SysTime t = now();
  int64_t waiting_total = 0;
  for (const auto& me : selves) {
    if (auto it = chat_unread_by_member_.find(me); it != chat_unread_by_member_.end()) {
      waiting_total += it->second;
    }
  }
  std::vector<std::string> rows;
  size_t bytes = 0;
  bool more = false;
  std::string last_id;
  std::optional<base::Error> unreadable;
  auto stop_at = [&](const std::string& id) {
    more = true;
    last_id = id;
  };
  chatWalkFiltered(selves, true, after, filter, stop_at, [&](ChatSessionState& s) {
    const ChatMember* self = chatSelfIn(s, selves);
    if (self == nullptr) return true;
    int64_t unread = s.unread[*self];
    const ChatStoredMessage* last = nullptr;
    size_t last_index = 0;
    for (size_t i = s.messages.size(); i > s.read_upto[*self] && last == nullptr; --i) {
      if (s.messages[i - 1].from != *self) {
        last = &s.messages[i - 1];
        last_index = i - 1;
      }
    }
    if (last == nullptr || unread <= 0) return true;
    auto fields = chatFields(s, last_index);
    if (!fields) {
      unreadable = fields.error();
      return false;
    }
    const json& last_fields = **fields;
    if (rows.size() == limit) {
      more = true;
      return false;
    }
    Agent* from = chatAgent(last->from);
    bool waits = waitingActive(s, t) && *s.waiting == last->from;
    json item{{"session_id", s.id}, {"team_id", s.team_id}};
    item.update(chatParticipantLists(s));
    item["last_message"] = last_fields.value("body", "");
    if (last_fields.contains("content_mode")) {
      item["last_message_content_mode"] = last_fields["content_mode"];
    }
    if (last_fields.contains("message_version")) {
      item["last_message_version"] = last_fields["message_version"];
    }
    if (last_fields.contains("encrypted_envelope")) {
      item["last_encrypted_envelope"] = last_fields["encrypted_envelope"];
    }
    item["last_from"] = last->from.alias;
    if (from != nullptr && !from->did_vrel.empty()) item["last_from_stable_id"] = from->did_vrel;
    if (last_fields.contains("from_did")) item["last_from_did"] = last_fields["from_did"];
    if (from != nullptr && !from->address.empty()) item["last_from_address"] = from->address;
    item["unread_count"] = unread;
    item["last_activity"] = s.last_activity;
    item["sender_waiting"] = waits;
    item["time_remaining_seconds"] =
        waits ? json(std::chrono::duration_cast<std::chrono::seconds>(s.waiting_until - t).count())
              : json(nullptr);
    std::string text = vrelid::wire::Dump(item);
    if (!pageFits(rows, &bytes, text)) {
      more = true;
      return false;
    }
    rows.push_back(std::move(text));
    last_id = s.id;
    return true;
  });
  if (unreadable) return Refuse(c.res, 500, unreadable->Message());
  ReplyText(
      c.res, 200,
      sessionPageText("pending", rows, more, last_id, json{{"messages_waiting", waiting_total}}));
}

void Service::chatMarkRead(Call& c) {
  json body;
  std::string up_to;
  if (!ParseBody(c, &body) || !BodyString(c, body, "up_to_message_id", &up_to, true)) return;
  WriteScope lock(*this, &c);
  ChatMember me = chatMemberOf(agentOf(c.caller));
  ChatSessionState* s = chatSessionFor(c, me);
  if (s == nullptr) return;
  auto found = s->message_index.find(up_to);
  if (found == s->message_index.end()) {
    return Refuse(c.res, 404, "message not found in this session");
  }
  size_t index = found->second;
  size_t& read = s->read_upto[me];
  int64_t marked = 0;
  for (size_t i = read; i <= index; ++i) {
    if (s->messages[i].from == me) continue;
    ++marked;
    if (!s->left.contains(me)) chatReleaseMessage(*s, s->messages[i]);
  }
  read = std::max(read, index + 1);
  MarkDirty("svc_chat_sessions", s->id);
  if (marked > 0) {
    s->unread[me] -= marked;
    if (auto total = chat_unread_by_member_.find(me); total != chat_unread_by_member_.end()) {
      total->second -= marked;
      if (total->second <= 0) chat_unread_by_member_.erase(total);
    }
  }
  bool unread_left = s->unread[me] > 0;
  if (!unread_left) {
    if (auto it = chat_pending_by_member_.find(me); it != chat_pending_by_member_.end()) {
      it->second.erase(s->id);
      if (it->second.empty()) chat_pending_by_member_.erase(it);
    }
  }

  // A mark that reads nothing new (a repeat, or only the reader's own messages) opened nothing:
  // no receipt tells the others it did.
  base::SysTime t = now();
  for (const auto& member : s->members) {
    if (member == me || marked == 0) continue;
    int64_t extends = 0;
    if (waitingActive(*s, t) && *s->waiting == member) {
      extends = options_.chat_read_extend_seconds;
      s->waiting_until += std::chrono::seconds(extends);
    }
    json receipt{{"session_id", s->id},
                 {"agent", me.alias},
                 {"reader_alias", me.alias},
                 {"message_id", up_to},
                 {"timestamp", base::FormatRFC3339(t)}};
    if (extends > 0) receipt["extends_wait_seconds"] = extends;
    publish(memberKey(s->id, member), "read_receipt", receipt.dump());
  }
  Reply(c.res, 200, json{{"success", true}, {"messages_marked", marked}});
}

// The caller's sessions in pages, in session id order, each costing its own sessions.
void Service::chatListSessions(Call& c) {
  size_t limit;
  std::string after;
  ChatListFilter filter;
  if (!sessionPage(c, &limit, &after) || !readChatFilter(c, &filter.session_id, &filter.names))
    return;
  WriteScope lock(*this, &c);
  std::vector<ChatMember> selves = chatSelves(c.caller);
  base::SysTime t = now();
  std::vector<std::string> rows;
  size_t bytes = 0;
  bool more = false;
  std::string last_id;
  auto stop_at = [&](const std::string& id) {
    more = true;
    last_id = id;
  };
  chatWalkFiltered(selves, false, after, filter, stop_at, [&](ChatSessionState& s) {
    const ChatMember* self = chatSelfIn(s, selves);
    if (self == nullptr) return true;
    if (rows.size() == limit) {
      more = true;
      return false;
    }
    json item{{"session_id", s.id}, {"team_id", s.team_id}};
    item.update(chatParticipantLists(s));
    item["created_at"] = s.created_at;
    if (!s.last_activity.empty()) item["last_activity"] = s.last_activity;
    if (waitingActive(s, t) && *s.waiting != *self) item["sender_waiting"] = true;
    std::string text = vrelid::wire::Dump(item);
    if (!pageFits(rows, &bytes, text)) {
      more = true;
      return false;
    }
    rows.push_back(std::move(text));
    last_id = s.id;
    return true;
  });
  ReplyText(c.res, 200, sessionPageText("sessions", rows, more, last_id, json::object()));
}

void Service::chatStream(Call& c) {
  if (!c.HasQuery("deadline")) return Refuse(c.res, 422, "deadline is required");
  auto deadline = base::ParseRFC3339(c.Query("deadline"));
  if (!deadline) return Refuse(c.res, 422, "deadline must be an RFC 3339 time");
  std::optional<base::SysTime> after;
  if (c.HasQuery("after")) {
    auto parsed = base::ParseRFC3339(c.Query("after"));
    if (!parsed) return Refuse(c.res, 422, "after must be an RFC 3339 time");
    after = *parsed;
  }

  // Counted with the agent event streams from here until the response is released.
  if (!admitStream(c)) return;
  auto release = [this] { open_streams_.fetch_sub(1); };
  std::string replay;
  std::shared_ptr<EventHub::Subscriber> sub;
  {
    WriteScope lock(*this, &c);
    Agent& a = agentOf(c.caller);
    a.seen = true;
    a.last_seen = now();
    MarkAgent(a);
    ChatMember me = chatMemberOf(a);
    ChatSessionState* s = chatSessionFor(c, me);
    if (s == nullptr) return release();
    // Replayed and subscribed under the lock that posting holds: no message is lost or sent
    // twice between the two.
    if (after) {
      for (size_t i = 0; i < s->messages.size(); ++i) {
        if (s->messages[i].received >= *after) {
          auto fields = chatFields(*s, i);
          if (!fields) {
            release();
            return Refuse(c.res, 500, fields.error().Message());
          }
          replay += EventHub::Frame("message", (*fields)->dump());
        }
      }
    }
    sub = hub_.Subscribe(memberKey(s->id, me));
  }
  serveStream(c, std::move(sub), *deadline, std::move(replay));
}

}  // namespace stack
