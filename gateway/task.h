// A2A task records as the gateway keeps them, their states, and the identifiers and timestamps
// they carry.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/a2a.h"
#include "base/error.h"
#include "base/time.h"

namespace gateway {

using base::Duration;
using base::SysTime;

inline constexpr std::string_view kStateSubmitted = "TASK_STATE_SUBMITTED";
inline constexpr std::string_view kStateWorking = "TASK_STATE_WORKING";
inline constexpr std::string_view kStateInputRequired = "TASK_STATE_INPUT_REQUIRED";
inline constexpr std::string_view kStateAuthRequired = "TASK_STATE_AUTH_REQUIRED";
inline constexpr std::string_view kStateCompleted = "TASK_STATE_COMPLETED";
inline constexpr std::string_view kStateFailed = "TASK_STATE_FAILED";
inline constexpr std::string_view kStateRejected = "TASK_STATE_REJECTED";
inline constexpr std::string_view kStateCanceled = "TASK_STATE_CANCELED";
inline constexpr std::string_view kAnonymousScope = "anonymous:unscoped";

bool IsTerminalState(std::string_view state);

struct TaskStatus {
  std::string state;
  std::string timestamp;  // RFC 3339, UTC, whole seconds
  std::optional<a2a::Message> message;
};

struct Task {
  std::string id;
  std::string context_id;
  TaskStatus status;
  std::vector<a2a::Message> history;
  std::vector<a2a::Artifact> artifacts;
  std::map<std::string, std::string> metadata;  // request_id, task_bearer_token
};

struct TaskRecord {
  Task task;
  std::string route_id;
  std::string caller_scope;
  std::string task_token;
  std::string request_id;
  std::string message_id;
  SysTime created_at, updated_at, expires_at;
  bool terminal = false;
  bool cancellation = false;
};

base::Result<std::string> NewUUIDv4();
base::Result<std::string> RandomHex(int n);
std::string FormatTime(SysTime t);

// "unsupported a2a reply state %q" for anything but the four reply states (short or full).
base::Result<std::string> NormalizeReplyState(std::string_view state);
a2a::Message StatusMessage(std::string_view task_id, std::string_view context_id,
                           std::string_view state, std::string_view text);

}  // namespace gateway
