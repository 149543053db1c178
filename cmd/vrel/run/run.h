// `vrel run <provider>`: starts an AI coding agent in a directory and keeps it working. It
// resolves the run settings, makes sure the directory is bound to a team (offering guided
// onboarding on a terminal), wires the runner's loop, event bus and screen to the wake
// dispatcher, records prompts and answers in the interaction log, and when the loop ends prints
// the commands that continue the same agent session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/vrel/frame/shell_quote.h"  // ShellQuote, FormatShellCommand
#include "runner/config.h"
#include "runner/loop.h"
#include "runner/provider.h"
#include "telvo/client.h"

namespace clientsetup {
struct ClientSelection;
}

namespace vrelcli {

class App;
class Command;
class LineReader;
class Writer;
using clientsetup::ClientSelection;
struct GuidedOnboardingOptions;
struct GuidedOnboardingResult;

// Adds `vrel run` to the tree.
void AddRunCommands(Command& root, App& app);

// The arguments before and after "--"; `dash` is the parser's count of arguments before it,
// negative without one.
struct RunInvocationArgs {
  std::vector<std::string> before;
  std::vector<std::string> after;
};
RunInvocationArgs SplitRunInvocationArgs(std::span<const std::string> args, int dash);

// The continue and resume commands of the session; nothing without a session id or when the
// provider cannot build its resume command.
void PrintRunExitCommands(Writer& out, std::string_view provider_name, std::string_view dir,
                          const runner::Provider* provider, std::string_view session_id,
                          const runner::BuildOptions& options);

// The steps `vrel run` reaches through replaceable functions, so that tests can swap each as a
// unit. Defaults() holds the real ones.
struct RunSteps {
  std::function<base::Result<runner::UserConfig>(std::string_view dir)> load_config;
  std::function<base::Result<void>(App& app, const runner::UserConfig& config)> init_config;
  std::function<base::Result<runner::Settings>(const runner::UserConfig&,
                                               const runner::SettingsOverrides&)>
      resolve_settings;
  std::function<base::Result<std::shared_ptr<runner::Provider>>(std::string_view name)>
      new_provider;
  std::function<std::unique_ptr<runner::Loop>(std::shared_ptr<runner::Provider> provider, App& app)>
      new_loop;
  std::function<base::Result<void>(runner::Loop& loop, const base::Context& ctx,
                                   runner::LoopOptions options)>
      run_loop;
  std::function<std::shared_ptr<runner::EventBus>(App& app, const telvo::Client& client)>
      new_event_bus;
  // A terminal screen on the command's input and standard output, or null when either is not a
  // terminal.
  std::function<std::shared_ptr<runner::InputController>(App& app)> new_screen;
  std::function<base::Result<ClientSelection>(App& app, std::string_view dir)>
      client_selection_for_dir;
  // True when the directory is bound (its workspace file exists).
  std::function<base::Result<bool>(std::string_view dir)> workspace_initialized;
  std::function<base::Result<std::string>()> current_dir;
  std::function<base::Result<std::string>(const base::Context& ctx, telvo::Client* client,
                                          std::string_view workspace_id)>
      claimed_task_ref;
  std::function<base::Result<std::optional<GuidedOnboardingResult>>(
      App& app, const GuidedOnboardingOptions& options)>
      guided_onboarding;

  static RunSteps Defaults();
};
// The steps the command uses; tests replace members and restore them afterwards.
RunSteps& RunStepsInUse();

// The first claim's task ref of the workspace, under a 5-second limit; "" without a client or
// workspace id, or without a claim.
base::Result<std::string> ResolveRunClaimedTaskRef(const base::Context& ctx, telvo::Client* client,
                                                   std::string_view workspace_id);

// Whether the worktree's own run.json is tracked by git (services listed there are not started:
// a cloned repository must not run commands through `vrel run`).
bool RunConfigTrackedByGit(std::string_view dir, const std::string& path);

}  // namespace vrelcli
