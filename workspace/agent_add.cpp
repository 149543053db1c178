#include "workspace/agent_add.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/atomic_file.h"
#include "base/cli_error.h"
#include "base/file_lock.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/repo_write.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/selection.h"
#include "vrelconfig/invites.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/user_state.h"
#include "vrelconfig/workspace.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/identity/identifiers.h"
#include "workspace/agent_add_global.h"
#include "workspace/agent_layout.h"
#include "workspace/agent_plan.h"
#include "workspace/agent_source.h"
#include "workspace/agent_team_yaml_edit.h"
#include "workspace/init_connect.h"
#include "workspace/invite_redeem.h"
#include "workspace/membership.h"
#include "workspace/onboarding_state.h"
#include "workspace/onboarding_urls.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string newRolePlaybook(const std::string& role) {
  return fmt::format("# {}\n\nRole playbook for {}.\n", TitleFromSlug(role), role);
}

base::Result<std::unique_ptr<AgentsLayoutLock>> openLock(const std::string& path) {
  auto lock = TRY(base::LockExclusive(path));
  struct fileLock : AgentsLayoutLock {
    explicit fileLock(base::FileLock l) : lock(std::move(l)) {}
    base::Result<void> Close() override { return lock.Close(); }
    base::FileLock lock;
  };
  return std::unique_ptr<AgentsLayoutLock>(new fileLock(std::move(lock)));
}

base::Result<std::string> existingHomeNames(const TeamBootstrapLayout& layout,
                                            const TeamBootstrapSpec& spec, const std::string& resp,
                                            AgentsNameSet* out) {
  for (const auto& [name, a] : spec.agents) {
    (void)a;
    if (name == resp) continue;
    out->insert(TRY(NormalizeAgentsNamingField("existing responsibility", name)));
  }
  std::error_code ec;
  fs::directory_iterator it(layout.home_root, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::string();
  if (ec) return base::Fail(base::Errorf("read existing agent homes: {}", ec.message()));
  for (const auto& e : it) {
    if (!e.is_directory(ec)) continue;
    std::string name = e.path().filename().string();
    if (name == resp) continue;
    // Any directory name: the planner only keeps the slugs such names could collide with.
    out->insert(name);
  }
  return std::string();
}

base::Result<void> ensureAgentsAddPathsAvailable(const TeamBootstrapLayout& layout,
                                                 const std::string& home,
                                                 const std::string& role_file,
                                                 const std::string& role, bool role_created) {
  std::error_code ec;
  auto st = home.empty() ? fs::file_status() : fs::symlink_status(home, ec);
  if (!ec && fs::exists(st)) {
    return base::Fail(base::UsageErrorf(
        "agent home {} already exists; choose another responsibility or remove the existing "
        "directory after backing up any .vrel state",
        home));
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::Errorf("stat agent home {}: {}", home, ec.message()));
  }
  if (!role_created) return {};
  std::string path = layout.agents_root + "/" + base::Trimmed(role_file);
  st = fs::symlink_status(path, ec);
  if (!ec && fs::is_regular_file(st)) {
    // The playbook an add stopped before team.yaml wrote: taken up as it is.
    auto text = base::ReadRegularFile(path, 64 << 10);
    if (text && *text == newRolePlaybook(role)) return {};
  }
  if (!ec && fs::exists(st)) {
    return base::Fail(base::UsageErrorf(
        "role file {} already exists but role {} is not declared in team.yaml; add the role "
        "explicitly or choose --role",
        path, base::Quote(role)));
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::Errorf("stat role file {}: {}", path, ec.message()));
  }
  return {};
}

// What a killed add may have left in the home of an undeclared responsibility.
// kInvited: the add recorded the invite it made for the agent (and perhaps wrote its key), but
// no certificate is on disk yet. kCertified: the invite was redeemed (key and certificate on
// disk) but the membership was never connected and bound.
enum class leftHome { kNone, kFiles, kInvited, kCertified, kJoined };

// The temporary file of an atomic write that a kill left before its rename: this program's own
// name form (base::TempName), and its writer no longer runs.
bool deadWriterTemporary(const fs::directory_entry& e) {
  return base::IsTempOfEndedWriter(e.path().parent_path().string(), e.path().filename().string());
}

