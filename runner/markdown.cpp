/*
 * Turns Markdown into plain terminal text. The text is parsed by cmark-gfm and the tree is walked
 * by a Renderer, whose block methods return lines without line ends; a parent hands its children a
 * narrower width and then puts its prefix before what comes back. Inline nodes become one string
 * in which a newline marks a break, and paragraphs and headings are split and wrapped from it.
 * Nesting past the limit sets a flag that stays set, empties the results on the way up and becomes
 * an error at the end. The assistant-text entry point answers such an error by using the source
 * text instead, then trims line ends and removes colour sequences.
 */
#include "runner/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "base/strings.h"

namespace runner {

namespace {

// Deeper nesting of blocks or inlines than this is not followed (the document is then shown
// unrendered): the renderer recurses once per level, and an agent's message is outside input.
constexpr int kMaxDepth = 64;

// Four bytes in UTF-8 but two columns, so its room has to be measured with displayWidth and not
// with size().
constexpr std::string_view kBulletMarker = "• ";
// Its size() is taken as its width in columns, so it must stay ASCII; the same holds for
// kDefinitionMarker.
constexpr std::string_view kQuotePrefix = "| ";
constexpr std::string_view kCodeMargin = "  ";
constexpr std::string_view kRule = "--------";
constexpr std::string_view kDefinitionMarker = "* ";
constexpr int kNestedListIndent = 4;

// One code point of UTF-8 at s[*i]; an invalid byte counts as one character.
uint32_t nextRune(std::string_view s, size_t* i) {
  auto b = static_cast<unsigned char>(s[*i]);
  size_t len = 1;
  uint32_t r = b;
  if (b >= 0xF0 && b < 0xF8) {
    len = 4;
    r = b & 0x07;
  } else if (b >= 0xE0) {
    len = 3;
    r = b & 0x0F;
  } else if (b >= 0xC0) {
    len = 2;
    r = b & 0x1F;
  }
  // A sequence cut off by the end of the text uses up just its lead byte, so nothing is read past
  // the end.
  if (len == 1 || *i + len > s.size()) {
    ++*i;
    return b;
  }
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[*i + k]);
    // Only the lead byte is consumed here, so the byte that broke the sequence is read again as a
    // possible start of its own.
    if ((c & 0xC0) != 0x80) {
      ++*i;
      return b;
    }
    r = (r << 6) | (c & 0x3F);
  }
  *i += len;
  return r;
}

