/*
 * Upgrades the running program in place. SelfUpdate asks its caller for the latest release,
 * compares versions, and downloads the archive and checksum list into a temporary directory. The
 * order matters from there: the digest has to match before the archive is opened, and the program
 * has to be unpacked before the installed one is located, locked and replaced. Steps share no
 * state except files on disk and paths, and report failure through base::Result. An error before
 * the final rename leaves the installed program as it was, and the temporary directory goes away
 * on return.
 */
#include "diagnostics/self_update.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/context.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/version.h"
#include "diagnostics/archive_lib.h"
#include "diagnostics/support_bundle.h"
#include "vrelconfig/user_state.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/http/http.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace diagnostics {

namespace {

// A release asset is a few tens of MiB; anything far larger is refused rather than filling the
// disk.
constexpr size_t kMaxDownloadBytes = 512u << 20;
// Applies to the unpacked program, both while it is extracted and when ReplaceBinary reads it into
// memory. The download limit does not cover this, since a small archive can expand to far more
// than its own size. 512u << 20 is 536870912 bytes.
constexpr size_t kMaxBinaryBytes = 512u << 20;

// Compares dot-separated parts as numbers and returns -1, 0 or 1. With 1.10.0 against 1.9.3 the
// first parts tie, then 10 > 9 gives 1, where a text comparison would say the opposite.
int compareVersionsForUpdate(std::string_view a, std::string_view b) {
  auto pa = base::Split(a, ".");
  auto pb = base::Split(b, ".");
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    // A part past the end counts as 0, so 1.2 equals 1.2.0. A part that is empty or has trailing
    // text, such as 3-rc1, also counts as 0; SelfUpdate therefore checks both versions with
    // IsPlainVersion before it compares them.
    auto num = [](const std::vector<std::string>& p, size_t i) -> long long {
      if (i >= p.size()) return 0;
      char* end = nullptr;
      long long v = std::strtoll(p[i].c_str(), &end, 10);
      return (end == p[i].c_str() || *end != '\0') ? 0 : v;
    };
    long long x = num(pa, i), y = num(pb, i);
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

// Drops a single leading lower-case v, so v1.3.0 and 1.3.0 compare and print alike. Empty input
// stays empty.
std::string stripV(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return std::string(v);
}

base::Result<std::string> systemExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // The call with no buffer only stores the needed size, terminator included; the second call
  // fills the buffer, and the resize below cuts it at the terminator.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0)
    return base::Fail("executable path unavailable");
  buf.resize(std::strlen(buf.c_str()));
  return buf;
#else
  std::array<char, PATH_MAX> buf{};
  // readlink does not terminate its result, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return base::Fail(base::PathErrorOf("readlink", "/proc/self/exe", errno));
  return std::string(buf.data(), static_cast<size_t>(n));
#endif
}

// Owns a directory and deletes it with its contents when the scope ends. The error_code overload
// keeps a failed removal from throwing out of the destructor, and an empty path owns nothing.
struct TempDirGuard {
  std::string path;
  ~TempDirGuard() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

base::Result<std::string> makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vrel-update-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so tmpl holds the real directory name
  // afterwards. The directory is created with access for its owner alone.
  if (::mkdtemp(tmpl.data()) == nullptr)
    return base::Fail(base::PathErrorOf("mkdtemp", tmpl, errno));
  return tmpl;
}

// Repeats write until len bytes are out, because one call may accept fewer than asked, and retries
// when a signal interrupts it. The descriptor stays open on failure, so the caller closes it; path
// serves the error text alone.
base::Result<void> writeAllFD(int fd, const char* data, size_t len, const std::string& path) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErrorOf("write", path, errno));
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

std::string cleanEntryName(std::string_view name) { return base::CleanPath(name); }

// Expects a name already passed through cleanEntryName, because it looks at the start of the name
// and not at parts further in.
bool unsafeEntryName(const std::string& cleaned) {
  return cleaned.starts_with("/") || cleaned.starts_with("..");
}

