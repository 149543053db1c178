/*
 * Turns inbound modes and agent events into the text and JSON that the network commands print. A
 * typed mode becomes its wire value or a usage error. A service response is trimmed once into an
 * InboundModeOutput, which the JSON and the text writer both read, so they agree on the label and
 * on which fields are empty. Events take a separate path, from one AgentEvent to one line and a
 * flag for standard error. Strings from the service are escaped or quoted for the terminal in the
 * text forms, while the JSON holds the trimmed values.
 */
#include "cmd/vrel/messaging/network_format.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/identity_format.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/messaging/format_messages.h"
#include "vrelid/service/agent_event.h"
#include "vrelid/service/service_records.h"
#include "workspace/mail_identity_label.h"

namespace vrelcli {

using workspace::PreferredIdentityDisplayLabel;

// Matching uses the trimmed, lower-case copy, but the error quotes the argument as typed: " ALL "
// gives "open", and "Everyone" is reported with its capital.
base::Result<std::string> NormalizeInboundModeCLIValue(std::string_view value) {
  std::string v = base::ToLowerASCII(base::TrimSpace(value));
  if (v.empty()) return base::Fail(UsageErrorf("inbound mode is required"));
  if (v == "all" || v == "open") return std::string("open");
  if (v == "team-and-contacts" || v == "team_and_contacts" || v == "contacts-only" ||
      v == "contacts_only") {
    return std::string("team_and_contacts");
  }
  // The doubled braces are fmt escapes and print as single ones.
  return base::Fail(UsageErrorf("inbound mode must be one of {{open, team-and-contacts}}; got {}",
                                base::Quote(value)));
}

InboundModeOutput NewInboundModeOutput(const vrelid::AgentInboundModeResponse& r) {
  InboundModeOutput o;
  o.agent_id = base::Trimmed(r.agent_id);
  o.team_id = base::Trimmed(r.team_id);
  o.alias = base::Trimmed(r.alias);
  o.identity_scope = base::Trimmed(r.identity_scope);
  o.inbound_mode = base::Trimmed(r.inbound_mode);
  // The label is derived from the trimmed mode, so this must follow the assignment above: "
  // contacts_only " is looked up as "contacts_only".
  o.label = InboundModeLabel(o.inbound_mode);
  o.configurable = r.configurable;
  return o;
}

// An ordered_json keeps insertion order, so the order of these calls is the order of the keys in
// the output.
nlohmann::ordered_json InboundModeJSON(const InboundModeOutput& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("agent_id", o.agent_id);
  put("team_id", o.team_id);
  put("alias", o.alias);
  put("identity_scope", o.identity_scope);
  put("inbound_mode", o.inbound_mode);
  put("label", o.label);
  j["configurable"] = o.configurable;
  return j;
}

// Labels are padded to 12 columns. The "Config:" literal below carries its own padding to the same
// column, so a new width has to be changed in both places.
std::string FormatInboundMode(const InboundModeOutput& o) {
  std::string out;
  auto line = [&](std::string_view label, const std::string& v) {
    if (!v.empty()) out += fmt::format("{:<12}{}\n", label, SafeTerminalLine(v));
  };
  line("Alias:", o.alias);
  line("Agent ID:", o.agent_id);
  line("Team:", o.team_id);
  line("Identity:", o.identity_scope);
  // The mode is tested here because the combined text is never empty: two empty values would still
  // give " ()" and pass the check inside line().
  if (!o.inbound_mode.empty()) line("Inbound:", fmt::format("{} ({})", o.label, o.inbound_mode));
  if (!o.configurable) {
    out += "Config:     local identities do not have configurable public inbound delivery\n";
  }
  return out;
}

EventLine FormatEventText(const vrelid::AgentEvent& e, std::string_view from_shown) {
  namespace ev = vrelid::agent_events;
  // Every field comes from the stream and is shown on one line.
  auto s = [](std::string_view v) { return SafeTerminalLine(v); };
  const std::string& t = e.type;
  if (t == ev::kError) return {fmt::format("[error] {}\n", s(e.text)), true};
  if (t == ev::kConnected) {
    return {fmt::format("[connected] agent_id={} team_id={}\n", s(e.agent_id), s(e.team_id))};
  }
  // Titles are quoted rather than just escaped, so free text with spaces has a visible end before
  // the next key.
  if (t == ev::kClaimUpdate) {
    return {fmt::format("[claim_update] task_id={} title={} status={}\n", s(e.task_id),
                        base::Quote(e.title), s(e.status))};
  }
  if (t == ev::kClaimRemoved) return {fmt::format("[claim_removed] task_id={}\n", s(e.task_id))};
  if (t == ev::kControlPause || t == ev::kControlResume || t == ev::kControlInterrupt) {
    // The type needs no escaping here, since it has just been found equal to a known constant.
    return {fmt::format("[{}] signal_id={}\n", t, s(e.signal_id))};
  }
  if (t == ev::kWorkAvailable) {
    return {
        fmt::format("[work_available] task_id={} title={}\n", s(e.task_id), base::Quote(e.title))};
  }
  if (t == ev::kActionableMail || t == ev::kActionableChat) {
    // The sender text handed in by the command wins; the event's own fields are used when it is
    // empty.
    std::string from = !from_shown.empty()
                           ? s(from_shown)
                           : s(PreferredIdentityDisplayLabel(e.from_alias, e.from_address,
                                                             e.from_stable_id, e.from_did, ""));
    std::string wake = e.wake_mode.empty() ? "-" : s(e.wake_mode);
    // The optional part brings its own leading space and sits directly after the previous value in
    // the format, so leaving it out leaves no double space.
    std::string conversation;
    if (!base::IsBlank(e.conversation_id)) {
      conversation = " conversation_id=" + s(e.conversation_id);
    }
    if (t == ev::kActionableMail) {
      return {fmt::format(
          "[actionable_mail] from={} wake_mode={} unread={}{} message_id={} "
          "subject={}\n",
          from, wake, e.unread_count, conversation, s(e.message_id), base::Quote(e.subject))};
    }
    return {
        fmt::format("[actionable_chat] from={} wake_mode={} unread={} sender_waiting={}{} "
                    "session_id={} message_id={}\n",
                    from, wake, e.unread_count, e.sender_waiting, conversation, s(e.session_id),
                    s(e.message_id))};
  }
  // A type not handled above still gives a line, with its raw payload. The type itself is escaped
  // too, as it comes from the stream.
  return {fmt::format("[{}] {}\n", s(t), s(e.raw))};
}

}  // namespace vrelcli
