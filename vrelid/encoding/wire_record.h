// Declares the JSON mapping of a wire record: its ToJSON/FromJSON, defined in the record's .cpp
// file with WIRE_FIELDS and WIRE_RECORD (wire_json.h). Light enough for any header.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

#define WIRE_DECLARE(Record)                           \
  nlohmann::ordered_json ToJSON(const Record& record); \
  base::Result<void> FromJSON(const nlohmann::json& j, Record* record)
