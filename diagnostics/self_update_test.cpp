// Self-update against a local HTTPS release host: success with a tar.gz and a zip, the
// checksum, missing-asset and archive-content failures, names that climb out, a target that
// cannot be replaced (the old program stays and still runs) and the roll-back of the swap.
#include "diagnostics/self_update.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "tests/support/release_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "vrelid/crypto/crypto.h"

namespace {

using namespace diagnostics;

struct Entry {
  std::string name;
  std::string content;
  unsigned mode = 0644;
};

// Builds the archive in memory and returns its bytes, in the two formats ExtractBinary reads.
std::string makeArchive(const std::vector<Entry>& entries, bool zip) {
  std::string out;
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // The callback must be a plain function pointer, so the lambda captures nothing and receives the
  // output string through the data argument. Returning n tells libarchive that the whole block was
  // taken.
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    // The size goes into the header, so it has to be set before the header is written.
    archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
    archive_entry_set_filetype(ae, AE_IFREG);
    archive_entry_set_perm(ae, e.mode);
    archive_write_header(a, ae);
    archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  // Closing writes the remaining data and the trailer through the callback, so out is complete
  // only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::vector<std::string> entries(const std::string& d) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(d)) {
    out.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order; sorting makes the result comparable with a literal
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// Both programs start with an interpreter line, which is enough for ReplaceBinary to accept them,
// and their text tells old from new.
const char kNewProgram[] = "#!/bin/sh\necho new vrel\n";
const char kOldProgram[] = "#!/bin/sh\necho old vrel\n";

// Sets up a small install, bin/vrel with a link to it in links, and a local release host. A test
// calls publish to fill the host and the release record, then run to perform the upgrade, and
// inspects the directory, the printed text and the host's requests.
class SelfUpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << "could not make the test certificate authority";
    dir.Write("bin/vrel", kOldProgram);
    ::chmod(target().c_str(), 0755);
    std::filesystem::create_directories(dir.Join("links"));
    std::filesystem::create_symlink(target(), dir.Join("links/vrel"));
  }
  std::string target() const { return dir.Join("bin/vrel"); }
  std::vector<std::string> binEntries() const { return entries(dir.Join("bin")); }

  // Publishes an archive of `entries` and (unless told not to) its checksums.
  void publish(const std::vector<Entry>& entries, bool zip = false, bool checksums = true,
               std::string digest = "") {
    // Must equal the name SelfUpdate builds from tag v1.3.0 and the os and arch set in run.
    asset = std::string("vrel_1.3.0_linux_amd64.") + (zip ? "zip" : "tar.gz");
    std::string bytes = makeArchive(entries, zip);
    server.Put("/dl/" + asset, bytes);
    // Without a given digest the real one is used; passing one is how a test provokes a mismatch.
    if (digest.empty()) digest = base::HexEncode(vrelid::Sha256(bytes));
    release.tag_name = "v1.3.0";
    // The order is relied on: cases below change or erase index 1, the archive.
    release.assets = {{"notes.txt", server.URL("/dl/notes.txt")},
                      {asset, server.URL("/dl/" + asset)}};
    if (checksums) {
      // The entry for another file comes first, so the lookup has to match by name and not take
      // the first line.
      server.Put("/dl/checksums.txt", "0000  other.tar.gz\n" + digest + "  " + asset + "\n");
      release.assets.push_back({"checksums.txt", server.URL("/dl/checksums.txt")});
    }
    ext = zip ? "zip" : "tar.gz";
  }

  base::Result<void> run(std::string version = "1.2.0") {
    SelfUpdateOptions o;
    o.current_version = std::move(version);
    o.fetch_latest = [this](int seconds) -> base::Result<UpdateRelease> {
      // Counted so that a test can show that no release was asked for.
      ++fetches;
      EXPECT_EQ(seconds, 30);
      return release;
    };
    o.out = [this](std::string_view s) { printed += s; };
    // Reports the link rather than the program, so the upgrade has to follow it.
    o.executable_path = [this]() -> base::Result<std::string> { return dir.Join("links/vrel"); };
    // A lock inside the test directory keeps the test out of the user's own state.
    o.lock_path = dir.Join("upgrade.lock");
    o.os = "linux";
    o.arch = "amd64";
    o.archive_ext = ext;
    return SelfUpdate(o);
  }

