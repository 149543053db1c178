// The in-memory task store. One mutex over everything; every answer is a copy.
//
// Records leave the store when they expire: no operation can show an expired task, so keeping
// it would only grow memory. An expiry index makes that cheap, and a count of active tasks per
// route and caller scope makes the concurrency check independent of the store's size. What the
// store holds is counted as it changes (tasks and bytes, in all and per caller), with the
// finished tasks in creation order, so that making room for a new task looks only at the tasks
// it drops.
#include "gateway/task_store.h"

#include <algorithm>

#include "base/strings.h"

namespace gateway {

namespace {
constexpr Duration kDefaultTTL = std::chrono::hours(1);
constexpr auto kWaitRound = std::chrono::milliseconds(10);

// A record's own share: its fields, the store's indexes and the allocator's rounding.
constexpr int64_t kRecordShare = 1024;
constexpr int64_t kItemShare = 64;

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

bool over(const StoreLimits& limits, const TaskStore::Usage& used, int64_t bytes) {
  return (limits.max_tasks > 0 && used.tasks + 1 > limits.max_tasks) ||
         (limits.max_bytes > 0 && used.bytes + bytes > limits.max_bytes);
}
}  // namespace

int64_t TaskStore::RecordBytes(const TaskRecord& r) {
  const Task& t = r.task;
  int64_t n =
      kRecordShare + static_cast<int64_t>(t.id.size() + t.context_id.size() +
                                          t.status.state.size() + t.status.timestamp.size());
  if (t.status.message) n += messageBytes(*t.status.message);
  for (const auto& m : t.history) n += messageBytes(m);
  for (const auto& a : t.artifacts) {
    n += 2 * kItemShare + static_cast<int64_t>(a.artifact_id.size() + a.name.size()) +
         partsBytes(a.parts);
  }
  for (const auto& [k, v] : t.metadata) n += kItemShare + static_cast<int64_t>(k.size() + v.size());
  n += static_cast<int64_t>(r.route_id.size() + r.caller_scope.size() + r.task_token.size() +
                            r.request_id.size() + r.message_id.size());
  return n;
}

class TaskStore::Locked {
 public:
  explicit Locked(TaskStore& s) : s_(s), lock_(s.mu_) {}
  ~Locked() {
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

bool TaskStore::settled(const TaskRecord& r) {
  const std::string& s = r.task.status.state;
  return r.terminal || s == kStateInputRequired || s == kStateAuthRequired;
}

void TaskStore::wakeLocked(Entry& e) {
  for (auto& [id, w] : e.waiters) wake_.push_back(std::move(w));
  e.waiters.clear();
}

TaskStore::TaskStore(base::NowFunc now, StoreLimits limits)
    : now_(now ? std::move(now) : base::SystemNow), limits_(limits) {}

bool TaskStore::canAccess(const TaskRecord& r, std::string_view scope, std::string_view token) {
  if (!token.empty() && token == r.task_token) return true;
  return !scope.empty() && scope == r.caller_scope && scope != kAnonymousScope;
}

void TaskStore::eraseLocked(StringMap<Entry>::iterator it) {
  Entry& e = it->second;
  if (!e.rec.terminal) {
    auto a = active_.find({e.rec.route_id, e.rec.caller_scope});
    if (a != active_.end() && --a->second <= 0) active_.erase(a);
  }
  order_.erase(e.seq);
  finished_.erase(e.seq);
  auto [lo, hi] = expiry_.equal_range(e.rec.expires_at);
  for (auto x = lo; x != hi; ++x) {
    if (x->second == it->first) {
      expiry_.erase(x);
      break;
    }
  }
  if (auto c = callers_.find(e.caller); c != callers_.end()) {
    c->second.used.tasks -= 1;
    c->second.used.bytes -= e.bytes;
    c->second.finished.erase(e.seq);
    if (c->second.used.tasks <= 0) callers_.erase(c);
  }
  used_.tasks -= 1;
  used_.bytes -= e.bytes;
  wakeLocked(e);
  tasks_.erase(it);
}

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

void TaskStore::recountLocked(Entry& e, bool was_terminal) {
  int64_t bytes = RecordBytes(e.rec);
  CallerUsage& c = callers_[e.caller];
  c.used.bytes += bytes - e.bytes;
  used_.bytes += bytes - e.bytes;
  e.bytes = bytes;
  if (!was_terminal && e.rec.terminal) {
    finished_.emplace(e.seq, e.rec.task.id);
    c.finished.insert(e.seq);
  } else if (was_terminal && !e.rec.terminal) {
    finished_.erase(e.seq);
    c.finished.erase(e.seq);
  }
}

TaskStore::Entry* TaskStore::findLocked(std::string_view id, SysTime now) {
  sweepLocked(now);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return nullptr;
  return &it->second;
}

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
  std::string id = TRY(NewUUIDv4());
  std::string token = TRY(RandomHex(32));
  if (ttl <= Duration::zero()) ttl = kDefaultTTL;

  Locked lock(*this);
  SysTime now = now_();
  sweepLocked(now);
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
  if (Refusal why = makeRoomLocked(e.caller, e.bytes, quota.limits); why != Refusal::kNone) {
    return CreateResult{std::nullopt, false, why};
  }
  e.seq = next_seq_++;
  order_.emplace(e.seq, id);
  expiry_.emplace(r.expires_at, id);
  ++active_[{r.route_id, r.caller_scope}];
  CallerUsage& c = callers_[e.caller];
  c.used.tasks += 1;
  c.used.bytes += e.bytes;
  used_.tasks += 1;
  used_.bytes += e.bytes;
  TaskRecord copy = r;
  tasks_.emplace(id, std::move(e));
  return CreateResult{std::move(copy), false, Refusal::kNone};
}

TaskStore::Refusal TaskStore::makeRoomLocked(const std::string& caller, int64_t bytes,
                                             const StoreLimits& caller_limits) {
  // The finished tasks to drop are chosen first, the caller's own and then anyone's, so that
  // nothing is dropped for a task that is refused after all.
  std::set<uint64_t> drop;
  auto bytesOf = [&](uint64_t seq) { return tasks_.find(finished_.at(seq))->second.bytes; };
  Usage mine;
  if (auto c = callers_.find(caller); c != callers_.end()) {
    mine = c->second.used;
    for (auto it = c->second.finished.begin();
         over(caller_limits, mine, bytes) && it != c->second.finished.end(); ++it) {
      drop.insert(*it);
      mine.tasks -= 1;
      mine.bytes -= bytesOf(*it);
    }
  }
  if (over(caller_limits, mine, bytes)) return Refusal::kCallerFull;
  Usage all = used_;
  for (uint64_t seq : drop) {
    all.tasks -= 1;
    all.bytes -= bytesOf(seq);
  }
  for (auto it = finished_.begin(); over(limits_, all, bytes) && it != finished_.end(); ++it) {
    if (!drop.insert(it->first).second) continue;
    all.tasks -= 1;
    all.bytes -= bytesOf(it->first);
  }
  if (over(limits_, all, bytes)) return Refusal::kStoreFull;
  for (uint64_t seq : drop) eraseLocked(tasks_.find(finished_.at(seq)));
  return Refusal::kNone;
}

TaskStore::Usage TaskStore::Used() {
  Locked lock(*this);
  sweepLocked(now_());
  return used_;
}

TaskStore::Usage TaskStore::UsedBy(std::string_view caller) {
  Locked lock(*this);
  sweepLocked(now_());
  auto c = callers_.find(caller);
  return c == callers_.end() ? Usage{} : c->second.used;
}

int64_t TaskStore::ActiveCountLocked(std::string_view route_id, std::string_view scope) {
  if (!scope.empty()) {
    auto it = active_.find({std::string(route_id), std::string(scope)});
    return it == active_.end() ? 0 : it->second;
  }
  int64_t n = 0;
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
  Entry* e = findLocked(id, now_());
  if (e == nullptr || e->rec.route_id != route_id || !canAccess(e->rec, scope, token)) {
    return std::nullopt;
  }
  return e->rec;
}

std::vector<Task> TaskStore::ListVisible(std::string_view route_id, std::string_view scope,
                                         std::string_view state, std::string_view context_id,
                                         int64_t page_size, bool include_artifacts) {
  size_t limit = (page_size >= 1 && page_size <= 100) ? static_cast<size_t>(page_size) : 50;
  std::vector<Task> out;
  if (scope.empty() || scope == kAnonymousScope) return out;
  Locked lock(*this);
  sweepLocked(now_());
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
  if (e == nullptr || e->rec.terminal) return std::nullopt;
  auto& t = e->rec.task;
  t.status = {std::string(kStateFailed), FormatTime(now),
              StatusMessage(t.id, t.context_id, kStateFailed, text)};
  e->rec.updated_at = now;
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
  e->rec.task.status = {std::string(kStateCanceled), FormatTime(now), std::nullopt};
  e->rec.updated_at = now;
  e->rec.cancellation = true;
  changedLocked(*e, false);
  return e->rec;
}

base::Result<TaskStore::ApplyOutcome> TaskStore::ApplyReply(
    std::string_view id, std::string_view context_id, std::string_view state,
    std::string_view text_in, const std::vector<a2a::Artifact>& artifacts) {
  std::string normalized = TRY(NormalizeReplyState(state));
  Locked lock(*this);
  SysTime now = now_();
  Entry* e = findLocked(id, now);
  if (e == nullptr || e->rec.terminal) return ApplyOutcome{};
  auto& t = e->rec.task;
  if (!t.context_id.empty() && context_id != t.context_id) return ApplyOutcome{};
  std::string text(text_in);
  if (text.empty() && !artifacts.empty() && !artifacts.front().parts.empty()) {
    text = artifacts.front().parts.front().text;
  }
  t.status = {normalized, FormatTime(now), StatusMessage(t.id, t.context_id, normalized, text)};
  e->rec.updated_at = now;
  if (!artifacts.empty()) {
    t.artifacts = artifacts;
  } else if (!text.empty()) {
    a2a::Artifact a;
    a.artifact_id = NewUUIDv4().value_or("");
    a.name = "answer";
    a.parts.push_back({text, "text/plain"});
    t.artifacts = {std::move(a)};
  }
  changedLocked(*e, e->rec.terminal);
  return ApplyOutcome{e->rec, true};
}

std::optional<TaskRecord> TaskStore::Wait(std::string_view id, Duration timeout) {
  auto deadline = base::AddSaturating(std::chrono::steady_clock::now(), timeout);
  Locked locked(*this);
  auto& lock = locked.lock();
  for (;;) {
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
  e->rec.task.status = {std::string(state), FormatTime(now), std::move(message)};
  if (artifacts != nullptr) e->rec.task.artifacts = *artifacts;
  e->rec.updated_at = now;
  changedLocked(*e, false);
  return e->rec;
}

std::optional<TaskRecord> TaskStore::MarkWorking(std::string_view id) {
  Locked lock(*this);
  SysTime now = now_();
  Entry* e = findLocked(id, now);
  if (e == nullptr) return std::nullopt;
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
  for (auto& [id, e] : tasks_) wakeLocked(e);
  cv_.notify_all();
}

uint64_t TaskStore::AddWaiter(std::string_view id, Waiter wake) {
  {
    Locked l(*this);
    Entry* e = findLocked(id, now_());
    if (e != nullptr && !settled(e->rec) && !shutdown_) {
      uint64_t n = next_waiter_++;
      e->waiters.emplace_back(n, std::move(wake));
      return n;
    }
  }
  wake();
  return 0;
}

bool TaskStore::RemoveWaiter(std::string_view id, uint64_t waiter) {
  Waiter dropped;  // destroyed after the lock is released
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
