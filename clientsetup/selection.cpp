/*
 * Turns a directory and the caller's options into a service client that is ready to use, together
 * with the selection it acts for. The usual path resolves the selection, compares its alias with
 * the workspace binding, settles the base URL, builds the client and configures it, and only then
 * reports it through the on_client callback. One variant signs with the directory's own key
 * instead of a team certificate, and another tries the directory's other teams when an alias is
 * not found in the current one. The last part establishes which identity a directory holds,
 * falling back to certificate and key when no identity file exists.
 */
#include "clientsetup/selection.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/cli_error.h"
#include "base/fs.h"
#include "base/strings.h"
#include "clientsetup/base_url.h"
#include "clientsetup/client.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/runtime_tracking.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/identity_resolver.h"
#include "vrelid/identity/pin_store.h"
#include "vrelid/identity/settings.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_resolver.h"
#include "vrelid/service/service_client.h"

namespace clientsetup {

namespace {

// The error_code overload does not throw on a failed lookup; such a path simply counts as absent.
bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A 64-byte private key carries its public key in bytes 32 to 63. Any other length yields "", so
// callers should pass a key that LoadSigningKey accepted.
std::string publicKeyOf(const std::string& private_key) {
  return private_key.size() == 64 ? private_key.substr(32) : std::string();
}

// The callback can run several times during one alias lookup, since each client resolved on the
// way is reported; the last call names the one in use.
void recordClient(const SelectionOptions& opts, const telvo::Client& client) {
  if (opts.on_client) opts.on_client(client.ServicePtr());
}

}  // namespace

// A given directory is only trimmed, not made absolute, so a relative path stays relative to the
// process's working directory.
base::Result<std::string> WorkingDirOr(std::string_view dir) {
  std::string d = base::Trimmed(dir);
  if (!d.empty()) return d;
  char buf[PATH_MAX];
  // A working directory longer than the buffer makes getcwd fail, and that is returned as an error
  // rather than a truncated path.
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return base::Fail(fmt::format("getwd: {}", base::ErrnoText(errno)));
  }
  return std::string(buf);
}

// ---- selection ----------------------------------------------------------------------------------

base::Result<vrelconfig::Selection> ResolveSelectionForDir(const SelectionOptions& opts,
                                                           std::string_view dir) {
  return ResolveSelectionForDirWithTeamOverride(opts, dir, base::Trimmed(opts.team));
}

base::Result<vrelconfig::Selection> ResolveSelectionForDirWithTeamOverride(
    const SelectionOptions& opts, std::string_view dir, std::string_view team) {
  // Only the `team` argument counts here, not opts.team; this lets the alias search ask for a team
  // that the user did not name.
  return vrelconfig::ResolveWorkspace(opts.server_name, dir, "", base::Trimmed(team), true);
}

base::Result<ClientSelection> ResolveClientSelectionForDir(const base::Context& ctx,
                                                           const SelectionOptions& opts,
                                                           std::string_view dir) {
  return ResolveClientSelectionForDirWithTeamOverride(ctx, opts, dir, base::Trimmed(opts.team));
}

base::Result<ClientSelection> ResolveClientSelectionForDirWithTeamOverride(
    const base::Context& ctx, const SelectionOptions& opts, std::string_view dir,
    std::string_view team) {
  vrelconfig::Selection sel = TRY(ResolveSelectionForDirWithTeamOverride(opts, dir, team));
  // This runs before the base URL is resolved and a client is built, so a directory whose files
  // disagree fails with the mismatch and not with a later, less telling error.
  TRY(CheckIdentityMismatch(opts, dir, &sel));
  // The resolved URL replaces the configured one in the selection, so the certificate client, its
  // configuration and the returned selection all use the same address.
  sel.base_url = TRY(ResolveAuthenticatedBaseURL(ctx, opts.debug, sel.base_url));
  auto client =
      TRY(ResolveCertificateClient(sel.working_dir, sel.base_url, base::Trimmed(sel.team_id)));
  // An empty optional is not a failure of the call: it means that the directory has no workspace
  // binding, and the user is told how to get one.
  if (!client) {
    return base::Fail(
        "current workspace is not certificate-authenticated; accept a team invite and run `vrel "
        "init` here");
  }
  // Configuration comes before recording, so on_client is not handed a client whose setup failed.
  TRY(ConfigureResolvedClient(opts, &*client, &sel, sel.base_url));
  recordClient(opts, *client);
  return ClientSelection{*client, sel};
}

