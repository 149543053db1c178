#include "workspace/mail_chat.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "base/cli_error.h"
#include "base/kill_point.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/time.h"
#include "clientsetup/client.h"
#include "telvo/client.h"
#include "telvo/inbound.h"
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

// The communication-log and interaction-log records of the chat events, written with one
// write to each log. A message that could not be checked here yet (stays unread) or was set
// aside (no key for it here) is logged once it is shown as it is. Returns whether both
// logs hold the records: a message is acknowledged only once they do.
bool logEvents(Report& report, const ClientSelection& cs, const std::vector<chat::Event>& events,
               bool messages_only) {
  std::string self_address = clientsetup::SelectionAddress(&cs.selection);
  std::vector<std::string> dids = selfDIDs(cs);
  std::vector<CommLogEntry> comm;
  std::vector<InteractionEntry> interactions;
  for (const auto& e : events) {
    if (messages_only && e.type != chat::kEventMessage) continue;
    if (e.verification_local || e.set_aside) continue;
    ChatEventLogRecords records = ChatEventLog(self_address, dids, e);
    comm.push_back(std::move(records.comm));
    interactions.push_back(std::move(records.interaction));
  }
  if (comm.empty()) return true;
  return WriteReceivedLogs(report, &cs.selection, comm, interactions);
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

// A message logged as received but still unread was shown by a read that was stopped before it
// marked it read: it is shown again, and says so.
void markShownBefore(const ClientSelection& cs, std::vector<chat::Event>* events) {
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& e : *events) {
    if (e.type == chat::kEventMessage && !base::IsBlank(e.message_id)) {
      named.emplace_back("chat", base::Trimmed(e.message_id));
    }
  }
  if (named.empty()) return;
  auto logged = LoggedReceivedKeys(DefaultLogsDir(), CommLogNameForSelection(&cs.selection), named);
  if (!logged) return;
  for (auto& e : *events) {
    if (e.type == chat::kEventMessage && !base::IsBlank(e.message_id) &&
        logged->contains("chat " + base::Trimmed(e.message_id))) {
      e.shown_before = true;
    }
  }
}

void labelSenders(const ClientSelection& cs, std::vector<chat::Event>* events) {
  std::string self = clientsetup::SelectionAddress(&cs.selection);
  for (auto& e : *events) {
    e.from_label = CheckedSenderLabel(e).value_or(
        ChatSenderLabel(self, e.from_agent, e.from_address, e.from_stable_id, e.from_did));
  }
}

