// Background services beside the agent (a development server, a watcher): each runs as
// `/bin/sh -lc <command>` in the working directory, in a process group of its own, is restarted
// after a delay whenever it exits or fails to start, and is killed with its whole group when the
// supervisor stops. Also the short section that tells the agent which services run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/config.h"

namespace runner {

class ServiceSupervisor {
 public:
  virtual ~ServiceSupervisor() = default;
  virtual base::Result<void> Start(const base::Context& ctx,
                                   const std::vector<ServiceConfig>& services,
                                   const std::string& dir) = 0;
  virtual base::Result<void> Stop() = 0;
};

class ServiceProcess {
 public:
  virtual ~ServiceProcess() = default;
  // Waits for the process; its exit error ("exit status 3", "signal: killed").
  virtual base::Result<void> Wait() = 0;
};

using ServiceStartFunc = std::function<base::Result<std::unique_ptr<ServiceProcess>>(
    const base::Context& ctx, const std::string& dir, const ServiceConfig& service)>;

// Starts `/bin/sh -lc <command>` in `dir` with this process's environment, as the leader of a
// new process group, its input and output on /dev/null. When `ctx` ends before the process was
// waited for, the whole group is killed with SIGKILL.
base::Result<std::unique_ptr<ServiceProcess>> StartServiceProcess(const base::Context& ctx,
                                                                  const std::string& dir,
                                                                  const ServiceConfig& service);

class ServiceManager : public ServiceSupervisor {
 public:
  // Each of these is optional; set them before Start.
  std::function<void(std::string_view)> logf;  // one line, without newline
  ServiceStartFunc start_process;              // default StartServiceProcess
  // The wait before the first restart; it doubles with each restart of a service that ended
  // again within kStableServiceRun, up to max_restart_delay.
  std::chrono::nanoseconds restart_delay{0};      // <= 0: one second
  std::chrono::nanoseconds max_restart_delay{0};  // <= 0: five minutes

  ~ServiceManager() override;

  // One supervising task per service; nothing happens for an empty list. Start problems are
  // logged, never returned.
  base::Result<void> Start(const base::Context& ctx, const std::vector<ServiceConfig>& services,
                           const std::string& dir) override;
  // Ends every service (killing its group) and returns once all supervising tasks have ended.
  base::Result<void> Stop() override;

 private:
  void supervise(const base::Context& ctx, const ServiceConfig& service, const std::string& dir);

  std::function<void()> cancel_;
  std::vector<std::jthread> tasks_;
};

// A service that ran this long before it ended is restarted after the first delay again.
inline constexpr std::chrono::seconds kStableServiceRun{60};

// The wait after `delay` for a service that ended again: `first` when it had run for
// kStableServiceRun or more, otherwise twice `delay`, at most `max`.
std::chrono::nanoseconds NextRestartDelay(std::chrono::nanoseconds delay,
                                          std::chrono::nanoseconds first,
                                          std::chrono::nanoseconds max,
                                          std::chrono::nanoseconds ran);

// "Services available:\n- name: description" for each service with a name (the description
// falling back to the command; services with neither are left out); "" when none is left.
std::string FormatServicesPromptSection(const std::vector<ServiceConfig>& services);

}  // namespace runner
