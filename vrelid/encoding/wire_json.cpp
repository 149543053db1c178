#include "vrelid/encoding/wire_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "base/strings.h"

namespace vrelid::wire {

namespace {

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; users need only the rest.
std::string cleanParseMessage(const std::exception& e) {
  std::string_view msg = e.what();
  if (msg.starts_with("[json.exception.")) {
    if (size_t end = msg.find("] "); end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  // The parser quotes the token it stopped at, which may be most of a peer's body.
  constexpr size_t kMaxQuoted = 64;
  for (std::string_view quoting : {"last read: '", "parsing '"}) {
    if (size_t at = msg.find(quoting); at != std::string_view::npos) {
      size_t start = at + quoting.size();
      if (msg.size() - start > kMaxQuoted + 1) {
        size_t n = kMaxQuoted;
        while (n > 0 && (static_cast<unsigned char>(msg[start + n]) & 0xC0) == 0x80) --n;
        return std::string(msg.substr(0, start + n)) + "...'";
      }
    }
  }
  // Whatever else the library says, a peer's text in it goes no further than this.
  constexpr size_t kMaxMessage = 256;
  if (msg.size() > kMaxMessage) {
    size_t n = kMaxMessage;
    while (n > 0 && (static_cast<unsigned char>(msg[n]) & 0xC0) == 0x80) --n;
    return std::string(msg.substr(0, n)) + "...";
  }
  return std::string(msg);
}

// Empties a tree from its leaves up, one element at a time, so that no destructor sees a
// container with children: the library's destructor of such a container first allocates room to
// flatten them, and an allocation that fails there (after a parse that ran out of memory) would
// end the process. Recursion is as deep as the tree, which the depth check bounds.
template <class J>
void emptyWithoutAllocating(J& j) {
  if (j.is_array()) {
    while (!j.empty()) {
      emptyWithoutAllocating(j.back());
      j.erase(j.size() - 1);
    }
  } else if (j.is_object()) {
    while (!j.empty()) {
      auto it = j.end();
      --it;
      emptyWithoutAllocating(it.value());
      j.erase(it);
    }
  }
}

template <class J>
base::Result<J> parseAs(std::string_view text, int max_depth) {
  if (base::IsBlank(text)) return base::Fail("unexpected end of JSON input");
  TRY(CheckJSONDepth(text, max_depth));
  // Parsed into a tree of our own: one left half-built by a failure is emptied before it goes.
  J result;
  try {
    nlohmann::detail::json_sax_dom_parser<J> sax(result);
    J::sax_parse(text.begin(), text.end(), &sax);
    return result;
  } catch (const std::bad_alloc&) {
    // Not the text's fault: the caller answers it as the allocation failure it is.
    emptyWithoutAllocating(result);
    throw;
  } catch (const std::exception& e) {
    emptyWithoutAllocating(result);
    return base::Fail(cleanParseMessage(e));
  }
}

template <class J>
std::string dumpAs(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace

const base::Error& ErrJSONTooDeep() {
  static const base::Error e = base::Error::New("json nesting too deep");
  return e;
}

base::Result<void> CheckJSONDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          return base::Fail(base::Error::Wrap(fmt::format("json nesting deeper than {}", max_depth),
                                              ErrJSONTooDeep()));
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

const base::Error& ErrJSONTooLarge() {
  static const base::Error e = base::Error::New("json document too large");
  return e;
}

namespace {

// What the C allocator takes for a request of `n` bytes: a header word, rounded to 16.
constexpr size_t allocated(size_t n) { return (std::max<size_t>(n, 24) + 8 + 15) & ~size_t{15}; }
// A value's own slot in its parent (or the root's).
constexpr size_t kValueBytes = sizeof(json);
// An array's element: its slot, doubled for the room a growing vector keeps, the old vector's
// slot beside the new one while it grows, and what the parser keeps of it on its way (measured:
// about half a slot more).
constexpr size_t kArrayElementBytes = 4 * kValueBytes;
// An object member: a map node (tree links, the key's string record and the value) on the heap,
// and what the parser keeps of it on its way (measured: about a slot more).
constexpr size_t kMemberBytes = allocated(32 + sizeof(std::string) + kValueBytes) + 2 * kValueBytes;
constexpr size_t kObjectBytes = allocated(sizeof(json::object_t));
constexpr size_t kArrayBytes = allocated(sizeof(json::array_t));
constexpr size_t kStringBytes = allocated(sizeof(std::string));
// What the parser keeps beside the tree whatever the text: its stack of open values, its
// small first buffers.
constexpr size_t kParserBytes = 4096;
// The characters of a string of `n` bytes in the text (its escapes only shrink it), beyond what
// fits in the string's record.
constexpr size_t stringChars(size_t n) { return n < 16 ? 0 : allocated(n + 1); }
// The parser's lexer reads each token (a string with its quotes, a number, a literal) into two
// buffers of its own, a string of the token's value and a vector of its raw bytes, both kept at
// the size of the longest token and grown by doubling: each ends at less than twice that, and
// while one of them grows its old and new blocks are held together.
constexpr size_t lexerBytes(size_t longest) {
  size_t vec = 1, str = 15;
  while (vec < longest) vec *= 2;
  while (str < longest) str *= 2;
  return allocated(vec) + allocated(str + 1) + allocated(std::max(vec, str) / 2 + 1);
}

// What a parse that fails inside a token of `n` bytes allocates to say so: the parser writes the
// token out (grown by doubling, its old block beside the new one while it grows), quotes it whole
// in its message, prefixes that message (a copy on the way, and the result), and its exception
// keeps a copy of its own.
constexpr size_t failureBytes(size_t n) {
  size_t out = 16;
  while (out < n + 1) out *= 2;
  return allocated(out) + allocated(out / 2) + 4 * allocated(n + 256);
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The text of a string token (between its quotes), as the parser would take it: no raw control
// character, every escape one it knows (a \u surrogate in its pair), valid UTF-8.
bool validStringText(std::string_view s) {
  auto unit = [&](size_t at) -> int {  // the code unit of the \u escape at `at`, or -1
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      if (!isHex(s[k])) return -1;
      v = v * 16 + (s[k] <= '9' ? s[k] - '0' : (s[k] | 0x20) - 'a' + 10);
    }
    return v;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) return false;
    if (c != '\\') continue;
    if (i + 1 >= s.size()) return false;
    char e = s[i + 1];
    if (e != 'u') {
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
      ++i;
      continue;
    }
    int u = unit(i);
    if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      int low = unit(i + 6);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 6;
    }
    i += 5;
  }
  return base::ValidUTF8(s);
}

// A literal, or a number token as the grammar has it,
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, whose value a double holds (a larger one fails the
// parse as an overflow).
bool validScalarToken(std::string_view t) {
  if (t == "true" || t == "false" || t == "null") return true;
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  size_t whole = 0;  // digits of the integer part, 0 for a lone 0
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if ((whole = digits()) == 0) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t start = i;
    if (digits() == 0) return false;
    // An exponent of more digits than this is taken as large either way.
    if (i - start > 6) return negative;
    exponent = std::atol(std::string(t.substr(start, i - start)).c_str());
    if (negative) exponent = -exponent;
  }
  // The largest double is below 1.8e308.
  return i == t.size() && static_cast<long>(whole) + exponent <= 308;
}

}  // namespace

size_t TreeBytes(std::string_view text) {
  // Per level: an object (whose next string is a key, until its ':') or an array. Deeper levels
  // than the stack holds are counted as arrays: such a text fails the depth check anyway.
  constexpr int kLevels = 256;
  bool object[kLevels] = {};
  bool want_key[kLevels] = {};
  int depth = 0;
  size_t total = kValueBytes + kParserBytes;
  size_t longest = 0;  // of the tokens, in the text's bytes
  // Of the tokens the parse may fail inside (an unterminated string, a bad escape, a malformed
  // number): the parse's message quotes such a token whole. A text the parser takes has none.
  size_t longest_failing = 0;
  // A value starting inside an array takes an element's slot.
  auto valueStarts = [&] {
    if (depth > 0 && depth <= kLevels && !object[depth - 1]) total += kArrayElementBytes;
  };
  bool element_pending = false;  // after '[' or ',' in an array, before the element's first byte
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    bool starts = element_pending && c != ']';
    element_pending = false;
    if (starts) valueStarts();
    switch (c) {
      case '"': {
        size_t start = ++i;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        size_t n = std::min(i, text.size()) - start;
        longest = std::max(longest, n + 2);
        if (i >= text.size() || !validStringText(text.substr(start, n))) {
          longest_failing = std::max(longest_failing, n + 2);
        }
        bool key = depth > 0 && depth <= kLevels && object[depth - 1] && want_key[depth - 1];
        // A key lives in its member's node; a string value has a record of its own.
        total += (key ? 0 : kStringBytes) + stringChars(n);
        break;
      }
      case '{':
      case '[':
        total += c == '{' ? kObjectBytes : kArrayBytes;
        if (depth < kLevels) {
          object[depth] = c == '{';
          want_key[depth] = c == '{';
        }
        ++depth;
        element_pending = c == '[';
        break;
      case '}':
      case ']':
        if (depth > 0) --depth;
        break;
      case ':':
        if (depth > 0 && depth <= kLevels && object[depth - 1]) {
          want_key[depth - 1] = false;
          total += kMemberBytes;
        }
        break;
      case ',':
        if (depth > 0 && depth <= kLevels) {
          if (object[depth - 1]) {
            want_key[depth - 1] = true;
          } else {
            element_pending = true;
          }
        }
        break;
      default: {
        // A number or a literal: a token the lexer reads whole, as long as its run of bytes
        // that cannot end it.
        size_t start = i;
        while (i + 1 < text.size() &&
               std::string_view(" \t\n\r,]}:\"[{").find(text[i + 1]) == std::string_view::npos) {
          ++i;
        }
        longest = std::max(longest, i + 1 - start);
        if (!validScalarToken(text.substr(start, i + 1 - start))) {
          longest_failing = std::max(longest_failing, i + 1 - start);
        }
        break;
      }
    }
  }
  return total + lexerBytes(longest) + (longest_failing > 0 ? failureBytes(longest_failing) : 0);
}

base::Result<json> Parse(std::string_view text, const ParseLimits& limits) {
  if (limits.max_tree_bytes > 0 && TreeBytes(text) > limits.max_tree_bytes) {
    return base::Fail(base::Error::Wrap(
        fmt::format("json document would take more than {} bytes parsed", limits.max_tree_bytes),
        ErrJSONTooLarge()));
  }
  return parseAs<json>(text, limits.max_depth);
}

base::Result<json> ParseJSONBounded(std::string_view text, int max_depth) {
  return parseAs<json>(text, max_depth);
}

base::Result<json> Parse(std::string_view text) { return parseAs<json>(text, kMaxJSONDepth); }
base::Result<ojson> ParseOrdered(std::string_view text) {
  return parseAs<ojson>(text, kMaxJSONDepth);
}

void EmptyWithoutAllocating(json& j) { emptyWithoutAllocating(j); }
void EmptyWithoutAllocating(ojson& j) { emptyWithoutAllocating(j); }

std::string Dump(const json& j) { return dumpAs(j); }
std::string Dump(const ojson& j) { return dumpAs(j); }

std::string_view TypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

std::string TextOr(const json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Result<void> ExpectObject(const json& j, std::string_view record) {
  if (j.is_object() || j.is_null()) return {};
  return base::Fail(
      fmt::format("json: cannot unmarshal {} into value of type {}", TypeName(j), record));
}

base::Result<void> RequireObject(const json& j, std::string_view record) {
  if (j.is_object()) return {};
  return base::Fail(
      fmt::format("json: cannot unmarshal {} into value of type {}", TypeName(j), record));
}

base::Result<ojson> RawValue(std::string_view text) { return ParseOrdered(text); }

base::Result<void> CheckRawJSON(std::string_view field, std::string_view text) {
  if (text.empty()) return {};
  if (auto parsed = ParseOrdered(text); !parsed) {
    return base::Fail(base::Wrapf(fmt::format("{} is not valid JSON", field), parsed.error()));
  }
  return {};
}

Fields::Fields(const json& obj, std::string_view record) : record_(record) {
  if (obj.is_object()) {
    obj_ = &obj;
  } else if (!obj.is_null()) {
    err_ = base::Error::New(
        fmt::format("json: cannot unmarshal {} into value of type {}", TypeName(obj), record));
  }
}

const json* Fields::member(std::string_view key) const {
  if (err_ || obj_ == nullptr) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end()) return nullptr;
  return &*it;
}

const json* Fields::nested(std::string_view key) {
  const json* v = member(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (record_.empty() && !v->is_object()) {
    fail(base::Error::New(
        fmt::format("json: cannot unmarshal {} into field {}", v->type_name(), key)));
    return nullptr;
  }
  return v;
}

void Fields::mismatch(std::string_view key, const json& v, std::string_view want) {
  if (record_.empty()) {
    fail(base::Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                      v.type_name(), key, want)));
    return;
  }
  fail(base::Error::New(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}",
                                    TypeName(v), record_, key, want)));
}

