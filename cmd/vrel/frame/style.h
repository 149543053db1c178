// Colour and emphasis for the terminal. The program's writers escape every control character of
// the text they are given, so an escape sequence can only reach the terminal through this type:
// the writer adds the SGR sequence of each styled span itself and escapes the span's text like any
// other, which keeps a style from being opened by a teammate's text or left open by it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrelcli {

enum class Style { kBold, kDim, kRed, kGreen, kYellow };

class StyledText {
 public:
  StyledText() = default;

  // Plain text.
  StyledText& Append(std::string_view text);
  // Text in a style.
  StyledText& Append(Style style, std::string_view text);
  StyledText& Append(const StyledText& other);
  // Starts the terminal's current line over: what follows replaces it in place (a carriage
  // return and an erase to the end of the line). For a writer that is a terminal only.
  StyledText& RestartLine();

  bool Empty() const;
  // The bytes a writer sends: each span's text made terminal-safe (newlines and tabs kept), a
  // styled span between its SGR sequence and a reset.
  std::string Render() const;
  // The text without styles (still escaped).
  std::string Plain() const;

 private:
  struct Span {
    std::optional<Style> style;
    std::string text;
    bool restart_line = false;
  };
  std::vector<Span> spans_;
};

}  // namespace vrelcli
