/*
 * Builds, from the key and identity stored in a worktree, the command a team's owner runs to add
 * that identity as a member. The options are checked first, then the signing key gives the
 * did:key, and the identity, when there is one, may add a did:vrel and an address.
 */
#include "workspace/team_request.h"

#include "base/cli_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "clientsetup/selection.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/identifier_types.h"
#include "vrelid/identity/identifiers.h"

namespace workspace {

base::Result<TeamRequest> BuildTeamRequest(const TeamRequestOptions& o) {
  std::string team_id = base::Trimmed(o.team);
  std::string alias = base::Trimmed(o.alias);
  // The alias ends up in a command line that someone else runs, so control characters are refused
  // before it is used.
  TRY(base::RefuseControlCharacters("alias", alias));
  if (team_id.empty()) return base::Fail(base::UsageErrorf("--team is required"));
  if (alias.empty()) return base::Fail(base::UsageErrorf("--alias is required"));
  if (auto checked = vrelid::Alias::Parse(alias); !checked) {
    return base::Fail(base::UsageErrorf("--alias: {}", checked.error().Message()));
  }
  auto parts = vrelid::ParseTeamID(team_id);
  if (!parts) {
    return base::Fail(
        base::UsageErrorf("invalid --team {}: {}", base::Quote(team_id), parts.error().Message()));
  }
  auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(o.dir));
  if (!key) {
    // A missing key file is a usage error; a key that fails to load for another reason is reported
    // with its cause.
    if (vrelconfig::IsNotExist(key.error())) {
      return base::Fail(base::UsageErrorf("current identity has no local signing key"));
    }
    return base::Fail(base::Errorf("load signing key: {}", key.error()));
  }
  TeamRequest out;
  out.team_id = team_id;
  out.team = parts->name;
  out.domain = parts->domain;
  out.alias = alias;
  // A did:key encodes a public key, here the second 32 bytes of the loaded signing key.
  out.did_key = vrelid::ComputeDIDKey(std::string_view(*key).substr(32, 32));
  out.command = {"vrel",        "id",          "team",  "add-member", "--team",  parts->name,
                 "--namespace", parts->domain, "--did", out.did_key,  "--alias", alias};
  auto identity = vrelconfig::ResolveIdentity(o.dir);
  // Having no identity is fine: the request then carries just the did:key and alias. Other
  // failures stop it, so that an unreadable identity is not taken for a missing one.
  if (!identity && !vrelconfig::IsNotExist(identity.error())) {
    return base::Fail(identity.error());
  }
  if (identity) {
    TRY(clientsetup::ValidateResolvedIdentity(&*identity));
    if (base::Trimmed(identity->lifetime) == "persistent") {
      out.did_vrel = base::Trimmed(identity->stable_id);
      out.address = base::Trimmed(identity->address);
      // The two values go into the command together, so a persistent identity lacking either is
      // refused instead of being requested as a plain did:key.
      if (out.did_vrel.empty() || out.address.empty()) {
        return base::Fail(
            base::UsageErrorf("current global identity is missing stable_id or address; restore "
                              "{} or run `vrel id create` again",
                              vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName)));
      }
      for (const std::string& w : std::vector<std::string>{"--global", "--did-vrel", out.did_vrel,
                                                           "--address", out.address}) {
        out.command.push_back(w);
      }
    }
  }
  return out;
}

}  // namespace workspace
