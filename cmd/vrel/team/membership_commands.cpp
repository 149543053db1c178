// The membership verbs of a directory's identity: switch, list, leave, cert show, invite,
// accept-invite (join) and add. switch, list, leave and cert show never use the network.
#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/shell_quote.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/team/commands.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/invites.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/user_state.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/service/onboarding.h"
#include "workspace/encryption_key_setup.h"
#include "workspace/invite_redeem.h"
#include "workspace/membership.h"
#include "workspace/onboarding_urls.h"

namespace vrelcli {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Lists the ids that are present next to the one asked for, so a mistyped id can be corrected from
// the message alone. Shared by switch and leave.
base::Error notPresent(std::string_view team_id, const vrelconfig::TeamState& state) {
  return NewCLIError(2,
                     fmt::format("team {} is not present in local team memberships; available: {}",
                                 base::Quote(team_id), base::Join(state.AvailableTeamIDs(), ", ")));
}

std::string acceptText(const workspace::TeamAcceptInviteOutput& o) {
  return fmt::format("Status:      {}\nTeam:        {}\nAlias:       {}\nCertificate: {}\n",
                     o.status, SafeTerminalLine(o.team_id), SafeTerminalLine(o.alias),
                     SafeTerminalLine(o.cert_path));
}

// Carries the same four fields as acceptText, but with the values as they are, since
// SafeTerminalLine is only for text shown on a terminal.
ojson acceptJSON(const workspace::TeamAcceptInviteOutput& o) {
  return ojson{
      {"status", o.status}, {"team_id", o.team_id}, {"alias", o.alias}, {"cert_path", o.cert_path}};
}

// ---- invite targets ----

struct inviteTarget {
  // Trimmed and lowercased when it comes from the option, otherwise the name part of the active
  // team id.
  std::string team;
  std::string domain;
  // Empty when none of the sources in registryURLForTeamInvite has a value.
  std::string registry_url;
  // Empty when the workspace gives no URL. RunTeamInvite uses the hosted path only when this is
  // set and there is no local team key.
  std::string service_url;
};

// Pairs the team state with the directory it belongs to, because that can be a workspace root
// other than the directory the command was run in, and later lookups must start from the same
// place.
struct stateWithRoot {
  vrelconfig::TeamState state;
  std::string root;
};

// Prefers the state found together with a workspace, and falls back to a team state read for `dir`
// itself, in which case `dir` becomes the root.
base::Result<stateWithRoot> loadTeamStateForInvite(std::string_view dir) {
  auto both = vrelconfig::LoadWorkspaceAndTeamState(dir);
  if (both && both->team_state) return stateWithRoot{*both->team_state, both->root};
  auto state = vrelconfig::LoadTeamState(dir);
  if (state) return stateWithRoot{*state, std::string(dir)};
  // With both lookups failed, the workspace error is the one reported. The team state error is
  // used only when the workspace loaded but had no team state with it.
  if (!both) return base::Fail(both.error());
  return base::Fail(state.error());
}

// Finds the service URL stored in the workspace at `root`. An unreadable or absent workspace gives
// an empty string, not an error, so the caller can go on with a local invite.
std::string telvoURLForTeamInvite(std::string_view root, std::string_view team_id) {
  auto both = vrelconfig::LoadWorkspaceAndTeamState(root);
  if (!both || !both->workspace) return "";
  // A workspace membership for the invited team is enough to use the workspace URL, even when that
  // team is not the active one.
  if (const auto* m = both->workspace->Membership(team_id);
      m != nullptr && !base::IsBlank(both->workspace->telvo_url)) {
    return base::Trimmed(both->workspace->telvo_url);
  }
  // Otherwise the same URL is used as long as the workspace has some active membership. The team
  // state is optional here and is passed as null when absent.
  const auto* active = vrelconfig::ActiveMembershipFor(
      &*both->workspace, both->team_state ? &*both->team_state : nullptr);
  if (active != nullptr) return base::Trimmed(both->workspace->telvo_url);
  return "";
}

// Tries three sources in order: the controller metadata of the domain, the identity of the
// worktree, then discovery through the service URL. A source that fails or holds a blank value is
// skipped silently, and an empty result means that no registry is known.
std::string registryURLForTeamInvite(std::string_view root, std::string_view domain,
                                     std::string_view service_url) {
  if (auto meta = vrelconfig::LoadControllerMeta(domain);
      meta && !base::IsBlank(meta->registry_url)) {
    return base::Trimmed(meta->registry_url);
  }
  if (auto id = vrelconfig::LoadWorktreeIdentityFromDir(root);
      id && !base::IsBlank(id->identity.registry_url)) {
    return base::Trimmed(id->identity.registry_url);
  }
  // Discovery is the last resort, so the service is not consulted when a stored value already
  // answers the question.
  if (!base::IsBlank(service_url)) {
    if (auto urls = workspace::DiscoverOnboardingServiceURLs(service_url);
        urls && !base::IsBlank(urls->registry)) {
      return base::Trimmed(urls->registry);
    }
  }
  return "";
}

// Completes the team and namespace from the active team, then looks up the URLs for the result. An
// explicit option wins for its own half only: with `--team Ops`, no namespace and an active team
// of `dev:example.com`, the target is team `ops` in `example.com`.
base::Result<inviteTarget> resolveTeamInviteTarget(std::string_view dir,
                                                   const TeamInviteOptions& o) {
  inviteTarget t;
  t.team = base::ToLowerASCII(base::TrimSpace(o.team));
  t.domain = vrelconfig::NormalizeDomain(o.ns);
  std::string root = base::Trimmed(dir);
  // With both options given, the local team state is not read at all, so a missing or broken state
  // does not stop the invite.
  if (t.team.empty() || t.domain.empty()) {
    auto loaded = loadTeamStateForInvite(dir);
    if (!loaded) {
      // Names just the option that would have avoided the lookup: a given team yields
      // `--namespace`, a given namespace yields `--team`, and neither yields both.
      std::string missing = !t.team.empty()     ? "--namespace"
                            : !t.domain.empty() ? "--team"
                                                : "--team and --namespace";
      return base::Fail(NewCLIError(
          2, fmt::format("{} required when no active team can be inferred from this workspace: {}",
                         missing, loaded.error())));
    }
    std::string active = base::Trimmed(loaded->state.active_team);
    auto parts = vrelid::ParseTeamID(active);
    if (!parts) {
      return base::Fail(
          base::Errorf("invalid active team {}: {}", base::Quote(active), parts.error()));
    }
    if (t.team.empty()) t.team = parts->name;
    if (t.domain.empty()) t.domain = parts->domain;
    // The URL lookups below must read the workspace the active team came from, which need not be
    // `dir`.
    root = loaded->root;
  }
  if (t.team.empty()) return base::Fail(NewCLIError(2, "--team is required"));
  if (t.domain.empty()) return base::Fail(NewCLIError(2, "--namespace is required"));
  // The service URL has to be resolved first because the registry lookup takes it as its final
  // source.
  t.service_url = telvoURLForTeamInvite(root, vrelid::BuildTeamID(t.domain, t.team));
  t.registry_url = registryURLForTeamInvite(root, t.domain, t.service_url);
  return t;
}

}  // namespace

