#include "workspace/setup_workspace_delete.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <vector>

#include "base/cli_error.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelid/http/http_errors.h"

namespace workspace {

namespace {

constexpr auto kDeleteTimeout = std::chrono::seconds(10);

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

struct protectiveReason {
  std::string code;
  std::string message;
};

// A 409 whose JSON body's detail is an object with a code: the service refused to delete the
// workspace to protect something, and says what to do instead.
protectiveReason workspaceDeleteProtectiveReason(const base::Error& err) {
  auto status = vrelid::HTTPStatusCode(err);
  if (!status || *status != 409) return {};
  auto found = vrelid::HTTPErrorDetailObject(err);
  if (!found) return {};
  const nlohmann::json& detail = *found;
  auto str = [&](const char* key) {
    auto it = detail.find(key);
    return it != detail.end() && it->is_string() ? base::Trimmed(it->get<std::string>()) : "";
  };
  std::string code = str("code");
  if (code.empty()) return {};
  std::string next = str("recommended_next_step");
  return {code, next.empty() ? code : code + ": " + next};
}

// The one workspace of the team whose alias is `alias` (ignoring case).
base::Result<std::string> workspaceIDForAlias(const base::Context& ctx, telvo::Client& client,
                                              const std::string& alias) {
  telvo::WorkspaceListResponse list =
      TRY(client.WorkspaceList(ctx.WithTimeout(kDeleteTimeout), "", alias, false, 2));
  std::vector<std::string> matches;
  for (const auto& w : list.workspaces) {
    if (base::EqualFoldASCII(base::Trimmed(w.alias), alias)) matches.push_back(w.workspace_id);
  }
  if (matches.empty()) {
    return base::Fail(fmt::format("workspace alias {} not found", base::Quote(alias)));
  }
  if (matches.size() > 1) {
    return base::Fail(
        fmt::format("workspace alias {} matched multiple workspaces; retry with workspace id",
                    base::Quote(alias)));
  }
  return matches[0];
}

}  // namespace

base::Result<telvo::DeleteWorkspaceResponse> RunWorkspaceDelete(const base::Context& ctx,
                                                                const WorkspaceDeleteOptions& o) {
  clientsetup::ClientSelection cs =
      TRY(clientsetup::ResolveClientSelectionForDir(ctx, o.selection, o.dir));
  std::string target = base::Trimmed(o.target);
  if (target.empty()) return base::Fail(base::UsageErrorf("workspace id or alias is required"));
  std::string id;
  if (isUUID(target)) {
    id = target;
  } else {
    if (!o.target_alias_valid) {
      return base::Fail(base::UsageErrorf("invalid workspace alias {}", base::Quote(target)));
    }
    id = TRY(workspaceIDForAlias(ctx, cs.client, target));
  }
  auto deleted = cs.client.WorkspaceDelete(ctx.WithTimeout(kDeleteTimeout), id);
  if (!deleted) {
    if (auto reason = workspaceDeleteProtectiveReason(deleted.error()); !reason.code.empty()) {
      return base::Fail("workspace not deleted: " + reason.message);
    }
    return base::Fail(deleted.error());
  }
  if (!deleted->has_value()) {
    return base::Fail(fmt::format("workspace {} not found or already deleted", id));
  }
  return **deleted;
}

}  // namespace workspace
