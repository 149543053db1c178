/*
 * Turns screen content into strings ready for the terminal: output lines are wrapped and styled,
 * the prompt's value is laid out in rows, and the status bar is filled to the width. Output lines
 * are wrapped first and styled row by row afterwards, so widths are measured on text without
 * colour codes. The prompt layout records a screen position for each cursor index, and the lookup
 * from line and column back to an index reads that same table. Nothing is kept between calls; the
 * terminal's colour abilities come from environment variables.
 */
#include "runner/screen_render.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/strings.h"
#include "runner/provider.h"
#include "runner/text_width.h"

namespace runner {
namespace {

// A negative count gives an empty string, so callers can pass a difference such as `width - used`
// unchecked.
std::string blanks(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

// A tab becomes four blanks whatever column it stands in, the same width BuildPromptLayout gives
// it.
std::string expandTabs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\t') {
      out += "    ";
    } else {
      out += c;
    }
  }
  return out;
}

// Leading blanks and tabs, and the rest.
std::pair<std::string_view, std::string_view> splitLead(std::string_view text) {
  size_t n = text.find_first_not_of(" \t");
  // A line of nothing but blanks is all lead with an empty rest. Both views point into `text` and
  // live no longer than it does.
  if (n == std::string_view::npos) n = text.size();
  return {text.substr(0, n), text.substr(n)};
}

std::string_view trimRightBlanks(std::string_view s) {
  size_t n = s.find_last_not_of(" \t");
  return n == std::string_view::npos ? std::string_view() : s.substr(0, n + 1);
}

// The lead plus blanks under the body of "label: body", or the lead plus `fallback` blanks (a
// negative fallback: the lead alone) when there is no ":" or the body is blank.
std::string labeledIndent(std::string_view lead, std::string_view rest, int fallback) {
  // For "out: ready" the label "out:" is 4 columns and the body has 1 leading blank, so
  // continuation lines get 5 blanks and start under the "r".
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos) {
    std::string_view label = rest.substr(0, colon + 1);
    std::string_view body = rest.substr(colon + 1);
    if (!base::IsBlank(body)) {
      size_t body_lead = body.find_first_not_of(' ');
      return std::string(lead) +
             blanks(DisplayWidth(label) +
                    static_cast<int>(body_lead == std::string_view::npos ? 0 : body_lead));
    }
  }
  return std::string(lead) + (fallback < 0 ? "" : blanks(fallback));
}

// The order of the tests matters: "● " would also match the "from" and "to" lines, so it comes
// after them. The fallbacks 7, 5 and 2 are the columns of the prefixes themselves, used when no
// label ends in a colon. Provider output without a label passes -1 and keeps just its own lead.
std::string labeledBodyContinuationIndent(DisplayKind kind, std::string_view text) {
  auto [lead, rest] = splitLead(text);
  if (kind == DisplayKind::kUserInput && rest.starts_with(">")) return std::string(lead) + "  ";
  if (rest.starts_with("● from ")) return labeledIndent(lead, rest, 7);
  if (rest.starts_with("● to ")) return labeledIndent(lead, rest, 5);
  if (rest.starts_with("● ")) return labeledIndent(lead, rest, 2);
  if (kind == DisplayKind::kProviderStderr || kind == DisplayKind::kProviderStdout) {
    return labeledIndent(lead, rest, -1);
  }
  return std::string(lead);
}

// Works on one wrapped row at a time. A row without a leading ">", such as a continuation, is
// rendered whole in the text style, lead included.
std::string styleUserLine(std::string_view text, const ScreenStyles& s) {
  auto [lead, rest] = splitLead(text);
  if (!rest.starts_with(">")) return s.user_text.Render(text);
  return std::string(lead) + s.user_label.Render(">") + s.user_text.Render(rest.substr(1));
}

std::string styleCommLine(std::string_view text, const ScreenStyles& s) {
  size_t n = text.find_first_not_of(' ');
  if (n == std::string_view::npos) return std::string(text);
  std::string_view lead = text.substr(0, n), rest = text.substr(n);
  // Rows that do not open a message, continuations among them, pass through unstyled.
  if (!rest.starts_with("● from ") && !rest.starts_with("● to ")) return std::string(text);
  size_t colon = rest.find(':');
  std::string_view label = colon == std::string_view::npos ? rest : rest.substr(0, colon);
  std::string_view after = colon == std::string_view::npos ? "" : rest.substr(colon);
  constexpr std::string_view kBullet = "●";
  // The colon stays with the unstyled part: "● from bob: hi" becomes the bullet, " from bob" in
  // the comms style and a plain ": hi". The bullet is skipped by its size in bytes, not by its
  // single character.
  return std::string(lead) + s.comms_bullet.Render(kBullet) +
         s.comms.Render(label.substr(kBullet.size())) + std::string(after);
}

