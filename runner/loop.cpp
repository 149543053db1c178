#include "runner/loop.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "base/terminal_text.h"
#include "runner/loop_control.h"
#include "runner/loop_presenter.h"
#include "runner/loop_scheduler.h"
#include "runner/loop_task.h"
#include "vrelid/http/http_errors.h"

namespace runner {
namespace {

using namespace std::chrono_literals;
using base::IsBlank;

class SteadyClock : public LoopClock {
 public:
  base::Context::TimePoint Now() override { return base::Context::Clock::now(); }
  bool Wait(const base::Context& ctx, Notifier& waker,
            std::optional<base::Context::TimePoint> until) override {
    return waker.Wait(ctx, until);
  }
};

// Failed attempts in a row after which a refusal of the event stream is explained once.
constexpr int kLastingRefusalAttempts = 5;

// The status line's short account of a failed attempt to open the event stream.
std::string streamProblem(const base::Error& err) {
  if (auto status = vrelid::HTTPStatusCode(err)) {
    return fmt::format("event stream {} ({})", IsStreamRefusal(err) ? "refused" : "unavailable",
                       *status);
  }
  return "event stream unavailable: " +
         base::SafeTerminalLine(TruncateText(base::Trimmed(err.Message()), 60));
}

// The one line shown when the stream keeps being refused.
std::string lastingRefusalHint(const base::Error& err) {
  auto status = vrelid::HTTPStatusCode(err).value_or(0);
  if (status == 401) {
    return "hint: the service keeps refusing the event stream (401): the certificate may be "
           "revoked; run `vrel doctor`. Wakes resume once the stream is accepted.";
  }
  return fmt::format(
      "hint: the service keeps refusing the event stream ({}); run `vrel doctor` to check this "
      "workspace. Wakes resume once the stream is accepted.",
      status);
}

}  // namespace

// One Run: the loop task with its presenter, control input and scheduler, and what Run starts
// and stops around them (the controller, the services, the event bus).
class LoopRun {
 public:
  LoopRun(Loop& loop, LoopOptions options, const base::Context& ctx)
      : cancellable_(ctx.WithCancel()),
        t_(loop, std::move(options), cancellable_.first),
        l_(loop),
        presenter_(loop, t_.st),
        control_(t_.st, presenter_),
        scheduler_(t_, presenter_, control_) {}

  base::Result<void> Run();

 private:
  base::Result<void> start();
  base::Result<void> startServices();
  void startBus();
  void onOpenFailure(const base::Error& err, int consecutive);
  // Stops what Run started, in reverse order, without the lock so that a callback of the bus or
  // a service can finish.
  void teardown();