  testsupport::ReleaseServer server;
  // Declared after server because its initialiser needs the certificate file; members are
  // initialised in declaration order.
  testsupport::ScopedEnv trust{"SSL_CERT_FILE", server.CAFile()};
  testsupport::TempDir dir{"vrel-upgrade"};
  UpdateRelease release;
  std::string asset;
  std::string ext = "tar.gz";
  std::string printed;
  int fetches = 0;
};

TEST_F(SelfUpdateTest, ReplacesTheLinkTargetWithTheReleaseProgram) {
  for (bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    dir.Write("bin/vrel", kOldProgram);
    printed.clear();
    // The archive gives the program mode 04755, while the check below expects 0755, so the setuid
    // bit must not survive. The README in front makes the search go past a first entry that does
    // not match.
    publish({{"README.md", "hi"}, {"vrel", kNewProgram, 04755}}, zip);
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(printed,
              "Checking for updates...\n"
              "Updating vrel v1.2.0 \u2192 v1.3.0...\n"
              "Updated vrel v1.2.0 \u2192 v1.3.0\n");
    EXPECT_EQ(dir.Read("bin/vrel"), kNewProgram);
    // Still a link: the file behind it was replaced, not the link.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.Join("links/vrel")));
    // The installed program keeps the old permission bits; nothing is left beside it.
    EXPECT_EQ(dir.Mode("bin/vrel"), 0755u);
    EXPECT_EQ(binEntries(), std::vector<std::string>{"vrel"});
  }
}