base::Result<void> ConfigureResolvedClient(const SelectionOptions& opts, telvo::Client* client,
                                           const vrelconfig::Selection* sel,
                                           std::string_view base_url) {
  // With either pointer null there is nothing to configure, and the call succeeds without touching
  // the client.
  if (client == nullptr || sel == nullptr) return {};
  return ConfigureClient(&client->Service(), *sel, base_url, opts.debug);
}

base::Result<std::optional<std::string>> LoadOptionalWorktreeSigningKey(std::string_view dir) {
  std::string d = TRY(WorkingDirOr(dir));
  // The ownership check must succeed before the key is read.
  TRY(vrelconfig::EnsureRuntimeStateOwned(d));
  auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(d));
  if (!key) {
    // A missing key file is a normal answer, an empty optional; any other load failure is passed
    // on so that a damaged key is not mistaken for none.
    if (vrelconfig::IsNotExist(key.error())) return std::optional<std::string>();
    return base::Fail(key.error());
  }
  return std::optional<std::string>(*key);
}

// ---- identity mismatch --------------------------------------------------------------------------

std::string IdentityMismatchError::Message() const {
  // CheckIdentityMismatch fills these paths only for files that exist, so a blank one means that
  // the alias did not come from a file there, and a placeholder is printed instead.
  std::string ctx = base::Trimmed(context_path);
  if (ctx.empty()) ctx = "(resolved from config)";
  std::string ws = base::Trimmed(workspace_path);
  if (ws.empty()) ws = "(unknown)";
  return fmt::format(
      "identity mismatch: {} at {} resolves to {}, but {} at {} says "
      "{}. Run 'vrel init' in this worktree to fix.",
      vrelconfig::WorktreeDisplayPath(vrelconfig::kContextFileName), ctx,
      base::Quote(base::Trimmed(resolved_alias)),
      vrelconfig::WorktreeDisplayPath(vrelconfig::kWorkspaceFileName), ws,
      base::Quote(base::Trimmed(workspace_alias)));
}

// The team is taken from the selection, then from opts.team, and only without either from the
// directory's active membership. A named team that the binding lacks is an error listing the
// available ones, whereas finding no active membership gives an empty optional.
base::Result<std::optional<vrelconfig::WorktreeMembership>> WorkspaceMembershipForSelection(
    const SelectionOptions& opts, const vrelconfig::WorktreeWorkspace* ws,
    const vrelconfig::Selection* sel) {
  using Opt = std::optional<vrelconfig::WorktreeMembership>;
  if (ws == nullptr) return Opt();
  std::string team = sel != nullptr ? base::Trimmed(sel->team_id) : "";
  if (team.empty()) team = base::Trimmed(opts.team);
  if (!team.empty()) {
    if (const auto* m = ws->Membership(team)) return Opt(*m);
    return base::Fail(fmt::format("team {} is not present in workspace memberships; available: {}",
                                  base::Quote(team), base::Join(ws->AvailableTeamIDs(), ", ")));
  }
  if (sel != nullptr && !sel->working_dir.empty()) {
    vrelconfig::TeamState state = TRY(vrelconfig::LoadTeamState(sel->working_dir));
    if (const auto* m = vrelconfig::ActiveMembershipFor(ws, &state)) return Opt(*m);
  }
  return Opt();
}

