// Assembly of the gateway (transport, bridge, audit sink, engine), the managed shape that
// follows the hosted configuration, the HTTP server and the program's start-up.
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <thread>

#include "base/strings.h"
#include "cmd/telvo-a2a-gw/gw.h"
#include "cmd/telvo-a2a-gw/http_server.h"

namespace gwprog {

namespace {

gateway::MailBridgeConfig bridgeSettings(const FileConfig& cfg, Duration poll_interval,
                                         Duration poll_timeout) {
  gateway::MailBridgeConfig bc;
  bc.use_identity_auth = cfg.use_identity_auth.value_or(true);
  bc.poll_interval = poll_interval;
  bc.poll_timeout = poll_timeout;
  bc.require_verified_replies = cfg.require_verified_replies.value_or(true);
  bc.allow_unverified_local_reply = cfg.allow_unverified_local_reply;
  bc.allow_question_reply = cfg.allow_question_reply;
  return bc;
}

// A route of a hosted document that the engine refuses is served disabled (or, when even its
// card cannot be built, left out); the rest of the revision still applies. Returns what was
// set aside, for /health.
std::string isolateBadHostedRoutes(FileConfig* cfg,
                                   const std::shared_ptr<gateway::Executor>& executor) {
  std::vector<std::string> problems;
  std::vector<RouteConfig> kept;
  for (RouteConfig r : cfg->routes) {
    auto check = [&](const RouteConfig& route) -> base::Result<void> {
      FileConfig one = *cfg;
      one.routes = {route};
      one.root_card_mode = "default_agent";
      one.default_route_id = route.route_id;
      one.tc_runtime.expires_at.clear();
      one.tc_runtime.fetch_status = "pending";
      auto converted = TRY(GatewayConfigFromFile(nullptr, nullptr, one));
      converted.executor = executor;  // a trial build starts no threads of its own
      TRY(gateway::Gateway::New(nullptr, converted));
      return {};
    };
    auto first = check(r);
    if (first) {
      kept.push_back(std::move(r));
      continue;
    }
    RouteConfig disabled = r;
    disabled.disabled = true;
    if (check(disabled)) {
      problems.push_back(
          fmt::format("route {} disabled: {}", base::Trimmed(r.route_id), first.error().Message()));
      kept.push_back(std::move(disabled));
    } else {
      problems.push_back(
          fmt::format("route {} left out: {}", base::Trimmed(r.route_id), first.error().Message()));
    }
  }
  cfg->routes = std::move(kept);
  if (!base::IsBlank(cfg->default_route_id)) {
    bool still = false;
    for (const auto& r : cfg->routes)
      still |= base::Trimmed(r.route_id) == base::Trimmed(cfg->default_route_id);
    if (!still && cfg->root_card_mode == "default_agent") {
      cfg->root_card_mode = cfg->routes.size() == 1 ? "" : "router";
      if (cfg->root_card_mode == "router" && base::IsBlank(cfg->router_card.name)) {
        cfg->router_card = {};
      }
    }
  }
  return base::Join(problems, "; ");
}

}  // namespace

void Runtime::ApplyConfig(const std::shared_ptr<gateway::Gateway>& gw, std::string_view identity,
                          const FileConfig& cfg) {
  if (tc_transport) tc_transport->UpdateFromConfig(cfg);
  if (bridge) {
    bridge->SetGatewayIdentity(identity);
    bridge->SetReplyApplier(gw);
  }
}

base::Result<Built> BuildGatewayWithRuntime(std::shared_ptr<Runtime> runtime,
                                            const gateway::Gateway* old, const FileConfig& cfg_in) {
  FileConfig cfg = cfg_in;
  if (base::IsBlank(cfg.host)) return base::Fail("host is required");
  bool given = runtime != nullptr;
  if (!given) {
    runtime = std::make_shared<Runtime>();
    runtime->audit = TRY(AuditSinkFromConfig(cfg.audit_jsonl));
  }
  if (runtime->executor == nullptr) {
    runtime->executor = TRY(gateway::Executor::New(kSendWorkers));
  }
  std::shared_ptr<gateway::MailTransport> transport;
  std::shared_ptr<TCMailTransport> tc;
  std::string identity;
  bool hosted = TCConfigEnabled(cfg.tc_config);
  if (hosted) {
    tc = TRY(TCMailTransport::FromConfig(cfg));
    transport = tc;
    identity = FirstNonEmpty({cfg.gateway_identity, cfg.tc_config.gateway_id});
  } else {
    auto ws = TRY(WorkspaceMailClient(FirstNonEmpty({cfg.workspace_dir, "."}), cfg.team_id,
                                      cfg.registry_url, cfg.gateway_identity));
    transport = ws.transport;
    identity = ws.gateway_identity;
  }
  Duration poll_interval = TRY(ParseOptionalDuration("poll_interval", cfg.poll_interval));
  Duration poll_timeout = TRY(ParseOptionalDuration("poll_timeout", cfg.poll_timeout));
  if (tc) {
    if (runtime->tc_transport == nullptr) {
      if (given) return base::Fail("existing gateway runtime is missing TC mail transport");
      runtime->tc_transport = tc;
    }
    transport = runtime->tc_transport;
  }
  gateway::MailBridgeConfig bc = bridgeSettings(cfg, poll_interval, poll_timeout);
  if (runtime->bridge == nullptr) {
    if (given) return base::Fail("existing gateway runtime is missing mail bridge");
    bc.client = transport;
    bc.gateway_identity = identity;
    bc.audit = runtime->audit;
    // The conversation reads get workers of their own: thousands of open tasks must not keep
    // new sends waiting.
    bc.executor = TRY(gateway::Executor::New(kPollWorkers));
    runtime->poll_executor = bc.executor;
    runtime->bridge = TRY(gateway::MailBridge::New(bc));
  } else {
    // The bridge lives for the whole run (its pollers carry the tasks in flight); a later
    // configuration's polling and verification settings still take effect.
    runtime->bridge->UpdateSettings(bc);
  }
  std::string problems;
  if (hosted) problems = isolateBadHostedRoutes(&cfg, runtime->executor);
  gateway::Config config = TRY(GatewayConfigFromFile(runtime->bridge, runtime->audit, cfg));
  config.executor = runtime->executor;
  auto gw = TRY(gateway::Gateway::New(old, std::move(config)));
  if (!given) runtime->ApplyConfig(gw, identity, cfg);
  return Built{runtime, gw, problems};
}

// ---- the managed shape ----

gateway::Response ManagedGateway::Serve(const gateway::Request& req) {
  std::shared_ptr<gateway::Gateway> gw;
  std::optional<FileConfig> cfg;
  {
    std::shared_lock lock(mu_);
    gw = gateway_;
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
  SysTime until = TRY(TCAcceptNewTasksUntil(cfg));
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<gateway::Gateway> current;
  bool unchanged = false;
  {
    std::shared_lock lock(mu_);
    std::string rev = base::Trimmed(cfg.tc_runtime.config_revision);
    unchanged = !rev.empty() && rev == base::Trimmed(cfg_.tc_runtime.config_revision);
    runtime = runtime_;
    current = gateway_;
  }
  if (unchanged) {
    std::unique_lock lock(mu_);
    std::string kept_error =
        cfg_.tc_runtime.fetch_status == "ok" ? cfg_.tc_runtime.fetch_error : "";
    cfg_.tc_runtime = cfg.tc_runtime;
    cfg_.tc_runtime.fetch_status = "ok";
    cfg_.tc_runtime.fetch_error = kept_error;
    cfg_.gateway_identity = cfg.gateway_identity;
    gateway_->SetAcceptNewTasksUntil(until);
    return {};
  }
  Built built = TRY(BuildGatewayWithRuntime(runtime, current.get(), cfg));
  std::unique_lock lock(mu_);
  runtime->ApplyConfig(built.gateway, GatewayIdentityFromConfig(cfg), cfg);
  cfg_ = cfg;
  // Routes set aside while building are reported with the applied revision.
  cfg_.tc_runtime.fetch_error = built.route_problems;
  gateway_ = built.gateway;
  return {};
}

void ManagedGateway::MarkRefreshError(const base::Error& err) {
  std::unique_lock lock(mu_);
  cfg_.tc_runtime.fetch_status = "stale";
  cfg_.tc_runtime.fetch_error = err.Message();
}

void ManagedGateway::RefreshOnce(const FileConfig& base) {
  auto loaded = LoadManagedTCConfig(false, base);
  if (!loaded) return MarkRefreshError(loaded.error());
  if (auto applied = ApplyRefreshSnapshot(*loaded); !applied) MarkRefreshError(applied.error());
}

Duration TCConfigPollInterval() {
  std::string v = EnvValue("TELVO_A2A_GW_CONFIG_POLL_INTERVAL");
  if (auto d = base::ParseDuration(v); d && *d >= std::chrono::seconds(1)) return *d;
  return std::chrono::seconds(10);
}

// ---- serving ----

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t queue_limit = 0;
  size_t max_threads = 0;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      --idle;
      if (stopping) return;
      auto fn = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
};

WorkerPool::WorkerPool(size_t threads, size_t queue_limit) : state_(std::make_shared<State>()) {
  state_->queue_limit = queue_limit;
  state_->max_threads = threads;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
}

bool WorkerPool::Submit(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping || state_->queue.size() >= state_->queue_limit) return false;
    // Threads start when first needed: a gateway nobody asks for its health runs none.
    if (state_->idle == 0 && state_->threads < state_->max_threads) {
      try {
        // Each thread holds the state, so a call still running when the pool goes keeps it.
        std::thread([state = state_] { state->run(); }).detach();
        ++state_->threads;
      } catch (const std::exception&) {
        // Fewer threads; with none, the call is refused.
      }
    }
    if (state_->threads == 0) return false;
    state_->queue.push_back(std::move(fn));
  }
  state_->cv.notify_one();
  return true;
}

