#include "vrelid/encoding/wire_json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

// What this thread's allocations hold while counting is on: every operator new of the test
// binary goes through here, so a parse's peak is measured as the allocator sees it (each
// block's usable size and its header word).
namespace {
thread_local bool g_counting = false;
thread_local int64_t g_live = 0, g_peak = 0;
// Set while counting: an allocation that would take what is held past it fails.
thread_local int64_t g_cap = 0;

void* countedNew(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (g_counting && g_cap > 0 && g_live + static_cast<int64_t>(malloc_usable_size(p) + 8) > g_cap) {
    std::free(p);
    throw std::bad_alloc();
  }
  if (g_counting) {
    g_live += static_cast<int64_t>(malloc_usable_size(p) + 8);
    g_peak = std::max(g_peak, g_live);
  }
  return p;
}
void countedDelete(void* p) {
  if (p == nullptr) return;
  if (g_counting) g_live -= static_cast<int64_t>(malloc_usable_size(p) + 8);
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return countedNew(n); }
void* operator new[](size_t n) { return countedNew(n); }
void operator delete(void* p) noexcept { countedDelete(p); }
void operator delete[](void* p) noexcept { countedDelete(p); }
void operator delete(void* p, size_t) noexcept { countedDelete(p); }
void operator delete[](void* p, size_t) noexcept { countedDelete(p); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedNew(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedDelete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedDelete(p); }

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

// An integer member takes exactly the signed 64-bit range; past either end it is refused, never
// read as another number.
TEST(WireJSONTest, IntegersOutsideTheSignedRangeAreRefused) {
  struct Case {
    const char* count;
    std::optional<int64_t> read;  // nullopt: refused with `error`
    const char* error = "";
  } cases[] = {
      {"0", 0},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt,
       "json: cannot unmarshal number 9223372036854775808 into field Outer.count of type int64"},
      {"18446744073709551615", std::nullopt,
       "json: cannot unmarshal number 18446744073709551615 into field Outer.count of type int64"},
      // Past the unsigned range, or below the signed one, the parser reads a floating number.
      {"18446744073709551616", std::nullopt,
       "json: cannot unmarshal number into field Outer.count of type int"},
      {"-9223372036854775809", std::nullopt,
       "json: cannot unmarshal number into field Outer.count of type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    auto got = decodeAs("Outer", fmt::format(R"({{"name":"n","count":{}}})", c.count));
    if (c.read) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->count, *c.read);
    } else {
      ASSERT_FALSE(got.has_value()) << got->count;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }

  // The narrower field reads its own range the same way, through the same check.
  json big = json::parse(R"({"n":9223372036854775808,"m":2147483648,"k":-2147483648})");
  Fields f(big, "");
  int n = 7, m = 7, k = 7;
  f.Int("k", &k);
  EXPECT_EQ(k, INT32_MIN);
  f.Int("m", &m);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.Done().error().Message(),
            "json: cannot unmarshal number 2147483648 into field m of type int");
  Fields g(big, "R");
  g.Int("n", &n);
  EXPECT_EQ(g.Done().error().Message(),
            "json: cannot unmarshal number 9223372036854775808 into field R.n of type int64");
  EXPECT_EQ(n, 7);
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
      {"one long string", text, 40, 80},
      // Brackets inside a string are text: no containers counted for them.
      {"brackets in a string", "[\"" + std::string(100000, '{') + "\"]", 40, 80},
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

// What the parse really allocates at its peak, measured beside TreeBytes over texts of every
// shape: whatever a text is made of, the reckoning made before the parse is at least that.
TEST(WireJSONTest, TreeBytesIsAtLeastWhatTheParseAllocates) {
  auto repeat = [](std::string_view open, std::string_view item, int n, std::string_view close) {
    std::string out(open);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += item;
    }
    return out + std::string(close);
  };
  std::string keys = "{";
  for (int i = 0; i < 20000; ++i) keys += fmt::format("{}\"key{}\":{}", i == 0 ? "" : ",", i, i);
  keys += "}";
  std::string long_keys = "{";
  for (int i = 0; i < 5000; ++i) {
    long_keys += fmt::format("{}\"{:040}\":\"{:020}\"", i == 0 ? "" : ",", i, i);
  }
  long_keys += "}";
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"one long number", "[0." + std::string(1 << 20, '1') + "]"},
      {"a long number as a member", "{\"n\":0." + std::string(100000, '7') + "}"},
      {"many short numbers", repeat("[", "0.1", 1 << 18, "]")},
      {"many integers", repeat("[", "12345678", 100000, "]")},
      {"numbers with exponents", repeat("[", "-1.5e+300", 50000, "]")},
      {"literals", repeat("[", "true,false,null", 50000, "]")},
      {"one long string", "[\"" + std::string(1 << 20, 'x') + "\"]"},
      {"one long escaped string", "\"" + repeat("", "\\u00e9\\n", 50000, "") + "\""},
      {"many short strings", repeat("[", "\"abcdefghijklmnopq\"", 100000, "]")},
      {"many tiny strings", repeat("[", "\"a\"", 200000, "]")},
      {"empty objects in an array", repeat("[", "{}", 100000, "]")},
      {"empty arrays in an array", repeat("[", "[]", 100000, "]")},
      {"nested arrays", repeat("[", nestedArrays(kMaxJSONDepth - 1), 2000, "]")},
      {"nested objects", repeat("[", nestedObjects(kMaxJSONDepth - 1), 500, "]")},
      {"an object of many keys", keys},
      {"an object of long keys and values", long_keys},
      {"objects of one member", repeat("[", "{\"a\":1}", 50000, "]")},
      {"a message", R"({"jsonrpc":"2.0","id":1,"method":"SendMessage","params":{"message":)"
                    R"({"messageId":"m","role":"ROLE_USER","parts":[{"text":")" +
                        std::string(300000, 'w') + R"("}]}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t reckoned = TreeBytes(c.text);
    g_live = g_peak = 0;
    g_counting = true;
    auto parsed = ParseJSONBounded(c.text, kMaxJSONDepth);
    bool ok = parsed.has_value();
    parsed = base::Result<json>(json());  // the tree goes while still counted
    g_counting = false;
    ASSERT_TRUE(ok);
    EXPECT_GE(static_cast<int64_t>(reckoned), g_peak)
        << "reckoned " << reckoned << ", the parse held " << g_peak << " of " << c.text.size();
    // Not so far above that honest bodies are refused for it.
    EXPECT_LE(reckoned, 3 * static_cast<size_t>(g_peak) + 8192) << "the parse held " << g_peak;
  }
}