// Compares two records of who this worktree is: the alias of the selection and the alias of the
// matching membership. It reports only a real disagreement; when either side is missing there is
// nothing to compare and the check passes.
base::Result<void> CheckIdentityMismatch(const SelectionOptions& opts, std::string_view dir,
                                         const vrelconfig::Selection* sel) {
  if (sel == nullptr || base::IsBlank(sel->alias)) return {};
  std::string d = TRY(WorkingDirOr(dir));
  auto loaded = vrelconfig::LoadWorktreeWorkspaceFromDir(d);
  if (!loaded) return {};
  auto m = TRY(WorkspaceMembershipForSelection(opts, &loaded->workspace, sel));
  if (!m) return {};
  std::string ma = base::Trimmed(m->alias);
  std::string sa = base::Trimmed(sel->alias);
  // The comparison is exact, so "Amy" against "amy" is a mismatch, although the agent lookup by
  // alias further down ignores case.
  if (ma.empty() || sa.empty() || ma == sa) return {};
  IdentityMismatchError e;
  std::string ctx_path = vrelconfig::ContextFile(d);
  std::string ws_path = vrelconfig::WorkspaceFile(d);
  if (fileExists(ctx_path)) e.context_path = ctx_path;
  if (fileExists(ws_path)) e.workspace_path = ws_path;
  e.resolved_alias = sa;
  e.workspace_alias = ma;
  return base::Fail(base::Error::From(e));
}

// Creates an empty context file only where there is none; an existing one is left untouched.
base::Result<void> EnsureWorktreeContextAt(std::string_view dir) {
  std::string path = vrelconfig::ContextFile(dir);
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return {};
  // For a path that does not exist, exists() returns false with `ec` clear. A set `ec` means the
  // state is unknown, and writing then could replace a file that is there.
  if (ec) return base::Fail(fmt::format("stat {}: {}", path, ec.message()));
  return vrelconfig::SaveWorktreeContextTo(path, vrelconfig::WorktreeContext{});
}

// ---- identity-level clients ---------------------------------------------------------------------

base::Result<ClientSelection> ResolveIdentityMessagingClientSelectionForDir(
    const base::Context& ctx, const SelectionOptions& opts, std::string_view dir) {
  vrelconfig::Selection sel = TRY(ResolveSelectionForDir(opts, dir));
  TRY(CheckIdentityMismatch(opts, dir, &sel));
  std::string base_url = TRY(ResolveAuthenticatedBaseURL(ctx, opts.debug, sel.base_url));
  std::string d = TRY(WorkingDirOr(dir));
  auto ident = vrelconfig::ResolveIdentity(d);
  // Only a missing identity is tolerated, and the worktree's own key is then used below. An
  // identity that exists but cannot be resolved stops here, so the client does not quietly act
  // under another key.
  if (!ident && !vrelconfig::IsNotExist(ident.error())) return base::Fail(ident.error());
  std::string key_path;
  std::string did;
  if (!ident) {
    key_path = vrelconfig::WorktreeSigningKeyPath(d);
  } else {
    key_path = ident->signing_key_path;
    did = base::Trimmed(ident->did);
  }
  auto key = vrelid::LoadSigningKey(key_path);
  if (!key) {
    if (vrelconfig::IsNotExist(key.error())) {
      return base::Fail("current workspace has no local signing key; run `vrel init` here first");
    }
    return base::Fail(base::Errorf("load signing key: {}", key.error()));
  }
  // Without a recorded DID, the did:key is derived from the public half of the key just loaded, so
  // the two belong together.
  if (did.empty()) did = vrelid::ComputeDIDKey(publicKeyOf(*key));
  auto svc = TRY(vrelid::Client::NewWithIdentity(base_url, *key, did));
  telvo::Client client(svc);
  // Its requests carry no certificate, but senders are still checked against the team of the
  // certificate this directory holds for the same key, as a team client would check them.
  if (!base::IsBlank(sel.team_id)) {
    auto cert = vrelconfig::LoadTeamCertificateForTeam(d, base::Trimmed(sel.team_id));
    // The certificate counts only if it names the key in use; one issued for an earlier key leaves
    // the team unset. A certificate that cannot be loaded has the same effect and does not fail
    // the call.
    if (cert && base::Trimmed(cert->member_did_key) == vrelid::ComputeDIDKey(publicKeyOf(*key))) {
      client.TeamCertificates().SetTeam(cert->team_id, cert->team_did_key);
    }
  }
  vrelconfig::Selection out = sel;
  if (ident) {
    // The identity only fills gaps: a stable id or address already present in the selection is
    // kept.
    if (base::IsBlank(out.stable_id)) out.stable_id = base::Trimmed(ident->stable_id);
    if (base::IsBlank(out.address)) out.address = base::Trimmed(ident->address);
  } else {
    // Without an identity file nothing here backs the selection's names, so they are cleared
    // before ConfigureClient reads them and the client acts by its key alone. The team id stays.
    out.address.clear();
    out.stable_id.clear();
    out.did.clear();
    out.domain.clear();
    out.alias.clear();
  }
  TRY(ConfigureResolvedClient(opts, &client, &out, base_url));
  recordClient(opts, client);
  return ClientSelection{client, out};
}