std::string styleTaskLine(std::string_view text, const ScreenStyles& s) {
  size_t n = text.find_first_not_of(' ');
  if (n == std::string_view::npos) n = text.size();
  std::string_view lead = text.substr(0, n), rest = text.substr(n);
  constexpr std::string_view kBullet = "●";
  if (!rest.starts_with(kBullet)) return std::string(lead) + s.task.Render(rest);
  // The task style ends at the first colon, else at the dash, else at the end of the row. As
  // `rest` starts with the bullet, `end` cannot fall inside it and the subtraction below stays at
  // zero or more.
  size_t end = rest.find(':');
  if (end == std::string_view::npos) end = rest.find(" — ");
  if (end == std::string_view::npos) end = rest.size();
  return std::string(lead) + s.task_bullet.Render(kBullet) +
         s.task.Render(rest.substr(kBullet.size(), end - kBullet.size())) +
         std::string(rest.substr(end));
}

// The label takes its colon along here, unlike in styleCommLine. Without a colon, error output is
// styled whole and normal output is left plain.
std::string styleProviderLine(std::string_view text, bool error, const ScreenStyles& s) {
  auto [lead, rest] = splitLead(text);
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) {
    return error ? s.stream_error.Render(text) : std::string(text);
  }
  const TextStyle& body = error ? s.stream_error : s.tool_muted;
  return std::string(lead) + s.stream_label.Render(rest.substr(0, colon + 1)) +
         body.Render(rest.substr(colon + 1));
}

std::string styleClosingParen(std::string_view text, const ScreenStyles& s) {
  // For a blank text the search gives npos, and npos + 1 wraps to 0, so `trimmed` is empty and the
  // test below returns the text as it is.
  std::string_view trimmed = text.substr(0, text.find_last_not_of(' ') + 1);
  if (text.find_last_not_of(' ') == std::string_view::npos || !trimmed.ends_with(")")) {
    return std::string(text);
  }
  return std::string(trimmed.substr(0, trimmed.size() - 1)) + s.tool.Render(")") +
         std::string(text.substr(trimmed.size()));
}

}  // namespace

// `width` is the total number of columns, padding on both sides included; 0 or less means no
// filling. Text that is already wider is not cut, so callers shorten it first.
std::string TextStyle::Render(std::string_view text, int width) const {
  std::string content = blanks(padding) + expandTabs(text);
  if (width > 0) {
    // The right padding is counted before it is added: "ok" with padding 1 and width 6 gives 3
    // columns so far, 4 used, 2 blanks of filling and 1 of padding, 6 in all. The filling lies
    // inside the colour codes, so a background covers it.
    int used = DisplayWidth(content) + padding;
    content += blanks(width - used);
  }
  content += blanks(padding);
  std::vector<std::string> codes;
  if (bold) codes.push_back("1");
  if (fg >= 0) codes.push_back(fmt::format("38;5;{}", fg));
  if (bg >= 0) codes.push_back(fmt::format("48;5;{}", bg));
  if (codes.empty()) return content;
  // Bold with foreground 117 gives the codes "1;38;5;117". The closing reset ends all attributes,
  // so styled pieces must be placed side by side, not inside one another.
  return fmt::format("\33[{}m{}\33[0m", base::Join(codes, ";"), content);
}

ScreenStyles NewScreenStyles(bool dark, bool colour) {
  // Without colour each choice becomes -1, which Render leaves out, while bold and padding stay.
  // Styles not assigned below, such as info and hint, keep the defaults of ScreenStyles.
  auto c = [&](int light, int dark_value) { return colour ? (dark ? dark_value : light) : -1; };
  ScreenStyles s;
  s.prompt = {.bold = true};
  s.user_label = {.bold = true, .fg = c(31, 117)};
  s.tool = {.fg = c(242, 244)};
  s.tool_muted = {.fg = c(244, 240)};
  s.comms_bullet = {.fg = c(34, 42)};
  s.comms = {.bold = true};
  s.task_bullet = {.fg = c(33, 220)};
  s.task = {.bold = true};
  s.stream_label = {.bold = true, .fg = c(242, 244)};
  s.stream_error = {.fg = c(160, 203)};
  s.status = {.fg = c(236, 252), .bg = c(252, 236), .padding = 1};
  return s;
}

