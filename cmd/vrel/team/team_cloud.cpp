// Signed team requests for services and the hosted cloud: the import request (printed, never
// sent), the service registration and the cloud projection clean-up. The controller signature
// travels in the body; private keys never leave the machine.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/base_url.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/settings.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/team/commands.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/txt_resolver.h"
#include "workspace/onboarding_urls.h"
#include "workspace/team_admin.h"

namespace vrelcli {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Builds team requests, signs them with a controller key and either prints them or posts them to a
// service. The three verbs share one path: check the flags, load the key, sign the canonical form
// of a payload, then place the signature in a separate body that repeats the signed facts.
// Register and cleanup send that body through postSigned and build their output from the reply,
// while import stops at printing. Payload and body must change together, since the signature
// covers the payload and not the body.
constexpr auto kCloudLimit = std::chrono::seconds(30);
// The reply of a service or the cloud is small; anything larger is not read.
constexpr size_t kMaxCloudReplyBytes = 1 << 20;

// Gives missing and conflicting flags the same code, 2, across the three verbs.
base::Error usageErr(std::string msg) { return NewCLIError(2, std::move(msg)); }

// Pads the label to 13 columns so the values line up: "Status:" has 7 characters and gets 6
// spaces. A longer label would not be cut, but would push its value out of line.
std::string label(std::string_view l, std::string_view v) {
  return fmt::format("{:<13}{}\n", l, v);
}

// Call this once per run and reuse the result. The same text has to appear in the signed payload
// and in the body, and a second reading of the clock could differ. A value from the flag is
// trimmed but not parsed.
std::string settleTimestamp(std::string_view flag) {
  std::string t = base::Trimmed(flag);
  if (!t.empty()) return t;
  return base::FormatRFC3339(base::SystemNow());
}

// Keeps the exact signed text beside the signature, so the output can show what was signed without
// serializing the payload again.
struct signedRequest {
  std::string canonical;
  std::string signature;
  std::string controller_did;
};

// Expects a 64-byte Ed25519 key whose second half is the public key. Callers get the DID derived
// from that same key, so the controller they report is the one that signed.
base::Result<signedRequest> signPayload(std::string_view key, const json& payload) {
  signedRequest s;
  // The signature depends on the exact bytes, so the payload is brought to its canonical form
  // first and that string is both signed and kept.
  s.canonical = TRY(vrelid::CanonicalJSONValue(payload));
  std::string sig = TRY(vrelid::Ed25519Sign(key, s.canonical));
  // Raw base64 has no padding: a 64-byte signature becomes 86 characters instead of 88 ending in
  // two equals signs.
  s.signature = base::Base64Encode(sig, base::Base64::kStdRaw);
  // Bytes 32 to 63 are the public half; the private seed in the first 32 bytes does not enter the
  // DID.
  s.controller_did = vrelid::ComputeDIDKey(key.substr(32, 32));
  return s;
}

// Turns a blank option into JSON null, so the body says "not given" where an empty string would
// look like a value.
json nullableString(std::string_view s) {
  std::string t = base::Trimmed(s);
  if (t.empty()) return nullptr;
  return t;
}

// One JSON POST without authentication; a refusal's detail is shown as JSON text.
base::Result<json> postSigned(const base::Context& ctx, std::string_view url, const json& body,
                              std::string_view prefix) {
  vrelid::HTTPRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = vrelid::wire::Dump(body);
  vrelid::HTTPResponse resp = TRY(vrelid::HTTPClient::Default().Do(ctx, req, kMaxCloudReplyBytes));
  // The status is judged before the size of the reply, so a refusal is reported as such even when
  // its body was cut short.
  if (resp.status < 200 || resp.status > 299) {
    std::string detail;
    // The detail is optional: a body that is not JSON, is no object or has a null detail leaves it
    // empty, and the error then carries the HTTP status alone.
    if (auto parsed = vrelid::wire::Parse(resp.body); parsed && parsed->is_object() &&
                                                      parsed->contains("detail") &&
                                                      !(*parsed)["detail"].is_null()) {
      detail = base::Trimmed(vrelid::wire::Dump((*parsed)["detail"]));
    }
    if (detail.empty()) return base::Fail(fmt::format("{}: http {}", prefix, resp.status));
    return base::Fail(fmt::format("{}: http {}: {}", prefix, resp.status, detail));
  }
  // Half a JSON text must not be taken for an answer, so a successful status with a cut body still
  // fails.
  if (resp.body_truncated) return base::Fail(fmt::format("{}: reply too large", prefix));
  // An empty success reply becomes an empty object, which lets the callers apply their defaults
  // instead of failing to parse nothing.
  if (base::IsBlank(resp.body)) return json::object();
  return TRY(vrelid::wire::Parse(resp.body));
}

// Reads an optional text field, giving an empty string when the field is missing or of another
// type. The contains test must come first, because indexing a const JSON object with a missing key
// is undefined.
std::string str(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}
// Accepts a JSON boolean only: the number 1 and the string "true" both read as false.
bool flag(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}
// Missing or non-integer values count as 0; a float such as 3.0 is not an integer to the JSON
// library and gives 0 as well.
int64_t count(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number_integer()) return 0;
  return j[key].get<int64_t>();
}

