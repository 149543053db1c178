// The Agent2Agent protocol, version 1, as this system speaks it: the wire records (Agent Card,
// message, task, JSON-RPC envelope), the card digest, the strict card validator, fetching a
// card, one JSON-RPC call, the choice of a card's JSON-RPC interface and the builder of a user
// text message.
//
// The command line and the gateway both link this package, so both compute the same digest of
// a card and apply the same rules to it.
//
// Free-form JSON members (extension params, security schemes and requirements, task metadata,
// JSON-RPC params and results) are kept as compact JSON text; "" means absent.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vrelid/encoding/wire_record.h"
#include "vrelid/http/http.h"

namespace a2a {

// A free-form JSON object as compact text. Empty text or "{}" counts as empty.
struct JSONObject {
  std::string text;
  bool empty() const { return text.empty() || text == "{}"; }
  bool operator==(const JSONObject&) const = default;
};

struct Provider {
  std::string organization;
  std::string url;
};

struct Extension {
  std::string uri;
  std::string description;
  bool required = false;
  JSONObject params;
};

// The three switches are tri-state: absent, true or false.
struct Capabilities {
  std::optional<bool> streaming;
  std::optional<bool> push_notifications;
  std::vector<Extension> extensions;
  std::optional<bool> extended_agent_card;
};

struct Interface {
  std::string url;
  std::string protocol_binding;
  std::string protocol_version;
  std::string tenant;
};

// A security requirement is kept as the object the card holds: both the plain form
// ({name: [scopes]}) and the wrapped form ({"schemes": {name: {"list": [scopes]}}}) occur.
using SecurityRequirement = JSONObject;
using SecurityScheme = JSONObject;

struct Skill {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::string> examples;
  std::vector<std::string> input_modes;
  std::vector<std::string> output_modes;
  std::vector<SecurityRequirement> security_requirements;
};

struct Signature {
  std::string protected_header;  // JSON key "protected"
  std::string signature;
  JSONObject header;
};

struct Card {
  std::string name;
  std::string description;
  std::optional<Provider> provider;
  std::string version;  // the card's own version, not the protocol version
  std::string documentation_url;
  std::optional<Capabilities> capabilities;  // written as null when absent
  std::map<std::string, SecurityScheme> security_schemes;
  std::vector<SecurityRequirement> security_requirements;
  std::vector<std::string> default_input_modes;
  std::vector<std::string> default_output_modes;
  std::vector<Interface> supported_interfaces;
  std::vector<Skill> skills;
  std::vector<Signature> signatures;
  std::string icon_url;
};

struct Part {
  std::string text;
  std::string media_type;
};

struct Message {
  std::string message_id;
  std::string context_id;
  std::string task_id;
  std::string role;
  std::vector<Part> parts;
};

struct TaskStatus {
  std::string state;  // "TASK_STATE_COMPLETED", "TASK_STATE_FAILED", ...
  std::string timestamp;
  std::optional<Message> message;
};

struct Artifact {
  std::string artifact_id;
  std::string name;
  std::vector<Part> parts;
};

struct Task {
  std::string id;
  std::string context_id;
  TaskStatus status;
  std::vector<Message> history;
  std::vector<Artifact> artifacts;
  JSONObject metadata;
};

struct SendConfiguration {
  bool return_immediately = false;
  std::vector<std::string> accepted_output_modes;
};

struct SendMessageParams {
  Message message;
  SendConfiguration configuration;  // always written, even with no members
  JSONObject metadata;
};

// The result of SendMessage: a task, or (from agents that answer at once) a message.
struct SendMessageResult {
  std::optional<Task> task;
  std::optional<Message> message;
};

// A JSON-RPC error object. It is also an error value (base::Error::From) so that callers can
// read its code, message and data.
struct RPCError {
  int64_t code = 0;
  std::string message;
  std::string data;  // any JSON value as compact text; "" when absent

