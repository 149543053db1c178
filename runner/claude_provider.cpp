/*
 * Builds argument lists for the `claude` program and turns its output, one JSON line at a time,
 * into Events. ParseOutput parses a line, decodeEnvelope flattens it into an Envelope, and the
 * "type" value then picks the helpers that fill the Event. The Envelope points into the parsed
 * JSON for "message" and "content", so that JSON has to outlive it. Decoding errors travel up
 * through TRY, while a line of an unknown type yields a default Event. The parsing keeps nothing
 * between calls, so each line stands alone.
 */
#include "runner/claude_provider.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "runner/display_value.h"
#include "vrelid/encoding/wire_json.h"

namespace runner {

namespace {

using vrelid::wire::json;

// Limits of the session id and working directory shown in system notices.
constexpr size_t kClaudeSessionShown = 12;
constexpr size_t kCWDLimit = 40;

// The envelope of one output line; keys other than these are ignored.
struct Envelope {
  std::string type;
  std::string subtype;
  std::string delta_type;         // "event"."delta"."type"
  std::string delta_text;         // "event"."delta"."text"
  const json* message = nullptr;  // present and not null
  bool has_message_key = false;
  const json* content = nullptr;  // absent: nullptr
  int64_t duration_ms = 0;
  int64_t stats_duration_ms = 0;
  // Optional, so that a reported cost of 0 differs from a missing one when ParseOutput chooses
  // between the two keys.
  std::optional<double> cost_usd;
  std::optional<double> total_cost_usd;
  std::string session_id;
  std::string cwd;
  std::string model;
  std::string result;
  bool is_error = false;
};

// Reads an optional number by hand. An absent or null key leaves `out` unset, and once `err` holds
// an error later calls do nothing, so a caller can chain calls and check once, getting the first
// error.
void optNumber(const json& obj, std::string_view record, std::string_view key,
               std::optional<double>* out, std::optional<base::Error>* err) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null() || err->has_value()) return;
  if (!it->is_number()) {
    *err =
        base::Error::New(fmt::format("json: cannot unmarshal {} into field {}.{} of type float64",
                                     vrelid::wire::TypeName(*it), record, key));
    return;
  }
  *out = it->get<double>();
}

// Writes straight into the shared Envelope, as decodeEvent and decodeStats do, so nested objects
// end up as flat fields and an absent object leaves the defaults.
base::Result<void> decodeDelta(const json& j, Envelope* env) {
  vrelid::wire::Fields f(j, "ClaudeDelta");
  f.Str("type", &env->delta_type);
  f.Str("text", &env->delta_text);
  return f.Done();
}

base::Result<void> decodeEvent(const json& j, Envelope* env) {
  vrelid::wire::Fields f(j, "ClaudeEvent");
  f.Obj("delta", env, decodeDelta);
  return f.Done();
}

base::Result<void> decodeStats(const json& j, Envelope* env) {
  vrelid::wire::Fields f(j, "ClaudeStats");
  f.Int("duration_ms", &env->stats_duration_ms);
  return f.Done();
}

base::Result<Envelope> decodeEnvelope(const json& j) {
  TRY(vrelid::wire::ExpectObject(j, "ClaudeEnvelope"));
  Envelope env;
  vrelid::wire::Fields f(j, "ClaudeEnvelope");
  f.Str("type", &env.type);
  f.Str("subtype", &env.subtype);
  f.Obj("event", &env, decodeEvent);
  f.Int("duration_ms", &env.duration_ms);
  f.Obj("stats", &env, decodeStats);
  f.Str("session_id", &env.session_id);
  f.Str("cwd", &env.cwd);
  f.Str("model", &env.model);
  f.Str("result", &env.result);
  f.Bool("is_error", &env.is_error);
  TRY(f.Done());
  if (j.is_object()) {
    std::optional<base::Error> err;
    optNumber(j, "ClaudeEnvelope", "cost_usd", &env.cost_usd, &err);
    optNumber(j, "ClaudeEnvelope", "total_cost_usd", &env.total_cost_usd, &err);
    if (err) return base::Fail(*err);
    // An absent "message" and a null one are kept apart: for an "assistant" line the first is an
    // error and the second an empty message.
    if (auto it = j.find("message"); it != j.end()) {
      env.has_message_key = true;
      if (!it->is_null()) env.message = &*it;
    }
    // A null "content" still gives a non-null pointer here, so toolResultText can tell it from an
    // absent key.
    if (auto it = j.find("content"); it != j.end()) env.content = &*it;
  }
  return env;
}

