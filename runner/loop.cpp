#include "runner/loop.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/strings.h"
#include "base/terminal_text.h"
#include "runner/status.h"
#include "runner/text_width.h"
#include "runner/worktree.h"
#include "vrelid/http/http_errors.h"

namespace runner {
namespace {

using namespace std::chrono_literals;
using base::IsBlank;
using base::Trimmed;

constexpr std::string_view kPauseNotice = "paused. type a prompt or clear the input to resume.";
constexpr std::string_view kStoppedNotice =
    "\nstopped current run. paused. type a prompt or clear the input to resume.";
constexpr std::string_view kWillPause = "\nwill pause after this run.";
constexpr std::string_view kExitQuestion = "exit vrel run? [y/N]";
constexpr std::string_view kPausedStatus = "paused: type or clear input to resume";
constexpr std::string_view kLabelWaitingForWork = "waiting for work";
constexpr std::string_view kLabelWaitingForPrompt = "waiting for prompt";
constexpr std::string_view kLabelNextRun = "next run";
constexpr std::string_view kHelpText =
    "available commands:\n"
    "  /wait           pause after the current run\n"
    "  /stop           stop the current run and pause\n"
    "  /provider TEXT  send one line to the active provider stdin\n"
    "  /autofeed on    enable autofeed (work events wake the agent)\n"
    "  /autofeed off   disable autofeed\n"
    "  /quit           exit vrel run\n"
    "  /help           show this help";
constexpr std::string_view kBanner[] = {
    R"( _    __ ____   ______ __     )", R"(| |  / // __ \ / ____// /     )",
    R"(| | / // /_/ // __/  / /      )", R"(| |/ // _, _// /___ / /___    )",
    R"(|___//_/ |_|/_____//_____/    )",
};

// The shortest time between two questions to the dispatcher, so that one that keeps skipping
// with no wait cannot make the loop spin.
constexpr base::Duration kMinDispatchInterval = 1s;

// Failed attempts in a row after which a refusal of the event stream is explained once.
constexpr int kLastingRefusalAttempts = 5;

base::Error canceled() { return base::ErrCanceled(); }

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

bool isCancellation(const base::Error& err, bool deadline_too) {
  return err.Is(base::ErrCanceled()) || (deadline_too && err.Is(base::ErrDeadlineExceeded()));
}

std::string composeMissionAndContext(std::string_view mission, std::string_view context) {
  std::string m = Trimmed(mission);
  std::string c = Trimmed(context);
  if (m.empty()) return c;
  if (c.empty()) return m;
  return fmt::format("Primary mission:\n{}\n\nCurrent cycle:\n{}", m, c);
}

std::string composeFullPrompt(std::string_view text, const std::vector<ServiceConfig>& services) {
  std::string section = FormatServicesPromptSection(services);
  if (section.empty()) return std::string(text);
  if (IsBlank(text)) return section;
  return fmt::format("{}\n\n{}", text, section);
}

DisplayKind rawKind(std::string_view label) {
  if (label == "provider" || label == "provider stdout") return DisplayKind::kProviderStdout;
  if (label == "provider stderr") return DisplayKind::kProviderStderr;
  if (label.empty()) return DisplayKind::kAgentText;
  return DisplayKind::kPlain;
}

// Spacing memory of the output presenter for one run.
struct PresenterState {
  bool last_was_text = false;
  bool last_was_structured = false;
  bool last_text_ended_with_newline = false;
  DisplayKind last_text_kind = DisplayKind::kPlain;
  bool raw_line_open = false;
  std::string raw_line_label;
};

}  // namespace

// One Run: the loop state and everything the loop task does. The loop task holds `mu_` while it
// works and lets go of it only while it blocks (waits, sleeps, the dispatcher, joining the
// runner), so the output callbacks of a run, which take `mu_` for each call, always see the
// state between two of its steps.
class LoopRun {
 public:
  LoopRun(Loop& loop, LoopOptions options, const base::Context& ctx)
      : l_(loop), o_(std::move(options)), ctx_(ctx), lk_(mu_) {
    ui_ = dynamic_cast<UI*>(l_.control.get());
    styled_ = dynamic_cast<StyledUI*>(l_.control.get());
    st_.autofeed = o_.autofeed;
    st_.claimed_task_ref = Trimmed(o_.claimed_task_ref);
  }

  base::Result<void> Run();

 private:
  // ---- output (with `mu_` held) ----
  // Everything the plain writer prints is escaped here, at the sink: agent output that echoes
  // a peer's escape sequence cannot drive the terminal.
  void writeOut(std::string_view text) {
    std::lock_guard lock(l_.write_mu_);
    if (l_.out) l_.out(EscapeTerminalControls(text));
  }
  // A line redrawn in place (erase and rewrite); nothing at all when `out` is not a terminal,
  // where such control sequences would only litter a log.
  void rewriteLine(std::string_view text) {
    if (!l_.out_is_terminal) return;
    std::lock_guard lock(l_.write_mu_);
    if (l_.out) l_.out("\r\33[K" + base::SafeTerminalLine(text));
  }
  void print(std::string_view text) {
    if (ui_) {
      ui_->AppendText(text);
    } else {
      writeOut(text);
    }
  }
  void println(std::string_view text) {
    if (ui_) {
      ui_->AppendLine(text);
    } else {
      writeOut(std::string(text) + "\n");
    }
  }
  void displayText(DisplayKind kind, std::string_view text) {
    if (ui_ && styled_) {
      styled_->AppendDisplayText(kind, text);
    } else {
      print(text);
    }
  }
  void displayLine(DisplayKind kind, std::string_view text) {
    if (ui_ && styled_) {
      styled_->AppendDisplayLine(kind, text);
    } else {
      println(text);
    }
  }
  void setBusy(bool busy) {
    if (ui_ && styled_) styled_->SetBusy(busy);
  }
  void setStatusLine(std::string_view text) {
    if (ui_) ui_->SetStatusLine(ComposeStatusLine(l_.status_identity, text));
  }
  void clearStatusLine() {
    if (!ui_) return;
    if (IsBlank(l_.status_identity)) {
      ui_->ClearStatusLine();
    } else {
      ui_->SetStatusLine(Trimmed(l_.status_identity));
    }
  }
  std::string promptLabel() const {
    return IsBlank(l_.input_prompt_label) ? std::string(kDefaultInputPromptLabel)
                                          : l_.input_prompt_label;
  }

