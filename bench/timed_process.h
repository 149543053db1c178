// Runs one program as a user would, for the whole-command benchmarks: its wall time and its
// peak memory.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

struct TimedRun {
  double ms = 0;
  double max_rss_mb = 0;
  std::string error;  // empty when the program ran and exited 0
};

// Runs argv (argv[0] a path) in `cwd` with the environment `env` ("NAME=value" each), its
// standard input /dev/null and its output to the file `log`, which a failure quotes.
inline TimedRun RunTimed(const std::vector<std::string>& argv, const std::string& cwd,
                         std::vector<std::string> env, const std::string& log) {
  TimedRun out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> args = argv;
  std::vector<char*> av, ev;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = 0;
  auto start = std::chrono::steady_clock::now();
  int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    out.error = "spawn " + argv[0] + ": " + std::strerror(rc);
    return out;
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  out.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  out.max_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    out.error = cmd + "failed (status " + std::to_string(status) + "):\n" + text.str();
  }
  return out;
}

}  // namespace bench
