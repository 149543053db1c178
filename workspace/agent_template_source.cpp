// Template sources and legacy work repositories. Every program runs with an explicit argument
// list, and a user-supplied URL always follows "--" so that it cannot be read as an option.
#include "workspace/agent_template_source.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/cli_error.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/git.h"
#include "base/process.h"
#include "base/strings.h"
#include "vrelconfig/fs_util.h"
#include "workspace/agent_naming.h"
#include "workspace/agent_source.h"
#include "workspace/agent_team_template.h"
#include "workspace/git_runtime_state.h"

namespace workspace {

namespace {

namespace fs = std::filesystem;

// Where gh: references are cloned from, and where the GitHub CLI is found.
constexpr std::string_view kGitHubWebOrigin = "https://github.com";
constexpr std::string_view kGitHubCLIDownload = "https://cli.github.com/";

// Only the ends are trimmed: `/o/r/` becomes `o/r`.
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string dropGit(std::string s) {
  if (s.ends_with(".git")) s.resize(s.size() - 4);
  return s;
}

// Slashes at the end do not hide the name: `/o/r.git/` gives `r.git`. The suffix is still on, so
// callers strip it separately.
std::string lastElement(std::string_view s) {
  std::string t = trimSlashes(s);
  size_t slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

// A slug of the shared kind: "demo" for a non-blank text that leaves nothing.
std::string slugOf(std::string_view s) {
  // Blank input must stay empty and not become a usable slug, because ResolveTeamBootstrapTemplate
  // detects a URL without a repository name by the empty slug.
  if (base::IsBlank(s)) return "";
  return SanitizeSlug(s);
}

// The path of an http(s) URL: what follows the host.
std::string urlPath(std::string_view url) {
  // The text must contain `://`; both callers test for the http or https prefix first.
  size_t scheme = url.find("://");
  std::string_view rest = url.substr(scheme + 3);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view path = rest.substr(slash);
  // A query or fragment is cut off so that it cannot end up in a directory name: `/o/r.git?x=1`
  // gives `/o/r.git`.
  size_t q = path.find_first_of("?#");
  return std::string(path.substr(0, q));
}

// Runs a program with its output captured; the output goes on to the options' progress unless
// they are quiet (or always, with `to_stderr`).
base::Result<void> run(const base::Context& parent, const AgentsOptions& f,
                       std::vector<std::string> args, std::chrono::seconds limit, bool to_stderr) {
  base::ProcessOptions o;
  o.args = std::move(args);
  // A clone lands where it is told, not in a repository the environment names.
  for (const std::string& v : base::GitLocationVariables()) o.env.push_back(v);
  o.capture_stdout = true;
  o.capture_stderr = true;
  // The limit applies to this one program, on a context derived from the caller's.
  base::Context ctx = parent.WithTimeout(limit);
  auto r = base::RunProcess(ctx, o);
  if (!r) return base::Fail(r.error());
  // Output is passed on before the exit status is examined, so a failing program's own messages
  // are seen ahead of the error. It arrives in one piece after the program ends, standard output
  // first.
  if (to_stderr || !f.quiet) {
    f.progress(r->out);
    f.progress(r->err);
  }
  if (auto e = base::ExitStatusError(r->status)) {
    return base::Fail(base::Errorf("{}: {}", o.args[0], *e));
  }
  return {};
}

// A failed lookup counts as not being inside a worktree.
bool insideGitWorktree(const std::string& dir) {
  return static_cast<bool>(CurrentGitWorktreeRootFromDir(dir));
}

}  // namespace

// Sorts a reference by its prefix into a clone URL, a slug for the target directory and, for gh:
// only, the OWNER/REPO pair. Nothing is contacted here.
base::Result<TeamBootstrapCloneURL> ResolveTeamBootstrapCloneURL(std::string_view raw) {
  std::string ref = base::Trimmed(raw);
  if (ref.starts_with("gh:")) {
    std::string rest = trimSlashes(ref.substr(3));
    auto parts = base::Split(rest, "/");
    // Exactly two non-empty parts are accepted after trimming: `gh:o/r/` passes with slug `r`,
    // while `gh:o` and `gh:o/r/x` fail.
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
      return base::Fail(
          fmt::format("invalid gh: template ref {} (expected gh:OWNER/REPO)", base::Quote(ref)));
    }
    return TeamBootstrapCloneURL{fmt::format("{}/{}.git", kGitHubWebOrigin, rest), slugOf(parts[1]),
                                 rest};
  }
  if (ref.starts_with("http://") || ref.starts_with("https://")) {
    // The last field stays empty for full URLs, which is what makes ResolveTeamBootstrapTemplate
    // turn down --fork for them.
    return TeamBootstrapCloneURL{ref, slugOf(dropGit(lastElement(urlPath(ref)))), ""};
  }
  if (ref.starts_with("git@")) {
    // The repository path follows the colon: `o/r.git` gives the slug `r`. Without a colon the
    // slug is empty.
    size_t colon = ref.find(':');
    std::string after = colon == std::string::npos ? "" : ref.substr(colon + 1);
    return TeamBootstrapCloneURL{ref, slugOf(dropGit(lastElement(after))), ""};
  }
  return base::Fail(fmt::format(
      "template ref {} is not a directory and is not a supported git URL (use a local dir, "
      "gh:OWNER/REPO, https://..., or git@...)",
      base::Quote(ref)));
}

// An existing directory wins over any reading as a URL and is returned as an absolute path.
// Otherwise a destination is chosen and cloned into unless it already exists. On success with a
// temporary directory, `cleanup_dir` names it and it is left in place; on failure it is removed
// here.
base::Result<ResolvedTeamBootstrapTemplate> ResolveTeamBootstrapTemplate(const base::Context& ctx,
                                                                         const AgentsOptions& f,
                                                                         std::string_view raw,
                                                                         std::string_view mode) {
  std::string ref = base::Trimmed(raw);
  if (ref.empty()) return base::Fail(base::UsageErrorf("missing template directory"));
  std::error_code ec;
  auto st = fs::status(ref, ec);
  if (!ec && fs::is_directory(st)) {
    ResolvedTeamBootstrapTemplate local;
    local.template_dir = fs::absolute(ref).lexically_normal().string();
    return local;
  }
  // A missing path may still be a URL, so those two errors fall through. Others, such as denied
  // permission, are reported as they are.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return base::Fail(fmt::format("stat {}: {}", ref, ec.message()));
  }
  auto clone = TRY(ResolveTeamBootstrapCloneURL(ref));
  // The slug is the last component of `dest`. If it were empty, `dest` would name the parent
  // directory itself, which a refresh would then delete.
  if (clone.slug.empty()) return base::Fail("internal error: empty template slug");
  ResolvedTeamBootstrapTemplate out;
  std::string dest;
  // An explicit cache directory takes precedence in every mode; next comes a temporary directory
  // for "in-repo", and the current directory for the rest.
  if (!base::IsBlank(f.template_cache_dir)) {
    dest = (fs::absolute(base::Trimmed(f.template_cache_dir)) / clone.slug).string();
  } else if (mode == "in-repo") {
    std::string tmpl = (fs::temp_directory_path() / "vrel-team-bootstrap-template-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer; afterwards `tmpl` holds the real path.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return base::Fail(fmt::format("create temporary directory: {}", std::strerror(errno)));
    }
    out.cleanup_dir = tmpl;
    dest = tmpl + "/" + clone.slug;
  } else {
    std::string cwd = TRY(vrelconfig::CurrentDir());
    // Applies only to a clone into the current directory, where one repository would otherwise
    // land inside another.
    if (insideGitWorktree(cwd)) {
      return base::Fail(fmt::format(
          "refusing to clone a template into an existing git worktree ({}). Run from an empty "
          "directory, or pass --template-cache-dir to clone elsewhere.",
          cwd));
    }
    dest = cwd + "/" + clone.slug;
  }
  // Errors from here on go through this helper, since the temporary directory may already exist
  // and would be left behind by a plain return.
  auto fail = [&](base::Error e) {
    if (!out.cleanup_dir.empty()) {
      std::error_code rec;
      fs::remove_all(out.cleanup_dir, rec);
    }
    return base::Fail(std::move(e));
  };
  if (f.refresh_template) fs::remove_all(dest, ec);
  // The link itself is examined, not its target, so a dangling symlink at `dest` counts as
  // existing and no clone is started over it.
  auto dst = fs::symlink_status(dest, ec);
  // An existing destination is used as it stands: neither the fork options nor the URL come into
  // play, and `cloned` is not set.
  if (!fs::exists(dst)) {
    if (f.fork) {
      if (clone.owner_repo.empty()) {
        return fail(base::Error::New("--fork requires a gh:OWNER/REPO template ref"));
      }
      std::string gh = "gh";
      bool found = false;
      // PATH is searched by hand so that a missing gh produces the installation hint instead of a
      // process start error. Empty PATH elements are skipped.
      if (const char* path = std::getenv("PATH")) {
        for (const auto& d : base::Split(path, ":")) {
          if (!d.empty() && ::access((d + "/gh").c_str(), X_OK) == 0) {
            found = true;
            break;
          }
        }
      }
      if (!found) {
        return fail(base::Error::New(fmt::format(
            "--fork requires the GitHub CLI (gh). Install it from {} and run `gh auth login`. "
            "(exec: \"gh\": executable file not found in $PATH)",
            kGitHubCLIDownload)));
      }
      if (auto r = run(ctx, f,
                       {"gh", "repo", "fork", clone.owner_repo, "--clone", "--default-branch-only",
                        "--", "--depth", "1", dest},
                       std::chrono::seconds(120), false);
          !r) {
        return fail(r.error());
      }
    } else {
      fs::create_directories(fs::path(dest).parent_path(), ec);
      if (auto r = run(ctx, f, {"git", "clone", "--depth", "1", "--", clone.url, dest},
                       std::chrono::seconds(60), false);
          !r) {
        return fail(r.error());
      }
    }
    out.cloned = true;
    // Copies the flag, so it is also set when a refresh was asked for and there was nothing to
    // delete.
    out.refreshed = f.refresh_template;
  }
  out.template_dir = dest;
  return out;
}

