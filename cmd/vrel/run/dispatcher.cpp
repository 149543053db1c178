#include "cmd/vrel/run/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "base/kill_point.h"
#include "base/strings.h"
#include "base/time.h"
#include "chat/delivered.h"
#include "chat/reading.h"
#include "chat/set_aside.h"
#include "cmd/vrel/frame/shell_quote.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/messaging/format_messages.h"
#include "telvo/inbound.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/selection.h"
#include "vrelid/identity/message_signature.h"
#include "workspace/mail_chat.h"
#include "workspace/mail_comm_log.h"
#include "workspace/mail_identity_label.h"
#include "workspace/mail_inbox.h"
#include "workspace/mail_interaction_log.h"
#include "workspace/reader_lock.h"

namespace vrelcli {

using workspace::PreferredIdentityDisplayLabel;
using workspace::UniqueIdentityDIDs;

namespace ev = vrelid::agent_events;

namespace {

constexpr auto kMarkReadRetryDelay = std::chrono::milliseconds(100);

RunWakeResolution skipWake() { return RunWakeResolution{.skip = true, .cycle_context = ""}; }

// Nothing of the wake was acknowledged, for a cause that may clear: it is tried again.
RunWakeResolution retryWake(std::string why) {
  RunWakeResolution r = skipWake();
  r.retry = true;
  r.note = std::move(why);
  return r;
}

constexpr std::string_view kReaderLockHeld = kRunReaderLockHeld;
constexpr std::string_view kLogsNotWritten = "the message logs could not be written";
constexpr std::string_view kCannotOpenHere =
    "it cannot be opened with the keys this worktree holds now";

// An id or reason from a peer as the agent's prompt shows it: on one line, its control
// characters escaped, so that it can neither split the prompt nor carry an escape sequence.
std::string promptText(std::string_view text) { return SafeTerminalLine(base::TrimSpace(text)); }

std::string eventSenderLabel(const vrelid::AgentEvent& e) {
  return PreferredIdentityDisplayLabel(e.from_alias, e.from_address, e.from_stable_id, e.from_did,
                                       "");
}

std::vector<runner::DisplayLine> safeDisplayLines(runner::DisplayKind kind, std::string_view text) {
  auto lines = runner::SplitDisplayText(kind, text);
  for (auto& l : lines) l.text = SafeTerminalLine(l.text);
  return lines;
}

// The worktree's reader lock for one wake; a lock that is not held when the run has no
// worktree to lock. nullopt: another reader kept it all the time the wake may wait.
base::Result<std::optional<base::FileLock>> lockReading(const base::Context& ctx,
                                                        const RunReading& reading) {
  if (base::IsBlank(reading.working_dir)) return std::optional<base::FileLock>(base::FileLock());
  return workspace::LockWorktreeReader(ctx, reading.working_dir);
}

// Writes what a wake hands the agent to both logs; whether both hold it (then it may be
// acknowledged). A run without a worktree logs nothing.
bool logHanded(const RunReading& reading, telvo::Client& client,
               const std::vector<chat::Event>& chats,
               const std::vector<const telvo::InboxMessage*>& mails) {
  if (base::IsBlank(reading.working_dir)) return true;
  std::vector<workspace::CommLogEntry> comm;
  std::vector<workspace::InteractionEntry> interactions;
  std::vector<std::string> self_dids = SelfIdentityDIDs(client);
  for (const auto& e : chats) {
    workspace::ChatEventLogRecords r = workspace::ChatEventLog(client->Address(), self_dids, e);
    comm.push_back(std::move(r.comm));
    interactions.push_back(std::move(r.interaction));
  }
  for (const auto* m : mails) {
    workspace::ReceivedMailLog r = workspace::MailReceivedLog(*m);
    comm.push_back(std::move(r.comm));
    interactions.push_back(std::move(r.interaction));
  }
  if (comm.empty()) return true;
  if (!workspace::WriteCommLogEntries(reading.logs_dir, reading.log_name, comm)) return false;
  std::vector<workspace::InteractionEntry*> pointers;
  for (auto& i : interactions) pointers.push_back(&i);
  return workspace::WriteInteractionLogEntriesForDir(reading.working_dir, pointers).has_value();
}

std::string trimmedOr(std::string_view first, std::string_view second) {
  std::string t = base::Trimmed(first);
  return t.empty() ? base::Trimmed(second) : t;
}

}  // namespace

// ---- dispatcher ----

RunDispatcher::RunDispatcher(std::string_view work_suffix, std::string_view comms_suffix,
                             RunWakeResolver resolver, RunMailAcker acker,
                             std::shared_ptr<RunHandover> handover, RunBacklogReader backlog)
    : work_suffix_(base::Trimmed(work_suffix)),
      comms_suffix_(base::Trimmed(comms_suffix)),
      resolver_(std::move(resolver)),
      acker_(std::move(acker)),
      handover_(std::move(handover)),
      backlog_(std::move(backlog)) {
  // Opening without a path cannot fail.
  if (!handover_) handover_ = *RunHandover::Open("");
  set_aside_ = RunSetAside::Open("");
}

std::string RunUnfinishedPath(std::string_view working_dir) {
  if (base::IsBlank(working_dir)) return "";
  return (std::filesystem::path(vrelconfig::WorktreeStateDir(base::Trimmed(working_dir))) /
          "run-unfinished.txt")
      .string();
}

std::string RunSetAsidePath(std::string_view working_dir) {
  if (base::IsBlank(working_dir)) return "";
  return (std::filesystem::path(vrelconfig::WorktreeStateDir(base::Trimmed(working_dir))) /
          "run-set-aside.json")
      .string();
}

void RunDispatcher::RunFinished(const base::Context& ctx, bool succeeded) {
  // A failed run leaves the hand-over as it is: its messages go with the next comms run. One
  // that cannot be cleared is handed over once more, which is better than losing it. Nothing of
  // a run that succeeded is handed again: an acknowledgement that did not go out when its
  // messages were kept is given now, and one that fails still is kept with what was handed
  // (so that a listing that finds its message unread knows it was handed) and given again
  // until it goes.
  if (std::exchange(handed_, false) && succeeded) {
    std::vector<std::string> owed;
    if (ack_giver_) {
      for (const auto& a : handover_->OwedAcks()) {
        if (!ack_giver_(ctx, a)) owed.push_back(a);
      }
    }
    (void)handover_->Finish(owed);
    if (!owed.empty() && !owed_retry_at_) {
      owed_attempts_ = 0;
      owed_retry_at_ = now_() + kRunRetryBase;
    }
  }
  std::string id = std::exchange(pending_ack_, {});
  auto commit = std::exchange(pending_commit_, {});
  if (succeeded && commit) commit(ctx);
  if (!succeeded || id.empty() || !acker_) return;
  // One retry; a mail that still cannot be acknowledged stays unread and is offered again by
  // a listing from the oldest unread, which is better than losing it.
  if (acker_(ctx, id)) return;
  if (!ctx.SleepFor(kMarkReadRetryDelay) || !acker_(ctx, id)) mail_cursor_.clear();
}

namespace {

// The key a wake is queued under: one per mail, one per chat conversation.
std::string queueKey(const vrelid::AgentEvent& e) {
  const bool chat = e.type == ev::kActionableChat;
  std::string id =
      base::Trimmed(chat && !base::IsBlank(e.session_id) ? e.session_id : e.message_id);
  if (id.empty()) return "";
  return (chat ? "chat " : "mail ") + id;
}

// What a wake is about, as the runner's output names it.
std::string wakeSubject(const vrelid::AgentEvent& e) {
  std::string key = queueKey(e);
  if (!key.empty()) return key;
  return e.type == ev::kActionableChat ? "a chat" : "a mail";
}

runner::DisplayLine infoLine(std::string_view text) {
  return runner::DisplayLine{.kind = runner::DisplayKind::kInfo, .text = SafeTerminalLine(text)};
}

// The notes kept per message are forgotten past this many (a long session, many messages), and
// so are the messages remembered as handed.
constexpr size_t kMaxShownNotes = 4096;

// The key a handed message is remembered by: the mail's id, or a chat message's.
std::string handedKey(std::string_view type, std::string_view id) {
  return fmt::format("{} {}", type == ev::kActionableChat ? "chatmsg" : "mail", id);
}

}  // namespace

void RunDispatcher::enqueue(const vrelid::AgentEvent& event) {
  std::string key = queueKey(event);
  if (auto aside = wakes_aside_.find(key); aside != wakes_aside_.end()) {
    if (now_() < aside->second) return;
    wakes_aside_.erase(aside);
  }
  if (!key.empty() && !queued_.insert(key).second) return;
  queue_.push_back(event);
}

void RunDispatcher::giveOwed(const base::Context& ctx, std::vector<runner::DisplayLine>* notes) {
  if (!ack_giver_ || !handover_->Owing()) {
    owed_retry_at_.reset();
    owed_attempts_ = 0;
    return;
  }
  const Clock::time_point now = now_();
  if (owed_retry_at_ && now < *owed_retry_at_) return;
  size_t failed = 0;
  for (const auto& a : handover_->OwedAcks(true)) {
    if (!ack_giver_(ctx, a)) ++failed;
  }
  if (failed == 0) {
    if (owed_attempts_ > 0) {
      notes->push_back(infoLine("info: the acknowledgements that waited went through"));
    }
    owed_retry_at_.reset();
    owed_attempts_ = 0;
    return;
  }
  if (owed_attempts_++ == 0) {
    notes->push_back(infoLine(fmt::format(
        "warning: {} acknowledgement(s) of messages a finished run got did not go through; those "
        "messages are not handed again, and they are acknowledged once the service takes it",
        failed)));
  }
  auto delay = std::chrono::duration_cast<std::chrono::seconds>(kRunRetryBase);
  for (int i = 1; i < owed_attempts_ && delay < kRunRetryMax; ++i) delay *= 2;
  owed_retry_at_ =
      now + std::min(delay, std::chrono::duration_cast<std::chrono::seconds>(kRunRetryMax));
}

void RunDispatcher::dequeue() {
  queued_.erase(queueKey(queue_.front()));
  queue_.pop_front();
}

bool RunDispatcher::Pending() const {
  if (retry_at_) return false;
  return !queue_.empty() || (backlog_ && (more_ || look_due_));
}

bool RunDispatcher::Hint(const vrelid::AgentEvent& event) {
  if (!backlog_ || !IsCommsWakeType(event.type)) return false;
  if (std::string key = queueKey(event); !key.empty() && queued_.contains(key)) return true;
  std::string id = base::Trimmed(event.message_id);
  if (!id.empty() && recent_.contains(handedKey(event.type, id))) return true;
  look_due_ = true;
  return true;
}

void RunDispatcher::rememberHanded(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (id.empty() || !recent_.insert(id).second) continue;
    recent_order_.push_back(id);
    if (recent_order_.size() > kMaxShownNotes) {
      recent_.erase(recent_order_.front());
      recent_order_.pop_front();
    }
  }
}

