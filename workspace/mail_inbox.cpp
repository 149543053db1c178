#include "workspace/mail_inbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/cli_error.h"
#include "base/kill_point.h"
#include "base/strings.h"
#include "chat/delivered.h"
#include "telvo/client.h"
#include "telvo/inbound.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/service/service_client.h"
#include "workspace/mail_comm_log.h"
#include "workspace/mail_e2ee.h"
#include "workspace/mail_errors.h"
#include "workspace/mail_identity_label.h"
#include "workspace/mail_interaction_log.h"
#include "workspace/reader_lock.h"

namespace workspace {

namespace {

using clientsetup::ClientSelection;

constexpr auto kMailReadTimeout = std::chrono::seconds(10);
// Acknowledgements of one inbox read in flight at once: as many as the idle connections the
// HTTP client keeps per host, so that each thread finds a connection of its own open again.
constexpr size_t kAckConcurrency = 4;

}  // namespace

ReceivedMailLog MailReceivedLog(const telvo::InboxMessage& m) {
  std::string from = MailSenderLabel(m);
  std::string to =
      PreferredIdentityDisplayLabel(m.to_alias, m.to_address, m.to_stable_id, m.to_did, "");
  CommLogEntry e;
  e.ts = m.created_at;
  e.dir = "recv";
  e.ch = "mail";
  e.msg_id = m.message_id;
  e.conversation_id = m.conversation_id;
  e.from = from;
  e.to = to;
  e.subject = m.subject;
  e.body = m.body;
  CopySignedFields(m, &e);
  InteractionEntry i;
  i.ts = m.created_at;
  i.kind = "mail_in";
  i.message_id = m.message_id;
  i.conversation_id = m.conversation_id;
  i.from = from;
  i.to = to;
  i.subject = m.subject;
  i.text = m.body;
  return {std::move(e), std::move(i)};
}

namespace {

// Appends the records of received mails, in order, with one write to each log; returns whether
// both logs hold them. A message is acknowledged only once both do: a log that could not be
// written (a full disk, a file-size limit) is left as it was, with a warning, and the messages
// stay unread.
bool logReceivedMails(Report& report, const ClientSelection& cs,
                      const std::vector<const telvo::InboxMessage*>& mails) {
  if (mails.empty()) return true;
  std::vector<CommLogEntry> comm;
  std::vector<InteractionEntry> interactions;
  comm.reserve(mails.size());
  interactions.reserve(mails.size());
  for (const auto* m : mails) {
    ReceivedMailLog log = MailReceivedLog(*m);
    comm.push_back(std::move(log.comm));
    interactions.push_back(std::move(log.interaction));
  }
  return WriteReceivedLogs(report, &cs.selection, comm, interactions);
}

// Acknowledges the listed messages at `to_ack` (already shown and logged), each with a time
// limit of its own; returns how many could not be acknowledged. Such a message is listed again
// next time, and the logs, which keep each message once, do not log it twice. Once the service
// stops answering at all, the rest are not tried.
//
// The acknowledgements go out in the order of the list from a few threads at once, each
// finding its own kept connection.
size_t acknowledgeListed(const base::Context& parent, ClientSelection& cs,
                         const telvo::InboxResponse& inbox, const std::vector<size_t>& to_ack,
                         Report& report) {
  const auto& messages = inbox.messages;
  std::vector<std::optional<base::Error>> errors(to_ack.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> unreachable{false};
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < to_ack.size();) {
      if (unreachable.load()) {
        errors[k] = base::Error::New("not tried: the service did not answer");
        continue;
      }
      base::Context ctx = parent.WithTimeout(kMailReadTimeout);
      auto done = cs.client.AckMessage(ctx, messages[to_ack[k]].message_id);
      if (done) continue;
      // A refusal concerns this message; no answer at all (or cancellation) concerns them all.
      if (done.error().As<vrelid::APIError>() == nullptr) unreachable.store(true);
      errors[k] = std::move(done.error());
    }
  };
  size_t workers = std::min(kAckConcurrency, to_ack.size());
  if (workers <= 1) {
    work();
  } else {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < workers; ++t) threads.emplace_back(work);
  }
  size_t failed = 0;
  for (size_t k = 0; k < to_ack.size(); ++k) {
    if (!errors[k]) continue;
    ++failed;
    report.Debug(fmt::format("ack mail {}: {}", messages[to_ack[k]].message_id, *errors[k]));
  }
  return failed;
}

