// The coordination service's state in the store: one record per entity (an agent, a task, a
// comment, a version, a lock, a chat message...), written when a request changed it and read
// back whole at start. Their indexes (members by key, claims, locks by expiry, unread chat) are
// not stored: Load rebuilds them from the records, so they cannot disagree with them. Mail is
// the exception: it stays in the store with its indexes and is read when a request needs it
// (service_mail_store.cpp).
//
// A request marks what it changes (MarkDirty) while it holds the service's mutex; the write
// scope turns the marks into one Batch of the records' current values (or erasures) and commits
// it with the rest of the request's changes (stack/transaction.h) before the answer leaves, then
// publishes the request's events.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <type_traits>

#include "base/base64.h"
#include "base/strings.h"
#include "stack/service.h"
#include "stack/store.h"
#include "stack/transaction.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/identifiers.h"

namespace stack {

namespace {

thread_local std::set<std::pair<std::string, std::string>>* tl_dirty = nullptr;

// Tables, by kind of record. Keys of a team's records start with the team id.
constexpr const char* kTeams = "svc_teams";
constexpr const char* kAgents = "svc_agents";
constexpr const char* kAliasHolders = "svc_alias_holders";
constexpr const char* kReservations = "svc_reservations";
constexpr const char* kTasks = "svc_tasks";
constexpr const char* kTaskComments = "svc_task_comments";
constexpr const char* kVersions = "svc_versions";             // a version without its content
constexpr const char* kVersionBodies = "svc_version_bodies";  // its content, keyed as it is
constexpr const char* kUsers = "svc_users";
constexpr const char* kHostedTeams = "svc_hosted_teams";
constexpr const char* kInvites = "svc_invites";
constexpr const char* kBootstrapTokens = "svc_bootstrap_tokens";
constexpr const char* kA2AGateways = "svc_a2a_gateways";
constexpr const char* kRegisteredTeams = "svc_registered_teams";
constexpr const char* kPinnedTeamKeys = "svc_pinned_team_keys";
constexpr const char* kMailIdentities = "svc_mail_identities";
constexpr const char* kChatSessions = "svc_chat_sessions";
constexpr const char* kChatMessages = "svc_chat_messages";
constexpr const char* kChatBodies = "svc_chat_bodies";  // a message's members, keyed as it is

// The tables whose keys begin with a team id, erased with the team.
constexpr const char* kTeamTables[] = {kAgents,       kAliasHolders, kReservations, kTasks,
                                       kTaskComments, kVersions,     kVersionBodies};

// Numbers in keys are zero-padded so that key order is number order.
std::string keyNumber(uint64_t n) { return fmt::format("{:020}", n); }

// Encoding: each record describes its fields once, for both directions.
struct Enc {
  json j = json::object();
  template <class T>
  void operator()(const char* k, const T& v);
};
// Why a stored value could not be read: where in the record (members and list positions, as
// "contacts[2].created_at") and what was wrong there.
struct DecodeFailure {
  std::string path;
  std::string what;
  // Puts `step` (a member name or "[i]") in front of the path.
  void Within(std::string_view step) {
    if (!path.empty() && path.front() != '[') path.insert(path.begin(), '.');
    path.insert(0, step);
  }
};
// Reads the members of one stored object; the first member that cannot be read is kept in
// `failure` and the rest are left alone.
struct Dec {
  const json& j;
  std::optional<DecodeFailure>& failure;
  template <class T>
  void operator()(const char* k, T& v);
};

// Bytes that are not text (a private key), kept as base64 in the record's JSON.
struct Base64Field {
  std::string* bytes;
};

template <class V>
void fields(V& v, Contact& r) {
  v("id", r.id), v("address", r.address), v("label", r.label), v("created_at", r.created_at);
}
template <class V>
void fields(V& v, AgentLogRecord& r) {
  v("operation", r.operation), v("did", r.did), v("old_did", r.old_did), v("new_did", r.new_did);
  v("timestamp", r.timestamp), v("signed_by", r.signed_by);
}
template <class V>
void fields(V& v, Agent& r) {
  v("id", r.id), v("team_id", r.team_id), v("alias", r.alias), v("did_key", r.did_key);
  v("did_vrel", r.did_vrel), v("address", r.address), v("identity_scope", r.identity_scope);
  v("human_name", r.human_name), v("agent_type", r.agent_type), v("role", r.role);
  v("role_name", r.role_name), v("hostname", r.hostname), v("workspace_path", r.workspace_path);
  v("workspace_id", r.workspace_id), v("repo", r.repo), v("repo_id", r.repo_id);
  v("inbound_mode", r.inbound_mode), v("encryption_key", r.encryption_key);
  v("last_seen", r.last_seen), v("seen", r.seen), v("workspace_deleted_at", r.workspace_deleted_at);
  v("contacts", r.contacts), v("log", r.log);
}
template <class V>
void fields(V& v, AliasHolder& r) {
  v("did_key", r.did_key), v("did_vrel", r.did_vrel), v("certificate_id", r.certificate_id);
}
template <class V>
void fields(V& v, Reservation& r) {
  v("key", r.key), v("holder_agent_id", r.holder_agent_id), v("holder_alias", r.holder_alias);
  v("acquired_at", r.acquired_at), v("expires_at", r.expires_at), v("metadata", r.metadata);
}
template <class V>
void fields(V& v, TaskComment& r) {
  v("id", r.id), v("author_agent_id", r.author_agent_id), v("author_alias", r.author_alias);
  v("body", r.body), v("parent_id", r.parent_id), v("created_at", r.created_at);
}
// A task without its comments: each comment is a record of its own.
template <class V>
void fields(V& v, TaskRecord& r) {
  v("id", r.id), v("ref", r.ref), v("number", r.number), v("title", r.title);
  v("description", r.description), v("notes", r.notes), v("status", r.status);
  v("priority", r.priority), v("task_type", r.task_type), v("labels", r.labels);
  v("parent_id", r.parent_id), v("assignee_alias", r.assignee_alias);
  v("assignee_agent_id", r.assignee_agent_id), v("created_by_alias", r.created_by_alias);
  v("charged_agent_id", r.charged_agent_id), v("closed_by_alias", r.closed_by_alias),
      v("depends_on", r.depends_on);
  v("dependents", r.dependents), v("created_at", r.created_at), v("updated_at", r.updated_at);
  v("closed_at", r.closed_at), v("claimed_at", r.claimed_at);
}
// A version without its content, which is a record of its own (kVersionBodies): listing and
// activating versions reads only these, and starting reads no document.
template <class V>
void fields(V& v, Version& r) {
  v("id", r.id), v("version", r.version), v("created_at", r.created_at);
  v("created_by_alias", r.created_by_alias), v("base_id", r.base_id);
  v("was_active", r.was_active);
}
// A document without its versions: each version is a record of its own.
template <class V>
void fields(V& v, VersionedDoc& r) {
  v("active_id", r.active_id), v("updated_at", r.updated_at), v("drafts", r.drafts);
  v("last_version", r.last_version);
}
template <class V>
void fields(V& v, Team& r) {
  v("id", r.id), v("did_key", r.did_key), v("next_task_number", r.next_task_number);
  v("instructions", r.instructions), v("roles", r.roles);
}
template <class V>
void fields(V& v, HostedUser& r) {
  v("user_id", r.user_id), v("username", r.username), v("org_id", r.org_id);
  v("namespace_domain", r.namespace_domain), v("team_id", r.team_id), v("did_key", r.did_key);
  v("api_key", r.api_key), v("signup_reply", r.signup_reply), v("emails", r.emails);
  v("pending_emails", r.pending_emails), v("signup_network", r.signup_network);
}
template <class V>
void fields(V& v, HostedTeam& r) {
  v("team_id", r.team_id), v("org_id", r.org_id), v("slug", r.slug);
  v("namespace_slug", r.namespace_slug), v("namespace_domain", r.namespace_domain);
  Base64Field key{&r.private_key};
  v("private_key", key), v("issued", r.issued);
}
template <class V>
void fields(V& v, BootstrapToken& r) {
  v("team_id", r.team_id), v("alias", r.alias), v("lifetime", r.lifetime);
  v("address", r.address), v("used", r.used), v("redeemed_by", r.redeemed_by);
  v("reply", r.reply);
}
template <class V>
void fields(V& v, SpawnInvite& r) {
  v("id", r.id), v("token", r.token), v("team_id", r.team_id), v("alias_hint", r.alias_hint);
  v("access_mode", r.access_mode), v("max_uses", r.max_uses), v("uses", r.uses);
  v("expires_at", r.expires_at), v("replies", r.replies), v("inviter_agent_id", r.inviter_agent_id);
}
template <class V>
void fields(V& v, MailParty& r) {
  v("agent_id", r.agent_id), v("team_id", r.team_id), v("alias", r.alias);
  v("did_key", r.did_key), v("stable_id", r.stable_id), v("address", r.address);
}
// A message's metadata; its listing entry (what is read of it again) is a record of its own.
template <class V>
void fields(V& v, MailRecord& r) {
  v("id", r.id), v("conversation_id", r.conversation_id), v("from", r.from), v("to", r.to);
  v("created_at", r.created_at), v("read_at", r.read_at), v("kept_bytes", r.kept_bytes);
  v("custodial", r.custodial), v("sent_for", r.sent_for), v("sent_for_network", r.sent_for_network);
  v("position", r.position), v("from_network", r.from_network);
}
template <class V>
void fields(V& v, MailConversationRecord& r) {
  v("id", r.id), v("subject", r.subject), v("participants", r.participants);
  v("last_preview", r.last_preview), v("count", r.count), v("last", r.last);
}
template <class V>
void fields(V& v, HostedA2AGateway& r) {
  v("token", r.token), v("sender_address", r.sender_address), v("config", r.config);
}
template <class V>
void fields(V& v, ChatMember& r) {
  v("team_id", r.team_id), v("agent_id", r.agent_id), v("alias", r.alias);
}
// A chat message's metadata; its members (the body) are a record of their own.
template <class V>
void fields(V& v, ChatStoredMessage& r) {
  v("id", r.id), v("from", r.from), v("received", r.received);
  v("bytes", r.bytes), v("readers_left", r.readers_left);
}
// A session without its messages: each message is a record of its own. Maps keyed by member
// are lists of pairs.
struct SessionRecord {
  ChatSessionState* s;
  std::vector<std::pair<ChatMember, int64_t>> read_upto, unread;
  std::vector<ChatMember> left;
  std::vector<ChatMember> waiting;  // none or one
};
template <class V>
void fields(V& v, SessionRecord& r) {
  v("id", r.s->id), v("team_id", r.s->team_id), v("members", r.s->members);
  v("created_at", r.s->created_at), v("last_activity", r.s->last_activity);
  v("read_upto", r.read_upto), v("unread", r.unread), v("left", r.left);
  v("waiting", r.waiting), v("waiting_until", r.s->waiting_until);
}

template <class T>
concept Described = requires(Enc& e, T& t) {
  fields(e, t);
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class T>
json encode(const T& v) {
  if constexpr (std::is_same_v<T, Base64Field>) {
    return json(base::Base64Encode(*v.bytes, base::Base64::kStd));
  } else if constexpr (std::is_same_v<T, base::SysTime>) {
    return json(static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count()));
  } else if constexpr (Described<T>) {
    Enc e;
    fields(e, const_cast<T&>(v));
    return std::move(e.j);
  } else if constexpr (IsVector<T>::value) {
    json out = json::array();
    for (const auto& x : v) out.push_back(encode(x));
    return out;
  } else if constexpr (IsPair<T>::value) {
    return json::array({encode(v.first), encode(v.second)});
  } else {
    return json(v);
  }
}

template <class T>
struct IsSet : std::false_type {};
template <class T>
struct IsSet<std::set<T>> : std::true_type {};

// What a stored value is, for a failure: its type, and a number or short text as it reads.
std::string storedValue(const json& j) {
  if (j.is_number() || j.is_boolean())
    return fmt::format("{} {}", vrelid::wire::TypeName(j), j.dump());
  return std::string(vrelid::wire::TypeName(j));
}

std::optional<DecodeFailure> wrongType(const json& j, std::string_view want) {
  return DecodeFailure{"", fmt::format("want {}, found {}", want, storedValue(j))};
}

// An integer of type T: a JSON integer within T's range (a fraction, an exponent form such as
// 1e300 or a value past the type's range is refused, never converted).
template <class T>
std::optional<DecodeFailure> decodeInteger(const json& j, T& out) {
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  auto range = [&] {
    return DecodeFailure{
        "", fmt::format("want an integer from {} to {}, found {}", lo, hi, storedValue(j))};
  };
  if (j.is_number_unsigned()) {
    uint64_t n = j.get<uint64_t>();
    if (n > static_cast<uint64_t>(hi)) return range();
    out = static_cast<T>(n);
    return std::nullopt;
  }
  if (j.is_number_integer()) {
    int64_t n = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (n < 0) return range();
    } else {
      if (n < static_cast<int64_t>(lo) || n > static_cast<int64_t>(hi)) return range();
    }
    out = static_cast<T>(n);
    return std::nullopt;
  }
  return wrongType(j, "an integer");
}

// Reads a stored value into `out`, checking its type (and an integer's range) at every level;
// on a value it cannot read, says where and what. Nothing here throws.
template <class T>
std::optional<DecodeFailure> decode(const json& j, T& out) {
  if constexpr (std::is_same_v<T, Base64Field>) {
    if (!j.is_string()) return wrongType(j, "base64 text");
    auto bytes = base::Base64Decode(j.get_ref<const std::string&>(), base::Base64::kStd);
    if (!bytes) return DecodeFailure{"", "not base64"};
    *out.bytes = std::move(*bytes);
  } else if constexpr (std::is_same_v<T, base::SysTime>) {
    // Nanoseconds since the epoch: every int64 is a time the clock can hold.
    int64_t n = 0;
    if (auto f = decodeInteger(j, n)) return f;
    out = base::SysTime(
        std::chrono::duration_cast<base::SysTime::duration>(std::chrono::nanoseconds(n)));
  } else if constexpr (Described<T>) {
    if (!j.is_object()) return wrongType(j, "an object");
    std::optional<DecodeFailure> failure;
    Dec d{j, failure};
    fields(d, out);
    return failure;
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return wrongType(j, "a list");
    T items;
    items.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      if (auto f = decode(j[i], items.emplace_back())) {
        f->Within(fmt::format("[{}]", i));
        return f;
      }
    }
    out = std::move(items);
  } else if constexpr (IsSet<T>::value) {
    if (!j.is_array()) return wrongType(j, "a list");
    T items;
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type item{};
      if (auto f = decode(j[i], item)) {
        f->Within(fmt::format("[{}]", i));
        return f;
      }
      items.insert(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (IsPair<T>::value) {
    if (!j.is_array() || j.size() != 2) return wrongType(j, "a pair");
    if (auto f = decode(j[0], out.first)) {
      f->Within("[0]");
      return f;
    }
    if (auto f = decode(j[1], out.second)) {
      f->Within("[1]");
      return f;
    }
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    if (!j.is_object()) return wrongType(j, "an object");
    T items;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it->is_string()) {
        auto f = wrongType(*it, "text");
        f->Within(base::Quote(it.key()));
        return f;
      }
      items.emplace(it.key(), it->get<std::string>());
    }
    out = std::move(items);
  } else if constexpr (std::is_same_v<T, json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return wrongType(j, "text");
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return wrongType(j, "true or false");
    out = j.get<bool>();
  } else {
    static_assert(std::is_integral_v<T>, "a stored field of a kind decode does not know");
    return decodeInteger(j, out);
  }
  return std::nullopt;
}

