// Mail in the store: nothing of it is loaded at start. Each message is a record under its
// sequence number (the order mail was sent), its listing entry another under the same key, and
// the listings read index tables whose keys sort in listing order:
//
//   svc_mail_to            <party>/<seq>            every message to a party
//   svc_mail_unread        <party>/<seq>            the messages to it not acknowledged yet
//   svc_mail_ids           <message id>/<seq>       messages by id (acknowledgements, lookups)
//   svc_mail_conv_msgs     <conversation>/<position> -> seq   a conversation's messages
//   svc_mail_conv_unread   <conversation>/<party>/<seq>       its unread mail, by recipient
//   svc_mail_by_party      <party>/<activity seq>   -> conversation   a party's conversations
//                                                   under the sequence number of their newest
//   svc_mail_held          the unread counts and bytes each sender is charged, and each team
//                          agent's unread count
//
// A party is a team agent ("a:<agent id>"), a key ("k:<did:key>") or a stable identity
// ("s:<lower-case id>"): a message is filed under each its recipient has (a team agent under the
// agent and its stable identity, not its key, which may change), and a caller reads under each
// it has and under every team agent that holds its key. Entries are erased under every party,
// the key too, as earlier stacks filed a team agent's mail under its key as well. Every index entry
// is written in the batch of the request that sent or acknowledged the message. A key renewal
// writes no mail: entries stay under the key the mail was sent to, and the agent's current key is
// looked up when the mail is read (mailNow).
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "stack/service.h"
#include "stack/store.h"
#include "vrelid/encoding/wire_json.h"

