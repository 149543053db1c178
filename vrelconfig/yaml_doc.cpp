/*
 * Turns YAML text into checked text fields and writes ordered Value trees back as YAML. On the way
 * in, Parse gives a node tree from which Text and DecodeTextFields take strings, with errors that
 * name the line. On the way out, Encode walks the tree through writeMap and writeSeq, which call
 * each other for nested values and pass keys and text scalars through QuoteScalar. The two halves
 * must agree: whatever QuoteScalar leaves unquoted has to read back as the same text.
 */
#include "vrelconfig/yaml_doc.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "vrelid/encoding/yaml_load.h"

namespace vrelconfig::yamldoc {
namespace {

base::Error lineError(const YAML::Mark& mark, std::string_view msg) {
  if (mark.is_null()) return base::Errorf("yaml: {}", msg);
  return base::Errorf("yaml: line {}: {}", mark.line + 1, msg);
}

std::string kindTag(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Null:
      return "!!null";
    default:
      // Scalars are not resolved to a type: 12 and true are reported as !!str too.
      return "!!str";
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
size_t utf8Len(std::string_view s, size_t i, uint32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off at the end never reads
  // past the text.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 80 A8 the value goes from 0x2 to 0x80 to
    // 0x2028, the line separator that QuoteScalar escapes.
    v = (v << 6) | (cc & 0x3F);
  }
  *cp = v;
  return n;
}

// Words and forms that a YAML reader would turn into something other than the same text.
bool resolvesToNonString(std::string_view s) {
  // Lower case lets one table cover every spelling, such as "No" and "NULL".
  std::string lower = base::ToLowerASCII(s);
  static const char* const kWords[] = {"null", "~", "true", "false", "yes", "no",
                                       "y",    "n", "on",   "off",   "=",   "<<"};
  for (const char* w : kWords) {
    if (lower == w) return true;
  }
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  if (rest.empty()) return false;
  // Deliberately broad: "1x" is no number but is quoted as well, which costs two characters and
  // loses nothing.
  if (rest[0] >= '0' && rest[0] <= '9') return true;  // numbers, dates, times, base 60
  if (rest[0] == '.') {
    std::string tail = base::ToLowerASCII(rest.substr(1));
    if (!tail.empty() && tail[0] >= '0' && tail[0] <= '9') return true;
    if (tail == "inf" || tail == "nan") return true;
  }
  return false;
}

// Errs towards quoting. An unneeded pair of quotes is harmless, while a wrongly plain scalar would
// read back as another value or break the document.
bool plainAllowed(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kLeading = " -?:,[]{}#&*!|>'\"%@`~+";
  if (kLeading.find(s.front()) != std::string_view::npos) return false;
  if (s.back() == ' ' || s.back() == ':') return false;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Anything outside printable ASCII is refused here, so text with accents is always written in
    // double quotes.
    if (c < 0x20 || c > 0x7E) return false;
    // Flow punctuation and quotes are refused anywhere in the text, not only at the start.
    if (ch == ',' || ch == '[' || ch == ']' || ch == '{' || ch == '}' || ch == '"' || ch == '\'' ||
        ch == '\\') {
      return false;
    }
  }
  // A colon starts a value only before a space or at the end, and "#" starts a comment only after
  // a space. So "did:vrel:z6Mk" stays plain while "a: b" and "a #b" are quoted.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  return !resolvesToNonString(s);
}

}  // namespace

base::Result<YAML::Node> Parse(std::string_view text) { return vrelid::LoadYAML(text); }

base::Error KindError(const YAML::Node& node, std::string_view type) {
  return lineError(node.Mark(), fmt::format("cannot unmarshal {} into {}", kindTag(node), type));
}

base::Result<std::string> Text(const YAML::Node& node) {
  // IsDefined() has to come first: asking an absent yaml-cpp node for its type can throw.
  if (!node.IsDefined() || node.IsNull()) return std::string();
  if (node.IsScalar()) return node.Scalar();
  return base::Fail(KindError(node, "string"));
}

std::string KeyText(const YAML::Node& key) {
  if (key.IsDefined() && key.IsScalar()) return key.Scalar();
  return {};
}

base::Result<void> DecodeTextFields(const YAML::Node& node, std::string_view type,
                                    std::initializer_list<TextField> fields) {
  if (!node.IsDefined() || node.IsNull()) return {};
  if (!node.IsMap()) return base::Fail(KindError(node, type));
  // Walks the file's entries rather than the field list, so the first bad field in file order is
  // the one reported. Fields decoded before it keep their new values when the error returns.
  for (const auto& entry : node) {
    std::string key = KeyText(entry.first);
    for (const TextField& f : fields) {
      if (f.key == key) {
        *f.out = TRY(Text(entry.second));
        break;
      }
    }
  }
  return {};
}