// Pads each cell except the last of its row to the widest cell in that column plus two spaces. If
// the longest team id has 15 characters, the heading TEAM gets 15 + 2 - 4 = 13 spaces. Rows may
// differ in length, since the widths grow as longer rows are met.
std::string AlignColumns(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : base::Split(text, "\n")) rows.push_back(base::Split(line, "\t"));
  // Splitting text that ends in a newline can leave one empty piece at the end, which is not a
  // row.
  if (!rows.empty() && rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  std::vector<size_t> widths;
  for (const auto& r : rows) {
    for (size_t i = 0; i + 1 < r.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], r[i].size());
    }
  }
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      // The subtraction cannot wrap below zero: the first pass visited this same cell, so its
      // column has a width and that width is at least the size of the cell.
      if (i + 1 < r.size()) out.append(widths[i] + 2 - r[i].size(), ' ');
    }
    out += "\n";
  }
  return out;
}

// Makes a team that is already a membership the active one. The state file is written only when
// the active team really changes, and both outcomes print the stored id, not the typed one.
base::Result<void> RunTeamSwitch(App& app, std::string_view team_id_in) {
  std::string dir = TRY(vrelconfig::CurrentDir());
  vrelconfig::TeamState state = TRY(workspace::RequireTeamStateForMembership(dir));
  std::string team_id = base::Trimmed(team_id_in);
  const vrelconfig::TeamMembership* m = state.Membership(team_id);
  if (m == nullptr) return base::Fail(notPresent(team_id, state));
  std::string status;
  std::string active = base::Trimmed(state.active_team);
  // Case is ignored here, so asking for the active team in another spelling reports
  // `already_active` and leaves the file alone.
  if (base::EqualFoldASCII(active, team_id)) {
    status = "already_active";
  } else {
    // The stored spelling: on a case-sensitive file system the certificate file and every later
    // lookup by the active team use it.
    active = base::Trimmed(m->team_id);
    // Only the pointer to the active team changes. The memberships and certificates stay as they
    // are, so switching back needs no new invite.
    state.active_team = active;
    TRY(vrelconfig::SaveTeamState(dir, state));
    status = "switched";
  }
  PrintOutput(app, ojson{{"status", status}, {"active_team", active}}, [&] {
    return status == "already_active"
               ? fmt::format("Team {} is already active\n", SafeTerminalLine(active))
               : fmt::format("Active team switched to {}\n", SafeTerminalLine(active));
  });
  return {};
}

