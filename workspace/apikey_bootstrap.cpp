// API-key bootstrap: a fresh directory enrolled in a team with nothing but a team API key
// (POST /api/v1/workspaces/init). A global identity is registered at the registry first and its
// key is kept in a resume file until the run succeeds, so an interrupted run can be repeated.
#include "workspace/apikey_bootstrap.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <set>

#include "base/base64.h"
#include "base/cli_error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/client.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/layout.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/encoding/url.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/encoding/yaml_load.h"
#include "vrelid/http/http.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_types.h"
#include "workspace/init_connect.h"
#include "workspace/onboarding_state.h"
#include "workspace/onboarding_urls.h"

namespace workspace {

namespace fs = std::filesystem;

namespace {

// Applied to the trimmed api_key the server returns, not to the team key the caller supplies.
constexpr size_t kMaxAPIKeyBytes = 4096;
// Passed to the HTTP client as the size limit for the init reply: 4 MiB.
constexpr size_t kMaxInitReply = 4 * 1024 * 1024;

// A key pair with the two identifiers computed from its public key. Both can be recomputed from
// the key alone, which is how a resumed run checks what it stored.
struct material {
  std::string public_key;
  std::string private_key;
  std::string did_key;
  std::string did_vrel;
};

material materialOf(const vrelid::Keypair& kp) {
  return {kp.public_key, kp.private_key, vrelid::ComputeDIDKey(kp.public_key),
          vrelid::ComputeStableID(kp.public_key)};
}

// Content of the resume file: the identity with its private key, and the settings of the run that
// created it. On resume the settings are compared with those of the new run, except created_at,
// which is only informative.
struct partialInit {
  int version = 1;
  std::string did_key, stable_id, signing_key_b64, name, telvo_url, registry_url;
  std::string role_name, human_name, agent_type, api_key_fingerprint, created_at;
};

std::string partialPath(const std::string& dir) { return vrelconfig::PartialInitFile(dir); }

std::string yamlQuote(const std::string& s) {
  return nlohmann::json(s).dump();  // a JSON string is a valid double-quoted YAML scalar
}

base::Result<void> savePartial(const std::string& dir, const partialInit& p) {
  std::string out = "version: 1\n";
  // Only the three optional fields are left out when empty. loadPartial reads an absent key as "",
  // so leaving them out does not change the later comparison.
  auto put = [&](const char* key, const std::string& v, bool omit_empty) {
    if (omit_empty && v.empty()) return;
    out += fmt::format("{}: {}\n", key, yamlQuote(v));
  };
  put("did_key", p.did_key, false);
  put("stable_id", p.stable_id, false);
  put("signing_key_b64", p.signing_key_b64, false);
  put("name", p.name, false);
  put("telvo_url", p.telvo_url, false);
  put("registry_url", p.registry_url, false);
  put("role_name", p.role_name, true);
  put("human_name", p.human_name, true);
  put("agent_type", p.agent_type, true);
  put("api_key_fingerprint", p.api_key_fingerprint, false);
  put("created_at", p.created_at, false);
  // The file holds the private signing key, hence owner-only access.
  return vrelid::atomicWriteFileMode(partialPath(dir), out, 0600);
}

// Only a missing file gives nullopt, which the caller takes as leave to generate a new key and
// write the file. An unreadable or malformed file is an error instead, so that the key in it is
// not replaced by a new one.
base::Result<std::optional<partialInit>> loadPartial(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (vrelconfig::IsNotExist(text.error())) return std::optional<partialInit>();
    return base::Fail(text.error());
  }
  auto parsed = vrelid::LoadYAML(*text);
  if (!parsed) {
    return base::Fail(
        fmt::format("read partial API-key init state {}: {}", path, parsed.error().Message()));
  }
  partialInit p;
  try {
    YAML::Node n = *parsed;
    // Thrown so that a scalar or a list at the top level ends in the same error message as the
    // conversion failures below.
    if (!n.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "not a mapping");
    // A missing or non-scalar value becomes "" and is not reported here. The later checks catch
    // it: an empty did_key, for example, cannot match the one computed from the signing key.
    auto str = [&](const char* key) {
      return n[key] && n[key].IsScalar() ? n[key].as<std::string>() : std::string();
    };
    // A file without a version gets 0 and is refused by the version check below; a version that is
    // not a number throws and is reported by the catch.
    p.version = n["version"] ? n["version"].as<int>() : 0;
    p.did_key = str("did_key");
    p.stable_id = str("stable_id");
    p.signing_key_b64 = str("signing_key_b64");
    p.name = str("name");
    p.telvo_url = str("telvo_url");
    p.registry_url = str("registry_url");
    p.role_name = str("role_name");
    p.human_name = str("human_name");
    p.agent_type = str("agent_type");
    p.api_key_fingerprint = str("api_key_fingerprint");
    p.created_at = str("created_at");
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("read partial API-key init state {}: {}", path, e.what()));
  }
  if (p.version != 1) {
    return base::Fail(base::UsageErrorf(
        "partial API-key init state at {} has unsupported version {}; retry with a matching vrel "
        "version or remove the file explicitly",
        path, p.version));
  }
  return std::optional<partialInit>(p);
}

