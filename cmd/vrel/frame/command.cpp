/*
 * Builds the command tree of the program and turns a command line into a chosen command with its
 * flags set and its positional arguments collected. Flags hold pointers to variables the caller
 * owns, so Parse writes option values straight into them; a parse that fails midway leaves the
 * earlier flags set. Parse works in two passes: the first finds the command by its names, the
 * second reads flags as that command sees them, then applies its argument rule. Flag lookup goes
 * from the command's local flags to persistent flags up the parent chain, and the help text and
 * completion scripts are drawn from the same tree. Calling the chosen command's `run` is left to
 * the caller of Parse.
 */
#include "cmd/vrel/frame/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "base/cli_error.h"
#include "base/shell_quote.h"
#include "base/strings.h"

namespace vrelcli {

// ---- flags --------------------------------------------------------------------------------------

base::Result<void> Flag::Set(std::string_view value) {
  // The value goes through the pointer given when the flag was registered, so that variable must
  // outlive the flag. A text that does not parse returns before the write, and the variable keeps
  // what it had.
  switch (kind) {
    case Kind::kBool: {
      if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
          value == "True") {
        *bool_value = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" ||
                 value == "FALSE" || value == "False") {
        *bool_value = false;
      } else {
        return base::Fail(
            fmt::format("invalid argument \"{}\" for \"--{}\" flag: parse error", value, name));
      }
      break;
    }
    case Kind::kString:
      *string_value = std::string(value);
      break;
    case Kind::kInt: {
      // from_chars skips no spaces and takes no leading "+", so " 5" and "+5" are refused while
      // "-5" is accepted.
      int v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // Both tests are needed: ec catches empty, non-numeric and out-of-range text, and the end
      // pointer catches trailing characters. "12x" parses as 12 with p left at "x", so it is
      // refused.
      if (ec != std::errc() || p != value.data() + value.size()) {
        return base::Fail(
            fmt::format("invalid argument \"{}\" for \"--{}\" flag: parse error", value, name));
      }
      *int_value = v;
      break;
    }
    case Kind::kStringList:
      // Each use of the flag appends, so repeated flags keep their typed order, and values already
      // in the list when the flag was registered stay in front of them.
      list_value->emplace_back(value);
      break;
  }
  // Reached only when the value was accepted. It is set even if the value equals the default,
  // which lets a command tell "given" from "left alone" through Changed.
  changed = true;
  return {};
}

// The set owns its flags through unique_ptr, so the returned reference, and pointers from Find,
// stay valid when flags_ grows.
Flag& FlagSet::add(std::unique_ptr<Flag> f) {
  flags_.push_back(std::move(f));
  return *flags_.back();
}

// Registers a switch. As in String and Int, the default shown in help is read from the variable at
// this moment, so the variable must hold its default before the flag is registered. A default of
// false adds no text.
Flag& FlagSet::Bool(std::string name, bool* value, std::string usage, char shorthand) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->shorthand = shorthand;
  f->kind = Flag::Kind::kBool;
  f->bool_value = value;
  if (*value) f->default_text = "true";
  return add(std::move(f));
}

// The default is shown in quotes, as in (default "x"); an empty one is not shown.
Flag& FlagSet::String(std::string name, std::string* value, std::string usage, char shorthand) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->shorthand = shorthand;
  f->kind = Flag::Kind::kString;
  f->string_value = value;
  if (!value->empty()) f->default_text = fmt::format("\"{}\"", *value);
  return add(std::move(f));
}

// A default of 0 is left out of the help text, so a flag where 0 has a meaning should explain it
// in its usage text.
Flag& FlagSet::Int(std::string name, int* value, std::string usage, char shorthand) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->shorthand = shorthand;
  f->kind = Flag::Kind::kInt;
  f->int_value = value;
  if (*value != 0) f->default_text = std::to_string(*value);
  return add(std::move(f));
}

// Unlike the other kinds, this one records no default text, even when the list starts with values.
Flag& FlagSet::StringList(std::string name, std::vector<std::string>* value, std::string usage,
                          char shorthand) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->shorthand = shorthand;
  f->kind = Flag::Kind::kStringList;
  f->list_value = value;
  return add(std::move(f));
}

Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

