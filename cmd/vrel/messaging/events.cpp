// `vrel events stream [--timeout N]`: follows the agent event stream of the current identity and
// prints each event until the service ends the stream, the time limit passes or the user
// interrupts (Ctrl-C). Those three endings succeed with whatever was printed so far; a failure to
// open or read the stream while it should still run is an error, and so is an ending because the
// team revoked this directory's certificate.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/time.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/messaging/commands.h"
#include "cmd/vrel/messaging/network_format.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/service/agent_event.h"
#include "vrelid/service/service_client.h"
#include "workspace/mail_comm_log.h"
#include "workspace/membership_revocation.h"

namespace vrelcli {

namespace {

// The stream's own deadline when the command sets none.
constexpr auto kDefaultStreamTTL = std::chrono::hours(24);

using OpenResult = base::Result<std::unique_ptr<vrelid::AgentEventStream>>;

// The one result the opening task hands over. It is stored whether or not the command still
// waits, so the task always ends.
struct streamResult {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<OpenResult> result;
};

// Waits for the opening task's result or the end of `run`, whichever comes first.
bool waitForOpen(streamResult& slot, const base::Context& run) {
  std::unique_lock lock(slot.mu);
  auto ready = [&] { return slot.result.has_value(); };
  std::stop_token stop = run.StopToken();
  if (auto deadline = run.Deadline()) {
    return slot.cv.wait_until(lock, stop, *deadline, ready);
  }
  return slot.cv.wait(lock, stop, ready);
}

// The error of a stream the service ended or refused because the team revoked this
// directory's certificate (a removal), as the registry says; nothing when it says otherwise.
std::optional<base::Error> revocationOf(const ClientSelection& cs) {
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(10));
  const vrelconfig::Selection& sel = cs.selection;
  auto r =
      workspace::FindCertificateRevocation(ctx, sel.working_dir, sel.team_id, sel.registry_url);
  if (!r) return std::nullopt;
  return base::Error::New(fmt::format(
      "the event stream ended: team certificate {} of {} was revoked at {} ({} was removed from "
      "the team)",
      r->certificate_id, r->team_id, r->revoked_at, r->alias));
}

base::Result<void> runEventsStream(App& app, int timeout_seconds) {
  // Cancelled by Ctrl-C (and SIGTERM). Asked for first, so that every thread started from here
  // on leaves the signal to the watcher.
  base::Context interrupt = app.Ctx();
  ClientSelection cs = TRY(ResolveClientSelection(app));
  base::Context run = timeout_seconds > 0
                          ? interrupt.WithTimeout(std::chrono::seconds(timeout_seconds))
                          : interrupt;
  base::SysTime deadline = base::SystemNow() + kDefaultStreamTTL;
  if (auto left = run.Remaining()) {
    deadline = base::SystemNow() + std::chrono::duration_cast<base::Duration>(*left);
  }

  // The stream lives on a context derived from the run context, so ending the run (time limit,
  // interrupt) also ends a read that is waiting for the next event.
  auto cancellable = run.WithCancel();
  base::Context opening = cancellable.first;
  std::function<void()> cancel_opening = cancellable.second;
  auto slot = std::make_shared<streamResult>();
  std::shared_ptr<vrelid::Client> service = cs.client.ServicePtr();
  std::jthread opener([slot, service, opening, deadline] {
    OpenResult r = service->EventStream(opening, deadline);
    std::lock_guard lock(slot->mu);
    slot->result.emplace(std::move(r));
    slot->cv.notify_all();
  });

  if (!waitForOpen(*slot, run)) {
    cancel_opening();
    return {};
  }
  opener.join();
  OpenResult opened = std::move(*slot->result);
  if (!opened) {
    if (!run.Err()) return {};
    if (vrelid::HTTPStatusCode(opened.error()) == 401) {
      if (auto revoked = revocationOf(cs)) return base::Fail(std::move(*revoked));
    }
    return base::Fail(std::move(opened.error()));
  }
  std::unique_ptr<vrelid::AgentEventStream> stream = std::move(*opened);
  stream->OnSkipped([&app](size_t bytes) {
    app.Err().Write(fmt::format(
        "Warning: skipped an event of {} bytes, larger than the event stream carries\n", bytes));
  });

  base::Result<void> outcome;
  for (;;) {
    auto event = stream->Next(run);
    if (!event) {
      if (!event.error().Is(vrelid::ErrEOF()) && run.Err()) outcome = base::Fail(event.error());
      // The service ends the stream of a member the team removed; that ending is no success.
      if (run.Err()) {
        if (auto revoked = revocationOf(cs)) outcome = base::Fail(std::move(*revoked));
      }
      break;
    }
    if (app.json) {
      app.Out().WriteJSON(workspace::CompactEscapedJSON(vrelid::AgentEventToJSON(*event)) + "\n");
      continue;
    }
    EventLine line = FormatEventText(*event);
    (line.to_stderr ? app.Err() : app.Out()).Write(line.text);
  }
  (void)stream->Close();
  cancel_opening();
  return outcome;
}

}  // namespace

void AddEventsCommands(Command& root, App& app) {
  auto& events = root.AddCommand("events", "Event stream operations");
  events.group_id = "network";
  auto& stream = events.AddCommand("stream", "Listen to real-time agent events via SSE");
  stream.args = ArbitraryArgs();
  auto* timeout = root.Make<int>();
  stream.Flags().Int("timeout", timeout, "Stop after N seconds (0 = indefinite)");
  stream.run = [&app, timeout](Invocation&) { return runEventsStream(app, *timeout); };
}

}  // namespace vrelcli