bool TerminalBackgroundIsDark() {
  // "fg;bg" (or "fg;x;bg"): the background colour number is the last field.
  const char* v = std::getenv("COLORFGBG");
  // An unset variable, or one without a semicolon, counts as dark.
  if (v == nullptr) return true;
  std::string_view s = v;
  size_t semi = s.rfind(';');
  if (semi == std::string_view::npos) return true;
  // atoi gives 0 for a field that is not a number, such as "default", which also counts as dark.
  // "0;15" is light; "15;0" and "15;8" are dark.
  int bg = std::atoi(std::string(s.substr(semi + 1)).c_str());
  return !(bg == 7 || bg >= 9);
}

bool TerminalAllowsColour() {
  const char* no_colour = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty does not switch colour off.
  if (no_colour != nullptr && *no_colour != '\0') return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

std::string TruncateDisplayWidth(std::string_view text, int width) {
  // A width of 0 or less means no limit, not an empty result.
  if (width <= 0 || DisplayWidth(text) <= width) return std::string(text);
  constexpr std::string_view kEllipsis = "…";
  if (width <= DisplayWidth(kEllipsis)) return std::string(kEllipsis);
  std::string out;
  int used = 0;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    int w = RuneWidth(d.rune);
    // One column is kept for the ellipsis: "abcdef" at width 4 becomes "abc…". A two-column
    // character that does not fit is left out whole, so the result may be a column short.
    if (used + w > width - 1) break;
    out.append(text.substr(0, d.size));
    used += w;
    text.remove_prefix(d.size);
  }
  out.resize(trimRightBlanks(out).size());
  return out + std::string(kEllipsis);
}

std::string ContinuationIndent(DisplayKind kind, std::string_view text) {
  switch (kind) {
    case DisplayKind::kAgentText:
      return "  ";
    case DisplayKind::kUserInput:
    case DisplayKind::kCommunication:
    case DisplayKind::kTaskActivity:
    case DisplayKind::kProviderStderr:
    case DisplayKind::kProviderStdout:
      return labeledBodyContinuationIndent(kind, text);
    // The remaining kinds repeat their own indentation; WrapScreenLine puts two blanks where that
    // is empty.
    default:
      return std::string(splitLead(text).first);
  }
}

std::vector<std::string> WrapScreenLine(DisplayKind kind, std::string_view text, int width) {
  // Tool lines take a single row: they are cut, not wrapped.
  if (kind == DisplayKind::kTool && width > 0) return {TruncateDisplayWidth(text, width)};
  if (width <= 0 || DisplayWidth(text) <= width) return {std::string(text)};

  auto [lead, rest] = splitLead(text);
  // Indentation as wide as the terminal is dropped: it would leave no room for the text.
  if (DisplayWidth(lead) >= width) lead = {};
  std::string indent = ContinuationIndent(kind, text);
  if (indent.empty()) indent = "  ";
  int indent_width = DisplayWidth(indent);
  // An indent that leaves no room for text is dropped.
  if (indent_width >= width) {
    indent.clear();
    indent_width = 0;
  }

  // Every visual line is at most `width` columns, measured as the terminal will: a line that
  // overflowed would be wrapped by the terminal too, take more rows than counted and leave
  // copies of itself behind when the footer is redrawn.
  std::vector<std::string> out;
  std::string current = std::string(lead);
  int used = DisplayWidth(lead);
  bool has_text = false;  // the current line holds text beyond its lead or indent
  // `used` must stay the width of `current`, so both are reset together. Clearing `has_text` marks
  // the row as holding its indent alone.
  auto newLine = [&] {
    out.emplace_back(trimRightBlanks(current));
    current = indent;
    used = indent_width;
    has_text = false;
  };
  while (!rest.empty()) {
    // `rest` starts with a character that is not a blank on each pass, so the word is never empty
    // and the loop moves on. Tabs inside the text are part of a word, not a place to break.
    size_t blank = rest.find(' ');
    size_t n = blank == std::string_view::npos ? rest.size() : blank;
    std::string_view word = rest.substr(0, n);
    size_t blanks_end = rest.find_first_not_of(' ', n);
    std::string_view spaces =
        rest.substr(n, (blanks_end == std::string_view::npos ? rest.size() : blanks_end) - n);
    rest.remove_prefix(word.size() + spaces.size());

    const int word_width = DisplayWidth(word);
    // A word fits with the blanks after it (but the last one alone).
    const int fit_width = word_width + (rest.empty() ? 0 : static_cast<int>(spaces.size()));
    // At width 9 "hello big world" gives "hello", "  big" and "  world": "big" would end at column
    // 9, but the blank after it needs a tenth. Without the `has_text` test, a word too long for a
    // fresh row would leave an empty row before it.
    if (has_text && used + fit_width > width) newLine();
    if (used + word_width <= width) {
      current += word;
      used += word_width;
      has_text = has_text || !word.empty();
    } else {
      // A word longer than a line (a URL, text without blanks such as CJK) is cut between
      // characters, by their widths.
      std::string_view w = word;
      while (!w.empty()) {
        DecodedRune d = DecodeRune(w);
        int rw = RuneWidth(d.rune);
        // At width 4 "abcdefgh" gives "abcd", "  ef" and "  gh".
        if (has_text && used + rw > width) newLine();
        // An indent that leaves too little room for a wide character is left out.
        if (!has_text && used > 0 && used + rw > width) {
          current.clear();
          used = 0;
        }
        current.append(w.substr(0, d.size));
        used += rw;
        has_text = true;
        w.remove_prefix(d.size);
      }
    }
    // Blanks between words stay while they fit; at a break they are dropped.
    if (!spaces.empty() && has_text) {
      // The room can be negative when a single character is wider than the whole row, hence the
      // max below.
      int room = width - used;
      int take = std::min(static_cast<int>(spaces.size()), std::max(room, 0));
      current.append(static_cast<size_t>(take), ' ');
      used += take;
      if (take < static_cast<int>(spaces.size()) && !rest.empty()) newLine();
    }
  }
  // Text that is all blanks and too wide still gives one empty row, so callers get at least one
  // line back.
  if (has_text || out.empty()) out.emplace_back(trimRightBlanks(current));
  return out;
}

