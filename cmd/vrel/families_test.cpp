// The table of command families against the tree it builds and the files that hold the commands.
#include "cmd/vrel/families.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/vrel/frame/app.h"

namespace vrelcli {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct SourceRow {
  std::string name;
  std::string area;
  std::string entry;
};

// The rows of the table as families.cpp spells them: {"name", "area", Entry, properties}.
std::vector<SourceRow> sourceRows() {
  std::string text = readFile(std::filesystem::path(VREL_CLI_SOURCE_DIR) / "families.cpp");
  std::vector<SourceRow> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t open = line.find("{\"");
    if (open == std::string::npos) continue;
    std::vector<std::string> cells;
    std::string cell;
    for (char c : line.substr(open + 1)) {
      if (c == ',' || c == '}') {
        cells.push_back(cell);
        cell.clear();
        if (c == '}') break;
      } else if (c != '"' && c != ' ') {
        cell += c;
      }
    }
    if (cells.size() == 4) rows.push_back({cells[0], cells[1], cells[2]});
  }
  return rows;
}

// Whether a .cpp of the folder (tests aside) defines `void <entry>(`.
bool definedIn(const std::filesystem::path& folder, const std::string& entry) {
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = file.path().filename().string();
    if (!name.ends_with(".cpp") || name.ends_with("_test.cpp")) continue;
    // Appended, not `"\n" + ...`: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
    std::string text = "\n";
    text += readFile(file.path());
    if (text.find("\nvoid " + entry + "(") != std::string::npos) return true;
  }
  return false;
}

TEST(FamiliesTest, TableAndTreeAgree) {
  App app(std::make_shared<StringWriter>(), std::make_shared<StringWriter>(),
          std::make_shared<LineReader>(std::string()));
  std::unique_ptr<Command> root = BuildRoot(app, CommandFamilies());

  std::set<std::string> named;
  std::map<std::string, const CommandFamily*> first_row;
  for (const CommandFamily& f : CommandFamilies()) {
    std::string name(f.name);
    named.insert(name);
    ASSERT_NE(f.add, nullptr) << name;
    // Every command the table names is in the tree, in the file named after it.
    Command* cmd = root->Child(f.name);
    ASSERT_NE(cmd, nullptr) << name << " is in the table but not in the tree";
    EXPECT_EQ(cmd->Name(), name) << "a table row names an alias";
    // The properties of the command come from the table.
    EXPECT_EQ(cmd->PersistentFlags().Find("team") != nullptr, (f.properties & kTeamSelector) != 0)
        << name;
    // Rows sharing a command agree on its properties (their verbs may live in other areas).
    auto [it, fresh] = first_row.emplace(name, &f);
    if (!fresh) {
      EXPECT_EQ(it->second->properties, f.properties) << name;
    }
  }

  // Every top-level command but the built-in help and completion is in the table.
  for (const auto& child : root->Children()) {
    std::string name = child->Name();
    if (name == "help" || name == "completion") continue;
    EXPECT_TRUE(named.contains(name)) << name << " is in the tree but not in the table";
  }
}

// Each row's entry point is defined in the folder of the area the row names.
TEST(FamiliesTest, EntryPointsLiveInTheirAreas) {
  std::vector<SourceRow> rows = sourceRows();
  std::span<const CommandFamily> table = CommandFamilies();
  ASSERT_EQ(rows.size(), table.size()) << "families.cpp rows could not all be read";
  for (size_t i = 0; i < rows.size(); ++i) {
    const SourceRow& row = rows[i];
    EXPECT_EQ(row.name, table[i].name);
    EXPECT_EQ(row.area, table[i].area) << row.name;
    std::filesystem::path folder = std::filesystem::path(VREL_CLI_SOURCE_DIR) / row.area;
    EXPECT_TRUE(definedIn(folder, row.entry)) << row.entry << " is not defined in " << folder;
  }
}

// Every command under `cmd`, each with its help text (which lists its flags and subcommands).
void describeTree(Command& cmd, const std::string& path, std::string& out) {
  out += path + "\n" + cmd.HelpText();
  for (const auto& child : cmd.Children()) describeTree(*child, path + " " + child->Name(), out);
}

// A command line builds only its top-level command's rows: that must give the same command as
// the whole tree, and nothing else at the top but the built-ins.
TEST(FamiliesTest, OneFamilysRowsBuildTheSameCommandAsTheWholeTree) {
  App app(std::make_shared<StringWriter>(), std::make_shared<StringWriter>(),
          std::make_shared<LineReader>(std::string()));
  std::unique_ptr<Command> full = BuildRoot(app, CommandFamilies());
  std::set<std::string> names;
  for (const CommandFamily& f : CommandFamilies()) names.insert(std::string(f.name));
  for (const std::string& name : names) {
    std::vector<CommandFamily> rows = FamiliesFor(CommandFamilies(), name);
    ASSERT_FALSE(rows.empty()) << name;
    std::unique_ptr<Command> partial = BuildRoot(app, rows);
    for (const auto& child : partial->Children()) {
      std::string top = child->Name();
      if (top == "help" || top == "completion") continue;
      EXPECT_EQ(top, name) << "the rows of " << name << " add another top-level command";
    }
    ASSERT_NE(partial->Child(name), nullptr) << name;
    std::string want, got;
    describeTree(*full->Child(name), name, want);
    describeTree(*partial->Child(name), name, got);
    EXPECT_EQ(got, want) << name;
  }
  // A word that names no row, or a row's alias, builds everything.
  EXPECT_EQ(FamiliesFor(CommandFamilies(), "").size(), CommandFamilies().size());
  EXPECT_EQ(FamiliesFor(CommandFamilies(), "nonsense").size(), CommandFamilies().size());
}

TEST(FamiliesTest, TopLevelWordSkipsTheRootsFlags) {
  App app(std::make_shared<StringWriter>(), std::make_shared<StringWriter>(),
          std::make_shared<LineReader>(std::string()));
  std::unique_ptr<Command> root = BuildRoot(app, {});
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"mail", "send"}, "mail"},
      {{"--json", "mail", "inbox"}, "mail"},
      {{"--server-name", "chat", "mail"}, "mail"},
      {{"--server-name=chat", "task"}, "task"},
      {{"--debug", "--", "mail"}, ""},
      {{}, ""},
      {{"--help"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TopLevelWord(*root, c.args), c.want) << c.args.size();
}

TEST(FamiliesTest, TeamSelectorReachesSubcommandsOnly) {
  App app(std::make_shared<StringWriter>(), std::make_shared<StringWriter>(),
          std::make_shared<LineReader>(std::string()));
  std::unique_ptr<Command> root = BuildRoot(app, CommandFamilies());
  Command* send = root->Child("mail")->Child("send");
  ASSERT_NE(send, nullptr);
  EXPECT_NE(send->LookupFlag("team"), nullptr);
  EXPECT_EQ(root->Child("init")->LookupFlag("team"), nullptr);
  EXPECT_EQ(root->PersistentFlags().Find("team"), nullptr);
}

}  // namespace
}  // namespace vrelcli
