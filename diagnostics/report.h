// The diagnostics report "doctor.v1" and its records: checks, targets, fix advertisements,
// authority handoffs, redactions and fix plans; the check templates every category builds its
// findings from; the overall status; the text form; and the URL normaliser that the checks,
// the fix handlers and the report's subject share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace diagnostics {

inline constexpr std::string_view kDoctorVersion = "doctor.v1";

// Status words, from best to worst.
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusInfo = "info";
inline constexpr std::string_view kStatusUnknown = "unknown";
inline constexpr std::string_view kStatusWarn = "warn";
inline constexpr std::string_view kStatusBlocked = "blocked";
inline constexpr std::string_view kStatusFail = "fail";

// 1 (ok) to 6 (fail); any other text 0, so that it never raises the overall status.
int DoctorStatusRank(std::string_view status);

struct DoctorTarget {
  std::string type;
  std::string id;
  std::string display;
};

struct DoctorFixInfo {
  bool available = false;
  bool safe = false;
  std::string command;
  bool dry_run = false;
  std::string reason;
};

struct DoctorHandoff {
  std::string action;
  std::string required_authority;
  std::string caller_authority_status;
  std::vector<std::string> caller_authority_evidence;
  std::string expected_action;
  std::string explicit_command;
  std::string dry_run_command;
  std::string dashboard_action;
  std::vector<std::string> consequences;
  std::string doctor_refusal_reason;
  std::string replacement_guidance;
  std::string support_runbook_ref;
};

struct DoctorCheck {
  std::string id;
  std::string status;
  std::string source;
  std::string authority;
  std::optional<DoctorTarget> target;
  bool authoritative = false;
  std::string message;
  // An object whose keys are written in ascending byte order; null when the check has none.
  nlohmann::json detail;
  std::string next_step;
  std::optional<DoctorFixInfo> fix;
  std::optional<DoctorHandoff> handoff;
};

struct DoctorRedaction {
  std::string field;
  std::string reason;
};

struct DoctorSubject {
  std::string working_dir;
  std::string telvo_url;
  std::string team_id;
  std::string workspace_id;
  std::string alias;
  std::string lifetime;
  std::string identity_path;
};

struct DoctorFixMutation {
  std::string operation;
  std::string description;
  std::optional<DoctorTarget> target;
  std::string path;
  std::string resource;
  std::string source_of_truth;
};

struct DoctorFixPrecondition {
  std::string id;
  bool passed = false;
  nlohmann::json detail;  // null when absent
};

struct DoctorFixPlan {
  std::string plan_id;
  std::string check_id;
  std::string status;
  std::string source;
  std::string authority;
  std::optional<DoctorTarget> target;
  bool safe = false;
  bool high_impact = false;
  bool dry_run = false;
  std::vector<DoctorFixMutation> planned_mutations;
  std::vector<DoctorFixPrecondition> preconditions;
  std::string refusal_reason;
  std::string refusal_detail;
  std::string rollback_guidance;
  std::string next_step;
};

struct DoctorOutput {
  std::string version{kDoctorVersion};
  std::string generated_at;
  std::string status;
  std::string mode;
  DoctorSubject subject;
  std::vector<DoctorCheck> checks;
  std::vector<DoctorRedaction> redactions;
  std::vector<DoctorFixPlan> fixes;
};

// ---- JSON forms (keys in the report's fixed order) ----

nlohmann::ordered_json DoctorTargetJSON(const DoctorTarget& t);
nlohmann::ordered_json DoctorCheckJSON(const DoctorCheck& c);
nlohmann::ordered_json DoctorFixPlanJSON(const DoctorFixPlan& p);
nlohmann::ordered_json DoctorOutputJSON(const DoctorOutput& out);

// ---- check templates ----

// source "local", authority "caller", authoritative.
DoctorCheck LocalCheck(std::string id, std::string_view status, std::string message,
                       std::string next_step = "", nlohmann::json detail = nullptr);
// The same with the local-path target of `path` (none for a blank path).
DoctorCheck LocalPathCheck(std::string id, std::string_view status, std::string_view path,
                           std::string message, std::string next_step = "",
                           nlohmann::json detail = nullptr);
// "blocked", detail prerequisite, next step "Resolve the prerequisite check first.".
DoctorCheck BlockedLocalCheck(std::string id, std::string message, std::string_view prerequisite,
                              std::optional<DoctorTarget> target);
// source "telvo", authority "caller", not authoritative.
DoctorCheck TelvoCheck(std::string id, std::string_view status, std::string message,
                       std::string next_step = "", nlohmann::json detail = nullptr);
// source "vrelid", authority "caller", not authoritative.
DoctorCheck RegistryCheck(std::string id, std::string_view status, std::string message,
                          std::string next_step = "", nlohmann::json detail = nullptr);

// The check with its target or handoff set.
DoctorCheck WithTarget(DoctorCheck c, std::optional<DoctorTarget> target);
DoctorCheck WithHandoff(DoctorCheck c, DoctorHandoff handoff);

// {local_path, trimmed path, home-abbreviated path}; none for a blank path.
std::optional<DoctorTarget> LocalPathTarget(std::string_view path);
std::optional<DoctorTarget> TypedTarget(std::string type, std::string_view id);
// The path with the user's home directory written as "~".
std::string DoctorAbbreviateHome(std::string_view path);

// available, safe, dry-run, command "vrel doctor --fix --dry-run <id>".
DoctorFixInfo SafeDoctorFixInfo(std::string_view check_id);

// ---- handoffs ----

DoctorHandoff GlobalIdentityLifecycleReviewHandoff();
DoctorHandoff GlobalIdentityReplacementReviewHandoff();
DoctorHandoff SuspectedKeyMismatchReviewHandoff();
DoctorHandoff RegistryRepairReviewHandoff();
DoctorHandoff ManagedAddressRepairReviewHandoff();
DoctorHandoff NamespaceControllerRecoveryReviewHandoff();

// ---- the whole report ----

// The highest-ranked status of the checks; "ok" for none.
std::string AggregateDoctorStatus(const std::vector<DoctorCheck>& checks);
std::string ConciseDoctorHandoffLine(const DoctorHandoff* handoff);
std::string FormatDoctorOutput(const DoctorOutput& out, bool verbose);

// ---- URLs ----

struct NormalizedURL {
  std::string url;
  bool removed_userinfo = false;
  bool removed_query = false;
  bool removed_fragment = false;
  bool NeedsRewrite() const { return removed_userinfo || removed_query || removed_fragment; }
};
// The URL without user information, query and fragment. Errors: "empty URL", "invalid URL
// syntax", "URL must include scheme and host", "URL must use http or https".
base::Result<NormalizedURL> NormalizeLocalURLForDoctor(std::string_view raw);
// {key: url} plus the three removal flags when any of them is set.
nlohmann::json DoctorURLDetail(std::string_view key, const NormalizedURL& n);

// ---- service errors ----

// The request id in a failed request's body (a service error's body or a registry error's
// detail): request_id, trace_id or correlation_id at the top level of a JSON object, then in its
// "detail" object; a printable text or number, trimmed and cut to 128 characters.
std::optional<std::string> DoctorRequestIDFromError(const base::Error& err);
std::optional<std::string> ExtractDoctorRequestID(std::string_view body);

}  // namespace diagnostics
