// Sending mail: the message body from a flag or a file, the target from the recipient flags, the
// messaging client choice, the threading of a new mail onto the one conversation already held
// with its recipient, the encryption key, the request and both message logs. `vrel mail send`
// and `vrel mail reply` run these; `vrel chat send` shares the body and client rules.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "clientsetup/selection.h"
#include "telvo/mail.h"
#include "workspace/report.h"

namespace workspace {

// The largest request body the service takes (4 MiB): a message body can be no larger.
inline constexpr size_t kMaxMessageBodyBytes = size_t{4} << 20;

// --body, else the --body-file content without one trailing "\n". A body file larger than
// kMaxMessageBodyBytes is refused (exit status 2) before anything is read or sent.
base::Result<std::string> ResolveMailBody(std::string_view body, std::string_view body_file);

struct MailTarget {
  std::string kind;  // "alias", "did", "address" or "conversation"
  std::string value;
};
// From --to, --to-did, --to-address and --conversation-id.
base::Result<MailTarget> ResolveMailTarget(std::string_view to, std::string_view to_did,
                                           std::string_view to_address,
                                           std::string_view conversation_id);

// The team-certificate client, falling back (without a team override) to the identity-level
// client.
base::Result<clientsetup::ClientSelection> ResolveMailMessagingClientSelection(
    const base::Context& ctx, const clientsetup::SelectionOptions& selection);

// The name a message this selection sends goes by in the logs.
std::string SelfLogLabel(const clientsetup::ClientSelection& cs);

struct MailSendOptions {
  std::string to, to_did, to_address, subject, body, body_file, priority, conversation_id;
  bool e2ee = false;
  // --e2ee was given together with --plaintext: refused once the target is known.
  bool encryption_flags_conflict = false;
};

struct MailSent {
  telvo::SendMessageResponse response;
  // Where it went: the target as given, or the conversation it was threaded onto.
  MailTarget target;
};

// `ctx` is the command's; every request gets the mail time limit under it.
base::Result<MailSent> SendMail(const base::Context& ctx,
                                const clientsetup::SelectionOptions& selection,
                                const MailSendOptions& o, Report& report);

struct MailReplyOptions {
  std::string message_id, subject, body, body_file, priority;
  bool e2ee = false;
  // Asked for a reply the service can read, whatever the mail answered was.
  bool plaintext = false;
  bool encryption_flags_conflict = false;
};

// Sends into the conversation of the message (a blank subject is "Re"), encrypted end to end
// when asked or when the message was (unless plaintext is asked for), then acknowledges the
// message through the read path (AcknowledgeReadMail).
base::Result<MailSent> ReplyToMail(const base::Context& ctx,
                                   const clientsetup::SelectionOptions& selection,
                                   const MailReplyOptions& o, Report& report);

}  // namespace workspace