  void refreshStatusLine();
  void renderInputPrompt();
  void renderIdleLine(std::string_view label, int64_t seconds, bool with_state);
  void showStartupGreeting();
  void announceAutofeed(std::string_view text);

  // ---- presenter (with `mu_` held) ----
  void handleOutputLine(std::string_view line);
  void handleRawProviderChunk(std::string_view label, std::string_view chunk);
  void structuredSpacing();

  // ---- controls ----
  void applyBusInterrupt(const std::function<void()>* cancel, const vrelid::AgentEvent& event);
  void applyControlEvent(const ControlEvent& event, bool running,
                         const std::function<void()>* cancel);
  void queuePromptText(std::string_view text, const std::vector<std::string>& images, bool running);
  void clearPendingInput();
  void offerExit();
  void cancelExit();
  void confirmExit(const std::function<void()>* cancel);

  // ---- waits ----
  // Lets go of `mu_` until something is sent to one of the loop's sources, the context ends or
  // `until` passes.
  void waitAny(std::optional<base::Context::TimePoint> until = {}) {
    lk_.unlock();
    waker_->Wait(ctx_, until);
    lk_.lock();
  }
  base::Result<void> sleepUnlocked(base::Duration d) {
    lk_.unlock();
    auto r = l_.sleep(ctx_, d);
    lk_.lock();
    return r;
  }
  std::optional<ControlEvent> nextControlEvent() {
    if (!l_.control) return std::nullopt;
    return l_.control->Events().TryReceive();
  }
  std::optional<BusEvent> nextBusInterrupt() {
    if (!l_.event_bus) return std::nullopt;
    return l_.event_bus->Interrupts().TryReceive();
  }
  void refreshOnConnectionChange() {
    if (!conn_changed_.exchange(false)) return;
    {
      std::lock_guard lock(conn_mu_);
      st_.conn_problem = conn_problem_;
    }
    refreshStatusLine();
  }
  bool takeWakeEvent();
  bool queued() const { return !IsBlank(st_.next_prompt); }

  base::Result<void> waitForNextCycle(int64_t seconds);
  base::Result<void> waitForWork(int64_t seconds);
  base::Result<void> waitForBusEvents(int64_t seconds);
  base::Result<void> waitWhilePaused();
  base::Result<void> waitForExitConfirmation();
  base::Result<void> idle(int64_t seconds);
  base::Result<void> idleWithControls(std::string_view label, int64_t seconds);

  // ---- cycles ----
  base::Result<DispatchDecision> nextPrompt();
  base::Result<void> runCycles();
  base::Result<void> runOnce(const std::string& prompt, const std::vector<std::string>& images,
                             const std::vector<DisplayLine>& lines, const std::string& user_prompt);

  Loop& l_;
  LoopOptions o_;
  base::Context ctx_;
  std::mutex mu_;
  std::unique_lock<std::mutex> lk_;
  LoopState st_;
  UI* ui_ = nullptr;
  StyledUI* styled_ = nullptr;
  std::shared_ptr<Notifier> waker_ = std::make_shared<Notifier>();
  std::atomic<bool> conn_changed_{false};
  std::mutex conn_mu_;        // guards conn_problem_, written by the bus task
  std::string conn_problem_;  // see LoopState::conn_problem
  std::optional<base::Context::TimePoint> last_dispatch_;
  bool dispatched_ = false;   // the decision in hand came from the dispatcher
  bool last_run_ok_ = false;  // the last run finished without error and was not stopped