void RunDispatcher::setAside(std::vector<RunSetAsideMail> mails,
                             std::vector<runner::DisplayLine>* notes) {
  std::vector<RunSetAsideEntry> fresh;
  for (auto& m : mails) {
    std::string id = base::Trimmed(m.message_id);
    if (id.empty() || set_aside_->Holds(id, m.created_at)) continue;
    std::string from = base::IsBlank(m.sender) ? std::string() : " from " + base::Trimmed(m.sender);
    std::string subject =
        base::IsBlank(m.subject) ? std::string() : fmt::format(" ({})", base::Trimmed(m.subject));
    notes->push_back(infoLine(fmt::format(
        "warning: mail {}{}{} is not handed to the agent: {}; it stays unread and is set aside, "
        "and the mail after it goes on",
        id, from, subject, m.reason)));
    fresh.push_back(RunSetAsideEntry{
        .message_id = std::move(id), .reason = std::move(m.reason), .created_at = m.created_at});
  }
  if (auto kept = set_aside_->Add(fresh); !kept) {
    notes->push_back(infoLine(fmt::format(
        "warning: the record of mail set aside could not be written: {}", kept.error())));
  }
}

base::Result<void> RunDispatcher::ListBacklog(const base::Context& ctx) {
  if (!backlog_) return {};
  const Clock::time_point now = now_();
  // Every so often from the oldest unread again: what was left unread for a cause that has
  // cleared since is taken up.
  if (!last_full_listing_ || now - *last_full_listing_ >= kRunFullRescanInterval) {
    mail_cursor_.clear();
  }
  if (mail_cursor_.empty()) last_full_listing_ = now;
  ++listings_;
  auto listed = backlog_(ctx, mail_cursor_);
  last_listed_ = now;
  if (!listed) {
    // (a cursor the service no longer takes, say)
    mail_cursor_.clear();
    return base::Fail(listed.error());
  }
  list_due_ = false;
  look_due_ = false;
  // A page that goes on from where it started would be read again forever.
  more_ = listed->more && !listed->next_cursor.empty() && listed->next_cursor != mail_cursor_;
  if (!listed->next_cursor.empty()) mail_cursor_ = std::move(listed->next_cursor);
  setAside(std::move(listed->set_aside), &listing_notes_);
  for (const auto& w : listed->wakes) enqueue(w);
  return {};
}

