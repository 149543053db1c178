// The JSON Lines audit log: one line per audited step, appended with one write. The file stays
// open between records. When the file is moved or removed (log rotation) the next record opens
// the path again, creating a new file. Noticing that costs the records nothing: a thread watches
// the file's directory and raises a flag when the file's name is moved, removed or replaced
// there; only then does a record look at the path. Without a watch every record looks.
#include "cmd/telvo-a2a-gw/audit_sink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "base/terminal_text.h"

namespace gwprog {

JSONLAuditSink::JSONLAuditSink(std::string path) : path_(std::move(path)) {
  std::filesystem::path p(path_);
  name_ = p.filename().string();
  std::string dir = p.parent_path().string();
  // Not `dir = "."`: GCC 12 at -O3 warns falsely (-Wrestrict) on assigning that literal.
  if (dir.empty()) dir = std::string(".");
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotify_fd_ < 0 || wake_fd_ < 0 || name_.empty() || name_ == "." || name_ == "..") return;
  if (::inotify_add_watch(inotify_fd_, dir.c_str(),
                          IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                              IN_ONLYDIR) < 0) {
    return;
  }
  watching_ = true;
  try {
    watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  } catch (const std::system_error&) {
    watching_ = false;  // no thread: every record looks at the path
  }
}

JSONLAuditSink::~JSONLAuditSink() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    watcher_.join();
  }
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (fd_ >= 0) ::close(fd_);
}

void JSONLAuditSink::watch(std::stop_token stop) {
  auto noticed = [&](bool lost) {
    // Lowered before the flag is raised: a record that clears the flag meanwhile sees the watch
    // gone and raises it again for good.
    if (lost) watching_ = false;
    check_ = true;
    std::lock_guard lock(changes_mu_);
    ++changes_;
    changes_cv_.notify_all();
  };
  alignas(inotify_event) char buf[8192];
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return noticed(true);
    }
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return noticed(true);
    }
    bool changed = false;
    bool lost = false;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // The directory itself moved or went away: its watch no longer follows the path.
      if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
        lost = true;
      } else if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        changed = true;
      } else if (ev->len > 0 && name_ == ev->name) {
        changed = true;
      }
    }
    if (lost) return noticed(true);
    if (changed) noticed(false);
  }
}

uint64_t JSONLAuditSink::PathChanges() {
  std::lock_guard lock(changes_mu_);
  return changes_;
}

bool JSONLAuditSink::WaitPathChanges(uint64_t seen, std::chrono::milliseconds limit) {
  std::unique_lock lock(changes_mu_);
  return changes_cv_.wait_for(lock, limit, [&] { return !watching_ || changes_ > seen; });
}

void JSONLAuditSink::failed(std::string why) {
  {
    std::lock_guard lock(failure_mu_);
    failure_ = why;
  }
  if (!failing_.exchange(true)) {
    fmt::print(stderr, "telvo-a2a-gw: {}; audit records are lost until it works again\n",
               base::SafeTerminalLine(why));
  }
}

void JSONLAuditSink::kept() {
  if (!failing_.load(std::memory_order_relaxed)) return;
  if (failing_.exchange(false)) {
    {
      std::lock_guard lock(failure_mu_);
      failure_.clear();
    }
    fmt::print(stderr, "telvo-a2a-gw: audit records are written to {} again\n",
               base::SafeTerminalLine(path_));
  }
}

std::string JSONLAuditSink::Failure() const {
  if (!failing_.load()) return {};
  std::lock_guard lock(failure_mu_);
  return failure_;
}

base::Result<void> JSONLAuditSink::Open() {
  std::unique_lock lock(mu_);
  if (fd_ >= 0) return {};
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return base::Fail(fmt::format("audit log {}: {}", path_, std::strerror(err)));
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  check_ = !watching_.load();
  return {};
}

