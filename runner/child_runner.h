// Runs the agent program once: over plain pipes (its standard output scanned into lines and
// early chunks, the tail of its standard error kept for the error) or under a pseudo-terminal.
// The program and everything it starts run in a process group of their own. The end of the
// context kills that whole group at once; at the end of every other run what is left of the
// group gets SIGTERM, then SIGKILL after a grace period, and the output is read for a bounded
// time more, so no descendant can keep the runner waiting. A runner killed outright takes the
// group with it (a small watcher process ends it).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/input_holder.h"
#include "runner/scanner.h"

namespace runner {

// What the loop hands a runner for one run; every field is optional.
struct CommandOutputSinks {
  // Receives the program's input once it has started; the input stays open.
  std::function<void(std::shared_ptr<InputWriter>)> stdin_ready = {};
  // Written to the program's input right after the start; without `stdin_ready` the input is
  // then closed. Not used under a pseudo-terminal.
  std::string stdin_text = {};
  bool use_pty = false;
  LineFunc pty_partial = {};     // early chunks of terminal lines
  LineFunc stderr_line = {};     // complete standard-error lines
  LineFunc stderr_partial = {};  // early chunks of standard-error lines
  LineFunc stdout_partial = {};  // early chunks of standard-output lines
  // What the runner has to say about the run itself: an output line that was cut, processes
  // the program left running outside its group.
  LineFunc notice = {};
};

// Starts one agent program and streams its output: program first in `argv`, run in `dir` with
// this process's environment. `on_line` gets each complete standard-output (or terminal) line;
// `extras` may be null. Errors: "empty command"; start errors; the exit error, followed by
// ": " and the trimmed standard-error text when there is any; the context's error whenever the
// context ended, whatever the program did.
using CommandRunner = std::function<base::Result<void>(
    const base::Context& ctx, const std::string& dir, const std::vector<std::string>& argv,
    const LineFunc& on_line, const CommandOutputSinks* extras)>;

// The agent program is missing or not executable: no later run can start it either.
const base::Error& ErrAgentNotStartable();

base::Result<void> RealCommandRunner(const base::Context& ctx, const std::string& dir,
                                     const std::vector<std::string>& argv, const LineFunc& on_line,
                                     const CommandOutputSinks* extras);

}  // namespace runner