template <class T>
void Enc::operator()(const char* k, const T& v) {
  j[k] = encode(v);
}
template <class T>
void Dec::operator()(const char* k, T& v) {
  if (failure) return;
  auto it = j.find(k);
  // An absent or null member keeps its zero value (records written before it existed).
  if (it == j.end() || (it->is_null() && !std::is_same_v<T, json>)) return;
  failure = decode(*it, v);
  if (failure) failure->Within(k);
}

template <class T>
std::string text(const T& v) {
  return vrelid::wire::Dump(encode(v));
}

SessionRecord sessionRecord(ChatSessionState& s) {
  SessionRecord r{&s, {}, {}, {}, {}};
  for (const auto& [m, n] : s.read_upto) r.read_upto.emplace_back(m, static_cast<int64_t>(n));
  for (const auto& [m, n] : s.unread) r.unread.emplace_back(m, n);
  r.left.assign(s.left.begin(), s.left.end());
  if (s.waiting) r.waiting.push_back(*s.waiting);
  return r;
}

bool storedIsClaim(const TaskRecord& t) {
  return t.status == "in_progress" && !t.assignee_alias.empty();
}

// About what a chat message's members take in memory: mostly their texts.
size_t chatBodySize(const json& f) {
  size_t size = 512;
  for (const char* key : {"body", "signed_payload", "signature"}) {
    if (auto it = f.find(key); it != f.end() && it->is_string()) {
      size += it->get_ref<const std::string&>().size();
    }
  }
  if (auto it = f.find("encrypted_envelope"); it != f.end()) size += it->dump().size();
  return size;
}

}  // namespace