std::string baseName(const std::string& cleaned) {
  size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

// Called after the new program is in place. The "-" identity makes an ad-hoc signature, which
// needs no certificate. The results are dropped on purpose: by now the swap is done, so a missing
// or failing codesign does not turn the upgrade into an error. On other systems this does nothing.
void resignMacOS(const std::string& target) {
#if defined(__APPLE__)
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  (void)base::RunProcess(ctx, {.args = {"codesign", "--remove-signature", target}});
  (void)base::RunProcess(ctx, {.args = {"codesign", "--force", "--sign", "-", target}});
#else
  (void)target;
#endif
}

}  // namespace

// Streams the body to dest in 64 KiB pieces, so memory use does not grow with the file. A failure
// may leave a partial dest behind; SelfUpdate relies on its temporary directory to remove it.
base::Result<void> DownloadFile(const std::string& dest, std::string_view url) {
  if (!url.starts_with("https://")) {
    return base::Fail(fmt::format("refusing non-HTTPS download URL: {}", url));
  }
  vrelid::HTTPRequest req;
  req.method = "GET";
  req.url = std::string(url);
  auto client = vrelid::HTTPClient::Default().WithTimeout(std::chrono::seconds(300));
  // A redirect (release hosts send one to their file storage) must stay on HTTPS too.
  client =
      client.WithRedirectCheck([](std::string_view, std::string_view to) -> base::Result<void> {
        if (!to.starts_with("https://")) {
          return base::Fail(fmt::format("refusing non-HTTPS download URL: {}", to));
        }
        return {};
      });
  auto stream = TRY(client.Open(base::Context::Background(), req));
  // Checked before dest is opened, so an error page neither creates nor truncates the file.
  if (stream->Status() != 200)
    return base::Fail(fmt::format("download returned {}", stream->Status()));
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(base::PathErrorOf("open", dest, errno));
  std::array<char, 64 * 1024> buf;
  size_t total = 0;
  base::Result<void> result;
  for (;;) {
    auto n = stream->Read(buf);
    if (!n) {
      // The end of the body arrives as an error value too; ErrEOF leaves result successful and
      // other errors are passed on.
      if (!n.error().Is(vrelid::ErrEOF())) result = base::Fail(n.error());
      break;
    }
    total += *n;
    // The count includes the piece just read and is tested before writing, so the file on disk
    // stays within the limit.
    if (total > kMaxDownloadBytes) {
      result = base::Fail(fmt::format("download larger than {} bytes", kMaxDownloadBytes));
      break;
    }
    if (auto w = writeAllFD(fd, buf.data(), *n, dest); !w) {
      result = w;
      break;
    }
  }
  // The descriptor is closed on success and failure alike. A close error is reported only when
  // nothing failed earlier, so the first cause is kept.
  if (::close(fd) != 0 && result) result = base::Fail(base::PathErrorOf("close", dest, errno));
  return result;
}

// Returns the digest from the first line made of exactly two fields, digest and name, where the
// name equals asset. With "0000  other.tar.gz" first and the wanted name second, the first line is
// passed over and the second supplies the digest. No match is an error, not an empty digest.
base::Result<std::string> FindChecksum(const std::string& checksum_path, std::string_view asset) {
  std::string text = TRY(base::ReadFile(checksum_path));
  for (const auto& line : base::Split(text, "\n")) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      // Trailing blanks, including the carriage return of a CRLF line, produce an empty span here
      // and do not count as a field.
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() == 2 && fields[1] == asset) return fields[0];
  }
  return base::Fail(fmt::format("checksum for {} not found", asset));
}

// Hashes the file piece by piece and compares the hex text exactly, letter case included, so an
// upper-case digest of the right bytes is still a mismatch.
base::Result<void> VerifyChecksum(const std::string& path, std::string_view expected_hex) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErrorOf("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return base::Fail("sha256: cannot start digest");
  }
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathErrorOf("read", path, e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(sha.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &len);
  // SHA-256 gives len 32, hence 64 hex characters.
  std::string got = base::HexEncode(std::string_view(reinterpret_cast<char*>(digest), len));
  if (got != expected_hex) {
    return base::Fail(fmt::format("checksum mismatch: expected {}, got {}", expected_hex, got));
  }
  return {};
}

