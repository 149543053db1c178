// Reading mail: the inbox (listing, then acknowledging and logging what was unread), one
// conversation or one legacy message, and acknowledging a single message.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/selection.h"
#include "telvo/mail.h"
#include "workspace/mail_comm_log.h"
#include "workspace/mail_interaction_log.h"
#include "workspace/report.h"

namespace workspace {

struct MailInboxOptions {
  bool unread_only = true;
  int limit = 50;
  // Shown the listing once it is read and verified, before anything is acknowledged; returns
  // whether it was shown completely. An error stops the read before any acknowledgement.
  std::function<base::Result<void>(const telvo::InboxResponse&)> on_listed;
};

// Reads up to `limit` messages of the inbox (0: the service's default), as many of the newest
// as fit the client's reply bound (telvo::Client::InboxWithinBound, the largest page that fits).
// Each request has `each_timeout` of its own when it is above zero. Sets *cut when fewer than
// asked may have been listed for that reason.
base::Result<telvo::InboxResponse> ReadInboxWithinBound(
    const base::Context& ctx, telvo::Client& client, bool unread_only, int limit,
    bool* cut = nullptr, std::chrono::nanoseconds each_timeout = std::chrono::nanoseconds::zero());

// Under the worktree's reader lock (workspace/reader_lock.h): lists the inbox, has the listing
// shown, logs the unread messages listed, then acknowledges them. A message sealed for a key of
// this identity that is not here now is shown with its reason and left unread. Nothing is
// acknowledged when the listing could not be shown or the logs not written, and a message that
// could not be acknowledged is listed again (and not logged twice), with a warning saying how
// many. A reader that waited in vain for another reader's turn lists nothing, with a warning.
base::Result<telvo::InboxResponse> ReadMailInbox(const base::Context& ctx,
                                                 const clientsetup::SelectionOptions& selection,
                                                 const MailInboxOptions& o, Report& report);

struct MailShowOptions {
  std::string conversation_id, message_id;  // exactly one of them
  int limit = 200;
};

// One conversation (the newest messages that fit the client's reply bound, with a warning in
// `report` when fewer than asked may be shown for that reason) or one legacy message. Nothing is
// acknowledged or logged.
base::Result<telvo::InboxResponse> ShowMail(const base::Context& ctx,
                                            const clientsetup::SelectionOptions& selection,
                                            const MailShowOptions& o, Report* report = nullptr);

// The communication-log and interaction-log records of a received mail, as every reader that
// shows or hands over a mail writes them.
struct ReceivedMailLog {
  CommLogEntry comm;
  InteractionEntry interaction;
};
ReceivedMailLog MailReceivedLog(const telvo::InboxMessage& m);

// The read path for one mail shown to the user by other means (the mail a reply answers):
// under the worktree's reader lock, logs it as received, then acknowledges it. A mail read
// already is left alone. When it cannot be logged, opened here or acknowledged, or another
// reader kept the lock, it stays unread and `report` says so.
void AcknowledgeReadMail(const base::Context& ctx, clientsetup::ClientSelection& cs,
                         const telvo::InboxMessage& m, Report& report);

base::Result<telvo::AckResponse> AcknowledgeMail(const base::Context& ctx,
                                                 const clientsetup::SelectionOptions& selection,
                                                 const std::string& message_id);

}  // namespace workspace
