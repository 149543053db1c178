// The modes of `vrel init` and what they share: the flag values, the API-key bootstrap, the
// guided onboarding wizard and the URL helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vrelid/service/service_records.h"
#include "workspace/apikey_bootstrap.h"
#include "workspace/init_local.h"

namespace vrelcli {

class App;
class LineReader;
class Writer;

struct InitFlags {
  std::string url;
  std::string telvo_url;
  std::string vrelid_registry;
  bool byod = false;
  std::string username;
  std::string domain;
  std::string alias;
  std::string name;
  bool inject_docs = false;
  bool do_not_touch_agents_md = false;
  bool setup_hooks = false;
  bool setup_channel = false;
  std::string human_name;
  std::string agent_type;
  bool write_context = true;  // accepted; the connect always creates .vrel/context
  bool print_exports = false;
  std::string role;     // --role-name and --role
  bool global = false;  // --global and --persistent
  std::string inbound_mode;
};

// --telvo-url, else --url, else TELVO_URL (trimmed), else "".
std::string ResolveInitTelvoURLOverride(const InitFlags& f);
bool ShouldSuggestClaimHuman(std::string_view host, std::string_view service_url,
                             bool api_key_mode);
// The `--print-exports` lines: "export TELVO_URL=<url>", "export VRELID_REGISTRY_URL=<url>"
// for a registry other than the built-in one, and, for a non-blank alias, "export
// TELVO_ALIAS=<alias>", each value quoted for a POSIX shell unless it holds only characters every
// shell takes literally (the values come from a server's reply).
std::string FormatShellExports(std::string_view service_url, std::string_view alias,
                               std::string_view registry_url = "");

// ---- local stack ----

// How to start the local stack and point the clients at it, to follow "start the local stack
// (for example ...)": where it listens when an earlier start kept that in its data directory,
// else kLocalStackHint.
std::string LocalStackHint();

// The service of the local stack whose registry is `registry`: `given` (a flag, else TELVO_URL)
// when set, else the one the stack keeps beside that registry in its data directory. A registry
// on this machine never pairs with the hosted service: with neither, a refusal naming TELVO_URL.
base::Result<std::string> LocalStackServiceURL(App& app, std::string_view given,
                                               const std::string& registry);

// `vrel init --alias` with a registry on this machine: the agent bound to the team
// "default:local" there, and the registry kept for the directory's membership (replacing one
// kept before only when `registry_chosen_now`: the flag or the user's environment named it).
base::Result<workspace::ConnectOutput> BindToLocalStack(App& app,
                                                        const workspace::LocalInitOptions& o,
                                                        bool registry_chosen_now);

// ---- API-key bootstrap ----

base::Result<workspace::ConnectOutput> RunAPIKeyBootstrapInit(
    App& app, const workspace::APIKeyBootstrapOptions& o);

// ---- guided onboarding ----

struct GuidedOnboardingOptions {
  std::string working_dir;
  std::string service_url;
  std::string registry_url;
  bool byod = false;
  std::string username;
  std::string domain;
  std::string alias;
  std::string name;
  std::string human_name;
  std::string agent_type;
  std::string role_name;
  bool global = false;
  std::string inbound_mode;
  bool inject_docs = false;
  bool do_not_touch_agents_md = false;
  bool offer_optional_setup = false;
  bool non_interactive = false;
  // A registry on this machine (given, or VRELID_REGISTRY_URL) binds the directory as `vrel
  // init --alias` does, asking for the alias, instead of a hosted sign-up (`vrel run`).
  bool local_stack_when_named = false;
};

struct GuidedOnboardingResult {
  std::string initial_prompt;
};

// Asks for a hosted username until the onboarding service at `onboarding` says it is available.
base::Result<std::string> PromptAvailableHostedUsername(App& app, const std::string& onboarding);

base::Result<std::optional<GuidedOnboardingResult>> ExecuteGuidedOnboardingWizard(
    App& app, const GuidedOnboardingOptions& o);
void PrintGuidedOnboardingReadyMessage(App& app, const std::optional<GuidedOnboardingResult>& r);

// ---- questions ----

// "<question> (y/n) [y]: "; y/yes or n/no (any case), an empty answer takes the default;
// anything else is the usage error "please answer y or n".
base::Result<bool> PromptYesNoWithIO(std::string_view question, bool default_yes, LineReader& in,
                                     Writer& out);

// ---- own domain ----

base::Result<std::optional<GuidedOnboardingResult>> ExecuteBYODPath(
    App& app, const GuidedOnboardingOptions& o);

// ---- claim-human ----

std::string FormatClaimHumanSuccess(std::string_view flag_email,
                                    const vrelid::ClaimHumanResponse& r);
// The wizard's offer to claim the new hosted account now.
base::Result<void> PromptHostedClaimHuman(App& app, std::string_view onboarding,
                                          std::string_view dir);
// After the wizard bound the directory: the instruction block, then the channel or hook offer.
base::Result<void> RunGuidedPostInitSetup(App& app, const GuidedOnboardingOptions& o);

}  // namespace vrelcli
