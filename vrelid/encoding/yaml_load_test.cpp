#include "vrelid/encoding/yaml_load.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vrelid {
namespace {

// An alias inside the collection its anchor names would make the tree contain itself: every
// walk of it (a writer, a copy, a duplicate-key check) would recurse without end.
TEST(LoadYAMLTest, RefusesAnAliasInsideItsOwnAnchor) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"notes: &n [*n]\n", "yaml: line 1: alias refers to the node that contains it"},
      {"pins: &p {x: *p}\n", "yaml: line 1: alias refers to the node that contains it"},
      {"&r [a, *r]\n", "yaml: line 1: alias refers to the node that contains it"},
      {"a: &a\n  b:\n    - c\n    - d: *a\n",
       "yaml: line 4: alias refers to the node that contains it"},
      {"a: &a\n  b: &b [x, *a]\n", "yaml: line 2: alias refers to the node that contains it"},
  };
  for (const auto& c : cases) {
    auto r = LoadYAML(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }
}

TEST(LoadYAMLTest, AliasesOfFinishedNodesAndRedefinedAnchorsAreFine) {
  auto r = LoadYAML(
      "base: &b {x: 1}\n"
      "copy: *b\n"
      "list: &l [1, 2]\n"
      "nested: {inner: *l, again: &b [3]}\n"
      "last: *b\n");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)["copy"]["x"].Scalar(), "1");
  EXPECT_EQ((*r)["nested"]["inner"][1].Scalar(), "2");
  EXPECT_EQ((*r)["last"][0].Scalar(), "3");
  // An anchor named again inside its own node names the new node from there on.
  auto shadow = LoadYAML("a: &x [&x 1, *x]\n");
  ASSERT_TRUE(shadow.has_value()) << shadow.error().Message();
  EXPECT_EQ((*shadow)["a"][1].Scalar(), "1");
}

TEST(LoadYAMLTest, DuplicateKeysSyntaxAndEmptyText) {
  EXPECT_EQ(LoadYAML("a: 1\na: 2\n").error().Message(),
            "yaml: line 2: mapping key \"a\" already defined at line 1");
  EXPECT_FALSE(LoadYAML("a: [\n").has_value());
  auto empty = LoadYAML("# nothing\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->IsNull());
}

}  // namespace
}  // namespace vrelid
