// `vrel agents remove <responsibility>`: revoke the agent's membership, delete its global
// address, move its .vrel state and its home into a backup, remove its git worktree, and take it
// out of team.yaml, each only when asked. Nothing local is deleted except a generated worktree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/team_state.h"
#include "vrelid/identity/team_certificate.h"
#include "workspace/agent_layout.h"
#include "workspace/agent_options.h"
#include "workspace/agent_team_template.h"

namespace workspace {

// One step of a remove: "planned", "skipped", "done" or "pending_flags", with what it concerns.
struct AgentsRemoveAction {
  std::string name, status, detail;
};

struct AgentsRemovePlan {
  TeamBootstrapLayout layout;
  TeamBootstrapSpec spec;
  std::string responsibility, home, work_binding, work_dir, workspace_dir;
  std::string team_id, member_address, local_backup_dir;
  bool global_address_deleted = false, dry_run = false, hosted_applied = false;
  std::optional<vrelconfig::WorktreeIdentity> identity;
  std::optional<vrelconfig::TeamMembership> membership;
  std::optional<vrelid::TeamCertificate> cert;
  std::vector<AgentsRemoveAction> actions;
  std::vector<std::string> warnings;

  void done(const std::string& name, const std::string& detail) {
    for (auto& a : actions) {
      if (a.name == name) {
        a.status = "done";
        a.detail = detail;
        return;
      }
    }
    actions.push_back({name, "done", detail});
  }
};

// With --dry-run the plan of the steps the flags ask for; else, under the layout lock, the steps
// done, what was kept and why.
base::Result<AgentsRemovePlan> RemoveAgent(const base::Context& ctx, const AgentsOptions& f,
                                           std::string_view responsibility);

}  // namespace workspace