// Joins two sources: the team state gives the ids, aliases and active team, and the stored
// certificate of each team gives its scope and issue time. The JSON array and the text table are
// filled in the same pass, so they hold the same rows in the same order.
base::Result<void> RunTeamList(App& app) {
  std::string dir = TRY(vrelconfig::CurrentDir());
  vrelconfig::TeamState state = TRY(workspace::RequireTeamStateForMembership(dir));
  std::string active = base::Trimmed(state.active_team);
  ojson items = ojson::array();
  std::string table = "ACTIVE\tTEAM\tALIAS\tIDENTITY\tISSUED\n";
  for (const auto& m : state.memberships) {
    std::string team_id = base::Trimmed(m.team_id);
    std::string alias = base::Trimmed(m.alias);
    // Compared without regard to case, as in RunTeamSwitch, so both commands agree on which team
    // is active.
    bool is_active = base::EqualFoldASCII(team_id, active);
    std::string scope, issued;
    // The id must pass this check before it is used to find a certificate file. A failed check or
    // a certificate that cannot be loaded does not drop the row: the membership is listed with `-`
    // for identity and issue time.
    if (workspace::CheckTeamIDForPath(team_id)) {
      if (auto cert = vrelconfig::LoadTeamCertificateForTeam(dir, team_id)) {
        scope = workspace::CertificateIdentityScope(*cert);
        issued = base::Trimmed(cert->issued_at);
      }
    }
    ojson item{{"team_id", team_id}, {"alias", alias}};
    if (!scope.empty()) item["identity_scope"] = scope;
    if (!issued.empty()) item["issued_at"] = issued;
    item["active"] = is_active;
    items.push_back(std::move(item));
    table += fmt::format("{}\t{}\t{}\t{}\t{}\n", is_active ? "*" : "", SafeTerminalLine(team_id),
                         SafeTerminalLine(alias), scope.empty() ? "-" : SafeTerminalLine(scope),
                         issued.empty() ? "-" : SafeTerminalLine(issued));
  }
  PrintOutput(app, ojson{{"active_team", active}, {"memberships", items}}, [&] {
    if (state.memberships.empty()) return std::string("No team memberships.\n");
    return AlignColumns(table);
  });
  return {};
}