// A flag without a shorthand stores 0 there, the value flagUsages tests for, so callers look up
// real characters.
Flag* FlagSet::FindShort(char c) {
  for (auto& f : flags_) {
    if (f->shorthand == c) return f.get();
  }
  return nullptr;
}

// Suggestions are drawn from the names of available children, so a hidden command or an alias is
// not offered. The suggestion is left out when ClosestName returns an empty string.
std::string UnknownCommandText(const Command& cmd, std::string_view typed) {
  std::string text = fmt::format("unknown command \"{}\" for \"{}\"", typed, cmd.CommandPath());
  std::vector<std::string> names;
  for (const auto& child : cmd.Children()) {
    if (child->IsAvailable()) names.push_back(child->Name());
  }
  std::string near = base::ClosestName(typed, names);
  if (!near.empty()) text += fmt::format("\n\nDid you mean this?\n\t{}", near);
  return text;
}

// ---- argument rules -----------------------------------------------------------------------------

ArgsRule NoArgs() {
  // The first argument is reported as an unknown command, with a suggestion if one is near. A
  // command that sets no rule at all gets the different message built by unexpectedArgumentsError.
  return [](const Command& cmd, std::span<const std::string> args) -> base::Result<void> {
    if (!args.empty()) return base::Fail(UnknownCommandText(cmd, args[0]));
    return {};
  };
}

// Accepts any arguments. It differs from leaving `args` unset, since Parse refuses positional
// arguments when no rule is set.
ArgsRule ArbitraryArgs() {
  return [](const Command&, std::span<const std::string>) -> base::Result<void> { return {}; };
}

// The count covers positional arguments, those after "--" included; flags and their values have
// been taken out by then.
ArgsRule ExactArgs(int n) {
  return [n](const Command&, std::span<const std::string> args) -> base::Result<void> {
    if (static_cast<int>(args.size()) != n) {
      return base::Fail(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    }
    return {};
  };
}

ArgsRule MaximumNArgs(int n) {
  return [n](const Command&, std::span<const std::string> args) -> base::Result<void> {
    if (static_cast<int>(args.size()) > n) {
      return base::Fail(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
    }
    return {};
  };
}

ArgsRule MinimumNArgs(int n) {
  return [n](const Command&, std::span<const std::string> args) -> base::Result<void> {
    if (static_cast<int>(args.size()) < n) {
      return base::Fail(
          fmt::format("requires at least {} arg(s), only received {}", n, args.size()));
    }
    return {};
  };
}

// Both ends are inclusive: RangeArgs(1, 2) accepts one or two arguments and refuses none or three.
ArgsRule RangeArgs(int min, int max) {
  return [min, max](const Command&, std::span<const std::string> args) -> base::Result<void> {
    int got = static_cast<int>(args.size());
    if (got < min || got > max) {
      return base::Fail(
          fmt::format("accepts between {} and {} arg(s), received {}", min, max, got));
    }
    return {};
  };
}

// ---- commands -----------------------------------------------------------------------------------

Command::Command(std::string use_text, std::string short_text)
    : use(std::move(use_text)), short_help(std::move(short_text)) {}

// Takes ownership of the child and links it to this command. The parent link is what CommandPath
// and the persistent flag lookup climb, so a child put in the tree any other way would not see its
// ancestors' flags.
Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::AddCommand(std::string use_text, std::string short_text) {
  return Add(std::make_unique<Command>(std::move(use_text), std::move(short_text)));
}

// Lets several callers extend one command whatever order they run in. The match is on the first
// word of `use_text`, not on aliases. An existing command keeps its own usage line, and takes the
// short help only if it had none.
Command& Command::GetOrAddCommand(std::string use_text, std::string short_text) {
  std::string name = use_text.substr(0, use_text.find(' '));
  for (const auto& c : children_) {
    if (c->Name() == name) {
      if (c->short_help.empty()) c->short_help = std::move(short_text);
      return *c;
    }
  }
  return AddCommand(std::move(use_text), std::move(short_text));
}

// Groups are shown in help in the order they are added, and a command joins one by setting its
// group_id to this id.
void Command::AddGroup(std::string id, std::string title) {
  groups_.push_back(HelpGroup{std::move(id), std::move(title)});
}

// The name is the first word of the usage text: "help [command]" gives "help".
std::string Command::Name() const {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

// Names are tried across all children before any alias, so an alias equal to a sibling's name
// cannot hide that sibling.
Command* Command::Child(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  for (const auto& c : children_) {
    for (const auto& a : c->aliases) {
      if (a == name) return c.get();
    }
  }
  return nullptr;
}

// Joins the names from the root down, as in "vrel help". The completion scripts use this text as
// the key of their word tables.
std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return c;
}

// The nearest definition wins: this command's local flags, then its own persistent flags, then
// those of each ancestor. Local flags of an ancestor are not seen from here.
Flag* Command::LookupFlag(std::string_view name) {
  if (Flag* f = local_flags_.Find(name)) return f;
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.Find(name)) return f;
  }
  return nullptr;
}

