/*
 * Takes one agent out of a layout, in the steps the flags ask for. buildPlan locates the agent's
 * home, worktree, identity and certificate and lists the intended actions; RemoveAgent then passes
 * that one plan through the steps, which mark actions done and add warnings. The remote steps run
 * first because they need the key and certificate in the local state, and because a failure there
 * must leave that state in place for a retry. State and homes are moved to a backup folder, and
 * worktrees and branches go only when the assessment allows it.
 */
#include "workspace/agent_remove.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/cli_error.h"
#include "base/git.h"
#include "base/run_command.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/client.h"
#include "telvo/client.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "workspace/agent_add.h"
#include "workspace/agent_layout.h"
#include "workspace/agent_naming.h"
#include "workspace/agent_worktree_safety.h"
#include "workspace/membership.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Looks at the entry itself, so a dangling link counts as existing. A blank path, or one that
// cannot be examined, counts as absent.
bool entryExists(const std::string& p) {
  if (base::IsBlank(p)) return false;
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Works on the text alone and follows no links: /r/wt/../agents becomes /r/agents.
std::string clean(const std::string& p) { return fs::path(p).lexically_normal().string(); }

// Whether `dir` is a worktree git knows of for the repository, inside the layout's worktrees
// root. Only such a directory is ever removed: a `work` link could point anywhere.
bool isLayoutWorktree(const TeamBootstrapLayout& layout, const std::string& dir) {
  std::string d = clean(dir);
  std::string root = clean(layout.worktrees_root);
  // The added slash keeps /r/worktrees-old/dev from matching the root /r/worktrees, and keeps the
  // root itself out. Both paths are normalized first, so a .. cannot lead back out.
  if (!d.starts_with(root + "/")) return false;
  auto out = base::RunGit(base::Context::Background(),
                          {"-C", layout.customer_repo_root, "worktree", "list", "--porcelain"});
  // If git cannot list the worktrees the answer is no, and the directory stays.
  if (!out) return false;
  std::error_code ec;
  // The path may reach the repository through a symbolic link while git lists the resolved one, so
  // both forms are compared.
  std::string canon = fs::weakly_canonical(d, ec).string();
  for (const auto& line : base::Split(out->out, "\n")) {
    if (!line.starts_with("worktree ")) continue;
    // Nine characters is the length of the "worktree " prefix, so "worktree /r/wt/dev" leaves
    // /r/wt/dev.
    std::string listed = clean(line.substr(9));
    if (listed == d || listed == canon) return true;
  }
  return false;
}

// The branch of the agent's worktree: named after the worktree directory.
base::Result<std::string> worktreeBranch(const AgentsRemovePlan& p) {
  // This minimal plan serves only when the path has no usable last part. Otherwise /r/wt/dev gives
  // the slug of dev.
  TeamBootstrapAgentPlan wp;
  wp.responsibility = p.responsibility;
  wp.work_binding = "git_worktree";
  wp.work_dir = p.work_dir;
  std::string last = fs::path(clean(p.work_dir)).filename().string();
  if (last.empty() || last == ".") return TeamBootstrapWorktreeName(wp);
  return SanitizeSlug(last);
}

// removeLocal finds the plan's earlier warnings by the opening words "kept worktree "; changing
// them here without changing them there would leave outdated warnings in the result.
std::string keptWorktreeText(const std::string& dir, const std::string& why) {
  return fmt::format("kept worktree {}: {}; commit or discard the changes, then rerun", dir, why);
}

// The opening words "kept branch " are matched by removeLocal in the same way.
std::string keptBranchText(const std::string& branch, const std::string& why) {
  return fmt::format(
      "kept branch {}: {}; delete it yourself (git branch -D {}) if it is not needed", branch, why,
      branch);
}

// Names a backup folder without creating it. The name joins a hash of the repository path, the
// agent's slug and the time, so that agents of one name in different repositories do not share a
// folder.
base::Result<std::string> backupRoot(const AgentsRemovePlan& p) {
  std::string base = TRY(vrelconfig::AgentsRemoveBackupsDir());
  // Six bytes of the hash become twelve hexadecimal digits.
  std::string h = base::HexEncode(
      std::string_view(vrelid::Sha256(clean(p.layout.customer_repo_root))).substr(0, 6));
  std::string slug = SanitizeSlug(p.responsibility);
  if (slug.empty()) slug = "agent";
  std::string t = base::FormatRFC3339(base::SystemNow());
  std::string stamp;
  // Dashes and colons are dropped from the time, so 03:04:05Z ends up as 030405Z. The time is that
  // of the call, so two calls in one run can name different folders.
  for (char c : t) {
    if (c != '-' && c != ':') stamp += c;
  }
  return base + "/" + h + "-" + slug + "-" + stamp;
}

base::Result<std::string> moveIntoBackup(const std::string& src, const std::string& folder) {
  std::error_code ec;
  // An error in creating the folder is not read here; the rename into a missing folder then fails
  // and reports it.
  fs::create_directories(folder, ec);
  fs::permissions(folder, fs::perms::owner_all, ec);
  std::string base = fs::path(clean(src)).filename().string();
  std::string dst = folder + "/" + base;
  // An earlier backup is not overwritten: a second .vrel in the folder becomes .vrel-2, the next
  // .vrel-3.
  for (int n = 2; entryExists(dst); ++n) dst = folder + "/" + base + "-" + std::to_string(n);
  // A rename does not copy, so source and backup must be on one filesystem; on failure the source
  // stays where it was.
  fs::rename(src, dst, ec);
  if (ec) return base::Fail(fmt::format("move {} to {}: {}", src, dst, ec.message()));
  return dst;
}

// Where the agent's work and identity state are, and what that state holds. True when the
// state of a worktree-bound agent is found in its home (the layout of older versions).
bool locateAgentState(AgentsRemovePlan& p, const TeamBootstrapAgentSpec& agent) {
  // Fills the plan's paths first and then loads what the state holds. A part that cannot be loaded
  // is simply left unset, and the later steps decide whether they can do without it.
  p.home = p.layout.home_root + "/" + p.responsibility;
  p.work_binding = base::Trimmed(agent.work);
  if (p.work_binding.empty()) p.work_binding = "repo_root";
  if (p.work_binding == "git_worktree") {
    std::error_code ec;
    fs::path link = fs::read_symlink(p.home + "/work", ec);
    std::string target = ec ? "" : base::Trimmed(link.string());
    // A relative link counts from the home directory, where the link lies.
    if (!target.empty() && fs::path(target).is_relative()) target = clean(p.home + "/" + target);
    // Without a readable link the worktree is assumed to be named after the responsibility, so dev
    // gives dev under the worktrees root.
    p.work_dir = target.empty() ? p.layout.worktrees_root + "/" + p.responsibility : target;
  } else {
    p.work_dir = p.layout.customer_repo_root;
  }
  bool legacy = false;
  if (p.work_binding == "git_worktree" && !p.work_dir.empty()) {
    // State in the worktree wins over state in the home. With neither, the worktree is still the
    // workspace, and the result is not legacy.
    if (entryExists(vrelconfig::WorktreeStateDir(p.work_dir))) {
      p.workspace_dir = p.work_dir;
    } else if (entryExists(vrelconfig::WorktreeStateDir(p.home))) {
      p.workspace_dir = p.home;
      legacy = true;
    } else {
      p.workspace_dir = p.work_dir;
    }
  } else {
    p.workspace_dir = p.home;
  }
  const std::string& d = p.workspace_dir;
  if (auto id = vrelconfig::LoadWorktreeIdentityFromDir(d)) p.identity = id->identity;
  if (auto ts = vrelconfig::LoadTeamState(d)) {
    // Only the active membership counts, and the certificate is loaded for that team alone, so a
    // certificate implies a membership.
    if (const auto* m = ts->ActiveMembership()) {
      p.membership = *m;
      if (auto c = vrelconfig::LoadTeamCertificateForTeam(d, m->team_id)) p.cert = *c;
    }
  }
  if (p.membership) p.team_id = base::Trimmed(p.membership->team_id);
  // The certificate's address comes first; the identity file is asked only when the certificate
  // gives none.
  if (p.cert) p.member_address = base::Trimmed(p.cert->member_address);
  if (p.member_address.empty() && p.identity) p.member_address = base::Trimmed(p.identity->address);
  return legacy;
}

// The steps the flags ask for, each planned or skipped, with a warning for what will be kept.
base::Result<void> planActions(const AgentsOptions& f, AgentsRemovePlan& p) {
  const std::string& d = p.workspace_dir;
  auto planned = [](bool b) { return b ? "planned" : "skipped"; };
  if (f.deprovision_local) {
    // Without a certificate there is nothing to revoke, so the step is listed as skipped and
    // revokeMembership returns early.
    p.actions.push_back({"revoke_membership", planned(p.cert.has_value()), p.team_id});
    std::string state_dir = vrelconfig::WorktreeStateDir(d);
    p.actions.push_back({"move_local_vrel", planned(entryExists(state_dir)), state_dir});
    if (p.work_binding == "git_worktree") {
      std::string status = planned(entryExists(p.work_dir));
      std::string branch = TRY(worktreeBranch(p));
      // A preview for the printed plan: removeLocal assesses again before it acts and replaces
      // these warnings.
      auto safe = AssessAgentsWorktreeRemoval(p.layout.customer_repo_root, p.work_dir, branch);
      if (!safe.keep_worktree_reason.empty()) {
        status = "skipped";
        p.warnings.push_back(keptWorktreeText(p.work_dir, safe.keep_worktree_reason));
      }
      if (!safe.keep_branch_reason.empty()) {
        p.warnings.push_back(keptBranchText(branch, safe.keep_branch_reason));
      }
      p.actions.push_back({"remove_git_worktree", status, p.work_dir});
    }
  }
  if (f.delete_global_address) {
    p.actions.push_back(
        {"delete_global_address", planned(!p.member_address.empty()), p.member_address});
  }
  if (f.remove_layout) {
    p.actions.push_back({"remove_layout", "planned", p.layout.agents_root + "/team.yaml"});
    p.actions.push_back({"move_home", planned(entryExists(p.home)), p.home});
  }
  // Reached only in a dry run, because RemoveAgent refuses a real run without any of these flags.
  if (!f.deprovision_local && !f.delete_global_address && !f.remove_layout) {
    p.actions.push_back(
        {"none", "pending_flags",
         "choose --deprovision-local, --remove-layout, or --delete-global-address"});
  }
  return {};
}

// Reads the layout and the agent's state and changes nothing on disk, so a dry run and a real run
// share it and meet the same refusals.
base::Result<AgentsRemovePlan> buildPlan(const AgentsOptions& f, std::string_view arg) {
  AgentsRemovePlan p;
  p.layout = TRY(ResolveAgentsExistingLayoutPreflight("agents", false));
  p.spec = TRY(LoadTeamBootstrapSpec(p.layout.agents_root));
  std::vector<std::string> missing;
  TRY(ValidateTeamBootstrapSpec(p.layout.agents_root, p.spec, &missing));
  // An unfinished layout is only a warning here, whereas provisioning refuses it: taking one agent
  // out does not need every agent's home to be complete.
  for (const auto& m : missing) p.warnings.push_back(UnfinishedLayoutNote(m));
  p.responsibility = TRY(NormalizeAgentsNamingField("responsibility", arg));
  auto it = p.spec.agents.find(p.responsibility);
  if (it == p.spec.agents.end()) {
    return base::Fail(base::UsageErrorf("agents layout does not contain responsibility {}",
                                        base::Quote(p.responsibility)));
  }
  if (f.remove_layout && p.spec.agents.size() == 1) {
    // team.yaml without agents is not a layout any command reads back.
    return base::Fail(base::UsageErrorf(
        "cannot remove {} from team.yaml: it is the layout's last agent responsibility, and a "
        "layout needs at least one. Run with --deprovision-local alone, then delete {} yourself "
        "if the layout is no longer needed, or add another agent first.",
        base::Quote(p.responsibility), p.layout.agents_root));
  }
  // Must come before the warnings and planActions, which read the paths, certificate and address
  // it fills in.
  bool legacy = locateAgentState(p, it->second);
  const std::string& d = p.workspace_dir;
  if (!p.member_address.empty() && !f.delete_global_address) {
    p.warnings.push_back(
        "global address is preserved by default; pass --delete-global-address to delete it "
        "after membership revocation");
  }
  if (legacy) {
    p.warnings.push_back(fmt::format(
        "legacy worktree .vrel state found at {}; this command will deprovision that "
        "state, then remove the git worktree. Run vrel agents provision after upgrading to "
        "recreate worktree-bound runtime state under {}.",
        vrelconfig::WorktreeStateDir(p.home), vrelconfig::WorktreeStateDir(p.work_dir)));
  }
  if (f.remove_layout && !f.deprovision_local && entryExists(vrelconfig::WorktreeStateDir(d))) {
    p.warnings.push_back(fmt::format(
        "--remove-layout will leave active local .vrel state for {} in {} without revoking "
        "membership; add --deprovision-local first if this agent should stop acting in the team",
        p.responsibility, d));
  }
  TRY(planActions(f, p));
  return p;
}

// Splits at the first colon and returns the namespace first: Backend:example.com gives the pair
// example.com, backend. An id without a colon, or with either side empty, is refused.
base::Result<std::pair<std::string, std::string>> splitTeamID(std::string_view id) {
  size_t colon = id.find(':');
  std::string name =
      colon == std::string_view::npos ? "" : base::ToLowerASCII(base::Trimmed(id.substr(0, colon)));
  std::string ns =
      colon == std::string_view::npos ? "" : vrelconfig::NormalizeDomain(id.substr(colon + 1));
  if (name.empty() || ns.empty()) {
    return base::Fail(
        base::UsageErrorf("team_id {} is not in <team>:<namespace> form", base::Quote(id)));
  }
  return std::pair{ns, name};
}

// The membership's registry comes before the identity's. The result may be empty, in which case
// revokeMembership uses the client's default.
std::string registryURLOf(const AgentsRemovePlan& p) {
  if (p.membership && !base::IsBlank(p.membership->registry_url))
    return base::Trimmed(p.membership->registry_url);
  if (p.identity) return base::Trimmed(p.identity->registry_url);
  return "";
}

// Asks the hosted service to remove the agent, which identifies itself with its own key and
// certificate. revokeMembership uses this when the team key cannot be loaded.
base::Result<void> hostedDeprovision(const base::Context& parent, const AgentsOptions& f,
                                     AgentsRemovePlan& p) {
  if (!p.cert) return base::Fail("missing active team certificate in local .vrel state");
  std::string url = p.membership ? base::Trimmed(p.membership->telvo_url) : "";
  if (url.empty()) {
    return base::Fail(fmt::format("missing hosted service URL in {}",
                                  vrelconfig::WorktreeDisplayPath(vrelconfig::kTeamsFileName)));
  }
  // The key is read from the workspace, so this has to run before removeLocal moves the state
  // away.
  auto key = vrelid::LoadSigningKey(vrelconfig::WorktreeSigningKeyPath(p.workspace_dir));
  if (!key)
    return base::Fail(
        base::Errorf("load local signing key for hosted self-deprovision: {}", key.error()));
  auto client = telvo::Client::NewWithCertificate(url, *key, &*p.cert);
  if (!client)
    return base::Fail(base::Errorf("create hosted certificate client: {}", client.error()));
  // One request covers both effects; hosted_applied later tells deleteAddress that no call of its
  // own is needed.
  ojson body{{"delete_global_address", f.delete_global_address}};
  nlohmann::json reply;
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  auto r = (*client)->Post(ctx, "/api/v1/agents/me/deprovision", &body, &reply);
  std::string detail;
  if (r) {
    // A reply without a text status still counts as success and is shown as done.
    std::string status =
        reply.is_object() && reply.contains("status") && reply["status"].is_string()
            ? base::Trimmed(reply["status"].get<std::string>())
            : "";
    detail = "hosted self-deprovision " + (status.empty() ? std::string("done") : status);
  } else {
    const auto* api = r.error().As<vrelid::APIError>();
    std::string code;
    if (api != nullptr && (api->status_code == 400 || api->status_code == 404)) {
      // With exceptions turned off, a body that is not JSON gives a discarded value. It is not an
      // object, so the code stays empty and the request counts as failed.
      auto doc = nlohmann::json::parse(api->body, nullptr, false);
      if (doc.is_object() && doc.contains("detail") && doc["detail"].is_object() &&
          doc["detail"].contains("code") && doc["detail"]["code"].is_string()) {
        code = base::Trimmed(doc["detail"]["code"].get<std::string>());
      }
    }
    // These two codes mean the agent is already gone. Taking them as success lets a rerun go on
    // after an earlier run failed in a later step.
    if (code != "agent_not_found" && code != "agent_already_deprovisioned") {
      return base::Fail(base::Errorf("hosted self-deprovision: {}", r.error()));
    }
    detail = "hosted self-deprovision already applied";
  }
  p.hosted_applied = true;
  p.done("revoke_membership", detail);
  if (f.delete_global_address) p.done("delete_global_address", p.member_address);
  return {};
}

// Revokes through the registry when the team's key is on this machine and through the hosted
// service otherwise. An error from either ends the command before any local state is moved.
base::Result<void> revokeMembership(const base::Context& parent, const AgentsOptions& f,
                                    AgentsRemovePlan& p) {
  // Nothing to revoke is a success, so leftover local state can still be moved away. It is an
  // error only when the address is to be deleted too, since that must follow a revocation.
  if (!p.cert) {
    if (f.delete_global_address) {
      return base::Fail(base::UsageErrorf(
          "cannot delete global address for {}: no active team certificate was found in {}, "
          "so membership cannot be revoked first. Restore the matching team certificate or rerun "
          "without --delete-global-address.",
          p.responsibility, vrelconfig::WorktreeStateDir(p.workspace_dir)));
    }
    return {};
  }
  auto [ns, team] = TRY(splitTeamID(p.team_id));
  auto key = vrelconfig::LoadTeamKey(ns, team);
  if (key) {
    auto client = TRY(clientsetup::NewConfiguredRegistryClient());
    std::string reg = registryURLOf(p);
    if (reg.empty()) reg = client.defaultRegistryURL();
    // The time limit is derived from the caller's context, so cancelling the command also ends the
    // request.
    base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
    if (auto r = client.RevokeCertificate(ctx, reg, ns, team, p.cert->certificate_id, *key); !r) {
      return base::Fail(base::Errorf(
          "revoke team certificate for {}: {}. Local state was not moved; retry after revocation "
          "succeeds or rerun without --deprovision-local if you only intend a layout change.",
          p.responsibility, r.error()));
    }
    p.done("revoke_membership", p.cert->certificate_id);
    return {};
  }
  // The message carries both errors, the unreadable team key and the failed hosted request,
  // because repairing either one is enough for a retry.
  if (auto h = hostedDeprovision(parent, f, p); !h) {
    return base::Fail(base::UsageErrorf(
        "cannot revoke team certificate for {}: self-custodial team controller key is "
        "unavailable ({}), and hosted self-deprovision failed ({}). Restore the matching "
        "~/.vrelid/team-keys/{}/{}.key for customer-controlled teams, or ensure this hosted "
        "workspace has a valid telvo_url, {}, and active team certificate before "
        "retrying.",
        p.team_id, key.error().Message(), h.error().Message(), ns, team,
        vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName)));
  }
  return {};
}