// ---- alias targets ------------------------------------------------------------------------------

bool ShouldSearchOtherLocalTeamsForAlias(const SelectionOptions& opts,
                                         const vrelconfig::Selection* sel, std::string_view alias) {
  // An explicit team option settles the team, so the search is off even if the alias is unknown
  // there.
  if (sel == nullptr || !base::IsBlank(opts.team)) return false;
  std::string a = base::Trimmed(alias);
  // Only a plain alias is searched: "amy" qualifies, while "corp/amy", anything with "~" and
  // "did:key:..." already say more than a name within a team.
  if (a.empty() || a.find('/') != std::string::npos || a.find('~') != std::string::npos ||
      a.rfind("did:", 0) == 0) {
    return false;
  }
  auto loaded = vrelconfig::LoadWorktreeWorkspaceFromDir(sel->working_dir);
  // With a single membership there is no other team to try.
  return loaded && loaded->workspace.memberships.size() > 1;
}

base::Result<bool> ClientAgentForAlias(const base::Context& ctx, telvo::Client* client,
                                       std::string_view alias) {
  if (client == nullptr) return false;
  auto agents = TRY((*client)->ListAgents(ctx));
  std::string a = base::Trimmed(alias);
  for (const auto& agent : agents.agents) {
    if (base::EqualFoldASCII(base::Trimmed(agent.alias), a)) return true;  // in any case
  }
  return false;
}