// Lets a resumed run recognise the same team key without the key being written to disk. The key is
// trimmed first, so a trailing newline does not make it look like another key.
std::string apiKeyFingerprint(std::string_view key) {
  return base::HexEncode(vrelid::Sha256(base::TrimSpace(key)));
}

}  // namespace

base::Result<std::string> NormalizeBootstrapServerURL(std::string_view url) {
  // Parsed only to insist on a scheme and a host; the result comes from normalising the original
  // text. A bare path such as "/api" has neither and is refused.
  vrelid::URL u = TRY(vrelid::ParseURL(base::Trimmed(url)));
  if (u.scheme.empty() || u.host.empty())
    return base::Fail("server_url must include scheme and host");
  return NormalizeTelvoBaseURL(base::Trimmed(url));
}

// Reduces a service URL to the base to which "/api/v1/..." can be appended. If the normalised URL
// has the path "/team/api/", the slash goes first, then "/api", which leaves "/team"; a path of
// just "/api" leaves the origin alone.
base::Result<std::string> NormalizeAPIKeyBootstrapBaseURL(std::string_view url) {
  std::string n = TRY(NormalizeTelvoBaseURL(url));
  size_t scheme = n.find("://");
  // The search starts after "://" so that its slashes are not taken for the start of the path. For
  // an https URL, "://" is at 5 and the search begins at 8.
  size_t slash = scheme == std::string::npos ? std::string::npos : n.find('/', scheme + 3);
  std::string origin = slash == std::string::npos ? n : n.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : n.substr(slash);
  if (!path.empty() && path.back() == '/') path.pop_back();
  // The suffix includes its slash, so only a whole last segment is cut: "/v2/api" becomes "/v2",
  // while "/myapi" stays as it is.
  if (path.size() > 3 && path.ends_with("/api")) path.resize(path.size() - 4);
  std::string out = origin + path;
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

namespace {

// Builds both the record to save and the record to compare a stored one with, so both sides are
// trimmed alike. The caller passes telvo_url already normalised. For a comparison the material may
// be empty, since the identity fields are not compared.
partialInit newPartial(const material& m, std::string_view name, std::string_view telvo_url,
                       std::string_view registry_url, const APIKeyBootstrapOptions& o) {
  partialInit p;
  p.did_key = m.did_key;
  p.stable_id = m.did_vrel;
  p.signing_key_b64 = base::Base64Encode(m.private_key);
  p.name = base::Trimmed(name);
  p.telvo_url = std::string(telvo_url);
  p.registry_url = base::Trimmed(registry_url);
  p.role_name = base::Trimmed(o.role);
  p.human_name = base::Trimmed(o.human_name);
  p.agent_type = base::Trimmed(o.agent_type);
  p.api_key_fingerprint = apiKeyFingerprint(o.api_key);
  p.created_at = base::FormatRFC3339(base::SystemNow());
  return p;
}

// A stored key belongs to the name, server, registry and team key it was made for, so a run with
// other settings must not pick it up. All differences are collected first, so the user sees them
// in one message.
base::Result<void> validatePartialContext(const std::string& path, const partialInit& stored,
                                          const partialInit& fresh) {
  std::vector<std::string> diffs;
  auto cmp = [&](const char* key, const std::string& a, const std::string& b) {
    if (a != b) diffs.push_back(fmt::format("{} {} != {}", key, base::Quote(a), base::Quote(b)));
  };
  cmp("name", stored.name, fresh.name);
  cmp("telvo_url", stored.telvo_url, fresh.telvo_url);
  cmp("registry_url", stored.registry_url, fresh.registry_url);
  cmp("role_name", stored.role_name, fresh.role_name);
  cmp("human_name", stored.human_name, fresh.human_name);
  cmp("agent_type", stored.agent_type, fresh.agent_type);
  // Reported without the values, unlike the other fields.
  if (stored.api_key_fingerprint != fresh.api_key_fingerprint) {
    diffs.push_back("api_key_fingerprint differs");
  }
  if (diffs.empty()) return {};
  return base::Fail(base::UsageErrorf(
      "partial API-key init state at {} was created for a different bootstrap context ({}); retry "
      "the original command or remove the file explicitly",
      path, base::Join(diffs, "; ")));
}

// Rebuilds the identity from the stored private key and accepts it only if the stored identifiers
// agree. A damaged or edited file therefore fails here, before anything is sent to the registry or
// the server.
base::Result<material> materialFromPartial(const std::string& path, const partialInit& p) {
  auto key = base::Base64Decode(base::Trimmed(p.signing_key_b64));
  if (!key) {
    return base::Fail(base::Errorf("decode signing key from partial API-key init state {}: {}",
                                   path, key.error()));
  }
  // The size must be settled before the split below, which takes bytes 32 to 63 of the private key
  // as the public key.
  if (key->size() != 64) {
    return base::Fail(fmt::format("partial API-key init state {} has invalid signing key size {}",
                                  path, key->size()));
  }
  vrelid::Keypair kp{key->substr(32), *key};
  material m = materialOf(kp);
  if (m.did_key != base::Trimmed(p.did_key)) {
    return base::Fail(
        fmt::format("partial API-key init state {} did_key does not match signing key", path));
  }
  if (m.did_vrel != base::Trimmed(p.stable_id)) {
    return base::Fail(
        fmt::format("partial API-key init state {} stable_id does not match signing key", path));
  }
  return m;
}

// The reply as received. Fields the server omits or sends as null stay empty; validateReply and
// RunAPIKeyBootstrapInit decide which of them are required.
struct initReply {
  std::string server_url, team_cert, alias, team_id, workspace_id, did, stable_id;
  std::string identity_scope, lifetime, custody, api_key;
};

base::Result<initReply> postWorkspaceInit(const base::Context& parent, std::string_view service_url,
                                          std::string_view api_key,
                                          const nlohmann::ordered_json& body) {
  // The 30 seconds cover this request only, and a cancelled parent still ends it earlier.
  base::Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  std::string url = base::Trimmed(service_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  vrelid::HTTPRequest req;
  req.method = "POST";
  req.url = url + "/api/v1/workspaces/init";
  req.body = body.dump();
  req.headers.Add("Authorization", "Bearer " + base::Trimmed(api_key));
  req.headers.Add("Content-Type", "application/json");
  vrelid::HTTPResponse resp = TRY(vrelid::HTTPClient::API().Do(ctx, req, kMaxInitReply));
  if (resp.status < 200 || resp.status > 299) {
    // Only the first 4096 bytes of an error body can end up in the message.
    std::string text = base::Trimmed(resp.body.substr(0, 4096));
    if (resp.status == 401) {
      return base::Fail(text.empty()
                            ? std::string("workspace init rejected the API key (401)")
                            : fmt::format("workspace init rejected the API key (401): {}", text));
    }
    if (resp.status == 404) {
      return base::Fail("workspace init target was not found or the team was deleted (404)");
    }
    return base::Fail(
        fmt::format("POST /api/v1/workspaces/init returned {}: {}", resp.status, text));
  }
  // A parse failure is turned into a discarded value, so that invalid JSON and a valid non-object
  // such as a list take the same error path.
  nlohmann::json doc =
      vrelid::wire::Parse(resp.body).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Fail("decode workspace init response: invalid JSON object");
  }
  initReply r;
  std::pair<const char*, std::string*> fields[] = {{"server_url", &r.server_url},
                                                   {"team_cert", &r.team_cert},
                                                   {"alias", &r.alias},
                                                   {"team_id", &r.team_id},
                                                   {"workspace_id", &r.workspace_id},
                                                   {"did", &r.did},
                                                   {"stable_id", &r.stable_id},
                                                   {"identity_scope", &r.identity_scope},
                                                   {"lifetime", &r.lifetime},
                                                   {"custody", &r.custody},
                                                   {"api_key", &r.api_key}};
  // A field of another type is an error rather than being treated as absent: "alias": 5 fails,
  // "alias": null leaves the alias empty. Unknown fields are ignored.
  for (auto& [key, dst] : fields) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return base::Fail(fmt::format("decode workspace init response: {} is not a string", key));
    }
    *dst = it->get<std::string>();
  }
  return r;
}