void JSONLAuditSink::RecordA2A(const gateway::AuditEvent& event) {
  if (path_.empty()) return;
  std::string line = gateway::AuditEventJSON(event) + "\n";
  auto write = [&] {
    // One write of a whole line to a file opened for appending: lines from many threads (and
    // processes) never interleave, so writers share the lock; only a reopen takes it alone.
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
      failed(fmt::format("audit write {} failed: {}", path_,
                         n < 0 ? std::strerror(errno) : "short write"));
    } else {
      kept();
    }
  };
  {
    std::shared_lock lock(mu_);
    if (fd_ >= 0 && !check_.load(std::memory_order_acquire)) return write();
  }
  // Something may have changed at the path: is the open file still the one there? The flag is
  // lowered first, so a change noticed from here on raises it again.
  check_ = false;
  if (!watching_) check_ = true;
  struct stat at_path {};
  bool present = ::stat(path_.c_str(), &at_path) == 0;
  auto current = [&] {
    return fd_ >= 0 && present && at_path.st_dev == dev_ && at_path.st_ino == ino_;
  };
  {
    std::shared_lock lock(mu_);
    if (current()) return write();
  }
  std::unique_lock lock(mu_);
  if (current()) return write();  // another record reopened it meanwhile
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    failed(fmt::format("audit open {} failed: {}", path_, std::strerror(errno)));
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  write();
}

namespace {

// Whether the audit log at `path` could be opened for appending, its missing folders made, as
// OpenAuditSink would: the same refusals, with nothing created or written.
base::Result<void> checkAuditPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // An existing file is opened without creating anything (and without waiting on a pipe's
    // reader) and closed again.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return base::Fail(fmt::format("audit log {}: {}", path, std::strerror(errno)));
    ::close(fd);
    return {};
  }
  if (errno != ENOENT)
    return base::Fail(fmt::format("audit log {}: {}", path, std::strerror(errno)));
  // The nearest folder that exists must be one the gateway may create entries in.
  std::filesystem::path at = std::filesystem::path(path).parent_path();
  std::filesystem::path missing;
  while (!at.empty() && ::stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return base::Fail(fmt::format("mkdir {}: {}", at.string(), std::strerror(errno)));
    missing = at;
    at = at.parent_path();
  }
  if (at.empty()) at = ".";
  if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::string shown = missing.empty() ? path : missing.string();
    return base::Fail(
        fmt::format("{} {}: not a directory", missing.empty() ? "audit log" : "mkdir", shown));
  }
  if (::access(at.c_str(), W_OK | X_OK) != 0) {
    std::string shown = missing.empty() ? path : missing.string();
    return base::Fail(fmt::format("{} {}: {}", missing.empty() ? "audit log" : "mkdir", shown,
                                  std::strerror(errno)));
  }
  return {};
}

}  // namespace

base::Result<std::shared_ptr<gateway::AuditSink>> AuditSinkFromConfig(const std::string& path) {
  if (base::IsBlank(path)) return std::shared_ptr<gateway::AuditSink>();
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    // Create missing directories one by one so that each new one gets mode 0700.
    std::filesystem::path built;
    for (const auto& part : dir) {
      built /= part;
      if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::Fail(fmt::format("mkdir {}: {}", built.string(), std::strerror(errno)));
      }
    }
    if (!std::filesystem::is_directory(dir)) {
      return base::Fail(fmt::format("mkdir {}: not a directory", dir.string()));
    }
  }
  auto sink = std::make_shared<JSONLAuditSink>(path);
  TRY(sink->Open());
  return std::shared_ptr<gateway::AuditSink>(std::move(sink));
}

void DeferredAuditSink::RecordA2A(const gateway::AuditEvent& event) {
  if (gateway::AuditSink* sink = opened_.load(std::memory_order_acquire)) sink->RecordA2A(event);
}

std::string DeferredAuditSink::Failure() const {
  gateway::AuditSink* sink = opened_.load(std::memory_order_acquire);
  return sink != nullptr ? sink->Failure() : std::string();
}

base::Result<std::shared_ptr<gateway::AuditSink>> UnopenedAuditSink(const std::string& path) {
  if (base::IsBlank(path)) return std::shared_ptr<gateway::AuditSink>();
  TRY(checkAuditPath(path));
  return std::shared_ptr<gateway::AuditSink>(std::make_shared<DeferredAuditSink>(path));
}

base::Result<void> OpenAuditSink(const std::shared_ptr<gateway::AuditSink>& audit) {
  auto* deferred = dynamic_cast<DeferredAuditSink*>(audit.get());
  if (deferred == nullptr || deferred->owned_ != nullptr) return {};
  deferred->owned_ = TRY(AuditSinkFromConfig(deferred->path_));
  deferred->opened_.store(deferred->owned_.get(), std::memory_order_release);
  return {};
}

}  // namespace gwprog
