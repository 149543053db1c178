// Coordination between members of one team, end to end through `vrel` on vrel-stack: a claimed
// task changes only through its holder, concurrent changes of the versioned team documents are
// never reported done and then lost, a stored version's author is the member who signed it, no
// stored field grows past what every member's listing carries, and deleting another member's
// workspace says what it did.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "telvo/client.h"
#include "tests/e2e/session.h"
#include "vrelconfig/team_certs.h"
#include "vrelconfig/team_state.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/service/service_client.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_coord_guard_e2e {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

class CoordGuardE2ETest : public e2e::TwoAgentSession {
 protected:
  // The coordination client of a worktree, with its own key and certificate.
  telvo::Client clientOf(const std::string& dir) {
    std::string team = vrelconfig::LoadTeamState(dir).value().active_team;
    auto cert = vrelconfig::LoadTeamCertificateForTeam(dir, team);
    EXPECT_TRUE(cert.has_value()) << cert.error().Message();
    auto key = vrelid::LoadSigningKey(dir + "/.vrel/signing.key");
    EXPECT_TRUE(key.has_value()) << key.error().Message();
    auto c = telvo::Client::NewWithCertificate(stack_->ServiceURL(), key.value_or(""), &*cert);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return std::move(*c);
  }

  // The flags a command's help lists under "Flags:" (help itself left out), so that a flag
  // added later is covered without being named here.
  std::vector<std::string> flagsOf(const std::vector<std::string>& command) {
    std::vector<std::string> args = command;
    args.push_back("--help");
    std::string help = ok(alice_, args);
    std::vector<std::string> flags;
    size_t at = help.find("\nFlags:\n");
    EXPECT_NE(at, std::string::npos) << help;
    if (at == std::string::npos) return flags;
    for (const auto& line : base::Split(help.substr(at + 8), "\n")) {
      if (base::IsBlank(line)) break;
      size_t dash = line.find("--");
      if (dash == std::string::npos) continue;
      std::string name = line.substr(dash + 2, line.find(' ', dash) - dash - 2);
      if (name != "help") flags.push_back(name);
    }
    return flags;
  }

