// `vrel a2a publish <card-url>`: announce at the identity registry that the A2A agent whose
// card is served at the URL speaks for the current identity's address (workspace/a2a_publish.h).
#include "workspace/a2a_publish.h"

#include <fmt/format.h>

#include "a2a/a2a.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/a2a/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/registry/a2a_registry.h"

namespace vrelcli {

namespace {

using ojson = nlohmann::ordered_json;

ojson publishOutputJSON(const workspace::A2APublishOutput& o) {
  // The registry response is serialized and parsed again so that it nests as an object and not as
  // a quoted string. If parsing fails, an empty object stands in, and the output of a publication
  // already made is not lost.
  auto response = [](const vrelid::A2AWriteResponse& r) {
    auto parsed = vrelid::wire::ParseOrdered(vrelid::A2AWriteResponseToJSON(r));
    return parsed ? *parsed : ojson::object();
  };
  ojson out = ojson::object();
  out["address"] = o.address;
  out["registry_url"] = o.registry_url;
  out["card_url"] = o.card_url;
  out["rpc_url"] = o.rpc_url;
  out["route_id"] = o.route_id;
  out["gateway_identity"] = o.gateway_identity;
  out["card_digest"] = o.card_digest;
  out["card_revision"] = o.card_revision;
  // The two responses differ when absent: the delegation key is left out, while the publication
  // key stays and holds null. A script must test the first for presence and the second for null.
  if (o.delegation) out["delegation"] = response(*o.delegation);
  out["publication"] = o.publication ? response(*o.publication) : ojson(nullptr);
  out["verification"] = a2a::ToJSON(o.verification);
  return out;
}

// Turns the result into labelled lines, with each value passed through the terminal escaping so
// that it cannot break its line. Delegation and publication lines appear only when the result
// holds them, each with its status followed by its id in parentheses.
std::string formatPublishOutput(const workspace::A2APublishOutput& o) {
  auto line = [](std::string_view text) { return SafeTerminalLine(text); };
  std::string out = fmt::format("Published A2A route for {}\n", line(o.address));
  out += fmt::format("Card:      {}\n", line(o.card_url));
  out += fmt::format("RPC:       {}\n", line(o.rpc_url));
  out += fmt::format("Route:     {}\n", line(o.route_id));
  out += fmt::format("Digest:    {}\n", line(o.card_digest));
  out += fmt::format("Gateway:   {}\n", line(o.gateway_identity));
  if (o.delegation) {
    out += fmt::format("Delegation: {} ({})\n", line(o.delegation->status),
                       line(o.delegation->delegation_id));
  }
  if (o.publication) {
    out += fmt::format("Publication: {} ({})\n", line(o.publication->status),
                       line(o.publication->assertion_id));
  }
  // Status and code share a line, as in "Verification: failed (expired)"; without a code the line
  // ends after the status. The note follows only if there is a message.
  out += "Verification: " + line(o.verification.status);
  if (!o.verification.code.empty()) out += " (" + line(o.verification.code) + ")";
  out += "\n";
  if (!o.verification.message.empty()) {
    out += fmt::format("Note:      {}\n", line(o.verification.message));
  }
  return out;
}

}  // namespace

void AddA2APublishCommands(Command& root, App& app) {
  // Name and description repeat those used for the other `a2a` commands, because whichever
  // registration runs first creates the group and the other one finds it.
  auto& group = root.GetOrAddCommand("a2a", "Inspect and call A2A agents");
  group.group_id = "network";
  auto& cmd = group.AddCommand("publish <card-url>", "Publish an A2A Agent Card route to VRELID");
  // The flags fill the options type of the publishing call directly, so a new option needs only a
  // field there and a flag here. The pointer is kept by the run lambda and must stay valid after
  // this function returns.
  auto* o = cmd.Make<workspace::A2APublishOptions>();
  cmd.args = ExactArgs(1);
  auto& f = cmd.Flags();
  f.String("address", &o->address,
           "telvo address to publish; defaults to current identity address");
  f.String("registry-url", &o->registry_url, "VRELID registry URL override");
  f.String("gateway-identity", &o->gateway_identity,
           "did:vrel of the A2A gateway identity; defaults to current identity for direct "
           "publication");
  f.String("route-id", &o->route_id, "Route id override; defaults to the card URL route");
  f.String("rpc-url", &o->rpc_url, "RPC URL override; defaults to supportedInterfaces[0].url");
  f.String("card-revision", &o->card_revision,
           "Card revision recorded in VRELID; defaults to Agent Card version");
  f.String("assertion-id", &o->assertion_id, "Publication assertion id override");
  f.String("delegation-id", &o->delegation_id, "Bridge delegation id override");
  // No default is named at this point; the starting value belongs to A2APublishOptions.
  f.Int("expires-days", &o->expires_days, "Publication/delegation lifetime in days");
  f.Bool("default-for-host", &o->default_for_host,
         "Mark this route as the default A2A route for the host");
  cmd.run = [&app, o](Invocation& inv) -> base::Result<void> {
    // The card URL is an argument and not a flag, so it is set on a copy. The object bound to the
    // flags keeps just what the command line put there.
    workspace::A2APublishOptions w = *o;
    w.card_url = inv.args[0];
    workspace::A2APublishOutput out = TRY(workspace::PublishA2ACard(app.Ctx(), w));
    // The JSON value is built before the call, while the text is passed as a function that formats
    // on demand. That function refers to `out` by reference, so it must not be kept beyond this
    // call.
    PrintOutput(app, publishOutputJSON(out), [&] { return formatPublishOutput(out); });
    return {};
  };
}

}  // namespace vrelcli
