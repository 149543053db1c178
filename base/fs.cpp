/*
 * Gives callers file and path helpers whose failures come back as values. Errors from system calls
 * carry the path and errno, which IsNotExist later reads to recognise a missing file. CleanPath
 * and DirName work on the characters alone, while AbsoluteDir needs the current directory for a
 * relative path.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace base {

const base::Error& ErrNotExist() {
  static const base::Error err = base::Error::New("file does not exist");
  return err;
}

bool IsNotExist(const base::Error& err) {
  if (err.Is(ErrNotExist())) return true;
  const PathError* pe = err.As<PathError>();
  return pe != nullptr && pe->code == ENOENT;
}

base::Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  return base::ReadRegularFile(path, max_bytes);
}

base::Result<void> MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  // stat follows links, so a link to an existing directory is accepted as it is.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(PathErrorOf("mkdir", dir, ENOTDIR));
  }
  // Make sure the parent exists, then create this element.
  size_t i = dir.size();
  while (i > 0 && dir[i - 1] == '/') --i;
  // For "/a/b/", i stops at 4 and j at 3, so the parent is "/a". A j of 0 or 1 means no parent or
  // the root, which ends the recursion.
  size_t j = i;
  while (j > 0 && dir[j - 1] != '/') --j;
  if (j > 1) TRY(MkdirAll(dir.substr(0, j - 1), mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved first, since lstat may overwrite errno and the error must report why mkdir failed.
    int code = errno;
    // Someone else may have created it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Fail(PathErrorOf("mkdir", dir, code));
  }
  return {};
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." removes the last kept name, is dropped at the root and is kept at the start of a
      // relative path: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result.append(out[k]);
  }
  if (result.empty()) return ".";
  return result;
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/b" give "/"; without it the empty piece would become ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string AbsoluteDir(std::string_view dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(
      std::filesystem::path(std::string(dir.empty() ? std::string_view(".") : dir)), ec);
  if (ec) return std::string(dir);
  // Normalising "/a/b/." leaves "/a/b/", hence the trimming, which spares a lone "/".
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace base