// Walks the archive's entries in order and stops at the first acceptable one. The suffix of
// archive_path selects the format, so the file has to keep its .zip or .tar.gz name. In a zip,
// name plus .exe matches as well, and the output file then carries the .exe name.
base::Result<void> ExtractBinary(const std::string& archive_path, std::string_view name,
                                 const std::string& dest_dir) {
  bool zip = archive_path.ends_with(".zip");
  const ArchiveLib* lib = TRY(LoadArchiveLib());
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(lib->archive_read_new(),
                                                              lib->archive_read_free);
  if (zip) {
    lib->archive_read_support_format_zip(a.get());
  } else {
    lib->archive_read_support_filter_gzip(a.get());
    lib->archive_read_support_format_tar(a.get());
  }
  // libarchive can return a null message, so the error paths in this function supply their own
  // text.
  if (lib->archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return base::Fail(fmt::format("{}", lib->archive_error_string(a.get())
                                            ? lib->archive_error_string(a.get())
                                            : "cannot open archive"));
  }
  std::string want(name);
  struct archive_entry* entry = nullptr;
  for (;;) {
    int r = lib->archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF)
      return base::Fail(fmt::format("binary {} not found in archive", base::Quote(want)));
    // A warning still yields a usable entry; other codes end the search.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      const char* msg = lib->archive_error_string(a.get());
      return base::Fail(
          fmt::format("reading {}: {}", zip ? "zip" : "tar", msg ? msg : "bad archive"));
    }
    const char* raw = lib->archive_entry_pathname(entry);
    if (raw == nullptr) continue;
    std::string cleaned = cleanEntryName(raw);
    if (unsafeEntryName(cleaned)) continue;
    // A directory or symbolic link called vrel is passed over, and the search goes on.
    if (lib->archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string base = baseName(cleaned);
    // Leaving the loop here keeps entry on the match; archive_read_data below reads the contents
    // of that current entry.
    if (base == want || (zip && base == want + ".exe")) break;
  }
  // The program is written executable whatever the archive says: no setuid or setgid bits
  // from a download.
  std::string out_path =
      dest_dir + "/" + baseName(cleanEntryName(lib->archive_entry_pathname(entry)));
  // The mode given to open is reduced by the umask, so fchmod sets 0755 again on the open file.
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return base::Fail(base::PathErrorOf("open", out_path, errno));
  ::fchmod(fd, 0755);
  std::array<char, 64 * 1024> buf;
  size_t total = 0;
  for (;;) {
    la_ssize_t n = lib->archive_read_data(a.get(), buf.data(), buf.size());
    if (n < 0) {
      ::close(fd);
      const char* msg = lib->archive_error_string(a.get());
      return base::Fail(
          fmt::format("reading {}: {}", zip ? "zip" : "tar", msg ? msg : "bad entry"));
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    // Tested before the write, as the real unpacked size is known only while reading. The partial
    // file stays in dest_dir for the caller to remove.
    if (total > kMaxBinaryBytes) {
      ::close(fd);
      return base::Fail(fmt::format("binary larger than {} bytes", kMaxBinaryBytes));
    }
    if (auto w = writeAllFD(fd, buf.data(), static_cast<size_t>(n), out_path); !w) {
      ::close(fd);
      return w;
    }
  }
  if (::close(fd) != 0) return base::Fail(base::PathErrorOf("close", out_path, errno));
  return {};
}

namespace {

// Whether `data` starts as a program the system can run: an ELF, Mach-O or PE image, or a script
// with an interpreter line.
bool looksExecutable(std::string_view data) {
  auto starts = [&](std::string_view magic) { return data.starts_with(magic); };
  using namespace std::string_view_literals;
  // The first literal is split because a hex escape takes as many hex digits as follow, and the E
  // of ELF would be read as one of them.
  return starts(
             "\x7f"
             "ELF"sv) ||
         starts("#!"sv) || starts("MZ"sv) || starts("\xfe\xed\xfa\xce"sv) ||
         starts("\xfe\xed\xfa\xcf"sv) || starts("\xce\xfa\xed\xfe"sv) ||
         starts("\xcf\xfa\xed\xfe"sv) || starts("\xca\xfe\xba\xbe"sv);
}

}  // namespace

