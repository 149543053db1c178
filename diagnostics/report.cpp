/*
 * Builds the checks, targets, handoffs and fix hints that a doctor report is made of, and renders
 * a finished report as ordered JSON or as terminal text. Checks start from one shared template
 * that sets source and authority, and are then extended by value with a target or handoff. A
 * constant table supplies both the handoff records and the short lines used when a handoff has no
 * expected action. The overall status is the highest-ranked status among the checks. The last
 * helpers reduce a configured URL or a server's error body to the few parts that a report shows.
 */
#include "diagnostics/report.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "base/fs.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "vrelid/encoding/url.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"

namespace diagnostics {

using nlohmann::ordered_json;

// Orders the statuses by how strongly they pull the overall result, which AggregateDoctorStatus
// relies on. Unknown outranks info, and blocked outranks warn. An unrecognised status ranks 0,
// below ok, so it can never become the overall status.
int DoctorStatusRank(std::string_view status) {
  if (status == kStatusOK) return 1;
  if (status == kStatusInfo) return 2;
  if (status == kStatusUnknown) return 3;
  if (status == kStatusWarn) return 4;
  if (status == kStatusBlocked) return 5;
  if (status == kStatusFail) return 6;
  return 0;
}

namespace {

// An empty value leaves the key out altogether, so a reader of the JSON must treat these keys as
// optional. Fields assigned directly are written even when they are empty.
void putIfNotEmpty(ordered_json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// Rebuilds the value recursively. Only object keys are sorted; arrays keep their element order
// because it may carry meaning. For example {"b":1,"a":[2,1]} becomes {"a":[2,1],"b":1}.
ordered_json sortedObject(const nlohmann::json& detail) {
  // nlohmann::json keeps object keys in std::map order, which is ascending byte order; the
  // ordered copy keeps that order, and nested objects are sorted the same way.
  if (detail.is_object()) {
    ordered_json o = ordered_json::object();
    for (const auto& [k, v] : detail.items()) o[k] = sortedObject(v);
    return o;
  }
  if (detail.is_array()) {
    ordered_json a = ordered_json::array();
    for (const auto& v : detail) a.push_back(sortedObject(v));
    return a;
  }
  if (detail.is_string()) return detail.get<std::string>();
  if (detail.is_boolean()) return detail.get<bool>();
  if (detail.is_number_integer()) return detail.get<int64_t>();
  if (detail.is_number_unsigned()) return detail.get<uint64_t>();
  if (detail.is_number_float()) return detail.get<double>();
  // Null ends up here, as does any kind of value not handled above.
  return nullptr;
}

// The order of the assignments is the order of the keys in the output, since ordered_json keeps
// insertion order. Action, required authority, caller authority status and refusal reason are
// always present; the rest appear only when filled.
ordered_json handoffJSON(const DoctorHandoff& h) {
  ordered_json o = ordered_json::object();
  o["action"] = h.action;
  o["required_authority"] = h.required_authority;
  o["caller_authority_status"] = h.caller_authority_status;
  if (!h.caller_authority_evidence.empty())
    o["caller_authority_evidence"] = h.caller_authority_evidence;
  putIfNotEmpty(o, "expected_action", h.expected_action);
  putIfNotEmpty(o, "explicit_command", h.explicit_command);
  putIfNotEmpty(o, "dry_run_command", h.dry_run_command);
  putIfNotEmpty(o, "dashboard_action", h.dashboard_action);
  if (!h.consequences.empty()) o["consequences"] = h.consequences;
  o["doctor_refusal_reason"] = h.doctor_refusal_reason;
  putIfNotEmpty(o, "replacement_guidance", h.replacement_guidance);
  putIfNotEmpty(o, "support_runbook_ref", h.support_runbook_ref);
  return o;
}

// available and safe are written even when false, so a refused fix is stated outright, while
// dry_run appears only when true.
ordered_json fixInfoJSON(const DoctorFixInfo& f) {
  ordered_json o = ordered_json::object();
  o["available"] = f.available;
  o["safe"] = f.safe;
  putIfNotEmpty(o, "command", f.command);
  if (f.dry_run) o["dry_run"] = true;
  putIfNotEmpty(o, "reason", f.reason);
  return o;
}

std::string cleanPath(std::string_view p) { return base::CleanPath(p); }

}  // namespace

ordered_json DoctorTargetJSON(const DoctorTarget& t) {
  ordered_json o = ordered_json::object();
  o["type"] = t.type;
  putIfNotEmpty(o, "id", t.id);
  putIfNotEmpty(o, "display", t.display);
  return o;
}

ordered_json DoctorCheckJSON(const DoctorCheck& c) {
  ordered_json o = ordered_json::object();
  o["id"] = c.id;
  o["status"] = c.status;
  o["source"] = c.source;
  o["authority"] = c.authority;
  if (c.target) o["target"] = DoctorTargetJSON(*c.target);
  o["authoritative"] = c.authoritative;
  o["message"] = c.message;
  // A detail that was never set is not an object and leaves no key, whereas an empty object is
  // still written as {}.
  if (c.detail.is_object()) o["detail"] = sortedObject(c.detail);
  putIfNotEmpty(o, "next_step", c.next_step);
  if (c.fix) o["fix"] = fixInfoJSON(*c.fix);
  if (c.handoff) o["handoff"] = handoffJSON(*c.handoff);
  return o;
}

// Both lists are left out when empty, unlike the flags, which are always written. A reader must
// therefore take a missing planned_mutations or preconditions as an empty list.
ordered_json DoctorFixPlanJSON(const DoctorFixPlan& p) {
  ordered_json o = ordered_json::object();
  o["plan_id"] = p.plan_id;
  o["check_id"] = p.check_id;
  o["status"] = p.status;
  o["source"] = p.source;
  o["authority"] = p.authority;
  if (p.target) o["target"] = DoctorTargetJSON(*p.target);
  o["safe"] = p.safe;
  o["high_impact"] = p.high_impact;
  o["dry_run"] = p.dry_run;
  if (!p.planned_mutations.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& m : p.planned_mutations) {
      ordered_json mo = ordered_json::object();
      mo["operation"] = m.operation;
      putIfNotEmpty(mo, "description", m.description);
      if (m.target) mo["target"] = DoctorTargetJSON(*m.target);
      putIfNotEmpty(mo, "path", m.path);
      putIfNotEmpty(mo, "resource", m.resource);
      putIfNotEmpty(mo, "source_of_truth", m.source_of_truth);
      list.push_back(std::move(mo));
    }
    o["planned_mutations"] = std::move(list);
  }
  if (!p.preconditions.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& pc : p.preconditions) {
      ordered_json po = ordered_json::object();
      po["id"] = pc.id;
      po["passed"] = pc.passed;
      if (pc.detail.is_object()) po["detail"] = sortedObject(pc.detail);
      list.push_back(std::move(po));
    }
    o["preconditions"] = std::move(list);
  }
  putIfNotEmpty(o, "refusal_reason", p.refusal_reason);
  putIfNotEmpty(o, "refusal_detail", p.refusal_detail);
  putIfNotEmpty(o, "rollback_guidance", p.rollback_guidance);
  putIfNotEmpty(o, "next_step", p.next_step);
  return o;
}

