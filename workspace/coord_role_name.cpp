/*
 * Settles on a role name, patches it into the current workspace at the service and records the
 * service's answer in the worktree file. The patch sits between loading and saving that file, and
 * the membership to edit is found through the same selection that produced the client.
 */
#include "workspace/coord_role_name.h"

#include <chrono>

#include "base/cli_error.h"
#include "base/strings.h"
#include "base/time.h"
#include "telvo/client.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/workspace.h"

namespace workspace {

base::Result<std::string> SetWorkspaceRoleName(const base::Context& ctx,
                                               const clientsetup::SelectionOptions& selection,
                                               const RoleNameOptions& o, Report& report) {
  clientsetup::ClientSelection cs =
      TRY(clientsetup::ResolveClientSelectionForDir(ctx, selection, ""));
  std::string role = TRY(ResolveRole(ctx, cs.client, o.requested, o.interactive, o.choose, report));

  std::string dir = TRY(clientsetup::WorkingDirOr(""));
  // Loaded before the patch, so a missing or unreadable file ends the command with nothing changed
  // at the service.
  auto loaded = vrelconfig::LoadWorktreeWorkspaceFromDir(dir);
  if (!loaded) {
    if (vrelconfig::IsNotExist(loaded.error())) {
      return base::Fail(
          base::UsageErrorf("current worktree is missing {}; run `vrel init` first",
                            vrelconfig::WorktreeDisplayPath(vrelconfig::kWorkspaceFileName)));
    }
    return base::Fail(loaded.error());
  }

  telvo::PatchCurrentWorkspaceRequest req;
  req.role_name = role;
  req.role = role;
  auto patched = cs.client.PatchCurrentWorkspace(ctx.WithTimeout(std::chrono::seconds(15)), req);
  if (!patched) return base::Fail(base::Errorf("setting role name: {}", patched.error()));

  auto found = TRY(
      clientsetup::WorkspaceMembershipForSelection(selection, &loaded->workspace, &cs.selection));
  // Points into loaded->workspace, so the edit below is part of what is saved.
  vrelconfig::WorktreeMembership* m =
      found ? loaded->workspace.Membership(found->team_id) : nullptr;
  if (m == nullptr) return base::Fail("workspace is missing selected team membership");

  // The service's answer wins over the name sent: role_name first, then role, then our own. A
  // reply with a blank role_name and role "reviewer" stores "reviewer". When a role is cleared and
  // both fields come back blank, "" is stored.
  std::string stored(base::TrimSpace(patched->role_name));
  if (stored.empty()) stored = std::string(base::TrimSpace(patched->role));
  if (stored.empty()) stored = role;
  m->role_name = stored;
  loaded->workspace.updated_at = base::FormatRFC3339(base::SystemNow());
  if (auto saved = vrelconfig::SaveWorktreeWorkspaceTo(loaded->path, &loaded->workspace); !saved) {
    return base::Fail(base::Errorf("write {}: {}", loaded->path, saved.error()));
  }
  return stored;
}

}  // namespace workspace
