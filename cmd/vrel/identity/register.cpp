// `vrel id register`: registers the worktree's global identity at its registry.
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/identity/identity_commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "vrelid/registry/registry_types.h"

namespace vrelcli {

namespace {

struct idRegisterOutput {
  std::string status;
  std::string registry_url;
  std::string address;
  std::string did_vrel;
  std::string did_key;
  std::string current_did_key;
};

nlohmann::ordered_json toJSON(const idRegisterOutput& o) {
  nlohmann::ordered_json j;
  j["status"] = o.status;
  j["registry_url"] = o.registry_url;
  if (!o.address.empty()) j["address"] = o.address;
  j["did_vrel"] = o.did_vrel;
  j["did_key"] = o.did_key;
  if (!o.current_did_key.empty()) j["current_did_key"] = o.current_did_key;
  return j;
}

std::string formatIDRegister(const idRegisterOutput& o) {
  std::string s = LabelLine("Status:", o.status) + LabelLine("did:vrel:", o.did_vrel) +
                  LabelLine("did:key:", o.did_key);
  if (!base::IsBlank(o.address)) s += LabelLine("Address:", o.address);
  s += LabelLine("Registry:", o.registry_url);
  return s;
}

base::Result<void> runIDRegister(App& app) {
  base::Context ctx = DeadlineContext(app, std::chrono::seconds(15));
  vrelconfig::ResolvedIdentity id = TRY(ResolveIdentityForDir(""));
  std::string key = TRY(ResolveIdentitySigningKey(&id));
  TRY(RequirePersistentSelfCustodialIdentity(&id, key));
  vrelid::RegistryClient client = TRY(ResolveIdentityRegistryClient(&id));
  std::string url = TRY(CurrentIdentityRegistryURL(ctx, &id, &client));

  idRegisterOutput out{"", url, id.address, id.stable_id, id.did, ""};
  auto mapping = client.RegisterIdentity(ctx, url, id.did, id.stable_id, key);
  if (mapping) {
    out.status = "registered";
    out.current_did_key = base::Trimmed(mapping->current_did_key);
  } else if (const auto* already = mapping.error().As<vrelid::AlreadyRegisteredError>()) {
    if (base::Trimmed(already->existing_did_key) != id.did) {
      return base::Fail(fmt::format(
          "did:vrel {} is already registered to {}; investigate ownership before retrying",
          id.stable_id, base::Trimmed(already->existing_did_key)));
    }
    out.status = "already_registered";
    out.current_did_key = id.did;
  } else {
    return base::Fail(mapping.error());
  }
  PrintOutput(app, toJSON(out), [&] { return formatIDRegister(out); });
  return {};
}

}  // namespace

void AddIDRegisterCommand(Command& id, App& app) {
  auto& cmd =
      id.AddCommand("register", "Register the current global identity at the configured registry");
  cmd.run = [&app](Invocation&) { return runIDRegister(app); };
}

}  // namespace vrelcli