// The unread mail the service holds for this identity, summed over its conversation list;
// nullopt when that cannot be told (the list fails or seems endless).
std::optional<int64_t> countUnreadMail(const base::Context& ctx, telvo::Client& client) {
  telvo::ListConversationsParams p;
  p.limit = 500;
  p.conversation_type = "mail";
  auto r = client.ListAllConversations(ctx, p);
  if (!r) return std::nullopt;
  int64_t total = 0;
  for (const auto& c : r->conversations) total += std::max<int64_t>(0, c.unread_count);
  return total;
}

// Pages of unread mail read before a listing stops, however few of them it could take.
constexpr int kMaxUnreadPages = 100;
// The page size when the command names no limit.
constexpr int kDefaultUnreadPage = 50;

// Whether a read takes the message (shows it in full and acknowledges it) rather than leaving
// it unread (a key of this identity not here now, a sender not checked yet).
bool takes(const telvo::InboxMessage& m) {
  return !m.read_at.has_value() && !m.key_missing_here && m.sender_unchecked_at.empty();
}

// The unread mail oldest first, a page at a time, until `limit` messages the read takes are
// listed, the listing holds a reply bound's worth of text (large mail is read over several
// commands, as one reply would hold it), or no page follows. Mail the read leaves unread never
// hides the mail behind it: the pages go on past it, and it is listed as what it is, up to
// `limit` of it; more of it is counted in *passed_over. *more: unread mail follows what was
// listed.
base::Result<telvo::InboxResponse> readUnreadPages(const base::Context& ctx, telvo::Client& client,
                                                   int limit, bool* more, size_t* passed_over) {
  const size_t want = static_cast<size_t>(limit > 0 ? limit : kDefaultUnreadPage);
  telvo::InboxResponse out;
  size_t taken = 0, left_unread = 0, bytes = 0;
  std::string cursor;
  *more = false;
  for (int pages = 0;; ++pages) {
    if (pages == kMaxUnreadPages) {
      *more = true;
      break;
    }
    telvo::InboxResponse page = TRY(client.InboxPage(ctx, {.unread_only = true,
                                                           .limit = static_cast<int>(want - taken),
                                                           .cursor = cursor,
                                                           .each_timeout = kMailReadTimeout}));
    for (auto& m : page.messages) {
      if (takes(m)) {
        if (taken == want) {
          // Listed next time (a page may hold more than are left to take).
          *more = true;
          break;
        }
        ++taken;
      } else if (!m.read_at.has_value() && ++left_unread > want) {
        ++*passed_over;
        continue;
      }
      bytes += m.subject.size() + m.body.size() + m.signed_payload.size();
      out.messages.push_back(std::move(m));
    }
    if (*more) break;
    if (!page.has_more) break;
    if (taken == want || bytes >= vrelid::kMaxResponseBytes) {
      *more = true;
      break;
    }
    cursor = std::move(page.next_cursor);
  }
  return out;
}

}  // namespace

base::Result<telvo::InboxResponse> ReadInboxWithinBound(const base::Context& ctx,
                                                        telvo::Client& client, bool unread_only,
                                                        int limit, bool* cut,
                                                        std::chrono::nanoseconds each_timeout) {
  return client.InboxWithinBound(
      ctx, unread_only,
      {.limit = limit, .largest = true, .cut = cut, .each_timeout = each_timeout});
}