Flag* Command::LookupShort(char ch) {
  if (Flag* f = local_flags_.FindShort(ch)) return f;
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.FindShort(ch)) return f;
  }
  return nullptr;
}

// An unknown name gives false, the same as a flag that was not given.
bool Command::Changed(std::string_view name) {
  Flag* f = LookupFlag(name);
  return f != nullptr && f->changed;
}

std::vector<Flag*> Command::inheritedFlags() {
  // Persistent flags of the ancestors that no nearer flag of the same name hides.
  std::vector<Flag*> out;
  // Repeats the order of LookupFlag so that help shows the flag parsing would pick. The walk stops
  // before `owner`, because finding the flag in its own set must not count as hiding it.
  auto hidden_by_nearer = [&](const std::string& name, Command* owner) {
    if (local_flags_.Find(name) != nullptr) return true;
    for (Command* c = this; c != owner; c = c->parent_) {
      if (c->persistent_flags_.Find(name) != nullptr) return true;
    }
    return false;
  };
  for (Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& f : c->persistent_flags_.All()) {
      if (!hidden_by_nearer(f->name, c)) out.push_back(f.get());
    }
  }
  return out;
}

// The parent's path is put before the whole usage text, so "help [command]" under "vrel" becomes
// "vrel help [command] [flags]". The suffix is skipped if the usage text already has it.
std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? use : parent_->CommandPath() + " " + use;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

namespace {

struct Row {
  std::string left;
  std::string right;
};

// Lays out the flags as two columns. The left width is known only after all rows are collected, so
// rows are built first and printed in a second loop. Hidden flags are dropped before they can
// widen the column, and `extra` rows come last. The result is empty when there is nothing to show,
// which HelpText uses to leave out a heading.
std::string flagUsages(const std::vector<Flag*>& flags, std::vector<Row> extra = {}) {
  std::vector<Row> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    // The six spaces in the second form are as wide as "  -x, " in the first, so the long names
    // line up with or without a shorthand.
    std::string left = f->shorthand != 0 ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                         : fmt::format("      --{}", f->name);
    switch (f->kind) {
      case Flag::Kind::kString:
        left += " string";
        break;
      case Flag::Kind::kInt:
        left += " int";
        break;
      case Flag::Kind::kStringList:
        left += " stringArray";
        break;
      case Flag::Kind::kBool:
        break;
    }
    std::string right = f->usage;
    if (!f->default_text.empty()) right += fmt::format(" (default {})", f->default_text);
    width = std::max(width, left.size());
    rows.push_back({std::move(left), std::move(right)});
  }
  for (auto& r : extra) {
    width = std::max(width, r.left.size());
    rows.push_back(std::move(r));
  }
  std::string out;
  for (const auto& r : rows) {
    out += fmt::format("{:<{}}   {}\n", r.left, width, r.right);
  }
  return out;
}

}  // namespace