// A parse that fails inside a long token quotes that token in its message, several times over
// on its way: the reckoning covers that peak too, and the error given back stays short. Text the
// parser takes is not charged for it: the same long token, valid, is reckoned far less.
TEST(WireJSONTest, TreeBytesCoversAParseThatFailsInALongToken) {
  constexpr size_t kLong = 1 << 20;
  const std::string digits(kLong, '1');
  const std::string letters(kLong, 'x');
  struct Case {
    std::string name;
    std::string broken;  // fails inside its long token
    std::string valid;   // the same token as the parser takes it
  };
  const Case cases[] = {
      {"a number without its exponent's digits", "[0." + digits + "e]", "[0." + digits + "e1]"},
      {"a number without its fraction's digits", "[0." + digits + ".]", "[0." + digits + "]"},
      // Past what a double holds: the parse fails as an overflow, quoting the number.
      {"a number of a million digits", "[" + digits + "]", "[0." + digits + "]"},
      {"a number whose exponent is too large", "[0." + digits + "e400]", "[0." + digits + "e300]"},
      {"a string never closed", "[\"" + letters, "[\"" + letters + "\"]"},
      {"a string ending in a control character", "[\"" + letters + "\x01\"]",
       "[\"" + letters + "\\u0001\"]"},
      {"a string ending in an unknown escape", "[\"" + letters + "\\q\"]",
       "[\"" + letters + "\\n\"]"},
      {"a string ending in a lone surrogate", "[\"" + letters + "\\udc00\"]",
       "[\"" + letters + "\\ud83d\\ude00\"]"},
      {"a string ending in bad UTF-8", "[\"" + letters + "\xc3\"]",
       "[\"" + letters + "\xc3\xa9\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t reckoned = TreeBytes(c.broken);
    g_live = g_peak = 0;
    g_counting = true;
    auto parsed = ParseJSONBounded(c.broken, kMaxJSONDepth);
    std::string message = parsed ? std::string() : parsed.error().Message();
    parsed = base::Result<json>(json());
    g_counting = false;
    ASSERT_TRUE(message.size() > 0) << "the broken text parsed";
    EXPECT_GE(static_cast<int64_t>(reckoned), g_peak)
        << "reckoned " << reckoned << ", the failing parse held " << g_peak;
    EXPECT_LT(message.size(), 300u) << message.substr(0, 300);
    auto valid = ParseJSONBounded(c.valid, kMaxJSONDepth);
    ASSERT_TRUE(valid.has_value()) << valid.error().Message().substr(0, 300);
    EXPECT_LT(TreeBytes(c.valid) + 2 * kLong, reckoned);
  }
}

// A parse that runs out of memory half-way throws the allocation failure for its caller to
// answer (not a parse error: the text is not at fault), and gives back all it built: the half-built
// tree is taken apart without allocating (the library's own teardown of a large container allocates
// first, and failing there would end the process).
TEST(WireJSONTest, AParseThatRunsOutOfMemoryFailsAndGivesBackWhatItBuilt) {
  auto repeat = [](std::string_view item, int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + std::string(item);
    return out + "]";
  };
  std::string keys = "{";
  for (int i = 0; i < 20000; ++i) keys += fmt::format("{}\"key{}\":[{}]", i == 0 ? "" : ",", i, i);
  keys += "}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"many numbers", repeat("0.1111111111111111", 100000)},
      {"empty objects in an array", repeat("{}", 100000)},
      {"nested arrays", repeat(std::string(100, '[') + std::string(100, ']'), 500)},
      {"an object of many keys", keys},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // The parse's own peak (taking the tree apart afterwards is not counted).
    g_live = g_peak = 0;
    g_counting = true;
    auto whole_tree = Parse(text);
    int64_t whole = g_peak;
    g_counting = false;
    ASSERT_TRUE(whole_tree.has_value());
    whole_tree = base::Result<json>(json());
    g_counting = true;
    for (int64_t cap : {whole / 2, whole * 9 / 10}) {
      g_live = 0;
      g_cap = cap;
      EXPECT_THROW((void)Parse(text), std::bad_alloc);
      g_cap = 0;
      EXPECT_EQ(g_live, 0) << "held after the failure, with room for " << cap << " of " << whole;
    }
    g_counting = false;
  }
}

}  // namespace
}  // namespace vrelid::wire
