// The one way this program reads YAML.
//
// yaml-cpp's loader alone accepts documents that would hurt whoever walks the tree afterwards:
// a key written twice in one mapping (the second silently wins), an alias that names the
// collection it stands in (the node becomes a cycle, and every recursive walk of it overflows
// the stack), and aliases that expand to far more nodes than the text holds. LoadYAML checks
// the parser's events for all three before the tree is built, so the node it returns is a tree
// of bounded size.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string_view>

#include "base/error.h"

namespace vrelid {

// How many nodes alias expansion may add to those written in the document: far more than any
// file of this program uses, far less than what would exhaust memory.
inline constexpr uint64_t kMaxYAMLAliasExpansion = 10000;

// Parses the first document of `text`. A text without any document (empty, or only comments)
// gives a null node. Syntax errors, duplicate mapping keys, keys that are not text, aliases of
// an anchor whose node is not finished yet, and too large an alias expansion fail with
// "yaml: line N: ...".
base::Result<YAML::Node> LoadYAML(std::string_view text);

}  // namespace vrelid
