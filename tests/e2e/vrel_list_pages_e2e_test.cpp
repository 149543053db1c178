// Every listing of the local stack answers bounded pages whose cursors reach every row once, the
// newest included; the commands read every page; never-activated versions are bounded.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "clientsetup/client.h"
#include "telvo/client.h"
#include "tests/e2e/two_clients.h"
#include "vrelid/http/http_errors.h"

namespace vrel_list_pages_e2e {
namespace {

using json = nlohmann::json;

class ListPagesTest : public e2e::TwoClientSession {
 protected:
  std::string createTask(const std::string& title) {
    telvo::TaskCreateRequest req;
    req.title = title;
    auto t = alice_->TaskCreate(ctx_, req);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Message());
    return t ? t->task_ref : "";
  }

  void setStatus(telvo::Client& c, const std::string& ref, const std::string& status) {
    telvo::TaskUpdateRequest req;
    req.status = status;
    auto r = c.TaskUpdate(ctx_, ref, req);
    ASSERT_TRUE(r.has_value()) << ref << ": " << r.error().Message();
  }

  std::string workspaceOf(const std::string& alias) {
    auto list = alice_->WorkspaceList(ctx_, "", alias, false, 1);
    EXPECT_TRUE(list && list->workspaces.size() == 1) << alias;
    return list && list->workspaces.size() == 1 ? list->workspaces[0].workspace_id : "";
  }

  base::Result<telvo::CreateTeamInstructionsResponse> draft(const std::string& body,
                                                            telvo::Client* by = nullptr) {
    telvo::CreateTeamInstructionsRequest req;
    req.document = {body, "markdown"};
    return (by != nullptr ? by : alice_.get())->CreateTeamInstructions(ctx_, req);
  }

