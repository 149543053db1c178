// The gateway program: its configuration file (or the environment-only hosted mode), the
// hosted runtime configuration it fetches and refreshes, the two mail transports (a workspace
// identity, or the hosted bridge API), the JSON Lines audit log, /health, and the assembly and
// serving of the engine (gateway/gateway.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "gateway/executor.h"
#include "gateway/gateway.h"
#include "gateway/mail_bridge.h"

namespace gwprog {

using base::Duration;
using base::SysTime;

// ---- settings whose values are the deployment's ----

inline constexpr std::string_view kDefaultPublicHost = "a2a.telvo.dev";
inline constexpr std::string_view kDefaultRegistryURL = "https://registry.telvo.dev";
inline constexpr std::string_view kDefaultHostedBaseURL = "https://app.telvo.dev";
inline constexpr std::string_view kMinimumRegistryVersion = "0.5.11";

// ---- the configuration record ----

struct CardConfig {
  std::string name, description;
  std::string provider_organization, provider_url;
  std::string version;
  bool streaming = false, push_notifications = false;
  std::vector<std::string> default_input_modes, default_output_modes;
  struct Skill {
    std::string id, name, description;
    std::vector<std::string> tags;
  };
  std::vector<Skill> skills;
};

struct AuthConfig {
  std::string mode, static_api_key, static_api_key_env, bearer_token, bearer_token_env;
};

struct LimitsConfig {
  int64_t max_message_bytes = 0;
  std::string rate_limit;
  int64_t max_concurrent_tasks = 0;
  std::string task_ttl;
};

struct PublicationConfig {
  std::string address, card_digest;
  bool required = false;
};

struct RouteConfig {
  std::string route_id, address, mode;
  bool disabled = false;
  std::string response_timeout;
  AuthConfig auth;
  LimitsConfig limits;
  CardConfig card;
  std::optional<PublicationConfig> vrelid_publication;
};

struct TCConfig {
  std::string base_url, url, bridge_url, gateway_id, bearer_token, bearer_token_env;
};

struct TCRuntimeMeta {
  std::string gateway_identity_status, config_revision, expires_at, fetch_status, fetch_error;
};

struct FileConfig {
  std::string listen, host, workspace_dir, team_id, root_card_mode, default_route_id;
  std::string gateway_identity, registry_url, poll_interval, poll_timeout;
  std::optional<bool> use_identity_auth, require_verified_replies;
  bool allow_unverified_local_reply = false, allow_question_reply = false;
  CardConfig router_card;
  std::vector<RouteConfig> routes;
  std::string audit_jsonl;
  TCConfig tc_config;
  TCRuntimeMeta tc_runtime;  // state of the applied hosted configuration; no YAML key
};

// ---- helpers ----

std::string FirstNonEmpty(std::initializer_list<std::string_view> values);
std::string EnvValue(std::string_view name);
std::string StripTrailingSlashes(std::string s);
// `key`: the duration parser's message, for a text that is not a duration; 0 for blank.
base::Result<Duration> ParseOptionalDuration(std::string_view key, std::string_view text);
// "" below 1 s, else the duration text (90 gives "1m30s").
std::string SecondsDuration(int64_t seconds);
bool TCConfigEnabled(const TCConfig& tc);
std::string TCBearerToken(const TCConfig& tc);
// The deadline for new tasks in hosted mode (the epoch: none).
base::Result<SysTime> TCAcceptNewTasksUntil(const FileConfig& cfg);
gateway::CardText DefaultRouterCard(std::string_view host);

// ---- loading ----

base::Result<FileConfig> DecodeFileConfig(std::string_view yaml_text);
base::Result<FileConfig> LoadFileConfig(const std::string& path);
// The hosted env configuration when TELVO_A2A_GATEWAY_CONFIG_TOKEN is set.
std::optional<FileConfig> HostedEnvConfig();
base::Result<FileConfig> LoadConfigOrHostedEnv(const std::string& path);
std::string GatewayIdentityFromConfig(const FileConfig& cfg);
base::Result<gateway::Config> GatewayConfigFromFile(std::shared_ptr<gateway::Bridge> bridge,
                                                    std::shared_ptr<gateway::AuditSink> audit,
                                                    const FileConfig& cfg);

// ---- hosted runtime configuration ----

struct TCFetchError {
  int status_code = 0;
  std::string message;
  std::string Message() const { return message; }
};
base::Result<std::string> TCConfigURL(const TCConfig& tc);
base::Result<void> ApplyTCRuntimeConfig(FileConfig* cfg);
// Merges one hosted document (JSON text) into the configuration.
base::Result<void> MergeTCRuntimeConfig(FileConfig* cfg, std::string_view document);
bool IsFatalInitialTCRuntimeConfigError(const base::Error& err);
FileConfig DegradedTCConfig(const base::Error& err, const FileConfig& base);
base::Result<FileConfig> LoadManagedTCConfig(bool at_start, const FileConfig& base);

// ---- transports and audit ----

base::Result<std::string> TCBridgeURL(const TCConfig& tc);

// The hosted bridge API as a mail transport: the hosted service mails on the route's behalf.
class TCMailTransport : public gateway::MailTransport {
 public:
  static base::Result<std::shared_ptr<TCMailTransport>> FromConfig(const FileConfig& cfg);
  void UpdateFromConfig(const FileConfig& cfg);

