/*
 * Compares the output of both canonical JSON writers with exact expected bytes, because a change
 * of even one byte would break signatures over the text. Tables hold one input beside the text
 * wanted from each writer, so the places where the two differ show up side by side. Further tests
 * cover key order, number layout, refused values and the nesting limit. The general writer is
 * mostly reached through one helper that unwraps its result.
 */
#include "vrelid/encoding/canonical_json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <optional>

#include "base/json.h"
#include "base/strings.h"

namespace vrelid {
namespace {

using nlohmann::json;

// For values that must be writable. A failure is recorded without stopping the test, and the
// placeholder returned then also fails the caller's comparison, which shows which input was
// involved.
std::string general(const json& v) {
  auto r = CanonicalJSONValue(v);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("<error>");
}

// The same text through both writers: the fixed-field escaping and the general writer.
TEST(CanonicalJSONTest, StringEscapingInBothWriters) {
  // The expected texts leave out the surrounding quotes, which the loop adds where a writer
  // produces them. The input that starts with a NUL byte gives its length explicitly, since a
  // plain literal would end at that byte.
  struct Case {
    std::string in, fixed, general;
  } cases[] = {
      {"", "", ""},
      {"plain text 123", "plain text 123", "plain text 123"},
      {"\b\t\n\f\r\"\\", R"(\b\t\n\f\r\"\\)", R"(\b\t\n\f\r\"\\)"},
      {std::string("\x00\x01\x0b\x1f", 4), R"(\u0000\u0001\u000b\u001f)",
       R"(\u0000\u0001\u000b\u001f)"},
      {"\x7f<>&/", "\x7f<>&/", "\x7f<>&/"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // U+2028 and U+2029 stay raw in the fixed-field writer only.
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"(a\u2028b\u2029)"},
      // A tab, U+0001 and U+2028 together.
      {"\t\x01\xe2\x80\xa8", "\\t\\u0001\xe2\x80\xa8", R"(\t\u0001\u2028)"},
      // Each invalid byte becomes one U+FFFD: raw bytes in the fixed-field writer, \ufffd in
      // the general one. A well-formed U+FFFD stays raw in both.
      {"\xff", "\xef\xbf\xbd", R"(\ufffd)"},
      {"a\xff\xfe"
       "b",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b",
       R"(a\ufffd\ufffdb)"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xe2\x80", "\xef\xbf\xbd\xef\xbf\xbd", R"(\ufffd\ufffd)"},  // cut short
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", R"(\ufffd\ufffd)"},  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       R"(\ufffd\ufffd\ufffd)"},  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       R"(\ufffd\ufffd\ufffd\ufffd)"},                               // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"\x80x", "\xef\xbf\xbdx", R"(\ufffdx)"},                      // stray continuation
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the function appends and leaves what was there
    // alone.
    std::string sink = "prefix:";
    writeEscapedString(sink, c.in);
    EXPECT_EQ(sink, "prefix:" + c.fixed) << base::Quote(c.in);
    EXPECT_EQ(jsonStringValue(c.in), "\"" + c.fixed + "\"") << base::Quote(c.in);
    EXPECT_EQ(general(json(c.in)), "\"" + c.general + "\"") << base::Quote(c.in);
  }
}

// Plain text is skipped in word-sized steps; a byte needing attention must be found at every
// offset within and after such a step.
TEST(CanonicalJSONTest, EscapesFoundAtEveryOffsetOfLongText) {
  // Several entries sit on the edges of the plain range: 0x1F is the last control byte and 0x20
  // the first plain one, while 0x7F is the last single-byte character and 0x80 the first byte that
  // needs UTF-8 checking.
  struct Special {
    std::string in, fixed, general;
  } specials[] = {
      {"\"", R"(\")", R"(\")"},
      {"\\", R"(\\)", R"(\\)"},
      {"\n", R"(\n)", R"(\n)"},
      {"\x1f", R"(\u001f)", R"(\u001f)"},
      {" ", " ", " "},
      {"\x7f", "\x7f", "\x7f"},
      {"\x80", "\xef\xbf\xbd", R"(\ufffd)"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa9", "\xe2\x80\xa9", R"(\u2029)"},
  };
  // Thirty bytes would fill three eight-byte words and leave six over, so both the stepped part
  // and the tail get exercised.
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123";
  for (const auto& s : specials) {
    // The bound is inclusive: at 30 the special comes last, with an empty tail, and no plain byte
    // follows it to end the scan.
    for (size_t at = 0; at <= plain.size(); ++at) {
      const std::string in = plain.substr(0, at) + s.in + plain.substr(at);
      const std::string head = plain.substr(0, at), tail = plain.substr(at);
      EXPECT_EQ(jsonStringValue(in), "\"" + head + s.fixed + tail + "\"") << base::Quote(in);
      EXPECT_EQ(general(json(in)), "\"" + head + s.general + tail + "\"") << base::Quote(in);
    }
  }
}

// Keys are ordered by their raw bytes, before escaping. U+2028 starts with byte E2 and so comes
// last, although its escaped form starts with a backslash (5C), which would sort between "A" and
// "a". Array elements keep their given order.
TEST(CanonicalJSONTest, GeneralWriterSortsKeysBytewiseAndIsCompact) {
  json v = json::parse(R"({
    "b": [3, 1, {"z": null, "a": true}],
    "\u00e9": "e-acute sorts after every ASCII key",
    "a": {"y": false, "x": "s"},
    "A": 1,
    "aa": 2,
    "\u007f": 3,
    "": 4,
    "\u2028": [],
    "z": {}
  })");
  EXPECT_EQ(general(v),
            "{\"\":4,\"A\":1,\"a\":{\"x\":\"s\",\"y\":false},\"aa\":2,"
            "\"b\":[3,1,{\"a\":true,\"z\":null}],\"z\":{},\"\x7f\":3,"
            "\"\xc3\xa9\":\"e-acute sorts after every ASCII key\",\"\\u2028\":[]}");
  EXPECT_EQ(general(json::array()), "[]");
  EXPECT_EQ(general(json::object()), "{}");
  EXPECT_EQ(general(nullptr), "null");
  // Keys are escaped like values.
  EXPECT_EQ(general(json{{"a\"b\xff", 1}}), R"({"a\"b\ufffd":1})");
}

// The layout turns on n, the decimal exponent plus one. 1e-6 has n = -5 and prints as "0.", five
// zeros and the digit; 1e-7 has n = -6 and switches to exponent form. At the other end 1e20 has n
// = 21 and is padded with zeros, while 1e21 has n = 22 and gets an exponent.
TEST(CanonicalJSONTest, GeneralWriterNumbersAsECMAScript) {
  struct Case {
    json in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-7, "-7"},
      {9007199254740993LL, "9007199254740993"},  // 2^53+1 as an integer stays exact
      {9007199254740993.0, "9007199254740992"},  // as a double it cannot
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {0.0, "0"},
      {-0.0, "0"},
      {3.0, "3"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1e-7, "1e-7"},
      {-1.234e-7, "-1.234e-7"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(general(c.in), c.want) << c.in.dump();

  // Numbers read from text keep their kind: integers in range stay integers, the rest are
  // doubles.
  EXPECT_EQ(general(json::parse("[9007199254740993, 123456789012345680000, 1E21, 1.0, -0]")),
            "[9007199254740993,123456789012345680000,1e+21,1,0]");
}

// The negative infinity sits in an array inside an object, which checks that a failure deep in the
// value passes up through each enclosing level with its reason intact.
TEST(CanonicalJSONTest, GeneralWriterRefusesUnrepresentableValues) {
  struct Case {
    json in;
    std::string want;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {json{{"a", {1, -std::numeric_limits<double>::infinity()}}}, "json: unsupported value: -Inf"},
      {json::binary({1, 2}), "json: unsupported type: binary"},
  };
  for (const auto& c : cases) {
    auto r = CanonicalJSONValue(c.in);
    // Stops the test here on success, since the next line reads the error, which exists only on
    // failure.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(CanonicalJSONTest, GeneralWriterBoundsNestingDepth) {
  // Wraps the number 1 in the given count of arrays, moving the value inward at each level instead
  // of copying the nest built so far.
  auto nested = [](int depth) {
    json v = 1;
    for (int i = 0; i < depth; ++i) v = json::array({std::move(v)});
    return v;
  };
  // The outermost array is written at depth 0, so the 512th is at 511 and still passes. The number
  // inside is at 512, but only arrays and objects are checked. One more array would reach 512 and
  // be refused.
  auto ok = CanonicalJSONValue(nested(512));
  ASSERT_TRUE(ok.has_value());
  // 512 opening brackets, one digit and 512 closing brackets.
  EXPECT_EQ(ok->size(), 1025u);
  // Past the limit, at depths that once overflowed the stack of the sanitizer build, and on a
  // thread with a small stack: an error, never a crash.
  for (int depth : {513, 6000, 9999, 20000}) {
    auto deep = CanonicalJSONValue(nested(depth));
    ASSERT_FALSE(deep.has_value()) << depth;
    EXPECT_EQ(deep.error().Message(), "json: value nested too deeply");
  }
  // The deepest accepted value is the one that uses the most stack, so this is the nest to try on
  // the small thread.
  json big = nested(512);
  // Empty until the thread stores its result, which lets the checks below tell a thread that never
  // finished from a writer that returned an error.
  std::optional<base::Result<std::string>> on_thread;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 2 << 20 bytes is 2 MiB.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 2 << 20), 0);
  pthread_t t;
  struct Arg {
    const json* v;
    std::optional<base::Result<std::string>>* out;
  } arg{&big, &on_thread};
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  // A thread entry point must be a plain function pointer, so the lambda captures
                  // nothing and takes both its input and its result slot through the argument.
                  auto* a = static_cast<Arg*>(p);
                  *a->out = CanonicalJSONValue(*a->v);
                  return nullptr;
                },
                &arg),
            0);
  // The join must come before the result is read, and before the locals that the thread points to
  // go out of scope.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(on_thread.has_value());
  EXPECT_TRUE(on_thread->has_value());
}

