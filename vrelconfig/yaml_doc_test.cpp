/*
 * Tests the YAML layer from both sides: Parse and Text on texts written by hand, and Value::Encode
 * by its exact layout or by parsing its output again. The parser tests fix what is refused
 * (repeated keys, keys that are not text, oversized alias expansion) and, next to it, similar
 * input that must still pass. The round-trip tests tie writer and reader together, so a change to
 * the quoting or key rules on one side shows up here.
 */
#include "vrelconfig/yaml_doc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vrelconfig::yamldoc {
namespace {

TEST(YamlDocTest, RefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Keys are compared by their text, so a and 'a' collide although they are written differently.
  // The message gives the line of the second key first, then that of the first.
  const Case cases[] = {
      {"a: 1\nb: 2\na: 3\n", "yaml: line 3: mapping key \"a\" already defined at line 1"},
      {"m:\n    - x: 1\n      x: 2\n", "yaml: line 3: mapping key \"x\" already defined at line 2"},
      {"a: 1\n'a': 2\n", "yaml: line 2: mapping key \"a\" already defined at line 1"},
      {"{a: 1, a: 2}\n", "yaml: line 1: mapping key \"a\" already defined at line 1"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// Keys that are not text would all read back as "" and be written out as one repeated key.
TEST(YamlDocTest, RefusesKeysThatAreNotText) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A null `want` leaves the rest of the message open and checks just the common phrase. In the *k
  // row the alias stands for the text x, yet it is refused as a key all the same.
  const Case cases[] = {
      {"~: 1\n", "yaml: line 1: mapping key is null; keys must be text"},
      {"a: 1\nnull: 2\n", "yaml: line 2: mapping key is null; keys must be text"},
      {"? \n: 2\n", nullptr},
      {"a: &k x\n*k : 2\n", nullptr},
      {"? [a]\n: 1\n", "yaml: line 1: mapping key is a sequence; keys must be text"},
      {"? {a: 1}\n: 1\n", "yaml: line 1: mapping key is a mapping; keys must be text"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    if (c.want != nullptr) {
      EXPECT_EQ(r.error().Message(), c.want);
    }
    EXPECT_NE(r.error().Message().find("keys must be text"), std::string::npos)
        << r.error().Message();
  }
}

// Nine levels of nine references stand for 9^9 nodes; the check refuses them from the events
// without building anything.
TEST(YamlDocTest, RefusesAliasBombsAndKeepsSmallAliases) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  // Adds levels b to i, each a list of nine references to the level before, so the text stays at
  // nine lines while its expansion grows about ninefold per line.
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n",
                        std::string(1, c), prev);
  }
  auto r = Parse(bomb);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "yaml: line 5: aliases expand to more than 10000 nodes");

  // Ordinary reuse must survive the limit. The y next to "<<" does not count as a duplicate
  // either, although the referenced mapping also has a y.
  auto small = Parse("base: &b {x: 1, y: 2}\none: *b\ntwo:\n    <<: *b\n    y: 3\n");
  ASSERT_TRUE(small.has_value()) << small.error().Message();
  EXPECT_EQ((*small)["one"]["y"].Scalar(), "2");
}

// Keys must be unique within one mapping only. Sibling list items, a nested mapping and a value
// equal to its own key do not clash.
TEST(YamlDocTest, SameKeyInSiblingMappingsAndAsValueIsFine) {
  auto r = Parse("m:\n    - a: a\n    - a: b\nn: {a: 1}\na: a\n");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)["m"][1]["a"].Scalar(), "b");
}