// Whether the runtime folder of `home` holds nothing that binds an identity: at most a signing
// key, the context marker and an empty team-certs/. What add writes after that (a certificate,
// the binding, the pending state of a global add, the record of its invite) makes it a state
// to finish, not one to set aside.
bool unboundRuntimeState(const std::string& home) {
  std::error_code ec;
  const std::string dir = vrelconfig::WorktreeStateDir(home);
  auto st = fs::symlink_status(dir, ec);
  if (ec || !fs::is_directory(st)) return false;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name == vrelconfig::kSigningKeyFileName || name == vrelconfig::kContextFileName) continue;
    if (name == vrelconfig::kTeamCertsDirName && e.is_directory(ec) && !e.is_symlink(ec)) {
      if (!fs::is_empty(e.path(), ec)) return false;
      continue;
    }
    return false;
  }
  return !ec;
}

// Moves `src` to `dst` (made on another file system by copy, then removal).
base::Result<void> moveTree(const std::string& src, const std::string& dst) {
  std::error_code ec;
  fs::create_directories(fs::path(dst).parent_path(), ec);
  if (ec)
    return base::Fail(
        fmt::format("mkdir {}: {}", fs::path(dst).parent_path().string(), ec.message()));
  fs::permissions(fs::path(dst).parent_path(), fs::perms::owner_all, ec);
  fs::rename(src, dst, ec);
  if (!ec) return {};
  if (ec != std::errc::cross_device_link) {
    return base::Fail(fmt::format("move {} to {}: {}", src, dst, ec.message()));
  }
  fs::copy(src, dst, fs::copy_options::recursive, ec);
  if (ec) return base::Fail(fmt::format("copy {} to {}: {}", src, dst, ec.message()));
  fs::remove_all(src, ec);
  if (ec) return base::Fail(fmt::format("remove {}: {}", src, ec.message()));
  return {};
}

// Whether the home holds only what add writes there (its files, its runtime folder and
// temporaries of writes a kill stopped): anything else is the user's, and add takes nothing
// over from it nor deletes anything in it.
bool onlyAddFiles(const std::string& home) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home, ec)) {
    std::string name = e.path().filename().string();
    if (name == vrelconfig::kStateDirName || name == "AGENTS.md" || name == "CLAUDE.md" ||
        name == "work" || deadWriterTemporary(e)) {
      continue;
    }
    return false;
  }
  return !ec;
}

// The invite a local add made for its new agent, recorded in the agent's runtime folder before
// the invite exists: a rerun after a kill redeems that same invite (with the key the killed run
// may have written, revoking what it may have registered) instead of leaving it behind and
// starting again. Removed once the agent's membership is on disk.
struct addInvite {
  std::string invite_id;
  std::string token;
  std::string alias;
};

base::Result<std::optional<addInvite>> loadAddInvite(const std::string& home) {
  const std::string path = vrelconfig::AgentsAddInviteFile(home);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<addInvite>();
  auto text = base::ReadRegularFile(path, 64 << 10);
  if (!text) return base::Fail(base::Errorf("read {}: {}", path, text.error()));
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j["invite_id"].is_string() ||
      !j["token"].is_string() || !j["alias"].is_string()) {
    return base::Fail(base::Errorf("read {}: not the record of an invite", path));
  }
  return std::optional<addInvite>(addInvite{j["invite_id"].get<std::string>(),
                                            j["token"].get<std::string>(),
                                            j["alias"].get<std::string>()});
}

base::Result<void> saveAddInvite(const std::string& home, const addInvite& in) {
  json j = {{"invite_id", in.invite_id}, {"token", in.token}, {"alias", in.alias}};
  const std::string dir = vrelconfig::WorktreeStateDir(home);
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, ec);
  const std::string path = vrelconfig::AgentsAddInviteFile(home);
  if (auto r = vrelid::atomicWriteFileMode(path, j.dump(2) + "\n", 0600); !r) {
    return base::Fail(base::Errorf("write {}: {}", path, r.error()));
  }
  return {};
}

// Whether the record of a local invite is still there to redeem (or lies claimed by a
// redemption that was stopped).
bool inviteRecordLeft(const std::string& invite_id) {
  auto path = vrelconfig::TeamInvitePath(invite_id);
  if (!path) return false;
  std::error_code ec;
  return fs::exists(fs::symlink_status(*path, ec)) ||
         fs::exists(fs::symlink_status(*path + ".redeeming", ec));
}

