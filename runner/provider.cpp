/*
 * Maps event types to their names, picks the adapter for a provider name and shortens text to a
 * byte limit. The three functions are independent and keep no state.
 */
#include "runner/provider.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "runner/claude_provider.h"
#include "runner/codex_provider.h"

namespace runner {

std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::kNone:
      return "";
    case EventType::kText:
      return "text";
    case EventType::kToolCall:
      return "tool_call";
    case EventType::kToolResult:
      return "tool_result";
    case EventType::kSystem:
      return "system";
    case EventType::kDone:
      return "done";
  }
  // Reached only for a value outside the enumerators; with no default case above, the compiler can
  // warn when a new enumerator is not handled.
  return "";
}

base::Result<std::unique_ptr<Provider>> NewProvider(std::string_view name) {
  std::string key = base::ToLowerASCII(base::TrimSpace(name));
  if (key.empty() || key == "claude") return std::make_unique<ClaudeProvider>();
  if (key == "codex") return std::make_unique<CodexProvider>();
  std::string text = fmt::format("unsupported provider {}", base::Quote(name));
  std::string near = base::ClosestName(key, {"claude", "codex"});
  if (!near.empty()) text += fmt::format(" (did you mean {}?)", base::Quote(near));
  return base::Fail(text);
}

std::string TruncateText(std::string_view text, size_t limit) {
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\n') c = ' ';
  }
  std::string_view trimmed = base::TrimSpace(flat);
  if (trimmed.size() <= limit) return std::string(trimmed);
  // The check keeps limit - 3 from wrapping around, as size_t is unsigned: limit 8 turns "hello
  // world" into "hello...", limit 2 into "he".
  if (limit > 3) return std::string(trimmed.substr(0, limit - 3)) + "...";
  return std::string(trimmed.substr(0, limit));
}

}  // namespace runner
