// `vrel whoami` (alias `introspect`): who the current directory acts as on the service.
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/identity_format.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/identity/commands.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/service/service_client.h"

namespace vrelcli {

namespace {

// Copies the identity fields of the resolved selection into one output record, adds the inbound
// mode the service reports, and prints the record as JSON or text. Only a failed selection makes
// the command fail; without the service's answer it still prints what the selection holds.
base::Result<void> runWhoami(App& app) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  const vrelconfig::Selection& sel = cs.selection;
  IntrospectOutput out;
  out.alias = sel.alias;
  out.address = SelectionAddress(&sel);
  out.domain = sel.domain;
  out.did = sel.did;
  out.stable_id = sel.stable_id;
  out.custody = sel.custody;
  out.lifetime = sel.lifetime;
  // The five seconds bound this query alone; the selection was resolved before the limit started.
  auto mode = cs.client->GetMyInboundMode(app.Ctx().WithTimeout(std::chrono::seconds(5)));
  if (mode) {
    out.inbound_mode = std::string(base::TrimSpace(mode->inbound_mode));
    out.inbound_mode_label = InboundModeLabel(out.inbound_mode);
    out.inbound_configurable = mode->configurable;
  } else {
    // A 404 or 405 leaves both the mode and its error unset. Another status, say 500, or an error
    // that carries no status is recorded in the output.
    auto status = vrelid::HTTPStatusCode(mode.error());
    if (!status || (*status != 404 && *status != 405))
      out.inbound_mode_error = mode.error().Message();
  }
  PrintOutput(app, IntrospectJSON(out), [&] { return FormatIntrospect(out); });
  return {};
}

}  // namespace

void AddWhoamiCommands(Command& root, App& app) {
  auto& cmd = root.AddCommand("whoami", "Show the current identity");
  cmd.aliases = {"introspect"};
  cmd.group_id = "identity";
  cmd.args = NoArgs();
  cmd.run = [&app](Invocation&) { return runWhoami(app); };
}

}  // namespace vrelcli