  std::string writeFile(const std::string& name, const std::string& text) {
    std::string path = dir("files") + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  base::Context ctx_ = base::Context::Background().WithTimeout(120s);
};

// While bob holds a task, every change alice can ask for is refused with the holder named, and
// the task stays exactly as it was; bob changes it, and once he lets it go, so can alice.
TEST_F(CoordGuardE2ETest, ClaimedTaskChangesOnlyThroughItsHolder) {
  ok(alice_, {"task", "create", "--title", "Base"});                   // default-1
  ok(alice_, {"task", "create", "--title", "Held", "--labels", "x"});  // default-2
  ok(alice_, {"task", "create", "--title", "Other"});                  // default-3
  ok(bob_, {"task", "update", "default-2", "--status", "in_progress"});
  ok(bob_, {"task", "dep", "add", "default-2", "default-1"});

  // A value for each update flag that would change the task.
  const std::map<std::string, std::string> values{
      {"status", "open"}, {"title", "Taken"},    {"description", "mine now"},
      {"notes", "gone"},  {"type", "bug"},       {"priority", "P0"},
      {"labels", "y"},    {"assignee", "alice"},
  };
  std::vector<std::vector<std::string>> attempts;
  for (const auto& flag : flagsOf({"task", "update"})) {
    auto v = values.find(flag);
    ASSERT_NE(v, values.end()) << "no value to try for task update --" << flag;
    attempts.push_back({"task", "update", "default-2", "--" + flag, v->second});
  }
  ASSERT_EQ(attempts.size(), values.size());
  for (const char* status : {"in_progress", "closed"}) {
    attempts.push_back({"task", "update", "default-2", "--status", status});
  }
  attempts.push_back({"task", "update", "default-2", "--assignee", "bob", "--notes", "same"});
  attempts.push_back({"task", "close", "default-2"});
  attempts.push_back({"task", "close", "default-2", "--reason", "done by alice"});
  attempts.push_back({"task", "reopen", "default-2"});
  attempts.push_back({"task", "delete", "default-2"});
  attempts.push_back({"task", "dep", "add", "default-2", "default-3"});
  attempts.push_back({"task", "dep", "remove", "default-2", "default-1"});

  json before = okJSON(bob_, {"task", "show", "default-2"});
  for (const auto& args : attempts) {
    SCOPED_TRACE(base::Join(args, " "));
    auto r = alice(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE((r.out + r.err).find("held by bob"), std::string::npos) << r.out << r.err;
  }
  EXPECT_EQ(okJSON(bob_, {"task", "show", "default-2"}), before) << "nothing changed";
  // Comments are not changes of the task: anyone may still add one.
  ok(alice_, {"task", "comment", "add", "default-2", "a note for bob"});

  json own = okJSON(bob_, {"task", "update", "default-2", "--title", "Held by bob"});
  EXPECT_EQ(own["title"], "Held by bob");
  ok(bob_, {"task", "update", "default-2", "--status", "open"});
  json freed = okJSON(alice_, {"task", "update", "default-2", "--title", "Free again"});
  EXPECT_EQ(freed["title"], "Free again");
  ok(alice_, {"task", "close", "default-2"});
  ok(alice_, {"task", "delete", "default-2"});

  // Closing the last child of a parent bob holds leaves the parent to bob.
  ok(alice_, {"task", "create", "--title", "Parent"});                          // default-4
  ok(alice_, {"task", "create", "--title", "Child", "--parent", "default-4"});  // default-5
  ok(bob_, {"task", "update", "default-4", "--status", "in_progress"});
  EXPECT_EQ(ok(alice_, {"task", "close", "default-5"}), "\u2713 Closed default-5: Child\n");
  EXPECT_EQ(okJSON(bob_, {"task", "show", "default-4"})["status"], "in_progress");
}

// Eight role additions and eight instruction texts at once from two members: every command
// that says it added or activated something left it in the active version, and a command that
// lost the race says so instead.
TEST_F(CoordGuardE2ETest, ConcurrentRoleAndInstructionChangesAreNeverLost) {
  constexpr int kRuns = 8;
  auto concurrently = [&](auto args_of) {
    std::vector<e2e::VrelRun> runs(kRuns);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i) {
      threads.emplace_back([&, i] { runs[i] = run(i % 2 ? bob_ : alice_, args_of(i)); });
    }
    threads.clear();
    return runs;
  };

  // Formatted, not `"T" + std::to_string(...)`: GCC 12 at -O3 warns falsely (-Wrestrict) on that
  // (here and below).
  auto roles = concurrently([](int i) -> std::vector<std::string> {
    return {"roles",
            "add",
            "role" + std::to_string(i),
            "--title",
            fmt::format("T{}", i),
            "--playbook",
            fmt::format("P{}", i)};
  });
  json active = okJSON(alice_, {"roles", "show", "--all-roles"})["team_roles"];
  int added = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("role" + std::to_string(i));
    const std::string name = "role" + std::to_string(i);
    if (roles[i].code == 0) {
      ++added;
      EXPECT_NE(roles[i].out.find("Added role"), std::string::npos) << roles[i].out;
      ASSERT_TRUE(active["roles"].contains(name)) << active.dump();
      EXPECT_EQ(active["roles"][name]["playbook_md"], fmt::format("P{}", i));
    } else {
      EXPECT_EQ(roles[i].out.find("Added"), std::string::npos) << roles[i].out;
      EXPECT_NE(roles[i].err.find("409"), std::string::npos) << roles[i].err;
    }
  }
  EXPECT_GE(added, 1);

