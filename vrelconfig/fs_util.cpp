#include "vrelconfig/fs_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vrelid/encoding/fs.h"

namespace vrelconfig {

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(p);
  }
  if (joined.empty()) return {};
  return CleanPath(joined);
}

bool StatOK(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::string> CurrentDir() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return base::Fail(vrelid::PathErrorOf("getwd", ".", errno));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace vrelconfig
