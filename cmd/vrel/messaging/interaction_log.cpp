/*
 * Turns entries of the interaction log into the recap text. Each entry becomes one plain line: its
 * text is squeezed and cut, then escaped, then put behind a label naming the other party and the
 * channel. Mail and chat lines are wrapped next, and only after that is bold or colour added, so
 * that widths are counted on visible characters alone. Labels are recognised later by their
 * opening words, so the label builder and the two start constants have to keep the same form.
 */
#include "cmd/vrel/messaging/interaction_log.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "cmd/vrel/frame/terminal_text.h"

namespace vrelcli {

namespace {

using workspace::InteractionEntry;

// Counted before escaping, so a summary with escaped control characters can come out longer than
// this.
constexpr int kSummaryLimit = 140;

constexpr std::string_view kBullet = "●";
// Has to equal the opening that FormatCommLabel builds for "from"; wrapping and styling both look
// for this text.
constexpr std::string_view kFromStart = "● from ";
constexpr std::string_view kToStart = "● to ";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Code points of UTF-8 text (continuation bytes do not count).
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
    // points.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The first `n` code points of the text.
std::string_view firstRunes(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops where code point n + 1 begins, so the one before it keeps its last byte.
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view trimLeftBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view leadingBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(0, i);
}

std::string formatInteractionEntry(const InteractionEntry& e) {
  // What a peer wrote is summarised on one line and shown with its control characters escaped.
  std::string summary = SafeTerminalLine(SummarizeInteractionText(e.text, kSummaryLimit));
  // A blank name becomes "someone", so the label is never left without a party.
  auto party = [](const std::string& p) {
    std::string t = base::Trimmed(p);
    return t.empty() ? std::string("someone") : SafeTerminalLine(t);
  };
  auto mail = [&](std::string_view dir, const std::string& who) {
    std::string label = FormatCommLabel(dir, party(who), "mail");
    std::string subject = SafeTerminalLine(base::Trimmed(e.subject));
    if (!subject.empty()) return fmt::format("{}: {} — {}", label, subject, summary);
    return fmt::format("{}: {}", label, summary);
  };
  if (e.kind == "user") return "> " + summary;
  if (e.kind == "chat_in")
    return fmt::format("{}: {}", FormatCommLabel("from", party(e.from), "chat"), summary);
  if (e.kind == "chat_out")
    return fmt::format("{}: {}", FormatCommLabel("to", party(e.to), "chat"), summary);
  if (e.kind == "mail_in") return mail("from", e.from);
  if (e.kind == "mail_out") return mail("to", e.to);
  // A kind not handled above shows its summary without a label.
  return summary;
}

bool isCommKind(std::string_view kind) {
  return kind == "mail_in" || kind == "mail_out" || kind == "chat_in" || kind == "chat_out";
}

StyledText boldCommPrefix(std::string_view line) {
  std::string_view lead = leadingBlanks(line);
  std::string_view rest = line.substr(lead.size());
  // Lines without a label go back unstyled, with their indentation.
  if (rest.substr(0, kFromStart.size()) != kFromStart &&
      rest.substr(0, kToStart.size()) != kToStart) {
    return StyledText().Append(line);
  }
  size_t colon = rest.find(':');
  // Without a colon the whole line is the label, as when wrapping broke it before the colon.
  std::string_view label = colon == std::string_view::npos ? rest : rest.substr(0, colon);
  std::string_view tail = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  // The bullet is green and the rest of the label bold. The cut uses the bullet's size in bytes,
  // because it takes more than one byte in UTF-8.
  return StyledText()
      .Append(lead)
      .Append(Style::kGreen, kBullet)
      .Append(Style::kBold, label.substr(kBullet.size()))
      .Append(tail);
}

StyledText maybeBoldCommPrefix(std::string_view text, bool styled) {
  if (!styled || base::IsBlank(text)) return StyledText().Append(text);
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return boldCommPrefix(text);
  // Only the first line can hold the label; the wrapped lines follow unstyled, starting with their
  // line break.
  return boldCommPrefix(text.substr(0, nl)).Append(text.substr(nl));
}

}  // namespace

std::string FormatCommLabel(std::string_view direction, std::string_view name,
                            std::string_view channel) {
  return fmt::format("{} {} {} ({})", kBullet, direction, name, channel);
}

std::string SummarizeInteractionText(std::string_view text, int limit) {
  std::string joined;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i > start) {
      if (!joined.empty()) joined += ' ';
      joined.append(text.substr(start, i - start));
    }
  }
  if (joined.empty()) return joined;
  // The "…" counts towards the limit: "hello world" with limit 5 becomes "hell…". A limit of 0 or
  // less means no cut.
  if (limit > 0 && runeCount(joined) > static_cast<size_t>(limit)) {
    return std::string(firstRunes(joined, static_cast<size_t>(limit - 1))) + "…";
  }
  return joined;
}

