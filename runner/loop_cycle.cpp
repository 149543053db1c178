/*
 * Carries one run of the agent program from prompt to outcome. Run builds the options and command
 * line, shows the start of the run, and puts the runner on its own thread while supervise applies
 * signals and controls on the caller's. The two threads share the loop state and the output
 * presenter, and the runner's output callbacks reach them only under the loop task's mutex.
 * outcomeOf then turns the runner's result and what the output revealed into an error, a pause or
 * a success. finish comes last, once the thread is joined.
 */
#include "runner/loop_cycle.h"

#include <fmt/format.h>

#include <thread>

#include "base/strings.h"
#include "runner/status.h"
#include "runner/worktree.h"

namespace runner {

using base::IsBlank;
using base::Trimmed;

// Both TRY exits come before showStart, so a run that cannot be prepared returns its error with
// nothing marked busy and no thread to join.
base::Result<void> CycleRun::Run(const CyclePrompt& c, bool* succeeded) {
  *succeeded = false;
  p_.ClearStatusLine();
  st_.last_run_error.clear();
  st_.last_run_usage = {};
  st_.has_run_usage = false;
  std::string user_prompt = Trimmed(c.user_prompt);
  if (!user_prompt.empty() && t_.loop.on_user_prompt) t_.loop.on_user_prompt(user_prompt);

  // A run that named no session leaves nothing to continue: this one starts a session of its
  // own, and says so.
  const bool nothing_to_continue = st_.ran_once && IsBlank(st_.session_id);
  if (nothing_to_continue) {
    st_.ran_once = false;
    p_.Print(fmt::format(
        "info: provider {} did not report a session id for the previous run; starting a new "
        "session\n",
        t_.loop.provider->Name()));
  }
  // Taken before the program starts, because output that names a session overwrites
  // st_.session_id; outcomeOf needs the old id to notice a switch.
  const Continuity k{.follow_up = st_.ran_once, .expected_session = Trimmed(st_.session_id)};
  BuildOptions options = TRY(buildOptions(c, k));
  std::vector<std::string> argv = TRY(t_.loop.provider->BuildCommand(c.prompt, options));
  if (t_.loop.on_build_command) t_.loop.on_build_command(argv, options);
  showStart(c);

  // A context of the run's own lets an interrupt stop this program without ending the loop's
  // context.
  auto [process_ctx, process_cancel] = t_.ctx.WithCancel();
  // Must follow showStart, which creates the provider_input that the pty sinks copy.
  CommandOutputSinks extras = sinks(options, c.prompt);
  LineFunc on_line = [this](std::string_view line) {
    std::lock_guard lock(t_.mu);
    output_.OutputLine(line);
  };
  // Room for one result lets the task leave it and end even when supervise has already returned
  // because the context ended.
  Channel<base::Result<void>> result(1);
  result.SetWaker(t_.waker);
  // argv, on_line, extras and result are captured by reference, so the task has to be joined
  // before Run returns.
  std::jthread task([&, process_ctx = process_ctx] {
    base::Result<void> r = t_.loop.runner(process_ctx, t_.o.working_dir, argv, on_line, &extras);
    result.TrySend(std::move(r));
  });

  base::Result<void> outcome;
  // An empty return means the context ended: outcome already holds its error and *succeeded stays
  // false.
  if (auto runner_result = supervise(result, process_cancel, &outcome)) {
    outcome = outcomeOf(std::move(*runner_result), k, succeeded);
  }

  // The end of the run. The runner's task is joined without the lock, so that a callback it is
  // still making can finish; no callback of this run comes after this point.
  process_cancel();
  t_.lk.unlock();
  task.join();
  t_.lk.lock();
  // With the task joined, no callback can add output while the totals are read and the provider
  // input is dropped.
  finish(user_prompt);
  return outcome;
}

base::Result<BuildOptions> CycleRun::buildOptions(const CyclePrompt& c, const Continuity& k) {
  const LoopOptions& o = t_.o;
  BuildOptions options;
  options.allowed_tools = o.allowed_tools;
  options.model = o.model;
  options.trip_on_danger = o.trip_on_danger;
  options.provider_args = o.provider_args;
  options.image_paths = c.images;
  // On a pty the prompt travels in the command line; otherwise sinks passes it as stdin text. Both
  // places must agree on this choice.
  options.prompt_transport = o.provider_pty ? PromptTransport::kArg : PromptTransport::kStdin;
  std::string git_dir = TRY(DetectWorktreeGitDir(o.working_dir));
  if (!IsBlank(git_dir)) options.add_dirs.push_back(git_dir);
  // A follow-up names its exact session and overrides continue_mode, which counts only when there
  // is no earlier run to continue.
  if (k.follow_up) {
    options.session_id = k.expected_session;
    options.continue_session = true;
  } else {
    options.continue_session = o.continue_mode;
  }
  return options;
}

void CycleRun::showStart(const CyclePrompt& c) {
  st_.run_phase = RunPhase::kWorking;
  p_.SetBusy(true);
  if (!c.lines.empty()) {
    if (st_.run > 1) p_.DisplayText(DisplayKind::kPlain, "\n");
    for (const DisplayLine& dl : c.lines) p_.DisplayLine(dl.kind, dl.text);
    p_.DisplayText(DisplayKind::kPlain, "\n");
  }
  p_.SetStatusLine(FormatRunStatus(st_));
  p_.RenderInputPrompt();

  // Resets the per-run output state before the task exists, so no line of the new run can be
  // wiped.
  output_.Begin();
  st_.structured_out = false;
  if (t_.o.provider_pty) st_.provider_input = std::make_shared<ProviderInputState>();
}

// The runner's callbacks take the loop task's lock for each call.
CommandOutputSinks CycleRun::sinks(const BuildOptions& options, const std::string& prompt) {
  CommandOutputSinks sinks;
  sinks.use_pty = t_.o.provider_pty;
  if (options.prompt_transport == PromptTransport::kStdin) sinks.stdin_text = prompt;
  // The label is kept as a view, which holds because the callers below pass string literals.
  auto raw = [this](std::string_view label) {
    return [this, label](std::string_view chunk) {
      std::lock_guard lock(t_.mu);
      output_.RawChunk(label, chunk);
    };
  };
  if (t_.o.provider_pty) {
    // The callback owns a share of the input state, so it needs neither st_ nor the loop task's
    // lock.
    std::shared_ptr<ProviderInputState> input = st_.provider_input;
    sinks.stdin_ready = [input](std::shared_ptr<InputWriter> w) { input->SetWriter(std::move(w)); };
    sinks.pty_partial = raw("provider");
  } else {
    sinks.stderr_line = [this](std::string_view line) {
      std::lock_guard lock(t_.mu);
      output_.RawChunk("provider stderr", std::string(line) + "\n");
    };
    sinks.stderr_partial = raw("provider stderr");
    sinks.stdout_partial = raw("provider stdout");
  }
  sinks.notice = [this](std::string_view text) {
    std::lock_guard lock(t_.mu);
    output_.Notice(text);
  };
  return sinks;
}

std::optional<base::Result<void>> CycleRun::supervise(Channel<base::Result<void>>& result,
                                                      const std::function<void()>& cancel,
                                                      base::Result<void>* outcome) {
  // Each applied event restarts the loop, so a finished run is noticed before the next event, and
  // bus signals go ahead of typed controls. Waiting happens only when nothing is pending.
  for (;;) {
    if (auto r = result.TryReceive()) return std::move(*r);
    if (t_.ctx.Done()) {
      cancel();
      st_.stop_requested = true;
      *outcome = t_.ctx.Err();
      return std::nullopt;
    }
    if (auto interrupt = t_.NextBusInterrupt()) {
      control_.ApplySignal(interrupt->event, &cancel);
      continue;
    }
    if (auto event = t_.NextControlEvent()) {
      control_.Apply(*event, {.running = true, .cancel = &cancel});
      continue;
    }
    if (t_.TakeConnectionChange()) p_.RefreshStatusLine();
    t_.WaitAny();
  }
}

base::Result<void> CycleRun::outcomeOf(base::Result<void> runner_result, const Continuity& k,
                                       bool* succeeded) {
  // Controls still queued when the result arrived are applied as part of this run, without a
  // cancel function since the program is over. This comes before the interrupt check because they
  // may change the state it reads.
  st_.run_phase = RunPhase::kIdle;
  while (auto event = t_.NextControlEvent()) control_.Apply(*event, {.running = true});
  st_.ran_once = true;
  // Checked first, so the error of a program that was stopped on purpose is not reported as a
  // failure.
  if (st_.run_interrupted) {
    // A run stopped before the program named its session leaves nothing to continue: the next
    // run starts one instead of failing for want of an id.
    if (IsBlank(st_.session_id)) st_.ran_once = false;
    st_.paused = true;
    st_.run_interrupted = false;
    st_.pause_after_run = true;
    return {};
  }
  // The agent's own error outranks the exit status: a program that prints an error result and
  // exits with 0 still fails the run.
  if (!IsBlank(st_.last_run_error)) return base::Fail(st_.last_run_error);
  *succeeded = runner_result.has_value();
  // A failed run keeps the session it was to continue (unless it named another one): the
  // next run tries it again.
  if (!runner_result) return runner_result;
  if (!output_.SawResult()) {
    // An exit status of 0 alone does not say the agent did its turn (it may have stopped
    // before it began): what the run was handed is kept for the next one.
    *succeeded = false;
    output_.Notice(fmt::format(
        "provider {} ended without printing a result; the run is not counted as done, and the "
        "messages handed to it are handed over again",
        t_.loop.provider->Name()));
  }
  // This is the id seen during this run, not st_.session_id, which would still hold the old one if
  // the program named none. Expecting "a1" and getting "b2" or nothing leads to the warning below.
  std::string reported = Trimmed(output_.RunSession());
  if (!k.follow_up || reported == k.expected_session) return runner_result;
  std::string_view name = t_.loop.provider->Name();
  std::string warning =
      reported.empty()
          ? fmt::format(
                "provider {} did not report a session id for follow-up run; starting a fresh "
                "session",
                name)
          : fmt::format(
                "provider {} switched sessions unexpectedly (expected {}, got {}); starting a "
                "fresh session",
                name, k.expected_session, reported);
  st_.session_id.clear();
  // Cleared together with the id, so the next Run starts fresh without also printing its own
  // notice about a missing session.
  st_.ran_once = false;
  p_.Print(fmt::format("warning: {}\n", warning));
  return {};
}

// Runs for every outcome once the program was started, a context that ended included. The summary
// callback is skipped when the agent wrote no text.
void CycleRun::finish(const std::string& user_prompt) {
  output_.End();
  // Cleared as well as released, because the stdin callback still holds a share of the same
  // object.
  if (st_.provider_input) st_.provider_input->Clear();
  st_.provider_input.reset();
  std::string agent_text = Trimmed(output_.AgentText());
  if (t_.loop.on_run_complete && !agent_text.empty()) {
    t_.loop.on_run_complete(RunSummary{.user_prompt = user_prompt,
                                       .session_id = Trimmed(st_.session_id),
                                       .agent_text = agent_text,
                                       .failed = !IsBlank(st_.last_run_error)});
  }
  p_.SetBusy(false);
}

}  // namespace runner