base::Error Fields::inMember(std::string_view key, const base::Error& cause) const {
  if (record_.empty()) return cause;
  return base::Errorf("{}.{}: {}", record_, key, cause);
}

void Fields::Str(std::string_view key, std::string* out) {
  const json* v = member(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return mismatch(key, *v, "string");
  *out = v->get<std::string>();
}

void Fields::OptStr(std::string_view key, std::optional<std::string>* out) {
  const json* v = member(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return mismatch(key, *v, "string");
  *out = v->get<std::string>();
}

void Fields::Int(std::string_view key, int64_t* out) {
  const json* v = member(key);
  if (v == nullptr || v->is_null()) return;
  // The parser keeps a literal above the signed range as unsigned, and an unsigned value is an
  // integer too: it is asked first, so that such a value is refused rather than wrapped around.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      std::string field = record_.empty() ? std::string(key) : fmt::format("{}.{}", record_, key);
      fail(base::Error::New(
          fmt::format("json: cannot unmarshal number {} into field {} of type int64", u, field)));
      return;
    }
    *out = static_cast<int64_t>(u);
    return;
  }
  if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    return;
  }
  mismatch(key, *v, "int");
}

void Fields::Int(std::string_view key, int* out) {
  int64_t wide = *out;
  Int(key, &wide);
  if (!ok()) return;
  if (wide < INT32_MIN || wide > INT32_MAX) {
    std::string field = record_.empty() ? std::string(key) : fmt::format("{}.{}", record_, key);
    fail(base::Error::New(
        fmt::format("json: cannot unmarshal number {} into field {} of type int", wide, field)));
    return;
  }
  *out = static_cast<int>(wide);
}

void Fields::Bool(std::string_view key, bool* out) {
  const json* v = member(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return mismatch(key, *v, "bool");
  *out = v->get<bool>();
}

void Fields::StrList(std::string_view key, std::vector<std::string>* out) {
  const json* v = member(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return mismatch(key, *v, "[]string");
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (!item.is_string()) return mismatch(key, item, "string");
    items.push_back(item.get<std::string>());
  }
  *out = std::move(items);
}

void Fields::Raw(std::string_view key, std::string* out) {
  const json* v = member(key);
  if (v == nullptr || v->is_null()) return;
  *out = Dump(*v);
}

void Fields::RawObject(std::string_view key, std::string* out) {
  const json* v = member(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) return mismatch(key, *v, "map[string]interface {}");
  *out = Dump(*v);
}

base::Result<void> Fields::Done() const {
  if (err_) return base::Fail(*err_);
  return {};
}

}  // namespace vrelid::wire