// Before a rerun looks at the home of an add that a kill stopped, under the layout lock (no
// other add of this layout runs): temporaries of its unfinished writes go, a runtime folder that
// binds nothing yet (a key written, nothing after it, no invite recorded) goes to the backups
// folder, whose key is kept there should the service have heard of it, and a home left empty
// goes. A home holding anything add does not write is left alone (assessLeftHome refuses it).
base::Result<void> tidyInterruptedHome(Report& report, const TeamBootstrapLayout& layout,
                                       const std::string& resp, const std::string& home) {
  std::error_code ec;
  auto st = fs::symlink_status(home, ec);
  if (ec || !fs::is_directory(st) || !onlyAddFiles(home)) return {};
  const std::string state = vrelconfig::WorktreeStateDir(home);
  for (const std::string& d :
       {home, state, vrelconfig::TeamCertificatesDir(home), vrelconfig::EncryptionKeysDir(home),
        vrelconfig::RotationDir(home)}) {
    auto dst = fs::symlink_status(d, ec);
    if (ec || !fs::is_directory(dst)) continue;
    for (const auto& e : fs::directory_iterator(d, ec)) {
      std::error_code rm;
      if (deadWriterTemporary(e)) fs::remove(e.path(), rm);
    }
  }
  if (fs::is_directory(fs::symlink_status(state, ec)) && fs::is_empty(state, ec)) {
    fs::remove(state, ec);
  }
  if (unboundRuntimeState(home)) {
    std::string base = TRY(vrelconfig::AgentsRemoveBackupsDir());
    std::string stamp;
    for (char c : base::FormatRFC3339(base::SystemNow())) {
      if (c != '-' && c != ':') stamp += c;
    }
    std::string repo_hash = base::HexEncode(
        std::string_view(
            vrelid::Sha256(fs::path(layout.customer_repo_root).lexically_normal().string()))
            .substr(0, 6));
    std::string dst = fmt::format("{}/{}-{}-{}-interrupted-add/{}", base, repo_hash, resp, stamp,
                                  vrelconfig::kStateDirName);
    TRY(moveTree(state, dst));
    report.Warn(fmt::format(
        "Warning: an interrupted `vrel agents add {}` left identity state that binds nothing in "
        "{}; moved it to {} and starting that agent's identity afresh",
        resp, home, dst));
  }
  if (fs::is_empty(home, ec) && !ec) fs::remove(home, ec);
  return {};
}

// The home of an add that stopped before team.yaml was written: only the files add writes there
// (kFiles), those and the record of the agent's invite (kInvited), or those and the agent's
// team membership (kCertified, kJoined). Anything else is not this program's to take over.
base::Result<leftHome> assessLeftHome(const AgentsOptions& f, const std::string& home,
                                      const std::string& resp, std::string* alias) {
  std::error_code ec;
  auto st = fs::symlink_status(home, ec);
  if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st))) {
    return leftHome::kNone;
  }
  if (ec) return base::Fail(base::Errorf("stat agent home {}: {}", home, ec.message()));
  if (!fs::is_directory(st) || !onlyAddFiles(home)) {
    return base::Fail(base::UsageErrorf(
        "agent home {} already exists; choose another responsibility or remove the existing "
        "directory after backing up any .vrel state",
        home));
  }
  if (!fs::exists(fs::symlink_status(vrelconfig::WorktreeStateDir(home), ec))) {
    return leftHome::kFiles;
  }
  auto sel = clientsetup::ResolveSelectionForDir(f.selection, home);
  if (sel && !base::IsBlank(sel->team_id) && !base::IsBlank(sel->alias)) {
    *alias = base::Trimmed(sel->alias);
    return leftHome::kJoined;
  }
  // Killed after the invite was redeemed: the certificate names the member the service made,
  // and connecting it finishes the join.
  auto certs = vrelconfig::ListTeamCertificates(home);
  std::error_code kec;
  if (certs && certs->size() == 1 && fs::exists(vrelconfig::WorktreeSigningKeyPath(home), kec) &&
      !fs::exists(vrelconfig::WorkspaceFile(home), kec)) {
    *alias = base::Trimmed((*certs)[0].certificate.alias);
    return leftHome::kCertified;
  }
  // Killed before a certificate was on disk: the recorded invite is redeemed again.
  if (certs && certs->empty()) {
    if (auto invited = loadAddInvite(home); invited && invited->has_value()) {
      *alias = (*invited)->alias;
      return leftHome::kInvited;
    }
  }
  std::string backups = TRY(vrelconfig::AgentsRemoveBackupsDir());
  std::string aside = fmt::format("{}/{}-interrupted-add", backups, resp);
  return base::Fail(base::UsageErrorf(
      "agent home {} holds {} state of an interrupted `vrel agents add` that is not a complete "
      "team membership; move it aside (it holds keys: keep them) with `mkdir -p {} && mv {} {}` "
      "and rerun `vrel agents add {}`",
      home, vrelconfig::kStateDirName, base::ShellQuote(backups),
      base::ShellQuote(vrelconfig::WorktreeStateDir(home)), base::ShellQuote(aside),
      base::ShellQuote(resp)));
}

