// vrel-stack: a local stand-in for the coordination service and the identity registry, for
// development and tests. Two HTTP listeners, state in a data directory (or in memory with
// --ephemeral), one ready line on stdout:
//   vrel-stack service=http://127.0.0.1:PORT registry=http://127.0.0.1:PORT
// It stops cleanly on SIGTERM or SIGINT. The stack itself is the `stack` library; this file
// reads the flags and serves.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/std_fds.h"
#include "stack/serve.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vrel-stack [--service-addr HOST:PORT] [--registry-addr HOST:PORT]\n"
    "                  [--data-dir DIR | --ephemeral]\n"
    "                  [--latest-client-version VERSION] [--request-timeout SECONDS]\n"
    "                  [--max-event-streams N] [--max-stream-seconds N]\n"
    "                  [--chat-session-idle-seconds N] [--admin-token-file PATH]\n"
    "                  [--slow-registry-writes PATH-PREFIX=MILLISECONDS]\n"
    "                  [--fail-registry-writes [METHOD:]PATH-PREFIX=COUNT]\n"
    "Without an address flag, a stack with a data directory listens where it listened last\n"
    "(the addresses are kept in DIR/addresses), the first time on a free port of 127.0.0.1;\n"
    "a kept port that another program holds stops the start. With --ephemeral, or an address\n"
    "of port 0 (127.0.0.1:0), a free port is taken. Once both listen, one line names their base\n"
    "URLs.\n"
    "State is kept in DIR (default $XDG_STATE_HOME/vrel-stack, else\n"
    "~/.local/state/vrel-stack), created with mode 0700: what the stack answered survives a\n"
    "kill and a restart. One stack at a time uses a data directory. --ephemeral keeps\n"
    "everything in memory instead, gone when the stack stops (for tests).\n"
    "--slow-registry-writes delays every registry request but GET whose path starts with the\n"
    "prefix, for tests of commands that race each other; --fail-registry-writes answers the\n"
    "first COUNT of them 503, for tests of retries.\n"
    "--admin-token-file names the file holding the administration credential that the\n"
    "/v1/admin routes need (\"Authorization: Bearer <token>\"); when there is no file there, one\n"
    "is made with a fresh random token, readable by you alone. It defaults to DIR/admin-token;\n"
    "an --ephemeral stack without it answers 401 on those routes.\n"
    "--chat-session-idle-seconds is accepted for older scripts and ignored: chat sessions and\n"
    "their history are kept for as long as the stack runs, as mail is.\n";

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

// --slow-registry-writes PATH-PREFIX=MILLISECONDS, --fail-registry-writes
// [METHOD:]PATH-PREFIX=COUNT.
bool parseRegistryWrites(std::string_view arg, std::string_view value, stack::ServeOptions* o) {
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
    return false;
  }
  if (arg == "--slow-registry-writes") {
    o->slow_prefix = std::string(value.substr(0, eq));
    o->slow_delay = std::chrono::milliseconds(n);
  } else {
    o->fail_method = std::string(method);
    o->fail_prefix = std::string(value.substr(0, eq));
    o->fail_count = static_cast<int>(n);
  }
  return true;
}

