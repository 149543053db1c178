#include "stack/serve.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/strings.h"
#include "stack/decimal.h"
#include "stack/registry.h"
#include "stack/registry_state.h"
#include "stack/routes.h"
#include "stack/store.h"
#include "stack/transaction.h"
#include "vrelid/crypto/crypto.h"

namespace stack {

namespace {

// Binds the listener; returns the port, or why it cannot listen ("address already in use").
base::Result<int> bindPort(httplib::Server& server, const Address& a) {
  errno = 0;
  int port = a.port == 0 ? server.bind_to_any_port(a.host)
                         : (server.bind_to_port(a.host, a.port) ? a.port : -1);
  if (port >= 0) return port;
  return base::Fail(errno != 0 ? base::ErrnoText(errno) : "cannot bind");
}

base::Result<int> bind(httplib::Server& server, const Address& a) {
  auto port = bindPort(server, a);
  if (port) return port;
  return base::Fail(
      fmt::format("cannot listen on {}:{}: bind: {}", a.host, a.port, port.error().Message()));
}

// An address as ParseAddress reads it back.
std::string addressText(const Address& a, int port) {
  std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  return host + ":" + std::to_string(port);
}

// A few lines of "name=HOST:PORT"; far above what this program writes.
constexpr size_t kMaxAddressesBytes = 4096;

struct KeptAddresses {
  std::optional<Address> service, registry;
};

// The addresses kept in `path` by the last start; none when there is no file (a first start).
// A file that is there holds both, as this program writes them: one that is empty, lacks a line
// or names something else was damaged, and starting on free ports would move the stack away
// from every client bound to it, in silence.
base::Result<KeptAddresses> readKeptAddresses(const std::string& path) {
  KeptAddresses kept;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return kept;
  auto text = base::ReadRegularFile(path, kMaxAddressesBytes);
  if (!text) return base::Fail(text.error());
  auto refuse = [&](std::string_view what) {
    return base::Fail(fmt::format(
        "{}: {} in the addresses this stack listened on; start it with --service-addr HOST:PORT "
        "and --registry-addr HOST:PORT naming where it listened (the URLs its clients recorded), "
        "or remove the file to start on free ports (its clients then need the new URLs "
        "exported)",
        path, what));
  };
  for (const std::string& raw : base::Split(*text, "\n")) {
    std::string line = base::Trimmed(raw);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return refuse("unreadable line " + base::Quote(line));
    std::string name = line.substr(0, eq);
    Address a;
    if (!ParseAddress(line.substr(eq + 1), &a) || a.port == 0) {
      return refuse("unreadable line " + base::Quote(line));
    }
    std::optional<Address>* slot = name == "service"    ? &kept.service
                                   : name == "registry" ? &kept.registry
                                                        : nullptr;
    if (slot == nullptr) return refuse("unknown server " + base::Quote(name));
    if (slot->has_value()) return refuse("a second line for the " + name);
    *slot = a;
  }
  if (!kept.service) return refuse("no line for the service");
  if (!kept.registry) return refuse("no line for the registry");
  return kept;
}

// Binds a listener on an address the last start kept: a port another program took since is
// refused with what to do about it.
base::Result<int> bindKept(httplib::Server& server, const Address& a, const std::string& file) {
  auto port = bindPort(server, a);
  if (port) return port;
  return base::Fail(fmt::format(
      "cannot listen on {}, where this stack listened last (kept in {}): bind: {}. If another "
      "program holds port {}, stop it, or choose other ports with --service-addr HOST:PORT and "
      "--registry-addr HOST:PORT (port 0 picks a free one); the clients bound to this stack then "
      "need TELVO_URL and VRELID_REGISTRY_URL exported naming the new ones",
      addressText(a, a.port), file, port.error().Message(), a.port));
}

// Far above a token this program makes (43 characters), far below what would hurt.
constexpr size_t kMaxAdminTokenBytes = 1024;

// Makes `path` holding a fresh token, unless a file is there already (false then).
base::Result<bool> createAdminToken(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return base::Fail(base::PathErrorOf("create", path, errno));
  }
  auto raw = vrelid::RandomBytes(32);
  std::string token = raw ? base::Base64Encode(*raw, base::Base64::kURLRaw) : std::string();
  bool ok = raw && ::fchmod(fd, 0600) == 0;
  std::string text = token + "\n";
  for (size_t off = 0; ok && off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  int code = errno;
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    if (!raw) return base::Fail(fmt::format("create {}: {}", path, raw.error().Message()));
    return base::Fail(base::PathErrorOf("write", path, code == 0 ? EIO : code));
  }
  return true;
}

}  // namespace