base::Result<std::string> QuoteScalar(std::string_view text) {
  // The loop below relies on this check to decode whole sequences.
  if (!base::ValidUTF8(text)) {
    return base::Fail(base::Errorf("yaml: invalid UTF-8 in text {}", base::Quote(text)));
  }
  if (plainAllowed(text)) return std::string(text);
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = utf8Len(text, i, &cp);
    if (n == 0) n = 1;  // unreachable after the UTF-8 check
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        // Control characters without a short escape are written as two hex digits, so the bell
        // character 7 becomes \x07.
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02X}", cp);
        } else if (cp == 0x85 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
          // Line and byte-order characters that a reader would fold or drop.
          out += fmt::format("\\u{:04X}", cp);
        } else {
          // Copies the original bytes of the character, so other non-ASCII text stays readable
          // inside the quotes.
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

Value Value::Scalar(std::string text) {
  Value v;
  v.kind_ = Kind::kScalar;
  v.text_ = std::move(text);
  return v;
}

Value Value::Map() {
  Value v;
  v.kind_ = Kind::kMap;
  return v;
}

// Setting plain_ skips QuoteScalar, which would put quotes around the digits and turn the number
// into text.
Value Value::Int(int64_t n) {
  Value v = Scalar(std::to_string(n));
  v.plain_ = true;
  return v;
}

Value Value::Bool(bool b) {
  Value v = Scalar(b ? "true" : "false");
  v.plain_ = true;
  return v;
}

base::Result<std::string> Value::scalarText() const {
  if (plain_) return text_;
  return QuoteScalar(text_);
}

Value Value::Seq() {
  Value v;
  v.kind_ = Kind::kSeq;
  return v;
}

// Appends without looking for an equal key. Callers must set each key once, since Parse refuses a
// mapping with a repeated key.
Value& Value::Set(std::string key, Value v) {
  map_.emplace_back(std::move(key), std::move(v));
  return *this;
}

// Leaving the key out loses nothing for readers that use Text, which gives "" for an absent node.
Value& Value::SetIfNotEmpty(std::string key, const std::string& text) {
  if (!text.empty()) Set(std::move(key), Scalar(text));
  return *this;
}

Value& Value::Push(Value v) {
  seq_.push_back(std::move(v));
  return *this;
}

namespace {
// Below YAML's limit of 1024 characters for an implicit key, counted in bytes so that no
// character count is needed.
constexpr size_t kMaxImplicitKeyBytes = 1000;
}  // namespace

// `indent` is the column of the keys. With inline_first the caller has already written "- ", so
// the first key goes on that line without padding.
base::Result<void> Value::writeMap(std::string& out, int indent, bool inline_first) const {
  bool first = true;
  for (const auto& [key, value] : map_) {
    if (!(first && inline_first)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    std::string key_text = TRY(QuoteScalar(key));
    // Measured after quoting, because the escapes count towards the length that a reader sees.
    if (key_text.size() > kMaxImplicitKeyBytes) {
      // YAML reads a plain "key:" only up to 1024 characters; a longer key (an address or id
      // taken from a peer) goes in the explicit form, or the file could not be read back.
      out += "? ";
      out += key_text;
      out += '\n';
      // In the explicit form the ":" must stand in the same column as the "?". This also holds
      // after "- ", where writeSeq passes the column just behind the dash.
      out.append(static_cast<size_t>(indent), ' ');
    } else {
      out += key_text;
    }
    out += ':';
    switch (value.kind_) {
      case Kind::kScalar:
        out += ' ';
        out += TRY(value.scalarText());
        out += '\n';
        break;
      case Kind::kMap:
        // With nothing after the colon the value would read back as null, so an empty mapping is
        // written as {}.
        if (value.map_.empty()) {
          out += " {}\n";
        } else {
          out += '\n';
          TRY(value.writeMap(out, indent + 4, false));
        }
        break;
      case Kind::kSeq:
        if (value.seq_.empty()) {
          out += " []\n";
        } else {
          out += '\n';
          TRY(value.writeSeq(out, indent + 4));
        }
        break;
    }
  }
  return {};
}

base::Result<void> Value::writeSeq(std::string& out, int indent) const {
  for (const Value& item : seq_) {
    out.append(static_cast<size_t>(indent), ' ');
    out += '-';
    switch (item.kind_) {
      case Kind::kScalar:
        out += ' ';
        out += TRY(item.scalarText());
        out += '\n';
        break;
      case Kind::kMap:
        if (item.map_.empty()) {
          out += " {}\n";
        } else {
          out += ' ';
          // "- " takes two columns: for a dash in column 4 the first key starts in column 6, and
          // indent + 2 lines the later keys up below it.
          TRY(item.writeMap(out, indent + 2, true));
        }
        break;
      case Kind::kSeq:
        if (item.seq_.empty()) {
          out += " []\n";
        } else {
          out += '\n';
          TRY(item.writeSeq(out, indent + 4));
        }
        break;
    }
  }
  return {};
}

// Nested writers end each line themselves, so only a lone scalar needs a newline here. Empty
// collections are handled first because the writers would produce no text for them. On failure the
// partial text is discarded.
base::Result<std::string> Value::Encode() const {
  std::string out;
  switch (kind_) {
    case Kind::kScalar:
      out = TRY(scalarText()) + "\n";
      break;
    case Kind::kMap:
      if (map_.empty()) return std::string("{}\n");
      TRY(writeMap(out, 0, false));
      break;
    case Kind::kSeq:
      if (seq_.empty()) return std::string("[]\n");
      TRY(writeSeq(out, 0));
      break;
  }
  return out;
}

}  // namespace vrelconfig::yamldoc
