// The in-memory task store of the gateway, shared by every gateway built from an older one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "a2a/a2a.h"
#include "base/error.h"
#include "base/time.h"
#include "gateway/string_map.h"
#include "gateway/task.h"

namespace gateway {

// How much a store keeps: tasks and their bytes (what their texts and records take, as
// TaskStore::RecordBytes counts it). Below 1: no limit of that kind.
struct StoreLimits {
  int64_t max_tasks = 0;
  int64_t max_bytes = 0;
};

// What the store keeps in all unless told otherwise, and what one caller keeps on one route
// unless the route says otherwise.
inline constexpr StoreLimits kDefaultStoreLimits{10'000, int64_t{128} << 20};
inline constexpr StoreLimits kDefaultCallerStoreLimits{1'000, int64_t{16} << 20};

// The part of the store that callers without credentials (counted by their address) may hold
// together: the rest is kept for authenticated routes and callers with credentials.
inline constexpr int64_t kAnonymousStorePercent = 75;

// Who a task is counted against, and that caller's limits.
struct StoreCallerQuota {
  std::string caller;  // empty: the caller scope
  StoreLimits limits;  // below 1: no limit of that kind
  // A caller without credentials: it shares the anonymous part of the store.
  bool anonymous = false;
};

// All tasks in memory. Every operation returns copies. Expired records are dropped as soon as an
// operation sees that their time has come (no operation could show them any more).
//
// What is kept is bounded, in all and per caller. A new task that would pass its caller's bound
// takes the room of that caller's own finished tasks (completed, failed, rejected, canceled),
// oldest first. One that would pass the store's bound (or, for a caller without credentials, the
// part of the store such callers may hold) is shared out fairly: a caller below its fair share
// (the bound divided among the callers holding tasks, itself included) takes the room from
// whoever holds the most, that holder's oldest finished task first, else its oldest unanswered
// one, which ends failed; a caller at or above its share only drops its own finished tasks.
// So a caller holding no more than its share never loses a task to another before its time.
// An agent's answer is counted the same way when it arrives: what it adds to its task needs room
// as a new task would, and an answer that cannot get room is dropped, its task failing with the
// limit it met. So the bounds hold for answered tasks too.
class TaskStore {
 public:
  explicit TaskStore(base::NowFunc now = nullptr, StoreLimits limits = kDefaultStoreLimits);

  enum class Refusal {
    kNone,
    kActive,      // the caller has max_active active tasks on the route
    kCallerFull,  // the caller's tasks would pass its limits, finished ones dropped
    kStoreFull,   // the store's tasks would pass its limits, finished ones dropped
  };
  struct CreateResult {
    std::optional<TaskRecord> record;  // absent when refused
    bool at_capacity = false;          // refused for max_active
    Refusal refusal = Refusal::kNone;
    // kStoreFull: the caller's fair share of the bound it met, and what it holds.
    StoreLimits share{};
    int64_t held_tasks = 0, held_bytes = 0;
  };
  using CallerQuota = StoreCallerQuota;
  // Creates a task unless the route already has `max_active` (when >= 1) active tasks of that
  // caller scope, or the task does not fit the caller's or the store's limits: the checks, the
  // dropping of finished tasks and the creation are one step.
  base::Result<CreateResult> Create(std::string_view route_id, std::string_view caller_scope,
                                    std::string_view request_id, Duration ttl,
                                    const a2a::Message& message, int64_t max_active = 0,
                                    const CallerQuota& quota = {});
  // What a record is counted as: its texts and identifiers, and a fixed share for the record. Its
  // status counts at least what a status the gateway writes itself takes (a failure, a timeout),
  // so failing or canceling a task never makes it count more.
  static int64_t RecordBytes(const TaskRecord& r);
  // The longest status text the gateway writes itself.
  static constexpr size_t kMaxOwnStatusText = 256;
  struct Usage {
    int64_t tasks = 0, bytes = 0;
  };
  // The store's, and one caller's (as CallerQuota names it).
  Usage Used();
  Usage UsedBy(std::string_view caller);
  // A task evicted for another caller's room stays visible, failed and without its texts, among
  // the last kEvictedKept evicted ones (and within kEvictedKeptBytes of them, as counted).
  std::optional<TaskRecord> GetVisible(std::string_view route_id, std::string_view scope,
                                       std::string_view token, std::string_view id);
  static constexpr size_t kEvictedKept = 1024;
  static constexpr int64_t kEvictedKeptBytes = int64_t{4} << 20;
  std::vector<Task> ListVisible(std::string_view route_id, std::string_view scope,
                                std::string_view state, std::string_view context_id,
                                int64_t page_size, bool include_artifacts);
  int64_t ActiveCount(std::string_view route_id, std::string_view scope);
  std::optional<TaskRecord> FailTask(std::string_view id, std::string_view text);
  std::optional<TaskRecord> CancelTask(std::string_view route_id, std::string_view scope,
                                       std::string_view token, std::string_view id);
  struct ApplyOutcome {
    std::optional<TaskRecord> record;
    bool applied = false;
    // The answer did not fit the caller's room: the task failed instead, saying so.
    bool dropped = false;
  };
  // Applies an agent's answer. What it adds to the task is counted against its caller's limits
  // and the store's bounds as a new task's bytes are (the caller's own finished tasks make room,
  // and a caller below its fair share takes room from whoever holds the most); an answer that
  // cannot get room is dropped and the task fails with the limit it met.
  base::Result<ApplyOutcome> ApplyReply(std::string_view id, std::string_view context_id,
                                        std::string_view state, std::string_view text,
                                        const std::vector<a2a::Artifact>& artifacts);
  // Waits until the task is terminal, input- or auth-required, or the timeout passed (then the
  // task as it is). Absent when the task is gone. Returns early once Shutdown was called.
  std::optional<TaskRecord> Wait(std::string_view id, Duration timeout);
  // Like an answer, a new status and artifacts are kept only when there is room for them.
  std::optional<TaskRecord> UpdateState(std::string_view id, std::string_view state,
                                        std::optional<a2a::Message> message,
                                        const std::vector<a2a::Artifact>* artifacts);
  // The task's mail went out: SUBMITTED becomes WORKING; any later state (an early reply) stays.
  std::optional<TaskRecord> MarkWorking(std::string_view id);
  // The task exists, has not expired and is not terminal.
  bool Open(std::string_view id);
  // Calls `wake` once, outside the store's lock, when the task is terminal, input- or
  // auth-required, gone, or Shutdown was called: at once (before returning 0) when that holds
  // already, else later from the thread that made the change. The id removes it unwoken.
  using Waiter = std::function<void()>;
  uint64_t AddWaiter(std::string_view id, Waiter wake);
  bool RemoveWaiter(std::string_view id, uint64_t waiter);
  // Ends every Wait and wakes every waiter at once (the program is stopping).
  void Shutdown();
  size_t Size();

 private:
  struct Entry {
    TaskRecord rec;
    uint64_t seq = 0;
    std::string caller;  // who it is counted against
    int64_t bytes = 0;   // as counted
    std::vector<std::pair<uint64_t, Waiter>> waiters;
  };
  struct CallerUsage {
    Usage used;
    std::set<uint64_t> finished;  // sequence numbers, oldest first
    std::set<uint64_t> open;      // the others
    bool anonymous = false;
    StoreLimits limits;  // as its latest task was created with
  };
  // Everyone, or the callers without credentials: what they hold, and who holds the most.
  struct Pool {
    Usage used;
    int64_t callers = 0;
    std::set<std::pair<int64_t, std::string>> by_tasks, by_bytes;
  };
  // The store's lock; on release it wakes the waiters that the locked section settled.
  class Locked;
  static bool settled(const TaskRecord& r);
  void wakeLocked(Entry& e);
  void sweepLocked(SysTime now);
  // Removes a record and everything that counts it.
  void eraseLocked(StringMap<Entry>::iterator it);
  // Recounts a record's bytes and its place among the finished.
  void recountLocked(Entry& e, bool was_terminal);
  // Changes what a caller holds, in its pools too.
  void countLocked(const std::string& caller, int64_t tasks, int64_t bytes);
  // Why there is no room, and for kStoreFull the caller's share and what it would hold after
  // dropping its own finished tasks.
  struct NoRoom {
    Refusal why = Refusal::kNone;
    StoreLimits share{};
    Usage held{};
  };
  // Makes room for a caller to hold `add` more (a new task, or what an answer adds to one), as
  // the class comment says; nothing is dropped when there is no room after all. `limits` and
  // `anonymous` describe a caller that holds nothing yet.
  NoRoom makeRoomLocked(const std::string& caller, Usage add, const StoreLimits& limits,
                        bool anonymous);
  // Gives a task a new status (and artifacts, when given) if there is room for what they add,
  // else fails it with the limit that was met. True when the change was kept.
  bool replaceLocked(Entry& e, TaskStatus status, std::vector<a2a::Artifact>* artifacts,
                     SysTime now);
  // Drops a caller's oldest finished task, else fails and drops its oldest unanswered one.
  void evictLocked(const std::string& caller, SysTime now);
  Entry* findLocked(std::string_view id, SysTime now);
  void changedLocked(Entry& e, bool was_terminal);
  int64_t ActiveCountLocked(std::string_view route_id, std::string_view scope);
  static bool canAccess(const TaskRecord& r, std::string_view scope, std::string_view token);

  std::mutex mu_;
  std::condition_variable cv_;
  base::NowFunc now_;
  StringMap<Entry> tasks_;
  std::map<uint64_t, std::string> order_;
  std::multimap<SysTime, std::string> expiry_;
  std::map<std::pair<std::string, std::string>, int64_t> active_;
  StoreLimits limits_;
  std::map<std::string, CallerUsage, std::less<>> callers_;
  Pool all_, anonymous_;
  StringMap<TaskRecord> evicted_;
  std::deque<std::pair<std::string, int64_t>> evicted_order_;  // id and bytes, oldest first
  int64_t evicted_bytes_ = 0;
  std::map<uint64_t, std::string> finished_;  // sequence number to id, oldest first
  uint64_t next_seq_ = 0;
  uint64_t next_waiter_ = 1;
  std::vector<Waiter> wake_;
  bool shutdown_ = false;
};

}  // namespace gateway