// Values given to Raw and Int appear without quotes, so null here is the JSON literal and not a
// text. The accented key starts with byte C3 and therefore follows the ASCII ones, and U+2028
// stays unescaped in the value. Text() returns its own string, so the result outlives the
// temporary writer.
TEST(CanonicalJSONTest, FixedFieldWriterSortsMembersAndKeepsValuesAsGiven) {
  std::string text = FixedFieldWriter()
                         .String("timestamp", "2024-01-02T03:04:05Z")
                         .Raw("prev_entry_hash", "null")
                         .Int("seq", -12)
                         .String("\xc3\xa9", "\xe2\x80\xa8")
                         .String("a", " not trimmed\t")
                         .Raw("flag", "true")
                         .Text();
  EXPECT_EQ(text,
            "{\"a\":\" not trimmed\\t\",\"flag\":true,\"prev_entry_hash\":null,\"seq\":-12,"
            "\"timestamp\":\"2024-01-02T03:04:05Z\",\"\xc3\xa9\":\"\xe2\x80\xa8\"}");
  EXPECT_EQ(FixedFieldWriter().Text(), "{}");
}

// An object of texts reads as the general writer writes the same object.
TEST(CanonicalJSONTest, TextObjectSortsMembersAndEscapesAsTheGeneralWriter) {
  // The array cannot be const because the call sorts it in place. "a" is a prefix of "a_" and so
  // must come first.
  std::pair<std::string_view, std::string_view> members[] = {
      {"b", "x\xe2\x80\xa8\xff"}, {"a_", "\"q\"\n"}, {"a", ""}};
  EXPECT_EQ(CanonicalTextObject(members), R"({"a":"","a_":"\"q\"\n","b":"x\u2028\ufffd"})");
  // With no members there is nothing to separate, and just the braces remain.
  EXPECT_EQ(CanonicalTextObject({}), "{}");
}

}  // namespace
}  // namespace vrelid