void RunDispatcher::block(std::string_view what, std::string_view why,
                          std::vector<runner::DisplayLine>* notes) {
  ++failed_attempts_;
  auto delay = std::chrono::duration_cast<std::chrono::seconds>(kRunRetryBase);
  for (int i = 1; i < failed_attempts_ && delay < kRunRetryMax; ++i) delay *= 2;
  delay = std::min(delay, std::chrono::duration_cast<std::chrono::seconds>(kRunRetryMax));
  retry_at_ = now_() + delay;
  // Listed again at the retry: what is unread may have changed meanwhile.
  list_due_ = true;
  std::string reason = fmt::format("{}: {}", what, why);
  if (reason == shown_block_) return;
  shown_block_ = reason;
  notes->push_back(infoLine(fmt::format(
      "warning: {} not handed to the agent yet: {}; trying again until it can be", what, why)));
}

base::Result<runner::DispatchDecision> RunDispatcher::Next(
    const base::Context& ctx, bool autofeed, const std::optional<vrelid::AgentEvent>& event) {
  pending_ack_.clear();
  pending_commit_ = nullptr;
  handed_ = false;
  runner::DispatchDecision d;
  // What was handed to runs that did not finish waits for no work wake, but comes first, with
  // whatever else woke this one, at every other decision.
  if (event && IsWorkWakeType(event->type)) {
    if (!autofeed) {
      d.skip = true;
      return d;
    }
    d.cycle_context = JoinPromptSections({FormatWorkWakePrompt(*event), work_suffix_});
    d.display_lines = FormatWorkWakeDisplay(*event);
    return d;
  }
  if (event && IsCommsWakeType(event->type)) enqueue(*event);
  const Clock::time_point now = now_();
  // Events since the last decision hinted at something new: one look for all of them.
  if (look_due_) list_due_ = true;
  // An idle runner looks again at what is unread, at most every so often.
  if (!event && (!last_listed_ || now - *last_listed_ >= kRunIdleRescanInterval)) {
    list_due_ = true;
  }
  // The last listing may have left older messages out: listed again once the queue is handed.
  if (more_ && queue_.empty()) list_due_ = true;
  std::vector<runner::DisplayLine> notes = std::exchange(listing_notes_, {});
  giveOwed(ctx, &notes);
  // A context that was not kept before it was acknowledged (the event's own text, say): kept
  // now, or at least handed over with this run.
  std::string transient;
  bool blocked = retry_at_ && now < *retry_at_;
  if (!blocked && backlog_ && list_due_) {
    if (auto listed = ListBacklog(ctx); !listed) {
      block("the unread messages", listed.error().Message(), &notes);
      blocked = true;
    }
    for (auto& l : std::exchange(listing_notes_, {})) notes.push_back(std::move(l));
  }
  // Wakes whose messages went into the hand-over go to one run together, a bounded number at a
  // time: a backlog of many messages does not start the agent once for each.
  int batched = 0;
  while (!blocked && !queue_.empty() && batched < kRunBatchWakes) {
    const vrelid::AgentEvent& wake = queue_.front();
    base::Result<RunWakeResolution> r =
        RunWakeResolution{.skip = false, .cycle_context = FormatFallbackCommsContext(wake)};
    if (resolver_) r = resolver_(ctx, wake);
    if (!r || r->retry) {
      std::string why = r ? r->note : r.error().Message();
      std::string key = queueKey(wake);
      // A cause that holds every wake alike (the reader lock, the logs) is waited out; one of
      // this wake is, a bounded number of times, and then the wake is set aside, so that it
      // never holds the wakes behind it.
      bool worktree_wide = r && (r->note == kReaderLockHeld || r->note == kLogsNotWritten);
      if (worktree_wide || ++wake_failures_[key] < kRunWakeAttempts) {
        block(wakeSubject(wake), why, &notes);
        blocked = true;
        break;
      }
      wake_failures_.erase(key);
      if (!key.empty()) {
        if (wakes_aside_.size() >= kMaxShownNotes) wakes_aside_.clear();
        wakes_aside_[key] = now + kRunWakeSetAsideFor;
      }
      notes.push_back(infoLine(fmt::format(
          "warning: {} not handed to the agent after {} attempts: {}; it is set aside and the "
          "messages behind it go on; it is tried again in {} minutes if it is still unread",
          wakeSubject(wake), kRunWakeAttempts, why,
          std::chrono::duration_cast<std::chrono::minutes>(kRunWakeSetAsideFor).count())));
      dequeue();
      retry_at_.reset();
      failed_attempts_ = 0;
      shown_block_.clear();
      continue;
    }
    wake_failures_.erase(queueKey(wake));
    if (retry_at_ || failed_attempts_ > 0) {
      if (!shown_block_.empty()) notes.push_back(infoLine("info: the messages that waited go on"));
      retry_at_.reset();
      failed_attempts_ = 0;
      shown_block_.clear();
    }
    std::string key = queueKey(wake);
    const bool mail = wake.type == ev::kActionableMail;
    if (!r->set_aside.empty()) {
      setAside({RunSetAsideMail{.message_id = wake.message_id,
                                .sender = eventSenderLabel(wake),
                                .subject = wake.subject,
                                .reason = r->set_aside}},
               &notes);
    }
    dequeue();  // (`wake` is gone from here on)
    rememberHanded(r->handed_ids);
    for (const auto& w : r->warnings) notes.push_back(infoLine(w));
    if (r->set_aside.empty() && r->skip && !r->note.empty() && mail) {
      // Left unread for a cause that may clear (a sender not checked yet): the next listing
      // starts from the oldest unread again.
      mail_cursor_.clear();
    }
    if (!r->note.empty()) {
      if (shown_notes_.size() >= kMaxShownNotes) shown_notes_.clear();
      std::string& shown = shown_notes_[key];
      if (key.empty() || shown != r->note) notes.push_back(infoLine(r->note));
      shown = r->note;
    }
    if (r->skip) continue;
    if (r->handed_ahead && base::IsBlank(r->ack_message_id) && !r->commit) {
      ++batched;
      continue;
    }
    pending_ack_ = base::Trimmed(r->ack_message_id);
    pending_commit_ = std::move(r->commit);
    std::string context = base::Trimmed(r->cycle_context);
    if (!r->handed_ahead && !context.empty() && !handover_->Add({}, context)) {
      transient = std::move(context);
    }
    break;
  }
  // What is kept still goes to the agent, whether or not anything new could be taken.
  std::string context = JoinPromptSections({handover_->Text(), transient});
  d.display_lines = std::move(notes);
  if (context.empty()) {
    d.skip = true;
    // A retry waits out its backoff unless a wake comes first; so does an acknowledgement owed.
    std::optional<Clock::time_point> wake_at = retry_at_;
    if (owed_retry_at_ && (!wake_at || *owed_retry_at_ < *wake_at)) wake_at = owed_retry_at_;
    if (wake_at) {
      d.wait_seconds =
          std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(*wake_at - now).count());
    }
    return d;
  }
  handed_ = true;
  d.cycle_context = JoinPromptSections({context, comms_suffix_});
  for (auto& l : safeDisplayLines(runner::DisplayKind::kCommunication, context)) {
    d.display_lines.push_back(std::move(l));
  }
  return d;
}

