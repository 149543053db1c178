// The run loop: starts the agent program again and again in one directory, keeps its session
// going from run to run, shows its output, and between runs waits for a typed prompt, a wake
// event from the service, the dispatcher's decision or a timeout. This header holds the loop's
// records and the contracts it shares with the `run` command (the dispatcher and hooks) and with
// a terminal screen (control events in, output out).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "runner/bus.h"
#include "runner/channel.h"
#include "runner/child_runner.h"
#include "runner/config.h"
#include "runner/display.h"
#include "runner/input_holder.h"
#include "runner/provider.h"
#include "runner/supervisor.h"
#include "vrelid/service/agent_event.h"

namespace runner {

// Options of one Run.
struct LoopOptions {
  std::string initial_prompt = {};  // prompt of the first run only (blank: none)
  // The standing mission: the first run's prompt when there is no initial prompt, and the
  // mission of every run whose decision carries none.
  std::string base_prompt = {};
  int64_t wait_seconds = 0;       // wait for work between runs; default wait of a skip
  int64_t idle_wait_seconds = 0;  // wait after a failed dispatch before asking again
  int64_t max_runs = 0;           // stop after this many runs; 0: no limit; negative refused
  bool autofeed = false;          // work events may wake the agent
  // A run that starts a session continues the agent program's most recent session.
  bool continue_mode = false;
  std::string working_dir = {};
  std::string allowed_tools = {};     // handed to the provider unchanged
  std::string model = {};             // handed to the provider unchanged
  bool trip_on_danger = false;        // keep the agent program's own permission checks
  std::string claimed_task_ref = {};  // shown in the status line
  std::vector<std::string> provider_args = {};
  bool provider_pty = false;  // run the agent program under a pseudo-terminal
  std::vector<ServiceConfig> services = {};
};

// What the dispatcher decides for the next cycle.
struct DispatchDecision {
  std::string mission = {};        // blank: the base prompt
  std::string cycle_context = {};  // what this cycle is about (the text of a wake, say)
  std::vector<DisplayLine> display_lines = {};  // shown when the run starts
  std::string user_prompt = {};                 // given to OnUserPrompt and RunSummary
  std::vector<std::string> image_paths = {};
  // Wait after this run, or, when skipping, the wait before asking again.
  int64_t wait_seconds = 0;
  bool skip = false;  // no run now: wait for work, then ask again

  bool operator==(const DispatchDecision&) const = default;
};

// Decides each cycle. Called from the loop's own task only. `last_wake` is the event that ended
// the previous wait; it is handed over once.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual base::Result<DispatchDecision> Next(
      const base::Context& ctx, bool autofeed,
      const std::optional<vrelid::AgentEvent>& last_wake) = 0;
  // Told how the run of the last decision Next made (one that did not skip) ended: `succeeded`
  // when it finished without error and was not stopped. What a wake consumed is committed (mail
  // acknowledged) only then, so that a failed run loses nothing.
  virtual void RunFinished(const base::Context& /*ctx*/, bool /*succeeded*/) {}
  // Whether the dispatcher has work of its own queued that Next would hand out now: the loop
  // then asks again at once instead of waiting for a wake.
  virtual bool Pending() const { return false; }
  // Offered each mail and chat event the loop takes off the bus: true when the dispatcher takes
  // it as a hint (its own state says what is left), so that any number of them make it look
  // once; false hands it to Next as the last wake, one at a time.
  virtual bool Hint(const vrelid::AgentEvent& /*event*/) { return false; }
};

// Given to OnRunComplete for a run that produced agent text.
struct RunSummary {
  std::string user_prompt;  // trimmed
  std::string session_id;   // trimmed
  std::string agent_text;   // the run's assistant text, concatenated and trimmed
  bool failed = false;      // the run recorded an error

  bool operator==(const RunSummary&) const = default;
};

// A control event's type is an open text: types the loop does not know are ignored.
using ControlEventType = std::string;

