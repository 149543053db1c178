// The one table of hostile strings: what a peer, a service or a cloned repository may hand over
// where a name or a line of text is expected. Tests run it through the program's text writers and
// through every identifier type. Header-only.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HostileString {
  std::string what;
  std::string text;
};

inline std::vector<HostileString> HostileStrings() {
  return {
      {"CSI clear screen", "a\x1b[2Jb"},
      {"CSI cursor up", "a\x1b[1Ab"},
      {"OSC window title with BEL", "a\x1b]0;pwned\x07"},
      {"OSC 52 clipboard write", "a\x1b]52;c;ZXZpbA==\x1b\\"},
      {"alternate screen", "a\x1b[?1049h"},
      {"C1 CSI as a character",
       "a\xc2\x9b"
       "2J"},
      {"lone 8-bit CSI byte",
       "a\x9b"
       "2J"},
      {"BEL", "a\x07"},
      {"carriage return", "ok\rFAKE"},
      {"newline", "a\nb"},
      {"tab", "a\tb"},
      {"NUL", std::string("a\0b", 3)},
      {"DEL", "a\x7f"},
      {"right-to-left override",
       "a\xe2\x80\xae"
       "b"},
      {"left-to-right isolate",
       "a\xe2\x81\xa6"
       "b"},
      {"line separator",
       "a\xe2\x80\xa8"
       "b"},
      {"paragraph separator",
       "a\xe2\x80\xa9"
       "b"},
      {"command substitution", "$(id)"},
      {"backquotes", "`id`"},
      {"climbing path", "../x"},
      {"backslash path", "..\\x"},
      {"blank", "   "},
      {"5,000 characters", std::string(5000, 'a')},
  };
}

}  // namespace testsupport