RunWakeResolver NewRunWakeValidator(telvo::Client client, std::string_view alias,
                                    RunReading reading) {
  return [client = std::move(client), alias = base::Trimmed(alias), reading = std::move(reading)](
             const base::Context& ctx,
             const vrelid::AgentEvent& event) mutable -> base::Result<RunWakeResolution> {
    if (IsWorkWakeType(event.type)) {
      return RunWakeResolution{.skip = false, .cycle_context = FormatWorkWakePrompt(event)};
    }
    if (event.type == ev::kActionableChat) {
      return ResolveChatWakeForAlias(ctx, client, alias, event, reading);
    }
    if (event.type == ev::kActionableMail) {
      return ResolveMailWakeForAlias(ctx, client, alias, event, reading);
    }
    return RunWakeResolution{.skip = false, .cycle_context = ""};
  };
}

RunMailAcker NewRunMailAcker(telvo::Client client) {
  return [client = std::move(client)](const base::Context& ctx,
                                      std::string_view id) mutable -> base::Result<void> {
    TRY(client.AckMessage(ctx, id));
    return {};
  };
}

// ---- chat ----

base::Result<RunBacklog> ListRunBacklog(const base::Context& ctx, telvo::Client& client,
                                        std::string_view mail_cursor) {
  // One page of the unread mail oldest first, from where the last listing ended; the page is
  // bounded by the service and the client, however large the messages are.
  auto inbox = client.InboxPage(
      ctx, {.unread_only = true, .limit = kRunBacklogPage, .cursor = std::string(mail_cursor)});
  if (!inbox) return base::Fail(base::Errorf("check unread mail: {}", inbox.error()));
  auto pending = client.ChatPending(ctx);
  if (!pending) return base::Fail(base::Errorf("check pending chat: {}", pending.error()));

  RunBacklog out;
  std::vector<std::pair<std::string, vrelid::AgentEvent>> timed;
  for (const auto& m : inbox->messages) {
    if (base::IsBlank(m.message_id)) continue;
    // Mail sealed for a key this worktree does not hold now may open later: it stays unread
    // and is set aside, and the mail after it goes on.
    if (m.key_missing_here) {
      out.set_aside.push_back(
          RunSetAsideMail{.message_id = base::Trimmed(m.message_id),
                          .sender = RunSenderLabelOf(m.from_alias, m.from_address, m.from_stable_id,
                                                     m.from_did, "", client->Address()),
                          .subject = m.subject,
                          .reason = std::string(kCannotOpenHere),
                          .created_at = m.created_at});
      continue;
    }
    vrelid::AgentEvent e;
    e.type = std::string(ev::kActionableMail);
    e.message_id = base::Trimmed(m.message_id);
    e.conversation_id = m.conversation_id;
    e.from_alias = m.from_alias;
    e.from_address = m.from_address;
    e.from_stable_id = m.from_stable_id;
    e.from_did = m.from_did;
    e.subject = m.subject;
    timed.emplace_back(m.created_at, std::move(e));
  }
  for (const auto& item : pending->pending) {
    if (base::IsBlank(item.session_id) || item.unread_count <= 0) continue;
    vrelid::AgentEvent e;
    e.type = std::string(ev::kActionableChat);
    e.channel = "chat";
    e.session_id = base::Trimmed(item.session_id);
    e.conversation_id = e.session_id;
    e.from_alias = item.last_from;
    e.from_address = item.last_from_address;
    e.from_stable_id = item.last_from_stable_id;
    e.from_did = item.last_from_did;
    e.unread_count = item.unread_count;
    e.sender_waiting = item.sender_waiting;
    e.wake_mode = item.sender_waiting ? "interrupt" : "notify";
    timed.emplace_back(item.last_activity, std::move(e));
  }
  // Conversations with chat set aside for want of a key, once the keys held have changed: a
  // read of each tries them again (after the rest, as their time has passed).
  std::set<std::string> listed;
  for (const auto& [when, e] : timed) {
    if (e.type == ev::kActionableChat) listed.insert(e.session_id);
  }
  for (const auto& sid :
       chat::SetAsideSessionsToTry(chat::ChatSetAsidePathHere(), chat::HeldKeysTag(client))) {
    if (listed.contains(sid)) continue;
    vrelid::AgentEvent e;
    e.type = std::string(ev::kActionableChat);
    e.channel = "chat";
    e.session_id = sid;
    e.conversation_id = sid;
    e.wake_mode = "notify";
    timed.emplace_back("", std::move(e));
  }
  out.wakes = OrderRunWakes(std::move(timed));
  out.more = inbox->has_more;
  out.next_cursor = inbox->next_cursor;
  return out;
}