// Produced by the screen from submitted lines and keys.
inline constexpr std::string_view kControlPrompt = "prompt";
inline constexpr std::string_view kControlQuit = "quit";
inline constexpr std::string_view kControlStop = "stop";
inline constexpr std::string_view kControlWait = "wait";
inline constexpr std::string_view kControlHelp = "help";
inline constexpr std::string_view kControlAutofeedOn = "autofeed_on";
inline constexpr std::string_view kControlAutofeedOff = "autofeed_off";
inline constexpr std::string_view kControlProviderInput = "provider_input";
inline constexpr std::string_view kControlUnknownCommand = "unknown_command";
inline constexpr std::string_view kControlInterrupt = "interrupt";
inline constexpr std::string_view kControlExitPrompt = "exit_prompt";
inline constexpr std::string_view kControlExitConfirm = "exit_confirm";
inline constexpr std::string_view kControlExitCancel = "exit_cancel";
inline constexpr std::string_view kControlTypingStarted = "typing_started";
inline constexpr std::string_view kControlBufferUpdated = "buffer_updated";

// Signal types that arrive on the event bus's interrupt channel.
inline constexpr std::string_view kSignalPause = "control_pause";
inline constexpr std::string_view kSignalResume = "control_resume";
inline constexpr std::string_view kSignalInterrupt = "control_interrupt";

struct ControlEvent {
  ControlEventType type;
  std::string text = {};

  bool operator==(const ControlEvent&) const = default;
};

// Room in a controller's event channel; a producer drops events when it is full.
inline constexpr size_t kControlEventCapacity = 64;

// A source of control events (a terminal screen, or a test).
class InputController {
 public:
  virtual ~InputController() = default;
  // The loop is the only reader.
  virtual Channel<ControlEvent>& Events() = 0;
  virtual bool HasPendingInput() = 0;
  virtual base::Result<void> Start() = 0;
  virtual base::Result<void> Stop() = 0;
};

// A controller that also shows the loop's output. The loop finds it by asking its controller.
// Implementations serialise their own operations.
class UI : public virtual InputController {
 public:
  virtual void AppendLine(std::string_view text) = 0;
  virtual void AppendText(std::string_view text) = 0;
  virtual void ClearInputLine() = 0;
  virtual void ClearStatusLine() = 0;
  // True while a program other than the loop owns the input line.
  virtual bool HasActiveProgram() = 0;
  virtual void SetExitConfirmation(bool pending) = 0;
  virtual void SetInputLine(std::string_view text) = 0;
  virtual void SetStatusLine(std::string_view text) = 0;
};

// Further operations a UI may offer: output styled by kind, and a busy mark.
class StyledUI {
 public:
  virtual ~StyledUI() = default;
  virtual void AppendDisplayText(DisplayKind kind, std::string_view text) = 0;
  virtual void AppendDisplayLine(DisplayKind kind, std::string_view text) = 0;
  virtual void SetBusy(bool busy) = 0;
};

enum class RunPhase { kIdle, kWorking, kPaused, kWaitingForWork, kWaitingForPrompt };
// "idle", "working", "paused", "waiting_for_work", "waiting_for_prompt".
std::string_view RunPhaseName(RunPhase phase);