namespace stack {

namespace mail_store {

constexpr const char* kMail = "svc_mail";
constexpr const char* kMailEntries = "svc_mail_entries";
constexpr const char* kConversations = "svc_mail_conversations";
constexpr const char* kTo = "svc_mail_to";
constexpr const char* kUnread = "svc_mail_unread";
constexpr const char* kIDs = "svc_mail_ids";
constexpr const char* kConvMessages = "svc_mail_conv_msgs";
constexpr const char* kConvUnread = "svc_mail_conv_unread";
constexpr const char* kByParty = "svc_mail_by_party";
constexpr const char* kHeld = "svc_mail_held";
constexpr const char* kMeta = "svc_mail_meta";
// Written by earlier stacks (the mail each party sent); read by none now, emptied with the
// indexes.
constexpr const char* kFrom = "svc_mail_from";

// The layout mark: present once the store's mail is indexed.
constexpr const char* kLayoutKey = "layout";
constexpr const char* kNextKey = "next";       // the next sequence number
constexpr const char* kMovedKey = "moved_to";  // how far a move from the earlier layout got

std::string number(uint64_t n) { return fmt::format("{:020}", n); }

// A 20-digit padded number, or nullopt.
std::optional<uint64_t> parseNumber(std::string_view text) {
  if (text.size() != 20 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t n = 0;
  for (char c : text) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string heldKey(const std::pair<std::string, std::string>& key) {
  return "charge:" + vrelid::wire::Dump(json::array({key.first, key.second}));
}

std::string agentKey(const std::string& agent_id) { return "agent:" + agent_id; }

}  // namespace mail_store

using namespace mail_store;

std::vector<std::string> Service::mailParties(const MailParty& p, bool filing) {
  std::vector<std::string> out;
  auto add = [&](std::string key) {
    // A separator inside would let one party's prefix select another's records.
    if (key.find('\x1f') == std::string::npos) out.push_back(std::move(key));
  };
  if (!p.agent_id.empty()) add("a:" + p.agent_id);
  // A team agent's mail is found under the agent by whoever holds its key (mailReadParties).
  if (!p.did_key.empty() && !(filing && !p.agent_id.empty())) add("k:" + p.did_key);
  if (std::string s = base::ToLowerASCII(base::TrimSpace(p.stable_id)); !s.empty()) {
    add("s:" + s);
  }
  return out;
}

base::Result<std::optional<std::string>> Service::mailGet(std::string_view table,
                                                          std::string_view key) {
  if (auto t = mail_pending_.find(table); t != mail_pending_.end()) {
    if (auto it = t->second.find(key); it != t->second.end()) return it->second;
  }
  return mail_store_->Get(table, key);
}

void Service::mailPut(std::string_view table, std::string key, std::string value) {
  mail_unflushed_.Put(table, key, value);
  mail_pending_[std::string(table)][std::move(key)] = std::move(value);
}

void Service::mailErase(std::string_view table, std::string key) {
  mail_unflushed_.Erase(table, key);
  mail_pending_[std::string(table)][std::move(key)] = std::nullopt;
}

void Service::mailFlush(Batch& batch) {
  // Each record once, as the changes left it: one written several times over (a conversation
  // a move advances message by message, a count) is written once.
  std::set<std::pair<std::string_view, std::string_view>> done;
  for (const Batch::Op& op : mail_unflushed_.ops()) {
    if (!done.emplace(op.table, op.key).second) continue;
    const std::optional<std::string>* now = nullptr;
    if (auto t = mail_pending_.find(op.table); t != mail_pending_.end()) {
      if (auto it = t->second.find(op.key); it != t->second.end()) now = &it->second;
    }
    if (now == nullptr) {
      // Not among the pending records (it always is): the operation as it was made.
      if (op.kind == Batch::Op::kPut) {
        batch.Put(op.table, op.key, op.value);
      } else {
        batch.Erase(op.table, op.key);
      }
    } else if (*now) {
      batch.Put(op.table, op.key, **now);
    } else {
      batch.Erase(op.table, op.key);
    }
  }
  mail_unflushed_.clear();
}

void Service::flushOwnMailStore() {
  if (own_mail_store_ == nullptr) return;
  if (!mail_unflushed_.empty()) {
    if (auto ok = own_mail_store_->Commit(mail_unflushed_); !ok) {
      std::fprintf(stderr, "vrel-stack: keep mail in memory: %s\n", ok.error().Message().c_str());
      broken_ = true;
    }
    mail_unflushed_.clear();
  }
  mail_pending_.clear();
}

base::Result<void> Service::mailScan(
    std::string_view table, const std::string& prefix, const std::string& from, bool forward,
    const std::function<bool(std::string_view key, std::string_view value)>& visit) {
  // What this request wrote under the prefix, in the walk's order, merged with the store's.
  std::vector<std::pair<std::string, std::optional<std::string>>> mine;
  if (auto t = mail_pending_.find(table); t != mail_pending_.end()) {
    for (auto it = t->second.lower_bound(prefix);
         it != t->second.end() && it->first.starts_with(prefix); ++it) {
      if (!from.empty() && (forward ? it->first <= from : it->first >= from)) continue;
      mine.emplace_back(it->first, it->second);
    }
  }
  if (!forward) std::reverse(mine.begin(), mine.end());
  if (mine.empty()) {
    return forward ? mail_store_->Scan(table, prefix, from, visit)
                   : mail_store_->ScanBack(table, prefix, from, visit);
  }
  size_t next = 0;
  bool go = true;
  auto comes_before = [&](std::string_view a, std::string_view b) {
    return forward ? a < b : a > b;
  };
  auto take_mine = [&] {
    const auto& [key, value] = mine[next++];
    if (value) go = visit(key, *value);
  };
  auto each = [&](std::string_view key, std::string_view value) {
    while (go && next < mine.size() && comes_before(mine[next].first, key)) take_mine();
    if (!go) return false;
    if (next < mine.size() && mine[next].first == key) {
      take_mine();
      return go;
    }
    return go = visit(key, value);
  };
  TRY(forward ? mail_store_->Scan(table, prefix, from, each)
              : mail_store_->ScanBack(table, prefix, from, each));
  while (go && next < mine.size()) take_mine();
  return {};
}

void Service::mailWalk(std::string_view table, const std::vector<std::string>& parties,
                       uint64_t start, bool forward,
                       const std::function<bool(uint64_t seq, std::string_view value)>& visit) {
  constexpr size_t kChunk = 64;
  struct Head {
    std::string prefix;
    std::string from;
    std::vector<std::pair<uint64_t, std::string>> buffer;
    size_t at = 0;
    bool done = false;
  };
  std::vector<Head> heads;
  for (const std::string& party : parties) {
    Head& h = heads.emplace_back();
    h.prefix = StoreKey({party, ""});
    if (forward) {
      h.from = start == 0 ? std::string() : h.prefix + number(start - 1);
    } else {
      h.from = start == UINT64_MAX ? std::string() : h.prefix + number(start);
      if (start == 0) h.done = true;
    }
  }
  bool failed = false;
  auto refill = [&](Head& h) {
    h.buffer.clear();
    h.at = 0;
    if (h.done) return;
    size_t n = 0;
    auto scanned = mailScan(table, h.prefix, h.from, forward,
                            [&](std::string_view key, std::string_view value) {
                              h.from = std::string(key);
                              auto seq = parseNumber(key.substr(h.prefix.size()));
                              if (!seq) {
                                mailFault(table, key, "its key does not end in a number");
                                failed = true;
                                return false;
                              }
                              h.buffer.emplace_back(*seq, std::string(value));
                              return ++n < kChunk;
                            });
    if (!scanned) {
      mailFault(table, h.prefix, scanned.error().Message());
      failed = true;
    }
    if (n < kChunk) h.done = true;
  };
  for (Head& h : heads) refill(h);
  std::optional<uint64_t> last;
  while (!failed) {
    Head* best = nullptr;
    for (Head& h : heads) {
      if (h.at == h.buffer.size()) refill(h);
      if (failed) return;
      if (h.at == h.buffer.size()) continue;
      uint64_t seq = h.buffer[h.at].first;
      if (best == nullptr ||
          (forward ? seq < best->buffer[best->at].first : seq > best->buffer[best->at].first)) {
        best = &h;
      }
    }
    if (best == nullptr) return;
    auto& [seq, value] = best->buffer[best->at++];
    if (last == seq) continue;
    last = seq;
    if (!visit(seq, value)) return;
  }
}

void Service::mailFault(std::string_view table, std::string_view key, std::string_view cause) {
  if (mail_fault_) return;
  mail_fault_ = base::Errorf("{} holds a mail record it cannot read ({} {}): {}",
                             StoreName(*mail_store_), table, base::Quote(key), cause);
  std::fprintf(stderr, "vrel-stack: %s\n", mail_fault_->Message().c_str());
}

bool Service::mailFaulted(Call& c) {
  if (!mail_fault_) return false;
  Refuse(c.res, 500, mail_fault_->Message());
  mail_fault_.reset();
  return true;
}

std::shared_ptr<MailRecord> Service::mailAt(uint64_t seq) {
  if (auto it = mail_cache_.find(seq); it != mail_cache_.end()) {
    mail_cache_use_.splice(mail_cache_use_.end(), mail_cache_use_, it->second.use);
    return it->second.record;
  }
  const std::string key = number(seq);
  auto text = mailGet(kMail, key);
  if (!text) {
    mailFault(kMail, key, text.error().Message());
    return nullptr;
  }
  if (!*text) return nullptr;
  auto m = std::make_shared<MailRecord>();
  if (auto why = ReadMailRecord(**text, *m)) {
    mailFault(kMail, key, *why);
    return nullptr;
  }
  m->seq = seq;
  m->rendered.read_at = "\x01";  // rendered again on first read, with its read time
  mail_cache_use_.push_back(seq);
  mail_cache_[seq] = MailCached{m, std::prev(mail_cache_use_.end()), 0};
  mailCacheNote(*m);
  return m;
}

void Service::mailCacheNote(const MailRecord& m) const {
  auto it = mail_cache_.find(m.seq);
  if (it == mail_cache_.end() || it->second.record.get() != &m) return;
  // About what the record takes: its texts and a fixed part for the rest.
  size_t bytes = 512 + m.rendered.text.size() + m.id.size() + m.conversation_id.size();
  mail_cache_bytes_ += bytes;
  mail_cache_bytes_ -= std::min(mail_cache_bytes_, it->second.bytes);
  it->second.bytes = bytes;
}

void Service::trimMailCache() {
  while (mail_cache_bytes_ > options_.resident_body_bytes && !mail_cache_use_.empty()) {
    auto it = mail_cache_.find(mail_cache_use_.front());
    mail_cache_use_.pop_front();
    if (it == mail_cache_.end()) continue;
    mail_cache_bytes_ -= std::min(mail_cache_bytes_, it->second.bytes);
    mail_cache_.erase(it);
  }
  if (mail_cache_.empty()) mail_cache_bytes_ = 0;
}

void Service::loadMailEntry(const MailRecord& m) const {
  if (!m.rendered.text.empty()) return;
  auto& self = const_cast<Service&>(*this);
  const std::string key = number(m.seq);
  auto text = self.mailGet(kMailEntries, key);
  if (!text || !*text) {
    self.mailFault(kMailEntries, key, text ? "missing" : text.error().Message());
    return;
  }
  m.rendered.text = std::move(**text);
  m.rendered.read_at = "\x01";  // written again with its read time and contact flag
  noteMailEntry(m, 0);
}

void Service::noteMailEntry(const MailRecord& m, size_t) const { mailCacheNote(m); }

std::vector<uint64_t> Service::mailByID(const std::string& id) {
  std::vector<uint64_t> out;
  if (id.empty() || id.find('\x1f') != std::string::npos) return out;
  const std::string prefix = StoreKey({id, ""});
  auto scanned = mailScan(kIDs, prefix, "", true, [&](std::string_view key, std::string_view) {
    if (auto seq = parseNumber(key.substr(prefix.size()))) out.push_back(*seq);
    return out.size() < 64;  // an id is used once; an earlier stack may have kept a few
  });
  if (!scanned) mailFault(kIDs, prefix, scanned.error().Message());
  return out;
}

std::shared_ptr<MailRecord> Service::mailInConversation(const std::string& conv,
                                                        uint64_t position) {
  const std::string key = StoreKey({conv, number(position)});
  auto text = mailGet(kConvMessages, key);
  if (!text) {
    mailFault(kConvMessages, key, text.error().Message());
    return nullptr;
  }
  if (!*text) return nullptr;
  auto seq = parseNumber(**text);
  if (!seq) {
    mailFault(kConvMessages, key, "not a sequence number");
    return nullptr;
  }
  return mailAt(*seq);
}

std::optional<MailConversationRecord> Service::mailConversationGet(const std::string& id) {
  auto text = mailGet(kConversations, id);
  if (!text) {
    mailFault(kConversations, id, text.error().Message());
    return std::nullopt;
  }
  if (!*text) return std::nullopt;
  MailConversationRecord c;
  if (auto why = ReadMailConversation(**text, c)) {
    mailFault(kConversations, id, *why);
    return std::nullopt;
  }
  c.id = id;
  return c;
}

void Service::mailPutRecord(const MailRecord& m) {
  mailPut(kMail, number(m.seq), MailRecordText(m));
}

void Service::mailPutConversation(const MailConversationRecord& c) {
  mailPut(kConversations, c.id, MailConversationText(c));
}

std::optional<Service::UnreadMail> Service::mailUnreadGet(
    const std::pair<std::string, std::string>& key) {
  const std::string k = heldKey(key);
  auto text = mailGet(kHeld, k);
  if (!text) {
    mailFault(kHeld, k, text.error().Message());
    return std::nullopt;
  }
  UnreadMail w;
  if (!*text) return w;
  auto j = vrelid::wire::Parse(**text);
  const json* count = nullptr;
  const json* bytes = nullptr;
  if (j && j->is_object()) {
    if (auto it = j->find("count"); it != j->end() && it->is_number_unsigned()) count = &*it;
    if (auto it = j->find("bytes"); it != j->end() && it->is_number_unsigned()) bytes = &*it;
  }
  if (count == nullptr || bytes == nullptr) {
    mailFault(kHeld, k, "want an object of counts");
    return std::nullopt;
  }
  w.count = count->get<size_t>();
  w.bytes = bytes->get<size_t>();
  return w;
}

void Service::mailUnreadPut(const std::pair<std::string, std::string>& key, const UnreadMail& w) {
  if (w.count == 0) return mailErase(kHeld, heldKey(key));
  mailPut(kHeld, heldKey(key), vrelid::wire::Dump(json{{"count", w.count}, {"bytes", w.bytes}}));
}

std::optional<int64_t> Service::mailAgentUnreadGet(const std::string& agent_id) {
  const std::string k = agentKey(agent_id);
  auto text = mailGet(kHeld, k);
  if (!text) {
    mailFault(kHeld, k, text.error().Message());
    return std::nullopt;
  }
  if (!*text) return 0;
  auto n = parseNumber(**text);
  if (!n || *n > static_cast<uint64_t>(INT64_MAX)) {
    mailFault(kHeld, k, "not a count");
    return std::nullopt;
  }
  return static_cast<int64_t>(*n);
}

void Service::mailAgentUnreadPut(const std::string& agent_id, int64_t n) {
  if (n <= 0) return mailErase(kHeld, agentKey(agent_id));
  mailPut(kHeld, agentKey(agent_id), number(static_cast<uint64_t>(n)));
}

void Service::mailFileIndexes(const MailRecord& m, bool unread) {
  const std::string seq = number(m.seq);
  if (m.id.find('\x1f') == std::string::npos) mailPut(kIDs, StoreKey({m.id, seq}), "");
  for (const std::string& p : mailParties(m.to, true)) {
    mailPut(kTo, StoreKey({p, seq}), "");
    if (unread) {
      mailPut(kUnread, StoreKey({p, seq}), "");
      mailPut(kConvUnread, StoreKey({m.conversation_id, p, seq}), "");
    }
  }
}

namespace mail_store {
// A number of the meta table (a JSON integer), or nullopt when absent.
base::Result<std::optional<uint64_t>> metaNumber(Store& store, const char* key) {
  auto text = TRY(store.Get(kMeta, key));
  if (!text) return std::optional<uint64_t>();
  auto j = vrelid::wire::Parse(*text);
  if (!j || !j->is_number_unsigned()) {
    return base::Fail(UnreadableRecord(store, kMeta, key, "want a whole number"));
  }
  return std::optional<uint64_t>(j->get<uint64_t>());
}

// Whether the store holds a mail record at or past `next`: one an older stack, which keeps no
// indexes, wrote where this layout would write the next message.
base::Result<bool> mailPastNext(Store& store, uint64_t next) {
  bool past = false;
  TRY(store.Scan(kMail, "", next == 0 ? std::string() : number(next - 1),
                 [&](std::string_view, std::string_view) {
                   past = true;
                   return false;
                 }));
  return past;
}

// Empties every index and count built from the mail records, and the counts each conversation
// keeps of its messages, so that indexing from the first record builds them whole. Committed
// before the indexing starts: a stop in between starts it again from the first record.
base::Result<void> resetMailIndexes(Store& store) {
  Batch batch;
  for (const char* table :
       {kTo, kUnread, kFrom, kIDs, kConvMessages, kConvUnread, kByParty, kHeld, kMeta}) {
    batch.ErasePrefix(table, "");
  }
  TRY(store.Commit(batch));
  constexpr size_t kPerCommit = 512;
  std::string after;
  for (;;) {
    batch.clear();
    std::string bad, why;
    size_t seen = 0;
    TRY(store.Scan(kConversations, "", after, [&](std::string_view key, std::string_view value) {
      after = std::string(key);
      MailConversationRecord c;
      if (auto failed = ReadMailConversation(value, c)) {
        bad = std::string(key);
        why = *failed;
        return false;
      }
      if (c.count != 0 || c.last != 0) {
        c.count = 0;
        c.last = 0;
        batch.Put(kConversations, key, MailConversationText(c));
      }
      return ++seen < kPerCommit;
    }));
    if (!bad.empty()) return base::Fail(UnreadableRecord(store, kConversations, bad, why));
    TRY(store.Commit(batch));
    if (seen < kPerCommit) return {};
  }
}
// Calls `work` for each of 0..n-1, on up to four threads when n is large enough to be worth
// them; returns when every call has.
void inParallel(size_t n, const std::function<void(size_t)>& work) {
  constexpr size_t kPerThread = 1024;
  const size_t threads =
      std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()), n / kPerThread});
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) work(i);
    return;
  }
  std::vector<std::thread> running;
  for (size_t t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (size_t i = n * t / threads, end = n * (t + 1) / threads; i < end; ++i) work(i);
    });
  }
  for (std::thread& t : running) t.join();
}
}  // namespace mail_store