base::Result<telvo::InboxResponse> ReadMailInbox(const base::Context& command_ctx,
                                                 const clientsetup::SelectionOptions& selection,
                                                 const MailInboxOptions& o, Report& report) {
  base::Context ctx = command_ctx.WithTimeout(kMailReadTimeout);
  ClientSelection cs = TRY(clientsetup::ResolveClientSelectionForDir(command_ctx, selection, ""));
  // A key state that cannot be read now keeps only encrypted mail from opening: the rest is
  // read, and what that key would open is shown with its reason and stays unread.
  if (auto keys = ConfigureClientE2EE(ctx, &cs, false); !keys) {
    report.Warn(fmt::format("Warning: encrypted mail cannot be opened here: {}", keys.error()));
  }
  // Listing, showing, logging and acknowledging are one step for this worktree: a reader that
  // waits here past the others' turn finds only what they left unread.
  auto turn = TRY(LockWorktreeReader(command_ctx, cs.selection.working_dir));
  if (!turn) {
    report.Warn(
        "Warning: another command is reading this worktree's mail; nothing new is listed, run "
        "the command again later");
    telvo::InboxResponse nothing;
    if (o.on_listed) TRY(o.on_listed(nothing));
    return nothing;
  }
  // Reading verifies every message and saves the trust decisions before anything is
  // acknowledged below.
  bool cut = false, more = false;
  // Unread messages this read leaves unread beyond those it lists.
  size_t passed_over = 0;
  telvo::InboxResponse inbox;
  if (o.unread_only) {
    inbox = TRY(readUnreadPages(command_ctx, cs.client, o.limit, &more, &passed_over));
  } else {
    inbox =
        TRY(ReadInboxWithinBound(command_ctx, cs.client, false, o.limit, &cut, kMailReadTimeout));
    if (cut) {
      report.Warn(fmt::format("Warning: only the newest {} messages fit in one listing",
                              inbox.messages.size()));
    }
    // What the command prints is the messages alone.
    inbox.has_more = false;
    inbox.next_cursor.clear();
  }
  // What is shown in full, or failed for good, is done with; what a key of this identity that
  // is not here now would open stays unread until that key is back.
  std::vector<const telvo::InboxMessage*> to_log;
  std::vector<size_t> to_ack;
  size_t unread = passed_over, kept_for_key = passed_over;
  // What a registry that did not answer leaves undecided stays unread too, until it answers.
  std::vector<std::string> unchecked;
  for (size_t i = 0; i < inbox.messages.size(); ++i) {
    const auto& m = inbox.messages[i];
    if (m.read_at.has_value()) continue;
    ++unread;
    if (m.key_missing_here) {
      ++kept_for_key;
      continue;
    }
    if (!m.sender_unchecked_at.empty()) {
      unchecked.push_back(telvo::UncheckedReason(m));
      continue;
    }
    to_log.push_back(&m);
    // (a message without an id has nothing to acknowledge it by)
    if (!m.message_id.empty()) to_ack.push_back(i);
  }
  // A message logged as received but still unread was shown by a read that was stopped before
  // it acknowledged: it is shown again, and says so.
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto* m : to_log) {
    if (!base::IsBlank(m->message_id)) named.emplace_back("mail", base::Trimmed(m->message_id));
  }
  if (auto logged =
          LoggedReceivedKeys(DefaultLogsDir(), CommLogNameForSelection(&cs.selection), named)) {
    for (auto& m : inbox.messages) {
      if (!m.read_at.has_value() && logged->contains("mail " + base::Trimmed(m.message_id))) {
        m.shown_before = true;
      }
    }
  }
  // Mail `vrel run` in this worktree handed to its agent (logged there) and still owes an
  // acknowledgement for is the agent's already: not shown again as new, and acknowledged with
  // the rest.
  telvo::InboxResponse shown_copy;
  const telvo::InboxResponse* shown = &inbox;
  if (!to_log.empty()) {
    auto handed = chat::LoadDeliveredIDsForDir(cs.selection.working_dir);
    auto isHanded = [&](const telvo::InboxMessage& m) {
      return handed && takes(m) && !base::IsBlank(m.message_id) &&
             handed->contains(chat::DeliveredMailKey(base::Trimmed(m.message_id)));
    };
    if (std::any_of(inbox.messages.begin(), inbox.messages.end(), isHanded)) {
      shown_copy.has_more = inbox.has_more;
      shown_copy.next_cursor = inbox.next_cursor;
      for (const auto& m : inbox.messages) {
        if (!isHanded(m)) shown_copy.messages.push_back(m);
      }
      shown = &shown_copy;
    }
  }
  // Shown, then logged, then acknowledged: a read stopped anywhere leaves a message unread, or
  // logged and unread, never acknowledged unlogged. Nothing is acknowledged unless the listing
  // was shown completely.
  if (o.on_listed) TRY(o.on_listed(*shown));
  if (kept_for_key > 0) {
    report.Warn(fmt::format(
        "Warning: {} of {} unread messages cannot be opened with the keys this directory holds; "
        "they stay unread and will be listed again",
        kept_for_key, unread));
  }
  if (std::string w = telvo::UncheckedSendersWarning(unchecked); !w.empty()) report.Warn(w);
  if (!logReceivedMails(report, cs, to_log)) {
    if (!to_ack.empty()) {
      report.Warn(fmt::format("Warning: the {} messages shown stay unread and will be listed again",
                              to_ack.size()));
    }
    return inbox;
  }
  base::KillPoint("acknowledge listed mail");
  size_t failed = acknowledgeListed(command_ctx, cs, inbox, to_ack, report);
  if (failed > 0) {
    report.Warn(fmt::format(
        "Warning: {} of {} unread messages could not be acknowledged; they will be listed again",
        failed, unread));
  }
  // A listing that stopped before the last page left unread mail out: said, with how much
  // (beyond those of this listing that stay unread).
  if (o.unread_only && more) {
    base::Context count_ctx = command_ctx.WithTimeout(kMailReadTimeout);
    std::optional<int64_t> left = countUnreadMail(count_ctx, cs.client);
    size_t still_unread = kept_for_key + unchecked.size() + failed;
    if (left && *left > static_cast<int64_t>(still_unread)) {
      report.Warn(
          fmt::format("Warning: {} more unread messages remain; run the command again for them",
                      *left - static_cast<int64_t>(still_unread)));
    }
  }
  return inbox;
}