std::string StyleWrappedScreenLine(std::string_view text, DisplayKind kind, int /*index*/,
                                   const ScreenStyles& s) {
  switch (kind) {
    case DisplayKind::kInfo:
      return s.info.Render(text);
    case DisplayKind::kTool:
    case DisplayKind::kToolDetail:
      return s.tool_muted.Render(text);
    case DisplayKind::kDone:
      return s.done.Render(text);
    case DisplayKind::kHint:
      return s.hint.Render(text);
    case DisplayKind::kPrompt:
      return s.prompt.Render(text);
    case DisplayKind::kSeparator:
      return s.separator.Render(text);
    case DisplayKind::kAgentText:
      return s.agent_text.Render(text);
    case DisplayKind::kUserInput:
      return styleUserLine(text, s);
    case DisplayKind::kCommunication:
      return styleCommLine(text, s);
    case DisplayKind::kTaskActivity:
      return styleTaskLine(text, s);
    case DisplayKind::kProviderStderr:
      return styleProviderLine(text, true, s);
    case DisplayKind::kProviderStdout:
      return styleProviderLine(text, false, s);
    case DisplayKind::kPlain:
      break;
  }
  // Plain text is left alone except for a ")" that ends the row.
  return styleClosingParen(text, s);
}

std::vector<std::string> AppendWrappedStyledScreenLine(DisplayKind kind, std::string_view text,
                                                       int width, const ScreenStyles& styles) {
  std::vector<std::string> lines = WrapScreenLine(kind, text, width);
  for (size_t i = 0; i < lines.size(); ++i) {
    lines[i] = StyleWrappedScreenLine(lines[i], kind, static_cast<int>(i), styles);
  }
  return lines;
}

