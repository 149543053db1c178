// `vrel id rotate-key`: moves the worktree's global identity to a new signing key.
#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "runner/run_lock.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "workspace/git_runtime_state.h"
#include "workspace/identity_rotate.h"

namespace vrelcli {

namespace {

nlohmann::ordered_json toJSON(const workspace::IdentityRotateResult& o) {
  nlohmann::ordered_json j;
  j["status"] = o.status;
  if (!o.registry_url.empty()) j["registry_url"] = o.registry_url;
  if (!o.old_did.empty()) j["old_did"] = o.old_did;
  if (!o.new_did.empty()) j["new_did"] = o.new_did;
  return j;
}

std::string formatIDRotate(const workspace::IdentityRotateResult& o) {
  std::string t = LabelLine("Status:", o.status);
  // A completed earlier rotation names both keys whatever its state file held.
  if (o.resumed || !o.old_did.empty()) t += LabelLine("Old DID:", o.old_did);
  if (o.resumed || !o.new_did.empty()) t += LabelLine("New DID:", o.new_did);
  if (!o.registry_url.empty()) t += LabelLine("Registry:", o.registry_url);
  return t;
}

}  // namespace

void AddIDRotateKeyCommand(Command& id, App& app) {
  auto& cmd =
      id.AddCommand("rotate-key", "Rotate the current global identity signing key at the registry");
  cmd.run = [&app](Invocation&) -> base::Result<void> {
    workspace::IdentityRotateOptions o;
    // From a subdirectory the rotation is the bound directory's, as for the other commands.
    o.dir = workspace::BoundDirFrom(TRY(vrelconfig::CurrentDir()));
    o.step_hook = app.rotation_step_hook;
    // A run in this worktree signs with the key and certificate it loaded when it started: after
    // the rotation it would be refused on every call. Held for the rotation, so that no run
    // starts with the key that is being replaced.
    constexpr std::string_view doing =
        "rotating its signing key (the run keeps the key it started with and would be refused "
        "after the rotation); run `vrel id rotate-key` again once it has ended";
    runner::RunLock no_runner = TRY(runner::ExcludeRunner(o.dir, doing));
    runner::RunLock no_runner_at_root;
    if (auto loaded = vrelconfig::LoadWorktreeIdentityFromDir(o.dir)) {
      std::string root = vrelconfig::WorktreeRootFromIdentityPath(loaded->path);
      if (!root.empty() && root != o.dir) {
        no_runner_at_root = TRY(runner::ExcludeRunner(root, doing));
      }
    }
    auto out = TRY(workspace::RotateIdentityKey(app.Ctx(), o, app.Report()));
    // The registry holds the new key, but a team whose key is here still has only the old
    // certificate: the rotation is not done, and saying "rotated" would hide that.
    if (!out.unfinished_teams.empty()) {
      return base::Fail(fmt::format(
          "the signing key was rotated to {}, but the certificate of team {} could not be renewed "
          "for it (see the warnings above); rerun `vrel id rotate-key` to finish",
          out.new_did, base::Join(out.unfinished_teams, ", ")));
    }
    PrintOutput(app, toJSON(out), [&] { return formatIDRotate(out); });
    return {};
  };
}

}  // namespace vrelcli
