#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace base {

namespace {

// Poll in slices so that a canceled context is noticed without a wake-up descriptor.
constexpr std::chrono::milliseconds kSlice{100};

int sliceMillis(const Context& ctx) {
  auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kSlice);
  if (auto left = ctx.Remaining(); left && *left < slice) slice = *left;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
}

std::string errnoText(int err) { return std::strerror(err); }

void closeFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

std::string envKey(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> buildEnv(const ProcessOptions& o) {
  std::vector<std::string> env;
  if (o.inherit_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& entry : o.env) {
    std::string key = envKey(entry);
    std::erase_if(env, [&](const std::string& e) { return envKey(e) == key; });
    if (entry.find('=') != std::string::npos) env.push_back(entry);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads what is available from `fd` into `out`; false at end of file.
Result<bool> readSome(int fd, std::string* out) {
  char buf[4096];
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // A pseudo-terminal reports the end of its other side as EIO.
    if (got < 0 && errno == EIO) return false;
    if (got < 0) return Fail("read: " + errnoText(errno));
    if (got == 0) return false;
    out->append(buf, static_cast<size_t>(got));
    return true;
  }
}

// Writes what the pipe takes; a child that closed its stdin is an error ("broken pipe") rather
// than a SIGPIPE that would end this process.
Result<size_t> writeSome(int fd, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n;
  do {
    n = write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  int err = errno;
  if (n < 0 && err == EPIPE) {
    timespec now{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return size_t{0};
  if (n < 0) return Fail("write: " + errnoText(err));
  return static_cast<size_t>(n);
}

}  // namespace

int ExitCode(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

namespace {

// Opens a pseudo-terminal: the controller side, and the path of the terminal side.
Result<std::pair<int, std::string>> openTerminal() {
  int controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller < 0) return Fail("open pseudo-terminal: " + errnoText(errno));
  char name[128];
  if (grantpt(controller) != 0 || unlockpt(controller) != 0 ||
      ptsname_r(controller, name, sizeof name) != 0) {
    int e = errno;
    close(controller);
    return Fail("open pseudo-terminal: " + errnoText(e));
  }
  return std::pair<int, std::string>{controller, name};
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(ProcessOptions options) {
  if (options.args.empty()) return Fail("start: no program given");
  std::vector<std::string> env = buildEnv(options);
  std::vector<char*> argv = pointers(options.args);
  std::vector<char*> envp = pointers(env);

  std::unique_ptr<Process> proc(new Process());
  proc->program_ = options.args[0];
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // The pseudo-terminal: our side, and a descriptor of the terminal side held until the child
  // has opened its own, so that the end of the child's output is not seen before it starts.
  int controller = -1, terminal = -1;
  std::string terminal_path;
  auto closeAll = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &controller, &terminal})
      closeFd(fd);
  };
  if (options.pty) {
    options.stdin_pipe = options.capture_stdout = options.capture_stderr = false;
    auto [fd, path] = TRY(openTerminal());
    controller = fd;
    terminal_path = std::move(path);
    terminal = open(terminal_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
      int e = errno;
      closeAll();
      return Fail("open " + terminal_path + ": " + errnoText(e));
    }
  }
  auto makePipe = [&](bool want, int fds[2]) { return !want || pipe2(fds, O_CLOEXEC) == 0; };
  if (!makePipe(options.stdin_pipe, in) || !makePipe(options.capture_stdout, out) ||
      !makePipe(options.capture_stderr, err)) {
    int e = errno;
    closeAll();
    return Fail("pipe: " + errnoText(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pty) {
    // Opened after the new session starts, the terminal becomes the controlling one.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal_path.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
  } else if (options.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.capture_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (options.capture_stderr) posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }
  // The child starts with default signal handling and nothing blocked, whatever we set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.pty) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  int rc =
      posix_spawnp(&proc->pid_, proc->program_.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  closeFd(&in[0]);
  closeFd(&out[1]);
  closeFd(&err[1]);
  closeFd(&terminal);  // the child has its own by now
  if (rc != 0) {
    closeAll();
    proc->pid_ = -1;
    std::string where = options.cwd.empty() ? "" : " in " + options.cwd;
    return Fail("start " + proc->program_ + where + ": " + errnoText(rc));
  }
  if (options.pty) {
    // One descriptor reads the terminal, a second writes to it, so that closing stdin leaves
    // the output readable.
    proc->stdout_fd_ = controller;
    proc->stdin_fd_ = fcntl(controller, F_DUPFD_CLOEXEC, 0);
    if (proc->stdin_fd_ < 0) return Fail("dup: " + errnoText(errno));
    return proc;
  }
  proc->stdin_fd_ = in[1];
  proc->stdout_fd_ = out[0];
  proc->stderr_fd_ = err[0];
  return proc;
}

std::string Process::name() const {
  size_t slash = program_.rfind('/');
  return slash == std::string::npos ? program_ : program_.substr(slash + 1);
}

Result<void> Process::WriteStdin(std::string_view data) {
  if (stdin_fd_ < 0) return Fail("write to " + name() + ": stdin is not a pipe");
  while (!data.empty()) {
    size_t n = TRY(writeSome(stdin_fd_, data));
    if (n == 0) {  // a non-blocking pipe that is full: wait until it takes more
      pollfd p{stdin_fd_, POLLOUT, 0};
      (void)poll(&p, 1, -1);  // EINTR: the loop tries again
    }
    data.remove_prefix(n);
  }
  return {};
}

void Process::CloseStdin() { closeFd(&stdin_fd_); }

Result<void> Process::waitReadable(const Context& ctx, int fd) {
  for (;;) {
    TRY(ctx.Err());
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, sliceMillis(ctx));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("poll: " + errnoText(errno));
    if (n > 0) return {};
  }
}

Result<std::string> Process::ReadLine(const Context& ctx) {
  if (stdout_fd_ < 0 && !stdout_eof_) return Fail("read from " + name() + ": stdout not captured");
  for (;;) {
    if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (pending_.size() > kMaxLineBytes) {
      return Fail(name() + " printed a line longer than " + std::to_string(kMaxLineBytes) +
                  " bytes");
    }
    if (stdout_eof_) return Fail(name() + " ended its output (got: " + pending_ + ")");
    if (auto r = waitReadable(ctx, stdout_fd_); !r) {
      return Fail(Errorf("read from {} (got: {}): {}", name(), pending_, r.error()));
    }
    if (!TRY(readSome(stdout_fd_, &pending_))) {
      stdout_eof_ = true;
      closeFd(&stdout_fd_);
    }
  }
}

Result<std::string> Process::WaitForLine(const Context& ctx, std::string_view prefix) {
  for (;;) {
    std::string line = TRY(ReadLine(ctx));
    if (line.starts_with(prefix)) return line;
  }
}

Result<Process::Output> Process::ReadAll(const Context& ctx, std::string_view input) {
  if (!input.empty() && stdin_fd_ < 0) return Fail("write to " + name() + ": stdin is not a pipe");
  if (input.empty()) CloseStdin();
  // Input and output move together, so a child that answers before it has read everything
  // cannot block on a full pipe while we block on writing.
  if (stdin_fd_ >= 0) fcntl(stdin_fd_, F_SETFL, fcntl(stdin_fd_, F_GETFL) | O_NONBLOCK);
  Output o;
  o.out = std::move(pending_);
  pending_.clear();
  if (stdout_eof_) closeFd(&stdout_fd_);
  while (stdout_fd_ >= 0 || stderr_fd_ >= 0 || stdin_fd_ >= 0) {
    TRY(ctx.Err());
    pollfd p[3] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}, {stdin_fd_, POLLOUT, 0}};
    int n = poll(p, 3, sliceMillis(ctx));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("poll: " + errnoText(errno));
    if (p[0].revents != 0 && !TRY(readSome(stdout_fd_, &o.out))) closeFd(&stdout_fd_);
    if (p[1].revents != 0 && !TRY(readSome(stderr_fd_, &o.err))) closeFd(&stderr_fd_);
    if (p[2].revents != 0) {
      auto wrote = writeSome(stdin_fd_, input);
      // A child that stops reading its input early is not an error of ours: its exit says more.
      if (!wrote) input = {};
      if (wrote) input.remove_prefix(*wrote);
      if (input.empty()) CloseStdin();
    }
  }
  stdout_eof_ = true;
  o.status = TRY(Wait(ctx));
  return o;
}

bool Process::reap(bool block) {
  if (exited_) return true;
  for (;;) {
    pid_t r = waitpid(pid_, &status_, block ? 0 : WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      exited_ = true;
      return true;
    }
    return false;
  }
}

Result<int> Process::Wait(const Context& ctx) {
  if (pid_ <= 0) return Fail("wait: no process");
  // A process descriptor becomes readable when the child ends: no polling sleep needed.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  while (!reap(false)) {
    if (auto live = ctx.Err(); !live) {
      if (pidfd >= 0) close(pidfd);
      return Fail(Errorf("wait for {}: {}", name(), live.error()));
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)poll(&p, 1, sliceMillis(ctx));  // EINTR or timeout: the loop checks again
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return status_;
}

int Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || reap(false)) return status_;
  kill(pid_, SIGTERM);
  auto waited = Wait(Context::Background().WithTimeout(grace));
  if (!waited) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  return status_;
}

Process::~Process() {
  Stop();
  closeFd(&stdin_fd_);
  closeFd(&stdout_fd_);
  closeFd(&stderr_fd_);
}

Result<Process::Output> RunProcess(const Context& ctx, ProcessOptions options,
                                   std::string_view input) {
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.stdin_pipe = !input.empty();
  auto proc = TRY(Process::Start(std::move(options)));
  auto out = proc->ReadAll(ctx, input);
  if (!out) proc->Stop(std::chrono::seconds(1));
  return out;
}

}  // namespace base
