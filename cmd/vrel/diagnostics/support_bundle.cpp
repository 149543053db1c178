// `vrel doctor support-bundle`: the report over every category, redacted, written to a file.
#include "diagnostics/support_bundle.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "cmd/vrel/diagnostics/commands.h"
#include "cmd/vrel/diagnostics/doctor_command.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"

namespace vrelcli {

namespace {

base::Result<void> runDoctorSupportBundle(App& app, const DoctorFlags& f) {
  // The flag is optional to the parser, so a missing --output shows up only here, as a blank
  // value. Testing it first means no check runs for a report that has nowhere to go.
  if (base::IsBlank(f.output)) return base::Fail(UsageErrorf("--output is required"));
  TRY(ValidateDoctorModeFlags(f));
  diagnostics::DoctorOptions o = DoctorOptionsFor(app, f, diagnostics::AllDoctorCategories());
  diagnostics::DoctorSupportBundle bundle = TRY(diagnostics::BuildDoctorSupportBundle(o));
  // Trimmed before cleaning, so that spaces around the value do not become part of the file name.
  std::string path = base::CleanPath(base::TrimSpace(f.output));
  // A failed write returns here, so success is reported only for a file that was written.
  TRY(diagnostics::WriteDoctorSupportBundleFile(path, bundle));
  if (app.json) {
    // With JSON output the report itself is printed, not the path.
    PrintJSON(app, bundle.report);
  } else {
    app.Out().Write(fmt::format("Wrote doctor support bundle to {}\n", path));
  }
  return {};
}

}  // namespace

// The flags object belongs to `doctor`, which binds the mode flags to it; only --output is added
// here, so `f` must stay valid as long as the command does.
void AddDoctorSupportBundleCommand(Command& doctor, App& app, DoctorFlags* f) {
  auto& bundle = doctor.AddCommand("support-bundle", "Write a redacted doctor support bundle");
  bundle.args = NoArgs();
  bundle.Flags().String("output", &f->output, "Output JSON file");
  bundle.run = [&app, f](Invocation&) { return runDoctorSupportBundle(app, *f); };
}

}  // namespace vrelcli
