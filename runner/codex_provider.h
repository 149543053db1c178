// The adapter for the Codex command-line program (`codex`), driven through `codex exec` with
// JSON-lines output.
#pragma once

#include "runner/provider.h"

namespace runner {

class CodexProvider final : public Provider {
 public:
  base::Result<std::vector<std::string>> BuildCommand(std::string_view prompt,
                                                      const BuildOptions& options) const override;
  base::Result<std::vector<std::string>> BuildResumeCommand(
      const BuildOptions& options) const override;
  base::Result<std::vector<std::string>> BuildResumeHint(
      const BuildOptions& options) const override;
  std::string_view Name() const override { return "codex"; }
  base::Result<Event> ParseOutput(std::string_view line) const override;
};

}  // namespace runner
