#include "workspace/setup_workspace_delete.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/cli_error.h"
#include "base/file_lock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelconfig/user_state.h"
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

// This user's deletions, so that a rerun of one that went through (its reply lost, or the run
// killed after the service took it) says it is done instead of "not found": the service answers
// 404 alike for a workspace deleted and one that never was. An entry is written before the
// request and names the team and service it was for; only an entry from before this run counts.
constexpr size_t kMaxDeletionRecords = 256;
constexpr std::string_view kDeletionsFile = "deleted-workspaces.json";

struct deletion {
  std::string service, team_id, workspace_id, alias, deleted_at;
};

base::Result<std::string> deletionsPath() { return vrelconfig::PathInUserState({kDeletionsFile}); }

std::vector<deletion> loadDeletions(const std::string& path) {
  std::vector<deletion> out;
  auto text = base::ReadRegularFile(path, 1 << 20);
  if (!text) return out;
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    auto str = [&](const char* key) {
      auto it = e.find(key);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    out.push_back(
        {str("service"), str("team_id"), str("workspace_id"), str("alias"), str("deleted_at")});
  }
  return out;
}

base::Result<void> saveDeletions(const std::string& path, std::vector<deletion> all) {
  if (all.size() > kMaxDeletionRecords) all.erase(all.begin(), all.end() - kMaxDeletionRecords);
  nlohmann::json j = nlohmann::json::array();
  for (const auto& d : all) {
    j.push_back({{"service", d.service},
                 {"team_id", d.team_id},
                 {"workspace_id", d.workspace_id},
                 {"alias", d.alias},
                 {"deleted_at", d.deleted_at}});
  }
  return base::atomicWriteFileMode(path, j.dump(2) + "\n", 0600);
}

// The recorded deletion in `team_id` at `service` of the workspace `id` (or, with no id, of the
// alias), nullptr when there is none.
const deletion* findDeletion(const std::vector<deletion>& all, const std::string& service,
                             const std::string& team_id, const std::string& id,
                             const std::string& alias) {
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->service != service || it->team_id != team_id) continue;
    if (id.empty() ? base::EqualFoldASCII(it->alias, alias) : it->workspace_id == id) return &*it;
  }
  return nullptr;
}

WorkspaceDeleteResult alreadyDeleted(const deletion& d) {
  return WorkspaceDeleteResult{
      telvo::DeleteWorkspaceResponse{d.workspace_id, d.alias, d.deleted_at, false}, true};
}

}  // namespace

base::Result<WorkspaceDeleteResult> RunWorkspaceDelete(const base::Context& ctx,
                                                       const WorkspaceDeleteOptions& o) {
  clientsetup::ClientSelection cs =
      TRY(clientsetup::ResolveClientSelectionForDir(ctx, o.selection, o.dir));
  std::string target = base::Trimmed(o.target);
  if (target.empty()) return base::Fail(base::UsageErrorf("workspace id or alias is required"));
  const std::string service = base::Trimmed(cs.selection.base_url);
  const std::string team_id = base::Trimmed(cs.selection.team_id);
  const std::string records = TRY(deletionsPath());
  base::FileLock lock = TRY(base::LockExclusive(records + ".lock"));
  std::vector<deletion> before = loadDeletions(records);
  std::string id;
  std::string alias;
  if (isUUID(target)) {
    id = target;
  } else {
    if (!o.target_alias_valid) {
      return base::Fail(base::UsageErrorf("invalid workspace alias {}", base::Quote(target)));
    }
    auto found = workspaceIDForAlias(ctx, cs.client, target);
    if (!found) {
      if (const deletion* d = findDeletion(before, service, team_id, "", target)) {
        return alreadyDeleted(*d);
      }
      return base::Fail(found.error());
    }
    id = *found;
    alias = target;
  }
  // Recorded before the service may take it.
  std::vector<deletion> all = before;
  all.push_back({service, team_id, id, alias, ""});
  TRY(saveDeletions(records, all));
  auto forget = [&] { (void)saveDeletions(records, before); };
  auto deleted = cs.client.WorkspaceDelete(ctx.WithTimeout(kDeleteTimeout), id);
  if (!deleted) {
    // A refusal leaves the workspace as it was; any other failure may have deleted it.
    auto status = vrelid::HTTPStatusCode(deleted.error());
    if (status && *status >= 400 && *status < 500) forget();
    if (auto reason = workspaceDeleteProtectiveReason(deleted.error()); !reason.code.empty()) {
      return base::Fail("workspace not deleted: " + reason.message);
    }
    return base::Fail(deleted.error());
  }
  if (!deleted->has_value()) {
    if (const deletion* d = findDeletion(before, service, team_id, id, "")) {
      all.pop_back();
      (void)saveDeletions(records, all);
      return alreadyDeleted(*d);
    }
    forget();
    return base::Fail(fmt::format("workspace {} not found or already deleted", id));
  }
  all.back().alias = (*deleted)->alias;
  all.back().deleted_at = (*deleted)->deleted_at;
  (void)saveDeletions(records, all);
  return WorkspaceDeleteResult{**deleted, false};
}

}  // namespace workspace
