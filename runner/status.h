// The small texts around the runner's terminal interaction: the identity at the left of the
// status line and the status while the agent works or the runner waits, the slash commands of
// the input line, and files dropped into the input line turned into prompt text and images.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "runner/loop.h"

namespace runner {

// "provider@domain:repo:alias" with blank parts left out; the provider alone gives "".
std::string StatusIdentity(std::string_view provider, std::string_view domain,
                           std::string_view repo, std::string_view alias);

// "identity · status", or whichever of the two is not blank.
std::string ComposeStatusLine(std::string_view identity, std::string_view status);

// While a run works: task, cost, autofeed, queued and connection parts; "" otherwise.
std::string FormatRunStatus(const LoopState& state);
// The label and the task, autofeed and connection parts; `state` may be null (label only).
std::string FormatWaitStatus(std::string_view label, const LoopState* state);

// The repository's short name from the first candidate (a remote URL or a path) that has one.
std::string ShortRepoName(std::string_view first, std::string_view second);

// The control event of a submitted input line.
ControlEvent ParseControlSubmission(std::string_view line);

// The typed value of an input line that may start with the prompt label (blank: ">> ").
std::string InputValueFromLine(std::string_view line, std::string_view label);

// Paths dropped into the input line, turned into prompt text and image attachments.
struct PromptAttachments {
  std::string prompt;               // the parts joined by blank lines
  std::vector<std::string> images;  // image paths, passed to the agent program separately
  bool found = false;               // the text was a drop of existing absolute paths
};
base::Result<PromptAttachments> ResolvePromptInput(std::string_view text);

// "User attached image: <path>", or the list form for several images.
std::string FormatAttachedImagePrompt(const std::vector<std::string>& paths);

}  // namespace runner
