// Output that something is acknowledged after: a command that marks messages read or delivered
// because it showed them must know that they were shown.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.h"

namespace vrelcli {

class App;

// Refuses when the program started with its standard output closed: what a reader would show
// reaches no one, so it must read nothing. Readers call it before they read or send anything.
base::Result<void> RequireShownOutput();

// PrintOutput's rule (JSON of the record under --json, else the formatter's text), checked: a
// write that fails (a full disk) is the error, so that the caller acknowledges nothing that was
// not shown; nothing is written when standard output was closed at start.
base::Result<void> PrintShownOutput(App& app, const std::function<nlohmann::ordered_json()>& value,
                                    const std::function<std::string()>& text);

}  // namespace vrelcli