// The checks and redactions arrays are always present, as [] when there is nothing in them, but
// fixes appears only when there is at least one plan. Keys come out in the order they are assigned
// here, so moving a line changes the output.
ordered_json DoctorOutputJSON(const DoctorOutput& out) {
  ordered_json o = ordered_json::object();
  o["version"] = out.version;
  o["generated_at"] = out.generated_at;
  o["status"] = out.status;
  o["mode"] = out.mode;
  ordered_json subject = ordered_json::object();
  // The working directory is the one subject field that is always written, with "." standing in
  // for an empty path.
  subject["working_dir"] = out.subject.working_dir.empty() ? "." : out.subject.working_dir;
  putIfNotEmpty(subject, "telvo_url", out.subject.telvo_url);
  putIfNotEmpty(subject, "team_id", out.subject.team_id);
  putIfNotEmpty(subject, "workspace_id", out.subject.workspace_id);
  putIfNotEmpty(subject, "alias", out.subject.alias);
  putIfNotEmpty(subject, "lifetime", out.subject.lifetime);
  putIfNotEmpty(subject, "identity_path", out.subject.identity_path);
  o["subject"] = std::move(subject);
  ordered_json checks = ordered_json::array();
  for (const auto& c : out.checks) checks.push_back(DoctorCheckJSON(c));
  o["checks"] = std::move(checks);
  ordered_json redactions = ordered_json::array();
  for (const auto& r : out.redactions) {
    ordered_json ro = ordered_json::object();
    ro["field"] = r.field;
    ro["reason"] = r.reason;
    redactions.push_back(std::move(ro));
  }
  o["redactions"] = std::move(redactions);
  if (!out.fixes.empty()) {
    ordered_json fixes = ordered_json::array();
    for (const auto& p : out.fixes) fixes.push_back(DoctorFixPlanJSON(p));
    o["fixes"] = std::move(fixes);
  }
  return o;
}

