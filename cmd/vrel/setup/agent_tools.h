// The agent-tool steps (workspace/setup_agent_tools.h) for the commands: their questions asked
// at the app's terminal and their results printed.
#pragma once

#include <string_view>

#include "workspace/setup_agent_tools.h"

namespace vrelcli {

class App;

// The step's yes/no question (default yes) at the app's terminal; none when not interactive.
workspace::AgentToolConfirm AgentToolConfirmOf(App& app, bool interactive);
// The team's instructions injected into `dir` through the app's client selection.
workspace::InjectDocsResult InjectAgentDocs(App& app, std::string_view dir);

void PrintInjectDocsResult(App& app, const workspace::InjectDocsResult& r);
void PrintClaudeHooksResult(App& app, const workspace::ClaudeHooksResult& r);
void PrintChannelMCPResult(App& app, const workspace::ClaudeHooksResult& r);

}  // namespace vrelcli
