/*
 * Decides whether a worktree's runtime folder may be used, by checking that it is no symbolic link
 * and that git tracks nothing in it. ExamineRuntimeState looks at the disk, then takes git's
 * verdict from a per-process store or asks through askGit and TrackedRuntimePaths. The Ensure
 * functions turn an unusable result into an error, whose text RuntimeStateOwnership::Refusal picks
 * by kind. When git cannot answer, the folder is refused rather than assumed to be untracked.
 */
#include "vrelconfig/runtime_tracking.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/cli_error.h"
#include "base/fs.h"
#include "base/git.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "vrelconfig/layout.h"

namespace vrelconfig {
namespace {

const std::string& runtimeDirName() {
  static const std::string name(kStateDirName);
  return name;
}

// What git said about one directory.
struct GitVerdict {
  std::vector<std::string> tracked;
  std::string checkout;   // "" outside a checkout
  std::string git_error;  // set when git could not answer
};

// Verdicts by absolute root, shared by all threads; `mu` must be held for each lookup or change.
struct CheckedRoots {
  std::mutex mu;
  std::map<std::string, GitVerdict, std::less<>> verdicts;
};

CheckedRoots& checkedRoots() {
  // Allocated and never freed, so code that runs during static destruction can still use it.
  static auto* c = new CheckedRoots();  // used until exit
  return *c;
}

GitVerdict askGit(const std::string& root) {
  GitVerdict v;
  v.checkout = base::FindGitCheckout(root);
  if (v.checkout.empty()) return v;  // nothing can be tracked: no git needed
  auto paths = TrackedRuntimePaths(root);
  if (paths) {
    v.tracked = std::move(*paths);
  } else {
    v.git_error = paths.error().Message();
    // The text doubles as the failure flag: ExamineRuntimeState tests only whether it is empty.
    // Left blank, a failed git call would look like a checkout with nothing tracked.
    if (v.git_error.empty()) v.git_error = "git failed";
  }
  return v;
}

// At most `max_lines` lines of what git printed, each indented and shown safely.
std::vector<std::string> indentedLines(std::string_view text, size_t max_lines) {
  std::vector<std::string> lines;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view t = base::TrimSpace(raw);
    if (t.empty()) continue;
    // Tested before adding, so "..." appears only when a further non-blank line exists. With a
    // limit of 8, eight lines print whole and a ninth becomes "...".
    if (lines.size() == max_lines) {
      lines.push_back("  ...");
      break;
    }
    lines.push_back("  " + base::SafeTerminalLine(t));
  }
  return lines;
}

base::Error linkedRefusal(std::string_view vrel) {
  return base::UsageErrorf(
      "refusing to use {}: it is a symbolic link; the runtime folder holds this worktree's keys "
      "and must be a directory of its own",
      vrel);
}

// Shows git's own output, cut to 8 lines and made fit for a terminal, because the remedy depends
// on why git failed.
base::Error unknownRefusal(const RuntimeStateOwnership& o, std::string_view rerun) {
  const std::string& dir = runtimeDirName();
  std::vector<std::string> lines;
  lines.push_back(fmt::format(
      "refusing to use this worktree because git could not say whether telvo runtime files "
      "({}/) are tracked in the git checkout at {}:",
      dir, base::SafeTerminalLine(o.checkout)));
  for (std::string& l : indentedLines(o.git_error, 8)) lines.push_back(std::move(l));
  lines.push_back("");
  lines.push_back(fmt::format(
      "These files are local private per-worktree state. A {}/ that came with a clone would make "
      "this directory act with someone else's signing key and team certificates, so it is used "
      "only once git confirms that nothing in it is tracked.",
      dir));
  lines.push_back("");
  lines.push_back("To fix this, let git answer in this checkout:");
  lines.push_back("  if git is missing, install it or put it on PATH");
  lines.push_back("  if git reports dubious ownership and you trust this checkout, mark it safe:");
  lines.push_back(
      fmt::format("    git config --global --add safe.directory {}", base::ShellQuote(o.checkout)));
  lines.push_back(
      fmt::format("  if git then lists tracked {} files, untrack them as it advises", dir));
  lines.push_back("");
  lines.push_back(rerun.empty() ? std::string("Then re-run the command.")
                                : fmt::format("Then re-run `{}`.", rerun));
  return base::NewCLIError(2, base::Join(lines, "\n"));
}

}  // namespace