  // Walks the listing at `path` page by page (`limit` entries each) and returns the `id` of
  // every entry in the order listed. Each page holds at most `limit` entries (a page before the
  // last at least one), says has_more exactly when it names a cursor, and no entry comes twice.
  std::vector<std::string> walk(const std::string& path, const std::string& key,
                                const std::string& id, int limit) {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    std::string cursor;
    for (int pages = 0;; ++pages) {
      if (pages > 50) {
        ADD_FAILURE() << path << ": no end after 50 pages";
        break;
      }
      std::string url = path + (path.find('?') == std::string::npos ? "?" : "&") +
                        "limit=" + std::to_string(limit);
      if (!cursor.empty()) url += "&cursor=" + cursor;
      json page;
      auto r = (*alice_)->Get(ctx_, url, &page);
      if (!r) {
        ADD_FAILURE() << url << ": " << r.error().Message();
        break;
      }
      const json& items = page[key];
      EXPECT_LE(items.size(), static_cast<size_t>(limit)) << url;
      for (const auto& item : items) {
        std::string value = item[id].is_string() ? item[id].get<std::string>() : item[id].dump();
        EXPECT_TRUE(seen.insert(value).second) << url << " lists " << value << " again";
        ids.push_back(value);
      }
      bool more = page.value("has_more", false);
      EXPECT_EQ(more, page.contains("next_cursor")) << url;
      if (!more) break;
      cursor = page["next_cursor"].get<std::string>();
    }
    return ids;
  }
};

TEST_F(ListPagesTest, EveryListingPagesToEveryRowOnce) {
  std::vector<std::string> t;  // t[0] .. t[6], in task order
  for (int i = 0; i < 7; ++i) t.push_back(createTask("task " + std::to_string(i)));
  for (int i : {1, 2, 4}) ASSERT_NO_FATAL_FAILURE(setStatus(*bob_, t[i], "in_progress"));
  ASSERT_NO_FATAL_FAILURE(setStatus(*alice_, t[5], "blocked"));
  ASSERT_TRUE(alice_->TaskAddDep(ctx_, t[6], {t[0]}).has_value());
  std::vector<std::string> comments;
  for (int i = 0; i < 5; ++i) {
    auto c = bob_->TaskCommentCreate(ctx_, t[0], {"comment " + std::to_string(i), ""});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    comments.push_back(c->comment_id);
  }
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(draft("draft " + std::to_string(i)).has_value());
  for (int i = 0; i < 4; ++i) {
    telvo::CreateTeamRolesRequest req;
    req.bundle.roles["r" + std::to_string(i)] = {"title", "playbook"};
    ASSERT_TRUE(alice_->CreateTeamRoles(ctx_, req).has_value());
  }
  ASSERT_FALSE(bind("carol").empty());
  const std::string bob_ws = workspaceOf("bob");
  ASSERT_FALSE(bob_ws.empty());

  using V = std::vector<std::string>;
  struct Case {
    std::string path, key, id;
    V want;
  };
  const std::vector<Case> cases = {
      {"/v1/tasks", "tasks", "task_ref", t},
      {"/v1/tasks?status=open", "tasks", "task_ref", {t[0], t[3], t[6]}},
      {"/v1/tasks/ready", "tasks", "task_ref", {t[0], t[1], t[2], t[3], t[4]}},
      {"/v1/tasks/blocked", "tasks", "task_ref", {t[5], t[6]}},
      {"/v1/tasks/active", "tasks", "task_ref", {t[1], t[2], t[4]}},
      {"/v1/tasks/" + t[0] + "/comments", "comments", "comment_id", comments},
      {"/v1/instructions/history",
       "team_instructions_versions",
       "version",
       {"5", "4", "3", "2", "1"}},
      {"/v1/roles/history", "team_roles_versions", "version", {"5", "4", "3", "2", "1"}},
      {"/v1/claims", "claims", "bead_id", {t[1], t[2], t[4]}},
      {"/v1/claims?workspace_id=" + bob_ws, "claims", "bead_id", {t[1], t[2], t[4]}},
      {"/v1/workspaces/team?include_claims=true&include_presence=true",
       "workspaces",
       "alias",
       {"alice", "bob", "carol"}},
      {"/v1/workspaces/team?only_with_claims=true", "workspaces", "alias", {"bob"}},
      {"/v1/workspaces", "workspaces", "alias", {"alice", "bob", "carol"}},
  };
  for (const Case& tc : cases) {
    for (int limit : {1, 2, 500}) {
      SCOPED_TRACE(tc.path + " limit " + std::to_string(limit));
      EXPECT_EQ(walk(tc.path, tc.key, tc.id, limit), tc.want);
    }
    json ignored;
    std::string bad =
        tc.path + (tc.path.find('?') == std::string::npos ? "?" : "&") + "cursor=%25%25";
    auto r = (*alice_)->Get(ctx_, bad, &ignored);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(vrelid::HTTPStatusCode(r.error()), 422) << bad;
  }

  // A workspace row carries its claims (the first 50) whatever the page's limit of rows.
  auto rows = [&](int limit) {
    json page;
    auto r = (*alice_)->Get(ctx_,
                            "/v1/workspaces/team?include_claims=true&only_with_claims=true&limit=" +
                                std::to_string(limit),
                            &page);
    EXPECT_TRUE(r.has_value());
    return page["workspaces"];
  };
  EXPECT_EQ(rows(4)[0]["claims"].size(), 3u);
  EXPECT_EQ(rows(1)[0]["claims"].size(), 3u);

  // The client calls join the pages.
  EXPECT_EQ(bob_->ClaimsList(ctx_, "", 0).value().claims.size(), 3u);
  auto one = bob_->ClaimsList(ctx_, "", 1).value();
  EXPECT_EQ(one.claims.size(), 1u);
  EXPECT_TRUE(one.has_more);
  EXPECT_EQ(
      alice_->WorkspaceTeam(ctx_, "", "", true, false, false, "", 0).value().workspaces.size(), 3u);
  auto history = alice_->TeamRolesHistory(ctx_, 3).value();
  ASSERT_EQ(history.team_roles_versions.size(), 3u);
  EXPECT_EQ(history.team_roles_versions[0].version, 5);
  EXPECT_TRUE(history.has_more);
  EXPECT_EQ(alice_->TeamInstructionsHistory(ctx_, 0).value().team_instructions_versions.size(), 5u);
}

// The row `always_include_workspace_id` names leads the first page whatever the filters and the
// page size, and is not listed again at its own place.
TEST_F(ListPagesTest, NamedWorkspaceLeadsTheFirstPageOnce) {
  ASSERT_FALSE(bind("carol").empty());
  const std::string carol_ws = workspaceOf("carol");
  ASSERT_FALSE(carol_ws.empty());
  const std::string t = createTask("claimed");
  ASSERT_NO_FATAL_FAILURE(setStatus(*bob_, t, "in_progress"));
  const std::string always = "always_include_workspace_id=" + carol_ws;
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  for (const Case& tc : std::vector<Case>{
           {always, {"carol", "alice", "bob"}},
           {always + "&only_with_claims=true", {"carol", "bob"}},
           {always + "&human_name=nobody", {"carol"}},
       }) {
    for (int limit : {1, 2, 50}) {
      SCOPED_TRACE(tc.query + " limit " + std::to_string(limit));
      EXPECT_EQ(walk("/v1/workspaces/team?" + tc.query, "workspaces", "alias", limit), tc.want);
    }
  }
  // The doctor's own row is found in a team of more workspaces than its page.
  auto page = alice_->WorkspaceTeam(ctx_, "", "", true, true, false, carol_ws, 1).value();
  ASSERT_EQ(page.workspaces.size(), 1u);
  EXPECT_EQ(page.workspaces[0].alias, "carol");
}

// Versions never activated are bounded per member and kind: past the bound the member's next one
// is refused, and none of its drafts is dropped. Another member's drafts neither count nor go: bob
// publishes, and activates, beside alice's full set.
TEST_F(ListPagesTest, DraftVersionsAreBoundedPerAuthor) {
  const int kBound = 20;
  std::vector<std::string> ids;
  for (int i = 0; i < kBound; ++i) {
    auto r = draft("draft " + std::to_string(i));
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().Message();
    ids.push_back(r->team_instructions_id);
  }
  auto refused = draft("one too many");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(vrelid::HTTPStatusCode(refused.error()), 409);
  EXPECT_NE(refused.error().Message().find("never activated"), std::string::npos)
      << refused.error().Message();

  auto bobs = draft("bob's own", bob_.get());
  ASSERT_TRUE(bobs.has_value()) << bobs.error().Message();
  for (int i = 1; i < kBound; ++i) {
    ASSERT_TRUE(draft("bob " + std::to_string(i), bob_.get()).has_value());
  }
  ASSERT_TRUE(bob_->ActivateTeamInstructions(ctx_, bobs->team_instructions_id).has_value());

  // Bob's activation left alice's drafts made from a version no longer active, but that version
  // may be activated again, and each of them with it: none is dropped for a new one.
  auto still = draft("still one too many");
  ASSERT_FALSE(still.has_value());
  EXPECT_EQ(vrelid::HTTPStatusCode(still.error()), 409);
  auto history = alice_->TeamInstructionsHistory(ctx_, 0).value().team_instructions_versions;
  std::set<std::string> listed;
  for (const auto& v : history) listed.insert(v.team_instructions_id);
  for (const auto& id : ids) EXPECT_TRUE(listed.contains(id)) << id;
  EXPECT_TRUE(listed.contains(bobs->team_instructions_id));
  EXPECT_EQ(history.size(), 1u + 2 * kBound);  // the first version, alice's and bob's
}

// Past the stack's page the commands show and count every task and every comment, the newest
// included, and say nothing was cut.
TEST_F(ListPagesTest, TaskCommandsReadEveryPage) {
  const int kTasks = 1005;
  std::string last, first;
  for (int i = 0; i < kTasks; ++i) {
    last = createTask("bulk " + std::to_string(i));
    ASSERT_FALSE(last.empty());
    if (i == 0) first = last;
  }
  ASSERT_NO_FATAL_FAILURE(setStatus(*alice_, first, "closed"));
  const int kComments = 520;
  for (int i = 0; i < kComments; ++i) {
    auto c = bob_->TaskCommentCreate(ctx_, last, {"note " + std::to_string(i), ""});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
  }

  e2e::VrelRun list = run(bob_dir_, {"task", "list", "--json"});
  ASSERT_EQ(list.code, 0) << list.err;
  json tasks = json::parse(list.out);
  ASSERT_EQ(tasks["tasks"].size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(tasks["tasks"].back()["task_ref"], last);
  EXPECT_EQ(list.err.find("Warning"), std::string::npos) << list.err;

  e2e::VrelRun open = run(bob_dir_, {"task", "list", "--status", "open"});
  ASSERT_EQ(open.code, 0) << open.err;
  EXPECT_NE(open.out.find(last), std::string::npos);

  e2e::VrelRun stats = run(bob_dir_, {"task", "stats", "--json"});
  ASSERT_EQ(stats.code, 0) << stats.err;
  json s = json::parse(stats.out);
  EXPECT_EQ(s["total"], kTasks);
  EXPECT_EQ(s["open"], kTasks - 1);
  EXPECT_EQ(s["closed"], 1);
  EXPECT_EQ(stats.err.find("Warning"), std::string::npos) << stats.err;

  json listed = okJSON(bob_dir_, {"task", "comment", "list", last, "--json"});
  ASSERT_EQ(listed["comments"].size(), static_cast<size_t>(kComments));
  EXPECT_EQ(listed["comments"][0]["body"], "note 0");
  EXPECT_EQ(listed["comments"][kComments - 1]["body"], "note " + std::to_string(kComments - 1));
  // `task show` shows the latest ones in one page, and says how many came before.
  e2e::VrelRun shown = run(bob_dir_, {"task", "show", last, "--json"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  json detail = json::parse(shown.out);
  ASSERT_EQ(detail["comments"].size(), 20u);
  EXPECT_EQ(detail["comments"][19]["body"], "note " + std::to_string(kComments - 1));
  EXPECT_EQ(detail["comments"][0]["body"], "note " + std::to_string(kComments - 20));
  EXPECT_NE(shown.err.find(std::to_string(kComments - 20) + " earlier comments"), std::string::npos)
      << shown.err;
  e2e::VrelRun text = run(bob_dir_, {"task", "show", last, "--comments", "3"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("note " + std::to_string(kComments - 3)), std::string::npos);
  EXPECT_EQ(text.out.find("note " + std::to_string(kComments - 4) + "\n"), std::string::npos);
  EXPECT_NE(text.out.find("(" + std::to_string(kComments - 3) + " earlier comments not shown"),
            std::string::npos)
      << text.out;
  EXPECT_NE(run(bob_dir_, {"task", "show", last, "--comments", "0"}).code, 0);
}

}  // namespace
}  // namespace vrel_list_pages_e2e
