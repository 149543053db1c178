/*
 * Puts the loop's messages, status and the agent's output on a UI when the control object provides
 * one, and otherwise on a plain text writer. LoopPresenter makes that choice and derives the
 * status and input lines from the shared LoopState. RunOutputPresenter works on top of it: it
 * parses each line of the program into an event, records session, usage, cost and errors in
 * LoopState, and remembers what was printed last so that text, tool calls and raw output are
 * separated properly. Begin must come before a run's first output and End after its last.
 */
#include "runner/loop_presenter.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "base/terminal_text.h"
#include "runner/status.h"
#include "runner/text_width.h"

namespace runner {
namespace {

using base::IsBlank;
using base::Trimmed;

constexpr std::string_view kPausedStatus = "paused: type or clear input to resume";
constexpr std::string_view kBanner[] = {
    R"( _    __ ____   ______ __     )", R"(| |  / // __ \ / ____// /     )",
    R"(| | / // /_/ // __/  / /      )", R"(| |/ // _, _// /___ / /___    )",
    R"(|___//_/ |_|/_____//_____/    )",
};

// The labels must match those CycleRun::sinks passes. An unknown one is shown as plain text, and
// an empty one counts as the agent's own text.
DisplayKind rawKind(std::string_view label) {
  if (label == "provider" || label == "provider stdout") return DisplayKind::kProviderStdout;
  if (label == "provider stderr") return DisplayKind::kProviderStderr;
  if (label.empty()) return DisplayKind::kAgentText;
  return DisplayKind::kPlain;
}

}  // namespace

LoopPresenter::LoopPresenter(const Loop& loop, LoopState& st) : l_(loop), st_(st) {
  // Both casts give null when there is no control object or it lacks the interface, and a null ui_
  // is what selects plain output everywhere below. The pointers are borrowed from l_.control.
  ui_ = dynamic_cast<UI*>(l_.control.get());
  styled_ = dynamic_cast<StyledUI*>(l_.control.get());
}

// Everything the plain writer prints is escaped here, at the sink: agent output that echoes a
// peer's escape sequence cannot drive the terminal.
void LoopPresenter::writeOut(std::string_view text) {
  // The same mutex guards rewriteLine, so printed text and a redrawn line do not interleave.
  std::lock_guard lock(write_mu_);
  if (l_.out) l_.out(EscapeTerminalControls(text));
}

// A line redrawn in place, by the sink that knows the terminal; nothing at all when `out` is
// not a terminal, where a redrawn line would only litter a log.
void LoopPresenter::rewriteLine(std::string_view text) {
  if (!l_.redraw_line) return;
  std::lock_guard lock(write_mu_);
  l_.redraw_line(base::SafeTerminalLine(text));
}

void LoopPresenter::Print(std::string_view text) {
  if (ui_) {
    ui_->AppendText(text);
  } else {
    writeOut(text);
  }
}

void LoopPresenter::Println(std::string_view text) {
  if (ui_) {
    ui_->AppendLine(text);
  } else {
    // The newline is joined on before writing, so the line and its end go out in one call under
    // the lock.
    writeOut(std::string(text) + "\n");
  }
}

void LoopPresenter::DisplayText(DisplayKind kind, std::string_view text) {
  // Without a styled UI the kind is dropped and the text takes the ordinary path.
  if (ui_ && styled_) {
    styled_->AppendDisplayText(kind, text);
  } else {
    Print(text);
  }
}

void LoopPresenter::DisplayLine(DisplayKind kind, std::string_view text) {
  if (ui_ && styled_) {
    styled_->AppendDisplayLine(kind, text);
  } else {
    Println(text);
  }
}

void LoopPresenter::SetBusy(bool busy) {
  if (ui_ && styled_) styled_->SetBusy(busy);
}

void LoopPresenter::SetStatusLine(std::string_view text) {
  if (ui_) ui_->SetStatusLine(ComposeStatusLine(l_.status_identity, text));
}

// Clearing removes only the changing part: a configured identity stays on the line.
void LoopPresenter::ClearStatusLine() {
  if (!ui_) return;
  if (IsBlank(l_.status_identity)) {
    ui_->ClearStatusLine();
  } else {
    ui_->SetStatusLine(Trimmed(l_.status_identity));
  }
}

std::string LoopPresenter::promptLabel() const {
  return IsBlank(l_.input_prompt_label) ? std::string(kDefaultInputPromptLabel)
                                        : l_.input_prompt_label;
}

// Picks the status by priority: the exit question, then the pause, then the run's figures, then a
// waiting message. It also updates run_phase to match, except that the exit question leaves the
// phase alone.
void LoopPresenter::RefreshStatusLine() {
  if (st_.exit_confirm_pending) {
    SetStatusLine(kExitQuestion);
    return;
  }
  if (st_.paused) {
    st_.run_phase = RunPhase::kPaused;
    SetStatusLine(kPausedStatus);
    return;
  }
  std::string text = FormatRunStatus(st_);
  // A working run keeps its phase even when its status has nothing to show.
  if (text.empty() && st_.run_phase != RunPhase::kWorking) {
    // A loop that has run before waits for work; one that never ran waits for its first prompt.
    if (st_.run > 0 || st_.ran_once) {
      st_.run_phase = RunPhase::kWaitingForWork;
      text = FormatWaitStatus(kLabelWaitingForWork, &st_);
    } else {
      st_.run_phase = RunPhase::kWaitingForPrompt;
      text = FormatWaitStatus(kLabelWaitingForPrompt, &st_);
    }
  }
  SetStatusLine(text);
}

void LoopPresenter::RenderInputPrompt() {
  // An active program in the UI keeps its input line untouched.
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

// Without a UI this redraws from the state, so st_.input_buffer has to be emptied beforehand for
// the typed text to disappear.
void LoopPresenter::ClearInputLine() {
  if (ui_) {
    ui_->ClearInputLine();
  } else {
    RenderInputPrompt();
  }
}

// A countdown line: label "idle" with 5 seconds gives "idle in 5s", and plain output with "abc"
// typed shows "idle in 5s  >  abc". With with_state false the run phase is left as it was.
void LoopPresenter::RenderIdleLine(std::string_view label, int64_t seconds, bool with_state) {
  std::string text = fmt::format("{} in {}s", label, seconds);
  if (with_state) {
    st_.run_phase =
        label == kLabelWaitingForPrompt ? RunPhase::kWaitingForPrompt : RunPhase::kWaitingForWork;
  }
  if (ui_) {
    ui_->SetStatusLine(ComposeStatusLine(l_.status_identity, text));
    RenderInputPrompt();
    return;
  }
  std::string buffer = Trimmed(st_.input_buffer);
  rewriteLine(buffer.empty() ? text : fmt::format("{}  >  {}", text, buffer));
}

void LoopPresenter::SetExitConfirmation(bool pending) {
  if (ui_) ui_->SetExitConfirmation(pending);
}

void LoopPresenter::ShowStartupGreeting(bool continue_mode) {
  if (!ui_ || continue_mode) return;
  for (std::string_view line : kBanner) Println(line);
  Println("The telvo agent runner");
  if (!IsBlank(l_.status_identity)) Println(Trimmed(l_.status_identity));
  Println("type /help for controls, or enter a prompt to begin");
  Println("info: mail and chat wake the agent while idle.");
  Println(st_.autofeed ? "info: work events also wake the agent."
                       : "info: work events stay muted until /autofeed on.");
  RenderInputPrompt();
}

// The status is read from st_.autofeed, so the flag must be changed before this call.
void LoopPresenter::AnnounceAutofeed(std::string_view text) {
  Println(fmt::format("info: autofeed {}", text));
  SetStatusLine(st_.autofeed ? "autofeed on" : "autofeed off");
}

// ---------------------------------------------------------------------------------------------
// A run's output

void RunOutputPresenter::Begin() {
  // Stale flags would make the new run's first output add a separator that belongs to the previous
  // run.
  last_was_text_ = false;
  last_was_structured_ = false;
  last_text_ended_with_newline_ = false;
  last_text_kind_ = DisplayKind::kPlain;
  raw_line_open_ = false;
  raw_line_label_.clear();
  run_session_.clear();
  agent_text_.clear();
  agent_text_dropped_ = 0;
  recognised_lines_ = unrecognised_lines_ = 0;
  saw_result_ = false;
}

// One recognised line is enough to keep this silent. Lines the adapter returned no event for are
// printed as they are and count on neither side, so a program that prints only plain text gives no
// warning.
void RunOutputPresenter::End() {
  // JSON the adapter knows nothing of (another program's format, say) would otherwise pass
  // without a trace.
  if (recognised_lines_ > 0 || unrecognised_lines_ == 0) return;
  Notice(fmt::format(
      "provider {}: none of its {} output line{} had the format it expects; nothing of {} was "
      "shown",
      l_.provider->Name(), unrecognised_lines_, unrecognised_lines_ == 1 ? "" : "s",
      unrecognised_lines_ == 1 ? "it" : "them"));
}

// The note tells the reader of the summary that the text was capped; the count is in bytes.
std::string RunOutputPresenter::AgentText() const {
  if (agent_text_dropped_ == 0) return agent_text_;
  return fmt::format("{}\n[agent text cut: {} more bytes not kept]", agent_text_,
                     agent_text_dropped_);
}

void RunOutputPresenter::Notice(std::string_view text) {
  endStructured();
  // Finishes a half-written line first, so the warning does not continue the agent's text.
  if (raw_line_open_ || (last_was_text_ && !last_text_ended_with_newline_)) p_.Print("\n");
  raw_line_open_ = false;
  p_.Println("warning: " + base::SafeTerminalLine(text));
  last_was_text_ = false;
  last_was_structured_ = false;
  last_text_ended_with_newline_ = true;
}

// A line after structured output (a tool call, an error line) starts after a blank line.
void RunOutputPresenter::endStructured() {
  if (!last_was_structured_) return;
  p_.Print("\n");
  last_was_structured_ = false;
}

// Leaves one blank line between text and a tool call or error. After "ok" it writes two newlines,
// one to end the line and one for the gap; after "ok\n" one is enough. It does nothing after
// structured output, so successive tool calls stay together.
void RunOutputPresenter::structuredSpacing() {
  if (!last_was_text_) return;
  std::string_view sep = last_text_ended_with_newline_ ? "\n" : "\n\n";
  if (p_.HasUI()) {
    p_.DisplayText(last_text_kind_, sep);
  } else {
    p_.Print(sep);
  }
  last_was_text_ = false;
  last_text_ended_with_newline_ = false;
  last_text_kind_ = DisplayKind::kPlain;
}

void RunOutputPresenter::OutputLine(std::string_view line) {
  auto event = l_.provider->ParseOutput(line);
  // The adapter made no event of this line, so it is passed through unchanged and the state is set
  // to a finished line.
  if (!event) {
    endStructured();
    p_.Println(line);
    last_was_text_ = false;
    last_was_structured_ = false;
    last_text_ended_with_newline_ = true;
    return;
  }
  noteSessionAndUsage(*event);
  // A line without a displayable type still counts as recognised if it carried a session id or
  // usage.
  if (event->type == EventType::kNone && event->session.empty() && !event->usage) {
    ++unrecognised_lines_;
  } else {
    ++recognised_lines_;
  }
  switch (event->type) {
    case EventType::kText:
      showText(*event);
      break;
    case EventType::kToolCall:
      showToolCalls(*event);
      break;
    case EventType::kDone:
      // Set for error results too; outcomeOf looks at last_run_error before it asks whether a
      // result was seen.
      saw_result_ = true;
      showDone(*event);
      break;
    case EventType::kSystem:
    case EventType::kToolResult:
    case EventType::kNone:
      break;
  }
  p_.RenderInputPrompt();
}

// A session id the next run's command line can carry as the value it is: one that could be
// read as an option, or that holds blanks or control characters, is not taken.
static bool usableSessionID(std::string_view id) {
  // An id such as "-x" is refused here, as is an empty one.
  if (id.empty() || id.front() == '-') return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    // Where char is signed, bytes of 0x80 and above are negative and would pass for control
    // characters without the cast.
    auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u == 0x7f;
  });
}

