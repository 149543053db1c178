// JSON mapping helpers for the service's wire records. Include from .cpp files only: it pulls
// in nlohmann/json.hpp.
//
// Decoding follows the service's contract: unknown keys are ignored, a missing key or a JSON
// null leaves the field at its zero value, and a value of the wrong type is an error naming the
// key. Encoding writes keys in the record's declared order (ordered_json).
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vrelid::wire {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects accepted in a document read from a peer. Writing,
// copying and comparing a parsed value recurse once per level, so a deeper document could
// exhaust the stack; 128 levels stay far inside it even with the sanitizers' larger frames,
// and no record of this system comes near it.
inline constexpr int kMaxJSONDepth = 128;

// Marks the error of a document nested too deeply (err.Is(ErrJSONTooDeep())).
const base::Error& ErrJSONTooDeep();

// Fails with "json nesting deeper than <max_depth>" (wrapping ErrJSONTooDeep()) when arrays and
// objects in `text` nest deeper than `max_depth` (brackets inside strings do not count). It does
// not check that the text is valid JSON; a parser does that afterwards.
base::Result<void> CheckJSONDepth(std::string_view text, int max_depth = kMaxJSONDepth);

// Parses one JSON document (the whole text), refusing nesting deeper than `max_depth`.
base::Result<json> ParseJSONBounded(std::string_view text, int max_depth);

// Marks the error of a document whose parsed tree would take more than its bound
// (err.Is(ErrJSONTooLarge())).
const base::Error& ErrJSONTooLarge();

// The memory the tree parsed from `text` (a json value) would take at the parse's peak, worked
// out from the text alone, without building anything: each value's slot (with the room and the
// copy of a growing array), each object's and array's allocation, each member's node, each
// string's own allocation, and the parser's two buffers for its longest token (a string or a
// number), with the allocator's overhead. A small
// text can make a large tree (`[{},{},...]` takes about thirty times its bytes), so a caller
// that must bound what it holds asks this first. It does not check that the text is valid JSON;
// for valid JSON it is at least what the parse allocates.
size_t TreeBytes(std::string_view text);

struct ParseLimits {
  int max_depth = kMaxJSONDepth;
  size_t max_tree_bytes = 0;  // TreeBytes of the text at most; 0: no bound
};
// Parses one JSON document (the whole text) within the limits, checked before anything is built:
// a text past one fails with ErrJSONTooDeep() or ErrJSONTooLarge().
base::Result<json> Parse(std::string_view text, const ParseLimits& limits);

// Parses one JSON document (the whole text) with the default bound kMaxJSONDepth: every
// document from a peer goes through these or ParseJSONBounded. A parse that runs out of memory
// gives back what it built and throws std::bad_alloc: the text is not at fault.
base::Result<json> Parse(std::string_view text);
base::Result<ojson> ParseOrdered(std::string_view text);

// Empties a tree from its leaves up without allocating. The library's destructor of an array or
// object with members first allocates room to flatten them (a pointer-sized slot a member), and a
// destructor that cannot allocate ends the process: a large tree held where memory may run out
// (a peer's body parsed near the process's limit) is emptied this way before it goes.
void EmptyWithoutAllocating(json& j);
void EmptyWithoutAllocating(ojson& j);

// Compact JSON text; invalid UTF-8 in strings is replaced rather than failing.
std::string Dump(const json& j);
std::string Dump(const ojson& j);

// The name of a JSON value's type as decoding errors print it ("string", "number", ...).
std::string_view TypeName(const json& j);

// Reads the members of one JSON object into record fields. The first failure is kept and
// returned by Done(); later calls do nothing.
class Fields {
 public:
  // `record` names the record in error messages ("into field Task.priority of type int"; a
  // nested record's error is prefixed "Task.comments: "). With an empty name a member is named
  // by its key alone ("into field origin of type string", the value's type as the JSON library
  // names it), a nested record's error comes through as it is, and a nested member that is not
  // an object fails with "json: cannot unmarshal <type> into field <key>". A JSON null reads as
  // an empty object.
  Fields(const json& obj, std::string_view record);

  void Str(std::string_view key, std::string* out);
  void Int(std::string_view key, int64_t* out);
  void Int(std::string_view key, int* out);
  void Bool(std::string_view key, bool* out);
  void StrList(std::string_view key, std::vector<std::string>* out);
  // Absent or null stays nullopt; a string (even empty) is present.
  void OptStr(std::string_view key, std::optional<std::string>* out);
  // The member's compact JSON text; absent or null gives "".
  void Raw(std::string_view key, std::string* out);
  // A JSON object member kept as compact text; absent or null gives "".
  void RawObject(std::string_view key, std::string* out);

  // Nested records: `decode(const json&, T*) -> base::Result<void>`.
  template <class T, class F>
  void Obj(std::string_view key, T* out, F decode) {
    const json* v = nested(key);
    if (v == nullptr) return;
    if (auto r = decode(*v, out); !r) fail(inMember(key, r.error()));
  }
  template <class T, class F>
  void OptObj(std::string_view key, std::optional<T>* out, F decode) {
    const json* v = nested(key);
    if (v == nullptr) return;
    T value{};
    if (auto r = decode(*v, &value); !r) {
      fail(inMember(key, r.error()));
      return;
    }
    *out = std::move(value);
  }
  template <class T, class F>
  void List(std::string_view key, std::vector<T>* out, F decode) {
    const json* v = member(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_array()) {
      mismatch(key, *v, "array");
      return;
    }
    std::vector<T> items;
    items.reserve(v->size());
    for (const auto& item : *v) {
      T value{};
      if (auto r = decode(item, &value); !r) {
        fail(inMember(key, r.error()));
        return;
      }
      items.push_back(std::move(value));
    }
    *out = std::move(items);
  }

  base::Result<void> Done() const;
  bool ok() const { return !err_.has_value(); }
  // The key is present with a value other than null.
  bool Has(std::string_view key) const {
    const json* v = member(key);
    return v != nullptr && !v->is_null();
  }

 private:
  const json* member(std::string_view key) const;
  // The member a nested record is decoded from: null when absent or null, or after a failure.
  const json* nested(std::string_view key);
  void mismatch(std::string_view key, const json& v, std::string_view want);
  base::Error inMember(std::string_view key, const base::Error& cause) const;
  void fail(base::Error e) {
    if (!err_) err_ = std::move(e);
  }

  const json* obj_ = nullptr;
  std::string record_;
  std::optional<base::Error> err_;
};

// The text of a member of `obj`, or "" when `obj` is not an object or the member is absent or
// not a string: for records read leniently, where a bad member is skipped, not refused.
std::string TextOr(const json& obj, std::string_view key);

// Fails unless `j` is an object or null, as decoding a record from it requires.
base::Result<void> ExpectObject(const json& j, std::string_view record);
// Fails unless `j` is an object: for documents that must be present, where null is refused too.
base::Result<void> RequireObject(const json& j, std::string_view record);

// Moves a decoded value into `out`: lets a decoder that returns its record serve where the
// `decode(const json&, T*)` form is wanted.
template <class T>
base::Result<void> Assign(base::Result<T> decoded, T* out) {
  if (!decoded) return base::Fail(decoded.error());
  *out = std::move(*decoded);
  return {};
}

// Fails unless `text` is empty (the field is then left out or null) or one JSON document:
// "<field> is not valid JSON: <cause>". Request paths call it for every raw-JSON field before
// encoding, since the encoder has no way to refuse and would send such text as null.
base::Result<void> CheckRawJSON(std::string_view field, std::string_view text);

// Embeds a raw JSON text (as kept by Fields::Raw) into an ordered document.
base::Result<ojson> RawValue(std::string_view text);

// Parses `text` and decodes it with `decode(const json&, T*)`.
template <class T, class F>
base::Result<T> DecodeText(std::string_view text, F decode) {
  auto j = Parse(text);
  if (!j) return base::Fail(j.error());
  T out{};
  if (auto r = decode(*j, &out); !r) return base::Fail(r.error());
  return out;
}

// How an encoder writes a field: always; left out when empty, false or zero (or an unset
// optional); or, for an optional, written as null when unset (a list of strings: when empty).
enum class Opt { kAlways, kOmitEmpty, kNull };

// Record descriptions: each record lists its fields once, in declared order, with
//   WIRE_FIELDS(Record) { v.Field("key", r.member, Opt::...); ... }
// and WIRE_RECORD(Record, "Name") then defines its ToJSON/FromJSON (declared in the record's
// header) over the Encoder and Decoder below. Nested records use their own ToJSON/FromJSON,
// found by argument-dependent lookup.
#define WIRE_FIELDS(Record)                             \
  template <class V, class R>                           \
  requires std::same_as<std::remove_const_t<R>, Record> \
  void describeFields(V& v, R& r)

#define WIRE_RECORD(Record, Name)                                   \
  nlohmann::ordered_json ToJSON(const Record& r) {                  \
    ::vrelid::wire::Encoder e;                                      \
    describeFields(e, r);                                           \
    return std::move(e.out);                                        \
  }                                                                 \
  base::Result<void> FromJSON(const nlohmann::json& j, Record* r) { \
    ::vrelid::wire::Decoder d(j, Name);                             \
    describeFields(d, *r);                                          \
    return d.Done();                                                \
  }

template <class T>
concept HasToJSON = requires(const T& t) {
  { ToJSON(t) } -> std::same_as<ojson>;
};

// Raw JSON text kept in a string field (free objects, embedded records of other packages).
struct RawJSON {
  std::string* text;
};
struct ConstRawJSON {
  const std::string* text;
};
inline RawJSON AsRaw(std::string& s) { return {&s}; }
inline ConstRawJSON AsRaw(const std::string& s) { return {&s}; }

class Encoder {
 public:
  ojson out = ojson::object();

  void Field(const char* k, const std::string& v, Opt o = Opt::kAlways) {
    if (o == Opt::kOmitEmpty && v.empty()) return;
    out[k] = v;
  }
  void Field(const char* k, const int64_t& v, Opt o = Opt::kAlways) {
    if (o == Opt::kOmitEmpty && v == 0) return;
    out[k] = v;
  }
  void Field(const char* k, const bool& v, Opt o = Opt::kAlways) {
    if (o == Opt::kOmitEmpty && !v) return;
    out[k] = v;
  }
  void Field(const char* k, const std::vector<std::string>& v, Opt o = Opt::kAlways) {
    if (o == Opt::kOmitEmpty && v.empty()) return;
    if (o == Opt::kNull && v.empty()) {
      out[k] = nullptr;
      return;
    }
    out[k] = v;
  }
  void Field(const char* k, ConstRawJSON v, Opt o = Opt::kAlways) {
    if (v.text->empty()) {
      if (o != Opt::kOmitEmpty) out[k] = nullptr;
      return;
    }
    auto parsed = ParseOrdered(*v.text);
    out[k] = parsed ? std::move(*parsed) : ojson(nullptr);
  }
  template <class T>
  void Field(const char* k, const std::optional<T>& v, Opt o = Opt::kAlways) {
    if (!v.has_value()) {
      if (o != Opt::kOmitEmpty) out[k] = nullptr;
      return;
    }
    Field(k, *v, Opt::kAlways);
  }
  // A list that is sent only when it is set and not empty.
  void Field(const char* k, const std::optional<std::vector<std::string>>& v,
             Opt o = Opt::kAlways) {
    if (!v.has_value() || (o == Opt::kOmitEmpty && v->empty())) {
      if (o == Opt::kNull && !v.has_value()) out[k] = nullptr;
      return;
    }
    out[k] = *v;
  }
  template <HasToJSON T>
  void Field(const char* k, const T& v, Opt = Opt::kAlways) {
    out[k] = ToJSON(v);
  }
  template <HasToJSON T>
  void Field(const char* k, const std::vector<T>& v, Opt o = Opt::kAlways) {
    if (o == Opt::kOmitEmpty && v.empty()) return;
    ojson arr = ojson::array();
    for (const auto& item : v) arr.push_back(ToJSON(item));
    out[k] = std::move(arr);
  }
  template <HasToJSON T>
  void Field(const char* k, const std::map<std::string, T>& v, Opt o = Opt::kAlways) {
    if (o == Opt::kOmitEmpty && v.empty()) return;
    ojson obj = ojson::object();
    for (const auto& [name, item] : v) obj[name] = ToJSON(item);
    out[k] = std::move(obj);
  }
};

class Decoder {
 public:
  Decoder(const json& j, std::string_view record) : f_(j, record) {}

  void Field(const char* k, std::string& v, Opt = Opt::kAlways) { f_.Str(k, &v); }
  void Field(const char* k, int64_t& v, Opt = Opt::kAlways) { f_.Int(k, &v); }
  void Field(const char* k, bool& v, Opt = Opt::kAlways) { f_.Bool(k, &v); }
  void Field(const char* k, std::vector<std::string>& v, Opt = Opt::kAlways) { f_.StrList(k, &v); }
  void Field(const char* k, RawJSON v, Opt = Opt::kAlways) { f_.Raw(k, v.text); }
  void Field(const char* k, std::optional<std::string>& v, Opt = Opt::kAlways) { f_.OptStr(k, &v); }
  void Field(const char* k, std::optional<int64_t>& v, Opt = Opt::kAlways) {
    int64_t n = 0;
    bool present = has(k);
    f_.Int(k, &n);
    if (present && f_.ok()) v = n;
  }
  void Field(const char* k, std::optional<bool>& v, Opt = Opt::kAlways) {
    bool b = false;
    bool present = has(k);
    f_.Bool(k, &b);
    if (present && f_.ok()) v = b;
  }
  void Field(const char* k, std::optional<std::vector<std::string>>& v, Opt = Opt::kAlways) {
    std::vector<std::string> items;
    bool present = has(k);
    f_.StrList(k, &items);
    if (present && f_.ok()) v = std::move(items);
  }
  template <HasToJSON T>
  void Field(const char* k, T& v, Opt = Opt::kAlways) {
    f_.Obj(k, &v, [](const json& j, T* out) { return FromJSON(j, out); });
  }
  template <HasToJSON T>
  void Field(const char* k, std::optional<T>& v, Opt = Opt::kAlways) {
    f_.OptObj(k, &v, [](const json& j, T* out) { return FromJSON(j, out); });
  }
  template <HasToJSON T>
  void Field(const char* k, std::vector<T>& v, Opt = Opt::kAlways) {
    f_.List(k, &v, [](const json& j, T* out) { return FromJSON(j, out); });
  }
  // Absent or null stays nullopt; a list (even empty) is present.
  template <HasToJSON T>
  void Field(const char* k, std::optional<std::vector<T>>& v, Opt = Opt::kAlways) {
    if (!has(k)) return;
    std::vector<T> items;
    f_.List(k, &items, [](const json& j, T* out) { return FromJSON(j, out); });
    if (f_.ok()) v = std::move(items);
  }
  template <HasToJSON T>
  void Field(const char* k, std::map<std::string, T>& v, Opt = Opt::kAlways) {
    f_.Obj(k, &v, [](const json& j, std::map<std::string, T>* out) -> base::Result<void> {
      if (!j.is_object())
        return base::Fail(fmt::format("json: cannot unmarshal {} into map", TypeName(j)));
      for (auto it = j.begin(); it != j.end(); ++it) {
        T item{};
        if (auto r = FromJSON(it.value(), &item); !r) return r;
        (*out)[it.key()] = std::move(item);
      }
      return {};
    });
  }

  base::Result<void> Done() const { return f_.Done(); }

 private:
  bool has(const char* k) const { return f_.Has(k); }
  Fields f_;
};

// Encodes and decodes a record by its field list alone, for records with no ToJSON/FromJSON of
// their own (records private to one file). The WIRE_FIELDS list must be declared in the
// record's own namespace, where argument-dependent lookup finds it.
template <class R>
ojson EncodeFields(const R& record) {
  Encoder e;
  describeFields(e, record);
  return std::move(e.out);
}
template <class R>
base::Result<void> DecodeFields(const json& j, std::string_view record_name, R* out) {
  Decoder d(j, record_name);
  describeFields(d, *out);
  return d.Done();
}

}  // namespace vrelid::wire
