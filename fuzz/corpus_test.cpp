// Replays every file of fuzz/corpus/<target>/ through its target: one test per target.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace fuzz {
namespace {

// Built on first call, so Register can run from other files' static initializers in whatever order
// those run.
std::map<std::string, Entry>& targets() {
  static std::map<std::string, Entry> all;
  return all;
}

std::vector<std::string> targetNames() {
  std::vector<std::string> names;
  for (const auto& [name, entry] : targets()) names.push_back(name);
  return names;
}

class FuzzCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzCorpus, ReplaysEveryInput) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(VREL_FUZZ_CORPUS_DIR) / GetParam();
  ASSERT_TRUE(fs::is_directory(dir)) << "no seed corpus at " << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  // Directory iteration order is unspecified; sorting makes the replay order repeatable.
  std::sort(files.begin(), files.end());
  // Without this check an empty directory would pass having replayed nothing.
  ASSERT_FALSE(files.empty()) << "empty seed corpus at " << dir;
  Entry entry = targets().at(GetParam());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    ASSERT_TRUE(in) << "read " << f;
    std::stringstream ss;
    // An empty file sets failbit on ss, but str() still yields the empty input.
    ss << in.rdbuf();
    // A crash ends the process; this line then names the input that caused it.
    std::cerr << "input: " << f.filename().string() << "\n";
    entry(ss.str());
  }
}

// GoogleTest evaluates targetNames() while it initializes in main, after static initializers have
// registered their targets.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(targetNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // Target names are identifiers and unique map keys, as test names must
                           // be.
                           return info.param;
                         });

}  // namespace

// Registering a name twice keeps the later entry.
bool Register(const char* name, Entry entry) {
  targets()[name] = entry;
  return true;
}

}  // namespace fuzz