std::string WrapInteractionCommLine(std::string_view line, int width) {
  if (width <= 0 || runeCount(line) <= static_cast<size_t>(width)) return std::string(line);
  std::string_view lead = leadingBlanks(line);
  std::string_view rest = line.substr(lead.size());
  // Continuation lines start under the name: "● from " is 7 columns wide and "● to " is 5. These
  // are code points, so the byte sizes of the constants would indent too far. Other lines get 3.
  size_t extra = 3;
  if (rest.substr(0, kFromStart.size()) == kFromStart) {
    extra = 7;
  } else if (rest.substr(0, kToStart.size()) == kToStart) {
    extra = 5;
  }
  std::string indent = std::string(lead) + std::string(extra, ' ');

  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      // Each piece keeps its blank at the end, so joining pieces restores the original spacing.
      pieces.push_back(line.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < line.size()) pieces.push_back(line.substr(start));

  std::vector<std::string> lines;
  std::string current;
  for (std::string_view piece : pieces) {
    if (current.empty()) {
      current = std::string(trimLeftBlanks(piece));
      continue;
    }
    std::string candidate = current + std::string(piece);
    // Measured without the trailing blank, so a word that ends exactly at the width stays. At
    // width 20, "● from bob (chat): hello there" breaks after the 18 columns of the label, and
    // "hello there" follows behind 7 blanks. A single word longer than the width is not split.
    if (runeCount(trimRightBlanks(candidate)) > static_cast<size_t>(width)) {
      lines.emplace_back(trimRightBlanks(current));
      current = indent + std::string(trimLeftBlanks(piece));
    } else {
      current = std::move(candidate);
    }
  }
  if (!base::IsBlank(current)) lines.emplace_back(trimRightBlanks(current));
  return base::Join(lines, "\n");
}

StyledText FormatInteractionRecapStyled(const std::vector<InteractionEntry>& entries, int max,
                                        bool styled, int width) {
  StyledText out;
  if (entries.empty()) return out;
  size_t first = 0;
  // Keeps the newest entries: 12 entries with a max of 10 start at index 2.
  if (max > 0 && entries.size() > static_cast<size_t>(max)) first = entries.size() - max;
  out.Append("Recent interactions\n\n");
  for (size_t i = first; i < entries.size(); ++i) {
    const InteractionEntry& e = entries[i];
    std::string line = base::Trimmed(formatInteractionEntry(e));
    // Only an unlabelled kind with blank text ends up empty. It prints nothing but still counts
    // towards `max`.
    if (line.empty()) continue;
    bool comm = isCommKind(e.kind);
    if (comm && width > 0) line = WrapInteractionCommLine(line, width);
    if (e.kind == "user" && styled && !base::IsBlank(line)) {
      out.Append(Style::kBold, line);
    } else if (comm) {
      out.Append(maybeBoldCommPrefix(line, styled));
    } else {
      out.Append(line);
    }
    out.Append("\n");
  }
  out.Append("\n");
  return out;
}

}  // namespace vrelcli
