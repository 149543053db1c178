// What the run loop shows: on a UI (a terminal screen) its output, status line and input line;
// without one, plain text on the loop's writer, escaped at the sink. And the presenter of a run's
// output: the agent program's lines turned into styled text with its spacing, its session id,
// usage and errors noted in the loop state.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "runner/display.h"
#include "runner/loop.h"

namespace runner {

inline constexpr std::string_view kPauseNotice =
    "paused. type a prompt or clear the input to resume.";
inline constexpr std::string_view kStoppedNotice =
    "\nstopped current run. paused. type a prompt or clear the input to resume.";
inline constexpr std::string_view kWillPause = "\nwill pause after this run.";
inline constexpr std::string_view kExitQuestion = "exit vrel run? [y/N]";
inline constexpr std::string_view kLabelWaitingForWork = "waiting for work";
inline constexpr std::string_view kLabelWaitingForPrompt = "waiting for prompt";
inline constexpr std::string_view kLabelNextRun = "next run";

// Called with the loop task's lock held; reads the loop's output fields and the state.
class LoopPresenter {
 public:
  LoopPresenter(const Loop& loop, LoopState& st);

  bool HasUI() const { return ui_ != nullptr; }

  void Print(std::string_view text);
  void Println(std::string_view text);
  void DisplayText(DisplayKind kind, std::string_view text);
  void DisplayLine(DisplayKind kind, std::string_view text);
  void SetBusy(bool busy);

  void SetStatusLine(std::string_view text);
  void ClearStatusLine();
  // The status line for the state as it is; sets the phase of a run that is not working.
  void RefreshStatusLine();
  void RenderInputPrompt();
  // The input line emptied: cleared on a UI, redrawn on the plain writer.
  void ClearInputLine();
  // "`label` in `seconds`s"; with `with_state`, the phase follows the label.
  void RenderIdleLine(std::string_view label, int64_t seconds, bool with_state);
  void SetExitConfirmation(bool pending);
  void ShowStartupGreeting(bool continue_mode);
  void AnnounceAutofeed(std::string_view text);

 private:
  void writeOut(std::string_view text);
  void rewriteLine(std::string_view text);
  std::string promptLabel() const;

  const Loop& l_;
  LoopState& st_;
  UI* ui_ = nullptr;
  StyledUI* styled_ = nullptr;
  std::mutex write_mu_;  // serialises writes to the loop's `out`
};

// The presenter of one run's output. Called with the loop task's lock held, from the runner's
// callbacks.
class RunOutputPresenter {
 public:
  RunOutputPresenter(const Loop& loop, LoopState& st, LoopPresenter& p)
      : l_(loop), st_(st), p_(p) {}

  // Forgets the previous run: spacing, session id and agent text.
  void Begin();
  // A line of the program's standard output (its JSON events, or anything else).
  void OutputLine(std::string_view line);
  // Raw output under `label` ("provider stdout", "provider stderr", "provider" for a terminal).
  void RawChunk(std::string_view label, std::string_view chunk);

  // A warning about the run itself (not the agent's output), on a line of its own.
  void Notice(std::string_view text);
  // The run is over: says so when none of its JSON lines was in the provider's format.
  void End();

  // The session id this run reported; blank when it named none.
  const std::string& RunSession() const { return run_session_; }
  // The run's assistant text, concatenated; past kMaxAgentTextBytes only the start is kept,
  // followed by a line that says how much was left out.
  std::string AgentText() const;
  // Whether the program printed the line that ends its turn (its result), whatever it said.
  bool SawResult() const { return saw_result_; }

 private:
  void noteSessionAndUsage(const Event& event);
  void showText(const Event& event);
  void showToolCalls(const Event& event);
  void showDone(const Event& event);
  void endStructured();
  void structuredSpacing();

  const Loop& l_;
  LoopState& st_;
  LoopPresenter& p_;
  // Spacing memory of this run's output.
  bool last_was_text_ = false;
  bool last_was_structured_ = false;
  bool last_text_ended_with_newline_ = false;
  DisplayKind last_text_kind_ = DisplayKind::kPlain;
  bool raw_line_open_ = false;
  std::string raw_line_label_;
  std::string run_session_;
  std::string agent_text_;
  size_t agent_text_dropped_ = 0;  // bytes of assistant text past the bound
  // JSON lines of this run that the provider's adapter did or did not recognise.
  size_t recognised_lines_ = 0, unrecognised_lines_ = 0;
  bool saw_result_ = false;
};

// The most assistant text of one run kept for the interaction log and the run's recap.
inline constexpr size_t kMaxAgentTextBytes = size_t{256} << 10;

}  // namespace runner
