// The managed shape: a gateway that follows the hosted configuration, swapped for a new one
// when a new revision arrives.
#include "cmd/telvo-a2a-gw/managed_gateway.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/strings.h"
#include "base/terminal_text.h"
#include "cmd/telvo-a2a-gw/health.h"
#include "cmd/telvo-a2a-gw/hosted_config.h"
#include "gateway/cards.h"

namespace gwprog {

// Copies the shared pointer under the lock and serves after releasing it, so a swap neither waits
// for a running request nor destroys the gateway under it.
gateway::Response ManagedGateway::Serve(const gateway::Request& req) {
  std::shared_ptr<gateway::Gateway> gw;
  std::optional<FileConfig> cfg;
  {
    std::shared_lock lock(mu_);
    gw = gateway_;
    // Copied under the same lock as the gateway so that the two match; other paths skip copying
    // the whole configuration.
    if (req.path == "/health") cfg = cfg_;
  }
  if (req.path == "/health") return RuntimeHealth(*gw, *cfg);
  return gw->Serve(req);
}

FileConfig ManagedGateway::CurrentConfig() {
  std::shared_lock lock(mu_);
  return cfg_;
}

std::shared_ptr<gateway::Gateway> ManagedGateway::CurrentGateway() {
  std::shared_lock lock(mu_);
  return gateway_;
}

base::Result<void> ManagedGateway::ApplyRefreshSnapshot(const FileConfig& cfg) {
  // Read before anything changes: a failure here leaves the current state as it was.
  SysTime until = TRY(TCAcceptNewTasksUntil(cfg));
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<gateway::Gateway> current;
  bool unchanged = false;
  {
    std::shared_lock lock(mu_);
    std::string rev = base::Trimmed(cfg.tc_runtime.config_revision);
    // A snapshot with an empty revision never counts as unchanged, so it always rebuilds the
    // gateway.
    unchanged = !rev.empty() && rev == base::Trimmed(cfg_.tc_runtime.config_revision);
    runtime = runtime_;
    current = gateway_;
  }
  if (unchanged) {
    std::unique_lock lock(mu_);
    // Under "ok" the error text holds route problems from the last build, which still apply to
    // this same gateway. Under "stale" it is the failed refresh, which this success ends.
    std::string kept_error =
        cfg_.tc_runtime.fetch_status == "ok" ? cfg_.tc_runtime.fetch_error : "";
    cfg_.tc_runtime = cfg.tc_runtime;
    cfg_.tc_runtime.fetch_status = "ok";
    cfg_.tc_runtime.fetch_error = kept_error;
    cfg_.gateway_identity = cfg.gateway_identity;
    gateway_->SetAcceptNewTasksUntil(until);
    return {};
  }
  // Built without holding the lock, so requests go on being served meanwhile; if it fails, the old
  // gateway and configuration stay in place.
  Built built = TRY(BuildGatewayWithRuntime(runtime, current.get(), cfg));
  std::unique_lock lock(mu_);
  runtime->ApplyConfig(built.gateway, GatewayIdentityFromConfig(cfg), cfg);
  // Must come before the error is set below, since this assignment overwrites the whole runtime
  // record.
  cfg_ = cfg;
  // Routes set aside while building are reported with the applied revision.
  cfg_.tc_runtime.fetch_error = built.route_problems;
  gateway_ = built.gateway;
  return {};
}

void ManagedGateway::MarkRefreshError(const base::Error& err) {
  std::string revision;
  bool repeated = false;
  {
    std::unique_lock lock(mu_);
    // Compared before the two fields are overwritten; afterwards it would always be true.
    repeated =
        cfg_.tc_runtime.fetch_status == "stale" && cfg_.tc_runtime.fetch_error == err.Message();
    cfg_.tc_runtime.fetch_status = "stale";
    cfg_.tc_runtime.fetch_error = err.Message();
    revision = cfg_.tc_runtime.config_revision;
  }
  // Said once per cause, not at every refresh while it lasts.
  if (repeated) return;
  std::string kept = revision.empty() ? std::string("the configuration it has")
                                      : "revision " + gateway::ShownText(revision);
  fmt::print(stderr, "telvo-a2a-gw: hosted configuration refresh failed; still serving {}: {}\n",
             kept, base::SafeTerminalLine(err.Message()));
  std::fflush(stderr);
}

void ManagedGateway::RefreshOnce(const FileConfig& base) {
  auto loaded = LoadManagedTCConfig(false, base);
  if (!loaded) return MarkRefreshError(loaded.error());
  if (auto applied = ApplyRefreshSnapshot(*loaded); !applied) MarkRefreshError(applied.error());
}

Duration TCConfigPollInterval() {
  std::string v = EnvValue("TELVO_A2A_GW_CONFIG_POLL_INTERVAL");
  // An unset, unreadable or out-of-range value falls back to the default rather than to the
  // nearest bound: half a second gives 10 s, not 1 s.
  if (auto d = base::ParseDuration(v);
      d && *d >= std::chrono::seconds(1) && *d <= std::chrono::hours(24)) {
    return *d;
  }
  return std::chrono::seconds(10);
}

void ManagedGateway::ServeAsync(gateway::Request req, WorkerPool& pool,
                                std::function<void(gateway::Response)> done) {
  std::shared_ptr<gateway::Gateway> gw;
  std::optional<FileConfig> cfg;
  {
    std::shared_lock lock(mu_);
    gw = gateway_;
    if (req.path == "/health") cfg = cfg_;
  }
  if (req.path != "/health") return gw->ServeAsync(std::move(req), std::move(done));
  // The request is moved only on the other branch, so its method is still valid here, and the same
  // path test guarantees that the configuration was copied.
  ServeHealthAsync(req.method, pool, std::move(gw),
                   std::make_shared<const FileConfig>(std::move(*cfg)), std::move(done));
}

size_t ManagedGateway::BodyLimit(std::string_view method, std::string_view path) {
  // Looked up separately from serving, so a swap in between lets a newer gateway serve the
  // request.
  return CurrentGateway()->BodyLimit(method, path);
}

}  // namespace gwprog
