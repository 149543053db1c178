// The in-memory task store. One mutex over everything; every answer is a copy.
//
// Records leave the store when they expire: no operation can show an expired task, so keeping
// it would only grow memory. An expiry index makes that cheap, and a count of active tasks per
// route and caller scope makes the concurrency check independent of the store's size. What the
// store holds is counted as it changes (tasks and bytes, in all and per caller), with the
// finished tasks in creation order, so that making room for a new task looks only at the tasks
// it drops.
#include "gateway/task_store.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"

namespace gateway {

namespace {
// Keeps tasks in memory under one mutex and moves them from submission to a final state. Create
// checks the active count, asks makeRoomLocked for space and enters the record in several indexes;
// eraseLocked is the counterpart that takes it out of them again. Later changes go through
// changedLocked, which recounts the record, moves it between the open and finished sets and wakes
// those waiting. Methods whose names end in Locked expect the mutex to be held, and lookups sweep
// expired records first. Waiter callbacks are only collected under the lock and run when Locked
// releases it.
constexpr Duration kDefaultTTL = std::chrono::hours(1);
constexpr auto kWaitRound = std::chrono::milliseconds(10);
constexpr std::string_view kEvictedText =
    "The gateway's task store was full and this caller held the most of it: its oldest "
    "unanswered task made room for another caller.";

// A record's own share: its fields, the store's indexes and the allocator's rounding.
constexpr int64_t kRecordShare = 1024;
constexpr int64_t kItemShare = 64;
constexpr int64_t kUUIDBytes = 36;

// Each part costs its fixed share plus its texts: "hello" as "text/plain" counts 64 + 5 + 10 = 79.
int64_t partsBytes(const std::vector<a2a::Part>& parts) {
  int64_t n = 0;
  for (const auto& p : parts) {
    n += kItemShare + static_cast<int64_t>(p.text.size() + p.media_type.size());
  }
  return n;
}

int64_t messageBytes(const a2a::Message& m) {
  return 2 * kItemShare +
         static_cast<int64_t>(m.message_id.size() + m.context_id.size() + m.task_id.size() +
                              m.role.size()) +
         partsBytes(m.parts);
}

int64_t artifactsBytes(const std::vector<a2a::Artifact>& artifacts) {
  int64_t n = 0;
  for (const auto& a : artifacts) {
    n += 2 * kItemShare + static_cast<int64_t>(a.artifact_id.size() + a.name.size()) +
         partsBytes(a.parts);
  }
  return n;
}

// A status of task `t`: the state as a fixed share (states differ by a few bytes), and at least
// what a status message of the gateway's own would take (as StatusMessage makes it), so that
// one replaces any other status without the record growing.
int64_t statusBytes(const Task& t, const TaskStatus& status) {
  // Mirrors messageBytes for one text part: two shares for the message and one for the part.
  // Without the task's id and context id this is 192 + 36 + 10 + 10 + 256 = 504 bytes. It must
  // stay in step with messageBytes, or failing a task could make its record grow.
  const int64_t own =
      3 * kItemShare + kUUIDBytes +
      static_cast<int64_t>(t.id.size() + t.context_id.size() +
                           std::string_view("ROLE_AGENT").size() +
                           std::string_view("text/plain").size() + TaskStore::kMaxOwnStatusText);
  int64_t message = status.message ? messageBytes(*status.message) : 0;
  return kItemShare + static_cast<int64_t>(status.timestamp.size()) + std::max(own, message);
}

// Which of a bound's limits holding `add` more on top of `used` would pass. A limit is passed
// only by what adds to it: an answer adds no task.
struct Passed {
  // Kept apart because makeRoomLocked picks its victim by task count or by bytes, depending on
  // which limit is passed.
  bool tasks = false, bytes = false;
  explicit operator bool() const { return tasks || bytes; }
};
// A bound may be filled exactly: with max_tasks 10, 9 held plus 1 fits and 10 held plus 1 does
// not. Limits below 1 are never passed.
Passed passes(const StoreLimits& limits, const TaskStore::Usage& used,
              const TaskStore::Usage& add) {
  return {limits.max_tasks > 0 && add.tasks > 0 && used.tasks + add.tasks > limits.max_tasks,
          limits.max_bytes > 0 && add.bytes > 0 && used.bytes + add.bytes > limits.max_bytes};
}
}  // namespace

// Counts sizes from the record alone, so the same record gives the same number. Entry::bytes holds
// the last result, and that stored number, not a fresh one, is what gets subtracted later.
int64_t TaskStore::RecordBytes(const TaskRecord& r) {
  const Task& t = r.task;
  int64_t n = kRecordShare + static_cast<int64_t>(t.id.size() + t.context_id.size()) +
              statusBytes(t, t.status) + artifactsBytes(t.artifacts);
  for (const auto& m : t.history) n += messageBytes(m);
  for (const auto& [k, v] : t.metadata) n += kItemShare + static_cast<int64_t>(k.size() + v.size());
  n += static_cast<int64_t>(r.route_id.size() + r.caller_scope.size() + r.task_token.size() +
                            r.request_id.size() + r.message_id.size());
  return n;
}

// Held for the length of an operation. A returned copy is built before this object is destroyed,
// so it is still made under the lock.
class TaskStore::Locked {
 public:
  explicit Locked(TaskStore& s) : s_(s), lock_(s.mu_) {}
  ~Locked() {
    // The callbacks are moved out while the lock is held and called after it is released, so a
    // waiter may call back into the store without deadlock. They run inside a destructor, so an
    // exception leaving one would end the program.
    std::vector<Waiter> wake = std::move(s_.wake_);
    s_.wake_.clear();
    lock_.unlock();
    for (auto& w : wake) w();
  }
  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  TaskStore& s_;
  std::unique_lock<std::mutex> lock_;
};

// Wider than terminal: a task waiting for input or authentication wakes its waiters too, yet still
// counts as active and open.
bool TaskStore::settled(const TaskRecord& r) {
  const std::string& s = r.task.status.state;
  return r.terminal || s == kStateInputRequired || s == kStateAuthRequired;
}

// Only queues the callbacks; ~Locked calls them. Clearing the list is what keeps a waiter from
// being woken twice.
void TaskStore::wakeLocked(Entry& e) {
  for (auto& [id, w] : e.waiters) wake_.push_back(std::move(w));
  e.waiters.clear();
}

TaskStore::TaskStore(base::NowFunc now, StoreLimits limits)
    : now_(now ? std::move(now) : base::SystemNow), limits_(limits) {}

// Either the task's own token or the matching scope is enough. The anonymous scope is shared by
// many callers, so it never grants access by itself and such callers need the token.
bool TaskStore::canAccess(const TaskRecord& r, std::string_view scope, std::string_view token) {
  if (!token.empty() && token == r.task_token) return true;
  return !scope.empty() && scope == r.caller_scope && scope != kAnonymousScope;
}

// Applies a change to the caller and to its pools. A caller not yet in callers_ is ignored, so
// Create adds the entry first. The entry is erased when its last task goes, so references to it
// may dangle after this call.
void TaskStore::countLocked(const std::string& caller, int64_t tasks, int64_t bytes) {
  auto c = callers_.find(caller);
  if (c == callers_.end()) return;
  CallerUsage& u = c->second;
  for (Pool* p : {&all_, u.anonymous ? &anonymous_ : nullptr}) {
    if (p == nullptr) continue;
    // The ranking sets are keyed by the old amounts, so these pairs must go before the numbers
    // change; u.used is updated after the loop because both pools need the old values. For a fresh
    // caller there is nothing to erase.
    p->by_tasks.erase({u.used.tasks, caller});
    p->by_bytes.erase({u.used.bytes, caller});
    p->used.tasks += tasks;
    p->used.bytes += bytes;
    if (u.used.tasks + tasks > 0) {
      p->by_tasks.emplace(u.used.tasks + tasks, caller);
      p->by_bytes.emplace(u.used.bytes + bytes, caller);
    } else {
      // Create raises this count when a caller's first task arrives; here it falls with the last
      // one, which changes the fair share of those left.
      p->callers -= 1;
    }
  }
  u.used.tasks += tasks;
  u.used.bytes += bytes;
  if (u.used.tasks <= 0) callers_.erase(c);
}

void TaskStore::eraseLocked(StringMap<Entry>::iterator it) {
  Entry& e = it->second;
  // Terminal tasks already left the active count in changedLocked, so only open ones are
  // subtracted here.
  if (!e.rec.terminal) {
    auto a = active_.find({e.rec.route_id, e.rec.caller_scope});
    if (a != active_.end() && --a->second <= 0) active_.erase(a);
  }
  order_.erase(e.seq);
  finished_.erase(e.seq);
  // Several tasks can expire at the same instant, so the right entry is found by its id within
  // that range.
  auto [lo, hi] = expiry_.equal_range(e.rec.expires_at);
  for (auto x = lo; x != hi; ++x) {
    if (x->second == it->first) {
      expiry_.erase(x);
      break;
    }
  }
  if (auto c = callers_.find(e.caller); c != callers_.end()) {
    // The sets are updated before countLocked, which may erase the whole caller entry.
    c->second.finished.erase(e.seq);
    c->second.open.erase(e.seq);
    countLocked(e.caller, -1, -e.bytes);
  }
  // A removed task counts as gone for its waiters, so they are queued before the entry that holds
  // them is destroyed.
  wakeLocked(e);
  tasks_.erase(it);
}

// Drops records whose time is now or earlier. The index is ordered by time, so the loop stops at
// the first later one. eraseLocked removes the index entry as well, which is what moves the loop
// on.
void TaskStore::sweepLocked(SysTime now) {
  while (!expiry_.empty() && expiry_.begin()->first <= now) {
    auto it = tasks_.find(expiry_.begin()->second);
    if (it == tasks_.end()) {
      expiry_.erase(expiry_.begin());
      continue;
    }
    eraseLocked(it);
  }
}

// Counts only the difference to the last count: a record going from 2000 to 2600 bytes adds 600
// and no task. A task that became terminal moves to the finished sets, where it can be dropped to
// make room.
void TaskStore::recountLocked(Entry& e, bool was_terminal) {
  int64_t bytes = RecordBytes(e.rec);
  countLocked(e.caller, 0, bytes - e.bytes);
  e.bytes = bytes;
  CallerUsage& c = callers_[e.caller];
  if (!was_terminal && e.rec.terminal) {
    finished_.emplace(e.seq, e.rec.task.id);
    c.finished.insert(e.seq);
    c.open.erase(e.seq);
  } else if (was_terminal && !e.rec.terminal) {
    finished_.erase(e.seq);
    c.finished.erase(e.seq);
    c.open.insert(e.seq);
  }
}

// Sweeps first, so a returned entry has not expired at `now`. The pointer is good only while the
// lock is held and the entry stays in the store.
TaskStore::Entry* TaskStore::findLocked(std::string_view id, SysTime now) {
  sweepLocked(now);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return nullptr;
  return &it->second;
}

// To be called after the status was written, with the terminal flag from before: the flag is
// derived again here, and the two together decide whether the active count goes down, up or stays.
// Skipping this call after a status change would leave counts, indexes and waiters behind.
void TaskStore::changedLocked(Entry& e, bool was_terminal) {
  e.rec.terminal = IsTerminalState(e.rec.task.status.state);
  if (!was_terminal && e.rec.terminal) {
    auto a = active_.find({e.rec.route_id, e.rec.caller_scope});
    if (a != active_.end() && --a->second <= 0) active_.erase(a);
  } else if (was_terminal && !e.rec.terminal) {
    ++active_[{e.rec.route_id, e.rec.caller_scope}];
  }
  recountLocked(e, was_terminal);
  if (settled(e.rec)) wakeLocked(e);
  cv_.notify_all();
}

base::Result<TaskStore::CreateResult> TaskStore::Create(
    std::string_view route_id, std::string_view caller_scope, std::string_view request_id,
    Duration ttl, const a2a::Message& message, int64_t max_active, const CallerQuota& quota) {
  // Both random values are made before the lock is taken, so a failure returns an error with the
  // store untouched.
  std::string id = TRY(NewUUIDv4());
  std::string token = TRY(RandomHex(32));
  if (ttl <= Duration::zero()) ttl = kDefaultTTL;

  Locked lock(*this);
  SysTime now = now_();
  sweepLocked(now);
  // A limit below 1 turns this check off. An empty scope counts the active tasks of the whole
  // route.
  if (max_active >= 1 && ActiveCountLocked(route_id, caller_scope) >= max_active) {
    return CreateResult{std::nullopt, true, Refusal::kActive};
  }
  Entry e;
  TaskRecord& r = e.rec;
  r.task.id = id;
  r.task.context_id = message.context_id;
  r.task.status.state = std::string(kStateSubmitted);
  r.task.status.timestamp = FormatTime(now);
  r.task.history.push_back(message);
  r.task.metadata["request_id"] = std::string(request_id);
  if (caller_scope.empty() || caller_scope == kAnonymousScope) {
    // A caller with no scope of its own can reach the task later only by this token, so it is
    // handed back in the metadata. It must be set before the bytes are counted.
    r.task.metadata["task_bearer_token"] = token;
  }
  r.route_id = std::string(route_id);
  r.caller_scope = std::string(caller_scope);
  r.task_token = token;
  r.request_id = std::string(request_id);
  r.message_id = message.message_id;
  r.created_at = r.updated_at = now;
  r.expires_at = base::AddSaturating(now, ttl);
  e.caller = quota.caller.empty() ? std::string(caller_scope) : quota.caller;
  e.bytes = RecordBytes(r);
  // Asked before the task enters any index, so a refusal leaves no trace of the new task. It may
  // drop other tasks, which is why the caller's entry is looked up only afterwards.
  if (NoRoom no = makeRoomLocked(e.caller, {1, e.bytes}, quota.limits, quota.anonymous);
      no.why != Refusal::kNone) {
    CreateResult refused;
    refused.refusal = no.why;
    refused.share = no.share;
    refused.held_tasks = no.held.tasks;
    refused.held_bytes = no.held.bytes;
    return refused;
  }
  e.seq = next_seq_++;
  order_.emplace(e.seq, id);
  expiry_.emplace(r.expires_at, id);
  ++active_[{r.route_id, r.caller_scope}];
  // The anonymous flag is set only for a caller holding nothing, so it stays in step with the
  // pools the caller is counted in. The limits, in contrast, are replaced by those of every new
  // task.
  auto [c, fresh] = callers_.try_emplace(e.caller);
  if (fresh) {
    c->second.anonymous = quota.anonymous;
    all_.callers += 1;
    if (quota.anonymous) anonymous_.callers += 1;
  }
  c->second.open.insert(e.seq);
  c->second.limits = quota.limits;
  countLocked(e.caller, 1, e.bytes);
  // `r` refers into `e`, so the copy to return is taken before `e` is moved into the map.
  TaskRecord copy = r;
  tasks_.emplace(id, std::move(e));
  return CreateResult{std::move(copy), false, Refusal::kNone};
}

// Works in two phases. The first simulates dropping the caller's own finished tasks on copies of
// the counters and may refuse; the second carries the plan out and then evicts from the largest
// holders. The caller must still enter the new amount itself through countLocked.
TaskStore::NoRoom TaskStore::makeRoomLocked(const std::string& caller, Usage add,
                                            const StoreLimits& limits, bool anonymous_if_new) {
  auto bytesOf = [&](uint64_t seq) { return tasks_.find(finished_.at(seq))->second.bytes; };
  CallerUsage* mine = nullptr;
  if (auto c = callers_.find(caller); c != callers_.end()) mine = &c->second;
  // A caller that held tasks as one kind of caller stays that kind until it holds none.
  bool anonymous = mine != nullptr ? mine->anonymous : anonymous_if_new;
  // With the default limits this is 7,500 tasks and 96 MiB. Zero stays zero, meaning no limit.
  StoreLimits anonymous_limits{limits_.max_tasks * kAnonymousStorePercent / 100,
                               limits_.max_bytes * kAnonymousStorePercent / 100};
  struct Bound {
    Pool* pool;
    StoreLimits limits;
  };
  std::vector<Bound> bounds;
  if (anonymous) bounds.push_back({&anonymous_, anonymous_limits});
  bounds.push_back({&all_, limits_});

  // Whether the caller, holding `held`, is below its share of a bound the pool passes: the
  // bound divided among the pool's callers, the caller counted once.
  auto below = [&](const Bound& b, const Usage& held, const Usage& pool, StoreLimits* share) {
    // Never zero: a known caller is already in the pool's count and a new one adds itself. With
    // max_tasks 10 and four other callers, n is 5 and the share 2: a new caller holding 0 asks for
    // 1, and 1 * 5 <= 10 puts it below. Holding 2 and asking for a third gives 15, so it is not.
    int64_t n = b.pool->callers + (mine == nullptr ? 1 : 0);
    *share = {b.limits.max_tasks > 0 ? b.limits.max_tasks / n : 0,
              b.limits.max_bytes > 0 ? b.limits.max_bytes / n : 0};
    Passed p = passes(b.limits, pool, add);
    return (!p.tasks || (held.tasks + add.tasks) * n <= b.limits.max_tasks) &&
           (!p.bytes || (held.bytes + add.bytes) * n <= b.limits.max_bytes);
  };

  // First a plan, so that nothing is dropped for a task refused after all: the caller's own
  // finished tasks, oldest first, for its own limits and for any bound it is not below its
  // share of; a bound it is below its share of is made room in by the others.
  Usage held = mine != nullptr ? mine->used : Usage{};
  size_t own = 0;
  auto own_it = mine != nullptr ? mine->finished.begin() : std::set<uint64_t>::iterator{};
  // Plans one drop, the oldest not yet planned, and takes it off `held` and off the given pool
  // counters. False means no finished task is left, and then nothing was changed.
  auto dropOwn = [&](std::vector<Usage*> also) {
    if (mine == nullptr || own_it == mine->finished.end()) return false;
    int64_t b = bytesOf(*own_it);
    held.tasks -= 1;
    held.bytes -= b;
    for (Usage* u : also) {
      u->tasks -= 1;
      u->bytes -= b;
    }
    ++own_it;
    ++own;
    return true;
  };
  // The caller's own limits come first and can be met only with its own finished tasks; nobody
  // else is evicted for them.
  while (passes(limits, held, add)) {
    if (!dropOwn({})) return {Refusal::kCallerFull};
  }
  std::vector<Usage> pool_used;
  for (const Bound& b : bounds) {
    Usage u = b.pool->used;
    // Starts from what the pool will hold once the drops planned so far are made, so a task
    // dropped for the caller's limits also counts here.
    u.tasks -= (mine != nullptr ? mine->used.tasks : 0) - held.tasks;
    u.bytes -= (mine != nullptr ? mine->used.bytes : 0) - held.bytes;
    pool_used.push_back(u);
  }
  for (size_t i = 0; i < bounds.size(); ++i) {
    StoreLimits share;
    // `below` also fills in `share`, so past this test it holds the figures a refusal reports.
    if (!passes(bounds[i].limits, pool_used[i], add) ||
        below(bounds[i], held, pool_used[i], &share)) {
      continue;
    }
    std::vector<Usage*> also;
    // The anonymous pool is part of the whole store, so a drop planned for it also frees room in
    // the bound after it.
    for (size_t j = i + 1; j < bounds.size(); ++j) also.push_back(&pool_used[j]);
    while (passes(bounds[i].limits, pool_used[i], add)) {
      Usage before = held;
      if (!dropOwn(also)) return {Refusal::kStoreFull, share, before};
      pool_used[i].tasks -= 1;
      pool_used[i].bytes -= before.bytes - held.bytes;
    }
  }

  // Then the drops: the caller's own as planned, then the others' for the bounds still passed.
  std::vector<uint64_t> drop;
  // The numbers are collected first because erasing changes the set being walked. Once the erasing
  // starts, `mine` may point to a removed entry and must not be used again.
  if (mine != nullptr) {
    for (auto it = mine->finished.begin(); drop.size() < own; ++it) drop.push_back(*it);
  }
  for (uint64_t seq : drop) eraseLocked(tasks_.find(finished_.at(seq)));
  SysTime now = now_();
  for (const Bound& b : bounds) {
    for (;;) {
      const Pool& p = *b.pool;
      Passed passed = passes(b.limits, p.used, add);
      if (!passed) break;
      // Read anew each round, as every eviction reorders the ranking. When both limits are passed,
      // task count decides first. The sets are in ascending order, so the last element is the
      // largest holder.
      const auto& order = passed.tasks ? p.by_tasks : p.by_bytes;
      // The caller itself is never the one holding the most here (it is below its share while
      // the pool is over), but a tie must not make it give up tasks it was not asked for.
      auto victim = order.rbegin();
      if (victim != order.rend() && victim->second == caller) ++victim;
      if (victim == order.rend()) return {Refusal::kStoreFull};
      // The name is copied because evicting erases the very set element it is stored in.
      evictLocked(std::string(victim->second), now);
    }
  }
  return {};
}

void TaskStore::evictLocked(const std::string& caller, SysTime now) {
  CallerUsage& c = callers_.at(caller);
  // Sequence numbers grow with creation, so the first in either set is the oldest. A caller in the
  // rankings holds at least one task, so one of the sets is not empty.
  uint64_t seq = !c.finished.empty() ? *c.finished.begin() : *c.open.begin();
  auto it = tasks_.find(order_.at(seq));
  TaskRecord& r = it->second.rec;
  // Only an unanswered task leaves a record behind; a finished one is dropped without.
  if (!r.terminal) {
    Task& t = r.task;
    t.status = {std::string(kStateFailed), FormatTime(now),
                StatusMessage(t.id, t.context_id, kStateFailed, kEvictedText)};
    r.updated_at = now;
    // What a caller asking later sees: the outcome, not the texts whose room was taken.
    TaskRecord kept = r;
    kept.task.history.clear();
    kept.task.artifacts.clear();
    // Set on the copy only. The stored record keeps terminal false, so that eraseLocked still
    // takes it out of the active count.
    kept.terminal = true;
    // Its identifiers came from the caller and may be long: what is kept is bounded in bytes too.
    int64_t bytes = RecordBytes(kept);
    evicted_order_.emplace_back(t.id, bytes);
    evicted_bytes_ += bytes;
    evicted_.insert_or_assign(t.id, std::move(kept));
    // Oldest go first until both the number and the bytes are within bounds. The queue carries
    // each size, so nothing needs to be counted again.
    while (evicted_order_.size() > kEvictedKept || evicted_bytes_ > kEvictedKeptBytes) {
      evicted_.erase(evicted_order_.front().first);
      evicted_bytes_ -= evicted_order_.front().second;
      evicted_order_.pop_front();
    }
  }
  eraseLocked(it);
}

// Sweeps before reading, so expired tasks are not reported.
TaskStore::Usage TaskStore::Used() {
  Locked lock(*this);
  sweepLocked(now_());
  return all_.used;
}

TaskStore::Usage TaskStore::UsedBy(std::string_view caller) {
  Locked lock(*this);
  sweepLocked(now_());
  auto c = callers_.find(caller);
  return c == callers_.end() ? Usage{} : c->second.used;
}

int64_t TaskStore::ActiveCountLocked(std::string_view route_id, std::string_view scope) {
  if (!scope.empty()) {
    // Zero counts are erased from the map, so a missing key means none.
    auto it = active_.find({std::string(route_id), std::string(scope)});
    return it == active_.end() ? 0 : it->second;
  }
  int64_t n = 0;
  // Keys are ordered by route, then scope, and the empty scope sorts first, so this walks exactly
  // the route's entries.
  for (auto it = active_.lower_bound({std::string(route_id), ""});
       it != active_.end() && it->first.first == route_id; ++it) {
    n += it->second;
  }
  return n;
}

int64_t TaskStore::ActiveCount(std::string_view route_id, std::string_view scope) {
  Locked lock(*this);
  sweepLocked(now_());
  return ActiveCountLocked(route_id, scope);
}

std::optional<TaskRecord> TaskStore::GetVisible(std::string_view route_id, std::string_view scope,
                                                std::string_view token, std::string_view id) {
  Locked lock(*this);
  SysTime now = now_();
  Entry* e = findLocked(id, now);
  const TaskRecord* r = e != nullptr ? &e->rec : nullptr;
  if (r == nullptr) {
    auto gone = evicted_.find(id);
    // The sweep does not touch evicted records, so their expiry is checked here.
    if (gone != evicted_.end() && gone->second.expires_at > now) r = &gone->second;
  }
  // An unknown id, another route and a missing right all give the same empty answer.
  if (r == nullptr || r->route_id != route_id || !canAccess(*r, scope, token)) {
    return std::nullopt;
  }
  return *r;
}

std::vector<Task> TaskStore::ListVisible(std::string_view route_id, std::string_view scope,
                                         std::string_view state, std::string_view context_id,
                                         int64_t page_size, bool include_artifacts) {
  // Sizes outside 1 to 100 fall back to 50: both 0 and 500 give 50.
  size_t limit = (page_size >= 1 && page_size <= 100) ? static_cast<size_t>(page_size) : 50;
  std::vector<Task> out;
  if (scope.empty() || scope == kAnonymousScope) return out;
  Locked lock(*this);
  sweepLocked(now_());
  // Oldest first, stopping once the page is full. The lookup needs no check because order_ and
  // tasks_ gain and lose ids together.
  for (const auto& [seq, id] : order_) {
    const TaskRecord& r = tasks_.find(id)->second.rec;
    if (r.route_id != route_id || r.caller_scope != scope) continue;
    if (!state.empty() && state != r.task.status.state) continue;
    if (!context_id.empty() && context_id != r.task.context_id) continue;
    out.push_back(r.task);
    if (!include_artifacts) out.back().artifacts.clear();
    if (out.size() >= limit) break;
  }
  return out;
}

std::optional<TaskRecord> TaskStore::FailTask(std::string_view id, std::string_view text) {
  Locked lock(*this);
  SysTime now = now_();
  Entry* e = findLocked(id, now);
  // The first final state stands: a task already terminal is not failed again, and the caller gets
  // nothing back.
  if (e == nullptr || e->rec.terminal) return std::nullopt;
  auto& t = e->rec.task;
  t.status = {std::string(kStateFailed), FormatTime(now),
              StatusMessage(t.id, t.context_id, kStateFailed, text)};
  e->rec.updated_at = now;
  // No room is asked for, since the floor in statusBytes already covers a text of up to
  // kMaxOwnStatusText bytes.
  changedLocked(*e, false);
  return e->rec;
}

std::optional<TaskRecord> TaskStore::CancelTask(std::string_view route_id, std::string_view scope,
                                                std::string_view token, std::string_view id) {
  Locked lock(*this);
  SysTime now = now_();
  Entry* e = findLocked(id, now);
  if (e == nullptr || e->rec.route_id != route_id || !canAccess(e->rec, scope, token) ||
      e->rec.terminal) {
    return std::nullopt;
  }
  // The status carries no message, so the record cannot grow. Artifacts already stored stay.
  e->rec.task.status = {std::string(kStateCanceled), FormatTime(now), std::nullopt};
  e->rec.updated_at = now;
  e->rec.cancellation = true;
  changedLocked(*e, false);
  return e->rec;
}

base::Result<TaskStore::ApplyOutcome> TaskStore::ApplyReply(
    std::string_view id, std::string_view context_id, std::string_view state,
    std::string_view text_in, const std::vector<a2a::Artifact>& artifacts) {
  // An unusable state is the one thing reported as an error, before the lock is taken. A late
  // reply or a wrong context gives an outcome with applied false.
  std::string normalized = TRY(NormalizeReplyState(state));
  Locked lock(*this);
  SysTime now = now_();
  Entry* e = findLocked(id, now);
  if (e == nullptr || e->rec.terminal) return ApplyOutcome{};
  auto& t = e->rec.task;
  // Checked only when the task has a context id; otherwise any context is accepted.
  if (!t.context_id.empty() && context_id != t.context_id) return ApplyOutcome{};
  std::string text(text_in);
  // With artifacts but no text, the first part of the first artifact also serves as the status
  // text.
  if (text.empty() && !artifacts.empty() && !artifacts.front().parts.empty()) {
    text = artifacts.front().parts.front().text;
  }
  TaskStatus status{normalized, FormatTime(now),
                    StatusMessage(t.id, t.context_id, normalized, text)};
  std::optional<std::vector<a2a::Artifact>> answer;
  if (!artifacts.empty()) {
    // Given artifacts are kept as they are; text alone becomes a single artifact named "answer".
    // With neither, the pointer passed on is null and earlier artifacts stay.
    answer = artifacts;
  } else if (!text.empty()) {
    a2a::Artifact a;
    a.artifact_id = NewUUIDv4().value_or("");
    a.name = "answer";
    a.parts.push_back({std::move(text), "text/plain"});
    answer.emplace().push_back(std::move(a));
  }
  bool kept = replaceLocked(*e, std::move(status), answer ? &*answer : nullptr, now);
  // Applied is true even when the answer was dropped, because the task did change: it failed.
  return ApplyOutcome{e->rec, true, !kept};
}

bool TaskStore::replaceLocked(Entry& e, TaskStatus status, std::vector<a2a::Artifact>* artifacts,
                              SysTime now) {
  Task& t = e.rec.task;
  // Only growth needs room. A missing message and a short one both count the floor, so swapping
  // them gives 0; artifacts going from 300 to 500 bytes then give 200.
  int64_t more = statusBytes(t, status) - statusBytes(t, t.status);
  if (artifacts != nullptr) more += artifactsBytes(*artifacts) - artifactsBytes(t.artifacts);
  std::string why;
  if (more > 0) {
    // The reference survives makeRoomLocked because the callers of this method pass an open task:
    // room is made from the caller's finished tasks or from others, so its entry remains. The two
    // figures are taken first, as the drops lower c.used.
    const CallerUsage& c = callers_.at(e.caller);
    const int64_t would_hold = c.used.bytes + more;
    const int64_t limit = c.limits.max_bytes;
    NoRoom no = makeRoomLocked(e.caller, {0, more}, c.limits, c.anonymous);
    if (no.why == Refusal::kCallerFull) {
      why = fmt::format(
          "The agent's answer was not kept: with it this caller would hold {} bytes of tasks on "
          "this route, past its limit of {} bytes in the gateway's task store.",
          would_hold, limit);
    } else if (no.why != Refusal::kNone) {
      why = fmt::format(
          "The agent's answer was not kept: the gateway's task store is full, and with it this "
          "caller would hold {} bytes, past its fair share of {} bytes.",
          would_hold, no.share.max_bytes);
    }
  }
  bool was_terminal = e.rec.terminal;
  if (why.empty()) {
    t.status = std::move(status);
    if (artifacts != nullptr) t.artifacts = std::move(*artifacts);
  } else {
    // The failed status fits without new room. The rejected artifacts are not stored, and those
    // already there stay.
    t.status = {std::string(kStateFailed), FormatTime(now),
                StatusMessage(t.id, t.context_id, kStateFailed, why)};
  }
  e.rec.updated_at = now;
  changedLocked(e, was_terminal);
  return why.empty();
}

std::optional<TaskRecord> TaskStore::Wait(std::string_view id, Duration timeout) {
  // The timeout runs on the steady clock and is not moved by changes to the system time; expiry is
  // judged by now_ instead. A timeout of zero returns the task as it stands.
  auto deadline = base::AddSaturating(std::chrono::steady_clock::now(), timeout);
  Locked locked(*this);
  auto& lock = locked.lock();
  for (;;) {
    // Looked up again every round, since the lock is released during the wait and the entry may be
    // gone by then.
    Entry* e = findLocked(id, now_());
    if (e == nullptr) return std::nullopt;
    const std::string& s = e->rec.task.status.state;
    if (e->rec.terminal || s == kStateInputRequired || s == kStateAuthRequired || shutdown_ ||
        std::chrono::steady_clock::now() >= deadline) {
      return e->rec;
    }
    // Woken by every change; the round also bounds how late an expiry is seen.
    cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kWaitRound * 100));
  }
}

