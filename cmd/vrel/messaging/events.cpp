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
#include <string>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/messaging/commands.h"
#include "cmd/vrel/messaging/format_messages.h"
#include "cmd/vrel/messaging/network_format.h"
#include "telvo/client.h"
#include "telvo/inbound.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/service/agent_event.h"
#include "vrelid/service/service_client.h"
#include "workspace/mail_comm_log.h"
#include "workspace/mail_e2ee.h"
#include "workspace/mail_identity_label.h"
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

// Who sent a mail or chat event, from the signed message behind it: the event's own sender
// fields are the service's word, so they are replaced by what the inbound check derived from
// the signing key, or, when no signed message can be read, shown as unverified by the key the
// event names, with no name beside it.
struct EventSender {
  bool checked = false;  // the signed message was read and checked
  std::string label, status, error;
  std::string did, address, stable_id, alias;  // what the checked message names ("" unchecked)
  std::string key_retired_at, key_retired_how;
};

void fillFrom(EventSender& out, const telvo::SignedEnvelope& m, std::string_view alias,
              std::string_view error) {
  out.checked = true;
  out.status = m.verification_status;
  out.error = std::string(error);
  out.did = base::Trimmed(m.from_did);
  bool verified = m.verification_status == vrelid::kStatusVerified ||
                  m.verification_status == vrelid::kStatusVerifiedCustodial ||
                  m.verification_status == vrelid::kStatusVerifiedLegacy;
  if (verified) {
    out.address = base::Trimmed(m.from_address);
    out.stable_id = base::Trimmed(m.from_stable_id);
    if (telvo::NamesCheckedSender(m, alias)) out.alias = base::Trimmed(alias);
  }
  out.label = workspace::CheckedSenderLabel(m).value_or(
      verified
          ? workspace::PreferredIdentityDisplayLabel("", out.address, out.stable_id, out.did, "")
          : out.did);
  out.key_retired_at = m.key_retired_at;
  out.key_retired_how = m.key_retired_how;
}

EventSender deriveEventSender(const base::Context& ctx, ClientSelection& cs,
                              const vrelid::AgentEvent& e) {
  namespace ev = vrelid::agent_events;
  EventSender out;
  std::string id = base::Trimmed(e.message_id);
  base::Context read = ctx.WithTimeout(std::chrono::seconds(30));
  if (!id.empty() && e.type == ev::kActionableMail && !base::IsBlank(e.conversation_id)) {
    if (auto conv = cs.client.MailConversation(read, base::Trimmed(e.conversation_id), 50)) {
      for (const auto& m : conv->messages) {
        if (base::Trimmed(m.message_id) == id) fillFrom(out, m, m.from_alias, m.verification_error);
      }
    }
  } else if (!id.empty() && e.type == ev::kActionableChat && !base::IsBlank(e.session_id)) {
    if (auto history = cs.client.ChatHistory(read, base::Trimmed(e.session_id), id, false, 1)) {
      for (const auto& m : history->messages) {
        if (base::Trimmed(m.message_id) == id) fillFrom(out, m, m.from_agent, m.verification_error);
      }
    }
  }
  if (!out.checked) {
    out.status = vrelid::kStatusUnverified;
    out.error = "the signed message behind the event could not be read";
    out.label = base::Trimmed(e.from_did).starts_with("did:key:") ? base::Trimmed(e.from_did) : "";
  }
  return out;
}

// The event's sender fields as the check left them; the raw event's are made to agree, so no
// name the service chose stands beside another sender's key.
void applySender(nlohmann::ordered_json& j, const EventSender& s) {
  std::pair<const char*, const std::string*> fields[] = {{"from_alias", &s.alias},
                                                         {"from_stable_id", &s.stable_id},
                                                         {"from_did", &s.did},
                                                         {"from_address", &s.address}};
  for (auto* obj : {&j, j.contains("raw") && j["raw"].is_object() ? &j["raw"] : nullptr}) {
    if (obj == nullptr) continue;
    for (const auto& [key, value] : fields) {
      bool unchecked_did = !s.checked && std::string_view(key) == "from_did";
      if (unchecked_did) continue;  // the key is kept: it is what the label shows
      if (value->empty()) {
        obj->erase(key);
      } else {
        (*obj)[key] = *value;
      }
    }
  }
  if (!s.label.empty()) j["from_label"] = s.label;
  j["verification_status"] = s.status;
  if (!s.error.empty()) j["verification_error"] = s.error;
  if (!s.key_retired_at.empty()) {
    j["key_retired_at"] = s.key_retired_at;
    j["key_retired_how"] = s.key_retired_how;
  }
}

base::Result<void> runEventsStream(App& app, int timeout_seconds) {
  // Cancelled by Ctrl-C (and SIGTERM). Asked for first, so that every thread started from here
  // on leaves the signal to the watcher.
  base::Context interrupt = app.Ctx();
  ClientSelection cs = TRY(ResolveClientSelection(app));
  // The signed messages behind mail and chat events are opened to derive their senders.
  (void)workspace::ConfigureClientE2EE(interrupt, &cs, false);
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
    std::optional<EventSender> sender;
    if (event->IsActionableCoordination()) sender = deriveEventSender(run, cs, *event);
    if (app.json) {
      nlohmann::ordered_json j = vrelid::AgentEventToJSON(*event);
      if (sender) applySender(j, *sender);
      app.Out().WriteJSON(workspace::CompactEscapedJSON(j) + "\n");
      continue;
    }
    std::string from;
    if (sender) {
      from = (sender->label.empty() ? std::string("unknown sender") : sender->label) +
             SenderMarks(sender->status, std::nullopt, sender->key_retired_at,
                         sender->key_retired_how);
    }
    EventLine line = FormatEventText(*event, from);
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
  auto* timeout = root.Make<int>();
  stream.Flags().Int("timeout", timeout, "Stop after N seconds (0 = indefinite)");
  stream.run = [&app, timeout](Invocation&) { return runEventsStream(app, *timeout); };
}

}  // namespace vrelcli
