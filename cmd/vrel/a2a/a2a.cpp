// `vrel a2a card|send|status|cancel`: inspect and call A2A agents. Every wire operation goes
// through the a2a package; a card can be checked against its registry publication.
#include "a2a/a2a.h"

#include <fmt/chrono.h>

#include <chrono>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/vrel/a2a/a2a_credentials.h"
#include "cmd/vrel/a2a/a2a_shared.h"
#include "cmd/vrel/a2a/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "vrelid/encoding/url.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/registry/a2a_registry.h"
#include "vrelid/registry/registry_resolver.h"

namespace vrelcli {

using ojson = nlohmann::ordered_json;

// ---- shared ----

vrelid::HTTPClient A2AHTTPClient() {
  return vrelid::HTTPClient::API().WithTimeout(std::chrono::seconds(30));
}

vrelid::RegistryClient NewA2ARegistryClient(std::string_view prefix) {
  vrelid::RegistryClient client;
  client.resolver = vrelid::RegistryResolver::NewRegistryResolver(A2AHTTPClient());
  client.http_client = A2AHTTPClient();
  auto now = std::chrono::floor<std::chrono::nanoseconds>(base::SystemNow());
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  std::tm utc = fmt::gmtime(std::chrono::system_clock::to_time_t(secs));
  client.request_id = fmt::format("{}{:%Y%m%dT%H%M%S}.{:09d}", prefix, utc, (now - secs).count());
  return client;
}

base::Result<std::pair<std::string, std::string>> SplitA2AAddress(std::string_view address) {
  vrelid::NetworkAddress parsed = vrelid::ParseNetworkAddress(address);
  if (!parsed.ok) return base::Fail("address must be domain/name");
  return std::make_pair(parsed.domain, parsed.name);
}

std::string RedactedRegistryError(const base::Error& err) {
  if (const auto* reg = err.As<vrelid::RegistryError>()) {
    if (!base::IsBlank(reg->code)) return std::string(base::TrimSpace(reg->code));
    return fmt::format("registry http {}", reg->status_code);
  }
  return err.Message();
}

std::string CompactJSONText(const ojson& value) {
  std::string raw = value.dump(-1, ' ', false, ojson::error_handler_t::replace);
  return base::EscapeHTMLInJSON(raw) + "\n";
}

std::string URLPath(std::string_view url) {
  auto u = vrelid::ParseURL(base::TrimSpace(url));
  return u ? u->path : std::string();
}

a2a::VerificationResult VerifyA2ACardWithVRELID(const base::Context& ctx, std::string_view card_url,
                                                std::string_view digest, std::string_view address,
                                                std::string_view registry_url) {
  a2a::VerificationResult out;
  out.tier = 2;
  out.digest = std::string(digest);
  auto failed = [&](std::string code, std::string message) {
    out.status = "failed";
    out.code = std::move(code);
    out.message = std::move(message);
    return out;
  };
  auto split = SplitA2AAddress(address);
  if (!split) return failed("a2a_address_invalid", split.error().Message());

  vrelid::RegistryClient client = NewA2ARegistryClient("vrel-a2a-");
  if (!base::IsBlank(registry_url)) {
    if (auto set = client.SetFallbackRegistryURL(base::TrimSpace(registry_url)); !set) {
      return failed("a2a_registry_url_invalid", set.error().Message());
    }
  }
  auto lookup = vrelid::GetA2APublication(ctx, client, split->first, split->second);
  if (!lookup.value) {
    return failed("vrelid_lookup_failed", RedactedRegistryError(lookup.value.error()));
  }
  if (!lookup.value->a2a) {
    return failed("a2a_publication_missing",
                  "VRELID has no active A2A publication for this address.");
  }
  const vrelid::A2APublicationLookupA2A& pub = *lookup.value->a2a;
  std::string status(base::TrimSpace(pub.status));
  if (!status.empty() && status != "active") {
    return failed("a2a_publication_unavailable", "VRELID A2A publication is not active.");
  }
  std::string verification(base::TrimSpace(pub.verification));
  if (!verification.empty() && verification != "vrelid_publication_available") {
    return failed("a2a_publication_unavailable", "VRELID publication is not available.");
  }
  if (pub.card_digest != digest) {
    return failed("a2a_card_digest_mismatch",
                  "Served card digest does not match active VRELID publication.");
  }
  std::string published_url(base::TrimSpace(pub.card_url));
  if (!published_url.empty() && published_url != base::TrimSpace(card_url)) {
    return failed("a2a_card_url_mismatch",
                  "Served card URL does not match active VRELID publication.");
  }
  out.status = "vrelid_verified";
  out.code = "vrelid_publication_verified";
  out.message = "VRELID publication active; served card digest matches.";
  return out;
}

namespace {

constexpr auto kCardTimeout = std::chrono::seconds(30);
constexpr auto kSendTimeout = std::chrono::seconds(90);
constexpr auto kA2ATaskTimeout = std::chrono::seconds(30);

// ---- card ----

struct CardOutput {
  std::string url;
  a2a::Card card;
  std::string digest;
  a2a::VerificationResult verification;
};

ojson cardOutputJSON(const CardOutput& o) {
  ojson interfaces = ojson::array();
  for (const auto& i : o.card.supported_interfaces) interfaces.push_back(a2a::ToJSON(i));
  ojson skills = ojson::array();
  for (const auto& s : o.card.skills) skills.push_back(a2a::ToJSON(s));
  ojson out = ojson::object();
  out["url"] = o.url;
  out["name"] = o.card.name;
  out["description"] = o.card.description;
  out["version"] = o.card.version;
  out["digest"] = o.digest;
  out["interfaces"] = std::move(interfaces);
  out["skills"] = std::move(skills);
  out["verification"] = a2a::ToJSON(o.verification);
  return out;
}

// A card, a task and a message come from a remote agent: every field is shown on its line with
// its control characters escaped, and a text's later lines are indented under its first.
std::string line(std::string_view text) { return SafeTerminalLine(text); }
constexpr std::string_view kTextIndent = "         ";

std::string verificationLines(const a2a::VerificationResult& v, std::string_view note_label) {
  std::string out = "Verification: " + line(v.status);
  if (!v.code.empty()) out += " (" + line(v.code) + ")";
  out += "\n";
  if (!v.message.empty()) out += fmt::format("{}{}\n", note_label, line(v.message));
  return out;
}

std::string formatCardOutput(const CardOutput& o) {
  std::string out;
  out += fmt::format("Name:       {}\n", line(o.card.name));
  out += fmt::format("Version:    {}\n", line(o.card.version));
  out += fmt::format("Digest:     {}\n", line(o.digest));
  out += verificationLines(o.verification, "Note:       ");
  for (const auto& i : o.card.supported_interfaces) {
    out += fmt::format("Interface:  {} {} {}\n", line(i.protocol_binding), line(i.protocol_version),
                       line(i.url));
  }
  for (const auto& s : o.card.skills) {
    out += fmt::format("Skill:      {} — {}\n", line(s.id), line(s.name));
  }
  return out;
}

base::Result<CardOutput> buildCardOutput(const base::Context& ctx, std::string_view card_url,
                                         std::string_view address, std::string_view registry_url) {
  CardOutput out;
  out.url = std::string(base::TrimSpace(card_url));
  auto fetched = TRY(a2a::FetchCard(ctx, A2AHTTPClient(), card_url));
  out.card = std::move(fetched.card);
  TRY(a2a::ValidateCard({URLPath(card_url), true, true, true}, out.card));
  out.digest = TRY(a2a::CardDigest(out.card)).digest;
  if (!base::IsBlank(address)) {
    out.verification = VerifyA2ACardWithVRELID(ctx, card_url, out.digest, base::TrimSpace(address),
                                               base::TrimSpace(registry_url));
  } else {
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

// ---- calls ----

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
  t.credentials = LoadA2ACredentialBestEffort(dir, card_url, t.rpc_url);
  t.card = std::move(fetched.card);
  if (!base::IsBlank(iface.tenant)) {
    return base::Fail(UsageErrorf(
        "A2A tenant-routed interfaces are not supported by vrel a2a yet; use a path-routed "
        "per-address card"));
  }
  return t;
}

a2a::Client rpcClient() {
  a2a::Client c;
  c.http_client = A2AHTTPClient();
  c.user_agent = "vrel/" + Build().version;
  return c;
}

std::string firstText(const std::vector<a2a::Part>& parts) {
  for (const auto& p : parts) {
    if (!base::IsBlank(p.text)) return p.text;
  }
  return {};
}

std::string taskText(const a2a::Task& task) {
  if (task.status.message) {
    std::string t = firstText(task.status.message->parts);
    if (!t.empty()) return t;
  }
  for (const auto& a : task.artifacts) {
    std::string t = firstText(a.parts);
    if (!t.empty()) return t;
  }
  return {};
}

std::string taskBearerToken(const a2a::Task& task) {
  if (task.metadata.empty()) return {};
  auto m = vrelid::wire::Parse(task.metadata.text);
  if (!m || !m->is_object()) return {};
  auto it = m->find("task_bearer_token");
  if (it == m->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string formatTask(const a2a::Task& task) {
  std::string out = fmt::format("Task:    {}\n", line(task.id));
  if (!task.context_id.empty()) out += fmt::format("Context: {}\n", line(task.context_id));
  out += fmt::format("State:   {}\n", line(task.status.state));
  if (std::string text = taskText(task); !text.empty()) {
    out += fmt::format("Text:    {}\n", SafeTerminalBlock(text, kTextIndent));
  }
  if (std::string token = taskBearerToken(task); !token.empty()) {
    out += fmt::format("Token:   {}\n", line(token));
  }
  return out;
}

std::string formatMessage(const a2a::Message& m) {
  std::string out = fmt::format("Message: {}\n", line(m.message_id));
  if (!m.context_id.empty()) out += fmt::format("Context: {}\n", line(m.context_id));
  if (std::string text = firstText(m.parts); !text.empty()) {
    out += fmt::format("Text:    {}\n", SafeTerminalBlock(text, kTextIndent));
  }
  return out;
}

void printTask(App& app, const a2a::Task& task) {
  if (app.json) {
    app.Out().WriteJSON(CompactJSONText(a2a::ToJSON(task)));
  } else {
    app.Out().Write(formatTask(task));
  }
}

// The exit status a task's state asks for, after its output.
base::Result<void> taskExitRule(const a2a::Task& task) {
  const std::string& s = task.status.state;
  if (s == "TASK_STATE_FAILED" || s == "TASK_STATE_CANCELED" || s == "TASK_STATE_REJECTED") {
    return base::Fail(CLIErrorf(1, "A2A task ended unsuccessfully: {}", s));
  }
  if (s == "TASK_STATE_INPUT_REQUIRED" || s == "TASK_STATE_AUTH_REQUIRED") {
    return base::Fail(CLIErrorf(3, "A2A task needs input or authentication: {}", s));
  }
  return {};
}

struct SendOptions {
  std::string context;
  bool wait = false;
  bool no_wait = false;
  std::string data;
};

base::Result<void> runSend(App& app, const SendOptions& o, const std::string& card_url,
                           const std::string& message) {
  if (o.wait && o.no_wait)
    return base::Fail(UsageErrorf("--wait and --no-wait are mutually exclusive"));
  std::string text(base::TrimSpace(message));
  if (text.empty()) return base::Fail(UsageErrorf("message must not be empty"));
  base::Context ctx = app.Ctx().WithTimeout(kSendTimeout);
  std::string dir = TRY(WorkingDirOr(""));
  CallTarget target = TRY(resolveCallTarget(ctx, dir, card_url));

  a2a::SendMessageParams params;
  params.message = TRY(a2a::NewUserTextMessage(o.context, text));
  params.configuration.return_immediately = !o.wait;
  params.configuration.accepted_output_modes = {"text/plain", "application/json"};
  if (!base::IsBlank(o.data)) {
    auto data = vrelid::wire::Parse(o.data);
    if (!data)
      return base::Fail(UsageErrorf("--data must be a JSON object: {}", data.error().Message()));
    if (!data->is_object()) {
      return base::Fail(
          UsageErrorf("--data must be a JSON object: json: cannot unmarshal {} into object",
                      vrelid::wire::TypeName(*data)));
    }
    params.metadata.text = vrelid::wire::Dump(*data);
  }

  std::string result;
  TRY(rpcClient().Call(ctx, target.rpc_url, "SendMessage", a2a::ToJSONText(params), &result,
                       target.credentials));
  a2a::SendMessageResult reply = TRY(a2a::FromJSONText<a2a::SendMessageResult>(result));
  if (!reply.task) {
    if (!reply.message)
      return base::Fail("a2a SendMessage result holds neither a task nor a message");
    // An agent that answers at once replies with a message and creates no task.
    if (app.json) {
      app.Out().WriteJSON(CompactJSONText(a2a::ToJSON(*reply.message)));
    } else {
      app.Out().Write(formatMessage(*reply.message));
    }
    return {};
  }
  const a2a::Task& task = *reply.task;
  if (auto saved =
          SaveA2ATaskToken(dir, target.rpc_url, task.id, taskBearerToken(task), base::SystemNow());
      !saved) {
    app.Err().Write(
        fmt::format("Warning: could not persist task token: {}\n", line(saved.error().Message())));
  }
  printTask(app, task);
  return taskExitRule(task);
}

base::Result<a2a::Task> taskCall(App& app, const std::string& card_url, const std::string& task_id,
                                 std::string_view method, int history) {
  base::Context ctx = app.Ctx().WithTimeout(kA2ATaskTimeout);
  std::string dir = TRY(WorkingDirOr(""));
  CallTarget target = TRY(resolveCallTarget(ctx, dir, card_url));
  std::string token = LoadA2ATaskTokenBestEffort(dir, card_url, target.rpc_url, task_id);
  if (!token.empty()) target.credentials.task_token = token;
  ojson params = {{"id", std::string(base::TrimSpace(task_id))}};
  if (history >= 0) params["historyLength"] = history;
  std::string result;
  TRY(rpcClient().Call(ctx, target.rpc_url, method, params.dump(), &result, target.credentials));
  return a2a::FromJSONText<a2a::Task>(result);
}

}  // namespace

void AddA2ACommands(Command& root, App& app) {
  auto& group = root.GetOrAddCommand("a2a", "Inspect and call A2A agents");
  group.group_id = "network";

  struct CardOptions {
    std::string address;
    std::string registry_url;
  };
  auto& card = group.AddCommand("card <url>", "Fetch and verify an A2A Agent Card");
  auto* co = card.Make<CardOptions>();
  card.args = ExactArgs(1);
  card.Flags().String("address", &co->address,
                      "telvo address to verify through VRELID, e.g. example.com/alice");
  card.Flags().String("registry-url", &co->registry_url, "VRELID registry URL for verification");
  card.run = [&app, co](Invocation& inv) -> base::Result<void> {
    base::Context ctx = app.Ctx().WithTimeout(kCardTimeout);
    CardOutput out = TRY(buildCardOutput(ctx, inv.args[0], co->address, co->registry_url));
    if (app.json) {
      app.Out().WriteJSON(CompactJSONText(cardOutputJSON(out)));
    } else {
      app.Out().Write(formatCardOutput(out));
    }
    return {};
  };

  auto& send = group.AddCommand("send <card-url> <message>", "Send a task message to an A2A agent");
  auto* so = send.Make<SendOptions>();
  send.args = ExactArgs(2);
  send.Flags().String("context", &so->context, "A2A context ID");
  send.Flags().Bool("wait", &so->wait, "Wait for terminal or interrupted task state");
  send.Flags().Bool("no-wait", &so->no_wait, "Return immediately after task creation");
  send.Flags().String("data", &so->data, "Additional JSON metadata object");
  send.run = [&app, so](Invocation& inv) { return runSend(app, *so, inv.args[0], inv.args[1]); };

  auto& status = group.AddCommand("status <card-url> <task-id>", "Fetch an A2A task");
  int* history = status.Make<int>();
  *history = -1;
  status.args = ExactArgs(2);
  status.Flags().Int("history", history, "History length to request; -1 uses server default");
  status.run = [&app, history](Invocation& inv) -> base::Result<void> {
    a2a::Task task = TRY(taskCall(app, inv.args[0], inv.args[1], "GetTask", *history));
    printTask(app, task);
    return taskExitRule(task);
  };

  auto& cancel = group.AddCommand("cancel <card-url> <task-id>", "Cancel an A2A task");
  cancel.args = ExactArgs(2);
  cancel.run = [&app](Invocation& inv) -> base::Result<void> {
    a2a::Task task = TRY(taskCall(app, inv.args[0], inv.args[1], "CancelTask", -1));
    printTask(app, task);
    return {};
  };
}

}  // namespace vrelcli