// A non-blank string member of an object, or nothing.
std::optional<std::string> nonBlankString(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  // Blankness is tested, but the string is returned untrimmed; callers that need a bare value trim
  // it themselves.
  if (base::IsBlank(s)) return std::nullopt;
  return s;
}

// Text of a system "message": a string is taken as it is, an object is summed up from its known
// members. Any other kind gives an empty string, which makes systemEventText fall back to the
// envelope's own fields.
std::string systemMessageText(const json& message) {
  if (message.is_string()) return message.get<std::string>();
  if (!message.is_object()) return "";
  std::vector<std::string> parts;
  if (auto s = nonBlankString(message, "session_id")) {
    parts.push_back("session " + TruncateText(*s, kClaudeSessionShown));
  }
  if (auto s = nonBlankString(message, "cwd"))
    parts.push_back("cwd=" + TruncateText(*s, kCWDLimit));
  if (auto s = nonBlankString(message, "model")) parts.push_back("model=" + *s);
  // This text is not blank, so an object without usable members does not trigger the fallback to
  // the envelope's fields.
  if (parts.empty()) return "session event";
  return base::Join(parts, "  ");
}

std::string systemEventText(const Envelope& env) {
  if (env.message != nullptr) {
    std::string text = systemMessageText(*env.message);
    if (!base::IsBlank(text)) return text;
  }
  std::string subtype(base::TrimSpace(env.subtype));
  std::vector<std::string> parts;
  // "init" is left out next to other details but still returned when it is all there is. For
  // example, subtype "init" with model "m" gives "model=m", while "init" alone gives "init".
  if (!subtype.empty() && subtype != "init") parts.push_back(subtype);
  if (auto s = base::TrimSpace(env.session_id); !s.empty()) {
    parts.push_back("session " + TruncateText(s, kClaudeSessionShown));
  }
  if (auto s = base::TrimSpace(env.cwd); !s.empty()) {
    parts.push_back("cwd=" + TruncateText(s, kCWDLimit));
  }
  if (auto s = base::TrimSpace(env.model); !s.empty()) parts.push_back("model=" + std::string(s));
  if (parts.empty()) return subtype;
  return base::Join(parts, "  ");
}

// The id inside "message" wins over the envelope's. It is returned trimmed but at full length,
// unlike the shortened one in the notice text, because a shortened id could not be used to resume.
std::string systemSessionID(const Envelope& env) {
  if (env.message != nullptr && env.message->is_object()) {
    if (auto s = nonBlankString(*env.message, "session_id")) {
      return std::string(base::TrimSpace(*s));
    }
  }
  return std::string(base::TrimSpace(env.session_id));
}

// An array is reduced to its non-blank "text" items joined by spaces, so an array holding none
// gives an empty string. A string is passed on unchanged, and an absent "content" shows as
// "<nil>".
std::string toolResultText(const json* content) {
  if (content != nullptr && content->is_array()) {
    std::vector<std::string> texts;
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      auto type = item.find("type");
      if (type == item.end() || !type->is_string() || type->get<std::string>() != "text") continue;
      if (auto text = nonBlankString(item, "text")) texts.push_back(*text);
    }
    return base::Join(texts, " ");
  }
  if (content != nullptr && content->is_string()) return content->get<std::string>();
  return content == nullptr ? "<nil>" : ValueText(*content);
}

// The "message" of an "assistant" line.
struct AssistantMessage {
  std::vector<ToolCall> tool_calls;
  UsageStats usage;
};

struct ContentItem {
  std::string type;
  std::string name;
  std::map<std::string, std::string> input;
};