  // The current run's presenter state, its own session id and its assistant text.
  PresenterState ps_;
  std::string run_session_;
  std::string agent_text_;
};

// ---------------------------------------------------------------------------------------------
// Status line, input prompt, greeting

void LoopRun::refreshStatusLine() {
  if (st_.exit_confirm_pending) {
    setStatusLine(kExitQuestion);
    return;
  }
  if (st_.paused) {
    st_.run_phase = RunPhase::kPaused;
    setStatusLine(kPausedStatus);
    return;
  }
  std::string text = FormatRunStatus(st_);
  // A working run keeps its phase even when its status has nothing to show.
  if (text.empty() && st_.run_phase != RunPhase::kWorking) {
    if (st_.run > 0 || st_.ran_once) {
      st_.run_phase = RunPhase::kWaitingForWork;
      text = FormatWaitStatus(kLabelWaitingForWork, &st_);
    } else {
      st_.run_phase = RunPhase::kWaitingForPrompt;
      text = FormatWaitStatus(kLabelWaitingForPrompt, &st_);
    }
  }
  setStatusLine(text);
}

void LoopRun::renderInputPrompt() {
  if (ui_ && ui_->HasActiveProgram()) return;
  if (st_.pending_input || st_.paused || !st_.input_buffer.empty()) {
    std::string line = promptLabel() + st_.input_buffer;
    if (ui_) {
      ui_->SetInputLine(line);
    } else {
      rewriteLine(line);
    }
    return;
  }
  if (ui_) ui_->ClearInputLine();
}

void LoopRun::renderIdleLine(std::string_view label, int64_t seconds, bool with_state) {
  std::string text = fmt::format("{} in {}s", label, seconds);
  if (with_state) {
    st_.run_phase =
        label == kLabelWaitingForPrompt ? RunPhase::kWaitingForPrompt : RunPhase::kWaitingForWork;
  }
  if (ui_) {
    ui_->SetStatusLine(ComposeStatusLine(l_.status_identity, text));
    renderInputPrompt();
    return;
  }
  std::string buffer = Trimmed(st_.input_buffer);
  rewriteLine(buffer.empty() ? text : fmt::format("{}  >  {}", text, buffer));
}

void LoopRun::showStartupGreeting() {
  if (!ui_ || o_.continue_mode) return;
  for (std::string_view line : kBanner) println(line);
  println("The telvo agent runner");
  if (!IsBlank(l_.status_identity)) println(Trimmed(l_.status_identity));
  println("type /help for controls, or enter a prompt to begin");
  println("info: mail and chat wake the agent while idle.");
  println(st_.autofeed ? "info: work events also wake the agent."
                       : "info: work events stay muted until /autofeed on.");
  renderInputPrompt();
}

void LoopRun::announceAutofeed(std::string_view text) {
  println(fmt::format("info: autofeed {}", text));
  setStatusLine(st_.autofeed ? "autofeed on" : "autofeed off");
}

// ---------------------------------------------------------------------------------------------
// Output presenter

void LoopRun::structuredSpacing() {
  if (!ps_.last_was_text) return;
  std::string_view sep = ps_.last_text_ended_with_newline ? "\n" : "\n\n";
  if (ui_) {
    displayText(ps_.last_text_kind, sep);
  } else {
    print(sep);
  }
  ps_.last_was_text = false;
  ps_.last_text_ended_with_newline = false;
  ps_.last_text_kind = DisplayKind::kPlain;
}

void LoopRun::handleOutputLine(std::string_view line) {
  auto event = l_.provider->ParseOutput(line);
  if (!event) {
    if (ps_.last_was_structured) {
      print("\n");
      ps_.last_was_structured = false;
    }
    println(line);
    ps_.last_was_text = false;
    ps_.last_was_structured = false;
    ps_.last_text_ended_with_newline = true;
    return;
  }
  std::string session = Trimmed(l_.provider->SessionID(&*event));
  if (!session.empty()) {
    if (session != st_.session_id && l_.on_session_id) l_.on_session_id(session);
    st_.session_id = session;
    run_session_ = session;
  }
  bool reported = false;
  if (event->usage) {
    st_.last_run_usage = *event->usage;
    st_.has_run_usage = true;
    reported = true;
  }
  if (event->cost_usd) {
    st_.cumulative_cost_usd += *event->cost_usd;
    reported = true;
  }
  if (reported) setStatusLine(FormatRunStatus(st_));

  switch (event->type) {
    case EventType::kText: {
      agent_text_ += event->text;
      if (ps_.last_was_structured) {
        print("\n");
        ps_.last_was_structured = false;
      }
      bool starts_line = !(ps_.last_was_text && !ps_.last_text_ended_with_newline);
      std::string rendered = RenderAssistantText(l_.provider->Name(), event->text, starts_line);
      displayText(DisplayKind::kAgentText, rendered);
      ps_.last_was_text = true;
      ps_.last_was_structured = false;
      ps_.last_text_ended_with_newline = !rendered.empty() && rendered.back() == '\n';
      ps_.last_text_kind = DisplayKind::kAgentText;
      break;
    }
    case EventType::kToolCall:
      st_.structured_out = true;
      structuredSpacing();
      for (const ToolCall& call : event->tool_calls) {
        for (const DisplayLine& dl : FormatToolCallDisplay(call.name, call.input)) {
          displayLine(dl.kind, dl.text);
        }
      }
      ps_.last_was_structured = true;
      break;
    case EventType::kDone:
      if (event->is_error && !IsBlank(event->text)) {
        st_.last_run_error = Trimmed(event->text);
        st_.structured_out = true;
        structuredSpacing();
        displayLine(DisplayKind::kDone, FormatDone(*event));
        ps_.last_was_structured = true;
      }
      break;
    case EventType::kSystem:
    case EventType::kToolResult:
    case EventType::kNone:
      break;
  }
  renderInputPrompt();
}

void LoopRun::handleRawProviderChunk(std::string_view label, std::string_view chunk) {
  if (chunk.empty()) return;
  if (ps_.last_was_structured) {
    print("\n");
    ps_.last_was_structured = false;
  }
  if (!ps_.raw_line_open && ps_.last_was_text && !ps_.last_text_ended_with_newline) {
    print("\n");
    ps_.last_text_ended_with_newline = true;
  }
  DisplayKind kind = rawKind(label);
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view piece = nl == std::string_view::npos ? chunk : chunk.substr(0, nl + 1);
    chunk.remove_prefix(piece.size());
    if (!(ps_.raw_line_open && ps_.raw_line_label == label)) {
      if (!label.empty()) displayText(kind, fmt::format("{}: ", label));
      ps_.raw_line_open = true;
      ps_.raw_line_label = std::string(label);
    }
    displayText(kind, piece);
    bool ended = piece.back() == '\n';
    if (ended) ps_.raw_line_open = false;
    ps_.last_was_text = true;
    ps_.last_was_structured = false;
    ps_.last_text_ended_with_newline = ended;
    ps_.last_text_kind = kind;
  }
}

