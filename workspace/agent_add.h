// `vrel agents add`, local and global: the plan of one new responsibility, the layout rewrite, the
// layout lock, the resumable pending state of a global add, and the steps the add flow reaches
// through replaceable functions (so that a test can make one of them fail).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_client.h"
#include "workspace/agent_add_global_pending.h"
#include "workspace/agent_layout.h"
#include "workspace/agent_options.h"
#include "workspace/agent_plan.h"
#include "workspace/agent_source.h"
#include "workspace/agent_team_template.h"
#include "workspace/report.h"

namespace workspace {

struct AgentsAddOutput {
  bool dry_run = true;
  bool layout_only = false;
  std::string agents_dir;
  std::string responsibility;
  std::string role_name;
  bool role_created = false;
  std::string identity_prefix;
  TeamBootstrapAgentPlan agent;
  std::vector<AgentsProvisionCheck> availability;
  std::string team_source;
  std::vector<std::string> warnings;
};
struct AgentsAddBuild {
  TeamBootstrapLayout layout;
  TeamBootstrapSpec spec;
  TeamBootstrapAgentPlan plan;
  AgentsAddOutput output;
  std::optional<AgentsAddGlobalPendingState> pending;
  bool resume = false;
  // A local add a killed run left unfinished: its home exists (and, when `joined`, holds the
  // agent's complete team membership) but team.yaml does not declare it yet.
  bool finish = false;
  bool joined = false;
  // The killed run redeemed its invite (key and certificate on disk) but never connected: the
  // rerun connects that membership instead of joining again.
  bool certified = false;
  // The killed run recorded the invite it made for the agent but stopped before a certificate
  // was on disk: the rerun redeems that invite.
  bool invited = false;
};
base::Result<AgentsAddBuild> BuildAgentsAddOutput(const base::Context& ctx, const AgentsOptions& f,
                                                  std::string_view responsibility);

base::Result<void> WriteAgentsAddLayoutYAML(const TeamBootstrapLayout& layout,
                                            const TeamBootstrapSpec& spec);
base::Result<void> WriteAgentsAddLayout(const TeamBootstrapLayout& layout,
                                        const TeamBootstrapSpec& spec,
                                        const TeamBootstrapAgentPlan& plan, bool role_created);
// The new agent's home and its AGENTS.md; team.yaml and the role file are not touched.
base::Result<void> WriteAgentsAddHome(const TeamBootstrapAgentPlan& plan);
// team.yaml with the new agent and, for a new role, its playbook file.
base::Result<void> WriteAgentsAddLayoutFiles(const TeamBootstrapLayout& layout,
                                             const TeamBootstrapSpec& spec,
                                             const TeamBootstrapAgentPlan& plan, bool role_created);

// `agents add <responsibility>`: under the layout lock (unless a dry run), the plan of the new
// agent and, as the flags ask, the layout write, its home and its identity in the team. A global
// agent continues in AddGlobalAgent. The output tells what was planned or done.
base::Result<AgentsAddOutput> AddAgentToLayout(const base::Context& ctx, const AgentsOptions& f,
                                               Report& report, std::string_view responsibility);

class AgentsLayoutLock {
 public:
  virtual ~AgentsLayoutLock() = default;
  virtual base::Result<void> Close() = 0;
};

// The layout lock held for a scope and closed when it ends; empty when no lock was taken.
class AgentsLayoutLockGuard {
 public:
  AgentsLayoutLockGuard() = default;
  explicit AgentsLayoutLockGuard(std::unique_ptr<AgentsLayoutLock> lock) : lock_(std::move(lock)) {}
  AgentsLayoutLockGuard(AgentsLayoutLockGuard&&) = default;
  AgentsLayoutLockGuard& operator=(AgentsLayoutLockGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::move(other.lock_);
    }
    return *this;
  }
  ~AgentsLayoutLockGuard() { release(); }

 private:
  void release() {
    if (lock_) (void)lock_->Close();
    lock_.reset();
  }
  std::unique_ptr<AgentsLayoutLock> lock_;
};
// Joins the agent at `plan` to the team of the layout's agent at `anchor`: for a team whose key
// is on this machine through an invite recorded in the agent's workspace before it exists, so
// that a rerun after a kill redeems that same invite and leaves no second member behind.
base::Result<void> JoinAgentThroughRecordedInvite(const base::Context& ctx, const AgentsOptions& f,
                                                  Report& report, std::string_view anchor,
                                                  const TeamBootstrapAgentPlan& plan);
// The same for the team `team_id` (its key on this machine) at `service`, registered at
// `registry`.
base::Result<void> JoinLocalTeamThroughRecordedInvite(
    const base::Context& ctx, const AgentsOptions& f, Report& report, std::string_view team_id,
    std::string_view registry, std::string_view service, const TeamBootstrapAgentPlan& plan);

// One change of a layout at a time: provision, bootstrap, add, add-worktree and remove take the
// lock of the layout rooted at `agents_root` for their whole length.
base::Result<AgentsLayoutLockGuard> LockAgentsLayout(std::string_view agents_root);

struct LocalTeamBootstrapResult {
  std::string team_id;
  std::string team_did_key;
  std::string team_key_path;
  vrelid::TeamCertificate certificate;
};

struct AgentsAddSteps {
  std::function<base::Result<std::unique_ptr<AgentsLayoutLock>>(const std::string&)>
      open_layout_lock;
  std::function<base::Result<void>(std::string_view, std::string_view,
                                   const TeamBootstrapAgentPlan&)>
      materialize;
  std::function<base::Result<void>(const base::Context&, const AgentsOptions&, Report&,
                                   const TeamSource&, const TeamBootstrapAgentPlan&)>
      init_primary;
  std::function<base::Result<void>(const base::Context&, const AgentsOptions&, Report&,
                                   std::string_view, const TeamBootstrapAgentPlan&)>
      init_additional;
  std::function<base::Result<void>(const TeamBootstrapLayout&, const TeamBootstrapSpec&)>
      write_layout_yaml;
  std::function<base::Result<vrelid::AtomicAddressClaimResult>(
      const base::Context&, vrelid::RegistryClient&, std::string_view,
      const vrelid::AtomicAddressClaimParams&)>
      claim_global_address;
  std::function<base::Result<LocalTeamBootstrapResult>(
      const base::Context&, vrelid::RegistryClient&, std::string_view, std::string_view,
      std::string_view, AgentsAddGlobalPendingState&, std::string_view)>
      ensure_global_certificate;
  std::function<base::Result<void>(const base::Context&, Report&, std::string_view,
                                   std::string_view, std::string_view)>
      connect_global;
};
// The process-wide steps; tests replace one and put it back.
AgentsAddSteps& AgentsAddStepsFor();

}  // namespace workspace
