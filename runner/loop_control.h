// The run loop's control input: what each control event from the screen, and each control
// signal from the event bus, does to the loop state. One table row per event type: the
// transition, and whether a pending exit question is dismissed first.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "runner/loop.h"
#include "runner/loop_presenter.h"
#include "vrelid/service/agent_event.h"

namespace runner {

// Where an event finds the loop: between runs, or during one; `cancel` (when given) stops the
// run.
struct ControlScope {
  bool running = false;
  const std::function<void()>* cancel = nullptr;
};

// Called with the loop task's lock held.
class ControlInput {
 public:
  ControlInput(LoopState& st, LoopPresenter& p) : st_(st), p_(p) {}

  // Types without a row only dismiss a pending exit question.
  void Apply(const ControlEvent& event, ControlScope scope);
  // A signal of the bus's interrupt channel (control_pause, control_resume, control_interrupt);
  // others are ignored.
  void ApplySignal(const vrelid::AgentEvent& event, const std::function<void()>* cancel);

 private:
  using Transition = void (ControlInput::*)(const ControlEvent&, ControlScope);
  struct Row {
    std::string_view type;
    bool dismisses_exit_question;  // a pending "exit?" is cancelled before the transition
    Transition apply;
  };
  static const Row kRows[];

  void help(const ControlEvent&, ControlScope);
  void interrupt(const ControlEvent&, ControlScope scope);
  void exitCancel(const ControlEvent&, ControlScope);
  void exitPrompt(const ControlEvent&, ControlScope scope);
  void exitConfirm(const ControlEvent&, ControlScope scope);
  void unknownCommand(const ControlEvent& event, ControlScope scope);
  void quit(const ControlEvent&, ControlScope scope);
  void stop(const ControlEvent&, ControlScope scope);
  void wait(const ControlEvent&, ControlScope scope);
  void prompt(const ControlEvent& event, ControlScope scope);
  void autofeed(const ControlEvent& event, ControlScope);
  void bufferUpdated(const ControlEvent& event, ControlScope scope);
  void providerInput(const ControlEvent& event, ControlScope scope);
  void typingStarted(const ControlEvent&, ControlScope scope);

  // Resolves typed text to a prompt (with attached images) and queues it; an unresolved
  // `unknown_command` is reported instead.
  void attach(std::string_view text, bool unknown_command, bool running);
  void queuePromptText(std::string_view text, const std::vector<std::string>& images, bool running);
  void clearPendingInput();
  void offerExit();
  void cancelExit();
  void confirmExit(const std::function<void()>* cancel);

  LoopState& st_;
  LoopPresenter& p_;
};

}  // namespace runner
