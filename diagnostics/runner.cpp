/*
 * Produces the complete diagnostics report. A run fills in the header and a first contract check,
 * then examines the runtime folder and stops early with a single finding if that folder may not be
 * used. Otherwise it collects the subject, runs the requested categories through a table of member
 * functions and, if asked, the fix step. Everything gathers in the report owned by the runner, and
 * the overall status is computed last because it depends on the finished list of checks. The
 * service helpers give blocked, skipped and failed server calls a uniform detail.
 */
#include "diagnostics/runner.h"

#include <unistd.h>

#include "base/strings.h"
#include "diagnostics/fix_handlers.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/runtime_tracking.h"
#include "vrelconfig/selection.h"
#include "vrelid/http/http_errors.h"

namespace diagnostics {

namespace {

// Adding a category means adding a row here: lookup by name and the list of all names both read
// this table. Its order sets the order of that list, while a run follows the order of the
// categories in its options.
constexpr DoctorCategory kCategories[] = {
    {"local", &DoctorRunner::RunLocalChecks},
    {"identity", &DoctorRunner::RunIdentityDoctorChecks},
    {"workspace", &DoctorRunner::RunWorkspaceDoctorChecks},
    {"team", &DoctorRunner::RunTeamDoctorChecks},
    {"registry", &DoctorRunner::RunRegistryDoctorChecks},
    {"messaging", &DoctorRunner::RunMessagingDoctorChecks},
};

}  // namespace

// The span points into a static table, so it stays valid for the life of the program.
std::span<const DoctorCategory> DoctorCategories() { return kCategories; }

std::vector<std::string> AllDoctorCategories() {
  std::vector<std::string> names;
  for (const auto& c : kCategories) names.emplace_back(c.name);
  return names;
}

DoctorRunner::DoctorRunner(DoctorOptions options, std::string working_dir)
    : DoctorRunner(std::move(options), std::move(working_dir), BuiltinDoctorFixRegistry()) {}

// Offline wins when both flags are set; with neither, the mode is auto.
std::string DoctorModeFromFlags(bool offline, bool online) {
  if (offline) return std::string(kModeOffline);
  if (online) return std::string(kModeOnline);
  return std::string(kModeAuto);
}

// The name must match exactly. An unknown name runs nothing and adds no check.
void DoctorRunner::RunCategory(std::string_view category) {
  for (const auto& c : kCategories) {
    if (c.name == category) (this->*c.run)();
  }
}

// ---- service check helpers ----

void DoctorRunner::AddBlockedTelvoChecks(const std::vector<std::string>& ids,
                                         std::string_view prerequisite) {
  // Every id gets its own check, so a reader of the report still finds each one and the
  // prerequisite that stopped it.
  for (const auto& id : ids) {
    Add(TelvoCheck(id, kStatusBlocked, "Telvo server check is blocked by a prerequisite.",
                   "Resolve the prerequisite check first.",
                   {{"prerequisite", std::string(prerequisite)}}));
  }
}

// The status is info, not blocked, so a directory that was never connected does not raise the
// overall status above info.
void DoctorRunner::AddNoContextTelvoChecks(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    Add(TelvoCheck(id, kStatusInfo,
                   "Telvo server check is not available without workspace context.",
                   "Run `vrel init` when you are ready to connect this directory.",
                   {{"reason", "no_workspace_context"}}));
  }
}

void DoctorRunner::AddSkippedTelvoChecks(const std::vector<std::string>& ids,
                                         std::string_view reason) {
  // Unknown ranks above info but below warn, so skipped checks show in the overall status without
  // hiding a warning or a failure.
  for (const auto& id : ids) {
    Add(TelvoCheck(id, kStatusUnknown, "Online telvo check was skipped.",
                   "Run `vrel doctor --online` to contact the telvo server.",
                   {{"skipped", true}, {"reason", std::string(reason)}}));
  }
}

void DoctorRunner::AddTelvoHTTPErrorCheck(std::string id, const base::Error& err,
                                          std::string message, std::string next_step) {
  // These defaults stand for an error without an HTTP status and for codes not singled out below.
  // A 500, for example, stays unknown with reason telvo_unavailable, plus its status_code.
  nlohmann::json detail = {{"reason", "telvo_unavailable"}};
  std::string_view status = kStatusUnknown;
  if (auto code = vrelid::HTTPStatusCode(err)) {
    detail["status_code"] = *code;
    if (*code == 401) {
      status = kStatusBlocked;
      detail["reason"] = "caller_not_authorized";
    } else if (*code == 403) {
      status = kStatusBlocked;
      detail["reason"] = "caller_lacks_visibility";
    } else if (*code == 404) {
      // A 404 is a definite answer from the server, so it counts as a failure, whereas 401 and 403
      // only say that this caller cannot find out.
      status = kStatusFail;
      detail["reason"] = "not_found";
    }
  }
  if (auto rid = DoctorRequestIDFromError(err)) detail["request_id"] = *rid;
  Add(TelvoCheck(std::move(id), status, std::move(message), std::move(next_step),
                 std::move(detail)));
}

// ---- the run ----

