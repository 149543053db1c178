// The coordination service's base URL: cleaning, probing the candidate spellings (host root,
// with or without "/api") and the fallback transport that re-probes once when a request meets a
// wrong base, retries it there and records the base that worked in the workspace binding.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/debug_log.h"
#include "vrelid/http/http.h"

namespace vrelconfig {
struct Selection;
}
namespace vrelid {
class Client;
}

namespace clientsetup {

// Trimmed, with scheme and host, one trailing "/" dropped, no query or fragment.
base::Result<std::string> CleanBaseURL(std::string_view text);

// The candidates probed for a cleaned base, in order (see resolveWorkingBaseURL).
std::vector<std::string> BaseURLCandidates(std::string_view cleaned);

// Whether the base serves the coordination API: an unsigned GET of base + "/v1/agents/heartbeat"
// answered with anything but 404 or an HTML page. Transport errors are errors.
base::Result<bool> ProbeTelvoBaseURL(const base::Context& ctx, const DebugLog& debug,
                                     std::string_view base);

// For a service URL on this machine (http, loopback): how to start the local stack there and
// which variables to export; empty for any other URL.
std::string LocalStackHint(std::string_view service_url);

// The first candidate that works: "no telvo API detected at %q (tried %v)[: %w]" otherwise.
base::Result<std::string> ResolveWorkingBaseURL(const base::Context& ctx, const DebugLog& debug,
                                                std::string_view text);

// The base a selection uses: probed when TELVO_URL is set, else the cleaned configured URL.
// With TELVO_URL, a base found once is kept for the process, and the base the working
// directory's binding records is taken without a probe (ConfigureBaseURLFallback then lets its
// requests re-probe, should it fail them).
base::Result<std::string> ResolveAuthenticatedBaseURL(const base::Context& ctx,
                                                      const DebugLog& debug,
                                                      std::string_view selection_base);

// The path of `to` joined with the request path less the `from` base's path.
base::Result<std::string> RebaseRequestURL(std::string_view request_url, std::string_view from,
                                           std::string_view to);
std::string JoinURLPath(std::string_view base_path, std::string_view path);
bool ShouldRetryBaseURLRequest(std::string_view method, const vrelid::HTTPResponse* resp,
                               const base::Error* err);

// Writes the base into the binding's telvo_url when it differs. A missing file does nothing.
base::Result<void> PersistResolvedTelvoURL(std::string_view workspace_path, std::string_view url);

// The state shared by a client's API and stream transports.
class BaseURLFallbackState {
 public:
  BaseURLFallbackState(const DebugLog& debug, std::string configured,
                       std::function<void(const std::string&)> persist);

  std::string Current() const;
  const std::string& Configured() const { return configured_; }
  // Re-probes under the write lock when `failed` is still current; returns the base to use and
  // whether it changed.
  std::pair<std::string, bool> Refresh(const base::Context& ctx, const std::string& failed);
  void Persist(const std::string& base) const {
    if (persist_) persist_(base);
  }
  const DebugLog& debug() const { return debug_; }

 private:
  DebugLog debug_;
  std::string configured_;
  mutable std::shared_mutex mu_;
  std::string current_;
  std::function<void(const std::string&)> persist_;
  // Tests replace the probe.
 public:
  std::function<base::Result<std::string>(const base::Context&, const std::string&)> resolve;
};

class BaseURLFallbackTransport : public vrelid::HTTPTransport {
 public:
  explicit BaseURLFallbackTransport(std::shared_ptr<BaseURLFallbackState> state)
      : state_(std::move(state)) {}

  base::Result<vrelid::HTTPResponse> Do(const base::Context& ctx, const vrelid::HTTPRequest& req,
                                        size_t max_body_bytes,
                                        const vrelid::HTTPClient& next) const override;
  base::Result<std::unique_ptr<vrelid::HTTPStream>> Open(
      const base::Context& ctx, const vrelid::HTTPRequest& req,
      const vrelid::HTTPClient& next) const override;

  base::Result<vrelid::HTTPRequest> RequestForBase(const vrelid::HTTPRequest& req,
                                                   const std::string& base) const;

 private:
  std::shared_ptr<BaseURLFallbackState> state_;
};

// Installs the fallback transport on both HTTP clients of the service client when the selection
// has a server name and TELVO_URL is blank, or TELVO_URL's base was taken unprobed (then
// without writing the binding).
void ConfigureBaseURLFallback(const DebugLog& debug, vrelid::Client* client,
                              const vrelconfig::Selection& selection, std::string_view base);

}  // namespace clientsetup
