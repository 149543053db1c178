// `vrel team join`, `vrel id team accept-invite` and `vrel id team add`: a team joined with an
// invite token.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/team/commands.h"
#include "vrelconfig/fs_util.h"
#include "workspace/team_join.h"

namespace vrelcli {

namespace {

// Joins a team with an invite token and prints the membership that results. Both handlers follow
// one path: they complete a by-value options record with the current directory and the token, pass
// it to the workspace library, and give the answer to printJoined, so the two verbs report the
// same fields. They differ only in the library call. A failure in any step returns through TRY
// before anything is printed.
void printJoined(App& app, const workspace::TeamAcceptInviteOutput& o) {
  PrintOutput(app,
              nlohmann::ordered_json{{"status", o.status},
                                     {"team_id", o.team_id},
                                     {"alias", o.alias},
                                     {"cert_path", o.cert_path}},
              [&] {
                // The text form passes the id, alias and path through SafeTerminalLine; the JSON
                // record above carries them unchanged.
                return fmt::format(
                    "Status:      {}\nTeam:        {}\nAlias:       {}\nCertificate: {}\n",
                    o.status, SafeTerminalLine(o.team_id), SafeTerminalLine(o.alias),
                    SafeTerminalLine(o.cert_path));
              });
}

}  // namespace

base::Result<void> RunTeamAcceptInvite(App& app, std::string_view token,
                                       workspace::TeamJoinOptions o) {
  // The record is the handler's own copy, so filling in dir and token leaves the caller's flag
  // record as it was.
  o.dir = TRY(vrelconfig::CurrentDir());
  o.token = std::string(token);
  printJoined(app, TRY(workspace::AcceptTeamInvite(app.Ctx(), o, app.Report())));
  return {};
}

base::Result<void> RunTeamAdd(App& app, std::string_view token, workspace::TeamJoinOptions o) {
  o.dir = TRY(vrelconfig::CurrentDir());
  o.token = std::string(token);
  printJoined(app, TRY(workspace::AddTeamByInvite(app.Ctx(), o, app.Report())));
  return {};
}

}  // namespace vrelcli