// ---------------------------------------------------------------------------------------------
// Controls

void LoopRun::applyBusInterrupt(const std::function<void()>* cancel,
                                const vrelid::AgentEvent& event) {
  if (event.type == kSignalPause) {
    st_.pause_after_run = true;
    println(kWillPause);
  } else if (event.type == kSignalResume) {
    st_.paused = st_.pause_after_run = st_.pause_notice_shown = false;
    renderInputPrompt();
  } else if (event.type == kSignalInterrupt) {
    st_.pending_input = false;
    st_.input_buffer.clear();
    st_.paused = true;
    if (cancel) {
      st_.run_interrupted = true;
      st_.pause_after_run = true;
      println(kStoppedNotice);
      (*cancel)();
    } else {
      st_.run_interrupted = false;
      st_.pause_after_run = false;
      println(kPauseNotice);
    }
    st_.pause_notice_shown = true;
  }
}

void LoopRun::clearPendingInput() {
  st_.pending_input = false;
  st_.input_buffer.clear();
  if (!st_.pause_after_run) st_.paused = st_.pause_notice_shown = false;
  if (ui_) {
    ui_->ClearInputLine();
  } else {
    renderInputPrompt();
  }
}

void LoopRun::offerExit() {
  st_.exit_confirm_pending = true;
  if (ui_) ui_->SetExitConfirmation(true);
  setStatusLine(kExitQuestion);
  if (!ui_) println(kExitQuestion);
}

void LoopRun::cancelExit() {
  if (!st_.exit_confirm_pending) return;
  st_.exit_confirm_pending = false;
  if (ui_) ui_->SetExitConfirmation(false);
  refreshStatusLine();
}

void LoopRun::confirmExit(const std::function<void()>* cancel) {
  clearPendingInput();
  st_.pause_after_run = st_.pause_notice_shown = st_.paused = st_.exit_confirm_pending = false;
  st_.stop_requested = true;
  if (ui_) ui_->SetExitConfirmation(false);
  clearStatusLine();
  renderInputPrompt();
  if (cancel) {
    println("\nquitting.");
    (*cancel)();
  }
}

void LoopRun::queuePromptText(std::string_view text, const std::vector<std::string>& images,
                              bool running) {
  std::string t = Trimmed(text);
  st_.next_image_paths.insert(st_.next_image_paths.end(), images.begin(), images.end());
  if (t.empty() && images.empty()) return;
  if (t.empty()) t = FormatAttachedImagePrompt(images);
  if (!IsBlank(st_.next_prompt)) {
    st_.next_prompt += "\n\n" + t;
  } else {
    st_.next_prompt = t;
  }
  st_.paused = st_.pause_notice_shown = false;
  if (st_.autofeed) {
    st_.autofeed = false;
    announceAutofeed("disabled for manual conversation. use /autofeed on to re-enable.");
  }
  if (running) {
    print(fmt::format("\nqueued: {}\n", t));
    if (st_.run_phase == RunPhase::kWorking) setStatusLine(FormatRunStatus(st_));
  }
}

void LoopRun::applyControlEvent(const ControlEvent& event, bool running,
                                const std::function<void()>* cancel) {
  const std::string& type = event.type;
  const std::string& text = event.text;
  auto stop = [&] {
    clearPendingInput();
    st_.paused = st_.pause_after_run = true;
    if (running && cancel) {
      st_.run_interrupted = true;
      println(kStoppedNotice);
      st_.pause_notice_shown = true;
      (*cancel)();
    } else {
      println(kPauseNotice);
      st_.pause_notice_shown = true;
    }
  };
  auto attach = [&](bool unknown_command) {
    auto r = ResolvePromptInput(text);
    if (!r) {
      print(fmt::format("info: failed to attach input: {}\n", r.error()));
    } else if (r->found) {
      queuePromptText(r->prompt, r->images, running);
    } else if (unknown_command) {
      print(fmt::format("unknown command: {} — type /help for available commands\n", text));
    } else {
      queuePromptText(text, {}, running);
    }
    renderInputPrompt();
  };

  // These end the handling without touching a pending exit question first.
  if (type == kControlHelp) {
    println(kHelpText);
    renderInputPrompt();
    return;
  }
  if (type == kControlInterrupt) {
    if (st_.exit_confirm_pending) {
      confirmExit(cancel);
    } else if (st_.pending_input || !st_.input_buffer.empty()) {
      clearPendingInput();
    } else if (running && cancel) {
      stop();
    } else {
      offerExit();
      renderInputPrompt();
    }
    return;
  }
  if (type == kControlExitCancel) {
    cancelExit();
    renderInputPrompt();
    return;
  }
  if (type == kControlExitPrompt) {
    if (st_.exit_confirm_pending) {
      confirmExit(cancel);
    } else {
      offerExit();
      renderInputPrompt();
    }
    return;
  }
  if (type == kControlExitConfirm) {
    confirmExit(cancel);
    return;
  }
  if (type == kControlUnknownCommand) {
    attach(true);
    return;
  }

  cancelExit();
  if (type == kControlQuit) {
    confirmExit(cancel);
  } else if (type == kControlStop) {
    stop();
  } else if (type == kControlWait) {
    clearPendingInput();
    st_.pause_after_run = true;
    st_.paused = !running;
    if (running) {
      println(kWillPause);
    } else {
      println(kPauseNotice);
      st_.pause_notice_shown = true;
    }
  } else if (type == kControlPrompt) {
    clearPendingInput();
    attach(false);
  } else if (type == kControlAutofeedOn || type == kControlAutofeedOff) {
    st_.autofeed = type == kControlAutofeedOn;
    announceAutofeed(st_.autofeed ? "on. work events can wake the agent."
                                  : "off. only comms can wake the agent.");
    renderInputPrompt();
  } else if (type == kControlBufferUpdated) {
    st_.input_buffer = text;
    st_.pending_input = !text.empty();
    if (!running) {
      if (!text.empty()) {
        st_.paused = true;
      } else if (!st_.pause_after_run) {
        st_.paused = st_.pause_notice_shown = false;
      }
    }
    renderInputPrompt();
  } else if (type == kControlProviderInput) {
    clearPendingInput();
    if (!running) {
      println("info: no active provider run to send input to.");
    } else if (st_.provider_input) {
      auto r = st_.provider_input->SendLine(text);
      if (r) {
        print(fmt::format("info: sent provider input: {}\n", TruncateText(text, 80)));
      } else {
        print(fmt::format("info: failed to send provider input: {}\n", r.error()));
      }
    } else {
      println("info: provider stdin unavailable.");
    }
    renderInputPrompt();
  } else if (type == kControlTypingStarted) {
    st_.pending_input = true;
    if (!running) st_.paused = true;
    renderInputPrompt();
  }
}

