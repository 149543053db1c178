// One request, one transaction. Whatever a request changes, on the registry's side, the
// service's or the A2A registry's, is committed to the store together, once, before the request
// is answered and before its events are published: a kill or a failed write at any moment leaves
// all of the request or none of it.
//
// The router opens a Transaction for each request it dispatches. Each side still collects its
// changes in a Batch while it holds its lock, and hands the batch to the request's transaction
// (Add) instead of committing it; events wait for the commit (AfterCommit). From the first change
// until the commit the transaction holds the state lock, so no other request reads what is not
// committed yet. Outside a request (at start, in a stream's provider) a side commits its batch
// itself through CommitAt.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "stack/store.h"

namespace httplib {
struct Response;
}

namespace stack {

// The lock over the stack's state: every instance is the same process-wide recursive lock, so
// the registry's, the service's and the A2A registry's records are guarded together and one
// side may call the other with its own lock held, in either order, without a deadlock. A request
// with changes not yet committed holds it until they are.
class StateMutex {
 public:
  void lock();
  void unlock();
  bool try_lock();
};

class Transaction {
 public:
  // `route` names the request's commit point for the test kill point (the handler's name);
  // `res` is the answer replaced by a 503 when the commit fails. Becomes the thread's current
  // transaction unless one is already open (then this one does nothing).
  Transaction(std::string route, httplib::Response* res);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // The transaction of the request this thread is handling, or nullptr.
  static Transaction* Current();

  // Takes what one side changed, to be committed with the rest of the request. `on_failure`
  // runs (with the state lock held) when that commit fails.
  void Add(Store* store, const Batch& batch, std::function<void(const base::Error&)> on_failure);
  // Runs once the request's changes are committed (the events it published), before the state
  // lock is released; never when the commit failed.
  void AfterCommit(std::function<void()> f);
  // Runs once the request's changes are committed and the state lock released (work no other
  // request should wait for); never when the commit failed.
  void AfterRelease(std::function<void()> f);
  // Commits what the request changed so far and runs what waits for it. On failure: the answer
  // is a 503 naming the database, the sides are told, the state lock stays held for good (no
  // request answers from what the store lost) and the stack is stopped, once that answer is
  // written when there is one (see TakeStopAfterAnswer). False then.
  bool Commit();

 private:
  bool active_ = false;
  bool holds_ = false;
  std::string route_;
  httplib::Response* res_;
  Store* store_ = nullptr;
  Batch batch_;
  std::vector<std::function<void(const base::Error&)>> on_failure_;
  std::vector<std::function<void()>> after_;
  std::vector<std::function<void()>> after_release_;
  void hold();
  void runAfterRelease();
};

// Commits `batch` to `store` at the commit point of `route` ("" outside a request): the one place
// a batch is written, where the test kill point acts. VREL_STACK_TEST_EXIT=<when>:<what> with
// <when> one of
//   before  end the stack at once (as a kill would) right before the commit,
//   after   end it right after the commit,
//   fail    make the commit fail (as a full disk would),
// and <what> either a table ("svc_users": the first commit that writes a record of it) or
// "route:<handler>" ("route:cliSignup": the commit of a request to that route, named as in the
// route table, stack/routes.cpp).
base::Result<void> CommitAt(Store& store, const Batch& batch, std::string_view route);

// Whether a commit failed since the stack started: it must stop without answering again.
bool StoreBroken();

// Whether the request this thread just answered was the one whose commit failed: its listener
// stops the stack once that answer is written (StopStack), so that the refusal reaches its
// client before the stack ends. Clears the mark.
bool TakeStopAfterAnswer();
// Stops the stack (the signal its main thread waits for).
void StopStack();

// With VREL_STACK_LOCK_HOLDS=<file> (for benchmarks), the state lock's longest hold since the
// stack started is measured, and written there in microseconds by this call (at the stop).
void ReportLongestStateHold();

}  // namespace stack
