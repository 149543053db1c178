#include "diagnostics/archive_lib.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <optional>

namespace diagnostics {
namespace {

// The soname of the libarchive the program was built against.
constexpr const char* kArchiveSoname = "libarchive.so.13";

struct LoadedArchiveLib {
  ArchiveLib lib;
  std::optional<base::Error> error;
};

LoadedArchiveLib loadArchiveLib() {
  LoadedArchiveLib out;
  void* handle = dlopen(kArchiveSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    out.error = base::Error::New(
        fmt::format("load archive library: {}", why != nullptr ? why : kArchiveSoname));
    return out;
  }
  // The handle stays open until exit.
#define VREL_ARCHIVE_RESOLVE(name)                                                                 \
  if (!out.error) {                                                                                \
    out.lib.name = reinterpret_cast<decltype(out.lib.name)>(dlsym(handle, #name));                 \
    if (out.lib.name == nullptr) {                                                                 \
      out.error =                                                                                  \
          base::Error::New(fmt::format("load archive library: {} has no " #name, kArchiveSoname)); \
    }                                                                                              \
  }
  VREL_ARCHIVE_FUNCTIONS(VREL_ARCHIVE_RESOLVE)
#undef VREL_ARCHIVE_RESOLVE
  return out;
}

}  // namespace

base::Result<const ArchiveLib*> LoadArchiveLib() {
  static const LoadedArchiveLib* state = new LoadedArchiveLib(loadArchiveLib());
  if (state->error) return base::Fail(*state->error);
  return &state->lib;
}

}  // namespace diagnostics