namespace {
// Reads one stored record of a described kind; what was wrong when it cannot.
template <class T>
std::optional<std::string> readRecord(std::string_view text, T& out) {
  auto parsed = vrelid::wire::Parse(text);
  if (!parsed) return parsed.error().Message();
  auto f = decode(*parsed, out);
  if (!f) return std::nullopt;
  return f->path.empty() ? f->what : fmt::format("member {}: {}", f->path, f->what);
}
}  // namespace

std::string MailRecordText(const MailRecord& m) { return text(m); }
std::optional<std::string> ReadMailRecord(std::string_view text, MailRecord& m) {
  return readRecord(text, m);
}
std::string MailConversationText(const MailConversationRecord& c) { return text(c); }
std::optional<std::string> ReadMailConversation(std::string_view text, MailConversationRecord& c) {
  return readRecord(text, c);
}

void MarkDirty(std::string_view table, std::string key) {
  if (tl_dirty != nullptr) tl_dirty->emplace(std::string(table), std::move(key));
}

void MarkAgent(const Agent& a) {
  MarkDirty(kAgents, StoreKey({a.team_id, base::ToLowerASCII(a.alias)}));
}

void MarkTask(const std::string& team_id, int64_t number) {
  MarkDirty(kTasks, StoreKey({team_id, keyNumber(static_cast<uint64_t>(number))}));
}