// Runs one table of broken releases through the same checks: the expected error, the old contents
// and mode, and no extra file in bin.
TEST_F(SelfUpdateTest, FailuresLeaveTheInstalledProgramAlone) {
  struct Case {
    std::string name;
    std::function<void(SelfUpdateTest&)> prepare;
    std::string error;  // the whole error text, or a prefix ending in "…"
  };
  const std::vector<Case> cases = {
      {"bad checksum",
       [](SelfUpdateTest& t) {
         // A well-formed digest of 64 characters that does not belong to the archive. The expected
         // text stops at "got" because the real digest depends on the archive bytes.
         t.publish({{"vrel", kNewProgram}}, false, true, std::string(64, 'a'));
       },
       "checksum mismatch: expected " + std::string(64, 'a') + ", got "},
      {"upper-case digest",
       [](SelfUpdateTest& t) {
         t.publish({{"vrel", kNewProgram}});
         std::string bytes = makeArchive({{"vrel", kNewProgram}}, false);
         // Shows that the digest comparison respects letter case.
         t.server.Put("/dl/checksums.txt",
                      base::ToUpperASCII(base::HexEncode(vrelid::Sha256(bytes))) + "  " + t.asset);
       },
       "checksum mismatch: expected "},
      {"checksum line with three fields",
       [](SelfUpdateTest& t) {
         t.publish({{"vrel", kNewProgram}});
         // The name is present, but three fields disqualify the line, so the result is "not found"
         // rather than a mismatch.
         t.server.Put("/dl/checksums.txt", "abc  " + t.asset + "  extra\n");
       },
       "reading checksums: checksum for vrel_1.3.0_linux_amd64.tar.gz not found"},
      {"no checksums.txt",
       [](SelfUpdateTest& t) {
         t.publish({{"vrel", kNewProgram}}, false, false);
       },
       "release has no checksums.txt asset; refusing to install an unverified archive"},
      {"no archive for this platform",
       [](SelfUpdateTest& t) {
         t.publish({{"vrel", kNewProgram}});
         // Leaves the notes and checksums.txt, so the missing archive is what gets reported.
         t.release.assets.erase(t.release.assets.begin() + 1);
       },
       "no release asset found for linux/amd64 (expected vrel_1.3.0_linux_amd64.tar.gz)"},
      {"archive without vrel",
       [](SelfUpdateTest& t) {
         // vrelx begins with the wanted name, so this fails only if the whole base name is
         // compared.
         t.publish({{"README.md", "hi"}, {"bin/vrelx", "x"}});
       },
       "extracting binary: binary \"vrel\" not found in archive"},
      {"only a name that climbs out",
       [](SelfUpdateTest& t) {
         // Both base names are vrel, so it is the path check that rejects them; with no other
         // candidate the search runs to the end of the archive.
         t.publish({{"../vrel", kNewProgram}, {"/abs/vrel", kNewProgram}});
       },
       "extracting binary: binary \"vrel\" not found in archive"},
      {"plain HTTP download",
       [](SelfUpdateTest& t) {
         t.publish({{"vrel", kNewProgram}});
         // The scheme is refused before a connection is made, so nothing has to listen at this
         // address.
         t.release.assets[1].browser_download_url = "http://127.0.0.1:1/x.tar.gz";
       },
       "downloading archive: refusing non-HTTPS download URL: http://127.0.0.1:1/x.tar.gz"},
      // The tag is the release host's word: a tag that is not a plain version is named escaped,
      // never printed as it is, compared or built into a download name.
      {"tag with a title sequence and a screen clear",
       [](SelfUpdateTest& t) {
         t.publish({{"vrel", kNewProgram}});
         t.release.tag_name = "v9.0.0\x1b]0;owned\x07\x1b[2J";
       },
       "latest release tag \"v9.0.0\\x1b]0;owned\\a\\x1b[2J\" is not a version; not upgrading"},
      {"tag that is a word",
       [](SelfUpdateTest& t) {
         t.publish({{"vrel", kNewProgram}});
         t.release.tag_name = "latest";
       },
       "latest release tag \"latest\" is not a version; not upgrading"},
      {"tag with a path",
       [](SelfUpdateTest& t) {
         t.publish({{"vrel", kNewProgram}});
         t.release.tag_name = "v9.0.0/../../x";
       },
       "latest release tag \"v9.0.0/../../x\" is not a version; not upgrading"},
      {"empty program in a checksummed archive",
       [](SelfUpdateTest& t) {
         // The digest is correct here and in the next case, so the refusal comes from
         // ReplaceBinary's own checks. Its message continues with a temporary path, hence the
         // prefix.
         t.publish({{"vrel", ""}});
       },
       "replacing binary: new binary "},
      {"not a program",
       [](SelfUpdateTest& t) {
         t.publish({{"vrel", "<html>not found</html>\n"}});
       },
       "replacing binary: new binary "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(dir.Join("bin/vrel.new"));
    dir.Write("bin/vrel", kOldProgram);
    // Each prepare step publishes again, which resets the release and the served files after the
    // previous case's changes.
    tc.prepare(*this);
    auto r = run();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with(tc.error)) << r.error().Message();
    EXPECT_EQ(dir.Read("bin/vrel"), kOldProgram);
    EXPECT_EQ(dir.Mode("bin/vrel"), 0755u);
    EXPECT_EQ(binEntries(), std::vector<std::string>{"vrel"});
  }
}

TEST_F(SelfUpdateTest, MissingChecksumsStopBeforeAnyDownload) {
  publish({{"vrel", kNewProgram}}, false, false);
  ASSERT_FALSE(run().has_value());
  // The release record comes from a callback and not from the host, so an empty request list means
  // that neither the archive nor the notes were fetched.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SelfUpdateTest, EntryUnderAFolderIsFoundAndClimbingNamesSkipped) {
  // The climbing name comes first and has the right base name, so it would win if it were not
  // skipped. The second entry shows that a folder in front of the name is accepted.
  publish({{"../vrel", "evil"}, {"dist/bin/vrel", kNewProgram}});
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(dir.Read("bin/vrel"), kNewProgram);
  EXPECT_FALSE(dir.Exists("vrel"));
}