base::Result<void> deleteAddress(const base::Context& parent, AgentsRemovePlan& p) {
  // The hosted request already carried the deletion, so this only records it.
  if (p.hosted_applied) {
    if (!p.member_address.empty()) p.done("delete_global_address", p.member_address);
    return {};
  }
  if (p.member_address.empty()) {
    return base::Fail(base::UsageErrorf(
        "--delete-global-address requested but no global member address was found in {}; "
        "local state was not moved",
        vrelconfig::WorktreeStateDir(p.workspace_dir)));
  }
  auto addr = TRY(ParseMemberAddress(p.member_address));
  // This is the key of the address's own domain, not the team key that revokeMembership uses.
  auto key = vrelconfig::LoadControllerKey(addr.domain);
  auto client = TRY(clientsetup::NewConfiguredRegistryClient());
  // A missing key and a failed request end in the same result, so one message below serves both.
  base::Result<void> r = key ? base::Result<void>{} : base::Result<void>(base::Fail(key.error()));
  if (key) {
    base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
    r = client.DeleteAddressAt(ctx, registryURLOf(p), addr.domain, addr.name, *key,
                               "vrel agents remove --delete-global-address");
  }
  if (!r) {
    return base::Fail(base::Errorf(
        "delete global address {}: {}. Local state was not moved; for self-custodial namespaces "
        "restore the matching ~/.vrelid controller key, for hosted custodial namespaces use the "
        "hosted session/API deletion path.",
        p.member_address, r.error()));
  }
  p.global_address_deleted = true;
  p.done("delete_global_address", p.member_address);
  return {};
}