// Shows the result, logs what it showed, then commits it: a kill at any point leaves a message
// unread or logged, never acknowledged and unlogged. A log that could not be written
// acknowledges nothing. The caller holds the reader lock from before it listed the messages.
// Returns whether the messages are now marked read as the acknowledgement asked.
template <typename Result>
base::Result<bool> showLogAcknowledge(const base::Context& ctx, ClientSelection& cs, Report& report,
                                      const Result& r, const ShowChat<Result>& show,
                                      const std::vector<const std::vector<chat::Event>*>& shown) {
  if (show) TRY(show(r));
  std::vector<chat::Event> all;
  std::vector<std::string> unchecked;
  size_t count = 0;
  for (const auto* list : shown) {
    for (const auto& e : *list) {
      if (e.type != chat::kEventMessage) continue;
      unchecked.push_back(telvo::UncheckedReason(e));
      all.push_back(e);
      ++count;
    }
  }
  if (std::string w = telvo::UncheckedSendersWarning(unchecked); !w.empty()) report.Warn(w);
  if (!logEvents(report, cs, all, true)) {
    if (count > 0) {
      report.Warn(fmt::format(
          "Warning: the {} chat messages shown stay unread and will be shown again", count));
    }
    return false;
  }
  base::KillPoint("mark chat read");
  if (!chat::Acknowledge(ctx, cs.client, r.ack)) {
    report.Warn(
        "Warning: the chat messages shown could not be marked read; they will be shown again");
    return false;
  }
  if (r.ack.withheld) {
    report.Warn(
        "Warning: the service did not show that the unread chat messages shown are the oldest "
        "ones; none is marked read, so that no older message is marked read unseen");
    return false;
  }
  return true;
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

ChatEventLogRecords ChatEventLog(std::string_view self_address,
                                 const std::vector<std::string>& self_dids, const chat::Event& e) {
  std::string from = CheckedSenderLabel(e).value_or(PreferredIdentityDisplayLabel(
      e.from_agent, e.from_address, e.from_stable_id, e.from_did, ""));
  std::string to = PreferredIdentityDisplayLabel("", e.to_address, e.to_stable_id, e.to_did, "");
  bool self = ChatEventIsFromSelf(self_address, self_dids, e);
  ChatEventLogRecords out;
  CommLogEntry& c = out.comm;
  c.ts = e.timestamp;
  c.dir = self ? "send" : "recv";
  c.ch = "chat";
  c.msg_id = e.message_id;
  c.session_id = e.session_id;
  c.from = from;
  c.to = to;
  c.body = e.body;
  CopySignedFields(e, &c);
  InteractionEntry& i = out.interaction;
  i.ts = e.timestamp;
  i.kind = self ? "chat_out" : "chat_in";
  i.message_id = e.message_id;
  i.session_id = e.session_id;
  i.from = from;
  i.to = to;
  i.text = e.body;
  return out;
}

void LogChatEvent(Report* report, std::string_view logs_dir, std::string_view log_name,
                  std::string_view self_address, const std::vector<std::string>& self_dids,
                  const chat::Event& e) {
  ChatEventLogRecords records = ChatEventLog(self_address, self_dids, e);
  AppendCommLog(report, logs_dir, log_name, records.comm);
  AppendInteractionLogForCWD(report, &records.interaction);
}

namespace {

// The read a chat wait makes whenever it may be over (see chat::UnreadReader): under the reader
// lock, the oldest unread messages of the session; when a reply is among them (or the wait has
// ended) they are shown with the result, logged and acknowledged before the lock is let go.
chat::UnreadReader chatWaitReader(const base::Context& ctx, ClientSelection& cs, Report& report,
                                  const ShowChat<chat::SendResult>& show, bool* shown) {
  return
      [&ctx, &cs, &report, show, shown](chat::SendResult* r, const std::set<std::string>* replies,
                                        bool last) -> base::Result<bool> {
        base::FileLock readers = TRY(lockReaders(ctx, report));
        chat::UnreadPage page = TRY(chat::ReadUnreadPage(ctx, cs.client, r->session_id));
        const chat::Event* reply = nullptr;
        for (const auto& e : page.messages) {
          if (replies == nullptr || replies->contains(base::Trimmed(e.message_id))) reply = &e;
        }
        if (reply == nullptr && !last) return false;
        // The reply goes with the result, and so do the requests for more time the wait showed
        // as they came; every other message read is shown with it as unread.
        std::vector<chat::Event> receipts;
        std::set<std::string> progress;
        for (auto& e : r->events) {
          if (e.type != chat::kEventMessage) {
            receipts.push_back(std::move(e));
          } else if (e.extend_wait) {
            progress.insert(base::Trimmed(e.message_id));
          }
        }
        r->events = std::move(receipts);
        r->unread.clear();
        for (const auto& e : page.messages) {
          if (&e == reply) continue;
          if (progress.contains(base::Trimmed(e.message_id))) {
            r->events.push_back(e);
          } else {
            r->unread.push_back(e);
          }
        }
        if (reply != nullptr) {
          r->status = reply->sender_leaving ? chat::kStatusSenderLeft : chat::kStatusReplied;
          r->reply = reply->body;
          r->events.push_back(*reply);
        }
        r->ack = page.ack;
        r->remaining_unread = page.remaining;
        labelSenders(cs, &r->events);
        labelSenders(cs, &r->unread);
        markShownBefore(cs, &r->events);
        markShownBefore(cs, &r->unread);
        (void)TRY(showLogAcknowledge(ctx, cs, report, *r, show, {&r->unread, &r->events}));
        *shown = true;
        return true;
      };
}

}  // namespace

base::Result<chat::SendResult> SendChat(const base::Context& command_ctx,
                                        const clientsetup::SelectionOptions& selection,
                                        const ChatSendOptions& o, Report& report,
                                        const ShowChat<chat::SendResult>& show) {
  TRY(base::RefuseControlCharacters("alias", o.alias));
  base::Context ctx = command_ctx.WithTimeout(kChatWaitingTimeout);
  ClientSelection cs =
      TRY(clientsetup::ResolveClientSelectionForAliasTarget(command_ctx, selection, ctx, o.alias));
  // The wait reads the answer, which may come encrypted whatever this message was.
  TRY(configureChatKey(ctx, &cs, o.e2ee));
  chat::SendOptions opts{o.wait_given, o.leaving, o.start_conversation, o.e2ee,
                         [&](const std::string& session_id, const std::string& message_id) {
                           logSent(report, cs, session_id, message_id, o.alias, o.message, true);
                         }};
  bool shown = false;
  chat::UnreadReader reader;
  if (!o.leaving) reader = chatWaitReader(ctx, cs, report, show, &shown);
  std::optional<chat::SendResult> result;
  auto sent = chat::Send(ctx, cs.client, cs.selection.alias, {o.alias}, o.message, o.wait, opts,
                         o.on_status, reader);
  if (!sent) return base::Fail(NetworkError(sent.error(), o.alias));
  result = std::move(*sent);
  if (o.leaving) {
    if (show) TRY(show(*result));
    return std::move(*result);
  }
  // A send that did not wait still shows the session's unread messages (a peer's message that
  // crossed it), under the same rules.
  if (!shown) {
    std::set<std::string> none;
    (void)TRY(reader(&*result, &none, true));
  }
  return std::move(*result);
}

base::Result<ChatSessionSendResult> SendChatInSession(
    const base::Context& command_ctx, const clientsetup::SelectionOptions& selection,
    const ChatSessionSendOptions& o, Report& report, const ShowChat<ChatSessionSendResult>& show) {
  std::string session = base::Trimmed(o.session_id);
  if (session.empty()) return base::Fail(base::UsageErrorf("missing required flag: --session-id"));
  TRY(base::RefuseControlCharacters("--session-id", session));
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
  // A failure to list them costs only their showing now: they stay unread.
  auto page = chat::ReadUnreadPage(ctx, cs.client, session);
  if (!page) {
    report.Warn(fmt::format("Warning: could not list the conversation's unread messages: {}",
                            page.error().Message()));
    if (show) TRY(show(out));
    return out;
  }
  out.unread = std::move(page->messages);
  out.ack = std::move(page->ack);
  out.remaining_unread = page->remaining;
  labelSenders(cs, &out.unread);
  markShownBefore(cs, &out.unread);
  (void)TRY(showLogAcknowledge(ctx, cs, report, out, show, {&out.unread}));
  return out;
}

base::Result<chat::PendingResult> PendingChats(const base::Context& command_ctx,
                                               const clientsetup::SelectionOptions& selection) {
  base::Context ctx = command_ctx.WithTimeout(kChatShortTimeout);
  ClientSelection cs = TRY(readingClient(command_ctx, selection, ctx));
  chat::PendingResult r = TRY(chat::Pending(ctx, cs.client));
  std::string self = clientsetup::SelectionAddress(&cs.selection);
  for (auto& c : r.pending) {
    // The sender derived from the conversation's newest message, when one stands behind the
    // entry; else the listing's names, shown unverified.
    if (!base::IsBlank(c.last_from_checked)) {
      c.last_from_label = base::Trimmed(c.last_from_checked);
      continue;
    }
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
  TRY(base::RefuseControlCharacters("alias", alias));
  base::Context ctx = command_ctx.WithTimeout(kChatShortTimeout);
  ClientSelection cs = TRY(readingClient(command_ctx, selection, ctx));
  base::FileLock readers = TRY(lockReaders(ctx, report));
  chat::OpenResult r = TRY(chat::Open(ctx, cs.client, alias));
  static const std::vector<chat::Event> kNone;
  if (r.messages) {
    labelSenders(cs, &*r.messages);
    markShownBefore(cs, &*r.messages);
  }
  bool marked =
      TRY(showLogAcknowledge(ctx, cs, report, r, show, {r.messages ? &*r.messages : &kNone}));
  if (!marked) r.marked_read = 0;
  return r;
}

base::Result<chat::HistoryResult> ChatHistory(const base::Context& command_ctx,
                                              const clientsetup::SelectionOptions& selection,
                                              const ChatHistoryOptions& o) {
  std::string session = base::Trimmed(o.session_id);
  base::Context ctx = command_ctx.WithTimeout(kChatShortTimeout);
  ClientSelection cs = TRY(readingClient(command_ctx, selection, ctx));
  chat::HistoryResult r =
      session.empty() ? TRY(chat::History(ctx, cs.client, o.alias, o.limit))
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
  TRY(base::RefuseControlCharacters("alias", alias));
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
  TRY(base::RefuseControlCharacters("alias", alias));
  base::Context ctx = command_ctx.WithTimeout(kChatWaitingTimeout);
  ClientSelection cs = TRY(readingClient(command_ctx, selection, ctx));
  bool shown = false;
  chat::UnreadReader reader = chatWaitReader(ctx, cs, report, show, &shown);
  auto r = chat::Listen(ctx, cs.client, alias, wait, on_status, reader);
  if (!r) return base::Fail(NetworkError(r.error(), alias));
  if (!shown && show) TRY(show(*r));
  return std::move(*r);
}

base::Result<chat::SendResult> ShowPendingChat(const base::Context& command_ctx,
                                               const clientsetup::SelectionOptions& selection,
                                               const std::string& alias, Report& report) {
  TRY(base::RefuseControlCharacters("alias", alias));
  base::Context ctx = command_ctx.WithTimeout(kChatShortTimeout);
  ClientSelection cs = TRY(readingClient(command_ctx, selection, ctx));
  chat::SendResult r = TRY(chat::ShowPending(ctx, cs.client, alias));
  std::vector<std::string> unchecked;
  for (const auto& e : r.events) unchecked.push_back(telvo::UncheckedReason(e));
  if (std::string w = telvo::UncheckedSendersWarning(unchecked); !w.empty()) report.Warn(w);
  (void)logEvents(report, cs, r.events, true);
  labelSenders(cs, &r.events);
  return r;
}

}  // namespace workspace
