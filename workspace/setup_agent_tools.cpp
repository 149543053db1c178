#include "workspace/setup_agent_tools.h"

#include <filesystem>
#include <set>

#include "base/fs.h"
#include "base/repo_write.h"
#include "base/shell_quote.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/encoding/wire_json.h"

namespace workspace {

namespace fs = std::filesystem;

namespace {

// Two-space indented JSON with <>& escaped and one final newline, as every JSON the program
// writes.
std::string settingsText(const nlohmann::ordered_json& value) {
  std::string raw;
  try {
    raw = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "\n";  // a value that cannot be encoded is an empty line
  }
  return base::EscapeHTMLInJSON(raw) + "\n";
}

std::string trimRightNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string trimLeftNewlines(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == '\n') ++i;
  return std::string(s.substr(i));
}

// The start of an AGENTS.md this program makes.
constexpr std::string_view kNewAgentsHeader = "# Agent Instructions\n\n";

}  // namespace

// ---- instruction block --------------------------------------------------------------------------

std::string EscapeDocsMarkers(std::string_view body) {
  std::string out(body);
  // "&lt;" and "&gt;" render as "<" and ">" in Markdown, so a reader sees the text as written,
  // while the file holds no marker but the block's own two.
  for (std::string_view marker : {kDocsStartMarker, kDocsEndMarker}) {
    std::string escaped = "&lt;" + std::string(marker.substr(1, marker.size() - 2)) + "&gt;";
    for (size_t at = out.find(marker); at != std::string::npos;
         at = out.find(marker, at + escaped.size())) {
      out.replace(at, marker.size(), escaped);
    }
  }
  return out;
}

std::string BuildInjectedDocsBlock(std::string_view body) {
  // The agent reads the file as it is; a reviewer reads it on a screen or in an editor. Control,
  // bidirectional and invisible characters are written escaped, as every terminal view of the
  // instructions shows them, so both read the same text. Line ends written "\r\n" are line ends.
  std::string text(base::TrimSpace(body));
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
    text.erase(at, 1);
  }
  std::string b = EscapeDocsMarkers(base::SafeTerminalBlock(text, ""));
  std::string out = std::string(kDocsStartMarker) + "\n";
  if (!b.empty()) out += b + "\n";
  out += std::string(kDocsEndMarker) + "\n";
  return out;
}

std::string RemoveInjectedDocs(std::string_view text) {
  size_t start = text.find(kDocsStartMarker);
  if (start == std::string_view::npos) return std::string(text);
  size_t end = text.find(kDocsEndMarker, start + kDocsStartMarker.size());
  if (end == std::string_view::npos) return std::string(text);
  std::string before = trimRightNewlines(std::string(text.substr(0, start)));
  std::string after = trimLeftNewlines(text.substr(end + kDocsEndMarker.size()));
  if (before.empty()) return after;
  if (!after.empty()) return before + "\n\n" + after;
  return before;
}

InjectDocsResult InjectAgentDocs(const base::Context& ctx,
                                 const clientsetup::SelectionOptions& selection,
                                 std::string_view dir) {
  auto body = [&]() -> base::Result<std::string> {
    clientsetup::ClientSelection cs =
        TRY(clientsetup::ResolveClientSelectionForDir(ctx, selection, dir));
    auto reply = TRY(cs.client.ActiveTeamInstructions(ctx.WithTimeout(std::chrono::seconds(15))));
    return std::string(base::TrimSpace(reply.document.body_md));
  }();
  if (!body) {
    InjectDocsResult r;
    r.errors.push_back(body.error().Message());
    return r;
  }
  return InjectProvidedAgentDocs(dir, *body);
}