// Moves the identity state to the backup first, then removes the worktree and its branch. A failed
// move is an error, but a worktree or branch that has to stay only adds a warning.
base::Result<void> removeLocal(AgentsRemovePlan& p) {
  // What to keep is decided again below; the plan's verdicts are replaced, not repeated.
  std::erase_if(p.warnings, [](const std::string& w) {
    return w.starts_with("kept worktree ") || w.starts_with("kept branch ");
  });
  std::string folder = TRY(backupRoot(p));
  std::string vrel = vrelconfig::WorktreeStateDir(p.workspace_dir);
  if (entryExists(vrel)) {
    std::string dst = TRY(moveIntoBackup(vrel, folder));
    // Set only once something was moved, so an empty value means that no backup was made.
    p.local_backup_dir = folder;
    p.done("move_local_vrel", dst);
  }
  if (p.work_binding == "git_worktree" && !p.work_dir.empty()) {
    std::string branch = TRY(worktreeBranch(p));
    // Assessed again now that .vrel is in the backup: the worktree may have changed since the
    // plan was printed.
    auto safe = AssessAgentsWorktreeRemoval(p.layout.customer_repo_root, p.work_dir, branch);
    // A worktree that is already missing counts as removed, which lets a rerun still deal with the
    // branch.
    bool gone = !entryExists(p.work_dir);
    if (!gone && !isLayoutWorktree(p.layout, p.work_dir)) {
      p.warnings.push_back(
          fmt::format("left {} in place: it is not a git worktree of this repository under {}",
                      p.work_dir, p.layout.worktrees_root));
    } else if (!gone && !safe.remove_worktree) {
      p.warnings.push_back(keptWorktreeText(p.work_dir, safe.keep_worktree_reason));
    } else if (!gone) {
      // Not forced: git refuses a worktree that changed after the check above.
      auto r = base::RunGit(base::Context::Background(),
                            {"-C", p.layout.customer_repo_root, "worktree", "remove", p.work_dir},
                            /*allow_failure=*/true);
      // A refusal by git becomes a warning carrying git's own text, and the worktree stays.
      if (!r || r->exit_code != 0) {
        std::string why = r ? base::Trimmed(r->err) : r.error().Message();
        p.warnings.push_back(keptWorktreeText(p.work_dir, "git worktree remove refused: " + why));
      } else {
        gone = true;
      }
    }
    if (gone) p.done("remove_git_worktree", p.work_dir);
    // The worktree has to go first, as git does not delete a branch that is checked out in one. -D
    // skips git's own merge check, so the deletion rests on the assessment alone.
    if (gone && safe.delete_branch) {
      auto r = base::RunGit(base::Context::Background(),
                            {"-C", p.layout.customer_repo_root, "branch", "-D", branch},
                            /*allow_failure=*/true);
      if (!r || r->exit_code != 0) {
        std::string why = r ? base::Trimmed(r->err) : r.error().Message();
        p.warnings.push_back(keptBranchText(branch, "git branch -D failed: " + why));
      }
    } else if (!safe.keep_branch_reason.empty()) {
      p.warnings.push_back(keptBranchText(branch, safe.keep_branch_reason));
    }
  }
  return {};
}