// Returns sorted paths relative to `dir`, not to the checkout. For checkout /r and dir /r/sub,
// `below` is "sub/", git is asked about "sub/.vrel", and its answer "sub/.vrel/context" is
// returned as ".vrel/context". Being outside a checkout is an error here; askGit tests for that
// first and never gets this far.
base::Result<std::vector<std::string>> TrackedRuntimePaths(std::string_view dir) {
  // Git is asked about the checkout holding `dir` as found on disk, never about a repository
  // that a folder below it, the environment or the checkout's config would point git at.
  // One git process answers: it runs at the checkout's top and names the folder below it.
  const base::Context& ctx = base::Context::Background();
  const std::string checkout = base::FindGitCheckout(dir);
  // The folder of `dir` within the checkout, "" at its top, "sub/dir/" below it.
  std::string below;
  auto out = [&]() -> base::Result<base::CommandOutput> {
    if (checkout.empty()) {
      return base::Fail(fmt::format("{}: not a git repository (no .git at or above it)", dir));
    }
    std::filesystem::path rel =
        std::filesystem::path(base::AbsoluteDir(dir)).lexically_relative(checkout);
    // At the checkout's top the relative path is ".", which must not become a "./" prefix: git
    // prints names without one, so the filter below would drop them all.
    if (!rel.empty() && rel != ".") below = rel.generic_string() + "/";
    // `--literal-pathspecs` keeps characters such as `*` in a folder name from acting as patterns,
    // and `-z` makes git print names unquoted, each ended by a NUL.
    return base::RunGitAtCheckout(
        ctx, checkout, {"--literal-pathspecs", "ls-files", "-z", "--", below + runtimeDirName()});
  }();
  if (!out) return base::Fail(base::Errorf("list tracked telvo runtime files: {}", out.error()));
  std::vector<std::string> paths;
  // The length is given because a view built from "\0" alone would stop at the NUL and be empty.
  for (const std::string& piece : base::Split(out->out, std::string_view("\0", 1))) {
    std::string p(base::TrimSpace(piece));
    if (!p.starts_with(below)) continue;
    p = p.substr(below.size());
    if (p.empty()) continue;
    // Accepts the folder name itself, as when git tracks it as a file or link, and anything under
    // it. The added "/" keeps out siblings such as ".vrelid".
    if (p == runtimeDirName() || p.starts_with(runtimeDirName() + "/")) paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

base::Error TrackedRuntimeRefusal(const std::vector<std::string>& paths, std::string_view head,
                                  std::string_view rerun) {
  const std::string& dir = runtimeDirName();
  std::vector<std::string> lines;
  lines.push_back(std::string(head));
  for (const auto& p : paths) lines.push_back("  " + base::SafeTerminalLine(p));
  lines.push_back("");
  lines.push_back(
      "These files are local private per-worktree state. Tracking them makes new worktrees "
      "inherit the parent signing key, team certificates, and workspace binding.");
  lines.push_back("");
  lines.push_back(
      fmt::format("To fix this repo safely while keeping the local {} files on disk:", dir));
  // The leading newline keeps the new entry on its own line when .gitignore does not end in one.
  // The doubled backslashes leave `\n` for the shell's printf to expand.
  lines.push_back(fmt::format("  printf '\\n{}/\\n' >> .gitignore", dir));
  // `--cached` removes the files from git's index only, so the keys stay on disk.
  lines.push_back(fmt::format("  git rm --cached -r {}", dir));
  lines.push_back("  git add .gitignore");
  lines.push_back("  git commit -m \"Untrack telvo runtime state\"");
  lines.push_back("");
  lines.push_back(rerun.empty() ? std::string("Then re-run the command.")
                                : fmt::format("Then re-run `{}`.", rerun));
  return base::NewCLIError(2, base::Join(lines, "\n"));
}

base::Result<void> RefuseLinkedRuntimeDir(std::string_view root) {
  std::string vrel = WorktreeStateDir(root);
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and report the target folder. A
  // missing folder passes.
  if (::lstat(vrel.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::Fail(linkedRefusal(vrel));
  }
  return {};
}

base::Error RuntimeStateOwnership::Refusal(std::string_view rerun) const {
  switch (kind) {
    case Kind::kTracked:
      return TrackedRuntimeRefusal(
          tracked,
          "refusing to use this worktree because telvo runtime files are tracked in this git repo:",
          rerun);
    case Kind::kUnknown:
      return unknownRefusal(*this, rerun);
    case Kind::kLinked:
      return linkedRefusal(state_dir);
    case Kind::kAbsent:
    case Kind::kOwned:
      break;
  }
  // Reached only for the two kinds that give no cause for refusal; callers are expected to test
  // Usable() first.
  return base::Error::New("the telvo runtime folder is usable");
}

// The link check comes first and needs no git. A missing folder ends the work early unless the
// caller is about to create it; then git is asked afresh, since the index may list files that are
// absent from disk. Other calls reuse the stored verdict for this root, a git failure included,
// until a `before_create` call replaces it.
RuntimeStateOwnership ExamineRuntimeState(std::string_view root_arg, bool before_create) {
  using Kind = RuntimeStateOwnership::Kind;
  RuntimeStateOwnership o;
  const std::string root = base::AbsoluteDir(root_arg);
  o.state_dir = WorktreeStateDir(root_arg);
  struct stat st {};
  const bool present = ::lstat(o.state_dir.c_str(), &st) == 0;
  if (present && S_ISLNK(st.st_mode)) {
    o.kind = Kind::kLinked;
    return o;
  }
  if (!present && !before_create) return o;  // nothing to adopt
  GitVerdict verdict;
  {
    CheckedRoots& checked = checkedRoots();
    // Held while git runs, so threads asking about the same root at once wait and reuse one answer
    // instead of each starting git.
    std::lock_guard lock(checked.mu);
    auto it = checked.verdicts.find(root);
    if (it != checked.verdicts.end() && !before_create) {
      verdict = it->second;
    } else {
      verdict = askGit(root);
      checked.verdicts.insert_or_assign(root, verdict);
    }
  }
  // Must be tested before `tracked`: that list is also empty when git failed, and the last branch
  // would then report the folder as owned.
  if (!verdict.git_error.empty()) {
    o.kind = Kind::kUnknown;
    o.checkout = verdict.checkout;
    o.git_error = verdict.git_error;
  } else if (!verdict.tracked.empty()) {
    o.kind = Kind::kTracked;
    o.tracked = verdict.tracked;
  } else {
    // Presence comes from this call's lstat, not from the stored verdict, so a folder created
    // since git was asked is seen.
    o.kind = present ? Kind::kOwned : Kind::kAbsent;
  }
  return o;
}

base::Result<void> EnsureRuntimeStateOwned(std::string_view root) {
  RuntimeStateOwnership o = ExamineRuntimeState(root);
  if (o.Usable()) return {};
  return base::Fail(o.Refusal());
}

// "/w/.vrel/context" leads to a check of "/w". A relative ".vrel/context" leaves an empty root,
// which is passed on as ".". A file whose parent folder is not named .vrel is accepted without a
// check.
base::Result<void> EnsureRuntimeStateFileOwned(std::string_view path) {
  std::filesystem::path folder = std::filesystem::path(std::string(path)).parent_path();
  if (folder.filename() != runtimeDirName()) return {};
  std::string root = folder.parent_path().string();
  return EnsureRuntimeStateOwned(root.empty() ? "." : root);
}

}  // namespace vrelconfig
