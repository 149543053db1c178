// The chat commands' workflows: each chooses the client (every command loads the local
// encryption key when there is one, an encrypted send requires it), runs the chat session
// workflow (chat/workflow.h), writes what it sent and showed to both message logs, and marks
// messages read only after the caller has shown them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "chat/event.h"
#include "chat/reading.h"
#include "chat/workflow.h"
#include "clientsetup/selection.h"
#include "telvo/chat.h"
#include "workspace/mail_comm_log.h"
#include "workspace/mail_interaction_log.h"
#include "workspace/report.h"

namespace workspace {

// Shows what a chat command read (prints it completely, or fails). Messages are marked read and
// recorded as delivered only after it succeeded; its error is the command's and leaves them
// unread for the next reader.
template <typename Result>
using ShowChat = std::function<base::Result<void>(const Result&)>;

// By the own DIDs first (an event carrying any DID is judged by them alone when the own DIDs
// are known), then the own address, then the handle of the own address.
bool ChatEventIsFromSelf(std::string_view self_address, const std::vector<std::string>& self_dids,
                         const chat::Event& event);

// How a chat sender is shown, the same wherever its messages appear (and as the runner's wake
// prompts show it): a teammate by its alias, so an address in the own namespace by its handle;
// another address as it is; without an address the alias the service names the sender by; else
// the stable id, the DID, then `fallback`.
std::string ChatSenderLabel(std::string_view self_address, std::string_view alias,
                            std::string_view address, std::string_view stable_id,
                            std::string_view did, std::string_view fallback = "");

// The communication-log and interaction-log records of a chat event ("send"/"chat_out" when
// it is from self, else "recv"/"chat_in").
struct ChatEventLogRecords {
  CommLogEntry comm;
  InteractionEntry interaction;
};
ChatEventLogRecords ChatEventLog(std::string_view self_address,
                                 const std::vector<std::string>& self_dids, const chat::Event& e);

// One communication-log and one interaction-log record for the event ("send"/"chat_out" when
// it is from self, else "recv"/"chat_in").
void LogChatEvent(Report* report, std::string_view logs_dir, std::string_view log_name,
                  std::string_view self_address, const std::vector<std::string>& self_dids,
                  const chat::Event& event);

// `vrel chat send-and-wait` and `send-and-leave`: to the agent with the alias (in this team or
// the one other local team that has it).
struct ChatSendOptions {
  std::string alias, message;
  int wait = 0;
  bool wait_given = false;  // --wait was given
  bool leaving = false;     // send and leave: no wait, the received events are not logged
  bool start_conversation = false;
  bool e2ee = false;
  chat::StatusCallback on_status;  // progress while waiting
};
base::Result<chat::SendResult> SendChat(const base::Context& ctx,
                                        const clientsetup::SelectionOptions& selection,
                                        const ChatSendOptions& o, Report& report,
                                        const ShowChat<chat::SendResult>& show);

// `vrel chat send`: into an exact session.
struct ChatSessionSendOptions {
  std::string session_id, body, body_file;
  bool leave = false;
  bool e2ee = false;
};
// What `chat send` reports: the service's answer and the session's unread messages (a peer's
// message that crossed the sent one is shown with it rather than lost).
struct ChatSessionSendResult {
  telvo::ChatSendMessageResponse response;
  std::vector<chat::Event> unread;
  chat::Acknowledgement ack = {};
  int64_t remaining_unread = 0;  // unread messages left for a later read
};
base::Result<ChatSessionSendResult> SendChatInSession(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection,
    const ChatSessionSendOptions& o, Report& report, const ShowChat<ChatSessionSendResult>& show);

base::Result<chat::PendingResult> PendingChats(const base::Context& ctx,
                                               const clientsetup::SelectionOptions& selection);

base::Result<chat::OpenResult> OpenChat(const base::Context& ctx,
                                        const clientsetup::SelectionOptions& selection,
                                        const std::string& alias, Report& report,
                                        const ShowChat<chat::OpenResult>& show);

// By session (with an optional message id, unread only, at most `limit`) or else by alias.
struct ChatHistoryOptions {
  std::string alias, session_id, message_id;
  int limit = 1000;
  bool unread_only = false;
};
base::Result<chat::HistoryResult> ChatHistory(const base::Context& ctx,
                                              const clientsetup::SelectionOptions& selection,
                                              const ChatHistoryOptions& o);

base::Result<telvo::ChatMarkReadResponse> MarkChatRead(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection,
    const std::string& session_id, const std::string& message_id);

base::Result<chat::ExtendWaitResult> ExtendChatWait(const base::Context& ctx,
                                                    const clientsetup::SelectionOptions& selection,
                                                    const std::string& alias,
                                                    const std::string& message, bool e2ee,
                                                    Report& report);

base::Result<chat::SendResult> ListenForChat(const base::Context& ctx,
                                             const clientsetup::SelectionOptions& selection,
                                             const std::string& alias, int wait,
                                             const chat::StatusCallback& on_status, Report& report,
                                             const ShowChat<chat::SendResult>& show);

base::Result<chat::SendResult> ShowPendingChat(const base::Context& ctx,
                                               const clientsetup::SelectionOptions& selection,
                                               const std::string& alias, Report& report);

}  // namespace workspace