// What the caller needs from a checked reply. stable_id is filled only when global is true.
struct validated {
  bool global = false;
  std::string server_url;
  std::string stable_id;
};

// Checks the reply against the certificate, the key generated here and the scope that was asked
// for. It writes nothing to disk, so a refusal needs no rollback. An empty api_key passes; the
// caller tests for that afterwards.
base::Result<validated> validateReply(const initReply& r, vrelid::TeamCertificate* cert,
                                      const std::string& did_key, bool requested_global) {
  validated v;
  auto server = NormalizeBootstrapServerURL(r.server_url);
  if (!server) {
    return base::Fail(
        base::Errorf("invalid server_url in workspace init response: {}", server.error()));
  }
  v.server_url = *server;
  if (base::IsBlank(cert->team_did_key)) {
    return base::Fail("workspace init team cert is missing team_did_key");
  }
  auto team_pub = vrelid::ExtractPublicKey(base::Trimmed(cert->team_did_key));
  if (!team_pub) {
    return base::Fail(base::Errorf("workspace init team cert has invalid team_did_key {}: {}",
                                   base::Quote(cert->team_did_key), team_pub.error()));
  }
  // Comes before the comparisons below, so the member, team and scope fields they read have been
  // covered by the signature check.
  if (auto ok = vrelid::VerifyTeamCertificate(cert, *team_pub); !ok) {
    return base::Fail(
        base::Errorf("workspace init team cert signature verification failed: {}", ok.error()));
  }
  std::string did = base::Trimmed(r.did);
  if (did.empty()) return base::Fail("workspace init response is missing did");
  // The did in the reply and the member key in the certificate must both be the key this machine
  // holds; otherwise it would store a certificate it cannot sign for.
  if (did != did_key) {
    return base::Fail(
        fmt::format("workspace init response did {} does not match generated did:key {}",
                    base::Quote(did), base::Quote(did_key)));
  }
  if (base::Trimmed(cert->member_did_key) != did_key) {
    return base::Fail(fmt::format(
        "workspace init team cert member_did_key {} does not match generated did:key {}",
        base::Quote(cert->member_did_key), base::Quote(did_key)));
  }
  std::string team_id = base::Trimmed(r.team_id);
  if (team_id.empty()) return base::Fail("workspace init response is missing team_id");
  if (team_id != base::Trimmed(cert->team_id)) {
    return base::Fail(
        fmt::format("workspace init response team_id {} does not match team cert team {}",
                    base::Quote(team_id), base::Quote(cert->team_id)));
  }
  std::string custody = base::Trimmed(r.custody);
  if (custody.empty()) return base::Fail("workspace init response is missing custody");
  // The private key was generated here and is not part of the request, so no other custody fits.
  if (custody != "self") {
    return base::Fail(fmt::format("workspace init response custody {} is not self-custodial",
                                  base::Quote(custody)));
  }
  if (base::Trimmed(r.api_key).size() > kMaxAPIKeyBytes) {
    return base::Fail(
        fmt::format("workspace init response api_key exceeds {} bytes", kMaxAPIKeyBytes));
  }
  std::string raw;
  // The first non-blank value decides: the reply's identity_scope, then its lifetime, then the
  // same two from the certificate. If all four are blank the scope is "local", so a global request
  // then fails the comparison with the requested scope.
  for (const std::string* s : std::initializer_list<const std::string*>{
           &r.identity_scope, &r.lifetime, &cert->identity_scope, &cert->lifetime}) {
    if (!base::IsBlank(*s)) {
      raw = *s;
      break;
    }
  }
  std::string scope = raw.empty() ? "local" : vrelid::NormalizeIdentityScope(raw);
  if (scope != "global" && scope != "local") {
    std::string shown = !r.identity_scope.empty() ? r.identity_scope : r.lifetime;
    return base::Fail(fmt::format("workspace init response has unsupported identity_scope {}",
                                  base::Quote(shown)));
  }
  std::string requested = requested_global ? "global" : "local";
  if (scope != requested) {
    return base::Fail(fmt::format(
        "workspace init response identity_scope {} does not match requested identity_scope {}",
        base::Quote(scope), base::Quote(requested)));
  }
  std::string stable = base::Trimmed(r.stable_id);
  // A local identity must carry no stable_id, member_did_vrel or member_address. Such a field
  // means that the reply contradicts its own scope, so it is refused rather than dropped.
  if (scope == "local") {
    if (!stable.empty()) {
      return base::Fail(fmt::format(
          "local workspace init response unexpectedly returned stable_id {}", base::Quote(stable)));
    }
    if (!base::IsBlank(cert->member_did_vrel) || !base::IsBlank(cert->member_address)) {
      return base::Fail(
          "local workspace init response unexpectedly contains global identity fields");
    }
    return v;
  }
  if (stable.empty())
    return base::Fail("global identity workspace init response is missing stable_id");
  if (base::IsBlank(cert->member_did_vrel)) {
    return base::Fail("global identity workspace init response is missing member_did_vrel");
  }
  if (base::IsBlank(cert->member_address)) {
    return base::Fail("global identity workspace init response is missing member_address");
  }
  // This shows only that reply and certificate agree with each other. The caller also compares the
  // value with the stable ID computed from its own key.
  if (stable != base::Trimmed(cert->member_did_vrel)) {
    return base::Fail(fmt::format(
        "workspace init response stable_id {} does not match team cert member_did_vrel {}",
        base::Quote(stable), base::Quote(cert->member_did_vrel)));
  }
  v.global = true;
  v.stable_id = stable;
  return v;
}