DoctorSubject CollectDoctorSubject(std::string_view working_dir, std::string_view server_name,
                                   std::string_view team) {
  // Collection is best effort: a lookup that fails leaves its fields empty and adds no check.
  DoctorSubject s;
  s.working_dir = base::Trimmed(working_dir);
  if (s.working_dir.empty()) s.working_dir = ".";
  auto sel = vrelconfig::ResolveWorkspace(server_name, s.working_dir, "", base::TrimSpace(team),
                                          /*allow_env=*/true);
  if (sel) {
    // Normalising drops user information and query, so credentials embedded in the configured URL
    // do not reach the report. A URL that cannot be normalised leaves the field empty.
    if (auto n = NormalizeLocalURLForDoctor(sel->base_url)) s.telvo_url = n->url;
    s.team_id = base::Trimmed(sel->team_id);
    s.workspace_id = base::Trimmed(sel->workspace_id);
    s.alias = base::Trimmed(sel->alias);
    s.lifetime = base::Trimmed(sel->lifetime);
  }
  if (auto id = vrelconfig::LoadWorktreeIdentityFromDir(s.working_dir)) {
    s.identity_path = base::Trimmed(id->path);
    // The workspace's lifetime takes precedence; the identity's value only fills a gap.
    if (s.lifetime.empty()) s.lifetime = base::Trimmed(id->identity.lifetime);
  }
  return s;
}

namespace {

std::string currentDir() {
  // A path that does not fit the buffer makes getcwd fail, and the run then falls back to ".".
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return ".";
  return buf;
}

// The finding for a runtime folder no command may use: the refusal the commands give, as the
// check's message, so that the report says why and what to do.
DoctorCheck runtimeStateFinding(const vrelconfig::RuntimeStateOwnership& o) {
  using Kind = vrelconfig::RuntimeStateOwnership::Kind;
  nlohmann::json detail = nlohmann::json::object();
  std::string state;
  std::string next;
  switch (o.kind) {
    case Kind::kTracked:
      state = "tracked";
      detail["tracked_paths"] = o.tracked;
      next = "Untrack the runtime folder as the message says, then rerun doctor.";
      break;
    case Kind::kUnknown:
      state = "tracking_unknown";
      detail["checkout"] = o.checkout;
      detail["git_error"] = o.git_error;
      next =
          "Make git work in this checkout (install it, or mark the checkout safe), then rerun "
          "doctor.";
      break;
    // Takes the remaining kinds as a linked folder. The caller comes here only when the folder is
    // not usable, so a usable one is not reported as linked.
    default:
      state = "linked";
      next = "Replace the link with this worktree's own runtime folder, then rerun doctor.";
      break;
  }
  detail["state"] = state;
  DoctorCheck c = LocalPathCheck("local.runtime_state.owned", kStatusFail, o.state_dir,
                                 o.Refusal().Message(), std::move(next), std::move(detail));
  return c;
}

}  // namespace

DoctorOutput BuildDoctorOutput(const DoctorOptions& options) {
  return BuildDoctorOutput(options, BuiltinDoctorFixRegistry());
}

DoctorOutput BuildDoctorOutput(const DoctorOptions& options, DoctorFixRegistry fixes) {
  std::string wd = options.working_dir.empty() ? currentDir() : options.working_dir;
  DoctorRunner r(options, wd, std::move(fixes));
  // A reference into the runner, so checks added through the runner appear here as well.
  DoctorOutput& out = r.Report();
  out.mode = options.mode;
  // The time comes from the options' clock, which lets a caller fix it, and is cut to whole
  // seconds.
  out.generated_at =
      base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(options.now()));
  out.status = std::string(kStatusInfo);
  out.redactions = {{"signing_key", "secret_key_material"},
                    {"api_key", "credential"},
                    {"team_certificate.signature", "credential_signature"}};
  // This check is always present with status info, so the overall status of a finished report is
  // at least info even when all other checks are ok.
  r.Add(LocalCheck("doctor.contract.v1", kStatusInfo, "Doctor output contract is available.", "",
                   {{"mode", options.mode}, {"version", std::string(kDoctorVersion)}}));
  // A runtime folder that came with a clone, or that git cannot vouch for, holds someone else's
  // key: it is reported and never read, let alone used to sign a request or repaired.
  if (auto owned = vrelconfig::ExamineRuntimeState(wd); !owned.Usable()) {
    // Only the directory is filled in, because collecting the full subject would load the
    // worktree's identity.
    out.subject.working_dir = wd;
    r.Add(runtimeStateFinding(owned));
    out.status = AggregateDoctorStatus(out.checks);
    // The local is a reference, so without the move the whole report would be copied.
    return std::move(out);
  }
  out.subject = CollectDoctorSubject(wd, options.server_name, options.team);
  // Categories run in the order given, and a name listed twice runs twice.
  for (const auto& c : options.categories) r.RunCategory(c);
  if (options.fix) r.RunFixFramework();
  // Computed after the fix step, so that changes it makes to the checks are counted.
  out.status = AggregateDoctorStatus(out.checks);
  return std::move(out);
}

}  // namespace diagnostics