void AcknowledgeReadMail(const base::Context& command_ctx, ClientSelection& cs,
                         const telvo::InboxMessage& m, Report& report) {
  std::string id = base::Trimmed(m.message_id);
  if (m.read_at.has_value() || id.empty()) return;
  auto stays = [&](std::string_view why) {
    report.Warn(fmt::format("Warning: mail {} stays unread: {}", id, why));
  };
  if (m.key_missing_here) return stays("it cannot be opened with the keys this directory holds");
  if (!m.sender_unchecked_at.empty()) {
    return stays("its sender cannot be checked yet: " + telvo::UncheckedReason(m));
  }
  auto turn = LockWorktreeReader(command_ctx, cs.selection.working_dir);
  if (!turn) return stays(turn.error().Message());
  if (!*turn) return stays("another command is reading this worktree's mail");
  if (!logReceivedMails(report, cs, {&m})) return stays("it could not be logged as received");
  base::Context ctx = command_ctx.WithTimeout(kMailReadTimeout);
  if (auto acked = cs.client.AckMessage(ctx, id); !acked) return stays(acked.error().Message());
}

base::Result<telvo::InboxResponse> ShowMail(const base::Context& command_ctx,
                                            const clientsetup::SelectionOptions& selection,
                                            const MailShowOptions& o, Report* report) {
  std::string conversation = base::Trimmed(o.conversation_id);
  std::string message = base::Trimmed(o.message_id);
  if (conversation.empty() && message.empty()) {
    return base::Fail(
        base::UsageErrorf("missing required flag: --conversation-id or --message-id"));
  }
  if (!conversation.empty() && !message.empty()) {
    return base::Fail(
        base::UsageErrorf("--conversation-id and --message-id are mutually exclusive"));
  }
  base::Context ctx = command_ctx.WithTimeout(kMailReadTimeout);
  std::optional<ClientSelection> chosen;
  if (selection.team.empty()) {
    chosen =
        TRY(clientsetup::ResolveIdentityMessagingClientSelectionForDir(command_ctx, selection, ""));
  } else {
    chosen = TRY(clientsetup::ResolveClientSelectionForDir(command_ctx, selection, ""));
  }
  ClientSelection& cs = *chosen;
  TRY(ConfigureClientE2EE(ctx, &cs, false));
  // Showing marks nothing read; a sender that could not be checked is still said once.
  auto noteUnchecked = [&](const telvo::InboxResponse& shown) {
    if (report == nullptr) return;
    std::vector<std::string> unchecked;
    for (const auto& m : shown.messages) {
      if (!m.read_at.has_value()) unchecked.push_back(telvo::UncheckedReason(m));
    }
    if (std::string w = telvo::UncheckedSendersWarning(unchecked); !w.empty()) report->Warn(w);
  };
  if (!message.empty()) {
    auto r = cs.client.Inbox(ctx, false, o.limit, message);
    if (!r) return base::Fail(NetworkError(r.error(), message));
    noteUnchecked(*r);
    return std::move(*r);
  }
  // A long conversation of large messages is shown as its newest messages that fit one reply.
  bool cut = false;
  auto r = cs.client.MailConversationWithinBound(
      command_ctx, conversation,
      {.limit = o.limit, .largest = true, .cut = &cut, .each_timeout = kMailReadTimeout});
  if (!r) return base::Fail(MailShowConversationError(r.error(), conversation));
  if (cut && report != nullptr) {
    report->Warn(fmt::format(
        "Warning: only the newest {} messages of the conversation fit in one reply; pass a "
        "smaller --limit to choose fewer",
        r->messages.size()));
  }
  noteUnchecked(*r);
  return std::move(*r);
}

base::Result<telvo::AckResponse> AcknowledgeMail(const base::Context& command_ctx,
                                                 const clientsetup::SelectionOptions& selection,
                                                 const std::string& message_id) {
  std::string id = base::Trimmed(message_id);
  if (id.empty()) return base::Fail(base::UsageErrorf("message id is required"));
  base::Context ctx = command_ctx.WithTimeout(kMailReadTimeout);
  ClientSelection cs = TRY(clientsetup::ResolveClientSelectionForDir(command_ctx, selection, ""));
  return cs.client.AckMessage(ctx, id);
}

}  // namespace workspace