// Joins the agent at `plan` to the team `parts` whose key is on this machine, at `service`,
// through an invite recorded in the agent's workspace before it exists (see addInvite), so that
// every step of the join can be finished by a rerun. `registry` names the team's registry for a
// new invite.
base::Result<void> joinTeamThroughRecordedInvite(
    const base::Context& ctx, const AgentsOptions& f, Report& report,
    const vrelid::TeamIDParts& parts, std::string service,
    const std::function<base::Result<std::string>()>& registry,
    const TeamBootstrapAgentPlan& plan) {
  const std::string dir = TeamBootstrapAgentWorkspaceDir(plan);
  // Refuses a directory holding more than a key of an earlier run.
  TRY(ResumableSigningKey(dir));
  std::string alias = base::Trimmed(plan.alias);
  if (alias.empty()) alias = SanitizeSlug(plan.name);
  auto recorded = TRY(loadAddInvite(dir));
  std::string token;
  if (recorded && inviteRecordLeft(recorded->invite_id)) {
    token = recorded->token;
  } else {
    vrelconfig::TeamInvite invite;
    invite.invite_id = TRY(vrelid::GenerateUUID4());
    invite.domain = parts.domain;
    invite.team_name = parts.name;
    invite.ephemeral = true;
    invite.secret = TRY(vrelconfig::GenerateInviteSecret());
    invite.registry_url = TRY(registry());
    invite.telvo_url = service;
    invite.created_at = base::FormatRFC3339(base::SystemNow());
    token = TRY(vrelconfig::EncodeInviteToken(invite));
    TRY(saveAddInvite(dir, addInvite{invite.invite_id, token, alias}));
    TRY(vrelconfig::SaveTeamInvite(invite));
  }
  InviteRedeemOptions redeem{dir, token, alias, plan.global_address, service};
  auto accepted = TRY(AcceptTeamInviteWithDetails(ctx, redeem, report));
  for (std::string c : {accepted.telvo_url, service, AgentsServiceURL(f)}) {
    if (!base::IsBlank(c)) {
      service = base::Trimmed(c);
      break;
    }
  }
  TRY(UpsertAcceptedTeamMembershipState(dir, &accepted.output, &accepted.certificate,
                                        accepted.registry_url, service, true));
  std::error_code ec;
  fs::remove(vrelconfig::AgentsAddInviteFile(dir), ec);
  CertificateConnectOptions connect{dir, service, base::Trimmed(plan.role_name), "", "", ""};
  TRY(InitCertificateConnectWithOptions(ctx, connect, report));
  return {};
}

// Joins the new agent at `plan` to the team of the layout's agent at `anchor`. With the team's
// key on this machine the invite is made here and recorded in the agent's home first (see
// addInvite); otherwise (a team whose invites the service makes) as a bootstrap joins its agents.
base::Result<void> joinThroughRecordedInvite(const base::Context& ctx, const AgentsOptions& f,
                                             Report& report, std::string_view anchor,
                                             const TeamBootstrapAgentPlan& plan) {
  auto sel = TRY(clientsetup::ResolveSelectionForDir(f.selection, anchor));
  std::string team_id = base::Trimmed(sel.team_id);
  if (team_id.empty()) return base::Fail(fmt::format("workspace {} has no active team", anchor));
  auto parts = TRY(vrelid::ParseTeamID(team_id));
  if (!TRY(vrelconfig::TeamKeyExists(parts.domain, parts.name))) {
    return InitTeamBootstrapAdditionalAgent(ctx, f, report, anchor, plan);
  }
  std::string service = base::Trimmed(sel.telvo_url);
  if (service.empty()) service = base::Trimmed(sel.base_url);
  return joinTeamThroughRecordedInvite(
      ctx, f, report, parts, service,
      [&]() { return ResolveWorkspaceTeamRegistryURL(anchor, service, parts.domain); }, plan);
}

// The alias the service gave the new agent, which is what its teammates address; the planned
// one is only what was asked for.
void showAssignedAlias(const AgentsOptions& f, AgentsAddOutput& out) {
  auto sel =
      clientsetup::ResolveSelectionForDir(f.selection, TeamBootstrapAgentWorkspaceDir(out.agent));
  if (sel && !base::IsBlank(sel->alias)) out.agent.alias = base::Trimmed(sel->alias);
}

