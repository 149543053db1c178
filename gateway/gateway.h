// The A2A gateway engine: team agents served as A2A agents. A Gateway is built from a Config
// (routes, cards, limits, the bridge that carries tasks to agents) and answers the gateway's
// HTTP routes: /health, /config, the root card, each route's card and each route's JSON-RPC
// endpoint. Tasks live in a TaskStore and callers are counted by a RateLimiter; both are shared
// by every gateway built from an older one, so a configuration change keeps tasks and windows.
//
// The engine does not own a socket: the program adapts its HTTP server to Request/Response.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "a2a/a2a.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "gateway/executor.h"
#include "vrelid/http/http.h"

namespace gateway {

using base::Duration;
using base::SysTime;

// ---- task records ----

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

// The JSON forms the gateway serves: parts always carry mediaType; empty members are left out.
// Compact JSON with <, > and & escaped inside strings.
std::string TaskJSON(const Task& task);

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

// ---- identifiers, time ----

base::Result<std::string> NewUUIDv4();
base::Result<std::string> RandomHex(int n);
std::string FormatTime(SysTime t);

// "unsupported a2a reply state %q" for anything but the four reply states (short or full).
base::Result<std::string> NormalizeReplyState(std::string_view state);
a2a::Message StatusMessage(std::string_view task_id, std::string_view context_id,
                           std::string_view state, std::string_view text);

// ---- task store ----

// All tasks in memory. Every operation returns copies. Expired records are dropped as soon as an
// operation sees that their time has come (no operation could show them any more).
class TaskStore {
 public:
  explicit TaskStore(base::NowFunc now = nullptr);

  struct CreateResult {
    std::optional<TaskRecord> record;  // absent when the cap was reached
    bool at_capacity = false;
  };
  // Creates a task unless the route already has `max_active` (when >= 1) active tasks of that
  // caller scope: the check and the creation are one step.
  base::Result<CreateResult> Create(std::string_view route_id, std::string_view caller_scope,
                                    std::string_view request_id, Duration ttl,
                                    const a2a::Message& message, int64_t max_active = 0);
  std::optional<TaskRecord> GetVisible(std::string_view route_id, std::string_view scope,
                                       std::string_view token, std::string_view id);
  std::vector<Task> ListVisible(std::string_view route_id, std::string_view scope,
                                std::string_view state, std::string_view context_id,
                                int64_t page_size, bool include_artifacts);
  int64_t ActiveCount(std::string_view route_id, std::string_view scope);
  std::optional<TaskRecord> FailTask(std::string_view id, std::string_view text);
  std::optional<TaskRecord> CancelTask(std::string_view route_id, std::string_view scope,
                                       std::string_view token, std::string_view id);
  struct ApplyOutcome {
    std::optional<TaskRecord> record;
    bool applied = false;
  };
  base::Result<ApplyOutcome> ApplyReply(std::string_view id, std::string_view context_id,
                                        std::string_view state, std::string_view text,
                                        const std::vector<a2a::Artifact>& artifacts);
  // Waits until the task is terminal, input- or auth-required, or the timeout passed (then the
  // task as it is). Absent when the task is gone. Returns early once Shutdown was called.
  std::optional<TaskRecord> Wait(std::string_view id, Duration timeout);
  std::optional<TaskRecord> UpdateState(std::string_view id, std::string_view state,
                                        std::optional<a2a::Message> message,
                                        const std::vector<a2a::Artifact>* artifacts);
  // The task's mail went out: SUBMITTED becomes WORKING; any later state (an early reply) stays.
  std::optional<TaskRecord> MarkWorking(std::string_view id);
  // The task exists, has not expired and is not terminal.
  bool Open(std::string_view id);
  // Calls `wake` once, outside the store's lock, when the task is terminal, input- or
  // auth-required, gone, or Shutdown was called: at once (before returning 0) when that holds
  // already, else later from the thread that made the change. The id removes it unwoken.
  using Waiter = std::function<void()>;
  uint64_t AddWaiter(std::string_view id, Waiter wake);
  bool RemoveWaiter(std::string_view id, uint64_t waiter);
  // Ends every Wait and wakes every waiter at once (the program is stopping).
  void Shutdown();
  size_t Size();

 private:
  struct Entry {
    TaskRecord rec;
    uint64_t seq = 0;
    std::vector<std::pair<uint64_t, Waiter>> waiters;
  };
  // The store's lock; on release it wakes the waiters that the locked section settled.
  class Locked;
  static bool settled(const TaskRecord& r);
  void wakeLocked(Entry& e);
  void sweepLocked(SysTime now);
  Entry* findLocked(std::string_view id, SysTime now);
  void changedLocked(Entry& e, bool was_terminal);
  int64_t ActiveCountLocked(std::string_view route_id, std::string_view scope);
  static bool canAccess(const TaskRecord& r, std::string_view scope, std::string_view token);

