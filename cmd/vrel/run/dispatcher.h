// The wake dispatcher of `vrel run`: between two agent runs the loop hands it the wake event
// that ended its wait, and it answers with the next cycle. Work events become fixed wake-reason
// sentences; mail and chat events are resolved against the service (the unread messages are
// fetched and compared with the agent's own identity; what a prompt shows is recorded as
// delivered, marked read or acknowledged once its run succeeded) and become blocks with the sender
// label and the message text. A sender whose signature did not verify is named as such, so an agent
// is never told that a forged sender is a teammate.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/vrel/run/handover.h"
#include "runner/display.h"
#include "runner/loop.h"
#include "telvo/chat.h"
#include "telvo/client.h"
#include "telvo/mail.h"
#include "vrelid/service/agent_event.h"

namespace chat {
struct PendingConversation;
}

namespace vrelcli {

// What the service made of a mail or chat wake.
struct RunWakeResolution {
  bool skip = false;
  std::string cycle_context;
  // The mail this cycle hands to the agent: acknowledged once its run has succeeded.
  std::string ack_message_id = {};
  // What else the prompt consumed (chat messages recorded as delivered and marked read): done
  // once its run has succeeded, never for a prompt that did not reach the agent.
  std::function<void(const base::Context&)> commit = {};
  // The context was kept in the reading's hand-over before its messages were acknowledged (it
  // is part of what the hand-over holds; empty when the hand-over held it already).
  bool handed_ahead = false;
  // A warning for the runner's output, whether the wake is skipped or not (messages left unread
  // because their senders could not be checked yet, say).
  std::string note = {};
  // The wake could not be handled now (another reader holds the reader lock, a log or the
  // hand-over could not be written): nothing of it was acknowledged, and it is tried again
  // once its cause may have cleared. `note` says why.
  bool retry = false;
  // The ids of the messages the wake consumed (handed, or passed as one's own): a later event
  // that names one of them makes the runner look at nothing.
  std::vector<std::string> handed_ids = {};
  // The mail cannot be handed here and stays unread (it cannot be opened with the keys this
  // worktree holds now): why, for the record of mail set aside.
  std::string set_aside = {};
  // Warnings to show once each (chat set aside by this wake's read, say).
  std::vector<std::string> warnings = {};
};

// Why a wake waits while a person's reader of the worktree reads: a cause of every wake alike.
inline constexpr std::string_view kRunReaderLockHeld =
    "another reader of this worktree kept its reader lock (a `vrel mail inbox` or `vrel chat` "
    "still open?)";

using RunWakeResolver = std::function<base::Result<RunWakeResolution>(
    const base::Context& ctx, const vrelid::AgentEvent& event)>;
// Acknowledges one mail.
using RunMailAcker =
    std::function<base::Result<void>(const base::Context& ctx, std::string_view message_id)>;

// Gives one acknowledgement the hand-over kept ("mail <id>", "chat <session> <up-to id>",
// "aside <session> <id>"); whether it went out.
using RunAckGiver = std::function<bool(const base::Context& ctx, std::string_view ack)>;

// Unread mail a listing found that cannot be handed to the agent now, and why.
struct RunSetAsideMail {
  std::string message_id;
  std::string sender;
  std::string subject;
  std::string reason;
  std::string created_at = {};  // the mail's time, when known
};

// What is unread on the service, as wakes, oldest first, from the mail listing's `cursor` on.
// `more`: mail follows this page, from `next_cursor`; `next_cursor` (when given) is where the
// next listing goes on, past everything this one reached. `set_aside`: mail of the page that
// cannot be handed now.
struct RunBacklog {
  std::vector<vrelid::AgentEvent> wakes;
  bool more = false;
  std::string next_cursor = {};
  std::vector<RunSetAsideMail> set_aside = {};
};
using RunBacklogReader =
    std::function<base::Result<RunBacklog>(const base::Context& ctx, std::string_view cursor)>;

// The shortest time between two listings of the backlog while the runner idles.
inline constexpr std::chrono::seconds kRunIdleRescanInterval{10};
// The mail listing goes on from where the last one ended; this often it starts again from the
// oldest unread, so that mail left unread for a cause that cleared (a key back, a registry that
// answers again) is taken up.
inline constexpr std::chrono::minutes kRunFullRescanInterval{5};
// A wake that could not be handled is tried again after this long, doubled at each further
// attempt that fails, up to the maximum.
inline constexpr std::chrono::seconds kRunRetryBase{1};
inline constexpr std::chrono::seconds kRunRetryMax{30};
// The most wakes handed to one run: those whose messages are kept in the hand-over go together.
inline constexpr int kRunBatchWakes = 10;
// A wake that could not be handled this many times in a row is set aside: the wakes behind it
// go on, and it is tried again (as many times) once this long has passed, at a listing that
// finds it still unread.
inline constexpr int kRunWakeAttempts = 5;
inline constexpr std::chrono::minutes kRunWakeSetAsideFor{5};

// The dispatcher's queue is what is unread: it lists the backlog when it starts, whenever
// the runner is idle (no wake, nothing queued), after a wake it could not handle and when an
// event hints at something new, and keeps the unread mail and chat conversations oldest first,
// each once. Events are hints: any number of them make it look once, and one for a message
// queued or handed already makes it look at nothing. The mail listing pages oldest first from
// where the last one ended, so mail that cannot be handed (reported once, and set aside by a
// record kept in the worktree) never hides the mail behind it. A wake that cannot be handled now
// stays first in the queue and is tried again with a warning after a bounded backoff, so nothing
// unread stays behind while the runner is idle.
class RunDispatcher : public runner::Dispatcher {
 public:
  using Clock = std::chrono::steady_clock;