// Every path under .vrel (itself included), or nullopt when .vrel does not exist.
base::Result<std::optional<std::set<std::string>>> snapshotVrelTree(const std::string& dir) {
  fs::path root = vrelconfig::WorktreeStateDir(dir);
  std::error_code ec;
  // The two outcomes matter to the rollback: nullopt lets it remove the directory itself, while a
  // set makes it keep every path listed.
  if (!fs::exists(root, ec)) {
    if (ec) return base::Fail(fmt::format("stat {}: {}", root.string(), ec.message()));
    return std::optional<std::set<std::string>>();
  }
  std::set<std::string> paths{root.string()};
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    paths.insert(it->path().string());
  }
  // A walk that stopped early must not pass as a snapshot: paths missing from it would look new to
  // the rollback and be deleted.
  if (ec) return base::Fail(fmt::format("walk {}: {}", root.string(), ec.message()));
  return std::optional<std::set<std::string>>(paths);
}

// Does nothing if the directory holds anything, and ignores errors, as an empty directory left
// behind does no harm.
void pruneEmptyVrelDir(const std::string& dir) {
  std::error_code ec;
  fs::path root = vrelconfig::WorktreeStateDir(dir);
  if (fs::is_directory(root, ec) && fs::is_empty(root, ec)) fs::remove(root, ec);
}

