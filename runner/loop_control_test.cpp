// The control input's transitions, one event at a time on a loop state: what each control event
// and bus signal does to the state, whether it stops the run, and what it shows.
#include "runner/loop_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runner/loop_test_support.h"

namespace runner {
namespace {

using ::testing::HasSubstr;

// The fields the transitions change, in one line.
std::string summary(const LoopState& st) {
  // The int casts make each flag print as 0 or 1, where fmt would write true or false. Image
  // paths, the run phase and the provider input are not part of the line, so a change to them goes
  // unnoticed by the comparisons below.
  return fmt::format(
      "paused={} after_run={} notice={} stop={} exit?={} interrupted={} autofeed={} typing={} "
      "buffer='{}' next='{}'",
      int(st.paused), int(st.pause_after_run), int(st.pause_notice_shown), int(st.stop_requested),
      int(st.exit_confirm_pending), int(st.run_interrupted), int(st.autofeed),
      int(st.pending_input), st.input_buffer, st.next_prompt);
}

// What summary gives for a default LoopState, and so the expected state of cases that end where a
// fresh loop starts. It has to follow the format string in summary character by character.
const std::string kIdle =
    "paused=0 after_run=0 notice=0 stop=0 exit?=0 interrupted=0 autofeed=0 typing=0 buffer='' "
    "next=''";

// One row of the transition table: the state before, the event with its scope, and the expected
// state, cancel call and output. The rows are filled by position, so a field added in the middle
// shifts the values of every row.
struct Case {
  std::string name;
  // May be null, and the event then finds a default LoopState.
  std::function<void(LoopState&)> before;  // the state the event finds
  ControlEvent event;
  bool running;
  // Kept apart from running because ControlScope has both and stop checks both; in the rows below
  // the two agree.
  bool with_cancel;
  std::string want_state;
  // True asks for exactly one call of the cancel function, false for none.
  bool want_cancelled;
  std::string want_out;  // a part of the plain output ("" for none at all)
};

// Runs a table row against a loop, state and presenter made for that row alone, so nothing carries
// over from one case to the next.
class ControlInputTest : public ::testing::Test {
 protected:
  // Applies one event on the plain writer; a run's cancel is counted.
  void apply(const Case& c) {
    SCOPED_TRACE(c.name);
    // No control is set, so the presenter has no UI and writes its lines to `out`. That is how the
    // cases can see the exit question as text.
    Loop loop;
    std::string out;
    loop.out = [&](std::string_view t) { out += t; };
    LoopState st;
    // The state is prepared directly, not by earlier events, so the output holds only what the
    // tested event itself shows.
    if (c.before) c.before(st);
    LoopPresenter p(loop, st);
    ControlInput control(st, p);
    // Counted instead of flagged, so that a transition which cancels twice fails as well.
    int cancelled = 0;
    std::function<void()> cancel = [&] { ++cancelled; };
    // The scope holds only a pointer to the function, which lives on this stack frame until after
    // the call. A null pointer stands for a loop with nothing to cancel.
    control.Apply(c.event, {.running = c.running, .cancel = c.with_cancel ? &cancel : nullptr});
    EXPECT_EQ(summary(st), c.want_state);
    EXPECT_EQ(cancelled, c.want_cancelled ? 1 : 0);
    // Silence needs its own check, because every string contains the empty one and HasSubstr("")
    // would accept any output.
    if (c.want_out.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_THAT(out, HasSubstr(c.want_out));
    }
  }
};

// Sets the flag without going through offerExit, so the question's own text does not show up in
// the case's output.
auto exitPending = [](LoopState& st) { st.exit_confirm_pending = true; };

TEST_F(ControlInputTest, Transitions) {
  // As an example, the first row: stop finds a run with a cancel function, sets paused, after_run
  // and interrupted, prints the notice and marks it shown, then cancels. That gives four flags at
  // 1 and one cancel call. The same event between runs leaves interrupted at 0 and cancels
  // nothing.
  const std::vector<Case> cases = {
      {"stop during a run stops it and pauses",
       nullptr,
       {std::string(kControlStop)},
       true,
       true,
       "paused=1 after_run=1 notice=1 stop=0 exit?=0 interrupted=1 autofeed=0 typing=0 "
       "buffer='' next=''",
       true,
       "\nstopped current run. paused. type a prompt or clear the input to resume.\n"},
      {"stop between runs pauses",
       nullptr,
       {std::string(kControlStop)},
       false,
       false,
       "paused=1 after_run=1 notice=1 stop=0 exit?=0 interrupted=0 autofeed=0 typing=0 "
       "buffer='' next=''",
       false,
       "paused. type a prompt or clear the input to resume.\n"},
      {"wait during a run pauses after it",
       nullptr,
       {std::string(kControlWait)},
       true,
       true,
       "paused=0 after_run=1 notice=0 stop=0 exit?=0 interrupted=0 autofeed=0 typing=0 "
       "buffer='' next=''",
       false,
       "\nwill pause after this run.\n"},
      {"wait between runs pauses now",
       nullptr,
       {std::string(kControlWait)},
       false,
       false,
       "paused=1 after_run=1 notice=1 stop=0 exit?=0 interrupted=0 autofeed=0 typing=0 "
       "buffer='' next=''",
       false,
       "paused. type a prompt"},
      {"interrupt with nothing typed between runs asks to exit",
       nullptr,
       {std::string(kControlInterrupt)},
       false,
       false,
       "paused=0 after_run=0 notice=0 stop=0 exit?=1 interrupted=0 autofeed=0 typing=0 "
       "buffer='' next=''",
       false,
       "exit vrel run? [y/N]\n"},
      {"interrupt with typed text clears it",
       [](LoopState& st) {
         // A run is going and could be cancelled, yet typed text takes precedence: the interrupt
         // only empties the input. As pause_after_run is 0, clearing it also lifts the pause,
         // which leads back to kIdle.
         st.input_buffer = "half";
         st.pending_input = true;
         st.paused = true;
       },
       {std::string(kControlInterrupt)},
       true,
       true,
       kIdle,
       false,
       ""},
      {"interrupt during a run stops it",
       nullptr,
       {std::string(kControlInterrupt)},
       true,
       true,
       "paused=1 after_run=1 notice=1 stop=0 exit?=0 interrupted=1 autofeed=0 typing=0 "
       "buffer='' next=''",
       true,
       "stopped current run."},
      {"interrupt while asked confirms and stops the run",
       exitPending,
       {std::string(kControlInterrupt)},
       true,
       true,
       "paused=0 after_run=0 notice=0 stop=1 exit?=0 interrupted=0 autofeed=0 typing=0 "
       "buffer='' next=''",
       true,
       "\nquitting.\n"},
      {"quit between runs ends without a word",
       nullptr,
       {std::string(kControlQuit)},
       false,
       false,
       "paused=0 after_run=0 notice=0 stop=1 exit?=0 interrupted=0 autofeed=0 typing=0 "
       "buffer='' next=''",
       false,
       ""},
      {"exit prompt while asked confirms",
       exitPending,
       {std::string(kControlExitPrompt)},
       false,
       false,
       "paused=0 after_run=0 notice=0 stop=1 exit?=0 interrupted=0 autofeed=0 typing=0 "
       "buffer='' next=''",
       false,
       ""},
      {"exit cancel dismisses the question",
       exitPending,
       {std::string(kControlExitCancel)},
       false,
       false,
       kIdle,
       false,
       ""},
      {"help keeps the question",
       exitPending,
       {std::string(kControlHelp)},
       false,
       false,
       "paused=0 after_run=0 notice=0 stop=0 exit?=1 interrupted=0 autofeed=0 typing=0 "
       "buffer='' next=''",
       false,
       "available commands:\n"},
      {"autofeed dismisses the question",
       exitPending,
       {std::string(kControlAutofeedOn)},
       false,
       false,
       "paused=0 after_run=0 notice=0 stop=0 exit?=0 interrupted=0 autofeed=1 typing=0 "
       "buffer='' next=''",
       false,
       "info: autofeed on. work events can wake the agent.\n"},
      {"an unknown type only dismisses the question",
       exitPending,
       {"frobnicate"},
       false,
       false,
       kIdle,
       false,
       ""},
      {"a prompt during a run is queued and mutes autofeed",
       [](LoopState& st) {
         // "  second " is trimmed and joined to "first" by a blank line. Autofeed goes from 1 to
         // 0, and its notice comes before the queued line; the two newlines between them are the
         // end of the notice and the start of "\nqueued".
         st.autofeed = true;
         st.next_prompt = "first";
       },
       {std::string(kControlPrompt), "  second "},
       true,
       true,
       "paused=0 after_run=0 notice=0 stop=0 exit?=0 interrupted=0 autofeed=0 typing=0 "
       "buffer='' next='first\n\nsecond'",
       false,
       "info: autofeed disabled for manual conversation. use /autofeed on to re-enable.\n\n"
       "queued: second\n"},
      {"typing between runs pauses",
       nullptr,
       {std::string(kControlBufferUpdated), "ab"},
       false,
       false,
       "paused=1 after_run=0 notice=0 stop=0 exit?=0 interrupted=0 autofeed=0 typing=1 "
       "buffer='ab' next=''",
       false,
       ""},
      {"clearing the input between runs resumes",
       [](LoopState& st) {
         // The pause here comes from typing alone, with pause_after_run at 0, so an empty buffer
         // lifts it. The next case differs in having that flag set, and its pause stays.
         st.paused = st.pending_input = true;
         st.input_buffer = "ab";
       },
       {std::string(kControlBufferUpdated), ""},
       false,
       false,
       kIdle,
       false,
       ""},
      {"clearing the input keeps a pause that was asked for",
       [](LoopState& st) { st.paused = st.pause_after_run = st.pending_input = true; },
       {std::string(kControlBufferUpdated), ""},
       false,
       false,
       "paused=1 after_run=1 notice=0 stop=0 exit?=0 interrupted=0 autofeed=0 typing=0 "
       "buffer='' next=''",
       false,
       ""},
      {"typing during a run does not pause",
       nullptr,
       {std::string(kControlTypingStarted)},
       true,
       true,
       "paused=0 after_run=0 notice=0 stop=0 exit?=0 interrupted=0 autofeed=0 typing=1 "
       "buffer='' next=''",
       false,
       ""},
      {"provider input between runs has nowhere to go",
       nullptr,
       {std::string(kControlProviderInput), "yes"},
       false,
       false,
       kIdle,
       false,
       "info: no active provider run to send input to.\n"},
      {"provider input without the program's input",
       nullptr,
       {std::string(kControlProviderInput), "yes"},
       true,
       true,
       kIdle,
       false,
       "info: provider stdin unavailable.\n"},
      {"an unknown command is reported",
       nullptr,
       {std::string(kControlUnknownCommand), "/frob"},
       false,
       false,
       kIdle,
       false,
       "unknown command: /frob — type /help for available commands\n"},
  };
  // Each case builds its own state, so their order does not matter.
  for (const Case& c : cases) apply(c);
}

TEST(ControlSignalsTest, BusSignals) {
  // There is no separate cancel column as in Case: ApplySignal learns of a run only from the
  // cancel pointer it is given.
  struct SignalCase {
    std::string type;
    bool running;
    std::function<void(LoopState&)> before;
    std::string want_state;
    bool want_cancelled;
    std::string want_out;
  };
  // The two interrupt rows differ in pause_after_run: 1 when a run was stopped, 0 between runs.
  // The row that stops a run also starts with typed text, to show that the signal clears it. A
  // type outside the three signals, work_available here, changes and prints nothing.
  const std::vector<SignalCase> cases = {
      {std::string(kSignalPause), true, nullptr,
       "paused=0 after_run=1 notice=0 stop=0 exit?=0 interrupted=0 autofeed=0 typing=0 "
       "buffer='' next=''",
       false, "\nwill pause after this run.\n"},
      {std::string(kSignalInterrupt), true, [](LoopState& st) { st.input_buffer = "typed"; },
       "paused=1 after_run=1 notice=1 stop=0 exit?=0 interrupted=1 autofeed=0 typing=0 "
       "buffer='' next=''",
       true, "\nstopped current run."},
      {std::string(kSignalInterrupt), false, nullptr,
       "paused=1 after_run=0 notice=1 stop=0 exit?=0 interrupted=0 autofeed=0 typing=0 "
       "buffer='' next=''",
       false, "paused. type a prompt or clear the input to resume.\n"},
      {std::string(kSignalResume), false,
       [](LoopState& st) { st.paused = st.pause_after_run = st.pause_notice_shown = true; }, kIdle,
       false, ""},
      {"work_available", false, nullptr, kIdle, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Loop loop;
    std::string out;
    loop.out = [&](std::string_view t) { out += t; };
    LoopState st;
    if (c.before) c.before(st);
    LoopPresenter p(loop, st);
    ControlInput control(st, p);
    int cancelled = 0;
    std::function<void()> cancel = [&] { ++cancelled; };
    // Setting the type is enough, as ApplySignal reads no other field of the event.
    vrelid::AgentEvent e;
    e.type = c.type;
    // Passing null is what tells ApplySignal that the loop is between runs.
    control.ApplySignal(e, c.running ? &cancel : nullptr);
    EXPECT_EQ(summary(st), c.want_state);
    EXPECT_EQ(cancelled, c.want_cancelled ? 1 : 0);
    if (c.want_out.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_THAT(out, HasSubstr(c.want_out));
    }
  }
}

// On a UI the exit question is the UI's: asked, dismissed, answered.
TEST(ControlOnAUITest, ExitQuestionGoesToTheUI) {
  Loop loop;
  // The presenter reaches the UI through the loop's controller; the local pointer stays so that
  // the recorded calls can be read afterwards.
  auto ui = std::make_shared<looptest::TestUI>();
  loop.control = ui;
  loop.status_identity = "claude@example.org:bob";
  LoopState st;
  LoopPresenter p(loop, st);
  ControlInput control(st, p);
  // An empty scope means between runs with no cancel function. With nothing typed either, the
  // interrupt falls through to its last branch and asks; the cancel withdraws the question, the
  // exit prompt asks again, and the confirmation answers it.
  control.Apply({std::string(kControlInterrupt)}, {});
  control.Apply({std::string(kControlExitCancel)}, {});
  control.Apply({std::string(kControlExitPrompt)}, {});
  control.Apply({std::string(kControlExitConfirm)}, {});
  // Of the four events only the last sets this; the interrupt and the exit prompt each found no
  // question pending and merely asked.
  EXPECT_TRUE(st.stop_requested);
  // One entry for each of the four events. The confirmation adds a single "confirm:off", since its
  // row does not dismiss the question first and confirmExit withdraws it itself.
  EXPECT_EQ(ui->Ops(),
            (std::vector<std::string>{"confirm:on", "confirm:off", "confirm:on", "confirm:off"}));
  // The question is shown in the status line after the loop's identity, not in place of it.
  EXPECT_THAT(ui->status.Text(), HasSubstr("claude@example.org:bob · exit vrel run? [y/N]|"));
  // The question is not printed into the output on a UI.
  EXPECT_EQ(ui->out.Text(), "");
}

}  // namespace
}  // namespace runner