  auto texts = concurrently([](int i) -> std::vector<std::string> {
    return {"instructions", "set", "--body", "text " + std::to_string(i), "--json"};
  });
  json shown = okJSON(bob_, {"instructions", "show"})["team_instructions"];
  int64_t highest = 0;
  std::string highest_id, highest_text;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("text " + std::to_string(i));
    if (texts[i].code != 0) {
      EXPECT_EQ(texts[i].out, "");
      EXPECT_NE(texts[i].err.find("409"), std::string::npos) << texts[i].err;
      continue;
    }
    json out = json::parse(texts[i].out);
    EXPECT_EQ(out["activated"], true);
    // Each activation was made on the one before it, so the last is the newest version.
    if (out["version"].get<int64_t>() > highest) {
      highest = out["version"].get<int64_t>();
      highest_id = out["team_instructions_id"];
      highest_text = "text " + std::to_string(i);
    }
  }
  ASSERT_GT(highest, 0) << "no instructions set succeeded";
  EXPECT_EQ(shown["team_instructions_id"], highest_id) << shown.dump();
  EXPECT_EQ(shown["document"]["body_md"], highest_text) << shown.dump();

  // A version made on a base that is no longer active is refused when activated; one that was
  // active before may come back.
  auto bob = clientOf(bob_);
  telvo::CreateTeamInstructionsRequest stale;
  stale.document = {"made on an old base", "markdown"};
  auto made = bob.CreateTeamInstructions(ctx_, stale);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  ok(alice_, {"instructions", "set", "--body", "newer"});
  auto refused = bob.ActivateTeamInstructions(ctx_, made->team_instructions_id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(vrelid::HTTPStatusCode(refused.error()), 409) << refused.error().Message();
  EXPECT_EQ(okJSON(bob_, {"instructions", "show"})["team_instructions"]["document"]["body_md"],
            "newer");
  ok(bob_, {"instructions", "activate", highest_id});
  EXPECT_EQ(okJSON(bob_, {"instructions", "show"})["team_instructions"]["document"]["body_md"],
            highest_text);
}

// A signed request naming another member as the author is refused; the signer's own alias, in
// any letter case, or none, records the signer.
TEST_F(CoordGuardE2ETest, TheAuthorIsTheSigner) {
  auto bob = clientOf(bob_);
  struct Case {
    const char* path;
    ojson body;
    const char* history;
    const char* list_key;
  } cases[] = {
      {"/v1/instructions",
       {{"document", {{"body_md", "from bob"}, {"format", "markdown"}}}},
       "instructions",
       "team_instructions_versions"},
      {"/v1/roles", {{"bundle", {{"roles", ojson::object()}}}}, "roles", "team_roles_versions"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (const char* alias : {"alice", "ALICE", "carol"}) {
      ojson body = c.body;
      body["created_by_alias"] = alias;
      json out;
      auto r = bob->Post(ctx_, c.path, &body, &out);
      ASSERT_FALSE(r.has_value()) << alias;
      EXPECT_EQ(vrelid::HTTPStatusCode(r.error()), 403) << r.error().Message();
    }
    for (const char* alias : {"bob", "Bob", ""}) {
      ojson body = c.body;
      if (*alias != '\0') body["created_by_alias"] = alias;
      json out;
      auto r = bob->Post(ctx_, c.path, &body, &out);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    }
    json history = okJSON(alice_, {c.history, "history"});
    std::set<std::string> authors;
    ASSERT_TRUE(history.contains(c.list_key)) << history.dump();
    for (const auto& v : history[c.list_key]) {
      if (v.contains("created_by_alias") && v["created_by_alias"].is_string()) {
        authors.insert(v["created_by_alias"].get<std::string>());
      }
    }
    EXPECT_EQ(authors, std::set<std::string>{"bob"}) << history.dump();
  }
}

// Each stored text field has a bound the stack enforces with 413 and a text naming the field;
// a value right at its bound is kept. Whatever one member tried, every member's listings still
// read.
TEST_F(CoordGuardE2ETest, OversizedFieldsAreRefusedAndEveryListingStillWorks) {
  ok(alice_, {"task", "create", "--title", "Plain"});  // default-1
  json at_bound = okJSON(alice_, {"task", "create", "--title", std::string(1024, 't')});
  EXPECT_EQ(at_bound["title"].get<std::string>().size(), 1024u);
  const std::string big_text(64 * 1024 + 1, 'd');
  const std::string doc_file = writeFile("big.md", std::string(256 * 1024 + 1, 'i'));
  struct Case {
    std::vector<std::string> args;
    std::string field;
  } cases[] = {
      {{"task", "create", "--title", std::string(1025, 't')}, "title"},
      {{"task", "create", "--title", "x", "--description", big_text}, "description"},
      {{"task", "create", "--title", "x", "--notes", big_text}, "notes"},
      {{"task", "create", "--title", "x", "--labels", std::string(129, 'l')}, "label"},
      {{"task", "create", "--title", "x", "--type", std::string(129, 'k')}, "task_type"},
      {{"task", "update", "default-1", "--title", std::string(1025, 't')}, "title"},
      {{"task", "update", "default-1", "--description", big_text}, "description"},
      {{"task", "update", "default-1", "--notes", big_text}, "notes"},
      {{"task", "close", "default-1", "--reason", big_text}, "notes"},
      {{"task", "comment", "add", "default-1", std::string(8 * 1024 + 1, 'c')}, "comment body"},
      {{"lock", "acquire", "--resource-key", std::string(1025, 'k')}, "resource_key"},
      {{"roles", "add", "big", "--playbook-file", doc_file}, "roles bundle"},
      {{"instructions", "set", "--body-file", doc_file}, "instructions body_md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + ": " + c.args[0] + " " + c.args[1]);
    auto r = alice(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE((r.out + r.err).find("413"), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.field + " is too long"), std::string::npos) << r.out << r.err;
  }
  // A role name past its bound, which the command line would not send.
  auto alice_client = clientOf(alice_);
  ojson bundle{{"bundle", {{"roles", {{std::string(129, 'r'), {{"title", "t"}}}}}}}};
  json out;
  auto long_name = alice_client->Post(ctx_, "/v1/roles", &bundle, &out);
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(vrelid::HTTPStatusCode(long_name.error()), 413) << long_name.error().Message();

  for (const std::string& who : {alice_, bob_}) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"task", "list"},
                                               {"task", "stats"},
                                               {"work", "ready"},
                                               {"work", "blocked"},
                                               {"lock", "list"},
                                               {"workspace", "status"},
                                               {"roles", "show", "--all-roles"},
                                               {"instructions", "show"}}) {
      SCOPED_TRACE(who + ": " + base::Join(args, " "));
      auto r = run(who, args);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
  }
}

