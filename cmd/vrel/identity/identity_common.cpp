/*
 * Builds the shared `id` group and the column layout of the commands' text output, and derives
 * time-limited contexts from the app's own context.
 */
#include "cmd/vrel/identity/identity_common.h"

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"

namespace vrelcli {

Command& IDCommand(Command& root) {
  Command& id =
      root.GetOrAddCommand("id", "Identity lifecycle, registry, settings, and key management");
  // A help group that is already set is kept.
  if (id.group_id.empty()) id.group_id = "identity";
  return id;
}

std::string LabelLine(std::string_view label, std::string_view value) {
  std::string line(label);
  if (line.size() < 13) {
    line.append(13 - line.size(), ' ');
  } else {
    line += ' ';
  }
  line.append(value);
  line += '\n';
  return line;
}

// The width leaves out the two-blank indent: "did:key:" has 8 characters, so width 15 adds 7
// blanks.
std::string IndentedLabelLine(std::string_view label, std::string_view value, size_t width) {
  std::string line = "  " + std::string(label);
  if (label.size() < width) {
    line.append(width - label.size(), ' ');
  } else {
    line += ' ';
  }
  line.append(value);
  line += '\n';
  return line;
}

base::Context DeadlineContext(App& app, std::chrono::seconds limit) {
  return app.Ctx().WithTimeout(limit);
}

}  // namespace vrelcli
