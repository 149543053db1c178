// Output, questions and small helpers shared by every command: JSON and text output, the
// terminal test, prompts, and time and duration texts.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vrelcli {

class App;
class LineReader;
class Writer;

// ---- output ----

// Two-space indented JSON with "<", ">" and "&" escaped as \u003c, \u003e, \u0026, plus "\n".
std::string JSONText(const nlohmann::ordered_json& value);
void PrintJSON(App& app, const nlohmann::ordered_json& value);
// The output rule of (almost) every command: JSON of the record under --json, else the
// formatter's text exactly as returned.
void PrintOutput(App& app, const nlohmann::ordered_json& value,
                 const std::function<std::string()>& text);
// The same for a long listing, whose JSON form is built only under --json.
void PrintOutput(App& app, const std::function<nlohmann::ordered_json()>& value,
                 const std::function<std::string()>& text);

// ---- terminals ----

// Standard input is a terminal (isatty; a character device such as /dev/null is not).
bool IsTTY();
// The reader reads an open descriptor that is a terminal.
bool ReaderIsTerminal(const LineReader& in);

// ---- prompts (write to `out`, read one line from `in`) ----

base::Result<std::string> PromptStringWithIO(std::string_view label, std::string_view def,
                                             LineReader& in, Writer& out);
base::Result<std::string> PromptRequiredStringWithIO(std::string_view label, std::string_view def,
                                                     LineReader& in, Writer& out);
base::Result<std::string> PromptIndexedChoice(std::string_view label,
                                              const std::vector<std::string>& options,
                                              int default_index, LineReader& in, Writer& out);

// ---- time ----

std::optional<base::SysTime> ParseTimeBestEffort(std::string_view s);
std::string FormatTimeAgo(std::string_view ts, base::SysTime now);
std::string FormatDurationSeconds(int64_t seconds);
int64_t TTLRemainingSeconds(std::string_view expires_at, base::SysTime now);

}  // namespace vrelcli