void MarkTaskComment(const std::string& team_id, int64_t number, size_t index) {
  MarkDirty(kTaskComments,
            StoreKey({team_id, keyNumber(static_cast<uint64_t>(number)), keyNumber(index)}));
}

void MarkVersion(const Team& team, const VersionedDoc& doc, int64_t number) {
  const char* name = &doc == &team.instructions ? "instructions" : "roles";
  MarkDirty(kTeams, team.id);  // the document's active version and drafts
  MarkDirty(kVersions, StoreKey({team.id, name, keyNumber(static_cast<uint64_t>(number))}));
}

void MarkReservation(const std::string& team_id, const std::string& key) {
  MarkDirty(kReservations, StoreKey({team_id, key}));
}

Service::WriteScope::WriteScope(Service& service, Call* call) : service_(service), call_(call) {
  service_.mu_.lock();
  service_.trimResident();
  tl_dirty = &service_.pending_.dirty;
}

Service::WriteScope::~WriteScope() {
  if (owns_) (void)unlock();
}

bool Service::WriteScope::unlock() {
  owns_ = false;
  tl_dirty = nullptr;
  Service& s = service_;
  std::vector<PendingWrite::Event> events = std::move(s.pending_.events);
  s.pending_.events.clear();
  if (Transaction* txn = Transaction::Current()) {
    // Within a request: what changed is committed with the rest of the request, and its events
    // go out after that commit (still under the state lock, so that a stream that subscribes
    // and replays under it neither misses an event nor gets one twice).
    if (s.store_ != nullptr && (!s.pending_.dirty.empty() || !s.mail_unflushed_.empty())) {
      Batch batch;
      s.writeDirty(batch);
      s.mailFlush(batch);
      txn->Add(s.store_, batch, [&s](const base::Error&) { s.broken_ = true; });
      // The store answers the mail written once it is committed; until then the request's
      // later reads see it in the pending writes.
      txn->AfterCommit([&s] { s.mailCommitted(); });
    }
    s.pending_.dirty.clear();
    s.flushOwnMailStore();
    if (!events.empty()) {
      txn->AfterCommit([&s, events = std::move(events)] {
        for (const auto& e : events) s.hub_.Publish(e.agent_ids, e.event, e.data);
      });
    }
    s.mu_.unlock();
    return !StoreBroken();
  }
  bool ok = true;
  s.flushOwnMailStore();
  if (s.store_ != nullptr && (!s.pending_.dirty.empty() || !s.mail_unflushed_.empty())) {
    Batch batch;
    s.writeDirty(batch);
    s.mailFlush(batch);
    auto committed = CommitAt(*s.store_, batch, "");
    if (committed) s.mailCommitted();
    if (!committed) {
      ok = false;
      std::string text = fmt::format(
          "the stack could not write {}: {}; it stops so that it never answers from what the "
          "store does not hold: free space or fix the file, then start it again",
          StoreName(*s.store_), committed.error().Message());
      std::fprintf(stderr, "vrel-stack: %s\n", text.c_str());
      if (call_ != nullptr) Refuse(call_->res, 503, text);
      s.broken_ = true;
    }
  }
  s.pending_.dirty.clear();
  if (!ok) {
    // mu_ stays held: nothing in memory that the store lost is seen again. The stack stops.
    ::kill(::getpid(), SIGTERM);  // to the process: every thread blocks it, main waits for it
    return false;
  }
  // Still under mu_, as the handlers published before: a stream that subscribes and replays
  // under the lock neither misses an event nor gets one twice.
  for (const auto& e : events) s.hub_.Publish(e.agent_ids, e.event, e.data);
  s.mu_.unlock();
  return true;
}

void Service::publish(const std::string& agent_id, const std::string& event,
                      const std::string& data) {
  publish(std::span<const std::string>(&agent_id, 1), event, data);
}

void Service::publish(std::span<const std::string> agent_ids, const std::string& event,
                      const std::string& data) {
  if (tl_dirty == nullptr) {
    if (Transaction* txn = Transaction::Current()) {
      // Outside the lock but within a request: after the request's commit.
      txn->AfterRelease([this, ids = std::vector<std::string>(agent_ids.begin(), agent_ids.end()),
                         event, data] { hub_.Publish(ids, event, data); });
      return;
    }
    hub_.Publish(agent_ids, event, data);
    return;
  }
  pending_.events.push_back(
      {std::vector<std::string>(agent_ids.begin(), agent_ids.end()), event, data});
}

void Service::writeDirty(Batch& batch) {
  for (const auto& [table, key] : pending_.dirty) writeRecord(batch, table, key);
}