// ---- import-request ----

struct importOptions {
  // Here team is the bare name and ns its domain; cloud_team_id is a separate identifier that goes
  // out as team_id.
  std::string team, ns, organization_id, cloud_team_id, timestamp;
  // Off by default, so a request asks for a dry run unless --apply is given.
  bool apply = false;
};

// Produces a signed request for someone else to send. The flags are checked before the key is
// loaded, so a mistake in them is reported without touching the key store.
base::Result<void> runTeamImportRequest(App& app, const importOptions& o) {
  // The name is lowercased and the domain normalized before they are used, because the same pair
  // selects the key and forms the signed team ID.
  std::string team = base::ToLowerASCII(base::TrimSpace(o.team));
  std::string domain = vrelconfig::NormalizeDomain(o.ns);
  std::string org = base::Trimmed(o.organization_id), cloud = base::Trimmed(o.cloud_team_id);
  if (team.empty()) return base::Fail(usageErr("--team is required"));
  if (domain.empty()) return base::Fail(usageErr("--namespace is required"));
  if (workspace::IsTelvoHostedNamespace(domain)) {
    return base::Fail(usageErr(
        fmt::format("namespace {} is hosted by {}; use the hosted dashboard flow instead of BYOT "
                    "import-request",
                    domain, kHostedDomain)));
  }
  // One flag stands for a new team and the other for an existing one, so both cannot hold; giving
  // neither passes this check.
  if (!org.empty() && !cloud.empty()) {
    return base::Fail(usageErr("--organization-id and --cloud-team-id are mutually exclusive"));
  }
  std::string timestamp = settleTimestamp(o.timestamp);
  std::string team_id = vrelid::BuildTeamID(domain, team);
  auto key = vrelconfig::LoadTeamKey(domain, team);
  if (!key) return base::Fail(workspace::TeamKeyLoadError(team_id, domain, key.error()));
  bool dry_run = !o.apply;
  // In the signed payload an option that was not given is an empty string, while the body below
  // carries null for it. With organization acme and no cloud team, the payload has team_id "" and
  // the body has team_id null.
  json payload{{"operation", "byoidt_import"}, {"vrelid_team_id", team_id},
               {"organization_id", org},       {"team_id", cloud},
               {"dry_run", dry_run},           {"timestamp", timestamp}};
  signedRequest s = TRY(signPayload(*key, payload));
  json body{{"vrelid_team_id", team_id},        {"organization_id", nullableString(org)},
            {"team_id", nullableString(cloud)}, {"dry_run", dry_run},
            {"timestamp", timestamp},           {"controller_signature", s.signature}};
  // The body is dumped and parsed again to carry it into the ordered JSON type; its own keys keep
  // the sorted order they had, and only the outer fields follow the order written here.
  ojson out{{"status", "signed"},
            {"vrelid_team_id", team_id},
            {"dry_run", dry_run},
            {"timestamp", timestamp},
            {"controller_did", s.controller_did},
            {"controller_signature", s.signature},
            {"canonical_payload", s.canonical},
            {"request_body", ojson::parse(body.dump())}};
  // The text output shows the body in canonical form, so a failure to encode it ends the command
  // before anything is printed.
  std::string body_text = TRY(vrelid::CanonicalJSONValue(body));
  PrintOutput(app, out, [&] {
    return label("Status:", "signed") + label("Team:", team_id) +
           label("Mode:", dry_run ? "dry-run" : "apply") + label("Timestamp:", timestamp) +
           label("Controller:", s.controller_did) + label("Signature:", s.signature) +
           "Request body:\n" + body_text + "\n";
  });
  return {};
}

