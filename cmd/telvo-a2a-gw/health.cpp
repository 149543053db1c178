// /health: the build, the identity registry's compatibility, the hosted configuration's state,
// the gateway identity and the engine's own health, 200 only when all is in order.
#include "cmd/telvo-a2a-gw/health.h"

#include <fmt/format.h>

#include <charconv>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/telvo-a2a-gw/version.h"
#include "gateway/task_json.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http.h"

namespace gwprog {

using ojson = nlohmann::ordered_json;

namespace {

// Builds one JSON health answer from three sources: a live request to the identity registry, the
// loaded configuration, and the engine's own report. ServeHealthAsync filters the method and
// queues the work on a pool, because RuntimeHealth blocks while checkRegistryHealth waits for the
// registry. RuntimeHealth then settles one overall status through ordered checks in which a later
// one may override an earlier, and the HTTP code follows from that status. No result is kept
// between requests, so an accepted request with a registry URL causes a new probe.
std::optional<std::vector<int64_t>> parseDottedVersion(std::string_view text) {
  if (text.starts_with("v")) text.remove_prefix(1);
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  // Pre-release and build suffixes are cut before comparison, so "0.5.11-rc1" parses to 0, 5, 11
  // and counts as equal to "0.5.11".
  text = text.substr(0, text.find_first_of("-+"));
  std::vector<int64_t> out;
  for (const auto& piece : base::Split(text, ".")) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // The whole piece must be a number that fits: "1.x", "1.2a" or an overflowing part makes the
    // entire version unreadable rather than partly read.
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size() || n < 0) {
      return std::nullopt;
    }
    out.push_back(n);
  }
  return out;
}

// A missing key and a value that is not a string both give "", so a numeric version counts as not
// reported.
std::string stringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return base::Trimmed(it->get<std::string>());
}

std::string reasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return fmt::format("HTTP {}", code);
  }
}

// `reachable` means a 2xx answer, not merely a connection. `compatible` is set only after that
// check has passed, so it implies `reachable`.
struct RegistryHealth {
  std::string url;
  bool reachable = false, compatible = false;
  std::string status, version, error;
};

RegistryHealth checkRegistryHealth(std::string_view raw_url) {
  RegistryHealth h;
  std::string url = base::Trimmed(raw_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // A blank URL, or one made only of slashes, ends here without a network call.
  if (url.empty()) {
    h.status = "missing_registry_url";
    h.error = "registry_url is required for runtime health";
    return h;
  }
  h.url = url;
  vrelid::HTTPRequest req;
  req.url = url + "/health";
  // The probe runs on the background context, not the client's request, so this timeout is what
  // bounds how long it holds a pool thread.
  auto resp = vrelid::HTTPClient::Default()
                  .WithTimeout(std::chrono::seconds(3))
                  .Do(base::Context::Background(), req, 1 << 20);
  if (!resp) {
    h.status = "unreachable";
    h.error = resp.error().Message();
    return h;
  }
  h.reachable = resp->status >= 200 && resp->status <= 299;
  h.status = reasonPhrase(resp->status);
  // The body is read for error answers too, so a failing registry can still show its version and
  // its own status word. A body that is not a JSON object is ignored, which later counts as a
  // missing version if the answer was 2xx.
  if (!resp->body.empty()) {
    if (auto j = vrelid::wire::Parse(resp->body); j && j->is_object()) {
      h.version = stringField(*j, "version");
      if (h.version.empty()) h.version = stringField(*j, "service_version");
      if (std::string s = stringField(*j, "status"); !s.empty()) h.status = s;
    }
  }
  if (!h.reachable) {
    h.error = fmt::format("registry health returned HTTP {}", resp->status);
  } else if (h.version.empty()) {
    h.status = "missing_version";
    h.error = "registry health did not report version or service_version";
  } else if (VersionAtLeast(h.version, kMinimumRegistryVersion)) {
    h.compatible = true;
  } else {
    h.status = "version_below_minimum";
    h.error =
        fmt::format("registry version {} is below required {}", h.version, kMinimumRegistryVersion);
  }
  return h;
}

}  // namespace

// Compares part by part as numbers, with missing parts as 0: "0.6" passes a minimum of "0.5.11"
// because 6 > 5 decides, and "1.2" equals "1.2.0". An unreadable version on either side gives
// false.
bool VersionAtLeast(std::string_view version, std::string_view minimum) {
  auto v = parseDottedVersion(version), m = parseDottedVersion(minimum);
  if (!v || !m) return false;
  for (size_t i = 0; i < std::max(v->size(), m->size()); ++i) {
    int64_t a = i < v->size() ? (*v)[i] : 0, b = i < m->size() ? (*m)[i] : 0;
    if (a != b) return a > b;
  }
  return true;
}

