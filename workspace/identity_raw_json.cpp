/*
 * Parses JSON text into RawJSON trees and writes them back in canonical or indented form without
 * altering how numbers were written. ParseRawJSON first collects the number literals from the
 * text, then lets a SAX parse drive rawBuilder, which takes those literals in order as number
 * events arrive. A second, strict parse only tells whether anything follows the value. Both
 * writers walk the finished tree recursively and rely on its sorted member map for key order, and
 * the indented one hands scalars to the canonical one.
 */
#include "workspace/identity_raw_json.h"

#include "base/json.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/wire_json.h"

namespace workspace {

namespace {

using njson = nlohmann::json;

// The number literals of a JSON text in the order they appear (text inside strings skipped).
// The parser reports integers by value only, which turns "-0" into "0"; the signed text must
// carry the number as written, so each number event takes its literal from here.
std::vector<std::string> numberLiterals(std::string_view text) {
  // The list must line up one to one with the parser's number events. For
  // {"a":-0,"b":"7","c":1.50} it is "-0", "1.50"; the 7 sits inside a string and is passed over.
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string. In "a\"1" the digit is therefore still inside the string.
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = i;
      // Takes the longest run of number characters without checking the grammar. In valid JSON the
      // run ends at a blank, comma or closing bracket; malformed runs are left for the parser to
      // reject.
      while (i < text.size() &&
             (std::string_view("0123456789+-.eE").find(text[i]) != std::string_view::npos)) {
        ++i;
      }
      out.emplace_back(text.substr(start, i - start));
      continue;
    }
    ++i;
  }
  return out;
}

// Builds RawJSON from the parser's events; every number keeps its literal text.
class rawBuilder {
 public:
  explicit rawBuilder(std::vector<std::string> literals) : literals_(std::move(literals)) {}

  RawJSON root;
  std::string error;

  bool null() { return put(RawJSON{}); }
  bool boolean(bool b) {
    RawJSON v;
    v.kind = RawJSON::Kind::kBool;
    v.b = b;
    return put(std::move(v));
  }
  bool number_integer(njson::number_integer_t n) { return put(RawJSON::Number(literal(n))); }
  bool number_unsigned(njson::number_unsigned_t n) { return put(RawJSON::Number(literal(n))); }
  // The parser hands over the literal of a float itself, so the collected one is skipped. Without
  // the step, the integer in [1.5,-0] would get "1.5". Integers too large for 64 bits also arrive
  // here, with their digits intact.
  bool number_float(njson::number_float_t, const std::string& s) {
    ++next_literal_;
    return put(RawJSON::Number(s));
  }
  bool string(std::string& s) { return put(RawJSON::String(s)); }
  bool binary(njson::binary_t&) { return false; }
  bool start_object(std::size_t) {
    RawJSON v;
    v.kind = RawJSON::Kind::kObject;
    return open(std::move(v));
  }
  // The key arrives before its value, so it is parked in the slot of the innermost open object
  // until put uses it.
  bool key(std::string& k) {
    keys_.back() = k;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    RawJSON v;
    v.kind = RawJSON::Kind::kArray;
    return open(std::move(v));
  }
  bool end_array() { return close(); }
  // Returning false stops the parse; the message stays in error for ParseRawJSON to report.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

 private:
  std::vector<RawJSON> stack_;
  // Runs parallel to stack_, with one pending key per open container. Arrays get a slot too, left
  // empty, so that open and close can push and pop both in step.
  std::vector<std::string> keys_;
  std::vector<std::string> literals_;
  size_t next_literal_ = 0;

  template <class N>
  std::string literal(N n) {
    // The fallback to the parsed value serves the strict pass, which is built with no literals and
    // whose tree is discarded.
    if (next_literal_ < literals_.size()) return literals_[next_literal_++];
    return std::to_string(n);
  }

