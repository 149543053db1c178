/*
 * Checks the workspace binding by writing YAML texts to a temporary directory and loading them,
 * and checks the path helpers of fs_util.h by value. Refused texts are compared by their exact
 * error message, accepted ones by the decoded record, and a saved record byte for byte before it
 * is loaded again. A test that needs files makes its own TempDir, so no files pass from one test
 * to the next. The lookups run on a record built in memory, which no load or save has normalised.
 */
#include "vrelconfig/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"
#include "vrelconfig/fs_util.h"

namespace vrelconfig {
namespace {

using testsupport::TempDir;

// The smallest membership list that passes validation: team_id and cert_path are both required. It
// carries its own top-level key, so a row can append it after any top-level lines that end in a
// newline.
constexpr const char* kValidMembership =
    "memberships:\n"
    "    - team_id: backend:example.test\n"
    "      cert_path: team-certs/backend__example.test.pem\n";

// Many rows break more than one rule, and the loader reports one of them, so the table fixes the
// order of the checks as well as the wording. Decoding errors come before key checks, removed keys
// come before unsupported ones, and a text with a removed key and an unsupported one names only
// the removed one.
TEST(WorkspaceTest, StrictReadRefusals) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::string init = " Run `vrel init` to reinitialize this worktree.";
  // Field lists are sorted as whole paths in byte order, not level by level:
  // "memberships[0].extra" falls between "alpha" and "zeta" although alpha stands last in the
  // file. A duplicate membership is named in its second written form, so Backend followed by
  // backend reports "backend:example.test".
  const Case cases[] = {
      {"server_url wins over single-team shape",
       "telvo_url: https://x.test\nserver_url: https://old.test\nteam_id: a:b\n",
       "workspace.yaml uses removed server_url." + init},
      {"team_address wins over unsupported keys",
       "telvo_url: https://x.test\nteam_address: a/b\nfoo: 1\n",
       "workspace.yaml uses removed team_address. team_address was renamed to team_id with "
       "colon-form value; run `vrel init` to regenerate this worktree."},
      {"top-level team_id even with memberships",
       std::string("telvo_url: https://x.test\nteam_id: backend:example.test\n") + kValidMembership,
       "workspace.yaml uses single-team shape. Run `vrel workspace migrate-multi-team`."},
      {"removed keys at top level and in a membership",
       "telvo_url: https://x.test\ncustody: self\nmemberships:\n    - team_id: a:b\n"
       "      cert_path: c\n      did: did:key:z\n",
       "workspace.yaml uses removed fields: custody, memberships[0].did." + init},
      {"unsupported key", std::string("telvo_url: https://x.test\nfoo: bar\n") + kValidMembership,
       "workspace.yaml contains unsupported fields: foo. Remove them and keep only the canonical "
       "workspace binding keys."},
      {"removed keys hide unsupported ones",
       std::string("telvo_url: https://x.test\nfoo: bar\nstable_id: x\n") + kValidMembership,
       "workspace.yaml uses removed fields: stable_id." + init},
      {"lists are sorted across levels",
       "telvo_url: https://x.test\nzeta: 1\nmemberships:\n    - team_id: a:b\n"
       "      cert_path: c\n      extra: 1\n    - team_id: c:d\n      cert_path: e\n"
       "      aaa: 1\nalpha: 1\n",
       "workspace.yaml contains unsupported fields: alpha, memberships[0].extra, "
       "memberships[1].aaa, zeta. Remove them and keep only the canonical workspace binding "
       "keys."},
      {"decoding error comes before key checks", "telvo_url: [https://x.test]\nserver_url: x\n",
       "yaml: line 1: cannot unmarshal !!seq into string"},
      {"memberships of the wrong kind", "telvo_url: https://x.test\nmemberships: none\n",
       "yaml: line 2: cannot unmarshal !!str into []WorktreeMembership"},
      {"duplicate key before key checks",
       "telvo_url: https://x.test\nserver_url: x\ntelvo_url: https://y.test\n",
       "yaml: line 3: mapping key \"telvo_url\" already defined at line 1"},
      {"duplicate key inside a membership",
       "telvo_url: https://x.test\nmemberships:\n    - team_id: a:b\n      team_id: c:d\n",
       "yaml: line 4: mapping key \"team_id\" already defined at line 3"},
      {"missing telvo_url", kValidMembership, "workspace.yaml is missing telvo_url"},
      {"no membership", "telvo_url: https://x.test\nmemberships: []\n",
       "workspace.yaml must contain at least one membership"},
      {"membership with only an alias",
       "telvo_url: https://x.test\nmemberships:\n    - alias: alice\n",
       "workspace.yaml membership is missing team_id"},
      {"membership without cert_path",
       "telvo_url: https://x.test\nmemberships:\n    - team_id: ' a:b '\n",
       "workspace.yaml membership \"a:b\" is missing cert_path"},
      {"duplicate membership ignoring case",
       "telvo_url: https://x.test\nmemberships:\n    - team_id: Backend:example.test\n"
       "      cert_path: a\n    - team_id: backend:example.test\n      cert_path: b\n",
       "workspace.yaml contains duplicate membership for \"backend:example.test\""},
      {"a document that is not a mapping", "- a\n- b\n",
       "yaml: line 1: cannot unmarshal !!seq into WorktreeWorkspace"},
  };
  TempDir dir;
  // The rows share one path, so each text must replace the one before it.
  for (const Case& c : cases) {
    dir.Write(".vrel/workspace.yaml", c.text);
    auto r = LoadWorktreeWorkspaceFrom(dir.Join(".vrel/workspace.yaml"));
    // An accepted text stops the test here, because error() may only be asked of a failed result.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(WorkspaceTest, SaveWritesCanonicalFormAndDropsActiveTeam) {
  TempDir dir;
  // The input differs from the saved form in several ways at once: keys out of order, padded
  // values, unquoted timestamps, the active_team key and a membership whose fields are all blank.
  dir.Write(".vrel/workspace.yaml",
            "updated_at: 2025-01-02T03:04:05Z\n"
            "active_team: backend:example.test\n"
            "human_name: '  Alice Smith '\n"
            "memberships:\n"
            "  - team_id: backend:example.test\n"
            "    cert_path: team-certs/backend__example.test.pem\n"
            "    alias: alice\n"
            "    joined_at: 2025-01-02T03:04:05Z\n"
            "  - {team_id: '', alias: ' ', cert_path: ''}\n"
            "api_key: k-123\n"
            "telvo_url: ' https://svc.example.test '\n");
  const std::string path = dir.Join(".vrel/workspace.yaml");
  auto w = LoadWorktreeWorkspaceFrom(path);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  // Loading already normalises, before any save: the padding is gone and the all-blank membership
  // is dropped. In the refusal table a membership with just an alias is kept instead, and fails
  // for its missing team_id.
  EXPECT_EQ(w->telvo_url, "https://svc.example.test");
  EXPECT_EQ(w->human_name, "Alice Smith");
  ASSERT_EQ(w->memberships.size(), 1u);

  // With the mask cleared, the mode read below is the one the writer asked for; a strict mask such
  // as 077 would turn even 0666 into 0600 and hide a mistake. The mask belongs to the whole
  // process, so it is put back before the assertion, which can leave the test early.
  mode_t old_mask = ::umask(0);
  auto saved = SaveWorktreeWorkspaceTo(path, &*w);
  ::umask(old_mask);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  // Keys come out in the writer's fixed order whatever the input order was. The empty role_name
  // and workspace_id are left out, and the timestamps gain quotes because a plain scalar that
  // starts with a digit could be read as a date or number.
  EXPECT_EQ(dir.Read(".vrel/workspace.yaml"),
            "telvo_url: https://svc.example.test\n"
            "api_key: k-123\n"
            "memberships:\n"
            "    - team_id: backend:example.test\n"
            "      alias: alice\n"
            "      cert_path: team-certs/backend__example.test.pem\n"
            "      joined_at: \"2025-01-02T03:04:05Z\"\n"
            "human_name: Alice Smith\n"
            "updated_at: \"2025-01-02T03:04:05Z\"\n");
  EXPECT_EQ(dir.Mode(".vrel/workspace.yaml"), 0600u);

  // Equality here covers every field. It holds because the saved record was itself normalised, so
  // nothing differs between memory and file.
  auto again = LoadWorktreeWorkspaceFrom(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *w);
}

TEST(WorkspaceTest, SaveValidatesBeforeWriting) {
  TempDir dir;
  const std::string path = dir.Join(".vrel/workspace.yaml");
  WorktreeWorkspace w;
  w.telvo_url = "https://x.test";
  // A URL and one membership are enough for HasBinding(), but not for a save, which also wants a
  // cert_path for each membership.
  w.memberships.push_back({.team_id = "a:b",
                           .alias = "",
                           .role_name = "",
                           .workspace_id = "",
                           .cert_path = "",
                           .joined_at = ""});
  auto r = SaveWorktreeWorkspaceTo(path, &w);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "workspace.yaml membership \"a:b\" is missing cert_path");
  // No file may appear after a failed validation, not even an empty one.
  EXPECT_FALSE(dir.Exists(".vrel/workspace.yaml"));
  // A null record is reported as an error and is not dereferenced.
  EXPECT_EQ(SaveWorktreeWorkspaceTo(path, nullptr).error().Message(), "nil workspace state");
}

TEST(WorkspaceTest, NoDocumentLoadsEmptyButCannotBeSaved) {
  TempDir dir;
  const std::string path = dir.Join(".vrel/workspace.yaml");
  // An empty text, a text with only a comment and an explicit null all count as having no
  // document, so the check for required fields does not apply when they are loaded.
  for (const char* text : {"", "# nothing here\n", "null\n"}) {
    dir.Write(".vrel/workspace.yaml", text);
    auto w = LoadWorktreeWorkspaceFrom(path);
    ASSERT_TRUE(w.has_value()) << text;
    EXPECT_EQ(*w, WorktreeWorkspace{});
    EXPECT_FALSE(w->HasBinding());
    // The empty record lacks both a URL and memberships; the URL is checked first, so the message
    // names telvo_url.
    EXPECT_EQ(SaveWorktreeWorkspaceTo(path, &*w).error().Message(),
              "workspace.yaml is missing telvo_url");
  }
}

TEST(WorkspaceTest, LookupIsLocalToTheDirectory) {
  TempDir dir;
  dir.Write(".vrel/workspace.yaml", std::string("telvo_url: https://x.test\n") + kValidMembership);
  // Creates sub as a real directory without a .vrel of its own, directly below one that has a
  // binding.
  dir.Write("sub/file", "");
  // The "/./" at the end must not show up in the returned path, which is compared with the clean
  // form below.
  auto found = LoadWorktreeWorkspaceFromDir(dir.path() + "/./");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(found->path, dir.Join(".vrel/workspace.yaml"));
  // Two components are taken off, workspace.yaml and .vrel, which leads back to the directory
  // first searched.
  EXPECT_EQ(WorktreeRootFromWorkspacePath(found->path), dir.path());
  EXPECT_EQ(WorktreeRootFromWorkspacePath("  "), "");

  // The parent's binding must stay invisible from sub. A search that walked upwards would succeed
  // here.
  auto sub = FindWorktreeWorkspacePath(dir.Join("sub"));
  ASSERT_FALSE(sub.has_value());
  EXPECT_TRUE(IsNotExist(sub.error()));
  EXPECT_EQ(sub.error().Message(), "file does not exist");

  // The direct loader keeps the system's own error, so callers can tell a missing file from a
  // broken one with IsNotExist().
  auto missing = LoadWorktreeWorkspaceFrom(dir.Join("sub/.vrel/workspace.yaml"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(WorkspaceTest, MembershipLookups) {
  WorktreeWorkspace w;
  w.telvo_url = "https://x.test";
  auto add = [&](std::string id) {
    w.memberships.push_back({.team_id = std::move(id),
                             .alias = "",
                             .role_name = "",
                             .workspace_id = "",
                             .cert_path = "c",
                             .joined_at = ""});
  };
  // Ids are stored as given, with padding, a second spelling and a blank one, so the lookups have
  // to trim and fold case themselves.
  add("b:ex.test");
  add(" A:ex.test ");
  add("a:EX.test");
  add("  ");
  // " A:ex.test " is trimmed and kept, "a:EX.test" is the same id in another case and is dropped,
  // and the blank one is skipped. "A" (0x41) sorts before "b" (0x62) in byte order.
  EXPECT_EQ(w.AvailableTeamIDs(), (std::vector<std::string>{"A:ex.test", "b:ex.test"}));
  // Entries 1 and 2 both match this id without regard to case; the first one wins.
  WorktreeMembership* m = w.Membership(" a:ex.TEST ");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m, &w.memberships[1]);
  // The pointer refers to the stored element, so the edit shows in the vector. Adding memberships
  // afterwards could move the elements and leave it dangling.
  m->alias = "changed";
  EXPECT_EQ(w.memberships[1].alias, "changed");
  // A blank argument finds nothing, even though the record holds a membership with a blank id.
  EXPECT_EQ(w.Membership(""), nullptr);
  EXPECT_EQ(w.Membership("c:ex.test"), nullptr);
  EXPECT_TRUE(w.HasBinding());
  // The memberships are still there, so the blank URL alone turns the answer to false.
  w.telvo_url = " ";
  EXPECT_FALSE(w.HasTeamBinding());
}

TEST(WorkspaceTest, LegacySingleTeamReader) {
  TempDir dir;
  const std::string path = dir.Join(".vrel/workspace.yaml");
  dir.Write(".vrel/workspace.yaml",
            "telvo_url: ' https://x.test '\nteam_id: ' backend:example.test '\nalias: alice\n"
            "unknown_key: kept quiet\n");
  auto l = LoadLegacySingleTeamWorkspaceFrom(path);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ(l->telvo_url, "https://x.test");
  EXPECT_EQ(l->team_id, "backend:example.test");
  EXPECT_EQ(l->alias, "alice");

  // In this file team_id stands only inside a membership. The legacy reader looks at the top
  // level, so it takes the file for another shape.
  dir.Write(".vrel/workspace.yaml", std::string("telvo_url: https://x.test\n") + kValidMembership);
  EXPECT_EQ(LoadLegacySingleTeamWorkspaceFrom(path).error().Message(),
            "workspace.yaml is not in the legacy single-team shape");
}

TEST(FsUtilTest, CleanPath) {
  // Cleaning works on the text alone: none of these paths has to exist. A ".." at the root is
  // dropped, while a leading ".." in a relative path is kept because there is nothing to cancel
  // it, so "../a/.." becomes "..".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},         {"a//b/./c/", "a/b/c"}, {"/../a", "/a"},
      {"../a/..", ".."}, {"a/b/../..", "."}, {"./x", "x"},           {"/a/b/..", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath({"", "a", "", "b/"}), "a/b");
  // Only empty parts give "", not the "." that CleanPath returns for an empty path.
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(DirName("/b"), "/");
}

}  // namespace
}  // namespace vrelconfig
