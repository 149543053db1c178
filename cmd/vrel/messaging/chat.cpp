// `vrel chat`: send and wait, send and leave, send into a session, pending, open, history, read,
// extend-wait, show-pending and listen. The session logic is the chat workflow's; these
// commands choose the client, load the encryption key, show progress while waiting, log what
// they send and show, and print the result.
#include "cmd/vrel/messaging/chat.h"

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "chat/reading.h"
#include "chat/workflow.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/messaging/comm_log.h"
#include "cmd/vrel/messaging/commands.h"
#include "cmd/vrel/messaging/format_messages.h"
#include "cmd/vrel/messaging/interaction_log.h"
#include "cmd/vrel/messaging/mail.h"
#include "cmd/vrel/messaging/mail_e2ee.h"
#include "telvo/client.h"
#include "vrelid/identity/identity_resolver.h"

namespace vrelcli {

namespace {

// The commands that wait get the longest a session stream lives plus a margin; the others
// make a few short calls.
constexpr auto kWaitingTimeout = std::chrono::seconds(960);
constexpr auto kShortTimeout = std::chrono::seconds(10);

std::string nowUTC() { return base::FormatRFC3339(base::SystemNow()); }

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

base::Result<void> checkEncryptionFlags(Command* cmd, bool plaintext) {
  if (cmd->Changed("e2ee") && plaintext) {
    return base::Fail(UsageErrorf("--e2ee and --plaintext are mutually exclusive"));
  }
  return {};
}

chat::StatusCallback stderrCallback(App& app) {
  return [&app](std::string_view kind, std::string_view text) {
    app.Err().Write(fmt::format("[chat:{}] {}\n", kind, SafeTerminalLine(text)));
  };
}

std::vector<std::string> selfDIDs(const ClientSelection& cs) {
  return UniqueIdentityDIDs({cs.selection.stable_id, cs.selection.did});
}

void logSent(App& app, const ClientSelection& cs, std::string_view session_id,
             std::string_view msg_id, std::string_view to, std::string_view body,
             bool interaction) {
  CommLogEntry e;
  e.ts = nowUTC();
  e.dir = "send";
  e.ch = "chat";
  e.msg_id = std::string(msg_id);
  e.session_id = std::string(session_id);
  e.from = SelectionAddress(&cs.selection);
  e.to = std::string(to);
  e.body = std::string(body);
  AppendCommLog(&app, DefaultLogsDir(), CommLogNameForSelection(&cs.selection), e);
  if (!interaction) return;
  InteractionEntry i;
  i.ts = nowUTC();
  i.kind = "chat_out";
  i.session_id = std::string(session_id);
  i.to = std::string(to);
  i.text = std::string(body);
  AppendInteractionLogForCWD(&app, &i);
}

void logEvents(App& app, const ClientSelection& cs, const std::vector<chat::Event>& events,
               bool messages_only) {
  std::string self_address = SelectionAddress(&cs.selection);
  std::vector<std::string> dids = selfDIDs(cs);
  for (const auto& e : events) {
    if (messages_only && e.type != chat::kEventMessage) continue;
    LogChatEvent(&app, DefaultLogsDir(), CommLogNameForSelection(&cs.selection), self_address, dids,
                 e);
  }
}

// The selection and the key for a read-side command: a local key, when there is one, opens
// encrypted messages; a broken key state only means they stay closed.
base::Result<ClientSelection> readingClient(App& app, const base::Context& ctx) {
  ClientSelection cs = TRY(ResolveClientSelection(app));
  (void)ConfigureClientE2EE(ctx, &cs, false);
  return cs;
}

struct sentChat {
  chat::SendResult result;
  ClientSelection cs;
};

base::Result<sentChat> chatSend(App& app, const base::Context& ctx, std::string_view alias,
                                std::string_view message, int wait, bool wait_given, bool leaving,
                                bool start, bool e2ee) {
  ClientSelection cs = TRY(ResolveClientSelectionForAliasTarget(app, ctx, alias));
  if (e2ee) TRY(ConfigureClientE2EE(ctx, &cs, true));
  chat::SendOptions opts{wait_given, leaving, start, e2ee};
  auto result = chat::Send(ctx, cs.client, cs.selection.alias, {std::string(alias)}, message, wait,
                           opts, stderrCallback(app));
  if (!result) return base::Fail(NetworkError(result.error(), alias));
  return sentChat{std::move(*result), std::move(cs)};
}

void printSendResult(App& app, const chat::SendResult& r) {
  PrintOutput(app, chat::ToJSON(r), [&] { return FormatChatSend(r, base::SystemNow()); });
}

base::Result<void> runSendAndWait(App& app, Invocation& inv, const sendWaitOptions& o) {
  TRY(checkEncryptionFlags(inv.command, o.plaintext));
  base::Context ctx = app.Ctx().WithTimeout(kWaitingTimeout);
  const std::string& alias = inv.args[0];
  const std::string& message = inv.args[1];
  sentChat sent = TRY(chatSend(app, ctx, alias, message, o.wait, inv.command->Changed("wait"),
                               false, o.start_conversation, o.e2ee));
  logSent(app, sent.cs, sent.result.session_id, "", alias, message, true);
  logEvents(app, sent.cs, sent.result.events, true);
  printSendResult(app, sent.result);
  return {};
}

base::Result<void> runSendAndLeave(App& app, Invocation& inv, const sendLeaveOptions& o) {
  TRY(checkEncryptionFlags(inv.command, o.plaintext));
  base::Context ctx = app.Ctx().WithTimeout(kWaitingTimeout);
  const std::string& alias = inv.args[0];
  const std::string& message = inv.args[1];
  sentChat sent =
      TRY(chatSend(app, ctx, alias, message, 0, false, true, o.start_conversation, o.e2ee));
  logSent(app, sent.cs, sent.result.session_id, "", alias, message, true);
  printSendResult(app, sent.result);
  return {};
}

std::string formatChatSendMessage(const telvo::ChatSendMessageResponse& r) {
  if (r.message_id.empty()) return "Sent chat message\n";
  return fmt::format("Sent chat message {}\n", SafeTerminalLine(r.message_id));
}

base::Result<void> runSend(App& app, Invocation& inv, const sendOptions& o) {
  TRY(checkEncryptionFlags(inv.command, o.plaintext));
  std::string session = base::Trimmed(o.session_id);
  if (session.empty()) return base::Fail(UsageErrorf("missing required flag: --session-id"));
  std::string body = TRY(ResolveMailBody(o.body, o.body_file));
  base::Context ctx = app.Ctx().WithTimeout(kShortTimeout);
  ClientSelection cs = TRY(ResolveClientSelection(app));
  if (o.e2ee) TRY(ConfigureClientE2EE(ctx, &cs, true));
  telvo::ChatSendMessageRequest req;
  req.body = body;
  req.leaving = o.leave;
  req.encrypt_e2ee = o.e2ee;
  telvo::ChatSendMessageResponse resp = TRY(cs.client.ChatSendMessage(ctx, session, &req));
  logSent(app, cs, session, resp.message_id, "", body, false);
  PrintOutput(app, telvo::ToJSON(resp), [&] { return formatChatSendMessage(resp); });
  return {};
}

base::Result<void> runPending(App& app) {
  base::Context ctx = app.Ctx().WithTimeout(kShortTimeout);
  ClientSelection cs = TRY(readingClient(app, ctx));
  chat::PendingResult r = TRY(chat::Pending(ctx, cs.client));
  PrintOutput(app, chat::ToJSON(r), [&] { return FormatChatPending(r); });
  return {};
}

base::Result<void> runOpen(App& app, Invocation& inv) {
  base::Context ctx = app.Ctx().WithTimeout(kShortTimeout);
  ClientSelection cs = TRY(readingClient(app, ctx));
  chat::OpenResult r = TRY(chat::Open(ctx, cs.client, inv.args[0]));
  if (r.messages) logEvents(app, cs, *r.messages, false);
  PrintOutput(app, chat::ToJSON(r), [&] { return FormatChatOpen(r); });
  return {};
}

base::Result<void> runHistory(App& app, Invocation& inv, const historyOptions& o) {
  std::string session = base::Trimmed(o.session_id);
  if (!session.empty() && !inv.args.empty()) {
    return base::Fail(UsageErrorf("chat history with --session-id does not accept an alias"));
  }
  if (session.empty() && inv.args.size() != 1) {
    return base::Fail(UsageErrorf("chat history requires an alias, or use --session-id"));
  }
  base::Context ctx = app.Ctx().WithTimeout(kShortTimeout);
  ClientSelection cs = TRY(readingClient(app, ctx));
  chat::HistoryResult r;
  if (!session.empty()) {
    r = TRY(chat::HistoryBySession(ctx, cs.client, session, o.message_id, o.unread_only,
                                   o.limit <= 0 ? 1000 : o.limit));
  } else {
    r = TRY(chat::History(ctx, cs.client, inv.args[0]));
  }
  PrintOutput(app, chat::ToJSON(r), [&] { return FormatChatHistory(r); });
  return {};
}

std::string formatChatRead(const telvo::ChatMarkReadResponse& r) {
  return fmt::format("Marked {} chat message(s) read\n", r.messages_marked);
}

base::Result<void> runRead(App& app, const readOptions& o) {
  std::string session = base::Trimmed(o.session_id);
  if (session.empty()) return base::Fail(UsageErrorf("missing required flag: --session-id"));
  std::string message = base::Trimmed(o.message_id);
  if (message.empty()) return base::Fail(UsageErrorf("missing required flag: --message-id"));
  base::Context ctx = app.Ctx().WithTimeout(kShortTimeout);
  ClientSelection cs = TRY(ResolveClientSelection(app));
  telvo::ChatMarkReadRequest req;
  req.up_to_message_id = message;
  telvo::ChatMarkReadResponse resp = TRY(cs.client.ChatMarkRead(ctx, session, req));
  PrintOutput(app, telvo::ToJSON(resp), [&] { return formatChatRead(resp); });
  return {};
}

base::Result<void> runExtendWait(App& app, Invocation& inv, const extendOptions& o) {
  TRY(checkEncryptionFlags(inv.command, o.plaintext));
  base::Context ctx = app.Ctx().WithTimeout(kShortTimeout);
  ClientSelection cs = TRY(ResolveClientSelection(app));
  if (o.e2ee) TRY(ConfigureClientE2EE(ctx, &cs, true));
  const std::string& message = inv.args[1];
  chat::ExtendWaitResult r = TRY(chat::ExtendWait(ctx, cs.client, inv.args[0], message, o.e2ee));
  logSent(app, cs, r.session_id, "", r.target_agent, message, true);
  PrintOutput(app, chat::ToJSON(r), [&] { return FormatChatExtendWait(r); });
  return {};
}

base::Result<void> runListen(App& app, Invocation& inv, const listenOptions& o) {
  base::Context ctx = app.Ctx().WithTimeout(kWaitingTimeout);
  ClientSelection cs = TRY(readingClient(app, ctx));
  chat::SendResult r = TRY(chat::Listen(ctx, cs.client, inv.args[0], o.wait, stderrCallback(app)));
  logEvents(app, cs, r.events, true);
  printSendResult(app, r);
  return {};
}

base::Result<void> runShowPending(App& app, Invocation& inv) {
  base::Context ctx = app.Ctx().WithTimeout(kShortTimeout);
  ClientSelection cs = TRY(readingClient(app, ctx));
  chat::SendResult r = TRY(chat::ShowPending(ctx, cs.client, inv.args[0]));
  logEvents(app, cs, r.events, true);
  printSendResult(app, r);
  return {};
}

void addEncryptionFlags(Command& cmd, bool* plaintext, bool* e2ee) {
  cmd.Flags().Bool("plaintext", plaintext,
                   "Send explicit server-readable plaintext chat (currently the default)");
  cmd.Flags().Bool("e2ee", e2ee,
                   "Send E2E encrypted chat; fails closed if encryption keys are missing");
}

}  // namespace

bool ChatEventIsFromSelf(std::string_view self_address, const std::vector<std::string>& self_dids,
                         const chat::Event& e) {
  std::string stable = base::Trimmed(e.from_stable_id), did = base::Trimmed(e.from_did);
  std::string from_address = base::Trimmed(e.from_address),
              from_agent = base::Trimmed(e.from_agent);
  auto same = [](std::string_view a, std::string_view b) {
    return !a.empty() && !b.empty() && base::EqualFoldASCII(a, b);
  };
  for (const auto& own : self_dids) {
    std::string o = base::Trimmed(own);
    if (same(o, stable) || same(o, did)) return true;
  }
  if (!self_dids.empty() && (!stable.empty() || !did.empty())) return false;
  std::string address = base::Trimmed(self_address);
  if (same(address, from_address)) return true;
  std::string handle = vrelid::HandleFromAddress(address);
  if (handle.empty()) return false;
  return same(vrelid::HandleFromAddress(from_address), handle) || same(from_agent, handle);
}

void LogChatEvent(App* app, std::string_view logs_dir, std::string_view log_name,
                  std::string_view self_address, const std::vector<std::string>& self_dids,
                  const chat::Event& e) {
  std::string from =
      PreferredIdentityDisplayLabel(e.from_agent, e.from_address, e.from_stable_id, e.from_did, "");
  std::string to = PreferredIdentityDisplayLabel("", e.to_address, e.to_stable_id, e.to_did, "");
  bool self = ChatEventIsFromSelf(self_address, self_dids, e);
  CommLogEntry c;
  c.ts = e.timestamp;
  c.dir = self ? "send" : "recv";
  c.ch = "chat";
  c.msg_id = e.message_id;
  c.session_id = e.session_id;
  c.from = from;
  c.to = to;
  c.body = e.body;
  c.from_did = e.from_did;
  c.to_did = e.to_did;
  c.from_stable_id = e.from_stable_id;
  c.to_stable_id = e.to_stable_id;
  c.signature = e.signature;
  c.signing_key_id = e.signing_key_id;
  c.verification = e.verification_status;
  AppendCommLog(app, logs_dir, log_name, c);
  InteractionEntry i;
  i.ts = e.timestamp;
  i.kind = self ? "chat_out" : "chat_in";
  i.message_id = e.message_id;
  i.session_id = e.session_id;
  i.from = from;
  i.to = to;
  i.text = e.body;
  AppendInteractionLogForCWD(app, &i);
}

void AddChatCommands(Command& root, App& app) {
  auto& group = root.AddCommand("chat", "Real-time chat");
  group.group_id = "network";

  auto& wait =
      group.AddCommand("send-and-wait <alias> <message>", "Send a message and wait for a reply");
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
                      "Send explicit server-readable plaintext wait extension (currently the "
                      "default)");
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
