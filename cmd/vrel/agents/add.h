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
#include "cmd/vrel/agents/commands.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_client.h"
#include "workspace/agent_add_global_pending.h"

namespace workspace {
struct ConnectOutput;
}

namespace vrelcli {

class App;
struct Invocation;

struct AgentsAddOutput {
  bool dry_run = true;
  bool layout_only = false;
  std::string agents_dir;
  std::string responsibility;
  std::string role_name;
  bool role_created = false;
  std::string identity_prefix;
  workspace::TeamBootstrapAgentPlan agent;
  std::vector<AgentsProvisionCheck> availability;
  std::string team_source;
  std::vector<std::string> warnings;
};
nlohmann::ordered_json AgentsAddOutputJSON(const AgentsAddOutput& o);
void PrintAgentsAddOutput(App& app, const AgentsAddOutput& o);

struct AgentsAddBuild {
  workspace::TeamBootstrapLayout layout;
  workspace::TeamBootstrapSpec spec;
  workspace::TeamBootstrapAgentPlan plan;
  AgentsAddOutput output;
  std::optional<workspace::AgentsAddGlobalPendingState> pending;
  bool resume = false;
};
base::Result<AgentsAddBuild> BuildAgentsAddOutput(App& app, const workspace::AgentsOptions& f,
                                                  std::string_view responsibility);
// The plan of a resumed global add, from its pending state.
base::Result<void> ApplyAgentsAddGlobalResume(const workspace::AgentsOptions& f, AgentsAddBuild& b,
                                              bool declared);

base::Result<void> WriteAgentsAddLayoutYAML(const workspace::TeamBootstrapLayout& layout,
                                            const workspace::TeamBootstrapSpec& spec);
base::Result<void> WriteAgentsAddLayout(const workspace::TeamBootstrapLayout& layout,
                                        const workspace::TeamBootstrapSpec& spec,
                                        const workspace::TeamBootstrapAgentPlan& plan,
                                        bool role_created);

// The command bodies of `agents add` and of its global continuation.
base::Result<void> RunAgentsAdd(App& app, const workspace::AgentsOptions& f, Invocation& inv);
base::Result<void> RunAgentsAddGlobal(App& app, const workspace::AgentsOptions& f,
                                      AgentsAddBuild& b);
// A template agent with a global identity joins the team of `team_id` as `agents add --global`
// would: key first, then the atomic address claim with the namespace controller key, then the
// certificate signed with the local team key. Resumable with `agents add --global`.
base::Result<void> JoinAgentsGlobalIdentity(App& app, const workspace::AgentsOptions& f,
                                            const workspace::TeamBootstrapAgentPlan& plan,
                                            std::string_view team_id);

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
// One change of a layout at a time: provision, bootstrap, add, add-worktree and remove take the
// lock of the layout rooted at `agents_root` for their whole length.
base::Result<AgentsLayoutLockGuard> LockAgentsLayout(std::string_view agents_root);

struct LocalTeamBootstrapResult {
  std::string team_id;
  std::string team_did_key;
  std::string team_key_path;
  vrelid::TeamCertificate certificate;
};

base::Result<vrelid::AtomicAddressClaimResult> DefaultClaimAgentsAddGlobalAddress(
    const base::Context& ctx, vrelid::RegistryClient& client, std::string_view registry_url,
    const vrelid::AtomicAddressClaimParams& params);
base::Result<LocalTeamBootstrapResult> EnsureAgentsAddGlobalCertificate(
    const base::Context& ctx, vrelid::RegistryClient& client, std::string_view registry_url,
    std::string_view controller_key, std::string_view identity_key,
    workspace::AgentsAddGlobalPendingState& state, std::string_view home);
base::Result<void> DefaultConnectAgentsAddGlobal(App& app, std::string_view dir,
                                                 std::string_view service_url,
                                                 std::string_view role);

struct AgentsAddSteps {
  std::function<base::Result<std::unique_ptr<AgentsLayoutLock>>(const std::string&)>
      open_layout_lock;
  std::function<base::Result<void>(std::string_view, std::string_view,
                                   const workspace::TeamBootstrapAgentPlan&)>
      materialize;
  std::function<base::Result<void>(const base::Context&, const workspace::AgentsOptions&,
                                   workspace::Report&, const workspace::TeamSource&,
                                   const workspace::TeamBootstrapAgentPlan&)>
      init_primary;
  std::function<base::Result<void>(const base::Context&, const workspace::AgentsOptions&,
                                   workspace::Report&, std::string_view,
                                   const workspace::TeamBootstrapAgentPlan&)>
      init_additional;
  std::function<base::Result<void>(const workspace::TeamBootstrapLayout&,
                                   const workspace::TeamBootstrapSpec&)>
      write_layout_yaml;
  std::function<base::Result<vrelid::AtomicAddressClaimResult>(
      const base::Context&, vrelid::RegistryClient&, std::string_view,
      const vrelid::AtomicAddressClaimParams&)>
      claim_global_address;
  std::function<base::Result<LocalTeamBootstrapResult>(
      const base::Context&, vrelid::RegistryClient&, std::string_view, std::string_view,
      std::string_view, workspace::AgentsAddGlobalPendingState&, std::string_view)>
      ensure_global_certificate;
  std::function<base::Result<void>(App&, std::string_view, std::string_view, std::string_view)>
      connect_global;
};
// The process-wide steps; tests replace one and put it back.
AgentsAddSteps& AgentsAddStepsFor();

}  // namespace vrelcli
