// The table of command families against the tree it builds and the files that hold the commands.
#include "cmd/vrel/families.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "cmd/vrel/frame/app.h"

namespace vrelcli {
namespace {

std::string fileName(std::string_view command) {
  std::string name(command);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name + ".cpp";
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
    std::filesystem::path file =
        std::filesystem::path(VREL_CLI_SOURCE_DIR) / std::string(f.area) / fileName(f.name);
    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
    // The properties of the command come from the table.
    EXPECT_EQ(cmd->PersistentFlags().Find("team") != nullptr, (f.properties & kTeamSelector) != 0)
        << name;
    // Rows sharing a command agree on it.
    auto [it, fresh] = first_row.emplace(name, &f);
    if (!fresh) {
      EXPECT_EQ(it->second->area, f.area) << name;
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
