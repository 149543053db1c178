// `vrel mcp-config`: the channel MCP server configuration for this directory.
#include <nlohmann/json.hpp>

#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/identity/commands.h"

namespace vrelcli {

// Prints a JSON document that tells an MCP client how to start the stdio channel server in the
// current directory. Without --channel it fails with a message that explains why and names the
// flag.
void AddMCPConfigCommands(Command& root, App& app) {
  auto& cmd =
      root.AddCommand("mcp-config", "Output MCP server configuration for the current identity");
  cmd.group_id = "identity";
  cmd.args = NoArgs();
  bool* channel = root.Make<bool>();
  cmd.Flags().Bool("channel", channel, "Output stdio channel config instead of HTTP MCP config");
  cmd.run = [&app, channel](Invocation&) -> base::Result<void> {
    if (!*channel) {
      return base::Fail(UsageErrorf(
          "HTTP MCP config is not emitted by this command because /mcp now requires per-request "
          "DIDKey signatures plus a team certificate; use `vrel mcp-config --channel`"));
    }
    auto dir = WorkingDirOr("");
    if (!dir) return base::Fail(base::Errorf("get working directory: {}", dir.error()));
    // Nested braces become objects when each element is a pair starting with a string; json::array
    // makes args a list explicitly. nlohmann::json sorts its keys, so the ordered copy below gives
    // args, command, cwd, not the order written here.
    nlohmann::json doc = {{"mcpServers",
                           {{"telvo",
                             {{"command", "npx"},
                              {"args", nlohmann::json::array({"@telvolabs/claude-channel"})},
                              {"cwd", *dir}}}}}};
    app.Out().WriteJSON(JSONText(nlohmann::ordered_json(doc)));
    return {};
  };
}

}  // namespace vrelcli