// The naming planner's input for the one new agent: the layout's policy and every name the
// layout, its members and (for a BYOT team) the registry already hold.
base::Result<AgentsNamingInput> namingInput(const base::Context& ctx, const AgentsOptions& f,
                                            const AgentsAddBuild& b, const std::string& resp,
                                            const std::string& scope, const std::string& prefix,
                                            const std::string& existing_alias) {
  AgentsNamingInput in;
  in.agents_dir = b.layout.agents_dir_name;
  in.ns = f.ns;
  in.identity_prefix = prefix;
  AgentsNamingAgentInput agent;
  agent.responsibility = resp;
  agent.identity_scope = scope;
  agent.work_binding = "repo_root";
  agent.existing_alias = existing_alias;
  in.agents = {agent};
  in.policy = AgentsNamingPolicyFromBootstrapSpec(&b.spec);
  TRY(existingHomeNames(b.layout, b.spec, resp, &in.existing_home_names));
  for (const auto& m : ExistingAgentsMemberships(b.layout, resp)) {
    std::string a = base::ToLowerASCII(base::Trimmed(m.alias));
    if (!a.empty()) in.existing_team_aliases.insert(a);
  }
  std::string home = b.layout.home_root + "/" + resp;
  auto anchor = FindAgentsProvisionAnchor(f.selection, b.layout, home);
  auto taken = TRY(ExistingTeamNamesForAgents(ctx, f, anchor ? *anchor : ""));
  in.existing_team_aliases.insert(taken.first.begin(), taken.first.end());
  in.existing_global_names = taken.second;
  return in;
}

// The alias the user chose for the new agent (--alias, or a layout naming pattern with no
// sequence to pick from), refused by name when the layout or the team already has it. An alias
// a killed run already took is the agent's and is kept.
base::Result<void> useChosenAlias(const AgentsOptions& f, const std::string& scope,
                                  const std::string& left_alias, AgentsNamingInput& in) {
  if (!base::IsBlank(left_alias)) return {};
  AgentsNamingRule& rule = scope == "global" ? in.policy.global_alias : in.policy.local_alias;
  bool flag = !base::IsBlank(f.alias);
  if (flag) {
    rule = {TRY(NormalizeAgentsNamingField("alias", base::ToLowerASCII(base::Trimmed(f.alias)))),
            ""};
  }
  AgentsNamingRule merged = scope == "global" ? MergeAgentsNamingPolicy(in.policy).global_alias
                                              : MergeAgentsNamingPolicy(in.policy).local_alias;
  if (AgentsPatternNeedsSequence(base::Trimmed(merged.pattern))) return {};
  AgentsNamingFields fields{
      {"user", base::Trimmed(in.identity_prefix)},
      {"responsibility", in.agents.empty() ? "" : in.agents[0].responsibility}};
  auto alias = ExpandAgentsNamingPattern("team alias", base::Trimmed(merged.pattern), fields);
  if (!alias || !in.existing_team_aliases.contains(*alias)) return {};
  return base::Fail(base::UsageErrorf(
      "team alias {} is already in use by this team; choose another with --alias <alias>{}",
      base::Quote(*alias), flag ? "" : " (the layout's naming pattern gives only this one)"));
}

// How the new agent would join: through an initialised agent of the layout, else the source the
// flags and environment name ("" when none is known and none was asked for).
base::Result<std::string> teamSourceKind(const AgentsOptions& f, const TeamBootstrapLayout& layout,
                                         const std::string& home) {
  auto anchor = FindAgentsProvisionAnchor(f.selection, layout, home);
  if (anchor && !anchor->empty()) return std::string("current-workspace");
  auto source = ResolveAgentsProvisionSource(f);
  if (source) return source->kind;
  if (HasAgentsProvisionExplicitSource(f)) return base::Fail(source.error());
  return std::string();
}

}  // namespace

AgentsAddSteps& AgentsAddStepsFor() {
  static AgentsAddSteps steps{
      .open_layout_lock = openLock,
      .materialize = MaterializeTeamBootstrapAgent,
      .init_primary = InitTeamBootstrapPrimaryAgent,
      .init_additional = joinThroughRecordedInvite,
      .write_layout_yaml = WriteAgentsAddLayoutYAML,
      .claim_global_address = DefaultClaimAgentsAddGlobalAddress,
      .ensure_global_certificate = EnsureAgentsAddGlobalCertificate,
      .connect_global = DefaultConnectAgentsAddGlobal,
  };
  return steps;
}

