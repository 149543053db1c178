#include "runner/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/proc_stat.h"
#include "tests/support/temp_dir.h"

namespace runner {
namespace {

using namespace std::chrono_literals;

// The log lines of a supervisor, with a wait for the n-th one.
class Log {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    };
  }
  // The first `n` lines, once there are that many (all there are after 20 s).
  std::vector<std::string> first(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return lines_.size() >= n; });
    return {lines_.begin(), lines_.begin() + static_cast<long>(std::min(n, lines_.size()))};
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

using testsupport::IsRunning;

template <class Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ServiceManagerTest, RestartsAfterEveryExitAndLogsWhy) {
  Log log;
  ServiceManager m;
  m.logf = log.sink();
  m.restart_delay = 10ms;
  ASSERT_TRUE(
      m.Start(base::Context::Background(), {{"quick", "true", ""}, {"bad", "exit 3", ""}}, "")
          .has_value());
  // Each service's first four lines; the two services interleave.
  auto of = [&](const std::string& name) {
    std::vector<std::string> mine;
    for (const auto& l : log.all()) {
      if (l.starts_with("info: service " + name + " ") && mine.size() < 4) mine.push_back(l);
    }
    return mine;
  };
  ASSERT_TRUE(eventually([&] { return of("quick").size() == 4 && of("bad").size() == 4; }));
  ASSERT_TRUE(m.Stop().has_value());
  EXPECT_EQ(of("quick"),
            (std::vector<std::string>{
                "info: service quick started", "info: service quick exited; restarting",
                "info: service quick restarted", "info: service quick exited; restarting"}));
  EXPECT_EQ(
      of("bad"),
      (std::vector<std::string>{
          "info: service bad started", "info: service bad exited: exit status 3; restarting",
          "info: service bad restarted", "info: service bad exited: exit status 3; restarting"}));
}

TEST(ServiceManagerTest, StartFailuresAreLoggedAndRetried) {
  Log log;
  ServiceManager m;
  m.logf = log.sink();
  m.restart_delay = 10ms;
  ASSERT_TRUE(
      m.Start(base::Context::Background(), {{"web", "true", ""}}, "/nonexistent-dir").has_value());
  auto lines = log.first(2);
  ASSERT_TRUE(m.Stop().has_value());
  const std::string want =
      "info: service web failed to start: start /bin/sh in /nonexistent-dir: No such file or "
      "directory";
  EXPECT_EQ(lines, (std::vector<std::string>{want, want}));
}

TEST(ServiceManagerTest, StopDuringTheRestartDelayEndsAtOnce) {
  Log log;
  ServiceManager m;
  m.logf = log.sink();
  m.restart_delay = 1h;
  ASSERT_TRUE(m.Start(base::Context::Background(), {{"once", "true", ""}}, "").has_value());
  ASSERT_EQ(log.first(2).size(), 2u);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.Stop().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(log.all(), (std::vector<std::string>{"info: service once started",
                                                 "info: service once exited; restarting"}));
}

TEST(ServiceManagerTest, StopKillsTheServiceAndWhatItStarted) {
  testsupport::TempDir dir("runner-services");
  Log log;
  ServiceManager m;
  m.logf = log.sink();
  // The shell ignores SIGTERM and leaves a background child; both must end at stop. It also
  // shows where it runs and that it inherits the environment.
  setenv("RUNNER_SERVICE_TEST", "inherited", 1);
  ASSERT_TRUE(m.Start(base::Context::Background(),
                      {{"dev",
                        "trap '' TERM; echo \"$(pwd) $RUNNER_SERVICE_TEST\" > where; "
                        "sleep 300 & echo $$ $! > pids; wait",
                        ""}},
                      dir.path())
                  .has_value());
  ASSERT_TRUE(eventually([&] { return dir.Read("pids").find(' ') != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return dir.Read("pids").ends_with("\n"); }));
  pid_t shell = 0, child = 0;
  std::istringstream(dir.Read("pids")) >> shell >> child;
  ASSERT_GT(shell, 0);
  ASSERT_GT(child, 0);
  EXPECT_EQ(dir.Read("where"), dir.path() + " inherited\n");
  EXPECT_EQ(getpgid(child), shell);

  ASSERT_TRUE(m.Stop().has_value());
  EXPECT_TRUE(eventually([&] { return !IsRunning(shell) && !IsRunning(child); }));
  // Stopping is not an exit worth reporting.
  EXPECT_EQ(log.all(), (std::vector<std::string>{"info: service dev started"}));
  unsetenv("RUNNER_SERVICE_TEST");
}

TEST(ServiceManagerTest, EmptyListStartsNothing) {
  int starts = 0;
  ServiceManager m;
  m.start_process = [&](const base::Context&, const std::string&,
                        const ServiceConfig&) -> base::Result<std::unique_ptr<ServiceProcess>> {
    ++starts;
    return base::Fail("unused");
  };
  ASSERT_TRUE(m.Start(base::Context::Background(), {}, "").has_value());
  ASSERT_TRUE(m.Stop().has_value());
  EXPECT_EQ(starts, 0);
}

TEST(ServicesPromptTest, ListsNamedServicesWithDescriptionOrCommand) {
  struct Case {
    std::string name;
    std::vector<ServiceConfig> services;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"only unusable entries", {{" ", "npm start", "web"}, {"idle", " ", " "}}, ""},
      {"description, command fallback, trimming",
       {{" web ", "npm run dev", "  the dev server  "},
        {"", "ignored", "no name"},
        {"db", " pg_ctl start ", ""},
        {"blank", "", ""}},
       "Services available:\n- web: the dev server\n- db: pg_ctl start"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatServicesPromptSection(c.services), c.want) << c.name;
  }
}

// A service that keeps ending soon after its start waits ever longer before the next start,
// up to the maximum; one that ran a while starts over with the first delay.
TEST(ServiceRestartDelayTest, GrowsForQuickFailuresAndResetsAfterAStableRun) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    seconds delay, ran, want;
  };
  const Case cases[] = {
      {seconds(1), seconds(0), seconds(2)},     {seconds(2), seconds(59), seconds(4)},
      {seconds(200), seconds(1), seconds(300)}, {seconds(300), seconds(1), seconds(300)},
      {seconds(300), seconds(60), seconds(1)},  {seconds(16), minutes(30), seconds(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextRestartDelay(c.delay, seconds(1), minutes(5), c.ran), c.want)
        << c.delay.count() << "s after a run of " << c.ran.count() << "s";
  }
}

}  // namespace
}  // namespace runner
