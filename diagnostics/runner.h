// One diagnostics run: the options of `vrel doctor`/`vrel check`, the runner that collects the
// categories' checks in order, the optional fix step, and the finished report.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "diagnostics/fix.h"
#include "diagnostics/report.h"

namespace diagnostics {

inline constexpr std::string_view kModeOffline = "offline";
inline constexpr std::string_view kModeOnline = "online";
inline constexpr std::string_view kModeAuto = "auto";

class DoctorRunner;

// The categories in the order a full run takes them, each with the runner's step that checks it.
struct DoctorCategory {
  std::string_view name;
  void (DoctorRunner::*run)();
};
std::span<const DoctorCategory> DoctorCategories();
// The categories' names in that order: local, identity, workspace, team, registry, messaging.
std::vector<std::string> AllDoctorCategories();

struct DoctorOptions {
  std::vector<std::string> categories;
  std::string mode{kModeAuto};
  bool verbose = false;
  bool fix = false;
  bool dry_run = false;
  std::string fix_target;
  // The report's subject only: the global --server-name and the command's --team.
  std::string server_name;
  std::string team;
  // The directory examined; empty for the process's current directory.
  std::string working_dir;
  base::NowFunc now = base::SystemNow;
};

// "offline" with --offline, else "online" with --online, else "auto".
std::string DoctorModeFromFlags(bool offline, bool online);

// One run over a directory. It owns the fix handlers that `--fix` may use: the built-in ones
// unless the caller brings its own.
class DoctorRunner {
 public:
  DoctorRunner(DoctorOptions options, std::string working_dir);
  DoctorRunner(DoctorOptions options, std::string working_dir, DoctorFixRegistry fixes)
      : options_(std::move(options)),
        working_dir_(std::move(working_dir)),
        fixes_(std::move(fixes)) {}

  const DoctorOptions& Options() const { return options_; }
  const std::string& Mode() const { return options_.mode; }
  const std::string& WorkingDir() const { return working_dir_; }
  DoctorOutput& Report() { return report_; }
  const DoctorFixRegistry& Fixes() const { return fixes_; }

  void Add(DoctorCheck check) { report_.checks.push_back(std::move(check)); }

  void RunCategory(std::string_view category);
  void RunFixFramework();

  // The categories (each in its own file).
  void RunLocalChecks();
  void RunIdentityDoctorChecks();
  void RunWorkspaceDoctorChecks();
  void RunTeamDoctorChecks();
  void RunRegistryDoctorChecks();
  void RunMessagingDoctorChecks();

  // Blocked propagation of the local category.
  void AddWorkspaceDependentBlockedChecks(std::string_view path, std::string_view prerequisite);
  void AddCertificateDependentBlockedChecks(std::string_view prerequisite);
  void AddIdentityDependentBlockedChecks(std::string_view prerequisite);

  // Service checks shared by the workspace, team and messaging categories.
  void AddBlockedTelvoChecks(const std::vector<std::string>& ids, std::string_view prerequisite);
  void AddNoContextTelvoChecks(const std::vector<std::string>& ids);
  void AddSkippedTelvoChecks(const std::vector<std::string>& ids, std::string_view reason);
  void AddTelvoHTTPErrorCheck(std::string id, const base::Error& err, std::string message,
                              std::string next_step);

 private:
  DoctorOptions options_;
  std::string working_dir_;
  DoctorFixRegistry fixes_;
  DoctorOutput report_;
};

// The whole run; never fails. Fixes use the built-in handlers, or `fixes` when given.
DoctorOutput BuildDoctorOutput(const DoctorOptions& options);
DoctorOutput BuildDoctorOutput(const DoctorOptions& options, DoctorFixRegistry fixes);

// The subject of a report for a directory (the fields left empty where nothing resolves).
DoctorSubject CollectDoctorSubject(std::string_view working_dir, std::string_view server_name,
                                   std::string_view team);

}  // namespace diagnostics
