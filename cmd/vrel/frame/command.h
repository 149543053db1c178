// The command tree of `vrel`: commands, their flags and positional-argument rules, the parser
// that walks a command line down the tree, help texts and shell completion scripts.
//
// The tree is our own rather than a general parser's because the program needs things such
// parsers do not give together: help groups listed in a fixed order, persistent flags that a
// subcommand's local flag of the same name replaces, only the nearest persistent pre-run hook
// running, the exact argument-count messages users and scripts see, and completion scripts
// generated from the same tree. Every command of every family is built with this one type.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vrelcli {

class Command;
struct Invocation;

// One flag. The value lives in storage the command owns (usually a local of the function that
// built the command, captured by its run function through a shared options struct).
struct Flag {
  enum class Kind { kBool, kString, kInt, kStringList };

  std::string name;    // long name, without "--"
  char shorthand = 0;  // one-letter form, or 0
  std::string usage;   // help text
  Kind kind = Kind::kBool;
  bool hidden = false;  // accepted but not listed
  bool* bool_value = nullptr;
  std::string* string_value = nullptr;
  int* int_value = nullptr;
  std::vector<std::string>* list_value = nullptr;
  std::string default_text;  // shown in help when not empty
  bool changed = false;      // given on this command line

  bool TakesValue() const { return kind != Kind::kBool; }
  base::Result<void> Set(std::string_view value);
};

// The flags of one command, in the order they were added.
class FlagSet {
 public:
  Flag& Bool(std::string name, bool* value, std::string usage, char shorthand = 0);
  Flag& String(std::string name, std::string* value, std::string usage, char shorthand = 0);
  Flag& Int(std::string name, int* value, std::string usage, char shorthand = 0);
  Flag& StringList(std::string name, std::vector<std::string>* value, std::string usage,
                   char shorthand = 0);

  Flag* Find(std::string_view name);
  Flag* FindShort(char c);
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }

 private:
  Flag& add(std::unique_ptr<Flag> f);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Positional-argument rules; a failure is the parser's own message (exit status 1).
using ArgsRule = std::function<base::Result<void>(const Command&, std::span<const std::string>)>;
ArgsRule NoArgs();
// `unknown command "<typed>" for "<command path>"`, with the nearest subcommand name of `cmd`
// suggested when one is close.
std::string UnknownCommandText(const Command& cmd, std::string_view typed);
ArgsRule ArbitraryArgs();
ArgsRule ExactArgs(int n);
ArgsRule MaximumNArgs(int n);
ArgsRule MinimumNArgs(int n);
ArgsRule RangeArgs(int min, int max);

// What a run function gets: the command, its positional arguments, and a way back to the tree.
struct Invocation {
  Command* command = nullptr;
  std::vector<std::string> args;
  // How many of `args` stood before a "--" on the command line; -1 without one.
  int args_len_at_dash = -1;
};

using RunFunc = std::function<base::Result<void>(Invocation&)>;

struct HelpGroup {
  std::string id;
  std::string title;
};

class Command {
 public:
  explicit Command(std::string use, std::string short_help = "");

  // ---- description ----
  std::string use;  // "name" followed by an argument synopsis: "check [check-id]"
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;  // shown at the top of the command's help; short_help when empty
  std::string example;
  std::string group_id;  // the parent's help group this command is listed in
  bool hidden = false;   // runs, but is not listed in help or completions

  // ---- behaviour ----
  ArgsRule args;  // unset: any arguments (a body-less group refuses unknown subcommands)
  RunFunc run;    // unset: the command prints its help and succeeds
  // The persistent pre-run hook: runs before this command and its subcommands unless a nearer
  // one is set. `has_pre_run` with an empty function is a hook that does nothing and shadows
  // the hooks above.
  RunFunc persistent_pre_run;
  bool has_pre_run = false;

  FlagSet& Flags() { return local_flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }

  // Adds a subcommand and returns it.
  Command& Add(std::unique_ptr<Command> child);
  Command& AddCommand(std::string use, std::string short_help);
  // The subcommand named by the first word of `use`, added when missing: families that share
  // a parent (`workspace`, `id`, ...) reach it through this, whichever registers first.
  Command& GetOrAddCommand(std::string use, std::string short_help);

  // Help groups of this command's subcommands, listed in the order they were added.
  void AddGroup(std::string id, std::string title);
  // The group of the built-in help and completion commands (root only).
  std::string help_command_group_id;

  // State that lives as long as the tree (flag values of a family's commands): one object of
  // type T, owned by this command.
  template <class T>
  T* Make() {
    auto p = std::make_shared<T>();
    owned_.push_back(p);
    return p.get();
  }

  // ---- tree access ----
  std::string Name() const;
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  Command* Child(std::string_view name_or_alias) const;
  const std::vector<HelpGroup>& Groups() const { return groups_; }
  // "vrel mail send": the names from the root down.
  std::string CommandPath() const;
  Command* Root();
  bool HasSubcommands() const { return !children_.empty(); }
  bool IsAvailable() const { return !hidden; }

  // A flag visible to this command by its long name: local, then the persistent flags of this
  // command and its ancestors, nearest first (so a local flag replaces an inherited one).
  Flag* LookupFlag(std::string_view name);
  Flag* LookupShort(char c);
  // Whether the flag was given on this command line.
  bool Changed(std::string_view name);

  // The command's full help text.
  std::string HelpText();
  // One line of usage, "vrel mail send <to> [flags]".
  std::string UseLine() const;

 private:
  std::vector<Flag*> inheritedFlags();

  FlagSet local_flags_;
  FlagSet persistent_flags_;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<HelpGroup> groups_;
  Command* parent_ = nullptr;
  std::vector<std::shared_ptr<void>> owned_;
};

// The result of walking a command line: the command to run and its positional arguments, or
// a request for help.
struct ParseResult {
  Command* command = nullptr;
  std::vector<std::string> args;
  bool help = false;          // -h/--help was given: print the command's help instead of running it
  int args_len_at_dash = -1;  // positional arguments before "--", or -1 without one
};

// Finds the command named by `argv` (without the program name) and parses every flag against
// that command's flags (its own and the persistent flags it inherits). Positional-argument
// counts are checked here too. Errors are the parser's, unprinted.
base::Result<ParseResult> Parse(Command& root, std::span<const std::string> argv);

// The word Parse would take as the top-level command's name: the first argument that is neither
// a flag of `root` nor such a flag's value, before any "--". Empty when there is none.
std::string TopLevelWord(Command& root, std::span<const std::string> argv);

// Adds the built-in `help [command]` and `completion [bash|zsh|fish]` commands to the root.
// `out` receives what they print.
void AddBuiltinCommands(Command& root, std::function<void(std::string_view)> out);

// Shell completion scripts for the whole tree: bash, zsh and fish. They complete command names
// (not hidden ones), aliases and long flags of the command typed so far.
std::string BashCompletion(Command& root);
std::string ZshCompletion(Command& root);
std::string FishCompletion(Command& root);

}  // namespace vrelcli
