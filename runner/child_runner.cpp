#include "runner/child_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "base/process.h"
#include "base/strings.h"

namespace runner {

namespace {

using base::Process;
using namespace std::chrono_literals;

// How long output may stay quiet after the program exited before the runner stops waiting for
// it, and the most the runner reads after the program's group was ended: a descendant that
// escaped the group and keeps the output open (a dev server, a watcher) cannot hold the run.
constexpr std::chrono::milliseconds kOutputLinger{1000};

// How long what is left of the program's group has to end after SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds kGroupGrace{2000};

// The program ends with the thread that waits for it, even when this process is killed outright
// and has no chance to stop it: an agent left running on its own would work beside the next
// runner started in the same directory.
constexpr int kAgentDiesWithUs = SIGKILL;

// Every process of one run carries this variable (unless it clears its environment), so that
// what left the program's group can still be found and named.
constexpr std::string_view kRunMarkVariable = "VREL_AGENT_RUN";

// Kills the program's process group as soon as the run's context ends (canceled or past its
// deadline); stopped when the run is over.
class GroupKiller {
 public:
  GroupKiller(const base::Context& ctx, Process* proc) {
    auto [watch, stop] = ctx.WithCancel();
    stop_ = std::move(stop);
    thread_ = std::jthread([ctx, watch, proc] {
      // Ends on the run's end (cancel or deadline, inherited) or on our own stop.
      (void)watch.SleepFor(std::chrono::hours(24 * 365));
      if (ctx.Done()) proc->Signal(SIGKILL);
    });
  }
  ~GroupKiller() {
    stop_();
    thread_.join();
  }
  GroupKiller(const GroupKiller&) = delete;
  GroupKiller& operator=(const GroupKiller&) = delete;