void RunOutputPresenter::noteSessionAndUsage(const Event& event) {
  std::string session = Trimmed(l_.provider->SessionID(&event));
  if (usableSessionID(session)) {
    // The callback fires only on a change and before the state is updated, so an id repeated on
    // later lines is reported once.
    if (session != st_.session_id && l_.on_session_id) l_.on_session_id(session);
    st_.session_id = session;
    // Set even when the id is unchanged: outcomeOf needs to know that this run confirmed its
    // session.
    run_session_ = session;
  }
  bool reported = false;
  if (event.usage) {
    // Usage replaces the earlier figure while cost accumulates: events costing 0.02 and 0.03 add
    // 0.05 to the total, and only the last usage remains.
    st_.last_run_usage = *event.usage;
    st_.has_run_usage = true;
    reported = true;
  }
  if (event.cost_usd) {
    st_.cumulative_cost_usd += *event.cost_usd;
    reported = true;
  }
  if (reported) p_.SetStatusLine(FormatRunStatus(st_));
}

void RunOutputPresenter::showText(const Event& event) {
  // The inner min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes
  // held, room is 2, so a text of 5 bytes adds 2 and counts 3 as dropped. The display below still
  // gets the whole text.
  size_t room = kMaxAgentTextBytes - std::min(kMaxAgentTextBytes, agent_text_.size());
  agent_text_.append(event.text, 0, std::min(room, event.text.size()));
  agent_text_dropped_ += event.text.size() - std::min(room, event.text.size());
  endStructured();
  // False when the previous piece of text stopped mid-line, so the renderer knows this one
  // continues it.
  bool starts_line = !(last_was_text_ && !last_text_ended_with_newline_);
  std::string rendered = RenderAssistantText(l_.provider->Name(), event.text, starts_line);
  p_.DisplayText(DisplayKind::kAgentText, rendered);
  last_was_text_ = true;
  last_was_structured_ = false;
  // Judged on the rendered text, since that is what reached the screen.
  last_text_ended_with_newline_ = !rendered.empty() && rendered.back() == '\n';
  last_text_kind_ = DisplayKind::kAgentText;
}

