// The registry reads for support: `vrel id resolve`, `vrel id addresses`, `vrel id namespace
// <domain>`, `vrel id namespace addresses` and `vrel id namespace resolve`. Each prints a
// versioned report; a registry failure is recorded in the report, not returned.
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "vrelconfig/fs_util.h"
#include "workspace/identity_registry_read.h"

namespace vrelcli {

namespace {

using workspace::RegistryReadReport;

// Reads identities, namespaces and addresses from the registry and prints what came back. Each
// handler gets a RegistryReadReport from a workspace read and passes it to a formatter. Resolving
// a key and reading a namespace have text layouts of their own, used only when the report holds
// the object they print; the other cases go through printRegistryRead. A registry error travels
// inside the report, so a handler that printed one still returns success, and callers must look at
// the report's status.
std::string deliveryOrigin(const vrelid::RegistryAddress& a) {
  // A missing delivery record and a blank origin both give an empty string, so callers need one
  // test to print "none".
  std::string o = a.delivery ? base::Trimmed(a.delivery->origin) : "";
  return o;
}

// Gives one line for an empty list, otherwise a heading and one line per address, such as "-
// example.com/alice -> <did_vrel> (<did_key>, <reachability>, delivery none)". The caller picks
// the arrow: the generic report uses ASCII, the namespace view a Unicode one.
std::string addressLines(const std::vector<vrelid::RegistryAddress>& list, std::string_view arrow) {
  if (list.empty()) return LabelLine("Addresses:", "none");
  std::string s = "Addresses:\n";
  for (const auto& a : list) {
    std::string origin = deliveryOrigin(a);
    // The whole line is filtered at once because nearly all of it is registry data. The newline is
    // added outside the filter, so it stays the row's own line end.
    s += SafeTerminalLine(fmt::format("- {}/{} {} {} ({}, {}, delivery {})", a.domain, a.name,
                                      arrow, a.did_vrel, a.current_did_key, a.reachability,
                                      origin.empty() ? "none" : origin)) +
         "\n";
  }
  return s;
}

// Builds the generic text: common lines first, then an error or the data that belongs to the
// operation. An operation not named below, or a resolve-address without an address, ends after the
// common lines.
std::string formatRegistryRead(const RegistryReadReport& e) {
  std::string s = LabelLine("Status:", e.status) + LabelLine("Operation:", e.operation) +
                  LabelLine("Registry:", e.registry_url);
  if (!e.authority_mode.empty()) s += LabelLine("Authority:", e.authority_mode);
  if (!e.authority_subject.empty()) s += LabelLine("Subject:", e.authority_subject);
  // An error ends the text here, so addresses in the same report are not shown beside it.
  if (e.error) {
    return s + LabelLine("Error:", e.error->code) + LabelLine("Message:", e.error->message);
  }
  // These strings must match the operation names that the workspace reads put in the report; a
  // renamed operation would lose its data lines without any compile error.
  if (e.operation == "list-did-addresses" || e.operation == "list-addresses") {
    s += addressLines(e.addresses, "->");
  } else if (e.operation == "resolve-address" && e.address) {
    const auto& a = *e.address;
    std::string origin = deliveryOrigin(a);
    s += LabelLine("Address:", SafeTerminalLine(a.domain + "/" + a.name));
    s += LabelLine("did:vrel:", SafeTerminalLine(a.did_vrel));
    s += LabelLine("did:key:", SafeTerminalLine(a.current_did_key));
    s += LabelLine("Reachable:", SafeTerminalLine(a.reachability));
    s += LabelLine("Delivery:", origin.empty() ? "(none)" : SafeTerminalLine(origin));
  }
  return s;
}

void printRegistryRead(App& app, const RegistryReadReport& e) {
  if (app.json) {
    PrintJSON(app, workspace::RegistryReadJSON(e));
  } else {
    app.Out().Write(formatRegistryRead(e));
  }
}

// The text of a key read that found the key.
std::string formatResolvedKey(const RegistryReadReport& e) {
  // e.did_key must be set, which runIDResolve checks before the call. The object is const, so
  // operator[] cannot add a missing key: current_did_key has to be present and a string.
  const nlohmann::ordered_json& dk = *e.did_key;
  std::string s =
      LabelLine("did:vrel:", e.target.identifier) +
      LabelLine("did:key:", SafeTerminalLine(dk["current_did_key"].get<std::string>())) +
      LabelLine("Registry:", e.registry_url);
  // log_head is optional, but once present it must hold an integer seq and the strings operation
  // and timestamp, since get throws on another type.
  if (auto it = dk.find("log_head"); it != dk.end()) {
    s += LabelLine("Log seq:", std::to_string((*it)["seq"].get<int64_t>()));
    s += LabelLine("Operation:", SafeTerminalLine((*it)["operation"].get<std::string>()));
    s += LabelLine("Timestamp:", SafeTerminalLine((*it)["timestamp"].get<std::string>()));
  }
  return s;
}

base::Result<void> runIDResolve(App& app, const std::string& arg) {
  RegistryReadReport e = TRY(workspace::ReadDIDKey(app.Ctx(), arg));
  // Only text output with a key and no error gets the short form. JSON output, errors and a report
  // without a key share the generic path, which does not touch did_key.
  if (app.json || e.error || !e.did_key) {
    printRegistryRead(app, e);
  } else {
    app.Out().Write(formatResolvedKey(e));
  }
  return {};
}

// The text of a namespace read that found the namespace and its addresses.
std::string formatNamespace(const RegistryReadReport& e) {
  // e.ns must be set; runIDNamespace sends a report without it to printRegistryRead instead.
  const vrelid::RegistryNamespace& ns = *e.ns;
  std::string controller = base::Trimmed(ns.controller_did);
  std::string delivery = base::Trimmed(ns.default_delivery_origin);
  std::string s =
      LabelLine("Domain:", SafeTerminalLine(ns.domain)) + LabelLine("Registry:", e.registry_url) +
      LabelLine("Controller:", controller.empty() ? "(none)" : SafeTerminalLine(controller)) +
      LabelLine("Verified:", SafeTerminalLine(ns.verification_status)) +
      LabelLine("Delivery:", delivery.empty() ? "(none)" : SafeTerminalLine(delivery));
  return s + addressLines(e.addresses, "\u2192");
}

base::Result<void> runIDNamespace(App& app, const std::vector<std::string>& args) {
  // The command is registered with at most one argument, so a bare `vrel id namespace` gets this
  // far and is turned away here as a usage error.
  if (args.size() != 1) return base::Fail(UsageErrorf("domain is required"));
  // The last argument is true only for text output, where formatNamespace prints e.addresses below
  // the namespace.
  RegistryReadReport e = TRY(workspace::ReadNamespace(app.Ctx(), args[0], !app.json));
  if (app.json || e.error || !e.ns) {
    printRegistryRead(app, e);
  } else {
    app.Out().Write(formatNamespace(e));
  }
  return {};
}

// Holds the value of one --authority flag and its default. The default is repeated as default_text
// where the flags are declared, so change them together.
struct authorityFlag {
  std::string value = "anonymous";
};

// Shared by the two namespace address commands; one_address picks the read. The authority string
// is passed on without a check here.
base::Result<void> runAuthorityRead(App& app, const std::string& arg, const std::string& authority,
                                    bool one_address) {
  workspace::RegistryAuthorityReadOptions o;
  o.dir = TRY(vrelconfig::CurrentDir());
  o.target = arg;
  o.authority = authority;
  // Only the chosen branch runs, so one command makes one of the two reads.
  RegistryReadReport e = one_address ? TRY(workspace::ReadNamespaceAddress(app.Ctx(), o))
                                     : TRY(workspace::ReadNamespaceAddresses(app.Ctx(), o));
  printRegistryRead(app, e);
  return {};
}

}  // namespace

// Returns the shared namespace command, creating it under `id` on first use. It is both a parent
// for subcommands and a command that can run with a domain of its own.
Command& IDNamespaceCommand(Command& root, App& app) {
  Command& id = IDCommand(root);
  Command& ns = id.GetOrAddCommand("namespace [domain]",
                                   "Protocol/admin namespace controller and address operations");
  // An unset run handler marks the first call. Later calls find it set and return the same command
  // without configuring it again.
  if (!ns.run) {
    ns.long_help =
        "Protocol/admin namespace controller and address operations.\n\n"
        "Use these commands when you hold a namespace controller key, are setting up BYOT,\n"
        "are assigning or deleting namespace addresses, or are diagnosing VRELID registry\n"
        "state. Hosted happy-path setup should not require namespace controller commands.";
    ns.args = MaximumNArgs(1);
    ns.run = [&app](Invocation& inv) { return runIDNamespace(app, inv.args); };
  }
  return ns;
}

void AddIDResolveCommand(Command& id, App& app) {
  auto& cmd = id.AddCommand("resolve <did_vrel>", "Resolve a did:vrel to its current did:key");
  cmd.args = ExactArgs(1);
  // ExactArgs(1) is what makes args[0] valid here.
  cmd.run = [&app](Invocation& inv) { return runIDResolve(app, inv.args[0]); };
}

void AddIDAddressesCommand(Command& id, App& app) {
  auto& cmd = id.AddCommand("addresses <did_vrel>", "List registry addresses for a did:vrel");
  cmd.args = ExactArgs(1);
  cmd.run = [&app](Invocation& inv) -> base::Result<void> {
    printRegistryRead(app, TRY(workspace::ReadDIDAddresses(app.Ctx(), inv.args[0])));
    return {};
  };
}

void AddIDNamespaceReadCommands(Command& ns, App& app) {
  const char* help = "Authority mode: anonymous, did, or namespace-controller";
  auto* af = ns.Make<authorityFlag>();
  auto& list = ns.AddCommand("addresses <domain>", "List registry namespace addresses");
  list.args = ExactArgs(1);
  list.Flags().String("authority", &af->value, help).default_text = "anonymous";
  list.run = [&app, af](Invocation& inv) {
    return runAuthorityRead(app, inv.args[0], af->value, false);
  };
  // A second object, so that the authority given to one subcommand cannot show up in the other.
  auto* rf = ns.Make<authorityFlag>();
  auto& resolve = ns.AddCommand("resolve <domain>/<name>", "Resolve a registry namespace address");
  resolve.args = ExactArgs(1);
  resolve.Flags().String("authority", &rf->value, help).default_text = "anonymous";
  resolve.run = [&app, rf](Invocation& inv) {
    return runAuthorityRead(app, inv.args[0], rf->value, true);
  };
}

}  // namespace vrelcli