// Puts the page together from the tree as it stands now, so commands and flags added later appear
// the next time it is called.
std::string Command::HelpText() {
  std::string out;
  std::string top = long_help.empty() ? short_help : long_help;
  if (!top.empty()) out += std::string(base::TrimSpace(top)) + "\n\n";

  out += "Usage:\n";
  // A command that only holds subcommands has no `run`, so it gets just the "[command]" usage
  // line.
  if (run) out += "  " + UseLine() + "\n";
  if (HasSubcommands()) out += "  " + CommandPath() + " [command]\n";
  if (!aliases.empty()) {
    out += "\nAliases:\n  " + Name();
    for (const auto& a : aliases) out += ", " + a;
    out += "\n";
  }
  if (!example.empty()) out += "\nExamples:\n" + example + "\n";

  if (HasSubcommands()) {
    // The name column is at least 11 wide and grows with the longest available name, so the
    // sections for different groups share one alignment.
    size_t pad = 11;
    for (const auto& c : children_) {
      if (c->IsAvailable()) pad = std::max(pad, c->Name().size());
    }
    auto list = [&](const std::string& group) {
      std::vector<Command*> cmds;
      for (const auto& c : children_) {
        // The group id must match exactly. Once groups exist, a command whose group_id is neither
        // empty nor the id of an added group is listed in no section.
        if (c->IsAvailable() && c->group_id == group) cmds.push_back(c.get());
      }
      std::sort(cmds.begin(), cmds.end(),
                [](Command* a, Command* b) { return a->Name() < b->Name(); });
      std::string s;
      for (Command* c : cmds) s += fmt::format("  {:<{}} {}\n", c->Name(), pad, c->short_help);
      return s;
    };
    if (groups_.empty()) {
      out += "\nAvailable Commands:\n" + list("");
    } else {
      for (const auto& g : groups_) {
        std::string body = list(g.id);
        if (!body.empty()) out += "\n" + g.title + "\n" + body;
      }
      std::string rest = list("");
      if (!rest.empty()) out += "\nAdditional Commands:\n" + rest;
    }
  }

  // The command's own persistent flags belong here, since inheritedFlags starts at the parent and
  // would not list them.
  std::vector<Flag*> local;
  for (const auto& f : local_flags_.All()) local.push_back(f.get());
  for (const auto& f : persistent_flags_.All()) local.push_back(f.get());
  std::string local_text =
      flagUsages(local, {Row{"  -h, --help", fmt::format("help for {}", Name())}});
  out += "\nFlags:\n" + local_text;
  // Empty for the root, or when the ancestors' flags are all hidden or overridden; the heading
  // then goes too.
  std::string inherited = flagUsages(inheritedFlags());
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + inherited;

  if (HasSubcommands()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n",
                       CommandPath());
  }
  return out;
}

// ---- parsing ------------------------------------------------------------------------------------

namespace {

// A lone "-" is one character long and so counts as a positional word. "--" does pass this test,
// which is why callers check for it first.
bool isFlagToken(const std::string& t) { return t.size() > 1 && t[0] == '-'; }

// Whether a flag token (as typed) consumes the following word as its value, judged by the
// flags visible at `cmd`. Unknown flags are taken to stand alone.
bool consumesNext(Command* cmd, const std::string& tok) {
  if (tok.rfind("--", 0) == 0) {
    // "--name=value" carries its value in the same token, so the next word is free to be a command
    // name.
    if (tok.find('=') != std::string::npos) return false;
    Flag* f = cmd->LookupFlag(tok.substr(2));
    return f != nullptr && f->TakesValue();
  }
  // "-n" may take the next word, while "-n5" and "-n=5" already hold their value.
  if (tok.size() == 2) {
    Flag* f = cmd->LookupShort(tok[1]);
    return f != nullptr && f->TakesValue();
  }
  return false;
}

}  // namespace

// Finds the first word that is neither a flag nor the value of a flag known to the root, without
// following subcommands. With `--team` known there as taking a value, "--team x mail" gives
// "mail". The result is empty if "--" or the end of the line comes first.
std::string TopLevelWord(Command& root, std::span<const std::string> argv) {
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& tok = argv[i];
    if (tok == "--") return {};
    if (isFlagToken(tok)) {
      if (consumesNext(&root, tok)) ++i;
      continue;
    }
    return tok;
  }
  return {};
}

