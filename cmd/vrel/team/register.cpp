// `vrel id team register`: a customer-controlled team registered with a service.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/team/commands.h"
#include "workspace/team_service_register.h"

namespace vrelcli {

namespace {

using ojson = nlohmann::ordered_json;

// Registers the team, then builds the JSON and text forms from the one result. The JSON also
// carries the signature and canonical payload, which the text leaves out.
base::Result<void> runRegister(App& app, const workspace::TeamServiceRegisterOptions& o) {
  workspace::TeamServiceRegistration r = TRY(workspace::RegisterTeamWithService(app.Ctx(), o));
  const workspace::SignedTeamRequest& s = r.signed_payload;
  ojson out{{"status", r.status},
            {"vrelid_team_id", r.vrelid_team_id},
            {"service_url", r.service_url},
            {"dry_run", r.dry_run},
            {"timestamp", r.timestamp},
            {"controller_did", s.controller_did},
            {"controller_signature", s.signature},
            {"canonical_payload", s.canonical}};
  // The team key and dashboard URL are left out of both forms when the result has none.
  if (!r.team_did_key.empty()) out["team_did_key"] = r.team_did_key;
  if (!r.dashboard_url.empty()) out["dashboard_url"] = r.dashboard_url;
  ojson steps = ojson::array();
  std::string steps_text;
  for (const auto& step : r.next_steps) {
    // Only `command` is present in every step. The other keys appear when they have a value, and
    // `required` appears only when true, so a reader must treat its absence as false.
    ojson item;
    if (!step.label.empty()) item["label"] = step.label;
    item["command"] = step.command;
    if (!step.description.empty()) item["description"] = step.description;
    if (step.required) item["required"] = true;
    if (!step.cwd.empty()) item["cwd"] = step.cwd;
    steps.push_back(std::move(item));
    // The service writes its next steps: each stays one line on the terminal.
    steps_text +=
        fmt::format("- {}{}: {}\n", step.label.empty() ? "Run" : SafeTerminalLine(step.label),
                    step.required ? " (required)" : "", SafeTerminalLine(step.command));
    if (!step.description.empty()) {
      steps_text += fmt::format("  {}\n", SafeTerminalLine(step.description));
    }
  }
  // Without steps the key is omitted altogether and the text has no heading for them.
  if (!steps.empty()) out["next_steps"] = steps;
  PrintOutput(app, out, [&] {
    // The mode comes from the result and not from the command-line option, so it shows what the
    // registration call reported.
    std::string text =
        TeamFieldLine("Status:", r.status) + TeamFieldLine("Team:", r.vrelid_team_id) +
        TeamFieldLine("Service:", r.service_url) +
        TeamFieldLine("Mode:", r.dry_run ? "dry-run" : "apply") +
        TeamFieldLine("Timestamp:", r.timestamp) + TeamFieldLine("Controller:", s.controller_did);
    if (!r.team_did_key.empty()) text += TeamFieldLine("Team DID:", r.team_did_key);
    if (!r.dashboard_url.empty()) text += TeamFieldLine("Dashboard:", r.dashboard_url);
    if (!steps_text.empty()) text += "\nNext steps:\n" + steps_text;
    return text;
  });
  return {};
}

}  // namespace

void AddIDTeamRegisterCommand(Command& team, App& app) {
  // Owned through `team` because the flags and the handler use it after this function has
  // returned. The handler also holds `app` by reference, so the app must outlive the command.
  auto* o = team.Make<workspace::TeamServiceRegisterOptions>();
  auto& reg = team.AddCommand(
      "register", "Protocol/admin: register or sync a customer-controlled team with a service");
  reg.long_help =
      "Register or sync a customer-controlled VRELID team with an vrel-compatible service.\n\n"
      "This command is service-generic: it signs a registration request with the\nlocal team "
      "controller key and sends only public/signed team facts to the\nservice. It never uploads "
      "namespace or team controller private keys and does\nnot initialize any agent workspace. "
      "Services may return their own next steps,\nsuch as `vrel service init` or `vrel "
      "claim-human`.";
  // The flags only fill in the options. No value is checked here, so whatever was typed reaches
  // RegisterTeamWithService as it is.
  reg.Flags().String("team", &o->team, "Canonical VRELID team id (<team>:<namespace>)");
  reg.Flags().String("service", &o->service, "Service URL to register with");
  reg.Flags().String("registry", &o->registry, "Registry origin override");
  reg.Flags().String("timestamp", &o->timestamp,
                     "RFC3339 timestamp to sign (defaults to now; accepted for five minutes by "
                     "service)");
  reg.Flags().Bool("dry-run", &o->dry_run,
                   "Preview registration without mutating the service projection");
  reg.run = [&app, o](Invocation&) { return runRegister(app, *o); };
}

}  // namespace vrelcli
