#include "runner/worktree.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "base/strings.h"
#include "vrelconfig/fs_util.h"

namespace runner {

namespace {
// A gitdir file holds one short line; anything far larger is not one.
constexpr off_t kMaxGitFileBytes = 64 * 1024;
constexpr std::string_view kGitDirPrefix = "gitdir:";
}  // namespace

base::Result<std::string> DetectWorktreeGitDir(std::string_view dir) {
  std::string root(base::TrimSpace(dir));
  if (root.empty()) return std::string();
  std::string path = vrelconfig::JoinPath({root, ".git"});
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return base::Fail(base::PathErrorOf("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) return std::string();
  if (st.st_size > kMaxGitFileBytes) {
    return base::Fail(base::Errorf("read {}: file larger than {} bytes", path, kMaxGitFileBytes));
  }
  auto content = base::ReadFile(path);
  if (!content) return base::Fail(base::Errorf("read {}: {}", path, content.error()));
  std::string_view text = base::TrimSpace(*content);
  if (!text.starts_with(kGitDirPrefix)) {
    return base::Fail(base::Errorf("parse {}: missing gitdir prefix", path));
  }
  std::string_view target = base::TrimSpace(text.substr(kGitDirPrefix.size()));
  if (target.empty()) return base::Fail(base::Errorf("parse {}: missing gitdir path", path));
  if (!target.starts_with('/')) return vrelconfig::JoinPath({root, target});
  return vrelconfig::CleanPath(target);
}

}  // namespace runner
