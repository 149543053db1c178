// `vrel id team add-member`: a member certificate signed with the team key.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/cli_error.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/team/commands.h"
#include "vrelid/identity/identifiers.h"
#include "workspace/team_member_add.h"

namespace vrelcli {

namespace {

// Adds a member to a team by having a certificate issued, and tells the operator what became of
// earlier certificates. Flags fill this record, lifetimeOf reduces the three lifetime flags to one
// word, AddTeamMember does the work, and runAddMember turns its result into notices and output.
// The flags and the run closure hold pointers into the one record, so it must live until the
// command has run. The fields local, global and lifetime sit outside the options because only
// their resolved value is passed on, in o.lifetime.
struct addMemberFlags {
  workspace::TeamAddMemberOptions o;
  bool local = false;
  bool global = false;
  std::string lifetime = "ephemeral";
};

// Settles the lifetime by precedence: both scope flags together are a usage error, then --global,
// then --local, then --lifetime. The --lifetime value is read only when neither scope flag is set,
// so --global with --lifetime ephemeral gives "persistent".
base::Result<std::string> lifetimeOf(Command& cmd, const addMemberFlags& f) {
  if (f.global && f.local) {
    return base::Fail(UsageErrorf("--global and --local cannot be used together"));
  }
  if (f.global) return std::string("persistent");
  if (f.local || !cmd.Changed("lifetime")) return std::string("ephemeral");
  // The value is normalized before the comparison, but the error quotes f.lifetime, so users see
  // what they typed.
  std::string l = vrelid::NormalizeLifetime(f.lifetime);
  if (l == "ephemeral" || l == "persistent") return l;
  return base::Fail(UsageErrorf(
      "invalid --lifetime {} (compatibility values: \"persistent\" or \"ephemeral\"; canonical "
      "flags: --global or --local)",
      base::Quote(f.lifetime)));
}

base::Result<void> runAddMember(App& app, Command& cmd, addMemberFlags& f) {
  // Resolving the lifetime comes first so that a usage error ends the command before AddTeamMember
  // is called.
  f.o.lifetime = TRY(lifetimeOf(cmd, f));
  workspace::TeamAddMemberResult r = TRY(workspace::AddTeamMember(app.Ctx(), f.o));
  // The namespace and team are taken from the result and not from the flags, so the printed
  // command names the team the certificate was made for.
  std::string fetch = base::FormatShellCommand(
      std::vector<std::string>{"vrel", "id", "team", "fetch-cert", "--namespace", r.domain,
                               "--team", r.team, "--cert-id", r.certificate_id});
  // A member without an address is shown by its did:key, in the notices as well as in the "member"
  // field.
  std::string shown = r.member_address.empty() ? r.member_did_key : r.member_address;
  for (const workspace::RevokedCertificate& c : r.revoked) {
    // The key tells the two cases apart: an old certificate for the same key was merely replaced,
    // while one for a different key belongs to a key the member has given up.
    if (c.member_did_key == r.member_did_key) {
      app.Report().Info(fmt::format(
          "Replaced the earlier certificate {} of {} for the same key: an alias keeps one valid "
          "certificate.",
          c.certificate_id, SafeTerminalLine(shown)));
      continue;
    }
    app.Report().Info(fmt::format(
        "Revoked the earlier certificate {} of {}: it names the key {}, which the member no "
        "longer holds (its current key is {}).",
        c.certificate_id, SafeTerminalLine(shown), c.member_did_key, r.member_did_key));
  }
  if (r.renewed) {
    app.Report().Info(fmt::format(
        "Renewed the certificate of {} for its new key {}, with the consent its replaced key "
        "signed.",
        SafeTerminalLine(shown), r.member_did_key));
  }
  // At most one of these three notices appears, and revocation takes precedence. If nothing was
  // revoked or kept but revoke_warning is set, none of them does, and the warning below speaks
  // alone.
  if (!r.revoked.empty()) {
    app.Report().Info(fmt::format(
        "The member must fetch the new certificate before its next call to the team: in its "
        "directory, run `{}`",
        fetch));
  } else if (r.kept) {
    app.Report().Info(fmt::format(
        "No certificate was issued or revoked: the member's valid certificate {} already names "
        "this key and alias, and stays the one it uses.",
        r.certificate_id));
  } else if (r.revoke_warning.empty()) {
    app.Report().Info(fmt::format(
        "No certificate was revoked. To use the new one, run in the member's directory: `{}`",
        fetch));
  }
  // This stands outside the chain above, so a warning can also follow the revocation or the kept
  // notice.
  if (!r.revoke_warning.empty()) app.Report().Warn("Warning: " + r.revoke_warning);
  nlohmann::ordered_json out{{"status", "added"}, {"member", shown}, {"team_id", r.team_id}};
  // Present only when there is an address, whereas "member" may hold a key; a script that needs an
  // address should read this field.
  if (!r.member_address.empty()) out["member_address"] = r.member_address;
  out["certificate_id"] = r.certificate_id;
  if (!fetch.empty()) out["fetch_command"] = fetch;
  PrintOutput(app, out, [&] {
    std::string text = TeamFieldLine("Status:", "added") + TeamFieldLine("Team:", r.team_id) +
                       TeamFieldLine("Member:", shown) +
                       TeamFieldLine("Certificate:", r.certificate_id);
    if (!fetch.empty()) text += TeamFieldLine("Fetch:", fetch);
    return text;
  });
  return {};
}

}  // namespace

void AddIDTeamAddMemberCommand(Command& team, App& app) {
  auto* f = team.Make<addMemberFlags>();
  auto& cmd =
      team.AddCommand("add-member", "Protocol/admin: add a member by signing a team certificate");
  cmd.Flags().String("team", &f->o.team, "Team name");
  cmd.Flags().String("namespace", &f->o.ns, "Namespace domain");
  cmd.Flags().String("member", &f->o.member, "Member address (e.g. example.com/alice)");
  cmd.Flags().String("did", &f->o.did, "Member did:key for direct certificate issuance");
  cmd.Flags().String("alias", &f->o.alias, "Alias to use with --did");
  cmd.Flags().Bool("local", &f->local,
                   "Issue a local workspace member certificate for --did (default)");
  cmd.Flags().Bool("global", &f->global, "Issue a global member certificate for --did");
  // Bound to f->lifetime and not to o.lifetime, because the raw text must pass through lifetimeOf
  // first.
  Flag& lifetime = cmd.Flags().String(
      "lifetime", &f->lifetime, "Compatibility alias: certificate storage lifetime for --did");
  lifetime.hidden = true;
  lifetime.default_text = "ephemeral";
  cmd.Flags().String("did-vrel", &f->o.did_vrel, "Optional stable did:vrel when using --did");
  cmd.Flags().String("address", &f->o.address,
                     "Global member address when using --did; must resolve to --did-vrel");
  cmd.Flags().String("renewal-consent", &f->o.renewal_consent,
                     "Renew the certificate of a member that rotated its key, with the consent "
                     "`vrel id rotate-key` printed for it");
  // The command is handed on along with the record because lifetimeOf asks it whether --lifetime
  // was given, which the stored default cannot tell.
  cmd.run = [&app, f](Invocation& i) { return runAddMember(app, *i.command, *f); };
}

}  // namespace vrelcli