// Zero columns for combining marks, zero-width characters and variation selectors, two for the
// wide ranges such as CJK and Hangul, one for the rest. Each code point is judged alone, so emoji
// joined by U+200D count the width of every part.
int runeWidth(uint32_t r) {
  if ((r >= 0x0300 && r <= 0x036F) || (r >= 0x200B && r <= 0x200F) ||
      (r >= 0xFE00 && r <= 0xFE0F)) {
    return 0;
  }
  if ((r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0xA4CF) ||
      (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0xF900 && r <= 0xFAFF) ||
      (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFF60) ||
      (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x1F300 && r <= 0x1F64F) ||
      (r >= 0x1F900 && r <= 0x1F9FF) || (r >= 0x20000 && r <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

// Columns the text takes on a terminal.
int displayWidth(std::string_view s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) w += runeWidth(nextRune(s, &i));
  return w;
}

std::vector<std::string> splitLines(std::string_view s) { return base::Split(s, "\n"); }

// Greedy word wrap at blanks; a word wider than the width stays whole on its own line.
std::vector<std::string> wrapLine(std::string_view line, int width) {
  // Nested quotes and lists subtract their prefixes without a lower bound, so the width can arrive
  // as zero or negative.
  width = std::max(width, 1);
  // A line that fits is returned untouched, with its inner and trailing blanks; an empty line
  // gives one empty string, not an empty list.
  if (displayWidth(line) <= width) return {std::string(line)};
  std::vector<std::string> out;
  std::string cur;
  int cur_w = 0;
  bool first = true;
  size_t i = 0;
  while (i < line.size()) {
    size_t space_start = i;
    while (i < line.size() && line[i] == ' ') ++i;
    std::string_view spaces = line.substr(space_start, i - space_start);
    size_t word_start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    std::string_view word = line.substr(word_start, i - word_start);
    // Only trailing blanks were left; they are dropped.
    if (word.empty()) break;
    int word_w = displayWidth(word);
    // The first word keeps the blanks before it, even if that exceeds the width, so the line's own
    // indent survives.
    if (first) {
      cur = std::string(spaces) + std::string(word);
      cur_w = static_cast<int>(spaces.size()) + word_w;
      first = false;
    } else if (cur_w + static_cast<int>(spaces.size()) + word_w <= width) {
      cur += spaces;
      cur += word;
      cur_w += static_cast<int>(spaces.size()) + word_w;
    } else {
      // The blanks at the break are dropped. Example with width 7: "aa bbb cc" holds 2, then
      // 2+1+3=6 columns; "cc" would make 9, so the result is "aa bbb" and "cc".
      out.push_back(std::move(cur));
      cur = std::string(word);
      cur_w = word_w;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

// Lines of `body` with `first` before the first one and `rest` before the others.
void appendPrefixed(std::vector<std::string>* out, const std::vector<std::string>& body,
                    std::string_view first, std::string_view rest) {
  // An empty body adds nothing, not even the first prefix; listItem therefore adds a marker itself
  // for an item without content.
  for (size_t i = 0; i < body.size(); ++i) {
    out->push_back(std::string(i == 0 ? first : rest) + body[i]);
  }
}

std::string_view typeString(cmark_node* n) {
  const char* s = cmark_node_get_type_string(n);
  return s ? s : "";
}

std::string literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? s : "";
}

bool isDefinitionLine(std::string_view line) {
  return line.starts_with(": ") || line.starts_with(":\t");
}

// What one block node renders to. Empty `lines` means that the block shows nothing, and callers
// then skip it without a separating blank line.
struct Block {
  std::vector<std::string> lines;
  bool paragraph = false;
  // A paragraph that begins with a definition description: it belongs to the term paragraph
  // right before it, with no blank line between.
  bool continues_term = false;
};

// Serves one document: once set, the too-deep flag is not cleared, so a second walk with the same
// object would fail as well.
class Renderer {
 public:
  bool failed() const { return too_deep_; }

  std::vector<std::string> Document(cmark_node* doc, int width) {
    return blocks(doc, width, /*tight=*/false);
  }

 private:
  // Counts one level for the lifetime of a block, listItem or inlineNode call. The destructor
  // lowers the count but leaves the flag. Text in a simple list item is at level 4: list, item,
  // paragraph, text; each further nested list costs two levels.
  struct DepthGuard {
    explicit DepthGuard(Renderer* r) : r_(r) {
      if (++r_->depth_ > kMaxDepth) r_->too_deep_ = true;
    }
    ~DepthGuard() { --r_->depth_; }
    Renderer* r_;
  };

  std::vector<std::string> blocks(cmark_node* parent, int width, bool tight) {
    std::vector<std::string> out;
    bool prev_paragraph = false;
    bool any = false;
    for (cmark_node* n = cmark_node_first_child(parent); n != nullptr; n = cmark_node_next(n)) {
      Block b = block(n, width);
      // Partial output is thrown away, so a document that is too deep is not shown cut off.
      if (too_deep_) return {};
      // Skipped before prev_paragraph is updated, so a block without output does not separate a
      // term from its description.
      if (b.lines.empty()) continue;
      // Example: a paragraph "Term" followed by a paragraph ": meaning" is joined without a blank
      // line; after a code block the same description gets one, as prev_paragraph is false.
      bool joined = tight || (b.continues_term && prev_paragraph);
      if (any && !joined) out.emplace_back();
      out.insert(out.end(), std::make_move_iterator(b.lines.begin()),
                 std::make_move_iterator(b.lines.end()));
      prev_paragraph = b.paragraph;
      any = true;
    }
    return out;
  }

  Block block(cmark_node* n, int width) {
    DepthGuard guard(this);
    if (too_deep_) return {};
    Block b;
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH:
        return paragraph(n, width);
      case CMARK_NODE_HEADING:
        // The heading's level is not shown; its text is wrapped like a paragraph's.
        for (const auto& line : splitLines(inlines(n))) {
          auto wrapped = wrapLine(line, width);
          b.lines.insert(b.lines.end(), std::make_move_iterator(wrapped.begin()),
                         std::make_move_iterator(wrapped.end()));
        }
        return b;
      case CMARK_NODE_CODE_BLOCK: {
        std::string code = literal(n);
        // Removes just the one newline that ends the last code line, so blank lines at the end of
        // the code remain. Code lines are not wrapped and may exceed the width.
        if (code.ends_with('\n')) code.pop_back();
        appendPrefixed(&b.lines, splitLines(code), kCodeMargin, kCodeMargin);
        return b;
      }
      case CMARK_NODE_HTML_BLOCK: {
        std::string html = literal(n);
        while (html.ends_with('\n')) html.pop_back();
        b.lines = splitLines(html);
        return b;
      }
      case CMARK_NODE_THEMATIC_BREAK:
        b.lines.emplace_back(kRule);
        return b;
      case CMARK_NODE_BLOCK_QUOTE: {
        // The quoted blocks are wrapped two columns narrower, so that they fit once the prefix is
        // added.
        auto inner = blocks(n, width - static_cast<int>(kQuotePrefix.size()), false);
        appendPrefixed(&b.lines, inner, kQuotePrefix, kQuotePrefix);
        return b;
      }
      case CMARK_NODE_LIST:
        b.lines = list(n, width);
        return b;
      default:
        break;
    }
    // Extension node types get their values at run time, when the extension is registered, so they
    // cannot be case labels and are matched by name.
    if (typeString(n) == "table") {
      b.lines = table(n);
      return b;
    }
    // Other block types add nothing of their own; just their children are drawn.
    b.lines = blocks(n, width, false);
    return b;
  }

  // A paragraph keeps its line breaks; each line is wrapped. Lines starting with ": " after a
  // term line are definition descriptions, drawn as "* " items of their own.
  Block paragraph(cmark_node* n, int width) {
    Block b;
    b.paragraph = true;
    std::vector<std::string> lines = splitLines(inlines(n));
    // Reads the first line without a check, so splitLines must return at least one element even
    // for empty text. Only a description on this first line ties the paragraph to the one before
    // it.
    bool definitions = isDefinitionLine(lines[0]);
    b.continues_term = definitions;
    for (size_t i = 1; i < lines.size() && !definitions; ++i) {
      definitions = isDefinitionLine(lines[i]);
    }
    int indent = static_cast<int>(kDefinitionMarker.size());
    bool in_description = false;
    for (const auto& line : lines) {
      if (definitions && isDefinitionLine(line)) {
        std::string_view desc = line;
        desc.remove_prefix(1);
        // With nothing but blanks after the colon, find_first_not_of returns npos; the min turns
        // that into an empty description instead of an out-of-range position.
        desc = desc.substr(std::min(desc.find_first_not_of(" \t"), desc.size()));
        appendPrefixed(&b.lines, wrapLine(desc, width - indent), kDefinitionMarker,
                       std::string(static_cast<size_t>(indent), ' '));
        // Stays set until the paragraph ends, so later lines align under the description. Example:
        // "Term", ": one", "more" become "Term", "* one", "  more".
        in_description = true;
      } else if (in_description) {
        std::string pad(static_cast<size_t>(indent), ' ');
        appendPrefixed(&b.lines, wrapLine(line, width - indent), pad, pad);
      } else {
        auto wrapped = wrapLine(line, width);
        b.lines.insert(b.lines.end(), std::make_move_iterator(wrapped.begin()),
                       std::make_move_iterator(wrapped.end()));
      }
    }
    return b;
  }

  std::vector<std::string> list(cmark_node* n, int width) {
    bool tight = cmark_node_get_list_tight(n) != 0;
    bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    int number = cmark_node_get_list_start(n);
    std::vector<std::string> out;
    for (cmark_node* item = cmark_node_first_child(n); item != nullptr;
         item = cmark_node_next(item)) {
      std::string marker;
      // A task item shows its box in place of a bullet or number, but still advances the count: if
      // the second item of an ordered list from 1 is a task, the third shows "3. ".
      if (typeString(item) == "tasklist") {
        marker = cmark_gfm_extensions_get_tasklist_item_checked(item) ? "[x] " : "[ ] ";
      } else if (ordered) {
        marker = std::to_string(number) + ". ";
      } else {
        marker = kBulletMarker;
      }
      ++number;
      // The blank line goes between items, not before the first, and only in a loose list.
      if (!out.empty() && !tight) out.emplace_back();
      auto lines = listItem(item, width, marker, tight);
      if (too_deep_) return {};
      out.insert(out.end(), std::make_move_iterator(lines.begin()),
                 std::make_move_iterator(lines.end()));
    }
    return out;
  }

  // An item's blocks: its text under the marker, nested lists indented by 4.
  std::vector<std::string> listItem(cmark_node* item, int width, const std::string& marker,
                                    bool tight) {
    DepthGuard guard(this);
    if (too_deep_) return {};
    // Measured in columns, so that text after the first line starts exactly under the text beside
    // the marker: 2 for a bullet, 3 for "1. ", 4 for "10. ".
    int marker_w = displayWidth(marker);
    std::string text_pad(static_cast<size_t>(marker_w), ' ');
    std::string list_pad(static_cast<size_t>(kNestedListIndent), ' ');
    std::vector<std::string> out;
    bool marked = false;
    for (cmark_node* child = cmark_node_first_child(item); child != nullptr;
         child = cmark_node_next(child)) {
      bool nested = cmark_node_get_type(child) == CMARK_NODE_LIST;
      // A nested list is indented by a fixed 4 columns whatever the marker's width, while other
      // blocks align with the item's text.
      const std::string& pad = nested ? list_pad : text_pad;
      Block b = block(child, width - static_cast<int>(pad.size()));
      if (too_deep_) return {};
      if (b.lines.empty()) continue;
      if (!out.empty() && !tight) out.emplace_back();
      if (!marked && nested) {
        // An item that opens with a nested list shows its marker on a line of its own.
        out.push_back(marker);
        marked = true;
      }
      // Only the item's first visible line carries the marker. The width passed to block above
      // fits both cases, as text_pad is as wide as the marker.
      appendPrefixed(&out, b.lines, marked ? pad : marker, pad);
      marked = true;
    }
    // An item without visible content still shows its marker, so the numbering has no gap.
    if (!marked) out.push_back(marker);
    return out;
  }

  // Takes no width: columns are as wide as their widest cell and rows are not wrapped, so a table
  // can exceed the terminal's width.
  std::vector<std::string> table(cmark_node* n) {
    size_t columns = cmark_gfm_extensions_get_table_columns(n);
    const uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(n);
    std::vector<std::vector<std::string>> rows;
    size_t header_rows = 0;
    for (cmark_node* row = cmark_node_first_child(n); row != nullptr; row = cmark_node_next(row)) {
      std::vector<std::string> cells;
      for (cmark_node* cell = cmark_node_first_child(row); cell != nullptr;
           cell = cmark_node_next(cell)) {
        std::string text = inlines(cell);
        // A row must stay on one line for the columns to align, so breaks within a cell become
        // blanks.
        std::replace(text.begin(), text.end(), '\n', ' ');
        cells.push_back(std::move(text));
      }
      columns = std::max(columns, cells.size());
      if (cmark_gfm_extensions_get_table_row_is_header(row)) header_rows = rows.size() + 1;
      rows.push_back(std::move(cells));
    }
    // The minimum of 1 gives even an empty column a dash in the rule under the header.
    std::vector<int> widths(columns, 1);
    for (auto& cells : rows) {
      // Fills short rows with empty cells, so the loops below can index every column in every row.
      cells.resize(columns);
      for (size_t c = 0; c < columns; ++c) widths[c] = std::max(widths[c], displayWidth(cells[c]));
    }
    auto align = [&](size_t c) -> char {
      // The alignment array covers only the table's declared columns, so the index is checked
      // first; further columns and those without an alignment go left.
      return aligns != nullptr && c < cmark_gfm_extensions_get_table_columns(n) && aligns[c] != 0
                 ? static_cast<char>(aligns[c])
                 : 'l';
    };
    std::vector<std::string> out;
    for (size_t r = 0; r < rows.size(); ++r) {
      std::vector<std::string> cells;
      for (size_t c = 0; c < columns; ++c) {
        size_t room = static_cast<size_t>(widths[c] - displayWidth(rows[r][c]));
        // When centring, an odd blank goes to the right: with room 3, left is 3/2=1 and 2 follow
        // the text.
        size_t left = align(c) == 'r' ? room : align(c) == 'c' ? room / 2 : 0;
        cells.push_back(std::string(left, ' ') + rows[r][c] + std::string(room - left, ' '));
      }
      out.push_back(base::Join(cells, " | "));
      // header_rows is one past the header's index, so the rule follows the header row; at 0, for
      // a table without a header, no row matches.
      if (r + 1 == header_rows) {
        std::vector<std::string> rule;
        for (int w : widths) rule.emplace_back(static_cast<size_t>(w), '-');
        // As wide as the " | " between cells, so the bars of the rule stand under those of the
        // header.
        out.push_back(base::Join(rule, "-|-"));
      }
    }
    return out;
  }

  std::string inlines(cmark_node* parent) {
    std::string out;
    for (cmark_node* n = cmark_node_first_child(parent); n != nullptr; n = cmark_node_next(n)) {
      out += inlineNode(n);
      if (too_deep_) return {};
    }
    return out;
  }

  std::string inlineNode(cmark_node* n) {
    DepthGuard guard(this);
    if (too_deep_) return {};
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_HTML_INLINE:
        return literal(n);
      case CMARK_NODE_CODE:
        return "`" + literal(n) + "`";
      // Both kinds of break become a newline, so the line structure of the source is kept instead
      // of being refilled.
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        return "\n";
      case CMARK_NODE_EMPH:
        return "*" + inlines(n) + "*";
      case CMARK_NODE_STRONG:
        return "**" + inlines(n) + "**";
      case CMARK_NODE_LINK: {
        std::string text = inlines(n);
        const char* u = cmark_node_get_url(n);
        std::string url = u ? u : "";
        // With only one of text and target present, that one is shown alone, without parentheses.
        if (url.empty() || text.empty()) return text.empty() ? url : text;
        // Autolinks put a scheme before a bare host or mail address, so a target that differs from
        // its text only by that prefix would show the same thing twice.
        if (url == text || url == "http://" + text || url == "https://" + text ||
            url == "mailto:" + text) {
          return text;
        }
        return text + " (" + url + ")";
      }
      case CMARK_NODE_IMAGE: {
        const char* u = cmark_node_get_url(n);
        std::string url = u ? u : "";
        // The children hold the alternative text. Text "cat" with target "c.png" gives "Image: cat
        // → c.png"; without a target the arrow ends the text.
        return "Image: " + inlines(n) + " →" + (url.empty() ? "" : " " + url);
      }
      case CMARK_NODE_FOOTNOTE_REFERENCE:
        return "[^" + literal(n) + "]";
      default:
        break;
    }
    if (typeString(n) == "strikethrough") return "~~" + inlines(n) + "~~";
    return inlines(n);
  }

  int depth_ = 0;
  bool too_deep_ = false;
};

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// Matches ESC, "[", any digits and semicolons, then "m". *end is written only on success and is
// the index after the "m": for ESC[1;31m at 0 it is 7. The short form ESC[m matches too.
bool isColourSequenceAt(std::string_view s, size_t i, size_t* end) {
  if (i + 1 >= s.size() || s[i] != '\x1b' || s[i + 1] != '[') return false;
  size_t j = i + 2;
  while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';')) ++j;
  if (j >= s.size() || s[j] != 'm') return false;
  *end = j + 1;
  return true;
}

}  // namespace