// ---- templates ----

namespace {

// Common base of the local, Telvo and registry checks. It fixes the authority to "caller" and
// leaves target, fix and handoff unset for the callers to add.
DoctorCheck templateCheck(std::string id, std::string_view status, std::string message,
                          std::string next_step, nlohmann::json detail, const char* source,
                          bool authoritative) {
  DoctorCheck c;
  c.id = std::move(id);
  c.status = std::string(status);
  c.source = source;
  c.authority = "caller";
  c.authoritative = authoritative;
  c.message = std::move(message);
  c.next_step = std::move(next_step);
  // Anything but an object is dropped, so a caller without details can pass a null value and
  // DoctorCheckJSON then writes no detail key.
  if (detail.is_object()) c.detail = std::move(detail);
  return c;
}

}  // namespace

// Local checks are marked authoritative, while the Telvo and registry variants below pass false.
DoctorCheck LocalCheck(std::string id, std::string_view status, std::string message,
                       std::string next_step, nlohmann::json detail) {
  return templateCheck(std::move(id), status, std::move(message), std::move(next_step),
                       std::move(detail), "local", true);
}

DoctorCheck LocalPathCheck(std::string id, std::string_view status, std::string_view path,
                           std::string message, std::string next_step, nlohmann::json detail) {
  DoctorCheck c = LocalCheck(std::move(id), status, std::move(message), std::move(next_step),
                             std::move(detail));
  // A blank path gives no target at all, so the check is still valid and simply lacks the target
  // key.
  c.target = LocalPathTarget(path);
  return c;
}

// Reports a check that could not run because another one failed. The detail names that other check
// by its id, which lets a reader follow the chain back to the first failure.
DoctorCheck BlockedLocalCheck(std::string id, std::string message, std::string_view prerequisite,
                              std::optional<DoctorTarget> target) {
  if (base::IsBlank(message)) message = "Check is blocked by a prerequisite local state failure.";
  // The doubled braces make nlohmann::json build an object with one key rather than an array,
  // which templateCheck would discard.
  DoctorCheck c = LocalCheck(std::move(id), kStatusBlocked, std::move(message),
                             "Resolve the prerequisite check first.",
                             {{"prerequisite", std::string(prerequisite)}});
  c.target = std::move(target);
  return c;
}

DoctorCheck TelvoCheck(std::string id, std::string_view status, std::string message,
                       std::string next_step, nlohmann::json detail) {
  return templateCheck(std::move(id), status, std::move(message), std::move(next_step),
                       std::move(detail), "telvo", false);
}

DoctorCheck RegistryCheck(std::string id, std::string_view status, std::string message,
                          std::string next_step, nlohmann::json detail) {
  return templateCheck(std::move(id), status, std::move(message), std::move(next_step),
                       std::move(detail), "vrelid", false);
}

// Takes and returns the check by value, so it can be wrapped around a builder call and nested with
// WithHandoff. It replaces any earlier target, and nullopt clears it.
DoctorCheck WithTarget(DoctorCheck c, std::optional<DoctorTarget> target) {
  c.target = std::move(target);
  return c;
}

DoctorCheck WithHandoff(DoctorCheck c, DoctorHandoff handoff) {
  c.handoff = std::move(handoff);
  return c;
}

