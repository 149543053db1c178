// The JSON Lines audit log: one O_APPEND write per record to a file kept open, reopened when
// it is moved, removed or replaced (as log rotation does).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"
#include "gateway/audit.h"

namespace gwprog {

class JSONLAuditSink : public gateway::AuditSink {
 public:
  explicit JSONLAuditSink(std::string path);
  ~JSONLAuditSink() override;
  void RecordA2A(const gateway::AuditEvent& event) override;
  std::string Failure() const override;
  // Opens the file now: what cannot be opened for appending is refused before anything is
  // served.
  base::Result<void> Open();

  // How many moves or removals at the path have been noticed so far, and a wait until more than
  // `seen` have been (false when `limit` passed first). Without a watch every record checks the
  // path itself, so there is nothing to wait for.
  uint64_t PathChanges();
  bool WaitPathChanges(uint64_t seen, std::chrono::milliseconds limit);

 private:
  void watch(std::stop_token stop);
  // Notes a failed record; the first failure after records were kept is reported on stderr,
  // the rest only counted in Failure until a record is kept again.
  void failed(std::string why);
  void kept();

  std::shared_mutex mu_;  // shared by writers of a line, held alone to reopen
  std::string path_;
  int fd_ = -1;  // the open file, and the identity it had when opened
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  // The directory of the path is watched; the watcher raises `check_` when the file's name is
  // moved, removed or replaced there, and the next record looks at the path. Without a watch (or
  // once it is lost) `check_` stays raised and every record looks.
  std::atomic<bool> check_{true};
  std::atomic<bool> watching_{false};
  int inotify_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that ends the watcher
  std::string name_;  // the file's name in the watched directory
  std::mutex changes_mu_;
  std::condition_variable changes_cv_;
  uint64_t changes_ = 0;
  mutable std::mutex failure_mu_;
  std::string failure_;
  std::atomic<bool> failing_{false};
  std::jthread watcher_;
};
// The audit log of a configuration not yet accepted: records go nowhere until OpenAuditSink
// made the log's folders and opened it (before anything is served).
class DeferredAuditSink : public gateway::AuditSink {
 public:
  explicit DeferredAuditSink(std::string path) : path_(std::move(path)) {}
  void RecordA2A(const gateway::AuditEvent& event) override;
  std::string Failure() const override;

 private:
  friend base::Result<void> OpenAuditSink(const std::shared_ptr<gateway::AuditSink>& audit);
  std::string path_;
  std::shared_ptr<gateway::AuditSink> owned_;  // set once, before serving
  std::atomic<gateway::AuditSink*> opened_{nullptr};
};

// The sink of the audit log at `path` (none when it is blank), checked but not opened: nothing
// is created or written yet. A path the gateway could not open for appending is refused.
base::Result<std::shared_ptr<gateway::AuditSink>> UnopenedAuditSink(const std::string& path);
// Opens a DeferredAuditSink (AuditSinkFromConfig); nothing for any other sink or none.
base::Result<void> OpenAuditSink(const std::shared_ptr<gateway::AuditSink>& audit);
// The log's missing folders made (mode 0700) and the log opened for appending at once.
base::Result<std::shared_ptr<gateway::AuditSink>> AuditSinkFromConfig(const std::string& path);

}  // namespace gwprog
