// The seams of `vrel run`: what the command reaches outside itself, as one value.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "runner/bus.h"
#include "runner/config.h"
#include "runner/loop.h"
#include "runner/provider.h"
#include "telvo/client.h"

namespace clientsetup {
struct ClientSelection;
}

namespace vrelcli {

class App;
using clientsetup::ClientSelection;
struct GuidedOnboardingOptions;
struct GuidedOnboardingResult;

// What `vrel run` reaches outside itself (configuration, provider, loop, event bus, screen,
// client, onboarding), handed to the command as a value: the program adds it with Defaults(),
// tests with their own.
struct RunDeps {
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
  std::function<std::shared_ptr<runner::EventBus>(App& app, const ClientSelection& cs)>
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

  // The real ones.
  static RunDeps Defaults();
};

}  // namespace vrelcli
