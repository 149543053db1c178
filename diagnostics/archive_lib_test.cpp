// Finding the archive library by the platform's own file names, and what a missing one says.
#include "diagnostics/archive_lib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace diagnostics {
namespace {

TEST(ArchiveLib, PlatformNamesComeFirst) {
  std::vector<const char*> names = ArchiveLibCandidates();
  ASSERT_FALSE(names.empty());
#if defined(__APPLE__)
  EXPECT_STREQ(names.front(), "libarchive.13.dylib");
#else
  EXPECT_STREQ(names.front(), "libarchive.so.13");
#endif
  auto lib = LoadArchiveLib();
  ASSERT_TRUE(lib.has_value()) << lib.error().Message();
  EXPECT_NE((*lib)->archive_read_new, nullptr);
}

TEST(ArchiveLib, TheFirstCandidateWithEveryFunctionIsTaken) {
  struct Case {
    std::string name;
    std::vector<const char*> candidates;
    bool loads;
    std::vector<std::string> said;  // in the error, when it does not load
  } cases[] = {
    {"a later name when the first is absent",
     {"libarchive-never-installed.so.99", ArchiveLibCandidates().front()},
     true,
     {}},
    {"nothing there",
     {"libarchive-never-installed.so.99", "libarchive-never-installed.so"},
     false,
     {"load archive library: libarchive-never-installed.so.99 is needed to unpack a release "
      "and was not found (libarchive-never-installed.so.99: ",
      "; libarchive-never-installed.so: ", ArchiveLibInstallHint()}},
#if defined(__linux__)
    // A library that is there but is not libarchive is passed over.
    {"another library",
     {"libc.so.6"},
     false,
     {"libc.so.6 has no archive_read_new", "; install libarchive ("}},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lib = LoadArchiveLibFrom(c.candidates);
    EXPECT_EQ(lib.has_value(), c.loads) << (lib ? "" : lib.error().Message());
    if (lib) {
      EXPECT_NE(lib->archive_entry_filetype, nullptr);
      continue;
    }
    for (const auto& s : c.said) {
      EXPECT_NE(lib.error().Message().find(s), std::string::npos) << lib.error().Message();
    }
  }
}

}  // namespace
}  // namespace diagnostics
