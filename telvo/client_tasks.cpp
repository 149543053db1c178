// Tasks: create, list, read, update, delete, dependencies and comments.
#include "base/strings.h"
#include "telvo/client.h"
#include "telvo/internal/client_call.h"
#include "telvo/internal/pages.h"
#include "vrelid/http/http.h"
#include "vrelid/service/service_call.h"

namespace telvo {

namespace {

using internal::AllPages;
using internal::Append;
using internal::callWithHeld;
using vrelid::EscapePathSegment;
using vrelid::QueryBuilder;

// Escapes the ref as a single path segment, so a ref such as "a/b" becomes /v1/tasks/a%2Fb and its
// slash cannot start a new segment. The calls on one task build their URLs from this, adding
// suffixes such as /deps after the escaped part.
std::string taskPath(std::string_view ref) { return "/v1/tasks/" + EscapePathSegment(ref); }

}  // namespace

// ---- tasks ----

base::Result<Task> Client::TaskCreate(const base::Context& ctx, const TaskCreateRequest& req) {
  auto body = ToJSON(req);
  return vrelid::CallJSON<Task>(*service_, ctx, "POST", "/v1/tasks", &body);
}

// Reads one page and does not follow next_cursor; the list calls below do that by calling it
// repeatedly. The path may already hold a query with filters, which is why the URL is joined by
// hand here.
base::Result<TaskListResponse> Client::TaskListPage(const base::Context& ctx, std::string_view path,
                                                    std::string_view cursor, int limit) {
  QueryBuilder q;
  // An empty cursor adds nothing to the query, so the first page is asked for without one.
  q.Add("cursor", cursor);
  // Zero or a negative limit is left out, which leaves the page size to the service.
  if (limit > 0) q.Add("limit", std::to_string(limit));
  std::string query = q.Encode();
  std::string url(path);
  // Encode starts a non-empty query with '?', but a path with filters already has one. With path
  // "/v1/tasks?status=open" and cursor "c1", "?cursor=c1" turns into "&cursor=c1", giving
  // "/v1/tasks?status=open&cursor=c1". The test for an empty query must come first, as there is
  // then no first character to replace.
  if (!query.empty() && url.find('?') != std::string::npos) query[0] = '&';
  return vrelid::CallJSON<TaskListResponse>(*service_, ctx, "GET", url + query, nullptr);
}

namespace {

// Joins the pages that fetch returns for each cursor. It is a template because the plain and the
// active listing have different record types, and it needs only that both keep their entries in a
// vector named tasks.
template <typename Page, typename FetchPage>
base::Result<Page> allTasks(FetchPage fetch) {
  return AllPages<Page>(fetch, [](Page& all, Page& page) { Append(all.tasks, page.tasks); });
}

}  // namespace

// Returns the matching tasks of all pages joined. The order of the Add calls is the order on the
// wire, and the tests compare whole URLs, so moving one breaks them.
base::Result<TaskListResponse> Client::TaskList(const base::Context& ctx, std::string_view status,
                                                std::string_view assignee_alias,
                                                std::string_view task_type,
                                                std::optional<int64_t> priority,
                                                const std::vector<std::string>& labels) {
  QueryBuilder q;
  q.Add("status", status);
  q.Add("assignee_alias", assignee_alias);
  q.Add("task_type", task_type);
  // Zero is a real priority to filter by, so presence is decided by the optional and not by the
  // value: 0 sends priority=0, while nullopt sends nothing.
  if (priority) q.Add("priority", std::to_string(*priority));
  // The labels travel as one parameter: "a" and "b" are sent as labels=a%2Cb.
  if (!labels.empty()) q.Add("labels", base::Join(labels, ","));
  // The filters are encoded once into the path, so each page request repeats them and only the
  // cursor changes.
  const std::string path = "/v1/tasks" + q.Encode();
  return allTasks<TaskListResponse>(
      [&](const std::string& cursor) { return TaskListPage(ctx, path, cursor, 0); });
}

base::Result<TaskListResponse> Client::TaskListReady(const base::Context& ctx) {
  return allTasks<TaskListResponse>(
      [&](const std::string& cursor) { return TaskListPage(ctx, "/v1/tasks/ready", cursor, 0); });
}

base::Result<TaskListResponse> Client::TaskListBlocked(const base::Context& ctx) {
  return allTasks<TaskListResponse>(
      [&](const std::string& cursor) { return TaskListPage(ctx, "/v1/tasks/blocked", cursor, 0); });
}

// Fetches its pages itself instead of through TaskListPage, because that one decodes TaskSummary
// entries, which have no place for the workspace, owner, claim time and branch that active tasks
// carry.
base::Result<ActiveTaskListResponse> Client::TaskListActive(const base::Context& ctx) {
  return allTasks<ActiveTaskListResponse>([&](const std::string& cursor) {
    QueryBuilder q;
    q.Add("cursor", cursor);
    return vrelid::CallJSON<ActiveTaskListResponse>(*service_, ctx, "GET",
                                                    "/v1/tasks/active" + q.Encode(), nullptr);
  });
}

base::Result<Task> Client::TaskGet(const base::Context& ctx, std::string_view task_ref) {
  return vrelid::CallJSON<Task>(*service_, ctx, "GET", taskPath(task_ref), nullptr);
}

// A 409 answer that decodes as TaskHeldError comes back as that typed error, without an HTTP
// status; other failures stay ordinary call errors. Only the fields set in req are sent, so a
// status change alone goes out as {"status":"in_progress"}.
base::Result<TaskUpdateResponse> Client::TaskUpdate(const base::Context& ctx,
                                                    std::string_view task_ref,
                                                    const TaskUpdateRequest& req) {
  return callWithHeld<TaskUpdateResponse, TaskHeldError>(*service_, ctx, "PATCH",
                                                         taskPath(task_ref), ToJSON(req));
}

// Success depends on the status alone: the answer's body is not parsed, so an empty 204 is fine.
base::Result<void> Client::TaskDelete(const base::Context& ctx, std::string_view task_ref) {
  return vrelid::CallNoResult(*service_, ctx, "DELETE", taskPath(task_ref), nullptr);
}

base::Result<void> Client::TaskAddDep(const base::Context& ctx, std::string_view task_ref,
                                      const TaskAddDepRequest& req) {
  auto body = ToJSON(req);
  return vrelid::CallNoResult(*service_, ctx, "POST", taskPath(task_ref) + "/deps", &body);
}

// Each ref is escaped on its own, so "t 1" and "d/2" give /v1/tasks/t%201/deps/d%2F2.
base::Result<void> Client::TaskRemoveDep(const base::Context& ctx, std::string_view task_ref,
                                         std::string_view dependency_ref) {
  return vrelid::CallNoResult(*service_, ctx, "DELETE",
                              taskPath(task_ref) + "/deps/" + EscapePathSegment(dependency_ref),
                              nullptr);
}

base::Result<TaskComment> Client::TaskCommentCreate(const base::Context& ctx,
                                                    std::string_view task_ref,
                                                    const TaskCommentCreateRequest& req) {
  auto body = ToJSON(req);
  return vrelid::CallJSON<TaskComment>(*service_, ctx, "POST", taskPath(task_ref) + "/comments",
                                       &body);
}

base::Result<TaskCommentListResponse> Client::TaskCommentListPage(const base::Context& ctx,
                                                                  std::string_view task_ref,
                                                                  std::string_view cursor,
                                                                  int limit) {
  QueryBuilder q;
  q.Add("cursor", cursor);
  if (limit > 0) q.Add("limit", std::to_string(limit));
  return vrelid::CallJSON<TaskCommentListResponse>(
      *service_, ctx, "GET", taskPath(task_ref) + "/comments" + q.Encode(), nullptr);
}

// Makes a single request and does not follow the cursor, so the result may hold fewer than count
// comments. With a count of zero or less no limit is sent and the service decides how many come
// back.
base::Result<TaskCommentListResponse> Client::TaskCommentLatest(const base::Context& ctx,
                                                                std::string_view task_ref,
                                                                int count) {
  QueryBuilder q;
  q.Add("newest", "true");
  if (count > 0) q.Add("limit", std::to_string(count));
  return vrelid::CallJSON<TaskCommentListResponse>(
      *service_, ctx, "GET", taskPath(task_ref) + "/comments" + q.Encode(), nullptr);
}

base::Result<TaskCommentListResponse> Client::TaskCommentList(const base::Context& ctx,
                                                              std::string_view task_ref) {
  return AllPages<TaskCommentListResponse>(
      [&](const std::string& cursor) { return TaskCommentListPage(ctx, task_ref, cursor, 0); },
      [](TaskCommentListResponse& all, TaskCommentListResponse& page) {
        // Only the comments are joined here. The total field is not added up, since it counts the
        // task's comments in all and not those of one page.
        Append(all.comments, page.comments);
      });
}

}  // namespace telvo
