#include "workspace/setup_agent_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <set>

#include "base/fs.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "vrelconfig/fs_util.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/encoding/atomic_file.h"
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

// Whether `target` lies inside `root` (both absolute, links resolved).
bool inside(const fs::path& root, const fs::path& target) {
  auto r = root.lexically_normal();
  auto t = target.lexically_normal();
  auto mismatch = std::mismatch(r.begin(), r.end(), t.begin(), t.end());
  return mismatch.first == r.end();
}

// Where `rel` under the directory `root` really leads, with every link followed, also one whose
// target does not exist yet (which the standard library's canonical forms would leave in place).
base::Result<fs::path> realPath(const fs::path& root, const fs::path& rel) {
  std::error_code ec;
  fs::path cur = fs::canonical(root, ec);
  if (ec) return base::Fail(fmt::format("{}: {}", root.string(), ec.message()));
  std::deque<fs::path> pending(rel.begin(), rel.end());
  int links = 0;
  while (!pending.empty()) {
    fs::path part = pending.front();
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      cur = cur.parent_path();
      continue;
    }
    fs::path next = cur / part;
    auto st = fs::symlink_status(next, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(fmt::format("{}: {}", next.string(), ec.message()));
    }
    ec.clear();
    if (!fs::is_symlink(st)) {
      cur = next;
      continue;
    }
    if (++links > 40)
      return base::Fail(fmt::format("{}: too many levels of symbolic links", next.string()));
    fs::path link = fs::read_symlink(next, ec);
    if (ec) return base::Fail(fmt::format("{}: {}", next.string(), ec.message()));
    if (link.is_absolute()) cur = "/";
    const fs::path rest = link.relative_path();
    pending.insert(pending.begin(), rest.begin(), rest.end());
  }
  return cur;
}

// The real path of an agent-tool file (`rel` under the worktree `root`), when it and every folder
// on its way stay inside the worktree. A cloned repository can make any of them a link: to the
// user's credentials (read, then copied into the repository) or to git's own files (written over,
// breaking the clone), so a target outside the worktree or inside its .git counts as refused.
base::Result<fs::path> toolFilePath(const fs::path& root, const fs::path& rel) {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return base::Fail(fmt::format("{}: {}", root.string(), ec.message()));
  fs::path target = TRY(realPath(real_root, rel));
  if (!inside(real_root, target) || target == real_root) {
    return base::Fail(
        fmt::format("{}: links to {} outside this directory; not followed, not written",
                    rel.string(), base::SafeTerminalLine(target.string())));
  }
  if (inside(real_root / ".git", target)) {
    return base::Fail(fmt::format("{}: links to {} inside .git; not followed, not written",
                                  rel.string(), base::SafeTerminalLine(target.string())));
  }
  return target;
}

mode_t modeOf(const std::string& path, mode_t fallback) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fallback;
  return st.st_mode & 07777;
}

}  // namespace

// ---- instruction block --------------------------------------------------------------------------

