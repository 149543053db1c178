#include "base/kill_point.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>

namespace base {

namespace {

// The step to stop at, read once; 0 when none is asked for.
long killStep() {
  static const long step = [] {
    const char* v = std::getenv(std::string(kKillAtStepEnv).c_str());
    if (v == nullptr) return 0L;
    std::string_view s(v);
    long n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size() || n <= 0) return 0L;
    return n;
  }();
  return step;
}

// Steps whose name holds this text are not counted; empty when none is given.
const std::string& uncounted() {
  static const std::string text = [] {
    const char* v = std::getenv(std::string(kKillStepsUncountedEnv).c_str());
    return std::string(v == nullptr ? "" : v);
  }();
  return text;
}

}  // namespace

void KillPoint(std::string_view what) {
  const long step = killStep();
  if (step == 0) return;
  if (!uncounted().empty() && what.find(uncounted()) != std::string_view::npos) return;
  static std::atomic<long> reached{0};
  if (reached.fetch_add(1) + 1 != step) return;
  std::string line = "killed at step " + std::to_string(step) + ": " + std::string(what) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::kill(::getpid(), SIGKILL);
  // SIGKILL cannot be caught; nothing after it runs.
  ::_exit(137);
}

}  // namespace base