// A team holding more tasks than one page carries: the listings read every page, the newest
// task included, and say nothing was cut.
TEST_F(CoordGuardE2ETest, LongTaskListingsReadEveryPage) {
  auto alice_client = clientOf(alice_);
  constexpr int kTasks = 1005;
  for (int i = 0; i < kTasks; ++i) {
    telvo::TaskCreateRequest req;
    req.title = "task " + std::to_string(i);
    req.priority = 2;
    auto t = alice_client.TaskCreate(ctx_, req);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"task", "list"}, {"work", "ready"}, {"task", "stats"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    auto r = bob(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  auto listed = bob({"task", "list"});
  EXPECT_EQ(std::ranges::count(listed.out, '\n'), kTasks);
  EXPECT_NE(listed.out.find("task 1004"), std::string::npos);
  json page = okJSON(bob_, {"task", "list"});
  EXPECT_EQ(page["tasks"].size(), static_cast<size_t>(kTasks));
  EXPECT_FALSE(page.contains("has_more") && page["has_more"] == true);
}

// Deleting another member's workspace hides its record; the output says that the identity is
// not deleted, and the member goes on working.
TEST_F(CoordGuardE2ETest, DeletingAnotherMembersWorkspaceSaysWhatItDid) {
  std::string text = ok(alice_, {"workspace", "delete", "bob"});
  EXPECT_NE(text.find("\nDeleted local identity: false\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Only the workspace record was removed: bob keeps its team membership"),
            std::string::npos)
      << text;
  EXPECT_EQ(okJSON(bob_, {"task", "create", "--title", "still here"})["created_by_alias"], "bob");
  ok(bob_, {"lock", "acquire", "--resource-key", "k"});
}

}  // namespace
}  // namespace vrel_coord_guard_e2e
