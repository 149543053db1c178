#include "vrelconfig/dotenv_origin.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "base/cli_error.h"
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

base::Result<void> CheckDotenvServiceURL(std::string_view bound_url) {
  if (base::IsBlank(bound_url)) return {};
  auto file = DotenvSourceOf("TELVO_URL");
  if (!file) return {};
  const char* value = std::getenv("TELVO_URL");
  if (value == nullptr || base::IsBlank(value)) return {};
  auto bound = serviceEndpointOf(bound_url);
  auto wanted = serviceEndpointOf(value);
  std::string differs = "not a service URL";
  if (bound && wanted) {
    differs = difference(*wanted, *bound);
    if (differs.empty()) return {};
  }
  return base::Fail(base::UsageErrorf(
      "refusing TELVO_URL from {}: it names {} ({}), but this worktree is bound to {}; signed "
      "requests go only to the bound service (remove TELVO_URL from {}, or set it in the "
      "environment to move this worktree on purpose)",
      *file, base::Quote(base::SafeTerminalLine(wanted ? wanted->Text() : base::Trimmed(value))),
      differs,
      base::Quote(base::SafeTerminalLine(bound ? bound->Text() : base::Trimmed(bound_url))),
      *file));
}

base::Result<void> CheckDotenvRegistryURL(std::string_view own_url) {
  constexpr std::string_view kKey = "VRELID_REGISTRY_URL";
  auto file = DotenvSourceOf(kKey);
  if (!file) return {};
  const char* value = std::getenv(std::string(kKey).c_str());
  if (value == nullptr || base::IsBlank(value)) return {};
  auto wanted = serviceEndpointOf(value);
  std::optional<std::string> env = EnvironmentValueOf(kKey);
  if (env && base::IsBlank(*env)) env.reset();
  if (base::IsBlank(own_url) && !env) return {};
  auto same = [&](std::string_view url) {
    auto e = serviceEndpointOf(url);
    return wanted && e && difference(*wanted, *e).empty();
  };
  if ((!base::IsBlank(own_url) && same(own_url)) || (env && same(*env))) return {};
  auto shown = [](std::string_view url) {
    auto e = serviceEndpointOf(url);
    return base::Quote(base::SafeTerminalLine(e ? e->Text() : base::Trimmed(url)));
  };
  std::vector<std::string> chosen;
  if (!base::IsBlank(own_url)) {
    chosen.push_back(fmt::format("this directory was set up with {}", shown(own_url)));
  }
  if (env) chosen.push_back(fmt::format("the environment sets {}", shown(*env)));
  return base::Fail(base::UsageErrorf(
      "refusing {} from {}: it names {}, but {}; the registry says whose keys are whose, so only "
      "one chosen by you is asked (remove {} from {}, or set it in the environment to use "
      "another registry on purpose)",
      kKey, *file, shown(value), base::Join(chosen, " and "), kKey, *file));
}

}  // namespace vrelconfig
