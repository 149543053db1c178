// `vrel id namespace delete`: deletes a namespace with its local controller key.
#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "workspace/identity_namespace_admin.h"

namespace vrelcli {

// Registers a delete command that leaves the work to the workspace layer and deals with flags and
// printing. Parsed flags fill an options object that the run lambda reaches through a copied
// pointer, since it runs after this function has returned. The result is printed once the delete
// call has succeeded; an error goes straight back to the caller.
void AddIDNamespaceDeleteCommand(Command& ns, App& app) {
  auto* dopt = ns.Make<workspace::NamespaceDeleteOptions>();
  auto& del = ns.AddCommand("delete", "Delete an VRELID namespace using the local controller key");
  del.long_help =
      "Delete an VRELID namespace using the local namespace controller key.\n\n"
      "Namespace deletion requires all active certificates in the namespace to be\n"
      "revoked first. It does not update DNS; remove any _vrelid TXT record at your\n"
      "DNS provider after the registry delete succeeds. Local controller/team key\n"
      "files are preserved unless --purge-local is set, in which case they are moved\n"
      "to ~/.vrelid/deregister-backups/ instead of being unlinked.";
  del.Flags().String("domain", &dopt->domain, "Namespace domain (e.g. example.com)");
  del.Flags().String("registry", &dopt->registry, "Registry origin override");
  del.Flags().String("reason", &dopt->reason, "Optional deletion reason recorded by the registry");
  // Off unless given, so a plain delete passes false and asks for no local files to be moved.
  del.Flags().Bool("purge-local", &dopt->purge,
                   "Move local controller and team keys for the namespace to "
                   "~/.vrelid/deregister-backups after successful registry delete");
  del.run = [&app, dopt](Invocation&) -> base::Result<void> {
    workspace::NamespaceDeleteResult o = TRY(workspace::DeleteNamespace(app.Ctx(), *dopt));
    nlohmann::ordered_json j;
    j["status"] = o.status;
    j["domain"] = o.domain;
    j["controller_did"] = o.controller_did;
    j["registry_url"] = o.registry_url;
    // These two keys appear when they have content, so a reader of the JSON must treat both as
    // optional.
    if (!o.local_backup_dir.empty()) j["local_backup_dir"] = o.local_backup_dir;
    if (!o.moved.empty()) j["moved_local_paths"] = o.moved;
    // The text names the backup folder but not the single moved paths, which are in the JSON. The
    // lambda refers to the local result, so it has to be used before this function returns.
    PrintOutput(app, j, [&] {
      std::string s = fmt::format("Deleted namespace {}\n", o.domain) +
                      IndentedLabelLine("controller:", o.controller_did, 15) +
                      IndentedLabelLine("registry:", o.registry_url, 15);
      if (!o.local_backup_dir.empty()) {
        s += IndentedLabelLine("local backup:", o.local_backup_dir, 15);
      }
      return s;
    });
    return {};
  };
}

}  // namespace vrelcli