base::Result<std::string> DeriveGitCloneDirName(std::string_view raw) {
  std::string url = base::Trimmed(raw);
  std::string name;
  if (url.starts_with("http://") || url.starts_with("https://")) {
    name = dropGit(lastElement(urlPath(url)));
  } else if (url.starts_with("git@")) {
    size_t colon = url.find(':');
    // The order matters: for `o/r.git/` the slash goes first, exposing `.git`, then the suffix,
    // and `r` remains.
    name =
        lastElement(dropGit(trimSlashes(colon == std::string::npos ? "" : url.substr(colon + 1))));
  } else {
    // Everything else is read as a path. `/src/r/` has an empty filename because of its final
    // slash, so the fallback takes the filename of its parent path, `r`.
    name = dropGit(fs::path(url).lexically_normal().filename().string());
    if (name.empty())
      name = dropGit(fs::path(url).lexically_normal().parent_path().filename().string());
  }
  // The name becomes a directory below `worktrees`, so `.` and `..` are rejected: they would point
  // at that directory itself or above it.
  if (name.empty() || name == "." || name == "/" || name == "..") {
    return base::Fail(
        base::UsageErrorf("invalid --work-repo-url {} (missing repo name)", base::Quote(url)));
  }
  return name;
}

// Yields either a given directory with an empty URL, or a directory derived from the URL together
// with the URL. The empty URL matters later: EnsureTeamBootstrapWorkRepoReady clones only when one
// is present.
base::Result<WorkDirectoryAndRepo> ResolveTeamBootstrapWorkDirectoryAndRepoURL(
    const AgentsOptions& f, std::string_view template_dir) {
  std::string dir = base::Trimmed(f.work_directory), url = base::Trimmed(f.work_repo_url),
              legacy = base::Trimmed(f.work_repo);
  if (!url.empty() && !legacy.empty()) {
    return base::Fail(base::UsageErrorf(
        "--work-repo-url and --work-repo cannot both be set (work-repo is deprecated; use "
        "--work-directory)"));
  }
  if (!dir.empty() && !legacy.empty()) {
    return base::Fail(base::UsageErrorf(
        "--work-directory and --work-repo cannot both be set (work-repo is deprecated; use "
        "--work-directory)"));
  }
  // Folding the old flag in comes after its own conflict checks, which would otherwise be unable
  // to tell which flag was set and to mention the deprecation.
  if (dir.empty()) dir = legacy;
  if (!dir.empty() && !url.empty()) {
    return base::Fail(base::UsageErrorf(
        "--work-directory and --work-repo-url are mutually exclusive; set exactly one"));
  }
  if (!dir.empty()) return WorkDirectoryAndRepo{fs::absolute(dir).lexically_normal().string(), ""};
  if (url.empty()) {
    return base::Fail(base::UsageErrorf(
        "missing required flag: set exactly one of --work-directory or --work-repo-url"));
  }
  std::string name = TRY(DeriveGitCloneDirName(url));
  // With the template at `/w/t` and the name `r`, the directory is `/w/t/worktrees/r`.
  return WorkDirectoryAndRepo{
      (fs::absolute(std::string(template_dir)) / "worktrees" / name).lexically_normal().string(),
      url};
}