namespace {

// Pass 1 of Parse: follows subcommand names, skipping flags and their values; returns the command
// found and leaves in `rest` every other token, in order.
Command* followSubcommands(Command& root, std::span<const std::string> argv,
                           std::vector<std::string>* rest) {
  Command* cmd = &root;
  bool seen_positional = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& tok = argv[i];
    if (tok == "--") {
      // The "--" itself is kept, because the second pass needs it to know where flag reading ends.
      rest->insert(rest->end(), argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
      break;
    }
    if (isFlagToken(tok)) {
      rest->push_back(tok);
      // The value moves along with its flag, so a value that happens to equal a subcommand's name
      // does not select that subcommand. The flag is judged by the command reached so far, not by
      // the one found in the end.
      if (consumesNext(cmd, tok) && i + 1 < argv.size()) rest->push_back(argv[++i]);
      continue;
    }
    if (!seen_positional) {
      if (Command* child = cmd->Child(tok)) {
        cmd = child;
        continue;
      }
    }
    // After the first word that names no child, later words are plain arguments even if they match
    // a child. In "help completion", `help` has no child of that name, so "completion" stays an
    // argument.
    seen_positional = true;
    rest->push_back(tok);
  }
  return cmd;
}

// The value-taking flag the last flag token set, with the value it took: the words that follow
// it unquoted are most likely the rest of that value.
struct ValuedFlag {
  const Flag* flag = nullptr;
  std::string value;
};

// The refusal of positional arguments a command does not take. `after` is what each argument
// followed: the value-taking flag before it, when only positional words stand between them.
base::Error unexpectedArgumentsError(const Command& cmd, std::span<const std::string> args,
                                     std::span<const ValuedFlag> after) {
  // The words that followed one flag's value, from the first unexpected one on.
  const ValuedFlag& origin = after.front();
  // Counts the leading arguments that followed the same flag as the first one. For "--team a b c"
  // the arguments are "b" and "c", both after `--team`, so run is 2. Comparing the flag pointer is
  // enough, as one flag has one object in the tree.
  size_t run = 1;
  while (run < args.size() && after[run].flag == origin.flag) ++run;
  std::string named;
  for (size_t k = 0; k < args.size(); ++k) {
    named += fmt::format("{}{}", k == 0 ? "" : " ", base::Quote(args[k]));
  }
  std::string head = fmt::format("unexpected argument{} {}", args.size() == 1 ? "" : "s", named);
  if (origin.flag == nullptr) {
    return base::UsageErrorf(
        "{}: {} takes no positional arguments; quote a flag's value that has spaces, like "
        "--flag 'two words'",
        head, cmd.CommandPath());
  }
  // A list flag may have been meant to take several values, so the advice repeats the flag for
  // each word instead of joining them into one value.
  if (origin.flag->kind == Flag::Kind::kStringList) {
    std::string like = "--" + origin.flag->name + " " + base::ShellQuote(origin.value);
    for (size_t k = 0; k < run; ++k) {
      like += " --" + origin.flag->name + " " + base::ShellQuote(args[k]);
    }
    return base::UsageErrorf(
        "{}: give --{} once for each value, like {}, and quote a value that has spaces", head,
        origin.flag->name, like);
  }
  // Rebuilds the value as it was probably meant: value "a" with arguments "b" and "c" becomes "a b
  // c", shown quoted after the flag name.
  std::string whole = origin.value;
  for (size_t k = 0; k < run; ++k) whole += " " + args[k];
  return base::UsageErrorf("{}: quote a value that has spaces, like --{} {}", head,
                           origin.flag->name, base::ShellQuote(whole));
}

// The long flag rest[*i] ("--name", "--name=value", "--name value"); moves *i past a value
// taken from the next token.
base::Result<void> setLongFlag(Command* cmd, const std::vector<std::string>& rest, size_t* i,
                               ParseResult* result, ValuedFlag* valued) {
  std::string body = rest[*i].substr(2);
  std::optional<std::string> value;
  // Only the first "=" splits, so "--name=a=b" gives the value "a=b". "--name=" gives an empty
  // value, which the optional keeps apart from no value at all.
  if (auto eq = body.find('='); eq != std::string::npos) {
    value = body.substr(eq + 1);
    body = body.substr(0, eq);
  }
  Flag* f = cmd->LookupFlag(body);
  if (f == nullptr) {
    // The built-in help switch is tried only after the lookup fails, so a command may define its
    // own `--help` flag.
    if (body == "help") {
      result->help = true;
      return {};
    }
    return base::Fail(fmt::format("unknown flag: --{}", body));
  }
  if (!f->TakesValue()) {
    // A switch never takes the next word: "--json false" turns it on and leaves "false" as an
    // argument, while "--json=false" turns it off.
    TRY(f->Set(value.value_or("true")));
    return {};
  }
  if (!value) {
    // The next token is taken whatever it looks like, so a value may start with a dash, as in
    // "--name -5".
    if (*i + 1 >= rest.size()) return base::Fail(fmt::format("flag needs an argument: --{}", body));
    value = rest[++*i];
  }
  TRY(f->Set(*value));
  *valued = {f, *value};
  return {};
}

// One or more shorthand flags in rest[*i]: "-v", "-abc", "-nVALUE", "-n VALUE", "-n=VALUE";
// moves *i past a value taken from the next token.
base::Result<void> setShorthandFlags(Command* cmd, const std::vector<std::string>& rest, size_t* i,
                                     ParseResult* result, ValuedFlag* valued) {
  const std::string& tok = rest[*i];
  // Reads the letters from left to right until one takes a value. In "-vn5", with `v` a switch and
  // `n` taking a value, `v` is turned on and `n` gets "5".
  for (size_t j = 1; j < tok.size(); ++j) {
    char c = tok[j];
    Flag* f = cmd->LookupShort(c);
    if (f == nullptr) {
      if (c == 'h') {
        result->help = true;
        continue;
      }
      return base::Fail(fmt::format("unknown shorthand flag: '{}' in {}", c, tok));
    }
    if (!f->TakesValue()) {
      // In "-v=false" the text after "=" belongs to the switch, so the rest of the token must not
      // be read as more letters.
      if (j + 1 < tok.size() && tok[j + 1] == '=') {
        TRY(f->Set(tok.substr(j + 2)));
        break;
      }
      TRY(f->Set("true"));
      continue;
    }
    std::string value;
    if (j + 1 < tok.size()) {
      // Drops one "=" if present: for "-n=5" the value starts at index 3, for "-n5" at index 2,
      // and both give "5".
      value = tok.substr(tok[j + 1] == '=' ? j + 2 : j + 1);
    } else if (*i + 1 < rest.size()) {
      value = rest[++*i];
    } else {
      return base::Fail(fmt::format("flag needs an argument: '{}' in -{}", c, c));
    }
    TRY(f->Set(value));
    *valued = {f, value};
    break;
  }
  return {};
}

}  // namespace