std::optional<TaskRecord> TaskStore::UpdateState(std::string_view id, std::string_view state,
                                                 std::optional<a2a::Message> message,
                                                 const std::vector<a2a::Artifact>* artifacts) {
  Locked lock(*this);
  SysTime now = now_();
  Entry* e = findLocked(id, now);
  if (e == nullptr || e->rec.terminal) return std::nullopt;
  std::optional<std::vector<a2a::Artifact>> copy;
  // replaceLocked moves the artifacts out, so it gets a copy and the caller's vector stays whole.
  // A null pointer keeps the stored ones.
  if (artifacts != nullptr) copy = *artifacts;
  (void)replaceLocked(*e, {std::string(state), FormatTime(now), std::move(message)},
                      copy ? &*copy : nullptr, now);
  return e->rec;
}

std::optional<TaskRecord> TaskStore::MarkWorking(std::string_view id) {
  Locked lock(*this);
  SysTime now = now_();
  Entry* e = findLocked(id, now);
  if (e == nullptr) return std::nullopt;
  // Any other state is left alone, but the record is still returned, so a result does not mean
  // that the state changed.
  if (e->rec.task.status.state == kStateSubmitted) {
    e->rec.task.status = {std::string(kStateWorking), FormatTime(now), std::nullopt};
    e->rec.updated_at = now;
    changedLocked(*e, false);
  }
  return e->rec;
}