InjectDocsResult InjectProvidedAgentDocs(std::string_view dir_in, std::string_view body) {
  InjectDocsResult result;
  std::string block = BuildInjectedDocsBlock(body);
  const std::string dir_s(dir_in);
  fs::path dir(dir_s);
  std::error_code ec;
  std::set<std::string> seen;
  bool wrote_any = false;  // one of them was taken for writing
  for (const char* name : {"CLAUDE.md", "AGENTS.md"}) {
    fs::path path = dir / name;
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) {
      if (ec && ec != std::errc::no_such_file_or_directory) {
        result.errors.push_back(fmt::format("{}: {}", name, ec.message()));
      }
      ec.clear();
      continue;
    }
    // Read and written without following a link out of the directory or into its .git; a link
    // inside (CLAUDE.md -> AGENTS.md) is written once, through its target.
    auto target = base::ResolveInRoot(dir_s, name);
    if (!target) {
      result.errors.push_back(target.error().Message());
      continue;
    }
    if (!seen.insert(*target).second) continue;
    wrote_any = true;
    auto text = base::ReadFileInRoot(dir_s, *target);
    // A link to a file not made yet (CLAUDE.md -> AGENTS.md, as a run stopped between making the
    // link and the file leaves it) gets that file, as a run that made both writes it.
    bool missing = !text && base::IsNotExist(text.error());
    if (missing) text = std::string(kNewAgentsHeader);
    if (!text) {
      result.errors.push_back(fmt::format("{}: {}", name, text.error()));
      continue;
    }
    std::string rest = RemoveInjectedDocs(*text);
    std::string content = base::IsBlank(rest) ? block : trimRightNewlines(rest) + "\n\n" + block;
    auto w = base::WriteFileInRoot(dir_s, *target, content);
    if (!w) {
      result.errors.push_back(fmt::format("{}: {}", name, w.error()));
      continue;
    }
    if (missing) {
      result.created.push_back(*target);
    } else {
      result.injected.push_back(name);
    }
  }
  // A refused link is left as it is: AGENTS.md is created only where no such name exists yet.
  // The link is made before the file it names: a run stopped between the two leaves the link,
  // through which its rerun writes the file (above), and never a file without its link.
  if (!wrote_any && !fs::exists(fs::symlink_status(dir / "AGENTS.md", ec))) {
    bool linked = false;
    fs::path claude = dir / "CLAUDE.md";
    if (!fs::exists(fs::symlink_status(claude, ec))) {
      if (auto l = base::SymlinkInRoot(dir_s, "CLAUDE.md", "AGENTS.md"); !l) {
        result.errors.push_back(fmt::format("CLAUDE.md symlink: {}", l.error()));
      } else {
        linked = true;
      }
    }
    auto w = base::WriteFileInRoot(dir_s, "AGENTS.md", std::string(kNewAgentsHeader) + block);
    if (!w) {
      result.errors.push_back(fmt::format("AGENTS.md: {}", w.error()));
      return result;
    }
    result.created.push_back("AGENTS.md");
    if (linked) result.created.push_back("CLAUDE.md (symlink \u2192 AGENTS.md)");
  }
  return result;
}

// ---- settings JSON ------------------------------------------------------------------------------

base::Result<SettingsDoc> ParseSettingsJSON(std::string_view text) {
  SettingsDoc doc;
  auto nonce = vrelid::RandomBytes(8);
  doc.tag = "__vrel_number_" + (nonce ? base::HexEncode(*nonce) : std::string("0")) + "_";
  if (base::IsBlank(text)) return doc;
  // Numbers become placeholder strings before parsing; they are put back as written on output.
  std::string rewritten;
  rewritten.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      rewritten += c;
      if (c == '\\' && i + 1 < text.size()) {
        rewritten += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      rewritten += c;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i;
      while (j < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '-' ||
              text[j] == '+' || text[j] == '.' || text[j] == 'e' || text[j] == 'E')) {
        ++j;
      }
      std::string literal(text.substr(i, j - i));
      // Only a well-formed number may stand in; anything else is left for the parser to refuse.
      nlohmann::json check = nlohmann::json::parse(literal, nullptr, false);
      if (check.is_discarded() || !check.is_number())
        return base::Fail("invalid number " + literal);
      rewritten += "\"" + doc.tag + std::to_string(doc.numbers.size()) + "\"";
      doc.numbers.push_back(literal);
      i = j - 1;
      continue;
    }
    rewritten += c;
  }
  auto parsed = vrelid::wire::Parse(rewritten);
  if (!parsed) return base::Fail(parsed.error());
  doc.value = *std::move(parsed);
  if (!doc.value.is_object()) return base::Fail("not a JSON object");
  return doc;
}

