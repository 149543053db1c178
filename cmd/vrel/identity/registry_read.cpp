// The registry reads for support: `vrel id resolve`, `vrel id addresses`, `vrel id namespace
// <domain>`, `vrel id namespace addresses` and `vrel id namespace resolve`. Each prints a
// versioned report; a registry failure is recorded in the report, not returned.
#include <chrono>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/identity/commands.h"
#include "cmd/vrel/identity/identity_common.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/registry/registry_types.h"
#include "workspace/identity_registry.h"

namespace vrelcli {

namespace {

using ojson = nlohmann::ordered_json;

struct readTarget {
  std::string type, identifier, label;
};

ojson targetJSON(const readTarget& t) {
  ojson j;
  j["type"] = t.type;
  j["identifier"] = t.identifier;
  if (!t.label.empty()) j["label"] = t.label;
  return j;
}

struct readError {
  std::string code, message;
  ojson detail = ojson::object();
};

struct registryReadEnvelope {
  std::string authority_mode = "anonymous";
  std::string authority_subject;
  bool authoritative = true;
  std::string generated_at, request_id;
  readTarget target;
  std::vector<std::string> redactions;
  // payload
  std::string status = "ok";
  std::string registry_url, operation;
  readTarget payload_target;
  bool ownership_proof = false;
  std::optional<ojson> did_key;
  std::vector<vrelid::RegistryAddress> addresses;
  std::optional<vrelid::RegistryAddress> address;
  std::optional<vrelid::RegistryNamespace> ns;
  std::optional<readError> error;
};

// The registry's address record; a team restriction the registry did not set is left out.
ojson addressJSON(const vrelid::RegistryAddress& a) {
  ojson j = vrelid::ToJSON(a);
  if (auto it = j.find("visible_to_team_id"); it != j.end() && it->is_null()) j.erase(it);
  return j;
}

ojson toJSON(const registryReadEnvelope& e) {
  ojson j;
  j["version"] = "support-contract-v1";
  j["source"] = "vrelid";
  j["authority_mode"] = e.authority_mode;
  if (!e.authority_subject.empty()) j["authority_subject"] = e.authority_subject;
  j["authoritative"] = e.authoritative;
  j["generated_at"] = e.generated_at;
  j["request_id"] = e.request_id;
  j["target"] = targetJSON(e.target);
  j["redactions"] = e.redactions;
  ojson p;
  p["schema"] = "registry_read.v1";
  p["status"] = e.status;
  p["registry_url"] = e.registry_url;
  p["operation"] = e.operation;
  p["target"] = targetJSON(e.payload_target);
  p["ownership_proof"] = e.ownership_proof;
  if (e.did_key) p["did_key"] = *e.did_key;
  if (!e.addresses.empty()) {
    ojson list = ojson::array();
    for (const auto& a : e.addresses) list.push_back(addressJSON(a));
    p["addresses"] = list;
  }
  if (e.address) p["address"] = addressJSON(*e.address);
  if (e.ns) p["namespace"] = vrelid::ToJSON(*e.ns);
  if (e.error) {
    ojson err;
    err["code"] = e.error->code;
    err["message"] = e.error->message;
    if (!e.error->detail.empty()) err["detail"] = e.error->detail;
    p["error"] = err;
  }
  j["payload"] = p;
  return j;
}

std::string base36(uint64_t v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  return s;
}

std::string newRegistryReadRequestID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "vrel-" + base36(static_cast<uint64_t>(ns));
}

std::string generatedAt() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(now);
  std::time_t secs = std::chrono::system_clock::to_time_t(ms);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  int millis = static_cast<int>(ms.time_since_epoch().count() % 1000);
  if (millis < 0) millis += 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

registryReadEnvelope newRegistryReadEnvelope(std::string request_id, std::string mode,
                                             std::string subject, std::string registry_url,
                                             std::string operation, readTarget target) {
  registryReadEnvelope e;
  e.request_id = std::move(request_id);
  e.authority_mode = base::IsBlank(mode) ? "anonymous" : std::move(mode);
  e.authority_subject = base::Trimmed(subject);
  e.registry_url = base::Trimmed(registry_url);
  e.operation = std::move(operation);
  e.generated_at = generatedAt();
  e.target = target;
  e.payload_target = target;
  return e;
}

void withError(registryReadEnvelope* e, const base::Error& err) {
  readError r;
  const auto* reg = err.As<vrelid::RegistryError>();
  if (reg == nullptr) {
    e->status = "unknown";
    e->authoritative = false;
    r = {"registry.unavailable", "Registry unavailable.", ojson{{"kind", "transport"}}};
  } else if (reg->status_code == 401) {
    e->status = "blocked";
    r = {"auth.forbidden", "Registry authority rejected the request.", ojson{{"status_code", 401}}};
  } else if (reg->status_code == 403) {
    e->status = "blocked";
    r = {"auth.authority_insufficient", "Registry authority is insufficient for this request.",
         ojson{{"status_code", 403}}};
  } else if (reg->status_code == 404) {
    e->status = "fail";
    r = {"target.not_found", "Target not found.", ojson{{"status_code", 404}}};
  } else {
    e->status = "unknown";
    e->authoritative = false;
    r = {"registry.unavailable", "Registry unavailable.", ojson{{"status_code", reg->status_code}}};
  }
  e->error = std::move(r);
}

std::string deliveryOrigin(const vrelid::RegistryAddress& a) {
  std::string o = a.delivery ? base::Trimmed(a.delivery->origin) : "";
  return o;
}

std::string addressLines(const std::vector<vrelid::RegistryAddress>& list, std::string_view arrow) {
  if (list.empty()) return LabelLine("Addresses:", "none");
  std::string s = "Addresses:\n";
  for (const auto& a : list) {
    std::string origin = deliveryOrigin(a);
    s += SafeTerminalLine(fmt::format("- {}/{} {} {} ({}, {}, delivery {})", a.domain, a.name,
                                      arrow, a.did_vrel, a.current_did_key, a.reachability,
                                      origin.empty() ? "none" : origin)) +
         "\n";
  }
  return s;
}

std::string formatRegistryRead(const registryReadEnvelope& e) {
  std::string s = LabelLine("Status:", e.status) + LabelLine("Operation:", e.operation) +
                  LabelLine("Registry:", e.registry_url);
  if (!e.authority_mode.empty()) s += LabelLine("Authority:", e.authority_mode);
  if (!e.authority_subject.empty()) s += LabelLine("Subject:", e.authority_subject);
  if (e.error) {
    return s + LabelLine("Error:", e.error->code) + LabelLine("Message:", e.error->message);
  }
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

void printRegistryRead(App& app, const registryReadEnvelope& e) {
  if (app.json) {
    PrintJSON(app, toJSON(e));
  } else {
    app.Out().Write(formatRegistryRead(e));
  }
}

registryReadEnvelope registryReadResolveKeyEnvelope(const base::Context& ctx,
                                                    vrelid::RegistryClient& client,
                                                    const std::string& url,
                                                    const std::string& did) {
  if (base::IsBlank(client.request_id)) client.request_id = newRegistryReadRequestID();
  registryReadEnvelope e = newRegistryReadEnvelope(client.request_id, "anonymous", "", url,
                                                   "resolve-key", {"did", did, ""});
  auto resolved = client.ResolveKeyAt(ctx, url, did);
  if (!resolved) {
    withError(&e, resolved.error());
    return e;
  }
  std::string current = base::Trimmed(resolved->current_did_key);
  e.target.label = current;
  e.payload_target.label = current;
  ojson dk;
  dk["did_vrel"] = base::Trimmed(resolved->did_vrel);
  dk["current_did_key"] = current;
  if (resolved->log_head) {
    const auto& h = *resolved->log_head;
    ojson head;
    head["seq"] = h.seq;
    head["operation"] = h.operation;
    head["previous_did_key"] = h.previous_did_key ? ojson(*h.previous_did_key) : ojson(nullptr);
    head["new_did_key"] = h.new_did_key;
    head["prev_entry_hash"] = h.prev_entry_hash ? ojson(*h.prev_entry_hash) : ojson(nullptr);
    head["entry_hash"] = h.entry_hash;
    head["state_hash"] = h.state_hash;
    head["authorized_by"] = h.authorized_by;
    head["timestamp"] = h.timestamp;
    dk["log_head"] = head;
    if (!base::IsBlank(h.signature)) e.redactions.push_back("payload.did_key.log_head.signature");
  }
  e.did_key = dk;
  return e;
}

struct readAuthority {
  std::string mode = "anonymous";
  std::string subject;
};

base::Result<readAuthority> resolveRegistryReadAuthority(std::string_view dir,
                                                         std::string_view domain,
                                                         std::string_view value) {
  std::string v = base::Trimmed(value);
  readAuthority a;
  if (v.empty() || v == "anonymous") return a;
  if (v == "did" || v == "did-key") {
    auto key = LoadOptionalWorktreeSigningKey(dir);
    if (!key) return base::Fail(base::Errorf("load signing key: {}", key.error()));
    if (!*key) {
      return base::Fail(
          UsageErrorf("did authority requires {}",
                      vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName)));
    }
    a.mode = "did-key";
    a.subject = vrelid::ComputeDIDKey(std::string_view(**key).substr(32));
    return a;
  }
  if (v == "namespace-controller") {
    auto key = vrelconfig::LoadControllerKey(domain);
    if (!key) {
      return base::Fail(
          base::Errorf("load namespace controller key for {}: {}", domain, key.error()));
    }
    a.mode = "namespace-controller";
    a.subject = vrelid::ComputeDIDKey(std::string_view(*key).substr(32));
    return a;
  }
  return base::Fail(UsageErrorf("--authority must be anonymous, did, or namespace-controller"));
}

// A namespace-controller read proves ownership only when the loaded key is the controller the
// registry holds for the namespace; the registry is asked.
bool controllerMatchesRegistry(const base::Context& ctx, vrelid::RegistryClient& client,
                               const std::string& url, const std::string& domain,
                               const readAuthority& a) {
  if (a.mode != "namespace-controller" || a.subject.empty()) return false;
  auto ns = client.GetNamespaceAt(ctx, url, domain);
  return ns && base::Trimmed(ns->controller_did) == a.subject;
}

base::Result<std::string> requireDIDVREL(std::string_view arg) {
  std::string did = base::Trimmed(arg);
  if (!did.starts_with("did:vrel:")) {
    return base::Fail(UsageErrorf("did_vrel must start with did:vrel:"));
  }
  return did;
}

base::Result<void> runIDResolve(App& app, const std::string& arg) {
  base::Context ctx = DeadlineContext(app, std::chrono::seconds(10));
  workspace::LookupClient lc = TRY(workspace::ResolveRegistryClientForLookup(""));
  lc.client.request_id = newRegistryReadRequestID();
  std::string did = TRY(requireDIDVREL(arg));
  const vrelconfig::ResolvedIdentity* self = lc.identity ? &*lc.identity : nullptr;
  std::string url = TRY(workspace::RegistryLookupURL(ctx, &lc.client, self, did));
  if (app.json) {
    PrintJSON(app, toJSON(registryReadResolveKeyEnvelope(ctx, lc.client, url, did)));
    return {};
  }
  auto resolved = lc.client.ResolveKeyAt(ctx, url, did);
  if (!resolved) {
    registryReadEnvelope e = newRegistryReadEnvelope(lc.client.request_id, "anonymous", "", url,
                                                     "resolve-key", {"did", did, ""});
    withError(&e, resolved.error());
    printRegistryRead(app, e);
    return {};
  }
  std::string s =
      LabelLine("did:vrel:", did) +
      LabelLine("did:key:", SafeTerminalLine(base::Trimmed(resolved->current_did_key))) +
      LabelLine("Registry:", url);
  if (resolved->log_head) {
    s += LabelLine("Log seq:", std::to_string(resolved->log_head->seq));
    s += LabelLine("Operation:", SafeTerminalLine(resolved->log_head->operation));
    s += LabelLine("Timestamp:", SafeTerminalLine(resolved->log_head->timestamp));
  }
  app.Out().Write(s);
  return {};
}

base::Result<void> runIDAddresses(App& app, const std::string& arg) {
  base::Context ctx = DeadlineContext(app, std::chrono::seconds(10));
  workspace::LookupClient lc = TRY(workspace::ResolveRegistryClientForLookup(""));
  lc.client.request_id = newRegistryReadRequestID();
  std::string did = TRY(requireDIDVREL(arg));
  const vrelconfig::ResolvedIdentity* self = lc.identity ? &*lc.identity : nullptr;
  std::string url = TRY(workspace::RegistryLookupURL(ctx, &lc.client, self, did));
  auto list = lc.client.ListDIDAddressesAt(ctx, url, did);
  registryReadEnvelope e = newRegistryReadEnvelope(lc.client.request_id, "anonymous", "", url,
                                                   "list-did-addresses", {"did", did, ""});
  if (!list) {
    withError(&e, list.error());
  } else {
    e.addresses = *list;
  }
  printRegistryRead(app, e);
  return {};
}

base::Result<void> runIDNamespace(App& app, const std::vector<std::string>& args) {
  if (args.size() != 1) return base::Fail(UsageErrorf("domain is required"));
  base::Context ctx = DeadlineContext(app, std::chrono::seconds(10));
  workspace::LookupClient lc = TRY(workspace::ResolveRegistryClientForLookup(""));
  std::string arg = base::Trimmed(args[0]);
  std::string url = TRY(lc.client.DiscoverRegistry(ctx, arg));
  lc.client.request_id = newRegistryReadRequestID();
  std::string domain = vrelconfig::NormalizeDomain(arg);
  readTarget target{"namespace", domain, domain};
  auto ns = lc.client.GetNamespaceAt(ctx, url, arg);
  if (!ns) {
    registryReadEnvelope e = newRegistryReadEnvelope(lc.client.request_id, "anonymous", "", url,
                                                     "namespace-state", target);
    withError(&e, ns.error());
    printRegistryRead(app, e);
    return {};
  }
  if (app.json) {
    registryReadEnvelope e = newRegistryReadEnvelope(lc.client.request_id, "anonymous", "", url,
                                                     "namespace-state", target);
    e.ns = *ns;
    PrintJSON(app, toJSON(e));
    return {};
  }
  auto list = lc.client.ListNamespaceAddressesAt(ctx, url, arg);
  if (!list) {
    registryReadEnvelope e = newRegistryReadEnvelope(lc.client.request_id, "anonymous", "", url,
                                                     "list-addresses", target);
    withError(&e, list.error());
    printRegistryRead(app, e);
    return {};
  }
  std::string controller = base::Trimmed(ns->controller_did);
  std::string delivery = base::Trimmed(ns->default_delivery_origin);
  std::string s =
      LabelLine("Domain:", SafeTerminalLine(ns->domain)) + LabelLine("Registry:", url) +
      LabelLine("Controller:", controller.empty() ? "(none)" : SafeTerminalLine(controller)) +
      LabelLine("Verified:", SafeTerminalLine(ns->verification_status)) +
      LabelLine("Delivery:", delivery.empty() ? "(none)" : SafeTerminalLine(delivery));
  s += addressLines(*list, "\u2192");
  app.Out().Write(s);
  return {};
}

struct authorityFlag {
  std::string value = "anonymous";
};

base::Result<void> runIDNamespaceAddresses(App& app, const std::string& arg,
                                           const std::string& authority) {
  base::Context ctx = DeadlineContext(app, std::chrono::seconds(10));
  workspace::LookupClient lc = TRY(workspace::ResolveRegistryClientForLookup(""));
  lc.client.request_id = newRegistryReadRequestID();
  std::string domain = vrelconfig::NormalizeDomain(arg);
  if (domain.empty()) return base::Fail(UsageErrorf("domain is required"));
  std::string dir = TRY(vrelconfig::CurrentDir());
  readAuthority a = TRY(resolveRegistryReadAuthority(dir, domain, authority));
  std::string url = TRY(lc.client.DiscoverRegistry(ctx, domain));
  registryReadEnvelope e = newRegistryReadEnvelope(lc.client.request_id, a.mode, a.subject, url,
                                                   "list-addresses", {"namespace", domain, domain});
  auto list = lc.client.ListNamespaceAddressesAt(ctx, url, domain);
  if (!list) {
    withError(&e, list.error());
  } else {
    e.addresses = *list;
    e.ownership_proof = controllerMatchesRegistry(ctx, lc.client, url, domain, a);
  }
  printRegistryRead(app, e);
  return {};
}

base::Result<void> runIDNamespaceResolve(App& app, const std::string& arg,
                                         const std::string& authority) {
  base::Context ctx = DeadlineContext(app, std::chrono::seconds(10));
  auto parts = vrelconfig::CutIdentityAddress(arg);
  if (!parts.ok) return base::Fail(UsageErrorf("address must be <domain>/<name>"));
  std::string domain = vrelconfig::NormalizeDomain(parts.domain);
  std::string name = parts.name;
  workspace::LookupClient lc = TRY(workspace::ResolveRegistryClientForLookup(""));
  lc.client.request_id = newRegistryReadRequestID();
  std::string dir = TRY(vrelconfig::CurrentDir());
  readAuthority a = TRY(resolveRegistryReadAuthority(dir, domain, authority));
  std::string url = TRY(lc.client.DiscoverRegistry(ctx, domain));
  std::string ident = domain + "/" + name;
  registryReadEnvelope e = newRegistryReadEnvelope(lc.client.request_id, a.mode, a.subject, url,
                                                   "resolve-address", {"address", ident, ident});
  auto got = lc.client.GetNamespaceAddressAt(ctx, url, domain, name);
  if (!got) {
    withError(&e, got.error());
  } else {
    e.address = *got;
    e.ownership_proof = controllerMatchesRegistry(ctx, lc.client, url, domain, a);
  }
  printRegistryRead(app, e);
  return {};
}

}  // namespace