  // "a2a rpc error <code> <data.code>: <message>" when data is an object holding a non-empty
  // string "code", else "a2a rpc error <code>: <message>".
  std::string Message() const;
};

struct RPCEnvelope {
  std::string jsonrpc;
  std::string id;
  std::string method;
  std::string params;  // any JSON value; "" when absent
  std::string result;  // kept unparsed; "" when absent
  std::optional<RPCError> error;
};

// The outcome of checking a card against its registry publication (filled by the commands).
struct VerificationResult {
  int64_t tier = 0;
  std::string status;
  std::string code;
  std::string message;
  std::string digest;
};

WIRE_DECLARE(JSONObject);
WIRE_DECLARE(Provider);
WIRE_DECLARE(Extension);
WIRE_DECLARE(Capabilities);
WIRE_DECLARE(Interface);
WIRE_DECLARE(Skill);
WIRE_DECLARE(Signature);
WIRE_DECLARE(Card);
WIRE_DECLARE(Part);
WIRE_DECLARE(Message);
WIRE_DECLARE(TaskStatus);
WIRE_DECLARE(Artifact);
WIRE_DECLARE(Task);
WIRE_DECLARE(SendConfiguration);
WIRE_DECLARE(SendMessageParams);
WIRE_DECLARE(SendMessageResult);
WIRE_DECLARE(RPCError);
WIRE_DECLARE(RPCEnvelope);
WIRE_DECLARE(VerificationResult);

// Compact JSON text of a record, and a record decoded from JSON text (depth-bounded).
template <class T>
std::string ToJSONText(const T& record);
template <class T>
base::Result<T> FromJSONText(std::string_view text);

// ---- digest and validation ----

struct CardDigestResult {
  std::string canonical;  // canonical JSON of the card without "signatures"
  std::string digest;     // "sha256:" + 64 lower-case hex digits
};
// The card as JSON, read back as a generic object (numbers as double-precision values), with
// "signatures" removed, in canonical JSON, and its SHA-256.
base::Result<CardDigestResult> CardDigest(const Card& card);

// `path` is the URL path the card is served at ("" when unknown). The switches turn on the
// interface binding rule, the per-address tenant rule and the media-mode rule.
struct ValidateOptions {
  std::string path;
  bool require_jsonrpc10 = false;
  bool direct_per_address = false;
  bool check_media_modes = false;
};
base::Result<void> ValidateCard(const ValidateOptions& options, const Card& card);
base::Result<void> ValidateCardMap(const nlohmann::json& object, const ValidateOptions& options);

// The first interface with binding "JSONRPC", version "1.0" and a non-blank url, as stored;
// "agent card has no JSONRPC 1.0 interface" when there is none.
base::Result<Interface> SelectJSONRPCInterface(const Card& card);

// ---- wire operations ----

// Sent on every card fetch and JSON-RPC call: agents of protocol 1.0 read a request without it
// as an older protocol version.
inline constexpr std::string_view kProtocolVersionHeader = "A2A-Version";
inline constexpr std::string_view kProtocolVersion = "1.0";

inline constexpr size_t kMaxCardBytes = 2 * 1024 * 1024;
inline constexpr size_t kMaxRPCResponseBytes = 4 * 1024 * 1024;

struct FetchedCard {
  std::string body;  // the bytes read (at most kMaxCardBytes)
  Card card;
};
// GET of the trimmed URL with Accept: application/json. Without a client, one with a 30 s
// overall limit is used. A status outside 2xx is "fetch agent card: http <status>"; a redirect
// to another origin is refused, naming where it led.
base::Result<FetchedCard> FetchCard(const base::Context& ctx,
                                    const std::optional<vrelid::HTTPClient>& client,
                                    std::string_view url);

// Values sent with a call, each only when not empty (callers trim them).
struct CallCredentials {
  std::string api_key;       // X-A2A-API-Key
  std::string bearer_token;  // Authorization: Bearer
  std::string caller_id;     // X-A2A-Caller-ID
  std::string task_token;    // X-A2A-Task-Token
  bool empty() const {
    return api_key.empty() && bearer_token.empty() && caller_id.empty() && task_token.empty();
  }
};

class Client {
 public:
  std::optional<vrelid::HTTPClient> http_client;  // a 30 s client when unset
  std::string user_agent;                         // sent when set
  std::string request_id;                         // fixed request id; random when blank

  // One JSON-RPC 2.0 call. `params` is JSON text ("" leaves it out). With `result` given, the
  // reply's non-empty result is stored there as compact text, and a reply without one fails
  // with "a2a rpc response missing result". A JSON-RPC error in the reply is returned as an
  // error carrying the RPCError. A call refuses a redirect to another origin, so that the
  // message and any credentials only reach the server they were meant for.
  base::Result<void> Call(const base::Context& ctx, std::string_view url, std::string_view method,
                          std::string_view params, std::string* result,
                          const CallCredentials& credentials = {}) const;
};

// `n` random bytes (16 when n <= 0) from the system's secure source as 2n lower-case hex
// digits. A failing source is an error: ids must not become predictable.
base::Result<std::string> RandomHexString(int n);

// A user message: id "msg-" + 32 random hex digits, the trimmed context id, role "ROLE_USER",
// one text/plain part with the text as given.
base::Result<Message> NewUserTextMessage(std::string_view context_id, std::string_view text);

}  // namespace a2a
