/*
 * Turns what an agent program reports into the text shown to the user, mostly as lines tagged with
 * a DisplayKind. A tool call is first checked for being a `vrel` coordination command, which gets
 * a short label of its own, and is otherwise summed up on one line from its ranked and shortened
 * arguments. Assistant text takes a separate path: it is rendered first for codex and then given
 * its marker and indent. The functions keep no state between calls, so a caller that prints text
 * in pieces must say itself whether a piece starts a line.
 */
#include "runner/display.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/json.h"
#include "base/strings.h"
#include "runner/display_value.h"
#include "runner/markdown.h"
#include "vrelid/encoding/wire_json.h"

namespace runner {

namespace {

constexpr std::string_view kBullet = "●";
constexpr std::string_view kToolMarker = "·";
constexpr std::string_view kDash = "—";
// Marker and indent are both two characters long, so later lines of a message align with the
// first.
constexpr std::string_view kAgentMarker = "● ";
constexpr std::string_view kAgentIndent = "  ";

// Words at runs of white space; quotes are not interpreted.
std::vector<std::string_view> fields(std::string_view s) {
  // The words are views into `s`, so the caller's string must outlive them.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    // Trailing white space leaves an empty range here, which is not a word.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The first word after the subcommand that is not a flag.
std::string_view firstTarget(const std::vector<std::string_view>& words) {
  // Starts at 3 to skip the program, the group and the subcommand. The result is empty if only
  // flags follow.
  for (size_t i = 3; i < words.size(); ++i) {
    if (!words[i].starts_with("-")) return words[i];
  }
  return {};
}

// A tool argument as the agent program reported it; a text that is not JSON, or nests deeper
// than the bounded reader takes (the value is shown recursively), stands for itself.
nlohmann::json argValue(const std::string& text) {
  // For example, 42 becomes a number, while npm test does not parse and becomes the string itself.
  auto v = vrelid::wire::Parse(text);
  if (!v) return nlohmann::json(text);
  return *std::move(v);
}

int keyRank(std::string_view key) {
  static constexpr std::string_view kRanked[] = {"command",   "cmd",  "query",
                                                 "file_path", "path", "url"};
  for (size_t i = 0; i < std::size(kRanked); ++i) {
    if (key == kRanked[i]) return static_cast<int>(i);
  }
  // Any value above the last index, 5, sorts unlisted keys behind the listed ones.
  return 10;
}

std::vector<std::string> toolSummaryArgs(const std::map<std::string, std::string>& input) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : input) {
    // Left out because FormatToolCallDisplay puts the description at the end, behind a dash.
    if (key != "description") keys.push_back(key);
  }
  // Equal ranks fall back to the alphabet: limit, path and file_path come out as file_path, path,
  // limit.
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    int ra = keyRank(a);
    int rb = keyRank(b);
    return ra != rb ? ra < rb : a < b;
  });
  std::vector<std::string> args;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    nlohmann::json v = argValue(input.at(key));
    // file_path is ranked but missing here, so it is shown with its key even when it comes first.
    bool bare_key =
        key == "command" || key == "cmd" || key == "query" || key == "path" || key == "url";
    // Only the first argument may drop its key. With path "src" and query "foo", query sorts first
    // and appears as plain foo, followed by path= and the quoted src.
    if (i == 0 && v.is_string() && bare_key) {
      args.push_back(TruncateText(v.get<std::string>(), kToolTextLimit));
    } else if (v.is_string()) {
      // Shortened before quoting, so the closing quote is not cut off.
      args.push_back(key + "=" + base::Quote(TruncateText(v.get<std::string>(), kToolTextLimit)));
    } else {
      args.push_back(key + "=" + TruncateText(ValueText(v), kToolTextLimit));
    }
  }
  return args;
}

bool isBash(std::string_view name) { return base::EqualFoldASCII(base::TrimSpace(name), "Bash"); }

// Removes spaces only; tabs and line ends stay.
std::string trimRightBlanks(std::string_view s) {
  size_t end = s.find_last_not_of(' ');
  return end == std::string_view::npos ? "" : std::string(s.substr(0, end + 1));
}

}  // namespace

