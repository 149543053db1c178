// Command lines printed for the user to copy and run. Every word that comes from a flag, a file
// or a service reply goes through ShellQuote, so a team name such as "$(id)" is printed as a
// literal word and never runs anything when pasted.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace base {

// The value in single quotes when it holds a character a shell would read specially (blanks,
// quotes, "\\", "$", "`", "(", ")", "[", "]", "{", "}", "*", "?", "<", ">", "|", "&", ";", "!",
// "#", "~" or a control character) or starts with "=" (zsh expands "=cmd" to the command's path),
// with each "'" inside written as '"'"'; "''" when empty; otherwise unchanged.
std::string ShellQuote(std::string_view value);
// Each argument quoted, joined by single blanks.
std::string FormatShellCommand(std::span<const std::string> args);

}  // namespace base