TEST(YamlDocTest, NoDocumentIsNull) {
  // An explicit null and a bare "---" are indistinguishable from an empty text for callers, which
  // see a null node in each case.
  for (const char* text : {"", "# only a comment\n", "null\n", "~\n", "---\n"}) {
    auto r = Parse(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_TRUE(r->IsNull()) << text;
  }
}

TEST(YamlDocTest, SyntaxErrorNamesLine) {
  auto r = Parse("a: 1\nb: [1, 2\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("yaml: line ")) << r.error().Message();
}

TEST(YamlDocTest, TextRefusesCollections) {
  // c is null and d is an empty string, and both decode to "". The number in e comes back as it
  // was written.
  auto doc = Parse("a: [1]\nb: {c: d}\nc:\nd: ''\ne: 12\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(Text((*doc)["a"]).error().Message(),
            "yaml: line 1: cannot unmarshal !!seq into string");
  EXPECT_EQ(Text((*doc)["b"]).error().Message(),
            "yaml: line 2: cannot unmarshal !!map into string");
  EXPECT_EQ(*Text((*doc)["c"]), "");
  EXPECT_EQ(*Text((*doc)["d"]), "");
  EXPECT_EQ(*Text((*doc)["e"]), "12");
  // A key that is absent reads like an empty one, so optional fields need no separate test for
  // presence.
  EXPECT_EQ(*Text((*doc)["missing"]), "");
}

// Every text the writer emits must read back as exactly the same text.
TEST(YamlDocTest, ScalarsRoundTrip) {
  // The entry with a NUL passes its length of 8, because a string built from the bare literal
  // would end after "nul".
  const std::string texts[] = {
      "plain",
      "https://svc.example.test:8443/api",
      "team-certs/a__b.pem",
      "",
      " leading",
      "trailing ",
      "true",
      "No",
      "null",
      "~",
      "123",
      "-1",
      "0x1F",
      ".5",
      ".inf",
      "1:20",
      "2025-01-02T03:04:05Z",
      "a: b",
      "a #b",
      "ends:",
      "#hash",
      "- dash",
      "@alice",
      "'single'",
      "\"double\"",
      "back\\slash",
      "line\nbreak",
      "tab\there",
      std::string("nul\0byte", 8),
      "bell\a",
      "del\x7f",
      "caf\xc3\xa9",
      "ls\xe2\x80\xa8ps\xe2\x80\xa9",
      "{flow}",
      "a, b",
      "%percent",
      "*star",
      "&amp",
      "!bang",
      "|pipe",
      ">gt",
      "?q",
      "=",
      "<<",
      "Alice Smith",
      ".vrel/x.key",
      "sha256:abc+/def",
      "did:vrel:z6Mk",
  };
  for (const std::string& t : texts) {
    Value doc = Value::Map();
    doc.Set("k", t);
    // The same text is also written as a list item, since it must survive behind a dash as well as
    // behind a key. A null left unquoted, for example, would come back as "" in both places.
    doc.Set("l", Value::Seq().Push(Value::Scalar(t)));
    auto text = doc.Encode();
    ASSERT_TRUE(text.has_value()) << t;
    auto back = Parse(*text);
    ASSERT_TRUE(back.has_value()) << *text << back.error().Message();
    EXPECT_EQ(*Text((*back)["k"]), t) << *text;
    EXPECT_EQ(*Text((*back)["l"][0]), t) << *text;
  }
}

TEST(YamlDocTest, RefusesInvalidUTF8) {
  Value doc = Value::Map();
  // The byte 0xFF cannot occur in UTF-8. The failure arises while the scalar is quoted and has to
  // reach the caller of Encode.
  doc.Set("k", std::string("\xff"));
  EXPECT_FALSE(doc.Encode().has_value());
}

TEST(YamlDocTest, BlockLayoutWithFourSpaces) {
  Value doc = Value::Map();
  doc.Set("url", "https://x.test");
  Value seq = Value::Seq();
  // Set returns a reference to the temporary map, so the move is needed to hand it to Push without
  // a copy. It must happen within this one expression, after which the temporary is gone.
  seq.Push(std::move(Value::Map().Set("a", "1x").Set("b", "two")));
  seq.Push(std::move(Value::Map().Set("a", "c")));
  doc.Set("items", std::move(seq));
  doc.Set("empty", Value::Map());
  // "1x" is quoted for its leading digit. The b key lines up under a, two columns to the right of
  // the dash.
  EXPECT_EQ(*doc.Encode(),
            "url: https://x.test\n"
            "items:\n"
            "    - a: \"1x\"\n"
            "      b: two\n"
            "    - a: c\n"
            "empty: {}\n");
  EXPECT_EQ(*Value::Map().Encode(), "{}\n");
}

// YAML reads an implicit key of at most 1024 characters: longer keys must still read back, as a
// scalar's key, a mapping's, a sequence's, and as the first key of a mapping in a sequence.
TEST(YamlDocTest, LongKeysReadBack) {
  // 12 + 1100 = 1112 bytes, over the writer's limit of 1000 without any quoting.
  const std::string long_key = "example.com/" + std::string(1100, 'a');
  // Just 600 bytes as it stands, but each one becomes a four-character escape: 2400 plus two
  // quotes makes 2402. The limit must therefore be applied to the quoted key.
  const std::string quoted_key = std::string(600, '\x13');  // escapes grow it past the limit
  for (const std::string& key : {long_key, quoted_key}) {
    Value inner = Value::Map();
    inner.Set(key, "v");
    Value list = Value::Seq();
    list.Push(Value::Scalar("item"));
    Value doc = Value::Map();
    doc.Set(key, "scalar");
    doc.Set("nested", std::move(inner));
    Value as_seq = Value::Map();
    // Makes the long key the first one of a mapping inside a list, where "? " follows the dash on
    // the same line and the ":" has to line up beneath it.
    as_seq.Set(key, std::move(list));
    Value in_seq = Value::Seq();
    in_seq.Push(std::move(as_seq));
    doc.Set("seq", std::move(in_seq));

    auto text = doc.Encode();
    ASSERT_TRUE(text) << text.error().Message();
    auto node = Parse(*text);
    ASSERT_TRUE(node) << node.error().Message() << "\n" << *text;
    EXPECT_EQ(*Text((*node)[key]), "scalar");
    EXPECT_EQ(*Text((*node)["nested"][key]), "v");
    EXPECT_EQ(*Text((*node)["seq"][0][key][0]), "item");
  }
}

}  // namespace
}  // namespace vrelconfig::yamldoc