namespace {

gateway::Response busyResponse() {
  return gateway::JSONResponse(503, "{\"error\":\"server_busy\"}");
}

}  // namespace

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
  // The health report asks the registry: a blocking call, kept off the server's threads.
  auto shared_done = std::make_shared<std::function<void(gateway::Response)>>(std::move(done));
  auto shared_cfg = std::make_shared<FileConfig>(std::move(*cfg));
  if (!pool.Submit(
          [gw, shared_cfg, shared_done] { (*shared_done)(RuntimeHealth(*gw, *shared_cfg)); })) {
    (*shared_done)(busyResponse());
  }
}

size_t ManagedGateway::BodyLimit(std::string_view method, std::string_view path) {
  return CurrentGateway()->BodyLimit(method, path);
}

namespace {

// The static shape's handlers: /health through the blocking pool, the rest to the engine, which
// answers without blocking.
ServerHandlers staticHandlers(const std::shared_ptr<gateway::Gateway>& gw, const FileConfig& cfg,
                              WorkerPool& pool) {
  ServerHandlers h;
  h.body_limit = [gw](std::string_view method, std::string_view path) {
    return gw->BodyLimit(method, path);
  };
  // The pool's threads may outlive this frame (a registry probe still running at exit): the
  // health job holds its own copy of the configuration.
  auto config = std::make_shared<const FileConfig>(cfg);
  h.serve = [gw, config, &pool](gateway::Request req, std::function<void(gateway::Response)> done) {
    if (req.path == "/health") {
      auto shared_done = std::make_shared<std::function<void(gateway::Response)>>(std::move(done));
      if (!pool.Submit(
              [gw, config, shared_done] { (*shared_done)(RuntimeHealth(*gw, *config)); })) {
        (*shared_done)(busyResponse());
      }
      return;
    }
    gw->ServeAsync(std::move(req), std::move(done));
  };
  h.begin_shutdown = [gw] { gw->BeginShutdown(); };
  return h;
}

}  // namespace

