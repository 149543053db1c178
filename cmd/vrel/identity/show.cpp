// `vrel id show`: the worktree's identity and, for a global identity, whether its registry
// knows it.
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "vrelid/identity/identifiers.h"
#include "workspace/identity_show.h"

namespace vrelcli {

namespace {

using idShowOutput = workspace::IdentityShowResult;

// Shows the current identity with its registry status. runIDShow gets one result from
// workspace::ShowIdentity and gives PrintOutput both renderings of it. Optional values are left
// out when they hold nothing, while the registry status is always present. A registry error is a
// field of the result and is printed with the rest.
nlohmann::ordered_json toJSON(const idShowOutput& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Adds a key only for a non-empty value, so a reader of the JSON must expect any key but
  // registry_status to be absent.
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("alias", o.alias);
  opt("address", o.address);
  opt("did_vrel", o.did_vrel);
  opt("did_key", o.did_key);
  opt("custody", o.custody);
  opt("lifetime", o.lifetime);
  j["registry_status"] = o.registry_status;
  opt("registry_url", o.registry_url);
  opt("registry_current_did_key", o.registry_current_did_key);
  opt("registry_error", o.registry_error);
  return j;
}

std::string formatIDShow(const idShowOutput& o) {
  std::string s;
  // Tests for blank where toJSON tests for empty, so a value of spaces only would be in the JSON
  // but not in the text.
  auto line = [&](std::string_view label, const std::string& v) {
    if (!base::IsBlank(v)) s += LabelLine(label, v);
  };
  line("Alias:", o.alias);
  line("Address:", o.address);
  line("did:vrel:", o.did_vrel);
  line("did:key:", o.did_key);
  line("Custody:", o.custody);
  // The text translates the lifetime: after normalising, "persistent" reads "global" and anything
  // else "local". The outer test keeps a blank lifetime from being shown as "local". The JSON
  // keeps the stored word.
  if (!base::IsBlank(o.lifetime)) {
    s += LabelLine("Identity:",
                   vrelid::NormalizeLifetime(o.lifetime) == "persistent" ? "global" : "local");
  }
  s += LabelLine("Registry:", o.registry_status);
  line("Registry URL:", o.registry_url);
  line("Registry DID:", o.registry_current_did_key);
  line("Registry Err:", o.registry_error);
  return s;
}

base::Result<void> runIDShow(App& app) {
  idShowOutput out = TRY(workspace::ShowIdentity(app.Ctx()));
  PrintOutput(app, toJSON(out), [&] { return formatIDShow(out); });
  return {};
}

}  // namespace

void AddIDShowCommand(Command& id, App& app) {
  auto& cmd = id.AddCommand("show", "Show the current identity and registry status");
  cmd.run = [&app](Invocation&) { return runIDShow(app); };
}

}  // namespace vrelcli
