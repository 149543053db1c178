/*
 * Exercises ReadRegularFile on real files: plain content, a link, an empty file, things that are
 * not regular files, the size bound and a missing path. The fixture makes a fresh temporary
 * directory before each test and removes it afterwards, so tests share no files. Refusals are
 * compared by their full message, so rewording an error in the reader breaks these tests.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace base {
namespace {

namespace fs = std::filesystem;

class ReadRegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "files_test.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's inside tmpl itself, so dir_ is copied only after
    // the call has succeeded.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& data) {
    std::string p = (fs::path(dir_) / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  std::string dir_;
};

TEST_F(ReadRegularFileTest, ReadsARegularFileAndALinkToOne) {
  std::string p = write("teams.yaml", "active_team: a:b\n");
  fs::create_symlink(p, fs::path(dir_) / "link.yaml");
  EXPECT_EQ(ReadRegularFile(p).value(), "active_team: a:b\n");
  EXPECT_EQ(ReadRegularFile((fs::path(dir_) / "link.yaml").string()).value(), "active_team: a:b\n");
  EXPECT_EQ(ReadRegularFile(write("empty", "")).value(), "");
}

TEST_F(ReadRegularFileTest, RefusesWhatIsNotARegularFileWithoutReadingOrWaiting) {
  // A link to an endless device, a FIFO nobody writes to, and a directory: each is refused at
  // once with the path named.
  std::string zero = (fs::path(dir_) / "signing.key").string();
  fs::create_symlink("/dev/zero", zero);
  std::string fifo = (fs::path(dir_) / "workspace.yaml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sub = (fs::path(dir_) / "team-certs").string();
  fs::create_directory(sub);
  for (const std::string& p : {zero, fifo}) {
    auto r = ReadRegularFile(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().Message(), "read " + p + ": not a regular file");
  }
  auto d = ReadRegularFile(sub);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "read " + sub + ": is a directory");
}

TEST_F(ReadRegularFileTest, StopsAtTheBound) {
  std::string p = write("big", std::string(100, 'x'));
  // The bound is inclusive: 100 bytes pass with a limit of 100 and fail with 99.
  EXPECT_EQ(ReadRegularFile(p, 100).value().size(), 100u);
  auto r = ReadRegularFile(p, 99);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "read " + p + ": file is larger than 99 bytes");
}

TEST_F(ReadRegularFileTest, AMissingFileKeepsItsErrno) {
  std::string p = (fs::path(dir_) / "nope").string();
  auto r = ReadRegularFile(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + p + ": no such file or directory");
  // The errno must survive beside the text, because IsNotExist decides by this code and not by the
  // message.
  const PathError* pe = r.error().As<PathError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->code, ENOENT);
}

}  // namespace
}  // namespace base