base::Result<std::string> LoadAdminToken(const std::string& path) {
  TRY(createAdminToken(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::PathErrorOf("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return base::Fail(base::PathErrorOf("stat", path, code));
  }
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return base::Fail(fmt::format(
        "{}: the administration token file may be read by others (mode {:o}); make it readable "
        "by you alone (chmod 600)",
        path, st.st_mode & 07777));
  }
  std::string text = TRY(base::ReadOpenedRegularFile(fd, path, kMaxAdminTokenBytes));
  std::string token = base::Trimmed(text);
  if (token.empty() || token.find_first_of(" \t\r\n") != std::string::npos) {
    return base::Fail(
        fmt::format("{}: the administration token file must hold one token on one line", path));
  }
  return token;
}

bool ParseAddress(std::string_view text, Address* out) {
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

std::string BaseURL(const Address& a, int port) {
  std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  return "http://" + host + ":" + std::to_string(port);
}

base::Result<void> Serve(const ServeOptions& options,
                         const std::function<void(const std::string& service_url,
                                                  const std::string& registry_url)>& on_ready) {
  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Before anything listens: a store that cannot be read stops the stack here, and nobody is
  // ever answered from an empty state that stands in for it.
  std::unique_ptr<Store> store = TRY(Store::Open(options.store));
  // A commit that failed while serving: the first failure is kept and the stack stops (the
  // signal wakes the sigwait below).
  struct Failure {
    std::mutex mu;
    std::optional<base::Error> error;
  };
  auto failure = std::make_shared<Failure>();
  auto on_store_failure = [failure](const base::Error& e) {
    {
      std::lock_guard lock(failure->mu);
      if (!failure->error) failure->error = e;
    }
    ::kill(::getpid(), SIGTERM);
  };

  ServiceOptions service_options = options.service;
  // A test-only setting: it divides the bounds of what callers hold (tasks, comments, invites,
  // locks, unread mail and chat, hosted accounts, registry records), never raises them.
  if (const char* d = std::getenv("VREL_STACK_TEST_HOLDINGS_DIVISOR")) {
    service_options.test_holdings_divisor = std::max<size_t>(1, ParseDecimal(d).value_or(1));
  }
  auto registry = NewRegistry();
  registry->SetTestHoldingsDivisor(service_options.test_holdings_divisor);
  registry->AttachStore(store.get(), on_store_failure);
  TRY(registry->Load());
  if (!options.admin_token_file.empty()) {
    service_options.admin_token = TRY(LoadAdminToken(options.admin_token_file));
  }
  Service service(registry, service_options, store.get());
  TRY(service.Load());
  service.SettleRemovedMembers();

  Listener service_server(options.limits);
  Listener registry_server(options.limits);
  Routes routes(service, registry);
  if (options.slow_delay.count() > 0) {
    routes.SlowRegistryWrites(options.slow_prefix, options.slow_delay);
  }
  if (options.fail_count > 0) {
    routes.FailRegistryWrites(options.fail_method, options.fail_prefix, options.fail_count);
  }
  routes.a2a().AttachStore(store.get(), on_store_failure);
  TRY(routes.a2a().Load());
  routes.Install(service_server, registry_server);

  // Without a flag, each listener goes where the last start put it, so that what its clients
  // recorded still names it.
  Address service_addr = options.service_addr, registry_addr = options.registry_addr;
  KeptAddresses kept;
  // With both addresses given the file is not read, only written: that is the way out of a
  // damaged one.
  if (!options.addresses_file.empty() &&
      !(options.service_addr_given && options.registry_addr_given)) {
    kept = TRY(readKeptAddresses(options.addresses_file));
  }
  bool service_kept = !options.service_addr_given && kept.service.has_value();
  bool registry_kept = !options.registry_addr_given && kept.registry.has_value();
  if (service_kept) service_addr = *kept.service;
  if (registry_kept) registry_addr = *kept.registry;
  int service_port = service_kept
                         ? TRY(bindKept(service_server, service_addr, options.addresses_file))
                         : TRY(bind(service_server, service_addr));
  int registry_port = registry_kept
                          ? TRY(bindKept(registry_server, registry_addr, options.addresses_file))
                          : TRY(bind(registry_server, registry_addr));
  if (!options.addresses_file.empty()) {
    std::string text =
        fmt::format("service={}\nregistry={}\n", addressText(service_addr, service_port),
                    addressText(registry_addr, registry_port));
    if (auto kept_now = base::atomicWriteFileMode(options.addresses_file, text, 0600); !kept_now) {
      return base::Fail(
          base::Errorf("keep the addresses this stack listens on: {}", kept_now.error()));
    }
  }

  std::string service_url = BaseURL(service_addr, service_port);
  std::string registry_url = BaseURL(registry_addr, registry_port);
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

  on_ready(service_url, registry_url);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  if (service.Broken() || StoreBroken()) {
    // A write the store refused (the reason was printed): the request that failed holds the
    // state lock for good, so that nothing the store lost is answered; requests queued behind
    // it are never answered either, and the stack ends here.
    std::fflush(stderr);
    _exit(1);
  }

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
  ReportLongestStateHold();
  std::lock_guard lock(failure->mu);
  if (failure->error) {
    return base::Fail(base::Errorf(
        "stopped: {}; what was answered before is in the store, the request that failed was "
        "refused. Free space or fix the file's permissions, then start the stack again",
        *failure->error));
  }
  return {};
}

}  // namespace stack