  // Places a finished value: as the root when no container is open, otherwise in the innermost
  // open array or object.
  bool put(RawJSON v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    RawJSON& top = stack_.back();
    if (top.kind == RawJSON::Kind::kArray) {
      top.items.push_back(std::move(v));
    } else {
      // A repeated key keeps its last value, as a decoder into a map does.
      top.members[keys_.back()] = std::move(v);
    }
    return true;
  }
  bool open(RawJSON v) {
    stack_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  // The container leaves the stack before put runs, so that it lands in its parent. For [[1]] the
  // inner array is popped and appended to the outer one, which then becomes the root.
  bool close() {
    RawJSON v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(v));
  }
};

// Appends to out rather than returning strings, so nested values share one buffer. Numbers are
// copied verbatim, and no blanks are written between tokens.
void canonical(const RawJSON& v, std::string& out) {
  switch (v.kind) {
    case RawJSON::Kind::kNull:
      out += "null";
      return;
    case RawJSON::Kind::kBool:
      out += v.b ? "true" : "false";
      return;
    case RawJSON::Kind::kNumber:
      out += v.text;
      return;
    case RawJSON::Kind::kString:
      vrelid::writeCanonicalJSONString(out, v.text);
      return;
    case RawJSON::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items) {
        if (!first) out += ',';
        first = false;
        canonical(item, out);
      }
      out += ']';
      return;
    }
    case RawJSON::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.members) {
        if (!first) out += ',';
        first = false;
        vrelid::writeCanonicalJSONString(out, k);
        out += ':';
        canonical(item, out);
      }
      out += '}';
      return;
    }
  }
}

// Does not pad the first line of the value, since the caller has already written the key or the
// padding before it. Only inner lines and the closing bracket are padded, at depth + 1 and depth.
void indented(const RawJSON& v, int depth, std::string& out) {
  auto pad = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
  switch (v.kind) {
    case RawJSON::Kind::kArray: {
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < v.items.size(); ++i) {
        pad(depth + 1);
        indented(v.items[i], depth + 1, out);
        out += i + 1 < v.items.size() ? ",\n" : "\n";
      }
      pad(depth);
      out += ']';
      return;
    }
    case RawJSON::Kind::kObject: {
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      size_t i = 0;
      for (const auto& [k, item] : v.members) {
        pad(depth + 1);
        vrelid::writeCanonicalJSONString(out, k);
        out += ": ";
        indented(item, depth + 1, out);
        // The map has no index, so i counts the members written; the last one gets a newline
        // without a comma.
        out += ++i < v.members.size() ? ",\n" : "\n";
      }
      pad(depth);
      out += '}';
      return;
    }
    default:
      canonical(v, out);
  }
}

}  // namespace

base::Result<RawJSON> ParseRawJSON(std::string_view text) {
  // Runs before any parsing, so the tree that the recursive writers later walk has bounded depth.
  TRY(vrelid::wire::CheckJSONDepth(text));
  rawBuilder first(numberLiterals(text));
  bool ok = false;
  try {
    // The last argument makes the parse stop after the first value. This separates the two errors:
    // "{" fails here with the parser's message, while "{} {}" passes here and fails the strict
    // parse below.
    ok = njson::sax_parse(text, &first, njson::input_format_t::json, false);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  if (!ok) return base::Fail(first.error.empty() ? "invalid JSON" : first.error);
  // The first value parsed; a strict parse fails only on what follows it.
  rawBuilder strict({});
  bool whole = false;
  try {
    whole = njson::sax_parse(text, &strict, njson::input_format_t::json, true);
  } catch (const std::exception&) {
    whole = false;
  }
  if (!whole) return base::Fail("unexpected trailing data");
  return std::move(first.root);
}

std::string CanonicalRawJSON(const RawJSON& v) {
  std::string out;
  canonical(v, out);
  return out;
}

std::string IndentedRawJSON(const RawJSON& v, int depth) {
  std::string out;
  indented(v, depth, out);
  // Escaping the finished text is enough, because "<", ">" and "&" can occur in JSON only inside
  // strings.
  return base::EscapeHTMLInJSON(out);
}

}  // namespace workspace