  // The suffixes are trimmed; `resolver` may be empty (comms wakes then use the event alone);
  // `acker` acknowledges the mail of a run that succeeded (none: nothing is acknowledged).
  // `handover` (none: one kept in memory) holds what was handed to runs that did not finish:
  // it comes first in the next comms run of this process or of the next start, and is cleared
  // by a run that got it and succeeded. `backlog` lists what is unread (none: only wake events
  // are handed).
  RunDispatcher(std::string_view work_suffix, std::string_view comms_suffix,
                RunWakeResolver resolver, RunMailAcker acker = nullptr,
                std::shared_ptr<RunHandover> handover = nullptr,
                RunBacklogReader backlog = nullptr);

  base::Result<runner::DispatchDecision> Next(
      const base::Context& ctx, bool autofeed,
      const std::optional<vrelid::AgentEvent>& event) override;
  // A mail or chat event with a backlog to list: taken as a hint (true). It makes the next
  // decision list what is unread, unless it names a message queued or handed already.
  bool Hint(const vrelid::AgentEvent& event) override;
  // Acknowledges the mail of the last decision, and marks its chat messages delivered and read,
  // when its run succeeded; a failed or stopped run leaves them unread, to be offered again.
  void RunFinished(const base::Context& ctx, bool succeeded) override;
  // Wakes are queued (or the next page of a listing is to be read) and no retry is being waited
  // out.
  bool Pending() const override;
  // Lists the backlog now and queues it (the runner does so before its first run); on an error
  // nothing is queued and the next decision lists again.
  base::Result<void> ListBacklog(const base::Context& ctx);

  // The clock of the idle listings and the retry backoff (tests).
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
  // Where mail set aside is recorded (none: in memory).
  void SetSetAside(std::shared_ptr<RunSetAside> set_aside) { set_aside_ = std::move(set_aside); }
  // Gives the acknowledgements of a finished run's hand-over that did not go out when it was
  // kept; those that fail are kept with what was handed and tried again until they go (none:
  // a finished run's hand-over is dropped whole).
  void SetAckGiver(RunAckGiver giver) { ack_giver_ = std::move(giver); }
  // How many listings were made (benchmarks, tests).
  size_t Listings() const { return listings_; }

 private:
  // Queues a mail or chat wake unless one for the same message or conversation is queued.
  void enqueue(const vrelid::AgentEvent& event);
  void dequeue();
  // The front wake (or the listing) could not be handled: says why once, and sets the retry.
  void block(std::string_view what, std::string_view why, std::vector<runner::DisplayLine>* notes);

  std::string work_suffix_;
  std::string comms_suffix_;
  RunWakeResolver resolver_;
  RunMailAcker acker_;
  std::string pending_ack_;
  std::function<void(const base::Context&)> pending_commit_;
  // Whether the last decision handed the hand-over's messages to its run.
  bool handed_ = false;
  std::shared_ptr<RunHandover> handover_;
  RunBacklogReader backlog_;
  std::function<Clock::time_point()> now_ = Clock::now;

  // Records what a listing found that cannot be handed; the notes say each once.
  void setAside(std::vector<RunSetAsideMail> mails, std::vector<runner::DisplayLine>* notes);
  void rememberHanded(const std::vector<std::string>& ids);

