// What the `vrel id` commands share: the `id` and `id namespace` groups (other areas attach
// their subcommands through IDCommand), the labelled-line text layout and the commands' time
// limits. The workflows and their registry choice are in workspace/identity_*.h.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"

namespace vrelcli {

class App;
class Command;

// The `vrel id` group, created on first use. Another area attaches its subcommands from its
// own add-function with `IDCommand(root).AddCommand(...)` (the team and certificate trees do);
// whichever runs first creates the group with its help text and help group.
Command& IDCommand(Command& root);
// The `vrel id namespace [domain]` group (its own action reads a namespace), created on first
// use under IDCommand.
Command& IDNamespaceCommand(Command& root, App& app);

// "Label:" padded with blanks to 13 characters (a longer label gets one blank), the value and
// a newline.
std::string LabelLine(std::string_view label, std::string_view value);
// The same with a chosen width and indent (the namespace administration texts).
std::string IndentedLabelLine(std::string_view label, std::string_view value, size_t width);

// Time limits start when a command starts.
base::Context DeadlineContext(App& app, std::chrono::seconds limit);

}  // namespace vrelcli
