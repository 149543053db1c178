#include "base/repo_write.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "base/atomic_file.h"
#include "base/cli_error.h"
#include "base/fs.h"
#include "base/kill_point.h"
#include "base/state_dirs.h"
#include "base/terminal_text.h"

namespace base {

const Error& ErrLinkLeavesRoot() {
  static const Error err = Error::New("link leads out of the directory");
  return err;
}

namespace {

// Linux gives up after 40 links in one path; a tree that needs more is a loop or a trap.
constexpr int kMaxLinks = 40;

// The runtime folder of a worktree or an agent's home.
constexpr std::string_view kRuntimeDir = kWorktreeStateDir;

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() || a == ".") return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::deque<std::string> splitPath(std::string_view p) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// One walk from the root down to the directory that holds the last element of a relative path.
// Each step opens the next directory relative to the one before, never following a link; a link
// met on the way is read and its target walked in its place, as long as it stays inside the root.
class Walker {
 public:
  Walker(const std::string& root, std::string_view rel, bool writing)
      : root_(root), rel_(rel), writing_(writing) {}
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
  ~Walker() {
    for (int fd : dirs_) closeFd(fd);
  }

  // Walks to the last element. `follow_leaf`: a link there is followed too (else it is the
  // entry itself that is meant: removing or replacing a link). `all`: every element is a
  // directory to walk into (MkdirAll). `make_dirs`: missing directories are created.
  Result<void> Walk(bool follow_leaf, bool all, bool make_dirs, mode_t dir_mode) {
    if (rel_.empty()) return Fail(fmt::format("{}: empty path", root_));
    if (rel_.front() == '/') {
      return Fail(fmt::format("{}: not a path relative to {}", SafeTerminalLine(rel_), root_));
    }
    int root_fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return Fail(PathErrorOf("open", root_, errno));
    dirs_.push_back(root_fd);
    char buf[PATH_MAX];
    if (::realpath(root_.c_str(), buf) != nullptr) real_root_ = buf;
    std::deque<std::string> pending = splitPath(rel_);
    named_ = std::vector<std::string>(pending.begin(), pending.end());
    while (!pending.empty()) {
      std::string c = std::move(pending.front());
      pending.pop_front();
      if (c == ".") continue;
      if (c == "..") {
        if (names_.empty()) return Fail(leaves());
        closeFd(dirs_.back());
        dirs_.pop_back();
        names_.pop_back();
        continue;
      }
      if (pending.empty() && !all) {
        if (follow_leaf) {
          struct stat st {};
          if (::fstatat(top(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            TRY(follow(c, pending));
            continue;
          }
        }
        TRY(checkProtected(c));
        leaf_ = std::move(c);
        if (links_ > 0 && writing_) TRY(checkLinkedLeaf());
        return {};
      }
      TRY(checkProtected(c));
      int fd = ::openat(top(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && make_dirs) {
        if (::mkdirat(top(), c.c_str(), dir_mode) != 0 && errno != EEXIST) {
          return Fail(PathErrorOf("mkdir", Display(c), errno));
        }
        fd = ::openat(top(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        int code = errno;
        if (code == ELOOP || code == ENOTDIR) {
          struct stat st {};
          if (::fstatat(top(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            // A linked folder would let the tree choose where every file under it lands.
            size_t before = pending.size();
            TRY(follow(c, pending));
            size_t depth = names_.size();
            for (size_t i = 0; i + before < pending.size() && last_target_.front() != '/'; ++i) {
              if (pending[i] == "..") {
                if (depth == 0) return Fail(refusal(" outside this directory"));
                --depth;
              } else if (pending[i] != ".") {
                ++depth;
              }
            }
            return Fail(refusal(", a folder"));
          }
        }
        return Fail(PathErrorOf(make_dirs && code == ENOTDIR ? "mkdir" : "open", Display(c), code));
      }
      dirs_.push_back(fd);
      names_.push_back(std::move(c));
    }
    if (all) return {};
    return Fail(fmt::format("{}: not a file name", SafeTerminalLine(rel_)));
  }

  int top() const { return dirs_.back(); }
  const std::string& leaf() const { return leaf_; }

  // The path below the root where the walk stands, with `name` appended.
  std::string Relative(std::string_view name) const {
    std::string out;
    for (const auto& n : names_) out = joinPath(out, n);
    return joinPath(out, name);
  }
  // The full path of `name` in the current directory, for file-system errors.
  std::string Display(std::string_view name) const { return joinPath(root_, Relative(name)); }

 private:
  std::string suffix() const {
    return writing_ ? "; not followed, not written" : "; not followed, not read";
  }

  // The refusal: the file asked for, and the link on its way when that is another one.
  Error refusal(std::string_view where) const {
    std::string file = SafeTerminalLine(rel_);
    std::string link = SafeTerminalLine(last_link_);
    std::string text = link == CleanPath(rel_)
                           ? fmt::format("{}: links to {}{}{}", file,
                                         SafeTerminalLine(last_target_), where, suffix())
                           : fmt::format("{}: {} links to {}{}{}", file, link,
                                         SafeTerminalLine(last_target_), where, suffix());
    return Error::From(CLIError{2, text}, text, ErrLinkLeavesRoot());
  }

  Error leaves() const {
    if (links_ > 0) return refusal(" outside this directory");
    std::string text = fmt::format("{}: leaves {}", SafeTerminalLine(rel_), root_);
    return Error::From(CLIError{2, text}, text, ErrLinkLeavesRoot());
  }

  // A link that led here may not land in a `.git` (git's own files, hooks included) or a
  // `.vrel` (keys, certificates, bindings: the root's own or an agent home's) at any depth; the
  // caller may name such a folder itself, and what lies under the place it named.
  Result<void> checkProtected(std::string_view c) const {
    if (links_ == 0 || (c != ".git" && c != kRuntimeDir)) return {};
    const size_t at = names_.size();
    bool named = at < named_.size() && named_[at] == c;
    for (size_t i = 0; named && i < at; ++i) named = names_[i] == named_[i];
    if (named) return {};
    return Fail(refusal(c == ".git" ? " inside .git" : " inside .vrel"));
  }

  // A link reached on the way to a file that is written must lead to a regular file that
  // exists; the one link made here that may lead to a file not written yet is CLAUDE.md ->
  // AGENTS.md beside it.
  Result<void> checkLinkedLeaf() const {
    struct stat st {};
    if (::fstatat(top(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode)) return {};
      return Fail(refusal(", not a regular file"));
    }
    if (errno != ENOENT) return Fail(PathErrorOf("stat", Display(leaf_), errno));
    const std::string own_link = fs_leaf(last_link_);
    if (links_ == 1 && own_link == "CLAUDE.md" && last_target_ == "AGENTS.md") return {};
    return Fail(refusal(", which does not exist"));
  }

  static std::string fs_leaf(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  }

  // Puts the target of the link `c` (in the current directory) in its place.
  Result<void> follow(const std::string& c, std::deque<std::string>& pending) {
    last_link_ = Relative(c);
    if (++links_ > kMaxLinks) return Fail(PathErrorOf("open", Display(c), ELOOP));
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(top(), c.c_str(), buf, sizeof buf);
    if (n < 0) return Fail(PathErrorOf("readlink", Display(c), errno));
    last_target_.assign(buf, static_cast<size_t>(n));
    if (last_target_.empty()) return Fail(PathErrorOf("readlink", Display(c), ENOENT));
    std::deque<std::string> parts;
    if (last_target_.front() == '/') {
      // An absolute link is followed only when it names a place under the root.
      std::string t = CleanPath(last_target_);
      std::string rest;
      bool inside = false;
      for (const std::string& r : {CleanPath(root_), real_root_}) {
        if (r.empty()) continue;
        if (t == r) {
          inside = true;
          break;
        }
        std::string prefix = r == "/" ? r : r + "/";
        if (t.starts_with(prefix)) {
          rest = t.substr(prefix.size());
          inside = true;
          break;
        }
      }
      if (!inside) return Fail(refusal(" outside this directory"));
      while (dirs_.size() > 1) {
        closeFd(dirs_.back());
        dirs_.pop_back();
      }
      names_.clear();
      parts = splitPath(rest);
    } else {
      parts = splitPath(last_target_);
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
    return {};
  }

  std::string root_;
  std::string rel_;
  bool writing_;
  std::string real_root_;
  std::vector<int> dirs_;
  std::vector<std::string> names_;
  std::string leaf_;
  int links_ = 0;
  std::vector<std::string> named_;  // the elements of the path as the caller gave it
  std::string last_link_;
  std::string last_target_;
};

Result<void> writeAll(int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErrorOf("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The mode an existing entry `name` keeps, or `fallback` when there is none; a directory or a
// special file there is an error.
Result<mode_t> existingMode(const Walker& w, const std::string& name, mode_t fallback) {
  struct stat st {};
  if (::fstatat(w.top(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return fallback;
    return Fail(PathErrorOf("stat", w.Display(name), errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail(PathErrorOf("write", w.Display(name), EISDIR));
  if (!S_ISREG(st.st_mode))
    return Fail(fmt::format("write {}: not a regular file", w.Display(name)));
  return static_cast<mode_t>(st.st_mode & 07777);
}

// Makes a temporary entry in the walker's directory with `make`, then renames it over the
// walker's last element.
template <class Make>
Result<void> replaceWith(const Walker& w, Make make) {
  // What a writer killed before its rename left here goes first.
  RemoveStaleTempsAt(w.top());
  for (int attempt = 0;; ++attempt) {
    std::string tmp = TempName();
    auto made = make(tmp);
    if (!made) {
      const PathError* pe = made.error().template As<PathError>();
      if (pe != nullptr && pe->code == EEXIST && attempt < 8) continue;
      return made;
    }
    KillPoint("replace " + w.Display(w.leaf()));
    if (::renameat(w.top(), tmp.c_str(), w.top(), w.leaf().c_str()) != 0) {
      int code = errno;
      (void)::unlinkat(w.top(), tmp.c_str(), 0);
      return Fail(PathErrorOf("rename", w.Display(tmp), code, w.Display(w.leaf())));
    }
    return {};
  }
}

}  // namespace

Result<void> WriteFileInRoot(const std::string& root, std::string_view rel, std::string_view data,
                             const RootWriteOptions& opts) {
  Walker w(root, rel, true);
  TRY(w.Walk(true, false, opts.make_dirs, 0777));
  mode_t mode = TRY(existingMode(w, w.leaf(), opts.mode));
  TRY(replaceWith(w, [&](const std::string& tmp) -> Result<void> {
    int fd =
        ::openat(w.top(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(PathErrorOf("open", w.Display(tmp), errno));
    auto fail = [&](Error err) -> Result<void> {
      ::close(fd);
      (void)::unlinkat(w.top(), tmp.c_str(), 0);
      return Fail(std::move(err));
    };
    // Independent of the umask: an existing file keeps exactly its mode.
    if (::fchmod(fd, mode) != 0) return fail(PathErrorOf("chmod", w.Display(tmp), errno));
    if (auto r = writeAll(fd, w.Display(tmp), data); !r) return fail(r.error());
    if (opts.sync != FileSync::kNoSync && ::fsync(fd) != 0) {
      return fail(PathErrorOf("sync", w.Display(tmp), errno));
    }
    int closed = ::close(fd);
    if (closed != 0) {
      int code = errno;
      (void)::unlinkat(w.top(), tmp.c_str(), 0);
      return Fail(PathErrorOf("close", w.Display(tmp), code));
    }
    return {};
  }));
  if (opts.sync == FileSync::kSyncWithDir && ::fsync(w.top()) != 0) {
    return Fail(PathErrorOf("sync", w.Display(""), errno));
  }
  return {};
}

Result<void> AppendFileInRoot(const std::string& root, std::string_view rel, std::string_view data,
                              const RootWriteOptions& opts) {
  Walker w(root, rel, true);
  TRY(w.Walk(true, false, opts.make_dirs, 0777));
  std::string path = w.Display(w.leaf());
  // O_NONBLOCK: a FIFO placed there must not hold the command; it is refused below.
  int fd = ::openat(w.top(), w.leaf().c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, opts.mode);
  if (fd < 0) return Fail(PathErrorOf("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("write {}: not a regular file", path));
  }
  auto wrote = writeAll(fd, path, data);
  if (wrote && opts.sync != FileSync::kNoSync && ::fsync(fd) != 0) {
    wrote = Fail(PathErrorOf("sync", path, errno));
  }
  ::close(fd);
  return wrote;
}

Result<std::string> ReadFileInRoot(const std::string& root, std::string_view rel,
                                   size_t max_bytes) {
  Walker w(root, rel, false);
  TRY(w.Walk(true, false, false, 0));
  std::string path = w.Display(w.leaf());
  int fd = ::openat(w.top(), w.leaf().c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(PathErrorOf("open", path, errno));
  return ReadOpenedRegularFile(fd, path, max_bytes);
}

Result<void> RemoveFileInRoot(const std::string& root, std::string_view rel) {
  Walker w(root, rel, true);
  auto walked = w.Walk(false, false, false, 0);
  // A folder on the way that is missing holds nothing to remove.
  if (!walked) {
    if (IsNotExist(walked.error())) return {};
    return walked;
  }
  if (::unlinkat(w.top(), w.leaf().c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(PathErrorOf("remove", w.Display(w.leaf()), errno));
  }
  return {};
}

Result<void> SymlinkInRoot(const std::string& root, std::string_view rel, std::string_view target,
                           const RootWriteOptions& opts) {
  Walker w(root, rel, true);
  TRY(w.Walk(false, false, opts.make_dirs, 0777));
  struct stat st {};
  if (::fstatat(w.top(), w.leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(PathErrorOf("symlink", w.Display(w.leaf()), EISDIR));
  }
  const std::string t(target);
  return replaceWith(w, [&](const std::string& tmp) -> Result<void> {
    if (::symlinkat(t.c_str(), w.top(), tmp.c_str()) != 0) {
      return Fail(PathErrorOf("symlink", w.Display(tmp), errno));
    }
    return {};
  });
}

Result<void> MkdirAllInRoot(const std::string& root, std::string_view rel, mode_t mode) {
  Walker w(root, rel, true);
  return w.Walk(true, true, true, mode);
}

Result<std::string> PathInRoot(const std::string& root, const std::string& path) {
  std::string r = CleanPath(root);
  std::string p = CleanPath(path);
  if (p == r)
    return Fail(fmt::format("{} is the directory {} itself, not a file in it", path, root));
  std::string prefix = r == "/" ? r : r + "/";
  if (!p.starts_with(prefix)) return Fail(fmt::format("{} is not inside {}", path, root));
  return p.substr(prefix.size());
}

Result<std::string> ResolveInRoot(const std::string& root, std::string_view rel) {
  Walker w(root, rel, true);
  TRY(w.Walk(true, false, false, 0));
  return w.Relative(w.leaf());
}

}  // namespace base
