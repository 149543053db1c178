// `vrel lock acquire|renew|release|revoke|list`: distributed locks on opaque resource keys,
// kept by the service as reservations.
#include <chrono>

#include "base/json.h"
#include "cmd/vrel/coordination/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/identity_format.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "vrelid/http/http_errors.h"

namespace vrelcli {

namespace {

constexpr auto kLockTimeout = std::chrono::seconds(10);

struct lockFlags {
  std::string resource_key;
  int ttl_seconds = 3600;
  std::string prefix;
  bool mine = false;
};

// Services that only list locks answer the mutating calls with 404 or 405.
base::Error normalizeReservationMutationError(std::string_view operation, base::Error err) {
  auto status = vrelid::HTTPStatusCode(err);
  if (status && (*status == 404 || *status == 405)) {
    return base::Error::New(fmt::format(
        "lock {} is not supported by the current backend; only `vrel lock list` is currently "
        "available",
        operation));
  }
  return err;
}

base::Result<void> requireResourceKey(const lockFlags& f) {
  if (f.resource_key.empty()) {
    return base::Fail(UsageErrorf("missing required flag: --resource-key"));
  }
  return RefuseControlCharacters("resource key", f.resource_key);
}

base::Result<void> runLockAcquire(App& app, const lockFlags& f) {
  TRY(requireResourceKey(f));
  ClientSelection cs = TRY(ResolveClientSelection(app));
  telvo::ReservationAcquireRequest req;
  req.resource_key = f.resource_key;
  req.ttl_seconds = f.ttl_seconds;
  auto r = cs.client.ReservationAcquire(app.Ctx().WithTimeout(kLockTimeout), req);
  if (!r) return base::Fail(normalizeReservationMutationError("acquire", r.error()));
  PrintOutput(app, telvo::ToJSON(*r), [&] { return FormatLockAcquire(*r); });
  return {};
}

base::Result<void> runLockRenew(App& app, const lockFlags& f) {
  TRY(requireResourceKey(f));
  ClientSelection cs = TRY(ResolveClientSelection(app));
  telvo::ReservationRenewRequest req;
  req.resource_key = f.resource_key;
  req.ttl_seconds = f.ttl_seconds;
  auto r = cs.client.ReservationRenew(app.Ctx().WithTimeout(kLockTimeout), req);
  if (!r) return base::Fail(normalizeReservationMutationError("renew", r.error()));
  PrintOutput(app, telvo::ToJSON(*r), [&] { return FormatLockRenew(*r, base::SystemNow()); });
  return {};
}

base::Result<void> runLockRelease(App& app, const lockFlags& f) {
  TRY(requireResourceKey(f));
  ClientSelection cs = TRY(ResolveClientSelection(app));
  auto r = cs.client.ReservationRelease(app.Ctx().WithTimeout(kLockTimeout), {f.resource_key});
  if (!r) return base::Fail(normalizeReservationMutationError("release", r.error()));
  PrintOutput(app, telvo::ToJSON(*r), [&] { return FormatLockRelease(*r); });
  return {};
}

base::Result<void> runLockRevoke(App& app, const lockFlags& f) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  auto r = cs.client.ReservationRevoke(app.Ctx().WithTimeout(kLockTimeout), {f.prefix});
  if (!r) return base::Fail(normalizeReservationMutationError("revoke", r.error()));
  PrintOutput(app, telvo::ToJSON(*r), [&] { return FormatLockRevoke(*r); });
  return {};
}

base::Result<void> runLockList(App& app, const lockFlags& f) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  telvo::ReservationListResponse list =
      TRY(cs.client.ReservationList(app.Ctx().WithTimeout(kLockTimeout), f.prefix));
  if (f.mine) {
    std::erase_if(list.reservations, [&](const telvo::ReservationView& v) {
      return v.holder_alias != cs.selection.alias;
    });
  }
  PrintOutput(app, telvo::ToJSON(list), [&] { return FormatLockList(list, base::SystemNow()); });
  return {};
}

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
  list.Flags().String("prefix", &f->prefix, "Prefix filter");
  list.Flags().Bool("mine", &f->mine, "Show only locks held by the current workspace alias");
  list.run = [&app, f](Invocation&) { return runLockList(app, *f); };
}

}  // namespace vrelcli
