// `vrel chat`: send and wait, send and leave, send into a session, pending, open, history, read,
// extend-wait, show-pending and listen. The workflows (workspace/mail_chat.h) choose the client,
// load the encryption key, run the session and log what they send and show; these commands read
// the flags, show progress while waiting and print the result.
#include "telvo/chat.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "chat/reading.h"
#include "chat/workflow.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/shown_output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/messaging/commands.h"
#include "cmd/vrel/messaging/format_messages.h"
#include "telvo/inbound.h"
#include "workspace/mail_chat.h"

namespace vrelcli {

namespace {

// Turns the flags and arguments of each chat command into a call on a workspace workflow and
// prints what comes back. AddChatCommands ties every command to a run function, and the flags
// write into option structs like this one before that function reads them. Sending, listening and
// opening pass a callback into the workflow, which prints from inside it; the others print after
// the workflow returns. Commands that wait for or open messages check that output can be shown
// before they start, since showing a message is tied to marking it read.
struct sendWaitOptions {
  int wait = 120;
  bool start_conversation = false, plaintext = false, e2ee = false;
};

struct sendLeaveOptions {
  bool start_conversation = false, plaintext = false, e2ee = false;
};

struct sendOptions {
  std::string session_id, body, body_file;
  bool leave = false, plaintext = false, e2ee = false;
};

// The default limit of 1000 can cut a long history short; runHistory then warns about what was
// left out.
struct historyOptions {
  std::string session_id, message_id;
  int limit = 1000;
  bool unread_only = false;
};

struct listenOptions {
  int wait = 120;
};

struct readOptions {
  std::string session_id, message_id;
};

struct extendOptions {
  bool plaintext = false, e2ee = false;
};

// Looks at whether --e2ee was given, not at its value, while --plaintext counts by value. This
// check is the only use of the plaintext flag: the workflows receive e2ee alone, so leaving out
// both flags and giving --plaintext lead to the same call.
base::Result<void> checkEncryptionFlags(Command* cmd, bool plaintext) {
  if (cmd->Changed("e2ee") && plaintext) {
    return base::Fail(UsageErrorf("--e2ee and --plaintext are mutually exclusive"));
  }
  return {};
}

// Progress goes to the error stream, so standard output carries just the result and stays
// parseable under --json. The callback holds a reference to the app, which must outlive the
// workflow that calls it.
chat::StatusCallback stderrCallback(App& app) {
  return [&app](std::string_view kind, std::string_view text) {
    app.Err().Write(fmt::format("[chat:{}] {}\n", kind, SafeTerminalLine(text)));
  };
}

// What a chat command read is shown through these: the messages count as read only once the
// output was written completely.
base::Result<void> showSendResult(App& app, const chat::SendResult& r) {
  return PrintShownOutput(
      app,
      [&] {
        nlohmann::ordered_json out = chat::ToJSON(r);
        // The key is added only for a positive count, so a reader of the JSON must take its
        // absence as nothing left over.
        if (r.remaining_unread > 0) out["remaining_unread"] = r.remaining_unread;
        return out;
      },
      [&] { return FormatChatSend(r, base::SystemNow()); });
}

// Wraps showSendResult as the callback a workflow runs on its result. A failed print is returned
// to the workflow as an error, so it can tell shown messages from unshown ones.
workspace::ShowChat<chat::SendResult> sendResultShower(App& app) {
  return [&app](const chat::SendResult& r) { return showSendResult(app, r); };
}

// Shared end of send-and-wait and send-and-leave: the caller sets the options in which the two
// differ, and this adds alias, message and progress callback. Both arguments are read without a
// size check, so a command that leads here must demand exactly two.
base::Result<void> sendToAlias(App& app, Invocation& inv, workspace::ChatSendOptions o) {
  o.alias = inv.args[0];
  o.message = inv.args[1];
  o.on_status = stderrCallback(app);
  // The returned value is dropped because the shower has printed the result by then; TRY only
  // passes an error on.
  TRY(workspace::SendChat(app.Ctx(), SelectionOptionsOf(app), o, app.Report(),
                          sendResultShower(app)));
  return {};
}

base::Result<void> runSendAndWait(App& app, Invocation& inv, const sendWaitOptions& o) {
  // Comes before the send, so a refusal here leaves no message sent and no reply fetched that
  // could not be shown.
  TRY(RequireShownOutput());
  TRY(checkEncryptionFlags(inv.command, o.plaintext));
  workspace::ChatSendOptions w;
  w.wait = o.wait;
  // Lets the workflow tell a typed --wait 120 from the untouched default of 120, which the number
  // alone cannot show. The help for --start-conversation promises a different default wait.
  w.wait_given = inv.command->Changed("wait");
  w.start_conversation = o.start_conversation;
  w.e2ee = o.e2ee;
  return sendToAlias(app, inv, std::move(w));
}

base::Result<void> runSendAndLeave(App& app, Invocation& inv, const sendLeaveOptions& o) {
  TRY(checkEncryptionFlags(inv.command, o.plaintext));
  workspace::ChatSendOptions w;
  // The wait fields keep their own defaults here, as this command has no --wait flag.
  w.leaving = true;
  w.start_conversation = o.start_conversation;
  w.e2ee = o.e2ee;
  return sendToAlias(app, inv, std::move(w));
}

// Builds the text from top to bottom: unread messages first, then how many did not fit, then the
// confirmation, then one line per recipient the message was sealed for. A response without a
// message id still gets a confirmation, just without the id.
std::string formatChatSendMessage(const workspace::ChatSessionSendResult& r) {
  std::string out = FormatChatUnread(r.unread);
  if (r.remaining_unread > 0) {
    out += fmt::format("{} more unread chat messages did not fit; run \"vrel chat open\"\n",
                       r.remaining_unread);
  }
  out += r.response.message_id.empty()
             ? std::string("Sent chat message\n")
             : fmt::format("Sent chat message {}\n", SafeTerminalLine(r.response.message_id));
  for (const auto& s : r.response.sealed_for) {
    out +=
        fmt::format("Encrypted for {} ({})\n", SafeTerminalLine(s.name), SafeTerminalLine(s.did));
  }
  return out;
}

base::Result<void> runSend(App& app, Invocation& inv, const sendOptions& o) {
  TRY(checkEncryptionFlags(inv.command, o.plaintext));
  // The braces fill the workflow's options by position, so their order must follow that struct's
  // fields. The last two, leave and e2ee, are both bools: swapping them would compile and silently
  // change what is sent.
  TRY(workspace::SendChatInSession(
      app.Ctx(), SelectionOptionsOf(app), {o.session_id, o.body, o.body_file, o.leave, o.e2ee},
      app.Report(), [&app](const workspace::ChatSessionSendResult& r) {
        return PrintShownOutput(
            app,
            [&] {
              nlohmann::ordered_json out = telvo::ToJSON(r.response);
              if (!r.response.sealed_for.empty()) {
                // The reference points into the ordered object, which keeps its members in a
                // vector. Adding another key may move them, so the array is filled completely
                // before unread_messages is added below.
                auto& sealed = out["encrypted_for"] = nlohmann::ordered_json::array();
                for (const auto& s : r.response.sealed_for) {
                  sealed.push_back({{"name", s.name}, {"did", s.did}});
                }
              }
              if (!r.unread.empty()) out["unread_messages"] = chat::ToJSON(r.unread);
              return out;
            },
            [&] { return formatChatSendMessage(r); });
      }));
  return {};
}

base::Result<void> runPending(App& app) {
  chat::PendingResult r = TRY(workspace::PendingChats(app.Ctx(), SelectionOptionsOf(app)));
  std::vector<std::string> unchecked;
  // Gathers one reason per pending chat so that a single warning covers the whole list; an empty
  // warning text means nothing is reported. The warning goes through the reporter and stays out of
  // the JSON.
  for (const auto& c : r.pending) unchecked.push_back(c.unchecked_why);
  if (std::string w = telvo::UncheckedSendersWarning(unchecked); !w.empty()) app.Report().Warn(w);
  return PrintShownOutput(
      app, [&] { return chat::ToJSON(r); }, [&] { return FormatChatPending(r); });
}

base::Result<void> runOpen(App& app, Invocation& inv) {
  TRY(RequireShownOutput());
  // Under --json the document is written up to the read count before anything is marked read,
  // and finished with the count that was marked (0 when the mark failed).
  constexpr std::string_view kCountKey = "\n  \"marked_read\": ";
  // Carries the part already written from the callback to the code after OpenChat, which prints
  // only the rest.
  std::string json_shown;
  auto show = [&](const chat::OpenResult& r) -> base::Result<void> {
    if (!app.json) {
      return PrintShownOutput(
          app, [&] { return chat::ToJSON(r); }, [&] { return FormatChatOpen(r); });
    }
    TRY(RequireShownOutput());
    std::string text = JSONText(chat::ToJSON(r));
    // Cuts just before the line break ahead of the count. A document ending in a comma, a line
    // break and "marked_read": 0 is written up to and including that comma. Were the key absent,
    // find would return npos and the whole text would be written.
    json_shown = text.substr(0, text.find(kCountKey));
    app.Out().WriteJSON(json_shown);
    // The flush result is the callback's answer, so a write that fails reaches OpenChat as an
    // error before it marks anything.
    return app.Out().Flush();
  };
  chat::OpenResult r =
      TRY(workspace::OpenChat(app.Ctx(), SelectionOptionsOf(app), inv.args[0], app.Report(), show));
  if (app.json) {
    std::string text = JSONText(chat::ToJSON(r));
    // Serialises the final result again and drops the prefix already written. With two messages
    // marked, what follows is the line break, "marked_read": 2 and the closing brace. If the
    // callback never ran, the prefix is empty and the whole document is printed here.
    app.Out().WriteJSON(text.starts_with(json_shown) ? text.substr(json_shown.size()) : text);
    return {};
  }
  // Said only once the mark went through (a failed one is a warning instead).
  if (r.marked_read > 0) app.Out().Write(fmt::format("{} marked as read\n", r.marked_read));
  return {};
}

base::Result<void> runHistory(App& app, Invocation& inv, const historyOptions& o) {
  // Trimming first makes a session id of nothing but blanks count as not given, so an alias is
  // then required.
  std::string session = base::Trimmed(o.session_id);
  if (!session.empty() && !inv.args.empty()) {
    return base::Fail(UsageErrorf("chat history with --session-id does not accept an alias"));
  }
  if (session.empty() && inv.args.size() != 1) {
    return base::Fail(UsageErrorf("chat history requires an alias, or use --session-id"));
  }
  // Past the two checks there is exactly one source: a session id with no arguments, or one alias
  // with an empty session id.
  workspace::ChatHistoryOptions w;
  if (!inv.args.empty()) w.alias = inv.args[0];
  w.session_id = session;
  w.message_id = o.message_id;
  w.limit = o.limit;
  w.unread_only = o.unread_only;
  chat::HistoryResult r = TRY(workspace::ChatHistory(app.Ctx(), SelectionOptionsOf(app), w));
  // The limit keeps different ends of the history. With 50 messages returned and more left, plain
  // history says "newest 50" and that older ones were left out; --unread-only says "oldest 50
  // unread" and that later ones were, so unread messages can be worked through in order.
  if (r.more_left) {
    app.Report().Warn(fmt::format(
        "Warning: showing the {} {} {}message(s); {} were left out (--limit sets how many)",
        o.unread_only ? "oldest" : "newest", r.messages.size(), o.unread_only ? "unread " : "",
        o.unread_only ? "later unread ones" : "older ones"));
  }
  return PrintShownOutput(
      app, [&] { return chat::ToJSON(r); }, [&] { return FormatChatHistory(r); });
}

std::string formatChatRead(const telvo::ChatMarkReadResponse& r) {
  return fmt::format("Marked {} chat message(s) read\n", r.messages_marked);
}

base::Result<void> runRead(App& app, const readOptions& o) {
  telvo::ChatMarkReadResponse resp =
      TRY(workspace::MarkChatRead(app.Ctx(), SelectionOptionsOf(app), o.session_id, o.message_id));
  // Plain PrintOutput is enough, since the answer holds a count and no message that would become
  // read by being shown.
  PrintOutput(app, telvo::ToJSON(resp), [&] { return formatChatRead(resp); });
  return {};
}

base::Result<void> runExtendWait(App& app, Invocation& inv, const extendOptions& o) {
  TRY(checkEncryptionFlags(inv.command, o.plaintext));
  chat::ExtendWaitResult r = TRY(workspace::ExtendChatWait(
      app.Ctx(), SelectionOptionsOf(app), inv.args[0], inv.args[1], o.e2ee, app.Report()));
  PrintOutput(app, chat::ToJSON(r), [&] { return FormatChatExtendWait(r); });
  return {};
}

base::Result<void> runListen(App& app, Invocation& inv, const listenOptions& o) {
  // Checked before the wait begins, so a message is not awaited and received when it could not be
  // shown.
  TRY(RequireShownOutput());
  TRY(workspace::ListenForChat(app.Ctx(), SelectionOptionsOf(app), inv.args[0], o.wait,
                               stderrCallback(app), app.Report(), sendResultShower(app)));
  return {};
}

base::Result<void> runShowPending(App& app, Invocation& inv) {
  // This workflow takes no callback and returns its result, so the showing happens here, through
  // the same function the send commands use.
  chat::SendResult r = TRY(
      workspace::ShowPendingChat(app.Ctx(), SelectionOptionsOf(app), inv.args[0], app.Report()));
  return showSendResult(app, r);
}

// Both pointers are written when the flags are parsed, so they must point into options that live
// as long as the command.
void addEncryptionFlags(Command& cmd, bool* plaintext, bool* e2ee) {
  cmd.Flags().Bool("plaintext", plaintext,
                   "Send server-readable plaintext chat, as without --e2ee; refused with "
                   "--e2ee");
  cmd.Flags().Bool("e2ee", e2ee,
                   "Send E2E encrypted chat; fails closed if encryption keys are missing");
}

}  // namespace

// Each run function captures a pointer to its options, not a copy: the commands are built before
// parsing, and a copy taken here would hold just the defaults.
void AddChatCommands(Command& root, App& app) {
  auto& group = root.AddCommand("chat", "Real-time chat");
  group.group_id = "network";

  auto& wait =
      group.AddCommand("send-and-wait <alias> <message>", "Send a message and wait for a reply");
  // The run functions index their arguments directly; these exact counts keep that in range.
  // Loosening one calls for a check in the function it guards.
  wait.args = ExactArgs(2);
  auto* wo = wait.Make<sendWaitOptions>();
  wait.Flags().Int("wait", &wo->wait, "Seconds to wait for reply");
  wait.Flags().Bool("start-conversation", &wo->start_conversation,
                    "Start conversation (5min default wait)");
  addEncryptionFlags(wait, &wo->plaintext, &wo->e2ee);
  wait.run = [&app, wo](Invocation& inv) { return runSendAndWait(app, inv, *wo); };

  auto& leave = group.AddCommand("send-and-leave <alias> <message>",
                                 "Send a message and leave the conversation");
  leave.args = ExactArgs(2);
  auto* lo = leave.Make<sendLeaveOptions>();
  addEncryptionFlags(leave, &lo->plaintext, &lo->e2ee);
  leave.Flags().Bool("start-conversation", &lo->start_conversation,
                     "Start a new conversation instead of continuing an existing one");
  leave.run = [&app, lo](Invocation& inv) { return runSendAndLeave(app, inv, *lo); };

  auto& send = group.AddCommand("send", "Send a message to an exact chat session");
  send.args = NoArgs();
  auto* so = send.Make<sendOptions>();
  send.Flags().String("session-id", &so->session_id, "Existing chat session id");
  send.Flags().String("body", &so->body, "Body (mutually exclusive with --body-file)");
  send.Flags().String("body-file", &so->body_file, "Read body from file");
  send.Flags().Bool("leave", &so->leave, "Leave the conversation after sending");
  addEncryptionFlags(send, &so->plaintext, &so->e2ee);
  send.run = [&app, so](Invocation& inv) { return runSend(app, inv, *so); };

  auto& pending = group.AddCommand("pending", "List pending chat sessions");
  pending.run = [&app](Invocation&) { return runPending(app); };

  auto& open = group.AddCommand("open <alias>", "Open a chat session");
  open.args = ExactArgs(1);
  open.run = [&app](Invocation& inv) { return runOpen(app, inv); };

  auto& history = group.AddCommand("history <alias>", "Show chat history with alias");
  history.args = ArbitraryArgs();  // counted by runHistory: none with --session-id, one without
  auto* ho = history.Make<historyOptions>();
  history.Flags().String("session-id", &ho->session_id,
                         "Fetch chat history by session id instead of alias");
  history.Flags().String("message-id", &ho->message_id,
                         "Fetch one message by id when using --session-id");
  history.Flags().Int("limit", &ho->limit, "Maximum messages to fetch");
  history.Flags().Bool("unread-only", &ho->unread_only, "Fetch unread messages only");
  history.run = [&app, ho](Invocation& inv) { return runHistory(app, inv, *ho); };

  auto& read = group.AddCommand("read", "Mark chat messages read by session and message id");
  read.args = NoArgs();
  auto* ro = read.Make<readOptions>();
  read.Flags().String("session-id", &ro->session_id, "Chat session id");
  read.Flags().String("message-id", &ro->message_id, "Last delivered message id to mark read");
  read.run = [&app, ro](Invocation&) { return runRead(app, *ro); };

  auto& extend =
      group.AddCommand("extend-wait <alias> <message>", "Ask the other party to wait longer");
  extend.args = ExactArgs(2);
  auto* eo = extend.Make<extendOptions>();
  extend.Flags().Bool("plaintext", &eo->plaintext,
                      "Send the wait extension as server-readable plaintext, as without "
                      "--e2ee; refused with --e2ee");
  extend.Flags().Bool("e2ee", &eo->e2ee,
                      "Send E2E encrypted wait extension; fails closed if encryption keys are "
                      "missing");
  extend.run = [&app, eo](Invocation& inv) { return runExtendWait(app, inv, *eo); };

  auto& show = group.AddCommand("show-pending <alias>", "Show pending messages for alias");
  show.args = ExactArgs(1);
  show.run = [&app](Invocation& inv) { return runShowPending(app, inv); };

  auto& listen = group.AddCommand("listen <alias>", "Wait for a message without sending");
  listen.args = ExactArgs(1);
  auto* li = listen.Make<listenOptions>();
  listen.Flags().Int("wait", &li->wait, "Seconds to wait for a message (0 = no wait)");
  listen.run = [&app, li](Invocation& inv) { return runListen(app, inv, *li); };
}

}  // namespace vrelcli