// Removes the membership from the team state first and then deletes its certificate file. Nothing
// is revoked here: the change is confined to this directory.
base::Result<void> RunTeamLeave(App& app, std::string_view team_id_in) {
  std::string dir = TRY(vrelconfig::CurrentDir());
  vrelconfig::TeamState state = TRY(workspace::RequireTeamStateForMembership(dir));
  std::string team_id = base::Trimmed(team_id_in);
  const vrelconfig::TeamMembership* m = state.Membership(team_id);
  if (m == nullptr) return base::Fail(notPresent(team_id, state));
  // The last membership is never removed. This comes after the lookup, so an unknown id is
  // reported as not present even when there is only one team.
  if (state.memberships.size() == 1) {
    return base::Fail(NewCLIError(2, "cannot leave the only team; remove the workspace instead"));
  }
  // The certificate file is named after the stored spelling of the team id.
  std::string stored = base::Trimmed(m->team_id);
  // The stored id was copied beforehand because `m` comes from `state` and must not be used once
  // the entry has been removed.
  state.RemoveMembership(stored);
  // Saved before the certificate is deleted, so a failed save leaves the certificate in place for
  // a membership that is still on disk.
  TRY(vrelconfig::SaveTeamState(dir, state));
  // An id that fails the check is never turned into a path to delete. The membership has still
  // been removed from the state.
  if (workspace::CheckTeamIDForPath(stored)) {
    std::error_code ec;
    fs::remove(vrelconfig::TeamCertificatePath(dir, stored), ec);
    // A certificate file that is already gone counts as removed. Other failures, such as a
    // permission error, are returned with the path, although the membership has been saved as
    // removed by then.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(
          fmt::format("remove {}: {}", vrelconfig::TeamCertificatePath(dir, stored), ec.message()));
    }
  }
  // Read after RemoveMembership so that the output shows the active team of the saved state, not
  // the one from before the removal.
  std::string active = base::Trimmed(state.active_team);
  PrintOutput(app, ojson{{"status", "left"}, {"team_id", team_id}, {"active_team", active}}, [&] {
    std::string text = fmt::format("Left team {}\n", SafeTerminalLine(team_id));
    if (!active.empty()) text += fmt::format("Active team: {}\n", SafeTerminalLine(active));
    return text;
  });
  return {};
}

// Shows the certificate of the directory's current team, read locally. The JSON leaves out the
// optional member fields when they are empty, while the text form has a fixed set of lines.
base::Result<void> runCertShow(App& app) {
  std::string dir = TRY(vrelconfig::CurrentDir());
  auto current = workspace::LoadCurrentTeamCertificate(dir);
  if (!current) return base::Fail(base::Errorf("load certificate: {}", current.error()));
  const vrelid::TeamCertificate& c = current->certificate;
  std::string scope = workspace::CertificateIdentityScope(c);
  ojson out{{"team_id", c.team_id}, {"alias", c.alias}, {"member_did_key", c.member_did_key}};
  // The object keeps insertion order, so the optional fields appear between the member key and the
  // team key when they are present.
  if (!c.member_did_vrel.empty()) out["member_did_vrel"] = c.member_did_vrel;
  if (!c.member_address.empty()) out["member_address"] = c.member_address;
  out["team_did_key"] = c.team_did_key;
  out["identity_scope"] = scope;
  out["issued_at"] = c.issued_at;
  out["certificate_id"] = c.certificate_id;
  PrintOutput(app, out, [&] {
    // The text passes the scope through NormalizeIdentityScope, while the JSON holds it as
    // CertificateIdentityScope returned it, so the two can differ.
    return fmt::format(
        "Team:        {}\nAlias:       {}\nMember DID:  {}\nTeam DID:    {}\nIdentity:    {}\n"
        "Issued:      {}\nCertificate: {}\n",
        SafeTerminalLine(c.team_id), SafeTerminalLine(c.alias), SafeTerminalLine(c.member_did_key),
        SafeTerminalLine(c.team_did_key), SafeTerminalLine(vrelid::NormalizeIdentityScope(scope)),
        SafeTerminalLine(c.issued_at), SafeTerminalLine(c.certificate_id));
  });
  return {};
}

