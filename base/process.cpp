#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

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

// A new pseudo-terminal's controlling side (close-on-exec) and the path of its terminal side.
Result<int> openPty(std::string* slave_path) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Fail("open pseudo-terminal: " + errnoText(errno));
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    int e = errno;
    close(master);
    return Fail("open pseudo-terminal: " + errnoText(e));
  }
  *slave_path = name;
  return master;
}

// The file a bare program name stands for, looked up in our PATH as posix_spawnp does; a name
// with a "/" is used as it is. nullopt when no directory of PATH holds an executable file of
// that name.
std::optional<std::string> findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env_path = getenv("PATH");
  std::string_view path = env_path != nullptr ? env_path : "/bin:/usr/bin";
  for (;;) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

// What the child of forkChild does between fork and exec; everything is prepared before the
// fork, so that the child calls only functions that are safe there.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;            // null: ours
  const char* tty;            // null: no pseudo-terminal
  int in_fd, out_fd, err_fd;  // -1: /dev/null (stdin) or shared/nulled (outputs)
  bool null_output;
  bool new_group;
  int death_signal;
  pid_t parent;
  int report_fd;  // close-on-exec; receives errno when a step fails
};

[[noreturn]] void childFail(const ChildSetup& s, int err) {
  ssize_t n = write(s.report_fd, &err, sizeof err);
  (void)n;
  _exit(127);
}

// Makes `fd` the descriptor `target` of the child, without close-on-exec.
void childMove(const ChildSetup& s, int fd, int target) {
  if (fd == target) {
    if (fcntl(fd, F_SETFD, 0) != 0) childFail(s, errno);
  } else if (dup2(fd, target) < 0) {
    childFail(s, errno);
  }
}

void childOpen(const ChildSetup& s, const char* path, int flags, int target) {
  int fd = open(path, flags);
  if (fd < 0) childFail(s, errno);
  childMove(s, fd, target);
  if (fd != target) close(fd);
}

[[noreturn]] void childExec(const ChildSetup& s) {
  if (prctl(PR_SET_PDEATHSIG, s.death_signal) != 0) childFail(s, errno);
  // The parent may have died between the fork and the line above: then nothing would send the
  // signal, and the child, adopted by another process already, goes no further.
  if (getppid() != s.parent) _exit(127);
  if (s.tty != nullptr) {
    if (setsid() < 0) childFail(s, errno);
    childOpen(s, s.tty, O_RDWR, STDIN_FILENO);
    childMove(s, STDIN_FILENO, STDOUT_FILENO);
    childMove(s, STDIN_FILENO, STDERR_FILENO);
  } else {
    if (s.new_group && setpgid(0, 0) != 0) childFail(s, errno);
    if (s.in_fd >= 0) {
      childMove(s, s.in_fd, STDIN_FILENO);
    } else {
      childOpen(s, "/dev/null", O_RDONLY, STDIN_FILENO);
    }
    if (s.out_fd >= 0) {
      childMove(s, s.out_fd, STDOUT_FILENO);
    } else if (s.null_output) {
      childOpen(s, "/dev/null", O_WRONLY, STDOUT_FILENO);
    }
    if (s.err_fd >= 0) {
      childMove(s, s.err_fd, STDERR_FILENO);
    } else if (s.null_output) {
      childOpen(s, "/dev/null", O_WRONLY, STDERR_FILENO);
    }
  }
  if (s.cwd != nullptr && chdir(s.cwd) != 0) childFail(s, errno);
  // Default handling and nothing blocked, whatever we had set up.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(s.path, s.argv, s.envp);
  childFail(s, errno);
}

// fork and exec for a child that needs a step posix_spawn cannot take (the parent-death
// signal). Returns the pid; or, when a step failed, its error text (the child is then reaped).
Result<pid_t> forkChild(ChildSetup s) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Fail("pipe: " + errnoText(errno));
  s.report_fd = report[1];
  s.parent = getpid();
  // No signal handler of ours may run in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) childExec(s);
  int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return Fail("fork: " + errnoText(fork_err));
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(errnoText(child_err));
  }
  return pid;
}

}  // namespace

