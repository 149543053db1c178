/*
 * Turns the service URL that a person or a binding gives into a base that answers as the API, and
 * keeps requests working when that base later proves wrong. ResolveAuthenticatedBaseURL settles
 * the base first; ConfigureBaseURLFallback may then install a transport that sends requests to the
 * state's current base, asks Refresh for another after a failure and retries once. The
 * process-wide KnownBases joins the two steps: with TELVO_URL set, the transport goes in just when
 * the resolver noted the same base as taken unprobed, so resolving has to run before configuring.
 * Callers keep building URLs on the configured base, and the transport rewrites them.
 */
#include "clientsetup/base_url.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/fs.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/selection.h"
#include "vrelconfig/workspace.h"
#include "vrelid/encoding/url.h"
#include "vrelid/http/plain_http.h"
#include "vrelid/service/service_client.h"

namespace clientsetup {

namespace {

std::string dropOneSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The size test has to come first: with a shorter `s` the subtraction would wrap around and substr
// would throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Writes no query or fragment, which is how CleanBaseURL sheds them. The path is a parameter so
// that the caller decides between raw_path and path and trims it beforehand.
std::string formatURL(const vrelid::URL& u, std::string_view path) {
  std::string out = u.scheme + "://";
  if (u.has_user) out += u.user + "@";
  out += u.HostPort();
  out += path;
  return out;
}

// A blank value counts as unset, so TELVO_URL="  " leaves the configured URL in force.
// ResolveAuthenticatedBaseURL relies on the null test here when it reads the variable again
// without one.
bool telvoURLSet() {
  const char* v = std::getenv("TELVO_URL");
  return v != nullptr && !base::IsBlank(v);
}

// What this process learnt about TELVO_URL's base: the base a probe selected for the text, and
// the base taken unprobed (see ResolveAuthenticatedBaseURL).
struct KnownBases {
  // Guards the three strings below. It is held just to read or write them and not during a probe,
  // so two threads that both find nothing may both probe, and the later result stays.
  std::mutex mu;
  // probed_text is the trimmed TELVO_URL and acts as the key: another text misses and is probed
  // afresh. An empty probed_base means no probe has succeeded yet.
  std::string probed_text, probed_base;
  // Set when a recorded base was taken after a mere connection. ConfigureBaseURLFallback compares
  // it with its own base to decide whether requests still need the fallback.
  std::string unprobed_base;
};

// The language makes the initialisation of a local static thread-safe, so first calls from several
// threads get the same object.
KnownBases& knownBases() {
  static auto* known = new KnownBases();  // used until exit
  return *known;
}

// The cleaned base of `text` when the binding of the working directory records that very
// base: the last base that served this workspace (probed at init, rewritten by the fallback
// transport whenever it moves).
std::optional<std::string> recordedBase(std::string_view text) {
  auto cleaned = CleanBaseURL(text);
  if (!cleaned) return std::nullopt;
  auto cwd = vrelconfig::CurrentDir();
  if (!cwd) return std::nullopt;
  auto loaded = vrelconfig::LoadWorktreeWorkspaceFromDir(*cwd);
  if (!loaded || base::IsBlank(loaded->workspace.telvo_url)) return std::nullopt;
  auto recorded = CleanBaseURL(loaded->workspace.telvo_url);
  if (!recorded || *recorded != *cleaned) return std::nullopt;
  return *cleaned;
}

}  // namespace

base::Result<std::string> CleanBaseURL(std::string_view text) {
  std::string trimmed(base::TrimSpace(text));
  if (trimmed.empty()) return base::Fail("empty base url");
  vrelid::URL u = TRY(vrelid::ParseURL(trimmed));
  // Text such as "h.example" has no scheme and is refused here, since a request URL could not be
  // built from it.
  if (u.scheme.empty() || u.host.empty()) {
    return base::Fail(fmt::format("invalid base url {}", base::Quote(trimmed)));
  }
  std::string path = dropOneSlash(u.raw_path.empty() ? u.path : u.raw_path);
  return dropOneSlash(formatURL(u, path));
}

std::vector<std::string> BaseURLCandidates(std::string_view b) {
  std::vector<std::string> out;
  // Drops empty candidates and keeps the first place of a repeated one, so no base is probed
  // twice. A linear search is enough for a list of at most three.
  auto add = [&](std::string c) {
    c = dropOneSlash(std::string(base::TrimSpace(c)));
    if (c.empty()) return;
    for (const auto& have : out) {
      if (have == c) return;
    }
    out.push_back(std::move(c));
  };
  std::string base(b);
  add(base);
  if (endsWith(base, "/v1")) add(base.substr(0, base.size() - 3));
  if (endsWith(base, "/api")) add(base.substr(0, base.size() - 4));
  if (!endsWith(base, "/api")) add(base + "/api");
  return out;
}

base::Result<bool> ProbeTelvoBaseURL(const base::Context& ctx, const DebugLog& debug,
                                     std::string_view base) {
  vrelid::HTTPRequest req;
  req.method = "GET";
  req.url = std::string(base) + "/v1/agents/heartbeat";
  auto client = vrelid::HTTPClient::API().WithTimeout(std::chrono::seconds(2));
  // A transport failure leaves through TRY as an error and not as false, which lets
  // ResolveWorkingBaseURL quote the cause in its final message.
  auto resp = TRY(client.Do(ctx, req, 64 * 1024));
  debug("probe telvo base url: {} -> {}", base, resp.status);
  // A 404 says the route does not exist under this base. Statuses such as 401 or 405 still show
  // that something handles the route, so they pass.
  if (resp.status == 404) return false;
  // A web front end may answer unknown paths with a page and status 200, which would otherwise
  // pass for the API. Searching within the value also catches "text/html; charset=utf-8".
  if (resp.Header("Content-Type").find("text/html") != std::string::npos) {
    debug("probe telvo base url: {} rejected (HTML response)", base);
    return false;
  }
  return true;
}

std::string LocalStackHint(std::string_view service_url) {
  auto service = vrelid::ParseURL(service_url);
  if (!service || service->scheme != "http" || !vrelid::internal::IsLoopbackHost(service->host)) {
    return "";
  }
  // The port is made explicit, 80 when the URL has none, because the suggested command needs a
  // full address and the registry port below is counted from it.
  std::string port = service->port.empty() ? "80" : service->port;
  std::string service_addr = service->HostPort();
  if (service->port.empty()) service_addr += ":80";
  // The registry the environment names when it is on this machine too, else the next port.
  std::string registry_addr;
  if (const char* env = std::getenv("VRELID_REGISTRY_URL"); env != nullptr) {
    auto registry = vrelid::ParseURL(base::TrimSpace(env));
    // A registry on another host or without a port cannot be used as a local listen address, so it
    // is passed over and an address is derived below.
    if (registry && vrelid::internal::IsLoopbackHost(registry->host) && !registry->port.empty()) {
      registry_addr = registry->HostPort();
    }
  }
  if (registry_addr.empty()) {
    // Port "8080" gives 8081. "65535" gives 65536, which is out of range, and falls back to 8081;
    // text longer than five characters gives 0 and ends there too, which also keeps stoi from
    // overflowing.
    int next = port.size() <= 5 ? std::stoi(port) + 1 : 0;
    // The brackets are put back around an IPv6 host, since without them the port would run into
    // the address.
    registry_addr = fmt::format("{}:{}", service->ipv6 ? "[" + service->host + "]" : service->host,
                                next > 0 && next <= 65535 ? next : 8081);
  }
  return fmt::format(
      "is the local stack running? Start it with `vrel-stack --service-addr {} --registry-addr "
      "{}` and export TELVO_URL={} VRELID_REGISTRY_URL={}",
      base::ShellQuote(service_addr), base::ShellQuote(registry_addr),
      base::ShellQuote("http://" + service_addr), base::ShellQuote("http://" + registry_addr));
}

base::Result<std::string> ResolveWorkingBaseURL(const base::Context& ctx, const DebugLog& debug,
                                                std::string_view text) {
  std::string b = TRY(CleanBaseURL(text));
  auto candidates = BaseURLCandidates(b);
  std::optional<base::Error> last;
  for (const auto& c : candidates) {
    // Stops as soon as the caller has cancelled or run out of time. Without this the remaining
    // candidates would fail one after another and the cancellation would be reported as a missing
    // API.
    TRY(ctx.Err());
    debug("resolve base url: probing {}", c);
    // The two seconds are counted anew for each candidate, so one that hangs does not use up the
    // time of the next. With at most three candidates the whole search takes about six seconds at
    // worst.
    auto ok = ProbeTelvoBaseURL(ctx.WithTimeout(std::chrono::seconds(2)), debug, c);
    if (!ok) {
      debug("resolve base url: probe {} failed: {}", c, ok.error());
      // Keeps the latest transport error. A later candidate that answers but is rejected does not
      // clear it, so the message can still name the cause.
      last = ok.error();
      continue;
    }
    if (*ok) {
      debug("resolve base url: selected {}", c);
      return c;
    }
  }
  std::string tried = "[" + base::Join(candidates, " ") + "]";
  // An error here means that at least one candidate gave no answer, and just then is the hint
  // about a local stack considered. When all of them answered and were rejected, something is
  // already listening and the plain message below is used.
  if (last) {
    std::string message = fmt::format("no telvo API detected at {} (tried {}): {}",
                                      base::Quote(text), tried, last->Message());
    // Nothing answering on this machine is, most often, a local stack not started yet.
    std::string hint = LocalStackHint(b);
    if (!hint.empty()) message += "; " + hint;
    return base::Fail(base::Error::Wrap(std::move(message), *last));
  }
  return base::Fail(
      fmt::format("no telvo API detected at {} (tried {})", base::Quote(text), tried));
}

base::Result<std::string> ResolveAuthenticatedBaseURL(const base::Context& ctx,
                                                      const DebugLog& debug,
                                                      std::string_view selection_base) {
  if (!telvoURLSet()) return CleanBaseURL(selection_base);
  std::string text(base::TrimSpace(std::getenv("TELVO_URL")));
  KnownBases& known = knownBases();
  {
    std::lock_guard lock(known.mu);
    // This comes before the look at the binding, so once a probe has succeeded its result stands
    // for the same TELVO_URL text, without file reads or connections.
    if (!known.probed_base.empty() && known.probed_text == text) return known.probed_base;
  }
  // The base the binding records answered as the API before; what a probe could still tell is
  // whether its host takes connections at all, and a connection the command's first request
  // will use answers that. A base that no longer serves the API there (404) is re-probed by
  // the fallback transport at that request.
  if (auto recorded = recordedBase(text)) {
    auto connected =
        vrelid::PreconnectLoopback(ctx.WithTimeout(std::chrono::seconds(2)), *recorded);
    // Needs both no error and a true result; otherwise control falls through to the full probe
    // below.
    if (connected && *connected) {
      debug("resolve base url: {} is the base this workspace records; not probed", *recorded);
      std::lock_guard lock(known.mu);
      known.unprobed_base = *recorded;
      return *recorded;
    }
  }
  // Runs without the lock because it may wait on the network. A failure returns from here and is
  // not remembered, so the next call probes again.
  std::string found = TRY(ResolveWorkingBaseURL(ctx, debug, text));
  std::lock_guard lock(known.mu);
  known.probed_text = text;
  known.probed_base = found;
  return found;
}

// The result starts with "/" whenever the base path is empty or does so itself: "/api/" and "v1"
// give "/api/v1", and two empty strings give "/". An empty path is replaced first because the test
// of p[0] needs a character.
std::string JoinURLPath(std::string_view base_path, std::string_view path) {
  std::string b = dropOneSlash(std::string(base_path));
  std::string p(path);
  if (p.empty()) p = "/";
  if (p[0] != '/') p = "/" + p;
  if (b.empty()) return p;
  return b + p;
}

base::Result<std::string> RebaseRequestURL(std::string_view request_url, std::string_view from,
                                           std::string_view to) {
  vrelid::URL f = TRY(vrelid::ParseURL(from));
  vrelid::URL t = TRY(vrelid::ParseURL(to));
  vrelid::URL r = TRY(vrelid::ParseURL(request_url));
  std::string from_path = dropOneSlash(f.raw_path.empty() ? f.path : f.raw_path);
  std::string to_path = dropOneSlash(t.raw_path.empty() ? t.path : t.raw_path);
  std::string path = r.raw_path.empty() ? r.path : r.raw_path;
  if (!from_path.empty() && path.rfind(from_path, 0) == 0) {
    path = path.substr(from_path.size());
    if (path.empty()) path = "/";
  }
  std::string out = t.scheme + "://";
  // User, query and fragment come from the request; `to` supplies scheme, host, port and leading
  // path.
  if (r.has_user) out += r.user + "@";
  out += t.HostPort();
  out += JoinURLPath(to_path, path);
  if (r.has_query) out += "?" + r.raw_query;
  if (r.has_fragment) out += "#" + r.fragment;
  return out;
}

bool ShouldRetryBaseURLRequest(std::string_view method, const vrelid::HTTPResponse* resp,
                               const base::Error* err) {
  // After a transport error nobody knows whether the server acted on the request, so just the
  // methods that change nothing are sent again. A 404 below is an answer that the route is absent,
  // and it allows a retry for any method. With neither an error nor a response the result is
  // false.
  if (err != nullptr) {
    std::string m = base::ToUpperASCII(base::TrimSpace(method));
    return m == "GET" || m == "HEAD" || m == "OPTIONS";
  }
  return resp != nullptr && resp->status == 404;
}

base::Result<void> PersistResolvedTelvoURL(std::string_view workspace_path, std::string_view url) {
  std::string path(base::TrimSpace(workspace_path));
  std::string u(base::TrimSpace(url));
  if (path.empty() || u.empty()) return {};
  auto ws = vrelconfig::LoadWorktreeWorkspaceFrom(path);
  if (!ws) {
    // A workspace without a binding has nowhere to keep the base, so this counts as success; other
    // load errors are passed on.
    if (vrelconfig::IsNotExist(ws.error())) return {};
    return base::Fail(ws.error());
  }
  // Spares a rewrite of the file when the value is already there. Otherwise the loaded binding is
  // saved back whole with this one field changed.
  if (base::TrimSpace(ws->telvo_url) == u) return {};
  ws->telvo_url = u;
  return vrelconfig::SaveWorktreeWorkspaceTo(path, &*ws);
}

// ---- state and transport ------------------------------------------------------------------------

BaseURLFallbackState::BaseURLFallbackState(const DebugLog& debug, std::string configured,
                                           std::function<void(const std::string&)> persist)
    : debug_(debug),
      configured_(dropOneSlash(std::move(configured))),
      current_(configured_),
      persist_(std::move(persist)) {
  // Captures a copy of the log and not `this`, so the function does not depend on the state's
  // address. The search starts from the base that failed, and its candidates are derived from that
  // one.
  resolve = [debug](const base::Context& ctx, const std::string& failed) {
    return ResolveWorkingBaseURL(ctx, debug, failed);
  };
}

// Returns a copy, since the string may change once the lock is gone. Callers wait here while
// Refresh is probing and then get the new base.
std::string BaseURLFallbackState::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

std::pair<std::string, bool> BaseURLFallbackState::Refresh(const base::Context& ctx,
                                                           const std::string& failed) {
  std::unique_lock lock(mu_);
  // When several requests fail on the same base, the first one probes under the lock. The others
  // then find current_ already moved and take the new base without a probe of their own.
  if (current_ != failed) return {current_, true};
  auto found = resolve(ctx, failed);
  // Finding the same base again counts as no change; otherwise the retry would repeat the very
  // request that failed.
  if (!found || found->empty() || *found == failed) return {failed, false};
  current_ = *found;
  return {current_, true};
}

base::Result<vrelid::HTTPRequest> BaseURLFallbackTransport::RequestForBase(
    const vrelid::HTTPRequest& req, const std::string& base) const {
  // Requests are built on the configured base, so while that one is in use there is nothing to
  // rewrite.
  if (!state_ || dropOneSlash(base) == state_->Configured()) return req;
  // Bodies are held as text, so a retried request always has its body to send again.
  vrelid::HTTPRequest clone = req;
  // Rebasing starts from the configured base, so callers must pass the original request and not
  // one that was already rebased.
  clone.url = TRY(RebaseRequestURL(req.url, state_->Configured(), base));
  // A Host header set by hand would still name the old host after the move.
  if (clone.headers.Has("Host")) {
    auto u = TRY(vrelid::ParseURL(clone.url));
    clone.headers.Set("Host", u.HostPort());
  }
  return clone;
}

base::Result<vrelid::HTTPResponse> BaseURLFallbackTransport::Do(
    const base::Context& ctx, const vrelid::HTTPRequest& req, size_t max_body_bytes,
    const vrelid::HTTPClient& next) const {
  if (!state_) return next.Do(ctx, req, max_body_bytes);
  std::string cur = state_->Current();
  // The base may have moved during an earlier request, so even the first attempt is rebased. `cur`
  // is kept because Refresh compares it with the current base.
  vrelid::HTTPRequest first_req = TRY(RequestForBase(req, cur));
  auto first = next.Do(ctx, first_req, max_body_bytes);
  const base::Error* err = first ? nullptr : &first.error();
  if (!ShouldRetryBaseURLRequest(req.method, first ? &*first : nullptr, err)) return first;
  const DebugLog& debug = state_->debug();
  debug("baseurl fallback: triggering for {} {}", req.method, req.url);
  auto [next_base, changed] = state_->Refresh(ctx, cur);
  if (!changed) {
    debug("baseurl fallback: no recovered base URL for {}", cur);
    // The caller gets the original answer or error, not a message about the failed search.
    return first;
  }
  vrelid::HTTPRequest retry_req = TRY(RequestForBase(req, next_base));
  auto retry = next.Do(ctx, retry_req, max_body_bytes);
  // Any HTTP answer counts as having reached the base, whatever its status. After a transport
  // error nothing is written, though the state keeps the new base for later requests.
  if (retry) state_->Persist(next_base);
  debug("baseurl fallback: retried via {}", next_base);
  return retry;
}

base::Result<std::unique_ptr<vrelid::HTTPStream>> BaseURLFallbackTransport::Open(
    const base::Context& ctx, const vrelid::HTTPRequest& req,
    const vrelid::HTTPClient& next) const {
  if (!state_) return next.Open(ctx, req);
  std::string cur = state_->Current();
  vrelid::HTTPRequest first_req = TRY(RequestForBase(req, cur));
  auto first = next.Open(ctx, first_req);
  const base::Error* err = first ? nullptr : &first.error();
  std::optional<vrelid::HTTPResponse> head;
  if (first) {
    // ShouldRetryBaseURLRequest reads nothing but the status, so a response holding just that is
    // enough and the stream's body stays unread.
    head.emplace();
    head->status = (*first)->Status();
  }
  if (!ShouldRetryBaseURLRequest(req.method, head ? &*head : nullptr, err)) return first;
  const DebugLog& debug = state_->debug();
  debug("baseurl fallback: triggering for {} {}", req.method, req.url);
  auto [next_base, changed] = state_->Refresh(ctx, cur);
  if (!changed) {
    debug("baseurl fallback: no recovered base URL for {}", cur);
    return first;
  }
  // The first stream is given up just once a new base is certain, because the branch above still
  // returns it to the caller.
  if (first) (*first)->Close();
  vrelid::HTTPRequest retry_req = TRY(RequestForBase(req, next_base));
  auto retry = next.Open(ctx, retry_req);
  if (retry) state_->Persist(next_base);
  debug("baseurl fallback: retried via {}", next_base);
  return retry;
}

void ConfigureBaseURLFallback(const DebugLog& debug, vrelid::Client* client,
                              const vrelconfig::Selection& selection, std::string_view base) {
  if (client == nullptr || base::IsBlank(selection.server_name)) return;
  std::function<void(const std::string&)> persist;
  if (telvoURLSet()) {
    // TELVO_URL's base was probed at selection, unless it was taken unprobed: then the probe
    // is left to the first request the base fails, and nothing is written back.
    KnownBases& known = knownBases();
    std::lock_guard lock(known.mu);
    // A base that was really probed needs no fallback. In the other case `persist` stays empty, so
    // a base that came from the environment does not overwrite the binding.
    if (known.unprobed_base.empty() || known.unprobed_base != dropOneSlash(std::string(base))) {
      return;
    }
  } else {
    std::string workspace_path = selection.workspace_path;
    // Captures copies because the function outlives this call and the selection. A failed write is
    // just logged, since the request that led to it has already been answered.
    persist = [debug, workspace_path](const std::string& next) {
      if (auto r = PersistResolvedTelvoURL(workspace_path, next); !r) {
        debug("persist resolved base URL for {}: {}", workspace_path, r.error());
      }
    };
  }
  // One state and one transport serve both clients, so a base found by an API call is also used by
  // the next stream, and the other way round.
  auto state = std::make_shared<BaseURLFallbackState>(debug, std::string(base), std::move(persist));
  auto transport = std::make_shared<BaseURLFallbackTransport>(state);
  client->SetHTTPClient(vrelid::HTTPClient::API().WithTransport(transport));
  client->SetSSEClient(vrelid::HTTPClient::Stream().WithTransport(transport));
}

}  // namespace clientsetup