// Resolves the target team, picks the local or hosted way to issue the invite, and prints the
// token with a command that accepts it.
base::Result<void> RunTeamInvite(App& app, const TeamInviteOptions& o) {
  std::string dir = TRY(vrelconfig::CurrentDir());
  // This check is the only use of `o.local` here. The calls below pass `!o.global`, so giving
  // neither option has the same effect as `--local`.
  if (o.global && o.local) {
    return base::Fail(NewCLIError(2, "--global and --local cannot be used together"));
  }
  inviteTarget t = TRY(resolveTeamInviteTarget(dir, o));
  workspace::CreatedInvite created;
  bool have_key = TRY(vrelconfig::TeamKeyExists(t.domain, t.team));
  // A local team key takes precedence over a service URL. The hosted call is made only when the
  // key is absent and a URL is known; the other three combinations go to the local call, which
  // receives both URLs as found.
  if (!have_key && !base::IsBlank(t.service_url)) {
    created = TRY(workspace::CreateHostedTeamInviteToken(
        app.Ctx(), SelectionOptionsOf(app), dir, vrelid::BuildTeamID(t.domain, t.team), !o.global));
  } else {
    created = TRY(workspace::CreateTeamInviteToken(t.domain, t.team, t.registry_url, t.service_url,
                                                   !o.global));
  }
  PrintOutput(
      app, ojson{{"status", "created"}, {"invite_id", created.invite_id}, {"token", created.token}},
      [&] {
        return fmt::format(
            "Status:      created\nInvite ID:   {}\nToken:       {}\nCommand:     {} --alias "
            "<alias>\n",
            SafeTerminalLine(created.invite_id), SafeTerminalLine(created.token),
            FormatShellCommand(
                std::vector<std::string>{"vrel", "id", "team", "accept-invite", created.token}));
      });
  return {};
}

// Redeems the invite, records the membership in the team state, then makes sure the identity has
// an encryption key. The steps depend on this order, since the last two work with what the
// redemption stored in `dir`, and success is printed only after all three.
base::Result<void> RunTeamAcceptInvite(App& app, std::string_view token, const TeamJoinOptions& o) {
  std::string dir = TRY(vrelconfig::CurrentDir());
  workspace::AcceptedTeamInvite accepted = TRY(workspace::AcceptTeamInviteWithDetails(
      app.Ctx(), {dir, std::string(token), o.alias, o.address, ""}, app.Report()));
  TRY(workspace::UpsertAcceptedTeamMembershipState(dir, &accepted.output, &accepted.certificate,
                                                   accepted.registry_url, accepted.telvo_url,
                                                   true));
  TRY(workspace::EnsureLocalIdentityEncryptionKeyForDir(dir));
  PrintOutput(app, acceptJSON(accepted.output), [&] { return acceptText(accepted.output); });
  return {};
}

