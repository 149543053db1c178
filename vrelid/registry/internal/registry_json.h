// JSON helpers for the registry client's source files (not for wider inclusion: it pulls in
// the full JSON header).
#pragma once

#include <fmt/format.h>

#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vrelid/encoding/wire_json.h"

namespace vrelid {

// Decodes a registry record through its field list (FromJSON).
template <class T>
base::Result<T> decodeJSONAs(const nlohmann::json& j) {
  T out{};
  TRY(FromJSON(j, &out));
  return out;
}

// Decodes a JSON array of registry records.
template <class T>
base::Result<std::vector<T>> decodeJSONListAs(const nlohmann::json& j) {
  if (!j.is_array()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into array", wire::TypeName(j)));
  }
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& item : j) out.push_back(TRY(decodeJSONAs<T>(item)));
  return out;
}

}  // namespace vrelid