base::Result<void> WriteAgentsAddLayoutYAML(const TeamBootstrapLayout& layout,
                                            const TeamBootstrapSpec& spec) {
  TeamBootstrapSpec copy = spec;
  for (auto& [name, a] : copy.agents) {
    (void)name;
    a.default_name.clear();
    a.default_alias.clear();
  }
  std::string path = layout.agents_root + "/team.yaml";
  // The file is the user's: its text is kept, and only the entries that come or go change.
  auto rel = base::PathInRoot(layout.customer_repo_root, path);
  auto current = rel ? base::ReadFileInRoot(layout.customer_repo_root, *rel)
                     : base::Result<std::string>(base::Fail(rel.error()));
  if (current) {
    std::string edited = TRY(EditTeamYAMLText(*current, copy));
    if (edited == *current) return {};
    if (auto r = WriteRepoFile(layout, path, edited); !r) {
      return base::Fail(base::Errorf("write {}: {}", path, r.error()));
    }
    return {};
  }
  if (!base::IsNotExist(current.error())) {
    return base::Fail(base::Errorf("read {}: {}", path, current.error()));
  }
  std::string text = TRY(EncodeTeamBootstrapSpec(copy));
  // The file is the user's: what replaces it must read back as what was meant, or the layout is
  // left as it was.
  auto reread = ParseTeamBootstrapSpec(text);
  auto again = reread ? EncodeTeamBootstrapSpec(*reread)
                      : base::Result<std::string>(base::Fail(reread.error()));
  if (!again || *again != text) {
    return base::Fail(base::Errorf(
        "write {}: the new text would not read back the same ({}); the file was left unchanged",
        path, again ? base::Error::New("it reads back differently") : again.error()));
  }
  // An existing team.yaml keeps its mode.
  if (auto r = WriteRepoFile(layout, path, text); !r) {
    return base::Fail(base::Errorf("write {}: {}", path, r.error()));
  }
  return {};
}

base::Result<void> WriteAgentsAddLayout(const TeamBootstrapLayout& layout,
                                        const TeamBootstrapSpec& spec,
                                        const TeamBootstrapAgentPlan& plan, bool role_created) {
  TRY(WriteAgentsAddHome(plan));
  return WriteAgentsAddLayoutFiles(layout, spec, plan, role_created);
}

base::Result<void> WriteAgentsAddLayoutFiles(const TeamBootstrapLayout& layout,
                                             const TeamBootstrapSpec& spec,
                                             const TeamBootstrapAgentPlan& plan,
                                             bool role_created) {
  // team.yaml names the agent last: every file it points to exists by then, whenever a kill
  // stops the add.
  if (role_created) {
    const auto& role = spec.roles.at(plan.role_name);
    std::string path = layout.agents_root + "/" + base::Trimmed(role.file);
    std::string body = newRolePlaybook(plan.role_name);
    if (auto r = WriteRepoFile(layout, path, body); !r) {
      return base::Fail(base::Errorf("write role file {}: {}", path, r.error()));
    }
  }
  return WriteAgentsAddLayoutYAML(layout, spec);
}

base::Result<void> WriteAgentsAddHome(const TeamBootstrapAgentPlan& plan) {
  std::error_code ec;
  fs::create_directories(plan.home_dir, ec);
  if (ec) return base::Fail(fmt::format("mkdir {}: {}", plan.home_dir, ec.message()));
  std::string md = plan.home_dir + "/AGENTS.md";
  std::string body =
      fmt::format("# {}\n\nRole: {}\n", TitleFromSlug(plan.responsibility), plan.role_name);
  if (auto r = base::WriteFileInRoot(plan.home_dir, "AGENTS.md", body); !r) {
    return base::Fail(base::Errorf("write {}: {}", md, r.error()));
  }
  return {};
}

