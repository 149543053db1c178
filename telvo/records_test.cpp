/*
 * Checks the JSON form of the task, reservation and team role records and the wording of the held
 * errors. Encoding is mostly compared as exact text, which pins the key order and the choice
 * between leaving a key out, writing null and writing an empty value. Decoding goes through
 * FromJSON, where missing and unknown keys pass and a wrong type gives an error naming the field.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "telvo/coordination.h"
#include "telvo/team_config.h"

namespace telvo {
namespace {

using json = nlohmann::json;

// A failed decoding marks the test as failed but does not stop it, and out is returned as it
// stands. The error text is asked for only on failure, since a successful result has none.
template <class T>
T decode(std::string_view text) {
  T out{};
  auto r = FromJSON(json::parse(text), &out);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return out;
}

TEST(RecordsTest, EncodingKeepsOrderAndOmitsOnlyOptionalKeys) {
  TaskCreateRequest create;
  create.title = "Fix";
  EXPECT_EQ(ToJSON(create).dump(), R"({"title":"Fix","priority":0})");

  Task task;
  task.task_id = "t1";
  // Unlike the request above, which drops unset optional keys, a Task writes null for them, and
  // empty strings and zeros for the rest.
  EXPECT_EQ(ToJSON(task).dump(),
            R"({"task_id":"t1","task_ref":"","task_number":0,"title":"","status":"","priority":0,)"
            R"("task_type":"","parent_task_id":null,"assignee_alias":null,"created_by_alias":null,)"
            R"("closed_by_alias":null,"created_at":"","updated_at":"","closed_at":null})");

  ReservationAcquireRequest acquire;
  acquire.resource_key = "repo/file";
  // Held as JSON text but written as a nested object, not as a quoted string.
  acquire.metadata = R"({"reason":"edit"})";
  EXPECT_EQ(ToJSON(acquire).dump(), R"({"resource_key":"repo/file","metadata":{"reason":"edit"}})");
}

TEST(RecordsTest, TaskUpdateSendsOnlyWhatIsSet) {
  // Starts from an empty request for each call, so the output shows just what one setter did. A
  // set empty string or zero is sent, but a set empty list is dropped: empty labels alone give {}.
  auto with = [](auto set) {
    TaskUpdateRequest r;
    set(r);
    return ToJSON(r).dump();
  };
  EXPECT_EQ(with([](auto& r) { r.status = "closed"; }), R"({"status":"closed"})");
  EXPECT_EQ(with([](auto& r) { r.description = ""; }), R"({"description":""})");
  EXPECT_EQ(with([](auto& r) { r.priority = 0; }), R"({"priority":0})");
  EXPECT_EQ(with([](auto& r) { r.labels = std::vector<std::string>{}; }), R"({})");
  EXPECT_EQ(with([](auto& r) {
              r.labels = std::vector<std::string>{"a", "b"};
              r.assignee_alias = "";
            }),
            R"({"labels":["a","b"],"assignee_alias":""})");
}

TEST(RecordsTest, DecodingIsLenientButTypeChecked) {
  auto task = decode<TaskUpdateResponse>(
      R"({"task_id":"t","priority":2,"assignee_alias":null,"closed_by_alias":"bob","unknown":[1],
          "blocked_by":[{"task_id":"d","task_ref":"T-2","title":"Dep","status":"open"}],
          "auto_closed":[{"task_id":"p","task_ref":"T-0","assignee_alias":"amy"}]})");
  EXPECT_EQ(task.task_id, "t");
  EXPECT_EQ(task.priority, 2);
  EXPECT_FALSE(task.assignee_alias.has_value());
  EXPECT_EQ(task.closed_by_alias.value_or(""), "bob");
  ASSERT_EQ(task.blocked_by.size(), 1u);
  EXPECT_EQ(task.blocked_by[0].task_ref, "T-2");
  ASSERT_EQ(task.auto_closed.size(), 1u);
  EXPECT_EQ(task.auto_closed[0].assignee_alias.value_or(""), "amy");
  // Flattened: the Task keys sit at the top level, auto_closed follows.
  auto again = ToJSON(task).dump();
  EXPECT_TRUE(again.starts_with(R"({"task_id":"t",)")) << again;
  EXPECT_NE(again.find(R"("auto_closed":[)"), std::string::npos) << again;

  Task bad;
  auto r = FromJSON(json::parse(R"({"priority":"high"})"), &bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "json: cannot unmarshal string into field Task.priority of type int");
  auto arr = FromJSON(json::parse("[]"), &bad);
  ASSERT_FALSE(arr.has_value());
  // The inner record reports the bad field, and the outer one puts Task.comments in front of it.
  auto nested = FromJSON(json::parse(R"({"comments":[{"body":5}]})"), &bad);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Message(),
            "Task.comments: json: cannot unmarshal number into field TaskComment.body of type "
            "string");
}

TEST(RecordsTest, RolesMapAndOptionalSelection) {
  auto roles = decode<ActiveTeamRolesResponse>(
      R"({"team_roles_id":"r1","version":3,"roles":{"dev":{"title":"Developer","playbook_md":"# Dev"}},
          "adapters":{"claude":{"x":1}}})");
  ASSERT_EQ(roles.roles.count("dev"), 1u);
  EXPECT_EQ(roles.roles["dev"].playbook_md, "# Dev");
  EXPECT_FALSE(roles.selected_role.has_value());
  // The adapters object is kept as its JSON text, not decoded further.
  EXPECT_EQ(roles.adapters, R"({"claude":{"x":1}})");

  auto sel = decode<ActiveTeamRolesResponse>(R"({"selected_role":{"role_name":"dev"}})");
  ASSERT_TRUE(sel.selected_role.has_value());
  EXPECT_EQ(sel.selected_role->role_name, "dev");

  CreateTeamRolesRequest create;
  create.bundle.roles["dev"] = {"Developer", "# Dev"};
  EXPECT_EQ(ToJSON(create).dump(),
            R"({"bundle":{"roles":{"dev":{"title":"Developer","playbook_md":"# Dev"}}}})");
}

TEST(RecordsTest, HeldErrorMessages) {
  // The holder's name wins over the detail, and the detail over the default text; detail is still
  // "busy" when holder_alias is set.
  ReservationHeldError lock;
  EXPECT_EQ(lock.Message(), "telvo: reservation is already held");
  lock.detail = "busy";
  EXPECT_EQ(lock.Message(), "telvo: busy");
  lock.holder_alias = "amy";
  EXPECT_EQ(lock.Message(), "telvo: reservation held by amy");
  TaskHeldError task;
  EXPECT_EQ(task.Message(), "telvo: task is already held");
  task.detail = "claimed";
  EXPECT_EQ(task.Message(), "telvo: claimed");
  task.assignee_alias = "bob";
  EXPECT_EQ(task.Message(), "telvo: task already held by bob");
}

}  // namespace
}  // namespace telvo