// One flag and its value into `o`; false (with the message printed) when the value is bad.
bool applyFlag(std::string_view arg, std::string_view value, stack::ServeOptions* o) {
  if (arg == "--data-dir") {
    if (value.empty()) {
      std::fprintf(stderr, "vrel-stack: --data-dir needs a directory\n");
      return false;
    }
    o->store.data_dir = std::string(value);
    return true;
  }
  if (arg == "--latest-client-version") {
    o->service.latest_client_version = std::string(value);
    return true;
  }
  if (arg == "--admin-token-file") {
    if (value.empty()) {
      std::fprintf(stderr, "vrel-stack: --admin-token-file needs a path\n");
      return false;
    }
    o->admin_token_file = std::string(value);
    return true;
  }
  if (arg == "--slow-registry-writes" || arg == "--fail-registry-writes") {
    return parseRegistryWrites(arg, value, o);
  }
  if (arg == "--chat-session-idle-seconds") {
    long long n = 0;
    if (value != "0" && !parseCount(value, 366LL * 86400, &n)) {
      std::fprintf(stderr, "vrel-stack: invalid %s %.*s (want seconds from 0 to 31622400)\n",
                   std::string(arg).c_str(), static_cast<int>(value.size()), value.data());
      return false;
    }
    // Kept so that scripts passing it still start the stack; sessions are never removed.
    return true;
  }
  if (arg == "--max-stream-seconds" || arg == "--request-timeout" || arg == "--max-event-streams") {
    long long n = 0;
    if (!parseCount(value, 86400, &n)) {
      std::fprintf(stderr, "vrel-stack: invalid %s %.*s (want a count from 1 to 86400)\n",
                   std::string(arg).c_str(), static_cast<int>(value.size()), value.data());
      return false;
    }
    if (arg == "--max-stream-seconds") {
      o->service.max_stream = std::chrono::seconds(n);
    } else if (arg == "--request-timeout") {
      o->limits.request_timeout = std::chrono::seconds(n);
    } else {
      o->service.max_streams = static_cast<int>(n);
    }
    return true;
  }
  const bool service = arg == "--service-addr";
  (service ? o->service_addr_given : o->registry_addr_given) = true;
  if (!stack::ParseAddress(value, service ? &o->service_addr : &o->registry_addr)) {
    std::fprintf(stderr, "vrel-stack: invalid %s %.*s (want HOST:PORT)\n", arg.data(),
                 static_cast<int>(value.size()), value.data());
    return false;
  }
  return true;
}

bool knownFlag(std::string_view arg) {
  for (std::string_view f :
       {"--service-addr", "--data-dir", "--registry-addr", "--latest-client-version",
        "--request-timeout", "--max-event-streams", "--max-stream-seconds",
        "--slow-registry-writes", "--fail-registry-writes", "--chat-session-idle-seconds",
        "--admin-token-file"}) {
    if (arg == f) return true;
  }
  return false;
}

// The options from the command line, or the exit code when the program ends here (help: 0,
// a usage error: 2).
std::optional<int> parseFlags(int argc, char** argv, stack::ServeOptions* o) {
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
    if (arg == "--ephemeral" && !has_value) {
      o->store.ephemeral = true;
      continue;
    }
    if (!knownFlag(arg)) {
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
    if (!applyFlag(arg, value, o)) return 2;
  }
  if (o->store.ephemeral && !o->store.data_dir.empty()) {
    std::fprintf(stderr,
                 "vrel-stack: --ephemeral keeps nothing on disk: give --data-dir or "
                 "--ephemeral, not both\n");
    return 2;
  }
  if (!o->store.ephemeral && o->store.data_dir.empty()) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state != nullptr && state[0] == '/') {
      o->store.data_dir = std::string(state) + "/vrel-stack";
    } else if (home != nullptr && home[0] == '/') {
      o->store.data_dir = std::string(home) + "/.local/state/vrel-stack";
    } else {
      std::fprintf(stderr,
                   "vrel-stack: no HOME to keep the state in: give --data-dir DIR (or "
                   "--ephemeral)\n");
      return 2;
    }
  }
  // A durable stack keeps its administration credential beside its state; an ephemeral one has
  // one only when it is given.
  if (!o->store.ephemeral) o->addresses_file = o->store.data_dir + "/addresses";
  if (o->admin_token_file.empty() && !o->store.ephemeral) {
    o->admin_token_file = o->store.data_dir + "/admin-token";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // No socket or file may take a closed descriptor 0-2 and receive what is printed.
  base::HoldStandardDescriptors();
  // Replies of a few hundred kilobytes (a long mail listing) are built again and again; kept in
  // the heap instead of a fresh mapping each time, their pages are not faulted in anew for each.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  stack::ServeOptions options;
  if (auto code = parseFlags(argc, argv, &options)) return *code;
  auto served = stack::Serve(options, [](const std::string& service, const std::string& registry) {
    std::printf("vrel-stack service=%s registry=%s\n", service.c_str(), registry.c_str());
    std::fflush(stdout);
  });
  if (!served) {
    std::fprintf(stderr, "vrel-stack: %s\n", served.error().Message().c_str());
    return 1;
  }
  return 0;
}
