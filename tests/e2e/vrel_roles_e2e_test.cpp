// `vrel roles`, `vrel instructions` and `vrel role-name set` end to end: the versioned roles
// bundle and shared instructions of a team on vrel-stack, and the role of one workspace.
#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/e2e/session.h"
#include "vrelconfig/workspace.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_roles_e2e {
namespace {

using json = nlohmann::json;

// Runs the built commands against a live stack with two agents of one team and checks the exact
// text, JSON and exit codes they give. The helpers cover what the base session lacks here: input
// for a command run as alice, and a look at the role saved on her disk. Within a test the steps
// depend on each other, because version numbers count up with each change; a step added, removed
// or moved shifts the numbers expected after it. Bob's calls show that what alice sets belongs to
// the team and not to her directory.
class VrelRolesE2ETest : public e2e::TwoAgentSession {
 protected:
  // `vrel <args>` in alice's directory with `input` on standard input.
  e2e::VrelRun withInput(const std::vector<std::string>& args, const std::string& input) {
    return runInput(alice_, args, input);
  }

  // The role_name of alice's only membership in .vrel/workspace.yaml.
  std::string storedRole() {
    // Reads the saved file itself and not a command's answer, so a command that prints success
    // without storing the role is caught.
    auto ws = vrelconfig::LoadWorktreeWorkspaceFrom(alice_ + "/.vrel/workspace.yaml");
    EXPECT_TRUE(ws.has_value()) << ws.error().Message();
    // A failed load or a membership count other than one gives a marker that equals no role used
    // in the tests. The caller's comparison then fails readably, and memberships[0] is never read
    // from an empty list.
    if (!ws || ws->memberships.size() != 1) return "<none>";
    return ws->memberships[0].role_name;
  }

  // In the raw string `\n` is still a JSON escape, turned into a line break when the bundle is
  // parsed. The values are picked for edge cases: developer's playbook has leading spaces and a
  // blank line, reviewer's title equals its name and its playbook is one space, and adapters must
  // survive later edits of the roles.
  static constexpr const char* kBundle =
      R"({"roles":{"developer":{"title":"Developer","playbook_md":"  Write code.\n\n    Test it.\n"},)"
      R"("reviewer":{"title":"reviewer","playbook_md":" "}},"adapters":{"claude":{"x":1}}})";
};

// Walks one version counter from v1 to v9: two sets give v2 and v3, the adds v4 to v6, deactivate
// v7 and two resets v8 and v9. Activating an old version, a refused add and an identical rerun
// take no number.
TEST_F(VrelRolesE2ETest, BundleVersionsFromSetAddActivateAndReset) {
  EXPECT_EQ(ok(alice_, {"roles", "list"}), "No roles defined.\n");
  // A fresh team already has a version, v1 without roles, which is why the first set below yields
  // 2.
  EXPECT_EQ(ok(alice_, {"roles", "show"}),
            "Team Roles v1\n\nNo roles configured for this team. Add roles with `vrel roles "
            "add`.\n");

  json set = okJSON(alice_, {"roles", "set", "--bundle-json", kBundle});
  EXPECT_EQ(set["version"], 2);
  EXPECT_EQ(set["activated"], true);
  // Kept because the next set replaces this bundle and the test later returns to it by id.
  std::string v2 = set["team_roles_id"];

  // The list form, read from standard input, replaces the bundle; the map form comes back.
  auto piped = withInput({"roles", "set", "--bundle-file", "-"},
                         R"([{"name":" ops ","title":"Ops","playbook_md":"Run it."}])");
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_TRUE(piped.out.starts_with("Activated team roles v3 (")) << piped.out;
  EXPECT_EQ(ok(alice_, {"roles", "list"}), "ops\tOps\n");
  // The padded id is trimmed before use, as the echoed line shows. Activation goes back to v2
  // itself and makes no copy: show reports v2 below, and the next new version is v4.
  EXPECT_EQ(ok(alice_, {"roles", "activate", " " + v2 + " "}), "Activated team roles " + v2 + "\n");

  // reviewer has no second column because its title is the same as its name; the JSON form below
  // still carries both fields.
  EXPECT_EQ(ok(bob_, {"roles", "list"}), "developer\tDeveloper\nreviewer\n");
  json listed = okJSON(bob_, {"roles", "list"});
  EXPECT_EQ(listed, json::parse(R"({"roles":[{"name":"developer","title":"Developer"},
                                             {"name":"reviewer","title":"reviewer"}]})"));

