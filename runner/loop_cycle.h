// One cycle's run of the agent program: its command line (continuing the session of the last
// run), the program started on the loop's runner, its output presented as it comes, control
// events and bus signals applied while it runs, and how the run ended.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "runner/child_runner.h"
#include "runner/display.h"
#include "runner/loop_control.h"
#include "runner/loop_presenter.h"
#include "runner/loop_task.h"

namespace runner {

// What one run is given.
struct CyclePrompt {
  std::string prompt;               // the full prompt, handed to the program
  std::vector<std::string> images;  // attached image paths
  std::vector<DisplayLine> lines;   // shown when the run starts
  std::string user_prompt;          // given to OnUserPrompt and RunSummary
};

class CycleRun {
 public:
  CycleRun(LoopTask& task, LoopPresenter& p, ControlInput& control)
      : t_(task), st_(task.st), p_(p), control_(control), output_(task.loop, task.st, p) {}

  // Runs the agent program once, with the loop task's lock held (let go while it waits).
  // `succeeded` is set when the run finished without error, printed its result and was not
  // stopped. A stopped run
  // pauses the loop and returns no error; a context that ended returns its error.
  base::Result<void> Run(const CyclePrompt& c, bool* succeeded);

 private:
  // The session a follow-up run must continue; blank for a run that starts one.
  struct Continuity {
    bool follow_up = false;
    std::string expected_session;
  };
  base::Result<BuildOptions> buildOptions(const CyclePrompt& c, const Continuity& k);
  void showStart(const CyclePrompt& c);
  CommandOutputSinks sinks(const BuildOptions& options, const std::string& prompt);
  // Applies controls until the runner's result arrives or the context ends; the result, or
  // nothing when the context ended (then `outcome` holds its error).
  std::optional<base::Result<void>> supervise(Channel<base::Result<void>>& result,
                                              const std::function<void()>& cancel,
                                              base::Result<void>* outcome);
  base::Result<void> outcomeOf(base::Result<void> runner_result, const Continuity& k,
                               bool* succeeded);
  void finish(const std::string& user_prompt);

  LoopTask& t_;
  LoopState& st_;
  LoopPresenter& p_;
  ControlInput& control_;
  RunOutputPresenter output_;
};

}  // namespace runner
