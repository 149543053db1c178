// How large a benchmark runs. CI runs every benchmark program once with VREL_BENCH_TINY=1, so
// that none stops working unseen: the program then runs each case at a size of a few, each path
// once, in seconds under the sanitizers. The figures of such a run mean nothing.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace bench {

inline bool Tiny() {
  const char* v = std::getenv("VREL_BENCH_TINY");
  return v != nullptr && *v == '1';
}

// Registers the arguments `sizes` on a Google Benchmark case, or `tiny` alone in a tiny run:
//   BENCHMARK(BM_X)->Apply([](benchmark::internal::Benchmark* b) {
//     bench::Sizes(b, {1000, 10000}, 20);
//   });
// (A template, so that the programs that are not Google Benchmark ones need not link it.)
template <typename Benchmark>
void Sizes(Benchmark* b, std::initializer_list<int64_t> sizes, int64_t tiny) {
  if (Tiny()) {
    b->Arg(tiny);
    return;
  }
  for (int64_t n : sizes) b->Arg(n);
}

}  // namespace bench