TEST_F(SelfUpdateTest, DevBuildsAndCurrentReleasesDoNothing) {
  publish({{"vrel", kNewProgram}});
  ASSERT_TRUE(run("dev").has_value());
  EXPECT_EQ(printed,
            "Skipping upgrade: running a dev build. Install a release build to use upgrade.\n");
  // A development build returns before the release lookup.
  EXPECT_EQ(fetches, 0);
  // One version equal to the published 1.3.0 and one newer, the latter with a v that must not be
  // doubled in the message.
  for (std::string current : {"1.3.0", "v1.4.0"}) {
    printed.clear();
    ASSERT_TRUE(run(current).has_value());
    EXPECT_EQ(printed,
              "Checking for updates...\nvrel v" +
                  std::string(base::TrimSpace(current[0] == 'v' ? current.substr(1) : current)) +
                  " is already the latest version.\n");
  }
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(dir.Read("bin/vrel"), kOldProgram);
}

TEST(ReplaceBinary, FailedRenameLeavesTheOldProgramAndNoTemporaryFile) {
  testsupport::TempDir dir("vrel-swap");
  dir.Write("bin/vrel", kOldProgram);
  dir.Write("new", kNewProgram);
  auto rename_fn = [&](const char*, const char*) {
    errno = EACCES;
    return -1;
  };
  auto r = ReplaceBinary(dir.Join("bin/vrel"), dir.Join("new"), rename_fn);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("replacing binary: rename ")) << r.error().Message();
  EXPECT_EQ(dir.Read("bin/vrel"), kOldProgram);
  // The copy had already been written when the rename failed, so this checks that it was unlinked.
  EXPECT_EQ(entries(dir.Join("bin")), std::vector<std::string>{"vrel"});
}

// Upgrades racing in real processes: each swap writes its own file and renames it over the
// program, so a reader looking at the path all along always finds one whole program.
TEST(ReplaceBinary, ConcurrentProcessesNeverLeaveThePathMissingOrPartial) {
  testsupport::TempDir dir("vrel-swap");
  // 256 << 10 adds 262144 bytes of padding, which makes a half-written program easier to catch
  // than a file of a few bytes would.
  std::string big_old = std::string(kOldProgram) + std::string(256 << 10, 'o');
  std::string big_new = std::string(kNewProgram) + std::string(256 << 10, 'n');
  dir.Write("bin/vrel", big_old);
  ::chmod(dir.Join("bin/vrel").c_str(), 0755);
  // new-a holds the new text and new-b the old one, so the path keeps changing between two known
  // contents during the race.
  dir.Write("new-a", big_new);
  dir.Write("new-b", big_old);
  std::vector<pid_t> kids;
  // Three processes with 40 swaps each make 120 renames onto one path.
  for (const char* src : {"new-a", "new-b", "new-a"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it does not run the destructor of dir, which it shares
    // with the parent, or go on with the test framework's code.
    if (pid == 0) {
      for (int i = 0; i < 40; ++i) {
        if (!ReplaceBinary(dir.Join("bin/vrel"), dir.Join(src))) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  int missing = 0, partial = 0, reads = 0;
  auto running = [&] {
    for (pid_t k : kids) {
      // With WNOHANG, 0 means that the child is still running. Once a child has been reaped, later
      // calls return -1, which counts as finished.
      if (::waitpid(k, nullptr, WNOHANG) == 0) return true;
    }
    return false;
  };
  while (running()) {
    // An open stream stays on the file it opened even if the path is renamed over meanwhile, so
    // one read should see one whole program.
    std::ifstream in(dir.Join("bin/vrel"), std::ios::binary);
    if (!in) {
      ++missing;
      continue;
    }
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++reads;
    if (got != big_old && got != big_new) ++partial;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(partial, 0);
  // Without at least one successful read the two zero counts above would prove nothing.
  EXPECT_GT(reads, 0);
  std::string final = dir.Read("bin/vrel");
  // Which process renames last is not fixed, so either content is correct.
  EXPECT_TRUE(final == big_old || final == big_new);
  EXPECT_EQ(dir.Mode("bin/vrel"), 0755u);
  // Also shows that no swap left its temporary copy behind.
  EXPECT_EQ(entries(dir.Join("bin")), std::vector<std::string>{"vrel"});
}

}  // namespace
