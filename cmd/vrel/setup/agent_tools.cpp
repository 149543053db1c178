/*
 * Connects the agent-tool setup steps of the workspace layer to the command line: it supplies the
 * yes/no question they may ask and turns their result structs into text. The confirm callback is
 * passed into a setup step, the step returns a result, and the matching printer reports it.
 * Failures are reported on the app's error stream and outcomes on its output stream. The two
 * printers for ClaudeHooksResult test its fields in a fixed order and report the first case that
 * holds, while the docs printer walks through all three of its lists.
 */
#include "cmd/vrel/setup/agent_tools.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/terminal_text.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"

namespace vrelcli {

// The callback keeps a reference to app, so it must not outlive it.
workspace::AgentToolConfirm AgentToolConfirmOf(App& app, bool interactive) {
  if (!interactive) return nullptr;
  return [&app](std::string_view question) -> base::Result<bool> {
    // The question is written to the error stream, which keeps prompts out of piped output. A
    // failed read leaves the callback as an error, not as a "no".
    std::string answer = TRY(PromptStringWithIO(question, "y", app.In(), app.Err()));
    std::string a = base::ToLowerASCII(base::TrimSpace(answer));
    // After trimming and lowercasing, " Yes " is accepted, while "ok" or "yep" counts as a
    // refusal.
    return a == "y" || a == "yes";
  };
}

workspace::InjectDocsResult InjectAgentDocs(App& app, std::string_view dir) {
  return workspace::InjectAgentDocs(app.Ctx(), SelectionOptionsOf(app), dir);
}

// ---- printers -----------------------------------------------------------------------------------

namespace {

// Shown after an error or a skip so the user can add the hook by hand. It is written without
// fmt::format; passing it through there would require doubling its JSON braces.
constexpr std::string_view kManualHook =
    "\nTo enable chat notifications, add to .claude/settings.json:\n"
    "  {\n    \"hooks\": {\n      \"PostToolUse\": [{\n        \"matcher\": \".*\",\n"
    "        \"hooks\": [{\"type\": \"command\", \"command\": \"vrel notify\"}]\n      }]\n"
    "    }\n  }\n";

constexpr std::string_view kChannelStart =
    "  Start Claude Code with:\n"
    "    claude --dangerously-load-development-channels server:telvo\n"
    "  Or install the plugin instead: /plugin install telvo-channel@telvolabs-marketplace\n";

constexpr std::string_view kManualChannel =
    "\nTo enable the channel MCP server, add to .mcp.json:\n"
    "  {\n    \"mcpServers\": {\n      \"telvo\": {\n        \"command\": \"npx\",\n"
    "        \"args\": [\"@telvolabs/claude-channel\"],\n"
    "        \"cwd\": \"<workspace directory>\"\n      }\n    }\n  }\n";

}  // namespace

// The lists are independent: one call can report a created file, an injected one and a warning
// together, and an empty result prints nothing.
void PrintInjectDocsResult(App& app, const workspace::InjectDocsResult& r) {
  for (const auto& f : r.created) {
    app.Out().Write(fmt::format("Created {} with vrel team instructions\n", f));
  }
  for (const auto& f : r.injected) {
    app.Out().Write(fmt::format("Injected vrel team instructions into {}\n", f));
  }
  for (const auto& e : r.errors)
    app.Err().Write(fmt::format("Warning: could not inject docs: {}\n", e));
}

void PrintClaudeHooksResult(App& app, const workspace::ClaudeHooksResult& r) {
  // An error wins over any other field that is set. A result with no field set prints nothing.
  if (r.error) {
    app.Err().Write(fmt::format("Warning: could not set up Claude Code hooks: {}\n", *r.error));
    app.Out().Write(kManualHook);
  } else if (r.foreign_command) {
    // The command belongs to a hook vrel did not write, so it passes through SafeTerminalLine
    // before it reaches the terminal.
    app.Out().Write(fmt::format(
        "Claude Code hook: a hook in {} runs vrel notify but is not the one vrel writes; it runs: "
        "{}\nLeft as it is; remove that hook and rerun to have vrel's own\n",
        base::SafeTerminalLine(r.file_path), base::SafeTerminalLine(*r.foreign_command)));
  } else if (r.already_exists) {
    app.Out().Write("Claude Code hook: already configured\n");
  } else if (r.skipped) {
    app.Out().Write("Claude Code hook: skipped\n");
    app.Out().Write(kManualHook);
  } else if (r.created) {
    app.Out().Write(fmt::format("Created {} with notification hook\n", r.file_path));
  } else if (r.updated) {
    app.Out().Write(fmt::format("Added notification hook to {}\n", r.file_path));
  }
}

void PrintChannelMCPResult(App& app, const workspace::ClaudeHooksResult& r) {
  if (r.error) {
    app.Err().Write(fmt::format("Warning: could not set up channel MCP server: {}\n", *r.error));
    app.Out().Write(kManualChannel);
    app.Out().Write(kChannelStart);
  } else if (r.foreign_command) {
    // Someone else's server under vrel's name: it is not offered to be started.
    app.Out().Write(fmt::format(
        "Channel MCP server: the entry called telvo in .mcp.json is not vrel's; it runs: {}\n"
        "Left as it is; remove that entry and rerun to have vrel's own\n",
        base::SafeTerminalLine(*r.foreign_command)));
  } else if (r.already_exists) {
    app.Out().Write("Channel MCP server: already configured in .mcp.json\n");
    app.Out().Write(kChannelStart);
  } else if (r.skipped) {
    app.Out().Write("Channel MCP server: skipped\n");
    app.Out().Write(kManualChannel);
    app.Out().Write(kChannelStart);
  } else if (r.created || r.updated) {
    // When both flags are set, "Created" is the wording used.
    app.Out().Write(r.created ? fmt::format("Created {} with channel MCP server\n", r.file_path)
                              : fmt::format("Added channel MCP server to {}\n", r.file_path));
    app.Out().Write(kChannelStart);
  }
}

}  // namespace vrelcli
