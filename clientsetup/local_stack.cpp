/*
 * Finds the file in which the local stack keeps its addresses and turns it into two base URLs. The
 * path comes from the environment, the text is read with a size bound, and each recognised
 * "name=HOST:PORT" line passes through a loopback check before it is kept. A caller gets both URLs
 * or nothing. A separate comparison decides whether some other URL means one of these listeners.
 */
#include "clientsetup/local_stack.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "vrelid/encoding/url.h"
#include "vrelid/http/plain_http.h"

namespace clientsetup {

namespace {

// A few short lines; the stack writes far less.
constexpr size_t kMaxAddressesBytes = 4096;

// "HOST:PORT" as the stack writes it, on this machine, as a base URL; "" otherwise.
std::string loopbackURL(std::string_view addr) {
  std::string url = "http://" + std::string(base::TrimSpace(addr));
  auto u = vrelid::ParseURL(url);
  if (!u || u->port.empty() || !u->path.empty() || !vrelid::internal::IsLoopbackHost(u->host)) {
    return "";
  }
  return url;
}

}  // namespace

std::string LocalStackAddressesFile() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative or empty XDG_STATE_HOME is passed over in favour of HOME, so the result never
  // depends on the working directory.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/vrel-stack/addresses";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::string(home) + "/.local/state/vrel-stack/addresses";
  }
  return "";
}

std::optional<LocalStackAddresses> ReadLocalStackAddresses() {
  std::string file = LocalStackAddressesFile();
  if (file.empty()) return std::nullopt;
  auto text = base::ReadRegularFile(file, kMaxAddressesBytes);
  if (!text) return std::nullopt;
  LocalStackAddresses kept{file, "", ""};
  for (const std::string& raw : base::Split(*text, "\n")) {
    std::string line = base::Trimmed(raw);
    size_t eq = line.find('=');
    // Lines without "=" and names other than the two below are skipped, so extra entries do not
    // spoil the file.
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    if (name == "service") kept.service_url = loopbackURL(line.substr(eq + 1));
    if (name == "registry") kept.registry_url = loopbackURL(line.substr(eq + 1));
  }
  if (kept.service_url.empty() || kept.registry_url.empty()) return std::nullopt;
  return kept;
}

bool SameLocalListener(std::string_view url, std::string_view kept) {
  auto a = vrelid::ParseURL(base::TrimSpace(url));
  auto b = vrelid::ParseURL(base::TrimSpace(kept));
  if (!a || !b) return false;
  auto path = [](const std::string& p) { return p == "/" ? std::string() : p; };
  return base::ToLowerASCII(a->scheme) == base::ToLowerASCII(b->scheme) &&
         base::ToLowerASCII(a->host) == base::ToLowerASCII(b->host) && a->port == b->port &&
         path(a->path) == path(b->path);
}

}  // namespace clientsetup
