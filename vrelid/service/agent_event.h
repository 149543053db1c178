// Typed events of the agent event stream: wake events (mail, chat, work), claim changes and
// control signals that the service pushes to one agent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/http/sse.h"

namespace vrelid {

// The kind of an agent event; one of the constants below.
using AgentEventType = std::string;

namespace agent_events {
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kClaimUpdate = "claim_update";
inline constexpr std::string_view kClaimRemoved = "claim_removed";
inline constexpr std::string_view kWorkAvailable = "work_available";
inline constexpr std::string_view kActionableMail = "actionable_mail";
inline constexpr std::string_view kActionableChat = "actionable_chat";
inline constexpr std::string_view kControlPause = "control_pause";
inline constexpr std::string_view kControlResume = "control_resume";
inline constexpr std::string_view kControlInterrupt = "control_interrupt";
}  // namespace agent_events

// True for the ten listed event names (exact match).
bool IsKnownAgentEventType(std::string_view name);

struct AgentEvent {
  AgentEventType type;
  std::string raw;  // the event's data, trimmed (JSON text)
  std::string agent_id;
  std::string team_id;
  std::string wake_mode;
  std::string channel;
  std::string message_id;
  std::string conversation_id;
  std::string from_alias;
  std::string from_stable_id;
  std::string from_did;
  std::string from_address;
  std::string session_id;
  std::string subject;
  std::string content_mode;
  int64_t message_version = 0;
  bool encrypted = false;
  int64_t unread_count = 0;
  bool sender_waiting = false;
  std::string task_id;
  std::string title;
  std::string status;
  std::string signal_id;
  std::string text;

  // Mail or chat waiting for the agent.
  bool IsActionableCoordination() const;
  // An actionable event whose wake mode is "interrupt" (any letter case, trimmed).
  bool IsInterruptWake() const;
};

// The event as the events command prints it: every key but "type" left out when empty, false
// or zero; "raw" embedded as JSON.
nlohmann::ordered_json AgentEventToJSON(const AgentEvent& event);

// Turns one server-sent event into an agent event. nullopt for an unnamed event or a name
// outside the listed types; an error when a listed event's data does not decode.
base::Result<std::optional<AgentEvent>> ParseAgentEvent(const SSEEvent& event);

// Any source of agent events the runner can consume.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual base::Result<void> Close() = 0;
  virtual base::Result<AgentEvent> Next(const base::Context& ctx) = 0;
};

class AgentEventStream : public EventSource {
 public:
  explicit AgentEventStream(std::unique_ptr<SSEStream> sse) : sse_(std::move(sse)) {}

  // Closes the body; ends a Next blocked in another thread.
  base::Result<void> Close() override;
  // The next event of a listed type. The context is not watched: a blocked read ends when the
  // stream's own context ends, the service ends the stream, or Close is called. An event too
  // large to carry is passed over (told to the OnSkipped function, when set) and the next one
  // read.
  base::Result<AgentEvent> Next(const base::Context& ctx) override;

  // Called with the size read past for each event the stream could not carry.
  void OnSkipped(std::function<void(size_t bytes)> f) { on_skipped_ = std::move(f); }

 private:
  std::unique_ptr<SSEStream> sse_;
  std::function<void(size_t)> on_skipped_;
};

}  // namespace vrelid
