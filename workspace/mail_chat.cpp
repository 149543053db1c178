#include "workspace/mail_chat.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "base/cli_error.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/client.h"
#include "telvo/client.h"
#include "vrelconfig/reader_lock.h"
#include "vrelid/identity/identity_resolver.h"
#include "workspace/mail_comm_log.h"
#include "workspace/mail_e2ee.h"
#include "workspace/mail_errors.h"
#include "workspace/mail_identity_label.h"
#include "workspace/mail_interaction_log.h"
#include "workspace/mail_send.h"

namespace workspace {

namespace {

using clientsetup::ClientSelection;

// The commands that wait get the longest a session stream lives plus a margin; the others
// make a few short calls.
constexpr auto kChatWaitingTimeout = std::chrono::seconds(960);
constexpr auto kChatShortTimeout = std::chrono::seconds(10);

std::string chatNowUTC() { return base::FormatRFC3339(base::SystemNow()); }

std::vector<std::string> selfDIDs(const ClientSelection& cs) {
  return UniqueIdentityDIDs({cs.selection.stable_id, cs.selection.did});
}

void logSent(Report& report, const ClientSelection& cs, std::string_view session_id,
             std::string_view msg_id, std::string_view to, std::string_view body,
             bool interaction) {
  CommLogEntry e;
  e.ts = chatNowUTC();
  e.dir = "send";
  e.ch = "chat";
  e.msg_id = std::string(msg_id);
  e.session_id = std::string(session_id);
  e.from = clientsetup::SelectionAddress(&cs.selection);
  e.to = std::string(to);
  e.body = std::string(body);
  AppendCommLog(&report, DefaultLogsDir(), CommLogNameForSelection(&cs.selection), e);
  if (!interaction) return;
  InteractionEntry i;
  i.ts = chatNowUTC();
  i.kind = "chat_out";
  i.session_id = std::string(session_id);
  i.to = std::string(to);
  i.text = std::string(body);
  AppendInteractionLogForCWD(&report, &i);
}

void logEvents(Report& report, const ClientSelection& cs, const std::vector<chat::Event>& events,
               bool messages_only) {
  std::string self_address = clientsetup::SelectionAddress(&cs.selection);
  std::vector<std::string> dids = selfDIDs(cs);
  for (const auto& e : events) {
    if (messages_only && e.type != chat::kEventMessage) continue;
    LogChatEvent(&report, DefaultLogsDir(), CommLogNameForSelection(&cs.selection), self_address,
                 dids, e);
  }
}

// The local encryption key for a chat command: required by an encrypted send; otherwise loaded
// when there is one, since what the command reads (a session's earlier messages, the answer it
// waits for) may be encrypted. A broken key state only means such messages stay closed, and a
// message that needs the key says so when it is read.
base::Result<void> configureChatKey(const base::Context& ctx, ClientSelection* cs, bool e2ee) {
  if (e2ee) return ConfigureClientE2EE(ctx, cs, true);
  (void)ConfigureClientE2EE(ctx, cs, false);
  return {};
}

// The selection and the key for a read-side command: a local key, when there is one, opens
// encrypted messages; a broken key state only means they stay closed.
base::Result<ClientSelection> readingClient(const base::Context& command_ctx,
                                            const clientsetup::SelectionOptions& selection,
                                            const base::Context& ctx) {
  ClientSelection cs = TRY(clientsetup::ResolveClientSelectionForDir(command_ctx, selection, ""));
  TRY(configureChatKey(ctx, &cs, false));
  return cs;
}

void labelSenders(const ClientSelection& cs, std::vector<chat::Event>* events) {
  std::string self = clientsetup::SelectionAddress(&cs.selection);
  for (auto& e : *events) {
    e.from_label = CheckedSenderLabel(e).value_or(
        ChatSenderLabel(self, e.from_agent, e.from_address, e.from_stable_id, e.from_did));
  }
}

// Shows the result, logs what it showed, then commits it: a kill at any point leaves a message
// unread or logged, never acknowledged and unlogged. The caller holds the reader lock from
// before it listed the messages.
template <typename Result>
base::Result<void> showLogAcknowledge(const base::Context& ctx, ClientSelection& cs,
                                      const Result& r, const ShowChat<Result>& show,
                                      const std::function<void()>& log) {
  if (show) TRY(show(r));
  if (log) log();
  (void)chat::Acknowledge(ctx, cs.client, r.ack);
  return {};
}

// The worktree's reader lock for the rest of a command that shows and acknowledges messages.
// Another reader that keeps it, or the end of the command's time, stops the command; a
// directory where the lock cannot be made (read-only, say) is read without it, with a warning.
base::Result<base::FileLock> lockReaders(const base::Context& ctx, Report& report) {
  auto lock = vrelconfig::LockReaders(ctx);
  if (lock || lock.error().Is(vrelconfig::ErrReadersBusy()) || !ctx.Err()) return lock;
  report.Warn(fmt::format("Warning: reading without the worktree's reader lock: {}",
                          lock.error().Message()));
  return base::FileLock{};
}

// The session's unread messages besides what the result holds; a failure to list them costs
// only their showing now (they stay unread).
void collectUnread(const base::Context& ctx, ClientSelection& cs, Report& report,
                   chat::SendResult* r) {
  if (auto collected = chat::CollectUnread(ctx, cs.client, r); !collected) {
    report.Warn(fmt::format("Warning: could not list the conversation's other unread messages: {}",
                            collected.error().Message()));
  }
}

// An address in the own namespace ("local/bob" for "local/alice") by its handle; anything else
// (another namespace, a DID, an alias) unchanged.
std::string withinOwnNamespace(std::string_view label, std::string_view self_address) {
  std::string l = base::Trimmed(label), self = base::Trimmed(self_address);
  size_t slash = l.find('/'), self_slash = self.find('/');
  if (slash == std::string::npos || self_slash == std::string::npos) return l;
  if (l.find('/', slash + 1) != std::string::npos || l.find(':') != std::string::npos) return l;
  if (slash + 1 == l.size() ||
      !base::EqualFoldASCII(std::string_view(l).substr(0, slash),
                            std::string_view(self).substr(0, self_slash))) {
    return l;
  }
  return l.substr(slash + 1);
}

}  // namespace

std::string ChatSenderLabel(std::string_view self_address, std::string_view alias,
                            std::string_view address, std::string_view stable_id,
                            std::string_view did, std::string_view fallback) {
  if (!base::IsBlank(address)) return withinOwnNamespace(address, self_address);
  if (!base::IsBlank(alias)) return withinOwnNamespace(alias, self_address);
  return PreferredIdentityDisplayLabel("", "", stable_id, did, fallback);
}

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

void LogChatEvent(Report* report, std::string_view logs_dir, std::string_view log_name,
                  std::string_view self_address, const std::vector<std::string>& self_dids,
                  const chat::Event& e) {
  std::string from = CheckedSenderLabel(e).value_or(PreferredIdentityDisplayLabel(
      e.from_agent, e.from_address, e.from_stable_id, e.from_did, ""));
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
  CopySignedFields(e, &c);
  AppendCommLog(report, logs_dir, log_name, c);
  InteractionEntry i;
  i.ts = e.timestamp;
  i.kind = self ? "chat_out" : "chat_in";
  i.message_id = e.message_id;
  i.session_id = e.session_id;
  i.from = from;
  i.to = to;
  i.text = e.body;
  AppendInteractionLogForCWD(report, &i);
}

base::Result<chat::SendResult> SendChat(const base::Context& command_ctx,
                                        const clientsetup::SelectionOptions& selection,
                                        const ChatSendOptions& o, Report& report,
                                        const ShowChat<chat::SendResult>& show) {
  base::Context ctx = command_ctx.WithTimeout(kChatWaitingTimeout);
  ClientSelection cs =
      TRY(clientsetup::ResolveClientSelectionForAliasTarget(command_ctx, selection, ctx, o.alias));
  // The wait reads the answer, which may come encrypted whatever this message was.
  TRY(configureChatKey(ctx, &cs, o.e2ee));
  chat::SendOptions opts{o.wait_given, o.leaving, o.start_conversation, o.e2ee};
  auto result = chat::Send(ctx, cs.client, cs.selection.alias, {o.alias}, o.message, o.wait, opts,
                           o.on_status);
  if (!result) return base::Fail(NetworkError(result.error(), o.alias));
  logSent(report, cs, result->session_id, "", o.alias, o.message, true);
  if (o.leaving) {
    if (show) TRY(show(*result));
    return std::move(*result);
  }
  base::FileLock readers = TRY(lockReaders(ctx, report));
  collectUnread(ctx, cs, report, &*result);
  labelSenders(cs, &result->events);
  labelSenders(cs, &result->unread);
  TRY(showLogAcknowledge(ctx, cs, *result, show, [&] {
    logEvents(report, cs, result->unread, true);
    logEvents(report, cs, result->events, true);
  }));
  return std::move(*result);
}

base::Result<ChatSessionSendResult> SendChatInSession(
    const base::Context& command_ctx, const clientsetup::SelectionOptions& selection,
    const ChatSessionSendOptions& o, Report& report, const ShowChat<ChatSessionSendResult>& show) {
  std::string session = base::Trimmed(o.session_id);
  if (session.empty()) return base::Fail(base::UsageErrorf("missing required flag: --session-id"));
  std::string body = TRY(ResolveMailBody(o.body, o.body_file));
  base::Context ctx = command_ctx.WithTimeout(kChatShortTimeout);
  ClientSelection cs = TRY(clientsetup::ResolveClientSelectionForDir(command_ctx, selection, ""));
  TRY(configureChatKey(ctx, &cs, o.e2ee));
  telvo::ChatSendMessageRequest req;
  req.body = body;
  req.leaving = o.leave;
  req.encrypt_e2ee = o.e2ee;
  ChatSessionSendResult out;
  out.response = TRY(cs.client.ChatSendMessage(ctx, session, &req));
  logSent(report, cs, session, out.response.message_id, "", body, false);
  base::FileLock readers = TRY(lockReaders(ctx, report));
  chat::SendResult unread;
  unread.session_id = session;
  collectUnread(ctx, cs, report, &unread);
  out.unread = std::move(unread.unread);
  out.ack = std::move(unread.ack);
  labelSenders(cs, &out.unread);
  if (show) TRY(show(out));
  logEvents(report, cs, out.unread, true);
  (void)chat::Acknowledge(ctx, cs.client, out.ack);
  return out;
}

base::Result<chat::PendingResult> PendingChats(const base::Context& command_ctx,
                                               const clientsetup::SelectionOptions& selection) {
  base::Context ctx = command_ctx.WithTimeout(kChatShortTimeout);
  ClientSelection cs = TRY(readingClient(command_ctx, selection, ctx));
  chat::PendingResult r = TRY(chat::Pending(ctx, cs.client));
  std::string self = clientsetup::SelectionAddress(&cs.selection);
  for (auto& c : r.pending) {
    // Without a sender name the listing's own rule picks the sole other participant.
    if (base::IsBlank(c.last_from)) continue;
    c.last_from_label = ChatSenderLabel(self, c.last_from, c.last_from_address,
                                        c.last_from_stable_id, c.last_from_did);
  }
  return r;
}

base::Result<chat::OpenResult> OpenChat(const base::Context& command_ctx,
                                        const clientsetup::SelectionOptions& selection,
                                        const std::string& alias, Report& report,
                                        const ShowChat<chat::OpenResult>& show) {
  base::Context ctx = command_ctx.WithTimeout(kChatShortTimeout);
  ClientSelection cs = TRY(readingClient(command_ctx, selection, ctx));
  base::FileLock readers = TRY(lockReaders(ctx, report));
  chat::OpenResult r = TRY(chat::Open(ctx, cs.client, alias));
  if (r.messages) labelSenders(cs, &*r.messages);
  TRY(showLogAcknowledge(ctx, cs, r, show, [&] {
    if (r.messages) logEvents(report, cs, *r.messages, false);
  }));
  return r;
}

base::Result<chat::HistoryResult> ChatHistory(const base::Context& command_ctx,
                                              const clientsetup::SelectionOptions& selection,
                                              const ChatHistoryOptions& o) {
  std::string session = base::Trimmed(o.session_id);
  base::Context ctx = command_ctx.WithTimeout(kChatShortTimeout);
  ClientSelection cs = TRY(readingClient(command_ctx, selection, ctx));
  chat::HistoryResult r =
      session.empty() ? TRY(chat::History(ctx, cs.client, o.alias))
                      : TRY(chat::HistoryBySession(ctx, cs.client, session, o.message_id,
                                                   o.unread_only, o.limit <= 0 ? 1000 : o.limit));
  labelSenders(cs, &r.messages);
  return r;
}

base::Result<telvo::ChatMarkReadResponse> MarkChatRead(
    const base::Context& command_ctx, const clientsetup::SelectionOptions& selection,
    const std::string& session_id, const std::string& message_id) {
  std::string session = base::Trimmed(session_id);
  if (session.empty()) return base::Fail(base::UsageErrorf("missing required flag: --session-id"));
  std::string message = base::Trimmed(message_id);
  if (message.empty()) return base::Fail(base::UsageErrorf("missing required flag: --message-id"));
  base::Context ctx = command_ctx.WithTimeout(kChatShortTimeout);
  ClientSelection cs = TRY(clientsetup::ResolveClientSelectionForDir(command_ctx, selection, ""));
  telvo::ChatMarkReadRequest req;
  req.up_to_message_id = message;
  return cs.client.ChatMarkRead(ctx, session, req);
}

base::Result<chat::ExtendWaitResult> ExtendChatWait(const base::Context& command_ctx,
                                                    const clientsetup::SelectionOptions& selection,
                                                    const std::string& alias,
                                                    const std::string& message, bool e2ee,
                                                    Report& report) {
  base::Context ctx = command_ctx.WithTimeout(kChatShortTimeout);
  ClientSelection cs = TRY(clientsetup::ResolveClientSelectionForDir(command_ctx, selection, ""));
  TRY(configureChatKey(ctx, &cs, e2ee));
  chat::ExtendWaitResult r = TRY(chat::ExtendWait(ctx, cs.client, alias, message, e2ee));
  logSent(report, cs, r.session_id, "", r.target_agent, message, true);
  return r;
}

base::Result<chat::SendResult> ListenForChat(const base::Context& command_ctx,
                                             const clientsetup::SelectionOptions& selection,
                                             const std::string& alias, int wait,
                                             const chat::StatusCallback& on_status, Report& report,
                                             const ShowChat<chat::SendResult>& show) {
  base::Context ctx = command_ctx.WithTimeout(kChatWaitingTimeout);
  ClientSelection cs = TRY(readingClient(command_ctx, selection, ctx));
  chat::SendResult r = TRY(chat::Listen(ctx, cs.client, alias, wait, on_status));
  base::FileLock readers = TRY(lockReaders(ctx, report));
  labelSenders(cs, &r.events);
  TRY(showLogAcknowledge(ctx, cs, r, show, [&] { logEvents(report, cs, r.events, true); }));
  return r;
}

base::Result<chat::SendResult> ShowPendingChat(const base::Context& command_ctx,
                                               const clientsetup::SelectionOptions& selection,
                                               const std::string& alias, Report& report) {
  base::Context ctx = command_ctx.WithTimeout(kChatShortTimeout);
  ClientSelection cs = TRY(readingClient(command_ctx, selection, ctx));
  chat::SendResult r = TRY(chat::ShowPending(ctx, cs.client, alias));
  logEvents(report, cs, r.events, true);
  labelSenders(cs, &r.events);
  return r;
}

}  // namespace workspace