int ExitCode(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

std::string ExitError::Message() const {
  if (WIFSIGNALED(wait_status)) {
    std::string name = strsignal(WTERMSIG(wait_status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status " + std::to_string(ExitCode(wait_status));
}

std::optional<Error> ExitStatusError(int wait_status) {
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return std::nullopt;
  return Error::From(ExitError{wait_status});
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    size_t n = TRY(writeSome(fd, data));
    if (n == 0) {  // a non-blocking descriptor that is full: wait until it takes more
      pollfd p{fd, POLLOUT, 0};
      (void)poll(&p, 1, -1);  // EINTR: the loop tries again
    }
    data.remove_prefix(n);
  }
  return {};
}

namespace {
std::atomic<int> default_death_signal{0};
}  // namespace

void SetDefaultParentDeathSignal(int sig) { default_death_signal.store(sig); }

Result<std::unique_ptr<Process>> Process::Start(ProcessOptions options) {
  if (options.args.empty()) return Fail("start: no program given");
  if (options.parent_death_signal == 0) options.parent_death_signal = default_death_signal.load();
  std::vector<std::string> env = buildEnv(options);
  std::vector<char*> argv = pointers(options.args);
  std::vector<char*> envp = pointers(env);

  std::unique_ptr<Process> proc(new Process());
  proc->program_ = options.args[0];
  // A program missing from PATH is said to be so, rather than reported as a file missing in the
  // directory the child was to run in.
  std::optional<std::string> program_path = findProgram(proc->program_);
  if (!program_path) {
    return Fail("start " + proc->program_ + ": executable file not found in PATH");
  }
  std::string tty;
  int master = -1;
  if (options.pty) {
    master = TRY(openPty(&tty));
    options.capture_stdout = options.capture_stderr = options.stdin_pipe = false;
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) closeFd(fd);
  };
  auto makePipe = [&](bool want, int fds[2]) { return !want || pipe2(fds, O_CLOEXEC) == 0; };
  if (!makePipe(options.stdin_pipe, in) || !makePipe(options.capture_stdout, out) ||
      !makePipe(options.capture_stderr, err)) {
    int e = errno;
    closeAll();
    return Fail("pipe: " + errnoText(e));
  }

  std::string where = options.cwd.empty() ? "" : " in " + options.cwd;
  if (options.parent_death_signal != 0) {
    ChildSetup setup{.path = program_path->c_str(),
                     .argv = argv.data(),
                     .envp = envp.data(),
                     .cwd = options.cwd.empty() ? nullptr : options.cwd.c_str(),
                     .tty = options.pty ? tty.c_str() : nullptr,
                     .in_fd = in[0],
                     .out_fd = out[1],
                     .err_fd = err[1],
                     .null_output = options.null_output,
                     .new_group = options.new_process_group,
                     .death_signal = options.parent_death_signal,
                     .parent = 0,
                     .report_fd = -1};
    auto pid = forkChild(setup);
    closeFd(&in[0]);
    closeFd(&out[1]);
    closeFd(&err[1]);
    if (!pid) {
      closeAll();
      closeFd(&master);
      return Fail("start " + proc->program_ + where + ": " + pid.error().Message());
    }
    proc->pid_ = *pid;
    proc->started(options, master, in[1], out[0], err[0]);
    return proc;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pty) {
    // Opened by the child after it became a session leader, so the terminal becomes its
    // controlling terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, tty.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
  } else if (options.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.capture_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  } else if (options.null_output && !options.pty) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  } else if (options.null_output && !options.pty) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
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
  if (options.pty) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.new_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  int rc =
      posix_spawnp(&proc->pid_, proc->program_.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  closeFd(&in[0]);
  closeFd(&out[1]);
  closeFd(&err[1]);
  if (rc != 0) {
    closeAll();
    closeFd(&master);
    proc->pid_ = -1;
    return Fail("start " + proc->program_ + where + ": " + errnoText(rc));
  }
  proc->started(options, master, in[1], out[0], err[0]);
  return proc;
}

void Process::started(const ProcessOptions& options, int master, int in_fd, int out_fd,
                      int err_fd) {
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  leads_group_ = options.pty || options.new_process_group;
  pty_ = options.pty;
  if (options.pty) {
    stdout_fd_ = master;
    stdin_fd_ = fcntl(master, F_DUPFD_CLOEXEC, 0);
    return;
  }
  stdin_fd_ = in_fd;
  stdout_fd_ = out_fd;
  stderr_fd_ = err_fd;
}

std::string Process::name() const {
  size_t slash = program_.rfind('/');
  return slash == std::string::npos ? program_ : program_.substr(slash + 1);
}

Result<void> Process::WriteStdin(std::string_view data) {
  if (stdin_fd_ < 0) return Fail("write to " + name() + ": stdin is not a pipe");
  return WriteAll(stdin_fd_, data);
}

void Process::CloseStdin() { closeFd(&stdin_fd_); }

int Process::TakeStdin() {
  int fd = stdin_fd_;
  stdin_fd_ = -1;
  return fd;
}

bool Process::hasExited() const {
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  // ECHILD: another thread has already waited for it.
  return r < 0 || info.si_pid == pid_;
}

Result<size_t> Process::ReadOutput(Stream which, const Context& ctx, std::span<char> buf,
                                   std::chrono::milliseconds linger) {
  int fd = which == Stream::kStdout ? stdout_fd_ : stderr_fd_;
  if (fd < 0) return Fail("read from " + name() + ": output not captured");
  if (buf.empty()) return size_t{0};
  std::optional<Context::TimePoint> quiet_until;
  for (;;) {
    int timeout = static_cast<int>(kSlice.count());
    if (quiet_until) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*quiet_until - Context::Clock::now());
      timeout = static_cast<int>(std::clamp<long>(left.count(), 0, kSlice.count()));
    }
    // The exit descriptor wakes us when the child ends; once it has, it stays readable and is
    // left out so the wait does not spin.
    pollfd p[2] = {{fd, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    nfds_t count = pidfd_ >= 0 && !quiet_until ? 2 : 1;
    int n = poll(p, count, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("poll: " + errnoText(errno));
    if (p[0].revents != 0) {
      ssize_t got = read(fd, buf.data(), buf.size());
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return size_t{0};
      if (errno == EINTR || errno == EAGAIN) continue;
      // A terminal whose other side no process holds any more reports EIO: the end.
      if (errno == EIO && pty_) return size_t{0};
      return Fail("read from " + name() + ": " + errnoText(errno));
    }
    // Once the reader's context has ended, a quiet output ends at once.
    if (ctx.Done()) return size_t{0};
    if (!quiet_until && hasExited()) quiet_until = Context::Clock::now() + linger;
    if (quiet_until && Context::Clock::now() >= *quiet_until) return size_t{0};
  }
}

void Process::Signal(int sig) {
  if (pid_ <= 0) return;
  if (leads_group_) {
    kill(-pid_, sig);
  } else if (pidfd_ >= 0) {
    // Bound to this very process: a pid reused after the wait is never hit.
    syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
  } else if (!exited_) {
    kill(pid_, sig);
  }
}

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
  // The process descriptor becomes readable when the child ends: no polling sleep needed.
  while (!reap(false)) {
    if (auto live = ctx.Err(); !live) {
      return Fail(Errorf("wait for {}: {}", name(), live.error()));
    }
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      (void)poll(&p, 1, sliceMillis(ctx));  // EINTR or timeout: the loop checks again
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return status_;
}

int Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || reap(false)) return status_;
  Signal(SIGTERM);
  auto waited = Wait(Context::Background().WithTimeout(grace));
  if (!waited) {
    Signal(SIGKILL);
    reap(true);
  }
  return status_;
}

Process::~Process() {
  Stop();
  closeFd(&pidfd_);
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