// ---- register ----

struct registerOptions {
  // Here team is a full canonical ID, unlike the bare name that the import and cleanup verbs take.
  std::string team, service, registry, timestamp;
  // The default is the reverse of the other two verbs: register acts unless --dry-run is given.
  bool dry_run = false;
};

// base is the service URL that gets signed, endpoint is where the request is posted, and registry
// is the discovered registry, empty when none was found.
struct registrationTarget {
  std::string base;
  std::string endpoint;
  std::string registry;
};

// Works out the target in three ways: an endpoint that the service advertises is taken as it is;
// discovery without one supplies the base for a standard path; failed discovery falls back to the
// cleaned --service value. A discovery error is therefore not fatal by itself.
base::Result<registrationTarget> resolveTeamRegistrationEndpoint(std::string_view service) {
  auto discovered = workspace::DiscoverOnboardingServiceURLs(service);
  registrationTarget t;
  if (discovered && !base::IsBlank(discovered->team_registration)) {
    // The endpoint may live elsewhere than the base, so the two are kept apart; the base prefers
    // the onboarding URL, then the service URL, then what the user typed.
    t.base = base::Trimmed(discovered->onboarding);
    if (t.base.empty()) t.base = base::Trimmed(discovered->service);
    if (t.base.empty()) t.base = TRY(clientsetup::CleanBaseURL(service));
    t.endpoint = base::Trimmed(discovered->team_registration);
    t.registry = base::Trimmed(discovered->registry);
    return t;
  }
  // Cleaning comes before the split below because both branches may need it, and an unusable
  // --service value fails here even when discovery succeeded.
  std::string cleaned = TRY(clientsetup::CleanBaseURL(service));
  if (discovered) {
    workspace::ServiceURLs urls = TRY(workspace::NormalizeOnboardingServiceURLs(*discovered));
    t.base = !urls.onboarding.empty() ? urls.onboarding
             : !urls.service.empty()  ? urls.service
                                      : cleaned;
    t.registry = urls.registry;
  } else {
    t.base = cleaned;
  }
  // Trailing slashes go from a copy, since t.base itself is signed and shown later. They must go
  // before the suffix test, or a base ending in /api/ would not be recognized.
  std::string base = t.base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A base that already ends in /api gets only the /v1 path, which avoids /api/api; other bases
  // get the full /api/v1 path.
  t.endpoint = base + (base.ends_with("/api") ? "/v1/teams/service-register"
                                              : "/api/v1/teams/service-register");
  return t;
}

