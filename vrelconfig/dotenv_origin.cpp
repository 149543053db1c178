#include "vrelconfig/dotenv_origin.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "base/cli_error.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "vrelid/encoding/url.h"

namespace vrelconfig {
namespace {

struct DotenvValue {
  std::string file;
  std::string value;
};

struct DotenvOrigins {
  std::mutex mu;
  std::map<std::string, DotenvValue, std::less<>> values;
  std::map<std::string, std::string, std::less<>> environment;
};

DotenvOrigins& origins() {
  static auto* o = new DotenvOrigins();  // used until exit
  return *o;
}

// Where a service URL sends requests: scheme and host in lower case, the port with the
// scheme's default made explicit, and the path without trailing slashes.
struct ServiceEndpoint {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;

  std::string Text() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return scheme + "://" + h + ":" + port + path;
  }
};

std::optional<ServiceEndpoint> serviceEndpointOf(std::string_view url) {
  auto u = vrelid::ParseURL(base::TrimSpace(url));
  if (!u || u->scheme.empty() || u->host.empty()) return std::nullopt;
  ServiceEndpoint e;
  e.scheme = base::ToLowerASCII(u->scheme);
  e.host = base::ToLowerASCII(u->host);
  std::string_view port = u->port;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  e.port = std::string(port);
  if (e.port.empty()) {
    if (e.scheme == "http") e.port = "80";
    if (e.scheme == "https") e.port = "443";
  }
  e.path = u->raw_path;
  while (!e.path.empty() && e.path.back() == '/') e.path.pop_back();
  return e;
}

// What sets `wanted` apart from `bound`; "" when they name the same service.
std::string difference(const ServiceEndpoint& wanted, const ServiceEndpoint& bound) {
  if (wanted.scheme != bound.scheme) return "another scheme";
  if (wanted.host != bound.host) return "another host";
  if (wanted.port != bound.port) return "another port";
  if (wanted.path != bound.path) return "another path";
  return "";
}

}  // namespace

void RecordEnvironmentValue(std::string_view key, std::string_view value) {
  DotenvOrigins& o = origins();
  std::lock_guard lock(o.mu);
  o.environment.insert_or_assign(std::string(key), std::string(value));
}

std::optional<std::string> EnvironmentValueOf(std::string_view key) {
  DotenvOrigins& o = origins();
  std::lock_guard lock(o.mu);
  auto it = o.environment.find(key);
  if (it == o.environment.end()) return std::nullopt;
  return it->second;
}

void RecordDotenvValue(std::string_view key, std::string_view file, std::string_view value) {
  DotenvOrigins& o = origins();
  std::lock_guard lock(o.mu);
  o.values.insert_or_assign(std::string(key), DotenvValue{std::string(file), std::string(value)});
}

std::optional<std::string> DotenvSourceOf(std::string_view key) {
  DotenvOrigins& o = origins();
  std::lock_guard lock(o.mu);
  auto it = o.values.find(key);
  if (it == o.values.end()) return std::nullopt;
  const char* now = std::getenv(it->first.c_str());
  if (now == nullptr || it->second.value != now) return std::nullopt;
  return it->second.file;
}

namespace {

// One rule for every URL a dotenv file may name: the file came with the repository, so its value
// is taken only when it names the very endpoint the user chose, in the environment before any
// file was read or in this directory's binding (`bound`, with `bound_is` saying what it is).
// Anything else is refused before a key, a certificate or a signed request could go there.
base::Result<void> checkDotenvURL(std::string_view key, std::string_view bound,
                                  std::string_view bound_is, std::string_view purpose) {
  auto file = DotenvSourceOf(key);
  if (!file) return {};
  const char* value = std::getenv(std::string(key).c_str());
  if (value == nullptr) return {};
  std::optional<std::string> env = EnvironmentValueOf(key);
  if (env && base::IsBlank(*env)) env.reset();
  auto shown = [](std::string_view url) {
    auto e = serviceEndpointOf(url);
    return base::Quote(base::SafeTerminalLine(e ? e->Text() : base::Trimmed(url)));
  };
  auto refuse = [&](std::string_view names, std::string_view but) -> base::Result<void> {
    std::string assignment = base::ShellQuote(fmt::format("{}={}", key, base::Trimmed(value)));
    return base::Fail(base::UsageErrorf(
        "refusing {} from {}: it names {}, but {}; {} (remove {} from {}, or run `export {}` to "
        "choose it yourself)",
        key, *file, names, but, purpose, key, *file, base::SafeTerminalLine(assignment)));
  };
  if (base::IsBlank(value)) {
    // An empty value chooses too: it puts the binding or the built-in default service in place
    // of what the user exported. With nothing exported it changes nothing.
    if (!env) return {};
    return refuse("none (an empty value)", fmt::format("the environment sets {}", shown(*env)));
  }
  auto wanted = serviceEndpointOf(value);
  auto differs = [&](std::string_view url) -> std::string {
    auto e = serviceEndpointOf(url);
    if (!wanted || !e) return "not a service URL";
    return difference(*wanted, *e);
  };
  if (!base::IsBlank(bound) && differs(bound).empty()) return {};
  if (env && differs(*env).empty()) return {};
  std::string names = shown(value);
  std::vector<std::string> chosen;
  if (!base::IsBlank(bound)) {
    if (key == "TELVO_URL") names += fmt::format(" ({})", differs(bound));
    chosen.push_back(fmt::format("{} {}", bound_is, shown(bound)));
  }
  if (env) chosen.push_back(fmt::format("the environment sets {}", shown(*env)));
  if (chosen.empty()) {
    chosen.push_back(
        "neither the environment nor a binding of this directory names one to hold it to");
  }
  return refuse(names, base::Join(chosen, " and "));
}

}  // namespace

base::Result<void> CheckDotenvServiceURL(std::string_view bound_url) {
  return checkDotenvURL("TELVO_URL", bound_url, "this worktree is bound to",
                        "API keys, certificates and signed requests go only to a service chosen "
                        "by you");
}

base::Result<void> CheckDotenvRegistryURL(std::string_view own_url) {
  return checkDotenvURL("VRELID_REGISTRY_URL", own_url, "this directory was set up with",
                        "the registry says whose keys are whose, so only one chosen by you is "
                        "asked");
}

}  // namespace vrelconfig
