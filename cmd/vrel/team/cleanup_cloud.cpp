// `vrel id team cleanup-cloud`: the hosted cloud's projection of a team deleted.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/team/commands.h"
#include "vrelid/identity/settings.h"
#include "workspace/team_cloud_cleanup.h"

namespace vrelcli {

namespace {

// Asks the cloud cleanup library to remove a team's projection, or to try it as a dry run, and
// reports the row counts it returns. The flags write into one options record, which the run
// closure passes here when the command is executed. The result then feeds two outputs: JSON takes
// every returned count under its own name, while the text picks out a fixed set by name.
base::Result<void> runCleanupCloud(App& app, const workspace::TeamCloudCleanupOptions& o) {
  workspace::TeamCloudCleanup r = TRY(workspace::CleanupTeamCloudProjection(app.Ctx(), o));
  // The status follows the result's dry_run and not the --apply flag, so it states what the
  // library reports it did.
  std::string status = r.dry_run ? "dry-run" : "deleted";
  nlohmann::ordered_json out{{"status", status},
                             {"team_id", r.team_id},
                             {"dry_run", r.dry_run},
                             {"controller_did", r.controller_did},
                             {"controller_scope", r.scope},
                             {"cloud_url", r.cloud_url}};
  // Counts become top-level keys beside the fixed ones. A count that shared a name with a key set
  // above would replace it, while team_deleted and audit_id are written afterwards and would win.
  for (const auto& [name, n] : r.counts) out[name] = n;
  out["team_deleted"] = r.team_deleted;
  if (!r.audit_id.empty()) out["audit_id"] = r.audit_id;
  PrintOutput(app, out, [&] {
    // Finds a count by name and gives 0 when the result has none of that name. Both returns must
    // deduce the same type, which is why the fallback is int64_t{0} and not a plain 0.
    auto count = [&](std::string_view name) {
      for (const auto& [n, v] : r.counts) {
        if (n == name) return v;
      }
      return int64_t{0};
    };
    // The four count lines are printed whatever the result holds: without an "agents_deleted"
    // entry, for example, the text says 0 agents, while the JSON simply has no such key.
    std::string text =
        TeamFieldLine("Status:", status) + TeamFieldLine("Team:", r.team_id) +
        TeamFieldLine("Authority:", r.scope) + TeamFieldLine("Controller:", r.controller_did) +
        TeamFieldLine("Telvo URL:", r.cloud_url) +
        TeamFieldLine("Agents:", std::to_string(count("agents_deleted"))) +
        TeamFieldLine("Workspaces:", std::to_string(count("workspaces_deleted"))) +
        TeamFieldLine("Metadata:", std::to_string(count("cloud_workspace_metadata_deleted"))) +
        TeamFieldLine("Members:", std::to_string(count("team_members_deleted")));
    // Shown only above zero, so a missing count and a count of 0 look alike in the text; the JSON
    // tells them apart.
    if (count("byot_authorizations_deleted") > 0) {
      text += TeamFieldLine("BYOT auths:", std::to_string(count("byot_authorizations_deleted")));
    }
    text += TeamFieldLine("Team row:", r.team_deleted ? "true" : "false");
    if (!r.audit_id.empty()) text += TeamFieldLine("Audit:", r.audit_id);
    return text;
  });
  return {};
}

}  // namespace

void AddIDTeamCleanupCloudCommand(Command& team, App& app) {
  // The flags below write through this pointer and the closure reads through it, so the record
  // must outlast this function.
  auto* o = team.Make<workspace::TeamCloudCleanupOptions>();
  auto& cleanup = team.AddCommand(
      "cleanup-cloud",
      "Protocol/admin: delete telvo Cloud's BYOT projection after registry team deletion");
  cleanup.long_help =
      "Delete telvo Cloud's imported BYOT team projection using customer-held controller "
      "authority.\n\nThis command does not mutate VRELID. In the normal path it signs the "
      "cleanup\nrequest with ~/.vrelid/team-keys/<namespace>/<team>.key so telvo Cloud can\n"
      "verify that the customer-controlled team controller authorized the projection\ndelete. If "
      "the team controller key has already been retired, use\n--namespace-controller to sign "
      "with the namespace controller key; telvo Cloud\nwill verify that key against the "
      "_vrelid.<domain> DNS TXT controller for the\nteam's domain, with VRELID registry lookup as "
      "a fallback when DNS is absent.";
  cleanup.Flags().String("team", &o->team, "Team name");
  cleanup.Flags().String("namespace", &o->ns, "Namespace domain");
  // The default is stored in the record that is passed to the cleanup and repeated as the flag's
  // default_text. Both use the same constant, so the default shown and the default used stay in
  // step.
  o->telvo_url = std::string(vrelid::kDefaultHostedURL);
  cleanup.Flags().String("telvo-url", &o->telvo_url, "telvo Cloud URL").default_text =
      std::string(vrelid::kDefaultHostedURL);
  cleanup.Flags().String("team-key", &o->team_key, "Team controller key path override");
  cleanup.Flags().String("namespace-key", &o->namespace_key,
                         "Namespace controller key path override for --namespace-controller");
  cleanup.Flags().Bool(
      "namespace-controller", &o->namespace_controller,
      "Authorize cleanup with the namespace controller key instead of the team controller key");
  cleanup.Flags().String("timestamp", &o->timestamp,
                         "RFC3339 timestamp to sign (defaults to now; accepted for five minutes by "
                         "cloud)");
  cleanup.Flags().Bool("apply", &o->apply, "Apply the cleanup instead of dry-run");
  cleanup.run = [&app, o](Invocation&) { return runCleanupCloud(app, *o); };
}

}  // namespace vrelcli
