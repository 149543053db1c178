// The program's start-up: flags, configuration, the static or the managed shape, and serving
// until SIGTERM.
#include "cmd/telvo-a2a-gw/program.h"

#include <fmt/format.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/terminal_text.h"
#include "cmd/telvo-a2a-gw/assembly.h"
#include "cmd/telvo-a2a-gw/file_config.h"
#include "cmd/telvo-a2a-gw/health.h"
#include "cmd/telvo-a2a-gw/hosted_config.h"
#include "cmd/telvo-a2a-gw/http_server.h"
#include "cmd/telvo-a2a-gw/managed_gateway.h"
#include "cmd/telvo-a2a-gw/worker_pool.h"
#include "gateway/cards.h"
#include "vrelid/http/http.h"

namespace gwprog {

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
      return ServeHealthAsync(req.method, pool, gw, config, std::move(done));
    }
    gw->ServeAsync(std::move(req), std::move(done));
  };
  h.begin_shutdown = [gw] { gw->BeginShutdown(); };
  return h;
}

struct Flags {
  std::string config, listen, workspace_dir;
  bool check = false;
  bool help = false;
};

// The server's settings: the defaults, the environment's, and the configuration's trusted
// proxies (checked when it was read).
ServerSettings serverSettings(const FileConfig& cfg) {
  ServerSettings s = ServerSettingsFromEnv();
  if (auto nets = gateway::IPNetworks::Parse(cfg.trusted_proxies); nets) {
    s.trusted_proxies = std::move(*nets);
  }
  return s;
}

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
    if (name == "h" || name == "help") {
      f.help = true;
      return f;
    }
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

