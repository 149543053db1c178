#include "vrelid/http/curl_lib.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <mutex>
#include <optional>

#include "vrelid/crypto/crypto.h"

namespace vrelid::internal {
namespace {

// The soname of the libcurl the program was built against (major version 4 since 2006).
constexpr const char* kCurlSoname = "libcurl.so.4";

struct Loaded {
  CurlLib lib;
  std::optional<base::Error> error;
};

Loaded loadOnce() {
  Loaded out;
  // RTLD_LOCAL keeps libcurl's own dependencies out of the program's symbol namespace.
  void* handle = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    out.error = base::Error::New(
        fmt::format("load HTTP client library: {}", why != nullptr ? why : kCurlSoname));
    return out;
  }
#define VREL_CURL_RESOLVE(name)                                                            \
  if (!out.error) {                                                                        \
    out.lib.name = reinterpret_cast<decltype(out.lib.name)>(dlsym(handle, "curl_" #name)); \
    if (out.lib.name == nullptr) {                                                         \
      out.error = base::Error::New(                                                        \
          fmt::format("load HTTP client library: {} has no curl_" #name, kCurlSoname));    \
    }                                                                                      \
  }
  VREL_CURL_FUNCTIONS(VREL_CURL_RESOLVE)
#undef VREL_CURL_RESOLVE
  // When libcurl's TLS runs on this program's own OpenSSL (a program linked against the shared
  // library), it must see the system configuration that the key operations may have skipped.
  // A program with OpenSSL built in gives libcurl a copy of its own, which reads it as usual.
  void* theirs = dlsym(handle, "OPENSSL_init_crypto");
  if (theirs == nullptr || theirs == reinterpret_cast<void*>(&OPENSSL_init_crypto)) {
    LoadSkippedOpenSSLConfig();
  }
  // The handle stays open for the life of the process: connections in the idle pool and
  // handles of other threads may use the library until exit.
  if (!out.error && out.lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    out.error = base::Error::New("load HTTP client library: initialisation failed");
  }
  return out;
}

const Loaded& loaded() {
  static const Loaded* state = new Loaded(loadOnce());  // never destroyed: used until exit
  return *state;
}

}  // namespace

base::Result<const CurlLib*> LoadCurl() {
  const Loaded& l = loaded();
  if (l.error) return base::Fail(*l.error);
  return &l.lib;
}

const CurlLib& Curl() { return loaded().lib; }

}  // namespace vrelid::internal
