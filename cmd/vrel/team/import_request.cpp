// `vrel id team import-request`: a signed BYOT import request, printed for the user to submit.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/team/commands.h"
#include "workspace/team_import_request.h"

namespace vrelcli {

namespace {

using ojson = nlohmann::ordered_json;

// BuildTeamImportRequest assembles and signs the payload from the options alone, without the app
// context, and this function only prints the parts. Nothing is sent from here: the output is the
// product, and the signed timestamp is shown with it because the request is good only for a
// limited time.
base::Result<void> runImportRequest(App& app, const workspace::TeamImportRequestOptions& o) {
  workspace::TeamImportRequest r = TRY(workspace::BuildTeamImportRequest(o));
  // A reference into r, which lives until the function returns, so the text lambda can use it as
  // well.
  const workspace::SignedTeamRequest& s = r.signed_payload;
  // The body is dumped and parsed again as ojson, the type of the record around it, so
  // request_body becomes nested JSON and not an escaped string. The canonical payload that goes
  // with the signature appears here but not in the text form.
  ojson out{{"status", "signed"},
            {"vrelid_team_id", r.team_id},
            {"dry_run", r.dry_run},
            {"timestamp", r.timestamp},
            {"controller_did", s.controller_did},
            {"controller_signature", s.signature},
            {"canonical_payload", s.canonical},
            {"request_body", ojson::parse(r.body.dump())}};
  // The text form prints r.body_text as the library gave it, without a field label on the same
  // line and without serializing r.body anew.
  PrintOutput(app, out, [&] {
    return TeamFieldLine("Status:", "signed") + TeamFieldLine("Team:", r.team_id) +
           TeamFieldLine("Mode:", r.dry_run ? "dry-run" : "apply") +
           TeamFieldLine("Timestamp:", r.timestamp) +
           TeamFieldLine("Controller:", s.controller_did) +
           TeamFieldLine("Signature:", s.signature) + "Request body:\n" + r.body_text + "\n";
  });
  return {};
}

}  // namespace

// Binds the flags to one record and hands it whole to runImportRequest. No combination of flags is
// checked here, not even --organization-id, meant for a new team, together with --cloud-team-id,
// meant for an existing one.
void AddIDTeamImportRequestCommand(Command& team, App& app) {
  // The closure keeps this pointer and reads the record only when the command runs, after the
  // flags have been written to it.
  auto* o = team.Make<workspace::TeamImportRequestOptions>();
  auto& import = team.AddCommand(
      "import-request", "Protocol/admin: create a signed BYOT import request for telvo cloud");
  import.long_help =
      "Create a signed BYOT import request for telvo cloud.\n\nThis command signs the canonical "
      "import payload with your local BYOT team\ncontroller key. It prints the request body "
      "expected by\nPOST /api/v1/teams/byoidt/import. It never uploads or prints namespace or\n"
      "team controller private keys. The cloud import endpoint accepts the signed\ntimestamp for "
      "five minutes; regenerate the request body after it expires.";
  import.Flags().String("team", &o->team, "Team name");
  import.Flags().String("namespace", &o->ns, "Namespace domain");
  import.Flags().String("organization-id", &o->organization_id,
                        "TC organization id for a new imported team");
  import.Flags().String("cloud-team-id", &o->cloud_team_id, "Existing TC team id to sync");
  import.Flags().String("timestamp", &o->timestamp,
                        "RFC3339 timestamp to sign (defaults to now; accepted for five minutes by "
                        "cloud)");
  import.Flags().Bool("apply", &o->apply,
                      "Create an apply request instead of the default dry-run request");
  import.run = [&app, o ](Invocation&) { return runImportRequest(app, *o);
};
}  // namespace vrelcli

}  // namespace vrelcli
