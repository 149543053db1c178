// The gateway program's configuration file (or the environment-only hosted mode): its record,
// loading and decoding, and its conversion to the engine's configuration.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "gateway/audit.h"
#include "gateway/bridge.h"
#include "gateway/config.h"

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
  int64_t max_stored_tasks = 0, max_stored_bytes = 0;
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
  // Why the route cannot be served as its source wrote it (a hosted route whose credentials or
  // rate the gateway cannot have); no YAML key. A route with a reason is served disabled.
  std::string refusal;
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
  // The proxies (CIDRs) whose X-Forwarded-For names the client (see gateway::ForwardedClient);
  // none by default.
  std::vector<std::string> trusted_proxies;
  TCConfig tc_config;
  TCRuntimeMeta tc_runtime;  // state of the applied hosted configuration; no YAML key
};

// ---- helpers ----

std::string FirstNonEmpty(std::initializer_list<std::string_view> values);
std::string EnvValue(std::string_view name);
std::string StripTrailingSlashes(std::string s);
// `key`: the duration parser's message, for a text that is not a duration; 0 for blank. A
// negative duration, or one above `max`, is refused naming the key.
base::Result<Duration> ParseOptionalDuration(std::string_view key, std::string_view text,
                                             Duration max);
// "" below 1 s, else the duration text (90 gives "1m30s"). At most what a duration holds.
std::string SecondsDuration(int64_t seconds);
// The longest poll_interval and poll_timeout.
inline constexpr Duration kMaxPollInterval = std::chrono::hours(1);
inline constexpr Duration kMaxPollTimeout = gateway::kMaxTaskTTL;
bool TCConfigEnabled(const TCConfig& tc);
std::string TCBearerToken(const TCConfig& tc);
// "tc_config bearer token is required", naming the variable when bearer_token_env names one that
// is unset or blank.
base::Error TCBearerTokenMissing(const TCConfig& tc);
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

}  // namespace gwprog
