// `vrel id create`: a standalone global identity with a DNS-backed address.
#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "cmd/vrel/setup/init_flows.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelid/identity/settings.h"
#include "workspace/identity_create.h"

namespace vrelcli {

namespace {

// Turns the flags of `vrel id create` into a workspace::CreateIdentity call and reports the
// result. AddIDCreateCommand binds the flags to one options object; its run action checks the two
// required flags, adds the directory and the app's hooks, and makes the call. The result goes to
// PrintOutput in two forms, JSON from toJSON and labelled text from formatIDCreate. Both leave out
// empty encryption key and registry detail fields, but an empty address or controller_did is
// dropped from the text only and stays in the JSON.
nlohmann::ordered_json toJSON(const workspace::IdentityCreateResult& o) {
  nlohmann::ordered_json j;
  j["status"] = o.status;
  j["address"] = o.address;
  j["did_vrel"] = o.did_vrel;
  j["did_key"] = o.did_key;
  j["controller_did"] = o.controller_did;
  j["identity_path"] = o.identity_path;
  j["signing_key_path"] = o.signing_key_path;
  if (!o.encryption_key_id.empty()) j["encryption_key_id"] = o.encryption_key_id;
  if (!o.encryption_key_path.empty()) j["encryption_key_path"] = o.encryption_key_path;
  j["registry_status"] = o.registry_status;
  if (!o.registry_url.empty()) j["registry_url"] = o.registry_url;
  if (!o.registry_error.empty()) j["registry_error"] = o.registry_error;
  return j;
}

std::string formatIDCreate(const workspace::IdentityCreateResult& o) {
  std::string s = LabelLine("Status:", o.status);
  if (!base::IsBlank(o.address)) s += LabelLine("Address:", o.address);
  s += LabelLine("did:vrel:", o.did_vrel);
  s += LabelLine("did:key:", o.did_key);
  if (!base::IsBlank(o.controller_did)) s += LabelLine("Controller:", o.controller_did);
  s += LabelLine("Identity:", o.identity_path);
  s += LabelLine("Key:", o.signing_key_path);
  if (!base::IsBlank(o.encryption_key_id)) s += LabelLine("E2E Key:", o.encryption_key_id);
  if (!base::IsBlank(o.encryption_key_path)) s += LabelLine("E2E Secret:", o.encryption_key_path);
  s += LabelLine("Registry:", o.registry_status);
  if (!base::IsBlank(o.registry_url)) s += LabelLine("Registry URL:", o.registry_url);
  if (!base::IsBlank(o.registry_error)) s += LabelLine("Registry Err:", o.registry_error);
  // The reminder depends on a controller DID being reported, and only the text form carries it.
  if (!base::IsBlank(o.controller_did)) {
    s += "\nKeep ~/.vrelid safe and backed up. It contains namespace controller keys for domains "
         "you manage.\n";
  }
  if (!base::IsBlank(o.encryption_key_id)) {
    s += fmt::format(
        "Back up {} with this workspace. Losing archived E2E encryption keys makes old encrypted "
        "messages unrecoverable; TC/telvo cannot recover them.\n",
        vrelconfig::WorktreeDisplayPath(vrelconfig::kEncryptionKeysDirName));
  }
  return s;
}

}  // namespace

void AddIDCreateCommand(Command& id, App& app) {
  // Flag parsing fills this object and the run action reads it after this function has returned,
  // so it is made through the command and not as a local.
  auto* o = id.Make<workspace::IdentityCreateOptions>();
  auto& cmd = id.AddCommand(
      "create", fmt::format("Create a standalone global identity with a DNS-backed address in {}/",
                            vrelconfig::kStateDirName));
  cmd.Flags().String("name", &o->name, "Global identity name");
  cmd.Flags().String("domain", &o->domain, "Global identity domain");
  // The help shows the default without its scheme: with an https URL, find gives 5 and substr
  // starts at 8, at the host name. The constant must contain "://", since npos + 3 wraps to 2 and
  // would just cut off two characters.
  cmd.Flags().String(
      "registry", &o->registry,
      fmt::format("Registry origin override (default: {})",
                  vrelid::kDefaultRegistryURL.substr(vrelid::kDefaultRegistryURL.find("://") + 3)));
  cmd.Flags().Bool("skip-dns-verify", &o->skip_dns_verify,
                   "Skip the DNS TXT verification prompt and lookup");
  cmd.run = [&app, o](Invocation&) -> base::Result<void> {
    // Both checks come before the directory lookup and the workflow, so a missing flag ends the
    // command with nothing created.
    if (base::IsBlank(o->name)) return base::Fail(UsageErrorf("--name is required"));
    if (base::IsBlank(o->domain)) return base::Fail(UsageErrorf("--domain is required"));
    o->dir = TRY(vrelconfig::CurrentDir());
    // Input with no file descriptor (negative Fd) counts as interactive; input that has one needs
    // app.is_tty().
    o->interactive = app.In().Fd() < 0 || app.is_tty();
    o->txt_resolver = app.txt_resolver;
    // The question is written to app.Err(), which keeps it out of app.Out().
    o->confirm_dns_check = [&app] {
      return PromptYesNoWithIO("Verify this DNS TXT record now?", true, app.In(), app.Err());
    };
    auto out = TRY(workspace::CreateIdentity(app.Ctx(), *o, app.Report()));
    PrintOutput(app, toJSON(out), [&] { return formatIDCreate(out); });
    return {};
  };
}

}  // namespace vrelcli
