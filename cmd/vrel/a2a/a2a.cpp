// `vrel a2a card|send|status|cancel`: inspect and call A2A agents (workspace/a2a_call.h); these
// commands read the flags and print cards, tasks and messages.
#include "a2a/a2a.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/a2a/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "workspace/a2a_call.h"

namespace vrelcli {

using ojson = nlohmann::ordered_json;

namespace {

// One line of compact JSON with "<", ">" and "&" escaped, plus "\n".
std::string CompactJSONText(const ojson& value) {
  // Invalid UTF-8 from an agent is replaced with U+FFFD here; with the library's default handler,
  // dump would throw on it. The -1 indent keeps the value on one line, and escaping runs on the
  // finished text.
  std::string raw = value.dump(-1, ' ', false, ojson::error_handler_t::replace);
  return base::EscapeHTMLInJSON(raw) + "\n";
}

// ---- card ----

ojson cardOutputJSON(const workspace::A2ACardOutput& o) {
  // Both lists start as explicit arrays, so a card without interfaces or skills prints [] and not
  // null.
  ojson interfaces = ojson::array();
  for (const auto& i : o.card.supported_interfaces) interfaces.push_back(a2a::ToJSON(i));
  ojson skills = ojson::array();
  for (const auto& s : o.card.skills) skills.push_back(a2a::ToJSON(s));
  ojson out = ojson::object();
  // An ordered_json object keeps insertion order, so the order of these assignments is the key
  // order a reader sees.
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
// Nine spaces, the width of "Text:" plus its four padding spaces, so that later lines of a text
// start in the same column as its first.
constexpr std::string_view kTextIndent = "         ";

// The caller passes the note's label with its padding, so the note fits the columns of the
// surrounding output. Status "failed" with code "expired" gives "Verification: failed (expired)";
// an empty code drops the parentheses and an empty message drops the note line.
std::string verificationLines(const a2a::VerificationResult& v, std::string_view note_label) {
  std::string out = "Verification: " + line(v.status);
  if (!v.code.empty()) out += " (" + line(v.code) + ")";
  out += "\n";
  if (!v.message.empty()) out += fmt::format("{}{}\n", note_label, line(v.message));
  return out;
}

// Labels are padded to twelve columns, except the longer "Verification:". Each interface and each
// skill gets a line of its own, so an empty list leaves no trace. The description appears only in
// the JSON form.
std::string formatCardOutput(const workspace::A2ACardOutput& o) {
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

// ---- calls ----

std::string firstText(const std::vector<a2a::Part>& parts) {
  // The first part whose text is not blank wins and is returned untrimmed; later parts are not
  // joined to it. An empty result means that no part had text, and callers then leave out the text
  // line.
  for (const auto& p : parts) {
    if (!base::IsBlank(p.text)) return p.text;
  }
  return {};
}

std::string taskText(const a2a::Task& task) {
  // The status message goes before the artifacts, but only if it has text. A message whose parts
  // are all blank falls through to the first artifact with text, so a finished task can still show
  // its result.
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

std::string formatTask(const a2a::Task& task) {
  std::string out = fmt::format("Task:    {}\n", line(task.id));
  if (!task.context_id.empty()) out += fmt::format("Context: {}\n", line(task.context_id));
  out += fmt::format("State:   {}\n", line(task.status.state));
  if (std::string text = taskText(task); !text.empty()) {
    out += fmt::format("Text:    {}\n", SafeTerminalBlock(text, kTextIndent));
  }
  // The token is read from the task by a helper and gets its own line only in the text form; the
  // JSON form prints the task just as ToJSON gives it.
  if (std::string token = workspace::A2ATaskBearerToken(task); !token.empty()) {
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
  // States are compared as exact strings. TASK_STATE_REJECTED gives exit status 1 and
  // TASK_STATE_AUTH_REQUIRED gives 3; any state not listed here, including an unknown one, counts
  // as success.
  const std::string& s = task.status.state;
  if (s == "TASK_STATE_FAILED" || s == "TASK_STATE_CANCELED" || s == "TASK_STATE_REJECTED") {
    return base::Fail(CLIErrorf(1, "A2A task ended unsuccessfully: {}", s));
  }
  // A separate status lets a script tell a task that waits for its caller from one that has ended
  // badly.
  if (s == "TASK_STATE_INPUT_REQUIRED" || s == "TASK_STATE_AUTH_REQUIRED") {
    return base::Fail(CLIErrorf(3, "A2A task needs input or authentication: {}", s));
  }
  return {};
}

// Storage for the flags of `send`. The two wait flags are independent and are passed on as given;
// nothing in this struct or in runSend chooses between them.
struct SendOptions {
  std::string context;
  bool wait = false;
  bool no_wait = false;
  std::string data;
};

std::string userAgent() { return "vrel/" + Build().version; }

base::Result<void> runSend(App& app, const SendOptions& o, const std::string& card_url,
                           const std::string& message) {
  // The braces fill the parameters by position. Several neighbours share a type, so swapping
  // context and data, or the two wait flags, would still compile. An error returns here, before
  // anything is printed.
  workspace::A2ASendResult sent = TRY(workspace::SendA2AMessage(
      app.Ctx(), {card_url, message, o.context, o.wait, o.no_wait, o.data, userAgent()}));
  // Without a task the message is dereferenced unchecked, so a successful send must carry one of
  // the two. This branch returns success because there is no task state to judge.
  if (!sent.task) {
    // An agent that answers at once replies with a message and creates no task.
    if (app.json) {
      app.Out().WriteJSON(CompactJSONText(a2a::ToJSON(*sent.message)));
    } else {
      app.Out().Write(formatMessage(*sent.message));
    }
    return {};
  }
  // Failing to store the token does not fail the command, since the task already exists. The
  // warning goes to Err() so that JSON written to Out() stays parseable.
  if (sent.token_not_saved) {
    app.Err().Write(fmt::format("Warning: could not persist task token: {}\n",
                                line(sent.token_not_saved->Message())));
  }
  // Printing comes before the exit rule, so the caller still gets the id and text of a task that
  // failed or needs input.
  printTask(app, *sent.task);
  return taskExitRule(*sent.task);
}

}  // namespace

void AddA2ACommands(Command& root, App& app) {
  // The publishing command asks for the same group by name, so either registration function may
  // run first.
  auto& group = root.GetOrAddCommand("a2a", "Inspect and call A2A agents");
  group.group_id = "network";

  struct CardOptions {
    std::string address;
    std::string registry_url;
  };
  auto& card = group.AddCommand("card <url>", "Fetch and verify an A2A Agent Card");
  // The flags write through this pointer and the run lambda copies it, so the options must outlive
  // this function; a local variable would dangle by the time the command runs.
  auto* co = card.Make<CardOptions>();
  card.args = ExactArgs(1);
  card.Flags().String("address", &co->address,
                      "telvo address to verify through VRELID, e.g. example.com/alice");
  card.Flags().String("registry-url", &co->registry_url, "VRELID registry URL for verification");
  card.run = [&app, co](Invocation& inv) -> base::Result<void> {
    workspace::A2ACardOutput out =
        TRY(workspace::FetchA2ACard(app.Ctx(), inv.args[0], co->address, co->registry_url));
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
  // If --history is not given, the -1 set below reaches the call unchanged.
  int* history = status.Make<int>();
  *history = -1;
  status.args = ExactArgs(2);
  status.Flags().Int("history", history, "History length to request; -1 uses server default");
  // The exit rule applies here too: fetching a failed task succeeds as a call, yet the command
  // exits with 1.
  status.run = [&app, history](Invocation& inv) -> base::Result<void> {
    a2a::Task task = TRY(workspace::A2ATaskCall(app.Ctx(), inv.args[0], inv.args[1], "GetTask",
                                                *history, userAgent()));
    printTask(app, task);
    return taskExitRule(task);
  };

  auto& cancel = group.AddCommand("cancel <card-url> <task-id>", "Cancel an A2A task");
  cancel.args = ExactArgs(2);
  // The exit rule is left out on purpose of the result: TASK_STATE_CANCELED is what the user asked
  // for, and the rule would turn it into exit status 1.
  cancel.run = [&app](Invocation& inv) -> base::Result<void> {
    a2a::Task task = TRY(
        workspace::A2ATaskCall(app.Ctx(), inv.args[0], inv.args[1], "CancelTask", -1, userAgent()));
    printTask(app, task);
    return {};
  };
}

}  // namespace vrelcli