// Shortens a path under the home directory for display. With HOME=/home/ann, "/home/ann" becomes
// "~" and "/home/ann/p" becomes "~/p", while "/home/annex" is left alone because the prefix is
// compared with its trailing slash.
std::string DoctorAbbreviateHome(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty()) return "";
  const char* home_env = std::getenv("HOME");
  // Without a usable HOME there is nothing to abbreviate, and the path comes back trimmed but not
  // passed through cleanPath.
  if (home_env == nullptr || *home_env == '\0') return std::string(p);
  // Both paths go through the same cleaning first, so that they are compared in one form.
  std::string home = cleanPath(home_env);
  std::string cleaned = cleanPath(p);
  if (cleaned == home) return "~";
  if (home != "/" && cleaned.starts_with(home + "/")) return "~/" + cleaned.substr(home.size() + 1);
  return cleaned;
}

// The target keeps the full path as its id and the abbreviated one for display, so tools can still
// open it while people see the short form.
std::optional<DoctorTarget> LocalPathTarget(std::string_view path) {
  std::string p = base::Trimmed(path);
  if (p.empty()) return std::nullopt;
  return DoctorTarget{"local_path", p, DoctorAbbreviateHome(p)};
}

// Always yields a target, even for an empty id; the JSON then shows the type alone. The optional
// return type lets the result be passed straight to WithTarget or BlockedLocalCheck.
std::optional<DoctorTarget> TypedTarget(std::string type, std::string_view id) {
  return DoctorTarget{std::move(type), std::string(id), ""};
}

// Offers the dry-run form of the fix command, so following the hint shows the plan first. For the
// id "x.y" the command is "vrel doctor --fix --dry-run x.y".
DoctorFixInfo SafeDoctorFixInfo(std::string_view check_id) {
  DoctorFixInfo f;
  f.available = true;
  f.safe = true;
  f.command = "vrel doctor --fix --dry-run " + base::Trimmed(check_id);
  f.dry_run = true;
  return f;
}

// ---- handoffs ----

namespace {
constexpr const char* kRunbook = "docs/support/agent-identity-recovery.md";
}