base::Result<AgentsAddBuild> BuildAgentsAddOutput(const base::Context& ctx, const AgentsOptions& f,
                                                  std::string_view arg) {
  AgentsAddBuild b;
  b.layout = TRY(ResolveAgentsExistingLayoutPreflight(f.agents_dir));
  b.spec = TRY(LoadTeamBootstrapSpec(b.layout.agents_root));
  std::vector<std::string> missing;
  TRY(ValidateTeamBootstrapSpec(b.layout.agents_root, b.spec, &missing));
  for (const auto& m : missing) b.output.warnings.push_back(UnfinishedLayoutNote(m));
  std::string resp = TRY(NormalizeAgentsNamingField("responsibility", arg));
  if (f.local && f.global)
    return base::Fail(base::UsageErrorf("--local and --global are mutually exclusive"));
  std::string scope = f.global ? "global" : "local";
  std::string home = b.layout.home_root + "/" + resp;
  b.pending = TRY(LoadAgentsAddGlobalPending(home));
  bool declared = b.spec.agents.contains(resp);
  // A global add whose first run failed before team.yaml was written resumes too: its home
  // holds the pending state and the key of an identity the registry already accepted.
  b.resume = scope == "global" && !f.add_layout_only && b.pending.has_value();
  if (declared && !b.resume) {
    auto sel = clientsetup::ResolveSelectionForDir(f.selection, home);
    if (sel && !base::IsBlank(sel->alias)) {
      return base::Fail(
          base::UsageErrorf("agents layout already contains responsibility {} (alias {})",
                            base::Quote(resp), base::Trimmed(sel->alias)));
    }
    return base::Fail(
        base::UsageErrorf("agents layout already contains responsibility {}", base::Quote(resp)));
  }
  if (scope == "global" && base::IsBlank(f.ns)) {
    return base::Fail(base::UsageErrorf("--namespace is required when adding a global agent"));
  }
  if (scope == "global" && !f.add_layout_only && base::IsBlank(f.team)) {
    return base::Fail(base::UsageErrorf("--team is required when adding a global agent"));
  }
  AgentsAddOutput& o = b.output;
  o.dry_run = true;
  o.agents_dir = b.layout.agents_root;
  o.responsibility = resp;
  auto& p = b.plan;
  p.responsibility = resp;
  p.home_dir = p.workspace_dir = p.source_home = home;
  p.instructions = home + "/AGENTS.md";
  p.work_binding = "repo_root";
  p.work_dir = b.layout.customer_repo_root;
  if (b.resume) {
    TRY(ApplyAgentsAddGlobalResume(f, b, declared));
    return b;
  }
  std::string role_in = !f.role.empty() ? f.role : resp;
  std::string role = TRY(NormalizeAgentsNamingField("role", role_in));
  if (!b.spec.roles.contains(role)) {
    TeamBootstrapRoleSpec r;
    r.title = TitleFromSlug(role);
    r.file = "roles/" + role + ".md";
    b.spec.roles[role] = r;
    o.role_created = true;
  }
  TeamBootstrapAgentSpec entry;
  entry.role_name = role;
  entry.identity_scope = scope;
  entry.work = "repo_root";
  entry.home_template = "home/" + resp;
  b.spec.agents[resp] = entry;
  // A rerun finishes what a killed local add left: its home, and perhaps its identity.
  std::string left_alias;
  leftHome left = leftHome::kNone;
  if (scope == "local" && !f.add_layout_only) {
    left = TRY(assessLeftHome(f, home, resp, &left_alias));
  }
  b.finish = left != leftHome::kNone;
  b.joined = left == leftHome::kJoined;
  b.certified = left == leftHome::kCertified;
  b.invited = left == leftHome::kInvited;
  TRY(ensureAgentsAddPathsAvailable(b.layout, b.finish ? "" : home, b.spec.roles.at(role).file,
                                    role, o.role_created));
  std::string prefix = TRY(ResolveAgentsIdentityPrefix(f));

  AgentsNamingInput in = TRY(namingInput(ctx, f, b, resp, scope, prefix, left_alias));
  TRY(useChosenAlias(f, scope, left_alias, in));
  auto naming = TRY(BuildAgentsNamingPlan(in));
  if (naming.size() != 1) {
    return base::Fail(
        fmt::format("internal error: add naming plan returned {} agents", naming.size()));
  }
  const auto& n = naming[0];
  p.role_name = role;
  p.name = p.alias = n.team_alias;
  p.identity_scope = n.identity_scope;
  p.global_address = n.global_address;
  for (const auto& c : n.availability)
    o.availability.push_back({resp, c.field, c.value, c.status, c.source});
  o.layout_only = f.add_layout_only;
  o.role_name = role;
  o.identity_prefix = prefix;
  o.agent = p;
  if (!f.add_layout_only && !b.joined && !b.certified) {
    o.team_source = TRY(teamSourceKind(f, b.layout, home));
  }
  return b;
}

base::Result<AgentsLayoutLockGuard> LockAgentsLayout(std::string_view agents_root) {
  std::string path = TRY(AgentsLockPath("layout", agents_root));
  auto opened = AgentsAddStepsFor().open_layout_lock(path);
  if (!opened) return base::Fail(base::Errorf("lock agents layout: {}", opened.error()));
  return AgentsLayoutLockGuard(std::move(*opened));
}