PromptLayout BuildPromptLayout(std::string_view label, std::u32string_view value, int cursor,
                               int width) {
  std::string lbl = base::IsBlank(label) ? ">> " : std::string(label);
  PromptLayout layout;
  layout.label_width = DisplayWidth(lbl);
  const int lw = layout.label_width;
  const int n = static_cast<int>(value.size());
  // An index outside the value is moved to its nearest end, so the lookups at the end stay inside
  // `positions`.
  cursor = std::clamp(cursor, 0, n);

  // What one character looks like on the screen: control characters (a pasted escape
  // sequence) escaped, a tab as four blanks, everything else itself; and its columns, so that
  // combining marks and joiners (zero columns) never move the cursor.
  std::string glyph;
  auto draw = [&](char32_t ch) -> int {
    if (IsEscapedControl(ch)) {
      glyph = EscapedControl(ch);
      // The byte count serves as the column count, which holds as long as the escaped form is
      // plain ASCII.
      return static_cast<int>(glyph.size());
    }
    if (ch == '\t') {
      glyph = "    ";
      return 4;
    }
    glyph = EncodeRune(ch);
    return RuneWidth(ch);
  };
  // No usable width means rows end at line breaks alone.
  if (width < 1) width = INT_MAX;

  // One entry more than there are characters, as the cursor can also stand after the last one.
  layout.positions.assign(static_cast<size_t>(n) + 1, {});
  layout.positions[0] = {0, lw};
  std::u32string current;
  std::string drawn = lbl;
  int start = 0, line = 0, col = lw;
  // `end` is exclusive. The caller moves `line`, `start` and `col` on; the next row is drawn
  // behind blanks as wide as the label, so its text lines up with the first row's.
  auto close = [&](int end) {
    layout.visual.push_back({start, end, std::move(current)});
    layout.lines.push_back(std::move(drawn));
    current.clear();
    drawn = blanks(lw);
  };
  for (int i = 0; i < n; ++i) {
    char32_t ch = value[static_cast<size_t>(i)];
    if (ch == '\n') {
      close(i);
      ++line;
      start = i + 1;
      col = lw;
      layout.positions[static_cast<size_t>(i) + 1] = {line, lw};
      continue;
    }
    int w = draw(ch);
    // A character too wide even for an empty row is placed there anyway; closing first would add
    // an empty row.
    if (col + w > width && !current.empty()) {
      close(i);
      ++line;
      start = i;
      col = lw;
      layout.positions[static_cast<size_t>(i)] = {line, lw};
    }
    current.push_back(ch);
    drawn += glyph;
    col += w;
    layout.positions[static_cast<size_t>(i) + 1] = {line, col};
  }
  // The last row is closed even when empty, so an empty value has one row and a value ending in a
  // line break has an empty one for the cursor.
  close(n);
  layout.cursor_line = layout.positions[static_cast<size_t>(cursor)].line;
  layout.cursor_column = layout.positions[static_cast<size_t>(cursor)].column;
  return layout;
}

// `column` counts from the end of the label, not from the screen's edge. A line out of range is
// moved to the first or last row.
int CursorIndexForLineColumn(const PromptLayout& layout, int line, int column) {
  if (layout.visual.empty()) return 0;
  line = std::clamp(line, 0, static_cast<int>(layout.visual.size()) - 1);
  const PromptVisualLine& vl = layout.visual[static_cast<size_t>(line)];
  const int want = std::max(column, 0);
  int best = vl.start;
  int best_distance = INT_MAX;
  for (int i = vl.start; i <= vl.end && i < static_cast<int>(layout.positions.size()); ++i) {
    // Where a row was broken by width, its end index is recorded on the next row and reads as
    // column 0 here. For the row "ab" of a broken "abc" and a wanted column 2, index 1 therefore
    // wins over index 2.
    int col = std::max(layout.positions[static_cast<size_t>(i)].column - layout.label_width, 0);
    int distance = std::abs(col - want);
    // A tie goes to the later index: with a tab from column 0 to 4 and column 2 wanted, the cursor
    // lands after the tab.
    if (distance <= best_distance) {
      best = i;
      best_distance = distance;
    }
    if (col >= want) break;
  }
  return best;
}

std::string RenderStatusBar(std::string_view status, bool busy, int spinner_frame, int width,
                            const ScreenStyles& styles) {
  std::string text = base::Trimmed(status);
  if (busy) {
    // The double modulo keeps the index between 0 and 9 for a negative frame too: -1 gives 9.
    std::string bar = fmt::format("WORKING {}", kSpinnerFrames[((spinner_frame % 10) + 10) % 10]);
    if (!text.empty()) bar += " · " + text;
    text = std::move(bar);
  }
  // Two columns are set aside for the status style's padding, one on each side.
  if (!text.empty()) text = TruncateText(text, static_cast<size_t>(std::max(width - 2, 1)));
  // Cut by bytes above; wide characters may still leave it wider than the bar.
  if (DisplayWidth(text) > std::max(width - 2, 1)) text = TruncateDisplayWidth(text, width - 2);
  // An empty status is rendered as well, so an idle screen keeps a bar of full width.
  return styles.status.Render(text, width < 2 ? 1 : width);
}

std::string ScreenLinesText(const std::vector<std::string>& lines) {
  if (lines.empty()) return "";
  // Appended, not `"\r" + ...`: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
  std::string text = "\r";
  // Raw mode may leave a bare newline in the same column, so each break carries its own carriage
  // return. None follows the last line, which leaves the cursor on that line's row.
  text += base::Join(lines, "\r\n");
  return text;
}

}  // namespace runner
