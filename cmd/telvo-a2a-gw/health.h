// The program's /health answer: the engine's health with the hosted configuration's state and
// the registry's.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "cmd/telvo-a2a-gw/file_config.h"
#include "cmd/telvo-a2a-gw/worker_pool.h"
#include "gateway/gateway.h"
#include "gateway/request.h"

namespace gwprog {

// The /health answer for a gateway and the configuration it was built from.
gateway::Response RuntimeHealth(const gateway::Gateway& gw, const FileConfig& cfg);
bool VersionAtLeast(std::string_view version, std::string_view minimum);
// Answers /health on the pool: the report asks the registry, a blocking call kept off the
// server's threads. A full pool answers 503 "server_busy"; a method but GET and HEAD, 405.
void ServeHealthAsync(std::string_view method, WorkerPool& pool,
                      std::shared_ptr<gateway::Gateway> gw, std::shared_ptr<const FileConfig> cfg,
                      std::function<void(gateway::Response)> done);

}  // namespace gwprog