std::string BuildInjectedDocsBlock(std::string_view body) {
  std::string b(base::TrimSpace(body));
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
  fs::path dir(std::string{dir_in});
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
    auto target = toolFilePath(dir, name);
    if (!target) {
      result.errors.push_back(target.error().Message());
      continue;
    }
    if (!seen.insert(target->string()).second) continue;
    wrote_any = true;
    auto text = base::ReadFile(target->string());
    // A link to a file not made yet (CLAUDE.md -> AGENTS.md) gets that file.
    if (!text && vrelconfig::IsNotExist(text.error())) text = std::string();
    if (!text) {
      result.errors.push_back(fmt::format("{}: {}", name, text.error()));
      continue;
    }
    std::string rest = RemoveInjectedDocs(*text);
    std::string content = base::IsBlank(rest) ? block : trimRightNewlines(rest) + "\n\n" + block;
    auto w = vrelid::atomicWriteFileMode(target->string(), content, modeOf(target->string(), 0644));
    if (!w) {
      result.errors.push_back(fmt::format("{}: {}", name, w.error()));
      continue;
    }
    result.injected.push_back(name);
  }
  // A refused link is left as it is: AGENTS.md is created only where no such name exists yet.
  if (!wrote_any && !fs::exists(fs::symlink_status(dir / "AGENTS.md", ec))) {
    fs::path agents = dir / "AGENTS.md";
    auto w = vrelid::atomicWriteFileMode(agents.string(), "# Agent Instructions\n\n" + block, 0644);
    if (!w) {
      result.errors.push_back(fmt::format("AGENTS.md: {}", w.error()));
      return result;
    }
    result.created.push_back("AGENTS.md");
    fs::path claude = dir / "CLAUDE.md";
    if (!fs::exists(fs::symlink_status(claude, ec))) {
      int rc;
      do {
        rc = ::symlink("AGENTS.md", claude.c_str());
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        result.errors.push_back(fmt::format("CLAUDE.md symlink: {}", base::ErrnoText(errno)));
      } else {
        result.created.push_back("CLAUDE.md (symlink \u2192 AGENTS.md)");
      }
    }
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

base::Result<loadedSettings> loadSettings(const std::string& path) {
  loadedSettings out;
  auto text = base::ReadFile(path);
  if (!text) {
    if (!vrelconfig::IsNotExist(text.error())) {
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
  std::string path;
  loadedSettings loaded;
};

// The settings file `rel` of the project at `dir`, read: its path goes into the result first;
// a path that leaves the project or a file that cannot be read skips the step with its error.
std::optional<openedSettings> openToolSettings(std::string_view dir, std::string_view rel,
                                               ClaudeHooksResult* r) {
  r->file_path = (fs::path(std::string(dir)) / std::string(rel)).string();
  auto real = toolFilePath(std::string(dir), std::string(rel));
  if (!real) {
    r->error = real.error();
    r->skipped = true;
    return std::nullopt;
  }
  std::string path = real->string();
  auto loaded = loadSettings(path);
  if (!loaded) {
    r->error = loaded.error();
    r->skipped = true;
    return std::nullopt;
  }
  return openedSettings{std::move(path), *std::move(loaded)};
}

base::Result<void> writeSettings(const std::string& path, const SettingsDoc& doc) {
  auto w = vrelid::atomicWriteFileMode(path, RenderSettingsJSON(doc), modeOf(path, 0644));
  if (!w) return base::Fail(base::Errorf("writing {}: {}", path, w.error()));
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

}  // namespace

ClaudeHooksResult SetupClaudeHooks(std::string_view dir, const AgentToolConfirm& confirm) {
  ClaudeHooksResult r;
  auto opened = openToolSettings(dir, ".claude/settings.json", &r);
  if (!opened) return r;
  const std::string& real_path = opened->path;
  loadedSettings* loaded = &opened->loaded;
  nlohmann::json& root = loaded->doc.value;
  nlohmann::json* post = nullptr;
  if (root.contains("hooks") && root["hooks"].is_object() &&
      root["hooks"].contains("PostToolUse") && root["hooks"]["PostToolUse"].is_array()) {
    post = &root["hooks"]["PostToolUse"];
  }
  bool replaced = false;
  if (post != nullptr) {
    for (auto& entry : *post) {
      if (isNotifyCommand(entry, "vrel notify")) {
        r.already_exists = true;
        return r;
      }
      if (entry.is_object() && entry.contains("hooks") && entry["hooks"].is_array()) {
        for (auto& h : entry["hooks"]) {
          if (isNotifyCommand(h, "vrel notify")) {
            r.already_exists = true;
            return r;
          }
        }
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
    hooks["PostToolUse"].push_back(
        {{"matcher", ".*"},
         {"hooks", nlohmann::json::array({{{"type", "command"}, {"command", "vrel notify"}}})}});
  }
  std::error_code ec;
  fs::create_directories(fs::path(real_path).parent_path(), ec);
  if (ec) {
    r.error = base::Error::New(
        fmt::format("creating {}: {}", fs::path(real_path).parent_path().string(), ec.message()));
    r.skipped = true;
    return r;
  }
  if (auto w = writeSettings(real_path, loaded->doc); !w) {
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
  const std::string& real_path = opened->path;
  loadedSettings* loaded = &opened->loaded;
  nlohmann::json& root = loaded->doc.value;
  if (root.contains("mcpServers") && root["mcpServers"].is_object() &&
      root["mcpServers"].contains("telvo")) {
    r.already_exists = true;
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
  root["mcpServers"]["telvo"] = {{"command", "npx"},
                                 {"args", nlohmann::json::array({"@telvolabs/claude-channel"})},
                                 {"cwd", std::string(dir)}};
  if (auto w = writeSettings(real_path, loaded->doc); !w) {
    r.error = w.error();
    r.skipped = true;
    return r;
  }
  (loaded->had_content ? r.updated : r.created) = true;
  return r;
}

}  // namespace workspace