namespace {

// One row per handoff the checks can hand over: what the record says, and the short line the
// text form shows when a handoff with that action carries no expected action of its own.
struct HandoffRow {
  // Lookup key of the row. It must be unique, because findHandoff returns the first match and a
  // second row with the same action would never be reached.
  std::string_view action;
  std::string_view required_authority;
  // Empty in the registry repair row, where it depends on the local key and is filled in by the
  // code that uses the handoff.
  std::string_view caller_authority_status;
  std::string_view expected_action;
  std::string_view dry_run_command;
  std::string_view dashboard_action;
  // Exactly two entries per row. A row giving only one would leave the second empty, and handoff()
  // would copy that empty text into the record.
  std::array<std::string_view, 2> consequences;
  std::string_view doctor_refusal_reason;
  std::string_view replacement_guidance;
  std::string_view concise_line;
};

// clang-format off
constexpr HandoffRow kHandoffs[] = {
    {"global_identity_lifecycle_review", "team-admin", "unknown",
     "Review global identity lifecycle with an authorized owner; missing local state alone is "
     "not enough to archive, replace, delete, or unclaim.",
     "",
     "Hosted dashboard archive/replace is conditional on confirmed team or org authority and "
     "managed identity context.",
     {"global identities outlive workspace paths",
      "archive or replacement changes identity lifecycle and trust continuity"},
     "high_impact_global_identity_lifecycle",
     "Do not replace a global identity solely because local files are missing; inspect "
     "registry and authority first.",
     "Review global identity lifecycle with an authorized owner; doctor will not apply it "
     "automatically."},
    {"global_identity_replacement_review", "team-admin", "not_detected",
     "Review global identity replacement only after identity key loss or unusable custody is "
     "confirmed with the required authority.",
     "",
     "Hosted dashboard Replace is conditional on dashboard/team authority and managed namespace "
     "authority.",
     {"replacement creates a new identity continuity claim",
      "address continuity requires namespace/controller authority"},
     "high_impact_global_identity_replacement",
     "When the existing DID key is valid, repair DID/address registration before considering "
     "replacement.",
     "Review replacement only with the required authority; doctor will not replace "
     "identities."},
    {"suspected_key_mismatch_review", "caller", "not_detected",
     "Review the key mismatch before any recovery action; doctor will not rotate, replace, or "
     "rewrite identity keys.",
     "",
     "",
     {"wrong key repair can break identity continuity",
      "registry key mismatch may indicate corruption or stale local state"},
     "suspected_key_mismatch",
     "When the existing DID key is valid, repair registry/address state before replacement.",
     "Review the key mismatch before any recovery action."},
    {"global_identity_registry_repair_review", "caller", "",
     "Review caller-authorized DID registry repair; register or repair the existing DID when "
     "the local DID key is valid.",
     "vrel doctor registry --online",
     "",
     {"DID registration changes registry state for the global identity",
      "doctor will not register or replace the identity automatically"},
     "global_identity_registry_repair_required",
     "Caller-authorized DID repair or registration is preferred before replacement when the "
     "existing DID key is valid.",
     "Review caller-authorized DID registry repair before considering replacement."},
    {"managed_address_repair_review", "namespace-controller", "not_detected",
     "Review address repair with namespace authority; prefer address repair when the existing "
     "DID key is valid.",
     "",
     "Use a hosted managed-address repair action only when the namespace is cloud-managed and "
     "the caller has dashboard authority.",
     {"address registration or reassignment changes public address routing",
      "doctor will not use public namespace discovery as ownership proof"},
     "high_impact_address_repair",
     "Address repair is first-line when the existing DID key remains valid; replacement is for "
     "lost or unusable identity key/custody plus address-continuity authority.",
     "Review address repair with namespace authority; doctor will not change registry state."},
    {"namespace_controller_recovery_review", "namespace-controller", "not_detected",
     "Review BYOD namespace recovery with the namespace-controller owner; doctor does not "
     "recover or rotate controller keys.",
     "",
     "Hosted dashboard recovery applies only when cloud actually holds managed "
     "namespace/controller authority.",
     {"without namespace-controller authority, address repair or reassignment cannot be proven",
      "if both identity and BYOD controller keys are lost, there may be no safe recovery path"},
     "namespace_controller_authority_required",
     "Do not use hosted replacement for BYOD addresses unless controller authority is available.",
     "Review namespace-controller recovery with the controller owner."},
};
// clang-format on

const HandoffRow* findHandoff(std::string_view action) {
  // The returned pointer refers to the constant table, so it stays valid for the whole run; an
  // action without a row gives nullptr.
  for (const auto& row : kHandoffs) {
    if (row.action == action) return &row;
  }
  return nullptr;
}

// Copies a row into a record that the caller owns and may extend. The explicit command and the
// authority evidence are not in the table and stay empty until the caller sets them.
DoctorHandoff handoff(std::string_view action) {
  // The action must have a row, since the result is dereferenced at once. Each wrapper below
  // passes a literal that is in the table; when renaming an action, change both places together.
  const HandoffRow& row = *findHandoff(action);
  DoctorHandoff h;
  h.action = row.action;
  h.required_authority = row.required_authority;
  h.caller_authority_status = row.caller_authority_status;
  h.expected_action = row.expected_action;
  h.dry_run_command = row.dry_run_command;
  h.dashboard_action = row.dashboard_action;
  h.consequences.assign(row.consequences.begin(), row.consequences.end());
  h.doctor_refusal_reason = row.doctor_refusal_reason;
  h.replacement_guidance = row.replacement_guidance;
  h.support_runbook_ref = kRunbook;
  return h;
}

}  // namespace

DoctorHandoff GlobalIdentityLifecycleReviewHandoff() {
  return handoff("global_identity_lifecycle_review");
}
DoctorHandoff GlobalIdentityReplacementReviewHandoff() {
  return handoff("global_identity_replacement_review");
}
DoctorHandoff SuspectedKeyMismatchReviewHandoff() {
  return handoff("suspected_key_mismatch_review");
}
// The returned record still has an empty caller authority status, which the caller should set
// according to whether the local key matches, along with the register command when it does.
DoctorHandoff RegistryRepairReviewHandoff() {
  return handoff("global_identity_registry_repair_review");
}
DoctorHandoff ManagedAddressRepairReviewHandoff() {
  return handoff("managed_address_repair_review");
}
DoctorHandoff NamespaceControllerRecoveryReviewHandoff() {
  return handoff("namespace_controller_recovery_review");
}

