// vrel-stack: a local stand-in for the coordination service and the identity registry, for
// development and tests. Two HTTP listeners, state in memory, one ready line on stdout:
//   vrel-stack service=http://127.0.0.1:PORT registry=http://127.0.0.1:PORT
// It stops cleanly on SIGTERM or SIGINT.
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/vrel-stack/listener.h"
#include "cmd/vrel-stack/registry.h"
#include "cmd/vrel-stack/routes.h"
#include "cmd/vrel-stack/service.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vrel-stack [--service-addr HOST:PORT] [--registry-addr HOST:PORT]\n"
    "                  [--latest-client-version VERSION] [--request-timeout SECONDS]\n"
    "                  [--max-event-streams N] [--max-stream-seconds N]\n"
    "                  [--slow-registry-writes PATH-PREFIX=MILLISECONDS]\n"
    "                  [--fail-registry-writes [METHOD:]PATH-PREFIX=COUNT]\n"
    "Both addresses default to 127.0.0.1:0 (a free port). Once both listen, one line names\n"
    "their base URLs. A development and test tool: all state is kept in memory.\n"
    "--slow-registry-writes delays every registry request but GET whose path starts with the\n"
    "prefix, for tests of commands that race each other; --fail-registry-writes answers the\n"
    "first COUNT of them 503, for tests of retries.\n";

struct Address {
  std::string host;
  int port = 0;
};

bool parseAddress(std::string_view text, Address* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty() || port.size() > 5) return false;
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return false;
  out->host = std::string(host);
  out->port = p;
  return true;
}

std::string baseURL(const Address& a, int port) {
  std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  return "http://" + host + ":" + std::to_string(port);
}

// A positive decimal count, at most `max`.
bool parseCount(std::string_view text, long long max, long long* out) {
  if (text.empty() || text.size() > 9) return false;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > max) return false;
  *out = n;
  return true;
}

// Binds the listener; returns the port or -1.
int bind(httplib::Server& server, const Address& a) {
  if (a.port == 0) return server.bind_to_any_port(a.host);
  return server.bind_to_port(a.host, a.port) ? a.port : -1;
}

}  // namespace

int main(int argc, char** argv) {
  Address service_addr{"127.0.0.1", 0};
  Address registry_addr{"127.0.0.1", 0};
  stack::ServiceOptions options;
  stack::ListenerLimits limits;
  std::string slow_prefix;
  std::chrono::milliseconds slow_delay{0};
  std::string fail_method, fail_prefix;
  int fail_count = 0;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool has_value = false;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (arg != "--service-addr" && arg != "--registry-addr" && arg != "--latest-client-version" &&
        arg != "--request-timeout" && arg != "--max-event-streams" &&
        arg != "--max-stream-seconds" && arg != "--slow-registry-writes" &&
        arg != "--fail-registry-writes") {
      std::fprintf(stderr, "vrel-stack: unknown argument %s\n%s", argv[i], kUsage.data());
      return 2;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vrel-stack: %s needs a value\n", argv[i]);
        return 2;
      }
      value = argv[++i];
    }
    if (arg == "--latest-client-version") {
      options.latest_client_version = std::string(value);
      continue;
    }
    if (arg == "--slow-registry-writes" || arg == "--fail-registry-writes") {
      std::string_view method;
      if (size_t colon = value.find(":/");
          arg == "--fail-registry-writes" && colon != std::string_view::npos) {
        method = value.substr(0, colon);
        value = value.substr(colon + 1);
      }
      size_t eq = value.rfind('=');
      long long n = 0;
      if (eq == std::string_view::npos || !value.starts_with("/") ||
          !parseCount(value.substr(eq + 1), 600000, &n)) {
        std::fprintf(stderr, "vrel-stack: invalid %s %.*s (want /PATH-PREFIX=NUMBER)\n",
                     std::string(arg).c_str(), static_cast<int>(value.size()), value.data());
        return 2;
      }
      if (arg == "--slow-registry-writes") {
        slow_prefix = std::string(value.substr(0, eq));
        slow_delay = std::chrono::milliseconds(n);
      } else {
        fail_method = std::string(method);
        fail_prefix = std::string(value.substr(0, eq));
        fail_count = static_cast<int>(n);
      }
      continue;
    }
    if (arg == "--max-stream-seconds") {
      long long n = 0;
      if (!parseCount(value, 86400, &n)) {
        std::fprintf(stderr, "vrel-stack: invalid %s %.*s (want a count from 1 to 86400)\n",
                     std::string(arg).c_str(), static_cast<int>(value.size()), value.data());
        return 2;
      }
      options.max_stream = std::chrono::seconds(n);
      continue;
    }
    if (arg == "--request-timeout" || arg == "--max-event-streams") {
      long long n = 0;
      if (!parseCount(value, 86400, &n)) {
        std::fprintf(stderr, "vrel-stack: invalid %s %.*s (want a count from 1 to 86400)\n",
                     std::string(arg).c_str(), static_cast<int>(value.size()), value.data());
        return 2;
      }
      if (arg == "--request-timeout") {
        limits.request_timeout = std::chrono::seconds(n);
      } else {
        options.max_streams = static_cast<int>(n);
      }
      continue;
    }
    Address* target = arg == "--service-addr" ? &service_addr : &registry_addr;
    if (!parseAddress(value, target)) {
      std::fprintf(stderr, "vrel-stack: invalid %s %.*s (want HOST:PORT)\n", arg.data(),
                   static_cast<int>(value.size()), value.data());
      return 2;
    }
  }

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto registry = stack::NewRegistry();
  stack::Service service(registry, options);

  stack::Listener service_server(limits);
  stack::Listener registry_server(limits);
  stack::Routes routes(service, registry);
  if (slow_delay.count() > 0) routes.SlowRegistryWrites(slow_prefix, slow_delay);
  if (fail_count > 0) routes.FailRegistryWrites(fail_method, fail_prefix, fail_count);
  routes.Install(service_server, registry_server);

  int service_port = bind(service_server, service_addr);
  if (service_port < 0) {
    std::fprintf(stderr, "vrel-stack: cannot listen on %s:%d\n", service_addr.host.c_str(),
                 service_addr.port);
    return 1;
  }
  int registry_port = bind(registry_server, registry_addr);
  if (registry_port < 0) {
    std::fprintf(stderr, "vrel-stack: cannot listen on %s:%d\n", registry_addr.host.c_str(),
                 registry_addr.port);
    return 1;
  }

  std::string service_url = baseURL(service_addr, service_port);
  std::string registry_url = baseURL(registry_addr, registry_port);
  service.SetPublicURLs(service_url, registry_url);

  std::atomic<bool> service_done{false}, registry_done{false};
  std::thread service_thread([&] {
    service_server.listen_after_bind();
    service_done = true;
  });
  std::thread registry_thread([&] {
    registry_server.listen_after_bind();
    registry_done = true;
  });

  std::printf("vrel-stack service=%s registry=%s\n", service_url.c_str(), registry_url.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);

  service.Stop();
  // stop() only acts on a running server; a signal may come before the accept loops start.
  while ((!service_server.is_running() && !service_done) ||
         (!registry_server.is_running() && !registry_done)) {
    std::this_thread::yield();
  }
  service_server.stop();
  registry_server.stop();
  service_thread.join();
  registry_thread.join();
  return 0;
}
