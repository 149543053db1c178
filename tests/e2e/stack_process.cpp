#include "tests/e2e/stack_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "vrelid/http/http.h"

extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMillis(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads from `fd` until a newline or the deadline; returns the line without it.
base::Result<std::string> readLine(int fd, Clock::time_point end) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, remainingMillis(end));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(std::string("poll: ") + std::strerror(errno));
    if (n == 0) return base::Fail("vrel-stack printed no ready line in time (got: " + line + ")");
    char buf[256];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return base::Fail("vrel-stack exited before its ready line (got: " + line + ")");
    line.append(buf, static_cast<size_t>(got));
    if (size_t nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  }
}

std::string field(const std::string& line, const std::string& key) {
  for (const auto& part : base::Split(line, " ")) {
    if (part.starts_with(key + "=")) return part.substr(key.size() + 1);
  }
  return "";
}

}  // namespace

base::Result<std::unique_ptr<StackProcess>> StackProcess::Start(
    const std::vector<std::string>& extra_args, std::chrono::milliseconds timeout) {
  std::vector<std::string> args = {VREL_STACK_BIN, "--service-addr", "127.0.0.1:0",
                                   "--registry-addr", "127.0.0.1:0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return base::Fail(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);

  std::unique_ptr<StackProcess> proc(new StackProcess());
  int rc = posix_spawn(&proc->pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    proc->pid_ = -1;
    return base::Fail("start " + args[0] + ": " + std::strerror(rc));
  }
  proc->stdout_fd_ = pipe_fds[0];

  auto line = readLine(proc->stdout_fd_, Clock::now() + timeout);
  if (!line) return base::Fail(line.error());
  proc->service_url_ = field(*line, "service");
  proc->registry_url_ = field(*line, "registry");
  if (!line->starts_with("vrel-stack ") || proc->service_url_.empty() ||
      proc->registry_url_.empty()) {
    return base::Fail("unexpected ready line: " + *line);
  }
  return proc;
}

int StackProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || exited_) return status_;
  // Idle connections this process keeps to the stack would hold its workers until their
  // keep-alive wait ends; close them so the stack stops at once.
  vrelid::internal::DropIdleConnectionsForTest();
  kill(pid_, SIGTERM);
  // Wait on a process descriptor so that no polling sleep is needed.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do {
      n = poll(&p, 1, static_cast<int>(grace.count()));
    } while (n < 0 && errno == EINTR);
    close(pidfd);
    if (n == 0) kill(pid_, SIGKILL);
  }
  while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  return status_;
}

StackProcess::~StackProcess() {
  Stop();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

}  // namespace e2e