std::vector<vrelid::AgentEvent> OrderRunWakes(
    std::vector<std::pair<std::string, vrelid::AgentEvent>> timed) {
  // Compared as instants: mail and chat times come in different forms (fractions, offsets),
  // whose texts do not sort as the times they name.
  std::vector<std::pair<base::SysTime, size_t>> order;
  order.reserve(timed.size());
  for (size_t i = 0; i < timed.size(); ++i) {
    auto t = base::ParseRFC3339(base::TrimSpace(timed[i].first));
    order.emplace_back(t ? *t : base::SysTime::max(), i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<vrelid::AgentEvent> out;
  out.reserve(timed.size());
  for (const auto& [when, i] : order) out.push_back(std::move(timed[i].second));
  return out;
}

base::Result<RunWakeResolution> ResolveChatWakeForAlias(const base::Context& ctx,
                                                        telvo::Client& client,
                                                        std::string_view alias,
                                                        const vrelid::AgentEvent& event,
                                                        const RunReading& reading) {
  std::string session = base::Trimmed(event.session_id);
  if (session.empty()) {
    return RunWakeResolution{.skip = false, .cycle_context = FormatFallbackCommsContext(event)};
  }
  std::vector<std::string> self_ids = SelfIdentityDIDs(client);
  // Read, logged and marked read under the worktree's reader lock, before the agent gets it.
  auto turn = TRY(lockReading(ctx, reading));
  if (!turn) return retryWake(std::string(kReaderLockHeld));
  // A read that fails leaves the messages unread for the next attempt.
  auto page = chat::ReadUnreadPage(ctx, client, session);
  if (!page) return retryWake(page.error().Message());
  std::vector<std::string> blocks;
  std::string fallback = eventSenderLabel(event);
  std::vector<chat::Event> handed;
  std::vector<std::string> kept_ids;
  std::vector<std::string> unchecked;
  std::vector<std::string> consumed;
  std::vector<std::string> warnings;
  for (const auto& m : page->messages) {
    // One the full record of chat set aside let go (of whichever session) is said once, not
    // handed under this conversation's sender.
    if (m.given_up) {
      warnings.push_back(fmt::format(
          "warning: chat message {} in session {} is not handed to the "
          "agent: {}",
          base::Trimmed(m.message_id), base::Trimmed(m.session_id), m.verification_error));
      continue;
    }
    unchecked.push_back(telvo::UncheckedReason(m));
    // One whose sender could not be checked yet stays unread (the read mark stops before it).
    if (m.verification_local) continue;
    // One sealed for a key this worktree lacks now is set aside (recorded by the read) and
    // handed once its key is back; it is reported when it is first set aside.
    if (m.set_aside) {
      if (!m.set_aside_before) {
        std::string from = PreferredIdentityDisplayLabel(m.from_agent, m.from_address,
                                                         m.from_stable_id, m.from_did, "");
        warnings.push_back(fmt::format(
            "warning: chat message {} in session {}{} is not handed to the agent: {}; it is set "
            "aside until its key is back, and the chat after it goes on",
            base::Trimmed(m.message_id), session, from.empty() ? "" : " from " + from,
            kCannotOpenHere));
      }
      continue;
    }
    handed.push_back(m);
    if (!base::IsBlank(m.message_id)) {
      consumed.push_back(handedKey(ev::kActionableChat, base::Trimmed(m.message_id)));
    }
    // Kept already by a run that did not finish (killed before the mark went through).
    std::string key = "chat:" + base::Trimmed(m.message_id);
    if (reading.handover && !base::IsBlank(m.message_id)) {
      if (reading.handover->Holds(key)) continue;
      kept_ids.push_back(std::move(key));
    }
    // One's own message is known by its derived sender, never by a name the service gave it.
    bool checked = m.sender_label.has_value();
    bool verified = SenderVerified(m.verification_status);
    if (checked ? vrelconfig::MatchesSelf(base::TrimSpace(*m.sender_label),
                                          verified ? base::TrimSpace(m.from_address) : "",
                                          verified ? base::TrimSpace(m.from_stable_id) : "",
                                          base::TrimSpace(m.from_did), alias, "", self_ids)
                : vrelconfig::MatchesSelf(base::TrimSpace(m.from_agent),
                                          base::TrimSpace(m.from_address),
                                          base::TrimSpace(m.from_stable_id),
                                          base::TrimSpace(m.from_did), alias, "", self_ids)) {
      continue;
    }
    std::string label =
        RunSenderLabel(workspace::CheckedSenderLabel(m).value_or(PreferredIdentityDisplayLabel(
                           m.from_agent, m.from_address, m.from_stable_id, m.from_did, fallback)),
                       client->Address());
    // One that cannot be opened or checked for good is handed as what it is: its id and why,
    // never a text that looks like an empty message.
    std::string body = m.body;
    if (!m.verification_error.empty() && !SenderVerified(m.verification_status) &&
        base::IsBlank(m.body)) {
      body = fmt::format("[message {} could not be opened: {}]", promptText(m.message_id),
                         promptText(m.verification_error));
    }
    blocks.push_back(FormatIncomingChatContext(label, body, SenderVerified(m.verification_status)));
  }
  base::KillPoint("read chat " + session);
  if (!logHanded(reading, client, handed, {})) return retryWake(std::string(kLogsNotWritten));
  base::KillPoint("logged chat " + session);
  std::string context;
  for (const auto& b : blocks) {
    if (!context.empty()) context += "\n";
    context += b;
  }
  // Kept before the mark: a runner killed from here on hands them over when it starts again.
  std::vector<std::string> acks;
  if (!page->ack.read_up_to.empty()) acks.push_back("chat " + session + " " + page->ack.read_up_to);
  for (const auto& id : page->ack.released_ids) acks.push_back("aside " + session + " " + id);
  if (reading.handover && (!kept_ids.empty() || !context.empty())) {
    TRY(reading.handover->Add(std::move(kept_ids), context, acks));
  }
  base::KillPoint("kept chat " + session);
  // Unless the mark went through, a person's reader may still take them; kept ones are handed
  // over all the same (the next wake marks them read, or the run's end).
  if (chat::Acknowledge(ctx, client, page->ack)) {
    if (reading.handover) {
      for (const auto& a : acks) (void)reading.handover->Given(a);
    }
  } else if (!reading.handover) {
    return retryWake("the chat could not be marked read");
  }
  base::KillPoint("marked chat read " + session);
  std::string note = telvo::UncheckedSendersWarning(unchecked);
  if (context.empty()) {
    RunWakeResolution skipped = skipWake();
    skipped.note = std::move(note);
    skipped.handed_ids = std::move(consumed);
    skipped.warnings = std::move(warnings);
    return skipped;
  }
  return RunWakeResolution{.skip = false,
                           .cycle_context = std::move(context),
                           .handed_ahead = reading.handover != nullptr,
                           .note = std::move(note),
                           .handed_ids = std::move(consumed),
                           .warnings = std::move(warnings)};
}

namespace {

// Gives one acknowledgement the hand-over kept; whether it went out.
bool giveAck(const base::Context& ctx, telvo::Client& client, std::string_view ack) {
  std::vector<std::string> f = base::Split(ack, " ");
  if (f.size() == 2 && f[0] == "mail") return client.AckMessage(ctx, f[1]).has_value();
  if (f.size() == 3 && f[0] == "chat") {
    return chat::Acknowledge(
        ctx, client,
        chat::Acknowledgement{.session_id = f[1], .read_up_to = f[2], .delivered_ids = {}});
  }
  if (f.size() == 3 && f[0] == "aside") {
    return chat::Acknowledge(
        ctx, client,
        chat::Acknowledgement{
            .session_id = f[1], .read_up_to = {}, .delivered_ids = {}, .released_ids = {f[2]}});
  }
  return true;  // not one this runner writes: nothing to give
}

}  // namespace

void SettleHandedOver(const base::Context& ctx, telvo::Client& client, const RunReading& reading) {
  if (!reading.handover) return;
  std::vector<std::string> acks = reading.handover->Acks();
  if (acks.empty()) return;
  auto turn = lockReading(ctx, reading);
  if (!turn || !*turn) return;  // the next wake of each message gives its acknowledgement
  for (const auto& a : acks) {
    if (giveAck(ctx, client, a)) (void)reading.handover->Given(a);
  }
}

bool GiveHandedAck(const base::Context& ctx, telvo::Client& client, const RunReading& reading,
                   std::string_view ack) {
  auto turn = lockReading(ctx, reading);
  if (!turn || !*turn) return false;
  if (!giveAck(ctx, client, ack)) return false;
  if (reading.handover) (void)reading.handover->Given(ack);
  return true;
}

RunAckGiver NewRunAckGiver(telvo::Client client, RunReading reading) {
  return [client = std::move(client), reading = std::move(reading)](const base::Context& ctx,
                                                                    std::string_view ack) mutable {
    return GiveHandedAck(ctx, client, reading, ack);
  };
}

void MarkChatHistoryRead(const base::Context& ctx, telvo::Client& client,
                         std::string_view session_id,
                         const std::vector<telvo::ChatMessage>& messages) {
  if (messages.empty() || messages.back().message_id.empty()) return;
  telvo::ChatMarkReadRequest req{.up_to_message_id = messages.back().message_id};
  if (client.ChatMarkRead(ctx, session_id, req)) return;
  if (!ctx.SleepFor(kMarkReadRetryDelay)) return;
  (void)client.ChatMarkRead(ctx, session_id, req);
}

// ---- mail ----

base::Result<RunWakeResolution> ResolveMailWakeForAlias(const base::Context& ctx,
                                                        telvo::Client& client,
                                                        std::string_view alias,
                                                        const vrelid::AgentEvent& event,
                                                        const RunReading& reading) {
  std::string id = base::Trimmed(event.message_id);
  // Read, logged and acknowledged under the worktree's reader lock, before the agent gets it.
  auto turn = TRY(lockReading(ctx, reading));
  if (!turn) return retryWake(std::string(kReaderLockHeld));
  // The one message the wake names (by id, so that no other message's size matters), else the
  // newest unread that fit the reply bound.
  auto inbox = id.empty() ? workspace::ReadInboxWithinBound(ctx, client, true, 0)
                          : client.Inbox(ctx, true, 1, id);
  if (!inbox) {
    return base::Fail(base::Errorf("check unread mail for wake {}: {}", id, inbox.error()));
  }

  const telvo::InboxMessage* msg = nullptr;
  if (!id.empty()) {
    for (const auto& m : inbox->messages) {
      if (base::TrimSpace(m.message_id) == id) {
        msg = &m;
        break;
      }
    }
    if (msg == nullptr) return skipWake();
  } else {
    if (inbox->messages.empty()) {
      return RunWakeResolution{.skip = false, .cycle_context = FormatFallbackCommsContext(event)};
    }
    msg = &inbox->messages.front();
  }

  auto ack = [&] {
    if (msg->message_id.empty()) return true;
    if (client.AckMessage(ctx, msg->message_id)) return true;
    if (!ctx.SleepFor(kMarkReadRetryDelay)) return false;
    return client.AckMessage(ctx, msg->message_id).has_value();
  };
  // One this directory cannot open stays unread until its key is here (set aside, and said
  // once), and one whose sender could not be checked until its registry answers.
  if (msg->key_missing_here) {
    RunWakeResolution skipped = skipWake();
    skipped.set_aside = std::string(kCannotOpenHere);
    return skipped;
  }
  if (!msg->sender_unchecked_at.empty()) {
    RunWakeResolution skipped = skipWake();
    skipped.note = telvo::UncheckedSendersWarning({telvo::UncheckedReason(*msg)});
    return skipped;
  }
  std::vector<std::string> self_ids = SelfIdentityDIDs(client);
  const std::vector<std::string> consumed = {handedKey(ev::kActionableMail, id)};
  auto ownSkipped = [&] {
    (void)ack();
    RunWakeResolution skipped = skipWake();
    skipped.handed_ids = consumed;
    return skipped;
  };
  if (MailMessageFromSelf(alias, self_ids, *msg)) return ownSkipped();
  bool anonymous = base::IsBlank(msg->from_alias) && base::IsBlank(msg->from_address) &&
                   base::IsBlank(msg->from_stable_id) && base::IsBlank(msg->from_did);
  if (anonymous &&
      vrelconfig::MatchesSelf(event.from_alias, event.from_address, event.from_stable_id,
                              event.from_did, alias, "", self_ids)) {
    return ownSkipped();
  }
  std::string label = workspace::CheckedSenderLabel(*msg).value_or(
      RunSenderLabelOf(msg->from_alias, msg->from_address, msg->from_stable_id, msg->from_did,
                       eventSenderLabel(event), client->Address()));
  // A mail that cannot be opened or checked for good is handed as what it is: its id and why,
  // never a text that looks like an empty message.
  std::string body = msg->body;
  if (!msg->verification_error.empty() && !SenderVerified(msg->verification_status) &&
      base::IsBlank(msg->body) && base::IsBlank(msg->subject)) {
    body = fmt::format("[message {} could not be opened: {}]", promptText(msg->message_id),
                       promptText(msg->verification_error));
  }
  std::string context = FormatIncomingMailContext(label, msg->subject, body,
                                                  SenderVerified(msg->verification_status));
  std::string msg_id = base::Trimmed(msg->message_id);
  // An id that shows escaped would make a command naming another message: none is offered.
  if (!msg_id.empty() && !base::IsBlank(msg->conversation_id) && promptText(msg_id) == msg_id) {
    // A mail sent encrypted end to end is answered the same way.
    bool encrypted = telvo::IsEncryptedInbound(msg->content_mode, msg->message_version,
                                               msg->encrypted.has_value());
    context =
        JoinPromptSections({context, fmt::format("Reply with: vrel mail reply {}{} --body \"...\"",
                                                 ShellQuote(msg_id), encrypted ? " --e2ee" : "")});
  }
  base::KillPoint("read mail " + msg_id);
  if (!logHanded(reading, client, {}, {msg})) return retryWake(std::string(kLogsNotWritten));
  base::KillPoint("logged mail " + msg_id);
  // Kept before it is acknowledged: a runner killed from here on hands it over when it starts
  // again. A mail kept already (its acknowledgement did not go through) is not added twice.
  const std::string key = "mail:" + msg_id;
  bool kept = reading.handover && !msg_id.empty() && reading.handover->Holds(key);
  if (reading.handover && !kept) {
    std::vector<std::string> ids, acks;
    if (!msg_id.empty()) {
      ids.push_back(key);
      acks.push_back("mail " + msg_id);
    }
    TRY(reading.handover->Add(std::move(ids), context, std::move(acks)));
  }
  // Until the acknowledgement goes, a person's listing in this worktree finds it unread: it
  // knows from this record that the agent has it, and does not show it again as new.
  if (!msg_id.empty() && !base::IsBlank(reading.working_dir)) {
    (void)chat::SaveDeliveredIDsForDir(reading.working_dir, {chat::DeliveredMailKey(msg_id)});
  }
  base::KillPoint("kept mail " + msg_id);
  if (ack()) {
    if (reading.handover && !msg_id.empty()) (void)reading.handover->Given("mail " + msg_id);
  } else if (!reading.handover) {
    return retryWake("the mail could not be acknowledged");
  }
  // Otherwise handed over all the same: it is kept already, and the agent gets it once either
  // way; the acknowledgement is given again until it goes.
  base::KillPoint("acknowledged mail " + msg_id);
  return RunWakeResolution{.skip = false,
                           .cycle_context = kept ? std::string() : std::move(context),
                           .handed_ahead = reading.handover != nullptr,
                           .handed_ids = consumed};
}

// ---- texts ----

bool IsWorkWakeType(std::string_view type) {
  return type == ev::kClaimUpdate || type == ev::kClaimRemoved || type == ev::kWorkAvailable;
}

bool IsCommsWakeType(std::string_view type) {
  return type == ev::kActionableChat || type == ev::kActionableMail;
}

std::string FormatWakeTask(std::string_view title, std::string_view task_id) {
  std::string t = promptText(title), id = promptText(task_id);
  if (!t.empty() && !id.empty()) return fmt::format(": {} ({})", t, id);
  if (!t.empty()) return ": " + t;
  if (!id.empty()) return " (" + id + ")";
  return "";
}

std::string FormatWorkWakePrompt(const vrelid::AgentEvent& e) {
  std::string task = FormatWakeTask(e.title, e.task_id);
  if (e.type == ev::kClaimUpdate) {
    std::string status = base::Trimmed(e.status);
    std::string status_part = status.empty() ? "" : fmt::format(" Status: {}.", status);
    return fmt::format(
        "Wake reason: a claim changed{}.{} Review the updated claim state and adjust "
        "coordination before continuing.",
        task, status_part);
  }
  if (e.type == ev::kClaimRemoved) {
    return fmt::format(
        "Wake reason: a claim was removed{}. Re-check ready work and coordination state before "
        "continuing.",
        task);
  }
  if (e.type == ev::kWorkAvailable) {
    return fmt::format(
        "Wake reason: work is available{}. Check ready work, claim the most appropriate task if "
        "needed, and continue the task-oriented cycle.",
        task);
  }
  return "";
}

std::vector<runner::DisplayLine> FormatWorkWakeDisplay(const vrelid::AgentEvent& e) {
  std::string task = FormatWakeTask(e.title, e.task_id);
  std::string text;
  if (e.type == ev::kClaimUpdate) {
    text = "\u25CF claim changed" + task;
    std::string status = base::Trimmed(e.status);
    if (!status.empty()) text += " \u2014 " + status;
  } else if (e.type == ev::kClaimRemoved) {
    text = "\u25CF claim removed" + task;
  } else if (e.type == ev::kWorkAvailable) {
    text = "\u25CF work available" + task;
  } else {
    return {};
  }
  return safeDisplayLines(runner::DisplayKind::kTaskActivity, text);
}

bool SenderVerified(std::string_view status) {
  std::string s = base::Trimmed(status);
  return s == vrelid::kStatusVerified || s == vrelid::kStatusVerifiedCustodial ||
         s == vrelid::kStatusVerifiedLegacy;
}

std::string FormatIncomingLabel(std::string_view sender, std::string_view channel, bool verified) {
  std::string name = SafeTerminalLine(base::TrimSpace(sender));
  if (base::IsBlank(name)) name = "another agent";
  std::string ch =
      verified ? std::string(channel) : fmt::format("{}, sender NOT verified", channel);
  return runner::FormatCommLabel("from", name, ch);
}

std::vector<std::string> CommBodyLines(std::string_view body) {
  std::string text;
  for (char c : base::TrimSpace(body)) {
    if (c != '\r') text += c;
  }
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string FormatIncomingCommBlock(std::string_view label, std::string_view body) {
  auto lines = CommBodyLines(body);
  if (lines.empty()) return std::string(label);
  std::string out = fmt::format("{}: {}", label, lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) out += "\n   " + lines[i];
  return out;
}

std::string FormatIncomingMailBlock(std::string_view label, std::string_view subject,
                                    std::string_view body) {
  std::string out = fmt::format("{}: {}", label, subject);
  for (const auto& l : CommBodyLines(body)) out += "\n   " + l;
  return out;
}

std::string FormatIncomingChatContext(std::string_view sender, std::string_view body,
                                      bool verified) {
  std::string label = FormatIncomingLabel(sender, "chat", verified);
  if (CommBodyLines(body).empty()) return label;
  return FormatIncomingCommBlock(label, body);
}

std::string FormatIncomingMailContext(std::string_view sender, std::string_view subject,
                                      std::string_view body, bool verified) {
  std::string label = FormatIncomingLabel(sender, "mail", verified);
  // The subject stays on the label's line.
  std::string s = SafeTerminalLine(base::TrimSpace(subject));
  std::string b = base::Trimmed(body);
  if (!s.empty() && !b.empty()) return FormatIncomingMailBlock(label, s, b);
  if (!s.empty()) return fmt::format("{}: {}", label, s);
  if (!b.empty()) return FormatIncomingCommBlock(label, b);
  return label;
}

std::string FormatFallbackCommsContext(const vrelid::AgentEvent& e) {
  // The event alone carries no signature: its sender is not verified.
  if (e.type == ev::kActionableChat) {
    return FormatIncomingChatContext(eventSenderLabel(e), "", false);
  }
  if (e.type == ev::kActionableMail) {
    return FormatIncomingMailContext(eventSenderLabel(e), e.subject, "", false);
  }
  return "";
}

std::string RunSenderLabel(std::string_view label, std::string_view self_address) {
  std::string l = base::Trimmed(label);
  std::string self = base::Trimmed(self_address);
  size_t slash = l.find('/');
  size_t self_slash = self.find('/');
  if (slash == std::string::npos || self_slash == std::string::npos) return l;
  // Only a plain "namespace/handle" address; DIDs and anything else stay as they are.
  if (l.find('/', slash + 1) != std::string::npos || l.find(':') != std::string::npos) return l;
  std::string_view ns = std::string_view(l).substr(0, slash);
  std::string_view handle = std::string_view(l).substr(slash + 1);
  if (handle.empty() || !base::EqualFoldASCII(ns, std::string_view(self).substr(0, self_slash))) {
    return l;
  }
  return std::string(handle);
}

std::string RunSenderLabelOf(std::string_view alias, std::string_view address,
                             std::string_view stable_id, std::string_view did,
                             std::string_view fallback, std::string_view self_address) {
  if (!base::IsBlank(address)) return RunSenderLabel(address, self_address);
  if (!base::IsBlank(alias)) return RunSenderLabel(alias, self_address);
  return RunSenderLabel(PreferredIdentityDisplayLabel("", "", stable_id, did, fallback),
                        self_address);
}

std::string JoinPromptSections(std::initializer_list<std::string_view> sections) {
  std::string out;
  for (auto s : sections) {
    std::string_view t = base::TrimSpace(s);
    if (t.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += t;
  }
  return out;
}

// ---- self tests ----

std::vector<std::string> SelfIdentityDIDs(const telvo::Client& client) {
  return UniqueIdentityDIDs({client->StableID(), client->DID()});
}

bool ChatMessageFromSelf(std::string_view alias, std::span<const std::string> self_ids,
                         const telvo::ChatMessage& m) {
  return vrelconfig::MatchesSelf(base::TrimSpace(m.from_agent), base::TrimSpace(m.from_address),
                                 base::TrimSpace(m.from_stable_id), base::TrimSpace(m.from_did),
                                 alias, "", self_ids);
}

bool MailMessageFromSelf(std::string_view alias, std::span<const std::string> self_ids,
                         const telvo::InboxMessage& m) {
  return vrelconfig::MatchesSelf(base::TrimSpace(m.from_alias), base::TrimSpace(m.from_address),
                                 base::TrimSpace(m.from_stable_id), base::TrimSpace(m.from_did),
                                 alias, "", self_ids);
}

std::optional<telvo::ChatMessage> LatestIncomingChatMessage(
    const std::vector<telvo::ChatMessage>& messages, std::string_view alias,
    std::span<const std::string> self_ids) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!ChatMessageFromSelf(alias, self_ids, *it)) return *it;
  }
  return std::nullopt;
}

PendingIdentity PendingIdentityByAlias(std::string_view last_sender,
                                       const telvo::ChatPendingItem& item) {
  auto rows =
      PendingIdentityRows(item.participants, item.participant_addresses, item.participant_dids);
  const PendingIdentityRow* match = nullptr;
  int count = 0;
  for (const auto& r : rows) {
    if (r.MatchesAlias(last_sender)) {
      match = &r;
      ++count;
    }
  }
  if (count != 1) return {};
  return PendingIdentity{
      .address = match->address, .stable_id = match->stable_id, .did = match->did};
}

bool PendingChatSenderFromSelf(std::string_view alias, std::string_view self_address,
                               std::span<const std::string> self_ids,
                               const telvo::ChatPendingItem& item) {
  PendingIdentity row = PendingIdentityByAlias(item.last_from, item);
  std::string stable_id = trimmedOr(item.last_from_stable_id, row.stable_id);
  std::string did = base::Trimmed(item.last_from_did);
  if (did.empty() && stable_id.empty()) did = row.did;
  if (!stable_id.empty()) return vrelconfig::ValueMatchesSelf(stable_id, "", self_ids);
  if (!did.empty()) return vrelconfig::ValueMatchesSelf(did, "", self_ids);
  std::string address = trimmedOr(item.last_from_address, row.address);
  if (!address.empty()) {
    std::string self = base::Trimmed(self_address);
    if (!self.empty()) return base::EqualFoldASCII(address, self);
    if (!base::IsBlank(alias) && self_ids.empty()) {
      return vrelconfig::ValueMatchesSelf(address, alias, self_ids);
    }
    return false;
  }
  if (!self_ids.empty() || base::IsBlank(alias)) return false;
  return base::EqualFoldASCII(base::TrimSpace(item.last_from), base::TrimSpace(alias));
}

}  // namespace vrelcli
