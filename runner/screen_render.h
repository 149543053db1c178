// The drawing rules of the inline screen, free of any terminal: the text styles by display kind
// (light and dark variants), wrapping of output lines to the terminal width with hanging
// indents that follow each line's label, the layout of the prompt being edited, and the status
// bar. Widths are display columns (wide characters two, escape sequences none).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runner/display.h"

namespace runner {

// One text style: bold, 256-colour foreground and background (-1: none), padding on both sides
// and an optional fixed width. Rendering turns every tab into four blanks.
struct TextStyle {
  bool bold = false;
  int fg = -1;
  int bg = -1;
  int padding = 0;

  std::string Render(std::string_view text, int width = 0) const;
};

struct ScreenStyles {
  TextStyle prompt, separator, user_label, user_text, agent_text, tool, tool_muted, comms_bullet,
      comms, task_bullet, task, stream_label, stream_error, done, info, status, hint;
};

// The seventeen styles for a dark or light terminal background; without colour only bold and
// padding remain.
ScreenStyles NewScreenStyles(bool dark_background, bool colour = true);
// Whether the terminal's background looks dark (COLORFGBG; dark when unknown), and whether
// colours may be used (not with NO_COLOR or TERM=dumb).
bool TerminalBackgroundIsDark();
bool TerminalAllowsColour();

// An output line cut into visual lines for `width` columns (no wrapping when width <= 0).
std::vector<std::string> WrapScreenLine(DisplayKind kind, std::string_view text, int width);
// The blanks that start a wrapped line's continuation lines.
std::string ContinuationIndent(DisplayKind kind, std::string_view text);
// A tool line cut to `width` columns with "…".
std::string TruncateDisplayWidth(std::string_view text, int width);
// One visual line styled for its kind; `index` is its number within its output line.
std::string StyleWrappedScreenLine(std::string_view text, DisplayKind kind, int index,
                                   const ScreenStyles& styles);
std::vector<std::string> AppendWrappedStyledScreenLine(DisplayKind kind, std::string_view text,
                                                       int width, const ScreenStyles& styles);

struct PromptVisualLine {
  int start = 0;  // first character index
  int end = 0;    // exclusive for a wrapped line; the newline's index for one it ends
  std::u32string text;
};
struct PromptCursorPos {
  int line = 0;
  int column = 0;  // from the screen's left edge, label included
};
struct PromptLayout {
  std::vector<std::string> lines;  // as drawn, label or its width in blanks first
  std::vector<PromptVisualLine> visual;
  std::vector<PromptCursorPos> positions;  // for every cursor position 0..size
  int cursor_line = 0;
  int cursor_column = 0;
  int label_width = 0;
};

PromptLayout BuildPromptLayout(std::string_view label, std::u32string_view value, int cursor,
                               int width);
// The cursor index on visual `line` nearest to `column` (columns after the label).
int CursorIndexForLineColumn(const PromptLayout& layout, int line, int column);

inline constexpr std::string_view kSpinnerFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                      "⠴", "⠦", "⠧", "⠇", "⠏"};

// The status bar across `width` columns: "WORKING <frame>[ · status]" while busy, the status
// text otherwise, cut to fit.
std::string RenderStatusBar(std::string_view status, bool busy, int spinner_frame, int width,
                            const ScreenStyles& styles);

// A carriage return, then the lines joined by "\r\n", no line end after the last; nothing for
// no lines.
std::string ScreenLinesText(const std::vector<std::string>& lines);

}  // namespace runner
