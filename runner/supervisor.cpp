#include "runner/supervisor.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>

#include "base/process.h"
#include "base/strings.h"

namespace runner {

namespace {

constexpr std::chrono::seconds kDefaultRestartDelay{1};

class ExecServiceProcess : public ServiceProcess {
 public:
  ExecServiceProcess(const base::Context& ctx, std::unique_ptr<base::Process> proc)
      : proc_(std::move(proc)) {
    auto [watch, done] = ctx.WithCancel();
    done_ = std::move(done);
    base::Process* p = proc_.get();
    watcher_ = std::jthread([ctx, watch, p] {
      // Ends when the process was waited for (done_) or when the supervisor stops.
      (void)watch.SleepFor(std::chrono::hours(24 * 365));
      if (ctx.Done()) p->Signal(SIGKILL);
    });
  }
  ~ExecServiceProcess() override {
    done_();
    watcher_.join();
  }

  base::Result<void> Wait() override {
    auto status = proc_->Wait(base::Context::Background());
    done_();
    if (!status) return base::Fail(status.error());
    if (auto err = base::ExitStatusError(*status)) return base::Fail(*err);
    return {};
  }

 private:
  std::unique_ptr<base::Process> proc_;
  std::function<void()> done_;
  std::jthread watcher_;
};

}  // namespace

base::Result<std::unique_ptr<ServiceProcess>> StartServiceProcess(const base::Context& ctx,
                                                                  const std::string& dir,
                                                                  const ServiceConfig& service) {
  base::ProcessOptions options{.args = {"/bin/sh", "-lc", service.command},
                               .cwd = dir,
                               .capture_stdout = false,
                               .null_output = true,
                               .new_process_group = true};
  auto proc = TRY(base::Process::Start(std::move(options)));
  return std::make_unique<ExecServiceProcess>(ctx, std::move(proc));
}

ServiceManager::~ServiceManager() { (void)Stop(); }

base::Result<void> ServiceManager::Start(const base::Context& ctx,
                                         const std::vector<ServiceConfig>& services,
                                         const std::string& dir) {
  if (services.empty()) return {};
  if (!start_process) start_process = StartServiceProcess;
  if (restart_delay <= std::chrono::nanoseconds::zero()) restart_delay = kDefaultRestartDelay;
  if (max_restart_delay <= std::chrono::nanoseconds::zero())
    max_restart_delay = std::chrono::minutes(5);
  max_restart_delay = std::max(max_restart_delay, restart_delay);
  if (!logf) logf = [](std::string_view) {};
  auto [child, cancel] = ctx.WithCancel();
  cancel_ = std::move(cancel);
  for (const ServiceConfig& service : services) {
    tasks_.emplace_back([this, child = child, service, dir] { supervise(child, service, dir); });
  }
  return {};
}

base::Result<void> ServiceManager::Stop() {
  if (cancel_) cancel_();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
  return {};
}

void ServiceManager::supervise(const base::Context& ctx, const ServiceConfig& service,
                               const std::string& dir) {
  bool started_before = false;
  std::chrono::nanoseconds delay = restart_delay;
  // A service that keeps failing is restarted ever more slowly, not every second forever.
  auto pause = [&](std::chrono::nanoseconds ran) {
    bool slept = static_cast<bool>(ctx.SleepFor(delay));
    delay = NextRestartDelay(delay, restart_delay, max_restart_delay, ran);
    return slept;
  };
  while (!ctx.Done()) {
    auto proc = start_process(ctx, dir, service);
    if (!proc) {
      logf(fmt::format("info: service {} failed to start: {}", service.name, proc.error()));
      if (!pause(std::chrono::nanoseconds::zero())) return;
      continue;
    }
    auto started_at = std::chrono::steady_clock::now();
    logf(
        fmt::format("info: service {} {}", service.name, started_before ? "restarted" : "started"));
    started_before = true;
    auto waited = (*proc)->Wait();
    proc->reset();
    if (ctx.Done()) return;
    if (!waited) {
      logf(fmt::format("info: service {} exited: {}; restarting", service.name, waited.error()));
    } else {
      logf(fmt::format("info: service {} exited; restarting", service.name));
    }
    if (!pause(std::chrono::steady_clock::now() - started_at)) return;
  }
}

std::chrono::nanoseconds NextRestartDelay(std::chrono::nanoseconds delay,
                                          std::chrono::nanoseconds first,
                                          std::chrono::nanoseconds max,
                                          std::chrono::nanoseconds ran) {
  if (ran >= kStableServiceRun) return first;
  if (delay >= max / 2) return max;
  return std::min(delay * 2, max);
}

std::string FormatServicesPromptSection(const std::vector<ServiceConfig>& services) {
  std::vector<std::string> lines;
  for (const ServiceConfig& s : services) {
    std::string_view name = base::TrimSpace(s.name);
    if (name.empty()) continue;
    std::string_view description = base::TrimSpace(s.description);
    if (description.empty()) description = base::TrimSpace(s.command);
    if (description.empty()) continue;
    lines.push_back(fmt::format("- {}: {}", name, description));
  }
  if (lines.empty()) return "";
  return "Services available:\n" + base::Join(lines, "\n");
}

}  // namespace runner
