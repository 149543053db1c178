/*
 * Carries what commands tell and ask the user: records as JSON or text, prompts, and time texts.
 * PrintOutput picks the form from app.json and hands it to the app's writer. The prompts write a
 * question, read one line and pass a failed read straight back to the caller. The time helpers
 * rest on ParseTimeBestEffort, so an unreadable timestamp leads to a fallback value instead of an
 * error.
 */
#include "cmd/vrel/frame/output.h"

#include <unistd.h>

#include <charconv>
#include <cmath>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"

namespace vrelcli {

// ---- output -------------------------------------------------------------------------------------

std::string JSONText(const nlohmann::ordered_json& value) {
  std::string raw;
  try {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default strict handler
    // would throw and lose the whole record.
    raw = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "\n";  // a value that cannot be encoded prints an empty line
  }
  // Escaping can run over the finished text because JSON uses "<", ">" and "&" only inside
  // strings, so its structure is untouched.
  return base::EscapeHTMLInJSON(raw) + "\n";
}

void PrintJSON(App& app, const nlohmann::ordered_json& value) {
  app.Out().WriteJSON(JSONText(value));
}

void PrintOutput(App& app, const nlohmann::ordered_json& value,
                 const std::function<std::string()>& text) {
  // The text formatter is not called under --json, so its work is skipped there.
  if (app.json) {
    PrintJSON(app, value);
    return;
  }
  app.Out().Write(text());
}

void PrintOutput(App& app, const std::function<nlohmann::ordered_json()>& value,
                 const std::function<std::string()>& text) {
  if (app.json) {
    PrintJSON(app, value());
    return;
  }
  app.Out().Write(text());
}

// ---- terminals ----------------------------------------------------------------------------------

bool IsTTY() { return ::isatty(0) == 1; }

// A negative descriptor means there is none to ask about, so the test stops before isatty.
bool ReaderIsTerminal(const LineReader& in) { return in.Fd() >= 0 && ::isatty(in.Fd()) == 1; }

// ---- prompts ------------------------------------------------------------------------------------

base::Result<std::string> PromptStringWithIO(std::string_view label, std::string_view def,
                                             LineReader& in, Writer& out) {
  out.Write(fmt::format("{} [{}]: ", label, def));
  std::string line = TRY(in.ReadLine());
  std::string answer(base::TrimSpace(line));
  // A blank answer returns the default untrimmed, even when that is empty;
  // PromptRequiredStringWithIO trims its default and insists on a value.
  if (answer.empty()) return std::string(def);
  return answer;
}

base::Result<std::string> PromptRequiredStringWithIO(std::string_view label, std::string_view def,
                                                     LineReader& in, Writer& out) {
  // A default made only of spaces counts as no default, so a successful result is never blank.
  std::string trimmed_def(base::TrimSpace(def));
  for (;;) {
    if (!trimmed_def.empty()) {
      out.Write(fmt::format("{} [{}]: ", label, def));
    } else {
      out.Write(fmt::format("{}: ", label));
    }
    std::string line = TRY(in.ReadLine());
    std::string answer(base::TrimSpace(line));
    if (!answer.empty()) return answer;
    if (!trimmed_def.empty()) return trimmed_def;
    out.Write(fmt::format("{} is required.\n", label));
  }
}

base::Result<std::string> PromptIndexedChoice(std::string_view label,
                                              const std::vector<std::string>& options,
                                              int default_index, LineReader& in, Writer& out) {
  // Without options no number could be accepted, and the loop below would go on asking until a
  // read failed.
  if (options.empty()) return base::Fail("no options available");
  for (size_t i = 0; i < options.size(); ++i)
    out.Write(fmt::format("  {}. {}\n", i + 1, options[i]));
  // An index outside the list, such as -1, means no default: the prompt shows none and an empty
  // answer is asked again.
  bool valid_default = default_index >= 0 && default_index < static_cast<int>(options.size());
  for (;;) {
    if (valid_default) {
      out.Write(fmt::format("{} number [{}]: ", label, default_index + 1));
    } else {
      out.Write(fmt::format("{} number: ", label));
    }
    std::string line = TRY(in.ReadLine());
    std::string_view answer = base::TrimSpace(line);
    if (answer.empty() && valid_default) return options[static_cast<size_t>(default_index)];
    int n = 0;
    auto [p, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), n);
    // The whole answer must be a number in range. With three options "3" returns the last one,
    // while "0", "4", "2x" and a number too large for int are asked again.
    if (!answer.empty() && ec == std::errc() && p == answer.data() + answer.size() && n >= 1 &&
        n <= static_cast<int>(options.size())) {
      return options[static_cast<size_t>(n - 1)];
    }
    out.Write(fmt::format("Enter a number between 1 and {}.\n", options.size()));
  }
}

// ---- time ---------------------------------------------------------------------------------------

std::optional<base::SysTime> ParseTimeBestEffort(std::string_view s) {
  if (base::IsBlank(s)) return std::nullopt;
  auto t = base::ParseRFC3339(base::TrimSpace(s));
  if (!t) return std::nullopt;
  return *t;
}

std::string FormatTimeAgo(std::string_view ts, base::SysTime now) {
  auto t = ParseTimeBestEffort(ts);
  if (!t) return std::string(ts);
  auto age = base::SubSaturating(now, *t);  // a peer's time can be centuries off
  // A timestamp ahead of `now` counts as age zero and reads "0s ago".
  if (age < base::Duration::zero()) age = base::Duration::zero();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  if (secs < 60) return fmt::format("{}s ago", secs);
  int64_t mins = secs / 60;
  if (mins < 60) return fmt::format("{}m ago", mins);
  int64_t hours = mins / 60;
  // Hours run up to 47 and whole days follow, rounded down: 47 hours give "47h ago", 71 hours give
  // "2d ago".
  if (hours < 48) return fmt::format("{}h ago", hours);
  return fmt::format("{}d ago", hours / 24);
}

// Shows at most two units and drops a zero second one: 90 gives "1m30s", 120 gives "2m", 3600
// gives "1h". From an hour up the seconds are dropped, so 3725 gives "1h2m".
std::string FormatDurationSeconds(int64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) {
    int64_t m = s / 60;
    int64_t rem = s % 60;
    return rem == 0 ? fmt::format("{}m", m) : fmt::format("{}m{}s", m, rem);
  }
  int64_t h = s / 3600;
  int64_t m = (s % 3600) / 60;
  return m == 0 ? fmt::format("{}h", h) : fmt::format("{}h{}m", h, m);
}

int64_t TTLRemainingSeconds(std::string_view expires_at, base::SysTime now) {
  auto t = ParseTimeBestEffort(expires_at);
  if (!t) return 0;
  double secs = std::chrono::duration<double>(base::SubSaturating(*t, now)).count();
  if (secs <= 0) return 0;
  // Rounds up, so 0.2 seconds left still counts as 1; zero is kept for a time that has passed or
  // could not be parsed.
  return static_cast<int64_t>(std::ceil(secs));
}

}  // namespace vrelcli