// ---- report ----

std::string AggregateDoctorStatus(const std::vector<DoctorCheck>& checks) {
  // Starting from ok means that a report without checks counts as ok.
  std::string status(kStatusOK);
  for (const auto& c : checks) {
    // Only a higher rank replaces the current status. For ok, warn, blocked, unknown the ranks are
    // 1, 4, 5, 3, so the result climbs to blocked and the later unknown does not lower it.
    if (DoctorStatusRank(c.status) > DoctorStatusRank(status)) status = c.status;
  }
  return status;
}

// Prefers the handoff's own expected action, then the table line for its action, and last a
// general sentence, so an existing handoff always yields some text. Only a null pointer gives an
// empty string.
std::string ConciseDoctorHandoffLine(const DoctorHandoff* h) {
  if (h == nullptr) return "";
  if (!base::IsBlank(h->expected_action)) return base::Trimmed(h->expected_action);
  if (const HandoffRow* row = findHandoff(h->action)) return std::string(row->concise_line);
  return "Review this high-impact action with the required authority.";
}

// The short form shows status, id, message and one handoff line for each check. Verbose adds the
// authority, commands, consequences and next step, skipping those that are empty.
std::string FormatDoctorOutput(const DoctorOutput& out, bool verbose) {
  // Check messages quote files, servers and the registry: shown escaped, and a message of
  // several lines keeps them under its check.
  auto line = [](std::string_view t) { return base::SafeTerminalLine(t); };
  // The indent matches the eight spaces that open the handoff and next lines below, so
  // continuation lines align with them.
  auto block = [](std::string_view t) { return base::SafeTerminalBlock(t, "        "); };
  std::string s = fmt::format("Doctor: {}\nMode:   {}\n", line(out.status), line(out.mode));
  if (!out.subject.working_dir.empty()) {
    // The home directory is abbreviated before escaping, because the prefix comparison needs the
    // path as it really is.
    s += fmt::format("Path:   {}\n", line(DoctorAbbreviateHome(out.subject.working_dir)));
  }
  if (out.checks.empty()) return s + "Checks: none\n";
  s += "Checks:\n";
  for (const auto& c : out.checks) {
    s += fmt::format("  [{}] {} \u2014 {}\n", line(c.status), line(c.id), block(c.message));
    if (c.handoff) {
      const DoctorHandoff& h = *c.handoff;
      s += fmt::format("        handoff: {}\n", block(ConciseDoctorHandoffLine(&h)));
      if (verbose) {
        s += fmt::format("        authority: {} ({})\n", line(h.required_authority),
                         line(h.caller_authority_status));
        if (!h.caller_authority_evidence.empty()) {
          s += fmt::format("        evidence: {}\n",
                           line(base::Join(h.caller_authority_evidence, ", ")));
        }
        if (!h.explicit_command.empty())
          s += fmt::format("        command: {}\n", line(h.explicit_command));
        if (!h.dry_run_command.empty())
          s += fmt::format("        dry-run: {}\n", line(h.dry_run_command));
        if (!h.dashboard_action.empty())
          s += fmt::format("        dashboard: {}\n", block(h.dashboard_action));
        if (!h.consequences.empty())
          s += fmt::format("        consequences: {}\n", block(base::Join(h.consequences, "; ")));
      }
    }
    if (verbose && !c.next_step.empty()) s += fmt::format("        next: {}\n", block(c.next_step));
  }
  return s;
}

// ---- URLs ----

base::Result<NormalizedURL> NormalizeLocalURLForDoctor(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return base::Fail("empty URL");
  auto parsed = vrelid::ParseURL(text);
  // The failure texts are fixed and do not quote the input, which may contain a user name or
  // password.
  if (!parsed) return base::Fail("invalid URL syntax");
  const vrelid::URL& u = *parsed;
  if (u.scheme.empty() || u.host.empty()) return base::Fail("URL must include scheme and host");
  if (u.scheme != "http" && u.scheme != "https") return base::Fail("URL must use http or https");
  NormalizedURL n;
  n.url = u.scheme + "://" + u.HostPort() + u.raw_path;
  n.removed_userinfo = u.has_user;
  n.removed_query = !u.raw_query.empty();
  n.removed_fragment = !u.fragment.empty();
  return n;
}

