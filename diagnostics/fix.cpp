/*
 * Turns the fixes that doctor checks advertise into recorded plans and, outside a dry run, into
 * changes. RunFixFramework picks checks from the report, so it has to run after the checks have
 * been added. For a chosen check, runFixForCheck finds the handler and takes its plan through
 * normalizePlan, ValidateDoctorFixPlan and Apply. Success, refusal and failure alike end in
 * addFixPlan, which stores the plan in the report and adds a check describing the outcome.
 */
#include "diagnostics/fix.h"

#include "base/strings.h"
#include "diagnostics/runner.h"
#include "vrelconfig/layout.h"

namespace diagnostics {

void DoctorFixRegistry::Register(std::shared_ptr<DoctorFixHandler> handler) {
  if (!handler) return;
  // The id is trimmed the same way Find trims its argument; otherwise an id with stray spaces
  // would be stored under a key that no lookup reaches.
  std::string id = base::Trimmed(handler->CheckID());
  if (id.empty()) return;
  handlers_[id] = std::move(handler);
}

DoctorFixHandler* DoctorFixRegistry::Find(std::string_view check_id) const {
  auto it = handlers_.find(base::Trimmed(check_id));
  return it == handlers_.end() ? nullptr : it->second.get();
}

DoctorFixPlan PlannedDoctorFixPlan(const DoctorCheck& check) {
  DoctorFixPlan p;
  p.check_id = base::Trimmed(check.id);
  p.plan_id = "fix:" + p.check_id;
  p.status = "planned";
  p.source = "local";
  p.authority = "caller";
  p.target = check.target;
  // A handler that starts from this template passes the plan half of the "unsafe" gate unless it
  // clears the flag later.
  p.safe = true;
  return p;
}

DoctorFixPlan RefusedDoctorFixPlan(std::string_view check_id, const DoctorCheck* check,
                                   std::string reason, std::string detail, std::string next_step) {
  DoctorFixPlan p;
  p.check_id = base::Trimmed(check_id);
  p.plan_id = "fix:" + p.check_id;
  p.status = "refused";
  p.source = "local";
  p.authority = "caller";
  // The check is null when the refusal is about the request as a whole, such as a --fix target
  // that matched nothing; the local source and caller authority set above then stand.
  if (check != nullptr) {
    p.source = check->source;
    p.authority = check->authority;
    p.target = check->target;
  }
  p.refusal_reason = std::move(reason);
  p.refusal_detail = std::move(detail);
  p.next_step = std::move(next_step);
  return p;
}

namespace {

// Terms match as plain substrings, not whole words, so "archive" also matches "archived" and
// "address" matches "addresses".
bool hasTerm(std::string_view text, std::initializer_list<std::string_view> terms) {
  for (std::string_view t : terms) {
    if (text.find(t) != std::string_view::npos) return true;
  }
  return false;
}

// Fills what the handler left blank from the check and keeps what it set. check_id comes first
// because plan_id is built from it, and dry_run is overwritten with the run's own setting.
DoctorFixPlan normalizePlan(const DoctorFixContext& fc, const DoctorCheck& check, DoctorFixPlan p) {
  if (base::IsBlank(p.check_id)) p.check_id = check.id;
  if (base::IsBlank(p.plan_id)) p.plan_id = "fix:" + p.check_id;
  if (p.source.empty()) p.source = check.source;
  if (p.authority.empty()) p.authority = check.authority;
  if (!p.target) p.target = check.target;
  p.dry_run = fc.dry_run;
  return p;
}

void addFixPlan(DoctorRunner& r, DoctorFixPlan plan) {
  // Set here as well as in normalizePlan, because refusals built from the template come straight
  // here.
  plan.dry_run = r.Options().dry_run;
  std::string id;
  std::string_view status;
  std::string message;
  if (plan.status == "noop" || plan.status == "applied") {
    id = "doctor.fix." + plan.status;
    status = kStatusOK;
    message = "Doctor fix completed.";
    // An applied fix says what it changed.
    if (plan.status == "applied") {
      for (const auto& m : plan.planned_mutations) {
        if (!base::IsBlank(m.description)) message += " " + base::Trimmed(m.description);
      }
    }
  } else if (plan.status == "failed") {
    id = "doctor.fix.failed";
    status = kStatusFail;
    message = "Doctor fix failed.";
  } else if (plan.status == "refused") {
    std::string reason = base::Trimmed(plan.refusal_reason);
    // The refusal reason becomes part of the check id: "ambiguous_state" gives
    // doctor.fix.ambiguous_state, and a blank reason falls back to doctor.fix.safety_refused.
    id = "doctor.fix." + (reason.empty() ? std::string("safety_refused") : reason);
    status = kStatusBlocked;
    message = "Doctor fix was refused.";
  } else {
    id = "doctor.fix.planned";
    status = kStatusInfo;
    message = "Doctor fix plan is available.";
  }
  nlohmann::json detail = {
      {"check_id", plan.check_id}, {"plan_id", plan.plan_id}, {"dry_run", plan.dry_run}};
  if (!plan.refusal_reason.empty()) detail["reason"] = plan.refusal_reason;
  if (!plan.refusal_detail.empty()) detail["safety_reason"] = plan.refusal_detail;
  DoctorCheck c = LocalCheck(id, status, message, plan.next_step, std::move(detail));
  c.target = plan.target;
  DoctorFixInfo fix;
  fix.available = plan.status != "refused";
  fix.safe = plan.safe;
  fix.dry_run = plan.dry_run;
  fix.reason = plan.refusal_reason;
  c.fix = fix;
  // The plan is moved away here, so the check and its fix info must have taken their fields from
  // it before this point.
  r.Report().fixes.push_back(std::move(plan));
  r.Add(std::move(c));
}

void runFixForCheck(DoctorRunner& r, const DoctorFixContext& fc, const DoctorCheck& check) {
  if (!check.fix || !check.fix->available) {
    addFixPlan(r, RefusedDoctorFixPlan(check.id, &check, "fix_not_advertised", "",
                                       "This check does not advertise an available doctor fix."));
    return;
  }
  DoctorFixHandler* handler = r.Fixes().Find(check.id);
  if (handler == nullptr) {
    addFixPlan(r, RefusedDoctorFixPlan(check.id, &check, "no_fix_registered", "",
                                       "This check advertises a fix, but no fix handler is "
                                       "registered in this build."));
    return;
  }
  DoctorFixHandler& h = *handler;
  base::Context ctx = base::Context::Background();
  auto planned = h.Plan(ctx, fc, check);
  if (!planned) {
    addFixPlan(r, RefusedDoctorFixPlan(check.id, &check, "safety_refused", "precondition",
                                       "Fix planning failed; no mutation was attempted."));
    return;
  }
  DoctorFixPlan plan = normalizePlan(fc, check, std::move(*planned));
  // The handler's own refusal is recorded before the gates run, so its specific reason and next
  // step are not replaced by a general one such as "unsafe".
  if (plan.status == "refused") {
    addFixPlan(r, std::move(plan));
    return;
  }
  if (std::string gate = ValidateDoctorFixPlan(check, plan); !gate.empty()) {
    addFixPlan(r, RefusedDoctorFixPlan(check.id, &check, "safety_refused", gate,
                                       "Common doctor fix safety gates refused this plan."));
    return;
  }
  // The dry run stops after the gates, so it shows the same gate refusals as a real run but does
  // not reach Apply.
  if (fc.dry_run) {
    plan.status = "planned";
    plan.dry_run = true;
    addFixPlan(r, std::move(plan));
    return;
  }
  // The plan is passed as a copy, which keeps it intact for the failure record below.
  auto applied = h.Apply(ctx, fc, plan);
  if (!applied) {
    plan.status = "failed";
    plan.refusal_reason = "apply_failed";
    plan.refusal_detail = "precondition";
    plan.next_step = "Fix apply failed; inspect local state or rerun doctor.";
    addFixPlan(r, std::move(plan));
    return;
  }
  DoctorFixPlan result = normalizePlan(fc, check, std::move(*applied));
  // A handler that succeeds without setting a final status counts as having applied the fix;
  // "noop" and "refused" are kept as returned.
  if (result.status.empty() || result.status == "planned") result.status = "applied";
  addFixPlan(r, std::move(result));
}

}  // namespace

namespace {

// The part of a path that says what is changed: from its last .vrel/ component on, else its file
// name. The directories above it are where the user keeps the workspace (a folder named
// "signing-key-tool" or "address-book"), not what the fix touches.
std::string scannedPath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  const std::string state_dir = std::string(vrelconfig::kStateDirName) + "/";
  // A relative path that begins with the state folder has no slash before it, so the search below
  // would miss it.
  if (p.starts_with(state_dir)) return p;
  // Adding 1 drops the leading slash: /home/me/address-book/.vrel/teams.yaml becomes
  // .vrel/teams.yaml, and the word "address" no longer counts.
  if (size_t at = p.rfind("/" + state_dir); at != std::string::npos) return p.substr(at + 1);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::string ProhibitedDoctorFixMutation(const DoctorFixMutation& m) {
  std::string target_text;
  if (m.target) {
    bool path = m.target->type == "local_path";
    target_text = m.target->type + " " + (path ? scannedPath(m.target->id) : m.target->id) + " " +
                  (path ? scannedPath(m.target->display) : m.target->display);
  }
  // Paths are shortened before the scan, but the operation, description and resource are scanned
  // whole, so the wording a handler chooses can trip a rule below.
  std::string joined =
      base::ToLowerASCII(m.operation + " " + m.description + " " + scannedPath(m.path) + " " +
                         m.resource + " " + target_text);
  // Two forms are searched: joined keeps punctuation for file names and "did:vrel:", while
  // normalized turns separators into spaces so that signing_key and signing-key both read "signing
  // key".
  std::string normalized = joined;
  for (char& c : normalized) {
    if (c == '_' || c == '-' || c == '.') c = ' ';
    if (c == '\\') c = '/';
  }
  const std::string key_path = vrelconfig::WorktreeDisplayPath(vrelconfig::kSigningKeyFileName);
  if (hasTerm(joined, {key_path, vrelconfig::kSigningKeyFileName}) ||
      hasTerm(normalized, {"signing key", "private key", "private key material"})) {
    return "private_key_material";
  }
  if (hasTerm(normalized, {"unclaim"}) ||
      (hasTerm(normalized, {"presence"}) && hasTerm(normalized, {"cleanup", "clear", "delete"}))) {
    return "coordination_cleanup";
  }
  // Needs both a lifecycle verb and an identity or address term. An operation such as
  // rewrite_identity_metadata names an identity but has none of these verbs, so it passes.
  if (hasTerm(normalized, {"delete", "archive", "replace", "retire", "lifecycle", "reassign"}) &&
      (hasTerm(joined, {"did:vrel:"}) ||
       hasTerm(normalized, {"did vrel", "identity", "address"}))) {
    return "global_identity_lifecycle";
  }
  return "";
}

// The first gate that fails gives the answer, so the order decides which reason is reported when
// several apply.
std::string ValidateDoctorFixPlan(const DoctorCheck& check, const DoctorFixPlan& plan) {
  if (!check.fix || !check.fix->available) return "fix_not_advertised";
  if (!check.fix->safe || !plan.safe) return "unsafe";
  if (plan.high_impact) return "high_impact";
  if (!plan.authority.empty() && plan.authority != "caller") return "authority";
  for (const auto& pc : plan.preconditions) {
    if (!pc.passed) return "precondition";
  }
  for (const auto& m : plan.planned_mutations) {
    if (std::string word = ProhibitedDoctorFixMutation(m); !word.empty()) return word;
  }
  return "";
}

void DoctorRunner::RunFixFramework() {
  DoctorFixContext fc{WorkingDir(), Mode(), Options().dry_run, Options().fix_target};
  std::string target = base::Trimmed(Options().fix_target);
  // Copies: recording a plan appends to the check list being walked.
  std::vector<DoctorCheck> chosen;
  if (!target.empty()) {
    for (const auto& c : Report().checks) {
      // A named check is taken even when it offers no fix; runFixForCheck then records a refusal
      // that says so instead of the request passing silently.
      if (c.id == target) {
        chosen.push_back(c);
        break;
      }
    }
    if (chosen.empty()) {
      addFixPlan(*this, RefusedDoctorFixPlan(target, nullptr, "target_not_found", "",
                                             "No emitted doctor check matched the requested --fix "
                                             "target."));
      return;
    }
  } else {
    for (const auto& c : Report().checks) {
      if (c.fix && c.fix->available) chosen.push_back(c);
    }
    if (chosen.empty()) {
      addFixPlan(*this, RefusedDoctorFixPlan("all", nullptr, "fix_not_advertised", "",
                                             "No emitted doctor checks advertised an available "
                                             "safe fix."));
      return;
    }
  }
  // Checks run one after another, so a later plan reads the files as earlier fixes left them, and
  // a refusal or failure does not stop the rest.
  for (const auto& c : chosen) runFixForCheck(*this, fc, c);
}

}  // namespace diagnostics