// Moves the home to the backup and then takes the agent out of team.yaml.
base::Result<void> removeLayout(AgentsRemovePlan& p) {
  std::string folder = TRY(backupRoot(p));
  // A missing home is passed over, so a rerun after a failed write of team.yaml can still finish.
  if (entryExists(p.home)) {
    std::string dst = TRY(moveIntoBackup(p.home, folder));
    p.local_backup_dir = folder;
    p.done("move_home", dst);
  }
  // The entry is erased from the loaded spec, which is then written back whole. The spec must
  // therefore be the one read under the layout lock.
  p.spec.agents.erase(p.responsibility);
  if (auto r = AgentsAddStepsFor().write_layout_yaml(p.layout, p.spec); !r) {
    return base::Fail(base::Errorf(
        "remove layout for {}: {}. The home directory may already have been moved to backup {}; "
        "retry `vrel agents remove --remove-layout {}` to finish removing the shared layout "
        "entry, or restore the backup before retrying if you want to keep the layout.",
        p.responsibility, r.error(), folder, base::ShellQuote(p.responsibility)));
  }
  p.done("remove_layout", p.layout.agents_root + "/team.yaml");
  return {};
}

// The runner locks of an agent's directories, held while the agent is taken apart so that no
// `vrel run` starts meanwhile. A runner holds `.vrel/run.lock` as long as it runs.
class runnerLocks {
 public:
  runnerLocks() = default;
  // A copy would close the same descriptors a second time, so the object cannot be copied.
  runnerLocks(const runnerLocks&) = delete;
  runnerLocks& operator=(const runnerLocks&) = delete;
  ~runnerLocks() {
    // Closing a descriptor gives up its lock, so the locks last exactly as long as this object.
    for (int fd : fds_) ::close(fd);
  }

