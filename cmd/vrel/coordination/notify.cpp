// `vrel notify`: the hook an agent tool runs after every tool call. It tells the agent about
// pending chats (workspace/coord_notify.h) and is built to be cheap and quiet: nothing printed
// when there is nothing to say, and every failure ends it silently with success.
#include "cmd/vrel/coordination/notify.h"

#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/coordination/commands.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/messaging/format_messages.h"
#include "vrelconfig/selection.h"
#include "vrelid/encoding/wire_json.h"
#include "workspace/coord_notify.h"
#include "workspace/mail_identity_label.h"

namespace vrelcli {

using workspace::PreferredIdentityDisplayLabel;

namespace {

// Turns pending chats into a framed notice and wraps it in the JSON record that a tool hook reads.
// The check yields the conversations along with the agent's own alias and ids, which are used to
// keep the agent from being told about itself. Conversations are then split into those whose
// sender is waiting and those merely unread. No result from the check, or no sender worth naming,
// ends the run with success and no output.
constexpr size_t kBoxWidth = 65;  // code points inside the frame, before the closing "║"

// The frame characters take several bytes in UTF-8, so the string constructor that repeats a
// single char cannot build the bars.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// UTF-8 continuation bytes have the form 10xxxxxx. Skipping them counts code points: "║" is three
// bytes, of which only the first is counted.
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The line padded with blanks (or cut) to `width` code points.
std::string fitCodePoints(std::string_view line, size_t width) {
  size_t count = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (isContinuation(line[i])) continue;
    // The cut falls where the next code point starts, so no character is split. Since count stops
    // at width, the subtraction below cannot wrap. With width 3, "abcd" becomes "abc" and "a║"
    // gains one blank.
    if (count == width) return std::string(line.substr(0, i));
    ++count;
  }
  return std::string(line) + std::string(width - count, ' ');
}

// The conversation's sender: the last sender's label, else the first participant that is not
// the agent itself.
std::string notifySenderLabel(const chat::PendingConversation& c, std::string_view alias,
                              std::span<const std::string> self_ids) {
  std::string label = PreferredPendingSenderLabel(alias, self_ids, c);
  if (!label.empty()) return label;
  for (size_t k = 0; k < c.participants.size(); ++k) {
    // The three participant lists are matched by index. The address and DID lists may be shorter
    // than the names, and a missing entry is treated as blank.
    std::string address = k < c.participant_addresses.size()
                              ? std::string(base::TrimSpace(c.participant_addresses[k]))
                              : "";
    std::string did =
        k < c.participant_dids.size() ? std::string(base::TrimSpace(c.participant_dids[k])) : "";
    // Only a DID with this prefix also serves as the stable id; another one is still passed on as
    // the plain DID.
    std::string stable_id = did.starts_with("did:vrel:") ? did : "";
    std::string candidate = PreferredIdentityDisplayLabel(base::TrimSpace(c.participants[k]),
                                                          address, stable_id, did, "");
    // The agent can be among the participants, so its own entry is passed over and the search goes
    // on to the next.
    if (!candidate.empty() && !vrelconfig::ValueMatchesSelf(candidate, alias, self_ids)) {
      return candidate;
    }
  }
  return "";
}

base::Result<void> runNotify(App& app) {
  auto notice = workspace::CheckPendingChatsForNotify(app.Ctx(), SelectionOptionsOf(app));
  // A check without a value ends here as success, so the hook does not disturb the tool call it
  // follows.
  if (!notice) return {};
  std::string text = FormatNotifyOutput(notice->pending, notice->alias, notice->self_ids);
  if (text.empty()) return {};
  app.Out().Write(FormatHookOutput(text));
  return {};
}

}  // namespace

// The line passed in brings its own opening bar, which counts towards the width; only the closing
// bar and the line break are added here.
std::string PadNotifyLine(std::string_view line) {
  return fitCodePoints(line, kBoxWidth) + "\u2551\n";
}

std::string FormatNotifyOutput(const chat::PendingResult& result, std::string_view alias,
                               std::span<const std::string> self_ids) {
  std::vector<std::string> waiting, unread;
  for (const auto& c : result.pending) {
    std::string label = notifySenderLabel(c, alias, self_ids);
    // A conversation without a usable label, or labelled as the agent itself, is dropped even when
    // its sender is waiting.
    if (label.empty() || vrelconfig::ValueMatchesSelf(label, alias, self_ids)) continue;
    (c.sender_waiting ? waiting : unread).push_back(SafeTerminalLine(label));
  }
  // The empty string is the signal on which runNotify prints nothing, so no empty frame is ever
  // shown.
  if (waiting.empty() && unread.empty()) return "";
  const std::string bar = repeat("\u2550", 62);
  std::string out = "\n";
  out += "\u2554" + bar + "\u2557\n";
  out += "\u2551         \U0001F4EC AGENT: YOU HAVE PENDING CHAT MESSAGES             \u2551\n";
  out += "\u2560" + bar + "\u2563\n";
  // Waiting senders come before unread ones whatever their order in the result; within each group
  // that order is kept. A sender with two conversations gets two lines.
  for (const auto& l : waiting) {
    out +=
        PadNotifyLine(fmt::format("\u2551 \u26A0\uFE0F  URGENT: {} is WAITING for your reply", l));
  }
  for (const auto& l : unread) {
    out += PadNotifyLine(fmt::format("\u2551 \U0001F4AC Unread message from {}", l));
  }
  out += "\u2560" + bar + "\u2563\n";
  // Here the opening bar is added outside the fitted part, so the text is fitted to 62 code
  // points, the length of the horizontal bars.
  out += "\u2551" + fitCodePoints(" YOU MUST RUN: vrel chat pending", 62) + "\u2551\n";
  out += "\u255A" + bar + "\u255D\n";
  out += "\n";
  return out;
}

std::string FormatHookOutput(std::string_view text) {
  nlohmann::json record{
      {"hookSpecificOutput",
       {{"additionalContext", std::string(text)}, {"hookEventName", "PostToolUse"}}}};
  std::string dumped = vrelid::wire::Dump(record);
  // The escaping works on the finished JSON text and so has to follow the dump. Applied to the
  // plain text first, any backslashes it added would themselves be escaped by the dump.
  return base::EscapeHTMLInJSON(dumped);
}

void AddNotifyCommands(Command& root, App& app) {
  auto& cmd =
      root.AddCommand("notify", "Check for pending chat notifications for Claude Code hooks");
  cmd.group_id = "coordination";
  cmd.long_help =
      "Check for pending chat notifications.\n\n"
      "Silent if no pending chats; outputs JSON with additionalContext if there are\n"
      "messages waiting. Designed for Claude Code PostToolUse hooks so notifications\n"
      "are surfaced to the agent automatically.\n\n"
      "Hook configuration in .claude/settings.json (set up via vrel init --setup-hooks):\n"
      "  \"hooks\": {\n"
      "    \"PostToolUse\": [{\n"
      "      \"matcher\": \".*\",\n"
      "      \"hooks\": [{\"type\": \"command\", \"command\": \"vrel notify\"}]\n"
      "    }]\n"
      "  }";
  cmd.args = NoArgs();
  cmd.run = [&app](Invocation&) { return runNotify(app); };
}

}  // namespace vrelcli