base::Result<AgentsAddOutput> AddAgentToLayout(const base::Context& ctx, const AgentsOptions& f,
                                               Report& report, std::string_view responsibility) {
  auto& steps = AgentsAddStepsFor();
  AgentsLayoutLockGuard lock;
  if (!f.dry_run) {
    auto layout = TRY(ResolveAgentsExistingLayoutPreflight(f.agents_dir));
    lock = TRY(LockAgentsLayout(layout.agents_root));
    // Under the lock no other add of this layout runs: what is in an undeclared home was left
    // by one that was killed.
    std::string resp = TRY(NormalizeAgentsNamingField("responsibility", responsibility));
    auto spec = TRY(LoadTeamBootstrapSpec(layout.agents_root));
    // A global add that a kill stopped may have declared its agent already: its pending state
    // says it is unfinished.
    const std::string home = layout.home_root + "/" + resp;
    std::error_code ec;
    bool pending = fs::exists(fs::symlink_status(AgentsAddGlobalPendingPath(home), ec));
    if ((!spec.agents.contains(resp) || pending) && !f.add_layout_only) {
      TRY(tidyInterruptedHome(report, layout, resp, home));
    }
  }
  AgentsAddBuild b = TRY(BuildAgentsAddOutput(ctx, f, responsibility));
  if (f.dry_run) return b.output;
  if (b.plan.identity_scope == "global" && !f.add_layout_only) {
    TRY(AddGlobalAgent(ctx, f, report, b));
    return b.output;
  }

  std::string anchor;
  TeamSource source;
  if (b.certified) {
    // The team's service is the one the layout's other agents are bound to.
    std::string service = AgentsServiceURL(f);
    auto found = FindAgentsProvisionAnchor(f.selection, b.layout, b.plan.home_dir);
    if (found && !found->empty()) {
      if (auto ws = vrelconfig::LoadWorktreeWorkspaceFromDir(*found);
          ws && !base::IsBlank(ws->workspace.telvo_url)) {
        service = base::Trimmed(ws->workspace.telvo_url);
      }
    }
    CertificateConnectOptions connect{
        b.plan.home_dir, service, base::Trimmed(b.plan.role_name), "", "", ""};
    TRY(InitCertificateConnectWithOptions(ctx, connect, report));
    b.joined = true;
  }
  if (!f.add_layout_only && !b.joined) {
    anchor = TRY(FindAgentsProvisionAnchor(f.selection, b.layout, b.plan.home_dir));
    if (!anchor.empty()) {
      b.output.team_source = "current-workspace";
    } else {
      source = TRY(ResolveAgentsProvisionSource(f));
      b.output.team_source = source.kind;
    }
  }
  if (f.add_layout_only) {
    TRY(WriteAgentsAddLayout(b.layout, b.spec, b.plan, b.output.role_created));
    b.output.dry_run = false;
    return b.output;
  }
  // team.yaml declares the agent only once its identity exists: an add stopped before that
  // leaves a home that a rerun takes over (see assessLeftHome), never a declared agent without
  // an identity.
  if (!b.joined) {
    TRY(WriteAgentsAddHome(b.plan));
    std::string work =
        base::IsBlank(b.plan.work_dir) ? b.layout.customer_repo_root : b.plan.work_dir;
    TRY(steps.materialize(b.layout.agents_root, work, b.plan));
    if (!anchor.empty()) {
      TRY(steps.init_additional(ctx, f, report, anchor, b.plan));
    } else {
      TRY(steps.init_primary(ctx, f, report, source, b.plan));
    }
  }
  TRY(WriteAgentsAddLayoutFiles(b.layout, b.spec, b.plan, b.output.role_created));
  b.output.dry_run = false;
  showAssignedAlias(f, b.output);
  return b.output;
}

base::Result<void> JoinAgentThroughRecordedInvite(const base::Context& ctx, const AgentsOptions& f,
                                                  Report& report, std::string_view anchor,
                                                  const TeamBootstrapAgentPlan& plan) {
  return joinThroughRecordedInvite(ctx, f, report, anchor, plan);
}

base::Result<void> JoinLocalTeamThroughRecordedInvite(
    const base::Context& ctx, const AgentsOptions& f, Report& report, std::string_view team_id,
    std::string_view registry, std::string_view service, const TeamBootstrapAgentPlan& plan) {
  auto parts = TRY(vrelid::ParseTeamID(team_id));
  std::string reg(registry);
  return joinTeamThroughRecordedInvite(
      ctx, f, report, parts, std::string(service),
      [&]() -> base::Result<std::string> { return reg; }, plan);
}

}  // namespace workspace
