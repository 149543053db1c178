// The JSON text the gateway writes: tasks in the form it serves (parts always carry mediaType;
// empty members are left out), every document compact with <, > and & escaped inside strings.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "gateway/status.h"
#include "gateway/task.h"

namespace gateway {

// Compact JSON with <, > and & escaped inside strings; invalid UTF-8 replaced.
std::string CompactJSON(const nlohmann::ordered_json& j);

nlohmann::ordered_json TaskToJSON(const Task& task);
// CompactJSON of TaskToJSON.
std::string TaskJSON(const Task& task);

// The routes whose deliveries fail, as /health lists them: route_id, error, failed_at.
nlohmann::ordered_json FailingRoutesJSON(const std::vector<RouteDeliveryFailure>& failing);

}  // namespace gateway