// Errors quote what files, documents and the environment hold: control characters in them are
// shown escaped, whatever the message's maker did.
int fail(const base::Error& err) {
  fmt::print(stderr, "telvo-a2a-gw: {}\n", base::SafeTerminalBlock(err.Message(), ""));
  return 1;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The coordination service the mail goes through answers as itself, asked as its clients ask
// when they look for it: GET <base>/v1/agents/heartbeat, unsigned, answered with anything but
// a 404, an HTML page or a server failure (a 401 or 405 says the route is there).
base::Result<void> checkService(const std::string& base_url) {
  std::string base = base::Trimmed(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return {};
  vrelid::HTTPRequest req;
  req.method = "GET";
  req.url = base + "/v1/agents/heartbeat";
  req.headers.Set("Accept", "application/json");
  auto resp = vrelid::HTTPClient::Default()
                  .WithTimeout(std::chrono::seconds(10))
                  .Do(base::Context::Background(), req, 64 << 10);
  std::string problem;
  if (!resp) {
    problem = "it does not answer: " + resp.error().Message();
  } else if (resp->status == 404 ||
             resp->Header("Content-Type").find("text/html") != std::string::npos) {
    problem = fmt::format("it is not the coordination service ({} answers HTTP {}{})", req.url,
                          resp->status, resp->status == 404 ? "" : " with an HTML page");
  } else if (resp->status >= 500) {
    problem = fmt::format("it does not answer (HTTP {})", resp->status);
  }
  if (problem.empty()) return {};
  return base::Fail(fmt::format(
      "telvo_url {}: {}; when the stack moved, export TELVO_URL naming where the service is now "
      "(and VRELID_REGISTRY_URL, or registry_url here, naming the registry)",
      base, problem));
}

// What -check can reach from here: the coordination service the mail goes through answers as
// itself, the registry answers at all (any HTTP answer), and every route that takes work names
// an address that resolves to an agent, as the gateway resolves it before mailing there. A
// hosted configuration's addresses are the hosted service's to resolve.
base::Result<void> checkReachable(const FileConfig& cfg, const Built& built) {
  TRY(checkService(built.service_url));
  std::string registry = base::Trimmed(cfg.registry_url);
  while (!registry.empty() && registry.back() == '/') registry.pop_back();
  if (!registry.empty()) {
    vrelid::HTTPRequest req;
    req.url = registry + "/health";
    auto resp = vrelid::HTTPClient::Default()
                    .WithTimeout(std::chrono::seconds(10))
                    .Do(base::Context::Background(), req, 64 << 10);
    if (!resp) {
      return base::Fail(base::Errorf("registry_url {}: the registry does not answer: {}", registry,
                                     resp.error()));
    }
  }
  if (!built.resolve_address) return {};
  for (const auto& r : cfg.routes) {
    std::string address = base::Trimmed(r.address);
    if (r.disabled || address.empty()) continue;
    auto found = built.resolve_address(
        base::Context::Background().WithTimeout(std::chrono::seconds(20)), address);
    if (!found) {
      return base::Fail(base::Errorf("route {}: address {} does not resolve to an agent: {}",
                                     gateway::RouteName(base::Trimmed(r.route_id)),
                                     base::Quote(address), found.error()));
    }
  }
  return {};
}

}  // namespace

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
  for (const auto& r : cfg.routes) {
    card(fmt::format("route {}", gateway::RouteName(base::Trimmed(r.route_id))), r.card);
  }
  // A proxy entry that takes in every address lets any client name itself whatever address it
  // likes in X-Forwarded-For, and so take a new share of every per-client bound at each call.
  // It is not refused: a gateway whose port only its proxies reach may mean it.
  for (size_t i = 0; i < cfg.trusted_proxies.size(); ++i) {
    auto net = gateway::IPNetworks::Parse({cfg.trusted_proxies[i]});
    if (!net) continue;
    bool all_v4 = net->Contains("0.0.0.0") && net->Contains("255.255.255.255");
    bool all_v6 = net->Contains("::") && net->Contains("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    if (!all_v4 && !all_v6) continue;
    out.push_back(fmt::format(
        "trusted_proxies[{}]: {} trusts every {}address: any client reaching the gateway can name "
        "whatever address it likes in X-Forwarded-For and be counted as that client; name only "
        "the proxies in front of the gateway",
        i, base::Quote(base::TrimSpace(cfg.trusted_proxies[i])), all_v6 ? "" : "IPv4 "));
  }
  return out;
}

int Main(int argc, char** argv) {
  // Every thread inherits the blocked stop signals; the server's signal thread takes them.
  sigset_t stop = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto flags = parseFlags(argc, argv);
  if (!flags) {
    fmt::print(stderr, "{}\n{}", flags.error().Message(), usage());
    return fail(flags.error());
  }
  if (flags->help) {
    fmt::print("{}", usage());
    return 0;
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
    int code = ServeHTTP(listen, serverSettings(cfg), std::move(handlers));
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
  auto built = BuildGatewayWithRuntime(nullptr, nullptr, cfg, flags->check);
  if (!built) return fail(built.error());
  if (flags->check) {
    if (auto ok = CheckListenAddress(listen); !ok) {
      built->runtime->bridge->Stop();
      return fail(ok.error());
    }
    if (auto ok = checkReachable(cfg, *built); !ok) {
      built->runtime->bridge->Stop();
      return fail(ok.error());
    }
    fmt::print("{}\n", gateway::DiagnosticsJSON(built->gateway->GetDiagnostics()));
    std::fflush(stdout);
    for (const auto& w : CheckWarnings(cfg)) {
      fmt::print(stderr, "Warning: {}\n", base::SafeTerminalLine(w));
    }
    built->runtime->bridge->Stop();
    // A hosted route the engine refuses is served disabled (or left out) so that the rest of
    // the revision still works; a check that passed it would hide that the route is down.
    if (!built->route_problems.empty()) return fail(base::Error::New(built->route_problems));
    return 0;
  }
  auto gw = built->gateway;
  WorkerPool pool(kWorkerThreads, kWorkerQueue);
  int code = ServeHTTP(listen, serverSettings(cfg), staticHandlers(gw, cfg, pool));
  built->runtime->bridge->Stop();
  return code;
}

}  // namespace gwprog