 private:
  std::function<void()> stop_;
  std::jthread thread_;
};

// A small watcher process that kills the program's whole group when this process dies without
// ending the run (killed outright): the program itself gets its parent-death signal, but what
// it started would otherwise run on. The watcher waits on a pipe whose only writer is us: a
// byte means the run ended in order, the end of file that we are gone.
class GroupGuard {
 public:
  explicit GroupGuard(pid_t group) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    // No signal reaches the watcher (a terminal's Ctrl-C goes to our whole group): it only
    // reads its pipe, and SIGKILL still ends it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) watch(fds[0], null_fd, group);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(fds[0]);
    if (null_fd >= 0) close(null_fd);
    if (pid < 0) {
      close(fds[1]);
      return;
    }
    pid_ = pid;
    fd_ = fds[1];
  }
  ~GroupGuard() {
    if (fd_ >= 0) {
      ssize_t n;
      do {
        n = write(fd_, "x", 1);
      } while (n < 0 && errno == EINTR);
      close(fd_);
    }
    if (pid_ > 0) {
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;

 private:
  // Runs in the forked child: only calls that are safe after a fork of a threaded process.
  [[noreturn]] static void watch(int fd, int null_fd, pid_t group) {
    // Holds none of our descriptors (pipes of other children, the terminal).
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    if (fd != 3) {
      dup2(fd, 3);
    }
    close_range(4, ~0U, 0);
    char c;
    ssize_t n;
    do {
      n = read(3, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 0) kill(-group, SIGKILL);
    _exit(0);
  }

  pid_t pid_ = -1;
  int fd_ = -1;
};

std::string readSmallFile(const std::string& path);

// The state ("R", "S", "Z", ...) and process group of a process, from /proc/<pid>/stat
// ("pid (comm) state ppid pgrp ..."; comm may hold anything but ends at the last ")").
struct ProcStat {
  std::string comm;
  char state = 0;
  int pgrp = 0;
};
std::optional<ProcStat> procStat(std::string_view pid) {
  std::string stat = readSmallFile(fmt::format("/proc/{}/stat", pid));
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  ProcStat st;
  st.comm = stat.substr(open + 1, close - open - 1);
  int ppid = 0;
  if (sscanf(stat.c_str() + close + 1, " %c %d %d", &st.state, &ppid, &st.pgrp) != 3) return {};
  return st;
}

// Calls `f` with the pid (as text) of every process listed in /proc.
template <typename F>
void eachProcess(F f) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* d = readdir(proc)) {
    std::string_view name = d->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    f(name);
  }
  closedir(proc);
}

// Whether a process of `group` still runs. Zombies do not count: whoever adopted them collects
// them, and some adopters (a container's first process) never do.
bool groupAlive(pid_t group) {
  if (kill(-group, 0) != 0 && errno != EPERM) return false;
  bool alive = false;
  eachProcess([&](std::string_view pid) {
    if (alive) return;
    auto st = procStat(pid);
    alive = st && st->pgrp == group && st->state != 'Z';
  });
  return alive;
}

bool waitGroupGone(pid_t group, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (groupAlive(group)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Ends whatever is left of the program's process group: SIGTERM, then SIGKILL for what is still
// there after the grace period.
void endGroup(Process* proc) {
  pid_t group = proc->Pid();
  if (group <= 0 || !groupAlive(group)) return;
  proc->Signal(SIGTERM);
  if (waitGroupGone(group, kGroupGrace)) return;
  proc->Signal(SIGKILL);
  (void)waitGroupGone(group, kGroupGrace);
}

std::string newRunMark() {
  std::random_device rd;
  return fmt::format("{}-{:08x}{:08x}", getpid(), rd(), rd());
}

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (out.size() > (1u << 20)) break;
  }
  return out;
}

// The processes (other than those of `group`) whose environment holds `entry`, as
// "<pid> (<name>)"; at most `limit` of them named, and the count of all.
std::pair<std::vector<std::string>, size_t> findMarked(const std::string& entry, pid_t group,
                                                       size_t limit) {
  std::vector<std::string> named;
  size_t count = 0;
  eachProcess([&](std::string_view pid) {
    std::string env = readSmallFile(fmt::format("/proc/{}/environ", pid));
    bool marked = false;
    for (size_t at = 0; at < env.size() && !marked;) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      marked = std::string_view(env).substr(at, end - at) == entry;
      at = end + 1;
    }
    if (!marked) return;
    auto st = procStat(pid);
    if (!st || st->state == 'Z' || st->pgrp == group) return;
    ++count;
    if (named.size() < limit) named.push_back(fmt::format("{} ({})", pid, st->comm));
  });
  return {named, count};
}

// Says which processes of this run escaped its group and are still running.
void nameEscaped(const std::string& mark, pid_t group, const CommandOutputSinks& sinks) {
  if (!sinks.notice) return;
  constexpr size_t kNamed = 10;
  auto [named, count] = findMarked(std::string(kRunMarkVariable) + "=" + mark, group, kNamed);
  if (count == 0) return;
  std::string list = base::Join(named, ", ");
  if (count > named.size()) list += fmt::format(" and {} more", count - named.size());
  sinks.notice(fmt::format("the agent left {} process{} running outside its process group: {}",
                           count, count == 1 ? "" : "es", list));
}

// Lets the reading of the output go on for a bounded time after the program ended: once the
// program has exited and its group has been ended, readers get `kOutputLinger` to reach the end
// of their streams, then reading stops whatever is still being written.
class RunEnd {
 public:
  explicit RunEnd(const base::Context& ctx) : RunEnd(ctx.WithCancel()) {}
  const base::Context& ReadCtx() const { return read_ctx_; }
  void ReaderDone() {
    std::lock_guard lock(mu_);
    ++readers_done_;
    cv_.notify_all();
  }
  // Called once the program's group has been ended.
  void Linger(int readers) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kOutputLinger, [&] { return readers_done_ >= readers; });
    lock.unlock();
    stop_();
  }

 private:
  explicit RunEnd(std::pair<base::Context, std::function<void()>> cancellable)
      : read_ctx_(std::move(cancellable.first)), stop_(std::move(cancellable.second)) {}

  base::Context read_ctx_;
  std::function<void()> stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_done_ = 0;
};

// What is still read after a stop request or the end of the run's linger: what the program
// had printed by then, not what it goes on printing.
constexpr size_t kReadAfterStop = 64 * 1024;

ReadFunc outputOf(Process* proc, Process::Stream which, const base::Context& read_ctx) {
  auto after_stop = std::make_shared<size_t>(0);
  return [proc, which, read_ctx, after_stop](std::span<char> buf) -> base::Result<size_t> {
    // A stop request, or the end of the run's linger, ends reading at the first quiet moment
    // (see ReadOutput), and soon even while the output keeps coming.
    if (read_ctx.Done() && *after_stop >= kReadAfterStop) return size_t{0};
    size_t n = TRY(proc->ReadOutput(which, read_ctx, buf, kOutputLinger));
    if (read_ctx.Done()) *after_stop += n;
    return n;
  };
}