base::Result<ParseResult> Parse(Command& root, std::span<const std::string> argv) {
  std::vector<std::string> rest;
  // The command has to be known before any flag is set, because a flag typed before or between the
  // command names may be defined on the command itself.
  Command* cmd = followSubcommands(root, argv, &rest);

  // Pass 2: the flags of the command found, then the positional arguments.
  ParseResult result;
  result.command = cmd;
  ValuedFlag valued;
  std::vector<ValuedFlag> after;  // for each positional argument, the flag value it followed
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& tok = rest[i];
    if (tok == "--") {
      // Records how many arguments came before "--". The words after it are taken as arguments
      // even when they start with a dash.
      result.args_len_at_dash = static_cast<int>(result.args.size());
      result.args.insert(result.args.end(), rest.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         rest.end());
      // Words after "--" get an empty entry, so they are not blamed on an earlier flag, and
      // `after` keeps the length of `args`.
      after.resize(result.args.size());
      break;
    }
    if (!isFlagToken(tok)) {
      result.args.push_back(tok);
      after.push_back(valued);
      continue;
    }
    // Any new flag ends the link to the previous value. In "--team a --json b", "b" is reported as
    // a stray argument and not as the rest of the value "a".
    valued = {};
    if (tok.rfind("--", 0) == 0) {
      TRY(setLongFlag(cmd, rest, &i, &result, &valued));
    } else {
      TRY(setShorthandFlags(cmd, rest, &i, &result, &valued));
    }
  }
  // Help is returned before the argument checks, so it works on a command whose required arguments
  // are missing. A bad flag anywhere before "--" has already failed above.
  if (result.help) return result;

  // For a command that only groups others, a leftover word is most likely a mistyped subcommand,
  // so this check comes before any argument rule.
  if (!cmd->run && cmd->HasSubcommands() && !result.args.empty()) {
    return base::Fail(UnknownCommandText(*cmd, result.args[0]));
  }
  if (cmd->args) {
    TRY(cmd->args(*cmd, result.args));
  } else if (!result.args.empty()) {
    // A command that declares no argument rule takes none: a word it would drop is most often
    // the rest of a flag's value that the shell split, and running without it would do less
    // than was asked while reporting success.
    return base::Fail(unexpectedArgumentsError(*cmd, result.args, after));
  }
  return result;
}