gateway::Response RuntimeHealth(const gateway::Gateway& gw, const FileConfig& cfg) {
  RegistryHealth reg = checkRegistryHealth(cfg.registry_url);
  bool enabled = TCConfigEnabled(cfg.tc_config);
  const TCRuntimeMeta& rt = cfg.tc_runtime;
  std::string expires = base::Trimmed(rt.expires_at);
  bool expired = false;
  if (!expires.empty()) {
    // An expiry that does not parse is not treated as expired, though its text is still reported.
    if (auto t = base::ParseRFC3339(expires); t && *t < base::SystemNow()) expired = true;
  }
  std::string tc_status = base::Trimmed(rt.fetch_status);
  if (enabled && tc_status.empty()) tc_status = "ok";
  // With hosted configuration off, a leftover fetch status must not influence the overall status
  // below.
  if (!enabled) tc_status.clear();

  std::string identity, id_status;
  bool usable = false;
  // Without hosted mode or a configured identity, there is no identity status to check, so this
  // case counts as usable.
  if (!enabled && base::IsBlank(cfg.gateway_identity)) {
    id_status = "workspace";
    usable = true;
  } else {
    identity = base::Trimmed(cfg.gateway_identity);
    id_status = base::Trimmed(rt.gateway_identity_status);
    // A blank status is filled from the identity itself: "missing" without one, "active" with one.
    // Any other reported status makes the identity unusable.
    if (id_status.empty()) id_status = identity.empty() ? "missing" : "active";
    usable = !identity.empty() && id_status == "active";
  }

  std::string status = "healthy";
  if (tc_status == "pending") status = "pending";
  // Stale alone is tolerated while a revision is held; stale with no revision means no hosted
  // configuration was ever recorded as applied.
  if (tc_status == "stale" && base::IsBlank(rt.config_revision)) status = "unhealthy";
  gateway::Health engine = gw.GetHealth();
  // A route whose deliveries fail fails every task sent to it: the gateway is not in order,
  // though the rest of it may be.
  if (status == "healthy" && (!engine.failing_routes.empty() || !engine.audit_error.empty())) {
    status = "degraded";
  }
  // Placed last so that it overrides "pending" and "degraded" as well. An unusable identity counts
  // only when the engine has routes.
  if (!reg.reachable || !reg.compatible || expired || (engine.routes > 0 && !usable)) {
    status = "unhealthy";
  }

  // An ordered object keeps insertion order, so the order of these assignments is the order of
  // keys in the answer.
  ojson j;
  j["status"] = status;
  ojson build;
  build["release_tag"] = std::string(kReleaseTag).empty() ? "dev" : std::string(kReleaseTag);
  build["git_sha"] = std::string(kGitSHA);
  if (!std::string(kBuildDate).empty()) build["date"] = std::string(kBuildDate);
  j["build"] = std::move(build);
  j["telvo_version"] = std::string(kVersion);
  j["vrelid_service_version"] = ">=" + std::string(kMinimumRegistryVersion);
  ojson r;
  if (!reg.url.empty()) r["url"] = reg.url;
  r["reachable"] = reg.reachable;
  r["compatible"] = reg.compatible;
  r["status"] = reg.status;
  if (!reg.version.empty()) r["version"] = reg.version;
  r["minimum_version"] = std::string(kMinimumRegistryVersion);
  if (!reg.error.empty()) r["error"] = reg.error;
  j["vrelid_registry"] = std::move(r);
  ojson tc;
  tc["enabled"] = enabled;
  if (std::string id = base::Trimmed(cfg.tc_config.gateway_id); !id.empty()) tc["gateway_id"] = id;
  if (!base::IsBlank(rt.config_revision)) tc["config_revision"] = base::Trimmed(rt.config_revision);
  if (!expires.empty()) tc["expires_at"] = expires;
  tc["expired"] = expired;
  // Counts the configuration's entries, disabled ones included; the engine's own count appears
  // separately under "gateway".
  tc["routes"] = cfg.routes.size();
  if (!tc_status.empty()) tc["status"] = tc_status;
  if (!base::IsBlank(rt.fetch_error)) tc["error"] = base::Trimmed(rt.fetch_error);
  j["tc_config"] = std::move(tc);
  ojson id;
  if (!identity.empty()) id["identity"] = identity;
  id["status"] = id_status;
  id["usable"] = usable;
  j["gateway_identity"] = std::move(id);
  ojson g;  // sorted keys
  if (!engine.failing_routes.empty()) {
    g["failing_routes"] = gateway::FailingRoutesJSON(engine.failing_routes);
  }
  if (!engine.audit_error.empty()) g["audit_error"] = engine.audit_error;
  g["host"] = engine.host;
  g["root_card_mode"] = engine.root_card_mode;
  g["routes"] = engine.routes;
  g["status"] = engine.status;
  g["task_execution"] = engine.task_execution;
  j["gateway"] = std::move(g);
  // "pending" and "degraded" also answer 503, with the full document as the explanation.
  return gateway::JSONResponse(status == "healthy" ? 200 : 503, gateway::CompactJSON(j));
}

void ServeHealthAsync(std::string_view method, WorkerPool& pool,
                      std::shared_ptr<gateway::Gateway> gw, std::shared_ptr<const FileConfig> cfg,
                      std::function<void(gateway::Response)> done) {
  // A document like the cards and /config: only read, and refused for anything else before the
  // registry is asked.
  if (method != "GET" && method != "HEAD") {
    gateway::Response r = gateway::JSONResponse(405, "{\"error\":\"method_not_allowed\"}");
    r.headers.Set("Allow", "GET, HEAD");
    return done(std::move(r));
  }
  // Both the queued job and the refusal branch need the callback, so it is shared; moving it into
  // the job would leave nothing to call when Submit refuses.
  auto shared_done = std::make_shared<std::function<void(gateway::Response)>>(std::move(done));
  // The job holds its own references to the gateway and configuration, so both outlive a swap to a
  // newer gateway while it waits in the queue.
  if (!pool.Submit([gw, cfg, shared_done] { (*shared_done)(RuntimeHealth(*gw, *cfg)); })) {
    (*shared_done)(gateway::JSONResponse(503, "{\"error\":\"server_busy\"}"));
  }
}

}  // namespace gwprog
