/*
 * Turns members of a parsed JSON object into typed C++ values without using exceptions for type
 * mismatches. The read functions share one path: member() looks the key up, a null pointer ends
 * the read successfully with the output untouched, and a value of the wrong type becomes an error
 * built by typeError(). Since outputs are written only on success, callers can preset defaults
 * before reading.
 */
#include "vrelid/json_fields.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace vrelid::jsonfields {
namespace {

base::Error typeError(std::string_view key, const nlohmann::json& value, std::string_view want) {
  return base::Error::New(fmt::format("json: cannot decode {} value into member {} of type {}",
                                      value.type_name(), base::Quote(key), want));
}

}  // namespace

base::Result<void> requireObject(const nlohmann::json& value, std::string_view what) {
  if (!value.is_object()) {
    return base::Fail(fmt::format("json: cannot decode {} value into {}", value.type_name(), what));
  }
  return {};
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  // A value that is no object looks the same as an absent member here, so a caller that must tell
  // them apart has to run requireObject first.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // The pointer refers into the caller's object, so it is usable only while that object lives and
  // is not changed.
  return &*it;
}

base::Result<void> readString(const nlohmann::json& object, std::string_view key,
                              std::string* out) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return base::Fail(typeError(key, *v, "string"));
  *out = v->get_ref<const std::string&>();
  return {};
}

base::Result<void> readOptionalString(const nlohmann::json& object, std::string_view key,
                                      std::optional<std::string>* out) {
  const nlohmann::json* v = member(object, key);
  // An optional that already holds text keeps it, so pass an empty one if absence has to show.
  if (v == nullptr) return {};
  if (!v->is_string()) return base::Fail(typeError(key, *v, "string"));
  *out = v->get_ref<const std::string&>();
  return {};
}

base::Result<void> readInt64(const nlohmann::json& object, std::string_view key, int64_t* out) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr) return {};
  if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      *out = static_cast<int64_t>(u);
      return {};
    }
  }
  return base::Fail(typeError(key, *v, "integer"));
}

base::Result<void> readBool(const nlohmann::json& object, std::string_view key, bool* out) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return base::Fail(typeError(key, *v, "bool"));
  *out = v->get<bool>();
  return {};
}

}  // namespace vrelid::jsonfields