ScanOptions scanOptions(bool json_guard, size_t collect, const LineFunc& notice,
                        std::string_view stream) {
  ScanOptions o{.json_guard = json_guard, .collect_limit = collect};
  if (notice) {
    o.on_cut = [notice, stream = std::string(stream)](std::string_view what) {
      notice(fmt::format("{}: {}", stream, what));
    };
  }
  return o;
}

// The program's input handed to `stdin_ready` while the prompt is still being written: what is
// written through it (and its closing) waits until the prompt is through, so that nothing
// lands in the middle of the prompt.
class AfterPromptWriter : public InputWriter {
 public:
  explicit AfterPromptWriter(int fd) : inner_(fd) {}
  void PromptDone() {
    std::lock_guard lock(mu_);
    prompt_done_ = true;
    cv_.notify_all();
  }
  base::Result<void> Write(std::string_view data) override {
    waitForPrompt();
    return inner_.Write(data);
  }
  base::Result<void> Close() override {
    waitForPrompt();
    return inner_.Close();
  }

 private:
  void waitForPrompt() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return prompt_done_; });
  }
  FdInputWriter inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool prompt_done_ = false;
};

// Writes the prompt while the output is being read, so that a program that prints much before
// it reads its input cannot block on a full pipe while we block on writing. Gives up when
// `read_ctx` ends. Returns the write error, if any.
base::Result<void> writePrompt(int fd, std::string_view data, const base::Context& read_ctx) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  while (!data.empty()) {
    if (read_ctx.Done()) return base::Fail("write: the run ended before the prompt was read");
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) return base::Fail(fmt::format("poll: {}", strerror(errno)));
    if (n <= 0) continue;
    // A pipe that polls writable takes this much without blocking.
    std::string_view piece = data.substr(0, PIPE_BUF);
    TRY(base::WriteAll(fd, piece));
    data.remove_prefix(piece.size());
  }
  return {};
}

// The program has exited (or been killed): reap it, end its group, then give the readers their
// linger. Returns the wait status.
int finishProgram(Process* proc, RunEnd* end, int readers) {
  int status = proc->Wait(base::Context::Background()).value_or(-1);
  endGroup(proc);
  end->Linger(readers);
  return status;
}

// Whether `program` names a file this process could start: a name with a "/" as it is, else the
// first executable regular file of that name on PATH, as the start looks it up.
bool programStartable(const std::string& program) {
  auto runnable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) return runnable(program);
  const char* env_path = std::getenv("PATH");
  std::string_view path = env_path != nullptr ? env_path : "/bin:/usr/bin";
  for (;;) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (runnable(dir.empty() ? program : std::string(dir) + "/" + program)) return true;
    if (colon == std::string_view::npos) return false;
    path.remove_prefix(colon + 1);
  }
}

// Starts the agent program; a program that is missing or cannot be executed is
// ErrAgentNotStartable, any other failure (out of processes or descriptors) is as it came.
base::Result<std::unique_ptr<Process>> startAgent(base::ProcessOptions options) {
  std::string program = options.args.empty() ? std::string() : options.args[0];
  auto proc = Process::Start(std::move(options));
  if (proc) return proc;
  if (!programStartable(program)) {
    return base::Fail(base::Error::Wrap(proc.error().Message(), ErrAgentNotStartable()));
  }
  return base::Fail(proc.error());
}

base::ProcessOptions agentOptions(const std::string& dir, const std::vector<std::string>& argv,
                                  const std::string& mark) {
  base::ProcessOptions o;
  o.args = argv;
  o.cwd = dir;
  o.env = {fmt::format("{}={}", kRunMarkVariable, mark)};
  o.parent_death_signal = kAgentDiesWithUs;
  return o;
}