  // Without a name (and no role of its own) the whole table, in name order, lines trimmed.
  const std::string table =
      "\n## Roles\n\n### Developer\nWrite code.\nTest it.\n\n### reviewer\n(no playbook)\n";
  // In text, playbook lines lose their indentation and blank lines are dropped, so "  Write
  // code.\n\n    Test it.\n" prints as two adjacent lines. A playbook of one space counts as none.
  EXPECT_EQ(ok(alice_, {"roles", "show"}), "Team Roles v2\n" + table);
  // The first `Role:` line repeats the name asked for, while the heading below it uses the title.
  EXPECT_EQ(ok(alice_, {"roles", "show", "developer"}),
            "Team Roles v2\nRole: developer\n\n## Role: Developer\nWrite code.\nTest it.\n");
  // A name the service does not pick shows the table; --all-roles asks for no name at all.
  EXPECT_EQ(ok(alice_, {"roles", "show", "--role", "nobody"}),
            "Team Roles v2\nRole: nobody\n" + table);
  EXPECT_EQ(ok(alice_, {"roles", "show", "--all-roles", "developer"}), "Team Roles v2\n" + table);
  json all = okJSON(alice_, {"roles", "show", "--all-roles", "--role-name", "developer"});
  EXPECT_FALSE(all.contains("role_name"));
  EXPECT_EQ(all["only_selected"], false);
  // Both flags set the same value, so the unknown "x" given first has no effect.
  json one = okJSON(alice_, {"roles", "show", "--role-name", "x", "--role", "developer"});
  EXPECT_EQ(one["role_name"], "developer") << "the last of the two flags wins";
  EXPECT_EQ(one["role"], "developer");
  EXPECT_EQ(one["only_selected"], true);
  // JSON hands the playbook over as it was stored, indentation and blank line included; the
  // trimming seen above belongs to the text output.
  EXPECT_EQ(one["team_roles"]["selected_role"]["playbook_md"], "  Write code.\n\n    Test it.\n");
  EXPECT_EQ(one["team_roles"]["adapters"], json::parse(R"({"claude":{"x":1}})"));

  // add: a file keeps its blank lines, --playbook is trimmed, adapters stay.
  home_.Write("tester.md", "\n\nTest all.\n\n");
  // The new role is added to the active bundle, v2, and not to the newest one, v3. The adapters
  // checked further down show it: they came with v2, and the piped v3 had none.
  auto added = ok(alice_, {"roles", "add", " tester ", "--playbook-file", home_.Join("tester.md")});
  EXPECT_TRUE(added.starts_with("Added role tester and activated team roles v4 (")) << added;
  auto exists = alice({"roles", "add", "tester", "--playbook", "again"});
  EXPECT_EQ(exists.code, 2);
  EXPECT_EQ(exists.err, "role \"tester\" already exists; pass --replace to update it\n");
  // The same role again (a rerun) is done, and makes no version; another title is refused.
  json same =
      okJSON(alice_, {"roles", "add", "tester", "--playbook-file", home_.Join("tester.md")});
  // Still 4, the version made by the first add. The rerun gives no title, and neither did the
  // first add, so both title and playbook match what is active.
  EXPECT_EQ(same["version"], 4) << same.dump();
  EXPECT_EQ(same["unchanged"], true) << same.dump();
  EXPECT_EQ(same["replaced"], false) << same.dump();
  EXPECT_TRUE(ok(alice_, {"roles", "add", "tester", "--playbook-file", home_.Join("tester.md")})
                  .starts_with("Role tester is already active with this title and playbook in "
                               "team roles v4 ("));
  auto retitled = alice(
      {"roles", "add", "tester", "--playbook-file", home_.Join("tester.md"), "--title", "QA"});
  // The playbook is the same as the active one, so the title alone is enough to make this a
  // conflict, with the same message as before.
  EXPECT_EQ(retitled.code, 2);
  EXPECT_EQ(retitled.err, exists.err);
  json updated = okJSON(alice_, {"roles", "add", "tester", "--playbook", "  Test more.  ",
                                 "--title", " QA ", "--replace"});
  // The step from 4 to 5 also proves that the two identical reruns and the add with another title
  // left no version behind.
  EXPECT_EQ(updated["version"], 5) << "the refused add created no version";
  EXPECT_EQ(updated["replaced"], true);
  EXPECT_EQ(updated["title"], "QA");
  // With --replace a name that is not there yet is simply added, and the line says "Added"
  // accordingly.
  EXPECT_TRUE(ok(alice_, {"roles", "add", "newbie", "--playbook", "p", "--replace"})
                  .starts_with("Added role newbie and activated team roles v6 ("));
  json shown = okJSON(alice_, {"roles", "show", "--all-roles"});
  const json& roles = shown["team_roles"]["roles"];
  EXPECT_EQ(roles["tester"], json({{"title", "QA"}, {"playbook_md", "Test more."}}));
  EXPECT_EQ(roles["newbie"]["title"], "newbie");
  EXPECT_EQ(shown["team_roles"]["adapters"], json::parse(R"({"claude":{"x":1}})"));
  EXPECT_EQ(okJSON(alice_, {"roles", "history"})["team_roles_versions"].size(), 6u);

