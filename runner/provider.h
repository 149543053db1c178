// The agent programs the runner drives, behind one small interface: how a run's command line is
// built, how a session is resumed, and how one line of the program's machine-readable output
// becomes a provider-neutral Event.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace runner {

// How the prompt reaches the agent program: written to its standard input, or passed as the
// last argument (used when the child runs under a pseudo-terminal).
enum class PromptTransport { kStdin, kArg };

// Options of one run; every field is optional.
struct BuildOptions {
  std::string session_id = {};     // the agent session to continue
  bool continue_session = false;   // continue the agent's most recent session
  std::string allowed_tools = {};  // handed to the agent program verbatim
  std::string model = {};
  // Leaves out the provider's permission-bypass flag, so the agent applies its own checks.
  bool trip_on_danger = false;
  std::vector<std::string> add_dirs = {};
  std::vector<std::string> image_paths = {};
  PromptTransport prompt_transport = PromptTransport::kStdin;
  // What the user gave after `--` on the run command line, passed through unchanged.
  std::vector<std::string> provider_args = {};
};

// kNone marks an event with nothing to show (it may still carry usage).
enum class EventType { kNone, kText, kToolCall, kToolResult, kSystem, kDone };
// "", "text", "tool_call", "tool_result", "system", "done".
std::string_view EventTypeName(EventType type);

struct ToolCall {
  std::string name;
  // The tool's arguments as the agent program reported them: each value is the compact JSON
  // text of that argument ("\"ls -la\"", "3", "{...}").
  std::map<std::string, std::string> input;

  bool operator==(const ToolCall&) const = default;
};

struct UsageStats {
  int64_t input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t output_tokens = 0;

  // Every input count; output tokens are not counted.
  int64_t TotalInput() const {
    return input_tokens + cache_creation_input_tokens + cache_read_input_tokens;
  }
  bool operator==(const UsageStats&) const = default;
};

struct Event {
  EventType type = EventType::kNone;
  std::string text = {};                  // assistant, tool result, system or final result text
  std::vector<ToolCall> tool_calls = {};  // only for kToolCall
  int64_t duration_ms = 0;                // only for kDone
  std::optional<double> cost_usd = {};    // absent when the program reported none
  std::string session = {};               // the agent session this event reports, if any
  bool is_error = false;                  // only for kDone
  std::optional<UsageStats> usage = {};

  bool operator==(const Event&) const = default;
};

class Provider {
 public:
  virtual ~Provider() = default;

  // The run's argument vector; the first element is the program, looked up on the search path.
  virtual base::Result<std::vector<std::string>> BuildCommand(
      std::string_view prompt, const BuildOptions& options) const = 0;
  // A command that reopens `options.session_id` interactively.
  virtual base::Result<std::vector<std::string>> BuildResumeCommand(
      const BuildOptions& options) const = 0;
  // The shortest command a user can type to resume the session.
  virtual base::Result<std::vector<std::string>> BuildResumeHint(
      const BuildOptions& options) const = 0;
  virtual std::string_view Name() const = 0;
  // One output line without its line end. An error means the line is not the expected JSON;
  // the caller then shows the raw line.
  virtual base::Result<Event> ParseOutput(std::string_view line) const = 0;

  // The session id `event` carries; empty for no event.
  std::string SessionID(const Event* event) const { return event ? event->session : ""; }
};

// "" or "claude" (trimmed, any case) select the Claude adapter, "codex" the Codex one; anything
// else fails with `unsupported provider "<name as given>"`.
base::Result<std::unique_ptr<Provider>> NewProvider(std::string_view name);

// The runner's one shortening rule: newlines become blanks, the ends are trimmed, and a text
// longer than `limit` bytes is cut to limit-3 bytes plus "..." (to `limit` bytes when limit is
// 3 or less). Limits count bytes, so a multi-byte character may be cut.
std::string TruncateText(std::string_view text, size_t limit);

// Messages of the builders, shared by both adapters.
inline constexpr std::string_view kErrEmptyPrompt = "prompt cannot be empty";
inline constexpr std::string_view kErrSessionRequired = "session id is required";

}  // namespace runner