std::string RenderSettingsJSON(const SettingsDoc& doc) {
  std::string text = settingsText(nlohmann::ordered_json(doc.value));
  // nlohmann::json keeps object keys in a std::map: bytewise order at every level.
  std::string out;
  out.reserve(text.size());
  std::string quoted_tag = "\"" + doc.tag;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(quoted_tag, pos);
    if (hit == std::string::npos) break;
    size_t num_start = hit + quoted_tag.size();
    size_t num_end = text.find('"', num_start);
    size_t index = std::stoul(text.substr(num_start, num_end - num_start));
    out.append(text, pos, hit - pos);
    out += index < doc.numbers.size() ? doc.numbers[index] : "0";
    pos = num_end + 1;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

namespace {

struct loadedSettings {
  SettingsDoc doc;
  bool had_content = false;
};

base::Result<loadedSettings> loadSettings(const std::string& root, const std::string& rel,
                                          const std::string& path) {
  loadedSettings out;
  auto text = base::ReadFileInRoot(root, rel);
  if (!text) {
    if (!base::IsNotExist(text.error())) {
      return base::Fail(base::Errorf("reading {}: {}", path, text.error()));
    }
    out.doc = TRY(ParseSettingsJSON(""));
    return out;
  }
  out.had_content = !text->empty();
  auto doc = ParseSettingsJSON(*text);
  // The parser quotes what it read, and the file may come with a cloned repository.
  if (!doc) {
    return base::Fail(base::Error::Wrap(
        fmt::format("parsing {}: {}", path, base::SafeTerminalLine(doc.error().Message())),
        doc.error()));
  }
  out.doc = std::move(*doc);
  return out;
}

struct openedSettings {
  std::string root;
  std::string rel;  // the file with the links inside the directory followed
  loadedSettings loaded;
};

// The settings file `rel` of the project at `dir`, read: its path goes into the result first;
// a path that leaves the project or a file that cannot be read skips the step with its error.
std::optional<openedSettings> openToolSettings(std::string_view dir, std::string_view rel,
                                               ClaudeHooksResult* r) {
  r->file_path = (fs::path(std::string(dir)) / std::string(rel)).string();
  std::string root(dir);
  // A cloned repository can make the file or its folder a link: to the user's credentials
  // (read, then copied into the repository) or to git's own files (written over, breaking the
  // clone). Only links that stay inside the directory, out of its .git, are followed.
  auto real = base::ResolveInRoot(root, rel);
  if (!real && base::IsNotExist(real.error())) real = std::string(rel);  // folder not made yet
  if (!real) {
    r->error = real.error();
    r->skipped = true;
    return std::nullopt;
  }
  auto loaded = loadSettings(root, *real, r->file_path);
  if (!loaded) {
    r->error = loaded.error();
    r->skipped = true;
    return std::nullopt;
  }
  return openedSettings{std::move(root), *std::move(real), *std::move(loaded)};
}

base::Result<void> writeSettings(const openedSettings& s, const SettingsDoc& doc) {
  base::RootWriteOptions opts;
  opts.make_dirs = true;
  auto w = base::WriteFileInRoot(s.root, s.rel, RenderSettingsJSON(doc), opts);
  if (!w) return base::Fail(base::Errorf("writing {}: {}", s.rel, w.error()));
  return {};
}

// Asks through `confirm`; false with `err` set when the question could not be answered.
bool askYes(const AgentToolConfirm& confirm, std::string_view question,
            std::optional<base::Error>* err) {
  auto yes = confirm(question);
  if (!yes) {
    *err = yes.error();
    return false;
  }
  return *yes;
}

bool isNotifyCommand(const nlohmann::json& v, std::string_view cmd) {
  return v.is_object() && v.contains("command") && v["command"].is_string() &&
         v["command"].get<std::string>() == cmd;
}

// The hook entry and the channel server entry exactly as vrel writes them: anything else under
// their name or command is someone else's, however it is named.
nlohmann::json notifyHookEntry() {
  return {{"matcher", ".*"},
          {"hooks", nlohmann::json::array({{{"type", "command"}, {"command", "vrel notify"}}})}};
}

nlohmann::json channelServerEntry(std::string_view dir) {
  return {{"command", "npx"},
          {"args", nlohmann::json::array({"@telvolabs/claude-channel"})},
          {"cwd", std::string(dir)}};
}

// What an entry runs, as one shell command line: its command and its arguments, each quoted.
std::string commandLineOf(const nlohmann::json& entry) {
  std::vector<std::string> words;
  auto word = [&](const nlohmann::json& v) {
    words.push_back(base::ShellQuote(v.is_string() ? v.get<std::string>() : v.dump()));
  };
  if (entry.is_object() && entry.contains("command")) word(entry["command"]);
  if (entry.is_object() && entry.contains("args") && entry["args"].is_array()) {
    for (const auto& a : entry["args"]) word(a);
  }
  if (words.empty()) return entry.dump();
  return base::Join(words, " ");
}

// The commands of every hook in a PostToolUse entry, one line each joined by "; ".
std::string hookCommandsOf(const nlohmann::json& entry) {
  std::vector<std::string> lines;
  if (entry.is_object() && entry.contains("command")) lines.push_back(commandLineOf(entry));
  if (entry.is_object() && entry.contains("hooks") && entry["hooks"].is_array()) {
    for (const auto& h : entry["hooks"]) {
      if (h.is_object() && h.contains("command") && h["command"].is_string()) {
        lines.push_back(h["command"].get<std::string>());
      } else {
        lines.push_back(h.dump());
      }
    }
  }
  return base::Join(lines, "; ");
}

}  // namespace

ClaudeHooksResult SetupClaudeHooks(std::string_view dir, const AgentToolConfirm& confirm) {
  ClaudeHooksResult r;
  auto opened = openToolSettings(dir, ".claude/settings.json", &r);
  if (!opened) return r;
  loadedSettings* loaded = &opened->loaded;
  nlohmann::json& root = loaded->doc.value;
  nlohmann::json* post = nullptr;
  if (root.contains("hooks") && root["hooks"].is_object() &&
      root["hooks"].contains("PostToolUse") && root["hooks"]["PostToolUse"].is_array()) {
    post = &root["hooks"]["PostToolUse"];
  }
  bool replaced = false;
  if (post != nullptr) {
    for (const auto& entry : *post) {
      if (entry == notifyHookEntry()) {
        r.already_exists = true;
        return r;
      }
    }
    // An entry running `vrel notify` among other commands, or under another matcher, is not
    // the one vrel writes: it is shown, and left as it is.
    for (const auto& entry : *post) {
      bool notifies = isNotifyCommand(entry, "vrel notify");
      if (entry.is_object() && entry.contains("hooks") && entry["hooks"].is_array()) {
        for (const auto& h : entry["hooks"])
          notifies = notifies || isNotifyCommand(h, "vrel notify");
      }
      if (notifies) {
        r.foreign_command = hookCommandsOf(entry);
        return r;
      }
    }
    for (auto& entry : *post) {
      if (isNotifyCommand(entry, "kdq :notify")) {
        entry["command"] = "vrel notify";
        replaced = true;
      }
      if (entry.is_object() && entry.contains("hooks") && entry["hooks"].is_array()) {
        for (auto& h : entry["hooks"]) {
          if (isNotifyCommand(h, "kdq :notify")) {
            h["command"] = "vrel notify";
            replaced = true;
          }
        }
      }
    }
  }
  if (!replaced) {
    if (confirm &&
        !askYes(confirm, "Set up Claude Code hook for chat notifications? (y/n)", &r.error)) {
      r.skipped = true;
      return r;
    }
    if (!root.contains("hooks") || !root["hooks"].is_object())
      root["hooks"] = nlohmann::json::object();
    nlohmann::json& hooks = root["hooks"];
    if (!hooks.contains("PostToolUse") || !hooks["PostToolUse"].is_array()) {
      hooks["PostToolUse"] = nlohmann::json::array();
    }
    hooks["PostToolUse"].push_back(notifyHookEntry());
  }
  if (auto w = writeSettings(*opened, loaded->doc); !w) {
    r.error = w.error();
    r.skipped = true;
    return r;
  }
  (loaded->had_content ? r.updated : r.created) = true;
  return r;
}

ClaudeHooksResult SetupChannelMCP(std::string_view dir, const AgentToolConfirm& confirm) {
  ClaudeHooksResult r;
  auto opened = openToolSettings(dir, ".mcp.json", &r);
  if (!opened) return r;
  loadedSettings* loaded = &opened->loaded;
  nlohmann::json& root = loaded->doc.value;
  if (root.contains("mcpServers") && root["mcpServers"].is_object() &&
      root["mcpServers"].contains("telvo")) {
    // The name proves nothing: only vrel's own entry is taken as configured.
    const nlohmann::json& existing = root["mcpServers"]["telvo"];
    if (existing == channelServerEntry(dir)) {
      r.already_exists = true;
    } else {
      r.foreign_command = commandLineOf(existing);
    }
    return r;
  }
  if (confirm &&
      !askYes(confirm,
              "Set up Claude Code channel for real-time coordination?\n  (Requires starting Claude "
              "Code with: claude --dangerously-load-development-channels server:telvo)\n  (y/n)",
              &r.error)) {
    r.skipped = true;
    return r;
  }
  if (!root.contains("mcpServers") || !root["mcpServers"].is_object()) {
    root["mcpServers"] = nlohmann::json::object();
  }
  root["mcpServers"]["telvo"] = channelServerEntry(dir);
  if (auto w = writeSettings(*opened, loaded->doc); !w) {
    r.error = w.error();
    r.skipped = true;
    return r;
  }
  (loaded->had_content ? r.updated : r.created) = true;
  return r;
}

}  // namespace workspace
