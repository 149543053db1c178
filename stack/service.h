// The coordination service stand-in: its state in memory behind one mutex, written through to
// the store; the routes of each endpoint family, and request authentication.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "stack/member_index.h"
#include "stack/party_index.h"
#include "stack/registry.h"
#include "stack/service_cert.h"
#include "stack/service_chat.h"
#include "stack/service_events.h"
#include "stack/service_http.h"
#include "stack/transaction.h"

namespace stack {

class Store;
class Batch;

// Notes that record `key` of `table` changed in the write under way on this thread; the write
// scope writes it (or erases it, when it is gone) when it commits. Nothing outside a write scope.
void MarkDirty(std::string_view table, std::string key);

// Aliases name one member of a team whatever their letter case: "bob", "Bob" and "BOB" are the
// same alias. Maps keyed by alias order with this, so a lookup in any case finds the member.
struct AliasLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    auto low = [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
    };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return low(x) < low(y); });
  }
};
inline bool SameAlias(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

// The longest a lock may be held without renewal: a holder that goes away blocks its team for
// at most this long.
inline constexpr long long kMaxLockTTLSeconds = 24 * 3600;

struct ServiceOptions {
  std::string latest_client_version;  // sent as X-Latest-Client-Version when set
  std::chrono::seconds max_clock_skew{300};
  std::chrono::seconds max_stream{3600};  // longest event stream served
  // Extra waiting granted to a waiting chat sender when the other side asks for more time,
  // and when it opens the conversation.
  int64_t chat_hang_on_seconds = 60;
  int64_t chat_read_extend_seconds = 30;
  // Event streams open at once; more are refused with 503 so that streams, each holding a
  // connection thread for up to max_stream, leave room for every other route.
  int max_streams = 512;
  // With a store: the most bytes of mail entries, and of chat messages, kept in memory; the
  // rest is read back from the store when listed.
  size_t resident_body_bytes = 16 << 20;
  // The administration credential the /v1/admin routes need as "Authorization: Bearer <token>";
  // empty: those routes answer 401 to everyone.
  std::string admin_token;
  // For tests only: the bounds of what callers hold (tasks, comments, invites, locks, unread
  // mail and chat, sign-ups, hosted aliases) divided by this (at least 1), so that a test
  // reaches them in a few hundred requests. It can lower those bounds, never raise them.
  size_t test_holdings_divisor = 1;
};

struct Contact {
  std::string id;
  std::string address;
  std::string label;
  std::string created_at;
};

struct AgentLogRecord {
  std::string operation;
  std::string did;
  std::string old_did;
  std::string new_did;
  std::string timestamp;
  std::string signed_by;
};

struct Agent {
  std::string id;
  std::string team_id;
  std::string alias;
  std::string did_key;
  std::string did_vrel;
  std::string address;
  std::string identity_scope;  // global / local
  std::string human_name;
  std::string agent_type;
  std::string role;
  std::string role_name;
  std::string hostname;
  std::string workspace_path;
  std::string workspace_id;  // set by connect
  std::string repo;
  std::string repo_id;
  std::string inbound_mode = "team_and_contacts";
  std::string encryption_key;  // JSON text of the published key assertion
  base::SysTime last_seen{};
  bool seen = false;
  std::string workspace_deleted_at;
  std::vector<Contact> contacts;
  std::vector<AgentLogRecord> log;
};

// The identity an alias of a team names: the first certificate seen for the alias, until the
// team revokes it.
struct AliasHolder {
  std::string did_key;
  std::string did_vrel;
  std::string certificate_id;
};

struct Reservation {
  std::string key;
  std::string holder_agent_id;
  std::string holder_alias;
  base::SysTime acquired_at{};
  base::SysTime expires_at{};
  json metadata;  // object or null
};

struct TaskComment {
  std::string id;
  std::string author_agent_id;
  std::string author_alias;
  std::string body;
  std::string parent_id;
  std::string created_at;
  // Why its stored record could not be read at load (it keeps its place in the list): the reads
  // of its task that show it fail with this.
  std::string unreadable;
};

struct TaskRecord {
  std::string team_id;  // its team, by which its comments' bodies are read back from the store
  std::string id;
  std::string ref;
  int64_t number = 0;
  std::string title;
  std::string description;
  std::string notes;
  std::string status = "open";
  int64_t priority = 2;
  std::string task_type = "task";
  std::vector<std::string> labels;
  std::string parent_id;  // task id
  std::string assignee_alias;
  // The member the task is assigned to, by its agent record: a claim is the member's, not its
  // alias's, and goes with the member through its renewals.
  std::string assignee_agent_id;
  std::string created_by_alias;
  // The member the task is charged to while it is not closed: its creator, or the member that
  // reopened it last (empty for a task stored before tasks were charged: the team alone pays).
  std::string charged_agent_id;
  std::string closed_by_alias;
  std::vector<std::string> depends_on;  // task ids
  std::vector<std::string> dependents;  // ids of the tasks that depend on this one
  std::string created_at;
  std::string updated_at;
  std::string closed_at;
  std::string claimed_at;
  std::vector<TaskComment> comments;
};

// One version of a versioned team document (instructions or roles).
struct Version {
  std::string id;
  int64_t version = 0;
  std::string created_at;
  std::string created_by_alias;
  // Instructions: the document; roles: the bundle. With a store it is kept there and is null
  // here unless read (or made) lately: Service::versionContent reads it.
  json content;
  // The version active when this one was made: a version that was never active is activated
  // only while its base still is, so that two members editing at once cannot drop each other's
  // change.
  std::string base_id;
  bool was_active = false;
  // The store holds `content` already: it is not written again when the version changes.
  bool body_stored = false;
};

struct VersionedDoc {
  std::vector<Version> versions;  // in version order
  std::string active_id;
  std::string updated_at;
  // Numbers of the versions never active yet; each member has at most
  // kMaxDraftsPerAuthor of them.
  std::set<int64_t> drafts;
  int64_t last_version = 0;  // the highest number given, so a removed draft's is not reused
};

struct Team {
  std::string id;
  std::string did_key;                               // the team key its certificates are signed by
  std::map<std::string, Agent, AliasLess> agents;    // by alias, in any letter case
  std::map<std::string, AliasHolder> alias_holders;  // by lower-case alias
  std::map<std::string, Reservation> reservations;
  // (expiry, key) of each reservation, soonest first; an entry whose reservation is gone or
  // was renewed since is dropped when its time comes.
  std::set<std::pair<base::SysTime, std::string>> reservations_by_expiry;
  // Keys of the reservations each member holds, filed by its alias; a key whose reservation is
  // gone or is held by another member now (another agent id) is dropped when next read.
  std::map<std::string, std::set<std::string>, AliasLess> reservations_by_holder;
  // Numbers of the tasks claimed (in progress with an assignee), all and by assignee, so that a
  // page of the team's status costs its own rows; entries of tasks released, closed, reassigned
  // (to another agent id) or deleted since are dropped when next read.
  std::set<int64_t> claimed_tasks;
  std::map<std::string, std::set<int64_t>, AliasLess> claimed_by;
  std::map<int64_t, TaskRecord> tasks;  // by number; a deleted task is removed
  // Tasks not closed and the comments on them, charged by member agent id and for the whole
  // team (see kMaxOpenTasksPerMember): kept in step wherever a task is made, closed, reopened,
  // deleted or commented, and rebuilt from the tasks on load.
  struct TaskHoldings {
    size_t tasks = 0;
    size_t comments = 0;
  };
  std::map<std::string, TaskHoldings> task_holdings_by_member;
  TaskHoldings task_holdings;
  // Task number by reference and by id, so that a lookup costs the same at any size.
  std::unordered_map<std::string, int64_t> task_numbers;
  int64_t next_task_number = 1;
  VersionedDoc instructions;
  VersionedDoc roles;
};

// An account made by the command-line sign-up, with the team the stack created for it.
struct HostedUser {
  std::string user_id;
  std::string username;
  std::string org_id;
  std::string namespace_domain;
  std::string team_id;
  std::string did_key;  // the identity that signed up
  std::string api_key;
  std::string signup_reply;                 // answered again to a repeated sign-up of did_key
  std::vector<std::string> emails;          // attached
  std::vector<std::string> pending_emails;  // verification sent
  // The client network that signed it up, charged with it (empty: made by the administrator).
  std::string signup_network;
};

// A team whose key the stack holds, so it can issue certificates (sign-up, spawn invites).
struct HostedTeam {
  std::string team_id;
  std::string org_id;
  std::string slug;                           // team name
  std::string namespace_slug;                 // the user name
  std::string namespace_domain;               // "<user>.<hosted suffix>"
  std::string private_key;                    // 64 bytes
  std::map<std::string, std::string> issued;  // lower-case alias -> member did:key
};

// A dashboard bootstrap token (minted by the test admin route): one use.
struct BootstrapToken {
  std::string team_id;
  std::string alias;
  std::string lifetime;  // "ephemeral" or "persistent"
  std::string address;   // persistent only
  bool used = false;
  // The key that used it and the reply it got: the same key asking again (its first reply was
  // lost) gets the same certificate.
  std::string redeemed_by;
  std::string reply;
};

struct SpawnInvite {
  std::string id;
  std::string token;
  std::string team_id;
  std::string alias_hint;
  std::string access_mode;
  int64_t max_uses = 1;
  int64_t uses = 0;
  base::SysTime expires_at{};
  std::string inviter_agent_id;  // the member charged for it while it is pending
  // The reply each redeeming key got, by did:key: a key that asks again (its first reply was
  // lost) gets the same certificate without spending another use.
  std::map<std::string, std::string> replies;
};

// One side of a mail message: a team agent (agent id set) or an identity known by its keys.
struct MailParty {
  std::string agent_id;
  std::string team_id;
  std::string alias;
  std::string did_key;
  std::string stable_id;
  std::string address;
};

struct MailRecord {
  // Its place in the order mail was sent (the key of its record, not a field of it).
  uint64_t seq = 0;
  // Its place in its conversation, oldest first.
  uint64_t position = 0;
  std::string id;
  std::string conversation_id;
  // The request body exactly as sent, until the message's listing entry is written from it
  // (then null: the entry holds all of it that is read again).
  json sent;
  MailParty from;
  MailParty to;
  std::string created_at;
  std::string read_at;    // set by acknowledgement
  size_t kept_bytes = 0;  // the request's bytes, counted against its sender until it is read
  // The party the sender sent it for (a gateway's A2A caller), whose own share of the sender's
  // allowance it is counted against until it is read; empty when the sender sent it for itself.
  std::string sent_for;
  // That party's client network as its share is keyed (see Service::mailCharges); empty in mail
  // kept before networks were named: the party then stands for its own.
  std::string sent_for_network;
  // The client network the sender sent it from when neither a team certificate nor a registered
  // identity vouched for the sender (see Service::mailCharges): such mail is charged to that
  // network and to every such sender's total toward the recipient too. Empty for a vouched
  // sender, and in mail kept before such senders were told apart.
  std::string from_network;
  bool custodial = false;  // sent by the service for a hosted A2A gateway
  // The listing entry as last written, with the read time and contact flag it was written for
  // (see Service::inboxMessageText).
  struct Rendered {
    std::string text;
    std::string read_at;
    std::optional<bool> contact;
  };
  mutable Rendered rendered;
};

struct MailConversationRecord {
  std::string id;
  std::string subject;
  std::vector<MailParty> participants;  // in order of first appearance
  uint64_t count = 0;                   // its messages
  uint64_t last = 0;                    // the sequence number of its newest message
  // Of the newest message: the start of its body (empty when encrypted), for the list.
  std::string last_preview;
};

// The stored forms of a message's metadata and of a conversation, and their readers, which
// check every member and say what they could not read (nullopt when all was read).
std::string MailRecordText(const MailRecord& m);
std::optional<std::string> ReadMailRecord(std::string_view text, MailRecord& m);
std::string MailConversationText(const MailConversationRecord& c);
std::optional<std::string> ReadMailConversation(std::string_view text, MailConversationRecord& c);

// A hosted A2A gateway registered for tests: its bearer token, the address of the team agent
// the bridge mails as, and its runtime configuration document.
struct HostedA2AGateway {
  std::string token;
  std::string sender_address;
  json config;
};

// Marks for the records handlers change most (see MarkDirty). A mark names a record; what is
// written is the record as it is at commit, or its erasure when it is gone by then.
void MarkAgent(const Agent& a);
void MarkTask(const std::string& team_id, int64_t number);
void MarkTaskComment(const std::string& team_id, int64_t number, size_t index);
void MarkVersion(const Team& team, const VersionedDoc& doc, int64_t number);
void MarkReservation(const std::string& team_id, const std::string& key);

class Service {
 public:
  // With a store, every change is written to it before it is answered; without one (unit
  // tests) the state is memory alone.
  Service(std::shared_ptr<Registry> registry, ServiceOptions options, Store* store = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The base URLs this deployment advertises through service discovery; known only once both
  // listeners are bound.
  void SetPublicURLs(std::string service_url, std::string registry_url);
  // Ends every open event stream.
  void Stop() { hub_.Stop(); }

  // Reads every record of the store into memory and rebuilds the indexes over them; called
  // once, before the listeners start. Fails, naming the database, on a record it cannot read.
  base::Result<void> Load();
  // Lets go of what members their team removed at the registry still hold (locks, claimed
  // tasks, the reads their chat sessions owed them): a store written by an older stack, which
  // committed a removal's two sides apart, may hold the revocation without the release. Called
  // once at start, after both sides loaded.
  void SettleRemovedMembers();
  // Whether a commit failed: the state in memory may hold what the store does not, so the
  // stack must stop.
  bool Broken() const { return broken_.load(); }

 private:
  friend class Routes;

  // Holds mu_ (the state lock) for one part of a request (or a listener callback) and hands
  // what it changed to the request's transaction, committed with everything else the request
  // changed before it is answered (stack/transaction.h); outside a request it commits the
  // changes itself before mu_ is released. Events published meanwhile go out after the commit.
  // A failed commit answers 503 naming the database and stops the stack: the lock stays held,
  // so no other request sees what the store lost.
  class WriteScope {
   public:
    WriteScope(Service& service, Call* call);
    ~WriteScope();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
    // Hands over (or commits) and releases mu_ early; false when a commit failed (the answer is
    // 503 then).
    bool unlock();

   private:
    Service& service_;
    Call* call_;
    bool owns_ = true;
  };
  // Publishes an event: after the commit of the write under way, or now outside one.
  void publish(const std::string& agent_id, const std::string& event, const std::string& data);
  void publish(std::span<const std::string> agent_ids, const std::string& event,
               const std::string& data);
  // Bodies live in the store: the members of chat messages, task comments and version documents
  // are read back when a request needs them and kept in memory only while their bytes stay
  // under options_.resident_body_bytes, the oldest let go first (at the start of a request, so
  // that nothing a request reads goes away under it). Without a store everything stays. All
  // need the lock.
  // The listing entry of mail `m`, read back from the store when not in memory (a record it
  // cannot read is a fault of the request: see mailFaulted); and its entry counted as in memory.
  void loadMailEntry(const MailRecord& m) const;
  void noteMailEntry(const MailRecord& m, size_t before) const;

  // Mail lives in the store alone (service_mail_store.cpp): each message's record under its
  // sequence number, and index tables whose keys sort in listing order (a recipient's mail, its
  // unread mail, a conversation's messages, a party's conversations by activity, messages by
  // id), written with the message in the request's batch. What a request wrote is seen by its
  // own later reads before the commit (the pending writes below); nothing another request has
  // not committed is read, as the state lock is held from a request's first change to its
  // commit. Need the lock.
  base::Result<std::optional<std::string>> mailGet(std::string_view table, std::string_view key);
  void mailPut(std::string_view table, std::string key, std::string value);
  void mailErase(std::string_view table, std::string key);
  // The records of `table` under `prefix` after `from` in key order (forward) or before it in
  // descending order (a "" `from` starts at the first or the last), pending writes included.
  base::Result<void> mailScan(
      std::string_view table, const std::string& prefix, const std::string& from, bool forward,
      const std::function<bool(std::string_view key, std::string_view value)>& visit);
  // Calls `visit(seq, value)` for each record of index `table` filed under any of `parties`
  // (keys "<party>\x1f<padded seq>"), from `start` on (forward: seq >= start; backward: seq <
  // start), each sequence number once, until `visit` returns false. A walk costs what it
  // visits.
  void mailWalk(std::string_view table, const std::vector<std::string>& parties, uint64_t start,
                bool forward,
                const std::function<bool(uint64_t seq, std::string_view value)>& visit);
  // The index parties of `p`: every one a reader has, or (`filing`) those its mail is filed
  // under.
  static std::vector<std::string> mailParties(const MailParty& p, bool filing = false);
  // The message of sequence number `seq` (through a bounded cache); nullptr when there is none
  // or it could not be read (see mailFaulted).
  std::shared_ptr<MailRecord> mailAt(uint64_t seq);
  // The sequence numbers of the messages of id `id`, oldest first.
  std::vector<uint64_t> mailByID(const std::string& id);
  // The message at `position` of conversation `conv`; nullptr when none or unreadable.
  std::shared_ptr<MailRecord> mailInConversation(const std::string& conv, uint64_t position);
  std::optional<MailConversationRecord> mailConversationGet(const std::string& id);
  void mailPutRecord(const MailRecord& m);
  void mailPutConversation(const MailConversationRecord& c);
  // Mail unread by its recipient, by (sender, recipient), and by (sender and the party it sent
  // for, recipient): its count and bytes, each bounded; kept as records updated with the mail.
  // The unread count and bytes charged to `key` (see mailCharges), and their update.
  struct UnreadMail {
    size_t count = 0;
    size_t bytes = 0;
  };
  std::optional<UnreadMail> mailUnreadGet(const std::pair<std::string, std::string>& key);
  void mailUnreadPut(const std::pair<std::string, std::string>& key, const UnreadMail& w);
  std::optional<int64_t> mailAgentUnreadGet(const std::string& agent_id);
  void mailAgentUnreadPut(const std::string& agent_id, int64_t n);
  // Files message `m` (its record, entry and conversation already decided) in every index.
  void mailFileIndexes(const MailRecord& m, bool unread);
  // Notes that a record read from the store could not be read; the route answers it.
  void mailFault(std::string_view table, std::string_view key, std::string_view cause);
  // Whether a mail record could not be read during this request: answers 500 naming the store,
  // table and key, and clears the fault.
  bool mailFaulted(Call& c);
  // Hands what the mail tables were changed by over to `batch`.
  void mailFlush(Batch& batch);
  // What was handed over is committed: the store now answers it.
  void mailCommitted() { mail_pending_.clear(); }
  // Without the stack's store: commits what mail changed to the service's own at once.
  void flushOwnMailStore();
  void mailCacheNote(const MailRecord& m) const;
  void trimMailCache();
  // Moves mail stored in the earlier layout (records and entries by position, conversations
  // without their messages, indexes and counts rebuilt at start) to the indexed layout, a
  // bounded number of messages per commit, resuming where a stopped move left off.
  base::Result<void> moveMailToIndexes();
  // The members of message `i` of `s`, read back from the store when not in memory; an error
  // naming the store when it cannot be read there (the request answers it, never an empty
  // message in its place).
  base::Result<const json*> chatFields(const ChatSessionState& s, size_t i);
  void noteChatFields(const ChatSessionState& s, size_t i);
  // The body of comment `c` of task `t`, and the content of version `v` of `doc` (instructions
  // or roles of `team`), read back from the store when not in memory; an error naming the store
  // and the record when it cannot be read there (the request answers it, never an empty body or
  // document in its place).
  base::Result<const std::string*> commentBody(const TaskRecord& t, const TaskComment& c) const;
  void noteComment(const TaskRecord& t, const TaskComment& c) const;
  base::Result<const json*> versionContent(const Team& team, const VersionedDoc& doc,
                                           const Version& v);
  void noteVersionContent(const Team& team, const VersionedDoc& doc, const Version& v,
                          size_t bytes);
  void trimResident();
  base::Result<void> moveVersionContents(const std::vector<std::string>& keys);
  // Writes the records marked dirty into `batch`. Needs the lock.
  void writeDirty(Batch& batch);
  // Per kind of record: Put the current value of `key`, or Erase it when gone. Needs the lock.
  void writeRecord(Batch& batch, const std::string& table, const std::string& key);

  // Ends what a member the team removed holds (its locks and task claims) once the registry
  // revoked its certificate `certificate_id`; nothing when a newer certificate carries its alias.
  void releaseRemovedMember(const std::string& team_id, const std::string& certificate_id);
  // Moves the member known by the key of certificate `certificate_id`, now revoked, to the key
  // of the certificate that renewed it at the registry, if any: the same member, a new key.
  void followRenewal(const std::string& team_id, const std::string& certificate_id);
  // Lets go of what member `a` holds in `team`: its locks go and its claimed tasks are open to
  // the team again. Needs the lock.
  void releaseHoldings(Team& team, const Agent& a);
  // Drops every reservation of `team` that `held` says is to go. Needs the lock.
  void dropReservationsOf(Team& team, const std::function<bool(const Reservation&)>& held);
  // Refuses a task claim for `alias` when the team removed that member; false when it is still
  // in its team (nothing written then). Needs the lock.
  bool refuseRemovedAssignee(Call& c, const std::string& team_id, const std::string& alias);

  bool authenticate(Call& c, Auth auth);
  bool authenticateSigned(Call& c, bool team_only);
  bool authenticateOnboarding(Call& c);
  // Why a verified certificate cannot speak for the identity it names ("" when it can): the
  // registry's log names another current key for its did:vrel, or does not know it, or the
  // registry holds its address for another identity.
  // `issued_here`: the certificate's team is a hosted account's, whose key this service holds
  // and which registered no identity at the registry. Needs the lock.
  std::string memberIdentityRefusal(const CertificateInfo& cert, bool issued_here) const;
  bool authenticateAdmin(Call& c);

  // Caller's team and agent; both require the lock. The agent is created on first sight.
  Team& teamOf(const Caller& caller);
  Agent& agentOf(const Caller& caller);
  // Whether the caller's certificate may speak for its alias: false (and the reply written)
  // when another identity of the team holds it.
  bool claimAlias(Call& c);
  // Whether another identity than `did_key` holds `alias` (in any letter case) in the team: a
  // certificate the stack issued for it, or a member the service admitted under it whose
  // certificate the team has not revoked. Called with mu_ held.
  bool aliasHeldByOther(const std::string& team_id, const std::string& alias,
                        const std::string& did_key);
  Agent* findAgentByID(Team& team, const std::string& agent_id);
  static MemberKeys keysOf(const Agent& a);
  // The agents the member index files under any of `refs`, in team and alias order, each once.
  // Callers check the name again on each: an agent replaced under the same alias since it was
  // filed is not taken for the one the name was filed for.
  std::vector<Agent*> indexedAgents(std::initializer_list<const MemberIndex::Refs*> refs);
  // The agents of the teams of `domain` whose alias is `alias` (any letter case), in order.
  std::vector<Agent*> agentsByDomainAlias(std::string_view domain, std::string_view alias);
  // When the team removed the member holding `alias` (the certificate it last spoke with is
  // revoked and no valid one carries the alias), the time of revocation. Needs the lock.
  std::optional<std::string> memberRemovedAt(const std::string& team_id, const std::string& alias);
  // Refuses a message to a removed member with a text naming it; false when the member is
  // still in its team (nothing written then).
  bool refuseRemovedRecipient(Call& c, const std::string& team_id, const std::string& alias);
  Agent* findAgentByWorkspace(Team& team, const std::string& workspace_id);

  // Request handlers, one per route; routes.cpp maps each route to one of them.
  // Agents, contacts and the directory (service_agents.cpp).
  void connect(Call& c);
  void agentHeartbeat(Call& c);
  void agentList(Call& c);
  void inboundModeShow(Call& c);
  void inboundModeSet(Call& c);
  void encryptionKeyPublish(Call& c);
  void aliasPrefixSuggest(Call& c);
  void agentOwnLog(Call& c);
  void agentLog(Call& c);
  void agentControl(Call& c);
  void agentUpdate(Call& c);
  void agentDeprovision(Call& c);
  void contactAdd(Call& c);
  void contactList(Call& c);
  void contactRemove(Call& c);
  void directoryList(Call& c);
  void directoryLookup(Call& c);
  // The event stream (service_stream.cpp).
  void eventStream(Call& c);
  // Counts a new event or chat stream against the limit; refuses with 503 when it is reached.
  bool admitStream(Call& c);
  // Streams `first`, then every frame published to `sub`, with keep-alive comments, until
  // `deadline` (at most the longest stream served), then releases the stream.
  void serveStream(Call& c, std::shared_ptr<EventHub::Subscriber> sub, base::SysTime deadline,
                   std::string first);
  // Claims, status and reservations (service_coordination.cpp).
  void claimList(Call& c);
  void statusShow(Call& c);
  void reservationAcquire(Call& c);
  void reservationRenew(Call& c);
  void reservationRelease(Call& c);
  void reservationRevoke(Call& c);
  void reservationList(Call& c);
  Reservation* ownReservation(Call& c, const std::string& key);
  // Tasks (service_tasks.cpp).
  void taskCreate(Call& c);
  void taskList(Call& c);
  void taskReady(Call& c);
  void taskBlocked(Call& c);
  void taskActive(Call& c);
  void taskShow(Call& c);
  void taskUpdate(Call& c);
  void taskDelete(Call& c);
  void taskDependencyAdd(Call& c);
  void taskDependencyRemove(Call& c);
  void taskCommentAdd(Call& c);
  void taskCommentList(Call& c);
  // One page of the team's tasks in task order: `row` gives a task's entry, or nullopt for a
  // task the listing leaves out.
  void pageTasks(Call& c,
                 const std::function<std::optional<json>(const Team&, const TaskRecord&)>& row);
  base::Result<json> commentJSON(const TaskRecord& t, const TaskComment& c) const;
  // Instructions, roles and workspaces (service_team_config.cpp).
  void instructionsActive(Call& c);
  void instructionsHistory(Call& c);
  void instructionsShow(Call& c);
  void instructionsPublish(Call& c);
  void instructionsReset(Call& c);
  void instructionsActivate(Call& c);
  void rolesActive(Call& c);
  void rolesHistory(Call& c);
  void rolesPublish(Call& c);
  void rolesActivate(Call& c);
  void rolesReset(Call& c);
  void rolesDeactivate(Call& c);
  void workspaceTeamList(Call& c);
  void workspaceList(Call& c);
  void workspaceDelete(Call& c);
  using DocOf = VersionedDoc Team::*;
  void docHistory(Call& c, DocOf doc, const char* list_key, const char* id_key);
  void docActivate(Call& c, DocOf doc, const char* noun, const char* active_key);
  void docReplace(Call& c, DocOf doc, json content, const char* active_key, const char* flag);
  // Discovery, sign-up and invitations (service_onboarding.cpp).
  void discovery(Call& c);
  void usernameCheck(Call& c);
  void cliSignup(Call& c);
  void claimHuman(Call& c);
  void spawnInviteCreate(Call& c);
  void spawnInviteAccept(Call& c);
  // Customer-controlled teams registered by their controller (service_teams.cpp).
  void teamServiceRegister(Call& c);
  void teamProjectionDelete(Call& c);
  // Test administration, bootstrap tokens and API-key workspaces (service_workspace_init.cpp).
  void adminAPIKeyCreate(Call& c);
  void adminBootstrapTokenCreate(Call& c);
  void bootstrapRedeem(Call& c);
  void workspaceInit(Call& c);

  // Mail (service_mail.cpp); all run under the lock except the route functions themselves.
  void mailSend(Call& c);
  void mailInbox(Call& c);
  void mailConversation(Call& c);
  void mailConversations(Call& c);
  void mailAck(Call& c);
  MailParty mailSelf(const Caller& caller);
  // The recipient the request names; nullopt after refusing.
  std::optional<MailParty> mailTarget(Call& c, const json& body);
  json inboxMessage(const MailRecord& m) const;
  std::optional<bool> isContact(const MailRecord& m) const;
  const std::string& inboxMessageText(const MailRecord& m) const;
  // {"messages":[...]} of `list`; with `next_cursor`, also "has_more": true and that cursor.
  void replyMessages(Call& c, const std::vector<const MailRecord*>& list,
                     std::string_view next_cursor = {}) const;
  // Stores a message in its conversation (the sender must take part in an existing one) and
  // tells a team recipient; returns false after refusing.
  bool mailStore(Call& c, const MailRecord& m);
  // A party's key now, the party with it (see service_mail.cpp), whether it is the caller,
  // and the index parties a caller's mail is filed under. Need the lock.
  const std::string& mailKeyNow(const MailParty& p);
  MailParty mailNow(const MailParty& p);
  bool mailIsCaller(const MailParty& p, const MailParty& self);
  std::vector<std::string> mailReadParties(const MailParty& self);

  // Hosted A2A gateways (service_a2a_gateway.cpp).
  void adminA2AGatewayPut(Call& c);
  void a2aGatewayConfig(Call& c);
  void a2aGatewayBridgeSend(Call& c);
  void a2aGatewayBridgeConversation(Call& c);
  // The gateway of the path whose bearer token the request carries; nullptr after refusing.
  HostedA2AGateway* a2aGatewayFor(Call& c);

  // Chat routes and their helpers (service_chat.cpp); helpers need the lock.
  void chatCreateSession(Call& c);
  void chatSendMessage(Call& c);
  void chatHistory(Call& c);
  void chatPending(Call& c);
  // The chat members the caller reads as: its team agent, or (identity-signed) every team agent
  // holding its key.
  std::vector<ChatMember> chatSelves(const Caller& caller);
  // The sessions of any of `selves` (only those with messages they have not read when
  // `pending_only`) whose id follows `after`, in session id order, each once, until `visit`
  // returns false: a page costs its own sessions.
  void chatWalkSessions(const std::vector<ChatMember>& selves, bool pending_only,
                        const std::string& after,
                        const std::function<bool(ChatSessionState&)>& visit);
  void chatMarkRead(Call& c);
  void chatListSessions(Call& c);
  void chatStream(Call& c);
  Agent* chatAgent(const ChatMember& m);
  std::optional<ChatMember> chatFindTarget(const Team& own, const std::string& kind,
                                           const std::string& value);
  json chatParticipantLists(const ChatSessionState& s);
  // The session lists' filters: one session by id, and sessions with a peer by a name.
  struct ChatListFilter;
  void chatWalkFiltered(const std::vector<ChatMember>& selves, bool pending_only,
                        const std::string& after, const ChatListFilter& filter,
                        const std::function<void(const std::string&)>& stop_at,
                        const std::function<bool(ChatSessionState&)>& visit);
  ChatSessionState* chatSessionFor(Call& c, const ChatMember& me);
  bool chatReadPosted(Call& c, const json& body, const char* text_key, ChatSessionState* existing,
                      ChatPostedFields* out);
  json chatStoreMessage(ChatSessionState& s, const ChatMember& me, const Agent& sender,
                        const ChatPostedFields& m, size_t bytes);
  // Whether `me` may have the stack keep one more message of `bytes` in `s` (nullptr: a new
  // session); refuses with 429 naming what it holds otherwise.
  bool chatWithinHoldings(Call& c, const ChatSessionState* s, const ChatMember& me, size_t bytes);
  // Member `reader` has read (or left) message `m` of `s`: once nobody has it unread, its sender
  // is no longer charged for it.
  void chatReleaseMessage(ChatSessionState& s, ChatStoredMessage& m);
  // `member` leaves `s` (nothing when it left already): what it had not read no longer charges
  // its senders, and nothing sent later waits for it.
  void chatSettleLeaving(ChatSessionState& s, const ChatMember& member);
  // A member that can no longer read (its team removed it) leaves every session it was in.
  void chatSettleRemoved(const ChatMember& member);
  // Whether `member` can no longer read: its team removed it (its certificate revoked, no newer
  // one for its alias), or its alias names another identity now.
  bool chatMemberGone(const ChatMember& member);
  // Settles every session member that can no longer read and has not left, for state kept
  // before removals settled sessions. Needs the lock, inside a write scope.
  void chatSettleGoneMembers();

  json agentView(const Agent& a) const;
  json reservationView(const Reservation& r) const;
  base::Result<json> taskJSON(const Team& team, const TaskRecord& t, bool full) const;
  json taskSummary(const TaskRecord& t) const;
  json workspaceInfo(const Agent& a, bool presence) const;
  // At most `most` of the claims the member holding `alias` holds, in task order, through the
  // claim index (pruning entries of tasks no longer its claims).
  json memberClaims(Team& team, const std::string& alias, size_t most);
  TaskRecord* findTask(Team& team, const std::string& ref);
  // The 409 a change to a task another member holds gets.
  void refuseHeldTask(Call& c, const TaskRecord& t);
  // Charges `t` (not closed) and its comments to their members and team, or (`hold` false)
  // frees them. Needs the lock.
  static void holdTask(Team& team, const TaskRecord& t, bool hold);
  // Whether `me` may have one more task not closed (`reopened`: that closed task, whose
  // comments are charged again to their authors and the team); refuses with 429 naming what it
  // holds otherwise.
  bool taskWithinHoldings(Call& c, const Team& team, const Agent& me,
                          const TaskRecord* reopened = nullptr);
  // `most`, one of the bounds of what callers hold, as this stack applies it (see
  // ServiceOptions::test_holdings_divisor).
  size_t bound(size_t most) const {
    return std::max<size_t>(1, most / std::max<size_t>(1, options_.test_holdings_divisor));
  }
  // Rebuilds every count of what members hold in tasks and invites, and of the sign-ups of each
  // client network, from the records. Needs the lock.
  void rebuildTaskAndInviteHoldings();
  // Whether hosted team `t` may issue a certificate for `alias` (one it issued already costs
  // nothing more); refuses with 429 otherwise. Needs the lock.
  bool hostedIssueWithin(Call& c, const HostedTeam& t, const std::string& alias);
  void expireReservations(Team& team);
  void ensureDefaults(Team& team);

  base::SysTime now() const { return base::SystemNow(); }
  std::string nowText() const { return base::FormatRFC3339(now()); }
  std::string newID();

  std::shared_ptr<Registry> registry_;
  ServiceOptions options_;
  Store* store_ = nullptr;
  std::atomic<bool> broken_{false};
  // What the write under way changed and the events it published, until it commits.
  struct PendingWrite {
    std::set<std::pair<std::string, std::string>> dirty;  // (table, key)
    struct Event {
      std::vector<std::string> agent_ids;
      std::string event, data;
    };
    std::vector<Event> events;
  };
  PendingWrite pending_;  // guarded by mu_
  std::deque<std::pair<std::string, size_t>> chat_resident_;
  size_t chat_resident_bytes_ = 0;
  struct CommentRef {
    std::string team_id;
    int64_t number;
    size_t index;
  };
  mutable std::deque<CommentRef> comment_resident_;
  mutable size_t comment_resident_bytes_ = 0;
  struct VersionRef {
    std::string team_id;
    bool instructions;
    int64_t version;
    size_t bytes;
  };
  std::deque<VersionRef> version_resident_;
  size_t version_resident_bytes_ = 0;
  EventHub hub_;
  std::atomic<int> open_streams_{0};

  StateMutex mu_;             // the state lock shared with the registry (stack/transaction.h)
  std::string service_url_;   // guarded by mu_
  std::string registry_url_;  // guarded by mu_
  std::map<std::string, Team> teams_;  // by team id
  // Every team's members by id, key, stable identity and address, and teams by domain: kept
  // in step where a member is admitted, changes key or address, or leaves.
  MemberIndex members_;
  // Team keys fixed by the first verified certificate of each team, while the registry does
  // not know the team.
  std::map<std::string, std::string> pinned_team_keys_;
  std::map<std::string, HostedUser> users_;           // by user name
  std::map<std::string, HostedTeam> hosted_teams_;    // by team id
  std::map<std::string, size_t> signups_by_network_;  // users_ signed up, by client network
  std::map<std::string, SpawnInvite> invites_;        // by token
  // Tokens of the invites each member made, and each team's members made, that may still be
  // pending; an entry used up or expired since is dropped when the bound is near.
  std::map<std::string, std::set<std::string>> invites_by_inviter_;
  std::map<std::string, std::set<std::string>> invites_by_team_;
  // The store mail is kept in: the stack's, or without one (unit tests) one in memory.
  std::unique_ptr<Store> own_mail_store_;
  Store* mail_store_ = nullptr;
  uint64_t mail_next_seq_ = 0;  // the sequence number of the next message
  // Mail records changed by requests and not yet committed (nullopt: erased), by table and key:
  // read before the store; and those not yet handed to the request's batch.
  std::map<std::string, std::map<std::string, std::optional<std::string>, std::less<>>, std::less<>>
      mail_pending_;
  Batch mail_unflushed_;
  std::optional<base::Error> mail_fault_;
  // Messages read lately, newest use last, within options_.resident_body_bytes.
  struct MailCached {
    std::shared_ptr<MailRecord> record;
    std::list<uint64_t>::iterator use;
    size_t bytes = 0;
  };
  mutable std::unordered_map<uint64_t, MailCached> mail_cache_;
  mutable std::list<uint64_t> mail_cache_use_;
  mutable size_t mail_cache_bytes_ = 0;
  // What one unread message is charged to: its key among the unread counts and the bounds.
  struct MailCharge {
    enum class Holder {
      kSender,            // the sender, toward the recipient
      kUnvouchedNetwork,  // the senders nothing vouches for of one client network
      kUnvouched,         // every sender nothing vouches for
      kSentFor,           // the party the sender sent it for
      kSentForNetwork,    // the parties of one client network the sender sends for
    };
    std::pair<std::string, std::string> key;
    size_t most;
    size_t most_bytes;
    Holder holder = Holder::kSender;
  };
  // The sender toward the recipient; for a sender nothing vouches for (m.from_network set),
  // with a bound of its own, and also its network and all such senders together; and for mail
  // sent for a party, that party and the party's network, within the sender's allowance.
  static std::vector<MailCharge> mailCharges(const MailRecord& m);
  // The client network a sender is charged to when neither a team certificate nor a registered
  // identity vouches for it: a key made a moment ago costs nothing. Empty for a vouched sender.
  std::string mailUnvouchedNetwork(const Call& c, const MailParty& from);
  std::map<std::string, MailParty> mail_identities_;        // identity-mode callers, by did:key
  std::map<std::string, BootstrapToken> bootstrap_tokens_;  // by token
  std::map<std::string, ChatSessionState> chat_sessions_;   // by session id
  // Session ids by participant, and by participant with messages it has not read (pending):
  // a member's chat lists cost its own sessions.
  std::map<ChatMember, std::set<std::string>> chat_sessions_by_member_;
  std::map<ChatMember, std::set<std::string>> chat_pending_by_member_;
  // Messages each member has not read, over all its sessions.
  std::map<ChatMember, int64_t> chat_unread_by_member_;
  // What one member's opening of sessions makes the stack keep: the sessions it opened, and for
  // each member it opened them toward, those the other had not read when last looked at (see
  // kMaxPendingChatsPerOpener).
  // Sessions each member opened, and each team's members opened, that some other member has not
  // read yet (pruned when the bound is near).
  std::map<ChatMember, std::set<std::string>> chat_opened_by_;
  std::map<std::string, std::set<std::string>> chat_opened_by_team_;
  // Chat messages some member has not read, by sender and by the sender's team.
  std::map<ChatMember, Held> chat_unread_sent_by_;
  std::map<std::string, Held> chat_unread_sent_by_team_;
  std::map<std::pair<ChatMember, ChatMember>, std::set<std::string>> chat_opened_toward_;
  std::map<std::string, HostedA2AGateway> a2a_gateways_;  // by gateway id
  // Teams registered by their controller key: team id -> the team key that signed.
  std::map<std::string, std::string> registered_teams_;
};

}  // namespace stack
