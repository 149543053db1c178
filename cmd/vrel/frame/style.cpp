/*
 * Collects text as a list of spans and turns it into the bytes a terminal receives. Each span is
 * plain, styled or a restart marker; escaping waits until Render or Plain, so spans hold raw text
 * and can be copied between objects without being escaped twice.
 */
#include "cmd/vrel/frame/style.h"

#include "base/terminal_text.h"

namespace vrelcli {

namespace {

std::string_view sgr(Style style) {
  switch (style) {
    case Style::kBold:
      return "\x1b[1m";
    case Style::kDim:
      return "\x1b[2m";
    case Style::kRed:
      return "\x1b[31m";
    case Style::kGreen:
      return "\x1b[32m";
    case Style::kYellow:
      return "\x1b[33m";
  }
  return "";
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRestartLine = "\r\x1b[K";

}  // namespace

StyledText& StyledText::Append(std::string_view text) {
  if (text.empty()) return *this;
  // Plain text never joins a restart marker's span: appending one StyledText to another copies a
  // marker without its text, so text merged there would be lost.
  if (!spans_.empty() && !spans_.back().style && !spans_.back().restart_line) {
    spans_.back().text.append(text);
  } else {
    spans_.push_back({std::nullopt, std::string(text)});
  }
  return *this;
}

StyledText& StyledText::Append(Style style, std::string_view text) {
  if (!text.empty()) spans_.push_back({style, std::string(text)});
  return *this;
}

StyledText& StyledText::RestartLine() {
  spans_.push_back({std::nullopt, std::string(), true});
  return *this;
}

StyledText& StyledText::Append(const StyledText& other) {
  for (const Span& s : other.spans_) {
    if (s.restart_line) {
      RestartLine();
    } else if (s.style) {
      Append(*s.style, s.text);
    } else {
      Append(s.text);
    }
  }
  return *this;
}

bool StyledText::Empty() const { return spans_.empty(); }

std::string StyledText::Render() const {
  std::string out;
  for (const Span& s : spans_) {
    if (s.restart_line) out += kRestartLine;
    if (s.style) out += sgr(*s.style);
    out += base::SafeTerminalBlock(s.text, "");
    if (s.style) out += kReset;
  }
  return out;
}

std::string StyledText::Plain() const {
  std::string out;
  // Restart markers need no check here, since their text is empty and adds nothing.
  for (const Span& s : spans_) out += base::SafeTerminalBlock(s.text, "");
  return out;
}

}  // namespace vrelcli