Command& IDNamespaceCommand(Command& root, App& app) {
  Command& id = IDCommand(root);
  Command& ns = id.GetOrAddCommand("namespace [domain]",
                                   "Protocol/admin namespace controller and address operations");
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
  cmd.run = [&app](Invocation& inv) { return runIDResolve(app, inv.args[0]); };
}

void AddIDAddressesCommand(Command& id, App& app) {
  auto& cmd = id.AddCommand("addresses <did_vrel>", "List registry addresses for a did:vrel");
  cmd.args = ExactArgs(1);
  cmd.run = [&app](Invocation& inv) { return runIDAddresses(app, inv.args[0]); };
}

void AddIDNamespaceReadCommands(Command& ns, App& app) {
  const char* help = "Authority mode: anonymous, did, or namespace-controller";
  auto* af = ns.Make<authorityFlag>();
  auto& list = ns.AddCommand("addresses <domain>", "List registry namespace addresses");
  list.args = ExactArgs(1);
  list.Flags().String("authority", &af->value, help).default_text = "anonymous";
  list.run = [&app, af](Invocation& inv) {
    return runIDNamespaceAddresses(app, inv.args[0], af->value);
  };
  auto* rf = ns.Make<authorityFlag>();
  auto& resolve = ns.AddCommand("resolve <domain>/<name>", "Resolve a registry namespace address");
  resolve.args = ExactArgs(1);
  resolve.Flags().String("authority", &rf->value, help).default_text = "anonymous";
  resolve.run = [&app, rf](Invocation& inv) {
    return runIDNamespaceResolve(app, inv.args[0], rf->value);
  };
}

}  // namespace vrelcli
