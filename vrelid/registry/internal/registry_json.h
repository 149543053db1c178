// JSON helpers for the registry client's source files (not for wider inclusion: it pulls in
// the full JSON header).
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vrelid {

// Converts JSON into a record, turning a decoding exception into an error.
template <class T>
base::Result<T> decodeJSONAs(const nlohmann::json& j) {
  try {
    return j.get<T>();
  } catch (const std::exception& e) {
    return base::Fail(std::string(e.what()));
  }
}

}  // namespace vrelid