  // The run's context, cancelled when the team removes this member.
  std::pair<base::Context, std::function<void()>> cancellable_;
  LoopTask t_;
  Loop& l_;
  LoopPresenter presenter_;
  ControlInput control_;
  LoopScheduler scheduler_;
  bool control_started_ = false, services_started_ = false, bus_started_ = false;
  std::mutex revoked_mu_;
  std::optional<base::Error> revoked_;  // the removal that ended the run, guarded by revoked_mu_
};

base::Result<void> LoopRun::Run() {
  if (l_.control) l_.control->Events().SetWaker(t_.waker);
  if (l_.event_bus) {
    l_.event_bus->Interrupts().SetWaker(t_.waker);
    l_.event_bus->Queue().SetWaker(t_.waker);
  }
  auto result = [&]() -> base::Result<void> {
    TRY(start());
    presenter_.RefreshStatusLine();
    presenter_.ShowStartupGreeting(t_.o.continue_mode);
    return scheduler_.RunCycles();
  }();
  teardown();
  // A removal ends the run whatever the loop was doing; that is what the user is told.
  std::lock_guard lock(revoked_mu_);
  if (revoked_) return base::Fail(*revoked_);
  return result;
}

base::Result<void> LoopRun::start() {
  if (l_.control) {
    TRY(l_.control->Start());
    control_started_ = true;
  }
  TRY(startServices());
  if (l_.event_bus) startBus();
  return {};
}

base::Result<void> LoopRun::startServices() {
  const LoopOptions& o = t_.o;
  if (!l_.service_supervisor && !o.services.empty()) {
    auto manager = std::make_shared<ServiceManager>();
    manager->logf = [this](std::string_view line) {
      std::lock_guard lock(t_.mu);
      presenter_.Println(line);
    };
    manager->restart_delay = 1s;
    manager->start_process = StartServiceProcess;
    l_.service_supervisor = manager;
  }
  if (l_.service_supervisor && !o.services.empty()) {
    // A service's log line takes the lock; let go of it while the services start.
    t_.lk.unlock();
    auto r = l_.service_supervisor->Start(t_.ctx, o.services, o.working_dir);
    t_.lk.lock();
    TRY(r);
    services_started_ = true;
  }
  return {};
}

void LoopRun::startBus() {
  l_.event_bus->SetOnStateChange([this](ConnectionState state, const std::optional<base::Error>&) {
    t_.st.conn_state.store(state);
    t_.ConnectionChanged(state == ConnectionState::kStreaming ? std::optional<std::string>("")
                                                              : std::nullopt);
  });
  l_.event_bus->SetOnOpenFailure(
      [this](const base::Error& err, int consecutive) { onOpenFailure(err, consecutive); });
  l_.event_bus->SetOnError([this](const vrelid::AgentEvent& event) {
    std::lock_guard lock(t_.mu);
    // The service's text, shown escaped: it must not drive the terminal.
    std::string text = base::SafeTerminalLine(base::TrimSpace(event.text));
    if (text.empty()) {
      presenter_.Println("info: event stream error");
    } else {
      presenter_.Print(fmt::format("info: event stream error: {}\n", text));
    }
  });
  l_.event_bus->Start(t_.ctx);
  bus_started_ = true;
}

void LoopRun::onOpenFailure(const base::Error& err, int consecutive) {
  if (err.Is(ErrMembershipRevoked())) {
    {
      std::lock_guard lock(revoked_mu_);
      if (!revoked_) revoked_ = err;
    }
    cancellable_.second();
    return;
  }
  t_.ConnectionChanged(streamProblem(err));
  if (!IsStreamRefusal(err)) return;
  std::lock_guard lock(t_.mu);
  // Without a status line, the start of a refusal is said once in the output.
  if (consecutive == 1 && !presenter_.HasUI()) {
    presenter_.Println("info: " + streamProblem(err) + "; retrying");
  }
  if (consecutive == kLastingRefusalAttempts) presenter_.Println(lastingRefusalHint(err));
}

void LoopRun::teardown() {
  t_.lk.unlock();
  if (bus_started_) l_.event_bus->Stop();
  if (services_started_) (void)l_.service_supervisor->Stop();
  if (control_started_) (void)l_.control->Stop();
  if (l_.control) l_.control->Events().SetWaker(nullptr);
  if (l_.event_bus) {
    l_.event_bus->Interrupts().SetWaker(nullptr);
    l_.event_bus->Queue().SetWaker(nullptr);
  }
}

// ---------------------------------------------------------------------------------------------

std::string_view RunPhaseName(RunPhase phase) {
  switch (phase) {
    case RunPhase::kIdle:
      return "idle";
    case RunPhase::kWorking:
      return "working";
    case RunPhase::kPaused:
      return "paused";
    case RunPhase::kWaitingForWork:
      return "waiting_for_work";
    case RunPhase::kWaitingForPrompt:
      return "waiting_for_prompt";
  }
  return "";
}

std::unique_ptr<Loop> NewLoop(std::shared_ptr<Provider> provider, WriteFunc out) {
  auto loop = std::make_unique<Loop>();
  loop->provider = std::move(provider);
  loop->out = std::move(out);
  loop->runner = RealCommandRunner;
  loop->sleep = SleepWithContext;
  loop->clock = SteadyLoopClock();
  loop->now = base::SystemNow;
  loop->input_prompt_label = std::string(kDefaultInputPromptLabel);
  return loop;
}

std::shared_ptr<LoopClock> SteadyLoopClock() { return std::make_shared<SteadyClock>(); }

base::Result<void> SleepWithContext(const base::Context& ctx, base::Duration d) {
  return ctx.SleepFor(d);
}

base::Result<void> Loop::Run(const base::Context& ctx, LoopOptions options) {
  if (options.max_runs < 0) return base::Fail("max runs must be >= 0");
  if (!provider) return base::Fail("provider is required");
  if (!runner) runner = RealCommandRunner;
  if (!sleep) sleep = SleepWithContext;
  if (!clock) clock = SteadyLoopClock();
  if (!now) now = base::SystemNow;
  if (!out) out = [](std::string_view) {};
  if (!dispatch && IsBlank(options.base_prompt) && IsBlank(options.initial_prompt) && !control) {
    return base::Fail("prompt cannot be empty when dispatch is unavailable");
  }
  LoopRun run(*this, std::move(options), ctx);
  return run.Run();
}

}  // namespace runner