void Service::writeRecord(Batch& batch, const std::string& table, const std::string& key) {
  auto put = [&](const auto* record) {
    if (record == nullptr) {
      batch.Erase(table, key);
    } else {
      batch.Put(table, key, text(*record));
    }
  };
  std::vector<std::string> parts = base::Split(key, "\x1f");
  // What follows the team id, whatever it holds (an alias or a lock key is taken whole).
  const std::string rest = key.substr(std::min(key.size(), parts[0].size() + 1));
  auto team = teams_.find(parts[0]);
  Team* t = team == teams_.end() ? nullptr : &team->second;
  auto part_number = [&](size_t i) -> int64_t {
    return i < parts.size() ? std::strtoll(parts[i].c_str(), nullptr, 10) : -1;
  };
  if (table == kTeams) {
    if (t == nullptr) {
      for (const char* each : kTeamTables) batch.ErasePrefix(each, StoreKey({key, ""}));
    }
    return put(t);
  }
  if (table == kAgents) {
    const Agent* a = nullptr;
    if (t != nullptr) {
      auto it = t->agents.find(rest);
      if (it != t->agents.end()) a = &it->second;
    }
    return put(a);
  }
  if (table == kAliasHolders) {
    const AliasHolder* h = nullptr;
    if (t != nullptr) {
      auto it = t->alias_holders.find(rest);
      if (it != t->alias_holders.end()) h = &it->second;
    }
    return put(h);
  }
  if (table == kReservations) {
    const Reservation* r = nullptr;
    if (t != nullptr) {
      auto it = t->reservations.find(rest);
      if (it != t->reservations.end()) r = &it->second;
    }
    return put(r);
  }
  if (table == kTasks) {
    const TaskRecord* task = nullptr;
    if (t != nullptr) {
      auto it = t->tasks.find(part_number(1));
      if (it != t->tasks.end()) task = &it->second;
    }
    if (task == nullptr) {
      batch.ErasePrefix(kTaskComments, StoreKey({parts[0], parts.size() > 1 ? parts[1] : "", ""}));
    }
    return put(task);
  }
  if (table == kTaskComments) {
    const TaskComment* comment = nullptr;
    if (t != nullptr) {
      auto it = t->tasks.find(part_number(1));
      int64_t i = part_number(2);
      if (it != t->tasks.end() && i >= 0 && static_cast<size_t>(i) < it->second.comments.size()) {
        comment = &it->second.comments[static_cast<size_t>(i)];
      }
    }
    return put(comment);
  }
  if (table == kVersions) {
    Version* v = nullptr;
    VersionedDoc* doc = nullptr;
    if (t != nullptr && parts.size() == 3) {
      doc = parts[1] == "instructions" ? &t->instructions : &t->roles;
      int64_t n = part_number(2);
      auto it = std::ranges::lower_bound(doc->versions, n, {}, &Version::version);
      if (it != doc->versions.end() && it->version == n) v = &*it;
    }
    if (v == nullptr) batch.Erase(kVersionBodies, key);
    // The content once, with the version that brought it; then it may leave memory.
    if (v != nullptr && !v->body_stored && !v->content.is_null()) {
      std::string body = vrelid::wire::Dump(v->content);
      const size_t bytes = body.size();
      batch.Put(kVersionBodies, key, std::move(body));
      v->body_stored = true;
      noteVersionContent(*t, *doc, *v, bytes);
    }
    return put(v);
  }
  auto in = [&](const auto& map) -> const typename std::decay_t<decltype(map)>::mapped_type* {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  };
  if (table == kUsers) return put(in(users_));
  if (table == kHostedTeams) return put(in(hosted_teams_));
  if (table == kInvites) return put(in(invites_));
  if (table == kBootstrapTokens) return put(in(bootstrap_tokens_));
  if (table == kA2AGateways) return put(in(a2a_gateways_));
  if (table == kRegisteredTeams) return put(in(registered_teams_));
  if (table == kPinnedTeamKeys) return put(in(pinned_team_keys_));
  if (table == kMailIdentities) return put(in(mail_identities_));
  if (table == kChatSessions) {
    auto it = chat_sessions_.find(key);
    if (it == chat_sessions_.end()) {
      batch.ErasePrefix(kChatMessages, StoreKey({key, ""}));
      batch.ErasePrefix(kChatBodies, StoreKey({key, ""}));
      return batch.Erase(table, key);
    }
    SessionRecord r = sessionRecord(it->second);
    return batch.Put(table, key, text(r));
  }
  if (table == kChatMessages) {
    const ChatStoredMessage* m = nullptr;
    auto it = chat_sessions_.find(parts[0]);
    int64_t i = part_number(1);
    if (it != chat_sessions_.end() && i >= 0 &&
        static_cast<size_t>(i) < it->second.messages.size()) {
      m = &it->second.messages[static_cast<size_t>(i)];
    }
    put(m);
    // A new message's members are in memory; they are written with it.
    if (m != nullptr && !m->fields.is_null()) {
      batch.Put(kChatBodies, key, vrelid::wire::Dump(m->fields));
    } else if (m == nullptr) {
      batch.Erase(kChatBodies, key);
    }
    return;
  }
}

base::Result<const json*> Service::chatFields(const ChatSessionState& s, size_t i) {
  static const json kNone = json::object();
  if (i >= s.messages.size()) return &kNone;
  const ChatStoredMessage& m = s.messages[i];
  if (!m.fields.is_null() || store_ == nullptr) return &m.fields;
  auto text = store_->Get(kChatBodies, StoreKey({s.id, keyNumber(i)}));
  std::optional<json> parsed;
  if (text && *text) {
    if (auto p = vrelid::wire::Parse(**text); p && p->is_object()) parsed = std::move(*p);
  }
  if (!parsed) {
    const std::string key = StoreKey({s.id, keyNumber(i)});
    base::Error e =
        text ? base::Errorf(
                   "{} holds chat message {} of session {} {} ({} {})", StoreName(*store_), i, s.id,
                   *text ? "as something other than a JSON object" : "in its list but not its body",
                   kChatBodies, base::Quote(key))
             : base::Errorf("read chat message {} of session {} ({} {}): {}", i, s.id, kChatBodies,
                            base::Quote(key), text.error().Message());
    std::fprintf(stderr, "vrel-stack: %s\n", e.Message().c_str());
    return base::Fail(std::move(e));
  }
  const_cast<ChatStoredMessage&>(m).fields = std::move(*parsed);
  noteChatFields(s, i);
  return &m.fields;
}

void Service::noteChatFields(const ChatSessionState& s, size_t i) {
  if (store_ == nullptr) return;
  chat_resident_.emplace_back(s.id, i);
  chat_resident_bytes_ += chatBodySize(s.messages[i].fields);
}

namespace {
// What a record the store cannot give back is answered with: the store, the record (what it
// is, its table and key) and why.
base::Error unreadableBody(const Store& store, std::string_view what, std::string_view table,
                           std::string_view key,
                           const base::Result<std::optional<std::string>>& text) {
  base::Error e =
      text ? base::Errorf("{} holds {} {} ({} {})", StoreName(store), what,
                          *text ? "as something it cannot read" : "in its list but not its body",
                          table, base::Quote(key))
           : base::Errorf("read {} ({} {}): {}", what, table, base::Quote(key),
                          text.error().Message());
  std::fprintf(stderr, "vrel-stack: %s\n", e.Message().c_str());
  return e;
}

// A comment found at load that cannot be read: the reads of its task that show it fail with
// this, and the rest of the stack goes on.
base::Error unreadableComment(const Store& store, const TaskRecord& task, size_t index,
                              std::string_view key, std::string_view why) {
  base::Error e =
      base::Errorf("{} holds comment {} of task {} as something it cannot read ({} {}): {}",
                   StoreName(store), index, task.ref, kTaskComments, base::Quote(key), why);
  std::fprintf(stderr, "vrel-stack: %s\n", e.Message().c_str());
  return e;
}
}  // namespace

