// Steps at which a test may stop this process as a kill would, to check that a rerun finishes
// what the killed run left. Nothing happens unless the environment variable
// VREL_TEST_KILL_AT_STEP holds a number N: then the Nth step this process reaches writes one line
// naming it to standard error and the process sends itself SIGKILL.
//
// VREL_TEST_KILL_STEPS_UNCOUNTED may hold a text: steps whose name contains it are passed without
// counting. A test uses it for a write whose presence depends on the clock (the pin store's
// last-seen time), so that the Nth step is the same step in every run.
#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view kKillAtStepEnv = "VREL_TEST_KILL_AT_STEP";
inline constexpr std::string_view kKillStepsUncountedEnv = "VREL_TEST_KILL_STEPS_UNCOUNTED";

// A step: called right before a change a kill could interrupt (the rename that replaces a file,
// the claim of a record). `what` names it in the line written before the kill.
void KillPoint(std::string_view what);

}  // namespace base