base::Result<void> EnsureTeamBootstrapWorkRepoReady(const base::Context& ctx,
                                                    const AgentsOptions& f,
                                                    std::string_view work_dir, std::string_view url,
                                                    const TeamBootstrapSpec& spec) {
  std::string dir = base::Trimmed(work_dir);
  if (dir.empty()) return base::Fail(base::UsageErrorf("missing required flag: --work-directory"));
  bool is_repo = static_cast<bool>(CurrentGitWorktreeRootFromDir(dir));
  if (!url.empty()) {
    // Once a worktree is found for the directory nothing is cloned, so a repeated run leaves it
    // alone.
    if (is_repo) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Passing true forwards git's output to the progress callback even when the options are quiet.
    if (auto r = run(ctx, f, {"git", "clone", "--depth", "1", "--", std::string(url), dir},
                     std::chrono::seconds(120), true);
        !r) {
      return base::Fail(base::Errorf("failed to clone --work-repo-url: {}", r.error()));
    }
    // A zero exit status from git is not taken as proof; the directory is looked up again before
    // success is returned.
    if (!CurrentGitWorktreeRootFromDir(dir)) {
      return base::Fail(base::UsageErrorf(
          "--work-directory {} is not a git repo after cloning --work-repo-url", dir));
    }
    return {};
  }
  // Without a URL nothing is created. A directory that is no repository is accepted as long as the
  // team declares no worktrees.
  if (!spec.worktrees.empty() && !is_repo) {
    return base::Fail(
        base::UsageErrorf("team.yaml declares worktrees but --work-directory is not a git repo"));
  }
  return {};
}

base::Result<void> EnsureTeamBootstrapWorktreesGitIgnored(std::string_view template_dir) {
  std::string dir(template_dir);
  // Outside a git worktree there is no exclude list to extend, so this succeeds without doing
  // anything.
  if (!insideGitWorktree(dir)) return {};
  auto root = CurrentGitWorktreeRootFromDir(dir);
  if (!root) return {};
  // The callback tells whether the entry is already there. It compares whole trimmed lines, so an
  // indented `worktrees/` counts, while `# worktrees/` or `worktrees` without the slash does not.
  // The text to add contains a line that it recognises, so the two must be changed together.
  return EnsureGitExcludeEntry(
      *root,
      [](std::string_view text) {
        for (const auto& line : base::Split(text, "\n")) {
          std::string t = base::Trimmed(line);
          if (t == "worktrees/" || t == "/worktrees/") return true;
        }
        return false;
      },
      "\n# telvo generated worktrees\nworktrees/\n");
}

}  // namespace workspace
