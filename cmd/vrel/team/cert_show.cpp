// `vrel id cert show`: the worktree's current team certificate.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/team/commands.h"
#include "vrelconfig/fs_util.h"
#include "vrelid/identity/identifiers.h"
#include "workspace/membership.h"

namespace vrelcli {

// Loads the team certificate that is current for the working directory and prints it as a JSON
// record or as text. The identity scope is worked out from the certificate by
// CertificateIdentityScope and is not read from a field here. A certificate that cannot be loaded
// ends the command before any output.
base::Result<void> RunCertShow(App& app) {
  std::string dir = TRY(vrelconfig::CurrentDir());
  auto current = workspace::LoadCurrentTeamCertificate(dir);
  // Tested by hand instead of with TRY so that the error gains the "load certificate" prefix.
  if (!current) return base::Fail(base::Errorf("load certificate: {}", current.error()));
  const vrelid::TeamCertificate& c = current->certificate;
  std::string scope = workspace::CertificateIdentityScope(c);
  nlohmann::ordered_json out{
      {"team_id", c.team_id}, {"alias", c.alias}, {"member_did_key", c.member_did_key}};
  // Empty optional fields are left out of the JSON rather than written as ""; the text form shows
  // neither of them.
  if (!c.member_did_vrel.empty()) out["member_did_vrel"] = c.member_did_vrel;
  if (!c.member_address.empty()) out["member_address"] = c.member_address;
  out["team_did_key"] = c.team_did_key;
  // The JSON carries the scope as returned, while the text form shows it after
  // NormalizeIdentityScope, so the two spellings may differ.
  out["identity_scope"] = scope;
  out["issued_at"] = c.issued_at;
  out["certificate_id"] = c.certificate_id;
  PrintOutput(app, out, [&] {
    return fmt::format(
        "Team:        {}\nAlias:       {}\nMember DID:  {}\nTeam DID:    {}\nIdentity:    {}\n"
        "Issued:      {}\nCertificate: {}\n",
        SafeTerminalLine(c.team_id), SafeTerminalLine(c.alias), SafeTerminalLine(c.member_did_key),
        SafeTerminalLine(c.team_did_key), SafeTerminalLine(vrelid::NormalizeIdentityScope(scope)),
        SafeTerminalLine(c.issued_at), SafeTerminalLine(c.certificate_id));
  });
  return {};
}

}  // namespace vrelcli
