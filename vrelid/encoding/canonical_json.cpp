#include "vrelid/encoding/canonical_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json.h"
#include "vrelid/encoding/internal/json_scan.h"

namespace vrelid {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Length (2 to 4) of the well-formed UTF-8 sequence at p, or 0 when the lead byte at p does
// not start one (stray continuation byte, overlong form, surrogate, above U+10FFFF, or cut
// short). An invalid lead counts as one byte, so decoding resumes at the next byte.
inline size_t utf8SequenceLength(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

// Appends to a string through a cursor: the string is kept sized to its capacity while
// writing, so each byte or chunk costs a bounds check and a copy, with no call into the
// string's growth code. The destructor trims the string to what was written.
class Out {
 public:
  explicit Out(std::string& s) : s_(s) {
    const size_t len = s_.size();
    s_.resize(s_.capacity());
    cur_ = s_.data() + len;
    end_ = s_.data() + s_.size();
  }
  ~Out() { s_.resize(static_cast<size_t>(cur_ - s_.data())); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  void put(char c) {
    if (cur_ == end_) [[unlikely]]
      grow(1);
    *cur_++ = c;
  }
  void put(const char* p, size_t n) {
    if (n == 0) return;
    if (n > static_cast<size_t>(end_ - cur_)) [[unlikely]]
      grow(n);
    std::memcpy(cur_, p, n);
    cur_ += n;
  }
  void put(std::string_view v) { put(v.data(), v.size()); }
  void put(size_t count, char c) {
    if (count > static_cast<size_t>(end_ - cur_)) [[unlikely]]
      grow(count);
    std::memset(cur_, c, count);
    cur_ += count;
  }

 private:
  [[gnu::noinline]] void grow(size_t n) {
    const size_t len = static_cast<size_t>(cur_ - s_.data());
    s_.resize(std::max(s_.size() * 2, len + n + 64));
    cur_ = s_.data() + len;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  char* cur_;
  char* end_;
};

// Appends straight to a string; suits short texts written into a caller's string, where
// Out's sizing to capacity would cost more than it saves.
struct StringSink {
  std::string& s;
  void put(char c) { s.push_back(c); }
  void put(const char* p, size_t n) { s.append(p, n); }
  void put(std::string_view v) { s.append(v); }
};

// The escaping shared by both writers; kGeneral selects the general writer's treatment of
// U+2028, U+2029 and invalid bytes. Runs of bytes that need no escape are appended at once.
template <bool kGeneral, class Sink>
void escapeInto(Sink& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  auto flush = [&] { out.put(text.data() + run, i - run); };
  while (i < n) {
    i = jsonscan::SkipPlain(p, i, n);
    if (i == n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const size_t len = utf8SequenceLength(p + i, n - i);
      if (len == 0) {
        flush();
        out.put(kGeneral ? std::string_view("\\ufffd") : std::string_view("\xEF\xBF\xBD"));
        run = ++i;
        continue;
      }
      // U+2028 is E2 80 A8, U+2029 is E2 80 A9.
      if (kGeneral && len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
        flush();
        out.put(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        run = i += 3;
        continue;
      }
      i += len;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out.put("\\\"");
        break;
      case '\\':
        out.put("\\\\");
        break;
      case '\b':
        out.put("\\b");
        break;
      case '\t':
        out.put("\\t");
        break;
      case '\n':
        out.put("\\n");
        break;
      case '\f':
        out.put("\\f");
        break;
      case '\r':
        out.put("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
        out.put(esc, sizeof esc);
      }
    }
    run = ++i;
  }
  flush();
}

template <class Int>
void appendInteger(Out& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.put(buf, static_cast<size_t>(r.ptr - buf));
}

// Number#toString of ECMAScript for a finite double. std::to_chars gives the shortest digit
// string that reads back to the same double (the nearest one when several are as short);
// the layout around those digits is ECMAScript's.
void appendECMAScriptNumber(Out& out, double v) {
  if (v == 0) {  // both +0 and -0
    out.put('0');
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // buf holds [-]d[.ddd]e(+|-)xx
  const char* p = buf;
  if (*p == '-') {
    out.put('-');
    ++p;
  }
  char digits[20];
  int k = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  int exp10 = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, exp10);
  const int n = exp10 + 1;  // the value is 0.digits × 10^n
  if (k <= n && n <= 21) {
    out.put(digits, static_cast<size_t>(k));
    out.put(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.put(digits, static_cast<size_t>(n));
    out.put('.');
    out.put(digits + n, static_cast<size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    out.put("0.");
    out.put(static_cast<size_t>(-n), '0');
    out.put(digits, static_cast<size_t>(k));
  } else {
    out.put(digits[0]);
    if (k > 1) {
      out.put('.');
      out.put(digits + 1, static_cast<size_t>(k - 1));
    }
    out.put('e');
    out.put(n - 1 < 0 ? '-' : '+');
    appendInteger(out, std::abs(n - 1));
  }
}

// Deeper values than this are refused rather than risking the stack: each level is one frame
// of the recursive writer, and the limit must hold in every build, the sanitizer builds (with
// their large frames) and small thread stacks included. What peers send is cut far shallower
// when it is parsed.
constexpr int kMaxDepth = 512;

class GeneralWriter {
 public:
  explicit GeneralWriter(std::string& out) : out_(out) {}

  // On failure returns false and leaves the reason in error_.
  bool Write(const nlohmann::json& v, int depth) {
    using Type = nlohmann::json::value_t;
    switch (v.type()) {
      case Type::null:
        out_.put("null");
        return true;
      case Type::boolean:
        out_.put(v.get<bool>() ? "true" : "false");
        return true;
      case Type::number_integer:
        appendInteger(out_, v.get<int64_t>());
        return true;
      case Type::number_unsigned:
        appendInteger(out_, v.get<uint64_t>());
        return true;
      case Type::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d)) {
          error_ = std::isnan(d) ? "json: unsupported value: NaN"
                   : d > 0       ? "json: unsupported value: +Inf"
                                 : "json: unsupported value: -Inf";
          return false;
        }
        appendECMAScriptNumber(out_, d);
        return true;
      }
      case Type::string:
        writeString(v.get_ref<const std::string&>());
        return true;
      case Type::array: {
        if (depth >= kMaxDepth) return tooDeep();
        out_.put('[');
        bool first = true;
        for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) {
          if (!first) out_.put(',');
          first = false;
          if (!Write(e, depth + 1)) return false;
        }
        out_.put(']');
        return true;
      }
      case Type::object: {
        if (depth >= kMaxDepth) return tooDeep();
        // object_t is a std::map over std::string, already in bytewise key order.
        out_.put('{');
        bool first = true;
        for (const auto& [key, member] : v.get_ref<const nlohmann::json::object_t&>()) {
          if (!first) out_.put(',');
          first = false;
          writeString(key);
          out_.put(':');
          if (!Write(member, depth + 1)) return false;
        }
        out_.put('}');
        return true;
      }
      case Type::binary:
        error_ = "json: unsupported type: binary";
        return false;
      case Type::discarded:
        error_ = "json: unsupported value: discarded";
        return false;
    }
    error_ = "json: unsupported value";
    return false;
  }

  const char* error() const { return error_; }

 private:
  void writeString(std::string_view s) {
    out_.put('"');
    escapeInto<true>(out_, s);
    out_.put('"');
  }
  bool tooDeep() {
    error_ = "json: value nested too deeply";
    return false;
  }

  Out out_;
  const char* error_ = nullptr;
};

}  // namespace

void writeEscapedString(std::string& sink, std::string_view text) {
  StringSink out{sink};
  escapeInto<false>(out, text);
}

std::string jsonStringValue(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  StringSink sink{out};
  sink.put('"');
  escapeInto<false>(sink, text);
  sink.put('"');
  return out;
}

void writeCanonicalJSONString(std::string& sink, std::string_view text) {
  sink.reserve(sink.size() + text.size() + 2);
  StringSink out{sink};
  out.put('"');
  escapeInto<true>(out, text);
  out.put('"');
}

std::string CanonicalTextObject(std::span<std::pair<std::string_view, std::string_view>> members) {
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t size = 2;
  for (const auto& [key, value] : members) size += key.size() + value.size() + 6;
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    writeCanonicalJSONString(out, members[i].first);
    out.push_back(':');
    writeCanonicalJSONString(out, members[i].second);
  }
  out.push_back('}');
  return out;
}

base::Result<std::string> CanonicalJSONValue(const nlohmann::json& value) {
  std::string out;
  out.reserve(256);
  {
    GeneralWriter w(out);
    if (!w.Write(value, 0)) return base::Fail(w.error());
  }
  return out;
}

FixedFieldWriter& FixedFieldWriter::String(std::string_view key, std::string_view value) {
  members_.emplace_back(key, jsonStringValue(value));
  return *this;
}

FixedFieldWriter& FixedFieldWriter::Int(std::string_view key, int64_t value) {
  members_.emplace_back(key, std::to_string(value));
  return *this;
}

FixedFieldWriter& FixedFieldWriter::Raw(std::string_view key, std::string_view json_text) {
  members_.emplace_back(key, json_text);
  return *this;
}

std::string FixedFieldWriter::Text() const {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(members_.size());
  size_t size = 2;
  for (const auto& m : members_) {
    sorted.push_back(&m);
    size += m.first.size() + m.second.size() + 4;
  }
  // std::string compares as unsigned bytes, which is the order the format needs.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  out.reserve(size);
  out.push_back('{');
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    out.append(sorted[i]->first);
    out.append("\":");
    out.append(sorted[i]->second);
  }
  out.push_back('}');
  return out;
}

}  // namespace vrelid