  // History: newest first, the creator after a tab; the seeded first version has none.
  std::string history = ok(alice_, {"roles", "history", "--limit", "0"});
  // A limit of 0 does not mean an empty list: six lines are expected below, one for each version
  // so far.
  EXPECT_TRUE(history.starts_with("v6\tactive\t")) << history;
  EXPECT_NE(history.find("\talice\nv5\tinactive\t"), std::string::npos) << history;
  // With the newest first, the text from the last "v1\t" to the end is the single oldest line.
  // Three tabs mean four fields, with no creator field after them.
  std::string oldest = history.substr(history.rfind("v1\t"));
  EXPECT_EQ(std::count(oldest.begin(), oldest.end(), '\t'), 3) << oldest;
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 6);
  EXPECT_EQ(okJSON(alice_, {"roles", "history", "--limit", "2"})["team_roles_versions"].size(), 2u);

  // Deactivating makes a new version without roles and does not just switch the current one off,
  // so the counter moves to 7.
  EXPECT_TRUE(ok(alice_, {"roles", "deactivate"}).starts_with("Deactivated team roles (v7, "));
  EXPECT_EQ(ok(alice_, {"roles", "list"}), "No roles defined.\n");
  json reset = okJSON(alice_, {"roles", "reset"});
  EXPECT_EQ(reset["reset"], true);
  EXPECT_EQ(reset["version"], 8);
  // Unlike an identical add, a second reset is not recognised as a rerun and makes a further
  // version.
  EXPECT_TRUE(ok(alice_, {"roles", "reset"}).starts_with("Reset team roles to default (v9, "));
}

