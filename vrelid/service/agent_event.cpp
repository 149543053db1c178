/*
 * Turns server-sent events into AgentEvent values and writes them back out as JSON.
 * AgentEventStream::Next pulls one event at a time from the SSE stream and hands it to
 * ParseAgentEvent, which drops unknown names, parses the data and lets decodeFields fill the
 * members that belong to that type. An "error" event takes another path: its whole object is kept
 * as text, rewritten by escapedCompact. Next loops until it has a listed event or a failure, so
 * callers never see events that were dropped. AgentEventToJSON works from the finished struct and
 * needs no stream.
 */
#include "vrelid/service/agent_event.h"

#include <array>

#include "base/strings.h"
#include "vrelid/encoding/wire_json.h"

namespace vrelid {

namespace {

using wire::json;
using wire::ojson;

// ParseAgentEvent discards a name missing from this table without an error, so a new type must be
// added here as well as in the header. It also needs a branch in decodeFields, or it lands in the
// final else, which reads only signal_id.
constexpr std::array<std::string_view, 10> kKnownTypes = {
    agent_events::kConnected,        agent_events::kError,         agent_events::kClaimUpdate,
    agent_events::kClaimRemoved,     agent_events::kWorkAvailable, agent_events::kActionableMail,
    agent_events::kActionableChat,   agent_events::kControlPause,  agent_events::kControlResume,
    agent_events::kControlInterrupt,
};

// Compact JSON as a standard encoder writes it: keys sorted, and "<", ">", "&", U+2028 and
// U+2029 escaped so the text is safe to embed anywhere.
std::string escapedCompact(const json& j) {
  // Replacing characters in the finished dump is sound because none of the escaped ones occur in
  // JSON syntax outside string literals, so the result still parses to the same value.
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
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
      // U+2028 and U+2029 are the UTF-8 bytes e2 80 a8 and e2 80 a9. The last byte picks the
      // escape, and i += 2 together with the loop's own step passes all three.
      out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Absent keys leave the member at its default, and keys not asked for are ignored. A value of the
// wrong type, such as a string for unread_count, surfaces through the result of Done().
base::Result<void> decodeFields(std::string_view type, const json& data, AgentEvent* ev) {
  wire::Fields f(data, std::string(type) + "Event");
  if (type == agent_events::kConnected) {
    f.Str("agent_id", &ev->agent_id);
    f.Str("team_id", &ev->team_id);
  } else if (type == agent_events::kClaimUpdate) {
    f.Str("task_id", &ev->task_id);
    f.Str("title", &ev->title);
    f.Str("status", &ev->status);
  } else if (type == agent_events::kClaimRemoved) {
    f.Str("task_id", &ev->task_id);
  } else if (type == agent_events::kWorkAvailable) {
    f.Str("task_id", &ev->task_id);
    f.Str("title", &ev->title);
  } else if (type == agent_events::kActionableMail || type == agent_events::kActionableChat) {
    f.Str("message_id", &ev->message_id);
    f.Str("conversation_id", &ev->conversation_id);
    f.Str("from_alias", &ev->from_alias);
    f.Str("from_stable_id", &ev->from_stable_id);
    f.Str("from_did", &ev->from_did);
    f.Str("from_address", &ev->from_address);
    if (type == agent_events::kActionableMail) {
      f.Str("subject", &ev->subject);
      f.Str("content_mode", &ev->content_mode);
      f.Int("message_version", &ev->message_version);
      f.Bool("encrypted", &ev->encrypted);
    } else {
      f.Str("session_id", &ev->session_id);
      f.Bool("sender_waiting", &ev->sender_waiting);
    }
    f.Str("wake_mode", &ev->wake_mode);
    // Read into a local so that a missing or blank channel can fall back to "mail" or "chat" by
    // type; "  mail " is stored as "mail".
    std::string channel;
    f.Str("channel", &channel);
    f.Int("unread_count", &ev->unread_count);
    channel = std::string(base::TrimSpace(channel));
    if (channel.empty()) channel = type == agent_events::kActionableMail ? "mail" : "chat";
    ev->channel = channel;
  } else {
    // Reached by the three control types; "error" is in the table too, but ParseAgentEvent handles
    // it without calling this function.
    f.Str("signal_id", &ev->signal_id);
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
  return type == agent_events::kActionableMail || type == agent_events::kActionableChat;
}

// Trimming and lower-casing apply to the comparison alone; wake_mode itself keeps the text the
// service sent.
bool AgentEvent::IsInterruptWake() const {
  return IsActionableCoordination() &&
         base::ToLowerASCII(base::TrimSpace(wake_mode)) == "interrupt";
}

base::Result<std::optional<AgentEvent>> ParseAgentEvent(const SSEEvent& sse) {
  std::string name(base::TrimSpace(sse.event));
  if (name.empty() || !IsKnownAgentEventType(name)) return std::optional<AgentEvent>();
  std::string data(base::TrimSpace(sse.data));

  AgentEvent ev;
  ev.type = name;
  ev.raw = data;

  // Empty data is a parse failure, not an empty event. Failures from decoding are folded into
  // `parsed` as well, so the single check further down adds the "parse <name> event:" prefix to
  // all of them.
  auto parsed = wire::Parse(data);
  if (parsed && name != agent_events::kError) {
    if (auto r = decodeFields(name, *parsed, &ev); !r) parsed = base::Fail(r.error());
  } else if (parsed) {
    if (auto r = wire::ExpectObject(*parsed, "map[string]interface {}"); !r) {
      parsed = base::Fail(r.error());
    } else {
      // The text has sorted keys and escapes, while raw keeps the order and spelling that were
      // received.
      ev.text = std::string(base::TrimSpace(escapedCompact(*parsed)));
    }
  }
  if (!parsed) return base::Fail(base::Errorf("parse {} event: {}", name, parsed.error()));
  return std::optional<AgentEvent>(std::move(ev));
}

// Keys come out in the order they are assigned here, since ordered_json keeps insertion order;
// moving a line changes the printed output.
nlohmann::ordered_json AgentEventToJSON(const AgentEvent& e) {
  ojson j;
  j["type"] = e.type;
  if (!e.raw.empty()) {
    // Raw text that does not parse is left out, and the rest of the event is still written.
    if (auto raw = wire::ParseOrdered(e.raw)) j["raw"] = std::move(*raw);
  }
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  str("agent_id", e.agent_id);
  str("team_id", e.team_id);
  str("wake_mode", e.wake_mode);
  str("channel", e.channel);
  str("message_id", e.message_id);
  str("conversation_id", e.conversation_id);
  str("from_alias", e.from_alias);
  str("from_stable_id", e.from_stable_id);
  str("from_did", e.from_did);
  str("from_address", e.from_address);
  str("session_id", e.session_id);
  str("subject", e.subject);
  str("content_mode", e.content_mode);
  if (e.message_version != 0) j["message_version"] = e.message_version;
  if (e.encrypted) j["encrypted"] = true;
  if (e.unread_count != 0) j["unread_count"] = e.unread_count;
  if (e.sender_waiting) j["sender_waiting"] = true;
  str("task_id", e.task_id);
  str("title", e.title);
  str("status", e.status);
  str("signal_id", e.signal_id);
  str("text", e.text);
  return j;
}

base::Result<void> AgentEventStream::Close() {
  if (!sse_) return {};
  return sse_->Close();
}

base::Result<AgentEvent> AgentEventStream::Next(const base::Context&) {
  if (!sse_) return base::Fail("telvo: agent event stream is nil");
  for (;;) {
    auto raw = sse_->Next();
    if (!raw) return base::Fail(raw.error());
    // Must come before parsing: an event reported as skipped is passed over here and never reaches
    // ParseAgentEvent.
    if (raw->skipped_bytes > 0) {
      if (on_skipped_) on_skipped_(raw->skipped_bytes);
      continue;
    }
    auto ev = ParseAgentEvent(*raw);
    // A decode error ends this call but leaves the stream open, so the caller may call Next again
    // and get the following event.
    if (!ev) return base::Fail(ev.error());
    if (ev->has_value()) return std::move(**ev);
  }
}

}  // namespace vrelid