// Prefers the current team and looks further only when its agent list was read and lacks the
// alias. With current team A and others B and C, an alias found only in B returns B's client, one
// found in both B and C is a usage error, and one found in neither returns A's client, leaving the
// caller to deal with the unknown alias.
base::Result<ClientSelection> ResolveClientSelectionForAliasTarget(const base::Context& ctx,
                                                                   const SelectionOptions& opts,
                                                                   const base::Context& lookup_ctx,
                                                                   std::string_view alias) {
  ClientSelection current = TRY(ResolveClientSelectionForDir(ctx, opts, ""));
  if (!ShouldSearchOtherLocalTeamsForAlias(opts, &current.selection, alias)) return current;
  auto found = ClientAgentForAlias(lookup_ctx, &current.client, alias);
  // A failed listing does not prove that the alias is absent, so the current team is kept instead
  // of switching on a guess.
  if (!found) {
    opts.debug("list agents for {}: {}", current.selection.team_id, found.error());
    return current;
  }
  if (*found) return current;
  auto loaded = vrelconfig::LoadWorktreeWorkspaceFromDir(current.selection.working_dir);
  if (!loaded) {
    opts.debug("load workspace for alias fallback: {}", loaded.error());
    return current;
  }
  std::vector<ClientSelection> candidates;
  std::string cur_team = base::Trimmed(current.selection.team_id);
  for (const auto& m : loaded->workspace.memberships) {
    std::string t = base::Trimmed(m.team_id);
    // The current team has already been asked, and a membership without a team id cannot be
    // selected.
    if (t.empty() || t == cur_team) continue;
    auto other =
        ResolveClientSelectionForDirWithTeamOverride(ctx, opts, current.selection.working_dir, t);
    // Trouble in one of the other teams goes to the debug log and the search continues, so a stale
    // membership does not block an alias found elsewhere.
    if (!other) {
      opts.debug("resolve alias fallback team {}: {}", t, other.error());
      continue;
    }
    auto has = ClientAgentForAlias(lookup_ctx, &other->client, alias);
    if (!has) {
      opts.debug("list agents for fallback team {}: {}", t, has.error());
      continue;
    }
    if (*has) candidates.push_back(*other);
  }
  if (candidates.size() == 1) {
    // Resolving the candidates has already reported each of them, and the last one reported need
    // not be the match. Recording again makes the final callback name the client being returned.
    recordClient(opts, candidates[0].client);
    return candidates[0];
  }
  // The same applies when the search ends without a single match: the callback is set back to the
  // current client, also ahead of the error for several matches.
  recordClient(opts, current.client);
  if (candidates.empty()) return current;
  std::vector<std::string> teams;
  for (const auto& c : candidates) teams.push_back(c.selection.team_id);
  // Named in a fixed order: the binding lists the team chosen last first.
  std::sort(teams.begin(), teams.end());
  return base::Fail(base::UsageErrorf(
      "alias {} exists in multiple local team memberships ({}); pass --team to choose one",
      base::Quote(base::Trimmed(alias)), base::Join(teams, ", ")));
}

// ---- identity resolution ------------------------------------------------------------------------

base::Result<void> ValidateResolvedIdentity(const vrelconfig::ResolvedIdentity* id) {
  // Required fields are checked before the key file is touched, so an incomplete identity is
  // reported by the name of the missing field and not as a key problem.
  if (id == nullptr) return base::Fail("missing identity context");
  if (base::IsBlank(id->did)) {
    return base::Fail(
        base::UsageErrorf("current identity is invalid: {} is missing did",
                          vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName)));
  }
  if (base::IsBlank(id->lifetime)) {
    return base::Fail(
        base::UsageErrorf("current identity is invalid: {} is missing lifetime",
                          vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName)));
  }
  if (base::IsBlank(id->custody)) {
    return base::Fail(
        base::UsageErrorf("current identity is invalid: {} is missing custody",
                          vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName)));
  }
  // Only a persistent identity needs a stable id; one with the lifetime "ephemeral" passes without
  // it.
  if (id->lifetime == "persistent" && base::IsBlank(id->stable_id)) {
    return base::Fail(
        base::UsageErrorf("current identity is invalid: global {} is missing stable_id",
                          vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName)));
  }
  // For any other custody no local key is expected, so validation ends here and the DID is not
  // compared with a key.
  if (id->custody != "self") return {};
  if (base::IsBlank(id->signing_key_path) || !fileExists(id->signing_key_path)) {
    return base::Fail(base::UsageErrorf("current identity has no local signing key"));
  }
  auto key = vrelid::LoadSigningKey(id->signing_key_path);
  if (!key) return base::Fail(base::Errorf("failed to load signing key: {}", key.error()));
  std::string did_key = vrelid::ComputeDIDKey(publicKeyOf(*key));
  // The did:key computed from the key file must equal the recorded DID; otherwise signatures made
  // here would not verify against the identity they claim.
  if (did_key != base::Trimmed(id->did)) {
    return base::Fail(base::UsageErrorf(
        "current identity is invalid: {} did {} does not match {} {}",
        vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName), base::Quote(id->did),
        vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName), base::Quote(did_key)));
  }
  return {};
}