// The switch has no default, so a compiler can warn when a new kind lacks a name. The final return
// covers values outside the enumeration.
std::string_view DisplayKindName(DisplayKind kind) {
  switch (kind) {
    case DisplayKind::kPlain:
      return "plain";
    case DisplayKind::kAgentText:
      return "agent_text";
    case DisplayKind::kTool:
      return "tool";
    case DisplayKind::kToolDetail:
      return "tool_detail";
    case DisplayKind::kCommunication:
      return "communication";
    case DisplayKind::kTaskActivity:
      return "task_activity";
    case DisplayKind::kUserInput:
      return "user_input";
    case DisplayKind::kDone:
      return "done";
    case DisplayKind::kInfo:
      return "info";
    case DisplayKind::kHint:
      return "hint";
    case DisplayKind::kPrompt:
      return "prompt";
    case DisplayKind::kSeparator:
      return "separator";
    case DisplayKind::kProviderStdout:
      return "provider_stdout";
    case DisplayKind::kProviderStderr:
      return "provider_stderr";
  }
  return "plain";
}

// Returns an empty string for a negative, infinite or NaN cost, which FormatDone takes as a sign
// to leave the cost out. With 4 decimals, 0.01234 becomes $0.0123.
std::string FormatCost(double usd, int decimals) {
  // A cost is the agent program's number: past any real cost it is not printed digit by digit.
  if (!std::isfinite(usd) || usd < 0) return "";
  if (usd >= kMaxShownCost) return fmt::format("$>{:.0f}", kMaxShownCost);
  return fmt::format("${:.{}f}", usd, decimals);
}

std::string FormatDone(const Event& event) {
  std::vector<std::string> parts = {event.is_error ? "error" : "done"};
  // A duration of zero or less is left out. A run of 1500 ms that cost 0.0123 gives "done  1.5s
  // $0.0123".
  if (event.duration_ms > 0) {
    parts.push_back(fmt::format("{:.1f}s", static_cast<double>(event.duration_ms) / 1000.0));
  }
  if (event.cost_usd) {
    if (std::string cost = FormatCost(*event.cost_usd, 4); !cost.empty()) parts.push_back(cost);
  }
  // The text is added for errors only; a successful run's text is not repeated here.
  if (event.is_error && !base::IsBlank(event.text)) {
    parts.push_back(TruncateText(event.text, kToolTextLimit));
  }
  return base::Join(parts, "  ");
}

// Recognises a command only if `vrel` is its very first word, so a command that begins with cd or
// a variable assignment is not matched. On false, `out` is left untouched and the caller goes on
// to its general summary.
bool FormatVRELCoordinationCommand(std::string_view command, DisplayLine* out) {
  std::vector<std::string_view> words = fields(command);
  if (words.size() < 3 || words[0] != "vrel") return false;
  std::string_view group = words[1];
  std::string_view sub = words[2];
  if (group == "chat" && (sub == "send-and-wait" || sub == "send-and-leave")) {
    std::string_view target = firstTarget(words);
    if (target.empty()) return false;
    *out = {DisplayKind::kCommunication, FormatCommLabel("to", target, "chat")};
    return true;
  }
  if (group == "mail" && sub == "send") {
    // Needs --to as a word of its own and uses the word after the first one: `vrel mail send --to
    // bob` gives "● to bob (mail)".
    for (size_t i = 3; i < words.size(); ++i) {
      if (words[i] != "--to") continue;
      if (i + 1 >= words.size()) return false;
      *out = {DisplayKind::kCommunication, FormatCommLabel("to", words[i + 1], "mail")};
      return true;
    }
    return false;
  }
  // A new task has no target to name yet, so unlike close and update this needs no further word.
  if (group == "task" && sub == "create") {
    *out = {DisplayKind::kTaskActivity, fmt::format("{} task create", kBullet)};
    return true;
  }
  if (group == "task" && (sub == "close" || sub == "update")) {
    std::string_view target = firstTarget(words);
    if (target.empty()) return false;
    *out = {DisplayKind::kTaskActivity, fmt::format("{} task {} {}", kBullet, sub, target)};
    return true;
  }
  return false;
}