  std::deque<vrelid::AgentEvent> queue_;
  std::set<std::string> queued_;  // the keys of queue_
  bool list_due_ = true;          // list before the next wake is taken
  bool more_ = false;             // the last listing may have left older messages out
  bool look_due_ = false;         // an event hinted at something new
  std::optional<Clock::time_point> last_listed_;
  // Where the next mail listing starts ("" from the oldest unread), and when it last did.
  std::string mail_cursor_;
  std::optional<Clock::time_point> last_full_listing_;
  size_t listings_ = 0;
  // Messages handed lately (bounded): an event naming one is stale.
  std::deque<std::string> recent_order_;
  std::set<std::string> recent_;
  std::shared_ptr<RunSetAside> set_aside_;
  // Set-aside notes made by listings, shown with the next decision.
  std::vector<runner::DisplayLine> listing_notes_;
  // The retry of a wake that could not be handled: when, how many attempts failed, and the
  // last reason shown (a reason is shown once, not at every attempt).
  std::optional<Clock::time_point> retry_at_;
  int failed_attempts_ = 0;
  std::string shown_block_;
  // The notes shown per queued message, so that one left unread (its sender not checked yet)
  // is not announced again at every listing.
  std::map<std::string, std::string> shown_notes_;
  // Wakes that failed this many times in a row (by queue key), and those set aside after too
  // many, until when (bounded like the notes).
  std::map<std::string, int> wake_failures_;
  std::map<std::string, Clock::time_point> wakes_aside_;
  // The acknowledgements a finished run still owes: given again from this time on.
  RunAckGiver ack_giver_;
  std::optional<Clock::time_point> owed_retry_at_;
  int owed_attempts_ = 0;
  void giveOwed(const base::Context& ctx, std::vector<runner::DisplayLine>* notes);
};

// Where a run in `working_dir` keeps the messages handed to runs that did not finish.
std::string RunUnfinishedPath(std::string_view working_dir);
// Where it records the mail it set aside.
std::string RunSetAsidePath(std::string_view working_dir);

// Where a run reads like a person's reader of the same worktree: the worktree whose reader lock
// it takes and whose interaction log it writes, and its communication log. A comms wake is
// read, logged and acknowledged under that lock before the agent gets it, so that a message
// goes to the agent or to a person's reader, never to both, and a run that takes minutes holds
// no lock meanwhile. Without a worktree (tests), the wake is read without lock and logs.
struct RunReading {
  std::string working_dir;
  std::string logs_dir;
  std::string log_name;
  // Where what is handed over is kept before it is acknowledged (none: nothing is kept).
  std::shared_ptr<RunHandover> handover = nullptr;
};

// The resolver bound to a client and the run's alias (trimmed).
RunWakeResolver NewRunWakeValidator(telvo::Client client, std::string_view alias,
                                    RunReading reading = {});
RunMailAcker NewRunMailAcker(telvo::Client client);

// The most unread mail one listing of the backlog asks for.
inline constexpr int kRunBacklogPage = 200;

// The unread mail of the inbox from `mail_cursor` on (one page, oldest first) and the
// conversations with unread chat, as wake events ordered by time (mail by its time, chat by its
// last activity, compared as instants). Mail that cannot be handed here (sealed for a key this
// worktree does not hold now) is returned in `set_aside`, not as a wake; `more` and
// `next_cursor` say where the next page starts.
base::Result<RunBacklog> ListRunBacklog(const base::Context& ctx, telvo::Client& client,
                                        std::string_view mail_cursor = {});
// Wakes ordered by the RFC 3339 times they come with, compared as instants; a time that does
// not parse goes after those that do, and the given order breaks ties.
std::vector<vrelid::AgentEvent> OrderRunWakes(
    std::vector<std::pair<std::string, vrelid::AgentEvent>> timed);

base::Result<RunWakeResolution> ResolveChatWakeForAlias(const base::Context& ctx,
                                                        telvo::Client& client,
                                                        std::string_view alias,
                                                        const vrelid::AgentEvent& event,
                                                        const RunReading& reading = {});
base::Result<RunWakeResolution> ResolveMailWakeForAlias(const base::Context& ctx,
                                                        telvo::Client& client,
                                                        std::string_view alias,
                                                        const vrelid::AgentEvent& event,
                                                        const RunReading& reading = {});

// Gives again, under the reader lock, the acknowledgements of what the hand-over kept: a runner
// killed after it kept a message and before the acknowledgement went out left it unread. Those
// that fail are given by the next wake of the message.
void SettleHandedOver(const base::Context& ctx, telvo::Client& client, const RunReading& reading);
// Gives one acknowledgement the hand-over kept, under the reader lock; whether it went out (it
// is then recorded as given in the hand-over).
bool GiveHandedAck(const base::Context& ctx, telvo::Client& client, const RunReading& reading,
                   std::string_view ack);
RunAckGiver NewRunAckGiver(telvo::Client client, RunReading reading);

// Marks the session read up to the last message; one retry after 100 ms, then gives up quietly.
void MarkChatHistoryRead(const base::Context& ctx, telvo::Client& client,
                         std::string_view session_id,
                         const std::vector<telvo::ChatMessage>& messages);

// ---- texts (pure) ----

bool IsWorkWakeType(std::string_view type);
bool IsCommsWakeType(std::string_view type);

// ": title (id)", ": title", " (id)" or "".
std::string FormatWakeTask(std::string_view title, std::string_view task_id);
std::string FormatWorkWakePrompt(const vrelid::AgentEvent& event);
std::vector<runner::DisplayLine> FormatWorkWakeDisplay(const vrelid::AgentEvent& event);

// Whether a verification status word says the sender's signature checked out.
bool SenderVerified(std::string_view verification_status);
// "● from <sender> (<channel>)", or "(<channel>, sender NOT verified)" for an unverified sender;
// a blank sender is "another agent". The sender is kept on one line.
std::string FormatIncomingLabel(std::string_view sender, std::string_view channel, bool verified);

// The body trimmed, carriage returns removed, split at newlines, trailing blanks dropped.
std::vector<std::string> CommBodyLines(std::string_view body);
// "<label>: <first line>" and the further lines indented by three blanks; the label alone
// without a body.
std::string FormatIncomingCommBlock(std::string_view label, std::string_view body);
// "<label>: <subject>" and every body line indented by three blanks.
std::string FormatIncomingMailBlock(std::string_view label, std::string_view subject,
                                    std::string_view body);
std::string FormatIncomingChatContext(std::string_view sender, std::string_view body,
                                      bool verified);
std::string FormatIncomingMailContext(std::string_view sender, std::string_view subject,
                                      std::string_view body, bool verified);
// The text of a comms event on its own, when the service gives nothing better.
std::string FormatFallbackCommsContext(const vrelid::AgentEvent& event);

// One label per peer whatever a wake's record carries: an address in the agent's own namespace
// ("local/agentd" for "local/bob") is shown as its handle ("agentd"), as a record that names
// only the alias shows it; other labels are unchanged.
std::string RunSenderLabel(std::string_view label, std::string_view self_address);
// The label of a message's sender: its address when the record has one, else its alias, else its
// stable id, DID or `fallback`; then as RunSenderLabel. A peer whose records sometimes carry the
// address and sometimes only the alias and a DID keeps one label.
std::string RunSenderLabelOf(std::string_view alias, std::string_view address,
                             std::string_view stable_id, std::string_view did,
                             std::string_view fallback, std::string_view self_address);

// The trimmed non-blank sections joined by a blank line.
std::string JoinPromptSections(std::initializer_list<std::string_view> sections);

// ---- self tests ----

// The client's stable id and did:key, without blanks and repeats (ignoring case).
std::vector<std::string> SelfIdentityDIDs(const telvo::Client& client);
bool ChatMessageFromSelf(std::string_view alias, std::span<const std::string> self_ids,
                         const telvo::ChatMessage& message);
bool MailMessageFromSelf(std::string_view alias, std::span<const std::string> self_ids,
                         const telvo::InboxMessage& message);
// The last message not from self, or nullopt.
std::optional<telvo::ChatMessage> LatestIncomingChatMessage(
    const std::vector<telvo::ChatMessage>& messages, std::string_view alias,
    std::span<const std::string> self_ids);

struct PendingIdentity {
  std::string address;
  std::string stable_id;
  std::string did;
};
// The identity of the single participant row matching `last_sender`; empty otherwise.
PendingIdentity PendingIdentityByAlias(std::string_view last_sender,
                                       const telvo::ChatPendingItem& item);
bool PendingChatSenderFromSelf(std::string_view alias, std::string_view self_address,
                               std::span<const std::string> self_ids,
                               const telvo::ChatPendingItem& item);

}  // namespace vrelcli