// Proves that the local key controls the team before it signs: the target is resolved, the key
// loaded, the registry asked for the team's key, and only a match leads to the signed POST.
base::Result<void> runTeamRegister(App& app, const registerOptions& o) {
  // One time limit is shared by the registry lookup and the POST, so a slow registry leaves less
  // time for the service.
  base::Context ctx = app.Ctx().WithTimeout(kCloudLimit);
  std::string team_id = base::Trimmed(o.team);
  if (team_id.empty()) return base::Fail(usageErr("--team is required"));
  auto parts = vrelid::ParseTeamID(team_id);
  if (!parts)
    return base::Fail(base::Errorf("invalid --team {}: {}", base::Quote(team_id), parts.error()));
  std::string service = base::Trimmed(o.service);
  if (service.empty()) return base::Fail(usageErr("--service is required"));
  std::string timestamp = settleTimestamp(o.timestamp);
  registrationTarget target = TRY(resolveTeamRegistrationEndpoint(service));
  auto key = vrelconfig::LoadTeamKey(parts->domain, parts->name);
  if (!key) return base::Fail(workspace::TeamKeyLoadError(team_id, parts->domain, key.error()));

  // The local key must be the one the registry pins the team to before anything is sent.
  vrelid::RegistryClient client = TRY(NewConfiguredRegistryClient());
  // The flag wins over the registry found by discovery; when both are blank the client keeps its
  // configured setting.
  std::string registry = base::Trimmed(o.registry);
  if (registry.empty()) registry = target.registry;
  if (!registry.empty()) {
    if (auto r = client.SetFallbackRegistryURL(registry); !r) {
      return base::Fail(base::Errorf("invalid --registry: {}", r.error()));
    }
  }
  std::string rebuilt = vrelid::BuildTeamID(parts->domain, parts->name);
  auto team = client.GetTeam(ctx, client.defaultRegistryURL(), parts->domain, parts->name);
  if (!team) return base::Fail(base::Errorf("load VRELID team {}: {}", rebuilt, team.error()));
  // A team record without a key cannot confirm anything, so it is an error of its own and not
  // reported as a mismatch.
  std::string pinned = base::Trimmed(team->team_did_key);
  if (pinned.empty())
    return base::Fail(fmt::format("VRELID team {} is missing team_did_key", rebuilt));
  std::string local = vrelid::ComputeDIDKey(std::string_view(*key).substr(32, 32));
  // Both sides are did:key strings, so equal text means the same public key. On a mismatch both
  // are shown to help find which key is stale.
  if (pinned != local) {
    return base::Fail(fmt::format(
        "local team controller key does not match VRELID team controller for {} (local={}, "
        "vrelid={})",
        rebuilt, local, pinned));
  }

  if (base::IsBlank(target.base)) return base::Fail(usageErr("service URL is required"));
  if (base::IsBlank(target.endpoint)) {
    return base::Fail(usageErr("service registration endpoint is required"));
  }
  // The service URL is part of the signed text, which ties the signature to this service as well
  // as to the team, mode and time.
  json payload{{"operation", "team_service_register"},
               {"vrelid_team_id", team_id},
               {"service_url", base::Trimmed(target.base)},
               {"dry_run", o.dry_run},
               {"timestamp", timestamp}};
  signedRequest s = TRY(signPayload(*key, payload));
  // Repeats the signed facts without the operation name, which appears in the payload alone; a new
  // signed field belongs in both places.
  json body{{"vrelid_team_id", team_id},
            {"service_url", base::Trimmed(target.base)},
            {"dry_run", o.dry_run},
            {"timestamp", timestamp},
            {"controller_signature", s.signature}};
  json reply = TRY(postSigned(ctx, base::Trimmed(target.endpoint), body, "service register"));
  // From here on the mode shown is what the service reports and not what the flag asked for.
  bool reply_dry = flag(reply, "dry_run");
  std::string status = base::Trimmed(str(reply, "status"));
  // A status word from the service is kept as it is; the default is chosen only when it sent none,
  // so an empty reply object yields "registered".
  if (status.empty()) status = reply_dry ? "dry-run" : "registered";
  std::string vrelid_team = base::Trimmed(str(reply, "vrelid_team_id"));
  if (vrelid_team.empty()) vrelid_team = team_id;
  ojson out{{"status", status},
            {"vrelid_team_id", vrelid_team},
            {"service_url", base::Trimmed(target.base)},
            {"dry_run", reply_dry},
            {"timestamp", timestamp},
            {"controller_did", s.controller_did},
            {"controller_signature", s.signature},
            {"canonical_payload", s.canonical}};
  std::string team_did = base::Trimmed(str(reply, "team_did_key"));
  std::string dashboard = base::Trimmed(str(reply, "dashboard_url"));
  if (!team_did.empty()) out["team_did_key"] = team_did;
  if (!dashboard.empty()) out["dashboard_url"] = dashboard;
  ojson steps = ojson::array();
  std::string steps_text;
  // The contains test also covers a reply that is not an object, for which it returns false, so an
  // odd but valid JSON answer simply has no steps.
  if (reply.contains("next_steps") && reply["next_steps"].is_array()) {
    for (const json& step : reply["next_steps"]) {
      ojson item;
      std::string l = base::Trimmed(str(step, "label"));
      std::string cmd = base::Trimmed(str(step, "command"));
      std::string desc = base::Trimmed(str(step, "description"));
      std::string cwd = base::Trimmed(str(step, "cwd"));
      bool required = flag(step, "required");
      if (!l.empty()) item["label"] = l;
      // The command is written even when blank, unlike the other fields, so JSON readers can rely
      // on the key being there.
      item["command"] = cmd;
      if (!desc.empty()) item["description"] = desc;
      if (required) item["required"] = true;
      if (!cwd.empty()) item["cwd"] = cwd;
      steps.push_back(std::move(item));
      // JSON and text are built in the same pass and keep the same order. A required step labelled
      // Init with command x reads "- Init (required): x"; without a label or the flag it reads "-
      // Run: x".
      steps_text +=
          fmt::format("- {}{}: {}\n", l.empty() ? "Run" : l, required ? " (required)" : "", cmd);
      if (!desc.empty()) steps_text += fmt::format("  {}\n", desc);
    }
  }
  if (!steps.empty()) out["next_steps"] = steps;
  PrintOutput(app, out, [&] {
    std::string text = label("Status:", status) + label("Team:", vrelid_team) +
                       label("Service:", base::Trimmed(target.base)) +
                       label("Mode:", reply_dry ? "dry-run" : "apply") +
                       label("Timestamp:", timestamp) + label("Controller:", s.controller_did);
    if (!team_did.empty()) text += label("Team DID:", team_did);
    if (!dashboard.empty()) text += label("Dashboard:", dashboard);
    if (!steps_text.empty()) text += "\nNext steps:\n" + steps_text;
    return text;
  });
  return {};
}