// Fails unless the input is an object. Each value goes through Dump instead of being read as a
// string, so numbers, lists and nested objects are accepted as arguments too.
base::Result<void> decodeInput(const json& j, ContentItem* item) {
  if (!j.is_object()) {
    return base::Fail(
        fmt::format("json: cannot unmarshal {} into field ClaudeContent.input of "
                    "type map[string]interface {{}}",
                    vrelid::wire::TypeName(j)));
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    item->input[it.key()] = vrelid::wire::Dump(it.value());
  }
  return {};
}

base::Result<void> decodeContentItem(const json& j, ContentItem* item) {
  TRY(vrelid::wire::ExpectObject(j, "ClaudeContent"));
  vrelid::wire::Fields f(j, "ClaudeContent");
  f.Str("type", &item->type);
  f.Str("name", &item->name);
  f.Obj("input", item, decodeInput);
  return f.Done();
}

base::Result<void> decodeUsage(const json& j, UsageStats* usage) {
  vrelid::wire::Fields f(j, "ClaudeUsage");
  f.Int("input_tokens", &usage->input_tokens);
  f.Int("cache_creation_input_tokens", &usage->cache_creation_input_tokens);
  f.Int("cache_read_input_tokens", &usage->cache_read_input_tokens);
  f.Int("output_tokens", &usage->output_tokens);
  return f.Done();
}

// Extracts the tool calls and token usage of an "assistant" line. A null message is valid and
// gives neither.
base::Result<AssistantMessage> decodeAssistantMessage(const Envelope& env) {
  if (!env.has_message_key) return base::Fail("assistant message: unexpected end of JSON input");
  AssistantMessage out;
  if (env.message == nullptr) return out;
  TRY(vrelid::wire::ExpectObject(*env.message, "ClaudeMessage"));
  vrelid::wire::Fields f(*env.message, "ClaudeMessage");
  std::vector<ContentItem> items;
  f.List("content", &items, decodeContentItem);
  f.Obj("usage", &out.usage, decodeUsage);
  std::string model;
  f.Str("model", &model);
  TRY(f.Done());
  // Items of other types, text among them, are skipped: ParseOutput takes text from the
  // "text_delta" stream events instead, so it is not reported twice.
  for (auto& item : items) {
    if (item.type == "tool_use") {
      out.tool_calls.push_back(ToolCall{std::move(item.name), std::move(item.input)});
    }
  }
  return out;
}

// Repeats the flag before each value and skips blank values: "--add-dir" with {"a", " ", "b"}
// gives --add-dir a --add-dir b.
std::vector<std::string> nonBlankFlagPairs(std::string_view flag,
                                           const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (base::IsBlank(v)) continue;
    out.emplace_back(flag);
    out.push_back(v);
  }
  return out;
}

void append(std::vector<std::string>* argv, const std::vector<std::string>& more) {
  argv->insert(argv->end(), more.begin(), more.end());
}

}  // namespace

base::Result<std::vector<std::string>> ClaudeProvider::BuildCommand(
    std::string_view prompt, const BuildOptions& options) const {
  if (base::IsBlank(prompt)) return base::Fail(std::string(kErrEmptyPrompt));
  // ParseOutput depends on these flags: stream-json gives one JSON object per line, and the
  // partial messages are the source of its kText events. Without the last flag the agent's text
  // would not show up as events.
  std::vector<std::string> argv = {"claude",      "-p",        "--output-format",
                                   "stream-json", "--verbose", "--include-partial-messages"};
  if (!options.trip_on_danger) argv.emplace_back("--dangerously-skip-permissions");
  // Continuing the latest session takes precedence, so a session id given together with
  // continue_session is ignored. CodexProvider decides the other way round.
  if (options.continue_session) {
    argv.emplace_back("--continue");
  } else if (!base::IsBlank(options.session_id)) {
    argv.emplace_back("--resume");
    argv.push_back(options.session_id);
  }
  if (!base::IsBlank(options.allowed_tools)) {
    argv.emplace_back("--allowedTools");
    argv.push_back(options.allowed_tools);
  }
  if (!base::IsBlank(options.model)) {
    argv.emplace_back("--model");
    argv.push_back(options.model);
  }
  append(&argv, nonBlankFlagPairs("--add-dir", options.add_dirs));
  // Extra provider arguments follow the flags built here and precede the prompt.
  append(&argv, options.provider_args);
  // With kStdin the prompt stays out of the argument list, and the caller has to feed it to the
  // program's standard input.
  if (options.prompt_transport != PromptTransport::kStdin) argv.emplace_back(prompt);
  return argv;
}

