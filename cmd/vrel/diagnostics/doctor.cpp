// `vrel doctor`: the diagnostics report over every category, one subcommand per category, and
// `doctor support-bundle`. The checks live beside this file; this binds flags and prints.
#include "base/strings.h"
#include "cmd/vrel/diagnostics/doctor_command.h"
#include "cmd/vrel/diagnostics/support_bundle.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "vrelid/encoding/fs.h"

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

DoctorOptions DoctorOptionsFor(App& app, const DoctorFlags& f,
                               std::vector<std::string> categories) {
  DoctorOptions o;
  o.categories = std::move(categories);
  o.mode = DoctorModeFromFlags(f.offline, f.online);
  o.verbose = f.verbose;
  o.server_name = app.server_name;
  o.team = app.team;
  return o;
}

base::Result<void> RunDoctorCommand(App& app, const DoctorFlags& f, DoctorOptions o) {
  TRY(ValidateDoctorModeFlags(f));
  DoctorOutput out = BuildDoctorOutput(o);
  PrintOutput(app, DoctorOutputJSON(out), [&] { return FormatDoctorOutput(out, o.verbose); });
  return {};
}

base::Result<void> RunDoctorAllCommand(App& app, const DoctorFlags& f, Invocation& inv) {
  // Before the flag tests: a check id is only ever a fix target.
  if (!inv.args.empty() && !f.fix) {
    return base::Fail(UsageErrorf("check-id arguments are only supported with --fix"));
  }
  DoctorOptions o = DoctorOptionsFor(app, f, AllDoctorCategories());
  o.fix = f.fix;
  o.dry_run = f.dry_run;
  if (!inv.args.empty()) o.fix_target = inv.args[0];
  return RunDoctorCommand(app, f, std::move(o));
}

namespace {

base::Result<void> runDoctorSupportBundle(App& app, const DoctorFlags& f) {
  if (base::IsBlank(f.output)) return base::Fail(UsageErrorf("--output is required"));
  TRY(ValidateDoctorModeFlags(f));
  DoctorOptions o = DoctorOptionsFor(app, f, AllDoctorCategories());
  DoctorSupportBundle bundle = TRY(BuildDoctorSupportBundle(o));
  std::string path = vrelid::CleanPath(base::TrimSpace(f.output));
  TRY(WriteDoctorSupportBundleFile(path, bundle));
  if (app.json) {
    PrintJSON(app, bundle.report);
  } else {
    app.Out().Write(fmt::format("Wrote doctor support bundle to {}\n", path));
  }
  return {};
}

}  // namespace

void AddDoctorCommands(Command& root, App& app) {
  auto& doctor = root.AddCommand("doctor [check-id]",
                                 "Diagnose local identity, workspace, and coordination state");
  doctor.group_id = "utility";
  doctor.args = RangeArgs(0, 1);
  auto* f = doctor.Make<DoctorFlags>();
  BindDoctorCommandFlags(doctor, f);
  doctor.run = [&app, f](Invocation& inv) { return RunDoctorAllCommand(app, *f, inv); };

  for (const char* category : {"local", "identity", "workspace", "team", "registry", "messaging"}) {
    auto& sub = doctor.AddCommand(category, fmt::format("Run {} doctor checks", category));
    sub.args = NoArgs();
    std::string name = category;
    sub.run = [&app, f, name](Invocation&) {
      return RunDoctorCommand(app, *f, DoctorOptionsFor(app, *f, {name}));
    };
  }

  auto& bundle = doctor.AddCommand("support-bundle", "Write a redacted doctor support bundle");
  bundle.args = NoArgs();
  bundle.Flags().String("output", &f->output, "Output JSON file");
  bundle.run = [&app, f](Invocation&) { return runDoctorSupportBundle(app, *f); };
}

}  // namespace vrelcli
