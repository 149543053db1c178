// Fixes: a check that can be repaired locally advertises a fix; `--fix` turns it into a plan,
// runs the plan through safety gates that refuse anything beyond the caller's own local
// metadata, and (without `--dry-run`) applies it through the handler registered for the check.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "diagnostics/report.h"

namespace diagnostics {

struct DoctorFixContext {
  std::string working_dir;
  std::string mode;
  bool dry_run = false;
  std::string fix_target;
};

class DoctorFixHandler {
 public:
  virtual ~DoctorFixHandler() = default;
  // Re-checks the state the plan was made against and refuses rather than act when it changed.
  virtual base::Result<DoctorFixPlan> Apply(const base::Context& ctx, const DoctorFixContext& fc,
                                            DoctorFixPlan plan) = 0;
  virtual std::string CheckID() const = 0;
  // Reads only: "planned", "noop" or "refused".
  virtual base::Result<DoctorFixPlan> Plan(const base::Context& ctx, const DoctorFixContext& fc,
                                           const DoctorCheck& check) = 0;
};

// The handlers of one doctor run, by check id (BuiltinDoctorFixRegistry() in fix_handlers.h
// holds the built-in ones; a test brings its own).
class DoctorFixRegistry {
 public:
  // Stores the handler under its CheckID(); a null handler or a blank id is ignored, a later one
  // for the same id replaces the earlier.
  void Register(std::shared_ptr<DoctorFixHandler> handler);
  // The handler for the trimmed id, or null.
  DoctorFixHandler* Find(std::string_view check_id) const;

 private:
  std::map<std::string, std::shared_ptr<DoctorFixHandler>, std::less<>> handlers_;
};

// The gate that refuses a plan, or "": fix_not_advertised, unsafe, high_impact, authority,
// precondition, or a prohibited-mutation word.
std::string ValidateDoctorFixPlan(const DoctorCheck& check, const DoctorFixPlan& plan);
// "private_key_material", "coordination_cleanup", "global_identity_lifecycle" or "".
std::string ProhibitedDoctorFixMutation(const DoctorFixMutation& m);

// The plan templates: "planned" (safe, source local, authority caller) and "refused".
DoctorFixPlan PlannedDoctorFixPlan(const DoctorCheck& check);
DoctorFixPlan RefusedDoctorFixPlan(std::string_view check_id, const DoctorCheck* check,
                                   std::string reason, std::string detail, std::string next_step);

}  // namespace diagnostics