namespace {

// Joins a further team with an identity that already has team state. That state is loaded before
// the redemption, so a directory without it fails while the invite is still unused. Once the
// invite has been redeemed, each later failure goes through the rollback.
base::Result<void> runTeamAdd(App& app, std::string_view token, const TeamJoinOptions& o) {
  std::string dir = TRY(vrelconfig::CurrentDir());
  vrelconfig::TeamState state = TRY(workspace::RequireTeamStateForMembership(dir));
  // Used by the checks before and after the redemption, so a duplicate team gives the same message
  // whichever one finds it.
  auto already = [&](std::string_view team_id) {
    return NewCLIError(2, fmt::format("team {} is already present in local team memberships",
                                      base::Quote(team_id)));
  };
  // A local token names its team: a team already joined is refused before the invite is spent
  // and before its certificate file could be touched.
  if (!vrelid::IsHostedSpawnInviteToken(token)) {
    // A token that does not decode is not rejected here. It goes on to the redemption, which
    // reports its own error.
    if (auto decoded = vrelconfig::DecodeInviteToken(token)) {
      std::string team_id = vrelid::BuildTeamID(decoded->domain, decoded->team_name);
      if (state.Membership(team_id) != nullptr) return base::Fail(already(team_id));
    }
  }
  workspace::AcceptedTeamInvite accepted = TRY(workspace::AcceptTeamInviteWithDetails(
      app.Ctx(), {dir, std::string(token), o.alias, o.address, ""}, app.Report()));
  // Covers hosted tokens, whose team is not checked above. `state` was loaded before the
  // redemption, so a match means the team was already joined and not that this call added it.
  if (state.Membership(accepted.output.team_id) != nullptr) {
    // Only the new redemption is undone; the existing certificate keeps its file.
    workspace::AcceptedTeamInvite rollback = accepted;
    rollback.output.cert_path.clear();
    return base::Fail(workspace::RollbackAddedTeamCertificate(app.Ctx(), dir, rollback,
                                                              already(accepted.output.team_id)));
  }
  if (auto r = workspace::UpsertAcceptedTeamMembershipState(
          dir, &accepted.output, &accepted.certificate, accepted.registry_url, accepted.telvo_url,
          false);
      !r) {
    // The certificate is new in this case, so the full result is passed with its path kept, and
    // the rollback can remove the stored file as well as revoke.
    return base::Fail(workspace::RollbackAddedTeamCertificate(app.Ctx(), dir, accepted, r.error()));
  }
  if (auto r = workspace::EnsureLocalIdentityEncryptionKeyForDir(dir); !r) {
    return base::Fail(workspace::RollbackAddedTeamCertificate(app.Ctx(), dir, accepted, r.error()));
  }
  // A copy is changed so that the status reads `added` while the redemption result itself stays as
  // returned.
  workspace::TeamAcceptInviteOutput out = accepted.output;
  out.status = "added";
  PrintOutput(app, acceptJSON(out), [&] { return acceptText(out); });
  return {};
}

constexpr std::string_view kIDTeamLong =
    "Team membership plus protocol/admin certificate operations.\n\nEveryday hosted setup "
    "normally uses invite and accept-invite. Controller-backed\ncommands such as create, "
    "add-member, remove-member, register, import-request,\ncleanup-cloud, and delete are "
    "protocol/admin primitives for BYOT, controller\nholders, service projection, or "
    "diagnostics.";

constexpr std::string_view kAcceptInviteLong =
    "Accept a team invite and receive a membership certificate.\n\n"
    "Hosted invite tokens are redeemed through the cloud: they generate a fresh local identity\n"
    "and refuse to overwrite an existing .vrel identity in the target directory. After\n"
    "accepting, run `vrel init` in that directory to connect the workspace. A hosted invite\n"
    "accepted with --address <domain>/<name> creates a fresh self-custodial global identity for\n"
    "that address, registers it through the service and installs the hosted team certificate.\n\n"
    "Local-controller invite tokens are same-machine helpers: they need the local invite record\n"
    "and the local team controller key, and local-controller global invites need an existing\n"
    "global identity plus --address. Cross-machine BYOT joins use `vrel id team request`, then\n"
    "the controller runs `vrel id team add-member`, then `vrel id team fetch-cert` installs the\n"
    "certificate on the joining machine.";

// The `id` group, created here when the identity family has not made it yet; either way it
// ends up with the same help text and group.
Command& idGroup(Command& root) {
  Command& id =
      root.GetOrAddCommand("id", "Identity lifecycle, registry, settings, and key management");
  // Fills the group only when it is unset, so a group chosen earlier is kept.
  if (id.group_id.empty()) id.group_id = "identity";
  return id;
}

}  // namespace

