// Assembly of the gateway: the mail transport (a workspace identity or the hosted bridge API),
// the mail bridge, the audit sink and the engine, from a file configuration.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "cmd/telvo-a2a-gw/file_config.h"
#include "cmd/telvo-a2a-gw/hosted_transport.h"
#include "cmd/telvo-a2a-gw/workspace_transport.h"
#include "gateway/audit.h"
#include "gateway/executor.h"
#include "gateway/gateway.h"
#include "gateway/mail_bridge.h"

namespace gwprog {

// The engine's workers: the gateway's for mail sends and the timers of waiting sends, the
// bridge's for conversation reads. With the server's threads (one per core) they stay within
// twice the cores on the machines this runs on.
inline constexpr int kSendWorkers = 4;
inline constexpr int kPollWorkers = 2;
// Mail sends made at once on the server's own threads (one per core) rather than on the send
// workers: a quarter of those threads, so that a slow mail service holds no more of them while
// cards and task reads go on (none on machines of fewer than four cores).
inline int SendsOnServerThreads() {
  return static_cast<int>(std::thread::hardware_concurrency() / 4);
}

struct Runtime {
  std::shared_ptr<gateway::Executor> executor, poll_executor;
  std::shared_ptr<gateway::AuditSink> audit;
  std::shared_ptr<gateway::MailBridge> bridge;
  std::shared_ptr<TCMailTransport> tc_transport;
  void ApplyConfig(const std::shared_ptr<gateway::Gateway>& gw, std::string_view identity,
                   const FileConfig& cfg);
};

struct Built {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<gateway::Gateway> gateway;
  std::string route_problems;  // hosted routes served disabled or left out, and why
  // Outside hosted mode: how the gateway resolves a route's address before it mails there.
  AddressResolver resolve_address;
  // Outside hosted mode: the coordination service the gateway's mail goes through.
  std::string service_url;
};
// With `check_only` (-check) nothing is written: the audit log is only checked to be one the
// gateway could open for appending. Otherwise a new runtime's audit log (its folder and file)
// is made only once the whole configuration is accepted.
base::Result<Built> BuildGatewayWithRuntime(std::shared_ptr<Runtime> runtime,
                                            const gateway::Gateway* old, const FileConfig& cfg,
                                            bool check_only = false);

}  // namespace gwprog
