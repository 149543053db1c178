// `vrel lock acquire|renew|release|revoke|list`: distributed locks on opaque resource keys
// (workspace/coord_lock.h); these commands read the flags and print.
#include <fmt/format.h>

#include <string>

#include "base/json.h"
#include "base/time.h"
#include "cmd/vrel/coordination/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/identity_format.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "workspace/coord_lock.h"

namespace vrelcli {

namespace {

using lockFlags = workspace::LockOptions;

// Turns the shared flag values into one lock operation of the workspace layer and prints its
// answer as JSON or text. Every runner passes on the app's context, its selection options and the
// flags, and TRY returns an error before anything is printed. The texts for renewing and listing
// also need the current time. Listing adds a notice when locks were left out, placed according to
// the output mode.
base::Result<void> runLockAcquire(App& app, const lockFlags& f) {
  auto r = TRY(workspace::AcquireLock(app.Ctx(), SelectionOptionsOf(app), f));
  PrintOutput(app, telvo::ToJSON(r), [&] { return FormatLockAcquire(r); });
  return {};
}

// The text depends on the current time, which is read while the text is being built and so after
// the renewal has been answered.
base::Result<void> runLockRenew(App& app, const lockFlags& f) {
  auto r = TRY(workspace::RenewLock(app.Ctx(), SelectionOptionsOf(app), f));
  PrintOutput(app, telvo::ToJSON(r), [&] { return FormatLockRenew(r, base::SystemNow()); });
  return {};
}

base::Result<void> runLockRelease(App& app, const lockFlags& f) {
  auto r = TRY(workspace::ReleaseLock(app.Ctx(), SelectionOptionsOf(app), f));
  PrintOutput(app, telvo::ToJSON(r), [&] { return FormatLockRelease(r); });
  return {};
}

base::Result<void> runLockRevoke(App& app, const lockFlags& f) {
  auto r = TRY(workspace::RevokeLocks(app.Ctx(), SelectionOptionsOf(app), f));
  PrintOutput(app, telvo::ToJSON(r), [&] { return FormatLockRevoke(r); });
  return {};
}

// How many locks the listing left out ("" for none), as a line of its text or, under --json, a
// warning on standard error.
std::string locksNotShown(const telvo::ReservationListResponse& list, bool warning) {
  // The size is made signed so that the subtraction below is signed as well.
  const auto shown = static_cast<int64_t>(list.reservations.size());
  // A total below the number shown is clamped to 0. With 100 locks shown, a total of 120 gives 20
  // more, and a total of 0 gives 0 rather than -100.
  const int64_t more = list.total > shown ? list.total - shown : 0;
  // has_more alone is enough for a notice. With no usable count, the wording falls back to "more
  // locks" without a number.
  if (more == 0 && !list.has_more) return "";
  std::string count =
      more == 0 ? "more locks" : fmt::format("{} more {}", more, more == 1 ? "lock" : "locks");
  if (warning)
    return fmt::format("Warning: {} not shown; --limit or --prefix shows others\n", count);
  return fmt::format("({} not shown; --limit or --prefix shows others)\n", count);
}

base::Result<void> runLockList(App& app, const lockFlags& f) {
  telvo::ReservationListResponse list =
      TRY(workspace::ListLocks(app.Ctx(), SelectionOptionsOf(app), f));
  PrintOutput(app, telvo::ToJSON(list),
              [&] { return FormatLockList(list, base::SystemNow()) + locksNotShown(list, false); });
  // Under --json the notice goes to the error stream, which keeps it out of the JSON document.
  // When nothing was left out the string is empty and no text is added.
  if (app.json) app.Err().Write(locksNotShown(list, true));
  return {};
}

// Acquire, renew and release bind this flag to the same field, so sharing the helper keeps its
// name and help text identical.
void addResourceKeyFlag(Command& cmd, lockFlags* f) {
  cmd.Flags().String("resource-key", &f->resource_key, "Opaque resource key");
}

void addTTLFlag(Command& cmd, lockFlags* f) {
  cmd.Flags().Int("ttl-seconds", &f->ttl_seconds, "TTL seconds");
}

}  // namespace

void AddLockCommands(Command& root, App& app) {
  auto& lock = root.AddCommand("lock", "Distributed locks");
  lock.group_id = "coordination";
  // The subcommands run one at a time, so one set of flag values serves them all.
  lockFlags* f = root.Make<lockFlags>();

  auto& acquire = lock.AddCommand("acquire", "Acquire a lock");
  addResourceKeyFlag(acquire, f);
  addTTLFlag(acquire, f);
  // The closure copies the pointer, not the flags. It is created before the command line is
  // parsed, so copied values would still be the defaults.
  acquire.run = [&app, f](Invocation&) { return runLockAcquire(app, *f); };

  auto& renew = lock.AddCommand("renew", "Renew a lock");
  addResourceKeyFlag(renew, f);
  addTTLFlag(renew, f);
  renew.run = [&app, f](Invocation&) { return runLockRenew(app, *f); };

  auto& release = lock.AddCommand("release", "Release a lock");
  addResourceKeyFlag(release, f);
  release.run = [&app, f](Invocation&) { return runLockRelease(app, *f); };

  auto& revoke = lock.AddCommand("revoke", "Revoke locks");
  revoke.Flags().String("prefix", &f->prefix, "Optional prefix filter");
  revoke.run = [&app, f](Invocation&) { return runLockRevoke(app, *f); };

  auto& list = lock.AddCommand("list", "List active locks");
  // This writes the same field as the --prefix of revoke; only the help text differs.
  list.Flags().String("prefix", &f->prefix, "Prefix filter");
  list.Flags().Bool("mine", &f->mine, "Show only locks held by the current workspace alias");
  list.Flags().Int("limit", &f->limit, "Locks to show (1-500)");
  list.run = [&app, f](Invocation&) { return runLockList(app, *f); };
}

}  // namespace vrelcli
