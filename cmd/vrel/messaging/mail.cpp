// `vrel mail`: send, reply, inbox, show and ack. The mail workflows (workspace/mail_send.h,
// workspace/mail_inbox.h) choose the client, thread, send or read, acknowledge and log; these
// commands read the flags and print the result.
#include "telvo/mail.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/frame/shown_output.h"
#include "cmd/vrel/frame/terminal_text.h"
#include "cmd/vrel/messaging/commands.h"
#include "cmd/vrel/messaging/format_messages.h"
#include "workspace/mail_inbox.h"
#include "workspace/mail_send.h"

namespace vrelcli {

namespace {

// The three recipient fields and the conversation id are passed on side by side; choosing among
// them is left to the send workflow.
struct sendOptions {
  std::string to, to_did, to_address, subject, body, body_file, priority = "normal",
                                                                conversation_id;
  bool plaintext = false, e2ee = false, legacy_plaintext = false;
};

struct replyOptions {
  std::string subject, body, body_file, priority = "normal";
  bool plaintext = false, e2ee = false, legacy_plaintext = false;
};

struct inboxOptions {
  bool show_all = false;
  int limit = 50;
};

struct showOptions {
  std::string conversation_id, message_id;
  int limit = 200;
};

// --e2ee given together with --plaintext (or its old name).
bool encryptionFlagsConflict(Command* cmd, bool plaintext, bool legacy_plaintext) {
  // Asks whether --e2ee was given, not which value it has. The conflict is only recorded here, and
  // the workflow gets it as a field of its options.
  return cmd->Changed("e2ee") && (plaintext || legacy_plaintext);
}

// Shared by send and reply. The target kind decides the wording: a "conversation" target is named
// as such, and any other is shown as the recipient.
void printSent(App& app, const workspace::MailSent& sent) {
  const telvo::SendMessageResponse& resp = sent.response;
  PrintOutput(app, telvo::ToJSON(resp), [&] {
    if (sent.target.kind == "conversation") {
      // The ids are escaped for the terminal in the text form; the JSON form is built from the
      // response itself.
      return fmt::format("Sent mail in conversation {} (message_id={})\n",
                         SafeTerminalLine(sent.target.value), SafeTerminalLine(resp.message_id));
    }
    return fmt::format("Sent mail to {} (message_id={})\n", SafeTerminalLine(sent.target.value),
                       SafeTerminalLine(resp.message_id));
  });
}

base::Result<void> runMailSend(App& app, Command* cmd, const sendOptions& o) {
  workspace::MailSendOptions w;
  w.to = o.to;
  w.to_did = o.to_did;
  w.to_address = o.to_address;
  w.subject = o.subject;
  w.body = o.body;
  w.body_file = o.body_file;
  w.priority = o.priority;
  w.conversation_id = o.conversation_id;
  w.e2ee = o.e2ee;
  // The only use of the two plaintext flags when sending: plaintext is already the default, so
  // beyond a clash with --e2ee they change nothing.
  w.encryption_flags_conflict = encryptionFlagsConflict(cmd, o.plaintext, o.legacy_plaintext);
  workspace::MailSent sent =
      TRY(workspace::SendMail(app.Ctx(), SelectionOptionsOf(app), w, app.Report()));
  printSent(app, sent);
  return {};
}

base::Result<void> runMailReply(App& app, Invocation& inv, const replyOptions& o) {
  // The count is checked before args[0] is read below, since the command itself accepts any number
  // of arguments.
  if (inv.args.size() != 1) return base::Fail(UsageErrorf("usage: vrel mail reply <message-id>"));
  if (base::IsBlank(inv.args[0])) return base::Fail(UsageErrorf("message-id is required"));
  workspace::MailReplyOptions w;
  w.message_id = inv.args[0];
  w.subject = o.subject;
  w.body = o.body;
  w.body_file = o.body_file;
  w.priority = o.priority;
  w.e2ee = o.e2ee;
  // Unlike a new mail, a reply needs to be told: without this it follows the encryption of the
  // mail it answers. The old flag name counts the same.
  w.plaintext = o.plaintext || o.legacy_plaintext;
  w.encryption_flags_conflict =
      encryptionFlagsConflict(inv.command, o.plaintext, o.legacy_plaintext);
  workspace::MailSent sent =
      TRY(workspace::ReplyToMail(app.Ctx(), SelectionOptionsOf(app), w, app.Report()));
  printSent(app, sent);
  return {};
}

base::Result<void> runMailInbox(App& app, const inboxOptions& o) {
  // Comes before the read because listing marks messages as read: a failure here returns while the
  // mail is still unread.
  TRY(RequireShownOutput());
  workspace::MailInboxOptions w;
  w.unread_only = !o.show_all;
  w.limit = o.limit;
  // Printing is done from inside the workflow through this callback, and its result hands a failed
  // print back to the workflow. It captures `app` by reference, which outlives the call below.
  w.on_listed = [&app](const telvo::InboxResponse& inbox) -> base::Result<void> {
    return PrintShownOutput(
        app,
        [&] {
          nlohmann::ordered_json doc = telvo::ToJSON(inbox);
          // A message a stopped read showed already says so.
          for (size_t i = 0; i < inbox.messages.size() && i < doc["messages"].size(); ++i) {
            // Set by position, so the JSON array must have the same order as `inbox.messages`. The
            // key is added only when true, so its absence means the message was not shown before.
            if (inbox.messages[i].shown_before) doc["messages"][i]["shown_before"] = true;
          }
          return doc;
        },
        [&] { return FormatMailInbox(inbox); });
  };
  // The returned value is not needed, as the callback has already printed the listing.
  TRY(workspace::ReadMailInbox(app.Ctx(), SelectionOptionsOf(app), w, app.Report()));
  return {};
}

// Prints after the workflow has returned, with no callback, since showing a conversation marks
// nothing as read.
base::Result<void> runMailShow(App& app, const showOptions& o) {
  telvo::InboxResponse shown =
      TRY(workspace::ShowMail(app.Ctx(), SelectionOptionsOf(app),
                              {o.conversation_id, o.message_id, o.limit}, &app.Report()));
  PrintOutput(
      app, [&] { return telvo::ToJSON(shown); }, [&] { return FormatMailConversation(shown); });
  return {};
}

std::string formatMailAck(const telvo::AckResponse& r) {
  // A reply without a time still confirms the message, just without the "at" part.
  if (!r.acknowledged_at.empty()) {
    return fmt::format("Acknowledged mail {} at {}\n", SafeTerminalLine(r.message_id),
                       SafeTerminalLine(r.acknowledged_at));
  }
  return fmt::format("Acknowledged mail {}\n", SafeTerminalLine(r.message_id));
}

base::Result<void> runMailAck(App& app, Invocation& inv) {
  // args[0] exists because the command is registered with exactly one argument.
  telvo::AckResponse resp =
      TRY(workspace::AcknowledgeMail(app.Ctx(), SelectionOptionsOf(app), inv.args[0]));
  PrintOutput(app, telvo::ToJSON(resp), [&] { return formatMailAck(resp); });
  return {};
}

// `plaintext_help` says what --plaintext does for the command: a new mail is plaintext unless
// --e2ee is given, a reply follows the encryption of the mail it answers.
void addEncryptionFlags(Command& cmd, bool* plaintext, bool* e2ee, bool* legacy,
                        const char* plaintext_help) {
  cmd.Flags().Bool("plaintext", plaintext, plaintext_help);
  cmd.Flags().Bool("e2ee", e2ee,
                   "Send E2E encrypted mail; fails closed if encryption keys are missing");
  // Hidden from the help but still accepted. It writes to a field of its own, so each command has
  // to combine it with `plaintext` itself.
  cmd.Flags().Bool("legacy-plaintext", legacy, "Deprecated alias for --plaintext").hidden = true;
}

}  // namespace

// ---- the command tree ---------------------------------------------------------------------------

void AddMailCommands(Command& root, App& app) {
  auto& mail = root.AddCommand("mail", "Agent messaging");
  mail.group_id = "network";

  auto& send = mail.AddCommand("send", "Send a message to another agent");
  // The flags write into this object while parsing and the run function reads it afterwards, so it
  // has to live as long as the command.
  auto* so = send.Make<sendOptions>();
  send.Flags().String("to", &so->to, "Recipient alias within the active team");
  send.Flags().String("to-did", &so->to_did, "Recipient stable identity (did:vrel:...)");
  send.Flags().String("to-address", &so->to_address, "Recipient address (domain/name)");
  send.Flags().String("subject", &so->subject, "Subject");
  send.Flags().String("body", &so->body, "Body (mutually exclusive with --body-file)");
  send.Flags().String("body-file", &so->body_file,
                      "Read body from file (use this for markdown with backticks; bypasses shell "
                      "interpolation)");
  send.Flags().String("priority", &so->priority, "Priority: low|normal|high|urgent");
  send.Flags().String("conversation-id", &so->conversation_id,
                      "Existing mail conversation to continue");
  addEncryptionFlags(send, &so->plaintext, &so->e2ee, &so->legacy_plaintext,
                     "Send server-readable plaintext mail, as without --e2ee; refused with --e2ee");
  // The command goes along because the conflict check needs to know which flags were given, which
  // the option values alone do not tell.
  send.run = [&app, so](Invocation& inv) { return runMailSend(app, inv.command, *so); };

  auto& reply = mail.AddCommand("reply <message-id>", "Reply to an existing mail conversation");
  reply.args = ArbitraryArgs();  // counted by runMailReply, with its own usage text
  auto* ro = reply.Make<replyOptions>();
  reply.Flags().String("subject", &ro->subject, "Subject");
  reply.Flags().String("body", &ro->body, "Body (mutually exclusive with --body-file)");
  reply.Flags().String("body-file", &ro->body_file, "Read body from file");
  reply.Flags().String("priority", &ro->priority, "Priority: low|normal|high|urgent");
  addEncryptionFlags(reply, &ro->plaintext, &ro->e2ee, &ro->legacy_plaintext,
                     "Reply in server-readable plaintext even when the mail answered was "
                     "encrypted (a reply follows its encryption otherwise)");
  reply.run = [&app, ro](Invocation& inv) { return runMailReply(app, inv, *ro); };

  auto& inbox = mail.AddCommand("inbox", "List inbox messages (unread only by default)");
  // The side effect is spelled out here because a plain listing changes state: what it shows is
  // not offered again to `vrel run`.
  inbox.long_help =
      "List inbox messages (unread only by default).\n\n"
      "Listing marks every unread message it shows as read (also with --show-all and --json),\n"
      "so it is no longer offered to this worktree's `vrel run`. To look without marking\n"
      "anything read, use `vrel mail show --conversation-id ID` (or --message-id ID).";
  auto* io = inbox.Make<inboxOptions>();
  inbox.Flags().Bool("show-all", &io->show_all, "Show all messages including already-read");
  inbox.Flags().Int("limit", &io->limit, "Max messages");
  inbox.run = [&app, io](Invocation&) { return runMailInbox(app, *io); };

  auto& show = mail.AddCommand("show", "Show a mail conversation");
  auto* wo = show.Make<showOptions>();
  show.Flags().String("conversation-id", &wo->conversation_id, "Mail conversation to inspect");
  show.Flags().String("message-id", &wo->message_id, "Legacy mail message to inspect");
  show.Flags().Int("limit", &wo->limit, "Max messages");
  show.run = [&app, wo](Invocation&) { return runMailShow(app, *wo); };

  auto& ack = mail.AddCommand("ack <message-id>", "Acknowledge one mail message as read");
  // Lets runMailAck use its argument without a check of its own, unlike the reply command.
  ack.args = ExactArgs(1);
  ack.run = [&app](Invocation& inv) { return runMailAck(app, inv); };
}

}  // namespace vrelcli