// Accepted documents come first and leave role "a" active; the refusals then run against that
// state, and the closing list shows it is still the active one.
TEST_F(VrelRolesE2ETest, BundleDocumentsAndRefusals) {
  // Documents that are accepted, each making a version without roles.
  for (const std::string doc : {"{}", "[]", R"({"adapters":{"a":{}}})", R"({"roles":null})"}) {
    SCOPED_TRACE(doc);
    ok(alice_, {"roles", "set", "--bundle-json", doc});
    EXPECT_EQ(ok(alice_, {"roles", "list"}), "No roles defined.\n");
  }
  // roles given as a list inside the object form read like the list form.
  ok(alice_, {"roles", "set", "--bundle-json",
              R"({"roles":[{"name":"a","title":"A","playbook_md":"p"}]})"});
  EXPECT_EQ(ok(alice_, {"roles", "list"}), "a\tA\n");

  // `args` is what follows `vrel roles`, and `err` is the whole of standard error without its
  // final line break. Code 2 stands for wrong or missing arguments, code 1 for a bundle that
  // cannot be used or an error from the service.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::string p = "invalid roles bundle JSON: ";
  // Names are compared after trimming, so "dev" and " dev " clash. A key repeated inside one JSON
  // object must be refused too, although an ordinary parse into a map would silently keep one of
  // the two. Indexes in messages count from zero: roles[1] is the second entry.
  const std::vector<Case> cases = {
      {{"set", "--bundle-json", "{}", "--bundle-file", "x"},
       2,
       "use only one of --bundle-json or --bundle-file"},
      {{"set", "--bundle-json", "   "}, 2, "missing required flag: --bundle-json or --bundle-file"},
      {{"set", "--bundle-json", R"({"developer":{}})"},
       1,
       p + R"(expected either {"roles":{"developer":{...}}} or an array of role objects with a )"
           "name field"},
      {{"set", "--bundle-json", R"([{"name":"developer"},{"name":" developer "}])"},
       1,
       p + "duplicate role name \"developer\""},
      {{"set", "--bundle-json", R"({"roles":{"dev":{}," dev ":{}}})"},
       1,
       p + "duplicate role name \"dev\""},
      {{"set", "--bundle-json", R"({"roles":{"ops":{},"dev":{"title":"A"},"dev":{}}})"},
       1,
       p + "duplicate role name \"dev\""},
      {{"set", "--bundle-json", R"([{"name":"a"},{"title":"no name"}])"},
       1,
       p + "roles[1].name is required for array-shaped bundles"},
      {{"set", "--bundle-json", R"([{"name":"a"},"b"])"},
       1,
       p + "roles[1] must be an object with name, title, and playbook_md"},
      {{"set", "--bundle-json", R"({"roles":{"a":{"title":3}}})"},
       1,
       p + "roles.a must be an object with title and playbook_md"},
      {{"set", "--bundle-json", R"({"roles":{" ":{}}})"}, 1, p + "role names must not be empty"},
      {{"set", "--bundle-json", R"({"roles":"developer"})"},
       1,
       p + "roles must be a map keyed by role name or an array of role objects with a name "
           "field"},
      {{"set", "--bundle-json", R"({"roles":[],"adapters":[1]})"},
       1,
       p + "adapters must be an object"},
      {{"set", "--bundle-json", "[1,"}, 1, p + "expected an array of role objects"},
      {{"set", "--bundle-json", "\"roles\""},
       1,
       p + "expected an object with a roles field or an array of role objects"},
      {{"add", " ", "--playbook", "x"}, 2, "role-name is required"},
      {{"add", "a", "--playbook", "x", "--playbook-file", "f"},
       2,
       "use only one of --playbook or --playbook-file"},
      {{"add", "a", "--title", "A"}, 2, "missing required flag: --playbook or --playbook-file"},
      {{"add", "a"}, 2, "missing required flag: --playbook or --playbook-file"},
      {{"activate", "no-such-version"},
       1,
       "telvo: http 404: {\"detail\":\"team roles not found: no-such-version\"}"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"roles"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Rows such as {"add", "a"} have no third argument, hence the size check before it is read.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    auto r = alice(args);
    EXPECT_EQ(r.code, c.code);
    // Compares the full text, so an extra warning or a second message fails the row as well.
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  home_.Write("blank.md", " \n\n");
  auto blank = alice({"roles", "add", "a", "--playbook-file", home_.Join("blank.md")});
  EXPECT_EQ(blank.code, 2);
  // A file that was given but holds only blanks gets its own message, different from the
  // missing-flag one in the table.
  EXPECT_EQ(blank.err, "role playbook is empty; pass --playbook or --playbook-file\n");
  auto unreadable = alice({"roles", "set", "--bundle-file", home_.Join("missing.json")});
  EXPECT_EQ(unreadable.code, 1);
  // Looks just for the file's name, leaving the rest of the wording open.
  EXPECT_NE(unreadable.err.find("missing.json"), std::string::npos) << unreadable.err;
  // Nothing refused reached the service.
  EXPECT_EQ(ok(alice_, {"roles", "list"}), "a\tA\n");
}

// Here the counter runs from v1 to v5: three sets give v2 to v4, activating v2 adds nothing, and
// the reset gives v5.
TEST_F(VrelRolesE2ETest, InstructionsVersions) {
  json first = okJSON(alice_, {"instructions", "show"});
  EXPECT_EQ(first["is_active"], true);
  // requested_id appears when an id was passed, as the call with v1 below shows, and is left out
  // when the active version is shown by default.
  EXPECT_FALSE(first.contains("requested_id"));
  std::string v1 = first["team_instructions"]["team_instructions_id"];
  EXPECT_EQ(ok(alice_, {"instructions", "show"}),
            "Team Instructions v1 (active)\nID: " + v1 + "\n\n(empty)\n");

  json set = okJSON(alice_, {"instructions", "set", "--body", "  # Rules\n\nBe kind.  "});
  std::string v2 = set["team_instructions_id"];
  // The whole object is compared, so a field added to this answer has to be added here too.
  EXPECT_EQ(set, json({{"team_instructions_id", v2}, {"version", 2}, {"activated", true}}));
  // The body loses the blanks at its two ends, while the empty line inside it stays.
  EXPECT_EQ(ok(bob_, {"instructions", "show"}),
            "Team Instructions v2 (active)\nID: " + v2 + "\n\n# Rules\n\nBe kind.\n");
  EXPECT_EQ(ok(bob_, {"instructions", "show", v1}),
            "Team Instructions v1\nID: " + v1 + "\n\n(empty)\n");
  json old = okJSON(bob_, {"instructions", "show", " " + v1});
  // The id was passed with a leading space and comes back trimmed.
  EXPECT_EQ(old["requested_id"], v1);
  EXPECT_EQ(old["is_active"], false);
  EXPECT_TRUE(
      ok(bob_, {"instructions", "show", v2}).starts_with("Team Instructions v2 (active)\n"));

  // A blank file is an empty document like any other.
  home_.Write("blank.md", "\n  \n");
  // A blank file is accepted and makes v3, whereas a blank --body counts as a missing flag in the
  // table below.
  EXPECT_TRUE(ok(alice_, {"instructions", "set", "--body-file", home_.Join("blank.md")})
                  .starts_with("Activated team instructions v3 ("));
  auto piped = withInput({"instructions", "set", "--body-file", "-"}, "\nFrom stdin\n\n");
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(okJSON(alice_, {"instructions", "show"})["team_instructions"]["document"],
            json({{"body_md", "From stdin"}, {"format", "markdown"}}));

  std::string history = ok(alice_, {"instructions", "history"});
  EXPECT_TRUE(history.starts_with("v4\tactive\t")) << history;
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 4);
  EXPECT_EQ(
      okJSON(alice_, {"instructions", "history", "--limit", "1"})["team_instructions_versions"]
          .size(),
      1u);
  EXPECT_EQ(ok(alice_, {"instructions", "activate", v2}),
            "Activated team instructions " + v2 + "\n");
  EXPECT_EQ(okJSON(alice_, {"instructions", "show"})["team_instructions"]["version"], 2);
  // The next number follows the highest version, 4, and not the active one, 2.
  EXPECT_TRUE(ok(alice_, {"instructions", "reset"})
                  .starts_with("Reset team instructions to default (v5, "));

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"set", "--body", "x", "--body-file", "f"}, 2, "use only one of --body or --body-file"},
           {{"set", "--body", "   "}, 2, "missing required flag: --body or --body-file"},
           {{"show", "nope"},
            1,
            "telvo: http 404: {\"detail\":\"team instructions not found: nope\"}"},
       }) {
    std::vector<std::string> args{"instructions"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The trace reads args[1], so each row needs at least two arguments.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = alice(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err + "\n");
  }
}