// ---- built-in commands --------------------------------------------------------------------------

void AddBuiltinCommands(Command& root, std::function<void(std::string_view)> out) {
  auto& help = root.AddCommand("help [command]", "Help about any command");
  help.long_help =
      "Help provides help for any command in the application.\n"
      "Simply type " +
      root.Name() + " help [path to command] for full details.";
  help.group_id = root.help_command_group_id;
  help.args = ArbitraryArgs();  // a path of command names, each looked up in turn
  help.run = [&root, out](Invocation& inv) -> base::Result<void> {
    // Walks down one name or alias at a time. An unknown topic prints a notice and the root's
    // help, and still counts as success.
    Command* target = &root;
    for (const auto& a : inv.args) {
      Command* next = target->Child(a);
      if (next == nullptr) {
        out(fmt::format("Unknown help topic \"{}\"\n", a));
        out(root.HelpText());
        return {};
      }
      target = next;
    }
    out(target->HelpText());
    return {};
  };

  auto& completion = root.AddCommand("completion [bash|zsh|fish]",
                                     "Generate the autocompletion script for the specified shell");
  completion.long_help =
      "Generate the autocompletion script for vrel for the specified shell.\n"
      "For bash: source <(vrel completion bash)\n"
      "For zsh:  vrel completion zsh > \"${fpath[1]}/_vrel\"\n"
      "For fish: vrel completion fish | source";
  completion.group_id = root.help_command_group_id;
  completion.args = ExactArgs(1);
  completion.run = [&root, out](Invocation& inv) -> base::Result<void> {
    // ExactArgs(1) guarantees that this element exists when the arguments come through Parse.
    const std::string& shell = inv.args[0];
    if (shell == "bash") {
      out(BashCompletion(root));
    } else if (shell == "zsh") {
      out(ZshCompletion(root));
    } else if (shell == "fish") {
      out(FishCompletion(root));
    } else {
      return base::Fail(fmt::format("unsupported shell \"{}\" (want bash, zsh or fish)", shell));
    }
    return {};
  };
}

// ---- completion scripts -------------------------------------------------------------------------

namespace {

// Every visible command path with the words that may follow it: subcommand names, aliases and
// long flags. Words are shell-safe by construction (names and flag names of our own tree).
std::vector<std::pair<std::string, std::vector<std::string>>> completionTable(Command& root) {
  // Visits the tree depth first and adds each command's row before those of its children. An
  // unavailable command is left out with everything below it.
  std::vector<std::pair<std::string, std::vector<std::string>>> rows;
  std::function<void(Command&)> walk = [&](Command& c) {
    std::vector<std::string> words;
    std::vector<Command*> kids;
    for (const auto& k : c.Children()) {
      if (k->IsAvailable()) kids.push_back(k.get());
    }
    std::sort(kids.begin(), kids.end(),
              [](Command* a, Command* b) { return a->Name() < b->Name(); });
    for (Command* k : kids) {
      words.push_back(k->Name());
      for (const auto& a : k->aliases) words.push_back(a);
    }
    std::vector<std::string> flags;
    for (const auto& f : c.Flags().All()) {
      if (!f->hidden) flags.push_back("--" + f->name);
    }
    // Starts at the command itself, so its own persistent flags are offered along with those of
    // its ancestors.
    for (Command* p = &c; p != nullptr; p = p->Parent()) {
      for (const auto& f : p->PersistentFlags().All()) {
        if (!f->hidden) flags.push_back("--" + f->name);
      }
    }
    flags.push_back("--help");
    // Sorting first is what lets std::unique drop repeats, such as a flag name defined on both a
    // command and an ancestor.
    std::sort(flags.begin(), flags.end());
    flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
    words.insert(words.end(), flags.begin(), flags.end());
    rows.emplace_back(c.CommandPath(), std::move(words));
    for (Command* k : kids) walk(*k);
  };
  walk(root);
  return rows;
}

std::string joinWords(const std::vector<std::string>& w, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i > 0) out += sep;
    out += w[i];
  }
  return out;
}

}  // namespace

