// `vrel task` end to end: create, list, show, update, close, reopen, delete and stats, the
// dependency and comment subgroups, and the refusals, with two agents of one team on vrel-stack.
#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/e2e/session.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace vrel_task_e2e {
namespace {

using json = nlohmann::json;

// The tests drive the command as two members of one team: `ok` and `okJSON` are used where a
// command must succeed, `alice` and `bob` where its exit code and error text are examined. Each
// test counts on an empty task list of its own, so references start again at default-1 and follow
// creation order. Adding a create in the middle of a test shifts every later reference.
class VrelTaskE2ETest : public e2e::TwoAgentSession {
 protected:
  // The calendar date the stack stamps now, as the text layouts print it.
  std::string today(const json& task) {
    // The first ten characters of the timestamp are its year, month and day. Taking them from a
    // reply and not from the local clock keeps the expected text independent of the time zone the
    // test runs in.
    return task["created_at"].get<std::string>().substr(0, 10);
  }
};

TEST_F(VrelTaskE2ETest, CreateListAndShow) {
  // The label value has a blank entry and a trailing comma on purpose: it is split at commas,
  // trimmed, and empty entries are dropped, so "a, ,b," leaves a and b, as the JSON reads further
  // down confirm.
  EXPECT_EQ(ok(alice_, {"task", "create", "--title", "First", "--priority", "P1", "--labels",
                        "a, ,b,", "--description", "Line one\nLine two", "--notes", "Mind it"}),
            "\u2713 Created default-1: First\n");
  // No priority is given here, which is what brings out the default of 2 below. The assignee and
  // type set here are what the combined filter later selects on.
  json second = okJSON(alice_, {"task", "create", "--title", "Second", "--type", "bug", "--labels",
                                ",", "--assignee", "bob", "--parent", "default-1"});
  EXPECT_EQ(second["task_ref"], "default-2");
  EXPECT_EQ(second["priority"], 2) << "the default priority";
  EXPECT_EQ(second["task_type"], "bug");
  EXPECT_EQ(second["assignee_alias"], "bob");
  EXPECT_FALSE(second.contains("labels")) << "no label left, none sent";
  // "Pp4" is read as 4: one capital P and then one small p may precede the digit. "PP2" is refused
  // in the next test, so this is not a general stripping of repeated letters.
  json third = okJSON(bob_, {"task", "create", "--title", "Third", "--priority", "Pp4"});
  EXPECT_EQ(third["priority"], 4);
  EXPECT_EQ(third["created_by_alias"], "bob");

  // All three tasks are open, so the circles do not tell states apart here: they are filled for P1
  // and P2 and hollow for P4.
  EXPECT_EQ(ok(bob_, {"task", "list"}),
            "\u25cf default-1 [\u25cf P1] [task] - First\n"
            "\u25cf default-2 [\u25cf P2] [bug] - Second\n"
            "\u25cb default-3 [\u25cb P4] [task] - Third\n");
  // Filter values get the same tolerance as those of create: the space before b is trimmed, the
  // labels may come in another order than stored, and a small p works. Only default-1 meets both
  // conditions.
  json filtered = okJSON(bob_, {"task", "list", "--labels", " b,a", "--priority", "p1"});
  ASSERT_EQ(filtered["tasks"].size(), 1u);
  EXPECT_EQ(filtered["tasks"][0]["labels"], json({"a", "b"}));
  EXPECT_EQ(okJSON(bob_, {"task", "list", "--assignee", "bob", "--type", "bug"})["tasks"].size(),
            1u);
  EXPECT_EQ(ok(bob_, {"task", "list", "--status", "closed"}), "No tasks found.\n");

  // "blocked" reads the derived list and ignores the other filters; any other spelling is an
  // ordinary status filter.
  ok(alice_, {"task", "dep", "add", "default-3", "default-1"});
  // default-3 has type task, so it could not appear here if the bug filter were applied.
  json blocked = okJSON(alice_, {"task", "list", "--status", "blocked", "--type", "bug"});
  ASSERT_EQ(blocked["tasks"].size(), 1u);
  EXPECT_EQ(blocked["tasks"][0]["task_ref"], "default-3");
  // The status in this list is derived too: the same default-3 is printed as open in the BLOCKS
  // section of default-1 below.
  EXPECT_EQ(blocked["tasks"][0]["status"], "blocked");
  EXPECT_EQ(ok(alice_, {"task", "list", "--status", "Blocked"}), "No tasks found.\n");

  ok(bob_, {"task", "comment", "add", "default-1", "Looks right"});
  std::string day = today(second);
  // The link was added from default-3, yet it shows here from the other side, as something
  // default-1 blocks. The whole text is compared, so a new section or a changed order of sections
  // breaks this. Labels are absent from the layout; only the JSON form below carries them.
  EXPECT_EQ(ok(alice_, {"task", "show", "default-1"}),
            "\u25cf default-1 \u00b7 First   [\u25cf P1 \u00b7 OPEN]\n"
            "Type: task\n"
            "Created: " +
                day + " \u00b7 Updated: " + day +
                "\n"
                "\nDESCRIPTION\nLine one\nLine two\n"
                "\nNOTES\nMind it\n"
                "\nBLOCKS\n  \u2190 \u25cb default-3: Third [open]\n"
                "\nCOMMENTS\n[" +
                day + "] bob:\n  Looks right\n");
  json shown = okJSON(alice_, {"task", "show", "default-1"});
  ASSERT_EQ(shown["comments"].size(), 1u);
  EXPECT_EQ(shown["comments"][0]["body"], "Looks right");
  EXPECT_EQ(shown["labels"], json({"a", "b"}));
  // Only the tail from the COMMENTS heading is compared, which also proves that it is the last
  // section. Without that heading, find gives npos and substr throws, which fails the test.
  std::string plain = ok(alice_, {"task", "show", "default-2"});
  EXPECT_EQ(plain.substr(plain.find("\nCOMMENTS\n")), "\nCOMMENTS\nNo comments.\n") << plain;

  // A refusal by the server is passed on with its status and raw body behind a prefix naming the
  // step. The missing title further down is reported in the command's own words, with no HTTP
  // part.
  auto missing = alice({"task", "show", "nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "getting task nope: telvo: http 404: {\"detail\":\"task not found: nope\"}\n");
  auto untitled = alice({"task", "create", "--description", "x"});
  EXPECT_EQ(untitled.code, 1);
  EXPECT_EQ(untitled.err, "--title is required\n");
}

TEST_F(VrelTaskE2ETest, RefusalsOfBadInput) {
  std::string unbound = dir("unbound");
  // This starts with the closing quote, so a row supplies the text up to and including the bad
  // value: "P5" is joined to give `invalid priority "P5" — use a number 0-4 ...`.
  const std::string bad_priority =
      "\" \u2014 use a number 0-4 (e.g., --priority 2 or --priority P2)\n";
  // cwd is part of a case because it matters where a command runs: a row using the unbound
  // directory shows that its refusal needs no identity, since otherwise a different error would
  // come first.
  struct Case {
    std::string name;
    std::string cwd;
    std::vector<std::string> args;
    std::string err;
  };
  // Some rows rest on a detail. "-1" is taken as the value of --priority and not as another flag.
  // A blocked status refuses the whole update, although the title beside it is valid. An empty
  // title counts as no field at all. Unquoted comment words are refused as extra arguments and not
  // joined.
  std::vector<Case> cases = {
      {"create P5",
       alice_,
       {"task", "create", "--title", "x", "--priority", "P5"},
       "invalid priority \"P5" + bad_priority},
      {"create PP2",
       alice_,
       {"task", "create", "--title", "x", "--priority", "PP2"},
       "invalid priority \"PP2" + bad_priority},
      {"list -1",
       alice_,
       {"task", "list", "--priority", "-1"},
       "invalid priority \"-1" + bad_priority},
      {"update word",
       unbound,
       {"task", "update", "t-1", "--priority", "high"},
       "invalid priority \"high" + bad_priority},
      // Both update refusals come before the workspace is looked at.
      {"update blocked",
       unbound,
       {"task", "update", "t-1", "--status", "blocked", "--title", "y"},
       "invalid status: blocked is derived from task dependencies; use `vrel work blocked` or "
       "`vrel task list --status blocked`\n"},
      {"update nothing",
       unbound,
       {"task", "update", "t-1", "--title", ""},
       "no fields to update \u2014 use --status, --title, --description, --notes, --type, "
       "--priority, --labels, or --assignee\n"},
      {"show two refs", alice_, {"task", "show", "a", "b"}, "accepts 1 arg(s), received 2\n"},
      {"comment three args",
       alice_,
       {"task", "comment", "add", "t-1", "two", "words"},
       "accepts 2 arg(s), received 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.cwd, c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    // Errors go to stderr alone, so a script reading stdout never gets part of a result from these
    // refusals.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(ok(alice_, {"task", "list"}), "No tasks found.\n") << "nothing was created";
}

TEST_F(VrelTaskE2ETest, UpdatesAndTasksHeldByAnotherAgent) {
  ok(alice_, {"task", "create", "--title", "Parent"});                          // default-1
  ok(alice_, {"task", "create", "--title", "Child", "--parent", "default-1"});  // default-2
  ok(alice_, {"task", "create", "--title", "Shared", "--labels", "x,y"});       // default-3

  // Moving a task to in_progress also claims it for the caller; the refusals below name bob as
  // holder though nobody set an assignee.
  EXPECT_EQ(ok(bob_, {"task", "update", "default-3", "--status", "in_progress"}),
            "\u2713 Updated default-3: Shared\n");
  // The holder is checked whatever the change: alice is refused both when repeating the status the
  // task already has and when assigning it to herself.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"task", "update", "default-3", "--status", "in_progress"},
           {"task", "update", "default-3", "--assignee", "alice"}}) {
    auto held = alice(args);
    EXPECT_EQ(held.code, 1);
    EXPECT_EQ(held.err, "task default-3 is held by another agent: task default-3 is held by bob\n");
    EXPECT_EQ(held.out, "");
  }

  // A --labels value without a label counts as a field, and the request changes nothing.
  json same = okJSON(bob_, {"task", "update", "default-3", "--labels", " , "});
  EXPECT_EQ(same["labels"], json({"x", "y"}));
  // New labels replace the old ones and are not merged, so x and y are gone. P0 must arrive as a
  // real 0 and not be mistaken for an absent priority.
  json changed = okJSON(bob_, {"task", "update", "default-3", "--title", "Shared work",
                               "--priority", "P0", "--labels", "z", "--notes", "n"});
  EXPECT_EQ(changed["title"], "Shared work");
  EXPECT_EQ(changed["priority"], 0);
  EXPECT_EQ(changed["labels"], json({"z"}));
  EXPECT_EQ(changed["notes"], "n");

  // default-2 is the only child of default-1, so closing it closes the parent as well, and the
  // reply lists that task after the updated one. Setting the status through update is enough to
  // trigger this.
  EXPECT_EQ(ok(alice_, {"task", "update", "default-2", "--status", "closed"}),
            "\u2713 Updated default-2: Child\n\nAuto-closed 1 descendant(s):\n"
            "  \u2713 default-1: Parent\n");

  auto missing = alice({"task", "update", "nope", "--title", "x"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "updating task nope: telvo: http 404: {\"detail\":\"task not found: nope\"}\n");
  auto reopen_missing = alice({"task", "reopen", "nope"});
  EXPECT_EQ(reopen_missing.err,
            "reopening task nope: telvo: http 404: {\"detail\":\"task not found: nope\"}\n");
}

TEST_F(VrelTaskE2ETest, CloseReopenDeleteAndStats) {
  ok(alice_, {"task", "create", "--title", "A"});  // default-1
  ok(alice_, {"task", "create", "--title", "B"});  // default-2
  ok(alice_, {"task", "create", "--title", "C"});  // default-3
  ok(alice_, {"task", "create", "--title", "D"});  // default-4
  // These three steps put one task in each state: A stays open, B is in progress, C is closed and
  // D is blocked. The four counts add up to the total only if D is not counted under open as well.
  ok(alice_, {"task", "dep", "add", "default-4", "default-1"});
  ok(bob_, {"task", "update", "default-2", "--status", "in_progress"});
  ok(alice_, {"task", "close", "default-3"});
  // D is stored as open but blocked by A: it counts once, as blocked.
  EXPECT_EQ(ok(alice_, {"task", "stats"}),
            "Total: 4\n  Open: 1\n  In progress: 1\n  Blocked: 1\n  Closed: 1\n");
  EXPECT_EQ(okJSON(bob_, {"task", "stats"}),
            json({{"total", 4}, {"open", 1}, {"in_progress", 1}, {"blocked", 1}, {"closed", 1}}));

  // Every reference is tried; the failure is listed after the closed ones.
  const std::string not_found = "telvo: http 404: {\"detail\":\"task not found: nope\"}";
  // The unknown reference stands in the middle to show that it does not stop the run: default-4
  // after it is still closed. One failure is enough for exit code 1.
  auto closed = alice({"task", "close", "default-1", "nope", "default-4", "--reason", "done"});
  EXPECT_EQ(closed.code, 1);
  EXPECT_EQ(closed.out,
            "\u2713 Closed default-1: A\n\u2713 Closed default-4: D\n"
            "\u2717 Failed to close nope: " +
                not_found + "\n");
  EXPECT_EQ(closed.err, "failed to close 1 of 3 tasks\n");
  // The reason given to close ends up in the task's notes.
  EXPECT_EQ(okJSON(alice_, {"task", "show", "default-4"})["notes"], "done");
  // Both known tasks are already closed by now, and closing them again counts as success: two
  // closed, one failure.
  auto again = alice({"task", "close", "default-1", "nope", "default-4", "--json"});
  EXPECT_EQ(again.code, 1);
  json doc = json::parse(again.out);
  EXPECT_EQ(doc["closed"].size(), 2u);
  // json::array keeps the outer level a list; the two pairs inside become a single object.
  EXPECT_EQ(doc["failures"], json::array({{{"ref", "nope"}, {"error", not_found}}}));
  auto lone = alice({"task", "close", "nope", "--json"});
  EXPECT_EQ(lone.code, 1);
  // With nothing closed the key is still present and holds an empty list, not null.
  EXPECT_EQ(json::parse(lone.out)["closed"], json::array());

  EXPECT_EQ(ok(alice_, {"task", "reopen", "default-1"}), "\u2713 Reopened default-1: A\n");
  EXPECT_EQ(okJSON(alice_, {"task", "reopen", "default-4"})["status"], "open");

  EXPECT_EQ(ok(alice_, {"task", "delete", "default-3"}), "\u2713 Deleted default-3\n");
  EXPECT_EQ(ok(alice_, {"task", "delete", "default-4", "--json"}),
            "{\n  \"deleted\": \"default-4\"\n}\n");
  // Deleting is not repeatable: a second attempt is an error, and its prefix does not name the
  // reference.
  auto gone = alice({"task", "delete", "default-4"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err,
            "deleting task: telvo: http 404: {\"detail\":\"task not found: default-4\"}\n");
}

// Deleting a task takes it out of the dependencies of the tasks that depend on it: when one of
// those is claimed by another member, only that holder may make the change.
TEST_F(VrelTaskE2ETest, DeletingATaskAClaimedTaskDependsOn) {
  ok(alice_, {"task", "create", "--title", "A"});  // default-1
  ok(alice_, {"task", "create", "--title", "B"});  // default-2
  ok(alice_, {"task", "create", "--title", "C"});  // default-3
  ok(alice_, {"task", "dep", "add", "default-2", "default-1"});
  ok(alice_, {"task", "dep", "add", "default-3", "default-1"});
  // default-2 is now claimed and default-3 is not, so deleting default-1 touches one dependent of
  // each kind.
  ok(bob_, {"task", "update", "default-2", "--status", "in_progress"});

  auto refused = alice({"task", "delete", "default-1"});
  EXPECT_EQ(refused.code, 1);
  // rfind with start 0 returns 0 only if the text begins with the prefix. The detail is searched
  // for separately, so the rest of the response body may vary.
  EXPECT_EQ(refused.err.rfind("deleting task: telvo: http 409: ", 0), 0u) << refused.err;
  EXPECT_NE(refused.err.find("\"detail\":\"task default-2 is held by bob\""), std::string::npos)
      << refused.err;
  // The refusal must leave everything as it was: the link of default-2 is intact and default-1
  // still exists.
  json kept = okJSON(bob_, {"task", "dep", "list", "default-2"});
  ASSERT_EQ(kept["blocked_by"].size(), 1u) << kept.dump();
  EXPECT_EQ(okJSON(alice_, {"task", "show", "default-1"})["title"], "A");

  // The holder may: its claimed task and the unclaimed one lose the link.
  EXPECT_EQ(ok(bob_, {"task", "delete", "default-1"}), "\u2713 Deleted default-1\n");
  for (const char* ref : {"default-2", "default-3"}) {
    // Once its last link is gone, the side is reported as null and not as an empty list.
    EXPECT_TRUE(okJSON(bob_, {"task", "dep", "list", ref})["blocked_by"].is_null()) << ref;
  }
}

TEST_F(VrelTaskE2ETest, DependenciesAndComments) {
  ok(alice_, {"task", "create", "--title", "A"});  // default-1
  ok(alice_, {"task", "create", "--title", "B"});  // default-2
  ok(alice_, {"task", "create", "--title", "C"});  // default-3

  EXPECT_EQ(ok(alice_, {"task", "dep", "list", "default-1"}), "No dependencies.\n");
  EXPECT_EQ(okJSON(alice_, {"task", "dep", "list", "default-1"}),
            json({{"blocked_by", nullptr}, {"blocks", nullptr}}));

  // The first reference is the one that waits, the second the one it waits for. After the three
  // adds the links are 2 on 1, 3 on 1 and 3 on 2.
  EXPECT_EQ(ok(alice_, {"task", "dep", "add", "default-2", "default-1"}),
            "\u2713 default-2 now depends on default-1\n");
  EXPECT_EQ(ok(bob_, {"task", "dep", "add", "default-3", "default-1", "--json"}),
            "{\n  \"depends_on\": \"default-1\",\n  \"ref\": \"default-3\"\n}\n");
  EXPECT_EQ(ok(bob_, {"task", "dep", "add", "default-3", "default-2"}),
            "\u2713 default-3 now depends on default-2\n");
  EXPECT_EQ(ok(bob_, {"task", "dep", "list", "default-1"}),
            "Blocks:\n  \u2190 default-2: B [open]\n  \u2190 default-3: C [open]\n");
  EXPECT_EQ(ok(bob_, {"task", "dep", "list", "default-2"}),
            "Blocked by:\n  \u2192 default-1: A [open]\nBlocks:\n  \u2190 default-3: C [open]\n");
  json deps = okJSON(bob_, {"task", "dep", "list", "default-3"});
  EXPECT_EQ(deps["blocked_by"].size(), 2u);
  EXPECT_TRUE(deps["blocks"].is_null());

  // default-3 already depends on default-1, directly and through default-2, so the reverse link
  // would close a loop.
  auto cycle = alice({"task", "dep", "add", "default-1", "default-3"});
  EXPECT_EQ(cycle.code, 1);
  EXPECT_EQ(cycle.err,
            "adding dependency: telvo: http 409: {\"detail\":\"dependency would create a "
            "cycle\"}\n");
  EXPECT_EQ(ok(alice_, {"task", "dep", "remove", "default-3", "default-2"}),
            "\u2713 Removed dependency: default-3 no longer depends on default-2\n");
  EXPECT_EQ(ok(alice_, {"task", "dep", "remove", "default-3", "default-1", "--json"}),
            "{\n  \"ref\": \"default-3\",\n  \"removed\": \"default-1\"\n}\n");
  // The link was removed just above; removing it again is an error and not a silent success.
  auto unlinked = alice({"task", "dep", "remove", "default-3", "default-1"});
  EXPECT_EQ(unlinked.code, 1);
  EXPECT_EQ(unlinked.err.rfind("removing dependency: telvo: http 404", 0), 0u) << unlinked.err;
  // The prefix is the one `task show` gives for an unknown reference, not one of its own.
  auto missing = alice({"task", "dep", "list", "nope"});
  EXPECT_EQ(missing.err,
            "getting task nope: telvo: http 404: {\"detail\":\"task not found: nope\"}\n");

  EXPECT_EQ(ok(alice_, {"task", "comment", "list", "default-1"}), "No comments.\n");
  // An empty comment list is an empty array here, unlike the null of an empty dependency side.
  EXPECT_EQ(okJSON(alice_, {"task", "comment", "list", "default-1"}),
            json({{"comments", json::array()}}));
  EXPECT_EQ(ok(alice_, {"task", "comment", "add", "default-1", "Two words"}),
            "\u2713 Added comment to default-1\n");
  json added = okJSON(bob_, {"task", "comment", "add", "default-1", "Agreed"});
  EXPECT_EQ(added["author_alias"], "bob");
  EXPECT_EQ(added["body"], "Agreed");
  EXPECT_TRUE(added["parent_id"].is_null());
  // The date of the second comment stands for both. Comments are expected oldest first, each under
  // its author's alias.
  std::string day = added["created_at"].get<std::string>().substr(0, 10);
  EXPECT_EQ(ok(bob_, {"task", "comment", "list", "default-1"}),
            "[" + day + "] alice:\n  Two words\n[" + day + "] bob:\n  Agreed\n");
  auto lost = bob({"task", "comment", "add", "nope", "x"});
  EXPECT_EQ(lost.err,
            "adding comment to nope: telvo: http 404: {\"detail\":\"task not found: nope\"}\n");
  auto lost_list = bob({"task", "comment", "list", "nope"});
  EXPECT_EQ(lost_list.err,
            "listing comments for nope: telvo: http 404: {\"detail\":\"task not found: nope\"}\n");
}

}  // namespace
}  // namespace vrel_task_e2e