void RunOutputPresenter::showToolCalls(const Event& event) {
  st_.structured_out = true;
  structuredSpacing();
  for (const ToolCall& call : event.tool_calls) {
    for (const DisplayLine& dl : FormatToolCallDisplay(call.name, call.input)) {
      p_.DisplayLine(dl.kind, dl.text);
    }
  }
  last_was_structured_ = true;
}

void RunOutputPresenter::showDone(const Event& event) {
  // A successful result, or an error without text, displays nothing and leaves last_run_error
  // alone.
  if (!event.is_error || IsBlank(event.text)) return;
  // This is what makes outcomeOf fail the run, whatever the exit status.
  st_.last_run_error = Trimmed(event.text);
  st_.structured_out = true;
  structuredSpacing();
  p_.DisplayLine(DisplayKind::kDone, FormatDone(event));
  last_was_structured_ = true;
}

void RunOutputPresenter::RawChunk(std::string_view label, std::string_view chunk) {
  if (chunk.empty()) return;
  endStructured();
  // Agent text that stopped mid-line is ended first, so the label starts on a line of its own.
  if (!raw_line_open_ && last_was_text_ && !last_text_ended_with_newline_) {
    p_.Print("\n");
    last_text_ended_with_newline_ = true;
  }
  DisplayKind kind = rawKind(label);
  // Splits the chunk after each newline so that each line gets its label once. With label
  // "provider", "ab\ncd" shows "provider: ab" and "provider: cd", and a following "ef\n" completes
  // the second line as "cdef" without a new label.
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view piece = nl == std::string_view::npos ? chunk : chunk.substr(0, nl + 1);
    chunk.remove_prefix(piece.size());
    if (!(raw_line_open_ && raw_line_label_ == label)) {
      if (!label.empty()) p_.DisplayText(kind, fmt::format("{}: ", label));
      raw_line_open_ = true;
      raw_line_label_ = std::string(label);
    }
    p_.DisplayText(kind, piece);
    bool ended = piece.back() == '\n';
    if (ended) raw_line_open_ = false;
    // Raw output counts as text, so a tool call that follows is set off by a blank line as well.
    last_was_text_ = true;
    last_was_structured_ = false;
    last_text_ended_with_newline_ = ended;
    last_text_kind_ = kind;
  }
}

}  // namespace runner
