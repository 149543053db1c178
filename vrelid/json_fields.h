// Reading members of decoded JSON objects into plain records: a missing member or null leaves
// the field as it is, a member of another type is an error naming the member.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrelid::jsonfields {

base::Result<void> requireObject(const nlohmann::json& value, std::string_view what);

base::Result<void> readString(const nlohmann::json& object, std::string_view key, std::string* out);
// Present (also as "") or absent; null counts as absent.
base::Result<void> readOptionalString(const nlohmann::json& object, std::string_view key,
                                      std::optional<std::string>* out);
// JSON integers only; a number with a fraction or out of range is refused.
base::Result<void> readInt64(const nlohmann::json& object, std::string_view key, int64_t* out);
base::Result<void> readBool(const nlohmann::json& object, std::string_view key, bool* out);

// The member when present and not null, else nullptr.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);

}  // namespace vrelid::jsonfields
