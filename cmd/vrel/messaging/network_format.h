// Inbound-mode values and their text, and the text line of one agent event: the pieces of the
// network commands (`inbound-mode`, `events stream`) that do not need a service.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelid {
struct AgentEvent;
struct AgentInboundModeResponse;
}  // namespace vrelid

namespace vrelcli {

// The wire value of a mode as typed on the command line: "all"/"open" -> "open";
// "team-and-contacts", "team_and_contacts", "contacts-only", "contacts_only" ->
// "team_and_contacts" (any letter case, trimmed). Anything else is a usage error (exit 2).
base::Result<std::string> NormalizeInboundModeCLIValue(std::string_view value);

// What `inbound-mode` prints.
struct InboundModeOutput {
  std::string agent_id;
  std::string team_id;
  std::string alias;
  std::string identity_scope;
  std::string inbound_mode;
  std::string label;
  bool configurable = false;
};
InboundModeOutput NewInboundModeOutput(const vrelid::AgentInboundModeResponse& r);
// Keys in field order, each left out when empty except "configurable".
nlohmann::ordered_json InboundModeJSON(const InboundModeOutput& o);
std::string FormatInboundMode(const InboundModeOutput& o);

// The text line of one event and whether it belongs on standard error (only "error" events).
struct EventLine {
  std::string text;
  bool to_stderr = false;
};
// `from` is how a mail or chat event's sender is shown (with its verification marks), as the
// command derived it; blank: the event's own sender fields.
EventLine FormatEventText(const vrelid::AgentEvent& e, std::string_view from = "");

}  // namespace vrelcli
