// `vrel doctor`: the diagnostics report over every category, one subcommand per category, and
// `doctor support-bundle`. The checks are the diagnostics library's; this binds flags and prints.
#include <fmt/format.h>

#include "cmd/vrel/diagnostics/commands.h"
#include "cmd/vrel/diagnostics/doctor_command.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "diagnostics/checks.h"

namespace vrelcli {

void BindDoctorCommandFlags(Command& cmd, DoctorFlags* f) {
  auto& pf = cmd.PersistentFlags();
  pf.Bool("verbose", &f->verbose, "Include verbose diagnostic details");
  pf.Bool("offline", &f->offline, "Run without network checks");
  pf.Bool("online", &f->online, "Allow online checks");
  cmd.Flags().Bool("fix", &f->fix, "Apply safe doctor fixes");
  cmd.Flags().Bool("dry-run", &f->dry_run, "Plan fixes without applying them");
}

base::Result<void> ValidateDoctorModeFlags(const DoctorFlags& f) {
  if (f.offline && f.online) {
    return base::Fail(UsageErrorf("--offline and --online are mutually exclusive"));
  }
  if (f.dry_run && !f.fix) return base::Fail(UsageErrorf("--dry-run requires --fix"));
  return {};
}

diagnostics::DoctorOptions DoctorOptionsFor(App& app, const DoctorFlags& f,
                                            std::vector<std::string> categories) {
  diagnostics::DoctorOptions o;
  o.categories = std::move(categories);
  o.mode = diagnostics::DoctorModeFromFlags(f.offline, f.online);
  o.verbose = f.verbose;
  o.server_name = app.server_name;
  o.team = app.team;
  return o;
}

base::Result<void> RunDoctorCommand(App& app, const DoctorFlags& f, diagnostics::DoctorOptions o) {
  TRY(ValidateDoctorModeFlags(f));
  diagnostics::DoctorOutput out = diagnostics::BuildDoctorOutput(o);
  PrintOutput(app, diagnostics::DoctorOutputJSON(out),
              [&] { return diagnostics::FormatDoctorOutput(out, o.verbose); });
  // A service or registry the directory uses that gives no answer the commands can use (none,
  // another server's, one that does not know the team), or a member removed from its team,
  // fails every command there: the report says so, and so does the exit status, for scripts
  // that run the check first.
  for (const auto& c : out.checks) {
    if (!diagnostics::FailsEveryCommand(c)) continue;
    return base::Fail(base::CLIErrorf(1, "{} {}", c.message, c.next_step));
  }
  return {};
}

base::Result<void> RunDoctorAllCommand(App& app, const DoctorFlags& f, Invocation& inv) {
  // Before the flag tests: a check id is only ever a fix target.
  if (!inv.args.empty() && !f.fix) {
    return base::Fail(UsageErrorf("check-id arguments are only supported with --fix"));
  }
  diagnostics::DoctorOptions o = DoctorOptionsFor(app, f, diagnostics::AllDoctorCategories());
  o.fix = f.fix;
  o.dry_run = f.dry_run;
  if (!inv.args.empty()) o.fix_target = inv.args[0];
  return RunDoctorCommand(app, f, std::move(o));
}

void AddDoctorCommands(Command& root, App& app) {
  auto& doctor = root.AddCommand("doctor [check-id]",
                                 "Diagnose local identity, workspace, and coordination state");
  doctor.group_id = "utility";
  doctor.args = RangeArgs(0, 1);
  auto* f = doctor.Make<DoctorFlags>();
  BindDoctorCommandFlags(doctor, f);
  doctor.run = [&app, f](Invocation& inv) { return RunDoctorAllCommand(app, *f, inv); };

  for (const auto& category : diagnostics::DoctorCategories()) {
    std::string name(category.name);
    auto& sub = doctor.AddCommand(name, fmt::format("Run {} doctor checks", name));
    sub.args = NoArgs();
    sub.run = [&app, f, name](Invocation&) {
      return RunDoctorCommand(app, *f, DoctorOptionsFor(app, *f, {name}));
    };
  }

  AddDoctorSupportBundleCommand(doctor, app, f);
}

}  // namespace vrelcli