// Builds the `id team` and `id cert` commands and ties them to the functions above. The handlers
// capture `app` by reference, so it must outlive the command tree.
void AddIDTeamCommands(Command& root, App& app) {
  Command& id = idGroup(root);
  Command& team =
      id.AddCommand("team", "Team membership plus protocol/admin certificate operations");
  team.long_help = std::string(kIDTeamLong);

  // Made through `root` and not as a local variable, because the flags write to it and the handler
  // reads it after this function has returned.
  auto* inv = root.Make<TeamInviteOptions>();
  auto& invite = team.AddCommand("invite", "Generate an invite token for a team");
  invite.long_help =
      "Generate an invite token for a team.\n\nDefaults to the active local team when --team and "
      "--namespace are omitted.\nInvites create local workspace members unless --global is set. "
      "Hosted teams use cloud\ninvite authority; local-controller teams use the local team "
      "controller key.";
  invite.Flags().String("team", &inv->team, "Team name");
  invite.Flags().String("namespace", &inv->ns, "Namespace domain");
  invite.Flags().Bool("local", &inv->local, "Create local workspace member invite (default)");
  invite.Flags().Bool("global", &inv->global, "Create global member invite");
  // The hidden aliases write to the same fields as the visible options, so `--ephemeral --global`
  // is refused just like `--local --global`.
  invite.Flags().Bool("ephemeral", &inv->local, "Compatibility alias for --local").hidden = true;
  invite.Flags().Bool("persistent", &inv->global, "Compatibility alias for --global").hidden = true;
  invite.run = [&app, inv](Invocation&) { return RunTeamInvite(app, *inv); };

  auto* acc = root.Make<TeamJoinOptions>();
  auto& accept = team.AddCommand("accept-invite <token>",
                                 "Accept a team invite and receive a membership certificate");
  accept.long_help = std::string(kAcceptInviteLong);
  // The handler reads `i.args[0]` without a check of its own and relies on this rule for the
  // argument to exist. The same holds for add, switch and leave.
  accept.args = ExactArgs(1);
  accept.Flags().String("alias", &acc->alias,
                        "Alias for the accepting agent (defaults to identity name)");
  accept.Flags().String("address", &acc->address,
                        "Registered address to place in the global member certificate");
  accept.run = [&app, acc](Invocation& i) { return RunTeamAcceptInvite(app, i.args[0], *acc); };

  // Kept separate from the accept-invite options so that each command has its own alias and
  // address values.
  auto* add_opts = root.Make<TeamJoinOptions>();
  auto& add = team.AddCommand("add <invite-token>", "Join another team with the current identity");
  add.args = ExactArgs(1);
  add.Flags().String("alias", &add_opts->alias,
                     "Alias for the added team membership (defaults to the current identity name)");
  add.Flags().String("address", &add_opts->address,
                     "Registered address to place in the global member certificate");
  add.run = [&app, add_opts](Invocation& i) { return runTeamAdd(app, i.args[0], *add_opts); };

  auto& sw = team.AddCommand("switch <team_id>", "Switch the active team for this identity");
  sw.args = ExactArgs(1);
  sw.run = [&app](Invocation& i) { return RunTeamSwitch(app, i.args[0]); };

  auto& list = team.AddCommand("list", "List team memberships for this identity");
  list.run = [&app](Invocation&) { return RunTeamList(app); };

  auto& leave = team.AddCommand("leave <team_id>", "Remove a team membership from this identity");
  leave.args = ExactArgs(1);
  leave.run = [&app](Invocation& i) { return RunTeamLeave(app, i.args[0]); };

  // The administrative commands are attached to this same `team` command, so they appear beside
  // the membership verbs.
  AddIDTeamAdminCommands(team, app);

  // `cert` hangs off `id`, not `team`, so the command is `vrel id cert show`.
  Command& cert = id.AddCommand("cert", "Team certificate operations");
  auto& show = cert.AddCommand("show", "Show the current team certificate");
  show.run = [&app](Invocation&) { return runCertShow(app); };
}

}  // namespace vrelcli
