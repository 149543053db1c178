/*
 * Builds argument lists for the `codex` program and turns its JSON output lines into Events.
 * ParseOutput reads the line's type first and decodes the nested item just for the two item types
 * it handles. A started command is shown through displayCommand, which removes the shell wrapper
 * and then tries unquote, falling back to stripping the outer quotes. A finished command is shown
 * through toolResultText, and lines that match no case give a default Event. Nothing is kept
 * between lines.
 */
#include "runner/codex_provider.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "base/strings.h"
#include "vrelid/encoding/wire_json.h"

namespace runner {

namespace {

using vrelid::wire::json;

// Limits the id in the notice text; the event's session field gets the full id.
constexpr size_t kCodexSessionShown = 12;

struct Item {
  std::string id;
  std::string type;
  std::string text;
  std::string command;
  std::string aggregated_output;
  // Unset when no exit code was reported; toolResultText treats that like 0.
  std::optional<int64_t> exit_code;
  std::string status;
};

// An absent item or JSON null is an item with every field empty.
base::Result<Item> decodeItem(const json& envelope) {
  Item item;
  auto it = envelope.find("item");
  if (it == envelope.end() || it->is_null()) return item;
  TRY(vrelid::wire::ExpectObject(*it, "codexItem"));
  vrelid::wire::Fields f(*it, "codexItem");
  f.Str("id", &item.id);
  f.Str("type", &item.type);
  f.Str("text", &item.text);
  f.Str("command", &item.command);
  f.Str("aggregated_output", &item.aggregated_output);
  if (f.Has("exit_code")) {
    int64_t code = 0;
    f.Int("exit_code", &code);
    item.exit_code = code;
  }
  f.Str("status", &item.status);
  TRY(f.Done());
  return item;
}

// Appends a code point as UTF-8, in one to four bytes: U+00E9 becomes 0xC3 0xA9. It does no range
// check itself; readEscape rejects surrogates and values above 0x10FFFF beforehand.
void appendRune(std::string* out, uint32_t r) {
  if (r < 0x80) {
    *out += static_cast<char>(r);
  } else if (r < 0x800) {
    *out += static_cast<char>(0xC0 | (r >> 6));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *out += static_cast<char>(0xE0 | (r >> 12));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (r >> 18));
    *out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `n` hex digits at s[*i]; advances past them.
std::optional<uint32_t> readHex(std::string_view s, size_t* i, int n) {
  // A failed read leaves *i where it was, because the position moves on after the last digit has
  // been accepted. At most 8 digits are asked for, which just fit into 32 bits.
  if (*i + static_cast<size_t>(n) > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (int k = 0; k < n; ++k) {
    int d = hexValue(s[*i + static_cast<size_t>(k)]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *i += static_cast<size_t>(n);
  return v;
}

// One escape sequence after a backslash at s[*i] (pointing past the backslash), in a literal
// quoted with `quote`. Appends its value; false when it is not a valid escape.
bool readEscape(std::string_view s, size_t* i, char quote, std::string* out) {
  // A backslash as the last character has nothing to escape.
  if (*i >= s.size()) return false;
  // The position moves past the letter before it is judged, so after a false return *i is of no
  // use; unquote then gives up on the whole literal.
  char c = s[(*i)++];
  switch (c) {
    case 'a':
      *out += '\a';
      return true;
    case 'b':
      *out += '\b';
      return true;
    case 'f':
      *out += '\f';
      return true;
    case 'n':
      *out += '\n';
      return true;
    case 'r':
      *out += '\r';
      return true;
    case 't':
      *out += '\t';
      return true;
    case 'v':
      *out += '\v';
      return true;
    case '\\':
      *out += '\\';
      return true;
    case '\'':
    case '"':
      // Just the quote that encloses the literal may be escaped: \' inside double quotes is
      // invalid, and so is \" inside single quotes.
      if (c != quote) return false;
      *out += c;
      return true;
    case 'x': {
      auto v = readHex(s, i, 2);
      if (!v) return false;
      *out += static_cast<char>(*v);
      return true;
    }
    case 'u':
    case 'U': {
      auto v = readHex(s, i, c == 'u' ? 4 : 8);
      if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return false;
      appendRune(out, *v);
      return true;
    }
    default:
      // Octal escapes need exactly three digits. The first is already consumed, so two more must
      // follow: \101 is 1*64 + 0*8 + 1 = 65, the letter A.
      if (c >= '0' && c <= '7') {
        if (*i + 2 > s.size()) return false;
        uint32_t v = static_cast<uint32_t>(c - '0');
        for (int k = 0; k < 2; ++k) {
          char d = s[(*i)++];
          if (d < '0' || d > '7') return false;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        // Three octal digits reach 511, but the result has to fit one byte: \377 is accepted and
        // \400 is not.
        if (v > 255) return false;
        *out += static_cast<char>(v);
        return true;
      }
      return false;
  }
}

// The value of a quoted literal: a double-quoted string with the escapes of C string literals
// (octal, \x, \u and \U included), a back-quoted string taken literally, or one character in
// single quotes. Nothing when `s` is not such a literal.
std::optional<std::string> unquote(std::string_view s) {
  // A lone quote character would match itself as both front and back, and the body length below
  // would wrap around.
  if (s.size() < 2) return std::nullopt;
  char quote = s.front();
  if (quote != s.back()) return std::nullopt;
  std::string_view body = s.substr(1, s.size() - 2);
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    // Carriage returns are dropped, the one change made to a back-quoted body.
    for (char c : body) {
      if (c != '\r') out += c;
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return std::nullopt;
  std::string out;
  size_t i = 0;
  int chars = 0;
  while (i < body.size()) {
    char c = body[i];
    // An unescaped closing quote inside means that the text is not one single literal, and a raw
    // line break is not allowed either.
    if (c == quote || c == '\n') return std::nullopt;
    if (c == '\\') {
      ++i;
      if (!readEscape(body, &i, quote, &out)) return std::nullopt;
    } else {
      // One whole UTF-8 character.
      size_t len = 1;
      auto b = static_cast<unsigned char>(c);
      // The lead byte gives the length of the character; the bytes after it are not checked.
      if (b >= 0xF0) {
        len = 4;
      } else if (b >= 0xE0) {
        len = 3;
      } else if (b >= 0xC0) {
        len = 2;
      }
      // Keeps a character cut off at the end from moving `i` past the body.
      len = std::min(len, body.size() - i);
      out.append(body.substr(i, len));
      i += len;
    }
    ++chars;
  }
  // Counts characters, not bytes, with an escape as one. A shell command in single quotes, such as
  // 'ls -la', therefore fails here and is left to the fallback in displayCommand.
  if (quote == '\'' && chars != 1) return std::nullopt;
  return out;
}

// The command as the user would have typed it: without the login-shell wrapper the program puts
// around each command, and unquoted.
std::string displayCommand(std::string_view command) {
  // Each prefix ends in a space, so a match stops right before the command. The loop removes one
  // wrapper at most.
  static constexpr std::array<std::string_view, 5> kWrappers = {"/bin/zsh -lc ", "/bin/bash -lc ",
                                                                "zsh -lc ", "bash -lc ", "sh -lc "};
  std::string_view rest = base::TrimSpace(command);
  bool wrapped = false;
  for (std::string_view prefix : kWrappers) {
    if (rest.starts_with(prefix)) {
      rest = base::TrimSpace(rest.substr(prefix.size()));
      wrapped = true;
      break;
    }
  }
  // Without a wrapper, quotes belong to the command itself and stay.
  if (!wrapped) return std::string(rest);
  if (auto unquoted = unquote(rest)) return *unquoted;
  // Handles what unquote refuses, such as single-quoted commands and escapes it does not know:
  // /bin/bash -lc 'ls -la' becomes ls -la. Escapes inside are left as they are.
  if (rest.size() >= 2 && (rest.front() == '\'' || rest.front() == '"') &&
      rest.front() == rest.back()) {
    return std::string(rest.substr(1, rest.size() - 2));
  }
  return std::string(rest);
}

// Adds a non-zero exit code to the trimmed output: "failed" with code 2 gives "failed (exit 2)",
// and no output gives "exit 2". With code 0 the result may be empty.
std::string toolResultText(const Item& item) {
  std::string output(base::TrimSpace(item.aggregated_output));
  int64_t code = item.exit_code.value_or(0);
  if (code == 0) return output;
  if (output.empty()) return fmt::format("exit {}", code);
  return fmt::format("{} (exit {})", output, code);
}

}  // namespace

base::Result<std::vector<std::string>> CodexProvider::BuildCommand(
    std::string_view prompt, const BuildOptions& options) const {
  if (base::IsBlank(prompt)) return base::Fail(std::string(kErrEmptyPrompt));
  // A tool restriction is refused with an error, since dropping it silently would run the agent
  // with more tools than the caller allowed.
  if (!base::IsBlank(options.allowed_tools)) {
    return base::Fail("provider codex does not support --allowed-tools");
  }
  std::vector<std::string> argv = {"codex", "exec", "--skip-git-repo-check"};
  if (!options.trip_on_danger) argv.emplace_back("--dangerously-bypass-approvals-and-sandbox");
  // Extra directories are passed when a new session starts; for a resumed one they are left out
  // without an error.
  bool fresh = base::IsBlank(options.session_id) && !options.continue_session;
  if (fresh) {
    for (const auto& dir : options.add_dirs) {
      if (base::IsBlank(dir)) continue;
      argv.emplace_back("--add-dir");
      argv.push_back(dir);
    }
  }
  // An explicit session id takes precedence over continue_session, the reverse of ClaudeProvider.
  if (!base::IsBlank(options.session_id)) {
    argv.emplace_back("resume");
    argv.push_back(options.session_id);
  } else if (options.continue_session) {
    argv.emplace_back("resume");
    argv.emplace_back("--last");
  }
  argv.emplace_back("--json");
  if (!base::IsBlank(options.model)) {
    argv.emplace_back("-m");
    argv.push_back(options.model);
  }
  for (const auto& path : options.image_paths) {
    if (base::IsBlank(path)) continue;
    argv.emplace_back("--image");
    argv.push_back(path);
  }
  argv.insert(argv.end(), options.provider_args.begin(), options.provider_args.end());
  // The prompt, or the "-" that makes codex read it from standard input, comes last, after any
  // provider arguments.
  if (options.prompt_transport == PromptTransport::kStdin) {
    argv.emplace_back("-");
  } else {
    argv.emplace_back(prompt);
  }
  return argv;
}

// Takes the trimmed id as the last argument and fails if it is blank. Neither --json nor a prompt
// is added, and extra directories are not carried over.
base::Result<std::vector<std::string>> CodexProvider::BuildResumeCommand(
    const BuildOptions& options) const {
  std::string_view id = base::TrimSpace(options.session_id);
  if (id.empty()) return base::Fail(std::string(kErrSessionRequired));
  std::vector<std::string> argv = {"codex", "exec", "resume", "--skip-git-repo-check"};
  if (!options.trip_on_danger) argv.emplace_back("--dangerously-bypass-approvals-and-sandbox");
  if (!base::IsBlank(options.model)) {
    argv.emplace_back("-m");
    argv.push_back(options.model);
  }
  argv.insert(argv.end(), options.provider_args.begin(), options.provider_args.end());
  argv.emplace_back(id);
  return argv;
}

// Uses the interactive `codex resume` instead of `codex exec resume`, with just the model and id:
// id " t1 " and model "m" give codex resume -m m t1.
base::Result<std::vector<std::string>> CodexProvider::BuildResumeHint(
    const BuildOptions& options) const {
  std::string_view id = base::TrimSpace(options.session_id);
  if (id.empty()) return base::Fail(std::string(kErrSessionRequired));
  std::vector<std::string> argv = {"codex", "resume"};
  if (!base::IsBlank(options.model)) {
    argv.emplace_back("-m");
    argv.push_back(options.model);
  }
  argv.emplace_back(id);
  return argv;
}

base::Result<Event> CodexProvider::ParseOutput(std::string_view line) const {
  json j = TRY(vrelid::wire::Parse(line));
  TRY(vrelid::wire::ExpectObject(j, "codexEnvelope"));
  std::string type;
  std::string thread_id;
  vrelid::wire::Fields f(j, "codexEnvelope");
  f.Str("type", &type);
  f.Str("thread_id", &thread_id);
  TRY(f.Done());

  Event ev;
  if (type == "thread.started") {
    std::string_view id = base::TrimSpace(thread_id);
    // A thread without a usable id gives a default event instead of a notice with nothing after
    // "session".
    if (id.empty()) return ev;
    ev.type = EventType::kSystem;
    ev.text = "session " + TruncateText(id, kCodexSessionShown);
    ev.session = std::string(id);
  } else if (type == "item.started") {
    Item item = TRY(decodeItem(j));
    if (item.type == "command_execution") {
      ev.type = EventType::kToolCall;
      // The command goes through Dump so that the input map holds values in the same form as the
      // tool calls from ClaudeProvider.
      ev.tool_calls.push_back(
          ToolCall{"Bash", {{"command", vrelid::wire::Dump(json(displayCommand(item.command)))}}});
    }
  } else if (type == "item.completed") {
    Item item = TRY(decodeItem(j));
    if (item.type == "agent_message") {
      ev.type = EventType::kText;
      ev.text = std::move(item.text);
    } else if (item.type == "command_execution") {
      ev.type = EventType::kToolResult;
      ev.text = toolResultText(item);
    }
  } else if (type == "turn.completed") {
    // Carries the type alone; unlike ClaudeProvider's result event, no text, duration or cost is
    // filled in.
    ev.type = EventType::kDone;
  }
  return ev;
}

}  // namespace runner