std::vector<DisplayLine> FormatToolCallDisplay(std::string_view name,
                                               const std::map<std::string, std::string>& input) {
  if (isBash(name)) {
    if (auto it = input.find("command"); it != input.end()) {
      nlohmann::json command = argValue(it->second);
      DisplayLine label;
      if (command.is_string() && !command.get<std::string>().empty() &&
          FormatVRELCoordinationCommand(command.get<std::string>(), &label)) {
        // The label replaces the whole summary, so other arguments and the description are not
        // shown.
        return {label};
      }
    }
  }
  std::vector<std::string> parts = toolSummaryArgs(input);
  if (auto it = input.find("description"); it != input.end()) {
    nlohmann::json desc = argValue(it->second);
    // A description that parses as something other than a string, such as a number, is dropped.
    if (desc.is_string()) {
      std::string d = TruncateText(desc.get<std::string>(), kToolTextLimit);
      if (!d.empty()) parts.push_back(fmt::format("{} {}", kDash, d));
    }
  }
  std::string prefix = fmt::format("{} ", kToolMarker);
  // The name Bash is omitted, so a shell call shows just its command after the marker.
  if (!base::TrimSpace(name).empty() && !isBash(name)) prefix += std::string(name) + " ";
  // Without arguments the prefix ends in a space, which is removed: "· Read " becomes "· Read".
  if (parts.empty()) return {{DisplayKind::kTool, trimRightBlanks(prefix)}};
  // Each part was already shortened, but many of them together can still exceed a line, hence this
  // second limit.
  return {{DisplayKind::kTool, TruncateText(prefix + base::Join(parts, " "), kToolLineLimit)}};
}

std::string FormatCommLabel(std::string_view direction, std::string_view name,
                            std::string_view channel) {
  // Blank pieces are skipped along with their space or parentheses: "to", "bob" and "chat" give "●
  // to bob (chat)", and without a channel it is "● to bob".
  std::string label(kBullet);
  // Appended piece by piece, not `" " + ...`: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
  if (auto d = base::TrimSpace(direction); !d.empty()) label.append(" ").append(d);
  if (auto n = base::TrimSpace(name); !n.empty()) label.append(" ").append(n);
  if (auto c = base::TrimSpace(channel); !c.empty()) label += " (" + std::string(c) + ")";
  return label;
}

std::vector<DisplayLine> FormatUserInputDisplay(std::string_view text) {
  std::string clean;
  for (char c : base::TrimSpace(text)) {
    if (c != '\r') clean += c;
  }
  if (clean.empty()) return {};
  std::vector<DisplayLine> out;
  for (const auto& piece : base::Split(clean, "\n")) {
    // `out` is empty only for the first line, which gets the arrow; later lines are indented to
    // match. "fix\nthe test" becomes "> fix" and "  the test".
    out.push_back({DisplayKind::kUserInput, (out.empty() ? "> " : "  ") + trimRightBlanks(piece)});
  }
  return out;
}

// Unlike FormatUserInputDisplay, this keeps leading white space and trailing spaces, and strips
// only carriage returns and the newlines at the end. A text made up of line ends alone gives no
// lines.
std::vector<DisplayLine> SplitDisplayText(DisplayKind kind, std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\r') clean += c;
  }
  while (!clean.empty() && clean.back() == '\n') clean.pop_back();
  if (clean.empty()) return {};
  std::vector<DisplayLine> out;
  for (auto& piece : base::Split(clean, "\n")) out.push_back({kind, std::move(piece)});
  return out;
}

std::string PrefixAssistantDisplayText(std::string_view text, bool starts_line) {
  std::string out;
  out.reserve(text.size() + 16);
  // False means that the text continues a line already begun, so its first line gets no prefix.
  bool at_start = starts_line;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      out += c;
      at_start = true;
      continue;
    }
    // The prefix is added only once a line has a character, so empty lines stay empty. "a\n\nb"
    // becomes "● a\n\n  b" when it starts a line, and "a\n\n  b" when it continues one.
    if (at_start) out += (i == 0 && starts_line) ? kAgentMarker : kAgentIndent;
    at_start = false;
    out += c;
  }
  return out;
}

std::string RenderAssistantText(std::string_view provider, std::string_view text,
                                bool starts_line) {
  // Blank text passes through unchanged, so a piece made of spaces or newlines does not produce a
  // marker.
  if (base::IsBlank(text)) return std::string(text);
  if (base::ToLowerASCII(base::TrimSpace(provider)) == "codex") {
    // Rendering comes first, so that the renderer sees the text's own line starts and not the
    // added marker and indents.
    return PrefixAssistantDisplayText(RenderCodexAssistantText(text), starts_line);
  }
  return PrefixAssistantDisplayText(text, starts_line);
}

}  // namespace runner
