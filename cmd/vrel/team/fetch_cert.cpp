// `vrel id team fetch-cert`: an approved team certificate installed in this worktree.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/team/commands.h"
#include "vrelconfig/fs_util.h"
#include "workspace/team_cert_fetch.h"

namespace vrelcli {

// Fetches a team certificate, installs it for the directory the command is run in, and prints
// where it went. Flags fill one options record, the closure adds the directory, and
// FetchTeamCertificate does both the fetching and the installing. Output follows only after that
// call has succeeded.
void AddIDTeamFetchCertCommand(Command& team, App& app) {
  auto* o = team.Make<workspace::TeamCertFetchOptions>();
  auto& fetch = team.AddCommand(
      "fetch-cert", "Protocol/admin bridge: fetch and install an approved team certificate");
  fetch.Flags().String("team", &o->team, "Team name");
  fetch.Flags().String("namespace", &o->ns, "Namespace domain");
  fetch.Flags().String("cert-id", &o->cert_id, "Certificate id");
  fetch.Flags().String("registry", &o->registry, "Registry origin override");
  fetch.Flags().Bool("force", &o->force, "Overwrite an existing local certificate for the team");
  fetch.run = [&app, o](Invocation&) -> base::Result<void> {
    // The directory is not a flag and is looked up on each run, not at set-up. Only the pointer is
    // captured, so the closure can write to the record without being mutable.
    o->dir = TRY(vrelconfig::CurrentDir());
    workspace::TeamCertFetchResult r = TRY(workspace::FetchTeamCertificate(app.Ctx(), *o));
    // Trimmed copies serve both outputs, so JSON and text agree. They affect the display alone:
    // the certificate has been installed by this point.
    std::string alias = base::Trimmed(r.certificate.alias);
    std::string cert_id = base::Trimmed(r.certificate.certificate_id);
    nlohmann::ordered_json out{{"status", r.status},
                               {"team_id", r.team_id},
                               {"alias", alias},
                               {"certificate_id", cert_id},
                               {"cert_path", r.cert_path}};
    PrintOutput(app, out, [&] {
      return TeamFieldLine("Status:", r.status) + TeamFieldLine("Team:", r.team_id) +
             TeamFieldLine("Alias:", alias) + TeamFieldLine("Certificate:", cert_id) +
             TeamFieldLine("Path:", r.cert_path);
    });
    return {};
  };
}

}  // namespace vrelcli