// ---- cleanup-cloud ----

struct cleanupOptions {
  // The two key fields are paths that replace the stored keys, and which of them is allowed
  // depends on namespace_controller.
  std::string team, ns, telvo_url, team_key, namespace_key, timestamp;
  bool namespace_controller = false;
  // As with import, nothing is asked for beyond a dry run until this is set.
  bool apply = false;
};

// Loads the namespace key from the given path or from the store, and returns it only if its DID
// equals the controller that DNS names for the domain. Both sources pass the same check.
base::Result<std::string> loadNamespaceCleanupKey(const base::Context& ctx, std::string_view domain,
                                                  std::string_view key_path) {
  std::string key;
  if (!base::IsBlank(key_path)) {
    key = TRY(vrelid::LoadSigningKey(base::Trimmed(key_path)));
  } else {
    key = TRY(vrelconfig::LoadControllerKey(domain));
  }
  // The key is compared by its public half, so the private part is not needed for the DNS check or
  // its error message.
  std::string local = vrelid::ComputeDIDKey(std::string_view(key).substr(32, 32));
  vrelid::NetTXTResolver resolver;
  auto authority = vrelid::lookupDomainAuthority(ctx, &resolver, domain, false);
  if (!authority) {
    return base::Fail(base::Errorf("verify DNS authority for {}: {}", domain, authority.error()));
  }
  if (base::Trimmed(authority->controller_did) != local) {
    return base::Fail(fmt::format(
        "local namespace controller key for {} does not match DNS controller (local={}, dns={})",
        domain, local, base::Trimmed(authority->controller_did)));
  }
  return key;
}