  // Takes the lock of `dir` when it has one; refuses when a runner holds it.
  base::Result<void> Take(const std::string& responsibility, const std::string& dir) {
    std::string path = vrelconfig::RunLockFile(dir);
    // Without O_CREAT no lock file is made for a directory that has none. O_CLOEXEC keeps the git
    // commands started later from inheriting the descriptor and holding the lock on. O_NOFOLLOW
    // makes a symbolic link at this name an error.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // No lock file means there is no lock to take, and the directory is passed over.
      if (errno == ENOENT) return {};
      return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    }
    for (;;) {
      // LOCK_NB answers at once instead of waiting for the runner to end; only an interrupted call
      // is repeated.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fds_.push_back(fd);
        return {};
      }
      if (errno != EINTR) break;
    }
    // Saved first, because reading the pid and closing the file may change errno.
    int code = errno;
    std::string pid = code == EWOULDBLOCK ? holderPid(fd) : "";
    ::close(fd);
    if (code != EWOULDBLOCK) {
      return base::Fail(fmt::format("lock {}: {}", path, std::strerror(code)));
    }
    std::string who = pid.empty() ? "`vrel run`" : "`vrel run` (pid " + pid + ")";
    return base::Fail(base::UsageErrorf(
        "agent {} is running: {} holds {}; stop it, then rerun `vrel agents remove {}`",
        base::Quote(responsibility), who, path, base::ShellQuote(responsibility)));
  }

 private:
  // Reads the pid the lock file may hold, for the message only. "4321" with a newline gives 4321,
  // while an empty file, other text or more than ten digits gives nothing, and the message then
  // leaves the pid out.
  static std::string holderPid(int fd) {
    char buf[32] = {};
    // One byte less than the buffer is read, and pread leaves the file position alone.
    ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
    if (n <= 0) return "";
    std::string s = base::Trimmed(std::string_view(buf, static_cast<size_t>(n)));
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) {
      return "";
    }
    return s;
  }

  // Holds only descriptors whose lock was obtained; Take closes a refused one itself.
  std::vector<int> fds_;
};