// ---------------------------------------------------------------------------------------------
// Waits

bool LoopRun::takeWakeEvent() {
  if (!l_.event_bus) return false;
  while (auto event = l_.event_bus->Queue().Pop()) {
    // Work is dropped, not kept, while autofeed is off.
    if (event->priority == EventPriority::kWork && !st_.autofeed) continue;
    st_.last_wake_event = event->event;
    return true;
  }
  return false;
}

base::Result<void> LoopRun::waitForNextCycle(int64_t seconds) {
  if (st_.stop_requested) return base::Fail(canceled());
  if (!l_.control) return idle(seconds);
  if (queued()) return {};
  if (st_.pause_after_run || st_.paused) {
    st_.paused = true;
    st_.pause_after_run = false;
    if (!st_.pending_input && !st_.pause_notice_shown) {
      println(kPauseNotice);
      st_.pause_notice_shown = true;
    }
    return waitWhilePaused();
  }
  if (l_.event_bus) return waitForBusEvents(seconds);
  return idleWithControls(kLabelNextRun, seconds);
}

base::Result<void> LoopRun::waitForWork(int64_t seconds) {
  if (l_.event_bus) return waitForBusEvents(seconds);
  return idleWithControls(kLabelWaitingForWork, seconds);
}

base::Result<void> LoopRun::waitForBusEvents(int64_t seconds) {
  if (seconds <= 0) return {};
  if (st_.stop_requested) return base::Fail(canceled());
  if (queued()) return {};
  if (takeWakeEvent()) return {};
  refreshStatusLine();
  auto deadline = base::AddSaturating(
      base::Context::Clock::now(),
      // Bounded before the conversion to nanoseconds can overflow.
      base::Duration(std::chrono::seconds(std::min<int64_t>(seconds, kMaxWaitSeconds))));
  for (;;) {
    if (ctx_.Done()) return ctx_.Err();
    if (auto event = nextControlEvent()) {
      applyControlEvent(*event, false, nullptr);
      if (st_.stop_requested) return base::Fail(canceled());
      if (queued()) return {};
      if (st_.paused) return waitWhilePaused();
      refreshStatusLine();
      continue;
    }
    if (auto interrupt = nextBusInterrupt()) {
      applyBusInterrupt(nullptr, interrupt->event);
      if (st_.stop_requested) return base::Fail(canceled());
      if (st_.pause_after_run && !st_.paused) st_.paused = true;
      if (st_.paused) return waitWhilePaused();
      refreshStatusLine();
      continue;
    }
    if (takeWakeEvent()) return {};
    refreshOnConnectionChange();
    if (base::Context::Clock::now() >= deadline) return {};
    waitAny(deadline);
  }
}

base::Result<void> LoopRun::waitWhilePaused() {
  for (;;) {
    refreshStatusLine();
    if (st_.stop_requested) return base::Fail(canceled());
    if (st_.exit_confirm_pending) TRY(waitForExitConfirmation());
    if (queued()) {
      st_.paused = false;
      return {};
    }
    if (!st_.paused) return {};
    for (bool again = false; !again;) {
      if (ctx_.Done()) return ctx_.Err();
      if (auto event = nextControlEvent()) {
        applyControlEvent(*event, false, nullptr);
        if (st_.stop_requested) return base::Fail(canceled());
        if (st_.exit_confirm_pending) TRY(waitForExitConfirmation());
        if (queued()) {
          st_.paused = false;
          return {};
        }
        again = true;
      } else if (auto interrupt = nextBusInterrupt()) {
        applyBusInterrupt(nullptr, interrupt->event);
        again = true;
      } else {
        refreshOnConnectionChange();
        waitAny();
      }
    }
  }
}

base::Result<void> LoopRun::waitForExitConfirmation() {
  if (!st_.exit_confirm_pending || !l_.control) return {};
  setStatusLine(kExitQuestion);
  while (st_.exit_confirm_pending && !st_.stop_requested) {
    if (ctx_.Done()) return ctx_.Err();
    if (auto event = nextControlEvent()) {
      applyControlEvent(*event, false, nullptr);
      continue;
    }
    waitAny();
  }
  if (st_.stop_requested) return base::Fail(canceled());
  return {};
}