base::Result<void> runPTY(const base::Context& ctx, const std::string& dir,
                          const std::vector<std::string>& argv, const LineFunc& on_line,
                          const CommandOutputSinks& sinks) {
  std::string mark = newRunMark();
  base::ProcessOptions options = agentOptions(dir, argv, mark);
  options.pty = true;
  auto proc = TRY(startAgent(std::move(options)));
  GroupGuard guard(proc->Pid());
  GroupKiller killer(ctx, proc.get());
  RunEnd end(ctx);
  if (sinks.stdin_ready) {
    sinks.stdin_ready(std::make_shared<FdInputWriter>(proc->TakeStdin()));
  }
  int status = -1;
  std::jthread waiter([&] { status = finishProgram(proc.get(), &end, 1); });
  auto scanned =
      ScanCommandPipe(outputOf(proc.get(), Process::Stream::kStdout, end.ReadCtx()), on_line,
                      sinks.pty_partial, scanOptions(true, 0, sinks.notice, "provider output"));
  end.ReaderDone();
  waiter.join();
  nameEscaped(mark, proc->Pid(), sinks);
  TRY(ctx.Err());
  if (!scanned) return base::Fail(scanned.error());
  if (auto err = base::ExitStatusError(status)) return base::Fail(*err);
  return {};
}

base::Result<void> runPipes(const base::Context& ctx, const std::string& dir,
                            const std::vector<std::string>& argv, const LineFunc& on_line,
                            const CommandOutputSinks& sinks) {
  std::string mark = newRunMark();
  base::ProcessOptions options = agentOptions(dir, argv, mark);
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.stdin_pipe = sinks.stdin_ready || !sinks.stdin_text.empty();
  options.new_process_group = true;
  auto proc = TRY(startAgent(std::move(options)));
  GroupGuard guard(proc->Pid());
  GroupKiller killer(ctx, proc.get());
  RunEnd end(ctx);

  int status = -1;
  std::jthread waiter([&] { status = finishProgram(proc.get(), &end, 2); });

  std::optional<base::Result<std::string>> stderr_result;
  std::jthread stderr_task([&] {
    stderr_result =
        ScanCommandPipe(outputOf(proc.get(), Process::Stream::kStderr, end.ReadCtx()),
                        sinks.stderr_line, sinks.stderr_partial,
                        scanOptions(false, kMaxCollectedBytes, sinks.notice, "provider stderr"));
    end.ReaderDone();
  });

  base::Result<void> wrote;
  std::jthread stdin_task;
  if (!sinks.stdin_text.empty()) {
    int fd = proc->TakeStdin();
    std::shared_ptr<AfterPromptWriter> input;
    if (sinks.stdin_ready) {
      input = std::make_shared<AfterPromptWriter>(fd);
      sinks.stdin_ready(input);
    }
    // The writer ends by the end of the run's linger at the latest.
    stdin_task = std::jthread([&, fd, input] {
      wrote = writePrompt(fd, sinks.stdin_text, end.ReadCtx());
      if (input) {
        input->PromptDone();
      } else {
        close(fd);
      }
    });
  } else if (sinks.stdin_ready) {
    sinks.stdin_ready(std::make_shared<FdInputWriter>(proc->TakeStdin()));
  }

  auto scanned =
      ScanCommandPipe(outputOf(proc.get(), Process::Stream::kStdout, end.ReadCtx()), on_line,
                      sinks.stdout_partial, scanOptions(true, 0, sinks.notice, "provider stdout"));
  end.ReaderDone();
  stderr_task.join();
  waiter.join();
  if (stdin_task.joinable()) stdin_task.join();
  nameEscaped(mark, proc->Pid(), sinks);
  TRY(ctx.Err());
  if (!scanned) return base::Fail(scanned.error());
  if (!*stderr_result) return base::Fail(stderr_result->error());
  auto exit = base::ExitStatusError(status);
  if (!exit) {
    // A program that ended well without taking its whole prompt did not get its task.
    if (!wrote) return base::Fail(base::Errorf("write prompt: {}", wrote.error()));
    return {};
  }
  std::string_view err_text = base::TrimSpace(**stderr_result);
  if (err_text.empty()) return base::Fail(*exit);
  return base::Fail(base::Errorf("{}: {}", *exit, err_text));
}

}  // namespace

const base::Error& ErrAgentNotStartable() {
  static const base::Error e = base::Error::New("the agent program cannot be started");
  return e;
}

base::Result<void> RealCommandRunner(const base::Context& ctx, const std::string& dir,
                                     const std::vector<std::string>& argv, const LineFunc& on_line,
                                     const CommandOutputSinks* extras) {
  if (argv.empty()) return base::Fail("empty command");
  static const CommandOutputSinks kNone;
  const CommandOutputSinks& sinks = extras != nullptr ? *extras : kNone;
  if (sinks.use_pty) return runPTY(ctx, dir, argv, on_line, sinks);
  return runPipes(ctx, dir, argv, on_line, sinks);
}

}  // namespace runner
