#include "diagnostics/archive_lib.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace diagnostics {
namespace {

struct LoadedArchiveLib {
  ArchiveLib lib;
  std::optional<base::Error> error;
};

// Resolves every function from one library; the reason when it is not there or lacks one.
std::optional<std::string> loadFrom(const char* name, ArchiveLib* lib) {
  dlerror();
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return why != nullptr ? std::string(why) : fmt::format("{}: cannot be opened", name);
  }
  ArchiveLib out;
  std::optional<std::string> missing;
#define VREL_ARCHIVE_RESOLVE(fn)                                          \
  if (!missing) {                                                         \
    out.fn = reinterpret_cast<decltype(out.fn)>(dlsym(handle, #fn));      \
    if (out.fn == nullptr) missing = fmt::format("{} has no " #fn, name); \
  }
  VREL_ARCHIVE_FUNCTIONS(VREL_ARCHIVE_RESOLVE)
#undef VREL_ARCHIVE_RESOLVE
  if (missing) {
    dlclose(handle);
    return missing;
  }
  // The handle stays open until exit.
  *lib = out;
  return std::nullopt;
}

}  // namespace

std::vector<const char*> ArchiveLibCandidates() {
#if defined(__APPLE__)
  // The library as Homebrew installs it (found through the loader's search path, then in the
  // prefixes of both architectures), then the one the system ships under its older name.
  return {"libarchive.13.dylib", "/opt/homebrew/opt/libarchive/lib/libarchive.13.dylib",
          "/usr/local/opt/libarchive/lib/libarchive.13.dylib", "libarchive.dylib",
          "/usr/lib/libarchive.2.dylib"};
#else
  // The soname the program was built against, then the development link name.
  return {"libarchive.so.13", "libarchive.so"};
#endif
}

std::string ArchiveLibInstallHint() {
#if defined(__APPLE__)
  return "install libarchive (brew install libarchive)";
#else
  return "install libarchive (the libarchive13 package on Debian and Ubuntu, libarchive on "
         "Fedora, Arch and Alpine)";
#endif
}

base::Result<ArchiveLib> LoadArchiveLibFrom(const std::vector<const char*>& candidates) {
  std::vector<std::string> reasons;
  for (const char* name : candidates) {
    ArchiveLib lib;
    auto why = loadFrom(name, &lib);
    if (!why) return lib;
    reasons.push_back(*why);
  }
  std::string tried;
  for (const auto& r : reasons) tried += (tried.empty() ? "" : "; ") + r;
  return base::Fail(
      fmt::format("load archive library: {} is needed to unpack a release and was not found ({})",
                  candidates.empty() ? "libarchive" : candidates.front(),
                  tried.empty() ? "none tried" : tried) +
      "; " + ArchiveLibInstallHint());
}

base::Result<const ArchiveLib*> LoadArchiveLib() {
  static const LoadedArchiveLib* state = [] {
    auto* s = new LoadedArchiveLib();
    auto loaded = LoadArchiveLibFrom(ArchiveLibCandidates());
    if (loaded) {
      s->lib = *loaded;
    } else {
      s->error = loaded.error();
    }
    return s;
  }();
  if (state->error) return base::Fail(*state->error);
  return &state->lib;
}

}  // namespace diagnostics