base::Result<void> LoopRun::idle(int64_t seconds) {
  if (seconds <= 0) return {};
  for (int64_t n = seconds; n >= 1; --n) {
    renderIdleLine(kLabelNextRun, n, false);
    auto r = sleepUnlocked(1s);
    if (!r) {
      clearStatusLine();
      return r;
    }
  }
  clearStatusLine();
  return {};
}

base::Result<void> LoopRun::idleWithControls(std::string_view label, int64_t seconds) {
  int64_t n = seconds;
  while (n > 0) {
    renderIdleLine(label, n, true);
    if (ctx_.Done()) {
      clearStatusLine();
      return ctx_.Err();
    }
    if (auto event = nextControlEvent()) {
      applyControlEvent(*event, false, nullptr);
      if (st_.stop_requested) return base::Fail(canceled());
      if (st_.exit_confirm_pending) TRY(waitForExitConfirmation());
      if (queued()) return {};
      if (st_.paused) return waitWhilePaused();
      continue;
    }
    auto r = sleepUnlocked(1s);
    if (!r) {
      clearStatusLine();
      return r;
    }
    --n;
  }
  clearStatusLine();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Cycles

base::Result<DispatchDecision> LoopRun::nextPrompt() {
  if (queued()) {
    DispatchDecision d;
    d.mission = d.user_prompt = Trimmed(st_.next_prompt);
    d.image_paths = std::move(st_.next_image_paths);
    d.wait_seconds = o_.wait_seconds;
    st_.next_prompt.clear();
    st_.next_image_paths.clear();
    return d;
  }
  if (st_.run == 0) {
    if (!IsBlank(o_.initial_prompt)) {
      DispatchDecision d;
      d.mission = d.user_prompt = Trimmed(o_.initial_prompt);
      d.wait_seconds = o_.wait_seconds;
      return d;
    }
    if (!IsBlank(o_.base_prompt)) {
      return DispatchDecision{.mission = Trimmed(o_.base_prompt), .wait_seconds = o_.wait_seconds};
    }
    if (!l_.dispatch && l_.control) {
      return DispatchDecision{.wait_seconds = o_.wait_seconds, .skip = true};
    }
  }
  if (l_.dispatch) {
    auto now = base::Context::Clock::now();
    if (last_dispatch_ && now - *last_dispatch_ < kMinDispatchInterval) {
      TRY(sleepUnlocked(kMinDispatchInterval - (now - *last_dispatch_)));
    }
    last_dispatch_ = base::Context::Clock::now();
    bool autofeed = st_.autofeed;
    std::optional<vrelid::AgentEvent> wake = st_.last_wake_event;
    lk_.unlock();
    auto decision = l_.dispatch->Next(ctx_, autofeed, wake);
    lk_.lock();
    if (!decision) {
      print(fmt::format("info: dispatch failed: {}\n", decision.error()));
      println("info: waiting for dispatch recovery before starting a run.");
      return DispatchDecision{.wait_seconds = o_.idle_wait_seconds, .skip = true};
    }
    if (decision->skip && decision->wait_seconds <= 0) decision->wait_seconds = o_.wait_seconds;
    st_.last_wake_event.reset();
    dispatched_ = !decision->skip;
    return decision;
  }
  if (st_.run > 0 && l_.event_bus) {
    return DispatchDecision{.wait_seconds = o_.wait_seconds, .skip = true};
  }
  // Runs the base prompt again, after the same wait as every other cycle.
  return DispatchDecision{.wait_seconds = o_.wait_seconds};
}

base::Result<void> LoopRun::runCycles() {
  // Waits and runs end the loop quietly on a cancellation once the user confirmed exit.
  auto finish = [&](base::Result<void> r, bool deadline_too) -> base::Result<void> {
    if (!r && st_.stop_requested && isCancellation(r.error(), deadline_too)) return {};
    return r;
  };
  for (;;) {
    DispatchDecision decision = TRY(nextPrompt());
    if (decision.skip) {
      // At least a second, in which typed input is read: a skip with no wait would otherwise
      // ask again at once, forever, without ever looking at the user's input.
      auto r = finish(waitForWork(std::max<int64_t>(decision.wait_seconds, 1)), false);
      if (!r || st_.stop_requested) return r;
      continue;
    }
    std::string mission = Trimmed(decision.mission);
    if (mission.empty()) mission = Trimmed(o_.base_prompt);
    std::string prompt =
        composeFullPrompt(composeMissionAndContext(mission, decision.cycle_context), o_.services);
    std::string label = Trimmed(decision.cycle_context);
    if (label.empty()) label = mission;
    std::vector<DisplayLine> lines =
        decision.display_lines.empty() ? FormatUserInputDisplay(label) : decision.display_lines;
    if (IsBlank(prompt)) {
      if (!l_.dispatch && st_.run > 0 && IsBlank(o_.base_prompt) && !IsBlank(o_.initial_prompt)) {
        println("done: initial prompt consumed; use a persistent base prompt.");
        return {};
      }
      return base::Fail("prompt cannot be empty");
    }
    ++st_.run;
    const bool dispatched = std::exchange(dispatched_, false);
    last_run_ok_ = false;
    auto r = runOnce(prompt, decision.image_paths, lines, decision.user_prompt);
    if (dispatched) {
      lk_.unlock();
      l_.dispatch->RunFinished(ctx_, r.has_value() && last_run_ok_);
      lk_.lock();
    }
    r = finish(std::move(r), true);
    if (!r || st_.stop_requested) return r;
    if (st_.exit_confirm_pending) {
      r = finish(waitForExitConfirmation(), false);
      if (!r || st_.stop_requested) return r;
    }
    if (o_.max_runs > 0 && st_.run >= o_.max_runs) {
      print(fmt::format("\ndone: reached max-runs ({})\n", o_.max_runs));
      return {};
    }
    r = finish(waitForNextCycle(decision.wait_seconds), false);
    if (!r || st_.stop_requested) return r;
  }
}

base::Result<void> LoopRun::runOnce(const std::string& prompt,
                                    const std::vector<std::string>& images,
                                    const std::vector<DisplayLine>& lines,
                                    const std::string& user_prompt) {
  clearStatusLine();
  st_.last_run_error.clear();
  st_.last_run_usage = {};
  st_.has_run_usage = false;
  std::string trimmed_user_prompt = Trimmed(user_prompt);
  if (!trimmed_user_prompt.empty() && l_.on_user_prompt) l_.on_user_prompt(trimmed_user_prompt);

  const std::string expected = Trimmed(st_.session_id);
  const bool follow_up = st_.ran_once;

  BuildOptions options;
  options.allowed_tools = o_.allowed_tools;
  options.model = o_.model;
  options.trip_on_danger = o_.trip_on_danger;
  options.provider_args = o_.provider_args;
  options.image_paths = images;
  options.prompt_transport = o_.provider_pty ? PromptTransport::kArg : PromptTransport::kStdin;
  std::string git_dir = TRY(DetectWorktreeGitDir(o_.working_dir));
  if (!IsBlank(git_dir)) options.add_dirs.push_back(git_dir);
  if (follow_up) {
    if (expected.empty()) {
      return base::Fail(fmt::format(
          "provider {} did not report a session id for the previous run; cannot guarantee "
          "continuity",
          l_.provider->Name()));
    }
    options.session_id = expected;
    options.continue_session = true;
  } else {
    options.continue_session = o_.continue_mode;
  }
  std::vector<std::string> argv = TRY(l_.provider->BuildCommand(prompt, options));
  if (l_.on_build_command) l_.on_build_command(argv, options);

  st_.run_phase = RunPhase::kWorking;
  setBusy(true);
  if (!lines.empty()) {
    if (st_.run > 1) displayText(DisplayKind::kPlain, "\n");
    for (const DisplayLine& dl : lines) displayLine(dl.kind, dl.text);
    displayText(DisplayKind::kPlain, "\n");
  }
  setStatusLine(FormatRunStatus(st_));
  renderInputPrompt();

  ps_ = {};
  st_.structured_out = false;
  run_session_.clear();
  agent_text_.clear();
  if (o_.provider_pty) st_.provider_input = std::make_shared<ProviderInputState>();

  auto [process_ctx, process_cancel] = ctx_.WithCancel();
  CommandOutputSinks sinks;
  sinks.use_pty = o_.provider_pty;
  if (options.prompt_transport == PromptTransport::kStdin) sinks.stdin_text = prompt;
  if (o_.provider_pty) {
    std::shared_ptr<ProviderInputState> input = st_.provider_input;
    sinks.stdin_ready = [input](std::shared_ptr<InputWriter> w) { input->SetWriter(std::move(w)); };
    sinks.pty_partial = [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      handleRawProviderChunk("provider", chunk);
    };
  } else {
    sinks.stderr_line = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      handleRawProviderChunk("provider stderr", std::string(line) + "\n");
    };
    sinks.stderr_partial = [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      handleRawProviderChunk("provider stderr", chunk);
    };
    sinks.stdout_partial = [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      handleRawProviderChunk("provider stdout", chunk);
    };
  }
  LineFunc on_line = [this](std::string_view line) {
    std::lock_guard lock(mu_);
    handleOutputLine(line);
  };

  Channel<base::Result<void>> result(1);
  result.SetWaker(waker_);
  std::jthread task([&, process_ctx = process_ctx] {
    base::Result<void> r = l_.runner(process_ctx, o_.working_dir, argv, on_line, &sinks);
    result.TrySend(std::move(r));
  });

  base::Result<void> outcome;
  std::optional<base::Result<void>> runner_result;
  for (;;) {
    if (auto r = result.TryReceive()) {
      runner_result = std::move(*r);
      break;
    }
    if (ctx_.Done()) {
      process_cancel();
      st_.stop_requested = true;
      outcome = ctx_.Err();
      break;
    }
    if (auto interrupt = nextBusInterrupt()) {
      applyBusInterrupt(&process_cancel, interrupt->event);
      continue;
    }
    if (auto event = nextControlEvent()) {
      applyControlEvent(*event, true, &process_cancel);
      continue;
    }
    refreshOnConnectionChange();
    waitAny();
  }

  if (runner_result) {
    st_.run_phase = RunPhase::kIdle;
    while (auto event = nextControlEvent()) applyControlEvent(*event, true, nullptr);
    st_.ran_once = true;
    if (st_.run_interrupted) {
      // A run stopped before the program named its session leaves nothing to continue: the
      // next run starts one instead of failing for want of an id.
      if (IsBlank(st_.session_id)) st_.ran_once = false;
      st_.paused = true;
      st_.run_interrupted = false;
      st_.pause_after_run = true;
      outcome = {};
    } else if (!IsBlank(st_.last_run_error)) {
      outcome = base::Fail(st_.last_run_error);
    } else if (!follow_up) {
      last_run_ok_ = runner_result->has_value();
      outcome = std::move(*runner_result);
    } else if (std::string reported = Trimmed(run_session_); reported == expected) {
      last_run_ok_ = runner_result->has_value();
      outcome = std::move(*runner_result);
    } else {
      std::string warning =
          reported.empty()
              ? fmt::format(
                    "provider {} did not report a session id for follow-up run; starting a "
                    "fresh session",
                    l_.provider->Name())
              : fmt::format(
                    "provider {} switched sessions unexpectedly (expected {}, got {}); starting "
                    "a fresh session",
                    l_.provider->Name(), expected, reported);
      st_.session_id.clear();
      st_.ran_once = false;
      print(fmt::format("warning: {}\n", warning));
      last_run_ok_ = runner_result->has_value();
      outcome = {};
    }
  }

  // The end of the run. The runner's task is joined without the lock, so that a callback it is
  // still making can finish; no callback of this run comes after this point.
  process_cancel();
  lk_.unlock();
  task.join();
  lk_.lock();
  if (st_.provider_input) st_.provider_input->Clear();
  st_.provider_input.reset();
  std::string agent_text = Trimmed(agent_text_);
  if (l_.on_run_complete && !agent_text.empty()) {
    l_.on_run_complete(RunSummary{.user_prompt = trimmed_user_prompt,
                                  .session_id = Trimmed(st_.session_id),
                                  .agent_text = agent_text,
                                  .failed = !IsBlank(st_.last_run_error)});
  }
  setBusy(false);
  return outcome;
}