namespace {

struct Flags {
  std::string config, listen, workspace_dir;
  bool check = false;
};

std::string usage() {
  return "Usage of telvo-a2a-gw:\n"
         "  -check\n"
         "    \tvalidate configuration and exit\n"
         "  -config string\n"
         "    \tgateway YAML config\n"
         "  -listen string\n"
         "    \tlisten address override\n"
         "  -workspace-dir string\n"
         "    \tworkspace directory override\n";
}

base::Result<Flags> parseFlags(int argc, char** argv) {
  Flags f;
  f.config = EnvValue("TELVO_A2A_GW_CONFIG");
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--")) a = a.substr(1);
    if (!a.starts_with("-") || a == "-") {
      return base::Fail(fmt::format("unexpected argument {}", base::Quote(argv[i])));
    }
    std::string name = a.substr(1), value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") return base::Fail("flag: help requested");
    if (name == "check") {
      if (has_value) {
        if (value == "true" || value == "1") {
          f.check = true;
        } else if (value == "false" || value == "0") {
          f.check = false;
        } else {
          return base::Fail(
              fmt::format("invalid boolean value {} for -check: parse error", base::Quote(value)));
        }
      } else {
        f.check = true;
      }
      continue;
    }
    std::string* target = name == "config"          ? &f.config
                          : name == "listen"        ? &f.listen
                          : name == "workspace-dir" ? &f.workspace_dir
                                                    : nullptr;
    if (target == nullptr)
      return base::Fail(fmt::format("flag provided but not defined: -{}", name));
    if (!has_value) {
      if (i + 1 >= argc) return base::Fail(fmt::format("flag needs an argument: -{}", name));
      value = argv[++i];
    }
    *target = value;
  }
  f.config = base::Trimmed(f.config);
  return f;
}