// Removes the paths under the state directory that the snapshot does not list. Only paths are
// compared, so a file that was already there is left with its present content.
void rollbackVrelTree(Report& report, const std::string& dir,
                      const std::optional<std::set<std::string>>& snapshot) {
  fs::path root = vrelconfig::WorktreeStateDir(dir);
  std::error_code ec;
  if (!fs::exists(root, ec)) return;
  std::vector<std::string> added;
  if (!snapshot) added.push_back(root.string());
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::end(it); it.increment(ec)) {
    std::string p = it->path().string();
    if (!snapshot || !snapshot->contains(p)) added.push_back(p);
  }
  // A parent path is a prefix of its children and sorts before them, so walking backwards deletes
  // children first: "d/keys/k" goes before "d/keys", and that before "d". fs::remove takes only
  // empty directories, so the order is essential.
  std::sort(added.begin(), added.end());
  for (auto it = added.rbegin(); it != added.rend(); ++it) {
    std::error_code rm;
    fs::remove(*it, rm);
    // A failure is only a warning and the loop goes on, so one stubborn file does not stop the
    // rest from being removed and the caller can still report the original error.
    if (rm && rm != std::errc::no_such_file_or_directory) {
      report.Warn(fmt::format("Warning: rollback could not remove {}: {}", *it, rm.message()));
    }
  }
  if (!snapshot) pruneEmptyVrelDir(dir);
}

}  // namespace