  base::Result<telvo::InboxResponse> MailConversation(const base::Context& ctx,
                                                      std::string_view conversation_id,
                                                      int limit) override;
  base::Result<telvo::SendMessageResponse> SendMessage(
      const base::Context& ctx, const telvo::SendMessageRequest& req) override;
  base::Result<telvo::SendMessageResponse> SendMessageByIdentity(
      const base::Context& ctx, const telvo::SendMessageRequest& req) override;
  base::Result<telvo::InboxResponse> MailConversationForRoute(const base::Context& ctx,
                                                              std::string_view route_id,
                                                              std::string_view target_address,
                                                              std::string_view conversation_id,
                                                              int limit) override;

 private:
  base::Result<std::string> doJSON(const base::Context& ctx, std::string_view method,
                                   const std::string& path, const std::string* body);
  std::shared_mutex mu_;
  std::string bridge_url_, gateway_id_, bearer_token_;
  std::map<std::string, std::string> route_by_address_;
};

struct WorkspaceTransport {
  std::shared_ptr<gateway::MailTransport> transport;
  std::string gateway_identity;
};
base::Result<WorkspaceTransport> WorkspaceMailClient(std::string_view workspace_dir,
                                                     std::string_view team_id,
                                                     std::string_view registry_url,
                                                     std::string_view gateway_identity);

class JSONLAuditSink : public gateway::AuditSink {
 public:
  explicit JSONLAuditSink(std::string path);
  ~JSONLAuditSink() override;
  void RecordA2A(const gateway::AuditEvent& event) override;

  // How many moves or removals at the path have been noticed so far, and a wait until more than
  // `seen` have been (false when `limit` passed first). Without a watch every record checks the
  // path itself, so there is nothing to wait for.
  uint64_t PathChanges();
  bool WaitPathChanges(uint64_t seen, std::chrono::milliseconds limit);

 private:
  void watch(std::stop_token stop);

  std::shared_mutex mu_;  // shared by writers of a line, held alone to reopen
  std::string path_;
  int fd_ = -1;  // the open file, and the identity it had when opened
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  // The directory of the path is watched; the watcher raises `check_` when the file's name is
  // moved, removed or replaced there, and the next record looks at the path. Without a watch (or
  // once it is lost) `check_` stays raised and every record looks.
  std::atomic<bool> check_{true};
  std::atomic<bool> watching_{false};
  int inotify_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that ends the watcher
  std::string name_;  // the file's name in the watched directory
  std::mutex changes_mu_;
  std::condition_variable changes_cv_;
  uint64_t changes_ = 0;
  std::jthread watcher_;
};
base::Result<std::shared_ptr<gateway::AuditSink>> AuditSinkFromConfig(const std::string& path);

// ---- health ----

// The /health answer for a gateway and the configuration it was built from.
gateway::Response RuntimeHealth(const gateway::Gateway& gw, const FileConfig& cfg);
bool VersionAtLeast(std::string_view version, std::string_view minimum);

// ---- assembly ----

// The engine's workers: the gateway's for mail sends and the timers of waiting sends, the
// bridge's for conversation reads. With the server's threads (one per core) they stay within
// twice the cores on the machines this runs on.
inline constexpr int kSendWorkers = 4;
inline constexpr int kPollWorkers = 2;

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
};
base::Result<Built> BuildGatewayWithRuntime(std::shared_ptr<Runtime> runtime,
                                            const gateway::Gateway* old, const FileConfig& cfg);

// At most a fixed number of threads, started when first needed, for the few calls that block
// (the registry probe of /health): a bounded queue, and Submit refuses when it is full. A thread
// that cannot be made leaves fewer; with none, Submit refuses. Stopping does not wait for a
// running call.
class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t queue_limit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  bool Submit(std::function<void()> fn);

 private:
  struct State;
  std::shared_ptr<State> state_;
};
inline constexpr size_t kWorkerThreads = 2;
inline constexpr size_t kWorkerQueue = 256;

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

// What -check warns about: cards that advertise what this gateway does not serve.
std::vector<std::string> CheckWarnings(const FileConfig& cfg);

// The program: flags, start-up, serving until SIGTERM. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace gwprog