base::Result<void> ReplaceBinary(const std::string& target, const std::string& new_file,
                                 const RenameFunc& rename_fn) {
  // The new file is read and checked in full before anything is created beside target, so a
  // rejected file leaves the install directory untouched.
  std::string data = TRY(base::ReadFile(new_file, kMaxBinaryBytes));
  if (data.empty()) return base::Fail(fmt::format("new binary {} is empty", new_file));
  if (!looksExecutable(data)) {
    return base::Fail(fmt::format("new binary {} is not an executable program", new_file));
  }
  struct stat sb;
  if (::stat(target.c_str(), &sb) != 0) return base::Fail(base::PathErrorOf("stat", target, errno));
  // Keeps the nine permission bits and drops the rest: 04755 becomes 0755.
  mode_t mode = sb.st_mode & 0777;
  // A name of its own beside the target: concurrent upgrades never write one file, and the final
  // rename stays on one file system, so it replaces the program in one step and the path never
  // names a missing or half-written file.
  std::string tmp = target + ".new.XXXXXX";
  // mkostemp fills in the unique suffix inside tmp and creates the file for its owner alone, so
  // the target's mode has to be set explicitly below.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErrorOf("open", target + ".new.*", errno));
  base::Result<void> w{};
  if (::fchmod(fd, mode) != 0) w = base::Fail(base::PathErrorOf("chmod", tmp, errno));
  if (w) w = writeAllFD(fd, data.data(), data.size(), tmp);
  // The contents must reach the disk before the rename; otherwise a crash could leave the new name
  // pointing at an empty or short file.
  if (w && ::fsync(fd) != 0) w = base::Fail(base::PathErrorOf("fsync", tmp, errno));
  if (::close(fd) != 0 && w) w = base::Fail(base::PathErrorOf("close", tmp, errno));
  if (!w) {
    ::unlink(tmp.c_str());
    return w;
  }
  if (rename_fn(tmp.c_str(), target.c_str()) != 0) {
    // The error is built before unlink, which could change errno.
    base::Error err = base::PathErrorOf("rename", tmp, errno, target);
    ::unlink(tmp.c_str());
    return base::Fail(base::Errorf("replacing binary: {}", err));
  }
  // The rename itself reaches the disk with the directory.
  std::string dir = std::filesystem::path(target).parent_path().string();
  // Best effort: the program is already swapped, so a directory that cannot be opened or synced is
  // not reported as a failure. A target without a directory part uses the current directory.
  if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Returns success without changing anything for a development build or when no newer release
// exists; other reasons for not upgrading are errors.
base::Result<void> SelfUpdate(const SelfUpdateOptions& o) {
  auto out = [&](std::string_view s) {
    if (o.out) o.out(s);
  };
  std::string current = stripV(o.current_version);
  if (current.empty() || current == "dev") {
    out("Skipping upgrade: running a dev build. Install a release build to use upgrade.\n");
    return {};
  }
  out("Checking for updates...\n");
  auto release = o.fetch_latest(30);
  if (!release) return base::Fail(base::Errorf("checking for updates: {}", release.error()));
  // The tag is the release host's word: it is shown, compared and built into a file name only
  // when it is a plain version, so that no escape sequence reaches the terminal and no odd part
  // (compared as zero) makes an old or strange release look newer.
  std::string tag(base::TrimSpace(release->tag_name));
  if (!base::IsPlainVersion(tag)) {
    return base::Fail(
        fmt::format("latest release tag {} is not a version; not upgrading", base::Quote(tag)));
  }
  if (!base::IsPlainVersion(current)) {
    return base::Fail(fmt::format("current version {} is not a plain version; not upgrading",
                                  base::Quote(current)));
  }
  std::string latest = stripV(tag);
  // Both 0 and 1 stop here, so a build newer than the latest release is not downgraded: 1.4.0
  // against 1.3.0 gives 1.
  if (compareVersionsForUpdate(current, latest) != -1) {
    out(fmt::format("vrel v{} is already the latest version.\n", current));
    return {};
  }
  out(fmt::format("Updating vrel v{} \u2192 v{}...\n", current, latest));
  std::string os = o.os.empty() ? BuildOS() : o.os;
  std::string arch = o.arch.empty() ? BuildArch() : o.arch;
  std::string ext = o.archive_ext.empty() ? "tar.gz" : o.archive_ext;
  // For 1.3.0 on linux and amd64 this is vrel_1.3.0_linux_amd64.tar.gz. The same text must match
  // the release asset, the local file name and the line in checksums.txt.
  std::string asset = fmt::format("vrel_{}_{}_{}.{}", latest, os, arch, ext);
  std::string archive_url, checksum_url;
  for (const auto& a : release->assets) {
    if (a.name == asset) archive_url = a.browser_download_url;
    if (a.name == "checksums.txt") checksum_url = a.browser_download_url;
  }
  // Both addresses are required before the first download, so an incomplete release costs no
  // transfer.
  if (archive_url.empty()) {
    return base::Fail(
        fmt::format("no release asset found for {}/{} (expected {})", os, arch, asset));
  }
  if (checksum_url.empty()) {
    return base::Fail(
        "release has no checksums.txt asset; refusing to install an unverified "
        "archive");
  }
  // Declared before the downloads so that later returns, early or not, remove the archive, the
  // checksum list and the unpacked program.
  TempDirGuard tmp{TRY(makeTempDir())};
  std::string archive_path = tmp.path + "/" + asset;
  if (auto r = DownloadFile(archive_path, archive_url); !r) {
    return base::Fail(base::Errorf("downloading archive: {}", r.error()));
  }
  std::string checksum_path = tmp.path + "/checksums.txt";
  if (auto r = DownloadFile(checksum_path, checksum_url); !r) {
    return base::Fail(base::Errorf("downloading checksums: {}", r.error()));
  }
  auto expected = FindChecksum(checksum_path, asset);
  if (!expected) return base::Fail(base::Errorf("reading checksums: {}", expected.error()));
  TRY(VerifyChecksum(archive_path, *expected));
  std::string extracted = tmp.path + "/extracted";
  if (::mkdir(extracted.c_str(), 0755) != 0) {
    return base::Fail(
        base::Errorf("extracting binary: {}", base::PathErrorOf("mkdir", extracted, errno)));
  }
  if (auto r = ExtractBinary(archive_path, "vrel", extracted); !r) {
    return base::Fail(base::Errorf("extracting binary: {}", r.error()));
  }
  auto exe = o.executable_path ? o.executable_path() : systemExecutablePath();
  if (!exe) return base::Fail(base::Errorf("finding current binary: {}", exe.error()));
  std::array<char, PATH_MAX> resolved{};
  // Symbolic links are resolved first because rename would otherwise replace the link itself and
  // leave the real program old.
  if (::realpath(exe->c_str(), resolved.data()) == nullptr) {
    return base::Fail(
        base::Errorf("resolving binary path: {}", base::PathErrorOf("realpath", *exe, errno)));
  }
  std::string target = resolved.data();
  std::string new_binary = extracted + "/vrel";
  // ExtractBinary keeps the .exe name of a zip entry, so that name is tried when the plain one is
  // absent.
  if (ext == "zip" && ::access(new_binary.c_str(), F_OK) != 0) new_binary += ".exe";
  // One upgrade at a time per install directory.
  std::string lock_path = o.lock_path;
  if (lock_path.empty()) {
    std::string dir = std::filesystem::path(target).parent_path().string();
    // Eight bytes of the directory's hash give a 16-character name, so installs in different
    // directories use different lock files while those in one directory share one.
    std::string hex = base::HexEncode(std::string_view(vrelid::Sha256(dir)).substr(0, 8));
    lock_path = TRY(vrelconfig::PathInUserState({"locks", "vrel-upgrade-" + hex + ".lock"}));
  }
  // Taken after the download and unpacking, so a slow transfer does not hold up another upgrade;
  // lock stays in scope through the swap and the re-signing.
  auto lock = base::LockExclusive(lock_path);
  if (!lock) return base::Fail(base::Errorf("lock install directory: {}", lock.error()));
  if (auto r = ReplaceBinary(target, new_binary); !r) {
    return base::Fail(base::Errorf("replacing binary: {}", r.error()));
  }
  resignMacOS(target);
  out(fmt::format("Updated vrel v{} \u2192 v{}\n", current, latest));
  return {};
}

}  // namespace diagnostics
