// The managed shape: a gateway that follows the hosted configuration.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "cmd/telvo-a2a-gw/assembly.h"
#include "cmd/telvo-a2a-gw/file_config.h"
#include "cmd/telvo-a2a-gw/worker_pool.h"
#include "gateway/gateway.h"
#include "gateway/request.h"

namespace gwprog {

// The handler of the hosted shape: swaps in a new gateway when a new revision arrives.
class ManagedGateway {
 public:
  ManagedGateway(FileConfig cfg, Built built)
      : cfg_(std::move(cfg)),
        gateway_(std::move(built.gateway)),
        runtime_(std::move(built.runtime)) {}
  gateway::Response Serve(const gateway::Request& req);
  // The server's form: `done` is called once, from any thread.
  void ServeAsync(gateway::Request req, WorkerPool& pool,
                  std::function<void(gateway::Response)> done);
  size_t BodyLimit(std::string_view method, std::string_view path);
  base::Result<void> ApplyRefreshSnapshot(const FileConfig& cfg);
  void MarkRefreshError(const base::Error& err);
  // One refresh: fetch, merge, apply; a failure marks the state stale.
  void RefreshOnce(const FileConfig& base);
  FileConfig CurrentConfig();
  std::shared_ptr<gateway::Gateway> CurrentGateway();

 private:
  std::shared_mutex mu_;
  FileConfig cfg_;
  std::shared_ptr<gateway::Gateway> gateway_;
  std::shared_ptr<Runtime> runtime_;
};

Duration TCConfigPollInterval();

}  // namespace gwprog