// The same command is tried in three settings: a team without roles, a team with two, and a
// terminal where the name is asked for. The stored role is read back after each, since the printed
// line alone would not prove it was saved.
TEST_F(VrelRolesE2ETest, RoleNameSetFollowsTheBundle) {
  // A team without roles takes any role, normalised.
  EXPECT_EQ(ok(alice_, {"role-name", "set", "  Senior   Dev "}), "Role name set to senior dev\n");
  // Normalising trims the ends, joins the inner run of spaces into one and lowers the case: "
  // Senior   Dev " becomes "senior dev".
  EXPECT_EQ(storedRole(), "senior dev");

  ok(alice_, {"roles", "set", "--bundle-json",
              R"({"roles":{"Developer":{"title":"Dev","playbook_md":"Code."},)"
              R"("Reviewer":{"title":"Rev","playbook_md":"Read."}}})"});
  // The team's spelling is stored, and the line is the same under --json.
  EXPECT_EQ(ok(alice_, {"role-name", "set", " developer ", "--json"}),
            "Role name set to Developer\n");
  // The match ignores case and outer blanks, and the bundle's own key is what gets saved.
  EXPECT_EQ(storedRole(), "Developer");
  // roles show falls back to the workspace's own role.
  EXPECT_EQ(ok(alice_, {"roles", "show"}),
            "Team Roles v2\nRole: Developer\n\n## Role: Dev\nCode.\n");

  auto unknown = alice({"role-name", "set", "Tester"});
  EXPECT_EQ(unknown.code, 2);
  // The message quotes the name in its normalised form, "tester" for "Tester", but lists the roles
  // as the team spells them.
  EXPECT_EQ(unknown.err, "invalid role \"tester\"; available roles: Developer, Reviewer\n");
  auto none = alice({"role-name", "set"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "no role specified; available roles: Developer, Reviewer\n");
  EXPECT_EQ(storedRole(), "Developer") << "refusals change nothing";

  // At a terminal the role is chosen from the list.
  auto chosen = runInput(alice_, {"role-name", "set"}, "7\n2\n", /*pty=*/true);
  // The first answer, 7, is outside the two choices, so the range is explained and the question
  // stays open; the second answer, 2, picks Reviewer.
  EXPECT_EQ(chosen.code, 0) << chosen.out;
  EXPECT_NE(chosen.out.find("  1. Developer"), std::string::npos) << chosen.out;
  EXPECT_NE(chosen.out.find("Enter a number between 1 and 2."), std::string::npos);
  EXPECT_NE(chosen.out.find("Role name set to Reviewer"), std::string::npos) << chosen.out;
  EXPECT_EQ(storedRole(), "Reviewer");
}

}  // namespace
}  // namespace vrel_roles_e2e
