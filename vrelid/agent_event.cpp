/*
 * Decodes server-sent events into typed agent events and writes such events back as JSON.
 * AgentEventStream::Next pulls raw events and hands each to ParseAgentEvent, which yields nothing
 * for blank or unknown names, an error for bad data, and otherwise a filled event. Next reads on
 * past the empty results, so its caller sees either a known event or an error. One flat AgentEvent
 * serves all types: Type decides which fields get filled, and the JSON writer leaves out the empty
 * ones.
 */
#include "vrelid/agent_event.h"

#include <array>

#include "base/strings.h"
#include "vrelid/wire_json.h"

namespace vrelid {

namespace {

using wire::json;
using wire::ojson;

// Decides which events get through ParseAgentEvent. A name added here without its own branch in
// decodeFields would be read as a control signal, with only signal_id.
constexpr std::array<std::string_view, 10> kKnownTypes = {
    agent_events::kConnected,        agent_events::kError,         agent_events::kClaimUpdate,
    agent_events::kClaimRemoved,     agent_events::kWorkAvailable, agent_events::kActionableMail,
    agent_events::kActionableChat,   agent_events::kControlPause,  agent_events::kControlResume,
    agent_events::kControlInterrupt,
};

// Compact JSON as a standard encoder writes it: keys sorted, and "<", ">", "&", U+2028 and
// U+2029 escaped so the text is safe to embed anywhere.
std::string escapedCompact(const json& j) {
  std::string in = wire::Dump(j);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      // In UTF-8, U+2028 is E2 80 A8 and U+2029 is E2 80 A9. The length test comes first so that a
      // lone E2 near the end does not cause a read past it.
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
      out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The single reads return nothing that is checked here; the outcome comes from Done. On failure
// the event may be partly filled, and ParseAgentEvent then drops it.
base::Result<void> decodeFields(std::string_view type, const json& data, AgentEvent* ev) {
  wire::Fields f(data, std::string(type) + "Event");
  if (type == agent_events::kConnected) {
    f.Str("agent_id", &ev->AgentID);
    f.Str("team_id", &ev->TeamID);
  } else if (type == agent_events::kClaimUpdate) {
    f.Str("task_id", &ev->TaskID);
    f.Str("title", &ev->Title);
    f.Str("status", &ev->Status);
  } else if (type == agent_events::kClaimRemoved) {
    f.Str("task_id", &ev->TaskID);
  } else if (type == agent_events::kWorkAvailable) {
    f.Str("task_id", &ev->TaskID);
    f.Str("title", &ev->Title);
  } else if (type == agent_events::kActionableMail || type == agent_events::kActionableChat) {
    f.Str("message_id", &ev->MessageID);
    f.Str("conversation_id", &ev->ConversationID);
    f.Str("from_alias", &ev->FromAlias);
    f.Str("from_stable_id", &ev->FromStableID);
    f.Str("from_did", &ev->FromDID);
    f.Str("from_address", &ev->FromAddress);
    if (type == agent_events::kActionableMail) {
      f.Str("subject", &ev->Subject);
      f.Str("content_mode", &ev->ContentMode);
      f.Int("message_version", &ev->MessageVersion);
      f.Bool("encrypted", &ev->Encrypted);
    } else {
      f.Str("session_id", &ev->SessionID);
      f.Bool("sender_waiting", &ev->SenderWaiting);
    }
    f.Str("wake_mode", &ev->WakeMode);
    std::string channel;
    f.Str("channel", &channel);
    f.Int("unread_count", &ev->UnreadCount);
    channel = std::string(base::TrimSpace(channel));
    // A blank channel is derived from the type, so mail and chat events always leave here with a
    // channel. An explicit value is kept, trimmed.
    if (channel.empty()) channel = type == agent_events::kActionableMail ? "mail" : "chat";
    ev->Channel = channel;
  } else {
    // Reached by the pause, resume and interrupt controls. Error events never come here, because
    // ParseAgentEvent handles them itself.
    f.Str("signal_id", &ev->SignalID);
  }
  return f.Done();
}

}  // namespace

bool IsKnownAgentEventType(std::string_view name) {
  for (auto t : kKnownTypes) {
    if (t == name) return true;
  }
  return false;
}

bool AgentEvent::IsActionableCoordination() const {
  return Type == agent_events::kActionableMail || Type == agent_events::kActionableChat;
}

// Ignores case and outer blanks, so " Interrupt " counts, while the field keeps the text as sent.
// A control interrupt event does not qualify, since only mail and chat are actionable.
bool AgentEvent::IsInterruptWake() const {
  return IsActionableCoordination() && base::ToLowerASCII(base::TrimSpace(WakeMode)) == "interrupt";
}

base::Result<std::optional<AgentEvent>> ParseAgentEvent(const SSEEvent& sse) {
  std::string name(base::TrimSpace(sse.Event));
  // An unknown name is an empty result and not an error, so a server can send new event types
  // without ending the caller's read loop.
  if (name.empty() || !IsKnownAgentEventType(name)) return std::optional<AgentEvent>();
  std::string data(base::TrimSpace(sse.Data));

  AgentEvent ev;
  ev.Type = name;
  ev.Raw = data;

  auto parsed = wire::Parse(data);
  if (parsed && name != agent_events::kError) {
    // A decoding failure is stored back into parsed, so syntax and field errors leave through the
    // one return below and get the same prefix.
    if (auto r = decodeFields(name, *parsed, &ev); !r) parsed = base::Fail(r.error());
  } else if (parsed) {
    // Error events have no fixed fields: the data must be an object, and all of it is kept as
    // compact text in Text.
    if (auto r = wire::ExpectObject(*parsed, "map[string]interface {}"); !r) {
      parsed = base::Fail(r.error());
    } else {
      ev.Text = std::string(base::TrimSpace(escapedCompact(*parsed)));
    }
  }
  if (!parsed) return base::Fail(base::Errorf("parse {} event: {}", name, parsed.error()));
  return std::optional<AgentEvent>(std::move(ev));
}

nlohmann::ordered_json AgentEventToJSON(const AgentEvent& e) {
  // The ordered type keeps insertion order, so the sequence of statements below is the order of
  // the output members.
  ojson j;
  j["type"] = e.Type;
  if (!e.Raw.empty()) {
    // Raw text that does not parse is left out without an error, and the remaining members are
    // still written.
    if (auto raw = wire::ParseOrdered(e.Raw)) j["raw"] = std::move(*raw);
  }
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  str("agent_id", e.AgentID);
  str("team_id", e.TeamID);
  str("wake_mode", e.WakeMode);
  str("channel", e.Channel);
  str("message_id", e.MessageID);
  str("conversation_id", e.ConversationID);
  str("from_alias", e.FromAlias);
  str("from_stable_id", e.FromStableID);
  str("from_did", e.FromDID);
  str("from_address", e.FromAddress);
  str("session_id", e.SessionID);
  str("subject", e.Subject);
  str("content_mode", e.ContentMode);
  // Zero and false are omitted like empty strings, so a reader must take an absent member as that
  // default.
  if (e.MessageVersion != 0) j["message_version"] = e.MessageVersion;
  if (e.Encrypted) j["encrypted"] = true;
  if (e.UnreadCount != 0) j["unread_count"] = e.UnreadCount;
  if (e.SenderWaiting) j["sender_waiting"] = true;
  str("task_id", e.TaskID);
  str("title", e.Title);
  str("status", e.Status);
  str("signal_id", e.SignalID);
  str("text", e.Text);
  return j;
}

base::Result<void> AgentEventStream::Close() {
  // Closing a stream that has no source succeeds, whereas Next reports an error for it.
  if (!sse_) return {};
  return sse_->Close();
}

base::Result<AgentEvent> AgentEventStream::Next(const base::Context&) {
  if (!sse_) return base::Fail("telvo: agent event stream is nil");
  // Ends at the first known event or the first error. An error does not close the source; that
  // remains the job of Close.
  for (;;) {
    auto raw = sse_->Next();
    if (!raw) return base::Fail(raw.error());
    auto ev = ParseAgentEvent(*raw);
    if (!ev) return base::Fail(ev.error());
    if (ev->has_value()) return std::move(**ev);
  }
}

}  // namespace vrelid
