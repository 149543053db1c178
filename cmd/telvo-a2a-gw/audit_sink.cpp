// The JSON Lines audit log: one line per audited step, appended with one write. The file stays
// open between records; before each record the path is checked, and when the file was moved or
// removed (log rotation) the path is opened again, creating a new file.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/strings.h"
#include "cmd/telvo-a2a-gw/gw.h"

namespace gwprog {

JSONLAuditSink::~JSONLAuditSink() {
  if (fd_ >= 0) ::close(fd_);
}

void JSONLAuditSink::RecordA2A(const gateway::AuditEvent& event) {
  if (path_.empty()) return;
  std::string line = gateway::AuditEventJSON(event) + "\n";
  // Is the open file still the one at the path? Asked before any lock is taken.
  struct stat at_path {};
  bool present = ::stat(path_.c_str(), &at_path) == 0;
  auto current = [&] {
    return fd_ >= 0 && present && at_path.st_dev == dev_ && at_path.st_ino == ino_;
  };
  auto write = [&] {
    // One write of a whole line to a file opened for appending: lines from many threads (and
    // processes) never interleave, so writers share the lock; only a reopen takes it alone.
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
      fmt::print(stderr, "telvo-a2a-gw: audit write {} failed: {}\n", path_,
                 n < 0 ? std::strerror(errno) : "short write");
    }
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
    fmt::print(stderr, "telvo-a2a-gw: audit open {} failed: {}\n", path_, std::strerror(errno));
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  write();
}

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
  return std::shared_ptr<gateway::AuditSink>(std::make_shared<JSONLAuditSink>(path));
}

}  // namespace gwprog
