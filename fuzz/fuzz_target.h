// The frame of a fuzz target. Each target is one file that defines its entry with
//
//   VREL_FUZZ_TARGET(name) { ... use data and size ... }
//
// Built for the fuzzer (VREL_LIBFUZZER), the entry is libFuzzer's LLVMFuzzerTestOneInput. In the
// ordinary test build every entry is registered by name instead, and a test replays each file of
// fuzz/corpus/<name>/ through it, so the seeds and every input that once crashed a target keep
// running with the rest of the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

using Entry = void (*)(std::string_view input);

// Registers a target for the corpus replay; returns true so that it can seed a static.
bool Register(const char* name, Entry entry);

// Reports a broken property of the code under test (the fuzzer stops on it as on a crash).
[[noreturn]] void CheckFailed(const char* expr, const char* file, int line,
                              std::string_view detail);

}  // namespace fuzz

// Checks a property that must hold for every input, beyond "does not crash".
#define FUZZ_CHECK(cond, detail)                                           \
  do {                                                                     \
    if (!(cond)) ::fuzz::CheckFailed(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)

#ifdef VREL_LIBFUZZER
#define VREL_FUZZ_TARGET(name)                                              \
  static void fuzzEntry(std::string_view input);                            \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    fuzzEntry(std::string_view(reinterpret_cast<const char*>(data), size)); \
    return 0;                                                               \
  }                                                                         \
  static void fuzzEntry(std::string_view input)
#else
#define VREL_FUZZ_TARGET(name)                                \
  static void fuzzEntry_##name(std::string_view input);       \
  [[maybe_unused]] static const bool fuzz_registered_##name = \
      ::fuzz::Register(#name, &fuzzEntry_##name);             \
  static void fuzzEntry_##name(std::string_view input)
#endif
