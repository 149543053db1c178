/*
 * RunCommand starts a child with its output and error streams on two pipes, polls both until each
 * reaches end of file, and only then reaps the child and turns its status into a result or an
 * error. Between polls it looks at the context and kills the child once that is done.
 */
#include "base/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

extern char** environ;

namespace base {

namespace {
constexpr size_t kMaxCapture = 16 * 1024 * 1024;
}

Result<CommandOutput> RunCommand(const Context& ctx, const std::vector<std::string>& args,
                                 bool allow_failure, const std::vector<std::string>& unset_env,
                                 const std::vector<std::string>& set_env) {
  if (args.empty()) return base::Fail("no program to run");
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0)
    return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 lose the close-on-exec flag, so they survive into the program while
  // the original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<std::string> argv_strings = args;
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The program blocks SIGINT/SIGTERM in its own threads (a watcher takes them); the child
  // starts with the default mask so that it can be interrupted like any program.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const std::string& u : unset_env) drop = drop || name == u;
    for (const std::string& set : set_env) drop = drop || set.substr(0, set.find('=')) == name;
    if (!drop) envp.push_back(*e);
  }
  // envp points into these copies, so they must stay unchanged until the spawn. A name in both
  // unset_env and set_env ends up set, because these entries skip the filter above.
  std::vector<std::string> set_strings = set_env;
  for (auto& s : set_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held its write ends, the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return base::Fail(fmt::format("exec: \"{}\": {}", args[0], std::strerror(rc)));
  }
  CommandOutput result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    if (ctx.Done() && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // The 100 ms limit brings the loop back to the context check even when the child prints
    // nothing.
    int r = poll(fds, 2, 100);
    if (r < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[8192];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      std::string& dst = i == 0 ? result.out : result.err;
      // Past the cap, bytes are still read but dropped, so the child does not block on a full
      // pipe. The size is tested before the append, so a result can pass the cap by less than one
      // buffer.
      if (dst.size() < kMaxCapture) dst.append(buf, static_cast<size_t>(n));
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Comes after waitpid, so a killed child is reaped before the early return.
  if (killed) TRY(ctx.Err());
  // A child ended by SIGKILL (9) gives 128 + 9 = 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (result.exit_code != 0 && !allow_failure) {
    std::string err(base::TrimSpace(result.err));
    std::string text = fmt::format("{}: exit status {}", base::Join(args, " "), result.exit_code);
    if (!err.empty()) text += ": " + err;
    return base::Fail(text);
  }
  return result;
}

}  // namespace base
