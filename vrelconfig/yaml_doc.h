// YAML reading and writing shared by the state files of this package.
//
// Reading goes through yaml-cpp's node tree, built by the program's one checked loader (a key
// written twice in one mapping is refused, so is an alias that would make a cycle), and decoding a
// field checks its kind (a list where text is expected is an error, not an empty value). Writing
// does not use yaml-cpp's emitter: the state files have one fixed form (block style, four-space
// indentation, keys in declared order, strings quoted only where a plain scalar would read back
// differently), which is easiest to guarantee by writing the text directly.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vrelconfig::yamldoc {

// Parses the first document of `text` with vrelid::LoadYAML (the one checked loader): a text
// without any document gives a null node; syntax errors, duplicate mapping keys and aliases
// that would make the tree cyclic or huge fail with "yaml: line N: ...".
base::Result<YAML::Node> Parse(std::string_view text);

// The text of a scalar field: a null or absent node gives "", any other scalar its text; a
// sequence or mapping is a decoding error naming `type` ("string").
base::Result<std::string> Text(const YAML::Node& node);

// Lenient decoding of a mapping into text fields: every listed key that is present is decoded
// with Text(); other keys are ignored. A null node leaves the fields as they are; a node that
// is not a mapping is an error naming `type`.
struct TextField {
  std::string_view key;
  std::string* out;
};
base::Result<void> DecodeTextFields(const YAML::Node& node, std::string_view type,
                                    std::initializer_list<TextField> fields);

// "yaml: line N: cannot unmarshal !!seq into <type>".
base::Error KindError(const YAML::Node& node, std::string_view type);

// The key text of a mapping entry ("" for keys that are not scalars).
std::string KeyText(const YAML::Node& key);

// An ordered YAML value for writing: a scalar, a mapping with keys in insertion order, or a
// sequence.
class Value {
 public:
  static Value Scalar(std::string text);
  // An integer or a boolean, written as such (plain), not as the text of one.
  static Value Int(int64_t n);
  static Value Bool(bool b);
  static Value Map();
  static Value Seq();

  // Mapping: appends key/value. Sequence: Push appends an item.
  Value& Set(std::string key, Value v);
  Value& Set(std::string key, std::string text) {
    return Set(std::move(key), Scalar(std::move(text)));
  }
  // Sets the key only when `text` is not empty.
  Value& SetIfNotEmpty(std::string key, const std::string& text);
  Value& Push(Value v);

  bool empty() const { return kind_ == Kind::kMap ? map_.empty() : seq_.empty(); }

  // The block-style text with four-space indentation, ending in exactly one newline. Fails
  // for text that YAML cannot hold (invalid UTF-8).
  base::Result<std::string> Encode() const;

 private:
  enum class Kind { kScalar, kMap, kSeq };
  base::Result<void> writeMap(std::string& out, int indent, bool inline_first) const;
  base::Result<void> writeSeq(std::string& out, int indent) const;

  // The scalar's text as written: quoted when it would read back as another type, unless it is
  // one of those types on purpose.
  base::Result<std::string> scalarText() const;

  Kind kind_ = Kind::kScalar;
  bool plain_ = false;
  std::string text_;
  std::vector<std::pair<std::string, Value>> map_;
  std::vector<Value> seq_;
};

// The scalar as it must appear in a document: plain when that reads back as the same text,
// else double-quoted with escapes. Fails for invalid UTF-8.
base::Result<std::string> QuoteScalar(std::string_view text);

}  // namespace vrelconfig::yamldoc
