#include "cmd/vrel/messaging/comm_log.h"

#include <fmt/format.h>

#include "base/time.h"
#include "cmd/vrel/frame/terminal_text.h"

namespace vrelcli {

std::string FormatLogLine(const workspace::CommLogEntry& e) {
  // A valid RFC 3339 text already holds the wall-clock time of its own offset: show it as
  // written rather than converting to local time.
  std::string when = e.ts;
  if (base::ParseRFC3339(e.ts) && e.ts.size() >= 19) {
    when = e.ts.substr(0, 10) + " " + e.ts.substr(11, 8);
  }
  bool send = e.dir == "send";
  std::string arrow = send ? "→" : "←";
  const std::string& party = send ? e.to : e.from;
  std::string channel = e.ch.empty() || e.ch == "chat" ? "" : " (" + SafeTerminalLine(e.ch) + ")";
  std::string subject = e.subject.empty() ? "" : SafeTerminalLine(e.subject) + " — ";
  return fmt::format("[{}] {} {}{}: {}{}\n", SafeTerminalLine(when), arrow, SafeTerminalLine(party),
                     channel, subject, SafeTerminalBlock(e.body, "  "));
}

}  // namespace vrelcli
