// What `vrel doctor` and `vrel check` share: their flags and the body that runs the report.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/vrel/frame/app.h"
#include "diagnostics/runner.h"

namespace vrelcli {

struct DoctorFlags {
  bool verbose = false;
  bool offline = false;
  bool online = false;
  bool fix = false;
  bool dry_run = false;
  std::string output;
};

// --verbose, --offline and --online (persistent), --fix and --dry-run (this command only).
void BindDoctorCommandFlags(Command& cmd, DoctorFlags* flags);
base::Result<void> ValidateDoctorModeFlags(const DoctorFlags& flags);
diagnostics::DoctorOptions DoctorOptionsFor(App& app, const DoctorFlags& flags,
                                            std::vector<std::string> categories);
// Validates the mode flags, builds the report and prints it (JSON or text).
base::Result<void> RunDoctorCommand(App& app, const DoctorFlags& flags,
                                    diagnostics::DoctorOptions options);
// The body of `doctor` and `check`: every category, and fixes when asked.
base::Result<void> RunDoctorAllCommand(App& app, const DoctorFlags& flags, Invocation& inv);

}  // namespace vrelcli
