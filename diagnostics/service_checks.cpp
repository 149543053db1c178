// The "workspace" and "team" categories: the coordination service as this directory's binding
// sees it. Outside online mode only the configured URL is classified locally; online, an
// unauthenticated probe finds the API runtime, then certificate-authenticated GET requests read
// the workspace rows, one page of each coordination listing and the active team roles. Nothing
// is written and no heartbeat is sent.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/strings.h"
#include "diagnostics/checks.h"
#include "diagnostics/runner.h"
#include "diagnostics/state.h"
#include "telvo/client.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/selection.h"
#include "vrelid/encoding/url.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/registry_client.h"

namespace diagnostics {

namespace {

using nlohmann::json;

// Order matters here. The first two ids are the ones addOnlineServerProbeChecks reports itself, so
// afterProbe drops them by position, and auto mode erases the first one after asking the service.
// A new id belongs after these two unless the probe reports it.
const std::vector<std::string>& serverCheckIDs() {
  static const std::vector<std::string> kIDs = {
      "server.telvo_url.reachable",
      "server.telvo_url.version_header",
      "server.auth.team_certificate_request",
      "workspace.server.team_read",
      "workspace.server.current_row",
      "workspace.server.identity_matches_local",
      "workspace.server.deleted_state",
      "workspace.server.presence_visible",
      "coordination.server.status_read",
      "coordination.server.claims_visible",
      "coordination.server.claims_coherent",
      "coordination.server.locks_visible",
      "coordination.server.conflicts_visible",
  };
  return kIDs;
}

// The ids addTeamOnlineChecks reports, kept in one list so that a run which cannot ask the server
// still gives each of them a skipped, blocked or no-context result.
const std::vector<std::string>& teamCheckIDs() {
  static const std::vector<std::string> kIDs = {"team.server.roles_read",
                                                "team.server.selected_role_matches_local",
                                                "team.server.membership_authorized"};
  return kIDs;
}

// The ids left to report once the reachability and version header checks have been added. Used
// when the probe fails or when no client can be built, so that the two ids the probe already
// reported do not appear twice.
std::vector<std::string> afterProbe() {
  const auto& all = serverCheckIDs();
  return {all.begin() + 2, all.end()};
}

// Callers come here only when the mode is not online, so whatever is not offline is reported as
// auto.
std::string skipReason(std::string_view mode) {
  return mode == kModeOffline ? "offline_mode" : "auto_mode";
}

// Gives an empty string if the default URL does not parse. LocalRuntimePathCheck compares it with
// the host and port of a URL whose host is not empty, so the hosted warning then simply does not
// apply.
std::string hostedAppHost() {
  auto u = vrelid::ParseURL(vrelid::kDefaultHostedURL);
  return u ? u->HostPort() : "";
}

std::string hostedAPIURL() { return std::string(vrelid::kDefaultHostedURL) + "/api"; }

}  // namespace

namespace {

// Picks the category of the check by comparing `what` with the exact text "identity registry"; any
// other text becomes a Telvo check. The same text is also printed in the messages, so rewording it
// at a call site would move the registry's result to the wrong category.
DoctorCheck serverCheck(std::string id, std::string_view what, std::string_view status,
                        std::string message, std::string next, json detail) {
  return what == "identity registry" ? RegistryCheck(std::move(id), status, std::move(message),
                                                     std::move(next), std::move(detail))
                                     : TelvoCheck(std::move(id), status, std::move(message),
                                                  std::move(next), std::move(detail));
}

// Lets a hint written for the middle of a sentence also start one. The cast to unsigned char is
// needed because toupper is undefined for negative values, which a plain char can hold for bytes
// above 0x7f.
std::string capitalised(std::string text) {
  if (!text.empty()) {
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace

// Builds the failure for a server that gave no usable reply. The error kind chooses the wording: a
// refused connection or a timeout reads as nothing being there, any other error as something that
// answered badly. The "no_answer" reason is the same in both cases and is what FailsEveryCommand
// looks for.
DoctorCheck NoAnswerCheck(std::string id, std::string_view what, std::string_view url,
                          const base::Error& err) {
  json detail = {{"reason", "no_answer"}, {"url", std::string(url)}, {"error", err.Message()}};
  std::string where = base::Trimmed(url);
  std::string message;
  std::string next;
  if (vrelid::IsNotConnected(err) || vrelid::IsTimeout(err)) {
    message = fmt::format("Nothing answers at {}, the {} this directory uses.", where, what);
    // The hint stands alone as a sentence here, hence the capital and the full stop; in the other
    // branch it is joined on after "otherwise".
    next = capitalised(vrelconfig::NoAnswerHint(url)) + ".";
  } else {
    // Something is there, but no reply came that can be trusted or read: a TLS handshake that
    // failed (an untrusted certificate, a server that does not speak TLS) or a server failing.
    message = fmt::format("No valid answer from {}, the {} this directory uses: {}", where, what,
                          err.Message());
    next = fmt::format(
        "If {} is the right server, make it answer (a certificate its clients trust: "
        "SSL_CERT_FILE may name a CA bundle); otherwise {}.",
        where, vrelconfig::NoAnswerHint(url));
  }
  return serverCheck(std::move(id), what, kStatusFail, std::move(message), std::move(next),
                     std::move(detail));
}

DoctorCheck WrongServerCheck(std::string id, std::string_view what, std::string_view url,
                             std::string_view answered) {
  std::string where = base::Trimmed(url);
  json detail = {{"reason", "wrong_server"}, {"url", where}, {"answered", std::string(answered)}};
  std::string message = fmt::format("{}, named as the {} this directory uses, is not one: {}.",
                                    where, what, answered);
  std::string next = fmt::format(
      "Name the {} by its own URL (the local stack's ready line prints both: TELVO_URL is the "
      "service's, VRELID_REGISTRY_URL the registry's), or {}.",
      what, vrelconfig::NoAnswerHint(url));
  return serverCheck(std::move(id), what, kStatusFail, std::move(message), std::move(next),
                     std::move(detail));
}

// Tells failures that stop the directory's commands altogether from those that concern one
// setting. It goes by the reason in the detail, not by the id: a failure with reason
// "duplicated_api_path" gives false, one with "wrong_server" gives true. A new blocking reason has
// to be added here as well as where it is reported.
bool FailsEveryCommand(const DoctorCheck& c) {
  // The object test has to come before value(), which throws in nlohmann::json when called on
  // anything but an object. A missing reason reads as an empty string and matches nothing.
  if (c.status != kStatusFail || !c.detail.is_object()) return false;
  std::string reason = c.detail.value("reason", std::string());
  return reason == "no_answer" || reason == "wrong_server" || reason == "team_unknown" ||
         reason == "member_removed";
}

// Makes a header sent by the server fit to print and to store as JSON: outer white space is
// trimmed, control characters are dropped, and the result is valid UTF-8 even when the input is
// not. Tabs and line breaks inside the value are removed, not replaced by a space.
std::string SanitizeDoctorVersionHeader(std::string_view raw) {
  std::string_view v = base::TrimSpace(raw);
  std::string out;
  // The limit of 80 counts bytes and is tested before a character is added, so a character is not
  // cut in half. A result of 79 bytes can still take a four-byte character and end at 83.
  for (size_t i = 0; i < v.size() && out.size() < 80;) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    // The length of the sequence is read from the high bits of its first byte. 0xC3 >> 5 is 6, so
    // two bytes; 0xE2 >> 4 is 0xe, so three; 0xF0 >> 3 is 0x1e, so four. A continuation byte such
    // as 0x82 matches none of these and gives 0.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xe  ? 3
                 : (c >> 3) == 0x1e ? 4
                                    : 0;
    // The bounds test catches a sequence cut off by the end of the text, and ValidUTF8 catches
    // wrong continuation bytes. Only one byte is consumed on failure, so a valid character that
    // follows a stray lead byte is still found.
    if (len == 0 || i + len > v.size() || !base::ValidUTF8(v.substr(i, len))) {
      out += "\uFFFD";  // a byte that is not UTF-8 is kept as the replacement character
      ++i;
      continue;
    }
    // Only one-byte characters are tested, covering 0x00 to 0x1f and 0x7f. "1.2", a bell byte and
    // ".3" come out as "1.2.3".
    if (len == 1 && (c < 0x20 || c == 0x7f)) {
      ++i;
      continue;
    }
    out.append(v.substr(i, len));
    i += len;
  }
  return out;
}

// Judges the URL by its text alone and sends no request, so OK means only that neither known
// mistake was found, not that the service is there. The duplicated path is tested before the
// hosted origin, on any host.
DoctorCheck LocalRuntimePathCheck(std::string_view base_url) {
  const char* id = "server.telvo_url.runtime_path";
  auto u = vrelid::ParseURL(base::TrimSpace(base_url));
  if (!u || u->host.empty()) {
    return TelvoCheck(
        id, kStatusBlocked, "Telvo runtime URL classification requires a valid URL.",
        "Repair " + vrelconfig::WorktreeDisplayPath(vrelconfig::kWorkspaceFileName) + " first.",
        {{"prerequisite", "server.telvo_url.configured"}});
  }
  std::string path = u->path;
  while (path.ends_with("/")) path.pop_back();
  // Matches anywhere in the path, so "/api/api/v1" is caught as well as a plain "/api/api".
  if (path.find("/api/api") != std::string::npos) {
    return TelvoCheck(id, kStatusFail,
                      "Workspace telvo_url appears to contain a duplicated /api runtime path.",
                      "Use the single mounted runtime URL, for example " + hostedAPIURL() + ".",
                      {{"reason", "duplicated_api_path"}});
  }
  // Only the bare origin is flagged. A hosted URL with any path, "/api" among them, goes on to the
  // OK result.
  if (u->HostPort() == hostedAppHost() && path.empty()) {
    return TelvoCheck(
        id, kStatusWarn,
        "Hosted cloud workspace telvo_url points at the app origin instead of the /api runtime.",
        "Set telvo_url to the hosted runtime URL ending in /api; doctor will not rewrite it "
        "automatically.",
        {{"reason", "hosted_cloud_api_runtime"},
         {"recommended_telvo_url", u->scheme + "://" + u->HostPort() + "/api"}});
  }
  return TelvoCheck(id, kStatusOK,
                    "Workspace telvo_url does not match a known hosted /api confusion pattern.", "",
                    {{"telvo_url", std::string(base_url)}});
}

namespace {

// Reports whether a service URL is configured and, when local_class is true, how its path looks.
// The cases run from the most basic problem to the least and each returns, so only the first one
// that applies is reported. The missing workspace must come first, since the later cases assume
// there is one to repair.
void addServerConfiguredChecks(DoctorRunner& r, const DoctorTelvoState& st, bool local_class) {
  auto target = LocalPathTarget(st.workspace_path);
  auto configured = [&](std::string_view status, std::string msg, std::string next, json detail) {
    r.Add(WithTarget(TelvoCheck("server.telvo_url.configured", status, std::move(msg),
                                std::move(next), std::move(detail)),
                     target));
  };
  // Does nothing in online mode. There addOnlineServerProbeChecks reports
  // "server.telvo_url.runtime_path" from a real answer, and a local guess under the same id would
  // be a second, possibly different, result.
  auto runtime = [&](std::string_view status, std::string msg, std::string next, json detail) {
    if (!local_class) return;
    r.Add(WithTarget(TelvoCheck("server.telvo_url.runtime_path", status, std::move(msg),
                                std::move(next), std::move(detail)),
                     target));
  };
  // Informational and not a failure: a directory that was never connected is a normal state.
  if (st.HasNoWorkspaceContext()) {
    configured(kStatusInfo,
               "No workspace telvo_url is configured because workspace.yaml is missing.",
               "Run `vrel init` when you are ready to connect this directory.",
               {{"reason", "no_workspace_context"}});
    runtime(kStatusInfo,
            "Telvo runtime URL classification is not available without workspace context.",
            "Run `vrel init` when you are ready to connect this directory.",
            {{"reason", "no_workspace_context"}});
    return;
  }
  // An invalid file fails the configured check but only blocks the path check, so one broken file
  // shows up as one failure with a dependent result beside it.
  if (st.workspace_err) {
    configured(kStatusFail, "Telvo server URL is unavailable because workspace.yaml is invalid.",
               "Resolve local workspace checks first.", {{"reason", "workspace_invalid"}});
    runtime(kStatusBlocked,
            "Telvo runtime URL classification requires a configured workspace telvo_url.",
            "Resolve local workspace checks first.",
            {{"prerequisite", "server.telvo_url.configured"}});
    return;
  }
  // Tested before the general URL error because the advice differs. The bad value came from the
  // environment here, and editing workspace.yaml would not change what the commands use.
  if (st.url_err && st.base_url_from_env) {
    configured(
        kStatusFail, "TELVO_URL is invalid; commands use it instead of the workspace telvo_url.",
        "Fix or unset TELVO_URL.", {{"error", st.url_err->Message()}, {"source", "TELVO_URL"}});
    runtime(kStatusBlocked, "Telvo runtime URL classification requires a valid telvo_url.",
            "Fix or unset TELVO_URL first.", {{"prerequisite", "server.telvo_url.configured"}});
    return;
  }
  if (st.url_err) {
    configured(kStatusFail, "Workspace telvo_url is invalid.",
               "Repair " + vrelconfig::WorktreeDisplayPath(vrelconfig::kWorkspaceFileName) +
                   " with a valid telvo API URL.",
               {{"error", st.url_err->Message()}});
    runtime(kStatusBlocked, "Telvo runtime URL classification requires a valid telvo_url.",
            "Repair " + vrelconfig::WorktreeDisplayPath(vrelconfig::kWorkspaceFileName) + " first.",
            {{"prerequisite", "server.telvo_url.configured"}});
    return;
  }
  if (st.base_url_from_env) {
    json detail = {{"telvo_url", st.base_url}, {"source", "TELVO_URL"}};
    // The overridden value is kept in the detail so that a reader can see both URLs when the
    // environment and the file disagree.
    if (st.workspace) detail["workspace_telvo_url"] = st.workspace->telvo_url;
    configured(kStatusOK, "TELVO_URL is set; commands use it instead of the workspace telvo_url.",
               "", std::move(detail));
  } else {
    configured(kStatusOK, "Workspace telvo_url is configured.", "", {{"telvo_url", st.base_url}});
  }
  // Reached only when a usable URL is present, because the error cases above have returned.
  if (local_class) r.Add(LocalRuntimePathCheck(st.base_url));
}

// A status that says nothing of what the server is: it failed, or asked for time or fewer
// requests.
bool undecidedStatus(int status) { return status >= 500 || status == 408 || status == 429; }

// How a server named as the coordination service or the identity registry answered: not at
// all, as some other server, or as itself.
struct ServerAnswer {
  // Set when no verdict on the server's identity is possible: the request failed, or the status
  // was one that undecidedStatus accepts. When it is set, `other` is left empty.
  std::optional<base::Error> no_answer;
  std::string other;  // what a server that is not the one named answered, for the report
  bool Itself() const { return !no_answer && other.empty(); }
};

// What one probe request learned. If err is set the other results keep their defaults, so a status
// of 0 in a report means no HTTP answer was received.
struct EndpointProbe {
  // The full address that was asked, heartbeat path included, not the base URL. Answer() prints it
  // in its messages.
  std::string url;
  int status = 0;
  bool html = false;
  std::string version;
  std::optional<base::Error> err;
  // As the clients decide when they look for the service's base URL: any answer but a 404 or an
  // HTML page (a 401 or 405 says the route is there).
  bool Reachable() const { return !err && status != 404 && !html && !undecidedStatus(status); }
  // Must stay in step with Reachable(): an answer for which Itself() holds is given in exactly the
  // cases where Reachable() is true. The callers test one and then report the other, so a
  // condition added to only one of them would give an empty explanation.
  ServerAnswer Answer() const {
    if (err) return {*err, ""};
    // Tested before the HTML case on purpose. A gateway that answers 502 with an HTML error page
    // says nothing about the service behind it, so it counts as no answer and not as a wrong
    // server.
    if (undecidedStatus(status)) return {vrelid::NewAPIError(status, ""), ""};
    // A 404 that comes as an HTML page is reported as HTML, the more telling of the two facts,
    // because this test comes before the one for 404.
    if (html) return {std::nullopt, fmt::format("{} answers with an HTML page", url)};
    if (status == 404) return {std::nullopt, fmt::format("{} answers HTTP 404", url)};
    return {};
  }
};

// Call it only with an answer for which Itself() is false; otherwise it would report a wrong
// server with nothing said about what answered.
DoctorCheck serviceCheck(std::string_view base_url, const ServerAnswer& a) {
  if (a.no_answer) {
    return NoAnswerCheck("server.telvo_url.reachable", "coordination service", base_url,
                         *a.no_answer);
  }
  return WrongServerCheck("server.telvo_url.reachable", "coordination service", base_url, a.other);
}

// Asks one base URL whether the service's routes are mounted there, without credentials. No error
// is returned: a failed request is kept in err so that callers can compare several probes and
// choose which one to report.
EndpointProbe probeEndpoint(const base::Context& ctx, std::string url) {
  if (url.ends_with("/")) url.pop_back();
  vrelid::HTTPRequest req;
  req.method = "GET";
  // The path serves only to show that the route exists. With GET and no body no heartbeat is sent,
  // and a refusal such as 401 or 405 is as good an answer as a success.
  req.url = url + "/v1/agents/heartbeat";
  req.headers.Set("Accept", "application/json");
  EndpointProbe p;
  p.url = req.url;
  // Each probe gets two seconds of its own inside the caller's deadline, so one silent address
  // cannot use up the whole of it.
  auto client = vrelid::HTTPClient::API().WithTimeout(std::chrono::seconds(2));
  // Only the status and headers are used, so a small body limit is enough.
  auto resp = client.Do(ctx, req, 1024);
  if (!resp) {
    p.err = resp.error();
    return p;
  }
  p.status = resp->status;
  // A substring search, because the header often carries a parameter, as in "text/html;
  // charset=utf-8".
  p.html = resp->Header("Content-Type").find("text/html") != std::string::npos;
  p.version = SanitizeDoctorVersionHeader(resp->Header("X-Latest-Client-Version"));
  return p;
}

// Returns whether the configured URL is the reachable API runtime.
bool addOnlineServerProbeChecks(DoctorRunner& r, const DoctorTelvoState& st) {
  // Shared by the two exits where there is no runtime to read a header from. The case with a
  // working /api neighbour writes its own version, because it names a different prerequisite.
  auto versionBlocked = [&] {
    r.Add(TelvoCheck("server.telvo_url.version_header", kStatusBlocked,
                     "Version header check requires a reachable telvo server.",
                     "Resolve server.telvo_url.reachable first.",
                     {{"prerequisite", "server.telvo_url.reachable"}}));
  };
  // Without a usable URL nothing is sent. Both results are still added, because the caller fills
  // in only the ids from afterProbe() when this returns false.
  if (base::IsBlank(st.base_url) || st.url_err) {
    r.Add(TelvoCheck("server.telvo_url.reachable", kStatusBlocked,
                     "Telvo API check requires a valid configured telvo_url.",
                     "Resolve server.telvo_url.configured first.",
                     {{"prerequisite", "server.telvo_url.configured"}}));
    versionBlocked();
    return false;
  }
  // One deadline covers both probes. At two seconds each they take at most about four, which
  // leaves the second its full time even if the first hangs.
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(5));
  std::string url = base::Trimmed(st.base_url);
  if (url.ends_with("/")) url.pop_back();
  EndpointProbe configured = probeEndpoint(ctx, url);
  std::string recommended;
  EndpointProbe rec;
  if (!configured.Reachable() && !url.ends_with("/api")) {
    recommended = url + "/api";
    rec = probeEndpoint(ctx, recommended);
  }
  if (configured.Reachable()) {
    json d = {{"telvo_url", st.base_url}, {"status_code", configured.status}};
    r.Add(TelvoCheck("server.telvo_url.runtime_path", kStatusOK,
                     "Configured telvo_url is the reachable API runtime.", "", d));
    r.Add(TelvoCheck("server.telvo_url.reachable", kStatusOK,
                     "Configured telvo API runtime is reachable with a read-only probe.", "", d));
    // An empty text stands for a header that was absent or held nothing printable. It is
    // informational because the service works without it.
    if (!configured.version.empty()) {
      r.Add(TelvoCheck("server.telvo_url.version_header", kStatusOK,
                       "Server advertised the latest client version header.", "",
                       {{"present", true}, {"latest_client_version", configured.version}}));
    } else {
      r.Add(TelvoCheck("server.telvo_url.version_header", kStatusInfo,
                       "No compatible version header was advertised by the server probe.", "",
                       {{"present", false}}));
    }
    return true;
  }
  // The runtime was found, but not where the URL points. The result is a warning with a
  // recommended URL, and the function still returns false, so the certificate-authenticated reads
  // are blocked instead of being sent to an address that is not configured.
  if (!recommended.empty() && rec.Reachable()) {
    r.Add(TelvoCheck("server.telvo_url.runtime_path", kStatusWarn,
                     "Configured telvo_url does not appear to be the API runtime, but /api does.",
                     "Update " + vrelconfig::WorktreeDisplayPath(vrelconfig::kWorkspaceFileName) +
                         " to the recommended runtime URL; doctor will not "
                         "rewrite it automatically.",
                     {{"reason", "api_runtime_at_recommended_path"},
                      {"configured_telvo_url", url},
                      {"recommended_telvo_url", recommended}}));
    // Unknown and not a failure, so FailsEveryCommand does not count it. A configured_status_code
    // of 0 means the first probe got no HTTP answer at all.
    r.Add(TelvoCheck("server.telvo_url.reachable", kStatusUnknown,
                     "Configured telvo API runtime was not reachable at its current path.",
                     "Use the recommended /api runtime URL and retry doctor --online.",
                     {{"reason", "configured_runtime_unreachable"},
                      {"configured_status_code", configured.status},
                      {"recommended_status_code", rec.status}}));
    r.Add(TelvoCheck("server.telvo_url.version_header", kStatusBlocked,
                     "Version header check requires the configured telvo runtime to be reachable.",
                     "Resolve server.telvo_url.runtime_path first.",
                     {{"prerequisite", "server.telvo_url.runtime_path"}}));
    return false;
  }
  // No answer there, or not the service's: the commands fail the same way.
  r.Add(serviceCheck(st.base_url, configured.Answer()));
  versionBlocked();
  return false;
}

// The registry this directory's commands ask (its recorded one, or the one the environment
// names when that registry moved); "" when none is known.
std::string selectionRegistryURL(const std::string& dir) {
  // The environment may take part in the resolution itself. It is read directly below only when
  // resolving failed or gave a blank registry, for example in a directory without a workspace.
  auto sel = vrelconfig::ResolveWorkspace("", dir, "", "", /*allow_env=*/true);
  if (sel && !base::IsBlank(sel->registry_url)) return base::Trimmed(sel->registry_url);
  if (const char* env = std::getenv("VRELID_REGISTRY_URL"); env != nullptr) {
    return base::Trimmed(env);
  }
  return "";
}

// The service where the directory's commands send their requests, asked whether it is one. A
// URL at the wrong path is followed by the commands to the first of its neighbours (with or
// without /api, without /v1) that answers as the service: that is a warning, not a failure.
DoctorCheck serviceAnswerCheck(const base::Context& ctx, const DoctorTelvoState& st) {
  std::string url = base::Trimmed(st.base_url);
  while (url.ends_with("/")) url.pop_back();
  EndpointProbe configured = probeEndpoint(ctx, url);
  if (configured.Reachable()) {
    return TelvoCheck("server.telvo_url.reachable", kStatusOK,
                      "The coordination service this directory uses answers.", "",
                      {{"telvo_url", st.base_url}});
  }
  ServerAnswer a = configured.Answer();
  // A server that is down or failing is reported at once. The neighbours are on the same host, and
  // asking them would mostly spend the caller's short deadline.
  if (a.no_answer) return serviceCheck(st.base_url, a);
  std::vector<std::string> others;
  if (url.ends_with("/v1")) others.push_back(url.substr(0, url.size() - 3));
  if (url.ends_with("/api")) {
    others.push_back(url.substr(0, url.size() - 4));
  } else {
    others.push_back(url + "/api");
  }
  for (const auto& other : others) {
    // Stops at the first neighbour that answers as the service, so later ones are not asked. The
    // empty test skips what is left when the URL consisted of nothing but a suffix.
    if (other.empty() || !probeEndpoint(ctx, other).Reachable()) continue;
    return TelvoCheck("server.telvo_url.reachable", kStatusWarn,
                      fmt::format("The coordination service answers at {}, not at {}.", other, url),
                      fmt::format("Commands use it there; name it as {} ({}).", other,
                                  st.base_url_from_env ? "TELVO_URL"
                                                       : vrelconfig::WorktreeDisplayPath(
                                                             vrelconfig::kWorkspaceFileName)),
                      {{"reason", "api_runtime_at_recommended_path"},
                       {"telvo_url", st.base_url},
                       {"recommended_telvo_url", other}});
  }
  // When no neighbour answers, the report describes the configured URL's own answer and not that
  // of the last one tried.
  return serviceCheck(st.base_url, a);
}

// The registry is recognised by its health answer, as the gateway reads it: GET <url>/health
// answered 2xx with a JSON object naming the registry's version.
ServerAnswer askRegistry(const base::Context& ctx, std::string url) {
  while (url.ends_with("/")) url.pop_back();
  vrelid::HTTPRequest req;
  req.method = "GET";
  req.url = url + "/health";
  req.headers.Set("Accept", "application/json");
  // Unlike the service probe, this one reads the body, so it allows 64 << 10 = 65536 bytes.
  auto resp = vrelid::HTTPClient::API().WithTimeout(std::chrono::seconds(2)).Do(ctx, req, 64 << 10);
  if (!resp) return {resp.error(), ""};
  // Comes before the test for 2xx, so that a registry answering 503 is reported as giving no valid
  // answer and not as being some other server.
  if (undecidedStatus(resp->status)) {
    return {vrelid::NewAPIError(resp->status, resp->body), ""};
  }
  if (resp->status < 200 || resp->status > 299) {
    return {std::nullopt, fmt::format("{} answers HTTP {}", req.url, resp->status)};
  }
  // With exceptions turned off, text that is not JSON yields a discarded value. It is not an
  // object and so fails the test below like any other wrong reply.
  auto doc = json::parse(resp->body, nullptr, false);
  // A version counts only if it is a string with something other than white space in it; a number,
  // null or " " does not.
  auto names = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() && !base::IsBlank(it->get<std::string>());
  };
  // A cut body is refused whatever it parsed to. The object test stands before the calls to
  // names(), which look up keys in the document. Either of the two keys is enough.
  if (resp->body_truncated || !doc.is_object() || !(names("version") || names("service_version"))) {
    return {std::nullopt, fmt::format("{} does not answer with a registry's health", req.url)};
  }
  return {};
}

// Whether this directory's member is still in its team: a certificate the registry records as
// revoked (the member was removed, or removed itself) gets every request of the directory
// refused, and the commands can only show the service's refusal.
void addMemberRemovedCheck(DoctorRunner& r, const DoctorTelvoState& st, const std::string& url,
                           const vrelid::TeamIDParts& team, vrelid::RegistryClient& registry,
                           const base::Context& ctx) {
  // Needs st.cert to be set; addRegistryTeamCheck has returned by then if it is not. This function
  // reports only a removal: when no revoked row matches, no "registry.team.member_current" result
  // is added at all.
  auto rows = registry.ListCertificates(ctx, url, team.domain, team.name, false);
  if (!rows) return;  // the service's own checks say what fails then
  std::string id = base::Trimmed(st.cert->certificate_id);
  std::string key = base::Trimmed(st.cert->member_did_key);
  for (const auto& row : *rows) {
    // Both the certificate id and the member key must match, and the row must carry a revocation
    // time. A revoked certificate of another member, or an earlier one of the same member,
    // therefore does not condemn the one in use.
    if (base::Trimmed(row.certificate_id) != id || base::Trimmed(row.member_did_key) != key ||
        base::IsBlank(row.revoked_at)) {
      continue;
    }
    std::string team_id = base::Trimmed(st.cert->team_id);
    std::string alias = base::Trimmed(st.cert->alias);
    r.Add(RegistryCheck(
        "registry.team.member_current", kStatusFail,
        fmt::format("{} was removed from team {} at {}: the team certificate of this directory "
                    "is revoked, so the service refuses every request made with it.",
                    alias, team_id, base::Trimmed(row.revoked_at)),
        "To take part again, join with a new invite from a teammate (`vrel team join TOKEN`) or "
        "bind another directory with `vrel init`.",
        {{"reason", "member_removed"},
         {"team_id", team_id},
         {"alias", alias},
         {"certificate_id", id},
         {"revoked_at", base::Trimmed(row.revoked_at)}}));
    return;
  }
}

// Whether the registry knows the team this directory is a member of. One that answers 404 for
// it is not the team's registry (another stack's, one never set up for the team): the team's
// certificates cannot be read there, so no teammate's mail can be checked.
void addRegistryTeamCheck(DoctorRunner& r, const DoctorTelvoState& st, const std::string& url,
                          const base::Context& ctx) {
  // Without a certificate, or with a team id that does not parse, there is no team to ask about,
  // so no result is added.
  if (!st.cert) return;
  std::string team_id = base::Trimmed(st.cert->team_id);
  auto team = vrelid::ParseTeamID(team_id);
  if (!team) return;
  vrelid::RegistryClient registry;
  // Two seconds per request, within the deadline the caller set for the whole registry part:
  // health, team and certificates.
  registry.http_client = vrelid::HTTPClient::API().WithTimeout(std::chrono::seconds(2));
  auto got = registry.GetTeam(ctx, url, team->domain, team->name);
  json detail = {{"registry_url", url}, {"team_id", team_id}};
  if (got) {
    r.Add(RegistryCheck("registry.team.known", kStatusOK,
                        "The identity registry this directory uses knows its team.", "", detail));
    // Asked only once the team is known here, since the certificate listing is for that same team
    // on that same registry.
    addMemberRemovedCheck(r, st, url, *team, registry, ctx);
    return;
  }
  // Only a 404 says that the team is unknown. Other errors, such as a timeout or a 500, leave the
  // question open and end in the unknown result below, so a passing outage does not tell the user
  // to change registries.
  if (vrelid::HTTPStatusCode(got.error()) == 404) {
    detail["reason"] = "team_unknown";
    r.Add(RegistryCheck(
        "registry.team.known", kStatusFail,
        fmt::format("The identity registry at {} does not know team {}, which this directory "
                    "is a member of: no teammate's mail or chat can be checked.",
                    url, team_id),
        "Export VRELID_REGISTRY_URL naming the registry the team was set up on (a local "
        "stack's ready line prints it), or start that stack again.",
        std::move(detail)));
    return;
  }
  detail["error"] = got.error().Message();
  r.Add(RegistryCheck("registry.team.known", kStatusUnknown,
                      "The identity registry this directory uses could not be asked about its "
                      "team.",
                      "Retry doctor.", std::move(detail)));
}

// The registry this directory uses, asked whether it is one: "registry.url.reachable". A
// registry the commands need (team certificates, senders' keys) that does not answer as itself
// fails their mail the same way as a service that does not. When it does, whether it knows the
// directory's team: "registry.team.known".
void addRegistryReachableCheck(DoctorRunner& r, const DoctorTelvoState& st,
                               const base::Context& ctx) {
  // With no registry known nothing is reported, neither a failure nor a skipped result.
  std::string url = selectionRegistryURL(st.working_dir);
  if (url.empty()) return;
  ServerAnswer a = askRegistry(ctx, url);
  // The missing answer is tested first because Itself() is false for it too, and `other` would
  // then be empty in the message.
  if (a.no_answer) {
    r.Add(NoAnswerCheck("registry.url.reachable", "identity registry", url, *a.no_answer));
    return;
  }
  if (!a.Itself()) {
    r.Add(WrongServerCheck("registry.url.reachable", "identity registry", url, a.other));
    return;
  }
  r.Add(RegistryCheck("registry.url.reachable", kStatusOK,
                      "The identity registry this directory uses answers.", "",
                      {{"registry_url", url}}));
  // Reached only when the registry answered as itself. A 404 from an unrelated server would
  // otherwise be read as a registry that does not know the team.
  addRegistryTeamCheck(r, st, url, ctx);
}

}  // namespace

// Gives either a ready client or the id of the first check that stands in its way. The callers put
// that id in each blocked result as its prerequisite, so it must name a check the user can look
// up. The order goes from the workspace file to membership, URL, certificate and key, so the
// earliest cause is the one named.
std::variant<std::shared_ptr<telvo::Client>, std::string> DoctorTeamClient(
    const DoctorTelvoState& st) {
  if (st.workspace_err || !st.workspace) return std::string("local.workspace_yaml.parse");
  if (!st.membership) return std::string("local.workspace.active_membership");
  if (base::IsBlank(st.base_url) || st.url_err) return std::string("server.telvo_url.configured");
  if (st.cert_err || !st.cert) return std::string("local.team_certificate.parse");
  if (st.signing_key_err || st.signing_key.empty()) return std::string("local.signing_key.parse");
  // A key and a certificate can both be readable and still belong to different members. Finding
  // this here gives a local cause instead of a refusal from the server.
  if (base::Trimmed(st.cert->member_did_key) != st.signing_key_did) {
    return std::string("local.signing_key.matches_certificate");
  }
  // The certificate is passed as a pointer into st. Both callers in this file declare st before
  // the client, so st is destroyed after it.
  auto client = telvo::Client::NewWithCertificate(st.base_url, st.signing_key, &*st.cert);
  if (!client) return std::string("local.signing_key.matches_certificate");
  (*client)->SetAddress(base::Trimmed(st.cert->member_address));
  // The stable id is optional. Only when the certificate carries one is it set on the client,
  // together with the stricter handling of direct addresses.
  std::string did_vrel = base::Trimmed(st.cert->member_did_vrel);
  if (!did_vrel.empty()) {
    (*client)->SetStableID(did_vrel);
    (*client)->SetRequireRecipientBindingForDirectAddresses(true);
  }
  return std::make_shared<telvo::Client>(std::move(*client));
}

namespace {

// Finds this directory's row in the team listing and judges it. Once a row is found the alias,
// deletion and presence results are independent, so one failing does not hide the others.
// workspace_id and alias are expected to be trimmed already, because only the server's values are
// trimmed here.
void addWorkspaceRowChecks(DoctorRunner& r, std::string_view workspace_id, std::string_view alias,
                           const telvo::WorkspaceListResponse& list) {
  const char* kRest[] = {"workspace.server.identity_matches_local",
                         "workspace.server.deleted_state", "workspace.server.presence_visible"};
  // Keeps the report complete: when there is no row to judge, the three dependent ids are still
  // reported, each pointing back to the row check.
  auto blockRest = [&] {
    for (const char* id : kRest) {
      r.Add(TelvoCheck(id, kStatusBlocked, "Telvo server check is blocked by a prerequisite.",
                       "Resolve the prerequisite check first.",
                       {{"prerequisite", "workspace.server.current_row"}}));
    }
  };
  // Must come before the search, where an empty id would match a row whose own id is blank.
  if (workspace_id.empty()) {
    r.Add(TelvoCheck("workspace.server.current_row", kStatusBlocked,
                     "Current workspace row lookup requires a local workspace_id.",
                     "Resolve local workspace membership checks first.",
                     {{"prerequisite", "local.workspace.active_membership.workspace_id"}}));
    blockRest();
    return;
  }
  auto target = TypedTarget("workspace", workspace_id);
  // Points into the caller's list, which stays alive and unchanged for the whole call. The first
  // matching row is used.
  const telvo::WorkspaceInfo* row = nullptr;
  for (const auto& w : list.workspaces) {
    if (base::TrimSpace(w.workspace_id) == workspace_id) {
      row = &w;
      break;
    }
  }
  if (row == nullptr) {
    r.Add(WithTarget(TelvoCheck("workspace.server.current_row", kStatusFail,
                                "Server did not return the current workspace row.",
                                "Confirm this worktree is still registered with the active team.",
                                {{"workspace_id", std::string(workspace_id)}}),
                     target));
    blockRest();
    return;
  }
  r.Add(WithTarget(TelvoCheck("workspace.server.current_row", kStatusOK,
                              "Server returned the current workspace row.", "",
                              {{"workspace_id", std::string(workspace_id)}}),
                   target));
  std::string server_alias = base::Trimmed(row->alias);
  json aliases = {{"local_alias", std::string(alias)}, {"server_alias", server_alias}};
  // An exact comparison after trimming, so a difference in letter case alone is a mismatch.
  if (server_alias == alias) {
    r.Add(WithTarget(
        TelvoCheck("workspace.server.identity_matches_local", kStatusOK,
                   "Server workspace identity matches local active membership.", "", aliases),
        target));
  } else {
    r.Add(WithTarget(
        TelvoCheck("workspace.server.identity_matches_local", kStatusFail,
                   "Server workspace alias does not match local active membership.",
                   "Reinitialize or repair the workspace binding before coordinating.", aliases),
        target));
  }
  // Any text that is not blank counts as deleted; the time itself is not parsed.
  if (!base::IsBlank(row->deleted_at)) {
    r.Add(WithTarget(TelvoCheck("workspace.server.deleted_state", kStatusFail,
                                "Server workspace row is marked deleted.",
                                "Reconnect or create a new workspace; doctor will not restore or "
                                "delete anything automatically.",
                                {{"deleted_at", base::Trimmed(row->deleted_at)}}),
                     target));
  } else {
    r.Add(WithTarget(TelvoCheck("workspace.server.deleted_state", kStatusOK,
                                "Server workspace row is not marked deleted."),
                     target));
  }
  // One of the two fields is enough. If both are blank the result is unknown and not a failure,
  // because doctor sends no heartbeat that would bring them up to date.
  if (!base::IsBlank(row->status) || !base::IsBlank(row->last_seen)) {
    r.Add(WithTarget(TelvoCheck("workspace.server.presence_visible", kStatusOK,
                                "Server returned read-only presence fields for this workspace.", "",
                                {{"status", base::Trimmed(row->status)},
                                 {"last_seen_present", !base::IsBlank(row->last_seen)}}),
                     target));
  } else {
    r.Add(
        WithTarget(TelvoCheck("workspace.server.presence_visible", kStatusUnknown,
                              "Server did not include visible presence fields for this workspace.",
                              "Run normal coordination commands if you need to refresh presence; "
                              "doctor does not send heartbeat.",
                              {{"reason", "presence_not_visible"}}),
                   target));
  }
}

// Doctor reads one page of each coordination listing, so it answers in bounded time whatever
// the rest of the team holds: this workspace's first claims, its first locks with their count,
// the team's lock count, and the counters and conflicts of the status's first page.
constexpr int kOwnClaimsRead = 200;
// Limits only how many locks are read, not the count reported: with 150 locks and a service that
// counts them, own_locks_seen is 100 and own_lock_count is 150.
constexpr int kOwnLocksRead = 100;

// Compares two views of the same claims, those carried by the workspace row and those in the
// claims listing. list may be null when the team read failed; the row's count then stays 0.
void addClaimChecks(DoctorRunner& r, std::string_view workspace_id,
                    const telvo::WorkspaceListResponse* list, telvo::Client& client,
                    const base::Context& ctx) {
  int64_t row_claims = 0;
  bool row_cut = false;  // the row carries only the first of its claims
  if (list != nullptr) {
    for (const auto& w : list->workspaces) {
      if (base::TrimSpace(w.workspace_id) == workspace_id) {
        row_claims = static_cast<int64_t>(w.claims.size());
        row_cut = w.claims_has_more;
        break;
      }
    }
  }
  // Without a workspace id the claims listing would be the whole team's.
  telvo::ClaimsResponse claims;
  // Skipping the request leaves an empty page, so both counts are 0 and the checks below still
  // report.
  if (!workspace_id.empty()) {
    auto page = client.ClaimsListPage(ctx, workspace_id, "", kOwnClaimsRead);
    if (!page) {
      r.AddTelvoHTTPErrorCheck("coordination.server.claims_visible", page.error(),
                               "Current workspace task claims read failed.",
                               "Retry after server/auth issues are resolved.");
      // Coherence needs the listing, so it is blocked on the check that has just failed instead of
      // being compared with an empty result.
      r.AddBlockedTelvoChecks({"coordination.server.claims_coherent"},
                              "coordination.server.claims_visible");
      return;
    }
    claims = std::move(*page);
  }
  // A service that ignores the workspace filter lists others' claims too: they are not ours.
  int64_t listed = 0;
  for (const auto& c : claims.claims) {
    if (base::TrimSpace(c.workspace_id) == workspace_id) ++listed;
  }
  r.Add(TelvoCheck("coordination.server.claims_visible", kStatusOK,
                   "Current workspace task claims are visible from read-only coordination state.",
                   "",
                   {{"workspace_team_claims", row_claims},
                    {"claims_seen", listed},
                    {"claims_more", claims.has_more}}));
  // Both views may show only the first claims: the listing reads more of them than the row
  // carries, so a cut row is coherent with any longer listing.
  if (row_claims == listed || (row_cut && listed > row_claims)) {
    // A row with 5 claims that is marked as cut agrees with a listing of 12. The same 5 without
    // the mark does not, and neither does a row of 12 against a listing of 5; both go to the
    // warning.
    r.Add(TelvoCheck("coordination.server.claims_coherent", kStatusOK,
                     "Workspace claim counts are coherent across read-only server views.", "",
                     {{"claim_count", listed}, {"claims_more", claims.has_more}}));
  } else {
    r.Add(TelvoCheck("coordination.server.claims_coherent", kStatusWarn,
                     "Workspace claim counts differ between the workspace row and the claims "
                     "listing.",
                     "Refresh coordination status later or inspect task claims manually.",
                     {{"workspace_team_claims", row_claims}, {"claims_seen", listed}}));
  }
}

// Makes two reads that serve different ends. The team-wide one asks for a single entry because
// only its total matters, while the second is limited to this workspace and reads up to
// kOwnLocksRead entries.
void addLockChecks(DoctorRunner& r, std::string_view workspace_id, telvo::Client& client,
                   const base::Context& ctx) {
  auto team = client.ReservationListFirst(ctx, {}, 1);
  // Starts as a successful empty result, so that a read skipped for lack of a workspace id counts
  // as no locks of its own and not as an error in the test below.
  base::Result<telvo::ReservationListResponse> own = telvo::ReservationListResponse{};
  if (team && !workspace_id.empty()) {
    own = client.ReservationListFirst(ctx, {"", "", std::string(workspace_id)}, kOwnLocksRead);
  }
  if (!team || !own) {
    // The second read is made only if the first succeeded, so at most one of them holds an error,
    // and this picks that one.
    r.AddTelvoHTTPErrorCheck("coordination.server.locks_visible", team ? own.error() : team.error(),
                             "Coordination lock listing read failed.",
                             "Retry after server/auth issues are resolved.");
    return;
  }
  // A service that does not count reports no total: what its page shows is the least there is.
  auto seen = [](const telvo::ReservationListResponse& l) {
    return static_cast<int64_t>(l.reservations.size());
  };
  // Taking the larger value covers both kinds of service. A total of 37 with one entry on the page
  // gives 37; a total left at 0 with one entry gives 1.
  r.Add(TelvoCheck("coordination.server.locks_visible", kStatusOK,
                   "Coordination locks are visible from the lock listing.", "",
                   {{"lock_count", std::max(team->total, seen(*team))},
                    {"own_lock_count", std::max(own->total, seen(*own))},
                    {"own_locks_seen", seen(*own)}}));
}

// Uses the status page that was already read, so it makes no request of its own. status_has_more
// tells the reader that the count comes from a page with more behind it.
void addConflictCheck(DoctorRunner& r, const telvo::CoordinationStatusResponse& status) {
  const auto conflicts = static_cast<int64_t>(status.conflicts.size());
  json detail = {{"conflict_count", conflicts}, {"status_has_more", status.has_more}};
  if (conflicts > 0) {
    r.Add(TelvoCheck("coordination.server.conflicts_visible", kStatusWarn,
                     "Coordination status reports task claim conflicts.",
                     "Resolve task claim conflicts before assuming work ownership is clean.",
                     detail));
  } else {
    r.Add(TelvoCheck("coordination.server.conflicts_visible", kStatusOK,
                     "Coordination status reports no task claim conflicts.", "", detail));
  }
}

// Runs the certificate-authenticated reads in turn. The ten-second deadline is shared by all of
// them, so a slow early read leaves less time for the later ones.
void addWorkspaceOnlineChecks(DoctorRunner& r, const DoctorTelvoState& st, telvo::Client& client) {
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  std::string workspace_id = st.membership ? base::Trimmed(st.membership->workspace_id) : "";
  std::string alias = st.membership ? base::Trimmed(st.membership->alias) : "";
  auto list = client.WorkspaceTeam(ctx, "", "", true, true, false, workspace_id, 50);
  if (!list) {
    // The first authenticated request serves as the test of the certificate too, so one error is
    // reported under both ids. Execution then goes on to the status read, which may still succeed.
    r.AddTelvoHTTPErrorCheck("server.auth.team_certificate_request", list.error(),
                             "Authenticated team workspace read failed.",
                             "Retry with the active workspace certificate or repair local team "
                             "credentials.");
    r.AddTelvoHTTPErrorCheck("workspace.server.team_read", list.error(),
                             "Workspace team read failed.",
                             "Retry after server/auth issues are resolved.");
    r.AddBlockedTelvoChecks(
        {"workspace.server.current_row", "workspace.server.identity_matches_local",
         "workspace.server.deleted_state", "workspace.server.presence_visible"},
        "workspace.server.team_read");
  } else {
    r.Add(TelvoCheck("server.auth.team_certificate_request", kStatusOK,
                     "Caller-owned team certificate authenticated to the telvo server.", "",
                     {{"team_id", st.cert ? base::Trimmed(st.cert->team_id) : ""}}));
    r.Add(TelvoCheck("workspace.server.team_read", kStatusOK,
                     "Authenticated team workspace read succeeded.", "",
                     {{"workspace_count", static_cast<int64_t>(list->workspaces.size())}}));
    addWorkspaceRowChecks(r, workspace_id, alias, *list);
  }
  // The counters and conflicts: the status's first page carries them whatever the team holds.
  auto status = client.CoordinationStatusPage(ctx, workspace_id, "", 1);
  // Claims, locks and conflicts are all blocked on this read, so a failure here also saves the
  // requests for the first two.
  if (!status) {
    r.AddTelvoHTTPErrorCheck("coordination.server.status_read", status.error(),
                             "Coordination status read failed.",
                             "Retry after server/auth issues are resolved.");
    r.AddBlockedTelvoChecks(
        {"coordination.server.claims_visible", "coordination.server.claims_coherent",
         "coordination.server.locks_visible", "coordination.server.conflicts_visible"},
        "coordination.server.status_read");
    return;
  }
  r.Add(TelvoCheck(
      "coordination.server.status_read", kStatusOK, "Coordination status read succeeded.", "",
      {{"workspace_id", workspace_id}, {"escalations_pending", status->escalations_pending}}));
  // Passes null when the team read failed, since there is no row to compare with.
  addClaimChecks(r, workspace_id, list ? &*list : nullptr, client, ctx);
  addLockChecks(r, workspace_id, client, ctx);
  addConflictCheck(r, *status);
}

// One read of the active roles answers all three team checks: that it succeeded, which role the
// server selected, and which team it replied for.
void addTeamOnlineChecks(DoctorRunner& r, const DoctorTelvoState& st, telvo::Client& client) {
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  std::string local_role = st.membership ? base::Trimmed(st.membership->role_name) : "";
  // The local role is named in the request, and its last argument is true only when there is one.
  auto roles = client.ActiveTeamRoles(ctx, local_role, "", !local_role.empty());
  if (!roles) {
    r.AddTelvoHTTPErrorCheck("team.server.roles_read", roles.error(),
                             "Active team roles read failed.",
                             "Retry with the active workspace certificate or repair local team "
                             "credentials.");
    r.AddBlockedTelvoChecks(
        {"team.server.selected_role_matches_local", "team.server.membership_authorized"},
        "team.server.roles_read");
    return;
  }
  std::string server_team = base::Trimmed(roles->team_id);
  // The server may return no selected role. The empty name then counts as not visible in the
  // comparison below.
  std::string server_role =
      roles->selected_role ? base::Trimmed(roles->selected_role->role_name) : "";
  std::string local_team = st.cert ? base::Trimmed(st.cert->team_id) : "";
  auto server_target = TypedTarget("team", server_team);
  r.Add(WithTarget(
      TelvoCheck("team.server.roles_read", kStatusOK, "Active team roles read succeeded.", "",
                 {{"team_id", server_team}, {"version", roles->version}}),
      server_target));
  json roles_detail = {{"local_role_name", local_role}, {"server_role_name", server_role}};
  // Only two known and different names are a mismatch. "developer" against "reviewer" warns, while
  // "developer" against an empty name passes, with both names kept in the detail.
  if (!local_role.empty() && !server_role.empty() && local_role != server_role) {
    r.Add(WithTarget(TelvoCheck("team.server.selected_role_matches_local", kStatusWarn,
                                "Selected server role differs from local membership role_name.",
                                "Switch roles or repair local workspace metadata if this is "
                                "unexpected.",
                                roles_detail),
                     server_target));
  } else {
    r.Add(WithTarget(TelvoCheck("team.server.selected_role_matches_local", kStatusOK,
                                "Selected team role is coherent where visible.", "", roles_detail),
                     server_target));
  }
  json teams = {{"local_team_id", local_team}, {"server_team_id", server_team}};
  auto local_target = TypedTarget("team", local_team);
  // A different team is a failure where a different role is only a warning, because the data then
  // belongs to another team altogether. As with roles, an empty id on either side is not treated
  // as a difference.
  if (!local_team.empty() && !server_team.empty() && local_team != server_team) {
    r.Add(WithTarget(TelvoCheck("team.server.membership_authorized", kStatusFail,
                                "Caller-owned team certificate authenticated, but the server "
                                "returned a different team id.",
                                "Confirm the active local team certificate and configured telvo "
                                "server belong to the same team.",
                                teams),
                     local_target));
  } else {
    r.Add(WithTarget(TelvoCheck("team.server.membership_authorized", kStatusOK,
                                "Caller-owned team certificate is authorized for matching team "
                                "reads.",
                                "", teams),
                     local_target));
  }
}

}  // namespace

// Goes from local facts to ever more demanding requests and stops at the first stage that cannot
// go on. At each stop the ids not yet reported are added as skipped, blocked or without context,
// so the report covers the same service checks in each mode. The registry is asked in auto and
// online mode only.
void DoctorRunner::RunWorkspaceDoctorChecks() {
  DoctorTelvoState st = CollectDoctorTelvoState(WorkingDir());
  addServerConfiguredChecks(*this, st, Mode() != kModeOnline);
  Add(LocalCheck("workspace.lifecycle.read_only_invariant", kStatusOK,
                 "Doctor workspace checks are read-only and do not run cleanup or lifecycle "
                 "deletion.",
                 "", {{"cleanup_allowed", false}, {"delete_allowed", false}}));
  if (st.HasNoWorkspaceContext()) {
    AddNoContextTelvoChecks(serverCheckIDs());
    return;
  }
  if (Mode() == kModeAuto) {
    // One quick question each, with a short deadline: does anything answer where this
    // directory's commands send their requests? The rest needs --online.
    base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(3));
    // A copy, because the first id may be erased below and the shared static list must not change.
    std::vector<std::string> rest = serverCheckIDs();
    if (!base::IsBlank(st.base_url) && !st.url_err) {
      Add(serviceAnswerCheck(ctx, st));
      // serviceAnswerCheck has just reported "server.telvo_url.reachable", the first id in the
      // list. Left in, it would be reported again as skipped.
      rest.erase(rest.begin());
    }
    // A quick question of its own: a service that never answers must not leave it no time.
    addRegistryReachableCheck(*this, st,
                              base::Context::Background().WithTimeout(std::chrono::seconds(3)));
    AddSkippedTelvoChecks(rest, skipReason(Mode()));
    return;
  }
  // Offline mode ends here, before any request has been made.
  if (Mode() != kModeOnline) {
    AddSkippedTelvoChecks(serverCheckIDs(), skipReason(Mode()));
    return;
  }
  // Asked before the service and under its own deadline, so that its result is in the report even
  // when the service probe fails and the run ends early.
  addRegistryReachableCheck(*this, st,
                            base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  if (!addOnlineServerProbeChecks(*this, st)) {
    // The probe has already reported the reachability and version header ids in each of its
    // outcomes, so only the remaining ones are blocked.
    AddBlockedTelvoChecks(afterProbe(), "server.telvo_url.reachable");
    return;
  }
  auto client = DoctorTeamClient(st);
  if (auto* prereq = std::get_if<std::string>(&client)) {
    // The service answered but no authenticated request can be made. The blocked results name the
    // local check to repair, not the server.
    AddBlockedTelvoChecks(afterProbe(), *prereq);
    return;
  }
  addWorkspaceOnlineChecks(*this, st, *std::get<std::shared_ptr<telvo::Client>>(client));
}

// Collects the state afresh and does not depend on RunWorkspaceDoctorChecks having run. There is
// no probe first, so an unreachable service shows up as a failed roles read.
void DoctorRunner::RunTeamDoctorChecks() {
  DoctorTelvoState st = CollectDoctorTelvoState(WorkingDir());
  if (st.HasNoWorkspaceContext()) {
    AddNoContextTelvoChecks(teamCheckIDs());
    return;
  }
  if (Mode() != kModeOnline) {
    AddSkippedTelvoChecks(teamCheckIDs(), skipReason(Mode()));
    return;
  }
  auto client = DoctorTeamClient(st);
  if (auto* prereq = std::get_if<std::string>(&client)) {
    // No team id has been reported at this point, so the whole list is blocked on the local check
    // that DoctorTeamClient named.
    AddBlockedTelvoChecks(teamCheckIDs(), *prereq);
    return;
  }
  addTeamOnlineChecks(*this, st, *std::get<std::shared_ptr<telvo::Client>>(client));
}

}  // namespace diagnostics
