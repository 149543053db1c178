// `vrel id namespace prepare-controller` and `check-txt`: the local controller key of a
// namespace and the _vrelid TXT record that names it.
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/dns_authority.h"
#include "workspace/identity_namespace.h"
#include "workspace/identity_registry.h"

namespace vrelcli {

namespace {

// Prepares a namespace's local controller key together with the TXT record to publish, and later
// checks the published record against that key. Both halves meet in two derived values: the DID
// computed from the key and the record name built from the canonical domain. They must be derived
// the same way on both sides, or a correctly published record would not match. Preparing comes
// first, since the check needs a key that is already stored or a path to one.
struct prepareOptions {
  std::string domain, registry;
};
struct checkOptions {
  std::string domain, controller_key;
};

// Holds the key's path and not the key itself, so printing it does not reveal the private key.
struct prepareOutput {
  std::string status, domain, controller_did, controller_key, controller_meta, registry_url,
      dns_name, dns_value;
};

struct checkOutput {
  std::string status = "matched";
  std::string domain, dns_name, dns_controller, local_controller, registry_url;
  bool inherited = false;
};

// Can be repeated: a key that exists is reported as such, with the record built from its DID. The
// registry is settled before the key, because its URL is passed to key creation and also goes into
// the record.
base::Result<prepareOutput> executeIDNamespacePrepareController(std::string_view domain_in,
                                                                std::string_view registry_flag) {
  std::string domain = TRY(workspace::NormalizeIDCreateDomain(domain_in, false));
  vrelid::RegistryClient client = TRY(NewConfiguredRegistryClient());
  // The flag is applied to the client before its default URL is read below, so a given flag takes
  // the place of the configured value. A blank flag counts as not given.
  if (!base::IsBlank(registry_flag)) {
    if (auto set = client.SetFallbackRegistryURL(base::Trimmed(registry_flag)); !set) {
      return base::Fail(base::Errorf("invalid --registry: {}", set.error()));
    }
  }
  std::string registry = base::Trimmed(client.default_registry_url);
  // The built-in default is the last resort, so the record always gets a registry URL to carry.
  if (registry.empty()) registry = std::string(vrelid::kDefaultRegistryURL);
  workspace::ControllerKeyResult key = TRY(workspace::ResolveOrCreateControllerKey(
      domain, registry, base::FormatRFC3339(base::SystemNow())));
  // Must come before the DID is computed: taking the part from byte 32 of an empty string would
  // throw instead of giving this message.
  if (key.key.empty()) {
    return base::Fail(fmt::format("controller key for {} was not created or loaded", domain));
  }
  // A result may come without a DID; it is then derived from the part of the key that starts at
  // byte 32, as the check command does.
  if (key.did.empty()) key.did = vrelid::ComputeDIDKey(std::string_view(key.key).substr(32));
  prepareOutput out;
  out.status = key.created ? "prepared" : "existing";
  out.domain = domain;
  out.controller_did = key.did;
  out.controller_key = TRY(vrelconfig::ControllerKeyPath(domain));
  out.controller_meta = TRY(vrelconfig::ControllerMetaPath(domain));
  out.registry_url = registry;
  // For example.com the name is _vrelid.example.com. The value carries both the controller DID and
  // the registry, so changing either one means publishing the record again.
  out.dns_name = "_vrelid." + vrelid::canonicalizeDomain(domain);
  out.dns_value = workspace::IDCreateDNSRecordValue(key.did, registry);
  return out;
}

// Loads the key first and asks DNS second, so a missing key is reported without waiting for the
// network. Success means that the two DIDs are equal; a mismatch is returned as an error and not
// as a status.
base::Result<checkOutput> executeIDNamespaceCheckTXT(App& app, std::string_view domain_in,
                                                     std::string_view key_path) {
  std::string domain = TRY(workspace::NormalizeIDCreateDomain(domain_in, false));
  std::string key;
  // A given path replaces the stored key and is not tied to the domain by name, so any key file
  // can be compared with the record.
  if (!base::IsBlank(key_path)) {
    key = TRY(vrelid::LoadSigningKey(base::Trimmed(key_path)));
  } else {
    auto loaded = vrelconfig::LoadControllerKey(domain);
    if (!loaded) {
      return base::Fail(base::Errorf(
          "load namespace controller key for {}: {} (run `vrel id namespace prepare-controller "
          "--domain {}` first)",
          domain, loaded.error(), domain));
    }
    key = *loaded;
  }
  // The key must hold at least 32 bytes, since a shorter one makes this substr throw.
  std::string local = vrelid::ComputeDIDKey(std::string_view(key).substr(32));
  std::string name = "_vrelid." + vrelid::canonicalizeDomain(domain);
  // The lookup gets at most 15 seconds of its own within the app's context.
  auto found = vrelid::lookupDomainAuthority(app.Ctx().WithTimeout(std::chrono::seconds(15)),
                                             workspace::IdentityTXTResolver().get(), domain, false);
  if (!found) return base::Fail(base::Errorf("lookup {}: {}", name, found.error()));
  std::string controller = base::Trimmed(found->controller_did);
  if (controller != local) {
    return base::Fail(
        fmt::format("DNS controller {} does not match local controller {}", controller, local));
  }
  checkOutput out;
  out.domain = domain;
  // Prefers the name the lookup reports and falls back to the one built above, so the output has a
  // name either way.
  out.dns_name = found->dns_name.empty() ? name : found->dns_name;
  out.dns_controller = controller;
  out.local_controller = local;
  // Reported but not compared: a record that names another registry still passes when its
  // controller matches.
  out.registry_url = base::Trimmed(found->registry_url);
  out.inherited = false;
  return out;
}

std::string defaultRegistryHost() {
  std::string_view url = vrelid::kDefaultRegistryURL;
  size_t at = url.find("://");
  return std::string(at == std::string_view::npos ? url : url.substr(at + 3));
}

}  // namespace

void AddIDNamespaceControllerCommands(Command& ns, App& app) {
  auto* po = ns.Make<prepareOptions>();
  auto& prepare = ns.AddCommand(
      "prepare-controller", "Create or show a local namespace controller key and DNS TXT value");
  prepare.long_help =
      "Create or show a local namespace controller key and DNS TXT value.\n\n"
      "This command is local-only: it writes the namespace controller key under\n"
      "~/.vrelid/controllers and prints the _vrelid TXT record to publish. Keep ~/.vrelid\n"
      "safe and backed up: losing the key loses direct namespace controller authority unless\n"
      "control is regained through DNS. It does not call the registry, create a did:vrel\n"
      "identity, claim an address, create a team or change hosted service state.";
  prepare.Flags().String("domain", &po->domain, "Namespace domain");
  prepare.Flags().String("registry", &po->registry,
                         fmt::format("Registry origin to place in the DNS TXT record (default: {} "
                                     "or VRELID_REGISTRY_URL)",
                                     defaultRegistryHost()));
  // The work needs no app, which is captured for printing alone.
  prepare.run = [&app, po](Invocation&) -> base::Result<void> {
    prepareOutput o = TRY(executeIDNamespacePrepareController(po->domain, po->registry));
    nlohmann::ordered_json j;
    j["status"] = o.status;
    j["domain"] = o.domain;
    j["controller_did"] = o.controller_did;
    j["controller_key"] = o.controller_key;
    j["controller_meta"] = o.controller_meta;
    j["registry_url"] = o.registry_url;
    j["dns_name"] = o.dns_name;
    j["dns_value"] = o.dns_value;
    // The name and value stand on lines of their own so that they can be copied into a DNS
    // provider's form. The closing reminder is in the text form and not in the JSON.
    PrintOutput(app, j, [&] {
      return LabelLine("Status:", o.status) + LabelLine("Domain:", o.domain) +
             LabelLine("Controller:", o.controller_did) + LabelLine("Key:", o.controller_key) +
             LabelLine("Meta:", o.controller_meta) + LabelLine("Registry:", o.registry_url) +
             "DNS TXT:\n  Name:  " + o.dns_name + "\n  Value: " + o.dns_value +
             "\n\nKeep the ~/.vrelid controller key safe and backed up. It controls this "
             "namespace.\n";
    });
    return {};
  };

  auto* co = ns.Make<checkOptions>();
  auto& check = ns.AddCommand(
      "check-txt", "Verify the _vrelid DNS TXT record matches the local namespace controller key");
  check.long_help =
      "Verify the _vrelid DNS TXT record matches the local namespace controller key.\n\n"
      "This command is read-only: it looks up _vrelid.<domain>, loads the local namespace\n"
      "controller key from ~/.vrelid/controllers/<domain>.key (or --controller-key), and fails\n"
      "if DNS has not propagated or points at a different controller DID.";
  check.Flags().String("domain", &co->domain, "Namespace domain");
  check.Flags().String("controller-key", &co->controller_key,
                       "Namespace controller key path override");
  // A mismatch leaves through TRY before any output is built, so what gets printed here is a
  // match.
  check.run = [&app, co](Invocation&) -> base::Result<void> {
    checkOutput o = TRY(executeIDNamespaceCheckTXT(app, co->domain, co->controller_key));
    nlohmann::ordered_json j;
    j["status"] = o.status;
    j["domain"] = o.domain;
    j["dns_name"] = o.dns_name;
    j["dns_controller"] = o.dns_controller;
    j["local_controller"] = o.local_controller;
    j["registry_url"] = o.registry_url;
    j["inherited"] = o.inherited;
    PrintOutput(app, j, [&] {
      return LabelLine("Status:", o.status) + LabelLine("Domain:", o.domain) +
             LabelLine("DNS Name:", o.dns_name) + LabelLine("Controller:", o.dns_controller) +
             LabelLine("Local Key:", o.local_controller) + LabelLine("Registry:", o.registry_url);
    });
    return {};
  };
}

}  // namespace vrelcli