base::Result<const std::string*> Service::commentBody(const TaskRecord& t,
                                                      const TaskComment& c) const {
  if (store_ == nullptr || !c.body.empty() || t.comments.empty() || &c < t.comments.data() ||
      &c >= t.comments.data() + t.comments.size()) {
    return &c.body;
  }
  if (!c.unreadable.empty()) return base::Fail(base::Error::New(c.unreadable));
  const size_t i = static_cast<size_t>(&c - t.comments.data());
  const std::string key =
      StoreKey({t.team_id, keyNumber(static_cast<uint64_t>(t.number)), keyNumber(i)});
  auto text = store_->Get(kTaskComments, key);
  std::optional<json> parsed;
  if (text && *text) {
    if (auto p = vrelid::wire::Parse(**text); p && p->is_object()) parsed = std::move(*p);
  }
  if (!parsed) {
    return base::Fail(unreadableBody(*store_, fmt::format("comment {} of task {}", c.id, t.ref),
                                     kTaskComments, key, text));
  }
  const_cast<TaskComment&>(c).body = vrelid::wire::TextOr(*parsed, "body");
  noteComment(t, c);
  return &c.body;
}

void Service::noteComment(const TaskRecord& t, const TaskComment& c) const {
  if (store_ == nullptr || c.body.empty() || t.comments.empty() || &c < t.comments.data() ||
      &c >= t.comments.data() + t.comments.size()) {
    return;
  }
  comment_resident_.push_back({t.team_id, t.number, static_cast<size_t>(&c - t.comments.data())});
  comment_resident_bytes_ += c.body.size();
}

namespace {
std::string versionKey(const Team& team, const VersionedDoc& doc, int64_t number) {
  const char* name = &doc == &team.instructions ? "instructions" : "roles";
  return StoreKey({team.id, name, keyNumber(static_cast<uint64_t>(number))});
}
}  // namespace

base::Result<const json*> Service::versionContent(const Team& team, const VersionedDoc& doc,
                                                  const Version& v) {
  if (!v.content.is_null() || store_ == nullptr) return &v.content;
  const std::string key = versionKey(team, doc, v.version);
  auto text = store_->Get(kVersionBodies, key);
  std::optional<json> parsed;
  if (text && *text) {
    if (auto p = vrelid::wire::Parse(**text); p && !p->is_null()) parsed = std::move(*p);
  }
  if (!parsed) {
    return base::Fail(
        unreadableBody(*store_,
                       fmt::format("version {} of the team's {}", v.version,
                                   &doc == &team.instructions ? "instructions" : "roles"),
                       kVersionBodies, key, text));
  }
  Version& kept = const_cast<Version&>(v);
  kept.content = std::move(*parsed);
  noteVersionContent(team, doc, v, (*text)->size());
  return &kept.content;
}

void Service::noteVersionContent(const Team& team, const VersionedDoc& doc, const Version& v,
                                 size_t bytes) {
  if (store_ == nullptr) return;
  version_resident_.push_back({team.id, &doc == &team.instructions, v.version, bytes});
  version_resident_bytes_ += bytes;
}

void Service::trimResident() {
  trimMailCache();
  if (store_ == nullptr) return;
  while (version_resident_bytes_ > options_.resident_body_bytes && !version_resident_.empty()) {
    VersionRef ref = std::move(version_resident_.front());
    version_resident_.pop_front();
    version_resident_bytes_ -= std::min(version_resident_bytes_, ref.bytes);
    auto team = teams_.find(ref.team_id);
    if (team == teams_.end()) continue;
    VersionedDoc& doc = ref.instructions ? team->second.instructions : team->second.roles;
    auto it = std::ranges::lower_bound(doc.versions, ref.version, {}, &Version::version);
    // Only what the store holds leaves; a version read twice is let go at its first entry and
    // read back when next needed.
    if (it == doc.versions.end() || it->version != ref.version || !it->body_stored) continue;
    json().swap(it->content);
  }
  if (version_resident_.empty()) version_resident_bytes_ = 0;
  while (comment_resident_bytes_ > options_.resident_body_bytes && !comment_resident_.empty()) {
    CommentRef ref = std::move(comment_resident_.front());
    comment_resident_.pop_front();
    auto team = teams_.find(ref.team_id);
    if (team == teams_.end()) continue;
    auto task = team->second.tasks.find(ref.number);
    if (task == team->second.tasks.end() || ref.index >= task->second.comments.size()) continue;
    std::string& body = task->second.comments[ref.index].body;
    comment_resident_bytes_ -= std::min(comment_resident_bytes_, body.size());
    std::string().swap(body);
  }
  if (comment_resident_.empty()) comment_resident_bytes_ = 0;
  while (chat_resident_bytes_ > options_.resident_body_bytes && !chat_resident_.empty()) {
    auto [id, i] = std::move(chat_resident_.front());
    chat_resident_.pop_front();
    auto s = chat_sessions_.find(id);
    if (s == chat_sessions_.end() || i >= s->second.messages.size()) continue;
    json& f = s->second.messages[i].fields;
    if (f.is_null()) continue;
    chat_resident_bytes_ -= std::min(chat_resident_bytes_, chatBodySize(f));
    json().swap(f);
  }
  if (chat_resident_.empty()) chat_resident_bytes_ = 0;
}

