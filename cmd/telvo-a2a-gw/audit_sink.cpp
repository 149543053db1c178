// The JSON Lines audit log: one line per audited step, appended. The file is opened for each
// record, so it may be moved or removed while the gateway runs.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/strings.h"
#include "cmd/telvo-a2a-gw/gw.h"

namespace gwprog {

void JSONLAuditSink::RecordA2A(const gateway::AuditEvent& event) {
  if (path_.empty()) return;
  std::string line = gateway::AuditEventJSON(event) + "\n";
  std::lock_guard lock(mu_);
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    fmt::print(stderr, "telvo-a2a-gw: audit open {} failed: {}\n", path_, std::strerror(errno));
    return;
  }
  ssize_t n = ::write(fd, line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    fmt::print(stderr, "telvo-a2a-gw: audit write {} failed: {}\n", path_,
               n < 0 ? std::strerror(errno) : "short write");
  }
  ::close(fd);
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
