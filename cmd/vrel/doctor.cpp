// `vrel doctor` (with its category subcommands and `support-bundle`), its everyday alias
// `vrel check`, and `vrel upgrade`. The bodies live in cmd/vrel/diagnostics; this file binds
// flags, validates them and prints.
#include "base/strings.h"
#include "cmd/vrel/app.h"
#include "cmd/vrel/diagnostics/runner.h"
#include "cmd/vrel/output.h"

namespace vrelcli {

namespace {

// One object serves `doctor`, its category subcommands and `check`. The flag parser is given
// pointers to these fields, so the object must stay in place until the command has run.
struct DoctorFlags {
  bool verbose = false;
  bool offline = false;
  bool online = false;
  bool fix = false;
  bool dry_run = false;
  std::string output;
};

// Rejects pairs that contradict each other. --fix alone and --fix with --dry-run both pass;
// --dry-run alone does not, as there would be no fixes to plan.
base::Result<void> validateDoctorModeFlags(const DoctorFlags& f) {
  if (f.offline && f.online)
    return base::Fail(UsageErrorf("--offline and --online are mutually exclusive"));
  if (f.dry_run && !f.fix) return base::Fail(UsageErrorf("--dry-run requires --fix"));
  return {};
}

// Copies only the settings that every form of the command shares. The fix fields are left at their
// defaults, and runDoctorAllCommand sets them afterwards.
DoctorOptions optionsFor(App& app, const DoctorFlags& f, std::vector<std::string> categories) {
  DoctorOptions o;
  o.categories = std::move(categories);
  // Giving neither flag is a case of its own, so both values are passed on instead of being
  // reduced to one.
  o.mode = DoctorModeFromFlags(f.offline, f.online);
  o.verbose = f.verbose;
  o.server_name = app.server_name;
  o.team = app.team;
  return o;
}

// Every doctor and check run ends here. The flags are validated before the report is built, so a
// bad combination runs no checks. Once the report is printed the result is success, whatever the
// checks found.
base::Result<void> runDoctorCommand(App& app, const DoctorFlags& f, DoctorOptions o) {
  TRY(validateDoctorModeFlags(f));
  DoctorOutput out = BuildDoctorOutput(o);
  PrintOutput(app, DoctorOutputJSON(out), [&] { return FormatDoctorOutput(out, o.verbose); });
  return {};
}

base::Result<void> runDoctorAllCommand(App& app, const DoctorFlags& f, Invocation& inv) {
  // An id only names what to fix: `doctor x` is a usage error, while `doctor x --fix` runs every
  // category with fix_target set to x.
  if (!inv.args.empty() && !f.fix) {
    return base::Fail(UsageErrorf("check-id arguments are only supported with --fix"));
  }
  DoctorOptions o = optionsFor(app, f, AllDoctorCategories());
  o.fix = f.fix;
  o.dry_run = f.dry_run;
  if (!inv.args.empty()) o.fix_target = inv.args[0];
  return runDoctorCommand(app, f, std::move(o));
}

void bindDoctorCommandFlags(Command& cmd, DoctorFlags* f) {
  // Persistent flags also reach the subcommands, so `doctor local --offline` works. The two fix
  // flags below are bound to the command itself, because a category run does not pass them on.
  auto& pf = cmd.PersistentFlags();
  pf.Bool("verbose", &f->verbose, "Include verbose diagnostic details");
  pf.Bool("offline", &f->offline, "Run without network checks");
  pf.Bool("online", &f->online, "Allow online checks");
  cmd.Flags().Bool("fix", &f->fix, "Apply safe doctor fixes");
  cmd.Flags().Bool("dry-run", &f->dry_run, "Plan fixes without applying them");
}

}  // namespace

void AddDoctorCommands(Command& root, App& app) {
  auto& doctor = root.AddCommand("doctor [check-id]",
                                 "Diagnose local identity, workspace, and coordination state");
  doctor.group_id = "utility";
  doctor.args = RangeArgs(0, 1);
  // The object is made through `doctor`, yet the `check` hooks below use it too, so both commands
  // have to stay in the same tree.
  auto* f = doctor.Make<DoctorFlags>();
  bindDoctorCommandFlags(doctor, f);
  doctor.run = [&app, f](Invocation& inv) { return runDoctorAllCommand(app, *f, inv); };

  // Each name is both the subcommand and the category passed to the report, so it must be spelled
  // as the diagnostics code knows it.
  for (const char* category : {"local", "identity", "workspace", "team", "registry", "messaging"}) {
    auto& sub = doctor.AddCommand(category, fmt::format("Run {} doctor checks", category));
    sub.args = NoArgs();
    std::string name = category;
    // The name is captured by value, since the hook runs long after this loop has ended.
    sub.run = [&app, f, name](Invocation&) {
      return runDoctorCommand(app, *f, optionsFor(app, *f, {name}));
    };
  }

  auto& check = root.AddCommand("check [check-id]",
                                "Check local identity, workspace, team, and service connectivity");
  check.long_help =
      "Check local identity, workspace, team, and service connectivity.\n\nThis is the everyday "
      "setup diagnostic entrypoint. It runs the same checks as\n`vrel doctor` and is safe to run "
      "before asking a teammate or support for help.";
  check.group_id = "workspace";
  check.args = RangeArgs(0, 1);
  // Binds the same object as `doctor`, so whichever command is parsed fills the values that its
  // hook reads.
  bindDoctorCommandFlags(check, f);
  check.run = [&app, f](Invocation& inv) { return runDoctorAllCommand(app, *f, inv); };
}
VREL_COMMAND_FAMILY(AddDoctorCommands);

}  // namespace vrelcli