// Asks the cloud to delete its copy of a team, with either the team key or the namespace key as
// authority. That choice decides how the key is loaded and whether the signed request names a
// scope.
base::Result<void> runTeamCleanupCloud(App& app, const cleanupOptions& o) {
  base::Context ctx = app.Ctx().WithTimeout(kCloudLimit);
  std::string team = base::ToLowerASCII(base::TrimSpace(o.team));
  std::string domain = vrelconfig::NormalizeDomain(o.ns);
  if (team.empty()) return base::Fail(usageErr("--team is required"));
  if (domain.empty()) return base::Fail(usageErr("--namespace is required"));
  std::string timestamp = settleTimestamp(o.timestamp);
  // A namespace key without its switch would otherwise be ignored and the team key used, so the
  // pair is enforced before any key is read.
  if (!base::IsBlank(o.namespace_key) && !o.namespace_controller) {
    return base::Fail(usageErr("--namespace-key requires --namespace-controller"));
  }
  // The opposite case: a team key path has no use once the namespace key signs, and is refused
  // instead of dropped.
  if (!base::IsBlank(o.team_key) && o.namespace_controller) {
    return base::Fail(usageErr("--team-key cannot be combined with --namespace-controller"));
  }
  std::string team_id = vrelid::BuildTeamID(domain, team);
  std::string key;
  std::string scope = o.namespace_controller ? "namespace" : "team";
  if (o.namespace_controller) {
    auto k = loadNamespaceCleanupKey(ctx, domain, o.namespace_key);
    if (!k)
      return base::Fail(
          base::Errorf("load namespace controller key for {}: {}", domain, k.error()));
    key = *k;
  } else {
    // An explicit path replaces the stored key; failures from either source get the same team-key
    // error.
    auto k = base::IsBlank(o.team_key) ? vrelconfig::LoadTeamKey(domain, team)
                                       : vrelid::LoadSigningKey(base::Trimmed(o.team_key));
    if (!k) return base::Fail(workspace::TeamKeyLoadError(team_id, domain, k.error()));
    key = *k;
  }
  bool dry_run = !o.apply;
  json payload{{"operation", "byoidt_projection_delete"},
               {"vrelid_team_id", team_id},
               {"dry_run", dry_run},
               {"timestamp", timestamp}};
  // The scope is added for namespace authority alone, so a team-signed request has no such field
  // at all. The body repeats the condition below, and the two must stay in step or the signed text
  // and the request would disagree.
  if (scope == "namespace") payload["controller_scope"] = "namespace";
  signedRequest s = TRY(signPayload(key, payload));
  json body{{"vrelid_team_id", team_id},
            {"dry_run", dry_run},
            {"timestamp", timestamp},
            {"controller_signature", s.signature}};
  if (scope == "namespace") body["controller_scope"] = "namespace";
  std::string cloud = base::Trimmed(o.telvo_url);
  // Covers a --telvo-url given as blank; leaving the flag out already yields the default set at
  // registration.
  if (cloud.empty()) cloud = std::string(vrelid::kDefaultHostedURL);
  while (!cloud.empty() && cloud.back() == '/') cloud.pop_back();
  // The slashes are stripped first so that a URL ending in /api/ is seen as ending in /api, and
  // gets the path without a second /api.
  std::string url = cloud + (cloud.ends_with("/api") ? "/v1/teams/byoidt/projection-delete"
                                                     : "/api/v1/teams/byoidt/projection-delete");
  json reply = TRY(postSigned(ctx, url, body, "telvo"));
  // The reply decides between "dry-run" and "deleted"; the --apply flag has no say in the status
  // shown.
  bool reply_dry = flag(reply, "dry_run");
  ojson out{{"status", reply_dry ? "dry-run" : "deleted"},
            {"team_id", str(reply, "canonical_team_id")},
            {"dry_run", reply_dry},
            {"controller_did", s.controller_did},
            {"controller_scope", scope},
            {"cloud_url", cloud}};
  const char* counts[] = {"agents_deleted", "workspaces_deleted",
                          "cloud_workspace_metadata_deleted", "team_members_deleted",
                          "byot_authorizations_deleted"};
  // Counts that the reply leaves out appear as 0, so the JSON output has the same keys on every
  // successful run.
  for (const char* c : counts) out[c] = count(reply, c);
  out["team_deleted"] = flag(reply, "team_deleted");
  std::string audit = base::Trimmed(str(reply, "audit_id"));
  if (!audit.empty()) out["audit_id"] = audit;
  PrintOutput(app, out, [&] {
    std::string text =
        label("Status:", reply_dry ? "dry-run" : "deleted") +
        label("Team:", str(reply, "canonical_team_id")) + label("Authority:", scope) +
        label("Controller:", s.controller_did) + label("Telvo URL:", cloud) +
        label("Agents:", std::to_string(count(reply, "agents_deleted"))) +
        label("Workspaces:", std::to_string(count(reply, "workspaces_deleted"))) +
        label("Metadata:", std::to_string(count(reply, "cloud_workspace_metadata_deleted"))) +
        label("Members:", std::to_string(count(reply, "team_members_deleted")));
    // This row appears in the text only when something was deleted, whereas JSON carries the count
    // even at 0.
    if (count(reply, "byot_authorizations_deleted") > 0) {
      text += label("BYOT auths:", std::to_string(count(reply, "byot_authorizations_deleted")));
    }
    text += label("Team row:", flag(reply, "team_deleted") ? "true" : "false");
    if (!audit.empty()) text += label("Audit:", audit);
    return text;
  });
  return {};
}

}  // namespace

