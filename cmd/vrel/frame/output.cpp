#include "cmd/vrel/frame/output.h"

#include <unistd.h>

#include <charconv>
#include <cmath>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/shell_quote.h"
#include "telvo/addressing.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"

namespace vrelcli {

// ---- output -------------------------------------------------------------------------------------

std::string JSONText(const nlohmann::ordered_json& value) {
  std::string raw;
  try {
    raw = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "\n";  // a value that cannot be encoded prints an empty line
  }
  return base::EscapeHTMLInJSON(raw) + "\n";
}

void PrintJSON(App& app, const nlohmann::ordered_json& value) {
  app.Out().WriteJSON(JSONText(value));
}

void PrintOutput(App& app, const nlohmann::ordered_json& value,
                 const std::function<std::string()>& text) {
  if (app.json) {
    PrintJSON(app, value);
    return;
  }
  app.Out().Write(text());
}

// ---- terminals ----------------------------------------------------------------------------------

bool IsTTY() { return ::isatty(0) == 1; }

bool ReaderIsTerminal(const LineReader& in) { return in.Fd() >= 0 && ::isatty(in.Fd()) == 1; }

// ---- prompts ------------------------------------------------------------------------------------

base::Result<std::string> PromptStringWithIO(std::string_view label, std::string_view def,
                                             LineReader& in, Writer& out) {
  out.Write(fmt::format("{} [{}]: ", label, def));
  std::string line = TRY(in.ReadLine());
  std::string answer(base::TrimSpace(line));
  if (answer.empty()) return std::string(def);
  return answer;
}

base::Result<std::string> PromptRequiredStringWithIO(std::string_view label, std::string_view def,
                                                     LineReader& in, Writer& out) {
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
  if (options.empty()) return base::Fail("no options available");
  for (size_t i = 0; i < options.size(); ++i)
    out.Write(fmt::format("  {}. {}\n", i + 1, options[i]));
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
    if (!answer.empty() && ec == std::errc() && p == answer.data() + answer.size() && n >= 1 &&
        n <= static_cast<int>(options.size())) {
      return options[static_cast<size_t>(n - 1)];
    }
    out.Write(fmt::format("Enter a number between 1 and {}.\n", options.size()));
  }
}

// ---- identifiers --------------------------------------------------------------------------------

namespace {

bool slugChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool keyChar(char c) { return slugChar(c) || c == '-' || c == '_' || c == '.'; }

}  // namespace

std::string SanitizeKeyComponent(std::string_view s) {
  std::string lower = base::ToLowerASCII(base::TrimSpace(s));
  if (lower.empty()) return "x";
  // A run of other characters becomes one "-"; a "-" of the input stays as it is, so "a--b" is
  // kept while "a@@b" becomes "a-b".
  std::string out;
  bool in_run = false;
  for (char c : lower) {
    if (keyChar(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "x";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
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
  if (age < base::Duration::zero()) age = base::Duration::zero();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  if (secs < 60) return fmt::format("{}s ago", secs);
  int64_t mins = secs / 60;
  if (mins < 60) return fmt::format("{}m ago", mins);
  int64_t hours = mins / 60;
  if (hours < 48) return fmt::format("{}h ago", hours);
  return fmt::format("{}d ago", hours / 24);
}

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
  return static_cast<int64_t>(std::ceil(secs));
}

// ---- service errors -----------------------------------------------------------------------------

base::Error NetworkError(const base::Error& err, std::string_view target) {
  // Resolving the recipient failed before anything was sent: its own text says what and why (a
  // registry's 404 there does not mean the service knows no such agent).
  if (err.As<telvo::RecipientResolutionError>() != nullptr) return err;
  auto status = vrelid::HTTPStatusCode(err);
  if (!status || *status != 404) return err;
  return base::Error::New(fmt::format("agent not found: {}", target));
}

std::string HTTPErrorDetail(const base::Error& err) {
  auto body = vrelid::HTTPErrorBody(err);
  if (!body) return "";
  std::string trimmed(base::TrimSpace(*body));
  if (trimmed.empty()) return "";
  nlohmann::json doc =
      vrelid::wire::Parse(trimmed).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (!doc.is_discarded() && doc.is_object()) {
    if (auto d = doc.find("detail");
        d != doc.end() && d->is_string() && !base::IsBlank(d->get<std::string>())) {
      return std::string(base::TrimSpace(d->get<std::string>()));
    }
  }
  return trimmed;
}

base::Error MailShowConversationError(const base::Error& err, std::string_view id) {
  auto status = vrelid::HTTPStatusCode(err);
  if (!status || *status != 404) return err;
  std::string detail = HTTPErrorDetail(err);
  if (base::ToLowerASCII(detail).find("legacy mail without a conversation") != std::string::npos) {
    return base::Error::New(
        fmt::format("{}. Show it with: vrel mail show --message-id {}", detail, ShellQuote(id)));
  }
  if (!detail.empty() && !base::EqualFoldASCII(detail, "Conversation not found")) {
    return base::Error::New(fmt::format("{}: {}", detail, id));
  }
  return base::Error::New(fmt::format("mail conversation not found: {}", id));
}

}  // namespace vrelcli