// Without -p and the output format flags, the command reopens the session interactively, so its
// output is not meant for ParseOutput. A blank session id is an error, and surrounding blanks are
// trimmed off.
base::Result<std::vector<std::string>> ClaudeProvider::BuildResumeCommand(
    const BuildOptions& options) const {
  std::string_view id = base::TrimSpace(options.session_id);
  if (id.empty()) return base::Fail(std::string(kErrSessionRequired));
  std::vector<std::string> argv = {"claude", "--resume", std::string(id)};
  if (!options.trip_on_danger) argv.emplace_back("--dangerously-skip-permissions");
  if (!base::IsBlank(options.model)) {
    argv.emplace_back("--model");
    argv.push_back(options.model);
  }
  append(&argv, nonBlankFlagPairs("--add-dir", options.add_dirs));
  append(&argv, options.provider_args);
  return argv;
}

// A shorter form of BuildResumeCommand: the permission flag, extra directories and provider
// arguments are left out, and just the id and a non-blank model are kept.
base::Result<std::vector<std::string>> ClaudeProvider::BuildResumeHint(
    const BuildOptions& options) const {
  std::string_view id = base::TrimSpace(options.session_id);
  if (id.empty()) return base::Fail(std::string(kErrSessionRequired));
  std::vector<std::string> argv = {"claude", "--resume", std::string(id)};
  if (!base::IsBlank(options.model)) {
    argv.emplace_back("--model");
    argv.push_back(options.model);
  }
  return argv;
}

base::Result<Event> ClaudeProvider::ParseOutput(std::string_view line) const {
  json j = TRY(vrelid::wire::Parse(line));
  // All envelope fields are decoded before the type is looked at. `env` points into `j`, so `j`
  // must stay alive and unchanged until the event is filled.
  Envelope env = TRY(decodeEnvelope(j));
  Event ev;
  if (env.type == "result") {
    ev.type = EventType::kDone;
    ev.text = std::string(base::TrimSpace(env.result));
    // A duration of 0 counts as missing: duration_ms 0 with stats.duration_ms 1500 gives 1500. The
    // cost below goes by presence instead, so a cost_usd of 0 is kept even if total_cost_usd is
    // larger.
    ev.duration_ms = env.duration_ms != 0 ? env.duration_ms : env.stats_duration_ms;
    ev.cost_usd = env.cost_usd ? env.cost_usd : env.total_cost_usd;
    ev.session = env.session_id;
    ev.is_error = env.is_error;
  } else if (env.type == "system") {
    ev.type = EventType::kSystem;
    ev.text = systemEventText(env);
    ev.session = systemSessionID(env);
  } else if (env.type == "assistant") {
    AssistantMessage msg = TRY(decodeAssistantMessage(env));
    const UsageStats& u = msg.usage;
    bool has_usage = u.input_tokens > 0 || u.cache_creation_input_tokens > 0 ||
                     u.cache_read_input_tokens > 0 || u.output_tokens > 0;
    // Usage is attached whether or not there are tool calls, so an event whose type is still the
    // default can carry token counts worth keeping.
    if (has_usage) ev.usage = u;
    if (!msg.tool_calls.empty()) {
      ev.type = EventType::kToolCall;
      ev.tool_calls = std::move(msg.tool_calls);
    }
  } else if (env.type == "tool_result") {
    ev.type = EventType::kToolResult;
    ev.text = toolResultText(env.content);
  } else if (env.type == "stream_event") {
    if (env.delta_type == "text_delta") {
      ev.type = EventType::kText;
      // Left untrimmed, since a chunk may begin or end with the space that separates it from its
      // neighbour.
      ev.text = env.delta_text;
    }
  }
  return ev;
}

}  // namespace runner