// Registers the three verbs with options from team.Make. Flags write through the pointers and the
// callbacks read them later, so the structs must outlive this call, as must app, which is captured
// by reference.
void AddIDTeamCloudCommands(Command& team, App& app) {
  auto* im = team.Make<importOptions>();
  auto& import = team.AddCommand(
      "import-request", "Protocol/admin: create a signed BYOT import request for telvo cloud");
  import.long_help =
      "Create a signed BYOT import request for telvo cloud.\n\nThis command signs the canonical "
      "import payload with your local BYOT team\ncontroller key. It prints the request body "
      "expected by\nPOST /api/v1/teams/byoidt/import. It never uploads or prints namespace or\n"
      "team controller private keys. The cloud import endpoint accepts the signed\ntimestamp for "
      "five minutes; regenerate the request body after it expires.";
  import.Flags().String("team", &im->team, "Team name");
  import.Flags().String("namespace", &im->ns, "Namespace domain");
  import.Flags().String("organization-id", &im->organization_id,
                        "TC organization id for a new imported team");
  import.Flags().String("cloud-team-id", &im->cloud_team_id, "Existing TC team id to sync");
  import.Flags().String("timestamp", &im->timestamp,
                        "RFC3339 timestamp to sign (defaults to now; accepted for five minutes by "
                        "cloud)");
  import.Flags().Bool("apply", &im->apply,
                      "Create an apply request instead of the default dry-run request");
  import.run = [&app, im ](Invocation&) { return runTeamImportRequest(app, *im);
};

auto* rg = team.Make<registerOptions>();
auto& reg = team.AddCommand(
    "register", "Protocol/admin: register or sync a customer-controlled team with a service");
reg.long_help =
    "Register or sync a customer-controlled VRELID team with an vrel-compatible service.\n\n"
    "This command is service-generic: it signs a registration request with the\nlocal team "
    "controller key and sends only public/signed team facts to the\nservice. It never uploads "
    "namespace or team controller private keys and does\nnot initialize any agent workspace. "
    "Services may return their own next steps,\nsuch as `vrel service init` or `vrel "
    "claim-human`.";
reg.Flags().String("team", &rg->team, "Canonical VRELID team id (<team>:<namespace>)");
reg.Flags().String("service", &rg->service, "Service URL to register with");
reg.Flags().String("registry", &rg->registry, "Registry origin override");
reg.Flags().String("timestamp", &rg->timestamp,
                   "RFC3339 timestamp to sign (defaults to now; accepted for five minutes by "
                   "service)");
reg.Flags().Bool("dry-run", &rg->dry_run,
                 "Preview registration without mutating the service projection");
reg.run = [&app, rg](Invocation&) { return runTeamRegister(app, *rg); };

auto* cc = team.Make<cleanupOptions>();
auto& cleanup = team.AddCommand(
    "cleanup-cloud",
    "Protocol/admin: delete telvo Cloud's BYOT projection after registry team deletion");
cleanup.long_help =
    "Delete telvo Cloud's imported BYOT team projection using customer-held controller "
    "authority.\n\nThis command does not mutate VRELID. In the normal path it signs the "
    "cleanup\nrequest with ~/.vrelid/team-keys/<namespace>/<team>.key so telvo Cloud can\n"
    "verify that the customer-controlled team controller authorized the projection\ndelete. If "
    "the team controller key has already been retired, use\n--namespace-controller to sign "
    "with the namespace controller key; telvo Cloud\nwill verify that key against the "
    "_vrelid.<domain> DNS TXT controller for the\nteam's domain, with VRELID registry lookup as "
    "a fallback when DNS is absent.";
cleanup.Flags().String("team", &cc->team, "Team name");
cleanup.Flags().String("namespace", &cc->ns, "Namespace domain");
// The default is stored before parsing, so a run without --telvo-url already has a usable URL.
cc->telvo_url = std::string(vrelid::kDefaultHostedURL);
cleanup.Flags().String("telvo-url", &cc->telvo_url, "telvo Cloud URL").default_text =
    std::string(vrelid::kDefaultHostedURL);
cleanup.Flags().String("team-key", &cc->team_key, "Team controller key path override");
cleanup.Flags().String("namespace-key", &cc->namespace_key,
                       "Namespace controller key path override for --namespace-controller");
cleanup.Flags().Bool(
    "namespace-controller", &cc->namespace_controller,
    "Authorize cleanup with the namespace controller key instead of the team controller key");
cleanup.Flags().String("timestamp", &cc->timestamp,
                       "RFC3339 timestamp to sign (defaults to now; accepted for five minutes by "
                       "cloud)");
cleanup.Flags().Bool("apply", &cc->apply, "Apply the cleanup instead of dry-run");
cleanup.run = [&app, cc](Invocation&) { return runTeamCleanupCloud(app, *cc); };
}  // namespace vrelcli

}  // namespace vrelcli
