// Markdown for the terminal: GitHub-flavoured Markdown (tables, strikethrough, autolinks, task
// lists) plus definition lists, parsed with cmark-gfm and drawn as plain ASCII-styled text
// wrapped to a width. Used for Codex agent messages, which arrive whole.
//
// The style: headings as their bare text; "*emphasis*", "**strong**", "~~strike~~", "`code`";
// list items led by "• ", numbered items by "N. ", task items by "[x] " or "[ ] ", nested lists
// indented by 4; block quotes led by "| "; code blocks indented by 2 and never wrapped; a
// horizontal rule as "--------"; links as "text (url)"; images as "Image: alt → url";
// definition descriptions on their own line led by "* "; tables with " | " between columns and
// a "-" rule under the header. Blocks are separated by one blank line; soft line breaks inside
// a paragraph are kept.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace runner {

inline constexpr int kMarkdownWidth = 80;

// The rendered document, ending in one newline (empty for a document with no blocks). Fails
// when the parser cannot be set up or the document nests deeper than the renderer follows.
base::Result<std::string> RenderTerminalMarkdown(std::string_view text, int width = kMarkdownWidth);

// Removes blanks and tabs at the end of each line, also where colour sequences follow them
// (the sequences stay), and trailing newlines; one final newline is kept when there was one.
std::string TrimRenderedTrailingWhitespace(std::string_view text);

// Removes every colour sequence (ESC "[" digits and semicolons "m").
std::string StripColourSequences(std::string_view text);

// A Codex message for the screen: rendered (or unchanged when rendering fails), trailing white
// space trimmed per line, colours removed. Empty text stays empty.
std::string RenderCodexAssistantText(std::string_view text);

}  // namespace runner
