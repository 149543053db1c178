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

class Writer;
using clientsetup::ClientSelection;
struct GuidedOnboardingOptions;
struct GuidedOnboardingResult;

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

// The first claim's task ref of the workspace, under a 5-second limit; "" without a client or
// workspace id, or without a claim.
base::Result<std::string> ResolveRunClaimedTaskRef(const base::Context& ctx, telvo::Client* client,
                                                   std::string_view workspace_id);

// Whether the worktree's own run.json is tracked by git (services listed there are not started:
// a cloned repository must not run commands through `vrel run`).
bool RunConfigTrackedByGit(std::string_view dir, const std::string& path);

}  // namespace vrelcli
