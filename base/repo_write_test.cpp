// Writes inside a tree someone else shaped: links that leave the tree or lead into runtime state
// or git are refused at every element of the path, links to a regular file inside are followed,
// and nothing outside changes.
#include "base/repo_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/cli_error.h"
#include "base/fs.h"
#include "tests/support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// Every entry under `dir` with its content: what a refused write must leave as it was.
std::map<std::string, std::string> snapshot(const testsupport::TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    std::string rel = fs::relative(e.path(), dir.path()).string();
    out[rel] = e.is_regular_file() ? dir.Read(rel) : std::string("<dir>");
  }
  return out;
}

// The link target as written in a case: "@" stands for the outside folder, "%" for the
// outside folder's path relative to the root ("../<name>").
std::string target(const std::string& t, const testsupport::TempDir& root,
                   const testsupport::TempDir& outside) {
  if (t.starts_with("@")) return outside.path() + t.substr(1);
  std::string out = t;
  if (size_t at = out.find('%'); at != std::string::npos) {
    out.replace(at, 1, fs::relative(outside.path(), root.path()).string());
  }
  return out;
}

TEST(RepoWriteTest, LinksOutOfTheRootAreRefusedAtEveryElement) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> target
    std::string rel;                                         // the file written
    std::string want;                                        // in the refusal, after "<rel>: "
  } cases[] = {
      {"the file itself", {{".gitignore", "@/config"}}, ".gitignore", "links to "},
      {"a dangling link out", {{".gitignore", "@/new"}}, ".gitignore", "links to "},
      {"the first folder", {{"agents", "@"}}, "agents/team.yaml", "agents links to "},
      {"a folder further down",
       {{"agents/home", "@"}},
       "agents/home/dev/AGENTS.md",
       "agents/home links to "},
      {"a relative link climbing out",
       {{"agents/roles", "../%"}},
       "agents/roles/dev.md",
       "agents/roles links to ../"},
      {"a link inside leading to one that leaves",
       {{"CLAUDE.md", "AGENTS.md"}, {"AGENTS.md", "@/config"}},
       "CLAUDE.md",
       "AGENTS.md links to "},
      {"a link inside to a file linking out",
       {{"docs/x.md", "../shared/x.md"}, {"shared/x.md", "@/config"}},
       "docs/x.md",
       "shared/x.md links to "},
  };
  for (const auto& c : cases) {
    for (bool append : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (append ? " (append)" : " (replace)"));
      testsupport::TempDir outside;
      outside.Write("config", "Host *\n");
      testsupport::TempDir root;
      for (const auto& [link, t] : c.links) {
        fs::create_directories(fs::path(root.Join(link)).parent_path());
        fs::create_symlink(target(t, root, outside), root.Join(link));
      }
      const auto before = snapshot(outside);
      RootWriteOptions opts;
      opts.make_dirs = true;
      auto r = append ? AppendFileInRoot(root.path(), c.rel, "x\n", opts)
                      : WriteFileInRoot(root.path(), c.rel, "x\n", opts);
      ASSERT_FALSE(r.has_value());
      const std::string& msg = r.error().Message();
      EXPECT_TRUE(msg.starts_with(c.rel + ": " + c.want)) << msg;
      EXPECT_NE(msg.find("outside this directory; not followed, not written"), std::string::npos)
          << msg;
      EXPECT_TRUE(r.error().Is(ErrLinkLeavesRoot()));
      ASSERT_NE(r.error().As<CLIError>(), nullptr);
      EXPECT_EQ(r.error().As<CLIError>()->ExitCode(), 2);
      EXPECT_EQ(snapshot(outside), before);
      auto read = ReadFileInRoot(root.path(), c.rel);
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().Is(ErrLinkLeavesRoot())) << read.error().Message();
    }
  }
}

TEST(RepoWriteTest, PathsIntoGitOrAboveTheRootAreRefused) {
  testsupport::TempDir root;
  root.Write(".git/config", "[core]\n");
  fs::create_symlink(".git/config", root.Join("AGENTS.md"));
  fs::create_symlink(".git", root.Join("hooks"));
  auto docs = WriteFileInRoot(root.path(), "AGENTS.md", "x");
  ASSERT_FALSE(docs.has_value());
  EXPECT_EQ(docs.error().Message(),
            "AGENTS.md: links to .git/config inside .git; not followed, not written");
  auto hook = WriteFileInRoot(root.path(), "hooks/pre-commit", "x", {.make_dirs = true});
  ASSERT_FALSE(hook.has_value());
  EXPECT_TRUE(hook.error().Is(ErrLinkLeavesRoot()));
  EXPECT_EQ(root.Read(".git/config"), "[core]\n");
  EXPECT_FALSE(root.Exists(".git/pre-commit"));
  // Naming .git directly is the caller's own choice.
  EXPECT_TRUE(AppendFileInRoot(root.path(), ".git/info/exclude", ".vrel/\n", {.make_dirs = true}));

  auto up = WriteFileInRoot(root.path(), "../escape", "x");
  ASSERT_FALSE(up.has_value());
  EXPECT_TRUE(up.error().Is(ErrLinkLeavesRoot()));
  EXPECT_FALSE(fs::exists(fs::path(root.path()).parent_path() / "escape"));
}

