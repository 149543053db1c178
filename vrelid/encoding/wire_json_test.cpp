#include "vrelid/encoding/wire_json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace vrelid::wire {
namespace {

std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nestedObjects(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += R"({"a":)";
  out += "1";
  out += std::string(depth, '}');
  return out;
}

TEST(WireJSONTest, NestingIsBoundedAtParseTime) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the bound", nestedArrays(kMaxJSONDepth), true},
      {"objects at the bound", nestedObjects(kMaxJSONDepth), true},
      {"arrays one past", nestedArrays(kMaxJSONDepth + 1), false},
      {"objects one past", nestedObjects(kMaxJSONDepth + 1), false},
      {"100000 deep", nestedArrays(100000), false},
      {"100000 open brackets only", std::string(100000, '['), false},
      // Brackets inside strings, escaped quotes included, are text, not nesting.
      {"brackets in strings", R"({"a":")" + std::string(1000, '[') + R"(\"[{"})", true},
      {"escaped backslash ends the string", R"(["\\",)" + nestedArrays(kMaxJSONDepth) + "]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.text);
    auto ordered = ParseOrdered(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok);
    EXPECT_EQ(ordered.has_value(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().Message(), "json nesting deeper than 128");
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
      // What a caller does with a peer document next: copy it and write it out again.
      json copy = *parsed;
      EXPECT_EQ(Parse(Dump(copy)).value(), *parsed);
    }
  }
}

TEST(WireJSONTest, ExplicitBoundAndOtherErrors) {
  EXPECT_TRUE(ParseJSONBounded(nestedArrays(3), 3).has_value());
  auto deep = ParseJSONBounded(nestedArrays(4), 3);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "json nesting deeper than 3");
  EXPECT_TRUE(CheckJSONDepth("[[]]", 2).has_value());
  EXPECT_FALSE(CheckJSONDepth("[[[]]]", 2).has_value());

  // Malformed text still fails as the parser says, within the bound.
  EXPECT_FALSE(Parse("[1,").has_value());
  EXPECT_FALSE(Parse("]]]]").has_value());
  EXPECT_EQ(Parse("  ").error().Message(), "unexpected end of JSON input");
}

// Two small records, decoded under a record name and without one.
struct Inner {
  std::string origin;
};
struct Outer {
  std::string name;
  bool flag = false;
  int64_t count = 0;
  std::optional<std::string> team;
  std::optional<Inner> inner;
};

WIRE_FIELDS(Inner) { v.Field("origin", r.origin, Opt::kOmitEmpty); }
WIRE_FIELDS(Outer) {
  v.Field("name", r.name);
  v.Field("flag", r.flag, Opt::kOmitEmpty);
  v.Field("count", r.count, Opt::kOmitEmpty);
  v.Field("team", r.team);
  v.Field("inner", r.inner, Opt::kOmitEmpty);
}

WIRE_RECORD(Inner, "Inner")

base::Result<Outer> decodeAs(std::string_view record, std::string_view text) {
  json j = TRY(Parse(text));
  Outer out;
  Decoder d(j, record);
  describeFields(d, out);
  TRY(d.Done());
  return out;
}

TEST(WireJSONTest, DecodeErrorsNameTheMember) {
  struct Case {
    const char* body;
    const char* named;    // decoded as "Outer"
    const char* unnamed;  // decoded with no record name
  } cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number into field Outer.name of type string",
       "json: cannot unmarshal number into field name of type string"},
      {R"({"name":true})", "json: cannot unmarshal bool into field Outer.name of type string",
       "json: cannot unmarshal boolean into field name of type string"},
      {R"({"team":[]})", "json: cannot unmarshal array into field Outer.team of type string",
       "json: cannot unmarshal array into field team of type string"},
      {R"({"count":"3"})", "json: cannot unmarshal string into field Outer.count of type int",
       "json: cannot unmarshal string into field count of type int"},
      {R"({"inner":{"origin":2}})",
       "Outer.inner: json: cannot unmarshal number into field Inner.origin of type string",
       "json: cannot unmarshal number into field Inner.origin of type string"},
      {R"({"inner":"x"})", "Outer.inner: json: cannot unmarshal string into value of type Inner",
       "json: cannot unmarshal string into field inner"},
  };
  for (const auto& c : cases) {
    auto named = decodeAs("Outer", c.body);
    ASSERT_FALSE(named.has_value()) << c.body;
    EXPECT_EQ(named.error().Message(), c.named);
    auto unnamed = decodeAs("", c.body);
    ASSERT_FALSE(unnamed.has_value()) << c.body;
    EXPECT_EQ(unnamed.error().Message(), c.unnamed);
  }

  // Absent and null members keep their zero values either way.
  auto ok = decodeAs("", R"({"name":"a","team":null,"inner":{"origin":"o"},"extra":1})");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->name, "a");
  EXPECT_FALSE(ok->team.has_value());
  ASSERT_TRUE(ok->inner.has_value());
  EXPECT_EQ(ok->inner->origin, "o");
}

// A parse is bounded by what its tree takes, before the tree is built: a text of many small
// values makes a tree many times its size, a long string one about its own size.
TEST(WireJSONTest, TreeBytesBoundTheParse) {
  std::string empties = "[";
  for (int i = 0; i < 10000; ++i) empties += i == 0 ? "{}" : ",{}";
  empties += "]";
  std::string members = "{";
  for (int i = 0; i < 10000; ++i) members += fmt::format("{}\"k{}\":0", i == 0 ? "" : ",", i);
  members += "}";
  std::string text = "{\"a\":\"" + std::string(1 << 20, 'x') + "\"}";
  struct Case {
    std::string name;
    std::string text;
    size_t at_least, at_most;  // as multiples of the text's bytes, times 10
  };
  const Case cases[] = {
      {"empty objects in an array", empties, 250, 600},
      {"members of one object", members, 60, 400},
      {"one long string", text, 10, 40},
      // Brackets inside a string are text: no containers counted for them.
      {"brackets in a string", "[\"" + std::string(100000, '{') + "\"]", 10, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t tree = TreeBytes(c.text);
    EXPECT_GE(tree * 10, c.text.size() * c.at_least);
    EXPECT_LE(tree * 10, c.text.size() * c.at_most);
    auto within = Parse(c.text, ParseLimits{kMaxJSONDepth, tree});
    EXPECT_TRUE(within.has_value()) << within.error().Message();
    auto over = Parse(c.text, ParseLimits{kMaxJSONDepth, tree - 1});
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(over.error().Is(ErrJSONTooLarge())) << over.error().Message();
  }
  // The depth bound still holds beside it.
  auto deep = Parse(nestedArrays(kMaxJSONDepth + 1), ParseLimits{kMaxJSONDepth, 1u << 30});
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().Is(ErrJSONTooDeep()));
}

}  // namespace
}  // namespace vrelid::wire