base::Result<void> LoopRun::Run() {
  if (l_.control) l_.control->Events().SetWaker(waker_);
  if (l_.event_bus) {
    l_.event_bus->Interrupts().SetWaker(waker_);
    l_.event_bus->Queue().SetWaker(waker_);
  }

  // What Run started, stopped in reverse order on every way out, without the lock so that a
  // callback of the bus or a service can finish.
  bool control_started = false, services_started = false, bus_started = false;
  auto teardown = [&] {
    lk_.unlock();
    if (bus_started) l_.event_bus->Stop();
    if (services_started) (void)l_.service_supervisor->Stop();
    if (control_started) (void)l_.control->Stop();
    if (l_.control) l_.control->Events().SetWaker(nullptr);
    if (l_.event_bus) {
      l_.event_bus->Interrupts().SetWaker(nullptr);
      l_.event_bus->Queue().SetWaker(nullptr);
    }
  };
  auto result = [&]() -> base::Result<void> {
    if (l_.control) {
      TRY(l_.control->Start());
      control_started = true;
    }
    if (!l_.service_supervisor && !o_.services.empty()) {
      auto manager = std::make_shared<ServiceManager>();
      manager->logf = [this](std::string_view line) {
        std::lock_guard lock(mu_);
        println(line);
      };
      manager->restart_delay = 1s;
      manager->start_process = StartServiceProcess;
      l_.service_supervisor = manager;
    }
    if (l_.service_supervisor && !o_.services.empty()) {
      // A service's log line takes the lock; let go of it while the services start.
      lk_.unlock();
      auto r = l_.service_supervisor->Start(ctx_, o_.services, o_.working_dir);
      lk_.lock();
      TRY(r);
      services_started = true;
    }
    if (l_.event_bus) {
      l_.event_bus->SetOnStateChange(
          [this](ConnectionState state, const std::optional<base::Error>&) {
            st_.conn_state.store(state);
            if (state == ConnectionState::kStreaming) {
              std::lock_guard lock(conn_mu_);
              conn_problem_.clear();
            }
            conn_changed_ = true;
            waker_->Notify();
          });
      l_.event_bus->SetOnOpenFailure([this](const base::Error& err, int consecutive) {
        {
          std::lock_guard lock(conn_mu_);
          conn_problem_ = streamProblem(err);
        }
        conn_changed_ = true;
        waker_->Notify();
        if (!IsStreamRefusal(err)) return;
        std::lock_guard lock(mu_);
        // Without a status line, the start of a refusal is said once in the output.
        if (consecutive == 1 && !ui_) println("info: " + streamProblem(err) + "; retrying");
        if (consecutive == kLastingRefusalAttempts) println(lastingRefusalHint(err));
      });
      l_.event_bus->SetOnError([this](const vrelid::AgentEvent& event) {
        std::lock_guard lock(mu_);
        // The service's text, shown escaped: it must not drive the terminal.
        std::string text = base::SafeTerminalLine(base::TrimSpace(event.text));
        if (text.empty()) {
          println("info: event stream error");
        } else {
          print(fmt::format("info: event stream error: {}\n", text));
        }
      });
      l_.event_bus->Start(ctx_);
      bus_started = true;
    }
    refreshStatusLine();
    showStartupGreeting();
    return runCycles();
  }();
  teardown();
  return result;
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
  loop->now = base::SystemNow;
  loop->input_prompt_label = std::string(kDefaultInputPromptLabel);
  return loop;
}

base::Result<void> SleepWithContext(const base::Context& ctx, base::Duration d) {
  return ctx.SleepFor(d);
}

base::Result<void> Loop::Run(const base::Context& ctx, LoopOptions options) {
  if (options.max_runs < 0) return base::Fail("max runs must be >= 0");
  if (!provider) return base::Fail("provider is required");
  if (!runner) runner = RealCommandRunner;
  if (!sleep) sleep = SleepWithContext;
  if (!now) now = base::SystemNow;
  if (!out) out = [](std::string_view) {};
  if (!dispatch && IsBlank(options.base_prompt) && IsBlank(options.initial_prompt) && !control) {
    return base::Fail("prompt cannot be empty when dispatch is unavailable");
  }
  LoopRun run(*this, std::move(options), ctx);
  return run.Run();
}

}  // namespace runner