int fail(const base::Error& err) {
  fmt::print(stderr, "telvo-a2a-gw: {}\n", err.Message());
  return 1;
}

}  // namespace

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::vector<std::string> CheckWarnings(const FileConfig& cfg) {
  std::vector<std::string> out;
  auto card = [&](std::string_view who, const CardConfig& c) {
    if (c.streaming) {
      out.push_back(
          fmt::format("{} card advertises streaming, which this gateway does not serve", who));
    }
    if (c.push_notifications) {
      out.push_back(fmt::format(
          "{} card advertises push notifications, which this gateway does not serve", who));
    }
  };
  card("router", cfg.router_card);
  for (const auto& r : cfg.routes) card(fmt::format("route {}", base::Trimmed(r.route_id)), r.card);
  return out;
}

int Main(int argc, char** argv) {
  // Every thread inherits the blocked stop signals; the server's signal thread takes them.
  sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto flags = parseFlags(argc, argv);
  if (!flags) {
    fmt::print(stderr, "{}\n{}", flags.error().Message(), usage());
    return fail(flags.error());
  }
  auto loaded = LoadConfigOrHostedEnv(flags->config);
  if (!loaded) return fail(loaded.error());
  FileConfig cfg = std::move(*loaded);
  if (!base::IsBlank(flags->listen)) cfg.listen = base::Trimmed(flags->listen);
  if (!base::IsBlank(flags->workspace_dir)) cfg.workspace_dir = base::Trimmed(flags->workspace_dir);
  std::string listen = FirstNonEmpty({cfg.listen, ":8080"});

  if (TCConfigEnabled(cfg.tc_config) && !flags->check) {
    auto first = LoadManagedTCConfig(true, cfg);
    if (!first) return fail(first.error());
    auto built = BuildGatewayWithRuntime(nullptr, nullptr, *first);
    if (!built) return fail(built.error());
    auto runtime = built->runtime;
    FileConfig current = *first;
    if (!built->route_problems.empty()) current.tc_runtime.fetch_error = built->route_problems;
    auto managed = std::make_shared<ManagedGateway>(std::move(current), std::move(*built));
    std::mutex stop_mu;
    std::condition_variable stop_cv;
    bool stopping = false;
    FileConfig base = cfg;
    Duration interval = TCConfigPollInterval();
    std::thread refresher;
    try {
      refresher = std::thread([&] {
        std::unique_lock lock(stop_mu);
        while (!stop_cv.wait_for(lock, interval, [&] { return stopping; })) {
          lock.unlock();
          managed->RefreshOnce(base);
          lock.lock();
        }
      });
    } catch (const std::exception& e) {
      return fail(base::Error::New(fmt::format("start the refresh task: {}", e.what())));
    }
    WorkerPool pool(kWorkerThreads, kWorkerQueue);
    ServerHandlers handlers;
    handlers.body_limit = [&](std::string_view method, std::string_view path) {
      return managed->BodyLimit(method, path);
    };
    handlers.serve = [&](gateway::Request req, std::function<void(gateway::Response)> done) {
      managed->ServeAsync(std::move(req), pool, std::move(done));
    };
    handlers.begin_shutdown = [&] { managed->CurrentGateway()->BeginShutdown(); };
    int code = ServeHTTP(listen, ServerSettingsFromEnv(), std::move(handlers));
    {
      std::lock_guard lock(stop_mu);
      stopping = true;
    }
    stop_cv.notify_all();
    refresher.join();
    runtime->bridge->Stop();
    return code;
  }

  if (auto applied = ApplyTCRuntimeConfig(&cfg); !applied) return fail(applied.error());
  auto built = BuildGatewayWithRuntime(nullptr, nullptr, cfg);
  if (!built) return fail(built.error());
  if (flags->check) {
    fmt::print("{}\n", gateway::DiagnosticsJSON(built->gateway->GetDiagnostics()));
    std::fflush(stdout);
    for (const auto& w : CheckWarnings(cfg)) fmt::print(stderr, "Warning: {}\n", w);
    built->runtime->bridge->Stop();
    return 0;
  }
  auto gw = built->gateway;
  WorkerPool pool(kWorkerThreads, kWorkerQueue);
  int code = ServeHTTP(listen, ServerSettingsFromEnv(), staticHandlers(gw, cfg, pool));
  built->runtime->bridge->Stop();
  return code;
}

}  // namespace gwprog