// Rewrites the versions named by `keys`, stored with their content inside by an earlier stack,
// as a version record and a content record; a few in each commit, so that memory holds only a
// few contents at a time. Each commit holds both records of each version it moves.
base::Result<void> Service::moveVersionContents(const std::vector<std::string>& keys) {
  constexpr size_t kPerCommit = 16;
  for (size_t first = 0; first < keys.size(); first += kPerCommit) {
    Batch batch;
    for (size_t i = first; i < std::min(keys.size(), first + kPerCommit); ++i) {
      auto text = TRY(store_->Get(kVersions, keys[i]));
      if (!text) continue;
      auto j = vrelid::wire::Parse(*text);
      if (!j || !j->is_object()) {
        return base::Fail(UnreadableRecord(*store_, kVersions, keys[i], "not a JSON object"));
      }
      auto content = j->find("content");
      if (content == j->end()) continue;
      // An older stack that read this version without its document (kept as a record of its
      // own) writes it back with an empty one: the document kept stays.
      const bool kept = content->is_null() && TRY(store_->Get(kVersionBodies, keys[i]));
      if (!kept) batch.Put(kVersionBodies, keys[i], vrelid::wire::Dump(*content));
      j->erase(content);
      batch.Put(kVersions, keys[i], vrelid::wire::Dump(*j));
    }
    TRY(store_->Commit(batch));
  }
  return {};
}