// Writes a word table as a shell function with one case per command path, then the function that
// does the completing. That function walks the words before the cursor and extends cmdpath when a
// word is in the current path's list. The spaces around both sides of the match keep part of a
// word from matching. Doubled braces are fmt's escape for a single brace in the script.
std::string BashCompletion(Command& root) {
  std::string name = root.Name();
  std::string out =
      fmt::format("# bash completion for {}\n_{}_words() {{\n  case \"$1\" in\n", name, name);
  for (const auto& [path, words] : completionTable(root)) {
    out += fmt::format("    \"{}\") echo \"{}\" ;;\n", path, joinWords(words, " "));
  }
  out += "  esac\n}\n";
  out += fmt::format(
      "_{0}() {{\n"
      "  local cur cmdpath word i\n"
      "  cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
      "  cmdpath=\"{0}\"\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    word=\"${{COMP_WORDS[i]}}\"\n"
      "    case \"$word\" in -*) continue ;; esac\n"
      "    if [[ \" $(_{0}_words \"$cmdpath\") \" == *\" $word \"* ]]; then\n"
      "      cmdpath=\"$cmdpath $word\"\n"
      "    fi\n"
      "  done\n"
      "  COMPREPLY=($(compgen -W \"$(_{0}_words \"$cmdpath\")\" -- \"$cur\"))\n"
      "}}\n"
      "complete -F _{0} {0}\n",
      name);
  return out;
}

// Uses the same table and walk as the bash script. The "#compdef" line has to come first, since
// zsh reads it there when it loads the file from fpath. "${=...}" splits the list into words, and
// the (Ie) subscript gives the index of an exact match or 0, so an unknown word leaves cmdpath as
// it was.
std::string ZshCompletion(Command& root) {
  std::string name = root.Name();
  std::string out = fmt::format(
      "#compdef {0}\n# zsh completion for {0}\n_{0}_words() {{\n  case \"$1\" in\n", name);
  for (const auto& [path, words] : completionTable(root)) {
    out += fmt::format("    \"{}\") echo \"{}\" ;;\n", path, joinWords(words, " "));
  }
  out += "  esac\n}\n";
  out += fmt::format(
      "_{0}() {{\n"
      "  local cmdpath=\"{0}\" w\n"
      "  local -a cands\n"
      "  for w in ${{words[2,CURRENT-1]}}; do\n"
      "    [[ $w == -* ]] && continue\n"
      "    cands=(${{=$(_{0}_words \"$cmdpath\")}})\n"
      "    (( ${{cands[(Ie)$w]}} )) && cmdpath=\"$cmdpath $w\"\n"
      "  done\n"
      "  cands=(${{=$(_{0}_words \"$cmdpath\")}})\n"
      "  compadd -- $cands\n"
      "}}\n"
      "compdef _{0} {0}\n",
      name);
  return out;
}

// The words are printed one per line because fish splits command output on newlines, which gives
// `contains` separate words to compare. The token list stops at the cursor, and its first element,
// the program name, is skipped. The -f switch keeps file names out of the suggestions.
std::string FishCompletion(Command& root) {
  std::string name = root.Name();
  std::string out =
      fmt::format("# fish completion for {0}\nfunction __{0}_words\n  switch \"$argv[1]\"\n", name);
  for (const auto& [path, words] : completionTable(root)) {
    out += fmt::format("    case '{}'\n      printf '%s\\n' {}\n", path, joinWords(words, " "));
  }
  out += "  end\nend\n";
  out += fmt::format(
      "function __{0}_complete\n"
      "  set -l tokens (commandline -opc)\n"
      "  set -l cmdpath {0}\n"
      "  for t in $tokens[2..-1]\n"
      "    if string match -q -- '-*' $t\n"
      "      continue\n"
      "    end\n"
      "    if contains -- $t (__{0}_words \"$cmdpath\")\n"
      "      set cmdpath \"$cmdpath $t\"\n"
      "    end\n"
      "  end\n"
      "  __{0}_words \"$cmdpath\"\n"
      "end\n"
      "complete -c {0} -f -a '(__{0}_complete)'\n",
      name);
  return out;
}

}  // namespace vrelcli
