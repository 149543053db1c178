#include "base/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace base {
namespace {

base::Result<void> writeAll(int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathErrorOf("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<void> atomicWriteFileMode(const std::string& path, std::string_view data, mode_t mode,
                                       FileSync sync) {
  std::string dir = DirName(path);
  TRY(MkdirAll(dir, 0700));

  std::string tmp = (dir == "/" ? std::string() : dir) + "/.tmp.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(PathErrorOf("open", (dir == "/" ? std::string() : dir) + "/.tmp.*", errno));
  }

  auto fail = [&](base::Error err) -> base::Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(err));
  };

  // mkstemp creates the file 0600; set the requested mode explicitly so the result does not
  // depend on the umask.
  if (::fchmod(fd, mode) != 0) return fail(PathErrorOf("chmod", tmp, errno));
  if (auto w = writeAll(fd, tmp, data); !w) return fail(w.error());
  if (sync == FileSync::kSync && ::fsync(fd) != 0) return fail(PathErrorOf("sync", tmp, errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(PathErrorOf("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(PathErrorOf("rename", tmp, errno, path));
  }
  return {};
}

}  // namespace base
