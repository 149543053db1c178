#include "runner/loop.h"

#include "base/strings.h"

namespace runner {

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
  (void)ctx;
  if (options.max_runs < 0) return base::Fail("max runs must be >= 0");
  if (!provider) return base::Fail("provider is required");
  if (!dispatch && base::IsBlank(options.base_prompt) && base::IsBlank(options.initial_prompt) &&
      !control) {
    return base::Fail("prompt cannot be empty when dispatch is unavailable");
  }
  return base::Fail("run loop: not available yet");
}

}  // namespace runner
