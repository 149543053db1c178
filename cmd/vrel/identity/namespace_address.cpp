// `vrel id namespace assign-address` and `delete-address`: a namespace's addresses, written
// with the local controller key.
#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/did_key.h"
#include "workspace/identity_namespace.h"
#include "workspace/identity_registry.h"
#include "workspace/onboarding_state.h"

namespace vrelcli {

namespace {

// Assigns and deletes addresses under a namespace domain, with writes made under the locally held
// controller key. Each command's run action sets a 30-second limit, calls its execute function and
// prints the returned output struct as JSON or text. Both execute functions normalize domain and
// name first, then load the key, and only then contact the registry to write. Assigning also looks
// up the identity's current did:key beforehand, and treats a conflict as success if the address
// already has the wanted binding.
struct assignOptions {
  std::string domain, name, did_vrel;
};
struct deleteOptions {
  std::string domain, name, registry, reason;
};

// The execute function fills this by position, so the order of the fields matters.
struct assignOutput {
  std::string status, address, domain, name, did_vrel, did_key, controller_did, registry_url;
};
// Also filled by position; the initial value of status applies only where no value is given.
struct deleteOutput {
  std::string status = "deleted";
  std::string address, domain, name, controller_did, registry_url;
};

base::Result<assignOutput> executeIDNamespaceAssignAddress(const base::Context& ctx,
                                                           const assignOptions& o) {
  std::string domain = TRY(workspace::NormalizeIDCreateDomain(o.domain, false));
  std::string name = TRY(workspace::NormalizeIDCreateName(o.name));
  std::string did = base::Trimmed(o.did_vrel);
  // The prefix is 9 characters long, so substr(9) is the identifier itself. The prefix test must
  // come first: it rules out shorter strings, for which substr(9) would throw.
  if (!did.starts_with("did:vrel:") || base::IsBlank(did.substr(9))) {
    return base::Fail(UsageErrorf("--did-vrel must be a non-empty did:vrel: identifier"));
  }
  // The empty third argument stands where a registry could be named; this command has no flag for
  // one. The references below point into ns, which must therefore outlive them.
  workspace::ControlledNamespace ns =
      TRY(workspace::LoadControlledNamespace(ctx, domain, "", "assigning addresses"));
  vrelid::RegistryClient& client = ns.client;
  const std::string& url = ns.registry_url;
  const std::string& controller = ns.did;
  // Registration takes the did:key along with the did:vrel, so the current key is fetched first;
  // the conflict check further down compares against the same value.
  auto resolved = client.ResolveKeyAt(ctx, url, did);
  if (!resolved) {
    return base::Fail(base::Errorf("resolve current did:key for {}: {}", did, resolved.error()));
  }
  std::string current = base::Trimmed(resolved->current_did_key);
  if (current.empty()) {
    return base::Fail(fmt::format("registry returned no current did:key for {}", did));
  }
  // The status and both DIDs stay empty here. They are filled in once the outcome is known, on
  // success from the registry's reply and not from the request.
  assignOutput out{"", domain + "/" + name, domain, name, "", "", controller, url};
  auto made = client.RegisterAddressAt(ctx, url, domain, name, did, current, ns.key);
  if (made) {
    out.status = "assigned";
    out.did_vrel = base::Trimmed(made->did_vrel);
    out.did_key = base::Trimmed(made->current_did_key);
    return out;
  }
  // Only a 409 goes on to the comparison below; any other failure ends the command here.
  if (!workspace::IsRegistryStatus(made.error(), 409)) {
    return base::Fail(base::Errorf("register address {}/{}: {}", domain, name, made.error()));
  }
  // A 409 does not say who holds the address, so it is looked up. If that fails too, both errors
  // are reported, to keep the original conflict visible.
  auto existing = client.GetNamespaceAddressAt(ctx, url, domain, name);
  if (!existing) {
    return base::Fail(base::Errorf(
        "registry returned 409 for address {}/{} and lookup failed ({}); original conflict: {}",
        domain, name, existing.error().Message(), made.error().Message()));
  }
  // Repeating a finished assignment is harmless: running the command twice for alice in
  // example.com gives a 409 the second time, the lookup finds the same did:vrel and did:key, and
  // the result is already_assigned. If the did:vrel matches but the key differs, the command fails
  // and names both keys.
  if (base::Trimmed(existing->did_vrel) == did) {
    if (base::Trimmed(existing->current_did_key) == current) {
      out.status = "already_assigned";
      out.did_vrel = base::Trimmed(existing->did_vrel);
      out.did_key = current;
      return out;
    }
    return base::Fail(fmt::format(
        "address {}/{} is assigned to {} but resolves to did:key {}, not current did:key {}",
        domain, name, did, base::Trimmed(existing->current_did_key), current));
  }
  // The address belongs to another did:vrel, which this command does not overwrite.
  return base::Fail(
      fmt::format("address {}/{} is already assigned to {} (cannot reassign without dashboard "
                  "Replace)",
                  domain, name, base::Trimmed(existing->did_vrel)));
}

base::Result<deleteOutput> executeIDNamespaceDeleteAddress(const base::Context& ctx,
                                                           const deleteOptions& o) {
  std::string domain = TRY(workspace::NormalizeIDCreateDomain(o.domain, false));
  std::string name = TRY(workspace::NormalizeIDCreateName(o.name));
  // The controller key is loaded before a client exists, so a missing or unverified key stops the
  // command before a delete request can be sent.
  workspace::VerifiedControllerKey key =
      TRY(workspace::LoadVerifiedNamespaceControllerKey(ctx, domain, o.registry));
  // The --registry value sets the client's preferred base URL, but the delete goes to the URL that
  // DiscoverRegistry returns for the domain, and that URL is also the one reported.
  vrelid::RegistryClient client = TRY(workspace::NewRegistryClientWithPreferredBaseURL(o.registry));
  auto url = client.DiscoverRegistry(ctx, domain);
  if (!url) return base::Fail(base::Errorf("discover registry for {}: {}", domain, url.error()));
  if (auto d = client.DeleteAddressAt(ctx, *url, domain, name, key.key, base::Trimmed(o.reason));
      !d) {
    // A 409 on delete is reported as active team certificates, with the step to take first; the
    // registry's own error is kept at the end.
    if (workspace::IsRegistryStatus(d.error(), 409)) {
      return base::Fail(base::Errorf(
          "delete address {}/{}: active certificates exist; revoke team membership certificates "
          "first: {}",
          domain, name, d.error()));
    }
    return base::Fail(base::Errorf("delete address {}/{}: {}", domain, name, d.error()));
  }
  return deleteOutput{"deleted", domain + "/" + name, domain, name, key.did, *url};
}

}  // namespace

void AddIDNamespaceAddressCommands(Command& ns, App& app) {
  auto* ao = ns.Make<assignOptions>();
  auto& assign = ns.AddCommand(
      "assign-address",
      "Assign a namespace address to an existing did:vrel using the local controller key");
  assign.Flags().String("domain", &ao->domain, "Namespace domain (e.g. example.com)");
  assign.Flags().String("name", &ao->name, "Address name (e.g. alice)");
  assign.Flags().String("did-vrel", &ao->did_vrel, "Existing did:vrel to bind the address to");
  assign.run = [&app, ao](Invocation&) -> base::Result<void> {
    // One deadline, started when the command runs, covers the key lookup, the registration and any
    // conflict lookup together.
    base::Context ctx = DeadlineContext(app, std::chrono::seconds(30));
    assignOutput o = TRY(executeIDNamespaceAssignAddress(ctx, *ao));
    nlohmann::ordered_json j;
    j["status"] = o.status;
    j["address"] = o.address;
    j["domain"] = o.domain;
    j["name"] = o.name;
    j["did_vrel"] = o.did_vrel;
    j["did_key"] = o.did_key;
    j["controller_did"] = o.controller_did;
    j["registry_url"] = o.registry_url;
    // The DIDs come from the registry, so they pass through SafeTerminalLine for the text; the
    // JSON carries them unaltered.
    PrintOutput(app, j, [&] {
      std::string s =
          o.status == "already_assigned"
              ? fmt::format("Address {} already assigned to {} (no changes)\n", o.address,
                            SafeTerminalLine(o.did_vrel))
              : fmt::format("Assigned {} -> {}\n", o.address, SafeTerminalLine(o.did_vrel));
      // Width 15 lines up the three values: "controller:" has 11 characters and gets 4 blanks,
      // "registry:" has 9 and gets 6.
      return s + IndentedLabelLine("did:key:", SafeTerminalLine(o.did_key), 15) +
             IndentedLabelLine("controller:", o.controller_did, 15) +
             IndentedLabelLine("registry:", o.registry_url, 15);
    });
    return {};
  };

  // Delete has its own options object, so its --domain and --name do not share storage with those
  // of assign-address.
  auto* dopt = ns.Make<deleteOptions>();
  auto& del = ns.AddCommand("delete-address",
                            "Delete a namespace address claim using the local controller key");
  del.long_help =
      "Delete a namespace address claim using the local namespace controller key.\n\n"
      "This removes the address route/claim, not the append-only did:vrel audit log. If the\n"
      "address has active team certificates, revoke those certificates first.";
  del.Flags().String("domain", &dopt->domain, "Namespace domain (e.g. example.com)");
  del.Flags().String("name", &dopt->name, "Address name (e.g. alice)");
  del.Flags().String("registry", &dopt->registry, "Registry origin override");
  del.Flags().String("reason", &dopt->reason, "Optional deletion reason recorded by the registry");
  del.run = [&app, dopt](Invocation&) -> base::Result<void> {
    base::Context ctx = DeadlineContext(app, std::chrono::seconds(30));
    deleteOutput o = TRY(executeIDNamespaceDeleteAddress(ctx, *dopt));
    nlohmann::ordered_json j;
    j["status"] = o.status;
    j["address"] = o.address;
    j["domain"] = o.domain;
    j["name"] = o.name;
    j["controller_did"] = o.controller_did;
    j["registry_url"] = o.registry_url;
    PrintOutput(app, j, [&] {
      return fmt::format("Deleted address claim {}\n", o.address) +
             IndentedLabelLine("controller:", o.controller_did, 15) +
             IndentedLabelLine("registry:", o.registry_url, 15);
    });
    return {};
  };
}

}  // namespace vrelcli
