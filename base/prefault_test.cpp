#include "base/prefault.h"

#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Segment {
  std::uintptr_t begin, end;
};

int collectProgram(dl_phdr_info* info, std::size_t, void* data) {
  auto* out = static_cast<std::vector<Segment>*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) == 0) {
      out->push_back({info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz});
    }
  }
  return 1;  // the program only
}

// Reads one byte of every page; not instrumented, so that the address checker's own shadow pages
// do not count as faults of the program's pages.
__attribute__((no_sanitize("address"))) long touchPages(const std::vector<Segment>& segments) {
  long pages = 0;
  volatile unsigned char sink = 0;
  for (const Segment& s : segments) {
    for (std::uintptr_t a = s.begin; a < s.end; a += 4096, ++pages) {
      sink = sink + *reinterpret_cast<const unsigned char*>(a);
    }
  }
  return pages;
}

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// After the call, reading every page of the program's read-only segments takes (almost) no
// fault: they were mapped in bulk. Kernels without MADV_POPULATE_READ skip.
TEST(PrefaultTest, ProgramPagesAreMappedAfterTheCall) {
  char probe[1];
  if (madvise(
          reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(&probe) & ~std::uintptr_t{4095}),
          4096, 22 /* MADV_POPULATE_READ */) != 0) {
    GTEST_SKIP() << "kernel without MADV_POPULATE_READ";
  }
  base::PrefaultProgram(1 << 20);
  std::vector<Segment> segments;
  dl_iterate_phdr(collectProgram, &segments);
  ASSERT_FALSE(segments.empty());
  long before = minorFaults();
  long pages = touchPages(segments);
  long faults = minorFaults() - before;
  EXPECT_GT(pages, 100);
  // Without the call the kernel maps them a few at a time: one fault per 16-32 pages here.
  EXPECT_LT(faults, pages / 100) << faults << " faults for " << pages << " pages read";
}

// The heap still works as usual afterwards, within and beyond the prepared size, and calling
// again is harmless.
TEST(PrefaultTest, HeapKeepsWorking) {
  base::PrefaultProgram(1 << 20);
  base::PrefaultProgram(0);
  std::vector<std::vector<char>> blocks;
  for (int i = 0; i < 64; ++i) blocks.emplace_back(64 * 1024, static_cast<char>(i));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(blocks[i][64 * 1024 - 1], static_cast<char>(i));
}

// Memory reserved for a large step is taken without page faults afterwards, in many small
// blocks as a parsed document's tree takes it. Under a sanitizer the allocator is its own and
// the reservation only has to be harmless.
TEST(PrefaultTest, ReservedHeapIsTakenWithoutFaults) {
  base::ReserveHeap(4 << 20);  // before the allocator is prepared: nothing happens
  base::PrefaultProgram(256 << 10);
  base::ReserveHeap(8 << 20);
  long before = minorFaults();
  std::vector<std::string> strings;
  strings.reserve(4000);
  for (int i = 0; i < 4000; ++i) strings.emplace_back(1000, static_cast<char>('a' + i % 26));
  long faults = minorFaults() - before;
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(strings[i][999], static_cast<char>('a' + i % 26));
#if defined(__SANITIZE_ADDRESS__)
  (void)faults;
#else
  EXPECT_LT(faults, 100) << "about 1,000 pages of new strings";
#endif
}

}  // namespace