base::Result<std::string> RenderTerminalMarkdown(std::string_view text, int width) {
  // The extension registry is shared by the whole process, so it is filled once, even when several
  // threads render their first text together.
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::unique_ptr<cmark_parser, ParserDeleter> parser(
      cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8));
  if (!parser) return base::Fail("markdown: cannot create parser");
  // Extensions must be attached before the text is fed, as the parser consults them while it
  // reads. One that is missing fails the whole rendering.
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (ext == nullptr || cmark_parser_attach_syntax_extension(parser.get(), ext) == 0) {
      return base::Fail(std::string("markdown: extension unavailable: ") + name);
    }
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  if (!doc) return base::Fail("markdown: cannot parse");
  Renderer r;
  std::vector<std::string> lines = r.Document(doc.get(), width);
  // Has to come before the check for empty lines: a document that is too deep also yields no lines
  // and would otherwise pass as an empty success.
  if (r.failed()) return base::Fail("markdown: document nests too deeply");
  if (lines.empty()) return std::string();
  return base::Join(lines, "\n") + "\n";
}

std::string TrimRenderedTrailingWhitespace(std::string_view text) {
  // All newlines at the end are removed and at most one is put back: "a\n\n" becomes "a\n".
  bool final_newline = text.ends_with('\n');
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string> out;
  for (const auto& line : base::Split(text, "\n")) {
    // The colour sequences at the end of the line, and the blanks and tabs before them.
    size_t tail = line.size();
    // Each round takes one colour sequence off the end: it steps back over characters that can
    // occur in one until it meets an ESC, then checks that a sequence starting there ends exactly
    // at `tail`. Text such as "[12m" without an ESC is left alone.
    for (;;) {
      size_t k = tail;
      while (k > 0 && line[k - 1] != '\x1b') {
        char c = line[k - 1];
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == ';' || c == '[' || c == 'm')) {
          break;
        }
        --k;
      }
      size_t end = 0;
      if (k > 0 && line[k - 1] == '\x1b' && isColourSequenceAt(line, k - 1, &end) && end == tail) {
        tail = k - 1;
        continue;
      }
      break;
    }
    // Example: "ok", two blanks and ESC[0m are 8 bytes; tail becomes 4 and blanks 2, so "ok" is
    // kept and the sequence is appended straight after it. A colour reset thus survives the
    // trimming.
    size_t blanks = tail;
    while (blanks > 0 && (line[blanks - 1] == ' ' || line[blanks - 1] == '\t')) --blanks;
    // Keep only the colour sequences of the tail, dropping the blanks between them.
    std::string kept = line.substr(0, blanks);
    for (size_t i = blanks; i < line.size();) {
      size_t end = 0;
      if (isColourSequenceAt(line, i, &end)) {
        kept.append(line, i, end - i);
        i = end;
      } else {
        ++i;
      }
    }
    out.push_back(std::move(kept));
  }
  std::string joined = base::Join(out, "\n");
  if (final_newline) joined += '\n';
  return joined;
}

// Removes only sequences that end in "m"; other escape sequences, and an unfinished one at the end
// of the text, are copied through.
std::string StripColourSequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t end = 0;
    if (isColourSequenceAt(text, i, &end)) {
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string RenderCodexAssistantText(std::string_view text) {
  if (text.empty()) return "";
  auto rendered = RenderTerminalMarkdown(text, kMarkdownWidth);
  // A failed rendering is not reported to the caller: the source text takes its place and goes
  // through the same trimming and stripping.
  std::string out = rendered ? *rendered : std::string(text);
  return StripColourSequences(TrimRenderedTrailingWhitespace(out));
}

}  // namespace runner
