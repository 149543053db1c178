/*
 * Fetches an agent's card, sends the agent a message, or makes a call on one of its tasks over
 * JSON-RPC. Both kinds of call first go through resolveCallTarget, which reads the card afresh,
 * takes the RPC URL from it and picks the stored credentials that fit. A task token found in the
 * reply to a send is saved in the working directory's credentials file. A2ATaskCall looks it up
 * there by task id, so it has to run in the same directory to find it.
 */
#include "workspace/a2a_call.h"

#include <chrono>
#include <utility>

#include "base/cli_error.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/selection.h"
#include "vrelid/encoding/wire_json.h"
#include "workspace/a2a_credentials.h"
#include "workspace/a2a_registry.h"

namespace workspace {

namespace {

using ojson = nlohmann::ordered_json;

constexpr auto kCardTimeout = std::chrono::seconds(30);
constexpr auto kSendTimeout = std::chrono::seconds(90);
constexpr auto kA2ATaskTimeout = std::chrono::seconds(30);
// A blocking send is answered when the agent answers or the route's own response_timeout runs
// out, whichever is first; the route's timeout is the gateway's to set (up to a day), so the
// caller waits for the gateway's answer up to that bound and a minute more, not its own 30 s.
constexpr auto kWaitForAnswer = std::chrono::hours(24) + std::chrono::minutes(1);

struct CallTarget {
  std::string rpc_url;
  a2a::CallCredentials credentials;
  a2a::Card card;
};

base::Result<CallTarget> resolveCallTarget(const base::Context& ctx, const std::string& dir,
                                           std::string_view card_url) {
  auto fetched = TRY(a2a::FetchCard(ctx, A2AHTTPClient(), card_url));
  TRY(a2a::ValidateCard({"", true, false, true}, fetched.card));
  a2a::Interface iface = TRY(a2a::SelectJSONRPCInterface(fetched.card));
  CallTarget t;
  t.rpc_url = iface.url;
  // Looked up after the card is read, since the match depends on the RPC URL, which may be on
  // another host than the card.
  t.credentials = LoadA2ACredentialBestEffort(dir, card_url, t.rpc_url);
  t.card = std::move(fetched.card);
  if (!base::IsBlank(iface.tenant)) {
    return base::Fail(base::UsageErrorf(
        "A2A tenant-routed interfaces are not supported by vrel a2a yet; use a path-routed "
        "per-address card"));
  }
  return t;
}

// Without `limit` the HTTP client's own timeouts stay. With it, both the overall and the header
// timeout are set, as a blocking send may get no headers until the agent has answered.
a2a::Client rpcClient(const std::string& user_agent,
                      std::optional<base::Duration> limit = std::nullopt) {
  a2a::Client c;
  c.http_client = A2AHTTPClient();
  if (limit) c.http_client = c.http_client->WithTimeout(*limit).WithHeaderTimeout(*limit);
  c.user_agent = user_agent;
  return c;
}

}  // namespace

base::Result<A2ACardOutput> FetchA2ACard(const base::Context& command_ctx,
                                         std::string_view card_url, std::string_view address,
                                         std::string_view registry_url) {
  // One 30-second limit covers both the card fetch and the registry check.
  base::Context ctx = command_ctx.WithTimeout(kCardTimeout);
  A2ACardOutput out;
  out.url = std::string(base::TrimSpace(card_url));
  auto fetched = TRY(a2a::FetchCard(ctx, A2AHTTPClient(), card_url));
  out.card = std::move(fetched.card);
  TRY(a2a::ValidateCard({URLPath(card_url), true, true, true}, out.card));
  out.digest = TRY(a2a::CardDigest(out.card)).digest;
  if (!base::IsBlank(address)) {
    out.verification = VerifyA2ACardWithVRELID(ctx, card_url, out.digest, base::TrimSpace(address),
                                               base::TrimSpace(registry_url));
  } else {
    // With no address there is no publication to compare with, so the card is reported as unsigned
    // at tier 0 even if it carries signatures; the message then says they were not verified.
    out.verification.tier = 0;
    out.verification.status = "unsigned";
    out.verification.digest = out.digest;
    if (!out.card.signatures.empty()) {
      out.verification.message =
          "Agent Card contains signatures; vrel a2a does not verify JWS yet. Use --address for "
          "VRELID publication verification.";
    }
  }
  return out;
}

// Metadata that is empty, malformed or not an object, and a token that is missing or not a string,
// give "" rather than an error. The string check must come before get, which throws on another
// type.
std::string A2ATaskBearerToken(const a2a::Task& task) {
  if (task.metadata.empty()) return {};
  auto m = vrelid::wire::Parse(task.metadata.text);
  if (!m || !m->is_object()) return {};
  auto it = m->find("task_bearer_token");
  if (it == m->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

base::Result<A2ASendResult> SendA2AMessage(const base::Context& command_ctx,
                                           const A2ASendOptions& o) {
  if (o.wait && o.no_wait)
    return base::Fail(base::UsageErrorf("--wait and --no-wait are mutually exclusive"));
  std::string text(base::TrimSpace(o.message));
  if (text.empty()) return base::Fail(base::UsageErrorf("message must not be empty"));
  base::Context ctx = command_ctx.WithTimeout(o.wait ? base::Duration(kWaitForAnswer)
                                                     : base::Duration(kSendTimeout));
  std::string dir = TRY(clientsetup::WorkingDirOr(""));
  // The card lookup has its own 30-second limit taken from command_ctx; under `ctx` a stalled card
  // server could hold a waiting send for a day.
  CallTarget target =
      TRY(resolveCallTarget(command_ctx.WithTimeout(kCardTimeout), dir, o.card_url));

  a2a::SendMessageParams params;
  params.message = TRY(a2a::NewUserTextMessage(o.context, text));
  // Giving neither flag behaves like --no-wait.
  params.configuration.return_immediately = !o.wait;
  params.configuration.accepted_output_modes = {"text/plain", "application/json"};
  if (!base::IsBlank(o.data)) {
    auto data = vrelid::wire::Parse(o.data);
    if (!data) {
      return base::Fail(
          base::UsageErrorf("--data must be a JSON object: {}", data.error().Message()));
    }
    if (!data->is_object()) {
      return base::Fail(
          base::UsageErrorf("--data must be a JSON object: json: cannot unmarshal {} into object",
                            vrelid::wire::TypeName(*data)));
    }
    // Encoding again gives compact text with sorted keys: {"b": 1, "a": 2} is sent as
    // {"a":2,"b":1}.
    params.metadata.text = vrelid::wire::Dump(*data);
  }

  std::string result;
  std::optional<base::Duration> limit;
  if (o.wait) limit = kWaitForAnswer;
  TRY(rpcClient(o.user_agent, limit)
          .Call(ctx, target.rpc_url, "SendMessage", a2a::ToJSONText(params), &result,
                target.credentials));
  a2a::SendMessageResult reply = TRY(a2a::FromJSONText<a2a::SendMessageResult>(result));
  A2ASendResult out;
  if (!reply.task) {
    if (!reply.message)
      return base::Fail("a2a SendMessage result holds neither a task nor a message");
    out.message = std::move(*reply.message);
    return out;
  }
  const a2a::Task& task = *reply.task;
  // The task already exists on the server, so a failed save is passed along in the result instead
  // of hiding the task behind an error. `task` refers into `reply`, so this must run before the
  // move below.
  if (auto saved = SaveA2ATaskToken(dir, target.rpc_url, task.id, A2ATaskBearerToken(task),
                                    base::SystemNow());
      !saved) {
    out.token_not_saved = std::move(saved.error());
  }
  out.task = std::move(*reply.task);
  return out;
}

base::Result<a2a::Task> A2ATaskCall(const base::Context& command_ctx, const std::string& card_url,
                                    const std::string& task_id, std::string_view method,
                                    int history, const std::string& user_agent) {
  base::Context ctx = command_ctx.WithTimeout(kA2ATaskTimeout);
  std::string dir = TRY(clientsetup::WorkingDirOr(""));
  CallTarget target = TRY(resolveCallTarget(ctx, dir, card_url));
  std::string token = LoadA2ATaskTokenBestEffort(dir, card_url, target.rpc_url, task_id);
  // The token saved for this task replaces one from the matching credential row; the row's other
  // credentials are still sent.
  if (!token.empty()) target.credentials.task_token = token;
  ojson params = {{"id", std::string(base::TrimSpace(task_id))}};
  // A history of 0 is sent as 0; a negative one leaves the key out.
  if (history >= 0) params["historyLength"] = history;
  std::string result;
  TRY(rpcClient(user_agent)
          .Call(ctx, target.rpc_url, method, params.dump(), &result, target.credentials));
  return a2a::FromJSONText<a2a::Task>(result);
}

}  // namespace workspace