bool TaskStore::Open(std::string_view id) {
  Locked lock(*this);
  Entry* e = findLocked(id, now_());
  return e != nullptr && !e->rec.terminal;
}

void TaskStore::Shutdown() {
  Locked l(*this);
  shutdown_ = true;
  // Queues every waiter; they run on this thread when `l` is destroyed. The flag stays set, so
  // later waiters are called at once and later Waits return at once.
  for (auto& [id, e] : tasks_) wakeLocked(e);
  cv_.notify_all();
}

uint64_t TaskStore::AddWaiter(std::string_view id, Waiter wake) {
  {
    Locked l(*this);
    Entry* e = findLocked(id, now_());
    // Tested under the same lock that changes take, so a task cannot settle unnoticed between the
    // test and the registration.
    if (e != nullptr && !settled(e->rec) && !shutdown_) {
      uint64_t n = next_waiter_++;
      e->waiters.emplace_back(n, std::move(wake));
      return n;
    }
  }
  // Reached only when the callback was not stored, and after the inner block released the lock.
  // Real ids start at 1, so 0 means it was already called.
  wake();
  return 0;
}

// False means there is nothing left to remove, for instance because the callback was already taken
// to be woken. It may then still be running or about to run, so what it uses must stay alive.
bool TaskStore::RemoveWaiter(std::string_view id, uint64_t waiter) {
  Waiter dropped;  // destroyed after the lock is released
  // A plain lock is enough, because nothing here queues a callback.
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  auto& ws = it->second.waiters;
  for (auto w = ws.begin(); w != ws.end(); ++w) {
    if (w->first == waiter) {
      dropped = std::move(w->second);
      ws.erase(w);
      return true;
    }
  }
  return false;
}

size_t TaskStore::Size() {
  Locked lock(*this);
  sweepLocked(now_());
  return tasks_.size();
}

}  // namespace gateway
