#include "workspace/mail_chat.h"

#include <utility>

#include "base/cli_error.h"
#include "base/strings.h"
#include "base/time.h"
#include "clientsetup/client.h"
#include "telvo/client.h"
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

// The selection and the key for a read-side command: a local key, when there is one, opens
// encrypted messages; a broken key state only means they stay closed.
base::Result<ClientSelection> readingClient(const base::Context& command_ctx,
                                            const clientsetup::SelectionOptions& selection,
                                            const base::Context& ctx) {
  ClientSelection cs = TRY(clientsetup::ResolveClientSelectionForDir(command_ctx, selection, ""));
  (void)ConfigureClientE2EE(ctx, &cs, false);
  return cs;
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

void LogChatEvent(Report* report, std::string_view logs_dir, std::string_view log_name,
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
                                        const ChatSendOptions& o, Report& report) {
  base::Context ctx = command_ctx.WithTimeout(kChatWaitingTimeout);
  ClientSelection cs =
      TRY(clientsetup::ResolveClientSelectionForAliasTarget(command_ctx, selection, ctx, o.alias));
  if (o.e2ee) TRY(ConfigureClientE2EE(ctx, &cs, true));
  chat::SendOptions opts{o.wait_given, o.leaving, o.start_conversation, o.e2ee};
  auto result = chat::Send(ctx, cs.client, cs.selection.alias, {o.alias}, o.message, o.wait, opts,
                           o.on_status);
  if (!result) return base::Fail(NetworkError(result.error(), o.alias));
  logSent(report, cs, result->session_id, "", o.alias, o.message, true);
  if (!o.leaving) logEvents(report, cs, result->events, true);
  return std::move(*result);
}

base::Result<telvo::ChatSendMessageResponse> SendChatInSession(
    const base::Context& command_ctx, const clientsetup::SelectionOptions& selection,
    const ChatSessionSendOptions& o, Report& report) {
  std::string session = base::Trimmed(o.session_id);
  if (session.empty()) return base::Fail(base::UsageErrorf("missing required flag: --session-id"));
  std::string body = TRY(ResolveMailBody(o.body, o.body_file));
  base::Context ctx = command_ctx.WithTimeout(kChatShortTimeout);
  ClientSelection cs = TRY(clientsetup::ResolveClientSelectionForDir(command_ctx, selection, ""));
  if (o.e2ee) TRY(ConfigureClientE2EE(ctx, &cs, true));
  telvo::ChatSendMessageRequest req;
  req.body = body;
  req.leaving = o.leave;
  req.encrypt_e2ee = o.e2ee;
  telvo::ChatSendMessageResponse resp = TRY(cs.client.ChatSendMessage(ctx, session, &req));
  logSent(report, cs, session, resp.message_id, "", body, false);
  return resp;
}

base::Result<chat::PendingResult> PendingChats(const base::Context& command_ctx,
                                               const clientsetup::SelectionOptions& selection) {
  base::Context ctx = command_ctx.WithTimeout(kChatShortTimeout);
  ClientSelection cs = TRY(readingClient(command_ctx, selection, ctx));
  return chat::Pending(ctx, cs.client);
}

base::Result<chat::OpenResult> OpenChat(const base::Context& command_ctx,
                                        const clientsetup::SelectionOptions& selection,
                                        const std::string& alias, Report& report) {
  base::Context ctx = command_ctx.WithTimeout(kChatShortTimeout);
  ClientSelection cs = TRY(readingClient(command_ctx, selection, ctx));
  chat::OpenResult r = TRY(chat::Open(ctx, cs.client, alias));
  if (r.messages) logEvents(report, cs, *r.messages, false);
  return r;
}

base::Result<chat::HistoryResult> ChatHistory(const base::Context& command_ctx,
                                              const clientsetup::SelectionOptions& selection,
                                              const ChatHistoryOptions& o) {
  std::string session = base::Trimmed(o.session_id);
  base::Context ctx = command_ctx.WithTimeout(kChatShortTimeout);
  ClientSelection cs = TRY(readingClient(command_ctx, selection, ctx));
  if (!session.empty()) {
    return chat::HistoryBySession(ctx, cs.client, session, o.message_id, o.unread_only,
                                  o.limit <= 0 ? 1000 : o.limit);
  }
  return chat::History(ctx, cs.client, o.alias);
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
  if (e2ee) TRY(ConfigureClientE2EE(ctx, &cs, true));
  chat::ExtendWaitResult r = TRY(chat::ExtendWait(ctx, cs.client, alias, message, e2ee));
  logSent(report, cs, r.session_id, "", r.target_agent, message, true);
  return r;
}

base::Result<chat::SendResult> ListenForChat(const base::Context& command_ctx,
                                             const clientsetup::SelectionOptions& selection,
                                             const std::string& alias, int wait,
                                             const chat::StatusCallback& on_status,
                                             Report& report) {
  base::Context ctx = command_ctx.WithTimeout(kChatWaitingTimeout);
  ClientSelection cs = TRY(readingClient(command_ctx, selection, ctx));
  chat::SendResult r = TRY(chat::Listen(ctx, cs.client, alias, wait, on_status));
  logEvents(report, cs, r.events, true);
  return r;
}

base::Result<chat::SendResult> ShowPendingChat(const base::Context& command_ctx,
                                               const clientsetup::SelectionOptions& selection,
                                               const std::string& alias, Report& report) {
  base::Context ctx = command_ctx.WithTimeout(kChatShortTimeout);
  ClientSelection cs = TRY(readingClient(command_ctx, selection, ctx));
  chat::SendResult r = TRY(chat::ShowPending(ctx, cs.client, alias));
  logEvents(report, cs, r.events, true);
  return r;
}

}  // namespace workspace
