// The adapter for the Claude Code command-line program (`claude`), driven in print mode with
// the "stream-json" output format and partial messages.
#pragma once

#include "runner/provider.h"

namespace runner {

class ClaudeProvider final : public Provider {
 public:
  base::Result<std::vector<std::string>> BuildCommand(std::string_view prompt,
                                                      const BuildOptions& options) const override;
  base::Result<std::vector<std::string>> BuildResumeCommand(
      const BuildOptions& options) const override;
  base::Result<std::vector<std::string>> BuildResumeHint(
      const BuildOptions& options) const override;
  std::string_view Name() const override { return "claude"; }
  base::Result<Event> ParseOutput(std::string_view line) const override;
};

}  // namespace runner