// Every write against a link at each element of its path, pointing into the root's runtime
// folder, an agent home's runtime folder, .git, or out of the root: refused, and nothing changes.
TEST(RepoWriteTest, LinksIntoRuntimeStateOrGitAreRefusedAtEveryElement) {
  struct Place {
    const char* name;
    std::string dir;   // a folder holding the target
    std::string file;  // a file in it
  };
  const std::vector<Place> places = {
      {"the runtime folder", ".vrel", "signing.key"},
      {"an agent home's runtime folder", "agents/home/dev/.vrel", "workspace.yaml"},
      {"git", ".git", "config"},
      {"a submodule's git", "lib/.git", "config"},
      {"outside", "@", "config"},
  };
  struct Write {
    const char* name;
    bool follows_leaf;  // a link in the last element is written through (else replaced)
    std::function<Result<void>(const std::string&, const std::string&)> run;
  };
  const RootWriteOptions dirs{.make_dirs = true};
  const std::vector<Write> writes = {
      {"replace", true, [&](auto& r, auto& p) { return WriteFileInRoot(r, p, "x\n", dirs); }},
      {"append", true, [&](auto& r, auto& p) { return AppendFileInRoot(r, p, "x\n", dirs); }},
      {"read", true,
       [](auto& r, auto& p) -> Result<void> {
         TRY(ReadFileInRoot(r, p));
         return {};
       }},
      {"resolve", true,
       [](auto& r, auto& p) -> Result<void> {
         TRY(ResolveInRoot(r, p));
         return {};
       }},
      {"mkdir", false, [](auto& r, auto& p) { return MkdirAllInRoot(r, p); }},
      {"symlink", false, [&](auto& r, auto& p) { return SymlinkInRoot(r, p, "AGENTS.md", dirs); }},
      {"remove", false, [](auto& r, auto& p) { return RemoveFileInRoot(r, p); }},
  };
  const std::vector<std::string> elements = {"docs", "docs/team", "docs/team/AGENTS.md"};
  const std::string rel = "docs/team/AGENTS.md";
  for (const Place& place : places) {
    for (size_t at = 0; at < elements.size(); ++at) {
      const bool leaf = at + 1 == elements.size();
      for (bool absolute : {false, true}) {
        for (const Write& w : writes) {
          if (leaf && !w.follows_leaf) continue;
          SCOPED_TRACE(fmt::format("{} at {} ({}) by {}", place.name, elements[at],
                                   absolute ? "absolute" : "relative", w.name));
          testsupport::TempDir outside;
          outside.Write("config", "keep\n");
          testsupport::TempDir root;
          root.Write(".vrel/signing.key", "secret\n");
          root.Write("agents/home/dev/.vrel/workspace.yaml", "ws\n");
          root.Write(".git/config", "[core]\n");
          root.Write("lib/.git/config", "[core]\n");
          const bool out = place.dir == "@";
          std::string target_dir = out ? outside.path() : root.Join(place.dir);
          std::string target = leaf ? target_dir + "/" + place.file : target_dir;
          fs::path link = root.Join(elements[at]);
          fs::create_directories(link.parent_path());
          fs::create_symlink(
              absolute || out ? fs::path(target) : fs::relative(target, link.parent_path()), link);
          const auto before_root = snapshot(root);
          const auto before_out = snapshot(outside);
          auto r = w.run(root.path(), rel);
          ASSERT_FALSE(r.has_value());
          EXPECT_TRUE(r.error().Is(ErrLinkLeavesRoot())) << r.error().Message();
          EXPECT_TRUE(r.error().Message().starts_with(rel + ": ")) << r.error().Message();
          EXPECT_NE(r.error().Message().find(elements[at] == rel ? "links to "
                                                                 : elements[at] + " links to "),
                    std::string::npos)
              << r.error().Message();
          EXPECT_EQ(snapshot(root), before_root);
          EXPECT_EQ(snapshot(outside), before_out);
        }
      }
    }
  }
}

