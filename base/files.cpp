#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

std::string ErrnoText(int code) {
  std::string text = std::strerror(code);
  // glibc capitalises its texts; error messages here are lower case throughout.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string PathError::Message() const {
  std::string out = op + " " + path;
  if (!new_path.empty()) out += " " + new_path;
  return out + ": " + ErrnoText(code);
}

Error PathErrorOf(std::string op, std::string path, int code, std::string new_path) {
  return Error::From(PathError{std::move(op), std::move(path), std::move(new_path), code});
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes nothing
  // for a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(PathErrorOf("open", path, errno));
  return ReadOpenedRegularFile(fd, path, max_bytes);
}

Result<std::string> ReadOpenedRegularFile(int fd, const std::string& path, size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return Fail(PathErrorOf("stat", path, code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return Fail(PathErrorOf("read", path, EISDIR));
    return Fail(fmt::format("read {}: not a regular file", path));
  }
  auto tooLarge = [&] {
    return Fail(fmt::format("read {}: file is larger than {} bytes", path, max_bytes));
  };
  if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > max_bytes) {
    ::close(fd);
    return tooLarge();
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  // The size can change while reading (or be 0 for a generated file): the bound is checked on
  // what is actually read.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return Fail(PathErrorOf("read", path, code));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return tooLarge();
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace base