  std::mutex mu_;
  std::condition_variable cv_;
  base::NowFunc now_;
  std::map<std::string, Entry, std::less<>> tasks_;
  std::map<uint64_t, std::string> order_;
  std::multimap<SysTime, std::string> expiry_;
  std::map<std::pair<std::string, std::string>, int64_t> active_;
  uint64_t next_seq_ = 0;
  uint64_t next_waiter_ = 1;
  std::vector<Waiter> wake_;
  bool shutdown_ = false;
};

// ---- rate limiter ----

struct RateLimit {
  int64_t count = 0;
  Duration window{0};
};
// "N/s", "N/m", "N/h" and their long forms; empty gives count 0 (no limit).
base::Result<RateLimit> ParseRateLimit(std::string_view text);

class RateLimiter {
 public:
  explicit RateLimiter(base::NowFunc now = nullptr);
  base::Result<bool> Allow(std::string_view key, std::string_view limit);
  size_t Windows();

 private:
  struct Window {
    SysTime start{};
    Duration length{0};
    int64_t count = 0;
  };
  std::mutex mu_;
  base::NowFunc now_;
  std::map<std::string, Window, std::less<>> windows_;
  SysTime next_sweep_{};
};

// ---- audit ----

struct AuditEvent {
  std::string stage;
  std::string request_id;
  std::string route_id;
  std::string task_id;
  std::string caller_scope_class;
  std::string gateway_identity_hash;
  std::string target_address_hash;
  std::string custody_mode;
  std::string outcome;
  std::string code;
  int64_t latency_ms = 0;
  std::string verification_tier;
};
// One line of JSON (no newline), keys in record order, empty ones left out except stage.
std::string AuditEventJSON(const AuditEvent& event);

class AuditSink {
 public:
  virtual ~AuditSink() = default;
  // Never fails its caller; called from many threads at once.
  virtual void RecordA2A(const AuditEvent& event) = 0;
};

// "sha256:" + the first 8 bytes of SHA-256 of the trimmed text in hex; "" for a blank text.
std::string AuditHash(std::string_view text);
std::string CallerScopeClass(std::string_view scope);
int64_t LatencyMS(std::chrono::steady_clock::time_point start);

// ---- the bridge contract ----

struct BridgeTask {
  std::string request_id, route_id, address, task_id, context_id, message_id, caller_scope, text;
  Duration task_ttl{0};
};
struct BridgeCancel {
  std::string request_id, route_id, address, task_id, context_id;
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
};
class ReplyApplier {
 public:
  virtual ~ReplyApplier() = default;
  virtual ApplyResult ApplyBridgeReply(const BridgeReply& reply) = 0;
  // Whether replies to the task can still change it (it exists and is not terminal).
  virtual bool TaskOpen(std::string_view task_id) = 0;
};

// ---- configuration ----

struct CardText {
  std::string name, description;
  a2a::Provider provider;
  std::string version;
  bool streaming = false, push_notifications = false;
  std::vector<std::string> default_input_modes, default_output_modes;
  std::vector<a2a::Skill> skills;
};
using RouteCard = CardText;
using RouterCard = CardText;

struct AuthConfig {
  std::string mode;  // "", "none", "bearer", "static_api_key" (trimmed, any case)
  std::string static_api_key;
  std::string bearer_token;
};

struct Limits {
  int64_t max_message_bytes = 0;  // below 1: 1 MiB
  std::string rate_limit;
  int64_t max_concurrent_tasks = 0;  // below 1: no limit
  Duration task_ttl{0};              // below 1 ns: 1 h
};

struct PublicationExpectation {
  std::string address;
  std::string card_digest;
  bool required = false;
};

struct Route {
  std::string route_id;
  std::string address;
  std::string mode;
  bool disabled = false;
  Duration response_timeout{0};  // below 1 ns: 30 s
  AuthConfig auth;
  Limits limits;
  RouteCard card;
  std::optional<PublicationExpectation> publication;
};

struct Config {
  std::string host;
  std::string root_card_mode;  // "router", "default_agent" or "" (chosen by the build)
  std::string default_route_id;
  RouterCard router_card;
  std::vector<Route> routes;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<AuditSink> audit;
  SysTime accept_new_tasks_until{};  // the epoch: no deadline
  // Runs the blocking bridge calls and the time-outs of waiting sends. Optional: a gateway built
  // from an older one takes the older one's; otherwise the build starts its own.
  std::shared_ptr<Executor> executor;
};

// ---- cards ----

struct CardConfig {
  std::string host;
  std::string route_id;
  CardText text;
};
// The public web site of the product: provider URL of the default router card and host of the
// default card extension's URI.
inline constexpr std::string_view kProductSite = "https://telvo.dev";
base::Result<a2a::Card> PerAddressCard(const CardConfig& config);
base::Result<a2a::Card> RootDefaultCard(const CardConfig& config);
// `rpc_path` is the JSON-RPC path the router card names on the host.
base::Result<a2a::Card> RootRouterCard(std::string_view host, const CardText& text,
                                       std::string_view rpc_path);
base::Result<void> ValidateHost(std::string_view host);
base::Result<void> ValidateRouteConfig(std::string_view host, std::string_view route_id);

// ---- HTTP ----

struct Request {
  std::string method;
  std::string path;  // decoded URL path
  vrelid::HTTPHeaders headers;
  // Reads at most limit + 1 bytes of the body; unset means an empty body. A server that stopped
  // reading because the body is larger than Gateway::BodyLimit returns ErrBodyTooLarge. Called
  // at most once, from any thread, possibly after ServeAsync has returned.
  std::function<base::Result<std::string>(size_t limit)> read_body;
  base::Context ctx = base::Context::Background();
};
struct Response {
  int status = 200;
  vrelid::HTTPHeaders headers;
  std::string body;
};
// Content-Type application/json, compact JSON text + "\n" with <, > and & escaped.
Response JSONResponse(int status, std::string json_text);
// What Request::read_body returns when the server did not read a body because it is larger than
// Gateway::BodyLimit allows. The engine answers it 413 "request_too_large" on every path.
const base::Error& ErrBodyTooLarge();
// The body within the limit; nullopt when it is larger (or the server refused to read it).
std::optional<std::string> ReadBodyWithin(const Request& req, size_t limit);
// The body limit of every request that is not a POST to a route's JSON-RPC endpoint.
inline constexpr size_t kSmallBodyLimit = 4096;

// Escapes <, > and & in JSON text (they only ever occur inside strings).
std::string EscapeHTMLInJSON(std::string_view json);

struct RouteDiagnostic {
  std::string route_id, address, mode, card_path, rpc_path, auth_mode;
  bool disabled = false;
  std::string rate_limit;
  bool vrelid_required = false;
};
struct Diagnostics {
  std::string host, root_card_mode, default_route_id;
  bool task_execution = false;
  std::vector<RouteDiagnostic> routes;
};
std::string DiagnosticsJSON(const Diagnostics& d);

struct Health {
  std::string status = "ok";
  std::string host, root_card_mode;
  int64_t routes = 0;
  bool task_execution = false;
};
std::string HealthJSON(const Health& h);

// A route's message limit: its max_message_bytes, 1 MiB when below 1.
inline constexpr size_t kDefaultMaxMessageBytes = 1 << 20;
size_t MessageLimit(const Route& r);

// The JSON-RPC path the router card advertises. The gateway serves it: every call there is
// answered with the error "route required", which lists the routes' own endpoints.
inline constexpr std::string_view kRouterRPCPath = "/a2a/rpc";

class Gateway : public ReplyApplier, public std::enable_shared_from_this<Gateway> {
 public:
  // Builds a gateway; an older one passes on its task store and rate limiter.
  static base::Result<std::shared_ptr<Gateway>> New(const Gateway* old, Config config);

