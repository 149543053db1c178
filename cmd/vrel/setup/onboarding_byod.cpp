// The own-domain path of the guided wizard (workspace/setup_byod.h) with its questions asked at
// the app's terminal; then the record and the optional agent-tool setup.
#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/setup/init_connect.h"
#include "cmd/vrel/setup/init_flows.h"
#include "workspace/setup_byod.h"

namespace vrelcli {

base::Result<std::optional<GuidedOnboardingResult>> ExecuteBYODPath(
    App& app, const GuidedOnboardingOptions& o) {
  workspace::BYODOnboardingOptions b;
  b.working_dir = o.working_dir;
  b.selection = SelectionOptionsOf(app);
  b.service_url = o.service_url;
  b.registry_url = o.registry_url;
  b.name = o.name;
  b.alias = o.alias;
  b.domain = o.domain;
  b.role_name = o.role_name;
  b.human_name = o.human_name;
  b.agent_type = o.agent_type;
  b.global = o.global;
  b.non_interactive = o.non_interactive;
  b.txt_resolver = app.txt_resolver;
  // Both callbacks hold app by reference, so they are valid only while the caller's App lives. The
  // empty string is the default: there is no suggested answer.
  b.ask_required = [&app](std::string_view label) {
    return PromptRequiredStringWithIO(label, "", app.In(), app.Err());
  };
  // Pressing Enter counts as yes; anything but y, yes, n or no comes back as an error, not as a
  // second question.
  b.confirm = [&app](std::string_view question) {
    return PromptYesNoWithIO(question, true, app.In(), app.Err());
  };
  workspace::ConnectOutput out = TRY(workspace::RunBYODOnboarding(app.Ctx(), b, app.Report()));
  // Printed before the optional setup, so that a failure there, such as a malformed y/n answer,
  // still leaves the connect's outcome on the output.
  PrintOutput(app, ConnectJSON(out), [&] { return FormatConnect(out); });
  TRY(RunGuidedPostInitSetup(app, o));
  return std::optional<GuidedOnboardingResult>(GuidedOnboardingResult{});
}

}  // namespace vrelcli