TEST(RepoWriteTest, LinksThatStayInsideAreFollowed) {
  testsupport::TempDir root;
  // CLAUDE.md -> AGENTS.md before AGENTS.md exists, as init leaves them.
  fs::create_symlink("AGENTS.md", root.Join("CLAUDE.md"));
  ASSERT_TRUE(WriteFileInRoot(root.path(), "CLAUDE.md", "block\n"));
  EXPECT_TRUE(fs::is_symlink(root.Join("CLAUDE.md"))) << "the link stays";
  EXPECT_EQ(root.Read("AGENTS.md"), "block\n");
  EXPECT_EQ(ReadFileInRoot(root.path(), "CLAUDE.md").value(), "block\n");
  EXPECT_EQ(ResolveInRoot(root.path(), "CLAUDE.md").value(), "AGENTS.md");

  // A relative and an absolute link to a regular file under the root.
  root.Write("shared/conf/a.json", "");
  fs::create_symlink("shared/conf/a.json", root.Join("a.json"));
  fs::create_symlink(root.Join("shared/conf/a.json"), root.Join("b.json"));
  ASSERT_TRUE(AppendFileInRoot(root.path(), "a.json", "{}"));
  ASSERT_TRUE(AppendFileInRoot(root.path(), "b.json", "\n"));
  EXPECT_EQ(root.Read("shared/conf/a.json"), "{}\n");
  EXPECT_EQ(ResolveInRoot(root.path(), "b.json").value(), "shared/conf/a.json");

  // Not followed: a folder link (it would choose where every file under it lands), a link to a
  // file that does not exist (but CLAUDE.md -> AGENTS.md), a link to a folder.
  fs::create_symlink("shared/conf", root.Join("conf"));
  fs::create_symlink("shared/new.json", root.Join("new.json"));
  fs::create_symlink("shared", root.Join("docs.md"));
  const struct {
    const char* rel;
    const char* text;
  } refused[] = {
      {"conf/a.json",
       "conf/a.json: conf links to shared/conf, a folder; not followed, not written"},
      {"new.json",
       "new.json: links to shared/new.json, which does not exist; not followed, not written"},
      {"docs.md", "docs.md: links to shared, not a regular file; not followed, not written"},
  };
  for (const auto& c : refused) {
    auto r = WriteFileInRoot(root.path(), c.rel, "x");
    ASSERT_FALSE(r.has_value()) << c.rel;
    EXPECT_EQ(r.error().Message(), c.text);
  }
  EXPECT_FALSE(root.Exists("shared/new.json"));
  EXPECT_EQ(root.Read("shared/conf/a.json"), "{}\n");

  // A loop ends with an error, not a hang.
  fs::create_symlink("loop2", root.Join("loop1"));
  fs::create_symlink("loop1", root.Join("loop2"));
  EXPECT_FALSE(WriteFileInRoot(root.path(), "loop1", "x").has_value());
}

TEST(RepoWriteTest, ReplaceKeepsModesAndRemoveAndSymlinkTouchOnlyTheEntry) {
  testsupport::TempDir outside;
  outside.Write("config", "keep\n");
  testsupport::TempDir root;
  ASSERT_TRUE(WriteFileInRoot(root.path(), "agents/team.yaml", "a: 1\n",
                              {.mode = 0640, .make_dirs = true}));
  EXPECT_EQ(root.Mode("agents/team.yaml"), 0640u);
  ::chmod(root.Join("agents/team.yaml").c_str(), 0600);
  ASSERT_TRUE(WriteFileInRoot(root.path(), "agents/team.yaml", "a: 2\n"));
  EXPECT_EQ(root.Read("agents/team.yaml"), "a: 2\n");
  EXPECT_EQ(root.Mode("agents/team.yaml"), 0600u) << "an existing file keeps its mode";
  for (const auto& e : fs::directory_iterator(root.Join("agents"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".vrel-tmp.")) << e.path();
  }

  // A rollback removing a linked .gitignore removes the link, never the file it names.
  fs::create_symlink(outside.Join("config"), root.Join(".gitignore"));
  ASSERT_TRUE(RemoveFileInRoot(root.path(), ".gitignore"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root.Join(".gitignore"))));
  EXPECT_EQ(outside.Read("config"), "keep\n");
  EXPECT_TRUE(RemoveFileInRoot(root.path(), "missing/file"));

  // A link made in place of a link out replaces the link, not its target.
  fs::create_symlink(outside.Join("config"), root.Join("CLAUDE.md"));
  ASSERT_TRUE(SymlinkInRoot(root.path(), "CLAUDE.md", "AGENTS.md"));
  EXPECT_EQ(fs::read_symlink(root.Join("CLAUDE.md")), "AGENTS.md");
  EXPECT_EQ(outside.Read("config"), "keep\n");

  // A directory in the file's place, or a FIFO, is an error, and the FIFO does not block.
  EXPECT_FALSE(WriteFileInRoot(root.path(), "agents", "x").has_value());
  ASSERT_EQ(::mkfifo(root.Join("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(AppendFileInRoot(root.path(), "fifo", "x").has_value());
  EXPECT_FALSE(ReadFileInRoot(root.path(), "fifo").has_value());

  // Folders made through a link out are refused; a missing file reads as missing.
  fs::create_symlink(outside.path(), root.Join("out"));
  EXPECT_FALSE(MkdirAllInRoot(root.path(), "out/a/b").has_value());
  EXPECT_FALSE(fs::exists(outside.Join("a")));
  ASSERT_TRUE(MkdirAllInRoot(root.path(), "in/a/b"));
  EXPECT_TRUE(fs::is_directory(root.Join("in/a/b")));
  auto missing = ReadFileInRoot(root.path(), "in/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace
}  // namespace base