// The caller picks the key under which the cleaned URL is stored. The three removal flags are
// added together, and only if the URL needs a rewrite, so their absence means that nothing was
// removed.
nlohmann::json DoctorURLDetail(std::string_view key, const NormalizedURL& n) {
  nlohmann::json d = nlohmann::json::object();
  d[std::string(key)] = n.url;
  if (n.NeedsRewrite()) {
    d["removed_userinfo"] = n.removed_userinfo;
    d["removed_query"] = n.removed_query;
    d["removed_fragment"] = n.removed_fragment;
  }
  return d;
}

// ---- service errors ----

namespace {

// The text of a printable scalar: a trimmed string or a number in its shortest decimal form,
// non-empty, valid UTF-8, without control characters; cut to 128 code points.
std::optional<std::string> printableDoctorScalar(const nlohmann::json& v) {
  std::string text;
  if (v.is_string()) {
    text = base::Trimmed(v.get<std::string>());
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    text = v.dump();
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    text = fmt::format("{}", d);
    if (text.find_first_of("eE") != std::string::npos || text.ends_with(".0")) {
      // Plain decimal notation, fewest digits: integral values without a fraction.
      if (d == static_cast<double>(static_cast<int64_t>(d))) {
        text = fmt::format("{}", static_cast<int64_t>(d));
      } else {
        text = fmt::format("{:f}", d);
        while (text.ends_with("0")) text.pop_back();
      }
    }
  } else {
    // Booleans, null, arrays and objects give no text, which makes requestIDFromObject go on to
    // its next key.
    return std::nullopt;
  }
  // The validity check must come before the loop, which derives each character's length from its
  // first byte alone and would lose its place in malformed text.
  if (text.empty() || !base::ValidUTF8(text)) return std::nullopt;
  size_t points = 0;
  size_t cut = text.size();
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // One control character rejects the whole text. The loop runs to the end even after the cut is
    // known, so a control character beyond the 128th code point rejects it as well.
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    // The control characters U+0080 to U+009F are encoded in UTF-8 as 0xc2 followed by 0x80 to
    // 0x9f, so they need a look at the second byte.
    if (c == 0xc2 && i + 1 < text.size()) {
      unsigned char n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return std::nullopt;
    }
    // The leading bits of the first byte give the length: 0xc3 shifted by 5 is 0x6, two bytes;
    // 0xe2 shifted by 4 is 0xe, three bytes; 0xf0 falls through to four.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
    // Records the byte offset where the 129th code point starts, so the cut never splits a
    // character. With 130 two-byte characters the text has 260 bytes and is cut at 256.
    if (points == 128 && cut == text.size()) cut = i;
    ++points;
    i += len;
  }
  return text.substr(0, cut);
}

// Tries the keys in this order, and a key whose value is unusable does not end the search:
// {"request_id":null,"trace_id":"t-1"} gives "t-1".
std::optional<std::string> requestIDFromObject(const nlohmann::json& obj) {
  for (const char* key : {"request_id", "trace_id", "correlation_id"}) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (auto v = printableDoctorScalar(*it)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ExtractDoctorRequestID(std::string_view body) {
  if (base::IsBlank(body)) return std::nullopt;
  auto parsed = vrelid::wire::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& v = *parsed;
  // An id at the top level wins; the nested detail object is searched only when there is none, and
  // no deeper level is looked at.
  if (auto id = requestIDFromObject(v)) return id;
  auto detail = v.find("detail");
  if (detail != v.end() && detail->is_object()) return requestIDFromObject(*detail);
  return std::nullopt;
}

// The two error types keep the server's answer in different fields, body and detail, and both are
// read as JSON text. Any other error has no answer to search and gives nullopt.
std::optional<std::string> DoctorRequestIDFromError(const base::Error& err) {
  if (const auto* api = err.As<vrelid::APIError>()) return ExtractDoctorRequestID(api->body);
  if (const auto* reg = err.As<vrelid::RegistryError>()) return ExtractDoctorRequestID(reg->detail);
  return std::nullopt;
}

}  // namespace diagnostics
