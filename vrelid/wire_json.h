// JSON mapping helpers for the service's wire records. Include from .cpp files only: it pulls
// in nlohmann/json.hpp.
//
// Decoding follows the service's contract: unknown keys are ignored, a missing key or a JSON
// null leaves the field at its zero value, and a value of the wrong type is an error naming the
// key. Encoding writes keys in the record's declared order (ordered_json).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vrelid::wire {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Parses one JSON document (the whole text).
base::Result<json> Parse(std::string_view text);
base::Result<ojson> ParseOrdered(std::string_view text);

// Compact JSON text; invalid UTF-8 in strings is replaced rather than failing.
std::string Dump(const json& j);
std::string Dump(const ojson& j);

// The name of a JSON value's type as decoding errors print it ("string", "number", ...).
std::string_view TypeName(const json& j);

// Reads the members of one JSON object into record fields. The first failure is kept and
// returned by Done(); later calls do nothing.
class Fields {
 public:
  // `record` names the record in error messages. A JSON null reads as an empty object.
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
    const json* v = member(key);
    if (v == nullptr || v->is_null()) return;
    if (auto r = decode(*v, out); !r) fail(base::Errorf("{}.{}: {}", record_, key, r.error()));
  }
  template <class T, class F>
  void OptObj(std::string_view key, std::optional<T>* out, F decode) {
    const json* v = member(key);
    if (v == nullptr || v->is_null()) return;
    T value{};
    if (auto r = decode(*v, &value); !r) {
      fail(base::Errorf("{}.{}: {}", record_, key, r.error()));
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
        fail(base::Errorf("{}.{}: {}", record_, key, r.error()));
        return;
      }
      items.push_back(std::move(value));
    }
    *out = std::move(items);
  }

  base::Result<void> Done() const;
  bool ok() const { return !err_.has_value(); }

 private:
  const json* member(std::string_view key) const;
  void mismatch(std::string_view key, const json& v, std::string_view want);
  void fail(base::Error e) {
    if (!err_) err_ = std::move(e);
  }

  const json* obj_ = nullptr;
  std::string record_;
  std::optional<base::Error> err_;
};

// Fails unless `j` is an object or null, as decoding a record from it requires.
base::Result<void> ExpectObject(const json& j, std::string_view record);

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

}  // namespace vrelid::wire
