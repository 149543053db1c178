/*
 * Reports a failed FUZZ_CHECK on stderr, then aborts the process.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_target.h"

namespace fuzz {

void CheckFailed(const char* expr, const char* file, int line, std::string_view detail) {
  // The explicit length is needed because a string_view may lack a terminating NUL.
  std::fprintf(stderr, "%s:%d: property broken: %s\n  %.*s\n", file, line, expr,
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz
