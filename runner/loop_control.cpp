/*
 * Turns one control event or bus signal at a time into changes of the shared LoopState, and
 * reports them through the presenter. Apply finds the event's row in a table, dismisses a pending
 * exit question where the row asks for it, and calls the transition; ApplySignal works without the
 * table and leaves that question alone. Runs are not started here: transitions set flags and queue
 * text in the state, and end a going run only by calling the cancel function they are given.
 * Submitted text goes through attach to queuePromptText, which gathers it for the next run.
 */
#include "runner/loop_control.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "runner/provider.h"
#include "runner/status.h"

namespace runner {
namespace {

// The last line has no newline of its own, unlike the others, because Println ends it.
constexpr std::string_view kHelpText =
    "available commands:\n"
    "  /wait           pause after the current run\n"
    "  /stop           stop the current run and pause\n"
    "  /provider TEXT  send one line to the active provider stdin\n"
    "  /autofeed on    enable autofeed (work events wake the agent)\n"
    "  /autofeed off   disable autofeed\n"
    "  /quit           exit vrel run\n"
    "  /help           show this help";

}  // namespace

// The exit question's own events, help and unknown commands leave a pending exit question as
// it is; everything else dismisses it first.
const ControlInput::Row ControlInput::kRows[] = {
    {kControlHelp, false, &ControlInput::help},
    {kControlInterrupt, false, &ControlInput::interrupt},
    {kControlExitCancel, false, &ControlInput::exitCancel},
    {kControlExitPrompt, false, &ControlInput::exitPrompt},
    {kControlExitConfirm, false, &ControlInput::exitConfirm},
    {kControlUnknownCommand, false, &ControlInput::unknownCommand},
    {kControlQuit, true, &ControlInput::quit},
    {kControlStop, true, &ControlInput::stop},
    {kControlWait, true, &ControlInput::wait},
    {kControlPrompt, true, &ControlInput::prompt},
    {kControlAutofeedOn, true, &ControlInput::autofeed},
    {kControlAutofeedOff, true, &ControlInput::autofeed},
    {kControlBufferUpdated, true, &ControlInput::bufferUpdated},
    {kControlProviderInput, true, &ControlInput::providerInput},
    {kControlTypingStarted, true, &ControlInput::typingStarted},
};

void ControlInput::Apply(const ControlEvent& event, ControlScope scope) {
  for (const Row& row : kRows) {
    if (row.type != event.type) continue;
    // The dismissal comes before the transition. Rows that read exit_confirm_pending themselves,
    // such as interrupt, are therefore marked false; otherwise a second Ctrl-C would ask again
    // instead of confirming.
    if (row.dismisses_exit_question) cancelExit();
    (this->*row.apply)(event, scope);
    return;
  }
  cancelExit();
}

void ControlInput::ApplySignal(const vrelid::AgentEvent& event,
                               const std::function<void()>* cancel) {
  if (event.type == kSignalPause) {
    // Only the flag for later is set, with or without a run; paused itself stays as it is.
    st_.pause_after_run = true;
    p_.Println(kWillPause);
  } else if (event.type == kSignalResume) {
    // Lifts a pause whatever caused it, /wait and /stop included; typed and queued text stay.
    st_.paused = st_.pause_after_run = st_.pause_notice_shown = false;
    p_.RenderInputPrompt();
  } else if (event.type == kSignalInterrupt) {
    st_.pending_input = false;
    st_.input_buffer.clear();
    st_.paused = true;
    if (cancel) {
      // Both flags are set before the cancel call, so that they already hold when the run ends.
      st_.run_interrupted = true;
      st_.pause_after_run = true;
      p_.Println(kStoppedNotice);
      (*cancel)();
    } else {
      st_.run_interrupted = false;
      // Left false so that clearing the input can lift this pause: bufferUpdated resumes only
      // without this flag.
      st_.pause_after_run = false;
      p_.Println(kPauseNotice);
    }
    st_.pause_notice_shown = true;
  }
}

// ---------------------------------------------------------------------------------------------
// Transitions

void ControlInput::help(const ControlEvent&, ControlScope) {
  p_.Println(kHelpText);
  p_.RenderInputPrompt();
}

// Ctrl-C: confirms a pending exit, else clears typed input, else stops a run, else asks.
void ControlInput::interrupt(const ControlEvent& event, ControlScope scope) {
  if (st_.exit_confirm_pending) {
    confirmExit(scope.cancel);
  } else if (st_.pending_input || !st_.input_buffer.empty()) {
    // Either sign of typing leads here, because typing_started sets pending_input before any text
    // is known.
    clearPendingInput();
  } else if (scope.running && scope.cancel) {
    stop(event, scope);
  } else {
    offerExit();
    p_.RenderInputPrompt();
  }
}

void ControlInput::exitCancel(const ControlEvent&, ControlScope) {
  cancelExit();
  p_.RenderInputPrompt();
}

void ControlInput::exitPrompt(const ControlEvent&, ControlScope scope) {
  if (st_.exit_confirm_pending) {
    confirmExit(scope.cancel);
  } else {
    offerExit();
    p_.RenderInputPrompt();
  }
}

void ControlInput::exitConfirm(const ControlEvent&, ControlScope scope) {
  confirmExit(scope.cancel);
}

void ControlInput::unknownCommand(const ControlEvent& event, ControlScope scope) {
  // Text that was taken for a command may still resolve to an attachment; it is reported as
  // unknown only when nothing is found.
  attach(event.text, true, scope.running);
}

void ControlInput::quit(const ControlEvent&, ControlScope scope) { confirmExit(scope.cancel); }

void ControlInput::stop(const ControlEvent&, ControlScope scope) {
  clearPendingInput();
  st_.paused = st_.pause_after_run = true;
  if (scope.running && scope.cancel) {
    st_.run_interrupted = true;
    p_.Println(kStoppedNotice);
    st_.pause_notice_shown = true;
    (*scope.cancel)();
  } else {
    p_.Println(kPauseNotice);
    st_.pause_notice_shown = true;
  }
}

void ControlInput::wait(const ControlEvent&, ControlScope scope) {
  clearPendingInput();
  st_.pause_after_run = true;
  // During a run paused becomes false and pause_after_run alone carries the request; between runs
  // the pause holds at once.
  st_.paused = !scope.running;
  if (scope.running) {
    p_.Println(kWillPause);
  } else {
    p_.Println(kPauseNotice);
    st_.pause_notice_shown = true;
  }
}

void ControlInput::prompt(const ControlEvent& event, ControlScope scope) {
  clearPendingInput();
  attach(event.text, false, scope.running);
}

void ControlInput::autofeed(const ControlEvent& event, ControlScope) {
  st_.autofeed = event.type == kControlAutofeedOn;
  p_.AnnounceAutofeed(st_.autofeed ? "on. work events can wake the agent."
                                   : "off. only comms can wake the agent.");
  p_.RenderInputPrompt();
}

// Typing between runs pauses the loop; clearing the input resumes it, unless a pause was asked
// for.
void ControlInput::bufferUpdated(const ControlEvent& event, ControlScope scope) {
  st_.input_buffer = event.text;
  // The event carries the whole input, not the last key: "ab" marks typing, an empty text ends it.
  st_.pending_input = !event.text.empty();
  if (!scope.running) {
    if (!event.text.empty()) {
      st_.paused = true;
    } else if (!st_.pause_after_run) {
      st_.paused = st_.pause_notice_shown = false;
    }
  }
  p_.RenderInputPrompt();
}

void ControlInput::providerInput(const ControlEvent& event, ControlScope scope) {
  clearPendingInput();
  if (!scope.running) {
    p_.Println("info: no active provider run to send input to.");
  } else if (st_.provider_input) {
    // A failed send is reported and the text is dropped, not queued for the next run.
    auto r = st_.provider_input->SendLine(event.text);
    if (r) {
      p_.Print(fmt::format("info: sent provider input: {}\n", TruncateText(event.text, 80)));
    } else {
      p_.Print(fmt::format("info: failed to send provider input: {}\n", r.error()));
    }
  } else {
    p_.Println("info: provider stdin unavailable.");
  }
  p_.RenderInputPrompt();
}

void ControlInput::typingStarted(const ControlEvent&, ControlScope scope) {
  st_.pending_input = true;
  if (!scope.running) st_.paused = true;
  p_.RenderInputPrompt();
}

// ---------------------------------------------------------------------------------------------
// Helpers

void ControlInput::attach(std::string_view text, bool unknown_command, bool running) {
  auto r = ResolvePromptInput(text);
  if (!r) {
    p_.Print(fmt::format("info: failed to attach input: {}\n", r.error()));
  } else if (r->found) {
    queuePromptText(r->prompt, r->images, running);
  } else if (unknown_command) {
    p_.Print(fmt::format("unknown command: {} — type /help for available commands\n", text));
  } else {
    queuePromptText(text, {}, running);
  }
  p_.RenderInputPrompt();
}

void ControlInput::queuePromptText(std::string_view text, const std::vector<std::string>& images,
                                   bool running) {
  std::string t = base::Trimmed(text);
  st_.next_image_paths.insert(st_.next_image_paths.end(), images.begin(), images.end());
  // Blank text without images ends here: no pause is lifted and autofeed stays as it was.
  if (t.empty() && images.empty()) return;
  // Images alone still need words, since a blank next_prompt counts below as nothing queued.
  if (t.empty()) t = FormatAttachedImagePrompt(images);
  // A queued prompt is extended, not replaced: "first" and then "  second " give "first", a blank
  // line and "second".
  if (!base::IsBlank(st_.next_prompt)) {
    st_.next_prompt += "\n\n" + t;
  } else {
    st_.next_prompt = t;
  }
  // The prompt ends the current pause, but pause_after_run is left alone, so a request made with
  // /wait is not lost.
  st_.paused = st_.pause_notice_shown = false;
  if (st_.autofeed) {
    st_.autofeed = false;
    p_.AnnounceAutofeed("disabled for manual conversation. use /autofeed on to re-enable.");
  }
  if (running) {
    p_.Print(fmt::format("\nqueued: {}\n", t));
    if (st_.run_phase == RunPhase::kWorking) p_.SetStatusLine(FormatRunStatus(st_));
  }
}

void ControlInput::clearPendingInput() {
  st_.pending_input = false;
  st_.input_buffer.clear();
  // Lifts a pause that came from typing; with pause_after_run set the pause was asked for and
  // stays.
  if (!st_.pause_after_run) st_.paused = st_.pause_notice_shown = false;
  p_.ClearInputLine();
}

void ControlInput::offerExit() {
  st_.exit_confirm_pending = true;
  p_.SetExitConfirmation(true);
  p_.SetStatusLine(kExitQuestion);
  // With a UI the question stays out of the output; plain output gets it as a line.
  if (!p_.HasUI()) p_.Println(kExitQuestion);
}

void ControlInput::cancelExit() {
  // Apply calls this for many events, so without a pending question nothing is redrawn.
  if (!st_.exit_confirm_pending) return;
  st_.exit_confirm_pending = false;
  p_.SetExitConfirmation(false);
  p_.RefreshStatusLine();
}

void ControlInput::confirmExit(const std::function<void()>* cancel) {
  clearPendingInput();
  st_.pause_after_run = st_.pause_notice_shown = st_.paused = st_.exit_confirm_pending = false;
  // This flag, not run_interrupted, marks the end as an exit, and it is set before the run is
  // cancelled.
  st_.stop_requested = true;
  p_.SetExitConfirmation(false);
  p_.ClearStatusLine();
  p_.RenderInputPrompt();
  // Between runs there is no cancel function to call, and the exit is silent.
  if (cancel) {
    p_.Println("\nquitting.");
    (*cancel)();
  }
}

}  // namespace runner