base::Result<vrelconfig::ResolvedIdentity> ResolveIdentityForDir(std::string_view dir) {
  auto id = vrelconfig::ResolveIdentity(dir);
  if (!id) {
    // The fallback is taken only when the identity does not exist. An unreadable one is returned
    // as an error and is not replaced by an ephemeral identity.
    if (vrelconfig::IsNotExist(id.error())) return ResolveEphemeralIdentityWithoutState(dir);
    return base::Fail(id.error());
  }
  TRY(ValidateResolvedIdentity(&*id));
  return *id;
}

// Builds an identity from what remains without an identity file: the active team's certificate and
// the worktree key. The team is found first, then the certificate must describe a local identity
// and name exactly this key.
base::Result<vrelconfig::ResolvedIdentity> ResolveEphemeralIdentityWithoutState(
    std::string_view dir_in) {
  std::string dir = TRY(WorkingDirOr(dir_in));
  std::string team;
  auto loaded = vrelconfig::LoadWorkspaceAndTeamState(dir);
  if (!loaded) {
    if (!vrelconfig::IsNotExist(loaded.error())) {
      return base::Fail(base::Errorf("invalid worktree workspace: {}", loaded.error()));
    }
    vrelconfig::TeamState state = TRY(vrelconfig::LoadTeamState(dir));
    // An active team counts only if the team state also lists a membership for it; a bare name
    // left in active_team is ignored.
    if (state.Membership(state.active_team) != nullptr) team = base::Trimmed(state.active_team);
  } else {
    const vrelconfig::TeamState* state = loaded->team_state ? &*loaded->team_state : nullptr;
    if (loaded->workspace) {
      if (const auto* m = vrelconfig::ActiveMembershipFor(&*loaded->workspace, state)) {
        team = base::Trimmed(m->team_id);
      }
    }
    // The workspace binding has the first say; the team state is consulted only when the binding
    // yields no team.
    if (team.empty() && state != nullptr && state->Membership(state->active_team) != nullptr) {
      team = base::Trimmed(state->active_team);
    }
  }
  if (team.empty()) {
    return base::Fail(base::UsageErrorf(
        "current worktree is missing active_team membership; run `vrel init` first"));
  }
  auto cert = vrelconfig::LoadTeamCertificateForTeam(dir, team);
  if (!cert) {
    return base::Fail(base::Errorf("load active team certificate for {}: {}", team, cert.error()));
  }
  // The scope field decides when it is set, otherwise the lifetime stands in for it. Anything that
  // does not normalise to "local" needs its identity file, so it is refused here instead of being
  // rebuilt as ephemeral.
  std::string scope = cert->identity_scope.empty() ? cert->lifetime : cert->identity_scope;
  if (vrelid::NormalizeIdentityScope(scope) != "local") {
    return base::Fail(base::UsageErrorf(
        "current global identity is missing {}; restore it or run `vrel init` again",
        vrelconfig::WorktreeDisplayPath(vrelconfig::kIdentityFileName)));
  }
  std::string key_path = vrelconfig::WorktreeSigningKeyPath(dir);
  auto key = vrelid::LoadSigningKey(key_path);
  if (!key) {
    if (vrelconfig::IsNotExist(key.error())) {
      return base::Fail(base::UsageErrorf("current identity has no local signing key"));
    }
    return base::Fail(base::Errorf("failed to load signing key: {}", key.error()));
  }
  std::string member = base::Trimmed(cert->member_did_key);
  if (member.empty()) return base::Fail("active team certificate is missing member_did_key");
  std::string did_key = vrelid::ComputeDIDKey(publicKeyOf(*key));
  // Without this check the result would pair a key with a membership that was issued to a
  // different one.
  if (did_key != member) {
    return base::Fail(fmt::format(
        "current signing key did:key {} does not match active team certificate member_did_key {}",
        base::Quote(did_key), base::Quote(member)));
  }
  // The address and stable id are not set here, so callers must not count on them for such an
  // identity.
  vrelconfig::ResolvedIdentity out;
  out.working_dir = base::Trimmed(dir);
  out.signing_key_path = key_path;
  out.did = did_key;
  out.custody = "self";
  out.lifetime = "ephemeral";
  return out;
}

}  // namespace clientsetup