base::Result<void> Service::moveMailToIndexes() {
  // The layout this stack writes; a store marked with another was written by a newer stack.
  constexpr uint64_t kLayout = 1;
  auto layout = TRY(metaNumber(*mail_store_, kLayoutKey));
  if (layout && *layout != kLayout) {
    return base::Fail(UnreadableRecord(*mail_store_, kMeta, kLayoutKey,
                                       fmt::format("mail layout {} is not one this stack knows "
                                                   "(it knows {})",
                                                   *layout, kLayout)));
  }
  auto readNext = [&]() -> base::Result<void> {
    mail_next_seq_ = TRY(metaNumber(*mail_store_, kNextKey)).value_or(0);
    return {};
  };
  if (layout) {
    TRY(readNext());
    if (!TRY(mailPastNext(*mail_store_, mail_next_seq_))) return {};
    std::fprintf(stderr,
                 "vrel-stack: %s holds mail from %s on that it never indexed (written by an older "
                 "stack): indexing all its mail again\n",
                 StoreName(*mail_store_).c_str(), number(mail_next_seq_).c_str());
  }
  // Where a stopped move left off; the mail before it is indexed already.
  uint64_t from = layout ? 0 : TRY(metaNumber(*mail_store_, kMovedKey)).value_or(0);
  // From the start, nothing of what an earlier stack left in the indexes is trusted.
  if (from == 0) TRY(resetMailIndexes(*mail_store_));
  auto fault = [&]() -> std::optional<base::Error> {
    if (!mail_fault_) return std::nullopt;
    base::Error e = *mail_fault_;
    mail_fault_.reset();
    return e;
  };
  // Each chunk is one transaction that also records how far the move got, so a stop resumes
  // after the last chunk committed. Within a chunk each conversation and count is read and
  // written once, and the index entries go straight to the batch: nothing reads them until the
  // move is done.
  constexpr size_t kPerCommit = 16384;
  // The conversations the move has read (nullopt: none is stored), as the last commit left them,
  // with the chunk that last moved each; the same ones usually go on in the next chunk.
  struct Conversation {
    MailConversationRecord record;
    uint64_t last_chunk = UINT64_MAX;  // the first sequence number of that chunk
  };
  using Conversations = std::map<std::string, std::optional<Conversation>, std::less<>>;
  constexpr size_t kConversationsKept = 50000;
  Conversations convs;
  for (;;) {
    std::vector<std::pair<uint64_t, std::string>> chunk;
    chunk.reserve(kPerCommit);
    std::string bad;
    TRY(mail_store_->Scan(kMail, "", from == 0 ? std::string() : number(from - 1),
                          [&](std::string_view key, std::string_view value) {
                            auto seq = parseNumber(key);
                            if (!seq || *seq != from + chunk.size()) {
                              bad = std::string(key);
                              return false;
                            }
                            chunk.emplace_back(*seq, std::string(value));
                            return chunk.size() < kPerCommit;
                          }));
    if (!bad.empty()) {
      return base::Fail(
          UnreadableRecord(*mail_store_, kMail, bad, "mail records are not contiguous"));
    }
    Batch batch;
    // The conversations this chunk reaches, each listed once at the end under its newest message.
    std::vector<Conversations::iterator> touched;
    std::map<std::string, int64_t, std::less<>> agent_unread;
    std::map<std::pair<std::string, std::string>, UnreadMail> held;
    // Reading and writing the records' text is most of the work and each record's its own: it
    // runs on several threads; what depends on the mail before runs in order between.
    std::vector<MailRecord> records(chunk.size());
    std::vector<std::optional<std::string>> unreadable(chunk.size());
    inParallel(chunk.size(), [&](size_t i) {
      unreadable[i] = ReadMailRecord(chunk[i].second, records[i]);
      chunk[i].second = std::string();
    });
    for (size_t i = 0; i < chunk.size(); ++i) {
      const uint64_t seq = chunk[i].first;
      if (unreadable[i]) {
        return base::Fail(UnreadableRecord(*mail_store_, kMail, number(seq), *unreadable[i]));
      }
      MailRecord& m = records[i];
      m.seq = seq;
      auto conv = convs.find(m.conversation_id);
      if (conv == convs.end()) {
        std::optional<MailConversationRecord> c = mailConversationGet(m.conversation_id);
        if (auto e = fault()) return base::Fail(std::move(*e));
        std::optional<Conversation> kept;
        if (c) kept = Conversation{std::move(*c)};
        conv = convs.emplace(m.conversation_id, std::move(kept)).first;
      }
      if (conv->second && conv->second->last_chunk != from) {
        conv->second->last_chunk = from;
        touched.push_back(conv);
        // The conversation moves past its newest message before this chunk, listed under it.
        const MailConversationRecord& c = conv->second->record;
        if (c.count > 0) {
          for (const MailParty& p : c.participants) {
            for (const std::string& k : mailParties(p)) {
              batch.Erase(kByParty, StoreKey({k, number(c.last)}));
            }
          }
        }
      }
      if (conv->second) {
        MailConversationRecord& c = conv->second->record;
        m.position = c.count++;
        c.last = seq;
        batch.Put(kConvMessages, StoreKey({c.id, number(m.position)}), number(seq));
      }
      const std::string key = number(seq);
      const bool unread = m.read_at.empty();
      if (m.id.find('\x1f') == std::string::npos) batch.Put(kIDs, StoreKey({m.id, key}), "");
      for (const std::string& p : mailParties(m.to, true)) {
        batch.Put(kTo, StoreKey({p, key}), "");
        if (unread) {
          batch.Put(kUnread, StoreKey({p, key}), "");
          batch.Put(kConvUnread, StoreKey({m.conversation_id, p, key}), "");
        }
      }
      if (unread) {
        if (!m.to.agent_id.empty()) {
          auto n = agent_unread.find(m.to.agent_id);
          if (n == agent_unread.end()) {
            n = agent_unread.emplace(m.to.agent_id, mailAgentUnreadGet(m.to.agent_id).value_or(0))
                    .first;
          }
          ++n->second;
        }
        for (const MailCharge& charge : mailCharges(m)) {
          auto w = held.find(charge.key);
          if (w == held.end()) {
            w = held.emplace(charge.key, mailUnreadGet(charge.key).value_or(UnreadMail{})).first;
          }
          ++w->second.count;
          w->second.bytes += m.kept_bytes;
        }
      }
      if (auto e = fault()) return base::Fail(std::move(*e));
    }
    std::vector<std::string> texts(records.size());
    inParallel(records.size(), [&](size_t i) { texts[i] = MailRecordText(records[i]); });
    for (size_t i = 0; i < records.size(); ++i) {
      batch.Put(kMail, number(records[i].seq), std::move(texts[i]));
    }
    // Each conversation listed once, under its newest message, for each of its participants.
    for (Conversations::iterator conv : touched) {
      const MailConversationRecord& c = conv->second->record;
      for (const MailParty& p : c.participants) {
        for (const std::string& k : mailParties(p, true)) {
          batch.Put(kByParty, StoreKey({k, number(c.last)}), c.id);
        }
      }
      mailPutConversation(c);
    }
    for (const auto& [agent_id, n] : agent_unread) mailAgentUnreadPut(agent_id, n);
    for (const auto& [key, w] : held) mailUnreadPut(key, w);
    from += chunk.size();
    // Kept for the next chunk as committed, unless there are too many to keep in memory.
    if (convs.size() > kConversationsKept) convs.clear();
    if (chunk.size() < kPerCommit) {
      mailPut(kMeta, kNextKey, std::to_string(from));
      mailErase(kMeta, kMovedKey);
      mailPut(kMeta, kLayoutKey, std::to_string(kLayout));
    } else {
      mailPut(kMeta, kMovedKey, std::to_string(from));
    }
    mailFlush(batch);
    TRY(mail_store_->Commit(batch));
    mailCommitted();
    if (chunk.size() < kPerCommit) return readNext();
  }
}

}  // namespace stack