// The state of one Run, owned by the loop task. The fields the output callbacks write (session
// id, usage, cost, the run's error, structured_out) are read and written under the loop's
// output lock while a run is going; conn_state is written by the bus task.
struct LoopState {
  int64_t run = 0;  // runs started
  RunPhase run_phase = RunPhase::kIdle;
  double cumulative_cost_usd = 0;
  std::string session_id = {};
  bool ran_once = false;  // a run of the current session has completed
  bool run_interrupted = false;
  bool pause_after_run = false;
  bool pause_notice_shown = false;
  bool stop_requested = false;  // the user confirmed exit
  bool paused = false;
  bool exit_confirm_pending = false;
  bool autofeed = false;
  std::string next_prompt = {};  // typed during a run or a wait, queued for the next run
  std::vector<std::string> next_image_paths = {};
  bool pending_input = false;  // the user is typing
  std::string input_buffer = {};
  bool structured_out = false;  // the current run produced tool calls or a final error line
  std::optional<vrelid::AgentEvent> last_wake_event = {};
  std::string last_run_error = {};
  UsageStats last_run_usage = {};
  bool has_run_usage = false;
  std::atomic<ConnectionState> conn_state{ConnectionState::kDisconnected};
  // Why the event stream could not be opened at the last attempt ("event stream refused
  // (401)"); blank once it is open. Copied in by the loop task.
  std::string conn_problem = {};
  std::shared_ptr<ProviderInputState> provider_input = {};  // during a terminal run
  std::string claimed_task_ref = {};                        // trimmed
};

// Sleeps `d`; the context's error when it ended first.
using SleepFunc = std::function<base::Result<void>(const base::Context& ctx, base::Duration d)>;

// Plain output when no UI is attached: receives text exactly as it is to be written.
using WriteFunc = std::function<void(std::string_view text)>;

// The clock the loop's waits are measured on: a steady time, and a wait for the loop's wake-up
// signal until a time on it. Tests give a virtual one, so that a long pause is checked without
// being waited out.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual base::Context::TimePoint Now() = 0;
  // Waits until `waker` is signalled, `ctx` ends or `until` passes; true when a signal was taken.
  virtual bool Wait(const base::Context& ctx, Notifier& waker,
                    std::optional<base::Context::TimePoint> until) = 0;
};

// The steady clock, waiting for real.
std::shared_ptr<LoopClock> SteadyLoopClock();

// The loop. Set the public fields, then call Run; one Run at a time.
class Loop {
 public:
  std::shared_ptr<Provider> provider;                     // required
  CommandRunner runner;                                   // default RealCommandRunner
  SleepFunc sleep;                                        // default SleepWithContext
  std::shared_ptr<LoopClock> clock;                       // default SteadyLoopClock()
  std::shared_ptr<EventBus> event_bus;                    // optional
  std::shared_ptr<ServiceSupervisor> service_supervisor;  // optional; made when services exist
  WriteFunc out;                                          // default: discards
  // Where `out` is a terminal: replaces the line last written in place with `text` (plain text,
  // made safe by the sink, which adds the cursor control itself). Unset elsewhere, and the
  // plain output then redraws nothing: the countdown and the input line are not shown.
  WriteFunc redraw_line;
  // Source of control events; when it is also a UI, all output goes to it.
  std::shared_ptr<InputController> control;
  std::shared_ptr<Dispatcher> dispatch;  // optional
  base::NowFunc now;                     // default: the system clock
  std::string input_prompt_label;        // blank: ">> "
  std::string status_identity;           // left part of the status line

  std::function<void(const std::string& user_prompt)> on_user_prompt;
  std::function<void(const RunSummary&)> on_run_complete;
  std::function<void(const std::string& session_id)> on_session_id;
  std::function<void(const std::vector<std::string>& argv, const BuildOptions&)> on_build_command;

  // Runs cycles until the user quits, the run limit is reached, the context ends or an error
  // occurs. Orderly ends return no error; a context that ends during a wait gives its error.
  base::Result<void> Run(const base::Context& ctx, LoopOptions options);
};

inline constexpr std::string_view kDefaultInputPromptLabel = ">> ";

// A loop with the provider and plain output set, the real runner, the cancellable sleep, the
// system and steady clocks and the ">> " label.
std::unique_ptr<Loop> NewLoop(std::shared_ptr<Provider> provider, WriteFunc out);

// No error after `d`; the context's error as soon as it ends first.
base::Result<void> SleepWithContext(const base::Context& ctx, base::Duration d);

}  // namespace runner
