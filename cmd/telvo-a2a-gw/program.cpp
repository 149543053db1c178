// Assembly of the gateway (transport, bridge, audit sink, engine), the managed shape that
// follows the hosted configuration, the HTTP server and the program's start-up.
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/strings.h"
#include "cmd/telvo-a2a-gw/gw.h"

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
std::string isolateBadHostedRoutes(FileConfig* cfg) {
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
    runtime->bridge = TRY(gateway::MailBridge::New(bc));
  } else {
    // The bridge lives for the whole run (its pollers carry the tasks in flight); a later
    // configuration's polling and verification settings still take effect.
    runtime->bridge->UpdateSettings(bc);
  }
  std::string problems;
  if (hosted) problems = isolateBadHostedRoutes(&cfg);
  gateway::Config config = TRY(GatewayConfigFromFile(runtime->bridge, runtime->audit, cfg));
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

namespace {

// Each connection gets its own thread: a blocking SendMessage may hold one for its whole
// response timeout, so a fixed pool would let a few waiting callers stall everyone else.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(state_->mu);
      ++state_->running;
    }
    std::thread([state = state_, fn = std::move(fn)] {
      fn();
      std::lock_guard l(state->mu);
      if (--state->running == 0) state->cv.notify_all();
    }).detach();
  }
  // Running requests get a few seconds to finish; the process ends after that either way.
  void shutdown() override {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, std::chrono::seconds(5), [this] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

gateway::Request toRequest(const httplib::Request& r, const httplib::ContentReader* reader) {
  gateway::Request out;
  out.method = r.method;
  out.path = r.path;
  for (const auto& [k, v] : r.headers) out.headers.Add(k, v);
  if (reader != nullptr) {
    out.read_body = [reader](size_t limit) -> base::Result<std::string> {
      std::string body;
      bool ok = (*reader)([&](const char* data, size_t len) {
        body.append(data, std::min(len, limit + 1 - std::min(body.size(), limit + 1)));
        return body.size() <= limit;
      });
      if (!ok && body.size() <= limit) return base::Fail("read request body failed");
      return body;
    };
  } else {
    out.read_body = [&r](size_t limit) -> base::Result<std::string> {
      return r.body.substr(0, limit + 1);
    };
  }
  return out;
}

void writeResponse(const gateway::Response& g, httplib::Response& res) {
  res.status = g.status;
  std::string type = "application/json";
  for (const auto& [k, v] : g.headers) {
    if (base::EqualFoldASCII(k, "Content-Type")) {
      type = v;
    } else {
      res.set_header(k, v);
    }
  }
  res.set_content(g.body, type);
}

std::atomic<bool> g_stop_requested{false};

}  // namespace

using Handler = std::function<gateway::Response(const gateway::Request&)>;
sigset_t StopSignals();

// Serves until SIGTERM or SIGINT: then stops accepting, lets running requests finish (blocking
// waits end at once) and returns 0.
int Serve(const std::string& listen, const Handler& handler,
          const std::shared_ptr<gateway::TaskStore>& tasks, std::function<void()> on_stop) {
  std::string host = listen, port_text;
  if (auto colon = listen.rfind(':'); colon != std::string::npos) {
    host = listen.substr(0, colon);
    port_text = listen.substr(colon + 1);
  }
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  int port = 0;
  if (port_text.empty() || !std::all_of(port_text.begin(), port_text.end(), ::isdigit) ||
      (port = std::atoi(port_text.c_str())) > 65535) {
    fmt::print(stderr, "telvo-a2a-gw: listen {}: invalid address\n", listen);
    return 1;
  }
  httplib::Server server;
  server.new_task_queue = [] { return new ThreadPerConnection(); };
  server.set_read_timeout(std::chrono::seconds(10));
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  });
  auto plain = [&](const httplib::Request& req, httplib::Response& res) {
    writeResponse(handler(toRequest(req, nullptr)), res);
  };
  auto withBody = [&](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
    writeResponse(handler(toRequest(req, &reader)), res);
  };
  server.Get(".*", plain);
  server.Options(".*", plain);
  server.Post(".*", withBody);
  server.Put(".*", withBody);
  server.Patch(".*", withBody);
  server.Delete(".*", withBody);

  sigset_t set = StopSignals();
  std::thread signals([&] {
    int sig = 0;
    sigwait(&set, &sig);
    g_stop_requested = true;
    if (tasks) tasks->Shutdown();
    server.stop();
  });

  int bound =
      port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    fmt::print(stderr, "telvo-a2a-gw: listen tcp {}: cannot bind\n", listen);
    ::kill(::getpid(), SIGTERM);
    signals.join();
    return 1;
  }
  // The one line on standard output while serving: says where, once the port is bound.
  fmt::print("telvo-a2a-gw listening on http://{}:{}\n", host, bound);
  std::fflush(stdout);
  bool ok = server.listen_after_bind();
  if (!g_stop_requested) {
    ::kill(::getpid(), SIGTERM);
    signals.join();
    fmt::print(stderr, "telvo-a2a-gw: serve: server stopped\n");
    return 1;
  }
  signals.join();
  if (on_stop) on_stop();
  (void)ok;
  return 0;
}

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
    std::thread refresher([&] {
      std::unique_lock lock(stop_mu);
      while (!stop_cv.wait_for(lock, interval, [&] { return stopping; })) {
        lock.unlock();
        managed->RefreshOnce(base);
        lock.lock();
      }
    });
    int code = Serve(
        listen, [&](const gateway::Request& r) { return managed->Serve(r); },
        managed->CurrentGateway()->Tasks(), nullptr);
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
    built->runtime->bridge->Stop();
    return 0;
  }
  auto gw = built->gateway;
  int code = Serve(
      listen,
      [&](const gateway::Request& r) {
        if (r.path == "/health") return RuntimeHealth(*gw, cfg);
        return gw->Serve(r);
      },
      gw->Tasks(), nullptr);
  built->runtime->bridge->Stop();
  return code;
}

}  // namespace gwprog