// Every directory of the agent a runner may run in: its home and its work directory.
base::Result<void> lockAgentRunners(const AgentsRemovePlan& p, runnerLocks& locks) {
  std::vector<std::string> dirs;
  for (const std::string& d : {p.workspace_dir, p.home, p.work_dir}) {
    // A worktree-bound agent with state in its worktree has that directory as both workspace and
    // work directory. It is kept once, so two locks are sought, there and in the home. Opening the
    // same file again would make flock refuse this process's own lock.
    if (base::IsBlank(d) || std::ranges::find(dirs, clean(d)) != dirs.end()) continue;
    // The repository itself is never an agent's own directory to stop.
    if (clean(d) == clean(p.layout.customer_repo_root)) continue;
    dirs.push_back(clean(d));
  }
  // Stops at the first refusal; the locks already taken are given up when the caller's object is
  // destroyed.
  for (const auto& d : dirs) TRY(locks.Take(p.responsibility, d));
  return {};
}

}  // namespace

base::Result<AgentsRemovePlan> RemoveAgent(const base::Context& ctx, const AgentsOptions& f,
                                           std::string_view responsibility) {
  // A dry run takes neither the layout lock nor the runner locks and accepts any set of flags,
  // even none.
  if (f.dry_run) {
    auto p = TRY(buildPlan(f, responsibility));
    p.dry_run = true;
    return p;
  }
  if (!f.deprovision_local && !f.remove_layout && !f.delete_global_address) {
    return base::Fail(base::UsageErrorf(
        "choose at least one remove effect: --deprovision-local, --remove-layout, or "
        "--delete-global-address. Use --dry-run to inspect the current state."));
  }
  if (f.delete_global_address && !f.deprovision_local) {
    return base::Fail(base::UsageErrorf(
        "--delete-global-address must be paired with --deprovision-local so membership is "
        "revoked before the address is deleted"));
  }
  // Resolved here only to learn which layout to lock. The plan is built after the lock is held, so
  // it sees what the previous command finished writing.
  auto layout = TRY(ResolveAgentsExistingLayoutPreflight("agents", false));
  AgentsLayoutLockGuard lock = TRY(LockAgentsLayout(layout.agents_root));
  auto p = TRY(buildPlan(f, responsibility));
  // Nothing is revoked or moved under a running agent.
  runnerLocks runners;
  TRY(lockAgentRunners(p, runners));
  // Each step runs only if the one before it succeeded. Revocation comes first and needs the
  // certificate, the address goes once the membership is revoked, and only then is the local state
  // moved.
  if (f.deprovision_local) TRY(revokeMembership(ctx, f, p));
  if (f.delete_global_address) TRY(deleteAddress(ctx, p));
  if (f.deprovision_local) TRY(removeLocal(p));
  // Last, because buildPlan finds the agent through its entry in team.yaml: while an earlier step
  // can still fail, the entry must remain for a rerun.
  if (f.remove_layout) TRY(removeLayout(p));
  return p;
}

}  // namespace workspace