// Runs in a fixed order: check the target, settle the key (saved and registered first if global),
// enrol at the server, check the reply, write local state, connect. Up to the local writes a
// failure needs no rollback. A global run that fails can be repeated with the same key from the
// resume file; a local run generates a new key each time.
base::Result<ConnectOutput> RunAPIKeyBootstrapInit(const base::Context& parent,
                                                   const APIKeyBootstrapOptions& o,
                                                   Report& report) {
  std::string dir = base::Trimmed(o.working_dir);
  if (dir.empty()) return base::Fail("working directory is required");
  if (base::IsBlank(o.api_key)) {
    return base::Fail(base::UsageErrorf("TELVO_API_KEY is required for API key bootstrap"));
  }
  std::string service = base::IsBlank(o.service_url) ? std::string(vrelid::kDefaultHostedURL)
                                                     : base::Trimmed(o.service_url);
  // Done before a key is generated or a request sent, so a refused directory leaves nothing behind
  // at the registry or the server.
  TRY(EnsureConnectTargetClean(dir));
  std::string name = base::Trimmed(o.name);
  if (o.global && name.empty()) {
    return base::Fail(base::UsageErrorf("--name is required for global API-key bootstrap"));
  }
  // Set only for a global run; the code that dereferences it below is in the global branch.
  std::optional<vrelid::RegistryClient> registry;
  if (o.global) {
    registry = TRY(clientsetup::NewConfiguredRegistryClient());
    if (!base::IsBlank(o.registry_url)) {
      if (auto r = registry->SetFallbackRegistryURL(base::Trimmed(o.registry_url)); !r) {
        return base::Fail(base::Errorf("invalid identity registry URL: {}", r.error()));
      }
    }
  }
  std::string path = partialPath(dir);
  material m;
  if (!o.global) {
    std::error_code ec;
    // A local run would not use the stored global key, so it stops rather than leave that key
    // behind unnoticed. A dangling link counts as present too.
    if (fs::exists(fs::symlink_status(path, ec))) {
      return base::Fail(base::UsageErrorf(
          "found partial global API-key init state at {}; retry the global init or remove the "
          "file explicitly",
          path));
    }
    m = materialOf(TRY(vrelid::GenerateKeypair()));
  } else {
    // Stored and compared in normalised form, so repeating the command with or without a trailing
    // /api on the URL still matches the resume file.
    std::string telvo_url = TRY(NormalizeAPIKeyBootstrapBaseURL(service));
    std::string registry_url = base::Trimmed(registry->defaultRegistryURL());
    auto stored = TRY(loadPartial(path));
    if (stored) {
      partialInit fresh = newPartial({}, name, telvo_url, registry_url, o);
      TRY(validatePartialContext(path, *stored, fresh));
      m = TRY(materialFromPartial(path, *stored));
    } else {
      m = materialOf(TRY(vrelid::GenerateKeypair()));
      // The key must be on disk before it is registered. If the run ended between the two steps in
      // the other order, the registry would hold an identity whose private key is lost.
      if (auto r = savePartial(dir, newPartial(m, name, telvo_url, registry_url, o)); !r) {
        return base::Fail(base::Errorf("write partial API-key init state: {}", r.error()));
      }
    }
    auto ctx = parent.WithTimeout(std::chrono::seconds(30));
    auto reg = registry->RegisterIdentity(ctx, registry->defaultRegistryURL(), m.did_key,
                                          m.did_vrel, m.private_key);
    if (!reg) {
      const auto* already = reg.error().As<vrelid::AlreadyRegisteredError>();
      // An earlier run may have registered this identity and then failed. If the registry already
      // holds this same did:key, that counts as success; any other error, or another key, ends the
      // run.
      if (already == nullptr || base::Trimmed(already->existing_did_key) != m.did_key) {
        return base::Fail(base::Errorf(
            "failed to register did:vrel at vrelid before workspace init: {}", reg.error()));
      }
    }
  }

  nlohmann::ordered_json body;
  body["did"] = m.did_key;
  body["public_key"] = base::Base64Encode(m.public_key);
  if (!name.empty()) body["name"] = name;
  // The alias is sent only for a local identity; a global one is known by its name, which was
  // required above.
  if (!o.global && !base::IsBlank(o.alias)) body["alias"] = base::Trimmed(o.alias);
  body["custody"] = "self";
  if (!base::IsBlank(o.role)) body["role_name"] = base::Trimmed(o.role);
  if (!base::IsBlank(o.human_name)) body["human_name"] = base::Trimmed(o.human_name);
  if (!base::IsBlank(o.agent_type)) body["agent_type"] = base::Trimmed(o.agent_type);
  body["identity_scope"] = o.global ? "global" : "local";
  if (!base::IsBlank(o.inbound_mode)) body["inbound_mode"] = base::Trimmed(o.inbound_mode);
  // The enrolment route lives under /api of the service's base: a --url that already ends in
  // /api (as the other modes accept it) must not double it.
  std::string enrol_base = TRY(NormalizeAPIKeyBootstrapBaseURL(service));
  initReply reply = TRY(postWorkspaceInit(parent, enrol_base, o.api_key, body));

  // validateReply would refuse this mismatch too, but the resume file has to go first, or every
  // rerun would load the same key and get the same answer. A blank did is left to validateReply,
  // and the file then stays.
  if (o.global && !base::IsBlank(reply.did) && base::Trimmed(reply.did) != m.did_key) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      report.Warn(fmt::format("Warning: could not remove partial init state: {}", ec.message()));
    }
    pruneEmptyVrelDir(dir);
    return base::Fail(fmt::format(
        "global name {} is already registered with a different identity: the server returned did "
        "{} but this machine generated {}.\nTo use this name you need its original signing key "
        "(restore the original {} directory), or ask an operator to remove the server-side "
        "identity record, then rerun.\nNo signing key was written; stale partial-init state was "
        "cleaned up.",
        base::Quote(name), base::Trimmed(reply.did), m.did_key, vrelconfig::kStateDirName));
  }
  if (base::IsBlank(reply.team_cert))
    return base::Fail("workspace init response is missing team_cert");
  auto cert = vrelid::DecodeTeamCertificateHeader(base::Trimmed(reply.team_cert));
  if (!cert) return base::Fail(base::Errorf("decode workspace init team cert: {}", cert.error()));
  validated v = TRY(validateReply(reply, &*cert, m.did_key, o.global));
  if (v.global && v.stable_id != m.did_vrel) {
    return base::Fail(
        fmt::format("workspace init response stable_id {} does not match locally computed {}",
                    base::Quote(v.stable_id), base::Quote(m.did_vrel)));
  }
  // The connect step below uses this key, so its absence is caught before any local state is
  // written.
  if (base::IsBlank(reply.api_key)) return base::Fail("workspace init response is missing api_key");

  // Taken after the resume file was written, so a rollback does not count that file as new and the
  // key survives for the next attempt.
  auto snapshot = TRY(snapshotVrelTree(dir));
  // Run as a lambda so that TRY leaves only the lambda, and every failed write reaches the
  // rollback below instead of returning past it.
  auto persisted = [&]() -> base::Result<void> {
    TRY(PersistLocalSigningKeyAndCertificate(dir, m.private_key, &*cert));
    if (v.global) {
      vrelconfig::WorktreeIdentity id;
      id.did = m.did_key;
      id.stable_id = v.stable_id;
      id.address = base::Trimmed(cert->member_address);
      id.custody = "self";
      id.lifetime = "persistent";
      // The option as given, not the registry client's default; it is blank when no registry was
      // named.
      id.registry_url = base::Trimmed(o.registry_url);
      id.registry_status = "registered";
      id.created_at = base::FormatRFC3339(base::SystemNow());
      TRY(vrelconfig::SaveWorktreeIdentityTo(vrelconfig::IdentityFile(dir), id));
    }
    return {};
  }();
  if (!persisted) {
    rollbackVrelTree(report, dir, snapshot);
    return base::Fail(persisted.error());
  }
  // From here on the server's own URL and the API key it issued are used, not the service URL and
  // team key of the request. The values are positional, so they must stay in the order of the
  // struct's fields.
  CertificateConnectOptions connect{dir,
                                    v.server_url,
                                    base::Trimmed(o.role),
                                    base::Trimmed(o.human_name),
                                    base::Trimmed(o.agent_type),
                                    base::Trimmed(reply.api_key)};
  auto out = InitCertificateConnectWithOptions(parent, connect, report);
  if (!out) {
    rollbackVrelTree(report, dir, snapshot);
    return base::Fail(base::Errorf(
        "{}\n(local state from this attempt was rolled back; rerun the same command to resume)",
        out.error()));
  }
  // Removed only now, because until the connection succeeds the file is what lets a rerun continue
  // with the same identity.
  if (o.global) {
    std::error_code ec;
    fs::remove(path, ec);
    // The directory is connected by now: a resume file left behind is only a warning.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      report.Warn(fmt::format("Warning: could not remove partial API-key init state {}: {}", path,
                              ec.message()));
    }
  }
  return *out;
}

}  // namespace workspace
