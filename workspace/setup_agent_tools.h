// Agent-tool wiring: the team's instruction block in CLAUDE.md/AGENTS.md, the Claude Code hook
// that runs `vrel notify`, and the channel MCP server entry in .mcp.json. Each step merges into
// what is there and never fails its caller: problems come back in the result.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "clientsetup/selection.h"

namespace workspace {

struct InjectDocsResult {
  std::vector<std::string> created;
  std::vector<std::string> injected;
  std::vector<std::string> errors;
};

struct ClaudeHooksResult {
  bool created = false;
  bool updated = false;
  bool already_exists = false;
  bool skipped = false;
  std::optional<base::Error> error;
  std::string file_path;
  // Set when an entry of vrel's name or command is not the one vrel writes (someone else's
  // program under that name): what it runs, as a shell command line. Nothing was changed.
  std::optional<std::string> foreign_command;
};

// Asks the user one yes/no question before a settings file is changed; an error (no answer)
// skips the step with that error. An empty function asks nothing and goes ahead.
using AgentToolConfirm = std::function<base::Result<bool>(std::string_view question)>;

inline constexpr std::string_view kDocsStartMarker = "<!-- TELVO:START -->";
inline constexpr std::string_view kDocsEndMarker = "<!-- TELVO:END -->";

// The team's instructions come from the service: a marker inside them would end the block early
// (leaving the rest behind when the block is replaced) or start a second one. Each marker in the
// text is written with its angle brackets as HTML entities instead.
std::string EscapeDocsMarkers(std::string_view body);
// The block around `body` (trimmed, its markers escaped, and the characters a terminal view
// escapes written as the same escapes: see base::SafeTerminalBlock).
std::string BuildInjectedDocsBlock(std::string_view body);
// Removes the first block: a start marker and the first end marker after it. A stray end marker
// before the start is left alone, so the block is still found and replaced.
std::string RemoveInjectedDocs(std::string_view text);

// Fetches the active team's instructions through the directory's client, then injects them.
InjectDocsResult InjectAgentDocs(const base::Context& ctx,
                                 const clientsetup::SelectionOptions& selection,
                                 std::string_view dir);
InjectDocsResult InjectProvidedAgentDocs(std::string_view dir, std::string_view body);
ClaudeHooksResult SetupClaudeHooks(std::string_view dir, const AgentToolConfirm& confirm);
ClaudeHooksResult SetupChannelMCP(std::string_view dir, const AgentToolConfirm& confirm);

// A settings file read for editing. Numbers stand in `value` as placeholder strings, so that
// writing the file back keeps every number exactly as it was written (integers above 2^53 and
// decimals included) instead of re-encoding it as a double.
struct SettingsDoc {
  nlohmann::json value = nlohmann::json::object();
  std::vector<std::string> numbers;  // literal text, by placeholder index
  std::string tag;                   // placeholder prefix, unique to this document
};
// Empty or blank text is an empty object; anything else must be a JSON object.
base::Result<SettingsDoc> ParseSettingsJSON(std::string_view text);
// Keys sorted bytewise, two-space indent, one final "\n", <>& escaped, numbers as read.
std::string RenderSettingsJSON(const SettingsDoc& doc);

}  // namespace workspace