  ~Gateway() override;

  void SetAcceptNewTasksUntil(SysTime t);
  // The most body bytes a server may read for this request: the route's message limit on a
  // JSON-RPC endpoint (POST), kSmallBodyLimit for everything else.
  size_t BodyLimit(std::string_view method, std::string_view path) const;
  // Answers a request; `done` is called exactly once, from any thread, possibly before
  // ServeAsync returns (cards, GetTask and other in-memory work are answered inline). Never
  // blocks on the network: bridge calls run on the executor's workers, and a SendMessage that
  // waits for the agent's reply holds a waiter and a timer, not a thread.
  void ServeAsync(Request req, std::function<void(Response)> done) const;
  // The same, waiting for the answer (tests and simple callers).
  Response Serve(const Request& req) const;
  // The program is stopping: SendMessage takes no new task, every waiting SendMessage is
  // answered at once with its task as it stands (still working; not failed as timed out), and
  // no task is polled any more. Safe from any thread; the destructor joins the threads.
  void BeginShutdown();
  Diagnostics GetDiagnostics() const;
  Health GetHealth() const;
  ApplyResult ApplyBridgeReply(const BridgeReply& reply) override;
  bool TaskOpen(std::string_view task_id) override;

  const std::shared_ptr<TaskStore>& Tasks() const { return tasks_; }
  const std::shared_ptr<RateLimiter>& Limiter() const { return limiter_; }
  const Config& GetConfig() const { return config_; }

 private:
  Gateway() = default;
  Response serveStatic(const Request& req) const;
  void serveRPC(const Request& req, std::string_view route_id,
                std::function<void(Response)> done) const;
  // The route id of a JSON-RPC path ("" for the router's), and whether the path is one.
  std::string_view rpcRouteOf(std::string_view path, bool* is_rpc) const;
  void audit(const AuditEvent& e) const;

  Config config_;
  a2a::Card root_card_;
  std::string root_card_json_;
  std::map<std::string, std::string, std::less<>> route_card_json_;
  std::map<std::string, Route, std::less<>> routes_;
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<TaskStore> tasks_;
  std::shared_ptr<RateLimiter> limiter_;
  std::atomic<int64_t> accept_until_{0};
  bool task_execution_ = false;
  std::shared_ptr<AuditSink> audit_;
  std::shared_ptr<Executor> executor_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);

  friend class RPCCall;
  friend struct RPCAnswer;
};

}  // namespace gateway
