#include "vrelconfig/dotenv_origin.h"

#include <cstdlib>
#include <map>
#include <mutex>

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
};

DotenvOrigins& origins() {
  static auto* o = new DotenvOrigins();  // used until exit
  return *o;
}

// The host and port a service URL names, lower case; empty when it does not parse.
std::string serviceHostOf(std::string_view url) {
  auto u = vrelid::ParseURL(base::TrimSpace(url));
  if (!u || u->host.empty()) return "";
  return base::ToLowerASCII(u->HostPort());
}

}  // namespace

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
  std::string bound = serviceHostOf(bound_url);
  std::string wanted = serviceHostOf(value);
  if (!bound.empty() && wanted == bound) return {};
  return base::Fail(base::UsageErrorf(
      "refusing TELVO_URL from {}: it names host {}, but this worktree is bound to {}; signed "
      "requests go only to the bound host (remove TELVO_URL from {}, or set it in the "
      "environment to move this worktree on purpose)",
      *file, base::Quote(base::SafeTerminalLine(wanted.empty() ? std::string(value) : wanted)),
      base::Quote(base::SafeTerminalLine(bound.empty() ? base::Trimmed(bound_url) : bound)),
      *file));
}

}  // namespace vrelconfig