base::Result<void> Service::Load() {
  if (store_ == nullptr) return {};
  std::lock_guard lock(mu_);
  // At start the store is named by its path: the one who reads this runs the stack.
  auto loadFailed = [&](std::string_view table, const base::Error& e) {
    return base::Errorf("the store {} cannot be read ({}): {}", store_->Path(), table, e.Message());
  };
  // Reads every record of `table` with `each(key, parsed value)`, which says what it could not
  // read; a record that is not JSON (or nests too deeply), or that `each` cannot read, fails the
  // load, naming the table and the key.
  using Each = std::function<std::optional<std::string>(std::string_view, const json&)>;
  auto scan = [&](const char* table, const Each& each) -> base::Result<void> {
    std::string bad_key, failure;
    auto scanned = store_->Scan(table, "", "", [&](std::string_view key, std::string_view value) {
      auto parsed = vrelid::wire::Parse(value);
      std::optional<std::string> why;
      if (!parsed) {
        why = parsed.error().Message();
      } else {
        why = each(key, *parsed);
      }
      if (!why) return true;
      bad_key = std::string(key);
      failure = *std::move(why);
      return false;
    });
    if (!scanned) return base::Fail(loadFailed(table, scanned.error()));
    if (!failure.empty()) return base::Fail(UnreadableRecord(*store_, table, bad_key, failure));
    return {};
  };
  auto split = [](std::string_view key) { return base::Split(std::string(key), "\x1f"); };
  // Reads `j` into `out`; the failure's text when it cannot.
  auto read = [](const json& j, auto& out) -> std::optional<std::string> {
    auto f = decode(j, out);
    if (!f) return std::nullopt;
    return f->path.empty() ? f->what : fmt::format("member {}: {}", f->path, f->what);
  };

  TRY(scan(kTeams, [&](std::string_view key, const json& j) -> std::optional<std::string> {
    Team& team = teams_[std::string(key)];
    if (auto why = read(j, team)) return why;
    team.id = std::string(key);
    if (auto parts = vrelid::ParseTeamID(team.id)) members_.AddTeam(parts->domain, team.id);
    return std::nullopt;
  }));
  auto teamFor = [&](const std::string& id) -> Team* {
    auto it = teams_.find(id);
    return it == teams_.end() ? nullptr : &it->second;
  };
  TRY(scan(kAgents, [&](std::string_view key, const json& j) -> std::optional<std::string> {
    Team* team = teamFor(split(key)[0]);
    if (team == nullptr) return std::nullopt;
    Agent a;
    if (auto why = read(j, a)) return why;
    Agent& stored = team->agents[a.alias] = std::move(a);
    members_.Add(keysOf(stored));
    return std::nullopt;
  }));
  TRY(scan(kAliasHolders, [&](std::string_view key, const json& j) -> std::optional<std::string> {
    auto parts = split(key);
    Team* team = teamFor(parts[0]);
    if (team == nullptr) return std::nullopt;
    if (parts.size() < 2) return "its key names no alias after the team";
    AliasHolder holder;
    if (auto why = read(j, holder)) return why;
    team->alias_holders[std::string(key.substr(parts[0].size() + 1))] = std::move(holder);
    return std::nullopt;
  }));
  TRY(scan(kReservations, [&](std::string_view key, const json& j) -> std::optional<std::string> {
    Team* team = teamFor(split(key)[0]);
    if (team == nullptr) return std::nullopt;
    Reservation r;
    if (auto why = read(j, r)) return why;
    team->reservations_by_expiry.emplace(r.expires_at, r.key);
    team->reservations_by_holder[r.holder_alias].insert(r.key);
    team->reservations[r.key] = std::move(r);
    return std::nullopt;
  }));
  TRY(scan(kTasks, [&](std::string_view key, const json& j) -> std::optional<std::string> {
    Team* team = teamFor(split(key)[0]);
    if (team == nullptr) return std::nullopt;
    TaskRecord task;
    if (auto why = read(j, task)) return why;
    // Found, and written back, by the number in its key.
    if (auto parts = split(key); parts.size() != 2 || task.number < 1 ||
                                 keyNumber(static_cast<uint64_t>(task.number)) != parts[1]) {
      return fmt::format("member number: {} is not the number its key names", task.number);
    }
    task.team_id = split(key)[0];
    team->task_numbers[task.ref] = task.number;
    team->task_numbers[task.id] = task.number;
    if (storedIsClaim(task)) {
      team->claimed_tasks.insert(task.number);
      team->claimed_by[task.assignee_alias].insert(task.number);
    }
    team->tasks[task.number] = std::move(task);
    return std::nullopt;
  }));
  // A comment is found by its place in its task's list, which its key names. One whose value
  // cannot be read keeps its place, and fails only the reads of its task that show it.
  {
    std::string bad_key, failure;
    auto scanned =
        store_->Scan(kTaskComments, "", "", [&](std::string_view key, std::string_view value) {
          auto parts = split(key);
          Team* team = teamFor(parts[0]);
          if (team == nullptr) return true;
          auto it = parts.size() == 3
                        ? team->tasks.find(std::strtoll(parts[1].c_str(), nullptr, 10))
                        : team->tasks.end();
          if (parts.size() == 3 && it == team->tasks.end()) return true;
          if (it == team->tasks.end() || parts[1] != keyNumber(static_cast<uint64_t>(it->first)) ||
              parts[2] != keyNumber(it->second.comments.size())) {
            bad_key = std::string(key);
            failure = it == team->tasks.end()
                          ? "its key names no task and comment"
                          : fmt::format("its key does not name comment {} of task {}",
                                        it->second.comments.size(), it->second.ref);
            return false;
          }
          const size_t index = it->second.comments.size();
          TaskComment& comment = it->second.comments.emplace_back();
          auto parsed = vrelid::wire::Parse(value);
          std::optional<std::string> why =
              parsed ? read(*parsed, comment) : parsed.error().Message();
          if (why) {
            comment = TaskComment{};
            comment.unreadable = unreadableComment(*store_, it->second, index, key, *why).Message();
          }
          std::string().swap(comment.body);  // read back when shown
          return true;
        });
    if (!scanned) return base::Fail(loadFailed(kTaskComments, scanned.error()));
    if (!failure.empty()) {
      return base::Fail(UnreadableRecord(*store_, kTaskComments, bad_key, failure));
    }
  }
  // Versions without their content (read when a request needs it). A version an earlier stack
  // stored with its content inside is moved to the two-record form after the scan.
  std::vector<std::string> inside;
  TRY(scan(kVersions, [&](std::string_view key, const json& j) -> std::optional<std::string> {
    auto parts = split(key);
    Team* team = teamFor(parts[0]);
    if (team == nullptr || parts.size() != 3) return std::nullopt;
    if (parts[1] != "instructions" && parts[1] != "roles") return "not a versioned document";
    VersionedDoc& doc = parts[1] == "instructions" ? team->instructions : team->roles;
    Version& v = doc.versions.emplace_back();
    if (auto why = read(j, v)) return why;
    // Found by the number in its key, in key order.
    if (v.version < 1 || keyNumber(static_cast<uint64_t>(v.version)) != parts[2]) {
      return fmt::format("member version: {} is not the number its key names", v.version);
    }
    v.body_stored = true;
    if (j.contains("content")) inside.emplace_back(key);
    return std::nullopt;
  }));
  TRY(moveVersionContents(inside));
  // Each document's active version is among its versions (a document an earlier stack never
  // wrote has neither).
  for (const auto& [id, team] : teams_) {
    for (const auto* doc : {&team.instructions, &team.roles}) {
      const char* name = doc == &team.instructions ? "instructions" : "roles";
      if ((!doc->versions.empty() || !doc->active_id.empty()) &&
          std::ranges::none_of(doc->versions,
                               [&](const Version& v) { return v.id == doc->active_id; })) {
        return base::Fail(
            UnreadableRecord(*store_, kTeams, id,
                             fmt::format("member {}/active_id: {} is not one of its {} versions",
                                         name, base::Quote(doc->active_id), doc->versions.size())));
      }
    }
  }
  auto into = [&](auto& map) {
    return [&map, &read](std::string_view key, const json& j) {
      return read(j, map[std::string(key)]);
    };
  };
  TRY(scan(kUsers, into(users_)));
  TRY(scan(kHostedTeams, into(hosted_teams_)));
  TRY(scan(kInvites, into(invites_)));
  TRY(scan(kBootstrapTokens, into(bootstrap_tokens_)));
  TRY(scan(kA2AGateways, into(a2a_gateways_)));
  TRY(scan(kRegisteredTeams, into(registered_teams_)));
  TRY(scan(kPinnedTeamKeys, into(pinned_team_keys_)));
  TRY(scan(kMailIdentities, into(mail_identities_)));

  // Mail stays in the store: only a store of the earlier layout is moved on at start.
  TRY(moveMailToIndexes());

  TRY(scan(kChatSessions, [&](std::string_view key, const json& j) -> std::optional<std::string> {
    ChatSessionState& s = chat_sessions_[std::string(key)];
    SessionRecord r = sessionRecord(s);
    if (auto why = read(j, r)) return why;
    for (const auto& [m, n] : r.read_upto) {
      if (n < 0) return fmt::format("member read_upto: a negative position {}", n);
      s.read_upto[m] = static_cast<size_t>(n);
    }
    for (const auto& [m, n] : r.unread) s.unread[m] = n;
    s.left.insert(r.left.begin(), r.left.end());
    if (!r.waiting.empty()) s.waiting = r.waiting.front();
    for (const auto& member : s.members) {
      chat_sessions_by_member_[member].insert(s.id);
      auto unread = s.unread.find(member);
      if (unread != s.unread.end() && unread->second > 0) {
        chat_pending_by_member_[member].insert(s.id);
        chat_unread_by_member_[member] += unread->second;
      }
    }
    if (!s.members.empty()) {
      // The opener is the first member; toward each other member it counts the sessions that
      // member has not read (pruned when next counted).
      const ChatMember& opener = s.members.front();
      bool unsettled = std::ranges::any_of(
          s.unread, [&](const auto& u) { return u.second > 0 && !s.left.contains(u.first); });
      if (unsettled) {
        chat_opened_by_[opener].insert(s.id);
        chat_opened_by_team_[opener.team_id].insert(s.id);
      }
      for (size_t i = 1; i < s.members.size(); ++i) {
        chat_opened_toward_[{opener, s.members[i]}].insert(s.id);
      }
    }
    return std::nullopt;
  }));
  TRY(scan(kChatMessages, [&](std::string_view key, const json& j) -> std::optional<std::string> {
    auto parts = split(key);
    auto it = chat_sessions_.find(parts[0]);
    if (it == chat_sessions_.end()) return std::nullopt;
    ChatSessionState& s = it->second;
    // Found, and written back, by its place in the session, which its key names.
    if (parts.size() != 2 || parts[1] != keyNumber(s.messages.size())) {
      return fmt::format("its key does not name message {} of its session", s.messages.size());
    }
    ChatStoredMessage& m = s.messages.emplace_back();
    if (auto why = read(j, m)) return why;
    s.message_index[m.id] = s.messages.size() - 1;
    // What its sender is charged for while someone has it unread.
    if (m.readers_left > 0) {
      for (Held* h : {&s.unread_sent[m.from], &chat_unread_sent_by_[m.from],
                      &chat_unread_sent_by_team_[m.from.team_id]}) {
        ++h->count;
        h->bytes += m.bytes;
      }
    }
    return std::nullopt;
  }));
  rebuildTaskAndInviteHoldings();
  return {};
}

}  // namespace stack
