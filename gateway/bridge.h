// The contract between the engine and the bridge that carries tasks to agents and their replies
// back: the engine hands tasks and cancels to a Bridge, and the bridge applies replies through a
// ReplyApplier.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/a2a.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "gateway/task.h"

namespace gateway {

struct BridgeTask {
  std::string request_id, route_id, address, task_id, context_id, message_id, caller_scope, text;
  Duration task_ttl{0};
  // How long an answer is looked for (the route's response time); not positive: the TTL.
  Duration reply_within{0};
  // Who the task is charged to (a hash of the route and the caller's credential or network):
  // the service keeps each caller's unread mail within its own share of the gateway's.
  std::string caller_key{};
  // The network the caller is counted in (a hash of its address's IPv4 /24 or IPv6 /48; a
  // caller with the route's credentials, or of no known address, is a network of its own):
  // the service keeps the callers of one network together within a bounded part of the
  // gateway's share.
  std::string caller_network_key{};
};
struct BridgeCancel {
  std::string request_id, route_id, address, task_id, context_id;
  // The caller that cancels, and its network, as BridgeTask names them: the cancel mail is
  // charged to that caller's share like its tasks.
  std::string caller_key{};
  std::string caller_network_key{};
};
struct BridgeReply {
  std::string task_id, context_id, state, text;
  std::vector<a2a::Artifact> artifacts;
};

class Bridge {
 public:
  virtual ~Bridge() = default;
  virtual base::Result<void> CancelTask(const base::Context& ctx, const BridgeCancel& c) = 0;
  virtual base::Result<void> SendTask(const base::Context& ctx, const BridgeTask& t) = 0;
  // The program is stopping: nothing more is read for any task.
  virtual void BeginShutdown() {}
};
// "a2a bridge is not configured": what a gateway without a bridge answers to SendTask.
const base::Error& ErrBridgeNotConfigured();

struct ApplyResult {
  std::optional<Task> task;
  bool applied = false;
  std::optional<base::Error> error;
  // Applied as a failure: the answer did not fit the task store and was not kept.
  bool dropped = false;
};
class ReplyApplier {
 public:
  virtual ~ReplyApplier() = default;
  virtual ApplyResult ApplyBridgeReply(const BridgeReply& reply) = 0;
  // Whether replies to the task can still change it (it exists and is not terminal).
  virtual bool TaskOpen(std::string_view task_id) = 0;
};

}  // namespace gateway
